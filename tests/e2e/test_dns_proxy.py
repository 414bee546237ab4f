"""The DNS proxy as the private network meets it: dig and kdig ask the
gateway, which takes what no local source knows to the system's resolver.
That resolver is a dnsmasq in a network namespace of the test's own: the
gateway runs there too, with a resolver configuration naming it, so no
query leaves the namespace. Raw queries from dnspython show what the tools
cannot send (short messages, looping compression pointers)."""
import os
import random
import shutil
import subprocess
import sys
import time

import pytest

from conftest import binary
import gateway_support
from gateway_support import clean_env, service, wait_until

BLACK_HOLE_PORT = 5399
HOST_RECORDS = {"web.lan.test": "10.9.0.1", "other.lan.test": "10.9.0.2",
                "far.lan.test": "10.9.0.3"}

# Names of several addresses; one shares web.lan.test's.
MULTI_RECORDS = {"multi.lan.test": ("10.9.0.21", "10.9.0.22"),
                 "share.lan.test": ("10.9.0.1", "10.9.0.23")}
# Names of many addresses: more than a reply of full owner names holds,
# and (forty) more than 512 bytes hold at all.
MANY_RECORDS = {f"many{n}.lan.test": tuple(f"10.{n}.1.{i}" for i in range(1, n + 1))
                for n in (20, 40)}

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("dnsmasq") is None
                                or shutil.which("dig") is None,
                                reason="needs root, dnsmasq and dig")


def netns_run(ns, *args, **kwargs):
    return subprocess.run(["ip", "netns", "exec", ns, *args], capture_output=True, text=True,
                          timeout=kwargs.pop("timeout", 20), **kwargs)


class Namespace:
    """A network namespace with loopback up, dnsmasq on 127.0.0.1:53 and the
    resolver configuration that names it."""

    def __init__(self, tmp):
        self.name = f"trovdns{os.getpid()}{random.randint(0, 9999)}"
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True)
        self.etc = f"/etc/netns/{self.name}"
        os.makedirs(self.etc, exist_ok=True)
        # The resolver's own time-outs are the system's defaults (5 s, two
        # tries): a name whose server never answers takes a look-up as long
        # as it would on a real network.
        with open(f"{self.etc}/resolv.conf", "w") as f:
            f.write("nameserver 127.0.0.1\n")
        # The look-up sees only localhost in the hosts file, never the host's.
        with open(f"{self.etc}/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n")
        self.query_log = tmp / "dnsmasq.log"
        args = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53",
                "--user=root", "--pid-file=", "--local=/lan.test/", "--log-queries",
                f"--log-facility={self.query_log}",
                "--cname=alias2.lan.test,alias.lan.test", "--cname=alias.lan.test,web.lan.test",
                "--cname=hop2.lan.test,hop1.lan.test", "--cname=hop1.lan.test,far.lan.test",
                "--txt-record=noaddr.lan.test,no address here",
                # Names whose server never answers (a socket that reads nothing),
                # as many at once as a flood asks for: dnsmasq's own limit on
                # queries in flight would answer them REFUSED at once.
                f"--server=/slow.test/127.0.0.1#{BLACK_HOLE_PORT}", "--dns-forward-max=10000"]
        args += [f"--host-record={n},{a}" for n, a in HOST_RECORDS.items()]
        args += [f"--host-record={n},{a}" for records in (MULTI_RECORDS, MANY_RECORDS)
                 for n, addresses in records.items() for a in addresses]
        # Every name below fresh.lan.test answers: names no cache has seen.
        args += ["--address=/fresh.lan.test/10.9.9.9", "--cname=chain1.lan.test,chain2.lan.test",
                 "--cname=chain2.lan.test,chain3.lan.test", "--cname=chain3.lan.test,far.lan.test"]
        self.dnsmasq = subprocess.Popen(["ip", "netns", "exec", self.name, *args],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while "10.9.0.1" not in self.dig(53, "web.lan.test", "+short"):
            if time.monotonic() > deadline or self.dnsmasq.poll() is not None:
                self.close()
                pytest.fail("dnsmasq did not answer")
            time.sleep(0.05)

    def dig(self, port, *args):
        r = netns_run(self.name, "dig", "@127.0.0.1", "-p", str(port), "+time=2", "+tries=1",
                      *args)
        return r.stdout

    def upstream_queries(self, name):
        text = self.query_log.read_text(errors="replace") if self.query_log.exists() else ""
        return sum(1 for line in text.splitlines() if f"query[A] {name} " in line)

    def close(self):
        if self.dnsmasq.poll() is None:
            self.dnsmasq.terminate()
            self.dnsmasq.wait(timeout=10)
        subprocess.run(["ip", "netns", "delete", self.name])
        shutil.rmtree(self.etc, ignore_errors=True)


class DNSGateway(gateway_support.Gateway):
    """The gateway inside the namespace, its DNS proxy on 127.0.0.1:`port`;
    started once the proxy answers."""

    def __init__(self, ns, home, port):
        self.ns, self.port = ns, port
        super().__init__(home, {"DNS Service": service("CDNSService", "DNS Service", port,
                                                       AllowAutodial=0)})
        if not wait_until(lambda: "status:" in ns.dig(port, "TROVANE") or not self.running(),
                          30, 0.1) or not self.running():
            self.fail("the DNS proxy did not answer")

    def command(self):
        return ["ip", "netns", "exec", self.ns.name, binary("trovane-engine")]

    def log(self):
        return super().log("DNS Service")

    def wait_log(self, text, timeout=10):
        return super().wait_log("DNS Service", text, timeout)


@pytest.fixture(scope="module")
def ns(tmp_path_factory):
    n = Namespace(tmp_path_factory.mktemp("dnsmasq"))
    yield n
    n.close()


@pytest.fixture(scope="module")
def gateway(ns, tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    g = DNSGateway(ns, home, random.randint(20000, 60000))
    yield g
    g.stop()


def answer_of(text):
    """The status and the answer section's records of dig's output."""
    status = text.split("status: ", 1)[1].split(",", 1)[0] if "status: " in text else None
    records, section = [], False
    for line in text.splitlines():
        if line.startswith(";; ANSWER SECTION"):
            section = True
        elif section and not line.strip():
            section = False
        elif section:
            fields = line.split()
            records.append((fields[0].rstrip(".").lower(), fields[3], fields[4].rstrip(".")))
    return status, records


@pytest.mark.parametrize("edns", ["+edns", "+noedns"])
def test_an_address_is_answered_with_and_without_edns(ns, gateway, edns):
    out = ns.dig(gateway.port, edns, "web.lan.test", "A")
    assert answer_of(out) == ("NOERROR", [("web.lan.test", "A", "10.9.0.1")]), out
    assert "WARNING" not in out and "Warning" not in out, out
    assert ";; flags: qr aa rd ra;" in out, out


def test_kdig_reads_the_reply(ns, gateway):
    if shutil.which("kdig") is None:
        pytest.skip("kdig is not installed")
    r = netns_run(ns.name, "kdig", "@127.0.0.1", "-p", str(gateway.port), "+time=2", "+retry=0",
                  "other.lan.test", "A")
    assert "NOERROR" in r.stdout and "10.9.0.2" in r.stdout, r.stdout + r.stderr
    assert "malformed" not in (r.stdout + r.stderr).lower()


@pytest.mark.parametrize("name, chain, address", [
    ("alias2.lan.test", ["alias2.lan.test", "alias.lan.test", "web.lan.test"], "10.9.0.1"),
    ("chain1.lan.test", ["chain1.lan.test", "chain2.lan.test", "chain3.lan.test",
                         "far.lan.test"], "10.9.0.3"),
])
def test_an_alias_chain_is_answered_the_same_twice_and_asked_upstream_once(ns, gateway, name,
                                                                          chain, address):
    want = [(a, "CNAME", b) for a, b in zip(chain, chain[1:])] + [(chain[-1], "A", address)]
    status, records = answer_of(ns.dig(gateway.port, name))
    assert status == "NOERROR" and records == want, records
    before = ns.upstream_queries(name)
    assert before >= 1
    # Asked again, the cache answers, with the same CNAMEs and address, and
    # the resolver hears nothing more.
    for _ in range(2):
        status, records = answer_of(ns.dig(gateway.port, name))
        assert status == "NOERROR" and records == want, records
    assert ns.upstream_queries(name) == before


def dnspython_answer(ns, port, name):
    """dnspython's reading of the gateway's reply to a plain query (no EDNS,
    no retry over TCP): its flags, and the A record addresses."""
    code = ("import dns.message, dns.query, dns.flags, sys\n"
            f"q = dns.message.make_query({name!r}, 'A')\n"
            f"r = dns.query.udp(q, '127.0.0.1', port={port}, timeout=3, ignore_trailing=False)\n"
            "addresses = [i.address for rr in r.answer if rr.rdtype == 1 for i in rr]\n"
            "print(dns.flags.to_text(r.flags)); print(' '.join(addresses))\n")
    r = netns_run(ns.name, sys.executable, "-c", code)
    assert r.returncode == 0, r.stderr
    flags, addresses = (r.stdout.splitlines() + ["", ""])[:2]
    return flags.split(), addresses.split()


@pytest.mark.parametrize("count", [20, 40])
def test_a_name_of_many_addresses_keeps_all_that_fit_without_truncation(ns, gateway, count):
    pytest.importorskip("dns.message")
    name = f"many{count}.lan.test"
    want = MANY_RECORDS[name]
    # From the look-up, then twice from the cache.
    for _ in range(3):
        out = ns.dig(gateway.port, "+noedns", "+ignore", name)
        status, records = answer_of(out)
        assert status == "NOERROR", out
        addresses = [a for owner, kind, a in records if owner == name and kind == "A"]
        assert len(addresses) == len(records), out
        assert "MSG SIZE  rcvd: " in out and int(out.split("MSG SIZE  rcvd: ")[1].split()[0]) <= 512
        flags, seen = dnspython_answer(ns, gateway.port, name)
        assert seen == addresses, (seen, addresses)
        if count == 20:
            assert sorted(addresses) == sorted(want), out
            assert "tc" not in out.split(";; flags:")[1].split(";")[0].split(), out
            assert "TC" not in flags
        else:
            # Every whole record that fits 512 bytes (16 bytes each once the
            # owner names point at the question), as a complete answer: the
            # proxy has no TCP for a TC to send the client to.
            assert len(addresses) == (512 - 12 - len(name) - 2 - 4) // 16, out
            assert set(addresses) <= set(want)
            assert "tc" not in out.split(";; flags:")[1].split(";")[0].split(), out
            assert "TC" not in flags


@pytest.mark.parametrize("name", sorted(MULTI_RECORDS))
def test_every_address_of_a_name_is_answered_again_from_the_cache(ns, gateway, name):
    # web.lan.test's address is cached under its own name before
    # share.lan.test brings it again.
    answer_of(ns.dig(gateway.port, "web.lan.test"))
    want = {(name, "A", a) for a in MULTI_RECORDS[name]}
    status, records = answer_of(ns.dig(gateway.port, name))
    assert status == "NOERROR" and set(records) == want, records
    before = ns.upstream_queries(name)
    for _ in range(2):
        status, records = answer_of(ns.dig(gateway.port, name))
        assert status == "NOERROR" and set(records) == want, records
        assert len(records) == len(want), records
    assert ns.upstream_queries(name) == before, "the cache answers"


@pytest.mark.parametrize("name, qtype, status", [
    ("nothere.lan.test", "A", "NXDOMAIN"),
    ("noaddr.lan.test", "A", "NOERROR"),
    ("10.1.2.3", "A", "NXDOMAIN"),
    ("web.lan.test", "MX", "NOTIMP"),
    ("web.lan.test", "AAAA", "NOTIMP"),
    ("web.lan.test", "TXT", "NOTIMP"),
])
def test_names_without_an_address_and_other_types_get_their_code(ns, gateway, name, qtype,
                                                                  status):
    out = ns.dig(gateway.port, name, qtype)
    assert answer_of(out) == (status, []), out
    # dig reads NOTIMP to a query with EDNS as a hint to try without it;
    # any other warning would mean a reply it could not parse.
    assert "WARNING" not in out.replace("WARNING: EDNS query returned status NOTIMP", ""), out


def test_an_mx_query_leaves_its_log_line(ns, gateway):
    ns.dig(gateway.port, "mail.lan.test", "MX")
    assert gateway.wait_log("Received unsupported DNS Query - TYPE_MX for mail.lan.test")


@pytest.mark.parametrize("name", ["TROVANE", "trovane"])
def test_the_gateways_own_name_is_the_address_it_answers_on(ns, gateway, name):
    out = ns.dig(gateway.port, name)
    assert answer_of(out) == ("NOERROR", [(name.lower(), "A", "127.0.0.1")]), out


def raw_exchange(ns, port, payload):
    """Sends `payload` from inside the namespace; the reply's bytes or b''."""
    code = ("import socket,sys\n"
            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(2)\n"
            f"s.sendto(bytes.fromhex('{payload.hex()}'),('127.0.0.1',{port}))\n"
            "try: sys.stdout.write(s.recv(4096).hex())\n"
            "except socket.timeout: pass\n")
    return bytes.fromhex(netns_run(ns, "python3", "-c", code).stdout.strip())


def test_malformed_queries_get_format_error_or_nothing_and_the_server_goes_on(ns, gateway):
    dns = pytest.importorskip("dns.message")
    good = dns.make_query("web.lan.test", "A").to_wire()
    header = good[:12]
    cases = {
        "short": good[:7],
        "eleven bytes": good[:11],
        "pointer to itself": header + b"\xc0\x0c\x00\x01\x00\x01",
        "two pointers in a loop": header + b"\xc0\x0e\xc0\x0c\x00\x01\x00\x01",
        "label past the end": header + b"\x3fabc",
        "no type and class": good[:-4],
    }
    for what, payload in cases.items():
        reply = raw_exchange(ns.name, gateway.port, payload)
        if reply:
            assert len(reply) >= 4 and reply[3] & 0x0F == 1, (what, reply.hex())
            assert reply[:2] == payload[:2], what
            if len(reply) >= 12:
                parsed = dns.from_wire(reply)
                assert parsed.rcode() == 1 and not parsed.answer, what
    # A response sent to the proxy gets no reply at all.
    response = dns.make_response(dns.make_query("web.lan.test", "A")).to_wire()
    assert raw_exchange(ns.name, gateway.port, response) == b""
    assert answer_of(ns.dig(gateway.port, "web.lan.test"))[1] == [
        ("web.lan.test", "A", "10.9.0.1")]
    assert gateway.proc.poll() is None


LAN_ADDR = "10.231.88.1"


def test_a_fresh_home_answers_on_the_private_network_port_53(ns, tmp_path):
    """The installer's run, then the first start: the built-in proxy binds the
    namespace's private interface, as the secure installation binds it, and
    answers there on port 53."""
    subprocess.run(["ip", "-n", ns.name, "link", "add", "lan0", "type", "veth", "peer", "name",
                    "lan1"], check=True)
    subprocess.run(["ip", "-n", ns.name, "addr", "add", f"{LAN_ADDR}/24", "dev", "lan0"],
                   check=True)
    for link in ("lan0", "lan1"):
        subprocess.run(["ip", "-n", ns.name, "link", "set", link, "up"], check=True)
    home = tmp_path / "home"
    home.mkdir()
    env = clean_env({"TROVANE_HOME": str(home)})
    setup = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "install_setup.sh")
    r = subprocess.run(["bash", setup, os.path.dirname(binary("trovane-engine"))], env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    proc = subprocess.Popen(["ip", "netns", "exec", ns.name, binary("trovane-engine")], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        out = ""
        while "status:" not in out:
            assert proc.poll() is None and time.monotonic() < deadline, out
            out = netns_run(ns.name, "dig", f"@{LAN_ADDR}", "+time=1", "+tries=1",
                            "trovane").stdout
        assert answer_of(out) == ("NOERROR", [("trovane", "A", LAN_ADDR)]), out
        key = r"HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane\Services\DNS Service"
        q = subprocess.run([binary("trovane-reg"), "query", key, "/s"], env=env,
                           capture_output=True, text=True, timeout=30).stdout
        assert "CDNSService" in q and LAN_ADDR in q, q
    finally:
        proc.terminate()
        proc.wait(timeout=20)
        subprocess.run(["ip", "-n", ns.name, "link", "delete", "lan0"])


def test_a_good_name_is_answered_at_once_while_hundreds_of_slow_ones_are_pending(ns, gateway):
    # The slow names come from one client, the good one from another: a
    # client of hundreds of pending look-ups has its further ones refused.
    code = f"""
import socket, struct, time
def query(qid, name):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + labels + b"\\0\\0\\1\\0\\1"
hole = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
hole.bind(("127.0.0.1", {BLACK_HOLE_PORT}))
slow = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(300):
    slow.sendto(query(i, f"n{{i}}.slow.test"), ("127.0.0.1", {gateway.port}))
time.sleep(0.3)
good = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
good.bind(("127.0.0.2", 0))
good.settimeout(5)
started = time.monotonic()
good.sendto(query(4242, "web.lan.test"), ("127.0.0.1", {gateway.port}))
reply = good.recv(4096)
elapsed = time.monotonic() - started
slow.settimeout(10)
codes = {{}}
try:
    while sum(codes.values()) < 300:
        r = slow.recv(4096)
        codes[r[3] & 15] = codes.get(r[3] & 15, 0) + 1
except socket.timeout:
    pass
print(f"{{elapsed:.3f}} {{reply[:2].hex()}} {{bytes([10, 9, 0, 1]) in reply}} {{codes}}")
"""
    out = netns_run(ns.name, "python3", "-c", code, timeout=40).stdout.split(" ", 3)
    elapsed, qid, answered, codes = float(out[0]), out[1], out[2], eval(out[3])
    assert qid == "1092" and answered == "True"
    # Queued behind the slow ones it would wait their whole time-out; the
    # bound leaves room for a machine whose CPUs are all busy.
    assert elapsed < 1.5, f"the good name waited {elapsed:.3f} s behind the slow ones"
    # Every slow query is answered (none lost), with "server failure".
    assert codes == {2: 300}, codes


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("Threads:")).split()[1])


def test_a_client_flooding_slow_names_starves_no_other_client(ns, gateway):
    """One client asks 100 names a second whose server never answers, for
    20 s; another asks for fresh good names all along: at least 90% of its
    answers come within 500 ms, and the engine's threads stay few."""
    before = thread_count(gateway.proc.pid)
    code = f"""
import socket, struct, time, threading
def query(qid, name):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + labels + b"\\0\\0\\1\\0\\1"
hole = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
hole.bind(("127.0.0.1", {BLACK_HOLE_PORT}))
def flood():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.3", 0))
    start = time.monotonic()
    for i in range(2000):
        s.sendto(query(i & 0xFFFF, f"f{{i}}.{{int(start)}}.slow.test"), ("127.0.0.1", {gateway.port}))
        time.sleep(max(0, start + (i + 1) / 100 - time.monotonic()))
flooder = threading.Thread(target=flood)
flooder.start()
time.sleep(2)
good = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
good.bind(("127.0.0.4", 0))
good.settimeout(2)
fast = slow = 0
i = 0
while flooder.is_alive():
    i += 1
    name = f"g{{i}}.{{int(time.time() * 1000)}}.fresh.lan.test"
    started = time.monotonic()
    good.sendto(query(i, name), ("127.0.0.1", {gateway.port}))
    try:
        while True:
            reply = good.recv(4096)
            if struct.unpack(">H", reply[:2])[0] == i:
                break
        ok = bytes([10, 9, 9, 9]) in reply and time.monotonic() - started < 0.5
    except socket.timeout:
        ok = False
    fast, slow = fast + ok, slow + (not ok)
    with open("/proc/{gateway.proc.pid}/status") as f:
        threads = int(next(l for l in f if l.startswith("Threads:")).split()[1])
    most = max(most, threads)
    time.sleep(0.2)
flooder.join()
print(f"{{fast}} {{slow}} {{most}}")
"""
    most = before
    out = netns_run(ns.name, "python3", "-c", code.replace("most = max(most", "most = max(most")
                    .replace("fast = slow = 0", f"fast = slow = 0\nmost = {before}"), timeout=60)
    fast, slow, most = map(int, out.stdout.split())
    assert fast + slow >= 20
    assert fast >= 0.9 * (fast + slow), f"{slow} of {fast + slow} good names took 500 ms or more"
    # A look-up holds no thread: the flood adds none worth counting.
    assert most <= before + 16, f"{before} threads before the flood, {most} during it"
    assert gateway.proc.poll() is None


def test_bursts_of_two_hundred_outstanding_queries_are_all_answered(ns, gateway):
    """A busy network asks faster than the proxy answers one by one: every
    query of each burst of 200 sent at once gets its answer."""
    assert "10.9.0.1" in ns.dig(gateway.port, "web.lan.test", "+short")  # now cached
    code = f"""
import socket, struct
def query(qid, name):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + labels + b"\\0\\0\\1\\0\\1"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
s.settimeout(5)
missing = 0
for burst in range(20):
    ids = set(range(burst * 200, burst * 200 + 200))
    for qid in ids:
        s.sendto(query(qid, "web.lan.test"), ("127.0.0.1", {gateway.port}))
    try:
        while ids:
            reply = s.recv(4096)
            if bytes([10, 9, 0, 1]) in reply:
                ids.discard(struct.unpack(">H", reply[:2])[0])
    except socket.timeout:
        missing += len(ids)
print(missing)
"""
    out = netns_run(ns.name, "python3", "-c", code, timeout=120)
    assert out.stdout.strip() == "0", out.stdout + out.stderr


def test_a_changed_resolver_configuration_is_followed_while_the_gateway_runs(ns, gateway):
    """A DHCP client or a dial-up line that brings its own name servers
    rewrites resolv.conf: the gateway's next look-ups go to the new server
    without a restart, and back again."""
    other = subprocess.Popen(
        ["ip", "netns", "exec", ns.name, "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
         "--no-resolv", "--no-hosts", "--listen-address=127.0.0.2", "--bind-interfaces",
         "--port=53", "--user=root", "--pid-file=", "--address=/moved.test/10.9.8.7"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    resolv = f"{ns.etc}/resolv.conf"
    original = open(resolv).read()
    asked = iter(range(1000000))

    def answers_moved():
        out = ns.dig(gateway.port, f"n{next(asked)}.moved.test")
        return "10.9.8.7" in out

    try:
        assert wait_until(lambda: "10.9.8.7" in netns_run(
            ns.name, "dig", "@127.0.0.2", "+short", "+time=1", "+tries=1", "x.moved.test").stdout,
            10, 0.1), "the second dnsmasq did not answer"
        assert not answers_moved()
        # Written in place: the namespace's /etc/resolv.conf is a bind mount
        # of this very file.
        with open(resolv, "r+") as f:
            f.truncate(0)
            f.write("nameserver 127.0.0.2\n")
        assert wait_until(answers_moved, 15, 0.2), "the new server was never asked"
    finally:
        with open(resolv, "r+") as f:
            f.truncate(0)
            f.write(original)
        other.terminate()
        other.wait(timeout=10)
    # Back on the first server: a name only it knows (and no cache holds).
    assert wait_until(lambda: "10.9.9.9" in ns.dig(gateway.port, f"b{next(asked)}.fresh.lan.test"),
                      15, 0.2)
