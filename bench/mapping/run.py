#!/usr/bin/python3
"""TCP mapping benchmark, run by hand (never from the test suite).

On loopback: a TCP mapping of this gateway, socat (TCP-LISTEN,fork) and
rinetd, each forwarding one port to the same origin (bench_load serve, C++).
Each comparison is one interleaved run: rounds that alternate between the
gateway and its peer, the figure being the median of the per-round ratios.
  bulk   one connection over which the origin sends --bulk-mib MiB (1 GiB by
         default), read by the client as fast as it can: MiB/s, gateway vs
         socat (goal >= 0.8);
  rate   --clients clients at once (8), each connection sending one byte
         and reading the origin's one-byte answer before it closes:
         connections/s, gateway vs rinetd (goal >= 1.0).
The client is bench_load (C++, epoll); before the rounds it prints its
ceiling, both loads straight against the origin. Then the CPU time per
connection of each (utime+stime of /proc/<pid>/stat over the rate rounds).

A peer that is not installed is reported and its rows skipped.

Needs: socat, rinetd (Debian packages) and a built tree
(build/bin/trovane-engine, trovane-reg, bench_load).

    bench/mapping/run.py [--build build] [--rounds 5] [--seconds 3] [--bulk-mib 1024]
                         [--clients 8]
"""
import argparse
import pathlib
import shutil
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE.parent))
import bench_support  # noqa: E402
from bench_support import APP, Side, bench_load, ceiling, compare, popen, report_row, skipped, \
    stop, wait_port  # noqa: E402

ORIGIN_ECHO = 18100
ORIGIN_BULK = 18101
GATEWAY = {"bulk": 18102, "rate": 18103}
SOCAT = {"bulk": 18104, "rate": 18105}
RINETD = {"bulk": 18106, "rate": 18107}
TARGET = {"bulk": ORIGIN_BULK, "rate": ORIGIN_ECHO}


def mapping_keys(name, port, target):
    base = f"{APP}\\Services\\{name}"
    return f"""
[{base}]
"ServiceType"="CTCPMappingService"
"Name"="{name}"
"PortNumber"=dword:{port:08x}
"Enabled"=dword:00000001
"BindingOption"=dword:00000001
"SpecificBinding"="127.0.0.1"
"LogOptions"=dword:00000000

[{base}\\AccessRights]
"RightType"=dword:00000000
"IncludeDefaultRights"=dword:00000000

[{base}\\AccessRights\\Recipient0]
"UserName"="Everyone"

[{base}\\Mappings]
"AllowDefault"=dword:00000001
"Host"="127.0.0.1"
"Port"=dword:{target:08x}
"""


def start_gateway(work, build):
    keys = mapping_keys("BenchBulk", GATEWAY["bulk"], ORIGIN_BULK) + \
        mapping_keys("BenchRate", GATEWAY["rate"], ORIGIN_ECHO)
    return [bench_support.start_gateway(work / "gateway", build, list(GATEWAY.values()), keys)]


def start_socat(work):
    procs = []
    for kind, port in SOCAT.items():
        procs.append(popen(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,fork,reuseaddr,backlog=1024",
                            f"TCP:127.0.0.1:{TARGET[kind]}"]))
        wait_port(port)
    return procs


def start_rinetd(work):
    conf = work / "rinetd.conf"
    conf.write_text("".join(f"127.0.0.1 {port} 127.0.0.1 {TARGET[kind]}\n"
                            for kind, port in RINETD.items()))
    proc = popen(["rinetd", "-f", "-c", str(conf)])
    for port in RINETD.values():
        wait_port(port)
    return [proc]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=3, help="of each side in each rate round")
    ap.add_argument("--bulk-mib", type=int, default=1024)
    ap.add_argument("--clients", type=int, default=8)
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()
    expected = args.bulk_mib << 20

    def bulk(ports):
        def run():
            r = bench_load(build, "bulk", "--port", ports["bulk"], "--bytes", expected)
            if r["failed"]:
                raise RuntimeError(f"bulk: {r['bytes']:.0f} of {expected} bytes arrived")
            return r
        return run

    def rate(ports):
        def run():
            return bench_load(build, "echo", "--port", ports["rate"], "--clients", args.clients,
                              "--threads", min(args.clients, 4), "--seconds", args.seconds)
        return run

    cpu_rows = []
    with tempfile.TemporaryDirectory(prefix="bench-mapping-") as tmp:
        work = pathlib.Path(tmp)
        procs = [bench_support.start_origin(build, ORIGIN_ECHO, ORIGIN_BULK, expected)]
        try:
            direct = {"bulk": ORIGIN_BULK, "rate": ORIGIN_ECHO}
            r = bulk(direct)()
            r["rate"] = r["mib_s"]
            ceiling("bulk straight from the origin", r, "MiB/s")
            ceiling("connections straight to the origin", rate(direct)(), "conn/s")
            gateway = start_gateway(work, build)
            procs += gateway
            for peer, tool, start, ports, kind, goal in (
                    ("socat", "socat", start_socat, SOCAT, "bulk", ">= 0.8"),
                    ("rinetd", "rinetd", start_rinetd, RINETD, "rate", ">= 1.0")):
                title = (f"TCP mapping bulk MiB/s vs {peer}" if kind == "bulk" else
                         f"TCP mapping connections/s vs {peer}")
                if shutil.which(tool) is None:
                    skipped(title, f"{tool} is not installed")
                    continue
                peer_procs = start(work)
                procs += peer_procs
                if kind == "bulk":
                    c = compare(Side("gateway", bulk(GATEWAY), gateway),
                                Side(peer, bulk(ports), peer_procs), args.rounds)
                    report_row(title, c, "mib_s", goal, "MiB/s")
                else:
                    c = compare(Side("gateway", rate(GATEWAY), gateway),
                                Side(peer, rate(ports), peer_procs), args.rounds)
                    report_row(title, c, "rate", goal, "conn/s")
                    cpu_rows += [("gateway", c.cpu_ms(0)), (peer, c.cpu_ms(1))]
                for p in peer_procs:
                    stop(p)
        finally:
            for p in procs:
                stop(p)
    for name, ms in cpu_rows:
        if ms is not None:
            print(f"CPU per mapped connection, {name}: {ms:.4f} ms")


if __name__ == "__main__":
    sys.exit(main())
