#!/usr/bin/python3
"""SOCKS proxy benchmark, run by hand (never from the test suite).

On loopback, each comparison one interleaved run: rounds that alternate
between this gateway's SOCKS service and its peer, the figure being the
median of the per-round ratios gateway/peer. The load is bench_load (C++,
epoll): every request a new connection, the SOCKS 5 handshake, CONNECT to
an nginx origin and an HTTP/1.0 GET of 1 KiB read to its end.
- new connections/s vs microsocks, 64 clients;
- the same at 1,024 clients;
- the same vs dante (danted), if installed;
- the microsocks row again with the connections from 64 client addresses
  (127.0.0.2 on, in turn) on both sides, as a private network's clients
  come, and the gateway's CPU per connection from them;
before the rounds, the client's ceiling: the same GET with a new
connection each straight to nginx, at 64 and 1,024 clients; then the CPU
time per connection of each (utime+stime of /proc/<pid>/stat
over the rounds, divided by the connections). With --bulk, also one 1 GiB
transfer through each (curl --socks5), in MB/s.

A peer that is not installed is reported and its rows skipped.

Needs: nginx-light, microsocks, optionally dante-server and curl (Debian
packages) and a built tree (build/bin/trovane-engine, trovane-reg,
bench_load).

    bench/socks/run.py [--build build] [--rounds 5] [--seconds 3] [--client-threads 4] [--bulk]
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
from bench_support import Side, bench_load, ceiling, compare, cpu_seconds, popen, \
    report_row, service_keys, skipped, stop, wait_port  # noqa: E402

ORIGIN = 18090
PORTS = {"gateway": 18091, "microsocks": 18092, "dante": 18093}
CLIENTS = 64
MANY_CLIENTS = 1024
SOURCES = 64  # client addresses, for the rows of a private network's many clients


def start_nginx(work):
    root = work / "www"
    root.mkdir()
    (root / "1k").write_bytes(os.urandom(1024))
    with open(root / "1g", "wb") as f:
        f.truncate(1 << 30)  # sparse: the page cache serves zeros without disk reads
    return bench_support.start_nginx(work, ORIGIN, root, "  sendfile on;",
                                     backlog=2 * MANY_CLIENTS)


def start_gateway(work, build):
    return bench_support.start_gateway(work / "gateway", build, PORTS["gateway"],
                                       service_keys("CSOCKSService", "Bench SOCKS",
                                                    PORTS["gateway"]))


def start_microsocks(work):
    p = popen(["microsocks", "-i", "127.0.0.1", "-p", str(PORTS["microsocks"])])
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
    p = popen(["danted", "-f", str(conf), "-p", str(work / "danted.pid")])
    wait_port(PORTS["dante"])
    return p


def bulk(proxy_port, proc):
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}"]
    if proxy_port:
        args += ["--socks5", f"127.0.0.1:{proxy_port}"]
    before = cpu_seconds([proc]) if proc else 0
    started = time.monotonic()
    r = subprocess.run(args + [f"http://127.0.0.1:{ORIGIN}/1g"], capture_output=True, text=True,
                       timeout=600)
    elapsed = time.monotonic() - started
    cpu = cpu_seconds([proc]) - before if proc else None
    speed, size = (r.stdout or "0 0").split()
    if int(size) != 1 << 30:
        raise RuntimeError(f"only {size} bytes arrived through port {proxy_port}")
    return float(speed) / 1e6, elapsed, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=3, help="of each side in each round")
    ap.add_argument("--client-threads", type=int, default=4)
    ap.add_argument("--bulk", action="store_true", help="also one 1 GiB transfer through each")
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()
    if shutil.which("nginx") is None:
        sys.exit("nginx is missing: apt-get install -y nginx-light")

    def connections(name, clients=CLIENTS, sources=0):
        def run():
            return bench_load(build, "socks", "--port", PORTS[name], "--origin-port", ORIGIN,
                              "--path", "/1k", "--clients", clients, "--threads",
                              args.client_threads * (2 if clients > CLIENTS else 1),
                              "--seconds", args.seconds, "--sources", sources)
        return run

    starters = {"microsocks": start_microsocks, "dante": start_dante}
    tools = {"microsocks": "microsocks", "dante": "danted"}
    cpu_rows = []
    with tempfile.TemporaryDirectory(prefix="socks-bench-") as tmp:
        work = pathlib.Path(tmp)
        os.chmod(work, 0o755)
        procs = [start_nginx(work)]
        try:
            for clients in (CLIENTS, MANY_CLIENTS):
                r = bench_load(build, "http", "--port", ORIGIN, "--close", "--url",
                               f"http://127.0.0.1:{ORIGIN}/1k", "--clients", clients,
                               "--threads", args.client_threads * (2 if clients > CLIENTS else 1),
                               "--seconds", args.seconds)
                ceiling(f"new connection per 1 KiB GET, {clients:,} clients", r, "conn/s")
            gateway = start_gateway(work, build)
            procs.append(gateway)
            for peer in ("microsocks", "dante"):
                title = f"SOCKS new connections/s vs {peer}"
                many = f"SOCKS at {MANY_CLIENTS:,} clients vs {peer}"
                if shutil.which(tools[peer]) is None:
                    skipped(title, f"{tools[peer]} is not installed")
                    if peer == "microsocks":
                        skipped(many, f"{tools[peer]} is not installed")
                    continue
                proc = starters[peer](work)
                procs.append(proc)
                c = compare(Side("gateway", connections("gateway"), [gateway]),
                            Side(peer, connections(peer), [proc]), args.rounds)
                report_row(title, c, "rate", ">= 1.5" if peer == "microsocks" else "-", "conn/s")
                if not cpu_rows:
                    cpu_rows.append(("gateway", c.cpu_ms(0)))
                cpu_rows.append((peer, c.cpu_ms(1)))
                if peer == "microsocks":
                    c = compare(Side("gateway", connections("gateway", MANY_CLIENTS), [gateway]),
                                Side(peer, connections(peer, MANY_CLIENTS), [proc]), args.rounds)
                    report_row(many, c, "rate", ">= 1.0", "conn/s")
                    c = compare(Side("gateway", connections("gateway", sources=SOURCES),
                                     [gateway]),
                                Side(peer, connections(peer, sources=SOURCES), [proc]),
                                args.rounds)
                    report_row(f"{title}, from {SOURCES} client addresses", c, "rate", ">= 1.5",
                               "conn/s")
                    cpu_rows.append((f"gateway, from {SOURCES} client addresses", c.cpu_ms(0)))
                if args.bulk:
                    sides = [(peer, proc)] if len(cpu_rows) > 2 else [("gateway", gateway),
                                                                      (peer, proc)]
                    for name, p in sides:
                        speed, elapsed, cpu = bulk(PORTS[name], p)
                        print(f"bulk 1 GiB through {name}: {speed:8.1f} MB/s ({elapsed:.2f} s, "
                              f"proxy CPU {cpu:.2f} s)", flush=True)
                stop(proc)
            if args.bulk:
                speed, elapsed, _ = bulk(None, None)
                print(f"bulk 1 GiB direct: {speed:8.1f} MB/s ({elapsed:.2f} s)")
        finally:
            for p in procs:
                stop(p)
    for name, ms in cpu_rows:
        if ms is not None:
            print(f"CPU per SOCKS connection with 1 KiB, {name}: {ms:.4f} ms")


if __name__ == "__main__":
    main()
