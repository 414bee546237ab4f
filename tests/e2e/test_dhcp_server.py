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

from conftest import BIN, binary

APP = r"HKLM\SOFTWARE\Vorn Software\Trovane"
GW_NS = "tdhcp-gw"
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


class Gateway:
    """trovane-engine inside the gateway's namespace, on a home of its own."""

    def __init__(self, home):
        self.home = home
        self.env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        self.env["TROVANE_HOME"] = str(home)
        self.proc = None

    def reg(self, *args, check=True):
        r = subprocess.run([binary("trovane-reg"), *args], env=self.env, capture_output=True,
                           text=True, timeout=30)
        if check:
            assert r.returncode == 0, r.stderr
        return r

    def install(self):
        """The installer's choices, as the README's run command makes them."""
        r = subprocess.run(["bash", str(REPO / "scripts" / "install_setup.sh"), str(BIN)],
                           env=self.env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr

    def start(self):
        resolv = self.home / "resolv.conf"
        resolv.write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        script = 'mount --bind "$0" /etc/resolv.conf && exec "$@"'
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", GW_NS, "sh", "-c", script, str(resolv),
             binary("trovane-engine")],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True)
        if not wait_for(self.listens, 30):
            self.stop()
            pytest.fail("the DHCP server did not listen: " + self.proc.stderr.read()[-3000:])

    def listens(self):
        return ":67 " in in_ns(GW_NS, "ss", "-ulnH").stdout

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.running():
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)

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


CLIENT_NS = "tdhcp-cl"


@pytest.fixture(scope="module")
def lan():
    """The gateway's namespace with its LAN (tdlan, to the clients'
    namespace's cl0) and its Internet side (tdwan, a veth whose peer stays
    in the gateway's namespace)."""
    if shutil.which("ip") is None:
        pytest.skip("iproute2 is not installed")
    for ns in (GW_NS, CLIENT_NS):
        sh("ip", "netns", "del", ns, check=False)
    try:
        sh("ip", "netns", "add", GW_NS)
        sh("ip", "netns", "add", CLIENT_NS)
        in_ns(GW_NS, "ip", "link", "set", "lo", "up")
        in_ns(GW_NS, "ip", "link", "add", "tdwan", "type", "veth", "peer", "name", "tdwanp")
        in_ns(GW_NS, "ip", "addr", "add", f"{WAN_ADDR}/24", "dev", "tdwan")
        in_ns(GW_NS, "ip", "link", "set", "tdwan", "up")
        in_ns(GW_NS, "ip", "link", "set", "tdwanp", "up")
        in_ns(GW_NS, "ip", "link", "add", "tdlan", "type", "veth", "peer", "name", "cl0")
        in_ns(GW_NS, "ip", "link", "set", "cl0", "netns", CLIENT_NS)
        in_ns(GW_NS, "ip", "addr", "add", f"{GW_ADDR}/24", "dev", "tdlan")
        in_ns(GW_NS, "ip", "link", "set", "tdlan", "up")
        in_ns(CLIENT_NS, "ip", "link", "set", "lo", "up")
        in_ns(CLIENT_NS, "ip", "link", "set", "cl0", "up")
    except (subprocess.CalledProcessError, OSError) as e:
        for ns in (GW_NS, CLIENT_NS):
            sh("ip", "netns", "del", ns, check=False)
        pytest.skip(f"no network namespace here: {getattr(e, 'stderr', e)}")
    yield CLIENT_NS
    end_clients()
    for ns in (CLIENT_NS, GW_NS):
        sh("ip", "netns", "del", ns, check=False)


def end_clients():
    """Ends every client process left in the clients' namespace (daemons
    that the clients forked)."""
    r = sh("ip", "netns", "pids", CLIENT_NS, check=False)
    for pid in r.stdout.split():
        with contextlib.suppress(ProcessLookupError, ValueError):
            os.kill(int(pid), signal.SIGKILL)


def as_machine(mac):
    """The client namespace's interface takes `mac`: the next client is
    another machine."""
    end_clients()
    in_ns(CLIENT_NS, "ip", "link", "set", "cl0", "down")
    in_ns(CLIENT_NS, "ip", "addr", "flush", "dev", "cl0")
    in_ns(CLIENT_NS, "ip", "link", "set", "cl0", "address", mac)
    in_ns(CLIENT_NS, "ip", "link", "set", "cl0", "up")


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
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.stdout.read()


def values(event):
    return dict(part.split("=", 1) for part in event.split()[1:])


def test_udhcpc_gets_address_mask_router_and_dns_then_renews_and_releases(gateway, lan, tmp_path):
    as_machine("02:00:00:00:01:01")
    client = Udhcpc(lan, "cl0", tmp_path)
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


def test_dhclient_gets_its_lease_asks_for_it_again_on_its_next_start_and_releases_it(gateway, lan,
                                                                           tmp_path):
    as_machine("02:00:00:00:02:01")
    events = tmp_path / "dhclient.events"
    events.write_text("")
    script, env = env_script(tmp_path, events)
    common = ["-sf", str(script), "-lf", str(tmp_path / "lease"), "-pf", str(tmp_path / "pid"),
              "cl0"]

    def dhclient(*args):
        return subprocess.run(["ip", "netns", "exec", lan, "dhclient", *args, *common], env=env,
                              capture_output=True, text=True, timeout=90)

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


def test_dhcpcd_gets_its_lease_rebinds_and_releases(gateway, lan, tmp_path):
    as_machine("02:00:00:00:03:01")
    events = tmp_path / "dhcpcd.events"
    events.write_text("")
    script, env = env_script(tmp_path, events)
    base = ["ip", "netns", "exec", lan, "dhcpcd", "-4", "-A", "-L", "-G", "-c", str(script)]
    out = open(tmp_path / "dhcpcd.out", "w")
    proc = subprocess.Popen([*base, "-B", "-t", "40", "cl0"], env=env, stdout=out,
                            stderr=subprocess.STDOUT)
    try:
        bound = wait_for(lambda: events_of(events, "BOUND"), 45)
        assert bound, events.read_text() + (tmp_path / "dhcpcd.out").read_text()
        address = check_answer(bound[-1])
        subprocess.run([*base, "-n", "cl0"], env=env, capture_output=True, timeout=30)
        assert wait_for(lambda: len(events_of(events, "BOUND", "RENEW", "REBIND", "REBOOT")) >= 2,
                        30), events.read_text()
        assert values(events_of(events, "BOUND", "RENEW", "REBIND", "REBOOT")[-1])["ip"] == address
        subprocess.run([*base, "-k", "cl0"], env=env, capture_output=True, timeout=30)
        assert wait_for(lambda: (gateway.lease(address) or {}).get("ClientStatus")
                        in ("0x3", "3"), 15), gateway.lease(address)
    finally:
        end_clients()
        proc.wait(timeout=10)
        out.close()
        # dhcpcd keeps its leases in a folder of the machine's own.
        pathlib.Path("/var/lib/dhcpcd/cl0.lease").unlink(missing_ok=True)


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
    sendp(p, iface="cl0")
''')
    r = in_ns(lan, "/usr/bin/python3", str(sender), check=False, timeout=60)
    assert r.returncode == 0, r.stderr
    assert gateway.running()
    client = Udhcpc(lan, "cl0", tmp_path, "-q", "-n")
    try:
        assert client.wait_event("bound"), client.stop()
        check_answer(client.wait_event("bound"))
    finally:
        client.stop()
    assert gateway.running()
