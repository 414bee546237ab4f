#!/usr/bin/python3
"""SOCKS proxy benchmark, run by hand (never from the test suite).

On loopback, in one run: this gateway's SOCKS service, microsocks and dante
(danted), each in front of one nginx origin.
- bulk: one 1 GiB transfer, curl --socks5 through each proxy (and direct),
  in MB/s, with the proxy's CPU time for it;
- connection rate: socks_connect_rate (64 threads, each a new connection,
  the SOCKS 5 handshake and a GET of 1 KiB), in connections per second.

Needs: nginx-light, curl, microsocks, dante-server (Debian packages) and a
built tree (build/bin/trovane-engine, trovane-reg, socks_connect_rate).

    bench/socks/run.py [--build build] [--seconds 5] [--only gateway,microsocks,dante]
"""
import argparse
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]

ORIGIN = 18090
PORTS = {"gateway": 18091, "microsocks": 18092, "dante": 18093}


def wait_port(port, timeout=15.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on port {port}")


def stop(proc):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def cpu_seconds(pids):
    total = 0.0
    for pid in pids:
        try:
            fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += (int(fields[11]) + int(fields[12]) + int(fields[13]) + int(fields[14]))
    return total / os.sysconf("SC_CLK_TCK")


def family(proc):
    """The process and its children (dante forks workers)."""
    pids = [proc.pid]
    try:
        out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(proc.pid)], capture_output=True,
                             text=True).stdout
        pids += [int(p) for p in out.split()]
    except OSError:
        pass
    return pids


def start_nginx(work):
    root = work / "www"
    root.mkdir()
    (root / "1k").write_bytes(os.urandom(1024))
    with open(root / "1g", "wb") as f:
        f.truncate(1 << 30)  # sparse: the page cache serves zeros without disk reads
    (work / "nginx").mkdir()
    conf = work / "nginx.conf"
    conf.write_text(f"""
worker_processes 4;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  client_body_temp_path {work}/nginx;
  proxy_temp_path {work}/nginx;
  fastcgi_temp_path {work}/nginx;
  uwsgi_temp_path {work}/nginx;
  scgi_temp_path {work}/nginx;
  server {{ listen 127.0.0.1:{ORIGIN}; root {root}; }}
}}
""")
    p = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(work)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(ORIGIN)
    return p


def start_gateway(work, build):
    home = work / "gateway"
    home.mkdir()
    env = dict(os.environ, TROVANE_HOME=str(home))
    app = r"HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane"
    reg = home / "bench.reg"
    reg.write_text(f"""REGEDIT4

[{app}\\Settings]
"Version"=dword:00000301

[{app}\\Services\\Bench SOCKS]
"ServiceType"="CSOCKSService"
"Name"="Bench SOCKS"
"Enabled"=dword:00000001
"PortNumber"=dword:{PORTS['gateway']:08x}
"BindingOption"=dword:00000001
"SpecificBinding"="127.0.0.1"

[{app}\\Services\\Bench SOCKS\\AccessRights]
"RightType"=dword:00000000
"IncludeDefaultRights"=dword:00000000

[{app}\\Services\\Bench SOCKS\\AccessRights\\Recipient0]
"UserName"="Everyone"
""")
    subprocess.run([str(build / "bin" / "trovane-reg"), "import", str(reg)], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    p = subprocess.Popen([str(build / "bin" / "trovane-engine")], env=env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        wait_port(PORTS["gateway"], timeout=30)
    except RuntimeError:
        stop(p)
        raise
    return p


def start_microsocks(work):
    p = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(PORTS["microsocks"])],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(PORTS["microsocks"])
    return p


def start_dante(work):
    conf = work / "danted.conf"
    conf.write_text(f"""
logoutput: {work}/danted.log
internal: 127.0.0.1 port = {PORTS['dante']}
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }}
""")
    p = subprocess.Popen(["danted", "-f", str(conf), "-p", str(work / "danted.pid")],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(PORTS["dante"])
    return p


def bulk(proxy_port, proc):
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}"]
    if proxy_port:
        args += ["--socks5", f"127.0.0.1:{proxy_port}"]
    before = cpu_seconds(family(proc)) if proc else 0
    started = time.monotonic()
    r = subprocess.run(args + [f"http://127.0.0.1:{ORIGIN}/1g"], capture_output=True, text=True,
                       timeout=600)
    elapsed = time.monotonic() - started
    cpu = cpu_seconds(family(proc)) - before if proc else None
    speed, size = (r.stdout or "0 0").split()
    if int(size) != 1 << 30:
        raise RuntimeError(f"only {size} bytes arrived through port {proxy_port}")
    return float(speed) / 1e6, elapsed, cpu


def rate(build, proxy_port, seconds):
    r = subprocess.run([str(build / "bin" / "socks_connect_rate"), str(proxy_port), str(ORIGIN),
                        "/1k", "--threads", "64", "--seconds", str(seconds)],
                       capture_output=True, text=True, timeout=seconds + 120)
    return r.stdout.strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--only", default="gateway,microsocks,dante")
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()
    which = args.only.split(",")
    for tool in ("nginx", "curl") + (("microsocks",) if "microsocks" in which else ()) + \
            (("danted",) if "dante" in which else ()):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    starters = {"gateway": lambda w: start_gateway(w, build), "microsocks": start_microsocks,
                "dante": start_dante}
    with tempfile.TemporaryDirectory(prefix="socks-bench-") as tmp:
        work = pathlib.Path(tmp)
        os.chmod(work, 0o755)
        origin = start_nginx(work)
        try:
            speed, elapsed, _ = bulk(None, None)
            print(f"direct      bulk 1 GiB: {speed:8.1f} MB/s ({elapsed:.2f} s)")
            for name in which:
                proc = starters[name](work)
                try:
                    speed, elapsed, cpu = bulk(PORTS[name], proc)
                    print(f"{name:11s} bulk 1 GiB: {speed:8.1f} MB/s ({elapsed:.2f} s, "
                          f"proxy CPU {cpu:.2f} s)")
                    print(f"{name:11s} connection rate: {rate(build, PORTS[name], args.seconds)}")
                finally:
                    stop(proc)
        finally:
            stop(origin)


if __name__ == "__main__":
    main()
