"""The NAT controller as an installed gateway runs it.

With the simulated driver (NatSimulator.conf in the home folder) the
gateway runs in a network namespace of its own beside a client machine's
(the dialer monitor's LanGateway): the driver's scripted reports become
sessions in the NAT log, the driver's own log says what the gateway asked
of it, gateway discovery answers the NAT request and a client's need of the
Internet line dials the simulated line.

With the nftables driver ("NATDriver" "nftables", root only) three
namespaces stand for a client machine, the gateway and a server on the
Internet that has no route back to the private network: the client reaches
the server only through the gateway's masquerade, and the connection shows
up as a session."""
import os
import pathlib
import shutil
import socket
import struct
import subprocess
import tempfile
import time

import pytest

from conftest import binary
from test_dialer import DIALER, dialer_reg
from test_dialer_monitor import LanGateway, gdp_request
from gateway_support import APP, EVERYONE, clean_env, needs_namespaces, reg_text, wait_until

def import_reg(home, name, text):
    path = home / name
    path.write_text(text)
    env = clean_env({"TROVANE_HOME": str(home)})
    r = subprocess.run([binary("trovane-reg"), "import", str(path)], env=env, capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0, r.stderr


def nat_log(gateway):
    return gateway.log("Trovane NAT")


# ---- the simulated driver ----

SCRIPT = """\
# anna's connection, one of a client the right refuses, one that ends soon
new 7 tcp 10.77.0.5:40000 198.51.100.9:80
new 8 tcp 10.77.0.6:40001 198.51.100.9:80
new 9 udp 10.77.0.5:5353 198.51.100.9:53
short 1
closed 9 delay=200
# anna needs the Internet line: the gateway dials on demand
line 10.77.0.5:40002 198.51.100.9:80 delay=100
"""


def users_and_locations():
    return "\n".join([
        "REGEDIT4", "",
        f"[{APP}\\UserDatabase\\anna]", '"Name"="anna"', '"Type"="User"',
        '"AccountEnabled"=dword:00000001', "",
        f"[{APP}\\Locations\\Location0]", '"InternalFilter"="010077000005"', '"Filter"="10.77.0.5"',
        '"Username"="anna"', ""]) + "\n"


class NatLanGateway(LanGateway):
    """The dialer monitor's gateway and client machine, with an Internet
    side of its own in place of the line's interface: wan0 (198.51.100.1)
    and a default route through it."""

    SETUP = ("ip link set lo up && ip link add lan0 type veth peer name lan1 && "
             'ip link set lan1 netns "$CLIENT_NS" && '
             "ip addr add 10.77.0.1/24 dev lan0 && ip link set lan0 up && "
             "ip link add wan0 type veth peer name wan1 && ip link set wan1 up && "
             "ip addr add 198.51.100.1/24 dev wan0 && ip link set wan0 up && "
             "ip route add default via 198.51.100.254 && "
             "mount -t sysfs sysfs /sys && "
             'mount --bind "$0" /etc/resolv.conf && exec "$@"')


@pytest.fixture(scope="module")
def simulated(tmp_path_factory):
    needs_namespaces()
    home = tmp_path_factory.mktemp("nat-home")
    (home / "NatSimulator.conf").write_text(SCRIPT)
    (home / "RasSimulator.conf").write_text("entry ISP\ndial ISP connect\n")
    import_reg(home, "dialer.reg", dialer_reg(DIALER, {"ISP": {"AutoConnect": 1}}))
    import_reg(home, "users.reg", users_and_locations())
    import_reg(home, "services.reg", reg_text({
        "Trovane NAT": {"ServiceType": "CTKNatController", "NATDriver": "simulated",
                        "LogOptions": 0xFFFF,
                        "AccessRights": {"RightType": 0, "IncludeDefaultRights": 0,
                                         "Recipient0": {"UserName": "anna", "SpecifyUser": 1}}},
        "GDP Service": {"ServiceType": "CGDPService", "Name": "GDP Service", "PortNumber": 368,
                        "Enabled": 1, "BindingOption": 1, "SpecificBinding": "10.77.0.1",
                        "LogOptions": 0xFFFF, "Priority": 2, "DelayRange": 0,
                        "AccessRights": EVERYONE}}))
    gateway = NatLanGateway(home)
    try:
        assert gateway.wait_log("Trovane NAT", "Service started"), \
            gateway.proc.stderr.read()[-2000:] if gateway.proc.poll() is not None else ""
        yield gateway
    finally:
        gateway.stop()


def driver_log(gateway):
    path = gateway.home / "NatSimulator.log"
    return path.read_text().splitlines() if path.exists() else []


def test_handshake_names_the_lan_and_translation_is_switched_on(simulated):
    asked = driver_log(simulated)
    assert asked[0].startswith("handshake 10.77.0.1 port ")
    port = int(asked[0].split()[-1])
    assert 1024 <= port <= 65535
    for line in ("enable 1 on", "enable 6 on", "enable 17 on",
                 "option 1 1", "option 2 1", "option 3 1", "option 4 1"):
        assert line in asked
    assert any(line.startswith("table ") for line in asked)
    # The reports come to 127.0.0.1 only: nothing of the gateway listens for
    # them on the private network.
    probe = subprocess.run(simulated.inside("ss", "-uln"), capture_output=True, text=True)
    assert f"127.0.0.1:{port} " in probe.stdout
    assert f"0.0.0.0:{port} " not in probe.stdout


def test_reports_become_sessions_for_their_users_and_refused_ones_are_dropped(simulated):
    assert wait_until(lambda: "Terminated exit code 0" in nat_log(simulated))
    log = nat_log(simulated)
    lines = log.splitlines()
    created = [line for line in lines if "Created:\tNAT: TCP Connection to 198.51.100.9:80" in line]
    assert any("\t10.77.0.5\tanna\t" in line for line in created), log
    assert any("Failed authorisation" in line and "\t10.77.0.6\t" in line for line in lines), log
    assert "Created:\tNAT: UDP 10.77.0.5:5353 <-> 198.51.100.9:53" in log
    assert "NAT report of kind 1 with 12 bytes is too short - dropped" in log
    # The refused mapping is dropped by the driver; the one the driver
    # ended itself and anna's are not.
    assert wait_until(lambda: "remove 8" in driver_log(simulated))
    asked = driver_log(simulated)
    assert "remove 7" not in asked and "remove 9" not in asked


def test_a_client_that_needs_the_line_makes_the_gateway_dial_and_the_table_follow(simulated):
    assert simulated.wait_log("Dialer", "ISP: Dial succeeded", timeout=20)
    # The dialer monitor saw the new line and had the interface table sent
    # again at once.
    assert wait_until(lambda: sum(line.startswith("table ") for line in driver_log(simulated)) >= 2)


def test_gateway_discovery_answers_the_nat_request_while_the_driver_is_open(simulated):
    client = r'''
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("10.77.0.2", 0)); s.settimeout(3)
s.sendto(bytes.fromhex(sys.argv[1]), ("10.77.0.1", 368))
try:
    print(s.recvfrom(600)[0].hex())
except socket.timeout:
    print("none")
'''
    for a, answered in ((1, True), (2, True), (3, False)):
        r = subprocess.run(simulated.on_client("python3", "-c", client,
                                               gdp_request(2, a, 77).hex()),
                           capture_output=True, text=True, timeout=30)
        reply = r.stdout.strip()
        if not answered:
            assert reply == "none", a
            continue
        data = bytes.fromhex(reply)
        length, flags, rid, command = struct.unpack(">HHHH", data[:8])
        assert (flags, rid, command) == (1, 0x0042, 1)
        got_a, got_b, local = struct.unpack(">III", data[8:20])
        assert (got_a, got_b) == (a, 77)
        assert socket.inet_ntoa(struct.pack(">I", local)) == "10.77.0.1"
        assert data[20] == 2  # the Priority byte
        names = data[21:].split(b"\0")
        assert names[1] == b"Trovane NAT"


def test_a_driver_of_another_version_is_closed_and_nat_is_not_advertised(tmp_path):
    needs_namespaces()
    home = tmp_path / "home"
    home.mkdir()
    (home / "NatSimulator.conf").write_text("version 3 2\nnew 1 tcp 10.77.0.5:1 198.51.100.9:80\n")
    gateway = NatLanGateway(home)
    try:
        assert wait_until(lambda: "close" in driver_log(gateway), timeout=20), \
            gateway.proc.stderr.read()[-2000:] if gateway.proc.poll() is not None else ""
        asked = driver_log(gateway)
        assert asked[0].startswith("handshake ")
        assert not any(line.startswith(("enable", "table")) for line in asked)
        assert "Created:" not in nat_log(gateway)
    finally:
        gateway.stop()


def test_a_fresh_home_without_a_driver_setting_opens_none(tmp_path):
    needs_namespaces()
    home = tmp_path / "home"
    home.mkdir()
    gateway = NatLanGateway(home)
    try:
        assert gateway.wait_log("GDP Service", "Service started", timeout=20), \
            gateway.proc.stderr.read()[-2000:] if gateway.proc.poll() is not None else ""
        rules = subprocess.run(gateway.inside("nft", "list", "tables"), capture_output=True,
                               text=True) if shutil.which("nft") else None
        assert rules is None or "trovane_nat" not in rules.stdout
        assert wait_until(lambda: "No NAT driver set" in nat_log(gateway))
        assert "Service started" not in nat_log(gateway)
        assert not (home / "NatSimulator.log").exists()
    finally:
        gateway.stop()


# ---- the nftables driver ----

class ThreeNamespaces:
    """A client (10.88.0.2), the gateway (lan0 10.88.0.1, wan0 198.51.100.1)
    and a server (198.51.100.2) that has no route to 10.88.0.0/24. The
    gateway's namespace is held by a process of its own, so that what the
    gateway leaves there when it stops can be looked at."""

    CLIENT = ("while ! ip link show lan1 >/dev/null 2>&1; do sleep 0.05; done && "
              "ip link set lo up && ip addr add 10.88.0.2/24 dev lan1 && ip link set lan1 up && "
              "ip route add default via 10.88.0.1 && echo ready && exec sleep 600")
    SERVER = ("while ! ip link show wan1 >/dev/null 2>&1; do sleep 0.05; done && "
              "ip link set lo up && ip addr add {server}/24 dev wan1 && ip link set wan1 up && "
              "echo ready && exec sleep 600")
    GATEWAY = ("ip link set lo up && "
               "ip link add lan0 type veth peer name lan1 && "
               'ip link set lan1 netns "$CLIENT_NS" && '
               "ip addr add 10.88.0.1/24 dev lan0 && ip link set lan0 up && "
               "ip link add wan0 type veth peer name wan1 && "
               'ip link set wan1 netns "$SERVER_NS" && '
               "ip addr add {wan}/24 dev wan0 && ip link set wan0 up && {route}"
               "sysctl -q -w net.ipv4.ip_forward=1 && "
               "mount -t sysfs sysfs /sys && "
               'mount --bind "$0" /etc/resolv.conf && echo ready && exec sleep 600')

    def __init__(self, home, wan="198.51.100.1", server="198.51.100.2", default_route=False):
        """`wan` and `server` replace the Internet side's addresses; with
        `default_route` the gateway's default route leads to the server."""
        self.home = home
        route = f"ip route add default via {server} && " if default_route else ""
        self.client = subprocess.Popen(["unshare", "--net", "sh", "-c", self.CLIENT],
                                       stdout=subprocess.PIPE, text=True)
        self.server = subprocess.Popen(["unshare", "--net", "sh", "-c",
                                        self.SERVER.format(server=server)],
                                       stdout=subprocess.PIPE, text=True)
        resolv = home / "resolv.conf"
        resolv.write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        env = clean_env({"CLIENT_NS": str(self.client.pid), "SERVER_NS": str(self.server.pid)})
        self.gateway = subprocess.Popen(
            ["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c",
             self.GATEWAY.format(wan=wan, route=route), str(resolv)],
            env=env, stdout=subprocess.PIPE, text=True)
        for p in (self.client, self.server, self.gateway):
            assert p.stdout.readline().strip() == "ready"
        self.proc = subprocess.Popen(
            ["nsenter", "-t", str(self.gateway.pid), "-n", "-m", binary("trovane-engine")],
            env=clean_env({"TROVANE_HOME": str(home)}), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def on(self, ns, *command):
        return ["nsenter", "-t", str(ns.pid), "-n", *command]

    def log(self, name):
        return "".join(p.read_text(errors="replace") for p in (self.home / "Logs").glob(f"{name}.*.log"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)

    def close(self):
        self.stop()
        for p in (self.client, self.server, self.gateway):
            p.kill()
            p.wait(timeout=10)


# The Internet side: a public address beside the private LAN, and an ISP's
# router's private network whose router carries the gateway's default
# route; either way the NAT log names the interface masqueraded out of.
UPSTREAMS = {
    "public": dict(wan="198.51.100.1", server="198.51.100.2", default_route=False,
                   why="198.51.100.1 (the engine counts it as external)"),
    "private behind a router": dict(wan="10.99.0.1", server="10.99.0.254", default_route=True,
                                    why="10.99.0.1 (its interface wan0 carries the default route)"),
}


@pytest.mark.parametrize("upstream", list(UPSTREAMS))
def test_client_reaches_a_server_only_through_the_masquerade_and_the_session_appears(
        tmp_path, upstream):
    side = dict(UPSTREAMS[upstream])
    why = side.pop("why")
    server_address = side["server"]
    if os.geteuid() != 0:
        pytest.skip("the nftables driver needs root")
    if shutil.which("nft") is None or shutil.which("conntrack") is None:
        pytest.skip("needs nft and conntrack to look at the rules and translations")
    needs_namespaces()
    home = tmp_path / "home"
    home.mkdir()
    site = tmp_path / "site"
    site.mkdir()
    (site / "hello.txt").write_text("Hello from the Internet side.\n")
    import_reg(home, "services.reg", reg_text({
        "Trovane NAT": {"ServiceType": "CTKNatController", "NATDriver": "nftables",
                        "LogOptions": 0xFFFF, "AccessRights": EVERYONE}}))
    net = ThreeNamespaces(home, **side)
    server = None
    try:
        server = subprocess.Popen(net.on(net.server, "python3", "-m", "http.server", "--bind",
                                         server_address, "8080", "--directory", str(site)),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_until(lambda: "Service started" in net.log("Trovane NAT"), timeout=20), \
            net.proc.stderr.read()[-2000:] if net.proc.poll() is not None else net.log("Trovane NAT")
        rules = subprocess.run(net.on(net.gateway, "nft", "list", "table", "ip", "trovane_nat"),
                               capture_output=True, text=True).stdout
        assert 'ip saddr 10.88.0.0/24 oifname "wan0"' in rules and "masquerade" in rules, rules
        assert f"NAT masquerades out of {why}" in net.log("Trovane NAT")
        assert f"NAT masquerades out of {why}" in (home / "EventLog" / "Application.log").read_text()

        def fetch():
            return subprocess.run(net.on(net.client, "curl", "-s", "--max-time", "3",
                                         f"http://{server_address}:8080/hello.txt"),
                                  capture_output=True, text=True, timeout=30).stdout

        assert wait_until(lambda: fetch() == "Hello from the Internet side.\n", timeout=15)
        connection = f"NAT: TCP Connection to {server_address}:8080"
        assert wait_until(lambda: f"Created:\t{connection}" in net.log("Trovane NAT"))
        assert any("\t10.88.0.2\t" in line and f"Requested:\t{connection}"
                   in line for line in net.log("Trovane NAT").splitlines())
        tracked = subprocess.run(net.on(net.gateway, "conntrack", "-L", "-s", "10.88.0.2"),
                                 capture_output=True, text=True).stdout
        assert "dport=8080" in tracked, tracked
        net.stop()
        assert "Service stopped" in net.log("Trovane NAT")
        # What the driver made goes with it: its table, and the translations
        # of the connections it reported.
        tables = subprocess.run(net.on(net.gateway, "nft", "list", "tables"),
                                capture_output=True, text=True).stdout
        assert "trovane_nat" not in tables
        tracked = subprocess.run(net.on(net.gateway, "conntrack", "-L", "-s", "10.88.0.2"),
                                 capture_output=True, text=True).stdout
        assert "dport=8080" not in tracked, tracked
    finally:
        if server is not None and server.poll() is None:
            server.kill()
            server.wait(timeout=10)
        net.close()


VSFTPD_ACTIVE = """listen=YES
listen_ipv6=NO
listen_address=198.51.100.2
listen_port=21
background=NO
anonymous_enable=YES
no_anon_password=YES
local_enable=NO
anon_root={root}
secure_chroot_dir={empty}
pasv_enable=NO
port_enable=YES
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
dirmessage_enable=NO
xferlog_enable=YES
vsftpd_log_file={log}
"""


def test_lftp_downloads_in_active_mode_through_the_nftables_driver(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("the nftables driver needs root")
    for tool in ("nft", "lftp", "vsftpd"):
        if shutil.which(tool) is None:
            pytest.skip(f"needs {tool}")
    needs_namespaces()
    # vsftpd enters its root as the "ftp" user: a folder outside pytest's
    # private temporary tree.
    base = pathlib.Path(tempfile.mkdtemp(prefix="trovane-natftp-"))
    root, empty = base / "root", base / "empty"
    root.mkdir()
    empty.mkdir()
    data = os.urandom(3_000_000)
    (root / "big.bin").write_bytes(data)
    for path in (base, root, empty):
        path.chmod(0o755)
    (root / "big.bin").chmod(0o644)
    conf = base / "vsftpd.conf"
    conf.write_text(VSFTPD_ACTIVE.format(root=root, empty=empty, log=base / "vsftpd.log"))
    home = tmp_path / "home"
    home.mkdir()
    import_reg(home, "services.reg", reg_text({
        "Trovane NAT": {"ServiceType": "CTKNatController", "NATDriver": "nftables",
                        "LogOptions": 0xFFFF, "AccessRights": EVERYONE}}))
    net = ThreeNamespaces(home)
    server = None
    try:
        server = subprocess.Popen(net.on(net.server, "vsftpd", str(conf)),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_until(lambda: "Service started" in net.log("Trovane NAT"), timeout=20), \
            net.proc.stderr.read()[-2000:] if net.proc.poll() is not None else net.log("Trovane NAT")
        rules = subprocess.run(net.on(net.gateway, "nft", "list", "table", "ip", "trovane_nat"),
                               capture_output=True, text=True).stdout
        if 'ct helper set "ftp-standard"' not in rules:
            events = (home / "EventLog" / "Application.log")
            assert events.exists() and "nf_conntrack_ftp" in events.read_text(), rules
            pytest.skip("this kernel has no FTP connection-tracking helper")
        target = tmp_path / "big.bin"
        r = subprocess.run(net.on(net.client, "lftp", "-e",
                                  "set ftp:passive-mode off; set net:max-retries 1; "
                                  "set net:timeout 10; set xfer:clobber on; "
                                  f"get big.bin -o {target}; bye", "ftp://198.51.100.2"),
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        assert target.read_bytes() == data
    finally:
        if server is not None and server.poll() is None:
            server.kill()
            server.wait(timeout=10)
        net.close()
        shutil.rmtree(base, ignore_errors=True)
