#!/usr/bin/python3
"""DNS proxy benchmark, run by hand (never from the test suite), as root.

Queries per second of the gateway's DNS proxy against dnsmasq, both
answering the same names from their caches, measured with dnsperf at 200
queries outstanding in one interleaved run: rounds that alternate between
the two, the figure being the median of the per-round ratios
gateway/dnsmasq. Then a run of --loss-passes whole passes over the names
against each (100,000 queries by default, 200 outstanding, every answer
waited for up to 2 s) counts the queries each lost (goal: none), beside
the datagrams the namespace's kernel dropped for a full receive buffer
(the server's, dnsperf's or the gateway's upstream socket); a run cut
off by its time limit cannot, as it counts those still on their way at the
cut. Then the CPU time per cache hit of each (utime+stime of
/proc/<pid>/stat over the rounds, divided by the answers).

Everything runs in a network namespace of its own: an upstream dnsmasq
(127.0.0.2:53) owns the names; a caching dnsmasq (127.0.0.3:53) forwards
to it; the gateway (127.0.0.1:5300) uses it as the system's resolver. Both
are warmed with every name first, so each measured query is a cache hit.
Nothing leaves the namespace.

Before the rounds it prints dnsperf's own ceiling: its rate against
bench_load dns-serve, a server that answers each query the moment it reads
it (4 threads), which the rates of both servers must stay well below.

Needs: dnsperf, dnsmasq-base, bind9-dnsutils (dig), iproute2 and a built
tree (build/bin/trovane-engine, trovane-reg, bench_load).

    sudo bench/dns/run.py [--build build] [--rounds 5] [--seconds 3] [--loss-passes 500]
"""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE.parent))
import bench_support  # noqa: E402
from bench_support import APP, Side, ceiling, compare, popen, report_row, service_keys, \
    stop  # noqa: E402

NAMES = 200
OUTSTANDING = 200
GATEWAY_PORT = 5300
CEILING_PORT = 5301


def dnsperf(ns, server, port, queries, seconds=None, passes=None):
    """One dnsperf run inside `ns`; its counts as bench_load's dict shape
    (done = answers, failed = lost, rate = queries per second)."""
    args = ["ip", "netns", "exec", ns, "dnsperf", "-s", server, "-p", str(port), "-d",
            str(queries), "-c", "4", "-T", "2", "-q", str(OUTSTANDING), "-t", "2"]
    args += ["-l", str(seconds)] if seconds else ["-n", str(passes)]
    out = subprocess.run(args, capture_output=True, text=True, timeout=120).stdout

    def figure(label):
        m = re.search(label + r":\s+([\d.]+)", out)
        return float(m.group(1)) if m else 0.0

    # A run cut off by its time limit counts the queries still on their way
    # at the cut as lost (a few, for any server but an instant one): only a
    # run of whole passes, which waits for every answer, counts real losses.
    return {"done": figure("Queries completed"),
            "failed": 0.0 if seconds else figure("Queries lost"),
            "sent": figure("Queries sent"), "rate": figure("Queries per second")}


def receive_buffer_drops(ns):
    """Datagrams the namespace's kernel dropped so far because a socket's
    receive buffer was full (RcvbufErrors of /proc/net/snmp)."""
    out = subprocess.run(["ip", "netns", "exec", ns, "cat", "/proc/net/snmp"],
                         capture_output=True, text=True).stdout
    names, values = [line.split()[1:] for line in out.splitlines() if line.startswith("Udp:")][:2]
    return int(values[names.index("RcvbufErrors")])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=3, help="of each side in each round")
    ap.add_argument("--loss-passes", type=int, default=500,
                    help="passes over the names of the run that counts lost queries")
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()
    if os.geteuid() != 0:
        sys.exit("run as root: the benchmark makes a network namespace of its own")
    for tool in ("dnsperf", "dnsmasq", "dig", "ip"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: apt-get install -y dnsperf dnsmasq-base bind9-dnsutils")

    ns = f"trovbench{os.getpid()}"
    etc = pathlib.Path("/etc/netns") / ns
    work = pathlib.Path(tempfile.mkdtemp(prefix="bench-dns-"))
    procs = []
    try:
        subprocess.run(["ip", "netns", "add", ns], check=True)
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        etc.mkdir(parents=True)
        (etc / "resolv.conf").write_text("nameserver 127.0.0.3\n")
        (etc / "hosts").write_text("127.0.0.1 localhost\n")
        queries = work / "queries"
        queries.write_text("".join(f"name{i}.bench.test A\n" for i in range(NAMES)))
        # dnsperf against a server that answers each query as it reads it:
        # what dnsperf manages alone.
        fastest = popen(["ip", "netns", "exec", ns, str(build / "bin" / "bench_load"),
                         "dns-serve", "--port", str(CEILING_PORT), "--threads", "4"])
        procs.append(fastest)
        time.sleep(0.3)
        if fastest.poll() is not None:
            sys.exit("bench_load dns-serve did not start")
        ceiling(f"dnsperf, {OUTSTANDING} outstanding, against an instant server",
                dnsperf(ns, "127.0.0.1", CEILING_PORT, queries, seconds=args.seconds), "q/s")
        stop(fastest)
        records = [f"--host-record=name{i}.bench.test,10.50.{i // 250}.{i % 250 + 1}"
                   for i in range(NAMES)]
        common = ["ip", "netns", "exec", ns, "dnsmasq", "--keep-in-foreground",
                  "--conf-file=/dev/null", "--no-hosts", "--bind-interfaces", "--user=root",
                  "--pid-file=", "--port=53", "--no-resolv"]
        procs.append(popen(common + ["--listen-address=127.0.0.2", "--local=/bench.test/",
                                     "--local-ttl=3600"] + records))
        cache = popen(common + ["--listen-address=127.0.0.3", "--server=127.0.0.2",
                                "--cache-size=10000"])
        procs.append(cache)
        keys = service_keys("CDNSService", "DNS Service", GATEWAY_PORT) + \
            f'\n[{APP}\\Services\\DNS Service]\n"AllowAutodial"=dword:00000000\n'
        gateway = bench_support.start_gateway(work / "home", build, [], keys,
                                              prefix=["ip", "netns", "exec", ns])
        procs.append(gateway)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            r = subprocess.run(["ip", "netns", "exec", ns, "dig", "@127.0.0.1", "-p",
                                str(GATEWAY_PORT), "+time=1", "+tries=1", "+short",
                                "name0.bench.test"], capture_output=True, text=True)
            if r.stdout.strip():
                break
            time.sleep(0.1)
        else:
            sys.exit("the gateway's DNS proxy never answered")
        for server, port in (("127.0.0.1", GATEWAY_PORT), ("127.0.0.3", 53)):
            dnsperf(ns, server, port, queries, passes=1)  # warm the cache with every name

        def run(server, port):
            return lambda: dnsperf(ns, server, port, queries, seconds=args.seconds)

        c = compare(Side("gateway", run("127.0.0.1", GATEWAY_PORT), [gateway]),
                    Side("dnsmasq", run("127.0.0.3", 53), [cache]), args.rounds)
        report_row("DNS queries/s vs dnsmasq (cache hits)", c, "rate", ">= 0.8", "q/s")
        for name, server, port in (("gateway", "127.0.0.1", GATEWAY_PORT),
                                   ("dnsmasq", "127.0.0.3", 53)):
            before = receive_buffer_drops(ns)
            r = dnsperf(ns, server, port, queries, passes=args.loss_passes)
            drops = receive_buffer_drops(ns) - before
            print(f"DNS queries lost at {OUTSTANDING} outstanding, {name}: {r['failed']:.0f} of "
                  f"{r['sent']:.0f} (goal none); full receive buffers dropped {drops}",
                  flush=True)
        for side, name in ((0, "gateway"), (1, "dnsmasq")):
            ms = c.cpu_ms(side)
            if ms is not None:
                print(f"CPU per DNS cache hit, {name}: {ms * 1000:.2f} us")
    finally:
        for p in reversed(procs):
            stop(p)
        subprocess.run(["ip", "netns", "delete", ns], stderr=subprocess.DEVNULL)
        shutil.rmtree(etc, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
