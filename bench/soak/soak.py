#!/usr/bin/python3
"""Soak run of one gateway under mixed load with faults, run by hand (never
from the test suite or CI).

The gateway runs on a fresh home (the installer's choices, the cache on, an
Administrator password) in a network namespace of its own, between a LAN
and an "Internet" that are namespaces too, so nothing reaches the
machine's own interfaces or the real Internet:

    load ns 192.168.89.2 --- lanl 192.168.89.1 [gateway ns] wan0 203.0.113.1 --- 203.0.113.2 wan ns
    dhcpN ns (udhcpc)    --- lanN 192.168.9N.1 [gateway ns]          (N = 0..3)

The wan namespace holds the origins (nginx "stable" on ports 80 and 8081,
nginx "flaky" on 8082 and a python origin on 8083, both killed with
SIGKILL and restarted now and then) and the upstream dnsmasq that the
gateway's resolver names. Load workers (each one python process, one core
at most): WWW through the proxy on 192.168.89.1:80 (python and curl/wget
clients), SOCKS 5 on 1080 (raw sockets, python-socks and curl), DNS through
the proxy on 192.168.89.1:53 (dnspython and dig), console logins on the
gateway's 127.0.0.1:808 with a registry save (command 12) every minute,
and DHCP renewals of four udhcpc clients. Faults: clients that reset in
the middle of a transfer, an origin that resets in the middle of its
answer, SIGKILL of origins.

It samples the engine's resident memory and open descriptors, counts what
each kind did and how it failed, and writes report.md (a table over time
and a verdict) into the output folder.

    sudo bench/soak/soak.py [--minutes 60] [--build build] [--out DIR]
"""
import argparse
import collections
import contextlib
import hashlib
import http.server
import json
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time

# The workers need Debian's python3-dnspython and python3-socks.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "console"))

APP = r"HKLM\SOFTWARE\Vorn Software\Trovane"
PASSWORD = "soak-admin-pw"
LAN_GW, LAN_LOAD = "192.168.89.1", "192.168.89.2"
WAN_GW, WAN_ORIGIN = "203.0.113.1", "203.0.113.2"
DHCP_CLIENTS = 4
STABLE_PORTS = (80, 8081)
FLAKY_PORT = 8082
PY_PORT = 8083
DNS_NAMES = 200

# Files of the origins: name -> size. Their bytes are a function of the name,
# so a client checks what it got without reading the origin's folder.
FILES = {"s1k": 1024, "s4k": 4096, "s16k": 16384, "s64k": 65536, "s256k": 262144,
         "big": 4 * 1024 * 1024}


def body_of(name, size):
    seed = hashlib.sha256(name.encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


def cacheable_body(n):
    return body_of(f"c{n}", 32768)


def dns_address(i):
    return f"10.77.{i // 250}.{i % 250 + 1}"


# ---------------------------------------------------------------- counters

class Counters:
    """Per-kind counts, written as JSON to `path` every few seconds."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.data = collections.defaultdict(collections.Counter)

    def add(self, kind, outcome, n=1):
        with self.lock:
            self.data[kind][outcome] += n

    def flush(self):
        with self.lock:
            text = json.dumps({k: dict(v) for k, v in self.data.items()})
        tmp = self.path.with_suffix(".tmp")
        tmp.write_text(text)
        tmp.replace(self.path)


def run_until(deadline, counters, threads):
    for t in threads:
        t.daemon = True
        t.start()
    while time.time() < deadline:
        counters.flush()
        time.sleep(2)
    for t in threads:
        t.join(timeout=30)
    counters.flush()


def paced(deadline, rate, body):
    """Calls body() about `rate` times a second until the deadline."""
    period = 1.0 / rate
    next_at = time.time()
    while time.time() < deadline:
        body()
        next_at += period * random.uniform(0.5, 1.5)
        pause = next_at - time.time()
        if pause > 0:
            time.sleep(pause)
        else:
            next_at = time.time()


def reset_close(s):
    """Closes with a reset (SO_LINGER 0) rather than a FIN."""
    with contextlib.suppress(OSError):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def read_http(s, limit=None):
    """Status code, headers and body of an HTTP/1.0 answer read to the end
    (or `limit` body bytes). Raises OSError/timeout on failure."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the header")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    while limit is None or len(body) < limit:
        chunk = s.recv(262144)
        if not chunk:
            break
        body += chunk
    return status, headers, body


# ---------------------------------------------------------------- WWW worker

def www_targets():
    """(url, expected bytes or None, flaky) for the ordinary requests."""
    out = []
    for port in STABLE_PORTS:
        for name, size in FILES.items():
            if name != "big":
                out.append((f"http://{WAN_ORIGIN}:{port}/{name}", body_of(name, size), False))
    for name, size in FILES.items():
        if name != "big":
            out.append((f"http://{WAN_ORIGIN}:{FLAKY_PORT}/{name}", body_of(name, size), True))
    return out


def classify_http(kind, counters, flaky, expected, status, body):
    if status == 200 and (expected is None or body == expected):
        counters.add(kind, "ok")
    elif flaky and status in (502, 503, 504):
        counters.add(kind, "origin down (expected)")
    elif flaky and status == 200 and len(body) < len(expected):
        counters.add(kind, "cut by origin kill (expected)")
    elif status == 200:
        counters.add(kind, "error: wrong body")
    else:
        counters.add(kind, f"error: status {status}")


def exception_kind(e):
    if isinstance(e, (socket.timeout, TimeoutError)):
        return "timeout"
    if isinstance(e, ConnectionResetError):
        return "reset"
    if isinstance(e, ConnectionRefusedError):
        return "refused"
    return type(e).__name__


def www_request(counters, url, expected, flaky, proxy=(LAN_GW, 80), kind="www"):
    try:
        with socket.create_connection(proxy, timeout=30) as s:
            s.sendall(f"GET {url} HTTP/1.0\r\nUser-Agent: soak\r\n\r\n".encode())
            status, _, body = read_http(s)
        classify_http(kind, counters, flaky, expected, status, body)
    except (OSError, ValueError, IndexError) as e:
        counters.add(kind, f"{'flaky origin' if flaky else 'error'}: {exception_kind(e)}")


def www_client_reset(counters):
    """A client that goes away with a reset in the middle of a 4 MiB answer."""
    url = f"http://{WAN_ORIGIN}:{random.choice(STABLE_PORTS)}/big"
    try:
        s = socket.create_connection((LAN_GW, 80), timeout=30)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
        read_http(s, limit=random.randint(1, 512) * 1024)
        reset_close(s)
        counters.add("www client reset", "done")
    except OSError as e:
        counters.add("www client reset", f"error: {exception_kind(e)}")


def www_origin_reset(counters):
    """The python origin resets in the middle of its answer: the client must
    see the answer end (short), never hang."""
    url = f"http://{WAN_ORIGIN}:{PY_PORT}/reset/{random.randint(0, 10**9)}"
    try:
        with socket.create_connection((LAN_GW, 80), timeout=30) as s:
            s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
            status, headers, body = read_http(s)
        if status == 200 and len(body) < int(headers.get("content-length", "0")):
            counters.add("www origin reset", "ended short (expected)")
        elif status in (502, 503, 504):
            counters.add("www origin reset", "gateway error page (expected)")
        else:
            counters.add("www origin reset", f"error: status {status} len {len(body)}")
    except ConnectionResetError:
        counters.add("www origin reset", "reset passed on (expected)")
    except OSError as e:
        counters.add("www origin reset", f"error: {exception_kind(e)}")


def www_python_origin(counters):
    """A page of the python origin (killed now and then), never cached."""
    n = random.randint(0, 10**9)
    url = f"http://{WAN_ORIGIN}:{PY_PORT}/page/{n}"
    www_request(counters, url, f"page {n}\n".encode() * 50, True)


def www_cacheable(counters, rng):
    """One of many pages the cache stores (the python origin's, 32 KiB
    each): they fill the cache to its size limit and make it purge."""
    n = rng.randrange(20000)
    www_request(counters, f"http://{WAN_ORIGIN}:{PY_PORT}/c/{n}", cacheable_body(n), True,
                kind="www cacheable")


def www_tool(counters, rng):
    """curl or wget as the client, through the proxy."""
    name = rng.choice([n for n in FILES if n != "big"])
    url = f"http://{WAN_ORIGIN}:{rng.choice(STABLE_PORTS)}/{name}"
    tool = rng.choice(["curl", "wget"])
    if tool == "curl":
        cmd = ["curl", "-s", "-S", "-f", "--max-time", "30", "-x", f"http://{LAN_GW}:80", url]
    else:
        cmd = ["wget", "-q", "-O", "-", "-T", "30", "-t", "1", "-e", "use_proxy=yes",
               "-e", f"http_proxy=http://{LAN_GW}:80", url]
    try:
        r = subprocess.run(cmd, capture_output=True, timeout=60,
                           env={"PATH": os.environ["PATH"]})
    except subprocess.TimeoutExpired:
        counters.add(f"www {tool}", "error: timeout")
        return
    if r.returncode == 0 and r.stdout == body_of(name, FILES[name]):
        counters.add(f"www {tool}", "ok")
    else:
        counters.add(f"www {tool}", f"error: exit {r.returncode}")


def worker_www(args, counters):
    deadline = args.deadline
    targets = www_targets()
    rng = random.Random()

    def ordinary():
        url, expected, flaky = rng.choice(targets)
        www_request(counters, url, expected, flaky)

    threads = [threading.Thread(target=paced, args=(deadline, args.rate / 6, ordinary))
               for _ in range(6)]
    threads.append(threading.Thread(target=paced, args=(deadline, 2, lambda: www_python_origin(counters))))
    threads.append(threading.Thread(target=paced, args=(deadline, 0.5, lambda: www_client_reset(counters))))
    threads.append(threading.Thread(target=paced, args=(deadline, 0.5, lambda: www_origin_reset(counters))))
    threads.append(threading.Thread(target=paced, args=(deadline, 1, lambda: www_tool(counters, rng))))
    threads.append(threading.Thread(target=paced, args=(deadline, 5, lambda: www_cacheable(counters, rng))))
    run_until(deadline, counters, threads)


# ---------------------------------------------------------------- SOCKS worker

def socks5_connect(host, port, timeout=30):
    s = socket.create_connection((LAN_GW, 1080), timeout=timeout)
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        s.close()
        raise ConnectionError("greeting refused")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack(">H", port))
    reply = b""
    while len(reply) < 10:
        chunk = s.recv(10 - len(reply))
        if not chunk:
            s.close()
            raise ConnectionError("closed in the request")
        reply += chunk
    if reply[1] != 0:
        s.close()
        raise ConnectionRefusedError(f"reply {reply[1]}")
    return s


def worker_socks(args, counters):
    deadline = args.deadline
    rng = random.Random()
    names = [n for n in FILES if n != "big"]

    def raw_fetch():
        # Port 80 is handed to the WWW proxy (and its cache); 8081 is relayed.
        port = rng.choice(STABLE_PORTS)
        name = rng.choice(names)
        try:
            with socks5_connect(WAN_ORIGIN, port) as s:
                s.sendall(f"GET /{name} HTTP/1.0\r\nHost: {WAN_ORIGIN}:{port}\r\n\r\n".encode())
                status, _, body = read_http(s)
            classify_http(f"socks port {port}", counters, False, body_of(name, FILES[name]),
                          status, body)
        except (OSError, ValueError, IndexError) as e:
            counters.add(f"socks port {port}", f"error: {exception_kind(e)}")

    def flaky_fetch():
        name = rng.choice(names)
        try:
            with socks5_connect(WAN_ORIGIN, FLAKY_PORT) as s:
                s.sendall(f"GET /{name} HTTP/1.0\r\n\r\n".encode())
                status, _, body = read_http(s)
            classify_http("socks flaky", counters, True, body_of(name, FILES[name]), status, body)
        except ConnectionRefusedError:
            counters.add("socks flaky", "origin down (expected)")
        except (OSError, ValueError, IndexError) as e:
            counters.add("socks flaky", f"flaky origin: {exception_kind(e)}")

    def pysocks_fetch():
        import socks  # PySocks, Debian's python3-socks
        name = rng.choice(names)
        try:
            s = socks.socksocket()
            s.set_proxy(socks.SOCKS5, LAN_GW, 1080)
            s.settimeout(30)
            with s:
                s.connect((WAN_ORIGIN, 8081))
                s.sendall(f"GET /{name} HTTP/1.0\r\n\r\n".encode())
                status, _, body = read_http(s)
            classify_http("socks python-socks", counters, False, body_of(name, FILES[name]),
                          status, body)
        except (OSError, ValueError, IndexError, socks.ProxyError) as e:
            counters.add("socks python-socks", f"error: {exception_kind(e)}")

    def curl_fetch():
        name = rng.choice(names)
        url = f"http://{WAN_ORIGIN}:8081/{name}"
        try:
            r = subprocess.run(["curl", "-s", "-S", "-f", "--max-time", "30", "--socks5",
                                f"{LAN_GW}:1080", url], capture_output=True, timeout=60,
                               env={"PATH": os.environ["PATH"]})
            ok = r.returncode == 0 and r.stdout == body_of(name, FILES[name])
            counters.add("socks curl", "ok" if ok else f"error: exit {r.returncode}")
        except subprocess.TimeoutExpired:
            counters.add("socks curl", "error: timeout")

    def client_reset():
        try:
            s = socks5_connect(WAN_ORIGIN, 8081)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            s.sendall(b"GET /big HTTP/1.0\r\n\r\n")
            read_http(s, limit=random.randint(1, 512) * 1024)
            reset_close(s)
            counters.add("socks client reset", "done")
        except OSError as e:
            counters.add("socks client reset", f"error: {exception_kind(e)}")

    threads = [threading.Thread(target=paced, args=(deadline, args.rate / 3, raw_fetch))
               for _ in range(3)]
    threads += [threading.Thread(target=paced, args=(deadline, 1, f))
                for f in (flaky_fetch, pysocks_fetch, curl_fetch)]
    threads.append(threading.Thread(target=paced, args=(deadline, 0.5, client_reset)))
    run_until(deadline, counters, threads)


# ---------------------------------------------------------------- DNS worker

def worker_dns(args, counters):
    import dns.exception
    import dns.message
    import dns.query
    import dns.rcode
    import dns.rdatatype
    deadline = args.deadline
    rng = random.Random()

    def one():
        pick = rng.random()
        if pick < 0.8:
            i = rng.randrange(DNS_NAMES)
            name, qtype, want = f"name{i}.soak.test", "A", ("NOERROR", dns_address(i))
        elif pick < 0.9:
            name, qtype, want = f"nx{rng.randrange(10**9)}.soak.test", "A", ("NXDOMAIN", None)
        elif pick < 0.95:
            name, qtype, want = "TROVANE", "A", ("NOERROR", LAN_GW)
        else:
            name, qtype, want = f"name{rng.randrange(DNS_NAMES)}.soak.test", "AAAA", ("NOTIMP", None)
        q = dns.message.make_query(name, qtype)
        asked = time.time()
        try:
            r = dns.query.udp(q, LAN_GW, port=53, timeout=3)
        except dns.exception.Timeout:
            counters.add("dns", "upstream down: timeout (expected)" if upstream_was_down(asked)
                         else "error: timeout")
            return
        except Exception as e:
            counters.add("dns", f"error: {type(e).__name__}")
            return
        rcode = dns.rcode.to_text(r.rcode())
        got = None
        for rrset in r.answer:
            if rrset.rdtype == dns.rdatatype.A:
                got = rrset[0].address
        if (rcode, got) == want:
            counters.add("dns", "ok")
        elif rcode == "SERVFAIL" and upstream_was_down(asked):
            counters.add("dns", "upstream down: SERVFAIL (expected)")
        else:
            counters.add("dns", f"error: {rcode} {got} for {qtype}")

    state = pathlib.Path(args.stats).parent / "upstream-dns.state"

    def upstream_was_down(asked):
        """Whether the upstream dnsmasq was killed at some time between a
        resolver time-out before `asked` and now."""
        with contextlib.suppress(OSError, ValueError):
            fields = state.read_text().split()
            if fields[0] == "down":
                return True
            return float(fields[1]) > asked - 6  # the gateway's resolver waits 2 s a try
        return False

    def dig():
        i = rng.randrange(DNS_NAMES)
        asked = time.time()
        try:
            r = subprocess.run(["dig", f"@{LAN_GW}", "+time=3", "+tries=1", "+short",
                                f"name{i}.soak.test"], capture_output=True, text=True, timeout=20)
            ok = r.stdout.strip().splitlines()[-1:] == [dns_address(i)]
            if ok:
                counters.add("dns dig", "ok")
            elif not r.stdout.strip() and upstream_was_down(asked):
                counters.add("dns dig", "upstream down (expected)")
            else:
                counters.add("dns dig", "error: " + (r.stdout.strip() or "no answer")[:40])
        except subprocess.TimeoutExpired:
            counters.add("dns dig", "error: timeout")

    threads = [threading.Thread(target=paced, args=(deadline, args.rate / 2, one))
               for _ in range(2)]
    threads.append(threading.Thread(target=paced, args=(deadline, 1, dig)))
    run_until(deadline, counters, threads)


# ---------------------------------------------------------------- console worker

def worker_console(args, counters):
    from trovane_console import Console, LoginRefused
    deadline = args.deadline

    def login():
        try:
            c = Console("127.0.0.1", 808, timeout=15)
        except OSError as e:
            counters.add("console login", f"error: {exception_kind(e)}")
            return
        try:
            c.login("Administrator", PASSWORD)
            first = c.read(10)
            if first is None or first.type != 5:
                counters.add("console login", f"error: first message {first!r:.40}")
                return
            reply = c.call(10, timeout=15)
            if reply is None or reply.status() != 1:
                counters.add("console login", "error: system information not answered")
            else:
                counters.add("console login", "ok")
        except LoginRefused as e:
            counters.add("console login", f"error: refused {e.code}")
        except OSError as e:
            counters.add("console login", f"error: {exception_kind(e)}")
        finally:
            c.close()

    def save():
        try:
            c = Console("127.0.0.1", 808, timeout=30)
            with contextlib.closing(c):
                c.login("Administrator", PASSWORD)
                c.read(10)
                reply = c.call(12, timeout=60)
            ok = reply is not None and reply.status() == 1
            counters.add("registry save", "ok" if ok else f"error: {reply!r:.40}")
        except (OSError, LoginRefused) as e:
            counters.add("registry save", f"error: {exception_kind(e)}")

    def saver():
        next_at = time.time() + 60
        while time.time() < deadline:
            if time.time() >= next_at:
                save()
                next_at += 60
            time.sleep(0.5)

    threads = [threading.Thread(target=paced, args=(deadline, args.rate, login)),
               threading.Thread(target=saver)]
    run_until(deadline, counters, threads)


# ---------------------------------------------------------------- python origin

class PyOrigin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/page/"):
            body = f"page {self.path[6:]}\n".encode() * 50
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Cache-Control", "no-store")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path.startswith("/c/"):
            # A page the cache may keep: many of them fill it to its limit.
            body = cacheable_body(self.path[3:])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")
            self.send_header("Cache-Control", "max-age=86400")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path.startswith("/reset/"):
            # A part of what it announces, then a reset.
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Cache-Control", "no-store")
            self.send_header("Content-Length", str(1024 * 1024))
            self.end_headers()
            with contextlib.suppress(OSError):
                self.wfile.write(b"r" * random.randint(0, 200000))
                self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.close_connection = True
        else:
            self.send_error(404)


def run_py_origin(port):
    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True
        request_queue_size = 128
    Server((WAN_ORIGIN, port), PyOrigin).serve_forever()


# ---------------------------------------------------------------- the driver

def sh(*cmd, check=True, **kw):
    return subprocess.run(list(cmd), capture_output=True, text=True, check=check, timeout=60, **kw)


class Soak:
    def __init__(self, args):
        self.args = args
        self.tag = f"sk{os.getpid() % 100000}"
        self.gw, self.wan, self.load = f"{self.tag}gw", f"{self.tag}wan", f"{self.tag}ld"
        self.dhcp = [f"{self.tag}d{i}" for i in range(DHCP_CLIENTS)]
        self.namespaces = [self.gw, self.wan, self.load, *self.dhcp]
        self.out = pathlib.Path(args.out).resolve()
        self.out.mkdir(parents=True, exist_ok=True)
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="soak-"))
        os.chmod(self.work, 0o755)
        self.home = self.work / "home"
        self.bin = pathlib.Path(args.build).resolve() / "bin"
        self.procs = {}           # name -> Popen of things to stop at the end
        self.counters = collections.defaultdict(collections.Counter)
        self.fault_counts = collections.Counter()
        self.samples = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()

    # ---- namespaces

    def ns(self, name, *cmd, check=True):
        return sh("ip", "netns", "exec", name, *cmd, check=check)

    def veth(self, a_ns, a, a_addr, b_ns, b, b_addr):
        sh("ip", "link", "add", a, "netns", a_ns, "type", "veth", "peer", "name", b, "netns", b_ns)
        for ns, dev, addr in ((a_ns, a, a_addr), (b_ns, b, b_addr)):
            if addr:
                self.ns(ns, "ip", "addr", "add", addr, "dev", dev)
            self.ns(ns, "ip", "link", "set", dev, "up")

    def make_network(self):
        for ns in self.namespaces:
            sh("ip", "netns", "add", ns)
            self.ns(ns, "ip", "link", "set", "lo", "up")
        self.veth(self.gw, "wan0", f"{WAN_GW}/24", self.wan, "eth0", f"{WAN_ORIGIN}/24")
        self.veth(self.gw, "lanl", f"{LAN_GW}/24", self.load, "eth0", f"{LAN_LOAD}/24")
        self.ns(self.load, "ip", "route", "add", "default", "via", LAN_GW)
        for i, ns in enumerate(self.dhcp):
            self.veth(self.gw, f"lan{i}", f"192.168.{90 + i}.1/24", ns, "eth0", None)
            self.ns(ns, "ip", "link", "set", "eth0", "down")
            self.ns(ns, "ip", "link", "set", "eth0", "address", f"02:50:4b:00:00:{i + 1:02x}")
            self.ns(ns, "ip", "link", "set", "eth0", "up")
        # The gateway's resolver asks the wan side's dnsmasq, and only it.
        for ns, resolv in ((self.gw, f"nameserver {WAN_ORIGIN}\noptions timeout:2 attempts:1\n"),
                           (self.load, "nameserver 127.0.0.1\n"),
                           (self.wan, "nameserver 127.0.0.1\n")):
            etc = pathlib.Path(f"/etc/netns/{ns}")
            etc.mkdir(parents=True, exist_ok=True)
            (etc / "resolv.conf").write_text(resolv)
            (etc / "hosts").write_text("127.0.0.1 localhost\n")

    # ---- origins

    def start_in(self, name, ns, cmd, **kw):
        p = subprocess.Popen(["ip", "netns", "exec", ns, *cmd], stdin=subprocess.DEVNULL,
                             stdout=kw.pop("stdout", subprocess.DEVNULL),
                             stderr=kw.pop("stderr", subprocess.DEVNULL), **kw)
        self.procs[name] = p
        return p

    def write_site(self):
        root = self.work / "www"
        root.mkdir()
        for name, size in FILES.items():
            (root / name).write_bytes(body_of(name, size))
        return root

    def nginx_conf(self, name, ports, root):
        folder = self.work / name.replace(" ", "-")
        folder.mkdir(exist_ok=True)
        # A queue for every client the soak may have connecting at once.
        listens = "\n".join(f"    listen {WAN_ORIGIN}:{p} backlog=1024;" for p in ports)
        conf = folder / "nginx.conf"
        # One process without a master: a SIGKILL ends the whole server.
        conf.write_text(f"""
master_process off;
daemon off;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {folder};
  proxy_temp_path {folder};
  fastcgi_temp_path {folder};
  uwsgi_temp_path {folder};
  scgi_temp_path {folder};
  server {{
{listens}
    root {root};
    location / {{ default_type application/octet-stream; }}
  }}
}}
""")
        return conf

    def start_nginx(self, name):
        conf = self.work / name.replace(" ", "-") / "nginx.conf"
        self.start_in(name, self.wan, ["nginx", "-c", str(conf), "-p", str(conf.parent)])

    def start_py_origin(self):
        self.start_in("python origin", self.wan,
                      [PYTHON, str(HERE / "soak.py"), "--py-origin", str(PY_PORT)])

    def start_dnsmasq(self):
        hosts = self.work / "soak.hosts"
        hosts.write_text("".join(f"{dns_address(i)} name{i}.soak.test\n" for i in range(DNS_NAMES)))
        records = [f"--addn-hosts={hosts}"]
        self.start_in("dnsmasq", self.wan,
                      ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                       "--no-hosts", f"--listen-address={WAN_ORIGIN}", "--bind-interfaces",
                       "--port=53", "--user=root", "--pid-file=", "--local=/soak.test/",
                       "--cache-size=1000", *records])

    def wait_listen(self, ns, port, proto="t", timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if f":{port} " in self.ns(ns, "ss", f"-{proto}lnH", check=False).stdout:
                return True
            time.sleep(0.1)
        return False

    # ---- the gateway

    def reg(self, *a):
        sh(str(self.bin / "trovane-reg"), *a, env=self.env)

    def start_gateway(self):
        self.home.mkdir()
        self.env = {"PATH": os.environ["PATH"], "TROVANE_HOME": str(self.home)}
        sh("bash", str(ROOT / "scripts" / "install_setup.sh"), str(self.bin), env=self.env)
        # The cache as installed (on, at most 50 MB), said out loud.
        for name, value in (("CacheOptions", 3), ("LimitCacheSize", 1), ("MaxSize", 50)):
            self.reg("add", f"{APP}\\Cache", "/v", name, "/t", "REG_DWORD", "/d", str(value))
        sh(str(self.bin / "trovane-test-user"), "Administrator", PASSWORD, env=self.env)
        wrap = self.args.wrap.split() if self.args.wrap else []
        self.engine = subprocess.Popen(["ip", "netns", "exec", self.gw, *wrap,
                                        str(self.bin / "trovane-engine")],
                                       env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL,
                                       stderr=open(self.out / "engine.stderr", "w"))
        self.procs["engine"] = self.engine
        r = subprocess.run([str(self.bin / "trovane-sync"), "wait-event", "TrovaneEngineReady",
                            "60000"], env=self.env, capture_output=True, text=True, timeout=70)
        if r.returncode != 0:
            raise RuntimeError("the gateway did not start: " + r.stderr)
        for port, proto in ((80, "t"), (1080, "t"), (808, "t"), (53, "u"), (67, "u")):
            if not self.wait_listen(self.gw, port, proto):
                raise RuntimeError(f"the gateway does not listen on {proto} {port}; see "
                                   f"{self.out / 'engine.stderr'}")
        # The engine's own process (under --wrap a child of the wrapper).
        self.engine_pid = self.engine.pid
        for pid in sh("ip", "netns", "pids", self.gw).stdout.split():
            with contextlib.suppress(OSError):
                if pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == "trovane-engine":
                    self.engine_pid = int(pid)

    def engine_stats(self):
        pid = self.engine_pid
        try:
            status = pathlib.Path(f"/proc/{pid}/status").read_text()
            fds = len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            return None

        def field(name):
            m = re.search(rf"^{name}:\s+(\d+)", status, re.M)
            return int(m.group(1)) if m else 0
        return {"rss_kib": field("VmRSS"), "hwm_kib": field("VmHWM"), "fds": fds,
                "threads": field("Threads")}

    def home_sizes(self):
        """KiB on disk of what grows in the home folder."""
        def size(path):
            path = self.home / path
            if path.is_file():
                return path.stat().st_size
            total = 0
            if path.is_dir():
                for f in path.rglob("*"):
                    with contextlib.suppress(OSError):
                        if f.is_file():
                            total += f.stat().st_size
            return total
        return {name: size(path) // 1024 for name, path in
                (("registry", "registry.db"), ("registry wal", "registry.db-wal"),
                 ("history", "history.dbf"), ("cache", "cache"), ("logs", "Logs"))}

    # ---- DHCP clients

    UDHCPC_SCRIPT = """#!/bin/sh
echo "$1 ip=$ip" >> "$EVENTS"
case "$1" in
  bound|renew) ip addr flush dev "$interface"; ip addr add "$ip/$mask" dev "$interface" ;;
  deconfig) ip addr flush dev "$interface" ;;
esac
"""

    def start_dhcp_clients(self):
        script = self.work / "udhcpc.sh"
        script.write_text(self.UDHCPC_SCRIPT)
        script.chmod(0o755)
        self.dhcp_events = []
        for i, ns in enumerate(self.dhcp):
            events = self.work / f"dhcp{i}.events"
            events.write_text("")
            self.dhcp_events.append(events)
            env = dict(os.environ, EVENTS=str(events))
            self.start_in(f"udhcpc{i}", ns, ["busybox", "udhcpc", "-f", "-i", "eth0", "-s",
                                              str(script), "-t", "20", "-T", "3", "-A", "3"],
                          env=env)

    def dhcp_events_of(self, i):
        return [l.split()[0] for l in self.dhcp_events[i].read_text().splitlines() if l]

    def dhcp_loop(self, deadline):
        """Each client renews (SIGUSR1) about every 20 s; about every five
        minutes one releases (SIGUSR2) and asks afresh."""
        rng = random.Random()
        # The first leases take a ping round each.
        for i in range(DHCP_CLIENTS):
            ok = self.wait_for(lambda: "bound" in self.dhcp_events_of(i), 60)
            self.count("dhcp first lease", "ok" if ok else "error: no lease")
        next_release = time.time() + 300
        while time.time() < deadline and not self.stopping.is_set():
            i = rng.randrange(DHCP_CLIENTS)
            p = self.procs[f"udhcpc{i}"]
            before = len(self.dhcp_events_of(i))
            if time.time() >= next_release:
                next_release += 300
                p.send_signal(signal.SIGUSR2)
                self.wait_for(lambda: len(self.dhcp_events_of(i)) > before, 15)
                before = len(self.dhcp_events_of(i))
                p.send_signal(signal.SIGUSR1)
                ok = self.wait_for(lambda: "bound" in self.dhcp_events_of(i)[before:], 30)
                self.count("dhcp release and new lease", "ok" if ok else "error: no lease")
            else:
                p.send_signal(signal.SIGUSR1)
                ok = self.wait_for(lambda: any(e in ("renew", "bound")
                                               for e in self.dhcp_events_of(i)[before:]), 20)
                self.count("dhcp renew", "ok" if ok else "error: no answer")
            time.sleep(20 / DHCP_CLIENTS * rng.uniform(0.5, 1.5))

    @staticmethod
    def wait_for(cond, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if cond():
                return True
            time.sleep(0.1)
        return cond()

    def count(self, kind, outcome):
        with self.lock:
            self.counters[kind][outcome] += 1

    # ---- faults

    def fault_loop(self, deadline):
        """SIGKILL of the flaky nginx about every 60 s, of the python origin
        about every 90 s and of the upstream dnsmasq about every 150 s; each
        comes back after 2 to 6 s."""
        rng = random.Random()
        plan = {"nginx flaky": time.time() + 30, "python origin": time.time() + 45,
                "dnsmasq": time.time() + 75}
        periods = {"nginx flaky": 60, "python origin": 90, "dnsmasq": 150}
        state = self.work / "upstream-dns.state"
        while time.time() < deadline and not self.stopping.is_set():
            now = time.time()
            for name, at in plan.items():
                if now >= at:
                    p = self.procs[name]
                    if name == "dnsmasq":
                        state.write_text("down\n")
                    if p.poll() is None:
                        p.send_signal(signal.SIGKILL)   # ip netns exec exec'ed the server
                        p.wait()
                    self.fault_counts[f"kill -9 {name}"] += 1
                    time.sleep(rng.uniform(2, 6))
                    if name == "nginx flaky":
                        self.start_nginx(name)
                    elif name == "dnsmasq":
                        self.start_dnsmasq()
                        self.wait_listen(self.wan, 53, "u")
                        state.write_text(f"up {time.time()}\n")
                    else:
                        self.start_py_origin()
                    plan[name] = time.time() + periods[name] * rng.uniform(0.7, 1.3)
            time.sleep(0.5)

    # ---- workers

    def start_workers(self, deadline):
        rates = {"www": 40 * self.args.load, "socks": 15 * self.args.load,
                 "dns": 60 * self.args.load, "console": 0.3 * self.args.load}
        self.worker_files = {}
        for kind, rate in rates.items():
            if kind not in self.args.only:
                continue
            ns = self.gw if kind == "console" else self.load
            stats = self.work / f"{kind}.json"
            self.worker_files[kind] = stats
            self.start_in(f"worker {kind}", ns,
                          [PYTHON, str(HERE / "soak.py"), "--worker", kind,
                           "--deadline", str(deadline), "--rate", str(rate), "--stats", str(stats)],
                          stderr=open(self.out / f"worker-{kind}.stderr", "w"))

    def all_counts(self):
        total = collections.defaultdict(collections.Counter)
        for path in self.worker_files.values():
            with contextlib.suppress(OSError, ValueError):
                for kind, outcomes in json.loads(path.read_text()).items():
                    total[kind].update(outcomes)
        with self.lock:
            for kind, outcomes in self.counters.items():
                total[kind].update(outcomes)
        return total

    def sample(self, started):
        stats = self.engine_stats()
        if stats is None:
            return None
        counts = self.all_counts()
        stats["t"] = time.time() - started
        stats["disk_kib"] = self.home_sizes()
        stats["requests"] = sum(sum(v.values()) for v in counts.values())
        stats["errors"] = sum(n for v in counts.values() for k, n in v.items()
                              if k.startswith("error"))
        self.samples.append(stats)
        with open(self.out / "samples.jsonl", "a") as f:
            f.write(json.dumps(stats) + "\n")
        return stats

    # ---- the run

    def run(self):
        args = self.args
        try:
            self.make_network()
            root = self.write_site()
            self.nginx_conf("nginx stable", STABLE_PORTS, root)
            self.nginx_conf("nginx flaky", (FLAKY_PORT,), root)
            self.start_nginx("nginx stable")
            self.start_nginx("nginx flaky")
            self.start_py_origin()
            self.start_dnsmasq()
            for port, proto in ((80, "t"), (FLAKY_PORT, "t"), (PY_PORT, "t"), (53, "u")):
                if not self.wait_listen(self.wan, port, proto):
                    raise RuntimeError(f"the wan side does not listen on {proto} {port}")
            self.start_gateway()
            time.sleep(2)
            self.idle_start = self.engine_stats()
            self.files_start = self.open_files()
            started = time.time()
            deadline = started + args.minutes * 60
            if "dhcp" in args.only:
                self.start_dhcp_clients()
            self.start_workers(deadline)
            threads = []
            if "dhcp" in args.only:
                threads.append(threading.Thread(target=self.dhcp_loop, args=(deadline,), daemon=True))
            if "faults" in args.only:
                threads.append(threading.Thread(target=self.fault_loop, args=(deadline,), daemon=True))
            for t in threads:
                t.start()
            print(f"soak: {args.minutes} min, output in {self.out}", flush=True)
            while time.time() < deadline:
                s = self.sample(started)
                if s is None:
                    print("soak: the engine is gone", flush=True)
                    break
                print(f"soak: {s['t'] / 60:6.1f} min rss {s['rss_kib']} KiB fds {s['fds']} "
                      f"threads {s['threads']} done {s['requests']} errors {s['errors']}",
                      flush=True)
                time.sleep(min(args.sample, max(0.1, deadline - time.time())))
            for name, p in self.procs.items():
                if name.startswith("worker "):
                    with contextlib.suppress(subprocess.TimeoutExpired):
                        p.wait(timeout=90)
            self.stopping.set()
            for t in threads:
                t.join(timeout=60)
            self.sample(started)
            # With the load gone every session ends: the idle figures then
            # show what the run left behind.
            self.idle_end = self.wait_idle()
            self.files_end = self.open_files()
            self.engine_alive = self.engine.poll() is None
            self.write_report(started)
        finally:
            self.cleanup()

    def wait_idle(self, timeout=90):
        """The engine's figures once its descriptors are back to the idle
        count before the load, or have not changed for 15 s."""
        deadline = time.time() + timeout
        last = self.engine_stats()
        steady_since = time.time()
        while time.time() < deadline and last is not None and \
                last["fds"] > self.idle_start["fds"] and time.time() - steady_since < 15:
            time.sleep(1)
            now = self.engine_stats()
            if now is None or now["fds"] != last["fds"]:
                steady_since = time.time()
            last = now
        return last

    def open_files(self):
        """What the engine's descriptors refer to, as a multiset."""
        out = collections.Counter()
        with contextlib.suppress(OSError):
            for fd in os.listdir(f"/proc/{self.engine_pid}/fd"):
                with contextlib.suppress(OSError):
                    target = os.readlink(f"/proc/{self.engine_pid}/fd/{fd}")
                    out[re.sub(r"\[\d+\]", "", target)] += 1
        return out

    def cleanup(self):
        for name, p in reversed(list(self.procs.items())):
            if p.poll() is None:
                if name == "engine":
                    # The engine stops in order on SIGTERM (a wrapper such as
                    # heaptrack then writes its file).
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(getattr(self, "engine_pid", p.pid), signal.SIGTERM)
                else:
                    p.send_signal(signal.SIGKILL)
                try:
                    p.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for ns in self.namespaces:
            pids = sh("ip", "netns", "pids", ns, check=False).stdout.split()
            for pid in pids:
                with contextlib.suppress(ProcessLookupError, ValueError):
                    os.kill(int(pid), signal.SIGKILL)
            sh("ip", "netns", "delete", ns, check=False)
            shutil.rmtree(f"/etc/netns/{ns}", ignore_errors=True)
        if not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)

    # ---- the report

    def write_report(self, started):
        args = self.args
        samples = self.samples
        warm = args.warmup * 60
        after = [s for s in samples if s["t"] >= warm] or samples
        counts = self.all_counts()

        def slope(key):
            if len(after) < 3:
                return 0.0
            xs = [s["t"] for s in after]
            ys = [s[key] for s in after]
            mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
            den = sum((x - mx) ** 2 for x in xs) or 1.0
            return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den * 3600  # per hour

        rss_slope, fd_slope = slope("rss_kib"), slope("fds")
        span_h = (after[-1]["t"] - after[0]["t"]) / 3600 if after else 0
        warm_rss = after[0]["rss_kib"] if after else 0
        rss_growth = rss_slope * span_h
        rss_flat = rss_growth <= max(4096, 0.05 * warm_rss)
        idle_ok = (self.idle_end is not None and
                   self.idle_end["fds"] <= self.idle_start["fds"] + 2)
        fd_flat = idle_ok and abs(fd_slope * span_h) <= 10
        lines = [f"# Soak run, {args.minutes} minutes", "",
                 f"Started {time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime(started))}; "
                 f"warm-up {args.warmup} min; engine pid {self.engine_pid}; load factor {args.load}.",
                 "", "## Engine over time", "",
                 "| min | RSS KiB | peak KiB | fds | threads | done | errors |",
                 "|---:|---:|---:|---:|---:|---:|---:|"]
        step = max(1, len(samples) // 40)
        shown = samples[::step]
        if samples and shown[-1] is not samples[-1]:
            shown.append(samples[-1])
        for s in shown:
            lines.append(f"| {s['t'] / 60:.1f} | {s['rss_kib']} | {s['hwm_kib']} | {s['fds']} | "
                         f"{s['threads']} | {s['requests']} | {s['errors']} |")
        ie = self.idle_end or {}
        lines += ["", "## Start, warm-up, end", "",
                  "| point | RSS KiB | fds | threads |", "|---|---:|---:|---:|",
                  f"| idle before load | {self.idle_start['rss_kib']} | {self.idle_start['fds']} | "
                  f"{self.idle_start['threads']} |"]
        if samples:
            lines.append(f"| after warm-up ({after[0]['t'] / 60:.1f} min) | {after[0]['rss_kib']} | "
                         f"{after[0]['fds']} | {after[0]['threads']} |")
            lines.append(f"| end of load ({samples[-1]['t'] / 60:.1f} min) | {samples[-1]['rss_kib']} | "
                         f"{samples[-1]['fds']} | {samples[-1]['threads']} |")
        lines.append(f"| idle after load | {ie.get('rss_kib')} | {ie.get('fds')} | {ie.get('threads')} |")
        more = self.files_end - self.files_start
        fewer = self.files_start - self.files_end
        if more or fewer:
            lines += ["", "Descriptors idle after the load that were not open before it: " +
                      (", ".join(f"{k} x{n}" for k, n in more.items()) or "none") +
                      "; open before and no longer: " +
                      (", ".join(f"{k} x{n}" for k, n in fewer.items()) or "none") + "."]
        if samples and "disk_kib" in samples[-1]:
            names = list(samples[-1]["disk_kib"])
            lines += ["", "Home folder, KiB on disk:", "",
                      "| point | " + " | ".join(names) + " |",
                      "|---|" + "---:|" * len(names)]
            for label, s in ((f"after warm-up ({after[0]['t'] / 60:.1f} min)", after[0]),
                             (f"end of load ({samples[-1]['t'] / 60:.1f} min)", samples[-1])):
                lines.append(f"| {label} | " + " | ".join(str(s["disk_kib"][n]) for n in names) + " |")
        lines += ["", "## Requests per kind", "", "| kind | done | ok/expected | errors | outcomes |",
                  "|---|---:|---:|---:|---|"]
        lost = 0
        for kind in sorted(counts):
            outcomes = counts[kind]
            done = sum(outcomes.values())
            errors = sum(n for k, n in outcomes.items() if k.startswith("error"))
            lost += errors
            detail = ", ".join(f"{k} {n}" for k, n in sorted(outcomes.items(), key=lambda x: -x[1]))
            lines.append(f"| {kind} | {done} | {done - errors} | {errors} | {detail} |")
        lines += ["", "## Faults injected", ""]
        for kind in ("www client reset", "socks client reset", "www origin reset"):
            lines.append(f"- {kind}: {sum(counts.get(kind, {}).values())}")
        for kind, n in sorted(self.fault_counts.items()):
            lines.append(f"- {kind}: {n}")
        lines.append(f"- registry saves: {sum(counts.get('registry save', {}).values())}")
        lines += ["", "## Verdict", "",
                  f"- engine still running at the end: {'yes' if self.engine_alive else 'NO'}",
                  f"- RSS after warm-up: slope {rss_slope:.0f} KiB/h, {rss_growth:.0f} KiB over "
                  f"{span_h * 60:.0f} min (flat when at most max(4 MiB, 5 % of {warm_rss} KiB)): "
                  f"{'flat' if rss_flat else 'GROWS'}",
                  f"- descriptors after warm-up: slope {fd_slope:.1f}/h; idle before "
                  f"{self.idle_start['fds']}, idle after {ie.get('fds')} (flat when idle after "
                  f"<= idle before + 2 and the drift under load is at most 10): "
                  f"{'flat' if fd_flat else 'GROW'}",
                  f"- sessions lost (errors where no fault explains them): {lost}",
                  "", f"**{'PASS' if rss_flat and fd_flat and self.engine_alive and lost == 0 else 'FAIL'}**",
                  ""]
        report = self.out / "report.md"
        report.write_text("\n".join(lines))
        print("\n".join(lines), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--warmup", type=float, default=None,
                    help="minutes left out of the slope (default: half the run, at most 10; "
                         "it must cover the history table's first trim, ~6 min at --load 1)")
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--out", default=None, help="folder of the report (default soak-<time> in /tmp)")
    ap.add_argument("--sample", type=float, default=10, help="seconds between samples")
    ap.add_argument("--load", type=float, default=1.0,
                    help="factor on the main rates (www, socks, dns, console logins); the "
                         "resets, curl/wget and faults keep theirs")
    ap.add_argument("--only", default="www,socks,dns,console,dhcp,faults",
                    help="the load kinds to run (comma-separated; to find which one leaks)")
    ap.add_argument("--wrap", default="",
                    help="a command the engine runs under, e.g. 'heaptrack -o /tmp/engine'")
    ap.add_argument("--keep", action="store_true", help="keep the work folder (the gateway's home)")
    # Internal modes: the load workers and the python origin.
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--deadline", type=float, help=argparse.SUPPRESS)
    ap.add_argument("--rate", type=float, help=argparse.SUPPRESS)
    ap.add_argument("--stats", help=argparse.SUPPRESS)
    ap.add_argument("--py-origin", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.py_origin:
        run_py_origin(args.py_origin)
        return
    if args.worker:
        counters = Counters(pathlib.Path(args.stats))
        {"www": worker_www, "socks": worker_socks, "dns": worker_dns,
         "console": worker_console}[args.worker](args, counters)
        return
    if os.geteuid() != 0:
        sys.exit("the soak run needs root (network namespaces)")
    for tool in ("nginx", "dnsmasq", "busybox", "curl", "wget", "dig", "ip", "ss"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: apt-get install -y nginx-light dnsmasq-base busybox "
                     "curl wget bind9-dnsutils iproute2 python3-socks python3-dnspython")
    args.only = {k.strip() for k in args.only.split(",") if k.strip()}
    if args.warmup is None:
        args.warmup = min(10.0, args.minutes / 2)
    if args.out is None:
        args.out = tempfile.mkdtemp(prefix=f"soak-{time.strftime('%H%M')}-")
    soak = Soak(args)

    def on_signal(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_signal)
    soak.run()


if __name__ == "__main__":
    main()
