#!/usr/bin/python3
"""HTTP proxy benchmark, run by hand (never from the test suite).

Side by side on loopback: nginx direct, this gateway with its cache off,
tinyproxy, squid with its cache off, this gateway with a warm cache and squid
with a warm cache. Each run is 64 concurrent clients (four ab processes of 16
keep-alive clients) moving a fixed number of requests: 20,000 of a 1 KiB file and
2,000 of a 1 MiB file from nginx. Prints requests per second, the 50th and
99th percentile latency, the ratios b/c, b/d and e/f, and the gateway's peak
resident memory and CPU time per request (the other servers' too).

Needs: ab (apache2-utils), nginx-light, tinyproxy, squid (Debian packages) and a built
tree (build/bin/trovane-engine, build/bin/trovane-reg).

    bench/http_proxy/run.py [--build build] [--small 20000] [--large 2000] [--only b,c]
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
from bench_support import service_keys, stop, wait_port  # noqa: E402

ORIGIN = 18080
TINYPROXY = 18881
SQUID = 18882
GATEWAY = 18883
PROCESSES = 4
CONNECTIONS = 64


def start_nginx(work):
    root = work / "www"
    root.mkdir()
    (root / "1k").write_bytes(os.urandom(1024))
    (root / "1m").write_bytes(os.urandom(1024 * 1024))
    return bench_support.start_nginx(work, ORIGIN, root,
                                     "  keepalive_requests 1000000;\n"
                                     "  default_type application/octet-stream;")


def start_tinyproxy(work):
    conf = work / "tinyproxy.conf"
    conf.write_text(f"""
Port {TINYPROXY}
Listen 127.0.0.1
Timeout 600
MaxClients 1024
Allow 127.0.0.1
LogLevel Critical
PidFile "{work}/tinyproxy.pid"
""")
    p = subprocess.Popen(["tinyproxy", "-d", "-c", str(conf)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(TINYPROXY)
    return p


def start_squid(work, cache):
    folder = work / ("squid-cache" if cache else "squid")
    folder.mkdir()
    os.chmod(folder, 0o777)
    caching = ("cache_mem 512 MB\nmaximum_object_size_in_memory 2 MB\n"
               "maximum_object_size 2 MB\n") if cache else "cache deny all\n"
    conf = folder / "squid.conf"
    conf.write_text(f"""
http_port 127.0.0.1:{SQUID}
http_access allow all
{caching}
pid_filename {folder}/squid.pid
cache_log {folder}/cache.log
access_log none
coredump_dir {folder}
workers 1
shutdown_lifetime 1 seconds
""")
    p = subprocess.Popen(["squid", "-N", "-f", str(conf)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(SQUID, timeout=30)
    return p


def start_gateway(work, build, cache):
    home = work / ("gateway-cache" if cache else "gateway")
    options = 3 if cache else 0
    # A WWW proxy that anyone may use, with the cache switched on or off.
    keys = service_keys("CWWWService", "Bench WWW", GATEWAY) + f"""
[{bench_support.APP}\\Cache]
"CacheOptions"=dword:{options:08x}
"LimitCacheSize"=dword:00000000
"""
    return bench_support.start_gateway(home, build, GATEWAY, keys)


def peak_memory_kib(proc):
    try:
        status = pathlib.Path(f"/proc/{proc.pid}/status").read_text()
    except OSError:
        return None
    m = re.search(r"VmHWM:\s+(\d+) kB", status)
    return int(m.group(1)) if m else None


def cpu_seconds(proc):
    """User plus system time the process has used so far, or None."""
    try:
        fields = pathlib.Path(f"/proc/{proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def load(port, url, requests, proxied):
    """Four ab processes of 16 keep-alive clients each (one ab tops out near
    10,000 requests per second here, below what the servers can do); the
    percentiles are computed over every request of all four."""
    per_process = max(16, requests // PROCESSES)
    procs = []
    outs = []
    began = time.time()
    for i in range(PROCESSES):
        out = tempfile.NamedTemporaryFile(prefix="ab-", suffix=".tsv", delete=False)
        outs.append(out.name)
        cmd = ["ab", "-q", "-k", "-r", "-n", str(per_process), "-c", str(CONNECTIONS // PROCESSES),
               "-g", out.name]
        if proxied:
            cmd += ["-X", f"127.0.0.1:{port}"]
        cmd.append(url)
        procs.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
    texts = [p.communicate()[0] for p in procs]
    elapsed = time.time() - began
    times = []
    for name in outs:
        with open(name) as f:
            next(f, None)
            for line in f:
                fields = line.split("\t")
                if len(fields) >= 5:
                    times.append(float(fields[4]))
        os.unlink(name)
    times.sort()
    failed = sum(int(m.group(1)) for t in texts for m in [re.search(r"Failed requests:\s+(\d+)", t)] if m)
    non2xx = sum(int(m.group(1)) for t in texts for m in [re.search(r"Non-2xx responses:\s+(\d+)", t)] if m)
    note = ""
    if failed or non2xx:
        note = f"  failed={failed} non-2xx={non2xx}"
    if not times:
        return 0.0, 0.0, 0.0, "  no request completed"
    p50 = times[len(times) // 2]
    p99 = times[min(len(times) - 1, (len(times) * 99) // 100)]
    return len(times) / elapsed, p50, p99, note


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--small", type=int, default=20000)
    ap.add_argument("--large", type=int, default=2000)
    ap.add_argument("--only", default="a,b,c,d,e,f",
                    help="comma-separated runs to do, for quick loops (e.g. b,c)")
    args = ap.parse_args()
    only = {x.strip() for x in args.only.split(",") if x.strip()}
    build = pathlib.Path(args.build).resolve()
    for tool in ("ab", "nginx", "tinyproxy", "squid"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: apt-get install -y apache2-utils nginx-light tinyproxy squid")

    work = pathlib.Path(tempfile.mkdtemp(prefix="bench-http-proxy-"))
    os.chmod(work, 0o755)
    origin_host = f"127.0.0.1:{ORIGIN}"
    files = [("1 KiB", "/1k", args.small), ("1 MiB", "/1m", args.large)]
    results = {}
    procs = []
    memory = {}
    cpu = {}
    try:
        procs.append(start_nginx(work))

        def run(label, port, proxied, warm=False, proc=None):
            for name, path, count in files:
                url = f"http://{origin_host}{path}"
                if warm:  # fill the cache first, then measure
                    load(port, url, CONNECTIONS, proxied)
                before = cpu_seconds(proc) if proc is not None else None
                results[(label, name)] = load(port, url, count, proxied)
                after = cpu_seconds(proc) if proc is not None else None
                if before is not None and after is not None:
                    cpu[(label, name)] = (after - before) * 1000.0 / count
            if proc is not None:
                memory[label] = peak_memory_kib(proc)

        if "a" in only:
            run("a direct", ORIGIN, False)
        if "b" in only:
            g = start_gateway(work, build, cache=False)
            run("b gateway, no cache", GATEWAY, True, proc=g)
            stop(g)
        if "c" in only:
            t = start_tinyproxy(work)
            run("c tinyproxy", TINYPROXY, True, proc=t)
            stop(t)
        if "d" in only:
            s = start_squid(work, cache=False)
            run("d squid, no cache", SQUID, True, proc=s)
            stop(s)
        if "e" in only:
            g = start_gateway(work, build, cache=True)
            run("e gateway, warm cache", GATEWAY, True, warm=True, proc=g)
            stop(g)
        if "f" in only:
            s = start_squid(work, cache=True)
            run("f squid, warm cache", SQUID, True, warm=True, proc=s)
            stop(s)
    finally:
        for p in procs:
            stop(p)

    print(f"{'run':24} {'file':6} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8}")
    for (label, name), (rps, p50, p99, note) in results.items():
        print(f"{label:24} {name:6} {rps:10.0f} {p50:8.2f} {p99:8.2f}{note}")
    for name, _, _ in files:
        def r(prefix):
            return next((v[0] for (l, n), v in results.items() if l.startswith(prefix) and n == name), None)
        ratios = []
        for top, bottom in (("b", "c"), ("b", "d"), ("e", "f"), ("b", "a")):
            if r(top) is not None and r(bottom):
                ratios.append(f"{top}/{bottom} {r(top) / r(bottom):.2f}")
        if ratios:
            print(f"{name}: " + "  ".join(ratios))
    for (label, name), ms in cpu.items():
        print(f"CPU per request, {label}, {name}: {ms:.3f} ms")
    for label, kib in memory.items():
        print(f"peak memory, {label}: {kib} KiB")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
