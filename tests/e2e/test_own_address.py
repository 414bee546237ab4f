"""No relay takes a client of the private network to a service that listens
on the gateway's loopback alone, whatever name it gives the gateway.

Three network namespaces: the gateway's, a private network with one client
machine, and a far network with a TCP and a UDP server. Inside the
gateway's namespace a TCP and a UDP server listen on 127.0.0.1 and
127.0.0.2 only, at the same ports as the far servers, and count every
connection and datagram that reaches them (a relay that reaches one and
then fails still counts). From the client every relay asks for them by
127.0.0.1, 127.0.0.2, localhost, 0.0.0.0 and the gateway's own addresses:
none may reach them, while the same relays reach the far servers. The
remote-control service listens on 127.0.0.1 with no Administrator
password; the takeovers that would log in as that Administrator end
refused."""
import concurrent.futures
import os
import pathlib
import random
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from gateway_support import (EVERYONE, Gateway, needs_namespaces, recv_exact, reg_keys, reg_text,
                             service)
from test_redirector import in_netns
from test_socks_proxy import add_user

TESTS = pathlib.Path(__file__).resolve().parents[1]
for folder in ("redirector_client", "streaming", "console"):
    sys.path.insert(0, str(TESTS / folder))
import wrp_client as wrp  # noqa: E402
from streaming_peers import RA, VDO, XDMA  # noqa: E402
from trovane_console import Console, LoginRefused  # noqa: E402

_tag = f"{os.getpid() % 100000}{random.randint(0, 99):02d}"
GW, LAN, FAR = f"toa{_tag}g", f"toa{_tag}l", f"toa{_tag}f"
GW_LAN, CLIENT, GW_FAR, FAR_HOST = "192.168.91.1", "192.168.91.2", "198.51.100.1", "198.51.100.2"
# XDMA's first datagram names its target's port with a trailing 4 dropped
# (12344 reaches 1234), so the UDP servers' port must not end in 4.
TCP_PORT = random.randint(20000, 29999)
UDP_PORT = random.choice([p for p in range(30000, 40000) if p % 10 != 4])
TARGETS = ["127.0.0.1", "127.0.0.2", "localhost", "0.0.0.0", GW_FAR, GW_LAN]
REMOTE = "Remote Control Service"
WAIT = 3  # seconds a relay's answer may take


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def dotted(host):
    return "127.0.0.1" if host == "localhost" else host


class Counter:
    """TCP and UDP servers on `addresses` in namespace `ns` that count what
    reaches them; a TCP connection gets an HTTP answer once it has said
    something, so that the relays in front have something to pass back."""

    def __init__(self, ns, addresses):
        self.tcp = 0
        self.udp = 0
        self.lock = threading.Lock()
        self.sockets = []
        self.threads = []
        for address in addresses:
            listener = in_netns(ns, socket.socket)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((address, TCP_PORT))
            listener.listen(64)
            datagrams = in_netns(ns, socket.socket, socket.AF_INET, socket.SOCK_DGRAM)
            datagrams.bind((address, UDP_PORT))
            self.sockets += [listener, datagrams]
            self.threads += [threading.Thread(target=self._accept, args=(listener,), daemon=True),
                             threading.Thread(target=self._receive, args=(datagrams,),
                                              daemon=True)]
        for thread in self.threads:
            thread.start()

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
            if sender is None:
                return  # shut down by close()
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
        # Woken first and waited for, then closed: a thread still in recvfrom
        # on a closed socket would read whatever socket gets its number next.
        for s in self.sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in self.threads:
            thread.join(timeout=10)
        for s in self.sockets:
            s.close()


@pytest.fixture(scope="module")
def networks():
    needs_namespaces()

    def clean():
        for ns in (GW, LAN, FAR):
            ip("netns", "del", ns, check=False)
    try:
        for ns in (GW, LAN, FAR):
            ip("netns", "add", ns)
            ip("-n", ns, "link", "set", "lo", "up")
        for a, b, peer in ((f"{GW}0", f"{LAN}0", LAN), (f"{GW}1", f"{FAR}0", FAR)):
            ip("-n", GW, "link", "add", a, "type", "veth", "peer", "name", b, "netns", peer)
            ip("-n", GW, "link", "set", a, "up")
            ip("-n", peer, "link", "set", b, "up")
        ip("-n", GW, "addr", "add", f"{GW_LAN}/24", "dev", f"{GW}0")
        ip("-n", GW, "addr", "add", f"{GW_FAR}/24", "dev", f"{GW}1")
        ip("-n", LAN, "addr", "add", f"{CLIENT}/24", "dev", f"{LAN}0")
        ip("-n", FAR, "addr", "add", f"{FAR_HOST}/24", "dev", f"{FAR}0")
    except (subprocess.CalledProcessError, OSError) as e:
        clean()
        pytest.skip(f"no network namespaces here: {getattr(e, 'stderr', e)}")
    loopback, far = Counter(GW, ["127.0.0.1", "127.0.0.2"]), Counter(FAR, [FAR_HOST])
    yield loopback, far
    loopback.close()
    far.close()
    clean()


class NetnsGateway(Gateway):
    def command(self):
        return ["ip", "netns", "exec", GW, *super().command()]


_base = random.randint(40000, 59000)
PORTS = {name: _base + i for i, name in enumerate(
    ("www", "socks", "ftp", "pop3", "telnet", "ra", "vdo", "xdma", "wrp", "remote"))}


def lan_service(kind, name, port, **values):
    return service(kind, name, port, GW_LAN, log_options=219 | 512 | 4 | 32, **values)


@pytest.fixture(scope="module")
def gateway(networks, tmp_path_factory):
    home = tmp_path_factory.mktemp("own-address")
    services = {
        "WWW": lan_service("CWWWService", "WWW", PORTS["www"]),
        "SOCKS": lan_service("CSOCKSService", "SOCKS", PORTS["socks"]),
        "FTP": lan_service("CFTPService", "FTP", PORTS["ftp"]),
        "POP3": lan_service("CPOP3Service", "POP3", PORTS["pop3"]),
        "Telnet": lan_service("CTelnetService", "Telnet", PORTS["telnet"], Prompt="gw> "),
        "RealAudio": lan_service("CRealAudioService", "RealAudio", PORTS["ra"]),
        "VDOLive": lan_service("CVDOLiveService", "VDOLive", PORTS["vdo"]),
        "XDMA": lan_service("CXDMAService", "XDMA", PORTS["xdma"]),
        "WRP": lan_service("CWRPService", "WRP", PORTS["wrp"]),
        REMOTE: service("CRemoteControlService", REMOTE, PORTS["remote"], "127.0.0.1",
                        log_options=219 | 4 | 32 | 512,
                        AccessRights={"RightType": 0, "IncludeDefaultRights": 0,
                                      "Recipient0": {"UserName": "Administrators",
                                                     "SpecifyUser": 1}}),
    }
    g = NetnsGateway(home, start=False)
    g.import_reg(reg_text(services))
    add_user(home, "alice", "opensesame")
    g.start()
    g.wait_ready()
    for port in (PORTS["www"], PORTS["wrp"]):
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
    """What comes back until the gateway closes or WAIT passes."""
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


# ---- each relay, asked for host:port ----

def www_get(host, port):
    with connect("www") as s:
        s.sendall(f"GET http://{host}:{port}/ HTTP/1.0\r\n\r\n".encode())
        return drain(s)


def www_connect(host, port):
    with connect("www") as s:
        s.sendall(f"CONNECT {host}:{port} HTTP/1.0\r\n\r\n".encode())
        head = drain_line(s)
        if b" 200" in head:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        return drain(s, head)


def www_ftp(host, port):
    with connect("www") as s:
        s.sendall(f"GET ftp://{host}:{port}/ HTTP/1.0\r\n\r\n".encode())
        return drain(s)


def drain_line(s):
    data = b""
    try:
        while not data.endswith(b"\r\n\r\n"):
            chunk = s.recv(1)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return data


def socks4(host, port):
    if host == "localhost":
        return None
    with connect("socks") as s:
        s.sendall(struct.pack(">BBH", 4, 1, port) + socket.inet_aton(host) + b"u\0")
        reply = recv_exact(s, 8)
        if reply[1:2] == b"\x5a":
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        return drain(s, reply)


def socks5_request(s, command, host, port):
    s.sendall(b"\x05\x01\x00")
    assert recv_exact(s, 2) == b"\x05\x00"
    if host == "localhost":
        target = b"\x03" + bytes([len(host)]) + host.encode()
    else:
        target = b"\x01" + socket.inet_aton(host)
    s.sendall(bytes([5, command, 0]) + target + struct.pack(">H", port))
    return recv_exact(s, 10)


def socks5(host, port):
    with connect("socks") as s:
        reply = socks5_request(s, 1, host, port)
        if reply[1:2] == b"\x00":
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        return drain(s, reply)


def socks5_udp(host, port):
    with connect("socks") as s:
        reply = socks5_request(s, 3, "0.0.0.0", 0)
        relay = (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])
        if relay[0] == "0.0.0.0":
            relay = (GW_LAN, relay[1])
        with lan(socket.SOCK_DGRAM) as u:
            if host == "localhost":
                target = b"\x03" + bytes([len(host)]) + host.encode()
            else:
                target = b"\x01" + socket.inet_aton(host)
            u.sendto(b"\0\0\0" + target + struct.pack(">H", port) + b"datagram", relay)
            try:
                return u.recv(4096)
            except OSError:
                return b""


def line_login(name, line):
    with connect(name) as s:
        try:
            greeting = s.recv(4096)
        except OSError:
            greeting = b""
        s.sendall(line)
        return drain(s, greeting)


def ftp(host, port):
    return line_login("ftp", f"USER anonymous@{host}:{port}\r\n".encode())


def pop3(host, port):
    return line_login("pop3", f"USER anna#{host}:{port}\r\n".encode())


def telnet(host, port):
    return line_login("telnet", f"{host}:{port}\r\n".encode())


def realaudio_connect(host, port):
    """A player's connection asking for `host`:`port` in TCP mode, past the
    gateway's answer to the hello and its status reply."""
    s = connect("ra")
    s.sendall(RA.hello() + RA.server(host) + RA.port(port) +
              RA.control(RA.OFFSET, struct.pack(">H", 3)) + RA.control(RA.STATUS, b"ready") +
              RA.tcp_mode(True) + RA.control(RA.CONNECT))
    recv_exact(s, 4)
    RA.read_status(s)
    return s


def realaudio(host, port):
    with realaudio_connect(host, port) as s:
        s.sendall(RA.CLIENT_PREAMBLE + RA.stream(1, b"\x0f\xa0"))
        return drain(s)


def vdolive(host, port):
    with connect("vdo") as s:
        s.sendall(VDO.proxy_request(host, port, "f"))
        return drain(s)


_xdma_ports = set()
_xdma_lock = threading.Lock()


def fresh_udp_socket():
    """A client UDP socket at a port no earlier one had: the gateway keeps
    an XDMA session per client address and port, with its first target."""
    while True:
        u = lan(socket.SOCK_DGRAM)
        u.bind((CLIENT, 0))
        with _xdma_lock:
            if u.getsockname()[1] not in _xdma_ports:
                _xdma_ports.add(u.getsockname()[1])
                return u
        u.close()


def xdma(host, port):
    with fresh_udp_socket() as u:
        u.sendto(XDMA.datagram("D", dotted(host), port, payload=b"hello"), (GW_LAN, PORTS["xdma"]))
        try:
            return u.recv(4096)
        except OSError:
            return b""


def redirector_client():
    c = wrp.WrpClient(GW_LAN, PORTS["wrp"], source=CLIENT,
                      make_socket=lambda *args: in_netns(LAN, socket.socket, *args))
    c.log_in(windows_user="anna", user="alice", password="opensesame")
    return c


def redirector_tcp(host, port, force):
    with redirector_client() as c:
        app = lan()
        app.bind((CLIENT, 0))
        reply = c.connect(wrp.TCP, wrp.NO_SOCKET, CLIENT, app.getsockname()[1], dotted(host),
                          port, force=force, timeout=WAIT * 3)
        if reply["result"] != 0 or reply["socket"] == wrp.NO_SOCKET:
            app.close()
            return reply
        with app:
            app.connect((reply["relay_address"], reply["relay_port"]))
            app.sendall(b"GET / HTTP/1.0\r\n\r\n")
            return drain(app)


def redirector_udp(host, port):
    with redirector_client() as c:
        with lan(socket.SOCK_DGRAM) as app:
            app.bind((CLIENT, 0))
            bound = c.bind(wrp.UDP, CLIENT, app.getsockname()[1])
            relay = (bound["relay_address"], bound["relay_port"])
            app.sendto(wrp.relay_datagram(bound["socket"], dotted(host), port, b"datagram"), relay)
            try:
                return app.recv(4096)
            except OSError:
                return b""


TCP_RELAYS = {
    "www-get": www_get, "www-connect": www_connect, "www-ftp": www_ftp,
    "socks4": socks4, "socks5": socks5, "ftp": ftp, "pop3": pop3, "telnet": telnet,
    "realaudio": realaudio, "vdolive": vdolive,
    "redirector": lambda h, p: redirector_tcp(h, p, False),
    "redirector-forced": lambda h, p: redirector_tcp(h, p, True),
}
UDP_RELAYS = {"socks5-udp": socks5_udp, "xdma": xdma, "redirector-udp": redirector_udp}
SERVICE_OF = {"xdma": "XDMA", "socks5-udp": "SOCKS", "redirector-udp": "WRP"}


def attempt(relay, host, port):
    try:
        return relay(host, port)
    except (OSError, wrp.ProtocolClosed, AssertionError) as e:
        return e


def run_all(jobs):
    with concurrent.futures.ThreadPoolExecutor(max_workers=12) as pool:
        return list(pool.map(lambda job: attempt(*job), jobs))


def test_no_relay_reaches_a_loopback_server_by_any_name_of_the_gateway(gateway, networks):
    loopback, _ = networks
    jobs = [(relay, host, TCP_PORT) for relay in TCP_RELAYS.values() for host in TARGETS]
    jobs += [(relay, host, UDP_PORT) for relay in UDP_RELAYS.values() for host in TARGETS]
    run_all(jobs)
    time.sleep(1)  # a datagram or a connection still on its way
    assert loopback.counts() == (0, 0)
    # The streaming proxies have no own-address check of their own: the
    # engine's door stopped them, and said so.
    for name in ("RealAudio", "VDOLive", "XDMA"):
        assert gateway.wait_log(name, "an address of this computer"), name


# The directed broadcasts of the gateway's two subnets: a datagram there
# reaches the gateway's own services and leaves as the gateway's own.
BROADCASTS = [GW_LAN.rsplit(".", 1)[0] + ".255", GW_FAR.rsplit(".", 1)[0] + ".255"]


def test_no_relay_sends_a_datagram_to_a_subnet_broadcast(gateway, networks):
    run_all([(UDP_RELAYS[name], address, UDP_PORT) for name in UDP_RELAYS
             for address in BROADCASTS])
    for name in UDP_RELAYS:
        for address in BROADCASTS:
            # The SOCKS association refuses an own destination itself, before
            # the engine's door would.
            line = ("SOCKS5 UDP datagram back to ourselves on another interface - denied"
                    if name == "socks5-udp" else
                    f"Datagram to {address}:{UDP_PORT}, an address of this computer, dropped")
            assert gateway.wait_log(SERVICE_OF[name], line), (name, address)


@pytest.mark.parametrize("name", [*TCP_RELAYS, *UDP_RELAYS])
def test_the_same_relays_reach_the_server_outside(gateway, networks, name):
    _, far = networks
    before = far.counts()
    relay = TCP_RELAYS.get(name) or UDP_RELAYS[name]
    attempt(relay, FAR_HOST, TCP_PORT if name in TCP_RELAYS else UDP_PORT)
    index = 0 if name in TCP_RELAYS else 1
    deadline = time.monotonic() + WAIT
    while far.counts()[index] == before[index] and time.monotonic() < deadline:
        time.sleep(0.05)
    assert far.counts()[index] > before[index], (name, gateway.log(SERVICE_OF.get(name, ""))[-3000:])


def test_a_socks4_request_for_0_0_0_x_is_refused_at_once(gateway, networks):
    loopback, _ = networks
    for address in ("0.0.0.0", "0.0.0.1", "0.0.0.255"):
        with connect("socks") as s:
            s.sendall(struct.pack(">BBH", 4, 1, TCP_PORT) + socket.inet_aton(address) + b"u\0")
            assert recv_exact(s, 8)[1] == 91, address
        assert gateway.wait_log("SOCKS", f"SOCKS4 request for {address} refused"), address
    assert loopback.counts()[0] == 0


# ---- the takeovers ----

class SocketConsole(Console):
    """The console's login over a connection made elsewhere (a relay)."""

    def __init__(self, sock):  # noqa: super-init-not-called
        self.sock = sock
        self.timeout = WAIT
        self.send_cipher = self.receive_cipher = None
        self.pending = b""
        self.next_id = 1
        self.queued = []
        self.closed = False


def administrator_login(sock, port=None):
    """What logging in as the Administrator without a password over `sock`
    gives: "accepted" (the password change it must make next would own the
    gateway), or the refusal. `port` is the relay's local port where the
    relay told it, for the console's port check."""
    try:
        SocketConsole(sock).login("Administrator", "", port=port)
        return "accepted"
    except (LoginRefused, OSError) as e:
        return e


@pytest.fixture(scope="module")
def console_gateway(networks, gateway, tmp_path_factory):
    """A second gateway in the same namespace whose Administrator has a
    password, so that its console listens on the private network too."""
    home = tmp_path_factory.mktemp("own-address-console")
    ports = {"wrp": _base + 20, "remote": _base + 21}
    g = NetnsGateway(home, start=False)
    g.import_reg(reg_text({
        "WRP": lan_service("CWRPService", "WRP", ports["wrp"]),
        REMOTE: service("CRemoteControlService", REMOTE, ports["remote"], GW_LAN,
                        log_options=219 | 4 | 32 | 512,
                        AccessRights={"RightType": 0, "IncludeDefaultRights": 0,
                                      "Recipient0": {"UserName": "Administrators",
                                                     "SpecifyUser": 1}})}))
    add_user(home, "alice", "opensesame")
    g.tool("trovane-test-user", "Administrator", "s3cret")
    g.start()
    g.wait_ready()
    assert wait_for_lan(ports["remote"])
    g.ports = ports
    yield g
    g.stop()


def test_a_relayed_connection_is_never_the_gateway_itself_and_its_login_is_refused(
        console_gateway):
    # The redirector's CONNECT reply names the outgoing connection's local
    # port, so the console's port check passes; the connection still comes
    # from one of the gateway's own sockets.
    c = wrp.WrpClient(GW_LAN, console_gateway.ports["wrp"], source=CLIENT,
                      make_socket=lambda *args: in_netns(LAN, socket.socket, *args))
    with c:
        c.log_in(windows_user="anna", user="alice", password="opensesame")
        app = lan()
        app.bind((CLIENT, 0))
        reply = c.connect(wrp.TCP, wrp.NO_SOCKET, CLIENT, app.getsockname()[1], GW_LAN,
                          console_gateway.ports["remote"], force=True, timeout=WAIT * 3)
        assert reply["result"] == 0 and reply["socket"] != wrp.NO_SOCKET, reply
        with app:
            app.connect((reply["relay_address"], reply["relay_port"]))
            with pytest.raises(LoginRefused):
                SocketConsole(app).login("Administrator", "s3cret", port=reply["port"])
    assert console_gateway.wait_log(REMOTE, f"Login of user Administrator from {GW_LAN} failed")
    # The same login from the client machine itself goes in.
    direct = in_netns(LAN, Console, GW_LAN, console_gateway.ports["remote"], WAIT, CLIENT)
    direct.login("Administrator", "s3cret")
    direct.close()


def test_the_takeover_routes_end_without_reaching_the_console(gateway):
    routes = []
    for host in ("127.0.0.1", "0.0.0.0", GW_FAR):
        for force in (False, True):
            with redirector_client() as c:
                app = lan()
                app.bind((CLIENT, 0))
                reply = c.connect(wrp.TCP, wrp.NO_SOCKET, CLIENT, app.getsockname()[1], host,
                                  PORTS["remote"], force=force, timeout=WAIT * 3)
                if reply["result"] == 0 and reply["socket"] != wrp.NO_SOCKET:
                    app.connect((reply["relay_address"], reply["relay_port"]))
                    routes.append((f"redirector {host} {force}",
                                   administrator_login(app, reply["port"])))
                app.close()
    with connect("socks") as s:
        reply = socks5_request(s, 1, "localhost", PORTS["remote"])
        if reply[1] == 0:
            routes.append(("socks localhost",
                           administrator_login(s, struct.unpack(">H", reply[8:10])[0])))
    with realaudio_connect("localhost", PORTS["remote"]) as s:
        routes.append(("realaudio localhost", administrator_login(s)))
    assert not [r for r in routes if r[1] == "accepted"], routes
    assert "Created" not in gateway.log(REMOTE).replace("Login of user", "")


def test_a_socks_name_that_resolves_only_after_a_dial_on_demand_is_held_to_the_rule(
        networks, tmp_path):
    # The gateway's Internet line is a simulated dial-up line that is down:
    # "localhost" is not looked up before the dial, and the connect after
    # it must still not take the client to the console on loopback.
    home = tmp_path / "home"
    home.mkdir()
    (home / "RasSimulator.conf").write_text("entry ISP\ndial ISP connect address=10.64.0.2\n")
    ports = {"socks": _base + 30, "remote": _base + 31}
    g = NetnsGateway(home, start=False)
    g.import_reg(reg_text({
        "SOCKS": lan_service("CSOCKSService", "SOCKS", ports["socks"]),
        REMOTE: service("CRemoteControlService", REMOTE, ports["remote"], "127.0.0.1",
                        log_options=219 | 4 | 32 | 512,
                        AccessRights={"RightType": 0, "IncludeDefaultRights": 0,
                                      "Recipient0": {"UserName": "Administrators",
                                                     "SpecifyUser": 1}})}))
    g.import_reg(reg_keys({"Dialer": {
        "EnablePrimary": 1, "Primary": "ISP", "LogOptions": 3, "TimeBetweenRetries": 10,
        "Profiles": {"ISP": {"Name": "ISP", "ProfileName": "ISP", "AutoConnect": 1,
                             "Retries": 1, "AccessRights": EVERYONE}}}}, settings=False),
                 "dialer.reg")
    g.start()
    try:
        g.wait_ready()
        assert wait_for_lan(ports["socks"])
        with lan() as s:
            s.settimeout(20)
            s.connect((GW_LAN, ports["socks"]))
            reply = socks5_request(s, 1, "localhost", ports["remote"])
            outcome = reply
            if reply[1] == 0:
                s.settimeout(WAIT)
                outcome = administrator_login(s, struct.unpack(">H", reply[8:10])[0])
        assert outcome != "accepted"
        assert g.wait_log("Dialer", "Dialing"), g.log("Dialer")
        assert "Created" not in g.log(REMOTE)
    finally:
        g.stop()
