"""What the benchmarks share: waiting for a port, stopping a server, an
nginx origin and this gateway with its services, all on loopback in a work
folder the benchmark owns; the C++ load client (bench_load) and CPU time
from /proc; rounds that alternate between the gateway and its peer, with the
median of the per-round ratios.

A benchmark's run.py imports it from the folder above its own:

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
    import bench_support
"""
import os
import pathlib
import resource
import signal
import socket
import statistics
import subprocess
import time

APP = r"HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane"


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


def start_nginx(work, port, root, settings="", server_settings="", backlog=1024):
    """nginx on 127.0.0.1:`port` serving the folder `root`; `settings` are
    more directives of its http block, `server_settings` of its server block
    (one per line). `backlog` is its listen queue: at least as many as the
    clients that may connect at once, or the origin's own SYN retransmits
    (1 s each) show up as the latency of whatever sits in front of it."""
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
{settings}
  client_body_temp_path {work}/nginx;
  proxy_temp_path {work}/nginx;
  fastcgi_temp_path {work}/nginx;
  uwsgi_temp_path {work}/nginx;
  scgi_temp_path {work}/nginx;
  server {{
    listen 127.0.0.1:{port} backlog={backlog};
    root {root};
{server_settings}
  }}
}}
""")
    p = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(work)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port)
    return p


def listen_overflows():
    """The connections this network namespace's listeners have refused
    because their queue was full so far (nstat's TcpExtListenOverflows,
    read without touching nstat's own history); None without nstat."""
    try:
        out = subprocess.run(["nstat", "-asz", "TcpExtListenOverflows"], capture_output=True,
                             text=True, timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0] == "TcpExtListenOverflows":
            return int(parts[1])
    return None


def origin_requests(port):
    """The requests nginx on `port` has answered so far (its stub_status at
    /status, which start_nginx's caller puts in its server block with
    STATUS_LOCATION), this look-up included."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET /status HTTP/1.0\r\n\r\n")
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
    # "server accepts handled requests\n A H R"
    numbers = answer.split(b"requests", 1)[1].split()
    return int(numbers[2])


STATUS_LOCATION = "    location = /status { stub_status; }"


def proxied_head(port, url):
    """The head of the answer to one HTTP/1.0 GET of `url` through the proxy
    on `port` (status line and headers), as text."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    return answer.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def service_keys(class_name, name, port):
    """The registry keys of one service of `class_name` on 127.0.0.1:`port`
    that anyone may use; every other setting is the class's default."""
    return f"""
[{APP}\\Services\\{name}]
"ServiceType"="{class_name}"
"Name"="{name}"
"Enabled"=dword:00000001
"PortNumber"=dword:{port:08x}
"BindingOption"=dword:00000001
"SpecificBinding"="127.0.0.1"

[{APP}\\Services\\{name}\\AccessRights]
"RightType"=dword:00000000
"IncludeDefaultRights"=dword:00000000

[{APP}\\Services\\{name}\\AccessRights\\Recipient0]
"UserName"="Everyone"
"""


def _more_descriptors():
    """Run in a child before exec: a thousand clients need more than the
    usual soft limit of 1,024 descriptors."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def popen(args, **kwargs):
    """A server of the benchmark, its output discarded unless `kwargs` say
    otherwise, with every descriptor the hard limit allows."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("stdout", subprocess.DEVNULL)
    kwargs.setdefault("stderr", subprocess.DEVNULL)
    return subprocess.Popen(args, preexec_fn=_more_descriptors, **kwargs)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The services the engine makes for itself when its registry has none of
# their kind, on their usual ports (some below 1024): remote control, which
# always runs, and those that may be switched off.
_BUILT_IN = (("CRemoteControlService", 1), ("CDHCPService", 0), ("CDNSService", 0),
             ("CGDPService", 0), ("CWRPService", 0))


def _built_in_keys(keys):
    """Sections for the built-in services `keys` has none of: each on
    127.0.0.1 and a free high port, all but remote control switched off, so
    that a benchmark's gateway listens nowhere else."""
    out = ""
    for class_name, enabled in _BUILT_IN:
        if f'"ServiceType"="{class_name}"' in keys:
            continue
        out += f"""
[{APP}\\Services\\Bench {class_name}]
"ServiceType"="{class_name}"
"Name"="Bench {class_name}"
"Enabled"=dword:{enabled:08x}
"PortNumber"=dword:{_free_port():08x}
"BindingOption"=dword:00000001
"SpecificBinding"="127.0.0.1"
"""
    return out


def start_gateway(home, build, ports, keys, prefix=()):
    """The gateway of `build` in the new home folder `home`, its registry
    holding `keys` (REGEDIT4 text, e.g. service_keys) and the built-in
    services on loopback (see _built_in_keys); returns once every
    port of `ports` (one or a list; none to wait for nothing) takes
    connections. `prefix` goes before the engine's command (ip netns exec).
    trovane-reg's output and the engine's go to files in `home`, not into the
    benchmark's report."""
    home.mkdir()
    env = dict(os.environ, TROVANE_HOME=str(home))
    reg = home / "bench.reg"
    reg.write_text(f"""REGEDIT4

[{APP}\\Settings]
"Version"=dword:00000301
{keys}{_built_in_keys(keys)}""")
    with open(home / "trovane-reg.out", "w") as out:
        subprocess.run([str(build / "bin" / "trovane-reg"), "import", str(reg)], env=env,
                       check=True, stdout=out, stderr=subprocess.STDOUT)
    with open(home / "engine.out", "w") as out:
        p = popen(list(prefix) + [str(build / "bin" / "trovane-engine")], env=env, stdout=out,
                  stderr=subprocess.STDOUT)
    try:
        for port in ([ports] if isinstance(ports, int) else ports):
            wait_port(port, timeout=30)
    except RuntimeError:
        stop(p)  # a gateway that never listened must not outlive the run
        raise
    return p


def family(proc):
    """The pids of `proc` and its children (some servers fork workers)."""
    pids = [proc.pid]
    try:
        out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(proc.pid)], capture_output=True,
                             text=True).stdout
        pids += [int(p) for p in out.split()]
    except OSError:
        pass
    return pids


def cpu_seconds(procs):
    """User plus system time the processes of `procs` (and their children)
    have used so far."""
    total = 0
    for proc in procs:
        for pid in family(proc):
            try:
                stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
            except OSError:
                continue
            fields = stat.rsplit(")", 1)[1].split()
            total += sum(int(f) for f in fields[11:15])
    return total / os.sysconf("SC_CLK_TCK")


def bench_load(build, mode, *args):
    """One run of the C++ load client; its key=value line as a dict of
    floats (done, failed, seconds, rate, p50_ms, p99_ms, bytes)."""
    exe = build / "bin" / "bench_load"
    r = subprocess.run([str(exe), mode] + [str(a) for a in args], capture_output=True, text=True,
                       timeout=600, preexec_fn=_more_descriptors)
    fields = dict(f.split("=", 1) for f in r.stdout.split() if "=" in f)
    if "done" not in fields:
        raise RuntimeError(f"bench_load {mode} gave no result: {r.stderr.strip()}")
    return {k: float(v) for k, v in fields.items()}


def start_origin(build, echo_port, bulk_port, bulk_bytes, threads=4):
    """bench_load's own origin: one byte answered per byte on `echo_port`,
    `bulk_bytes` bytes per connection on `bulk_port`."""
    p = popen([str(build / "bin" / "bench_load"), "serve", "--port", str(echo_port),
               "--bulk-port", str(bulk_port), "--bytes", str(bulk_bytes),
               "--threads", str(threads)])
    wait_port(echo_port)
    return p


class Side:
    """One server of a comparison: its name, the function that runs one
    round of load against it (returns bench_load's dict) and the processes
    whose CPU time counts for it."""

    def __init__(self, name, run, procs=()):
        self.name = name
        self.run = run
        self.procs = list(procs)


class Comparison:
    """The results of one interleaved run of the gateway and its peer."""

    def __init__(self, ours, theirs, rounds):
        self.ours, self.theirs = ours, theirs
        self.rounds = rounds  # [(our result, their result)] per round

    def median(self, side, key):
        return statistics.median(r[side][key] for r in self.rounds)

    def ratio(self, key):
        """The median over the rounds of ours/theirs."""
        ratios = []
        for ours, theirs in self.rounds:
            if ours[key] > 0 and theirs[key] > 0:
                ratios.append(ours[key] / theirs[key])
        return statistics.median(ratios) if ratios else None

    def cpu_ms(self, side):
        """CPU milliseconds per request of one side over all its rounds, or
        None when its processes are not known."""
        done = sum(r[side]["done"] for r in self.rounds)
        cpu = sum(r[side].get("cpu", 0) for r in self.rounds)
        if not (self.ours, self.theirs)[side].procs or done == 0:
            return None
        return cpu * 1000.0 / done


def compare(ours, theirs, rounds):
    """`rounds` rounds, each one run of `ours` and one of `theirs`, the
    first of the two alternating from round to round so that a drift of the
    machine (another build starting) weighs on both alike."""
    results = []
    sides = (ours, theirs)
    for i in range(rounds):
        got = [None, None]
        for which in ((0, 1) if i % 2 == 0 else (1, 0)):
            side = sides[which]
            before = cpu_seconds(side.procs)
            r = side.run()
            r["cpu"] = cpu_seconds(side.procs) - before
            got[which] = r
        results.append(tuple(got))
    return Comparison(ours, theirs, results)


def report_row(title, comparison, key, goal, unit, times=False, note=""):
    """One line of the report: the median ratio of `key` (written "1.5x"
    when `times`, as for latencies), its goal and the medians of each
    side, then `note`."""
    ratio = comparison.ratio(key)
    ours = comparison.median(0, key)
    theirs = comparison.median(1, key)
    failed = [int(sum(r[s]["failed"] for r in comparison.rounds)) for s in (0, 1)]
    note = f"  {note}" if note else ""
    if any(failed):
        note += f"  failed: {comparison.ours.name} {failed[0]}, {comparison.theirs.name} {failed[1]}"
    shown = "-" if ratio is None else (f"{ratio:.2f}x" if times else f"{ratio:.2f}")
    print(f"{title:60s} {shown:>6s}  (goal {goal})   {comparison.ours.name} {ours:.6g} {unit}, "
          f"{comparison.theirs.name} {theirs:.6g} {unit}{note}", flush=True)


def ceiling(title, result, unit):
    """The load client straight against the origin, with nothing between:
    what the client and the origin manage alone, which every figure through
    a server must stay well below for it to measure the server."""
    print(f"{'client ceiling: ' + title:60s} {result['rate']:.6g} {unit}", flush=True)


def skipped(title, why):
    print(f"{title:60s} {'-':>6s}  skipped: {why}", flush=True)
