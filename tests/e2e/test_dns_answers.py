"""Names of many addresses, and name sources of any size, as ordinary
clients meet them through the DNS proxy.

The gateway runs in a namespace of its own with dnsmasq on 127.0.0.1:53 as
its resolver; the proxy listens on the private side's address, port 53, so
that the clients of a second namespace (whose resolver configuration names
the gateway) use it as any machine of the private network would: glibc
(getent, python's getaddrinfo), dig, kdig and dnspython. Names below
tc.test come from a small server that answers over UDP with TC set and
over TCP whole, as a zone too large for a datagram does."""
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from conftest import binary
import gateway_support
from gateway_support import netns_name, service, wait_until, www_service

COUNTS = (20, 40, 100, 3000)
GATEWAY_ADDR = "10.57.0.1"
CLIENT_ADDR = "10.57.0.2"
TC_SERVER = "127.0.0.3"
# Answers every name below delay.test with DELAYED_ANSWER after DELAY_S: a
# look-up of a real name that is still pending when a flood comes.
DELAY_SERVER, DELAYED_ANSWER, DELAY_S = "127.0.0.5", "10.57.8.8", 0.6
BLACK_HOLE_PORT = 5399
SOCKS_PORT = 21080
WWW_PORT = 28080
# A UDP mapping of the private side to the gateway's own DNS proxy.
DNS_MAP_PORT = 25353
FLOODERS = ("10.57.0.3", "10.57.0.4")

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("dnsmasq") is None
                                or shutil.which("dig") is None,
                                reason="needs root, dnsmasq and dig")


def addresses_of(count):
    return [f"10.{100 + count % 100}.{i // 250}.{i % 250 + 1}" for i in range(count)]


def run(ns, *args, timeout=30):
    return subprocess.run(["ip", "netns", "exec", ns, *args], capture_output=True, text=True,
                          timeout=timeout)


TC_SERVER_CODE = r'''
import socket, struct, sys, threading
COUNTS = (20, 40, 100, 3000)
# Labels of odd but legal bytes.
ODD_LABELS = {"space.odd.tc.test": b"\x04we b", "high.odd.tc.test": b"\x05caf\xc3\xa9",
              "byte80.odd.tc.test": b"\x03\x80ab"}
def addresses_of(count):
    return [f"10.{100 + count % 100}.{i // 250}.{i % 250 + 1}" for i in range(count)]
def reply(query, whole):
    qid, flags = struct.unpack(">HH", query[:4])
    at = 12
    labels = []
    while query[at]:
        labels.append(query[at + 1:at + 1 + query[at]].decode())
        at += 1 + query[at]
    question = query[12:at + 5]
    name = ".".join(labels).lower()
    if name == "nul.tc.test":
        # A CNAME whose target has a label holding a NUL byte.
        target = b"\x03www\x04bank\x05test\x00\x04evil\x04test\x00"
        records = (b"\xc0\x0c" + struct.pack(">HHIH", 5, 1, 60, len(target)) + target +
                   struct.pack(">H", 0xC000 | (12 + len(question) + 12)) +
                   struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("10.6.6.6"))
        return struct.pack(">HHHHHH", qid, 0x8180, 1, 2, 0, 0) + question + records
    if name.startswith("chain"):
        # A CNAME chain of as many links as the first label says
        # (l1.<name>, l2.<name>, ...), its last name holding an address.
        links = int(name.split(".")[0][5:])
        def link(i):
            return b"\xc0\x0c" if i == 0 else bytes([len(f"l{i}")]) + f"l{i}".encode() + b"\xc0\x0c"
        records = b"".join(link(i) + struct.pack(">HHIH", 5, 1, 60, len(link(i + 1))) + link(i + 1)
                           for i in range(links))
        records += link(links) + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("10.61.0.1")
        return struct.pack(">HHHHHH", qid, 0x8180, 1, links + 1, 0, 0) + question + records
    if name in ODD_LABELS:
        # A CNAME to <odd label>.<name>, which holds an address.
        target = ODD_LABELS[name] + b"\xc0\x0c"
        records = (b"\xc0\x0c" + struct.pack(">HHIH", 5, 1, 60, len(target)) + target +
                   struct.pack(">H", 0xC000 | (12 + len(question) + 12)) +
                   struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("10.6.6.7"))
        return struct.pack(">HHHHHH", qid, 0x8180, 1, 2, 0, 0) + question + records
    count = int(name.split(".")[0][2:]) if name.startswith("tc") else 0
    if count not in COUNTS:
        return struct.pack(">HHHHHH", qid, 0x8183, 1, 0, 0, 0) + question
    if not whole:
        return struct.pack(">HHHHHH", qid, 0x8380, 1, 0, 0, 0) + question
    records = b"".join(b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(a)
                       for a in addresses_of(count))
    return struct.pack(">HHHHHH", qid, 0x8180, 1, count, 0, 0) + question + records
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind((sys.argv[1], 53))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind((sys.argv[1], 53))
tcp.listen(64)
def serve_tcp():
    while True:
        c, _ = tcp.accept()
        try:
            c.settimeout(5)
            while True:
                head = c.recv(2)
                if len(head) < 2:
                    break
                (n,) = struct.unpack(">H", head)
                q = b""
                while len(q) < n:
                    q += c.recv(n - len(q))
                r = reply(q, True)
                c.sendall(struct.pack(">H", len(r)) + r)
        except OSError:
            pass
        c.close()
threading.Thread(target=serve_tcp, daemon=True).start()
print("ready", flush=True)
while True:
    q, peer = udp.recvfrom(4096)
    udp.sendto(reply(q, False), peer)
'''


DELAY_SERVER_CODE = r'''
import socket, struct, sys, threading
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind((sys.argv[1], 53))
answer, delay = socket.inet_aton(sys.argv[2]), float(sys.argv[3])
def reply(query, peer):
    at = 12
    while query[at]:
        at += 1 + query[at]
    question = query[12:at + 5]
    udp.sendto(query[:2] + struct.pack(">HHHHH", 0x8180, 1, 1, 0, 0) + question +
               b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + answer, peer)
print("ready", flush=True)
while True:
    query, peer = udp.recvfrom(4096)
    threading.Timer(delay, reply, (query, peer)).start()
'''


class Network:
    """The gateway's namespace (dnsmasq, the TC server) and the clients'."""

    def __init__(self, tmp):
        tag = random.randint(0, 99999)
        self.gw = netns_name(f"dnsgw{tag}")
        self.client = netns_name(f"dnscl{tag}")
        self.etcs = []
        for ns in (self.gw, self.client):
            subprocess.run(["ip", "netns", "add", ns], check=True)
            subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
            etc = f"/etc/netns/{ns}"
            os.makedirs(etc, exist_ok=True)
            self.etcs.append(etc)
        subprocess.run(["ip", "-n", self.gw, "link", "add", "lan0", "type", "veth", "peer", "name",
                        "lan1", "netns", self.client], check=True)
        subprocess.run(["ip", "-n", self.gw, "addr", "add", f"{GATEWAY_ADDR}/24", "dev", "lan0"],
                       check=True)
        for address in (CLIENT_ADDR, *FLOODERS):
            subprocess.run(["ip", "-n", self.client, "addr", "add", f"{address}/24", "dev",
                            "lan1"], check=True)
        subprocess.run(["ip", "-n", self.gw, "link", "set", "lan0", "up"], check=True)
        subprocess.run(["ip", "-n", self.client, "link", "set", "lan1", "up"], check=True)
        with open(f"/etc/netns/{self.gw}/resolv.conf", "w") as f:
            f.write("nameserver 127.0.0.1\n")
        self.hosts = f"/etc/netns/{self.gw}/hosts"
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
        with open(f"/etc/netns/{self.client}/resolv.conf", "w") as f:
            f.write(f"nameserver {GATEWAY_ADDR}\noptions timeout:5 attempts:1\n")
        with open(f"/etc/netns/{self.client}/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n")
        many = tmp / "many.hosts"
        with open(many, "w") as f:
            for count in COUNTS:
                for a in addresses_of(count):
                    f.write(f"{a} many{count}.lan.test\n")
        self.procs = []
        self.procs.append(subprocess.Popen(
            ["ip", "netns", "exec", self.gw, "dnsmasq", "--keep-in-foreground",
             "--conf-file=/dev/null", "--no-resolv", "--no-hosts", f"--addn-hosts={many}",
             "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--user=root",
             "--pid-file=", "--local=/lan.test/", f"--server=/tc.test/{TC_SERVER}",
             "--address=/fresh.lan.test/10.57.9.9", f"--server=/delay.test/{DELAY_SERVER}",
             # Names whose server never answers (a socket that reads nothing).
             f"--server=/slow.test/127.0.0.1#{BLACK_HOLE_PORT}", "--dns-forward-max=10000"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        script = tmp / "tc_server.py"
        script.write_text(TC_SERVER_CODE)
        self.hole = subprocess.Popen(
            ["ip", "netns", "exec", self.gw, sys.executable, "-c",
             "import socket, time\n"
             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
             f"s.bind(('127.0.0.1', {BLACK_HOLE_PORT}))\n"
             "time.sleep(100000)\n"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(self.hole)
        tc = subprocess.Popen(["ip", "netns", "exec", self.gw, sys.executable, str(script),
                               TC_SERVER], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True)
        self.procs.append(tc)
        assert tc.stdout.readline().strip() == "ready"
        delayed = tmp / "delay_server.py"
        delayed.write_text(DELAY_SERVER_CODE)
        late = subprocess.Popen(["ip", "netns", "exec", self.gw, sys.executable, str(delayed),
                                 DELAY_SERVER, DELAYED_ANSWER, str(DELAY_S)],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(late)
        assert late.stdout.readline().strip() == "ready"
        if not wait_until(lambda: "10.57.9.9" in run(self.gw, "dig", "@127.0.0.1", "+short",
                                                     "+time=1", "+tries=1",
                                                     "a.fresh.lan.test").stdout, 10, 0.1):
            self.close()
            pytest.fail("dnsmasq did not answer")

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                p.wait(timeout=10)
        for ns in (self.gw, self.client):
            subprocess.run(["ip", "netns", "delete", ns])
        for etc in self.etcs:
            shutil.rmtree(etc, ignore_errors=True)


class DNSGateway(gateway_support.Gateway):
    def __init__(self, net, home):
        self.net = net
        super().__init__(home, {
            "DNS Service": service("CDNSService", "DNS Service", 53, address=GATEWAY_ADDR,
                                   AllowAutodial=0),
            "SOCKS Service": service("CSOCKSService", "SOCKS Service", SOCKS_PORT,
                                     address=GATEWAY_ADDR, AllowAutodial=0),
            "WWW Service": www_service("WWW Service", WWW_PORT, address=GATEWAY_ADDR,
                                       AllowAutodial=0),
            "DNS Mapping": service("CUDPMappingService", "DNS Mapping", DNS_MAP_PORT,
                                   address=GATEWAY_ADDR, AllowAutodial=0,
                                   Mappings={"AllowDefault": 1, "Host": GATEWAY_ADDR,
                                             "Port": 53})})
        if not wait_until(lambda: "status:" in run(net.client, "dig", f"@{GATEWAY_ADDR}",
                                                   "+time=1", "+tries=1", "trovane").stdout
                          or not self.running(), 30, 0.1) or not self.running():
            self.fail("the DNS proxy did not answer")

    def command(self):
        return ["ip", "netns", "exec", self.net.gw, binary("trovane-engine")]


@pytest.fixture(scope="module")
def net(tmp_path_factory):
    n = Network(tmp_path_factory.mktemp("dnsnet"))
    yield n
    n.close()


@pytest.fixture(scope="module")
def gateway(net, tmp_path_factory):
    g = DNSGateway(net, tmp_path_factory.mktemp("home"))
    yield g
    g.stop()


def getent(net, name):
    r = run(net.client, "getent", "ahostsv4", name)
    return {line.split()[0] for line in r.stdout.splitlines() if line.strip()}


def getaddrinfo(net, name):
    code = ("import socket\n"
            f"found = socket.getaddrinfo({name!r}, 80, socket.AF_INET, socket.SOCK_STREAM)\n"
            "print(' '.join(sorted({i[4][0] for i in found})))\n")
    r = run(net.client, sys.executable, "-c", code)
    assert r.returncode == 0, r.stderr
    return set(r.stdout.split())


def dig(net, name, *args):
    r = run(net.client, "dig", "+short", "+time=5", "+tries=1", *args, name)
    return {line for line in r.stdout.split() if line[0].isdigit()}


def kdig(net, name):
    r = run(net.client, "kdig", f"@{GATEWAY_ADDR}", "+short", "+time=5", "+retry=0", name)
    return {line for line in r.stdout.split() if line[:1].isdigit()}


def dnspython(net, name):
    code = ("import dns.resolver\n"
            "r = dns.resolver.Resolver()\n"
            "r.lifetime = 10\n"
            f"print(' '.join(a.address for a in r.resolve({name!r}, 'A')))\n")
    r = run(net.client, sys.executable, "-c", code)
    assert r.returncode == 0, r.stderr
    return set(r.stdout.split())


CLIENTS = {"getent": getent, "getaddrinfo": getaddrinfo, "dig": dig,
           "dig +noedns": lambda net, name: dig(net, name, "+noedns"),
           "kdig": kdig, "dnspython": dnspython}


@pytest.mark.parametrize("count", COUNTS)
@pytest.mark.parametrize("source", ["lan.test", "tc.test"])
@pytest.mark.parametrize("client", sorted(CLIENTS))
def test_a_name_of_many_addresses_is_usable_by_every_client(net, gateway, count, source, client):
    """Every client gets a usable answer: some of the name's own addresses
    (the whole set when it fits), never a failure."""
    if client == "kdig" and shutil.which("kdig") is None:
        pytest.skip("kdig is not installed")
    if client == "dnspython":
        pytest.importorskip("dns.resolver")
    name = f"many{count}.lan.test" if source == "lan.test" else f"tc{count}.tc.test"
    want = set(addresses_of(count))
    # The first asking looks the name up, the second finds it in the cache.
    for _ in range(2):
        got = CLIENTS[client](net, name)
        assert got, f"{client} got no address of {name}"
        assert got <= want, got - want
        if count == 20:
            assert got == want


def test_a_cname_to_a_name_whose_label_holds_a_nul_is_refused(net, gateway):
    """An upstream answer naming www.bank.test\\0.evil.test must not reach
    a client as www.bank.test: the look-up fails instead."""
    out = run(net.client, "dig", "+time=5", "+tries=1", "nul.tc.test").stdout
    assert "status: SERVFAIL" in out and "bank" not in out.lower(), out


@pytest.mark.parametrize("question", ["fresh\\.lan.test", "a\\.fresh.lan.test",
                                      "a.fresh\\000.lan.test"])
def test_a_question_whose_label_holds_a_dot_or_nul_is_not_answered_for_another_name(
        net, gateway, question):
    """Its labels joined with dots would read as a.fresh.lan.test, which
    exists: the client is told the proxy could not ask, not given that
    name's address."""
    out = run(net.client, "dig", f"@{GATEWAY_ADDR}", "+time=5", "+tries=1", question).stdout
    assert "status: SERVFAIL" in out and "10.57.9.9" not in out, out


@pytest.mark.parametrize("links,status", [(16, "NOERROR"), (17, "SERVFAIL"), (30, "SERVFAIL")])
def test_a_cname_chain_longer_than_sixteen_links_is_a_server_failure(net, gateway, links, status):
    """A chain of 16 links is followed to its address; a longer one, which
    the proxy does not follow, is a failure, not an empty answer telling
    the client that the name holds no address."""
    out = run(net.client, "dig", "+time=5", "+tries=1", f"chain{links}.tc.test").stdout
    assert f"status: {status}" in out, out
    assert ("10.61.0.1" in out) == (status == "NOERROR"), out


@pytest.mark.parametrize("name", ["space.odd.tc.test", "high.odd.tc.test", "byte80.odd.tc.test"])
def test_a_cname_to_a_label_of_odd_bytes_is_a_server_failure(net, gateway, name):
    """An upstream answer leading to a label that holds a space or bytes
    of 0x80 and more: the name asked for exists, so the client is told of
    a failure (SERVFAIL), never that the name does not exist (NXDOMAIN)."""
    for _ in range(2):  # the second asking meets whatever the first left behind
        out = run(net.client, "dig", "+time=5", "+tries=1", name).stdout
        assert "status: SERVFAIL" in out, out
        assert "10.6.6.7" not in out, out


def test_a_changed_hosts_line_is_answered_at_once_not_an_hour_later(net, gateway):
    """A name of the hosts file, answered (and cached) from its old line,
    is answered from its new line as soon as the gateway has read the
    changed file: the name cache keeps nothing from before the change."""
    original = open(net.hosts).read()
    name = "moved.hosts.test"
    try:
        for address in ("10.57.20.1", "10.57.20.122"):
            # Written in place: the namespace's /etc/hosts is a bind mount
            # of this very file.
            with open(net.hosts, "r+") as f:
                f.truncate(0)
                f.write(original + f"{address} {name}\n")
            assert wait_until(lambda: dig(net, name, f"@{GATEWAY_ADDR}") == {address}, 10, 0.2), \
                f"{name} is not answered with {address}: {dig(net, name, f'@{GATEWAY_ADDR}')}"
            # Asked again, from the cache: still the file's present line.
            assert dig(net, name, f"@{GATEWAY_ADDR}") == {address}
    finally:
        with open(net.hosts, "r+") as f:
            f.truncate(0)
            f.write(original)


QUERY_CODE = r'''
import socket, struct, sys, time
def query(qid, name):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + labels + b"\0\0\1\0\1"
def answer_address(reply):
    """The first A record's address, or None (the question is skipped)."""
    (count,) = struct.unpack(">H", reply[6:8])
    at = 12
    while reply[at]:
        at += 1 + reply[at]
    at += 5
    for _ in range(count):
        at += 2 if reply[at] & 0xC0 else 0
        rtype, _, _, length = struct.unpack(">HHIH", reply[at:at + 10])
        at += 10
        if rtype == 1:
            return socket.inet_ntoa(reply[at:at + 4])
        at += length
    return None
'''


def test_a_hosts_file_of_200000_lines_costs_a_look_up_nothing(net, gateway):
    """A blocklist-sized /etc/hosts, read once: a name it holds is answered
    as fast as from a file of two lines, and 600 of its names asked at once
    are all answered."""
    original = open(net.hosts).read()
    lines = 200000
    try:
        # Written in place: the namespace's /etc/hosts is a bind mount of
        # this very file.
        with open(net.hosts, "r+") as f:
            f.truncate(0)
            f.write(original)
            for i in range(lines):
                f.write(f"10.58.{i // 62500}.{i % 250 + 1} blocked{i}.ads.test\n")
        last = f"blocked{lines - 1}.ads.test"
        assert wait_until(lambda: dig(net, last, f"@{GATEWAY_ADDR}"), 20, 0.2), \
            "the new hosts file was never read"
        code = QUERY_CODE + f"""
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
names = [f"blocked{{i * 331 % {lines}}}.ads.test" for i in range(600)]
started = time.monotonic()
s.sendto(query(1, "blocked77.ads.test"), ("{GATEWAY_ADDR}", 53))
one = answer_address(s.recv(4096))
single = time.monotonic() - started
for qid, name in enumerate(names):
    s.sendto(query(qid + 2, name), ("{GATEWAY_ADDR}", 53))
answered = 0
try:
    while answered < len(names):
        if answer_address(s.recv(4096)) is not None:
            answered += 1
except socket.timeout:
    pass
print(one, single, answered)
"""
        r = run(net.client, sys.executable, "-c", code)
        assert r.returncode == 0, r.stderr
        one, single, answered = r.stdout.split()
        assert one == "10.58.0.78"
        # A reading per look-up took 60 ms and more.
        assert float(single) < 0.05, single
        assert int(answered) == 600
    finally:
        with open(net.hosts, "r+") as f:
            f.truncate(0)
            f.write(original)


def test_pending_look_ups_ask_from_ports_of_their_own(net, gateway):
    """Several look-ups pending at once: each asks from a socket, and a
    port, of its own."""
    code = QUERY_CODE + f"""
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(8):
    s.sendto(query(i, f"p{{i}}.{{time.time()}}.slow.test"), ("{GATEWAY_ADDR}", 53))
"""
    assert run(net.client, sys.executable, "-c", code).returncode == 0

    def ports():
        out = run(net.gw, "ss", "-uanpH").stdout
        return {line.split()[3].rsplit(":", 1)[1] for line in out.splitlines()
                if "trovane" in line and line.split()[4] == "127.0.0.1:53"}
    assert wait_until(lambda: len(ports()) >= 8, 5, 0.05), ports()


def test_a_forged_flood_of_never_answered_names_delays_no_real_query(net, gateway):
    """200 never-answered names a second sent with the client's own address
    (as a forger would): that client's real queries are all answered, at
    once, meanwhile."""
    code = QUERY_CODE + f"""
import threading
def flood():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    start = time.monotonic()
    for i in range(1000):
        s.sendto(query(i, f"f{{i}}.{{start}}.slow.test"), ("{GATEWAY_ADDR}", 53))
        time.sleep(max(0, start + (i + 1) / 200 - time.monotonic()))
flooder = threading.Thread(target=flood)
flooder.start()
time.sleep(1)
good = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
good.settimeout(2)
fast = slow = 0
i = 0
while flooder.is_alive():
    i += 1
    started = time.monotonic()
    good.sendto(query(i, f"g{{i}}.{{time.time()}}.fresh.lan.test"), ("{GATEWAY_ADDR}", 53))
    try:
        ok = answer_address(good.recv(4096)) == "10.57.9.9" and time.monotonic() - started < 0.5
    except socket.timeout:
        ok = False
    fast, slow = fast + ok, slow + (not ok)
    time.sleep(0.1)
flooder.join()
print(fast, slow)
"""
    r = run(net.client, sys.executable, "-c", code, timeout=60)
    assert r.returncode == 0, r.stderr
    fast, slow = map(int, r.stdout.split())
    assert fast + slow >= 20
    assert slow == 0, f"{slow} of {fast + slow} real queries failed or took 500 ms"


def engine_lookup_sockets(net):
    out = run(net.gw, "ss", "-uanpH").stdout
    return sum(1 for line in out.splitlines()
               if "trovane" in line and line.split()[4] == "127.0.0.1:53")


def test_two_addresses_flooding_socks_look_ups_leave_others_their_names(net, gateway):
    """Two client addresses hold hundreds of SOCKS 5 connections each to
    names whose server never answers: the resolver holds no more than
    their bound for each, and another client's fresh names are answered
    meanwhile, through the DNS proxy and through SOCKS alike."""
    # What earlier floods left pending ends within its budget first.
    assert wait_until(lambda: engine_lookup_sockets(net) == 0, 10, 0.1)
    per_flooder = 150
    code = QUERY_CODE + f"""
import threading
held = []
def open_many(source):
    for i in range(per_flooder):
        c = socket.create_connection(("{GATEWAY_ADDR}", {SOCKS_PORT}), timeout=5,
                                     source_address=(source, 0))
        c.sendall(b"\\x05\\x01\\x00")
        c.recv(2)
        name = f"s{{i}}.{{source}}.{{time.time()}}.slow.test".encode()
        c.sendall(b"\\x05\\x01\\x00\\x03" + bytes([len(name)]) + name + b"\\x00\\x50")
        held.append(c)
per_flooder = {per_flooder}
threads = [threading.Thread(target=open_many, args=(a,)) for a in {FLOODERS!r}]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("held", flush=True)
time.sleep(8)
"""
    flood = subprocess.Popen(["ip", "netns", "exec", net.client, sys.executable, "-c", code],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert flood.stdout.readline().strip() == "held", flood.stderr.read()
        most = 0
        for i in range(10):
            most = max(most, engine_lookup_sockets(net))
            assert dig(net, f"d{i}.{time.time()}.fresh.lan.test", f"@{GATEWAY_ADDR}") == \
                {"10.57.9.9"}
        # Each flooder's bound, with room for the fresh names' own and for
        # the few that one pass of the resolver begins before it ends those
        # they evicted (without a bound: 300).
        assert most <= 2 * 64 + 24, most
    finally:
        flood.kill()
        flood.wait(timeout=10)


RELAY_CODE = QUERY_CODE + r'''
def relayed(how, source, gateway, map_port, socks_port):
    """A socket of `source` whose queries reach the gateway's own DNS proxy
    through one of its relays: send(query), recv() -> reply, and the
    sockets to keep open."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    if how == "udp-mapping":
        return (lambda q: s.sendto(q, (gateway, map_port))), (lambda: s.recv(4096)), [s]
    control = socket.create_connection((gateway, socks_port), timeout=5,
                                       source_address=(source, 0))
    control.sendall(b"\x05\x01\x00")
    assert control.recv(2) == b"\x05\x00"
    control.sendall(b"\x05\x03\x00\x01" + socket.inet_aton(source) +
                    struct.pack(">H", s.getsockname()[1]))
    granted = b""
    while len(granted) < 10:
        granted += control.recv(10 - len(granted))
    assert granted[:2] == b"\x05\x00", granted
    relay = (gateway, struct.unpack(">H", granted[8:10])[0])
    head = b"\x00\x00\x00\x01" + socket.inet_aton(gateway) + struct.pack(">H", 53)
    return (lambda q: s.sendto(head + q, relay)), (lambda: s.recv(4096)[10:]), [s, control]
'''


# How the flood reaches the gateway's own DNS proxy. A SOCKS 5 association
# hears none of its answers (its relay takes nothing from the gateway
# itself), but its look-ups are made all the same.
@pytest.mark.parametrize("how", ["udp-mapping", "socks5-udp"])
def test_a_relayed_flood_of_never_answered_names_fails_no_other_clients_names(net, gateway, how):
    """Two clients reach the gateway's own DNS proxy through its relays (a
    UDP mapping to it, a SOCKS 5 UDP association), so the proxy hears both
    from the gateway's own address. One floods it with names that are
    never answered; the other's names, which take their server 0.6 s, are
    all answered meanwhile: each client's look-ups are bounded apart, as
    if they had come straight, and the log names each client, not the
    relay."""
    assert wait_until(lambda: engine_lookup_sockets(net) == 0, 10, 0.1)
    tag = f"{how}-{int(time.time())}"
    code = RELAY_CODE + f"""
import threading
args = ({GATEWAY_ADDR!r}, {DNS_MAP_PORT}, {SOCKS_PORT})
flood_send, _, flooding = relayed({how!r}, {FLOODERS[0]!r}, *args)
send, recv, own = relayed("udp-mapping", {CLIENT_ADDR!r}, *args)
own[0].settimeout(3)
def flood():
    start = time.monotonic()
    for i in range(2000):
        flood_send(query(i, f"f{{i}}.{tag}.slow.test"))
        time.sleep(max(0, start + (i + 1) / 400 - time.monotonic()))
flooder = threading.Thread(target=flood)
flooder.start()
time.sleep(0.5)
answered = failed = 0
i = 0
while flooder.is_alive():
    i += 1
    send(query(i, f"v{{i}}.{tag}.delay.test"))
    try:
        while True:
            reply = recv()
            if struct.unpack(">H", reply[:2])[0] == i:
                break
        good = answer_address(reply) == {DELAYED_ANSWER!r}
    except socket.timeout:
        good = False
    answered, failed = answered + good, failed + (not good)
flooder.join()
print(answered, failed)
"""
    r = run(net.client, sys.executable, "-c", code, timeout=60)
    assert r.returncode == 0, r.stderr
    answered, failed = map(int, r.stdout.split())
    assert answered + failed >= 5
    assert failed == 0, f"{failed} of {answered + failed} names of the other client failed"
    # Each query's line names its own first client, never the relay's
    # address the proxy heard it from.
    def lines():
        return [line for line in gateway.log("DNS Service").splitlines() if f".{tag}." in line]
    for client, names in ((CLIENT_ADDR, ".delay.test"), (FLOODERS[0], ".slow.test")):
        assert wait_until(lambda: any(f"\t{client}\t" in line and names in line
                                      for line in lines()), 10), (client, lines()[-5:])
    assert not [line for line in lines() if f"\t{GATEWAY_ADDR}\t" in line], lines()[-5:]


@pytest.mark.parametrize("how", ["socks5h", "www"])
def test_a_never_answered_name_fails_within_the_look_up_budget(net, gateway, how):
    """Through SOCKS 5 with the name left to the proxy, and through the WWW
    proxy, a name whose server never answers fails in about 3.5 s, as the
    README says, not a multiple of it."""
    name = f"n{time.time()}.slow.test"
    proxy = (f"socks5h://{GATEWAY_ADDR}:{SOCKS_PORT}" if how == "socks5h"
             else f"http://{GATEWAY_ADDR}:{WWW_PORT}")
    started = time.monotonic()
    r = run(net.client, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
            "20", "-x", proxy, f"http://{name}/")
    took = time.monotonic() - started
    assert r.stdout != "200"
    assert 3.0 <= took < 5.0, took
