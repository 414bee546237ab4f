"""Datagrams that forge a victim's source address spend that address's
look-ups in flight at the DNS proxy: names whose server never answers,
sent with the victim's address, make the oldest of those fail. They never
spend the look-ups of the victim's own connections: a SOCKS 5 connect to a
name whose server takes a second to answer still gets through. The forger
here is a socket bound to the victim's loopback address on another port:
the gateway sees exactly what a forged source would give it."""
import random
import subprocess

import pytest

import gateway_support
from conftest import binary
from gateway_support import service, wait_until
from test_dns_proxy import BLACK_HOLE_PORT, gateway, netns_run, ns  # noqa: F401

VICTIM, BYSTANDER = "127.0.0.3", "127.0.0.4"
ASKED = 8
SINK_PORT = 18080


def victims_answers(ns, gateway, victim, forged, socks=0):
    """How many of ASKED names the upstream answers after a second come
    back with their address to `victim`, while a flood of never-answered
    names comes from `forged` (none: no flood)."""
    code = f"""
import socket, struct, threading, time
def query(qid, name):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + labels + b"\\0\\0\\1\\0\\1"
hole = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
hole.bind(("127.0.0.1", {BLACK_HOLE_PORT}))
def answer_late(data, peer):
    time.sleep(1.0)
    end = 12
    while data[end]:
        end += data[end] + 1
    question = data[12:end + 5]
    reply = (data[:2] + struct.pack(">HHHHH", 0x8180, 1, 1, 0, 0) + question
             + struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + bytes([10, 7, 7, 7]))
    hole.sendto(reply, peer)
def serve():
    while True:
        data, peer = hole.recvfrom(4096)
        # The victim's names answer late; the forger's never.
        if data[13:14] == b"v":
            threading.Thread(target=answer_late, args=(data, peer), daemon=True).start()
threading.Thread(target=serve, daemon=True).start()
stop = threading.Event()
def flood():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("{forged}", 0))
    start = time.monotonic()
    i = 0
    while not stop.is_set():
        s.sendto(query(i & 0xFFFF, f"f{{i}}.{{int(start)}}.slow.test"), ("127.0.0.1", {gateway.port}))
        i += 1
        time.sleep(max(0, start + i / 100 - time.monotonic()))
if "{forged}":
    threading.Thread(target=flood, daemon=True).start()
    time.sleep(1)
good = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
good.bind(("{victim}", 0))
good.settimeout(4)
answered = failed = 0
for i in range(1, {ASKED} + 1):
    if {socks}:
        c = socket.socket()
        c.bind(("{victim}", 0))
        c.settimeout(6)
        c.connect(("127.0.0.1", {socks}))
        name = f"v{{i}}.{{int(time.time() * 1000)}}.slow.test"
        c.sendall(b"\\x05\\x01\\x00\\x05\\x01\\x00\\x03" + bytes([len(name)]) + name.encode()
                  + struct.pack(">H", {SINK_PORT}))
        try:
            reply = c.recv(2) and c.recv(10)
            answered += reply[:2] == b"\\x05\\x00"
            failed += len(reply) >= 2 and reply[1] != 0
        except OSError:
            pass
        c.close()
        continue
    good.sendto(query(i, f"v{{i}}.{{int(time.time() * 1000)}}.slow.test"), ("127.0.0.1", {gateway.port}))
    try:
        while True:
            reply = good.recv(4096)
            if struct.unpack(">H", reply[:2])[0] == i:
                break
        answered += bytes([10, 7, 7, 7]) in reply
        failed += (reply[3] & 0xF) == 2
    except socket.timeout:
        pass
stop.set()
print(answered, failed)
"""
    out = netns_run(ns.name, "python3", "-c", code, timeout=90)
    assert out.returncode == 0, out.stderr
    answered, failed = map(int, out.stdout.split())
    return answered, failed


class DNSAndSocksGateway(gateway_support.Gateway):
    """The gateway inside the namespace with its DNS proxy and a SOCKS
    service, both on 127.0.0.1."""

    def __init__(self, ns, home):
        self.ns, self.port, self.socks = ns, random.randint(20000, 40000), random.randint(40001, 60000)
        super().__init__(home, {
            "DNS Service": service("CDNSService", "DNS Service", self.port, AllowAutodial=0),
            "SOCKS": service("CSOCKSService", "SOCKS", self.socks, SessionTimeout=120)})
        if not wait_until(lambda: "status:" in ns.dig(self.port, "TROVANE") or not self.running(),
                          30, 0.1) or not self.running():
            self.fail("the DNS proxy did not answer")

    def command(self):
        return ["ip", "netns", "exec", self.ns.name, binary("trovane-engine")]


@pytest.fixture(scope="module")
def far_sink(ns):
    """A listener at 10.7.7.7 in a second namespace, behind a veth pair
    whose near end (10.7.7.1) is the gateway's."""
    far = ns.name + "f"
    subprocess.run(["ip", "netns", "add", far], check=True)
    try:
        subprocess.run(["ip", "-n", ns.name, "link", "add", "tv0", "type", "veth", "peer", "name",
                        "tv1", "netns", far], check=True)
        for name, dev, address in ((ns.name, "tv0", "10.7.7.1/24"), (far, "tv1", "10.7.7.7/24")):
            subprocess.run(["ip", "-n", name, "addr", "add", address, "dev", dev], check=True)
            subprocess.run(["ip", "-n", name, "link", "set", dev, "up"], check=True)
        listener = subprocess.Popen(
            ["ip", "netns", "exec", far, "python3", "-c",
             "import socket\ns = socket.socket()\ns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
             f"s.bind(('10.7.7.7', {SINK_PORT}))\ns.listen(128)\nkept = []\n"
             "while True:\n    kept.append(s.accept()[0])"])
        yield
        listener.kill()
        listener.wait()
    finally:
        subprocess.run(["ip", "netns", "delete", far])


@pytest.fixture(scope="module")
def socks_gateway(ns, far_sink, tmp_path_factory):
    g = DNSAndSocksGateway(ns, tmp_path_factory.mktemp("socks-home"))
    yield g
    g.stop()


def test_forged_never_answered_names_leave_the_victims_socks_connects_to_names(ns, socks_gateway):
    """The same forged flood to the DNS proxy makes none of the victim's
    SOCKS 5 connects to slowly answered names fail."""
    alone = victims_answers(ns, socks_gateway, BYSTANDER, "", socks_gateway.socks)
    assert alone == (ASKED, 0), f"without a flood: {alone}"
    answered, failed = victims_answers(ns, socks_gateway, VICTIM, VICTIM, socks_gateway.socks)
    assert answered == ASKED, (f"under a flood of DNS datagrams forged with its address the "
                               f"victim got {answered} of {ASKED} SOCKS connects, {failed} refused")
