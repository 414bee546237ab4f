"""Who a relayed session is, as a hostile machine of the private network
tries it: a session whose client is one of the gateway's own relays stands
for the first client of the chain, with that client's machine, login and
share, never for the gateway's own address the relay came from.

Three network namespaces: the gateway's, a private network holding two
client machines (alice's at .2 and a Guest's at .4) and a far network
with an HTTP server. On the gateway, a SOCKS service on its private
address and another on 127.0.0.1 that only alice may use (the README's
Office example), the WWW proxy that a client may CONNECT through to the
first, an administrator's TCP mapping to the second, and the remote
control on 127.0.0.1."""
import pathlib
import resource
import shutil
import socket
import struct
import subprocess
import sys
import threading

import pytest

from gateway_support import Gateway, free_port, needs_namespaces, netns_name, reg_text, service
from test_redirector import in_netns
from test_socks_proxy import add_user

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "console"))
import trovane_console  # noqa: E402
from trovane_console import Console  # noqa: E402

GW, LAN, FAR = netns_name("rid-gw"), netns_name("rid-ln"), netns_name("rid-fr")
GW_LAN, ALICE, GUEST = "192.168.94.1", "192.168.94.2", "192.168.94.4"
GW_FAR, FAR_HOST = "198.51.100.1", "198.51.100.2"
FAR_PORT = free_port()
PORTS = {name: free_port() for name in ("www", "office", "inner", "map", "remote")}
PASSWORD = "s3cret"
LOG = 219 | 512 | 4 | 32
ALICE_ONLY = {"RightType": 0, "IncludeDefaultRights": 0,
              "Recipient0": {"UserName": "alice", "SpecifyUser": 1}}
WAIT = 5


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


class FarServer:
    """An HTTP server outside: every request gets "far"."""

    def __init__(self):
        self.listener = in_netns(FAR, socket.socket)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((FAR_HOST, FAR_PORT))
        self.listener.listen(64)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    @staticmethod
    def _answer(conn):
        with conn:
            # Long enough for the chains that only hold their connection.
            conn.settimeout(60)
            try:
                if conn.recv(4096):
                    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nfar")
            except OSError:
                pass

    def close(self):
        self.listener.close()


@pytest.fixture(scope="module")
def networks():
    needs_namespaces()

    def clean():
        for ns in (GW, LAN, FAR):
            ip("netns", "del", ns, check=False)
    clean()
    try:
        for ns in (GW, LAN, FAR):
            ip("netns", "add", ns)
            ip("-n", ns, "link", "set", "lo", "up")
        for a, b, peer in (("ridlan0", "ridlan1", LAN), ("ridfar0", "ridfar1", FAR)):
            ip("-n", GW, "link", "add", a, "type", "veth", "peer", "name", b, "netns", peer)
            ip("-n", GW, "link", "set", a, "up")
            ip("-n", peer, "link", "set", b, "up")
        ip("-n", GW, "addr", "add", f"{GW_LAN}/24", "dev", "ridlan0")
        ip("-n", GW, "addr", "add", f"{GW_FAR}/24", "dev", "ridfar0")
        for client in (ALICE, GUEST):
            ip("-n", LAN, "addr", "add", f"{client}/24", "dev", "ridlan1")
        ip("-n", LAN, "route", "add", "default", "via", GW_LAN)
        ip("-n", FAR, "addr", "add", f"{FAR_HOST}/24", "dev", "ridfar1")
    except (subprocess.CalledProcessError, OSError) as e:
        clean()
        pytest.skip(f"no network namespaces here: {getattr(e, 'stderr', e)}")
    far = FarServer()
    yield
    far.close()
    clean()


class NetnsGateway(Gateway):
    def command(self):
        return ["ip", "netns", "exec", GW, *super().command()]


def lan_service(kind, name, port, **values):
    return service(kind, name, port, GW_LAN, log_options=LOG, **values)


@pytest.fixture(scope="module")
def gateway(networks, tmp_path_factory):
    home = tmp_path_factory.mktemp("relay-identity")
    services = {
        "WWW Proxy": lan_service("CWWWService", "WWW Proxy", PORTS["www"]),
        "Office SOCKS": lan_service("CSOCKSService", "Office SOCKS", PORTS["office"],
                                    UseRFC1929=1, AccessRights=ALICE_ONLY),
        "Inner SOCKS": service("CSOCKSService", "Inner SOCKS", PORTS["inner"], "127.0.0.1",
                               log_options=LOG, UseRFC1929=1, AccessRights=ALICE_ONLY),
        "Map SOCKS": lan_service("CTCPMappingService", "Map SOCKS", PORTS["map"],
                                 Mappings={"AllowDefault": 1, "Host": "127.0.0.1",
                                           "Port": PORTS["inner"]}),
        "Remote": service("CRemoteControlService", "Remote", PORTS["remote"], "127.0.0.1",
                          log_options=LOG,
                          AccessRights={"RightType": 0, "IncludeDefaultRights": 0,
                                        "Recipient0": {"UserName": "Administrators",
                                                       "SpecifyUser": 1}}),
    }
    g = NetnsGateway(home, start=False)
    g.import_reg(reg_text(services))
    add_user(home, "alice", "opensesame")
    g.tool("trovane-test-user", "Administrator", PASSWORD)
    g.start()
    g.wait_ready()
    for port in (PORTS["www"], PORTS["map"]):
        assert wait_for(LAN, ALICE, GW_LAN, port), port
    yield g
    g.stop()


def connect_from(ns, source, host, port):
    s = in_netns(ns, socket.socket)
    s.settimeout(WAIT)
    if source is not None:
        s.bind((source, 0))
    s.connect((host, port))
    return s


def wait_for(ns, source, host, port, tries=300):
    for _ in range(tries):
        try:
            connect_from(ns, source, host, port).close()
            return True
        except OSError:
            threading.Event().wait(0.1)
    return False


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


def www_connect_to_office(source):
    """A client's WWW CONNECT to the gateway's own SOCKS on its LAN address."""
    s = connect_from(LAN, source, GW_LAN, PORTS["www"])
    s.sendall(f"CONNECT {GW_LAN}:{PORTS['office']} HTTP/1.0\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            raise OSError("closed before the CONNECT's answer")
        head += chunk
    assert b" 200" in head.split(b"\r\n")[0], head
    return s


def through_mapping(source):
    return connect_from(LAN, source, GW_LAN, PORTS["map"])


def program_on_the_gateway(_source):
    return connect_from(GW, None, "127.0.0.1", PORTS["inner"])


def socks5_connect(s, login=None):
    """The SOCKS 5 handshake to the far server; whether it was granted."""
    if login:
        s.sendall(b"\x05\x01\x02")
        if recv_exact(s, 2) != b"\x05\x02":
            return False
        user, password = login
        s.sendall(bytes([1, len(user)]) + user.encode() + bytes([len(password)]) +
                  password.encode())
        if recv_exact(s, 2) != b"\x01\x00":
            return False
    else:
        s.sendall(b"\x05\x01\x00")
        if recv_exact(s, 2) != b"\x05\x00":
            return False
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(FAR_HOST) + struct.pack(">H", FAR_PORT))
    return recv_exact(s, 10)[:2] == b"\x05\x00"


def fetch(s):
    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
    data = b""
    while chunk := s.recv(4096):
        data += chunk
    return data


def guest_attempt(chain):
    try:
        with chain(GUEST) as s:
            return socks5_connect(s) and fetch(s).endswith(b"far")
    except OSError:
        return False


# alice logs in on the first path and holds her session open; a Guest with
# no credentials goes the second way meanwhile.
CHAINS = {
    # Both through the WWW proxy's CONNECT to the gateway's own SOCKS.
    "www-connect": (www_connect_to_office, www_connect_to_office, "Office SOCKS", ALICE),
    # alice is a program on the gateway at 127.0.0.1; the Guest comes
    # through the administrator's mapping to that loopback SOCKS.
    "mapping-to-loopback": (program_on_the_gateway, through_mapping, "Inner SOCKS",
                            "127.0.0.1"),
    # Both through the administrator's mapping to the loopback SOCKS: the
    # SOCKS hears both from 127.0.0.1.
    "both-through-mapping": (through_mapping, through_mapping, "Inner SOCKS", ALICE),
}


@pytest.mark.parametrize("name", CHAINS)
def test_a_relayed_guest_never_borrows_the_login_of_a_session_that_came_the_same_way(
        gateway, name):
    alice_way, guest_way, service_name, alice_address = CHAINS[name]
    with alice_way(ALICE) as alice:
        assert socks5_connect(alice, ("alice", "opensesame"))
        # While her session is open, the Guest is refused, however often.
        for _ in range(3):
            assert not guest_attempt(guest_way)
        # And hers still works, logged as alice from her own address.
        assert fetch(alice).endswith(b"far")
    assert gateway.wait_log(service_name, f"\t{alice_address}\talice\t")


def test_alices_own_relayed_session_without_credentials_is_still_hers(gateway):
    # Her machine holds her login: a second session of hers through the
    # relay needs no credentials, as one straight from her address would not.
    with www_connect_to_office(ALICE) as first:
        assert socks5_connect(first, ("alice", "opensesame"))
        with www_connect_to_office(ALICE) as second:
            assert socks5_connect(second)
            assert fetch(second).endswith(b"far")


def test_a_console_logs_in_from_a_port_that_one_of_the_engines_datagram_sockets_holds(gateway):
    # A UDP association of a program on the gateway: its relay sends from a
    # datagram socket bound to every address, whose port a console's
    # connection from 127.0.0.1 may well have too.
    def associate():
        control = socket.create_connection(("127.0.0.1", PORTS["inner"]), timeout=WAIT)
        echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        echo.bind(("127.0.0.1", 0))
        echo.settimeout(WAIT)
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("127.0.0.1", 0))
        return control, echo, u
    control, echo, u = in_netns(GW, associate)
    with control, echo, u:
        control.sendall(b"\x05\x01\x02")
        assert recv_exact(control, 2) == b"\x05\x02"
        control.sendall(b"\x01\x05alice\x0aopensesame")
        assert recv_exact(control, 2) == b"\x01\x00"
        control.sendall(b"\x05\x03\x00\x01" + socket.inet_aton("0.0.0.0") + b"\x00\x00")
        reply = recv_exact(control, 10)
        assert reply[:2] == b"\x05\x00"
        relay = ("127.0.0.1", struct.unpack(">H", reply[8:10])[0])
        u.sendto(b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") +
                 struct.pack(">H", echo.getsockname()[1]) + b"hello", relay)
        _, sender = echo.recvfrom(100)
        held_port = sender[1]
        c = in_netns(GW, lambda: Console("127.0.0.1", PORTS["remote"], source="127.0.0.1",
                                         source_port=held_port))
        with c.sock:
            c.login("Administrator", PASSWORD)
            first = c.read()
            assert first is not None and first.type == trovane_console.LOGIN_ACCEPTED, first


# ---- what chains hold is their first client's ----

LIMIT = 1024
CHAIN_PORTS = {name: free_port() for name in ("inner", "map", "remote")}


class LimitedGateway(Gateway):
    """The engine held to LIMIT descriptors, as a unit with LimitNOFILE."""

    def command(self):
        return ["ip", "netns", "exec", GW, "prlimit", f"--nofile={LIMIT}:{LIMIT}",
                *super().command()]


@pytest.fixture
def limited_gateway(networks, tmp_path):
    if shutil.which("prlimit") is None:
        pytest.skip("needs prlimit")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 4 * LIMIT:
        pytest.skip(f"the hard open-files limit ({hard}) is too low for the chains")
    resource.setrlimit(resource.RLIMIT_NOFILE, (4 * LIMIT, hard))
    services = {
        "Inner SOCKS": service("CSOCKSService", "Inner SOCKS", CHAIN_PORTS["inner"], "127.0.0.1",
                               log_options=LOG, SessionTimeout=120),
        "Map SOCKS": lan_service("CTCPMappingService", "Map SOCKS", CHAIN_PORTS["map"],
                                 SessionTimeout=120,
                                 Mappings={"AllowDefault": 1, "Host": "127.0.0.1",
                                           "Port": CHAIN_PORTS["inner"]}),
        "Remote": service("CRemoteControlService", "Remote", CHAIN_PORTS["remote"], "127.0.0.1",
                          log_options=LOG,
                          AccessRights={"RightType": 0, "IncludeDefaultRights": 0,
                                        "Recipient0": {"UserName": "Administrators",
                                                       "SpecifyUser": 1}}),
    }
    g = LimitedGateway(tmp_path, start=False)
    g.import_reg(reg_text(services))
    g.tool("trovane-test-user", "Administrator", PASSWORD)
    g.start()
    g.wait_ready()
    assert wait_for(LAN, ALICE, GW_LAN, CHAIN_PORTS["map"])
    yield g
    g.stop()
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def open_chains(source, most, tunnel):
    """Connections through the mapping to the loopback SOCKS, held open, until
    the gateway refuses one: SOCKS tunnels to the far server, or bare ones
    that only had their greeting answered; the held sockets and whether one
    was refused."""
    held = []
    for _ in range(most):
        try:
            s = connect_from(LAN, source, GW_LAN, CHAIN_PORTS["map"])
        except OSError:
            return held, True
        held.append(s)
        try:
            if tunnel:
                granted = socks5_connect(s)
            else:
                s.sendall(b"\x05\x01\x00")
                granted = recv_exact(s, 2) == b"\x05\x00"
        except OSError:
            granted = False
        if not granted:
            return held, True
    return held, False


def test_a_console_on_loopback_logs_in_while_lan_clients_hold_all_the_chains_they_may(
        limited_gateway):
    # Every chain ends at the SOCKS on 127.0.0.1: charged to its peer, one
    # LAN client's tunnels would spend 127.0.0.1's share up to the last
    # few, and another's bare connections the rest, and the console there
    # could not even connect.
    held = []
    try:
        for client, tunnel in ((ALICE, True), (GUEST, False)):
            sockets, refused = open_chains(client, 400, tunnel)
            held += sockets
            assert refused, f"{client} was never held to its share"
        c = in_netns(GW, lambda: Console("127.0.0.1", CHAIN_PORTS["remote"]))
        with c.sock:
            c.login("Administrator", PASSWORD)
            first = c.read()
            assert first is not None and first.type == trovane_console.LOGIN_ACCEPTED, first
    finally:
        for s in held:
            s.close()
