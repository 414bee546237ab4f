"""The WWW proxy as a user meets it: a gateway configured through the
registry, an origin server on loopback, and curl and wget fetching through
the proxy; what came back is compared byte for byte, and the service's log
shows what the gateway decided."""
import contextlib
import hashlib
import http.server
import os
import random
import shutil
import socket
import subprocess
import threading
import time

import pytest

from gateway_support import (Gateway, clean_env, free_port, http_origin, link_name, netns_name,
                             private_subnet, start_echo, wait_port, www_service)


# ---- the origin servers ----

class OriginHandler(http.server.SimpleHTTPRequestHandler):
    seen = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        OriginHandler.seen.append((self.command, self.path, dict(self.headers.items())))
        super().do_GET()

    def do_HEAD(self):
        OriginHandler.seen.append((self.command, self.path, dict(self.headers.items())))
        super().do_HEAD()

    def do_POST(self):
        OriginHandler.seen.append((self.command, self.path, dict(self.headers.items())))
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        answer = b"got:" + body
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = tmp_path_factory.mktemp("site")
    (root / "hello.txt").write_text("Hello through the gateway.\nSecond line.\n")
    rnd = random.Random(7)
    (root / "blob.bin").write_bytes(bytes(rnd.getrandbits(8) for _ in range(300_000)))
    (root / "large.bin").write_bytes(os.urandom(32 * 1024 * 1024))
    return root


@pytest.fixture(scope="module")
def origin(site):
    handler = lambda *a, **k: OriginHandler(*a, directory=str(site), **k)  # noqa: E731
    with http_origin(handler) as port:
        yield port


@pytest.fixture(scope="module")
def nginx(site, tmp_path_factory):
    if shutil.which("nginx") is None:
        pytest.skip("nginx is not installed")
    folder = tmp_path_factory.mktemp("nginx")
    port = free_port()
    temp = " ".join(f"{kind}_temp_path {folder}/{kind};"
                    for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    conf = folder / "nginx.conf"
    conf.write_text(f"""daemon off; master_process off; worker_processes 1;
error_log {folder}/error.log; pid {folder}/nginx.pid;
events {{ worker_connections 64; }}
http {{ access_log off; {temp}
  server {{ listen 127.0.0.1:{port}; root {site}; }} }}
""")
    proc = subprocess.Popen(["nginx", "-p", str(folder), "-c", str(conf), "-e",
                             f"{folder}/error.log"], stderr=subprocess.PIPE)
    if not wait_port("127.0.0.1", port, 10):
        proc.kill()
        pytest.skip("nginx did not start: " + proc.stderr.read().decode()[-500:])
    yield port
    proc.terminate()
    proc.wait(timeout=10)


class Listener:
    """A TCP server that records every connection it accepts and echoes."""

    def __init__(self, host="127.0.0.1"):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nsecret\n")
            conn.close()

    def close(self):
        self.sock.close()


@pytest.fixture(scope="module")
def gateway(tmp_path_factory, origin):
    home = tmp_path_factory.mktemp("gateway")
    ports = {name: free_port() for name in ("main", "forward", "redirect", "banned", "denied")}
    ban = {"Type": "CRequestCriterion", "Name": "blocked", "Comparison": 0, "DataIndex": 2,
           "VariableName": "", "Not": 0, "DataType": 2, "strData": "blocked.example"}
    services = {
        "WWWMain": www_service("WWWMain", ports["main"]),
        "WWWForward": www_service("WWWForward", ports["forward"], NonProxyRequestAction=1,
                                  NonProxyRequestHost="127.0.0.1", NonProxyRequestPort=origin),
        "WWWRedirect": www_service("WWWRedirect", ports["redirect"], NonProxyRequestAction=2,
                                   RedirectURL="http://www.example/moved"),
        "WWWBanned": www_service("WWWBanned", ports["banned"], AccessRights={
            "RightType": 0, "IncludeDefaultRights": 0,
            "Recipient0": {"UserName": "Everyone", "SpecifyBan": 1,
                           "BanFilter": {"Name": "ban", "Criterion0": ban}}}),
        "WWWDenied": www_service("WWWDenied", ports["denied"], AccessRights={
            "RightType": 0, "IncludeDefaultRights": 0,
            "Recipient0": {"UserName": "Administrators", "SpecifyUser": 1}}),
    }
    g = Gateway(home, services)
    for port in ports.values():
        g.wait("127.0.0.1", port)
    g.ports = ports
    yield g
    g.stop()


def curl(proxy_port, url, *args, proxy_host="127.0.0.1", netns=None, timeout=60):
    cmd = ["curl", "-s", "-S", "--max-time", "30", "-x", f"http://{proxy_host}:{proxy_port}",
           "-D", "-", url, *args]
    if netns:
        cmd = ["ip", "netns", "exec", netns, *cmd]
    return subprocess.run(cmd, capture_output=True, timeout=timeout, env=clean_env())


def split(response):
    head, _, body = response.partition(b"\r\n\r\n")
    status = head.split(b"\r\n")[0].decode()
    return status, head.decode(errors="replace"), body


# ---- fetching ----

def test_text_and_binary_files_arrive_byte_for_byte_through_curl_and_wget(gateway, origin, site,
                                                                         tmp_path):
    port = gateway.ports["main"]
    for name in ("hello.txt", "blob.bin"):
        r = curl(port, f"http://127.0.0.1:{origin}/{name}")
        status, head, body = split(r.stdout)
        assert status.startswith("HTTP/1.0 200"), r.stdout[:300] + r.stderr
        assert hashlib.sha256(body).hexdigest() == hashlib.sha256((site / name).read_bytes()).hexdigest()
        out = tmp_path / ("wget-" + name)
        w = subprocess.run(["wget", "-q", "-O", str(out), "-e", "use_proxy=yes", "-e",
                            f"http_proxy=http://127.0.0.1:{port}", f"http://127.0.0.1:{origin}/{name}"],
                           capture_output=True, timeout=60, env=clean_env())
        assert w.returncode == 0, w.stderr
        assert out.read_bytes() == (site / name).read_bytes()
    assert gateway.wait_log("WWWMain", "Requested:\thttp://127.0.0.1:%d/hello.txt" % origin)


def test_a_large_file_from_nginx_is_relayed_whole_and_fast(gateway, nginx, site, tmp_path):
    out = tmp_path / "large.bin"
    started = time.monotonic()
    r = subprocess.run(["curl", "-s", "-S", "--max-time", "60", "-x",
                        f"http://127.0.0.1:{gateway.ports['main']}", "-o", str(out),
                        "-w", "%{http_code}", f"http://127.0.0.1:{nginx}/large.bin"],
                       capture_output=True, timeout=90, env=clean_env())
    elapsed = time.monotonic() - started
    assert r.stdout == b"200", r.stderr
    assert hashlib.sha256(out.read_bytes()).digest() == hashlib.sha256((site / "large.bin").read_bytes()).digest()
    assert elapsed < 20, f"32 MiB took {elapsed:.1f} s"


def test_head_post_and_an_origin_404_keep_their_meaning(gateway, origin):
    port = gateway.ports["main"]
    answer = raw(port, b"HEAD http://127.0.0.1:%d/hello.txt HTTP/1.0\r\n\r\n" % origin)
    status, head, body = split(answer)
    assert status.startswith("HTTP/1.0 200")
    assert "Content-Length: 40" in head and body == b""

    OriginHandler.seen.clear()
    r = curl(port, f"http://127.0.0.1:{origin}/form", "--data-binary", "a=1&b=two",
             "-H", "Proxy-Authorization: Basic c2VjcmV0", "-H", "Proxy-Connection: keep-alive")
    status, head, body = split(r.stdout)
    assert status.startswith("HTTP/1.0 200") and body == b"got:a=1&b=two"
    method, path, headers = OriginHandler.seen[-1]
    assert (method, path) == ("POST", "/form")
    assert not {"proxy-authorization", "proxy-connection", "connection"} & {k.lower() for k in headers}

    # The server is the one the URL names, whatever "Host" the client wrote.
    r = curl(port, f"http://127.0.0.1:{origin}/hello.txt", "-H", "Host: blocked.example")
    assert split(r.stdout)[0].startswith("HTTP/1.0 200")
    assert OriginHandler.seen[-1][2].get("Host") == f"127.0.0.1:{origin}"

    r = curl(port, f"http://127.0.0.1:{origin}/missing.txt")
    status, head, body = split(r.stdout)
    assert status == "HTTP/1.0 404 File not found"
    assert "Connection:" not in head


# ---- failures and refusals ----

@pytest.mark.parametrize("target, status, text", [
    ("http://127.0.0.1:{dead}/", "HTTP/1.0 502 Bad Gateway", b"<H1>Socket Error</H1>"),
    ("http://no-such-host.invalid/", "HTTP/1.0 502 Bad Gateway",
     b"Host name lookup for &#39;no-such-host.invalid&#39; failed"),
    # Neither is a request curl would make: an absolute https:// target is
    # never fetched in clear, and a port beyond 65535 does not exist.
    ("https://127.0.0.1:{dead}/", "HTTP/1.0 501 Not Implemented", b"<H1>Protocol Error</H1>"),
    ("http://127.0.0.1:99999/", "HTTP/1.0 400 Bad Request", b"<H1>Browser Error</H1>"),
    ("http://127.0.0.1:65616/", "HTTP/1.0 400 Bad Request", b"<H1>Browser Error</H1>"),
    # The resolver would stop at the NUL and connect to a host the access
    # check never saw.
    ("http://127.0.0.1\x00.example:{dead}/", "HTTP/1.0 400 Bad Request", b"<H1>Browser Error</H1>"),
])
def test_failures_get_an_error_page_with_a_status_that_fits(gateway, target, status, text):
    dead = free_port()
    answer = raw(gateway.ports["main"], b"GET %s HTTP/1.0\r\n\r\n" % target.format(dead=dead).encode())
    got, head, body = split(answer)
    assert got == status, answer[:400]
    assert "Pragma: no-cache" in head
    assert text in body


def raw(port, data, host="127.0.0.1"):
    with socket.create_connection((host, port), timeout=20) as s:
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def test_header_limits_and_bare_line_ends(gateway, origin):
    port = gateway.ports["main"]
    ok = raw(port, b"GET http://127.0.0.1:%d/hello.txt HTTP/1.0\nUser-Agent: t\n\n" % origin)
    assert ok.startswith(b"HTTP/1.0 200") and ok.endswith(b"Second line.\n")
    huge = b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n" % origin + b"X-Pad: " + b"a" * 70000 + b"\r\n"
    assert raw(port, huge).startswith(b"HTTP/1.0 400 Bad Request")
    long_line = b"GET http://127.0.0.1:%d/" % origin + b"b" * 9000
    assert raw(port, long_line).startswith(b"HTTP/1.0 400 Bad Request")
    # White space before the colon would hide "Connection" from its removal
    # while a lenient server still reads it (and keeps the connection open
    # for whatever the client sends after its request).
    hidden = b"GET http://127.0.0.1:%d/hello.txt HTTP/1.0\r\nConnection : keep-alive\r\n\r\n" % origin
    assert raw(port, hidden).startswith(b"HTTP/1.0 400 Bad Request")


def test_non_proxy_requests_follow_each_action(gateway, origin):
    request = b"GET /hello.txt HTTP/1.0\r\nUser-Agent: t\r\n\r\n"
    assert raw(gateway.ports["main"], request).startswith(b"HTTP/1.0 400 Bad Request")
    forwarded = raw(gateway.ports["forward"], request)
    assert forwarded.startswith(b"HTTP/1.0 200") and forwarded.endswith(b"Second line.\n")
    redirected = raw(gateway.ports["redirect"], request)
    assert redirected == b"HTTP/1.0 302 Found\r\nLocation: http://www.example/moved\r\n\r\n"


def test_request_filter_and_access_right_refuse_with_403(gateway, origin):
    r = curl(gateway.ports["banned"], "http://blocked.example/")
    status, head, body = split(r.stdout)
    assert status == "HTTP/1.0 403 Forbidden" and b"<H1>Access Denied</H1>" in body
    r = curl(gateway.ports["banned"], f"http://127.0.0.1:{origin}/hello.txt")
    assert split(r.stdout)[2] == b"Hello through the gateway.\nSecond line.\n"
    r = curl(gateway.ports["denied"], f"http://127.0.0.1:{origin}/hello.txt")
    status, head, body = split(r.stdout)
    assert status == "HTTP/1.0 403 Forbidden" and b"Access Denied" in body
    assert gateway.wait_log("WWWDenied", "Failed authorisation")


def test_internal_resources_serve_only_their_own_folders(gateway):
    home = gateway.home
    (home / "Resources").mkdir(exist_ok=True)
    (home / "Resources" / "Directory.gif").write_bytes(b"GIF89a-icon")
    (home / "Java").mkdir(exist_ok=True)
    (home / "Java" / "Client.htm").write_text("<html>##URL##</html>\n")
    port = gateway.ports["main"]

    def get(path):
        return raw(port, b"GET " + path + b" HTTP/1.0\r\n\r\n")

    icon = get(b"/trovane-internal/Resources/Directory.gif")
    assert icon.startswith(b"HTTP/1.0 200 Document Follows") and icon.endswith(b"GIF89a-icon")
    assert b"Content-Type: image/gif" in icon
    assert get(b"/trovane-internal/Java/Client.htm").endswith(b"<html>##URL##</html>\n")
    for path in (b"/trovane-internal/setup.reg", b"/trovane-internal/resolv.conf",
                 b"/trovane-internal/Resources/../setup.reg",
                 b"/trovane-internal/Resources/%2e%2e/setup.reg",
                 b"/trovane-internal/Resources/", b"/trovane-internal/Logs/x"):
        answer = get(path)
        assert answer.startswith(b"HTTP/1.0 404") or answer.startswith(b"HTTP/1.0 403"), path
        assert b"REGEDIT4" not in answer and b"nameserver" not in answer


# ---- tunnels ----

def test_connect_tunnel_carries_bytes_both_ways(gateway):
    echo_port = free_port()
    echo = start_echo("tcp", "127.0.0.1", echo_port)
    try:
        with socket.create_connection(("127.0.0.1", gateway.ports["main"]), timeout=20) as s:
            s.sendall(b"CONNECT localhost:%d HTTP/1.0\r\n\r\n" % echo_port)
            answer = b""
            while b"\r\n\r\n" not in answer:
                answer += s.recv(1024)
            assert answer == b"HTTP/1.0 200 Connection established\r\n\r\n"
            payload = os.urandom(200_000)
            threading.Thread(target=s.sendall, args=(payload,), daemon=True).start()
            back = b""
            while len(back) < len(payload):
                chunk = s.recv(65536)
                assert chunk, "tunnel closed early"
                back += chunk
            assert back == payload
    finally:
        echo.kill()
        echo.wait()


def test_nested_connects_to_the_gateway_itself_open_no_chain_of_sessions(gateway):
    # One packet that would tunnel into the proxy again and again: each level
    # would cost the gateway a thread and four sockets.
    port = gateway.ports["main"]
    before = gateway.log("WWWMain").count("processing SSL TUNNELING request")
    answer = raw(port, b"CONNECT localhost:%d HTTP/1.0\r\n\r\n" % port * 50)
    assert answer.startswith(b"HTTP/1.0 403 Forbidden"), answer[:200]
    assert gateway.wait_log("WWWMain", "attempted connection to this proxy itself")
    time.sleep(0.5)
    assert gateway.log("WWWMain").count("processing SSL TUNNELING request") == before + 1


# ---- a client on the private network ----

NETNS = netns_name("trovane-www-test")
LINK = link_name("twww")
HOST_ADDR, CLIENT_ADDR = private_subnet(0)


@pytest.fixture
def private_client():
    def ip(*args, check=True):
        return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)

    if shutil.which("ip") is None:
        pytest.skip("iproute2 is not installed")
    ip("netns", "del", NETNS, check=False)
    ip("link", "del", f"{LINK}0", check=False)
    try:
        ip("netns", "add", NETNS)
        ip("link", "add", f"{LINK}0", "type", "veth", "peer", "name", f"{LINK}1")
        ip("link", "set", f"{LINK}1", "netns", NETNS)
        ip("addr", "add", f"{HOST_ADDR}/30", "dev", f"{LINK}0")
        ip("link", "set", f"{LINK}0", "up")
        ip("netns", "exec", NETNS, "ip", "addr", "add", f"{CLIENT_ADDR}/30", "dev", f"{LINK}1")
        ip("netns", "exec", NETNS, "ip", "link", "set", f"{LINK}1", "up")
        ip("netns", "exec", NETNS, "ip", "link", "set", "lo", "up")
    except (subprocess.CalledProcessError, OSError) as e:
        ip("netns", "del", NETNS, check=False)
        ip("link", "del", f"{LINK}0", check=False)
        pytest.skip(f"no network namespace here: {getattr(e, 'stderr', e)}")
    yield NETNS
    ip("link", "del", f"{LINK}0", check=False)
    ip("netns", "del", NETNS, check=False)


def test_private_client_never_reaches_a_loopback_only_service(private_client, tmp_path):
    secret = Listener("127.0.0.1")
    lan_port, lo_port = free_port(), free_port()
    home = tmp_path / "home"
    home.mkdir()
    g = Gateway(home, {"WWWLan": www_service("WWWLan", lan_port, HOST_ADDR),
                       "WWWLo": www_service("WWWLo", lo_port, "127.0.0.1")})
    try:
        g.wait(HOST_ADDR, lan_port)
        g.wait("127.0.0.1", lo_port)
        for url, extra in ((f"http://localhost:{secret.port}/", ["-p"]),
                           (f"http://127.0.0.1:{secret.port}/", []),
                           (f"http://localhost:{secret.port}/", [])):
            r = curl(lan_port, url, *extra, proxy_host=HOST_ADDR, netns=private_client)
            assert b"secret" not in r.stdout, url
        assert secret.accepted == 0
        assert g.wait_log("WWWLan", "attempted connection back to ourselves on another interface")

        # A client on loopback itself still reaches loopback servers.
        r = curl(lo_port, f"http://localhost:{secret.port}/", "-p")
        assert r.stdout.endswith(b"secret\n"), r.stderr
        assert secret.accepted == 1
    finally:
        g.stop()
        secret.close()


# ---- history ----

def test_a_proxied_request_leaves_its_record_in_the_history_table(gateway, origin, site):
    import dbfread
    table = gateway.home / "history.dbf"

    def records():
        return list(dbfread.DBF(str(table))) if table.exists() else []

    before = max((rec["ID"] for rec in records()), default=0)
    url = f"http://127.0.0.1:{origin}/blob.bin"
    r = curl(gateway.ports["main"], url)
    status, head, body = split(r.stdout)
    assert status.startswith("HTTP/1.0 200"), r.stdout[:300] + r.stderr
    # The record is written when the session ends, after the client has
    # its answer.
    deadline = time.monotonic() + 20
    found = []
    while time.monotonic() < deadline and not found:
        time.sleep(0.2)
        found = [rec for rec in records() if rec["ID"] > before and rec["DESC"] == url]
    assert found, repr(records()[-3:])
    record = found[-1]
    assert record["TYPE"] == 5
    assert record["TKUSERNAME"] == "Guest"
    assert record["IP_NUMBER"] == "127.0.0.1"
    # What the client sent and what came back from the server.
    assert record["BYTESIN"] + record["BYTESOUT"] >= len(body)


# ---- request intake and forwarding, against origins that behave oddly ----

class RawOrigin:
    """An origin on a bare socket. For each connection it reads the request
    header, sends `answer` (bytes, or a function of the bytes received; None
    sends nothing), then closes its sending side, or with `hold` leaves the
    connection open; either way it reads on until the gateway closes, and
    keeps every byte it received in `received`."""

    def __init__(self, answer, hold=False):
        self.answer, self.hold = answer, hold
        self.received = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        data = b""
        with conn, contextlib.suppress(OSError):
            conn.settimeout(60)
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            answer = self.answer(data) if callable(self.answer) else self.answer
            if answer is not None:
                conn.sendall(answer)
            if not self.hold:
                conn.shutdown(socket.SHUT_WR)
            while chunk := conn.recv(65536):
                data += chunk
        self.received.append(data)

    def wait_received(self, count=1, timeout=30):
        """The bytes of the first `count` connections, once the gateway has
        closed each of them."""
        deadline = time.monotonic() + timeout
        while len(self.received) < count:
            assert time.monotonic() < deadline, "the gateway did not close the origin's connection"
            time.sleep(0.02)
        return self.received[:count]

    def close(self):
        self.sock.close()


@pytest.fixture
def raw_origin():
    made = []

    def _make(answer, hold=False):
        made.append(RawOrigin(answer, hold))
        return made[-1]

    yield _make
    for o in made:
        o.close()


def caching_gateway(home, **values):
    """A gateway with one WWW service and a cache that stores and serves."""
    from test_www_cache import cache_reg  # the cache's own settings
    home.mkdir()
    cache_reg(home)
    port = free_port()
    g = Gateway(home, {"WWW": www_service("WWW", port, **values)})
    g.wait("127.0.0.1", port)
    g.port = port
    return g


def timed_raw(port, data):
    started = time.monotonic()
    answer = raw(port, data)
    return answer, time.monotonic() - started


def test_a_request_without_host_is_fetched_and_stored_for_the_site_its_url_names(
        raw_origin, tmp_path):
    # A name-based origin answers a request without "Host" with its default site.
    def by_name(request):
        site = b"named site" if b"\r\nHost: 127.0.0.1:%d\r\n" % o.port in request else b"default site"
        return b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(site), site)

    o = raw_origin(by_name)
    g = caching_gateway(tmp_path / "home")
    try:
        url = f"http://127.0.0.1:{o.port}/index.txt"
        answer = raw(g.port, b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
        assert split(answer)[2] == b"named site"
        assert b"\r\nHost: 127.0.0.1:%d\r\n" % o.port in o.wait_received()[0]
        # The copy the cache keeps under that URL is the named site's.
        status, head, body = split(curl(g.port, url).stdout)
        assert "Server: Trovane Engine" in head and body == b"named site"
    finally:
        g.stop()


def test_a_folded_response_header_joins_the_header_it_continues(gateway, raw_origin):
    o = raw_origin(b"HTTP/1.0 200 OK\r\nX-Long: a\r\n b\r\nContent-Length: 4\r\n\r\nbody")
    answer = raw(gateway.ports["main"], b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % o.port)
    status, head, body = split(answer)
    assert head.split("\r\n")[1:] == ["X-Long: a b", "Content-Length: 4"], head
    assert body == b"body"


def test_fields_a_connection_header_names_stay_on_their_hop_both_ways(gateway, raw_origin):
    o = raw_origin(b"HTTP/1.0 200 OK\r\nConnection: X-Reply-Secret, close\r\n"
                   b"X-Reply-Secret: origin-only\r\nX-Kept: 1\r\nContent-Length: 4\r\n\r\nbody")
    request = (b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
               b"Connection: X-Secret\r\nProxy-Connection: keep-alive, X-Other\r\n"
               b"X-Secret: client-only\r\nX-Other: 2\r\nKeep-Alive: 300\r\n"
               b"X-Public: 3\r\n\r\n" % (o.port, o.port))
    status, head, body = split(raw(gateway.ports["main"], request))
    assert body == b"body", head
    seen = o.wait_received()[0].lower()
    for field in (b"x-secret", b"x-other", b"keep-alive", b"connection"):
        assert field not in seen, seen
    assert b"\r\nx-public: 3\r\n" in seen, seen
    assert "X-Reply-Secret" not in head and "origin-only" not in head, head
    assert "X-Kept: 1" in head, head


def test_a_complete_response_ends_the_session_and_is_stored_while_the_origin_stays_open(
        raw_origin, tmp_path):
    o = raw_origin(b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", hold=True)
    g = caching_gateway(tmp_path / "home")  # sessions idle out after 20 s
    try:
        url = b"http://127.0.0.1:%d/kept.txt" % o.port
        answer, took = timed_raw(g.port, b"GET %s HTTP/1.0\r\n\r\n" % url)
        assert split(answer)[2] == b"hello" and took < 5, (answer, took)
        o.wait_received()
        answer = raw(g.port, b"GET %s HTTP/1.0\r\n\r\n" % url)
        assert b"Server: Trovane Engine" in answer and split(answer)[2] == b"hello"
        # A HEAD answer has no body, whatever length it announces.
        answer, took = timed_raw(g.port, b"HEAD http://127.0.0.1:%d/other HTTP/1.0\r\n\r\n" % o.port)
        assert b"Content-Length: 5" in answer and split(answer)[2] == b"" and took < 5
    finally:
        g.stop()


def test_an_origin_that_closes_without_answering_gets_the_client_a_502(gateway, raw_origin):
    o = raw_origin(None)
    answer = raw(gateway.ports["main"], b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % o.port)
    status, head, body = split(answer)
    assert status == "HTTP/1.0 502 Bad Gateway", answer
    assert b"<H1>Socket Error</H1>" in body


def test_error_pages_reach_a_client_whose_upload_was_never_read(gateway, tmp_path):
    upload = tmp_path / "upload.bin"
    upload.write_bytes(os.urandom(2 * 1024 * 1024))
    port = gateway.ports["main"]
    for url, args, code in ((f"http://127.0.0.1:{port}/upload", [], "400"),
                            (f"http://127.0.0.1:{free_port()}/upload", ["-x", f"127.0.0.1:{port}"],
                             "502"),
                            (f"http://127.0.0.1:{gateway.ports['redirect']}/upload", [], "302")):
        # Without "Expect: 100-continue" curl sends its body at once, as
        # browsers do, and the gateway answers before it has read it.
        r = subprocess.run(["curl", "-s", "-S", "--max-time", "30", "-o", "/dev/null",
                            "-w", "%{http_code}", "-H", "Expect:", "--data-binary", f"@{upload}",
                            *args, url],
                           capture_output=True, timeout=60, env=clean_env())
        # A reset would reach curl before the page's end (error 56).
        assert (r.returncode, r.stdout.decode()) == (0, code), (url, r.stderr)


def test_bytes_after_the_request_are_never_forwarded(gateway, raw_origin, origin, tmp_path):
    ok = b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"
    port = gateway.ports["main"]
    second = (b"GET http://other-host.example/ HTTP/1.0\r\n"
              b"Proxy-Authorization: Basic c2VjcmV0\r\n\r\n")
    before = gateway.log("WWWMain").count("other-host.example")
    o = raw_origin(ok)
    answer = raw(port, b"GET http://127.0.0.1:%d/first HTTP/1.0\r\n\r\n" % o.port + second)
    assert split(answer)[2] == b"ok"
    assert o.wait_received()[0] == b"GET /first HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % o.port

    # A body goes on as long as its Content-Length says, and not a byte more.
    o = raw_origin(ok)
    answer = raw(port, b"POST http://127.0.0.1:%d/form HTTP/1.0\r\nContent-Length: 5\r\n\r\n"
                       b"hello" % o.port + second)
    assert split(answer)[2] == b"ok"
    got = o.wait_received()[0]
    assert got.endswith(b"\r\n\r\nhello") and b"other-host" not in got, got
    assert gateway.log("WWWMain").count("other-host.example") == before

    # A body that follows in many later packets still goes on whole.
    upload = tmp_path / "upload.bin"
    upload.write_bytes(os.urandom(2 * 1024 * 1024))
    r = curl(port, f"http://127.0.0.1:{origin}/form", "--data-binary", f"@{upload}")
    assert split(r.stdout)[2] == b"got:" + upload.read_bytes()


def test_a_chunked_upload_is_asked_for_its_length_with_411(gateway, raw_origin):
    o = raw_origin(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")
    url = f"http://127.0.0.1:{o.port}/upload"
    port = gateway.ports["main"]
    # curl -T - reads standard input, so it sends the body chunked; with
    # and without waiting for "100 Continue", and a chunked POST.
    for args in (["-T", "-"], ["-T", "-", "-H", "Expect:"],
                 ["--data-binary", "@-", "-H", "Transfer-Encoding: chunked"]):
        r = subprocess.run(["curl", "-s", "-S", "--max-time", "30", "-x", f"http://127.0.0.1:{port}",
                            "-D", "-", "-o", "/dev/null", *args, url],
                           input=os.urandom(300_000), capture_output=True, timeout=60,
                           env=clean_env())
        status = split(r.stdout)[0]
        assert status == "HTTP/1.0 411 Length Required", (args, r.stdout[:300], r.stderr)
    assert o.received == []
    assert gateway.wait_log("WWWMain", "Request body without a Content-Length refused")


@pytest.mark.parametrize("request_text", [
    b"POST {url} HTTP/1.0\r\nContent-Length: -1\r\n\r\n",
    b"POST {url} HTTP/1.0\r\nContent-Length: 5x\r\n\r\nhello",
    b"POST {url} HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n",
    b"POST {url} HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
    b"POST {url} HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    b"GET {url}\x00.html HTTP/1.0\r\n\r\n",
    b"GET {url} HTTP/1.0\r\nX-Note: a\x00b\r\n\r\n",
    b"GET {url} HTTP/1.0\rHost: x\r\r",
], ids=["negative-length", "length-not-a-number", "length-too-large", "two-lengths",
        "length-and-transfer-encoding", "nul-in-path", "nul-in-header", "bare-cr"])
def test_requests_a_parser_must_refuse_get_400_at_once(gateway, raw_origin, request_text):
    o = raw_origin(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")
    url = b"http://127.0.0.1:%d/x" % o.port
    answer, took = timed_raw(gateway.ports["main"], request_text.replace(b"{url}", url))
    assert answer.startswith(b"HTTP/1.0 400 Bad Request"), answer[:200]
    assert took < 5
    assert o.received == []


def test_a_request_header_must_arrive_within_the_time_out_however_it_trickles(tmp_path):
    port = free_port()
    home = tmp_path / "home"
    home.mkdir()
    g = Gateway(home, {"WWW": www_service("WWW", port, SessionTimeout=3)})
    try:
        g.wait("127.0.0.1", port)
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall(b"GET http://127.0.0.1:1/ HTTP/1.0\r\nX-Slow: ")
            s.settimeout(0.25)
            started = time.monotonic()
            closed = False
            # A byte every quarter of a second, for longer than the time-out
            # and its check allow.
            while not closed and time.monotonic() - started < 10:
                try:
                    s.sendall(b"x")
                    closed = s.recv(1) == b""
                except TimeoutError:
                    pass
                except OSError:
                    closed = True
            took = time.monotonic() - started
        # Time-outs are checked every two seconds.
        assert closed and took < 3 + 4, took
    finally:
        g.stop()
