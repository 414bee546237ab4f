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
from gateway_support import netns_name, service, wait_until

COUNTS = (20, 40, 100, 3000)
GATEWAY_ADDR = "10.57.0.1"
CLIENT_ADDR = "10.57.0.2"
TC_SERVER = "127.0.0.3"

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
        subprocess.run(["ip", "-n", self.client, "addr", "add", f"{CLIENT_ADDR}/24", "dev", "lan1"],
                       check=True)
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
             "--address=/fresh.lan.test/10.57.9.9"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        script = tmp / "tc_server.py"
        script.write_text(TC_SERVER_CODE)
        tc = subprocess.Popen(["ip", "netns", "exec", self.gw, sys.executable, str(script),
                               TC_SERVER], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True)
        self.procs.append(tc)
        assert tc.stdout.readline().strip() == "ready"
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
        super().__init__(home, {"DNS Service": service("CDNSService", "DNS Service", 53,
                                                       address=GATEWAY_ADDR, AllowAutodial=0)})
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
    assert "bank" not in out.lower() or "status: NOERROR" not in out, out
