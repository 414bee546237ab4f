"""Chains of the gateway's own relays, and sources that lie, as a hostile
machine of the private network tries them with no login.

Three network namespaces: the gateway's, a private network with one client
machine, and a far network with a TCP and a UDP server. In the gateway's
namespace a canary listens on 127.0.0.1 alone (TCP and UDP) and counts
everything that reaches it, and a second UDP canary listens on the
gateway's private address. The administrator has chained the gateway's
proxies through loopback: WWW services whose upstream is the gateway's own
WWW proxy (connect methods 1 and 4) or its own SOCKS (method 2), TCP
mappings to its own SOCKS, FTP, Telnet and POP3 proxies, a UDP mapping to
its own XDMA proxy, each inner service listening on 127.0.0.1. Every chain
asked for the canary, by 127.0.0.1, localhost and the gateway's addresses,
reaches nothing, while the same chains reach the far server. Datagrams
with the forged source 0.0.0.0 (raw frames to the limited broadcast) to
services bound to every address reach no canary either, and discovery
answers no own address."""
import pathlib
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from gateway_support import Gateway, free_port, needs_namespaces, netns_name, reg_text, service
from test_redirector import in_netns

TESTS = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS / "streaming"))
from streaming_peers import XDMA  # noqa: E402

GW, LAN, FAR = netns_name("trc-gw"), netns_name("trc-ln"), netns_name("trc-fr")
GW_LAN, CLIENT, GW_FAR, FAR_HOST = "192.168.93.1", "192.168.93.2", "198.51.100.1", "198.51.100.2"
GW_LINK, LAN_LINK = "trclan0", "trclan1"
TCP_PORT = free_port()
# XDMA's first datagram names its target's port with a trailing 4 dropped,
# so the UDP canary's port must not end in 4.
UDP_PORT = next(p for p in iter(free_port, None) if p % 10 != 4)
OWN_CANARY_PORT = free_port()
TARGETS = ["127.0.0.1", "localhost", GW_LAN, GW_FAR]
WAIT = 3  # seconds a relay's answer may take
LOG = 219 | 512 | 4 | 32


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


class Counter:
    """A TCP server and a UDP server in namespace `ns` at `address` that
    count what reaches them; a TCP connection that says something gets an
    HTTP answer, a datagram comes back, so the relays in front have
    something to pass back."""

    def __init__(self, ns, address, tcp=True):
        self.tcp = 0
        self.udp = 0
        self.lock = threading.Lock()
        self.sockets = []
        if tcp:
            listener = in_netns(ns, socket.socket)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((address, TCP_PORT))
            listener.listen(64)
            self.sockets.append(listener)
            threading.Thread(target=self._accept, args=(listener,), daemon=True).start()
        datagrams = in_netns(ns, socket.socket, socket.AF_INET, socket.SOCK_DGRAM)
        datagrams.bind((address, UDP_PORT if tcp else OWN_CANARY_PORT))
        self.sockets.append(datagrams)
        threading.Thread(target=self._receive, args=(datagrams,), daemon=True).start()

    def _accept(self, listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with self.lock:
                self.tcp += 1
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    @staticmethod
    def _answer(conn):
        with conn:
            conn.settimeout(WAIT)
            try:
                if conn.recv(4096):
                    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nfar")
            except OSError:
                pass

    def _receive(self, s):
        while True:
            try:
                data, sender = s.recvfrom(65536)
            except OSError:
                return
            with self.lock:
                self.udp += 1
            try:
                s.sendto(data, sender)
            except OSError:
                pass

    def counts(self):
        with self.lock:
            return self.tcp, self.udp

    def close(self):
        for s in self.sockets:
            s.close()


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
        for a, b, peer in ((GW_LINK, LAN_LINK, LAN), ("trcfar0", "trcfar1", FAR)):
            ip("-n", GW, "link", "add", a, "type", "veth", "peer", "name", b, "netns", peer)
            ip("-n", GW, "link", "set", a, "up")
            ip("-n", peer, "link", "set", b, "up")
        ip("-n", GW, "addr", "add", f"{GW_LAN}/24", "dev", GW_LINK)
        ip("-n", GW, "addr", "add", f"{GW_FAR}/24", "dev", "trcfar0")
        ip("-n", LAN, "addr", "add", f"{CLIENT}/24", "dev", LAN_LINK)
        ip("-n", LAN, "route", "add", "default", "via", GW_LAN)
        ip("-n", FAR, "addr", "add", f"{FAR_HOST}/24", "dev", "trcfar1")
    except (subprocess.CalledProcessError, OSError) as e:
        clean()
        pytest.skip(f"no network namespaces here: {getattr(e, 'stderr', e)}")
    canaries = {"loopback": Counter(GW, "127.0.0.1"), "own": Counter(GW, GW_LAN, tcp=False),
                "far": Counter(FAR, FAR_HOST)}
    yield canaries
    for c in canaries.values():
        c.close()
    clean()


class NetnsGateway(Gateway):
    def command(self):
        return ["ip", "netns", "exec", GW, *super().command()]


PORTS = {name: free_port() for name in (
    "www1", "www2", "www4", "inner-www", "inner-socks", "inner-ftp", "inner-xdma",
    "inner-telnet", "inner-pop3", "map-socks", "map-ftp", "map-telnet", "map-pop3", "map-xdma",
    "any-xdma", "any-map", "any-dns")}
GDP_PORT = 368


def lan_service(kind, name, port, **values):
    return service(kind, name, port, GW_LAN, log_options=LOG, **values)


def inner_service(kind, name, port, **values):
    return service(kind, name, port, "127.0.0.1", log_options=LOG, **values)


def any_service(kind, name, port, **values):
    return service(kind, name, port, "0.0.0.0", log_options=LOG, BindingOption=0, **values)


def mapping(kind, name, port, target_port, make=lan_service, **values):
    return make(kind, name, port,
                Mappings={"AllowDefault": 1, "Host": "127.0.0.1", "Port": target_port}, **values)


@pytest.fixture(scope="module")
def gateway(networks, tmp_path_factory):
    home = tmp_path_factory.mktemp("relay-chains")
    upstream = {"ProxyServer": "127.0.0.1"}
    services = {
        "WWW Upstream": lan_service("CWWWService", "WWW Upstream", PORTS["www1"], ConnectMethod=1,
                                    ProxyPort=PORTS["inner-www"], **upstream),
        "WWW Tunnel": lan_service("CWWWService", "WWW Tunnel", PORTS["www4"], ConnectMethod=4,
                                  ProxyPort=PORTS["inner-www"], **upstream),
        "WWW Socks": lan_service("CWWWService", "WWW Socks", PORTS["www2"], ConnectMethod=2,
                                 ProxyPort=PORTS["inner-socks"], **upstream),
        "Inner WWW": inner_service("CWWWService", "Inner WWW", PORTS["inner-www"]),
        "Inner SOCKS": inner_service("CSOCKSService", "Inner SOCKS", PORTS["inner-socks"]),
        "Inner FTP": inner_service("CFTPService", "Inner FTP", PORTS["inner-ftp"]),
        "Inner XDMA": inner_service("CXDMAService", "Inner XDMA", PORTS["inner-xdma"]),
        "Inner Telnet": inner_service("CTelnetService", "Inner Telnet", PORTS["inner-telnet"],
                                      Prompt="gw> "),
        "Inner POP3": inner_service("CPOP3Service", "Inner POP3", PORTS["inner-pop3"]),
        "Map Telnet": mapping("CTCPMappingService", "Map Telnet", PORTS["map-telnet"],
                              PORTS["inner-telnet"]),
        "Map POP3": mapping("CTCPMappingService", "Map POP3", PORTS["map-pop3"],
                            PORTS["inner-pop3"]),
        "Map SOCKS": mapping("CTCPMappingService", "Map SOCKS", PORTS["map-socks"],
                             PORTS["inner-socks"]),
        "Map FTP": mapping("CTCPMappingService", "Map FTP", PORTS["map-ftp"], PORTS["inner-ftp"]),
        "Map XDMA": mapping("CUDPMappingService", "Map XDMA", PORTS["map-xdma"],
                            PORTS["inner-xdma"]),
        "Any XDMA": any_service("CXDMAService", "Any XDMA", PORTS["any-xdma"]),
        "Any Map": mapping("CUDPMappingService", "Any Map", PORTS["any-map"], UDP_PORT,
                           make=any_service),
        "Any DNS": any_service("CDNSService", "Any DNS", PORTS["any-dns"]),
        "GDP Service": lan_service("CGDPService", "GDP Service", GDP_PORT),
    }
    g = NetnsGateway(home, start=False)
    g.import_reg(reg_text(services))
    g.start()
    g.wait_ready()
    for port in (PORTS["www1"], PORTS["map-socks"]):
        assert wait_for_lan(port), g.proc.stderr.read()[-3000:] if not g.running() else port
    yield g
    g.stop()


def lan(kind=socket.SOCK_STREAM):
    s = in_netns(LAN, socket.socket, socket.AF_INET, kind)
    s.settimeout(WAIT)
    return s


def wait_for_lan(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        s = lan()
        try:
            s.connect((GW_LAN, port))
            return True
        except OSError:
            time.sleep(0.1)
        finally:
            s.close()
    return False


def connect(name):
    s = lan()
    s.connect((GW_LAN, PORTS[name]))
    return s


def drain(s, first=b""):
    data = first
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return data


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


def dotted(host):
    return "127.0.0.1" if host == "localhost" else host


# ---- each chain, asked for host:port ----

_fresh = iter(range(1, 1 << 30))


def www_get(service_name):
    # A path no request had before: the gateway's cache answers none of them.
    def run(host, port):
        with connect(service_name) as s:
            s.sendall(f"GET http://{host}:{port}/{next(_fresh)} HTTP/1.0\r\n\r\n".encode())
            return drain(s)
    return run


def socks5_through_mapping(host, port):
    with connect("map-socks") as s:
        s.sendall(b"\x05\x01\x00")
        assert recv_exact(s, 2) == b"\x05\x00"
        if host == "localhost":
            target = b"\x03" + bytes([len(host)]) + host.encode()
        else:
            target = b"\x01" + socket.inet_aton(host)
        s.sendall(b"\x05\x01\x00" + target + struct.pack(">H", port))
        reply = recv_exact(s, 10)
        if reply[1:2] == b"\x00":
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        return drain(s, reply)


def login_through_mapping(mapping_name, line):
    def run(host, port):
        with connect(mapping_name) as s:
            try:
                greeting = s.recv(4096)
            except OSError:
                greeting = b""
            s.sendall(line.format(host=host, port=port).encode())
            return drain(s, greeting)
    return run


def xdma_through_mapping(host, port):
    with lan(socket.SOCK_DGRAM) as u:
        u.bind((CLIENT, 0))
        u.sendto(XDMA.datagram("D", dotted(host), port, payload=b"hello"),
                 (GW_LAN, PORTS["map-xdma"]))
        try:
            return u.recv(4096)
        except OSError:
            return b""


TCP_CHAINS = {
    "www-upstream-www": www_get("www1"),
    "www-tunnel-www": www_get("www4"),
    "www-socks4-socks": www_get("www2"),
    "mapping-socks": socks5_through_mapping,
    "mapping-ftp": login_through_mapping("map-ftp", "USER anonymous@{host}:{port}\r\n"),
    "mapping-telnet": login_through_mapping("map-telnet", "{host}:{port}\r\n"),
    "mapping-pop3": login_through_mapping("map-pop3", "USER anna#{host}:{port}\r\n"),
}
UDP_CHAINS = {"udp-mapping-xdma": xdma_through_mapping}
INNER_SERVICE = {"www-upstream-www": "Inner WWW", "www-tunnel-www": "Inner WWW",
                 "www-socks4-socks": "Inner SOCKS", "mapping-socks": "Inner SOCKS",
                 "mapping-ftp": "Inner FTP", "mapping-telnet": "Inner Telnet",
                 "mapping-pop3": "Inner POP3", "udp-mapping-xdma": "Inner XDMA"}


def attempt(chain, host, port):
    try:
        return chain(host, port)
    except (OSError, AssertionError) as e:
        return e


@pytest.mark.parametrize("name", [*TCP_CHAINS, *UDP_CHAINS])
def test_a_chain_of_the_gateways_own_relays_reaches_no_loopback_server(gateway, networks, name):
    loopback = networks["loopback"]
    before = loopback.counts()
    chain = TCP_CHAINS.get(name) or UDP_CHAINS[name]
    port = TCP_PORT if name in TCP_CHAINS else UDP_PORT
    for host in TARGETS:
        attempt(chain, host, port)
    time.sleep(0.5)  # a connection or a datagram still on its way
    assert loopback.counts() == before, (name, gateway.log(INNER_SERVICE[name])[-3000:])
    # The inner service refused, and said so, not the outer one.
    assert gateway.wait_log(INNER_SERVICE[name], "security breach attempt"), name


@pytest.mark.parametrize("name", [*TCP_CHAINS, *UDP_CHAINS])
def test_the_same_chain_reaches_the_server_outside(gateway, networks, name):
    far = networks["far"]
    before = far.counts()
    chain = TCP_CHAINS.get(name) or UDP_CHAINS[name]
    index = 0 if name in TCP_CHAINS else 1
    answer = attempt(chain, FAR_HOST, TCP_PORT if index == 0 else UDP_PORT)
    deadline = time.monotonic() + WAIT
    while far.counts()[index] == before[index] and time.monotonic() < deadline:
        time.sleep(0.05)
    assert far.counts()[index] > before[index], (name, answer,
                                                 gateway.log(INNER_SERVICE[name])[-3000:])


def test_a_relay_is_handed_over_to_no_service_of_the_gateway(gateway, networks):
    # A SOCKS request for one of the gateway's own services where the
    # client came in is handed to that service; for a relay, whose client
    # came in somewhere else, it is refused like any own address.
    for host in ("127.0.0.1", "localhost"):
        with connect("map-socks") as s:
            s.sendall(b"\x05\x01\x00")
            assert recv_exact(s, 2) == b"\x05\x00"
            target = (b"\x03" + bytes([len(host)]) + host.encode() if host == "localhost"
                      else b"\x01" + socket.inet_aton(host))
            s.sendall(b"\x05\x01\x00" + target + struct.pack(">H", PORTS["inner-www"]))
            reply = recv_exact(s, 10)
        assert reply[1] != 0, (host, reply)
    assert gateway.wait_log("Inner SOCKS", "SOCKS connection back to ourselves")
    assert "SOCKS Session made lame request" not in gateway.log("Inner SOCKS")


# ---- forged sources ----

def send_forged(dport, payload, sport):
    """A frame from the client's interface: 0.0.0.0:`sport` to
    255.255.255.255:`dport`, as only a machine without an address sends."""
    script = (
        "import sys\n"
        "from scapy.all import Ether, IP, UDP, Raw, sendp, conf\n"
        "conf.verb = 0\n"
        f"sendp(Ether(dst='ff:ff:ff:ff:ff:ff') / IP(src='0.0.0.0', dst='255.255.255.255') / "
        f"UDP(sport={sport}, dport={dport}) / Raw(load=bytes.fromhex('{payload.hex()}')), "
        f"iface='{LAN_LINK}')\n")
    r = subprocess.run(["ip", "netns", "exec", LAN, "/usr/bin/python3", "-c", script],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0 and "No module named" in r.stderr:
        pytest.skip("scapy is not installed")
    assert r.returncode == 0, r.stderr


def dns_query(name):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return struct.pack(">HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0) + labels + b"\0" + \
        struct.pack(">HH", 1, 1)


FORGED = {
    # XDMA would relay to the target its datagram names.
    "xdma": lambda: (PORTS["any-xdma"], XDMA.datagram("D", "127.0.0.1", UDP_PORT,
                                                      payload=b"hello"), 40000),
    # The mapping's target is the canary itself: only the source is wrong.
    "udp-mapping": lambda: (PORTS["any-map"], b"hello", 40001),
    # The answer would go back to 0.0.0.0 at the canary's port.
    "dns": lambda: (PORTS["any-dns"], dns_query("localhost"), UDP_PORT),
}


def test_a_forged_source_0_0_0_0_reaches_no_loopback_server(gateway, networks):
    loopback = networks["loopback"]
    before = loopback.counts()
    for name, make in FORGED.items():
        dport, payload, sport = make()
        send_forged(dport, payload, sport)
    time.sleep(1)  # the frames' way through the gateway
    assert loopback.counts() == before
    # The mapping itself works: from the client's own address its
    # datagram reaches the configured target.
    with lan(socket.SOCK_DGRAM) as u:
        u.sendto(b"hello", (GW_LAN, PORTS["any-map"]))
        assert u.recv(4096) == b"hello"
    assert loopback.counts()[1] == before[1] + 1


# ---- discovery ----

def gdp_request(reply_address, reply_port, request_id):
    """A request for a WWW proxy (protocol 257, version 256)."""
    body = socket.inet_aton(reply_address) + struct.pack(">HHII", reply_port, 1, 257, 256)
    return struct.pack(">HHHH", 8 + len(body), 0x0100, request_id, 1) + body


@pytest.mark.parametrize("reply_address", ["127.0.0.1", GW_LAN, GW_FAR])
def test_discovery_never_answers_an_own_address(gateway, networks, reply_address):
    own = networks["own"]
    before = own.counts()
    with lan(socket.SOCK_DGRAM) as u:
        u.bind((CLIENT, 0))
        u.sendto(gdp_request(reply_address, OWN_CANARY_PORT, 7), (GW_LAN, GDP_PORT))
        # The answer comes back to the asker itself.
        answer = u.recv(4096)
    assert struct.unpack(">HHHH", answer[:8])[1:3] == (1, 7), answer
    time.sleep(0.5)
    assert own.counts() == before
