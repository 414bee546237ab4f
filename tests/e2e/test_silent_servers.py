"""Requests to a server that never answers, whose client closes each one
at once: nobody waits for those answers, so they may not keep the client's
descriptor share until the kernel gives up on the connect (two minutes),
nor the gateway's descriptors. And names whose server never answers: the
look-ups' sockets are the clients', so with every client's share full and
the resolver's places full of them, a console on 127.0.0.1 still logs in.
And servers that take the connection and then never say anything nor
close: requests to them closed by their client may hold no more than a
quarter of its share.

Three network namespaces: the gateway's (open files limited to 1,024, so
that one address's share is 192), a private network with two clients, and
a far network with an HTTP server. 203.0.113.0/24 is routed to the far
network, which forwards nothing: a connect there is never answered."""
import os
import resource
import select
import shutil
import socket
import struct
import subprocess
import threading
import time

import pytest

from gateway_support import free_port, needs_namespaces, netns_name, service
from test_redirector import in_netns
from test_remote_control import PASSWORD, Console, Gateway, remote_service

GW, LAN, FAR = netns_name("silent-gw"), netns_name("silent-ln"), netns_name("silent-fr")
GW_LAN, ALICE, GUEST = "192.168.98.1", "192.168.98.2", "192.168.98.4"
GW_FAR, FAR_HOST = "198.51.104.1", "198.51.104.2"
FAR_PORT = free_port()
NAME_SERVERS = ("127.0.0.1", "127.0.0.2", "127.0.0.3")
MUTE_PORT = free_port()
PORTS = {name: free_port() for name in ("www", "socks", "ftp", "pop3", "remote")}
LAN_SERVICES = ("www", "socks", "ftp", "pop3")
# Addresses that ask for names nobody answers, and addresses that fill
# their shares.
ASKERS = [f"192.168.98.{i}" for i in range(10, 18)]
CROWD = [f"192.168.98.{i}" for i in range(20, 24)]
MUTED = {"socks": "192.168.98.30", "ftp": "192.168.98.31", "pop3": "192.168.98.32"}
HALF_CLOSER = "192.168.98.33"
BLACKHOLE = "203.0.113.5"
LIMIT = 1024
SHARE = 192  # one address's share at LIMIT
WAIT = 5


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


class FarServer:
    """An HTTP server that answers "far" to whatever it is sent."""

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
            conn.settimeout(30)
            try:
                if conn.recv(4096):
                    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nfar")
            except OSError:
                pass

    def close(self):
        self.listener.close()


class MuteServer:
    """Takes every connection and never says or reads anything."""

    def __init__(self):
        self.listener = in_netns(FAR, socket.socket)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((FAR_HOST, MUTE_PORT))
        self.listener.listen(4096)
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.held.append(self.listener.accept()[0])
            except OSError:
                return

    def close(self):
        self.listener.close()
        for s in self.held:
            s.close()


@pytest.fixture(scope="module")
def networks():
    needs_namespaces()
    if shutil.which("prlimit") is None:
        pytest.skip("needs prlimit")

    def clean():
        for ns in (GW, LAN, FAR):
            ip("netns", "del", ns, check=False)
    clean()
    try:
        for ns in (GW, LAN, FAR):
            ip("netns", "add", ns)
            ip("-n", ns, "link", "set", "lo", "up")
        for a, b, peer in (("silan0", "silan1", LAN), ("sifar0", "sifar1", FAR)):
            ip("-n", GW, "link", "add", a, "type", "veth", "peer", "name", b, "netns", peer)
            ip("-n", GW, "link", "set", a, "up")
            ip("-n", peer, "link", "set", b, "up")
        ip("-n", GW, "addr", "add", f"{GW_LAN}/24", "dev", "silan0")
        ip("-n", GW, "addr", "add", f"{GW_FAR}/24", "dev", "sifar0")
        ip("-n", GW, "route", "add", "203.0.113.0/24", "via", FAR_HOST)
        for client in (ALICE, GUEST, *ASKERS, *CROWD, *MUTED.values(), HALF_CLOSER):
            ip("-n", LAN, "addr", "add", f"{client}/24", "dev", "silan1")
        ip("-n", LAN, "route", "add", "default", "via", GW_LAN)
        ip("-n", FAR, "addr", "add", f"{FAR_HOST}/24", "dev", "sifar1")
    except (subprocess.CalledProcessError, OSError) as e:
        clean()
        pytest.skip(f"no network namespaces here: {getattr(e, 'stderr', e)}")
    far, mute = FarServer(), MuteServer()
    yield
    far.close()
    mute.close()
    clean()


class LimitedGateway(Gateway):
    def command(self):
        return ["ip", "netns", "exec", GW, "prlimit", f"--nofile={LIMIT}:{LIMIT}",
                *super().command()]

    def resolver_file(self):
        # Three name servers, as an ISP gives, on the loopback of the
        # gateway's namespace: nothing listens there (a name fails at once)
        # until a test makes them silent.
        resolv = self.home / "resolv.conf"
        resolv.write_text("".join(f"nameserver {a}\n" for a in NAME_SERVERS) +
                          "options timeout:3 attempts:1\n")
        return str(resolv)


def connect_from(source, port):
    s = in_netns(LAN, socket.socket)
    s.settimeout(WAIT)
    s.bind((source, 0))
    s.connect((GW_LAN, port))
    return s


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


@pytest.fixture(scope="module")
def gateway(networks, tmp_path_factory):
    home = tmp_path_factory.mktemp("silent-servers")
    services = {
        "WWW Proxy": service("CWWWService", "WWW Proxy", PORTS["www"], GW_LAN,
                             SessionTimeout=120),
        "Plain SOCKS": service("CSOCKSService", "Plain SOCKS", PORTS["socks"], GW_LAN,
                               SessionTimeout=120),
        "FTP": service("CFTPService", "FTP", PORTS["ftp"], GW_LAN, SessionTimeout=120),
        "POP3": service("CPOP3Service", "POP3", PORTS["pop3"], GW_LAN, SessionTimeout=120),
        "Remote Control Service": remote_service(PORTS["remote"]),
    }
    g = LimitedGateway(home, services, users=[("Administrator", PASSWORD)])
    for port in (PORTS[name] for name in LAN_SERVICES):
        for _ in range(300):
            try:
                connect_from(ALICE, port).close()
                break
            except OSError:
                time.sleep(0.1)
    yield g
    g.stop()


def tunnel_granted(source):
    try:
        with connect_from(source, PORTS["socks"]) as s:
            s.sendall(struct.pack(">BBH", 4, 1, FAR_PORT) + socket.inet_aton(FAR_HOST) + b"g\0")
            if recv_exact(s, 8)[1] != 90:
                return False
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            return s.recv(4096).endswith(b"far")
    except OSError:
        return False


REQUESTS = {
    "socks4-connect": ("socks", lambda: struct.pack(">BBH", 4, 1, 80) +
                       socket.inet_aton(BLACKHOLE) + b"g\0"),
    "socks5-connect": ("socks", lambda: b"\x05\x01\x00\x05\x01\x00\x01" +
                       socket.inet_aton(BLACKHOLE) + struct.pack(">H", 80)),
    "www-get": ("www", lambda: f"GET http://{BLACKHOLE}/x HTTP/1.0\r\n\r\n".encode()),
    "www-connect": ("www", lambda: f"CONNECT {BLACKHOLE}:443 HTTP/1.0\r\n\r\n".encode()),
}


@pytest.mark.parametrize("name", REQUESTS)
def test_requests_to_a_silent_server_closed_by_their_client_give_the_share_back(gateway, name):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 8192), hard))
    port_key, request = REQUESTS[name]
    pid = gateway.proc.pid
    idle = len(os.listdir(f"/proc/{pid}/fd"))
    for _ in range(3 * SHARE):
        try:
            with connect_from(GUEST, PORTS[port_key]) as s:
                s.sendall(request())
                if name == "socks5-connect":
                    recv_exact(s, 2)  # the greeting's answer: the request is read next
        except OSError:
            pass
    # The connects that may still wait are those the Guest had room for
    # (a quarter of its share); the rest gave their descriptors back.
    deadline = time.monotonic() + 10
    while True:
        held = len(os.listdir(f"/proc/{pid}/fd")) - idle
        if held <= SHARE // 2 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert held <= SHARE // 2, f"{held} descriptors still held for closed requests"
    assert all(tunnel_granted(GUEST) for _ in range(5)), "the Guest is shut out"
    assert tunnel_granted(ALICE)


def fill_share(source, port, batch=16, most=4096):
    """Connections from `source` that say nothing, opened a batch at a time
    until the gateway closes one at once (the SOCKS service says nothing
    before the client's greeting: a readable connection has been closed)."""
    kept = []
    while len(kept) < most:
        opened = [connect_from(source, port) for _ in range(batch)]
        kept += opened
        if select.select(opened, [], [], 0.3)[0]:
            return kept
    raise AssertionError(f"{source} was never refused")


class Askers:
    """SOCKS 5 CONNECTs to names that never answer, from ASKERS: each keeps
    40 open, and asks again as the gateway answers one (its look-up gave
    up), so that the resolver's places stay full."""

    def __init__(self):
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._ask, args=(a,), daemon=True)
                        for a in ASKERS]
        for t in self.threads:
            t.start()

    def _ask(self, source):
        held, n = [], 0
        while not self.stop.is_set():
            try:
                s = connect_from(source, PORTS["socks"])
                s.sendall(b"\x05\x01\x00")
                recv_exact(s, 2)
                n += 1
                name = f"n{n}-{source.replace('.', '-')}.silent.test".encode()
                s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name +
                          struct.pack(">H", 80))
                held.append(s)
            except OSError:
                time.sleep(0.05)
            if len(held) >= 40:
                readable, _, _ = select.select(held, [], [], 0.2)
                for r in readable:
                    held.remove(r)
                    r.close()
        for s in held:
            s.close()

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(10)


def test_a_console_logs_in_while_look_ups_and_every_share_are_full(gateway):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 8192), hard))
    # Each look-up asks the three in turn, a socket for each.
    silent = []
    for address in NAME_SERVERS:
        s = in_netns(GW, socket.socket, socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.bind((address, 53))
        silent.append(s)
    askers = Askers()
    kept = []
    pid = gateway.proc.pid
    try:
        time.sleep(3)  # the resolver's places fill
        for source in CROWD:
            kept += fill_share(source, PORTS["socks"])
        began = time.monotonic()
        c = in_netns(GW, Console, "127.0.0.1", PORTS["remote"], 5)
        c.login("Administrator", PASSWORD)  # raises unless accepted
        c.sock.close()
        assert time.monotonic() - began < 5
        events = (gateway.home / "EventLog" / "Application.log").read_text(errors="replace")
        assert "out of file descriptors" not in events, events[-2000:]
        assert len(os.listdir(f"/proc/{pid}/fd")) < LIMIT
    finally:
        askers.close()
        for s in kept + silent:
            s.close()


def test_connects_whose_client_reset_after_a_half_close_end_at_once(gateway):
    """A client that half-closed may wait for a silent server's answer, but
    one that then resets its connection has gone: its connects end."""
    target = "203.0.113.6"

    def connects_under_way():
        out = subprocess.run(["ip", "netns", "exec", GW, "ss", "-tanH", "state", "syn-sent",
                              "dst", target], capture_output=True, text=True, check=True).stdout
        return len(out.splitlines())

    opened = []
    for _ in range(SHARE // 8 - 2):
        s = connect_from(HALF_CLOSER, PORTS["socks"])
        s.sendall(struct.pack(">BBH", 4, 1, 80) + socket.inet_aton(target) + b"g\0")
        opened.append(s)
    deadline = time.monotonic() + 10
    while connects_under_way() < len(opened) and time.monotonic() < deadline:
        time.sleep(0.05)
    for s in opened:
        s.shutdown(socket.SHUT_WR)
    time.sleep(0.5)
    assert connects_under_way() == len(opened), "a half-closed client with room was cut short"
    for s in opened:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    deadline = time.monotonic() + 10
    while connects_under_way() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert connects_under_way() == 0


def read_line(s):
    line = b""
    while not line.endswith(b"\n"):
        chunk = s.recv(1)
        if not chunk:
            break
        line += chunk
    return line


MUTE_REQUESTS = {
    "socks": lambda s: (s.sendall(struct.pack(">BBH", 4, 1, MUTE_PORT) +
                                  socket.inet_aton(FAR_HOST) + b"g\0"), s.recv(8)),
    "ftp": lambda s: (read_line(s), s.sendall(f"USER anna@{FAR_HOST}:{MUTE_PORT}\r\n".encode())),
    "pop3": lambda s: (read_line(s), s.sendall(f"USER anna#{FAR_HOST}:{MUTE_PORT}\r\n".encode())),
}


def connections_from(source):
    """The gateway's connections from `source` that it still holds."""
    out = subprocess.run(["ip", "netns", "exec", GW, "ss", "-tanH"], capture_output=True,
                         text=True, check=True).stdout
    return sum(1 for line in out.splitlines()
               if line.split()[4].rsplit(":", 1)[0] == source and line.split()[0] != "TIME-WAIT")


@pytest.mark.parametrize("name", MUTE_REQUESTS)
def test_requests_to_a_mute_server_closed_by_their_client_hold_at_most_a_quarter_share(
        gateway, name):
    """A SOCKS tunnel, or an FTP or POP3 login waiting for the server's
    greeting, to a server that never speaks: the client closes each one.
    A client that only half-closed may still want the answer, but one that
    has gone looks the same, so such waits hold at most a quarter of its
    share and never shut it out until the session time-out."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 8192), hard))
    source = MUTED[name]
    for _ in range(SHARE):
        try:
            with connect_from(source, PORTS[name]) as s:
                MUTE_REQUESTS[name](s)
                time.sleep(0.01)
        except OSError:
            pass
    deadline = time.monotonic() + 10
    while True:
        held = connections_from(source)
        if held * 2 <= SHARE // 4 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert held * 2 <= SHARE // 4, f"{held} connections still held for {SHARE} closed requests"
    assert any(tunnel_granted(source) for _ in range(3)), "the client is shut out"
