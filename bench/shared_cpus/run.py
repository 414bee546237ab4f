#!/usr/bin/python3
"""The gateway on processors it shares with other work, run by hand (never
from the test suite).

A gateway shares its machine with whatever else runs there; how its threads
wait (sleep at once, or look again before sleeping) decides whether the
other work takes its throughput. Two builds are compared, this one
(--build) and another (--against, e.g. a tree of the commit before a
change of the waits), each gateway pinned (taskset) to the same processors
(--cpus), with a WWW proxy and a SOCKS service, in one interleaved run per
row:
- HTTP 1 KiB requests/s through the WWW proxy, 64 clients, with two CPU
  hogs (busy loops) on each of the gateway's processors;
- SOCKS new connections/s (CONNECT and a 1 KiB GET each), likewise;
- the same two without the hogs, pinned;
- CPU time per request with one client (HTTP, then SOCKS), no hogs.
The load client and the nginx origin run on other processors
(--client-cpus), so only the gateway meets the hogs. The figure is the
median of the per-round ratios this/against.

Needs: nginx-light and two built trees (bin/trovane-engine, trovane-reg,
bench_load).

    bench/shared_cpus/run.py --against OTHER_BUILD [--build build] [--cpus 0-3]
        [--client-cpus 4-7] [--hogs-per-cpu 2] [--rounds 5] [--seconds 3]
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE.parent))
import bench_support  # noqa: E402
from bench_support import Side, bench_load, compare, report_row, service_keys, stop  # noqa: E402

ORIGIN = 18100
PORTS = {"this": (18101, 18102), "against": (18103, 18104)}  # (WWW, SOCKS)
CLIENTS = 64


def cpu_list(text):
    """The processors of a taskset list such as 0-3,6."""
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus += range(int(first), int(last or first) + 1)
    return cpus


def start_gateway(work, name, build, cpus):
    www, socks = PORTS[name]
    keys = service_keys("CWWWService", "Bench WWW", www) + \
        service_keys("CSOCKSService", "Bench SOCKS", socks)
    return bench_support.start_gateway(work / name, build, [www, socks], keys,
                                       prefix=["taskset", "-c", cpus])


def start_hogs(cpus, per_cpu):
    """Busy loops, `per_cpu` pinned to each processor of `cpus`."""
    hogs = []
    for cpu in cpu_list(cpus):
        for _ in range(per_cpu):
            hogs.append(subprocess.Popen(["taskset", "-c", str(cpu), "sh", "-c",
                                          "while :; do :; done"]))
    return hogs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--against", required=True, help="the other build tree")
    ap.add_argument("--cpus", default="0-3", help="the gateways' processors")
    ap.add_argument("--client-cpus", default="4-7", help="the load client's and origin's")
    ap.add_argument("--hogs-per-cpu", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=3, help="of each side in each round")
    ap.add_argument("--client-threads", type=int, default=4)
    args = ap.parse_args()
    builds = {"this": pathlib.Path(args.build).resolve(),
              "against": pathlib.Path(args.against).resolve()}
    if shutil.which("nginx") is None:
        sys.exit("nginx is missing: apt-get install -y nginx-light")
    # The client and the origin (started from here) keep off the gateways'
    # processors.
    os.sched_setaffinity(0, cpu_list(args.client_cpus))

    def http(name, clients=CLIENTS):
        def run():
            return bench_load(builds["this"], "http", "--port", PORTS[name][0], "--proxy",
                              "--close", "--url", f"http://127.0.0.1:{ORIGIN}/1k",
                              "--clients", clients,
                              "--threads", min(clients, args.client_threads),
                              "--seconds", args.seconds)
        return run

    def socks(name, clients=CLIENTS):
        def run():
            return bench_load(builds["this"], "socks", "--port", PORTS[name][1],
                              "--origin-port", ORIGIN, "--path", "/1k", "--clients", clients,
                              "--threads", min(clients, args.client_threads),
                              "--seconds", args.seconds)
        return run

    with tempfile.TemporaryDirectory(prefix="shared-cpus-bench-") as tmp:
        work = pathlib.Path(tmp)
        os.chmod(work, 0o755)
        root = work / "www"
        root.mkdir()
        (root / "1k").write_bytes(os.urandom(1024))
        procs = [bench_support.start_nginx(work, ORIGIN, root)]
        try:
            gateways = {name: start_gateway(work, name, build, args.cpus)
                        for name, build in builds.items()}
            procs += gateways.values()

            def sides(load, clients=CLIENTS):
                return [Side(name, load(name, clients), [gateways[name]])
                        for name in ("this", "against")]

            hogs = start_hogs(args.cpus, args.hogs_per_cpu)
            try:
                shared = f"{args.hogs_per_cpu} hogs per CPU of {args.cpus}"
                c = compare(*sides(http), args.rounds)
                report_row(f"HTTP 1 KiB req/s, {shared}", c, "rate", ">= 0.95", "req/s")
                report_row(f"  p99 latency, {shared}", c, "p99_ms", "<= 1.05x", "ms", times=True)
                c = compare(*sides(socks), args.rounds)
                report_row(f"SOCKS conn/s, {shared}", c, "rate", ">= 0.95", "conn/s")
                report_row(f"  p99 latency, {shared}", c, "p99_ms", "<= 1.05x", "ms", times=True)
            finally:
                for h in hogs:
                    stop(h)
            c = compare(*sides(http), args.rounds)
            report_row(f"HTTP 1 KiB req/s, pinned to {args.cpus}, no hogs", c, "rate", "-",
                       "req/s")
            c = compare(*sides(socks), args.rounds)
            report_row(f"SOCKS conn/s, pinned to {args.cpus}, no hogs", c, "rate", "-", "conn/s")
            for title, load in (("HTTP", http), ("SOCKS", socks)):
                c = compare(*sides(load, 1), args.rounds)
                this, against = c.cpu_ms(0), c.cpu_ms(1)
                print(f"{'CPU per ' + title + ' request, one client':60s} "
                      f"{this / against:6.2f}  (goal <= 1.0)   this {this:.4f} ms, "
                      f"against {against:.4f} ms", flush=True)
        finally:
            for p in procs:
                stop(p)


if __name__ == "__main__":
    main()
