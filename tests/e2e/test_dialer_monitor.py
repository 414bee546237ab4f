"""The dialer monitor and gateway discovery as a client machine on the
private network meets them. The gateway runs in a network namespace of its
own with a veth pair: lan0 (10.77.0.1) is the gateway's private interface,
lan1 (10.77.0.2, 10.77.0.3) the client's end, so broadcasts never leave the
namespace. The Internet line is the simulated dial-up line."""
import socket
import struct
import subprocess
import time

import pytest

from test_dialer import DIALER, NetnsGateway, dialer_reg
from gateway_support import EVERYONE, import_reg, needs_namespaces, reg_text, www_service

PROXY, ORIGIN = 18080, 18081  # the namespace is the test's own
CONNECTED, DISCONNECTED = 8192, 8193

CLIENT = r'''
import socket, struct, sys, time
states = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
states.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
states.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
states.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"lan1")  # what came over the LAN
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)  # Linux's; Python does not always name it
states.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)  # to see where each went
states.bind(("", 369))
states.settimeout(0.2)
asker = {}
held = []
def ask(source, payload, port):
    s = asker.get(source)
    if s is None:
        s = asker[source] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((source, 0)); s.settimeout(0.2)
    s.sendto(payload, ("10.77.0.1", port))
    return s
print("ready", flush=True)
for line in sys.stdin:
    cmd = line.split()
    if cmd[0] == "hangup":       # hangup SOURCE PORT ENTRY
        name = cmd[3].encode() + b"\0"
        body = struct.pack(">HHHH", 8 + len(name), 0, 0x1234, 1) + name
        s = ask(cmd[1], body, int(cmd[2]))
        deadline = time.monotonic() + 1.5
        answer = "none"
        while time.monotonic() < deadline:
            try:
                data, _ = s.recvfrom(600)
                answer = data.hex(); break
            except socket.timeout:
                pass
        print("answer", answer, flush=True)
    elif cmd[0] == "hold":       # hold SOURCE ADDRESS PORT: a request that stays under way
        c = socket.create_connection((cmd[2], int(cmd[3])), source_address=(cmd[1], 0))
        c.sendall(b"GET http://10.99.0.9/ HTTP/1.0\r\n\r\n")
        held.append(c)
        print("held", flush=True)
    elif cmd[0] == "drop":
        for c in held: c.close()
        held.clear()
        print("dropped", flush=True)
    elif cmd[0] == "raw":        # raw SOURCE PORT HEX
        ask(cmd[1], bytes.fromhex(cmd[3]), int(cmd[2]))
        print("sent", flush=True)
    elif cmd[0] == "states":     # states SECONDS: every state heard meanwhile
        deadline = time.monotonic() + float(cmd[1])
        heard = []
        while time.monotonic() < deadline:
            try:
                data, ancillary, _, src = states.recvmsg(600, 64)
                to = "?"
                for level, kind, info in ancillary:
                    if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                        to = socket.inet_ntoa(info[8:12])
                heard.append(src[0] + ":" + str(src[1]) + "/" + data.hex() + "/" + to)
            except socket.timeout:
                pass
        print("heard", " ".join(heard), flush=True)
'''


class LanGateway(NetnsGateway):
    """The gateway in a namespace of its own; the client end of the veth
    pair lives in a second namespace (the client machine)."""

    SETUP = ("ip link set lo up && ip link add lan0 type veth peer name lan1 && "
             'ip link set lan1 netns "$CLIENT_NS" && '
             "ip addr add 10.77.0.1/24 dev lan0 && ip link set lan0 up && "
             # The line's PPP address, so that a session can use it.
             "ip link add ppp0 type veth peer name isp0 && ip addr add 10.64.0.2/32 dev ppp0 && "
             "ip link set isp0 up && ip link set ppp0 up && "
             # Where nothing answers: a request there stays under way.
             "ip route add 10.99.0.0/24 dev isp0 && "
             "mount -t sysfs sysfs /sys && "
             'mount --bind "$0" /etc/resolv.conf && exec "$@"')

    CLIENT_SETUP = ("while ! ip link show lan1 >/dev/null 2>&1; do sleep 0.05; done && "
                    "ip link set lo up && ip addr add 10.77.0.2/24 dev lan1 && "
                    "ip addr add 10.77.0.3/24 dev lan1 && ip link set lan1 up && "
                    "ip route add 10.64.0.0/16 via 10.77.0.1 && echo ready && exec sleep 600")

    def __init__(self, home):
        self.client_ns = subprocess.Popen(["unshare", "--net", "sh", "-c", self.CLIENT_SETUP],
                                          stdout=subprocess.PIPE, text=True)
        super().__init__(home, start=False)
        self.env["CLIENT_NS"] = str(self.client_ns.pid)
        self.start()
        assert self.client_ns.stdout.readline().strip() == "ready"

    def on_client(self, *command):
        return ["nsenter", "-t", str(self.client_ns.pid), "-n", *command]

    def stop(self):
        super().stop()
        self.client_ns.kill()
        self.client_ns.wait(timeout=10)


def parse_state(hexdata):
    data = bytes.fromhex(hexdata)
    length, flags, rid, command = struct.unpack(">HHHH", data[:8])
    state, error = struct.unpack(">II", data[8:16])
    rest = data[16:]
    name, _, rest = rest.partition(b"\0")
    return {"length": length, "flags": flags, "command": command, "state": state,
            "error": error, "entry": name.decode(), "rest": rest}


@pytest.fixture(scope="module")
def lan(tmp_path_factory):
    needs_namespaces()
    home = tmp_path_factory.mktemp("monitor-home")
    site = tmp_path_factory.mktemp("site")
    (site / "hello.txt").write_text("Hello through the gateway.\n")
    (home / "RasSimulator.conf").write_text("entry ISP\ndial ISP connect\n")
    import_reg(home, dialer_reg(DIALER, {"ISP": {"AutoConnect": 1}}), "dialer.reg")
    import_reg(home, reg_text({
        "WWW": www_service("WWW", PROXY, BindingOption=0, SessionTimeout=60),
        "GDP Service": {"ServiceType": "CGDPService", "Name": "GDP Service", "PortNumber": 368,
                        "Enabled": 1, "BindingOption": 1, "SpecificBinding": "10.77.0.1",
                        "LogOptions": 0xFFFF, "Priority": 2, "DelayRange": 0,
                        "AccessRights": EVERYONE}}), "services.reg")
    gateway = LanGateway(home)
    helpers = []
    try:
        assert gateway.wait_log("WWW", "Service started"), \
            gateway.proc.stderr.read()[-2000:] if gateway.proc.poll() is not None else ""
        helpers.append(subprocess.Popen(gateway.inside(
            "python3", "-m", "http.server", "--bind", "127.0.0.1", str(ORIGIN), "--directory",
            str(site)), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + 10
        while subprocess.run(gateway.inside("curl", "-s", "-o", "/dev/null",
                                            f"http://127.0.0.1:{ORIGIN}/hello.txt"),
                             capture_output=True, timeout=30).returncode != 0:
            assert time.monotonic() < deadline, "the origin server did not start"
            time.sleep(0.05)
        client = subprocess.Popen(gateway.on_client("python3", "-c", CLIENT), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        helpers.append(client)
        assert client.stdout.readline().strip() == "ready"
        gateway.client = client
        yield gateway
    finally:
        for p in helpers:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
        gateway.stop()


def talk(gateway, line):
    gateway.client.stdin.write(line + "\n")
    gateway.client.stdin.flush()
    return gateway.client.stdout.readline().split()


def fetch_from(gateway, source):
    """A request through the WWW proxy from `source`: the line dials on
    demand. (The origin is the gateway's own loopback, which the proxy
    refuses to reach for a client; what matters here is the dial.)"""
    r = subprocess.run(gateway.on_client("curl", "-s", "--interface", source, "-x",
                                      f"http://10.77.0.1:{PROXY}",
                                      f"http://127.0.0.1:{ORIGIN}/hello.txt"),
                       capture_output=True, text=True, timeout=60)
    return r.stdout


def states_until(gateway, want, timeout=8):
    """States heard until one of state `want` comes: [(source, record)],
    each record with the address it was sent to ("to")."""
    heard = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        reply = talk(gateway, "states 0.5")
        for item in reply[1:]:
            source, data, to = item.split("/")
            record = parse_state(data)
            record["to"] = to
            heard.append((source, record))
        if any(r["state"] == want for _, r in heard):
            return heard
    return heard


def test_client_hears_the_line_dial_and_connect_and_may_hang_it_up_only_when_alone(lan):
    # The client machine's request dials the line on demand.
    fetch_from(lan, "10.77.0.2")
    heard = states_until(lan, CONNECTED)
    records = [r for _, r in heard]
    assert records and all(r["entry"] == "ISP" and r["flags"] == 0 and r["command"] == 0
                           for r in records)
    assert any(r["state"] not in (CONNECTED, DISCONNECTED) for r in records), "the dial's states"
    up = [(src, r) for src, r in heard if r["state"] == CONNECTED][-1]
    assert up[1]["rest"] == struct.pack(">I", 1), "connected carries EnableRemoteDisconnect"
    monitor_port = int(up[0].split(":")[1])
    assert up[0].startswith("10.77.0.1:")
    # Each binding's network hears its directed broadcast.
    assert {r["to"] for _, r in heard} == {"10.77.0.255"}, heard

    # An unknown sender is refused: command 255, request id echoed.
    answer = talk(lan, f"hangup 10.77.0.3 {monitor_port} ISP")
    assert answer[1] != "none"
    length, flags, rid, command = struct.unpack(">HHHH", bytes.fromhex(answer[1])[:8])
    assert (length, flags & 1, rid, command) == (8, 1, 0x1234, 255)
    # Malformed datagrams are ignored: a short one, one whose length lies.
    for raw in ("0001", "0020000012340001495350"):
        assert talk(lan, f"raw 10.77.0.2 {monitor_port} {raw}") == ["sent"]
    assert lan.proc.poll() is None

    # The only client machine on the line may hang it up: no answer, and
    # the line is announced as disconnected, without the remote field.
    assert talk(lan, f"hold 10.77.0.2 10.77.0.1 {PROXY}") == ["held"]
    until_known(lan, "10.77.0.2", monitor_port)
    assert talk(lan, f"hangup 10.77.0.2 {monitor_port} ISP") == ["answer", "none"]
    heard = states_until(lan, DISCONNECTED)
    down = [r for _, r in heard if r["state"] == DISCONNECTED]
    assert down and down[-1]["rest"] == b""

    # With another machine's session on the line's address, the request is
    # refused and the line stays up.
    fetch_from(lan, "10.77.0.2")
    states_until(lan, CONNECTED)
    assert talk(lan, f"hold 10.77.0.3 10.64.0.2 {PROXY}") == ["held"]
    deadline = time.monotonic() + 10
    while not any(line.startswith("10.77.0.3\t") and line.endswith("Requested:\thttp://10.99.0.9/")
                  for line in (x.partition("\t")[2] for x in lan.log("WWW").splitlines())):
        assert time.monotonic() < deadline, "the second machine's request never came"
        time.sleep(0.05)
    answer = talk(lan, f"hangup 10.77.0.2 {monitor_port} ISP")
    assert answer[1] != "none" and bytes.fromhex(answer[1])[7] == 255
    assert not any(r["state"] == DISCONNECTED for _, r in states_until(lan, DISCONNECTED, 1.5))
    assert talk(lan, "drop") == ["dropped"]


def until_known(gateway, source, port, timeout=5):
    """Waits until the gateway knows `source` as a client machine: its
    hang-up request for an entry without a connection is no longer refused
    (it hangs nothing up)."""
    deadline = time.monotonic() + timeout
    while talk(gateway, f"hangup {source} {port} NoSuchEntry") != ["answer", "none"]:
        assert time.monotonic() < deadline, f"{source} never became a known machine"


def gdp_request(tos, a, b, flags=0x0100, command=1, request_id=0x0042, reply_to=(0, 0)):
    body = struct.pack(">IHHII", reply_to[0], reply_to[1], tos, a, b)
    return struct.pack(">HHHH", 8 + len(body), flags, request_id, command) + body


GDP_CLIENT = r'''
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("10.77.0.2", 0)); s.settimeout(0.05)
for line in sys.stdin:
    cmd = line.split()
    if cmd[0] == "send":
        s.sendto(bytes.fromhex(cmd[1]), ("10.77.0.1", 368))
        sent = time.monotonic()
        print("sent", flush=True)
    else:                        # collect SECONDS: every reply meanwhile, with its delay
        heard = []
        deadline = time.monotonic() + float(cmd[1])
        while time.monotonic() < deadline:
            try:
                data, _ = s.recvfrom(600)
                heard.append(data.hex() + "/" + str(int((time.monotonic() - sent) * 1000)))
            except socket.timeout:
                pass
        print("heard", " ".join(heard), flush=True)
'''


def test_discovery_answers_a_running_service_after_its_delay_and_ignores_the_rest(lan):
    client = subprocess.Popen(lan.on_client("python3", "-c", GDP_CLIENT), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)

    def send(data):
        client.stdin.write(f"send {data.hex()}\n")
        client.stdin.flush()
        assert client.stdout.readline().split() == ["sent"]

    def collect(seconds):
        client.stdin.write(f"collect {seconds}\n")
        client.stdin.flush()
        heard = client.stdout.readline().split()[1:]
        return [(bytes.fromhex(h), int(ms)) for h, _, ms in (x.partition("/") for x in heard)]

    try:
        # Not answered: NAT (this gateway has no NAT driver), an unknown
        # TOS, a wrong command, a cut datagram.
        ignored = [gdp_request(2, 1, 7, request_id=1), gdp_request(9, 0, 0, request_id=2),
                   gdp_request(1, 257, 256, command=3, request_id=3),
                   gdp_request(1, 257, 256, request_id=4)[:-3]]
        for request in ignored:
            send(request)
        send(gdp_request(1, 257, 256))
        heard = collect(1.5)
        assert len(heard) == 1, (heard, lan.log("GDP Service"))
        reply, ms = heard[0]
        length, flags, rid, command = struct.unpack(">HHHH", reply[:8])
        assert (length, flags, rid, command) == (len(reply), 1, 0x0042, 1)
        protocol, version, address, port, priority = struct.unpack(">IIIHB", reply[8:23])
        assert (protocol, version, port, priority) == (257, 256, PROXY, 2)
        assert address == struct.unpack(">I", socket.inet_aton("10.77.0.1"))[0]
        texts = reply[23:].split(b"\0")
        assert texts[1] == b"WWW"
        assert ms < 1300, "Priority 2 holds a reply back at most 1023 ms and a tick"
        assert lan.wait_log("GDP Service", "Request processed [TOS 1 protocol 257 version 256 "
                                           "from 10.77.0.2] sent WWW")
        assert lan.wait_log("GDP Service", "Invalid GDP TOS in request - received 9 from 10.77.0.2")
        assert lan.wait_log("GDP Service",
                            "Invalid GDP Command in request - received 3 from 10.77.0.2")

        # Two whole requests in one datagram are both answered; a cut third
        # one behind them is not.
        send(gdp_request(1, 257, 256, request_id=5) + gdp_request(1, 257, 256, request_id=6)
             + gdp_request(1, 257, 256, request_id=9)[:-3])
        heard = collect(1.5)
        assert sorted(struct.unpack(">H", r[4:6])[0] for r, _ in heard) == [5, 6], heard

        # A wrong flags word is logged and still answered.
        send(gdp_request(1, 257, 256, flags=0, request_id=7))
        heard = collect(1.3)
        assert [struct.unpack(">H", r[4:6])[0] for r, _ in heard] == [7]
        assert lan.wait_log("GDP Service",
                            "Invalid GDP protocol version in request - received 0 from 10.77.0.2")

        # A reply address outside the gateway's private network does not
        # take the reply: it goes back to the sender.
        outside = struct.unpack(">I", socket.inet_aton("203.0.113.5"))[0]
        send(gdp_request(1, 257, 256, request_id=8, reply_to=(outside, 9)))
        heard = collect(1.3)
        assert [struct.unpack(">H", r[4:6])[0] for r, _ in heard] == [8]
    finally:
        client.kill()
        client.wait(timeout=10)


def test_stopping_the_gateway_announces_the_line_as_disconnected(lan):
    # Last of the module: it stops the gateway. The line is up (a request
    # dials it when it is not); the monitor ends before the dialer hangs
    # it up, so what is heard is the monitor's own farewell.
    fetch_from(lan, "10.77.0.2")
    assert lan.wait_log("Dialer", "ISP: Dial succeeded")
    lan.proc.terminate()
    heard = states_until(lan, DISCONNECTED, timeout=20)
    assert any(r["state"] == DISCONNECTED and r["entry"] == "ISP" for _, r in heard)
    lan.proc.wait(timeout=20)
