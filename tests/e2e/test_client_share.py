"""One client's fair share of the gateway, tried as a hostile client of the
private network would: with the engine held to 3,000 descriptors, one
client address opens SOCKS tunnels, UDP associations and BINDs as fast as
it can. It gets a share of the descriptors and then its protocol's
refusal, with a line in the service's log naming the bound, while other
clients are still served by SOCKS and the WWW proxy. Clients are told apart
by the loopback source address they connect from.

And a client whose connections come and go costs the resolver one reverse
look-up per address, not one per connection: the gateway and a dnsmasq that
logs every query run in a network namespace of the test's own."""
import http.server
import os
import random
import resource
import selectors
import shutil
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import binary
from gateway_support import (Gateway, clean_env, free_port, http_origin, recv_exact, service,
                             wait_until, www_service)

LIMIT = 3000
# What the engine derives from LIMIT with the default share of 25%.
RESERVE, CLIENTS, SHARE = 256, 2744, 686
SHARES_LINE = (f"Descriptors for clients: {CLIENTS} of the open files limit of {LIMIT} "
               f"({RESERVE} kept for the services); one client address at most {SHARE} "
               f"(ClientDescriptorShare 25%)")

HOSTILE, OTHER, ASSOCIATOR, BINDER = "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"


def share_refused(address, held):
    return f"Refused: {address} holds {held} descriptors, its share (ClientDescriptorShare) is {SHARE}"


@pytest.fixture(scope="module", autouse=True)
def room_for_the_crowd():
    """This process holds both ends of every tunnel it opens."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 4 * LIMIT:
        pytest.skip(f"the hard open-files limit ({hard}) is too low for the crowd")
    resource.setrlimit(resource.RLIMIT_NOFILE, (4 * LIMIT, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


class Sink:
    """A server outside that takes every connection and keeps it open until
    its client has closed its side."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=1024)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.listener, selectors.EVENT_READ)
        self.held = []
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            for key, _ in self.selector.select(0.2):
                if key.fileobj is self.listener:
                    try:
                        conn, _ = self.listener.accept()
                    except BlockingIOError:
                        continue
                    conn.setblocking(False)
                    self.held.append(conn)
                    self.selector.register(conn, selectors.EVENT_READ)
                    continue
                try:
                    data = key.fileobj.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.selector.unregister(key.fileobj)
                    self.held.remove(key.fileobj)
                    key.fileobj.close()

    def close(self):
        self.running = False
        self.thread.join(5)
        for c in self.held:
            c.close()
        self.listener.close()


class Served(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"served\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class LimitedGateway(Gateway):
    """The engine started with LIMIT descriptors, soft and hard."""

    def command(self):
        return ["prlimit", f"--nofile={LIMIT}:{LIMIT}", *super().command()]


@pytest.fixture(scope="module")
def servers():
    sink = Sink()
    with http_origin(Served) as origin_port:
        yield sink, origin_port
    sink.close()


@pytest.fixture(scope="module")
def gateway(tmp_path_factory, servers):
    if shutil.which("prlimit") is None:
        pytest.skip("needs prlimit")
    home = tmp_path_factory.mktemp("share")
    socks_port, www_port = free_port(), free_port()
    g = LimitedGateway(home, {
        "SOCKS": service("CSOCKSService", "SOCKS", socks_port, SessionTimeout=120),
        "WWW": www_service("WWW", www_port, SessionTimeout=120)})
    g.socks_port, g.www_port = socks_port, www_port
    g.wait("127.0.0.1", socks_port)
    g.wait("127.0.0.1", www_port)
    yield g
    g.stop()


def connect_from(source, port, timeout=10):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def socks4(command, port, address="127.0.0.1"):
    return struct.pack(">BBH", 4, command, port) + socket.inet_aton(address) + b"\x00"


def open_until_refused(source, port, request, granted_reply, reply_length, most=2000):
    """Opens connections from `source` that each send `request`, keeping
    those whose reply starts with `granted_reply`, until one is refused.
    Returns (the kept connections, the refusing reply)."""
    kept = []
    for _ in range(most):
        s = connect_from(source, port)
        s.sendall(request)
        reply = recv_exact(s, reply_length)
        if not reply.startswith(granted_reply):
            s.close()
            return kept, reply
        kept.append(s)
    return kept, None


def curl(args, source):
    r = subprocess.run(["curl", "-s", "-S", "--max-time", "10", "--interface", source,
                        "-o", "-", "-w", "\n%{http_code}", *args],
                       capture_output=True, timeout=30, env=clean_env())
    return r.stdout


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def engine_pid(g):
    """The engine's own process: prlimit, unshare and the shell exec it in
    turn."""
    return g.proc.pid


def test_one_address_gets_its_share_of_tunnels_and_the_others_are_still_served(gateway, servers):
    sink, origin = servers
    events = (gateway.home / "EventLog" / "Application.log").read_text(errors="replace")
    assert SHARES_LINE in events

    tunnels, refusal = open_until_refused(HOSTILE, gateway.socks_port,
                                          socks4(1, sink.port), b"\x00\x5a", 8)
    try:
        # Refused in SOCKS 4's own words, with the bound in the log: a
        # tunnel costs two descriptors, and the client's own connections
        # keep a little of the share for their refusals.
        assert refusal is not None, f"{len(tunnels)} tunnels and no refusal"
        assert refusal[:2] == b"\x00\x5b"
        assert SHARE // 2 - 40 <= len(tunnels) < SHARE // 2, len(tunnels)
        held = 2 * len(tunnels)
        # What the tunnels hold and the refused request's own connection.
        assert gateway.wait_log("SOCKS", share_refused(HOSTILE, held + 1)), \
            gateway.log("SOCKS")[-2000:]
        assert open_descriptors(engine_pid(gateway)) < LIMIT - RESERVE

        # The same client through the WWW proxy: the gateway is busy for it.
        out = curl(["-x", f"http://127.0.0.1:{gateway.www_port}",
                    f"http://127.0.0.1:{origin}/page"], HOSTILE)
        assert out.endswith(b"\n503"), out[-300:]
        assert gateway.wait_log("WWW", share_refused(HOSTILE, held + 1))

        # Another client is served by both.
        out = curl(["--socks5", f"127.0.0.1:{gateway.socks_port}",
                    f"http://127.0.0.1:{origin}/page"], OTHER)
        assert out == b"served\n\n200", out[-300:]
        out = curl(["-x", f"http://127.0.0.1:{gateway.www_port}",
                    f"http://127.0.0.1:{origin}/page"], OTHER)
        assert out == b"served\n\n200", out[-300:]

        # Connections that ask for nothing fill the rest of the share, and
        # those past it are closed at once, unanswered, with one line.
        idle = []
        try:
            for _ in range(SHARE - held + 30):
                idle.append(connect_from(HOSTILE, gateway.socks_port))
            closed = 0
            for s in idle[-30:]:
                s.settimeout(5)
                try:
                    closed += s.recv(1) == b""
                except (ConnectionResetError, socket.timeout):
                    closed += 1
            assert closed == 30
            assert gateway.wait_log(
                "SOCKS", f"Connection from {HOSTILE} closed: it holds {SHARE} descriptors, its "
                         f"share (ClientDescriptorShare) is {SHARE}")
            out = curl(["--socks5", f"127.0.0.1:{gateway.socks_port}",
                        f"http://127.0.0.1:{origin}/page"], OTHER)
            assert out == b"served\n\n200", out[-300:]
        finally:
            for s in idle:
                s.close()
    finally:
        for s in tunnels:
            s.close()
    # The share comes back with the tunnels' end.
    def tunnel_again():
        try:
            with connect_from(HOSTILE, gateway.socks_port) as s:
                s.sendall(socks4(1, sink.port))
                return recv_exact(s, 8)[:2] == b"\x00\x5a"
        except OSError:
            return False
    assert wait_until(tunnel_again, 30, 0.5)


def test_udp_associations_and_binds_of_one_address_are_bounded(gateway, servers):
    sink, origin = servers
    associate = b"\x05\x01\x00" + b"\x05\x03\x00\x01" + socket.inet_aton("0.0.0.0") + b"\x00\x00"
    kept = []
    try:
        # A UDP association's reply follows the method choice "05 00".
        associations, refusal = open_until_refused(ASSOCIATOR, gateway.socks_port, associate,
                                                   b"\x05\x00\x05\x00", 12)
        kept += associations
        assert refusal is not None and refusal[2:4] == b"\x05\x01", refusal
        # Each holds its control connection and at least one datagram socket.
        assert 100 <= len(associations) <= SHARE // 2, len(associations)
        assert gateway.wait_log("SOCKS", f"Refused: {ASSOCIATOR} holds ")

        binds, refusal = open_until_refused(BINDER, gateway.socks_port, socks4(2, 0, "127.0.0.9"),
                                            b"\x00\x5a", 8)
        kept += binds
        assert refusal is not None and refusal[:2] == b"\x00\x5b", refusal
        assert SHARE // 2 - 40 <= len(binds) < SHARE // 2, len(binds)
        assert gateway.wait_log("SOCKS", f"Refused: {BINDER} holds ")

        out = curl(["--socks5", f"127.0.0.1:{gateway.socks_port}",
                    f"http://127.0.0.1:{origin}/page"], OTHER)
        assert out == b"served\n\n200", out[-300:]
    finally:
        for s in kept:
            s.close()


# ---- reverse look-ups ----

CLIENT_COUNT, ROUNDS = 64, 3
NAMED_CLIENT = "127.0.2.7"  # the one client with a name


def client_address(i):
    return f"127.0.2.{i + 1}"


def ptr_name(address):
    return ".".join(reversed(address.split("."))) + ".in-addr.arpa"


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("dnsmasq") is None,
                    reason="needs root and dnsmasq")
def test_clients_that_come_and_go_are_looked_up_once_per_address(tmp_path):
    ns = f"trovshare{os.getpid()}{random.randint(0, 9999)}"
    etc = f"/etc/netns/{ns}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    dnsmasq = gateway = None
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        os.makedirs(etc, exist_ok=True)
        with open(f"{etc}/resolv.conf", "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        with open(f"{etc}/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n")
        query_log = tmp_path / "dnsmasq.log"
        dnsmasq = subprocess.Popen(
            ["ip", "netns", "exec", ns, "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
             "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
             "--port=53", "--user=root", "--pid-file=", "--log-queries",
             f"--log-facility={query_log}",
             f"--ptr-record={ptr_name(NAMED_CLIENT)},named-client.lan.test",
             # The other clients have no name: answered as a real server
             # would (NXDOMAIN), not refused, which a resolver asks again.
             "--local=/in-addr.arpa/"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        assert wait_until(lambda: query_log.exists() and "started" in query_log.read_text(), 10)

        home = tmp_path / "home"
        home.mkdir()
        port = random.randint(20000, 60000)

        class NamespaceGateway(Gateway):
            def command(self):
                return ["ip", "netns", "exec", ns, binary("trovane-engine")]

        gateway = NamespaceGateway(home, {"SOCKS": service("CSOCKSService", "SOCKS", port)})
        # Each client connects and leaves in turn, round after round: its
        # machine goes with its one session every time.
        script = textwrap.dedent(f"""
            import socket, time
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", {port}), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.1)
            for round in range({ROUNDS}):
                for i in range({CLIENT_COUNT}):
                    s = socket.socket()
                    s.bind(("127.0.2.%d" % (i + 1), 0))
                    s.connect(("127.0.0.1", {port}))
                    s.close()
                    time.sleep(0.02)
                time.sleep(1)
            """)
        r = subprocess.run(["ip", "netns", "exec", ns, sys.executable, "-c", script],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        assert wait_until(lambda: gateway.log("SOCKS").count("\tTraffic\t") >=
                          CLIENT_COUNT * ROUNDS, 30)
        time.sleep(2)  # a look-up started by the last connections reaches dnsmasq

        text = query_log.read_text(errors="replace")
        asked = {client_address(i): text.count(f"query[PTR] {ptr_name(client_address(i))} ")
                 for i in range(CLIENT_COUNT)}
        assert sum(asked.values()) >= CLIENT_COUNT // 2, text[-2000:]
        assert max(asked.values()) <= 1, {a: n for a, n in asked.items() if n > 1}
    finally:
        if gateway is not None:
            gateway.stop()
        if dnsmasq is not None and dnsmasq.poll() is None:
            dnsmasq.terminate()
            dnsmasq.wait(timeout=10)
        subprocess.run(["ip", "netns", "delete", ns])
        shutil.rmtree(etc, ignore_errors=True)
