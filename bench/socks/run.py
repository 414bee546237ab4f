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
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE.parent))
import bench_support  # noqa: E402
from bench_support import service_keys, stop, wait_port  # noqa: E402

ORIGIN = 18090
PORTS = {"gateway": 18091, "microsocks": 18092, "dante": 18093}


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
    return bench_support.start_nginx(work, ORIGIN, root, "  sendfile on;")


def start_gateway(work, build):
    return bench_support.start_gateway(work / "gateway", build, PORTS["gateway"],
                                       service_keys("CSOCKSService", "Bench SOCKS",
                                                    PORTS["gateway"]))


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
