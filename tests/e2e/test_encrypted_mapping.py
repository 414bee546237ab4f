"""Two gateways joined by an encrypted mapping, each in a network namespace
of its own: curl in the first namespace asks its gateway's mapped port;
that gateway logs in to the second gateway over the secure channel, which
passes the connection on to a web server on its own loopback. A wrong
password gets nothing through, nor does the built-in guest without a
password; the far gateway's access check sees the user who logged in."""
import shutil
import subprocess
import sys
import time

import pytest

from gateway_support import Gateway, free_port, netns_name, stored_password
from test_tcp_mapping import history, mapping_service

NS_A, NS_B = netns_name("tmapa"), netns_name("tmapb")
ADDR_A, ADDR_B = "10.231.88.1", "10.231.88.2"
LINK_USER, LINK_PASSWORD = "linkuser", "link-pass-7"


# A minimal HTTP CONNECT proxy: the hop an encrypted mapping may have to
# take before it reaches the far gateway.
CONNECT_PROXY = r"""
import socket, sys, threading
def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
def serve(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(1)
        if not chunk:
            return
        head += chunk
    host, port = head.split()[1].decode().rsplit(":", 1)
    up = socket.create_connection((host, int(port)))
    conn.sendall(b"HTTP/1.0 200 Connection established\r\n\r\n")
    threading.Thread(target=pipe, args=(up, conn), daemon=True).start()
    pipe(conn, up)
listener = socket.socket()
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(8)
while True:
    c, _ = listener.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


@pytest.fixture(scope="module")
def namespaces():
    if shutil.which("ip") is None:
        pytest.skip("iproute2 is not installed")
    for ns in (NS_A, NS_B):
        ip("netns", "del", ns, check=False)
    try:
        for ns in (NS_A, NS_B):
            ip("netns", "add", ns)
            ip("netns", "exec", ns, "ip", "link", "set", "lo", "up")
        ip("link", "add", "tmap0", "netns", NS_A, "type", "veth", "peer", "name", "tmap1",
           "netns", NS_B)
        ip("netns", "exec", NS_A, "ip", "addr", "add", f"{ADDR_A}/30", "dev", "tmap0")
        ip("netns", "exec", NS_B, "ip", "addr", "add", f"{ADDR_B}/30", "dev", "tmap1")
        ip("netns", "exec", NS_A, "ip", "link", "set", "tmap0", "up")
        ip("netns", "exec", NS_B, "ip", "link", "set", "tmap1", "up")
    except (subprocess.CalledProcessError, OSError) as e:
        for ns in (NS_A, NS_B):
            ip("netns", "del", ns, check=False)
        pytest.skip(f"no network namespaces here: {getattr(e, 'stderr', e)}")
    yield
    for ns in (NS_A, NS_B):
        ip("netns", "del", ns, check=False)


class NamespaceGateway(Gateway):
    """A gateway whose engine runs inside network namespace `ns`."""

    def __init__(self, home, services, ns, users=()):
        self.ns = ns
        super().__init__(home, services, start=False)
        for user in users:
            self.tool("trovane-test-user", *user)
        self.start()

    def command(self):
        return ["ip", "netns", "exec", self.ns, *super().command()]

    def wait_started(self, names):
        deadline = time.monotonic() + 20
        while not all(self.wait_log(n, "Service started", 0.05) for n in names):
            if time.monotonic() > deadline:
                self.stop()
                pytest.fail("the gateway did not start: " + self.proc.stderr.read()[-2000:])


@pytest.fixture(scope="module")
def joined(namespaces, tmp_path_factory):
    site = tmp_path_factory.mktemp("site")
    (site / "hello.txt").write_text("Hello across two gateways.\n")
    origin_port, port_b, port_a, port_bad = free_port(), free_port(), free_port(), free_port()
    proxy_port, port_hop = free_port(), free_port()
    port_open, port_guest, port_fixed_guest = free_port(), free_port(), free_port()
    port_named, port_as_link, port_as_fixed_guest = free_port(), free_port(), free_port()
    only_link_user = {"RightType": 0, "IncludeDefaultRights": 0,
                      "Recipient0": {"UserName": LINK_USER, "SpecifyUser": 1}}
    proxy = subprocess.Popen(["ip", "netns", "exec", NS_A, sys.executable, "-c", CONNECT_PROXY,
                              str(proxy_port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    origin = subprocess.Popen(
        ["ip", "netns", "exec", NS_B, sys.executable, "-m", "http.server", "--bind", "127.0.0.1",
         str(origin_port), "--directory", str(site)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    far = NamespaceGateway(tmp_path_factory.mktemp("far"), {
        "Inbound": mapping_service("Inbound", port_b, origin_port, SpecificBinding=ADDR_B,
                                   EncryptConnectionsIn=1, SpecifyUserForIncomingConnection=1,
                                   UsernameIn=LINK_USER, PasswordIn=LINK_PASSWORD),
        # Any user of the far gateway's database may log in here.
        "Open": mapping_service("Open", port_open, origin_port, SpecificBinding=ADDR_B,
                                EncryptConnectionsIn=1),
        # The built-in guest as the fixed user, with no password.
        "FixedGuest": mapping_service("FixedGuest", port_fixed_guest, origin_port,
                                      SpecificBinding=ADDR_B, EncryptConnectionsIn=1,
                                      SpecifyUserForIncomingConnection=1, UsernameIn="Guest",
                                      PasswordIn=""),
        # Only the link user may use this one: the address alone stands for
        # nobody of that name.
        "Named": mapping_service("Named", port_named, origin_port, SpecificBinding=ADDR_B,
                                 EncryptConnectionsIn=1, AccessRights=only_link_user),
    }, NS_B, users=[(LINK_USER, LINK_PASSWORD)])
    near = NamespaceGateway(tmp_path_factory.mktemp("near"), {
        "Outbound": mapping_service("Outbound", port_a, port_b, target_host=ADDR_B,
                                    EncryptConnectionsOut=1, UsernameOut=LINK_USER,
                                    PasswordOut=LINK_PASSWORD),
        "WrongPassword": mapping_service("WrongPassword", port_bad, port_b, target_host=ADDR_B,
                                         EncryptConnectionsOut=1, UsernameOut=LINK_USER,
                                         PasswordOut="guessed"),
        "ThroughProxy": mapping_service("ThroughProxy", port_hop, port_b, target_host=ADDR_B,
                                        EncryptConnectionsOut=1, UsernameOut=LINK_USER,
                                        PasswordOut=LINK_PASSWORD, ConnectMethod=4,
                                        ProxyServer="127.0.0.1", ProxyPort=proxy_port),
        "AsGuest": mapping_service("AsGuest", port_guest, port_open, target_host=ADDR_B,
                                   EncryptConnectionsOut=1, UsernameOut="Guest", PasswordOut=""),
        "AsFixedGuest": mapping_service("AsFixedGuest", port_as_fixed_guest, port_fixed_guest,
                                        target_host=ADDR_B, EncryptConnectionsOut=1,
                                        UsernameOut="Guest", PasswordOut=""),
        # The far gateway checks this password against its user database:
        # it is stored as a configured gateway stores it.
        "AsLinkUser": mapping_service("AsLinkUser", port_as_link, port_named, target_host=ADDR_B,
                                      EncryptConnectionsOut=1, UsernameOut=LINK_USER,
                                      PasswordOut=stored_password(LINK_PASSWORD)),
    }, NS_A)
    try:
        far.wait_started(["Inbound", "Open", "FixedGuest", "Named"])
        near.wait_started(["Outbound", "WrongPassword", "ThroughProxy", "AsGuest", "AsFixedGuest",
                           "AsLinkUser"])
        yield {"near": near, "far": far, "port": port_a, "bad": port_bad, "hop": port_hop,
               "AsGuest": port_guest, "AsFixedGuest": port_as_fixed_guest,
               "link": port_as_link}
    finally:
        near.stop()
        far.stop()
        for p in (origin, proxy):
            p.terminate()
            p.wait(timeout=10)


def curl_in(ns, url):
    return subprocess.run(["ip", "netns", "exec", ns, "curl", "-sS", "--noproxy", "*",
                           "--retry", "5", "--retry-connrefused", "--retry-delay", "0",
                           "--max-time", "20", url], capture_output=True, timeout=60)


def test_curl_reaches_the_far_origin_through_both_gateways(joined):
    r = curl_in(NS_A, f"http://127.0.0.1:{joined['port']}/hello.txt")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"Hello across two gateways.\n"
    # The far gateway's session runs as the user who logged in over the
    # channel, and describes the request it carried.
    far = joined["far"]
    deadline = time.monotonic() + 15
    while not any(rec["DESC"].strip().endswith("/hello.txt") for rec in history(far.home)):
        assert time.monotonic() < deadline, history(far.home)
        time.sleep(0.1)
    record = [rec for rec in history(far.home) if rec["DESC"].strip().endswith("/hello.txt")][0]
    assert record["TKUSERNAME"].strip() == LINK_USER
    assert record["TYPE"] == 5


def test_a_wrong_password_gets_nothing_through(joined):
    r = curl_in(NS_A, f"http://127.0.0.1:{joined['bad']}/hello.txt")
    assert b"Hello" not in r.stdout
    assert joined["near"].wait_log("WrongPassword", "Caught socket exception in "
                                   "CTCPMappingSession::Initialize()")


def test_the_login_to_the_far_gateway_runs_after_the_proxy_hop(joined):
    # The proxy is asked for the far gateway first, in the clear; the secure
    # channel's login then runs through the tunnel, with the far gateway.
    r = curl_in(NS_A, f"http://127.0.0.1:{joined['hop']}/hello.txt")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"Hello across two gateways.\n"


@pytest.mark.parametrize("near_service, far_service, far_says", [
    ("AsGuest", "Open", "User Guest failed password"),
    ("AsFixedGuest", "FixedGuest", "Wrong username"),
])
def test_the_guest_without_a_password_gets_nothing_through(joined, near_service, far_service,
                                                           far_says):
    port = joined[near_service]
    r = curl_in(NS_A, f"http://127.0.0.1:{port}/hello.txt")
    assert b"Hello" not in r.stdout
    assert joined["far"].wait_log(far_service, far_says), joined["far"].log(far_service)[-2000:]


def test_the_far_access_check_sees_the_user_who_logged_in(joined):
    r = curl_in(NS_A, f"http://127.0.0.1:{joined['link']}/hello.txt")
    assert r.returncode == 0, (r.stderr, joined["far"].log("Named")[-2000:])
    assert r.stdout == b"Hello across two gateways.\n"
