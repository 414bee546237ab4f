"""The SOCKS proxy as its users meet it: curl, nc and python's socks module
through a gateway configured in the registry, against origins on loopback;
raw clients for what the tools cannot show (split and joined handshakes,
BIND, the datagrams of a UDP association), and the service's log for what
the gateway decided."""
import contextlib
import hashlib
import http.server
import os
import random
import shutil
import socket
import struct
import subprocess
import threading
import time

import pytest

from gateway_support import (Gateway, clean_env, free_port, import_reg, recv_exact, reg_keys,
                             service, start_echo, stored_password, www_service)
from test_www_proxy import CLIENT_ADDR, HOST_ADDR, private_client  # noqa: F401

def socks_service(name, port, address="127.0.0.1", **values):
    return service("CSOCKSService", name, port, address, **values)


def add_user(home, name, password):
    import_reg(home, reg_keys({f"UserDatabase\\{name}": {
        "Name": name, "Type": "User", "AccountEnabled": 1,
        "Password": stored_password(password)}}, settings=False), f"user-{name}.reg")


def closed_by_peer(s, timeout=5):
    """Whether the gateway closes the connection (nothing more comes)."""
    s.settimeout(timeout)
    try:
        return s.recv(100) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def socks5_request(command, host, port):
    if isinstance(host, str) and host.replace(".", "").isdigit():
        addr = b"\x01" + socket.inet_aton(host)
    else:
        addr = b"\x03" + bytes([len(host)]) + host.encode()
    return bytes([5, command, 0]) + addr + struct.pack(">H", port)


def reply_address(reply):
    return socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0]


class Echo:
    """A TCP echo server on loopback."""

    def __init__(self, host="127.0.0.1"):
        self.port = free_port()
        self.proc = start_echo("tcp", host, self.port)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class CountingHandler(http.server.SimpleHTTPRequestHandler):
    hits = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        CountingHandler.hits.append((self.path, self.headers.get("Host")))
        super().do_GET()


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = tmp_path_factory.mktemp("socks-site")
    rnd = random.Random(23)
    (root / "page.txt").write_text("Through the SOCKS proxy.\n")
    (root / "blob.bin").write_bytes(bytes(rnd.getrandbits(8) for _ in range(400_000)))
    return root


def serve(site, host, port):
    handler = lambda *a, **k: CountingHandler(*a, directory=str(site), **k)  # noqa: E731
    server = http.server.ThreadingHTTPServer((host, port), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


@pytest.fixture(scope="module")
def origin(site):
    server = serve(site, "127.0.0.1", 0)
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="module")
def echo():
    e = Echo()
    yield e
    e.stop()


@pytest.fixture(scope="module")
def banned_port():
    return free_port()


@pytest.fixture(scope="module")
def gateway(tmp_path_factory, banned_port):
    home = tmp_path_factory.mktemp("socks-gateway")
    port = free_port()
    # One destination port is refused by the service's right.
    ban = {"Type": "CRequestCriterion", "Name": "port", "Comparison": 0, "DataIndex": 3,
           "VariableName": "", "Not": 0, "DataType": 1, "dwData": banned_port}
    rights = {"RightType": 0, "IncludeDefaultRights": 0,
              "Recipient0": {"UserName": "Everyone", "SpecifyBan": 1,
                             "BanFilter": {"Name": "ban", "Criterion0": ban}}}
    www_port = free_port()
    login_port = free_port()
    g = Gateway(home, {"SOCKS": socks_service("SOCKS", port, AccessRights=rights),
                       "SOCKSLogin": socks_service("SOCKSLogin", login_port, UseRFC1929=1),
                       "WWW": www_service("WWW", www_port)})
    g.wait("127.0.0.1", port)
    g.wait("127.0.0.1", www_port)
    g.wait("127.0.0.1", login_port)
    g.port = port
    g.www_port = www_port
    g.login_port = login_port
    yield g
    g.stop()


def curl(args, timeout=30):
    return subprocess.run(["curl", "-s", "-S", "--max-time", str(timeout), *args],
                          capture_output=True, timeout=timeout + 10, env=clean_env())


def connect(port, host="127.0.0.1"):
    s = socket.create_connection((host, port), timeout=10)
    return s


# ---- CONNECT with real clients ----

@pytest.mark.parametrize("flag, host, line", [
    ("--socks4", "127.0.0.1", "SOCKS4 Connect"),
    ("--socks5", "127.0.0.1", "SOCKS5 Connect"),
    ("--socks5-hostname", "localhost", "SOCKS5 Connect localhost"),
])
def test_curl_fetches_through_each_socks_version_byte_for_byte(gateway, origin, site, tmp_path,
                                                               flag, host, line):
    out = tmp_path / "blob.bin"
    r = curl([flag, f"127.0.0.1:{gateway.port}", "-o", str(out), "-w", "%{http_code}",
              f"http://{host}:{origin}/blob.bin"])
    assert r.stdout == b"200", r.stderr
    assert hashlib.sha256(out.read_bytes()).digest() == \
        hashlib.sha256((site / "blob.bin").read_bytes()).digest()
    assert gateway.wait_log("SOCKS", line)


@pytest.mark.parametrize("version", ["4", "5"])
def test_nc_talks_to_an_echo_through_socks(gateway, echo, version):
    if shutil.which("nc") is None:
        pytest.skip("netcat-openbsd is not installed")
    payload = os.urandom(4000).hex().encode() + b"\n"
    p = subprocess.Popen(["nc", "-X", version, "-x", f"127.0.0.1:{gateway.port}", "127.0.0.1",
                          str(echo.port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    p.stdin.write(payload)
    p.stdin.flush()
    got = b""
    deadline = time.monotonic() + 15
    os.set_blocking(p.stdout.fileno(), False)
    while len(got) < len(payload) and time.monotonic() < deadline:
        chunk = p.stdout.read()
        if chunk:
            got += chunk
        else:
            time.sleep(0.02)
    p.kill()
    p.wait()
    assert got == payload


def test_a_destination_the_right_refuses_gets_code_2_and_others_still_pass(gateway, banned_port,
                                                                           origin):
    with connect(gateway.port) as s:
        s.sendall(b"\x05\x01\x00" + socks5_request(1, "127.0.0.1", banned_port))
        assert recv_exact(s, 2) == b"\x05\x00"
        assert recv_exact(s, 10)[:2] == b"\x05\x02"
    r = curl(["--socks4", f"127.0.0.1:{gateway.port}", f"http://127.0.0.1:{banned_port}/"])
    assert r.returncode != 0
    assert gateway.wait_log("SOCKS", "Failed authorisation")
    r = curl(["--socks5", f"127.0.0.1:{gateway.port}", "-o", "/dev/null", "-w", "%{http_code}",
              f"http://127.0.0.1:{origin}/page.txt"])
    assert r.stdout == b"200"


# ---- the handshake, byte by byte ----

def test_greeting_request_and_data_in_one_packet_or_in_single_bytes_both_work(gateway, echo):
    message = b"\x05\x01\x00" + socks5_request(1, "127.0.0.1", echo.port)
    for split in (False, True):
        with connect(gateway.port) as s:
            if split:
                for b in message:
                    s.sendall(bytes([b]))
                    time.sleep(0.005)
                s.sendall(b"hello")
            else:
                s.sendall(message + b"hello")
            assert recv_exact(s, 2) == b"\x05\x00"
            reply = recv_exact(s, 10)
            assert reply[:4] == b"\x05\x00\x00\x01", reply
            assert recv_exact(s, 5) == b"hello"


@pytest.mark.parametrize("name, sent, answer", [
    # No method the client offers is acceptable (RFC 1928): 5, 255.
    ("only the login method offered", b"\x05\x01\x02", b"\x05\xff"),
    ("IPv6 address type", b"\x05\x01\x00\x05\x01\x00\x04" + bytes(16) + b"\x00\x50",
     b"\x05\x00\x05\x08\x00\x01" + bytes(6)),
    ("unknown command", b"\x05\x01\x00\x05\x09\x00\x01\x7f\x00\x00\x01\x00\x50",
     b"\x05\x00\x05\x07\x00\x01" + bytes(6)),
    ("SOCKS 4 with an unknown command", b"\x04\x07\x00\x50\x7f\x00\x00\x01\x00",
     b"\x00\x5b" + bytes(6)),
    # Not a SOCKS client at all: nothing it could misread, and the
    # connection goes at once.
    ("an HTTP request on the SOCKS port", b"GET / HTTP/1.0\r\n\r\n", b""),
])
def test_bad_handshakes_get_their_protocol_answer_and_the_session_ends(gateway, name, sent, answer):
    with connect(gateway.port) as s:
        s.sendall(sent)
        got = recv_exact(s, len(answer)) if answer else b""
        assert got == answer, name
        assert closed_by_peer(s, 3), name


def test_socks4_request_without_user_id_ends_after_a_second(gateway):
    with connect(gateway.port) as s:
        started = time.monotonic()
        s.sendall(b"\x04\x01\x00\x50\x7f\x00\x00\x01")
        assert closed_by_peer(s, 5)
        assert 0.8 < time.monotonic() - started < 4
    assert gateway.wait_log("SOCKS", "SOCKS4 Session did not send password - terminating")


@pytest.mark.parametrize("version", [4, 5])
def test_a_refused_connect_gets_the_fitting_code(gateway, version):
    closed = free_port()
    with connect(gateway.port) as s:
        if version == 5:
            s.sendall(b"\x05\x01\x00" + socks5_request(1, "127.0.0.1", closed))
            assert recv_exact(s, 2) == b"\x05\x00"
            assert recv_exact(s, 10)[:2] == b"\x05\x05"  # connection refused
        else:
            s.sendall(b"\x04\x01" + struct.pack(">H", closed) + socket.inet_aton("127.0.0.1") + b"u\x00")
            assert recv_exact(s, 8)[:2] == b"\x00\x5b"
        assert closed_by_peer(s)


def test_no_failure_reply_reaches_an_established_relay(gateway):
    # The server resets the connection in the middle of its data: the
    # client sees the data and the end of its connection, never a SOCKS
    # reply among them.
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)

    def serve_once():
        conn, _ = server.accept()
        recv_exact(conn, 3)
        conn.sendall(b"z" * 300_000)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()

    threading.Thread(target=serve_once, daemon=True).start()
    with connect(gateway.port) as s:
        s.sendall(b"\x05\x01\x00" + socks5_request(1, "127.0.0.1", server.getsockname()[1]))
        assert recv_exact(s, 12)[2:4] == b"\x05\x00"
        s.sendall(b"abc")
        s.settimeout(5)
        rest = b""
        with contextlib.suppress(ConnectionResetError):
            while chunk := s.recv(65536):
                rest += chunk
        assert set(rest) <= {ord("z")}, rest[-20:]
    server.close()


# ---- BIND ----

def test_bind_waits_for_the_named_host_and_relays_its_connection(gateway):
    with connect(gateway.port) as s:
        s.sendall(b"\x05\x01\x00" + socks5_request(2, "127.0.0.1", 0))
        assert recv_exact(s, 2) == b"\x05\x00"
        first = recv_exact(s, 10)
        assert first[:2] == b"\x05\x00"
        address, port = reply_address(first)
        assert address == "127.0.0.1" and port != 0
        with socket.create_connection((address, port), timeout=10) as incoming:
            second = recv_exact(s, 10)
            assert second[:2] == b"\x05\x00"
            assert reply_address(second) == incoming.getsockname()
            incoming.sendall(b"from the server")
            assert recv_exact(s, 15) == b"from the server"
            s.sendall(b"from the client")
            assert recv_exact(incoming, 15) == b"from the client"
    assert gateway.wait_log("SOCKS", "SOCKS5 Bind 127.0.0.1:0 - connected")


def test_bind_for_an_unknown_peer_takes_the_first_connection(gateway):
    with connect(gateway.port) as s:
        s.sendall(b"\x04\x02\x00\x00" + socket.inet_aton("0.0.0.0") + b"\x00")
        first = recv_exact(s, 8)
        assert first[:2] == b"\x00\x5a"
        assert socket.inet_ntoa(first[4:8]) == "127.0.0.1"
        port = struct.unpack(">H", first[2:4])[0]
        with socket.create_connection(("127.0.0.1", port), timeout=10) as incoming:
            assert recv_exact(s, 8)[:2] == b"\x00\x5a"
            incoming.sendall(b"hi")
            assert recv_exact(s, 2) == b"hi"


def test_bind_ends_when_another_host_connects(gateway):
    with connect(gateway.port) as s:
        s.sendall(b"\x04\x02\x00\x00" + socket.inet_aton("127.0.0.1") + b"\x00")
        first = recv_exact(s, 8)
        assert first[:2] == b"\x00\x5a"
        port = struct.unpack(">H", first[2:4])[0]
        with socket.socket() as stranger:
            stranger.bind(("127.0.0.2", 0))
            stranger.connect(("127.0.0.1", port))
            assert closed_by_peer(s)


# ---- UDP ASSOCIATE ----

@pytest.fixture(scope="module")
def udp_echo():
    port = free_port()
    proc = start_echo("udp", "127.0.0.1", port)  # returns once it is bound
    yield port
    proc.kill()
    proc.wait()


def test_python_socks_client_reaches_a_udp_echo(gateway, udp_echo):
    socks = pytest.importorskip("socks")
    s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
    s.set_proxy(socks.SOCKS5, "127.0.0.1", gateway.port)
    s.settimeout(5)
    try:
        s.bind(("127.0.0.1", 0))
        for text in (b"first datagram", b"second datagram"):
            s.sendto(text, ("127.0.0.1", udp_echo))
            data, sender = s.recvfrom(2048)
            assert (data, sender) == (text, ("127.0.0.1", udp_echo))
    finally:
        s.close()
    assert gateway.wait_log("SOCKS", "SOCKS5 UDP Associate")


def test_udp_association_checks_and_filters_every_datagram(gateway, udp_echo, banned_port):
    def header(host, port, frag=0, atyp=1):
        return bytes([0, 0, frag, atyp]) + socket.inet_aton(host) + struct.pack(">H", port)

    with connect(gateway.port) as control:
        control.sendall(b"\x05\x01\x00" + socks5_request(3, "0.0.0.0", 0))
        assert recv_exact(control, 2) == b"\x05\x00"
        reply = recv_exact(control, 10)
        assert reply[:2] == b"\x05\x00"
        relay = ("127.0.0.1", reply_address(reply)[1])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as refused:
            u.bind(("127.0.0.1", 0))
            u.settimeout(1)
            refused.bind(("127.0.0.1", banned_port))
            refused.settimeout(0.5)
            # Dropped, not the association: a fragment, an unknown address
            # type, a destination the right refuses.
            u.sendto(header("127.0.0.1", udp_echo, frag=1) + b"fragment", relay)
            u.sendto(bytes([0, 0, 0, 9]) + b"junk", relay)
            u.sendto(header("127.0.0.1", banned_port) + b"refused", relay)
            u.sendto(header("127.0.0.1", 0) + b"never sent", relay)
            with pytest.raises(socket.timeout):
                refused.recvfrom(100)
            # A datagram from a host the client never sent to is not passed on.
            stranger.bind(("127.0.0.2", 0))
            stranger.sendto(b"unasked", relay)
            u.sendto(header("127.0.0.1", udp_echo) + b"echo me", relay)
            data, sender = u.recvfrom(2048)
            # The answer comes to the port the client sent from, with the
            # echo's address in front.
            assert sender == relay
            assert data == header("127.0.0.1", udp_echo) + b"echo me"
            with pytest.raises(socket.timeout):
                u.recvfrom(2048)
        # Nothing came on the control connection: no failure reply after
        # the association's own, and the association still stands.
        control.setblocking(False)
        with pytest.raises(BlockingIOError):
            control.recv(100)
    assert gateway.wait_log("SOCKS", f"SOCKS5 UDP datagram to 127.0.0.1:{banned_port} refused")


# ---- logins ----

@pytest.fixture(scope="module")
def login_gateway(tmp_path_factory, origin):
    home = tmp_path_factory.mktemp("socks-login")
    port = free_port()
    # Only alice may use the service: anyone else must log in as her.
    alice_only = {"RightType": 0, "IncludeDefaultRights": 0,
                  "Recipient0": {"UserName": "alice", "SpecifyUser": 1}}
    add_user(home, "alice", "opensesame")
    g = Gateway(home, {"SOCKS": socks_service("SOCKS", port, UseRFC1929=1,
                                              AccessRights=alice_only)})
    g.wait("127.0.0.1", port)
    g.port = port
    yield g
    g.stop()


def test_login_refusals_then_the_right_password(login_gateway, origin):
    url = f"http://127.0.0.1:{origin}/page.txt"
    proxy = f"127.0.0.1:{login_gateway.port}"
    # A login that fails is answered 1, 1 (RFC 1929); a built-in account
    # without a password cannot log in at all.
    for user in ("alice:wrong", "Guest:", "Administrator:"):
        r = curl(["--socks5", proxy, "--proxy-user", user, url])
        assert r.returncode != 0 and b"Through" not in r.stdout, user
    with connect(login_gateway.port) as s:
        s.sendall(b"\x05\x02\x00\x02\x01\x05alice\x05wrong")
        assert recv_exact(s, 4) == b"\x05\x02\x01\x01"
        assert closed_by_peer(s)
    # Without credentials the client offers no method the service takes.
    r = curl(["--socks5", proxy, url])
    assert r.returncode != 0
    r = curl(["--socks5", proxy, "--proxy-user", "alice:opensesame", url])
    assert r.stdout == b"Through the SOCKS proxy.\n", r.stderr
    assert login_gateway.wait_log("SOCKS", "alice")


@pytest.mark.parametrize("user", ["Guest", "Administrator"])
def test_a_built_in_account_without_a_password_cannot_log_in(gateway, user):
    with connect(gateway.login_port) as s:
        s.sendall(b"\x05\x01\x02")
        assert recv_exact(s, 2) == b"\x05\x02"
        s.sendall(bytes([1, len(user)]) + user.encode() + b"\x00")
        assert recv_exact(s, 2) == b"\x01\x01"
        assert closed_by_peer(s)


# ---- the gateway's own services ----

def test_a_connect_to_the_gateways_own_www_service_continues_as_a_www_session(gateway, origin):
    with connect(gateway.port) as s:
        s.sendall(b"\x05\x01\x00" + socks5_request(1, "127.0.0.1", gateway.www_port))
        assert recv_exact(s, 2) == b"\x05\x00"
        assert recv_exact(s, 10)[:2] == b"\x05\x00"  # granted
        s.sendall(b"GET http://127.0.0.1:%d/page.txt HTTP/1.0\r\n\r\n" % origin)
        answer = b""
        s.settimeout(10)
        while chunk := s.recv(65536):
            answer += chunk
    assert answer.startswith(b"HTTP/1.0 200"), answer[:200]
    assert answer.endswith(b"Through the SOCKS proxy.\n")
    assert gateway.wait_log("SOCKS", "SOCKS Session made lame request - passing request to WWW")


def test_a_connect_to_the_socks_service_itself_is_refused(gateway):
    with connect(gateway.port) as s:
        s.sendall(b"\x05\x01\x00" + socks5_request(1, "127.0.0.1", gateway.port))
        assert recv_exact(s, 2) == b"\x05\x00"
        assert recv_exact(s, 10)[:2] == b"\x05\x02"
        assert closed_by_peer(s)


# ---- the HTTP hand-over ----

@pytest.fixture(scope="module")
def web_address():
    """A loopback address of its own, so that an origin can listen on port
    8080 there without meeting anything else on this machine."""
    return f"127.{random.randint(30, 250)}.{random.randint(1, 250)}.{random.randint(2, 250)}"


@pytest.fixture(scope="module")
def handover(tmp_path_factory, site, web_address):
    try:
        server = serve(site, web_address, 8080)
    except OSError as e:
        pytest.skip(f"no origin on {web_address}:8080: {e}")
    home = tmp_path_factory.mktemp("socks-handover")
    app = r"HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane"
    (home / "cache.reg").write_text(
        f'REGEDIT4\n\n[{app}\\Cache]\n"CacheOptions"=dword:00000003\n"LimitCacheSize"=dword:0\n'
        f'"CacheDirectory"="cache"\n\n')
    from conftest import binary
    subprocess.run([binary("trovane-reg"), "import", str(home / "cache.reg")], check=True,
                   env=clean_env({"TROVANE_HOME": str(home)}), capture_output=True, timeout=30)
    port = free_port()
    # The client comes in on the origin's own address, as a machine of the
    # private network reaches a server on the gateway's network.
    g = Gateway(home, {"SOCKSWeb": socks_service("SOCKSWeb", port, address=web_address)})
    g.wait(web_address, port)
    g.port = port
    yield g
    g.stop()
    server.shutdown()
    server.server_close()


def test_http_through_socks_goes_to_the_www_proxy_and_its_cache(handover, web_address):
    proxy = f"{web_address}:{handover.port}"
    url = f"http://{web_address}:8080/page.txt"
    CountingHandler.hits.clear()
    for _ in range(2):
        r = curl(["--socks5", proxy, url])
        assert r.stdout == b"Through the SOCKS proxy.\n", r.stderr
    assert handover.wait_log("SOCKSWeb", "Requested:\thttp://")
    # The second request was answered from the cache.
    assert len(CountingHandler.hits) == 1
    assert list((handover.home / "cache").glob("*.tkc"))


def pause(seconds):
    """A pause of `seconds`, to the microsecond (sleep's own is coarser)."""
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


@pytest.mark.parametrize("delay", [0, 0.00002, 0.00005, 0.0001, 0.0002, 0.001, 0.005, 0.05])
def test_a_request_that_follows_the_connect_reply_late_is_still_handed_to_the_www_proxy(
        handover, web_address, site, delay):
    # The session looks at the connection right after its reply, before
    # any request can have come: what comes later must still be judged, in
    # every round, not relayed to the origin past the WWW proxy.
    for n in range(10):
        path = f"/late-{delay}-{n}.txt"
        (site / path[1:]).write_text("Through the SOCKS proxy.\n")
        request = (f"GET {path} HTTP/1.1\r\nHost: {web_address}:8080\r\n"
                   f"Connection: close\r\n\r\n").encode()
        with connect(handover.port, web_address) as s:
            s.sendall(b"\x05\x01\x00" + socks5_request(1, web_address, 8080))
            assert recv_exact(s, 2) == b"\x05\x00"
            assert recv_exact(s, 10)[:2] == b"\x05\x00"
            pause(delay)
            s.sendall(request)
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        assert answer.endswith(b"Through the SOCKS proxy.\n"), answer[:300]
        # Only the WWW session sees the path, and logs it as its request.
        assert handover.wait_log("SOCKSWeb", f"Requested:\thttp://{web_address}:8080{path}"), path


# Another server's name, or the same server without a port (port 80, where
# the cache would then serve the 8080 answer to anyone asking for port 80).
@pytest.mark.parametrize("host", ["bank.example", "{web}"])
def test_a_handed_over_request_naming_another_host_is_never_cached(handover, web_address, host):
    proxy = f"{web_address}:{handover.port}"
    CountingHandler.hits.clear()
    for _ in range(2):
        r = curl(["--socks5", proxy, "-H", "Host: " + host.format(web=web_address),
                  f"http://{web_address}:8080/blob.bin", "-o", "/dev/null", "-w", "%{http_code}"])
        assert r.stdout == b"200", r.stderr
    # Both reached the origin: what a server at one address says is never
    # stored as another site's page.
    assert len(CountingHandler.hits) == 2
    assert handover.wait_log("SOCKSWeb", "names another host than its connection reaches")


# ---- the gateway itself as destination ----

def test_a_lan_client_never_reaches_a_loopback_service_through_socks(private_client, tmp_path):
    secret = socket.socket()
    secret.bind(("127.0.0.1", 0))
    secret.listen(4)
    secret.settimeout(0.5)
    home = tmp_path / "home"
    home.mkdir()
    port = free_port()
    g = Gateway(home, {"SOCKSLan": socks_service("SOCKSLan", port, address=HOST_ADDR)})
    try:
        g.wait(HOST_ADDR, port)
        secret_port = secret.getsockname()[1]
        # By name and by address: what counts is where the name leads.
        for flag, host in (("--socks5-hostname", "localhost"), ("--socks5", "127.0.0.1")):
            r = subprocess.run(["ip", "netns", "exec", private_client, "curl", "-s", "--max-time",
                                "10", flag, f"{HOST_ADDR}:{port}", f"http://{host}:{secret_port}/"],
                               capture_output=True, timeout=30, env=clean_env())
            assert r.returncode != 0, host
        with pytest.raises(socket.timeout):
            secret.accept()
        assert g.wait_log("SOCKSLan", "connection back to ourselves on another interface")
    finally:
        g.stop()
        secret.close()


def dns_query(ident, name):
    """A DNS question for the A record of `name`, as a resolver writes it."""
    labels = b"".join(bytes([len(part)]) + part.encode() for part in name.split("."))
    return struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0) + labels + b"\0\0\1\0\1"


def test_a_lan_clients_association_hears_the_gateways_dns_proxy_and_no_other_own_port(
        private_client, tmp_path):
    from test_redirector import in_netns  # that module imports this one
    home = tmp_path / "home"
    home.mkdir()
    socks_port, dns_port = free_port(), free_port()
    g = Gateway(home, {"SOCKSLan": socks_service("SOCKSLan", socks_port, address=HOST_ADDR),
                       "DNSLan": service("CDNSService", "DNSLan", dns_port, HOST_ADDR,
                                         AllowAutodial=0)})
    # A program of the gateway's computer on the address the client uses.
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stranger.bind((HOST_ADDR, 0))
    try:
        g.wait(HOST_ADDR, socks_port)
        assert g.wait_log("DNSLan", "Service started", 20)

        def open_association():
            control = socket.create_connection((HOST_ADDR, socks_port), timeout=10)
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind((CLIENT_ADDR, 0))
            u.settimeout(3)
            return control, u

        control, u = in_netns(private_client, open_association)
        with control, u:
            control.sendall(b"\x05\x01\x00" + socks5_request(3, "0.0.0.0", 0))
            assert recv_exact(control, 2) == b"\x05\x00"
            reply = recv_exact(control, 10)
            assert reply[:2] == b"\x05\x00"
            relay = (HOST_ADDR, reply_address(reply)[1])
            # The gateway's own name, which its DNS proxy answers itself with
            # the address the question came in on.
            header = b"\0\0\0\1" + socket.inet_aton(HOST_ADDR) + struct.pack(">H", dns_port)
            u.sendto(header + dns_query(0x7A11, "TROVANE"), relay)
            data, sender = u.recvfrom(2048)
            assert sender == relay
            assert data.startswith(header), data
            answer = data[len(header):]
            assert answer[:2] == b"\x7a\x11" and answer[3] & 0x0F == 0, answer
            assert struct.unpack(">H", answer[6:8])[0] == 1, answer
            assert answer.endswith(socket.inet_aton(HOST_ADDR)), answer
            # The same address at another port is not a service the client
            # asked: what it sends is dropped.
            stranger.sendto(b"unasked", relay)
            assert g.wait_log("SOCKSLan", f"Datagram from {HOST_ADDR}:"
                                          f"{stranger.getsockname()[1]} to a socket of the "
                                          "client dropped")
            u.settimeout(1)
            with pytest.raises(socket.timeout):
                u.recvfrom(2048)
    finally:
        stranger.close()
        g.stop()
    assert f"Datagram from {HOST_ADDR}:{dns_port} " not in g.log("SOCKSLan")
