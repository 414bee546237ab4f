#!/usr/bin/python3
"""TCP mapping benchmark, run by hand (never from the test suite).

Side by side on loopback, in one run: a TCP mapping of this gateway, socat
(TCP-LISTEN,fork) and rinetd, each forwarding one port to the same origin.
Two measures each:
  bulk   one connection over which the origin sends --bulk-mib MiB (1 GiB by
         default), read by the client as fast as it can: MiB/s;
  rate   --connections short connections (8 clients at once), each sending
         one byte and reading the origin's one-byte answer before it
         closes: connections per second. Client and origin are
         build/bin/mapping_connect_rate (C++), faster than any of the three.
Prints both and the ratios gateway/socat (bulk, goal >= 0.8) and
gateway/rinetd (rate, goal >= 1.0).

Needs: socat, rinetd (Debian packages) and a built tree
(build/bin/trovane-engine, build/bin/trovane-reg).

    bench/mapping/run.py [--build build] [--bulk-mib 1024] [--connections 5000]
"""
import argparse
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
APP = r"HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane"
CHUNK = 1 << 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Origin:
    """Port `bulk`: sends the asked number of MiB and closes. Port `rate`:
    answers each byte with one byte."""

    def __init__(self, bulk_bytes):
        self.bulk_bytes = bulk_bytes
        self.bulk = self._listen(self._bulk)
        self.rate = self._listen(self._rate)

    def _listen(self, handler):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        sock.listen(1024)

        def run():
            while True:
                conn, _ = sock.accept()
                threading.Thread(target=handler, args=(conn,), daemon=True).start()

        threading.Thread(target=run, daemon=True).start()
        return sock.getsockname()[1]

    def _bulk(self, conn):
        block = memoryview(bytes(CHUNK))
        left = self.bulk_bytes
        try:
            conn.recv(1)
            while left > 0:
                n = min(left, CHUNK)
                conn.sendall(block[:n])
                left -= n
        except OSError:
            pass
        conn.close()

    def _rate(self, conn):
        try:
            if conn.recv(1):
                conn.sendall(b"y")
            conn.recv(1)
        except OSError:
            pass
        conn.close()


def bulk(port, expected):
    buf = bytearray(CHUNK)
    with socket.create_connection(("127.0.0.1", port)) as s:
        start = time.monotonic()
        s.sendall(b"g")
        got = 0
        while True:
            n = s.recv_into(buf)
            if n == 0:
                break
            got += n
        elapsed = time.monotonic() - start
    if got != expected:
        raise RuntimeError(f"bulk: {got} of {expected} bytes arrived")
    return expected / (1 << 20) / elapsed


def rate(tool, port, total, clients=8):
    """Connections per second and failures, from the C++ client (a Python
    client is slower than the gateway it would measure)."""
    out = subprocess.run([str(tool), "client", str(port), str(total), str(clients)],
                         capture_output=True, text=True, check=True, timeout=600).stdout.split()
    return float(out[0]), int(out[1])


def start_rate_origin(tool):
    """The C++ origin of the short connections; (process, port)."""
    proc = subprocess.Popen([str(tool), "origin"], stdout=subprocess.PIPE, text=True)
    return proc, int(proc.stdout.readline())


def start_gateway(build, home, bulk_port, rate_port):
    reg = [f"REGEDIT4", "", f"[{APP}\\Settings]", '"Version"=dword:00000301', ""]
    ports = {}
    for name, target in (("BenchBulk", bulk_port), ("BenchRate", rate_port)):
        port = free_port()
        ports[name] = port
        base = f"{APP}\\Services\\{name}"
        reg += [f"[{base}]", '"ServiceType"="CTCPMappingService"', f'"Name"="{name}"',
                f'"PortNumber"=dword:{port:08x}', '"Enabled"=dword:00000001',
                '"BindingOption"=dword:00000001', '"SpecificBinding"="127.0.0.1"',
                '"LogOptions"=dword:00000000', "",
                f"[{base}\\AccessRights]", '"RightType"=dword:00000000',
                '"IncludeDefaultRights"=dword:00000000', "",
                f"[{base}\\AccessRights\\Recipient0]", '"UserName"="Everyone"', "",
                f"[{base}\\Mappings]", '"AllowDefault"=dword:00000001', '"Host"="127.0.0.1"',
                f'"Port"=dword:{target:08x}', ""]
    env = dict(os.environ, TROVANE_HOME=str(home))
    (home / "bench.reg").write_text("\n".join(reg) + "\n")
    # The tool's own messages stay out of the report.
    subprocess.run([str(build / "bin" / "trovane-reg"), "import", str(home / "bench.reg")],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    proc = subprocess.Popen([str(build / "bin" / "trovane-engine")], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for port in ports.values():
        if not wait_port(port):
            proc.kill()
            raise SystemExit("the gateway did not listen")
    return proc, ports["BenchBulk"], ports["BenchRate"]


def start_socat(target):
    port = free_port()
    proc = subprocess.Popen(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,fork,reuseaddr,backlog=1024",
                             f"TCP:127.0.0.1:{target}"], stderr=subprocess.DEVNULL)
    if not wait_port(port):
        raise SystemExit("socat did not listen")
    return proc, port


def start_rinetd(folder, targets):
    lines, ports = [], []
    for target in targets:
        port = free_port()
        ports.append(port)
        lines.append(f"127.0.0.1 {port} 127.0.0.1 {target}")
    conf = folder / "rinetd.conf"
    conf.write_text("\n".join(lines) + "\n")
    proc = subprocess.Popen(["rinetd", "-f", "-c", str(conf)], stderr=subprocess.DEVNULL)
    for port in ports:
        if not wait_port(port):
            raise SystemExit("rinetd did not listen")
    return proc, ports


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--bulk-mib", type=int, default=1024)
    parser.add_argument("--connections", type=int, default=20000)
    args = parser.parse_args()
    for tool in ("socat", "rinetd"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is not installed")
    build = pathlib.Path(args.build)
    tool = build / "bin" / "mapping_connect_rate"
    if not tool.exists():
        raise SystemExit(f"{tool} is not built (cmake --build {build} --target mapping_connect_rate)")
    expected = args.bulk_mib << 20
    origin = Origin(expected)
    rate_origin, origin.rate = start_rate_origin(tool)
    procs = [rate_origin]
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        home = folder / "home"
        home.mkdir()
        try:
            gw, gw_bulk, gw_rate = start_gateway(build, home, origin.bulk, origin.rate)
            procs.append(gw)
            socat_bulk_proc, socat_bulk = start_socat(origin.bulk)
            socat_rate_proc, socat_rate = start_socat(origin.rate)
            procs += [socat_bulk_proc, socat_rate_proc]
            rinetd, (rinetd_bulk, rinetd_rate) = start_rinetd(folder, [origin.bulk, origin.rate])
            procs.append(rinetd)
            results = {}
            for name, b, r in (("gateway", gw_bulk, gw_rate), ("socat", socat_bulk, socat_rate),
                               ("rinetd", rinetd_bulk, rinetd_rate)):
                mib_s = bulk(b, expected)
                per_s, failed = rate(tool, r, args.connections)
                results[name] = (mib_s, per_s)
                print(f"{name:8s} bulk {mib_s:9.1f} MiB/s   rate {per_s:8.0f} conn/s"
                      f"{'   (' + str(failed) + ' failed)' if failed else ''}", flush=True)
            print(f"gateway/socat bulk {results['gateway'][0] / results['socat'][0]:.2f} (goal 0.8)")
            print(f"gateway/rinetd rate {results['gateway'][1] / results['rinetd'][1]:.2f} "
                  f"(goal 1.0)")
        finally:
            for p in procs:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()


if __name__ == "__main__":
    sys.exit(main())
