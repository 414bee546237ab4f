"""The DHCP server with real clients.

The gateway runs in a network namespace of its own (LAN 192.168.213.1/24 on
a veth pair, plus an Internet side on a dummy interface), so nothing it
broadcasts leaves the namespaces these tests make. Each client runs in a
namespace of its own behind the other end of a veth pair.
"""
import contextlib
import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

import gateway_support
from gateway_support import link_name, netns_name
from conftest import BIN, binary

APP = r"HKLM\SOFTWARE\Vorn Software\Trovane"
GW_NS = netns_name("tdhcp-gw")
GW_ADDR = "192.168.213.1"
WAN_ADDR = "198.51.100.1"
REPO = pathlib.Path(__file__).resolve().parents[2]


def sh(*args, check=True, timeout=60):
    return subprocess.run(list(args), capture_output=True, text=True, check=check, timeout=timeout)


def in_ns(ns, *args, check=True, timeout=60):
    return sh("ip", "netns", "exec", ns, *args, check=check, timeout=timeout)


def wait_for(condition, timeout=30, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


class Gateway(gateway_support.Gateway):
    """trovane-engine inside the gateway's namespace, on a home of its own."""

    def __init__(self, home):
        super().__init__(home, start=False)

    def reg(self, *args, check=True):
        return self.tool("trovane-reg", *args, check=check)

    def install(self):
        """The installer's choices, as the README's run command makes them."""
        r = subprocess.run(["bash", str(REPO / "scripts" / "install_setup.sh"), str(BIN)],
                           env=self.env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr

    def command(self):
        return ["ip", "netns", "exec", GW_NS, *self.private_resolver(), binary("trovane-engine")]

    def start(self):
        super().start()
        if not wait_for(self.listens, 30):
            self.fail("the DHCP server did not listen")

    def listens(self):
        return ":67 " in in_ns(GW_NS, "ss", "-ulnH").stdout

    def lease(self, address):
        """The stored values of the lease of `address`, or None."""
        r = self.reg("query", f"{APP}\\DHCP\\Leases\\{address}", check=False)
        if r.returncode != 0:
            return None
        values = {}
        for line in r.stdout.splitlines():
            parts = line.split(None, 2)
            if len(parts) == 3 and parts[1].startswith("REG_"):
                values[parts[0]] = parts[2]
            elif len(parts) == 2 and parts[1].startswith("REG_"):
                values[parts[0]] = ""
        return values

    def log(self):
        folder = self.home / "Logs"
        return "".join(p.read_text(errors="replace") for p in folder.glob("DHCP Service.*.log"))


CLIENT_NS = netns_name("tdhcp-cl")
# The clients' interfaces have this run's names too: a client that keeps
# state by interface name (dhcpcd) must never meet another run's.
CL_IF = link_name("cl")
RC_IF = link_name("rc")
RELAY_NS = netns_name("tdhcp-rl")
REMOTE_NS = netns_name("tdhcp-rc")
ALL_NS = (GW_NS, CLIENT_NS, RELAY_NS, REMOTE_NS)
RELAY_LINK_GW = "192.168.214.1"
RELAY_LINK_RELAY = "192.168.214.2"
RELAY_ADDR = "10.9.0.1"


@pytest.fixture(scope="module")
def lan():
    """The gateway's namespace with its LAN (tdlan, to the clients'
    namespace's CL_IF) and its Internet side (tdwan, a veth whose peer stays
    in the gateway's namespace)."""
    if shutil.which("ip") is None:
        pytest.skip("iproute2 is not installed")
    for ns in ALL_NS:
        sh("ip", "netns", "del", ns, check=False)
    try:
        sh("ip", "netns", "add", GW_NS)
        sh("ip", "netns", "add", CLIENT_NS)
        in_ns(GW_NS, "ip", "link", "set", "lo", "up")
        in_ns(GW_NS, "ip", "link", "add", "tdwan", "type", "veth", "peer", "name", "tdwanp")
        in_ns(GW_NS, "ip", "addr", "add", f"{WAN_ADDR}/24", "dev", "tdwan")
        in_ns(GW_NS, "ip", "link", "set", "tdwan", "up")
        in_ns(GW_NS, "ip", "link", "set", "tdwanp", "up")
        in_ns(GW_NS, "ip", "link", "add", "tdlan", "type", "veth", "peer", "name", CL_IF)
        in_ns(GW_NS, "ip", "link", "set", CL_IF, "netns", CLIENT_NS)
        in_ns(GW_NS, "ip", "addr", "add", f"{GW_ADDR}/24", "dev", "tdlan")
        in_ns(GW_NS, "ip", "link", "set", "tdlan", "up")
        in_ns(CLIENT_NS, "ip", "link", "set", "lo", "up")
        in_ns(CLIENT_NS, "ip", "link", "set", CL_IF, "up")
        # A second LAN behind a relay agent: gateway tdrel (192.168.214.1)
        # to the relay's rl0 (192.168.214.2); the relay's rl1 (10.9.0.1) to
        # the remote clients' RC_IF.
        for ns in (RELAY_NS, REMOTE_NS):
            sh("ip", "netns", "add", ns)
            in_ns(ns, "ip", "link", "set", "lo", "up")
        in_ns(GW_NS, "ip", "link", "add", "tdrel", "type", "veth", "peer", "name", "rl0")
        in_ns(GW_NS, "ip", "link", "set", "rl0", "netns", RELAY_NS)
        in_ns(GW_NS, "ip", "addr", "add", f"{RELAY_LINK_GW}/24", "dev", "tdrel")
        in_ns(GW_NS, "ip", "link", "set", "tdrel", "up")
        in_ns(GW_NS, "ip", "route", "add", "10.9.0.0/24", "via", RELAY_LINK_RELAY)
        in_ns(RELAY_NS, "ip", "addr", "add", f"{RELAY_LINK_RELAY}/24", "dev", "rl0")
        in_ns(RELAY_NS, "ip", "link", "set", "rl0", "up")
        in_ns(RELAY_NS, "ip", "link", "add", "rl1", "type", "veth", "peer", "name", RC_IF)
        in_ns(RELAY_NS, "ip", "link", "set", RC_IF, "netns", REMOTE_NS)
        in_ns(RELAY_NS, "ip", "addr", "add", f"{RELAY_ADDR}/24", "dev", "rl1")
        in_ns(RELAY_NS, "ip", "link", "set", "rl1", "up")
        in_ns(RELAY_NS, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        in_ns(REMOTE_NS, "ip", "link", "set", RC_IF, "up")
    except (subprocess.CalledProcessError, OSError) as e:
        for ns in ALL_NS:
            sh("ip", "netns", "del", ns, check=False)
        pytest.skip(f"no network namespace here: {getattr(e, 'stderr', e)}")
    yield CLIENT_NS
    for ns in (CLIENT_NS, REMOTE_NS, RELAY_NS):
        end_clients(ns)
    for ns in ALL_NS:
        sh("ip", "netns", "del", ns, check=False)


def end_clients(ns=CLIENT_NS):
    """Ends every process left in a namespace of clients (daemons that the
    clients forked)."""
    r = sh("ip", "netns", "pids", ns, check=False)
    for pid in r.stdout.split():
        with contextlib.suppress(ProcessLookupError, ValueError):
            os.kill(int(pid), signal.SIGKILL)


def as_machine(mac, ns=CLIENT_NS, iface=CL_IF):
    """The client namespace's interface takes `mac`: the next client is
    another machine."""
    end_clients(ns)
    in_ns(ns, "ip", "link", "set", iface, "down")
    in_ns(ns, "ip", "addr", "flush", "dev", iface)
    in_ns(ns, "ip", "link", "set", iface, "address", mac)
    in_ns(ns, "ip", "link", "set", iface, "up")


@pytest.fixture(scope="module")
def gateway(lan, tmp_path_factory):
    home = tmp_path_factory.mktemp("dhcp-home")
    g = Gateway(home)
    g.install()
    g.start()
    yield g
    g.stop()


UDHCPC_SCRIPT = """#!/bin/sh
echo "$1 ip=$ip subnet=$subnet router=$router dns=$dns lease=$lease" >> "$EVENTS"
case "$1" in
  bound|renew) ip addr flush dev "$interface"; ip addr add "$ip/$mask" dev "$interface" ;;
  deconfig) ip addr flush dev "$interface" ;;
esac
"""


class Udhcpc:
    def __init__(self, ns, iface, tmp_path, *extra):
        self.events = tmp_path / f"{ns}.events"
        self.events.write_text("")
        script = tmp_path / "udhcpc.sh"
        script.write_text(UDHCPC_SCRIPT)
        script.chmod(0o755)
        env = dict(os.environ, EVENTS=str(self.events))
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, "busybox", "udhcpc", "-f", "-i", iface, "-s", str(script),
             "-t", "10", "-T", "3", "-A", "1", *extra],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def lines(self):
        return self.events.read_text().splitlines()

    def wait_event(self, kind, count=1, timeout=40):
        return wait_for(lambda: [l for l in self.lines() if l.startswith(kind + " ")][count - 1:]
                        and [l for l in self.lines() if l.startswith(kind + " ")][count - 1], timeout)

    def signal(self, sig):
        # ip netns exec runs udhcpc as its own child process image (exec).
        self.proc.send_signal(sig)

    def stop(self):
        gateway_support.stop_process(self.proc, timeout=10)
        return self.proc.stdout.read()


def values(event):
    return dict(part.split("=", 1) for part in event.split()[1:])


def test_udhcpc_gets_address_mask_router_and_dns_then_renews_and_releases(gateway, lan, tmp_path):
    as_machine("02:00:00:00:01:01")
    client = Udhcpc(lan, CL_IF, tmp_path)
    try:
        bound = client.wait_event("bound")
        assert bound, client.stop()
        got = values(bound)
        assert got["ip"].startswith("192.168.213."), bound
        assert got["ip"] != GW_ADDR
        assert got["subnet"] == "255.255.255.0"
        assert got["router"] == GW_ADDR
        assert got["dns"] == GW_ADDR
        lease = wait_for(lambda: gateway.lease(got["ip"]), 10)
        assert lease and lease["ClientStatus"] in ("0x2", "2"), lease

        client.signal(signal.SIGUSR1)          # renew now
        renewed = client.wait_event("renew") or client.wait_event("bound", 2)
        assert renewed and values(renewed)["ip"] == got["ip"], client.lines()

        client.signal(signal.SIGUSR2)          # release
        assert wait_for(lambda: (gateway.lease(got["ip"]) or {}).get("ClientStatus")
                        in ("0x3", "3"), 15), gateway.lease(got["ip"])
    finally:
        client.stop()
    assert gateway.running()


def dig(name):
    """What the gateway's DNS proxy answers the client for `name`: the
    answer's status and its addresses."""
    r = in_ns(CLIENT_NS, "dig", "+time=2", "+tries=1", "+noall", "+comments", "+answer",
              f"@{GW_ADDR}", name, "A", check=False)
    status = [line for line in r.stdout.splitlines() if "status:" in line]
    answers = sorted(line.split()[-1] for line in r.stdout.splitlines()
                     if line and not line.startswith(";") and "\tA\t" in line.replace(" ", "\t"))
    return (status[0].split("status:")[1].split(",")[0].strip() if status else r.stdout, answers)


def test_a_client_calling_itself_wpad_or_localhost_changes_no_dns_answer(gateway, lan, tmp_path):
    if ":53 " not in in_ns(GW_NS, "ss", "-ulnH").stdout:
        pytest.skip("the DNS proxy does not listen")
    # A name of the client's own choice is answered with its lease.
    as_machine("02:00:00:00:0d:01")
    client = Udhcpc(lan, CL_IF, tmp_path, "-x", "hostname:printer7")
    try:
        bound = client.wait_event("bound")
        assert bound, client.stop()
        assert wait_for(lambda: dig("printer7")[1] == [values(bound)["ip"]], 10), dig("printer7")
    finally:
        client.stop()
    names = ["wpad", "isatap", "localhost", "LocalHost.", "WPAD"]
    asked = ["wpad", "isatap", "localhost", "LOCALHOST", "localhost."]
    before = {name: dig(name) for name in asked}
    assert before["localhost"] == ("NOERROR", ["127.0.0.1"]), before
    for i, name in enumerate(names):
        as_machine(f"02:00:00:00:0d:{i + 2:02x}")
        client = Udhcpc(lan, CL_IF, tmp_path, "-x", f"hostname:{name}")
        try:
            bound = client.wait_event("bound")
            assert bound, client.stop()
            lease = wait_for(lambda: gateway.lease(values(bound)["ip"]), 10)
            assert lease and lease["ClientStatus"] in ("0x2", "2"), lease
            # The lease names no one.
            assert lease.get("ComputerName", "") == "", lease
            for query in asked:
                assert dig(query) == before[query], (name, query)
        finally:
            client.stop()


ENV_SCRIPT = """#!/bin/sh
echo "${reason} ip=${new_ip_address} subnet=${new_subnet_mask} router=${new_routers} dns=${new_domain_name_servers}" >> "@EVENTS@"
case "$reason" in
  BOUND|RENEW|REBIND|REBOOT)
    if [ -n "$new_ip_address" ]; then
      ip addr flush dev "$interface"; ip addr add "$new_ip_address/24" dev "$interface"
    fi ;;
esac
exit 0
"""


def env_script(tmp_path, events):
    script = tmp_path / "env.sh"
    # The clients run their scripts with an environment of their own.
    script.write_text(ENV_SCRIPT.replace("@EVENTS@", str(events)))
    script.chmod(0o755)
    return script, dict(os.environ, EVENTS=str(events))


def events_of(path, *kinds):
    return [l for l in path.read_text().splitlines() if l.split(" ", 1)[0] in kinds]


def check_answer(event, gateway_address=GW_ADDR, prefix="192.168.213."):
    got = values(event)
    assert got["ip"].startswith(prefix) and got["ip"] != gateway_address, event
    assert got["subnet"] == "255.255.255.0", event
    assert got["router"] == gateway_address, event
    assert got["dns"] == GW_ADDR if prefix == "192.168.213." else got["dns"], event
    return got["ip"]


def dhclient_machine(lan, tmp_path, mac, name):
    """The client namespace as the machine `mac` with dhclient: the file its
    script writes the events to (`name`.events), and a function that runs
    dhclient with more arguments and the same script, lease and pid files."""
    as_machine(mac)
    events = tmp_path / f"{name}.events"
    events.write_text("")
    script, env = env_script(tmp_path, events)
    common = ["-sf", str(script), "-lf", str(tmp_path / "lease"), "-pf", str(tmp_path / "pid"),
              CL_IF]

    def dhclient(*args):
        return subprocess.run(["ip", "netns", "exec", lan, "dhclient", *args, *common], env=env,
                              capture_output=True, text=True, timeout=90)

    return events, dhclient


def test_dhclient_gets_its_lease_asks_for_it_again_on_its_next_start_and_releases_it(gateway, lan,
                                                                           tmp_path):
    events, dhclient = dhclient_machine(lan, tmp_path, "02:00:00:00:02:01", "dhclient")
    r = dhclient("-1", "-4")
    assert r.returncode == 0, r.stderr
    bound = events_of(events, "BOUND")
    assert bound, events.read_text() + r.stderr
    address = check_answer(bound[-1])
    assert dhclient("-x").returncode == 0          # stops, keeps the lease
    r = dhclient("-1", "-4")                        # asks for its address back
    assert r.returncode == 0, r.stderr
    again = events_of(events, "REBOOT", "BOUND", "RENEW")
    assert len(again) >= 2 and values(again[-1])["ip"] == address, events.read_text()
    assert dhclient("-r").returncode == 0
    assert wait_for(lambda: (gateway.lease(address) or {}).get("ClientStatus") in ("0x3", "3"),
                    15), gateway.lease(address)


def dhcpcd(ns, tmp_path, *args):
    """dhcpcd in the namespace `ns`, in a mount namespace of its own whose
    /run/dhcpcd and /var/lib/dhcpcd (its control socket, pid and lease
    files) are folders of this test: the machine's own dhcpcd and another
    run's never see them. Every call of one test shares the folders, so its
    commands (-n, -k) reach the daemon it started."""
    state = []
    for name in ("run", "lib"):
        folder = tmp_path / f"dhcpcd-{name}"
        folder.mkdir(exist_ok=True)
        state.append(str(folder))
    mounts = ('mkdir -p /run/dhcpcd /var/lib/dhcpcd && mount --bind "$1" /run/dhcpcd && '
              'mount --bind "$2" /var/lib/dhcpcd && shift 2 && exec "$@"')
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", mounts, "sh", *state,
            "ip", "netns", "exec", ns, "dhcpcd", *args]


def test_dhcpcd_gets_its_lease_rebinds_and_releases(gateway, lan, tmp_path):
    as_machine("02:00:00:00:03:01")
    events = tmp_path / "dhcpcd.events"
    events.write_text("")
    script, env = env_script(tmp_path, events)
    base = dhcpcd(lan, tmp_path, "-4", "-A", "-L", "-G", "-c", str(script))
    out = open(tmp_path / "dhcpcd.out", "w")
    proc = subprocess.Popen([*base, "-B", "-t", "40", CL_IF], env=env, stdout=out,
                            stderr=subprocess.STDOUT)
    try:
        bound = wait_for(lambda: events_of(events, "BOUND"), 45)
        assert bound, events.read_text() + (tmp_path / "dhcpcd.out").read_text()
        address = check_answer(bound[-1])
        subprocess.run([*base, "-n", CL_IF], env=env, capture_output=True, timeout=30)
        assert wait_for(lambda: len(events_of(events, "BOUND", "RENEW", "REBIND", "REBOOT")) >= 2,
                        30), events.read_text()
        assert values(events_of(events, "BOUND", "RENEW", "REBIND", "REBOOT")[-1])["ip"] == address
        subprocess.run([*base, "-k", CL_IF], env=env, capture_output=True, timeout=30)
        assert wait_for(lambda: (gateway.lease(address) or {}).get("ClientStatus")
                        in ("0x3", "3"), 15), gateway.lease(address)
    finally:
        end_clients()
        proc.wait(timeout=10)
        out.close()


def test_malformed_packets_from_scapy_leave_the_server_answering(gateway, lan, tmp_path):
    as_machine("02:00:00:00:04:01")
    sender = tmp_path / "bad.py"
    sender.write_text(r'''
import sys
from scapy.all import BOOTP, DHCP, IP, UDP, Ether, Raw, sendp, conf
conf.verb = 0
mac = bytes.fromhex("020000000401")
base = Ether(src="02:00:00:00:04:01", dst="ff:ff:ff:ff:ff:ff") / IP(src="0.0.0.0", dst="255.255.255.255") / UDP(sport=68, dport=67)
packets = [
    base / Raw(b"\x01\x01\x06\x00" + b"\x00" * 100),                       # short
    base / BOOTP(chaddr=mac, hlen=255) / DHCP(options=[("message-type", "discover"), "end"]),  # huge hlen
    base / BOOTP(chaddr=mac) / Raw(b"\x63\x82\x53\x63\x35\x05\x01"),     # option runs past the end
    base / BOOTP(chaddr=mac) / Raw(b"\x63\x82\x53\x63\x35\x00\x32\x02\x0a\x00\x36\x07" + b"\x00" * 7 + b"\xff"),
    base / BOOTP(chaddr=mac) / DHCP(options=[("message-type", "discover"), (12, b"a;b\x1b[2J%n%s"), "end"]),
    base / BOOTP(chaddr=mac) / Raw(b"\x63\x82\x53\x63" + b"\x0c\xff" + b"A" * 255 + b"\x35\x01\x01\xff"),
    base / BOOTP(chaddr=mac) / Raw(b"\x00" * 800),
]
for p in packets:
    sendp(p, iface="@IF@")
'''.replace("@IF@", CL_IF))
    r = in_ns(lan, "/usr/bin/python3", str(sender), check=False, timeout=60)
    assert r.returncode == 0, r.stderr
    assert gateway.running()
    client = Udhcpc(lan, CL_IF, tmp_path, "-q", "-n")
    try:
        assert client.wait_event("bound"), client.stop()
        check_answer(client.wait_event("bound"))
    finally:
        client.stop()
    assert gateway.running()


# ---- a configured server, after a restart ----

DB = f"{APP}\\Services\\DHCP Service\\Database"
CONFIGURATION = f"""REGEDIT4

[{APP}\\Services\\DHCP Service]
"LogOptions"=dword:000002db

[{DB}\\Scopes\\0000000002]
"ScopeID"=dword:00000002
"NetMask"=dword:ffffff00
"Description"="behind the relay"
"BoundInterface"="{RELAY_LINK_GW}"
"LeaseDuration"=dword:00000004
"Enabled"=dword:00000001

[{DB}\\Scopes\\0000000002\\InclusionRange]
"StartAddress"=dword:0a09000a
"EndAddress"=dword:0a09000b

[{DB}\\Reservations\\192.168.213.200]
"IPAddress"="192.168.213.200"
"MatchData"="020000000a01"
"MatchOn"=dword:00000001
"ScopeID"=dword:00000001

[{DB}\\Reservations\\192.168.213.201]
"IPAddress"="192.168.213.201"
"MatchData"="printer"
"MatchOn"=dword:00000000
"ScopeID"=dword:00000001
"""


def stored_leases(gateway):
    r = gateway.reg("query", f"{APP}\\DHCP\\Leases", check=False)
    keys = [line.rsplit("\\", 1)[1] for line in r.stdout.splitlines() if "\\Leases\\" in line]
    return {key: gateway.lease(key) for key in keys}


@pytest.fixture(scope="module")
def configured(gateway, tmp_path_factory):
    """The module's gateway stopped, given a relayed scope and two
    reservations, and started again; the leases stored before the restart."""
    gateway.stop()
    before = stored_leases(gateway)
    regfile = tmp_path_factory.mktemp("dhcp-config") / "config.reg"
    regfile.write_text(CONFIGURATION)
    gateway.reg("import", str(regfile))
    gateway.start()
    return before


def test_leases_survive_a_restart(gateway, configured, lan, tmp_path):
    bound = {a: v for a, v in configured.items() if v and v.get("ClientStatus") in ("0x2", "2")}
    assert bound, configured
    # A new machine gets an address that no stored lease holds: the
    # gateway knows them all after its restart.
    as_machine("02:00:00:00:09:01")
    client = Udhcpc(lan, CL_IF, tmp_path, "-q", "-n")
    event = client.wait_event("bound")
    client.stop()
    assert event, client.lines()
    assert check_answer(event) not in configured
    # The machine of a bound lease gets its address back.
    address, lease = next(iter(bound.items()))
    mac = lease["MACAddress"].lower()
    as_machine(":".join(mac[i:i + 2] for i in range(0, 12, 2)))
    client = Udhcpc(lan, CL_IF, tmp_path, "-q", "-n", "-r", address)
    event = client.wait_event("bound")
    client.stop()
    assert event and values(event)["ip"] == address, client.lines()


@pytest.mark.parametrize("mac,extra,reserved", [
    ("02:00:00:00:0a:01", [], "192.168.213.200"),
    ("02:00:00:00:0b:01", ["-x", "hostname:printer"], "192.168.213.201"),
], ids=["by-hardware-address", "by-name"])
def test_a_reserved_client_gets_its_address_for_good(gateway, configured, lan, tmp_path, mac,
                                                      extra, reserved):
    as_machine(mac)
    client = Udhcpc(lan, CL_IF, tmp_path, "-q", "-n", *extra)
    event = client.wait_event("bound")
    client.stop()
    assert event, client.lines()
    assert values(event)["ip"] == reserved
    assert values(event)["lease"] == str(0xFFFFFFFF)
    assert check_answer(event) == reserved


def test_a_declined_address_is_not_offered_again(gateway, configured, lan, tmp_path):
    # The next free address answers ARP but not ping: udhcpc -a finds it in
    # use and declines it. The machine holds it on a link that is down,
    # which the gateway counts as none of its interfaces (one that is up
    # the gateway would take for its own and never offer), while the
    # system still answers ARP for it.
    taken = set(stored_leases(gateway))
    candidate = next(f"192.168.213.{n}" for n in range(2, 200) if f"192.168.213.{n}" not in taken)
    in_ns(GW_NS, "sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1")
    in_ns(GW_NS, "ip", "link", "add", "tdheld", "type", "veth", "peer", "name", "tdheldp")
    in_ns(GW_NS, "ip", "addr", "add", f"{candidate}/32", "dev", "tdheld")
    try:
        as_machine("02:00:00:00:0c:01")
        client = Udhcpc(lan, CL_IF, tmp_path, "-q", "-a")
        event = client.wait_event("bound", timeout=60)
        client.stop()
    finally:
        in_ns(GW_NS, "ip", "link", "del", "tdheld", check=False)
        in_ns(GW_NS, "sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=0")
    assert event, client.lines()
    assert "Warning, potential conflict with the IP address " + candidate in gateway.log()
    assert values(event)["ip"] != candidate


def test_a_relayed_network_gets_its_scope_until_it_runs_out(gateway, configured, lan, tmp_path):
    relay = subprocess.Popen(["ip", "netns", "exec", RELAY_NS, "dhcrelay", "-d", "-4", "-iu",
                              "rl0", "-id", "rl1", RELAY_LINK_GW],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        got = []
        for n in (1, 2):
            as_machine(f"02:00:00:00:0d:0{n}", REMOTE_NS, RC_IF)
            client = Udhcpc(REMOTE_NS, RC_IF, tmp_path, "-q", "-n")
            event = client.wait_event("bound")
            client.stop()
            assert event, client.lines()
            got.append(check_answer(event, RELAY_ADDR, "10.9.0."))
            assert values(event)["dns"] == RELAY_LINK_GW
        assert sorted(got) == ["10.9.0.10", "10.9.0.11"]
        # The third machine finds the scope full.
        as_machine("02:00:00:00:0d:03", REMOTE_NS, RC_IF)
        client = Udhcpc(REMOTE_NS, RC_IF, tmp_path, "-q", "-n", "-t", "2")
        assert client.proc.wait(timeout=60) != 0
        assert not client.wait_event("bound", timeout=0)
        client.stop()
        assert "No acceptable offer can be made to client" in gateway.log()
    finally:
        end_clients(RELAY_NS)
        relay.wait(timeout=10)
        end_clients(REMOTE_NS)


RELAYED_SCRIPT = """#!/bin/sh
echo "${reason} ip=${new_ip_address} subnet=${new_subnet_mask} router=${new_routers} dns=${new_domain_name_servers}" >> "@EVENTS@"
case "$reason" in
  BOUND|RENEW|REBIND|REBOOT)
    if [ -n "$new_ip_address" ]; then
      ip addr replace "$new_ip_address/24" dev "$interface"
      # The renewal goes to the server by unicast, through this router.
      ip route replace default via "${new_routers%% *}" dev "$interface" || true
    fi ;;
esac
exit 0
"""


@pytest.fixture
def relay_agent():
    relay = subprocess.Popen(["ip", "netns", "exec", RELAY_NS, "dhcrelay", "-d", "-4", "-iu",
                              "rl0", "-id", "rl1", RELAY_LINK_GW],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    yield relay
    end_clients(RELAY_NS)
    relay.wait(timeout=10)
    end_clients(REMOTE_NS)


@pytest.mark.parametrize("client", ["dhclient", "dhcpcd"])
def test_a_relayed_client_keeps_its_router_when_it_renews_by_unicast(gateway, configured, lan,
                                                                     relay_agent, tmp_path,
                                                                     client):
    # The machines of the relayed network's earlier test: their leases give
    # way to them (the scope holds two addresses with a 4-second lease).
    as_machine("02:00:00:00:0d:01" if client == "dhclient" else "02:00:00:00:0d:02",
               REMOTE_NS, RC_IF)
    in_ns(REMOTE_NS, "ip", "route", "flush", "dev", RC_IF, check=False)
    events = tmp_path / "relayed.events"
    events.write_text("")
    script = tmp_path / "relayed.sh"
    script.write_text(RELAYED_SCRIPT.replace("@EVENTS@", str(events)))
    script.chmod(0o755)
    env = dict(os.environ, EVENTS=str(events))
    if client == "dhclient":
        command = ["ip", "netns", "exec", REMOTE_NS, "dhclient", "-d", "-4", "-sf", str(script),
                   "-lf", str(tmp_path / "lease"), "-pf", str(tmp_path / "pid"), RC_IF]
    else:
        command = dhcpcd(REMOTE_NS, tmp_path, "-4", "-B", "-A", "-L", "-G", "-t", "40", "-c",
                         str(script), RC_IF)
    out = open(tmp_path / "client.out", "w")
    proc = subprocess.Popen(command, env=env, stdout=out, stderr=subprocess.STDOUT)
    try:
        bound = wait_for(lambda: events_of(events, "BOUND"), 45)
        assert bound, events.read_text() + (tmp_path / "client.out").read_text()
        address = check_answer(bound[-1], RELAY_ADDR, "10.9.0.")
        # dhcpcd stretches the 4-second lease to its 20-second minimum.
        renewed = wait_for(lambda: events_of(events, "RENEW"), 40)
        assert renewed, events.read_text() + (tmp_path / "client.out").read_text()
        for event in renewed:
            assert values(event)["ip"] == address, event
            assert values(event)["router"] == RELAY_ADDR, events.read_text()
        route = in_ns(REMOTE_NS, "ip", "-4", "route", "show", "default").stdout
        assert f"via {RELAY_ADDR}" in route, route
    finally:
        # Killed, not released: the lease runs out as the next test expects.
        end_clients(REMOTE_NS)
        proc.wait(timeout=10)
        out.close()


def test_a_reserved_client_that_released_gets_the_same_lease_time_on_its_next_start(
        gateway, configured, lan, tmp_path):
    events, dhclient = dhclient_machine(lan, tmp_path, "02:00:00:00:0a:01", "reserved")
    assert dhclient("-1", "-4").returncode == 0
    first = events_of(events, "BOUND")
    assert first, events.read_text()
    assert dhclient("-r").returncode == 0
    assert wait_for(lambda: (gateway.lease("192.168.213.200") or {}).get("ClientStatus")
                    in ("0x3", "3"), 15)
    assert dhclient("-1", "-4").returncode == 0
    lease = wait_for(lambda: (gateway.lease("192.168.213.200") or {}).get("ClientStatus")
                     in ("0x4", "4") and gateway.lease("192.168.213.200"), 15)
    assert lease, gateway.lease("192.168.213.200")
    # The reservation's own lease, infinite, as before the release.
    assert int(lease["LeaseDuration"], 0) == 0xFFFFFFFF, lease
    stored = (tmp_path / "lease").read_text()
    assert "option dhcp-lease-time 4294967295;" in stored.rsplit("lease {", 1)[1], stored
    dhclient("-x")


def test_udhcpc_keeps_its_reserved_lease_time_across_a_release_and_a_renew(gateway, configured,
                                                                          lan, tmp_path):
    as_machine("02:00:00:00:0a:01")
    client = Udhcpc(lan, CL_IF, tmp_path)
    try:
        first = client.wait_event("bound")
        assert first, client.lines()
        client.signal(signal.SIGUSR2)  # release
        assert client.wait_event("deconfig", 2), client.lines()
        assert wait_for(lambda: (gateway.lease("192.168.213.200") or {}).get("ClientStatus")
                        in ("0x3", "3"), 15), gateway.lease("192.168.213.200")
        client.signal(signal.SIGUSR1)  # renew: a new DISCOVER and REQUEST
        again = client.wait_event("bound", 2)
        assert again, client.lines()
    finally:
        client.stop()
    assert values(again)["ip"] == values(first)["ip"] == "192.168.213.200"
    assert values(again)["lease"] == values(first)["lease"] == str(0xFFFFFFFF)


def test_a_refused_client_is_logged_as_a_failed_authorisation_too(gateway, configured, lan,
                                                                  tmp_path):
    # A relay agent on a public network asks: the gateway hands out no
    # public addresses.
    as_machine("02:00:00:00:0e:01")
    sender = tmp_path / "public.py"
    sender.write_text(r'''
from scapy.all import BOOTP, DHCP, IP, UDP, Ether, sendp, conf
conf.verb = 0
sendp(Ether(src="02:00:00:00:0e:01", dst="ff:ff:ff:ff:ff:ff") / IP(src="0.0.0.0", dst="255.255.255.255")
      / UDP(sport=68, dport=67) / BOOTP(chaddr=bytes.fromhex("020000000e01"), giaddr="198.51.100.9")
      / DHCP(options=[("message-type", "discover"), ("hostname", b"intruder"), "end"]), iface="@IF@")
'''.replace("@IF@", CL_IF))
    assert in_ns(lan, "/usr/bin/python3", str(sender), check=False, timeout=60).returncode == 0
    text = "Client intruder denied access - nonprivate address allocation denied"
    assert wait_for(lambda: f"\tDebug:\t{text}" in gateway.log(), 15), gateway.log()[-2000:]
    assert wait_for(lambda: f"\tFailed authorisation:\t{text}" in gateway.log(), 15), \
        gateway.log()[-2000:]


def test_bound_leases_that_ran_out_expire_on_the_first_engine_tick(gateway, configured, lan):
    relayed = {a: v for a, v in stored_leases(gateway).items() if a.startswith("10.9.0.")}
    assert relayed, "the relayed leases are stored"
    end = max(int(v["TimeStamp"], 0) + int(v["LeaseDuration"], 0) for v in relayed.values())
    gateway.stop()
    assert wait_for(lambda: time.time() > end + 1, 10)
    gateway.start()
    assert wait_for(lambda: not any(a.startswith("10.9.0.") for a in stored_leases(gateway)), 20)
    assert any(v and v.get("ClientStatus") in ("0x2", "2") for v in stored_leases(gateway).values())
