"""An office gateway behind an ISP's router: its upstream interface has a
private address (10.99.0.1, the router at 10.99.0.254) and carries the
default route, its LAN is 192.168.79.1/24. The upstream side is the way to
the Internet: no service listens there and a DHCP client on the ISP's
network gets no offer, while the LAN keeps every service of a fresh
installation. Each side is a network namespace of this run's own."""
import pathlib
import re
import shutil
import subprocess

import pytest

import gateway_support
from conftest import BIN, binary
from gateway_support import netns_name

REPO = pathlib.Path(__file__).resolve().parents[2]
GW_NS, LAN_NS, UP_NS = netns_name("texgw"), netns_name("texlan"), netns_name("texup")
UPSTREAM, ROUTER, LAN = "10.99.0.1", "10.99.0.254", "192.168.79.1"


def sh(*args, check=True, timeout=60):
    return subprocess.run(list(args), capture_output=True, text=True, check=check, timeout=timeout)


def in_ns(ns, *args, check=True, timeout=60):
    return sh("ip", "netns", "exec", ns, *args, check=check, timeout=timeout)


def remove_namespaces(namespaces=(GW_NS, LAN_NS, UP_NS)):
    for ns in namespaces:
        for pid in sh("ip", "netns", "pids", ns, check=False).stdout.split():
            sh("kill", "-9", pid, check=False)
        sh("ip", "netns", "del", ns, check=False)


def make_office(gw_ns, lan_ns, up_ns, default_route=True):
    """The three namespaces: the gateway's upstream up0 (UPSTREAM) facing
    the ISP's router (ROUTER) in `up_ns`, its lan0 (LAN) facing `lan_ns`;
    with `default_route` the gateway's default route leads to the router."""
    if shutil.which("ip") is None or shutil.which("busybox") is None:
        pytest.skip("needs iproute2 and busybox")
    namespaces = (gw_ns, lan_ns, up_ns)
    remove_namespaces(namespaces)
    try:
        for ns in namespaces:
            sh("ip", "netns", "add", ns)
            in_ns(ns, "ip", "link", "set", "lo", "up")
        in_ns(gw_ns, "ip", "link", "add", "up0", "type", "veth", "peer", "name", "up1",
              "netns", up_ns)
        in_ns(gw_ns, "ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1",
              "netns", lan_ns)
        in_ns(gw_ns, "ip", "addr", "add", f"{UPSTREAM}/24", "dev", "up0")
        in_ns(gw_ns, "ip", "addr", "add", f"{LAN}/24", "dev", "lan0")
        for ns, link in ((gw_ns, "up0"), (gw_ns, "lan0"), (up_ns, "up1"), (lan_ns, "lan1")):
            in_ns(ns, "ip", "link", "set", link, "up")
        if default_route:
            in_ns(gw_ns, "ip", "route", "add", "default", "via", ROUTER)
        # The ISP's router, which the gateway's default route leads to.
        in_ns(up_ns, "ip", "addr", "add", f"{ROUTER}/24", "dev", "up1")
    except (subprocess.CalledProcessError, OSError) as e:
        remove_namespaces(namespaces)
        pytest.skip(f"no network namespace here: {getattr(e, 'stderr', e)}")


def office_gateway(gw_ns, home):
    """A gateway in `gw_ns` on `home`, installed as run.sh installs one
    (a secure installation with the default proxies), not yet started."""
    class OfficeGateway(gateway_support.Gateway):
        def command(self):
            return ["ip", "netns", "exec", gw_ns, *self.private_resolver(),
                    binary("trovane-engine")]

    gateway = OfficeGateway(home, start=False)
    r = subprocess.run(["bash", str(REPO / "scripts" / "install_setup.sh"), str(BIN)],
                       env=gateway.env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return gateway


@pytest.fixture(scope="module")
def office(tmp_path_factory):
    make_office(GW_NS, LAN_NS, UP_NS)
    gateway = office_gateway(GW_NS, tmp_path_factory.mktemp("office-home"))
    gateway.start()
    try:
        gateway.wait_ready()
        yield gateway
    finally:
        gateway.stop()
        remove_namespaces()


def listening(ns):
    """(protocol, address, port) of every socket that listens in `ns`."""
    out = set()
    for proto, flag in (("tcp", "-ltnH"), ("udp", "-lunH")):
        for line in in_ns(ns, "ss", flag).stdout.splitlines():
            local = line.split()[3]
            address, _, port = local.rpartition(":")
            out.add((proto, address.split("%")[0], int(port)))
    return out


# What a fresh installation serves on the private network.
LAN_SERVICES = {("tcp", 80), ("tcp", 21), ("tcp", 110), ("tcp", 23), ("tcp", 1080),
                ("tcp", 1090), ("tcp", 7000), ("tcp", 2080), ("udp", 8000), ("udp", 368),
                ("udp", 53), ("udp", 67)}


def test_the_upstream_side_gets_no_service_and_the_lan_keeps_every_one(office):
    sockets = listening(GW_NS)
    assert not {s for s in sockets if s[1] == UPSTREAM}, sockets
    # Only the services that hear broadcasts (DHCP, discovery) hold the
    # wildcard address, and they answer on their bindings' interfaces
    # alone (the DHCP client below).
    wildcard = {s for s in sockets if s[1] in ("0.0.0.0", "*")}
    assert wildcard <= {("udp", "0.0.0.0", 67), ("udp", "0.0.0.0", 368)}, sockets
    on_lan = {(proto, port) for proto, address, port in sockets if address == LAN}
    on_lan |= {(proto, port) for proto, address, port in wildcard}
    assert LAN_SERVICES <= on_lan, LAN_SERVICES - on_lan
    events = (office.home / "EventLog" / "Application.log").read_text()
    assert (f"External interface {UPSTREAM} (interface up0 carries the default route)"
            in events), events
    assert f"External interface {LAN}" not in events


def udhcpc(ns, link):
    return in_ns(ns, "busybox", "udhcpc", "-i", link, "-n", "-q", "-f", "-t", "3", "-T", "1",
                 "-s", "/bin/true", check=False, timeout=30)


def test_a_dhcp_client_on_the_isps_network_gets_no_offer_and_one_on_the_lan_does(office):
    up = udhcpc(UP_NS, "up1")
    assert up.returncode != 0, up.stdout + up.stderr
    assert "obtained" not in up.stdout + up.stderr
    lan = udhcpc(LAN_NS, "lan1")
    assert re.search(rf"lease of 192\.168\.79\.\d+ obtained from {re.escape(LAN)}",
                     lan.stdout + lan.stderr), lan.stdout + lan.stderr


# ---- a default route that comes after the first start ----

LATE_NS = (netns_name("tlgw"), netns_name("tllan"), netns_name("tlup"))
SERVICES = r"HKLM\SOFTWARE\Vorn Software\Trovane\Services"


@pytest.fixture(scope="module")
def late_route(tmp_path_factory):
    """The office whose upstream got its default route only after the
    gateway's first start (a link that came up late), restarted as the
    README prescribes once the route is there. Before the restart an
    administrator named the upstream in two services: the WWW proxy's
    specific address, and a binding added by hand to the Telnet proxy."""
    gw_ns, lan_ns, up_ns = LATE_NS
    make_office(gw_ns, lan_ns, up_ns, default_route=False)
    gateway = office_gateway(gw_ns, tmp_path_factory.mktemp("late-route-home"))
    try:
        gateway.start()
        gateway.wait_ready()
        first = listening(gw_ns)
        gateway.stop()
        in_ns(gw_ns, "ip", "route", "add", "default", "via", ROUTER)
        www = SERVICES + r"\WWW Proxy server"
        gateway.tool("trovane-reg", "add", www, "/v", "BindingOption", "/t", "REG_DWORD", "/d", "1")
        gateway.tool("trovane-reg", "add", www, "/v", "SpecificBinding", "/d", UPSTREAM)
        by_hand = SERVICES + r"\Telnet Proxy server\Bindings" + "\\" + UPSTREAM
        gateway.tool("trovane-reg", "delete", by_hand, "/f")
        gateway.tool("trovane-reg", "add", by_hand, "/v", "InterfaceName", "/d", UPSTREAM)
        gateway.start()
        gateway.wait_ready()
        yield gateway, first
    finally:
        gateway.stop()
        remove_namespaces(LATE_NS)


def test_bindings_the_gateway_chose_leave_an_interface_that_turned_external(late_route):
    gateway, first = late_route
    # Without its route the upstream counted as internal at the first start.
    assert {("tcp", 21), ("tcp", 1080), ("udp", 53)} <= {
        (proto, port) for proto, address, port in first if address == UPSTREAM}, first
    sockets = listening(LATE_NS[0])
    upstream = {(proto, port) for proto, address, port in sockets if address == UPSTREAM}
    assert upstream == {("tcp", 80), ("tcp", 23)}, sockets
    on_lan = {(proto, port) for proto, address, port in sockets
              if address in (LAN, "0.0.0.0", "*")}
    assert LAN_SERVICES - {("tcp", 80)} <= on_lan, LAN_SERVICES - on_lan
    events = (gateway.home / "EventLog" / "Application.log").read_text()
    assert (f"External interface {UPSTREAM} (interface up0 carries the default route)"
            in events), events
    for service in ("DHCP Service", "DNS Service", "SOCKS Proxy server", "FTP Proxy server"):
        assert (f"Binding {UPSTREAM} of service {service} removed - the interface is external"
                in events), events
    for service in ("WWW Proxy server", "Telnet Proxy server"):
        assert (f"Service {service} keeps its binding on external interface {UPSTREAM} - "
                "an administrator named it" in events), events
    # The store follows: the next start finds nothing to drop.
    gone = gateway.tool("trovane-reg", "query",
                        SERVICES + r"\SOCKS Proxy server\Bindings" + "\\" + UPSTREAM, check=False)
    assert gone.returncode != 0, gone.stdout
    kept = gateway.tool("trovane-reg", "query",
                        SERVICES + r"\Telnet Proxy server\Bindings" + "\\" + UPSTREAM).stdout
    assert "Chosen" not in kept, kept


def test_no_lease_on_the_upstream_that_turned_external(late_route):
    gw_ns, lan_ns, up_ns = LATE_NS
    up = udhcpc(up_ns, "up1")
    assert up.returncode != 0 and "obtained" not in up.stdout + up.stderr, up.stdout + up.stderr
    lan = udhcpc(lan_ns, "lan1")
    assert re.search(rf"lease of 192\.168\.79\.\d+ obtained from {re.escape(LAN)}",
                     lan.stdout + lan.stderr), lan.stdout + lan.stderr


# ---- a default route that comes while the gateway runs ----

LIVE_NS = (netns_name("trgw"), netns_name("trlan"), netns_name("trup"))
SECOND_LAN = "192.168.80.1"


def upstream_services(gw_ns):
    return {(proto, port) for proto, address, port in listening(gw_ns) if address == UPSTREAM}


@pytest.fixture(scope="module")
def route_while_running(tmp_path_factory):
    """The office whose upstream gets its default route while the gateway
    runs (a link that came up late, and no restart). As in the late-route
    office, the first start chose the upstream for every service, and an
    administrator then named it for the WWW proxy (its specific address)
    and added it by hand to the Telnet proxy. The route is added once the
    gateway serves on both sides."""
    gw_ns, lan_ns, up_ns = LIVE_NS
    make_office(gw_ns, lan_ns, up_ns, default_route=False)
    gateway = office_gateway(gw_ns, tmp_path_factory.mktemp("route-while-running-home"))
    try:
        gateway.start()
        gateway.wait_ready()
        gateway.stop()
        www = SERVICES + r"\WWW Proxy server"
        gateway.tool("trovane-reg", "add", www, "/v", "BindingOption", "/t", "REG_DWORD", "/d", "1")
        gateway.tool("trovane-reg", "add", www, "/v", "SpecificBinding", "/d", UPSTREAM)
        by_hand = SERVICES + r"\Telnet Proxy server\Bindings" + "\\" + UPSTREAM
        gateway.tool("trovane-reg", "delete", by_hand, "/f")
        gateway.tool("trovane-reg", "add", by_hand, "/v", "InterfaceName", "/d", UPSTREAM)
        gateway.start()
        gateway.wait_ready()
        before = upstream_services(gw_ns)
        in_ns(gw_ns, "ip", "route", "add", "default", "via", ROUTER)
        yield gateway, before
    finally:
        gateway.stop()
        remove_namespaces(LIVE_NS)


def test_a_route_that_comes_while_running_takes_the_gateways_bindings_off_the_upstream(
        route_while_running):
    gateway, before = route_while_running
    gw_ns = LIVE_NS[0]
    # Still internal when the gateway started: it served there.
    assert {("tcp", 21), ("tcp", 1080), ("udp", 53), ("tcp", 23), ("tcp", 80)} <= before, before
    events_file = gateway.home / "EventLog" / "Application.log"
    dropped = [f"Binding {UPSTREAM} of service {service} removed - the interface is external"
               for service in ("DHCP Service", "DNS Service", "SOCKS Proxy server",
                               "FTP Proxy server")]
    assert gateway_support.wait_until(
        lambda: upstream_services(gw_ns) == {("tcp", 80), ("tcp", 23)}
        and all(line in events_file.read_text() for line in dropped), timeout=30), (
        listening(gw_ns), events_file.read_text())
    sockets = listening(gw_ns)
    on_lan = {(proto, port) for proto, address, port in sockets
              if address in (LAN, "0.0.0.0", "*")}
    assert LAN_SERVICES - {("tcp", 80)} <= on_lan, LAN_SERVICES - on_lan
    events = events_file.read_text()
    assert (f"External interface {UPSTREAM} (interface up0 carries the default route)"
            in events), events
    for service in ("WWW Proxy server", "Telnet Proxy server"):
        assert (f"Service {service} keeps its binding on external interface {UPSTREAM} - "
                "an administrator named it" in events), events
    # The store follows at once: the next start finds nothing to drop.
    gone = gateway.tool("trovane-reg", "query",
                        SERVICES + r"\FTP Proxy server\Bindings" + "\\" + UPSTREAM, check=False)
    assert gone.returncode != 0, gone.stdout
    gateway.tool("trovane-reg", "query",
                 SERVICES + r"\Telnet Proxy server\Bindings" + "\\" + UPSTREAM)


def test_no_lease_on_an_upstream_that_turned_external_while_running(route_while_running):
    gateway, _ = route_while_running
    gw_ns, lan_ns, up_ns = LIVE_NS
    events_file = gateway.home / "EventLog" / "Application.log"
    assert gateway_support.wait_until(
        lambda: f"Binding {UPSTREAM} of service DHCP Service removed" in events_file.read_text(),
        timeout=30), events_file.read_text()
    up = udhcpc(up_ns, "up1")
    assert up.returncode != 0 and "obtained" not in up.stdout + up.stderr, up.stdout + up.stderr
    lan = udhcpc(lan_ns, "lan1")
    assert re.search(rf"lease of 192\.168\.79\.\d+ obtained from {re.escape(LAN)}",
                     lan.stdout + lan.stderr), lan.stdout + lan.stderr


def test_an_upstream_that_loses_its_route_again_gets_nothing_back(route_while_running):
    """The ISP's router restarts: the default route goes while the gateway
    runs. The upstream is still the ISP's side: the bindings that left it
    stay away and its network gets no lease, until the next start judges
    the interfaces afresh."""
    gateway, _ = route_while_running
    gw_ns, lan_ns, up_ns = LIVE_NS
    events_file = gateway.home / "EventLog" / "Application.log"
    assert gateway_support.wait_until(
        lambda: upstream_services(gw_ns) == {("tcp", 80), ("tcp", 23)}, timeout=30), \
        upstream_services(gw_ns)
    none_external = "No external interface found - every interface counts as internal"
    seen = events_file.read_text().count(none_external)
    in_ns(gw_ns, "ip", "route", "del", "default")
    # The rediscovery names the sides again once it has seen the route go.
    assert gateway_support.wait_until(
        lambda: events_file.read_text().count(none_external) > seen, timeout=30), \
        events_file.read_text()[-2000:]
    assert upstream_services(gw_ns) == {("tcp", 80), ("tcp", 23)}
    up = udhcpc(up_ns, "up1")
    assert up.returncode != 0 and "obtained" not in up.stdout + up.stderr, up.stdout + up.stderr


def test_an_address_added_while_running_gets_the_bindings_the_gateway_chooses(
        route_while_running):
    gateway, _ = route_while_running
    gw_ns = LIVE_NS[0]
    in_ns(gw_ns, "ip", "addr", "add", f"{SECOND_LAN}/24", "dev", "lan0")

    def on_second():
        return {(proto, port) for proto, address, port in listening(gw_ns)
                if address == SECOND_LAN}
    chosen = {("tcp", 21), ("tcp", 1080), ("tcp", 110), ("udp", 53)}
    assert gateway_support.wait_until(lambda: chosen <= on_second(), timeout=30), on_second()
    # The WWW proxy keeps the one address its administrator named, and
    # nothing comes back on the upstream.
    assert ("tcp", 80) not in on_second()
    assert upstream_services(gw_ns) == {("tcp", 80), ("tcp", 23)}


ISP_NS = (netns_name("tigw"), netns_name("tilan"), netns_name("tiup"))
LAN_HOST, WEB_PORT = "192.168.79.2", 18080
# A connection per TCP service, then a DNS query: what each of them got.
PROBE = r'''
import socket, struct, sys
host = sys.argv[1]
for port in map(int, sys.argv[2].split(",")):
    s = socket.socket(); s.settimeout(3)
    try:
        s.connect((host, port))
        s.settimeout(1.5)
        data = s.recv(200)
        print(port, "data" if data else "closed")
    except socket.timeout:
        print(port, "silent")
    except OSError:
        print(port, "closed")
    s.close()
q = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + b"\x09localhost\x00\x00\x01\x00\x01"
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(2)
u.sendto(q, (host, 53))
try:
    u.recv(512)
    print(53, "answered")
except OSError:
    print(53, "silent")
'''
# The services a fresh installation serves over TCP on the LAN address.
TCP_PORTS = (80, 21, 110, 23, 1080, 1090, 7000, 2080)


def probe(ns, host):
    out = in_ns(ns, "python3", "-c", PROBE, host, ",".join(map(str, TCP_PORTS)), timeout=90).stdout
    return dict((int(port), what) for port, what in (line.split() for line in out.splitlines()))


def fetch(ns, *proxy):
    return in_ns(ns, "curl", "-s", "-m", "5", "-o", "/dev/null", "-w", "%{http_code}", *proxy,
                 f"http://{ROUTER}:{WEB_PORT}/", check=False).stdout


@pytest.fixture(scope="module")
def isp_routes_the_lan(tmp_path_factory):
    """The office whose ISP-side host (the router) sends what is meant for
    the LAN to the gateway's upstream address, as any host on that network
    can; a web server there. An administrator added a binding for the
    upstream address to the Telnet proxy by hand."""
    gw_ns, lan_ns, up_ns = ISP_NS
    make_office(gw_ns, lan_ns, up_ns)
    gateway = office_gateway(gw_ns, tmp_path_factory.mktemp("isp-side-home"))
    web = None
    try:
        gateway.start()
        gateway.wait_ready()
        gateway.stop()
        by_hand = SERVICES + r"\Telnet Proxy server\Bindings" + "\\" + UPSTREAM
        gateway.tool("trovane-reg", "add", by_hand, "/v", "InterfaceName", "/d", UPSTREAM)
        gateway.start()
        gateway.wait_ready()
        in_ns(up_ns, "ip", "route", "add", "192.168.79.0/24", "via", UPSTREAM)
        in_ns(lan_ns, "ip", "addr", "add", f"{LAN_HOST}/24", "dev", "lan1")
        in_ns(lan_ns, "ip", "route", "add", "default", "via", LAN)
        web = subprocess.Popen(["ip", "netns", "exec", up_ns, "python3", "-m", "http.server",
                                "-b", ROUTER, str(WEB_PORT)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert gateway_support.wait_until(
            lambda: f":{WEB_PORT}" in in_ns(up_ns, "ss", "-ltnH").stdout, 10)
        yield gateway
    finally:
        if web is not None:
            web.kill()
            web.wait()
        gateway.stop()
        remove_namespaces(ISP_NS)


def test_a_host_on_the_isps_side_reaches_no_service_on_the_lan_address(isp_routes_the_lan):
    got = probe(ISP_NS[2], LAN)
    # Every connection is closed at once, and the DNS proxy is no resolver
    # for the ISP's network.
    assert got == {**{port: "closed" for port in TCP_PORTS}, 53: "silent"}, got
    assert fetch(ISP_NS[2], "--socks5", f"{LAN}:1080") != "200"
    assert fetch(ISP_NS[2], "-x", f"http://{LAN}:80") != "200"
    logs = "".join(gateway_support.read_logs(isp_routes_the_lan.home, name)
                   for name in ("SOCKS Proxy server", "DNS Service"))
    assert f"Client {ROUTER} refused on {LAN}: it is on the external side" in logs, logs


def test_the_lan_client_keeps_every_service(isp_routes_the_lan):
    got = probe(ISP_NS[1], LAN)
    assert got[53] == "answered" and got[23] == "data" and got[21] == "data", got
    assert all(what != "closed" for what in got.values()), got
    assert fetch(ISP_NS[1], "--socks5", f"{LAN}:1080") == "200"
    assert fetch(ISP_NS[1], "-x", f"http://{LAN}:80") == "200"


def test_the_binding_an_administrator_named_on_the_upstream_still_serves_the_isps_side(
        isp_routes_the_lan):
    assert probe(ISP_NS[2], UPSTREAM)[23] == "data"
