"""The DHCP server with real clients.

The gateway runs in a network namespace of its own (LAN 192.168.213.1/24 on
a veth pair, plus an Internet side on a dummy interface), so nothing it
broadcasts leaves the namespaces these tests make. Each client runs in a
namespace of its own behind the other end of a veth pair.
"""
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
    for ns in (CLIENT_NS, GW_NS):
        sh("ip", "netns", "del", ns, check=False)


def as_machine(mac):
    """The client namespace's interface takes `mac`: the next client is
    another machine."""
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
