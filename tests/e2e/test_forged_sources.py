"""What one machine of the private network can make another's address
cost, and what the gateway keeps for itself, with the engine held to 1,024
open files (a unit with LimitNOFILE=1024): a flood of UDP mapping datagrams
that forge a victim's source address leaves the victim's SOCKS tunnels and
WWW requests served and its own UDP conversation alive; SOCKS BINDs that
their client closed before any peer came give the address's share back at
once; and with four addresses at their share a console on 127.0.0.1 still
logs in. Clients are told apart by the loopback source address they use;
the forged datagrams are written with a raw socket."""
import os
import random
import select
import resource
import shutil
import socket
import struct
import subprocess
import threading
import time

import pytest

import gateway_support
from gateway_support import (clean_env, free_port, http_origin, recv_exact, service, wait_until,
                             www_service)
from test_client_share import Served, Sink, connect_from, socks4
from test_remote_control import PASSWORD, Console, Gateway as ConsoleGateway, remote_service


LIMIT = 1024
# What the engine derives from LIMIT with the default share of 25%.
RESERVE, CLIENTS, SHARE, DATAGRAMS = 256, 768, 192, 48
SHARES_LINE = (f"Descriptors for clients: {CLIENTS} of the open files limit of {LIMIT} "
               f"({RESERVE} kept for the services); one client address at most {SHARE}")

VICTIM, BINDER = "127.0.0.3", "127.0.0.5"
CROWD = ["127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"]


@pytest.fixture(scope="module", autouse=True)
def room_for_the_crowd():
    """This process holds both ends of every tunnel it opens."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 8 * LIMIT:
        pytest.skip(f"the hard open-files limit ({hard}) is too low for the crowd")
    resource.setrlimit(resource.RLIMIT_NOFILE, (8 * LIMIT, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


class PortTeller:
    """A UDP server that answers every datagram with the source port it came
    from: a conversation that keeps its session keeps hearing the same port."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                _, peer = self.sock.recvfrom(2048)
                self.sock.sendto(str(peer[1]).encode(), peer)
            except OSError:
                continue

    def close(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()


class LimitedGateway(ConsoleGateway):
    """The engine started with LIMIT descriptors, soft and hard."""

    def command(self):
        return ["prlimit", f"--nofile={LIMIT}:{LIMIT}", *super().command()]

    # Every service's log, as the plain gateway reads them.
    log = gateway_support.Gateway.log
    wait_log = gateway_support.Gateway.wait_log


@pytest.fixture(scope="module")
def servers():
    sink, teller = Sink(), PortTeller()
    with http_origin(Served) as origin_port:
        yield sink, teller, origin_port
    sink.close()
    teller.close()


@pytest.fixture(scope="module")
def gateway(tmp_path_factory, servers):
    if shutil.which("prlimit") is None:
        pytest.skip("needs prlimit")
    sink, teller, origin = servers
    home = tmp_path_factory.mktemp("forged")
    ports = {"socks": free_port(), "www": free_port(), "udp": free_port(),
             "remote": free_port()}
    mapping = {"AllowDefault": 1, "Host": "127.0.0.1", "Port": teller.port}
    # A gateway with a full configuration's listeners: what it holds at
    # idle (some 80 descriptors) is what the reserve has to cover.
    listeners = {f"WWW{i}": www_service(f"WWW{i}", free_port()) for i in range(24)}
    g = LimitedGateway(home, {**listeners,
        "SOCKS": service("CSOCKSService", "SOCKS", ports["socks"], SessionTimeout=120),
        "WWW": www_service("WWW", ports["www"], SessionTimeout=120),
        "MapUDP": service("CUDPMappingService", "MapUDP", ports["udp"], TimeOutSessions=1,
                          SessionTimeout=60, Mappings=mapping),
        "Remote Control Service": remote_service(ports["remote"])},
        users=[("Administrator", PASSWORD)])
    g.ports = ports
    g.remote_port = ports["remote"]
    events = (home / "EventLog" / "Application.log").read_text(errors="replace")
    assert SHARES_LINE in events, events[-2000:]
    yield g
    g.stop()


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f">{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def forged_datagram(source, source_port, target, target_port, payload):
    """An IPv4 datagram with any source address (the kernel fills in the
    header's checksum, id and total length)."""
    udp = struct.pack(">HHHH", source_port, target_port, 8 + len(payload), 0) + payload
    header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 0, 0, 0, 64, socket.IPPROTO_UDP, 0,
                         socket.inet_aton(source), socket.inet_aton(target))
    return header + udp


def socks_tunnel_granted(source, port, sink_port):
    try:
        with connect_from(source, port) as s:
            s.sendall(socks4(1, sink_port))
            return recv_exact(s, 8)[:2] == b"\x00\x5a"
    except OSError:
        return False


def curl_through_www(port, source, url):
    r = subprocess.run(["curl", "-s", "-S", "--max-time", "10", "--interface", source,
                        "-x", f"http://127.0.0.1:{port}", "-o", "-", "-w", "\n%{http_code}", url],
                       capture_output=True, timeout=30, env=clean_env())
    return r.stdout


def test_a_forged_udp_flood_costs_its_victim_neither_tcp_sessions_nor_its_conversation(
        gateway, servers):
    sink, teller, origin = servers
    udp_port = gateway.ports["udp"]
    # The victim's own conversation: it hears the server and speaks again.
    own = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    own.bind((VICTIM, 0))
    own.settimeout(5)
    own.sendto(b"hello", ("127.0.0.1", udp_port))
    relay_port = own.recvfrom(64)[0]
    own.sendto(b"again", ("127.0.0.1", udp_port))
    assert own.recvfrom(64)[0] == relay_port

    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    stop = threading.Event()
    sent = [0]

    def flood():
        # Every datagram from a port of its own: a new conversation each,
        # charged to the victim's address, whose replies nobody hears.
        while not stop.is_set():
            port = random.randrange(20000, 60000)
            raw.sendto(forged_datagram(VICTIM, port, "127.0.0.1", udp_port, b"forged"),
                       ("127.0.0.1", 0))
            sent[0] += 1
            time.sleep(0.002)

    flooder = threading.Thread(target=flood, daemon=True)
    flooder.start()
    try:
        # Past the datagram allowance and past the whole share the forger
        # could once take.
        deadline = time.monotonic() + 30
        while sent[0] < 4 * SHARE and time.monotonic() < deadline:
            time.sleep(0.05)
        assert sent[0] >= 4 * SHARE
        # During the flood the victim's TCP sessions get in.
        tunnels = [socks_tunnel_granted(VICTIM, gateway.ports["socks"], sink.port)
                   for _ in range(10)]
        assert all(tunnels), tunnels
        out = curl_through_www(gateway.ports["www"], VICTIM, f"http://127.0.0.1:{origin}/page")
        assert out == b"served\n\n200", out[-300:]
        assert gateway.wait_log("MapUDP", "the oldest unanswered one ends", 10), \
            gateway.log("MapUDP")[-2000:]
        # The confirmed conversation was never taken for a forged one.
        own.sendto(b"still there", ("127.0.0.1", udp_port))
        assert own.recvfrom(64)[0] == relay_port
    finally:
        stop.set()
        flooder.join(5)
        raw.close()
    # And right after it, with its conversations still alive.
    assert socks_tunnel_granted(VICTIM, gateway.ports["socks"], sink.port)
    out = curl_through_www(gateway.ports["www"], VICTIM, f"http://127.0.0.1:{origin}/page")
    assert out == b"served\n\n200", out[-300:]
    own.sendto(b"after", ("127.0.0.1", udp_port))
    assert own.recvfrom(64)[0] == relay_port
    own.close()
    assert "Refused: " + VICTIM + " holds" not in gateway.log("SOCKS")


def test_binds_closed_by_their_client_give_the_share_back_at_once(gateway, servers):
    sink, _, _ = servers
    port = gateway.ports["socks"]
    # Far more than the share holds, each closed right after its first
    # reply, before any peer comes.
    for i in range(4 * SHARE):
        with connect_from(BINDER, port) as s:
            s.sendall(socks4(2, 0, "127.0.0.9"))
            reply = recv_exact(s, 8)
            assert reply[:2] == b"\x00\x5a", (i, reply)
    assert socks_tunnel_granted(BINDER, port, sink.port)
    assert "Refused: " + BINDER + " holds" not in gateway.log("SOCKS")


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def fill_share(source, port, batch=16, most=4096):
    """Connections from `source` that say nothing, opened a batch at a time
    until the gateway closes one at once (the SOCKS service says nothing
    before the client's greeting: a readable connection has been closed)."""
    kept = []
    while len(kept) < most:
        opened = [connect_from(source, port) for _ in range(batch)]
        kept += opened
        poller = select.poll()
        for s in opened:
            poller.register(s, select.POLLIN)
        if poller.poll(300):
            return kept
    raise AssertionError(f"{source} was never refused")


def test_a_console_on_the_gateway_logs_in_with_every_clients_share_full(gateway):
    port = gateway.ports["socks"]
    pid = gateway.proc.pid
    idle = open_descriptors(pid)
    kept = []
    try:
        # Connections that have not said anything yet: each address holds
        # its whole share, and together they hold all the clients may.
        for source in CROWD:
            kept += fill_share(source, port)
        assert open_descriptors(pid) >= idle + CLIENTS - 4 * SHARE // 4, open_descriptors(pid)
        # At once, not once the crowd's unfinished handshakes have timed out.
        began = time.monotonic()
        c = Console("127.0.0.1", gateway.remote_port, timeout=5)
        c.login("Administrator", PASSWORD)  # raises unless accepted
        c.sock.close()
        assert time.monotonic() - began < 5
        # Nor did the crowd ever take what the gateway holds for itself.
        events = (gateway.home / "EventLog" / "Application.log").read_text(errors="replace")
        assert "out of file descriptors" not in events, events[-2000:]
        assert open_descriptors(pid) < LIMIT
    finally:
        for s in kept:
            s.close()


def test_a_limit_too_small_for_the_reserve_is_warned_of_at_start(tmp_path):
    if shutil.which("prlimit") is None:
        pytest.skip("needs prlimit")

    class Small(ConsoleGateway):
        def command(self):
            return ["prlimit", "--nofile=400:400", *super().command()]

    g = Small(tmp_path, {"WWW": www_service("WWW", free_port())})
    try:
        events = (tmp_path / "EventLog" / "Application.log").read_text(errors="replace")
        assert "The open files limit of 400 is below 512" in events, events[-2000:]
    finally:
        g.stop()
