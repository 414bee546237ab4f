#!/usr/bin/python3
"""HTTP proxy benchmark, run by hand (never from the test suite).

On loopback, each comparison one interleaved run: rounds that alternate
between this gateway and its peer, the figure being the median of the
per-round ratios gateway/peer. The load is bench_load (C++, epoll), 64
keep-alive clients unless said otherwise, of files of an nginx origin:
- HTTP 1 KiB requests/s vs tinyproxy, and vs squid with its cache off
  (the gateway's cache off too); the tinyproxy row again with the
  connections from 64 client addresses (127.0.0.2 on, in turn) on both
  sides, as a private network's clients come;
- 1 MiB objects/s through the gateway vs nginx serving them directly;
- warm cache hits of 1 KiB/s vs squid's warm hits (both caches on, filled
  before the first round), with how many of each side's requests reached
  the origin (nginx's stub_status; none, for a real hit) and each cache's
  own mark on a hit (the gateway's "Document Follows" status line, squid's
  X-Cache); then the same hits with a new connection for each request on
  both sides, as the gateway answers one request per connection;
- p99 latency at 1,024 clients vs tinyproxy (1 KiB; ratio gateway/tinyproxy,
  less is better).
Before the rounds, the client's ceiling: bench_load straight against
nginx, with keep-alive (64 and 1,024 clients) and with a new connection per
request. Then the CPU time per request (utime+stime of /proc/<pid>/stat
over the rounds, divided by the requests): HTTP 1 KiB for each server, and
the gateway's warm cache hit vs its miss (every request a URL of its own).

A peer that is not installed is reported and its rows skipped.

Needs: nginx-light, tinyproxy, squid (Debian packages) and a built tree
(build/bin/trovane-engine, trovane-reg, bench_load).

    bench/http_proxy/run.py [--build build] [--rounds 5] [--seconds 3] [--client-threads 4]
                            [--only tinyproxy|squid|1m|cache ...] [--port-offset 0]

--port-offset moves every port of the run by that much, so that two runs can
share a machine.
"""
import argparse
import os
import pathlib
import shutil
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE.parent))
import bench_support  # noqa: E402
from bench_support import STATUS_LOCATION, Side, bench_load, ceiling, compare, origin_requests, \
    popen, proxied_head, report_row, service_keys, skipped, stop, wait_port  # noqa: E402

ORIGIN = 18080
TINYPROXY = 18881
SQUID = 18882
GATEWAY = 18883
GATEWAY_CACHE = 18884
SQUID_CACHE = 18885
CLIENTS = 64
MANY_CLIENTS = 1024
SOURCES = 64  # client addresses, for the rows of a private network's many clients
# The comparisons --only may pick: vs tinyproxy (1 KiB and p99), vs squid
# without cache, 1 MiB vs nginx direct, and the cache rows.
ONLY = ("tinyproxy", "squid", "1m", "cache")


class LeftOut(Exception):
    """The rest of the comparisons, which --only leaves out."""


def start_nginx(work):
    root = work / "www"
    root.mkdir()
    (root / "1k").write_bytes(os.urandom(1024))
    (root / "1m").write_bytes(os.urandom(1024 * 1024))
    # Changed a month ago: a cache that guesses freshness from the age of
    # Last-Modified (squid) keeps the copy fresh for days, not for a fifth
    # of the seconds since the file was written.
    month_ago = time.time() - 30 * 86400
    for name in ("1k", "1m"):
        os.utime(root / name, (month_ago, month_ago))
    # /m/ANYTHING is the 1 KiB file, Last-Modified and all: the misses of
    # the cache benchmark, each a URL of its own that a cache may keep.
    # /status counts the requests that reached the origin.
    return bench_support.start_nginx(work, ORIGIN, root,
                                     "  keepalive_requests 1000000;\n"
                                     "  default_type application/octet-stream;",
                                     "    location /m/ { try_files /1k =404; }\n" +
                                     STATUS_LOCATION, backlog=2 * MANY_CLIENTS)


def start_tinyproxy(work):
    conf = work / "tinyproxy.conf"
    conf.write_text(f"""
Port {TINYPROXY}
Listen 127.0.0.1
Timeout 600
MaxClients {MANY_CLIENTS * 2}
Allow 127.0.0.0/8
LogLevel Critical
PidFile "{work}/tinyproxy.pid"
""")
    p = popen(["tinyproxy", "-d", "-c", str(conf)])
    wait_port(TINYPROXY)
    return p


def start_squid(work, cache):
    folder = work / ("squid-cache" if cache else "squid")
    folder.mkdir()
    os.chmod(folder, 0o777)
    port = SQUID_CACHE if cache else SQUID
    caching = ("cache_mem 512 MB\nmaximum_object_size_in_memory 2 MB\n"
               "maximum_object_size 2 MB\n") if cache else "cache deny all\n"
    conf = folder / "squid.conf"
    # Loopback only: no ICP/HTCP/SNMP ports, no pinger, no name server but
    # one on loopback (the origin is an address, nothing is looked up).
    conf.write_text(f"""
http_port 127.0.0.1:{port}
http_access allow all
{caching}
pid_filename {folder}/squid.pid
cache_log {folder}/cache.log
access_log none
coredump_dir {folder}
workers 1
shutdown_lifetime 1 seconds
icp_port 0
htcp_port 0
snmp_port 0
pinger_enable off
dns_nameservers 127.0.0.1
udp_incoming_address 127.0.0.1
max_filedescriptors 16384
""")
    p = popen(["squid", "-N", "-f", str(conf)])
    wait_port(port, timeout=30)
    return p


def start_gateway(work, build, cache):
    home = work / ("gateway-cache" if cache else "gateway")
    port = GATEWAY_CACHE if cache else GATEWAY
    options = 3 if cache else 0
    # A WWW proxy that anyone may use, with the cache switched on or off.
    keys = service_keys("CWWWService", "Bench WWW", port) + f"""
[{bench_support.APP}\\Cache]
"CacheOptions"=dword:{options:08x}
"LimitCacheSize"=dword:00000000
"""
    return bench_support.start_gateway(home, build, port, keys)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=3, help="of each side in each round")
    ap.add_argument("--client-threads", type=int, default=4)
    ap.add_argument("--only", nargs="+", choices=ONLY, default=list(ONLY),
                    help="the comparisons to run (all of them unless said)")
    ap.add_argument("--port-offset", type=int, default=0,
                    help="added to every port the benchmark uses")
    args = ap.parse_args()
    global ORIGIN, TINYPROXY, SQUID, GATEWAY, GATEWAY_CACHE, SQUID_CACHE
    ORIGIN, TINYPROXY, SQUID, GATEWAY, GATEWAY_CACHE, SQUID_CACHE = (
        port + args.port_offset
        for port in (ORIGIN, TINYPROXY, SQUID, GATEWAY, GATEWAY_CACHE, SQUID_CACHE))
    build = pathlib.Path(args.build).resolve()
    if not shutil.which("nginx"):
        sys.exit("nginx is missing: apt-get install -y nginx-light")
    have = {tool: shutil.which(tool) is not None for tool in ("tinyproxy", "squid")}

    def http(port, path, proxied=True, clients=CLIENTS, unique=False, close=False, sources=0):
        def run():
            extra = (["--proxy"] if proxied else []) + (["--unique"] if unique else []) + \
                (["--close"] if close else []) + (["--sources", sources] if sources else [])
            return bench_load(build, "http", "--port", port,
                              "--url", f"http://127.0.0.1:{ORIGIN}{path}",
                              "--clients", clients, "--threads",
                              args.client_threads * (2 if clients > CLIENTS else 1),
                              "--seconds", args.seconds, *extra)
        return run

    def counting_origin(run):
        """`run` with the requests that reached the origin during it as
        "origin": none, for a cache that answers every one itself."""
        def counted():
            before = origin_requests(ORIGIN)
            r = run()
            r["origin"] = origin_requests(ORIGIN) - before - 1
            return r
        return counted

    def origin_share(title, c):
        for side in (0, 1):
            name = (c.ours, c.theirs)[side].name
            origin = sum(r[side]["origin"] for r in c.rounds)
            done = sum(r[side]["done"] for r in c.rounds)
            print(f"{title}, {name}: {origin:.0f} of {done:.0f} reached the origin", flush=True)

    work = pathlib.Path(tempfile.mkdtemp(prefix="bench-http-proxy-"))
    os.chmod(work, 0o755)
    procs = []
    cpu_rows = []
    try:
        procs.append(start_nginx(work))
        ceiling("1 KiB straight from nginx", http(ORIGIN, "/1k", proxied=False)(), "req/s")
        ceiling(f"1 KiB from nginx, {MANY_CLIENTS:,} clients",
                http(ORIGIN, "/1k", proxied=False, clients=MANY_CLIENTS)(), "req/s")
        # The gateway answers one request per connection: the client's
        # ceiling for that is a connection of its own per request.
        ceiling("1 KiB from nginx, a new connection each",
                http(ORIGIN, "/1k", proxied=False, close=True)(), "req/s")
        gateway = start_gateway(work, build, cache=False)
        procs.append(gateway)

        def ours(path, clients=CLIENTS):
            return Side("gateway", http(GATEWAY, path, clients=clients), [gateway])

        if "tinyproxy" not in args.only:
            pass
        elif have["tinyproxy"]:
            tp = start_tinyproxy(work)
            procs.append(tp)
            c = compare(ours("/1k"), Side("tinyproxy", http(TINYPROXY, "/1k"), [tp]), args.rounds)
            report_row("HTTP 1 KiB requests/s vs tinyproxy", c, "rate", ">= 1.3", "req/s")
            cpu_rows += [("HTTP 1 KiB, gateway", c.cpu_ms(0)), ("HTTP 1 KiB, tinyproxy", c.cpu_ms(1))]
            c = compare(Side("gateway", http(GATEWAY, "/1k", sources=SOURCES), [gateway]),
                        Side("tinyproxy", http(TINYPROXY, "/1k", sources=SOURCES), [tp]),
                        args.rounds)
            report_row(f"HTTP 1 KiB requests/s vs tinyproxy, from {SOURCES} client addresses", c,
                       "rate", ">= 1.3", "req/s")
            cpu_rows.append((f"HTTP 1 KiB, gateway, from {SOURCES} client addresses", c.cpu_ms(0)))
            overflows = bench_support.listen_overflows()
            c = compare(ours("/1k", MANY_CLIENTS),
                        Side("tinyproxy", http(TINYPROXY, "/1k", clients=MANY_CLIENTS), [tp]),
                        args.rounds)
            # Beside the row: connections a full listen queue refused meanwhile
            # (the origin's, or any other listener's on loopback), each a 1-s
            # SYN retransmit that would show as latency of the proxy.
            after = bench_support.listen_overflows()
            report_row(f"HTTP p99 latency at {MANY_CLIENTS:,} clients vs tinyproxy", c, "p99_ms",
                       "<= 1.5x", "ms", times=True,
                       note="listen overflows: " + ("-" if None in (overflows, after)
                                                    else str(after - overflows)))
            stop(tp)
        else:
            skipped("HTTP 1 KiB requests/s vs tinyproxy", "tinyproxy is not installed")
            skipped(f"HTTP 1 KiB requests/s vs tinyproxy, from {SOURCES} client addresses",
                    "tinyproxy is not installed")
            skipped(f"HTTP p99 latency at {MANY_CLIENTS:,} clients vs tinyproxy",
                    "tinyproxy is not installed")

        if "squid" not in args.only:
            pass
        elif have["squid"]:
            sq = start_squid(work, cache=False)
            procs.append(sq)
            c = compare(ours("/1k"), Side("squid", http(SQUID, "/1k"), [sq]), args.rounds)
            report_row("HTTP 1 KiB vs squid without cache", c, "rate", ">= 2", "req/s")
            cpu_rows.append(("HTTP 1 KiB, squid without cache", c.cpu_ms(1)))
            stop(sq)
        else:
            skipped("HTTP 1 KiB vs squid without cache", "squid is not installed")

        if "1m" in args.only:
            c = compare(ours("/1m"), Side("nginx", http(ORIGIN, "/1m", proxied=False)), args.rounds)
            report_row("1 MiB objects vs nginx serving them directly", c, "rate", ">= 0.7",
                       "obj/s")
            cpu_rows.append(("HTTP 1 MiB, gateway", c.cpu_ms(0)))
        stop(gateway)
        if "cache" not in args.only:
            raise LeftOut()

        cached = start_gateway(work, build, cache=True)
        procs.append(cached)
        hits = Side("gateway", counting_origin(http(GATEWAY_CACHE, "/1k")), [cached])
        hit_url = f"http://127.0.0.1:{ORIGIN}/1k"
        if have["squid"]:
            sqc = start_squid(work, cache=True)
            procs.append(sqc)
            for port in (GATEWAY_CACHE, SQUID_CACHE):  # fill both caches
                bench_load(build, "http", "--port", port, "--proxy", "--url",
                           f"http://127.0.0.1:{ORIGIN}/1k", "--clients", 4, "--seconds", 0.5)
            c = compare(hits, Side("squid", counting_origin(http(SQUID_CACHE, "/1k")), [sqc]),
                        args.rounds)
            report_row("warm cache hits of 1 KiB vs squid's warm hits", c, "rate", ">= 1.0",
                       "req/s")
            origin_share("warm cache hits of 1 KiB", c)
            # Each cache says so in its answer: the gateway's copy comes with
            # its own status line, squid's with X-Cache.
            ours_head = proxied_head(GATEWAY_CACHE, hit_url).splitlines()
            squid_head = proxied_head(SQUID_CACHE, hit_url).splitlines()
            print(f"a warm hit's answer, gateway: {ours_head[0]!r}; squid: "
                  f"{[h for h in squid_head if h.lower().startswith('x-cache:')]}", flush=True)
            # The gateway answers one request per connection while squid
            # keeps the client's connection: the same hits with a new
            # connection for each on both sides tell the two costs apart.
            c = compare(Side("gateway", http(GATEWAY_CACHE, "/1k", close=True), [cached]),
                        Side("squid", http(SQUID_CACHE, "/1k", close=True), [sqc]),
                        max(1, args.rounds // 2))
            report_row("warm cache hits, a new connection each, vs squid", c, "rate", "-",
                       "req/s")
            cpu_rows += [("warm cache hit 1 KiB, gateway", c.cpu_ms(0)),
                         ("warm cache hit 1 KiB, squid", c.cpu_ms(1))]
            stop(sqc)
        else:
            skipped("warm cache hits of 1 KiB vs squid's warm hits", "squid is not installed")
            bench_load(build, "http", "--port", GATEWAY_CACHE, "--proxy", "--url",
                       f"http://127.0.0.1:{ORIGIN}/1k", "--clients", 4, "--seconds", 0.5)
        # Hit against miss on the same gateway: the miss asks for a URL the
        # cache has never seen, so each one is fetched (and stored).
        c = compare(hits, Side("gateway miss",
                               counting_origin(http(GATEWAY_CACHE, "/m/1k", unique=True)),
                               [cached]),
                    max(1, args.rounds // 2))
        report_row("gateway warm cache hits vs its misses, 1 KiB", c, "rate", "-", "req/s")
        origin_share("gateway cache hits and misses", c)
        cpu_rows += [("warm cache hit 1 KiB, gateway (beside misses)", c.cpu_ms(0)),
                     ("cache miss 1 KiB, gateway", c.cpu_ms(1))]
        stop(cached)
    except LeftOut:
        pass
    finally:
        for p in procs:
            stop(p)

    for name, ms in cpu_rows:
        if ms is not None:
            print(f"CPU per request, {name}: {ms:.4f} ms")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
