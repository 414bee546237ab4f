"""Sockets the gateway binds because a client asked, tried as a hostile
machine of the private network would: a redirector client and a SOCKS
client with no login ask for loopback, for privileged ports and for
sockets on every address, and a program on the gateway then tries to meet
those sockets. The gateway runs in a namespace of its own, between a
private network and a far network (the fixtures of test_redirector.py)."""
import socket
import struct
import sys
import pathlib

import pytest

from gateway_support import EVERYONE, free_port, recv_exact, service
from test_redirector import (CLIENTS, FAR_HOST, GW, GW_FAR, GW_LAN, SERVICE, NetnsGateway,
                             echoes, far_socket, in_netns, lan_socket, networks,
                             wrp_service)  # noqa: F401

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "redirector_client"))
import wrp_client as wrp  # noqa: E402

WSAEACCES, WSAEADDRINUSE, WSAEADDRNOTAVAIL = 10013, 10048, 10049
SOCKS = "SOCKS Proxy server"


def local_socket(*args):
    """A program of the gateway: a socket in the gateway's namespace."""
    return in_netns(GW, socket.socket, *args)


def held_by_gateway(kind, address, port):
    """Whether something of the gateway's namespace holds `address`:`port`
    (a socket on 0.0.0.0 holds every address)."""
    s = local_socket(socket.AF_INET, kind)
    try:
        s.bind((address, port))
        return False
    except OSError:
        return True
    finally:
        s.close()


def local_program_meets_nobody(address, port, greeting):
    """Whether a program of the gateway that connects to `address`:`port`
    and speaks first is refused, reset or closed without a byte."""
    local = local_socket()
    local.settimeout(5)
    try:
        local.connect((address, port))
        local.sendall(greeting)
        return refused_or_closed(local)
    except (ConnectionRefusedError, ConnectionResetError, BrokenPipeError):
        return True
    finally:
        local.close()


def refused_or_closed(s, timeout=5):
    """Whether the peer resets or closes the connection without a byte."""
    s.settimeout(timeout)
    try:
        return s.recv(100) == b""
    except (ConnectionResetError, BrokenPipeError):
        return True
    except (socket.timeout, TimeoutError):
        return False


def nothing_arrives(s, timeout=1):
    s.settimeout(timeout)
    try:
        s.recvfrom(65536)
        return False
    except (socket.timeout, TimeoutError):
        return True


@pytest.fixture(scope="module")
def gateway(networks, echoes, tmp_path_factory):
    home = tmp_path_factory.mktemp("binds")
    wrp_port, socks_port = free_port(), free_port()
    g = NetnsGateway(home, {SERVICE: wrp_service(wrp_port, AccessRights=EVERYONE),
                            SOCKS: service("CSOCKSService", SOCKS, socks_port, GW_LAN)})
    g.wait_lan(wrp_port)
    g.wait_lan(socks_port)
    g.wrp_port, g.socks_port = wrp_port, socks_port
    yield g
    g.stop()


_next_client = iter(CLIENTS[30:55])


def guest(gateway):
    """A redirector client of the private network that never logs in."""
    c = wrp.WrpClient(GW_LAN, gateway.wrp_port, source=next(_next_client),
                      make_socket=lan_socket)
    assert c.log_in() == 0
    return c


def udp_app(c, port=0):
    app = lan_socket(socket.AF_INET, socket.SOCK_DGRAM)
    app.bind((c.source, port))
    return app


# ---- the redirector ----

@pytest.mark.parametrize("kind, address, code", [
    (wrp.TCP, "127.0.0.1", WSAEADDRNOTAVAIL),
    (wrp.UDP, "127.0.0.1", WSAEADDRNOTAVAIL),
    (wrp.TCP, "127.1.2.3", WSAEADDRNOTAVAIL),
    (wrp.TCP, "0.0.0.0", WSAEACCES),
    (wrp.UDP, "0.0.0.0", WSAEACCES),
    (wrp.TCP, GW_LAN, WSAEACCES),
    (wrp.UDP, GW_LAN, WSAEACCES),
    # A subnet's broadcast would hear every datagram of that segment.
    (wrp.UDP, "192.168.80.255", WSAEADDRNOTAVAIL),
    (wrp.UDP, "198.51.100.255", WSAEADDRNOTAVAIL),
], ids=["tcp-loopback", "udp-loopback", "tcp-loopback-net", "tcp-any-low", "udp-any-low",
        "tcp-lan-low", "udp-lan-low", "udp-lan-broadcast", "udp-far-broadcast"])
def test_a_redirector_bind_of_loopback_or_a_privileged_port_is_refused(gateway, kind, address,
                                                                      code):
    # Loopback at a free high port, the others at the ports the other LAN
    # clients look for the gateway on.
    port = (free_port() if address.startswith("127.") or address.endswith(".255")
            else (53 if kind == wrp.UDP else 443))
    sock_kind = socket.SOCK_DGRAM if kind == wrp.UDP else socket.SOCK_STREAM
    with guest(gateway) as c:
        app = udp_app(c)
        bound = c.bind(kind, c.source, app.getsockname()[1], address, port)
        assert bound["result"] == code, bound
        assert c.listen(bound["socket"]) == wrp.WSAENOTSOCK
        # Nothing of the gateway holds the port, on loopback or anywhere.
        assert not held_by_gateway(sock_kind, "127.0.0.1", port)
        local = local_socket(socket.AF_INET, sock_kind)
        local.settimeout(5)
        if kind == wrp.TCP:
            with pytest.raises(ConnectionRefusedError):
                local.connect(("127.0.0.1", port))
        else:
            local.sendto(b"for the local service", ("127.0.0.1", port))
            assert nothing_arrives(app)
        local.close()
        # The session goes on: a bind the rule allows still works.
        assert c.bind(kind, c.source, app.getsockname()[1])["result"] == 0
        app.close()
    assert gateway.wait_log(SERVICE, f"Bind to {address}:{port} for the client refused")


def test_a_redirector_listener_on_every_address_meets_no_program_of_the_gateway(gateway):
    with guest(gateway) as c:
        app = lan_socket()
        app.bind((c.source, 0))
        app.listen(1)
        port = free_port()
        bound = c.bind(wrp.TCP, c.source, app.getsockname()[1], "0.0.0.0", port)
        assert bound["result"] == 0 and bound["port"] == port
        assert c.listen(bound["socket"]) == 0
        # A program of the gateway that expects its own service there, on
        # loopback or on the gateway's LAN address, is reset and never
        # announced to the client.
        for address in ("127.0.0.1", GW_LAN):
            assert local_program_meets_nobody(address, port, b"PASS secret\r\n"), address
        with pytest.raises((socket.timeout, TimeoutError)):
            c.expect_accept(timeout=1)
        # A host outside still reaches the client's socket.
        far = far_socket()
        far.settimeout(10)
        far.connect((GW_FAR, port))
        news = c.expect_accept()
        assert news["remote_address"] == FAR_HOST
        c.answer_accept(news)
        app.settimeout(10)
        inside, _ = app.accept()
        far.sendall(b"from outside")
        inside.settimeout(10)
        assert recv_exact(inside, 12) == b"from outside"
        for s in (inside, far, app):
            s.close()
    assert gateway.wait_log(SERVICE, "Connection from 127.0.0.1:")
    assert gateway.wait_log(SERVICE, f"Connection from {GW_LAN}:")


def test_a_redirector_udp_socket_on_every_address_relays_no_datagram_of_the_gateway(gateway):
    with guest(gateway) as c:
        app = udp_app(c)
        port = free_port()
        bound = c.bind(wrp.UDP, c.source, app.getsockname()[1], "0.0.0.0", port)
        assert bound["result"] == 0 and bound["port"] == port
        for source in ("127.0.0.1", GW_LAN):
            local = local_socket(socket.AF_INET, socket.SOCK_DGRAM)
            local.bind((source, 0))
            for address in ("127.0.0.1", GW_LAN):
                local.sendto(b"syslog line", (address, port))
            local.close()
        assert nothing_arrives(app)
        # A datagram from outside is relayed as before.
        far = far_socket(socket.AF_INET, socket.SOCK_DGRAM)
        far.sendto(b"from outside", (GW_FAR, port))
        app.settimeout(10)
        handle, sender, _, data = wrp.parse_relay(app.recvfrom(65536)[0])
        assert (handle, sender, data) == (bound["socket"], FAR_HOST, b"from outside")
        far.close()
        app.close()
    assert gateway.wait_log(SERVICE, "Datagram from 127.0.0.1:")


@pytest.mark.parametrize("address", ["0.0.0.0", GW_FAR], ids=["any", "far-address"])
def test_a_redirector_bind_never_takes_the_port_of_a_service_of_the_gateway(gateway, address):
    # The SOCKS service listens on the LAN address alone: on another
    # address its port is free for the system, not for a client, which
    # would keep the service from starting there again.
    with guest(gateway) as c:
        bound = c.bind(wrp.TCP, c.source, 5000, address, gateway.socks_port)
        assert bound["result"] == WSAEADDRINUSE, bound
        assert not held_by_gateway(socket.SOCK_STREAM, GW_FAR, gateway.socks_port)
        # Its UDP twin names no service and is granted.
        assert c.bind(wrp.UDP, c.source, 5000, address, gateway.socks_port)["result"] == 0
    assert gateway.wait_log(SERVICE, f"Bind to {address}:{gateway.socks_port} for the client "
                                     "refused")


# ---- SOCKS ----

def socks_client(gateway):
    s = lan_socket()
    s.bind((next(_next_client), 0))
    s.settimeout(10)
    s.connect((GW_LAN, gateway.socks_port))
    return s


def socks5(command, address, port):
    return b"\x05\x01\x00" + bytes([5, command, 0, 1]) + socket.inet_aton(address) + \
        struct.pack(">H", port)


def bind_reply(s, version):
    if version == 5:
        assert recv_exact(s, 2) == b"\x05\x00"
        reply = recv_exact(s, 10)
        assert reply[1] == 0, reply
        return socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0]
    reply = recv_exact(s, 8)
    assert reply[1] == 90, reply
    return socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[2:4])[0]


@pytest.mark.parametrize("version, expected, connect_to", [
    (5, "127.0.0.1", "127.0.0.1"),
    (4, "0.0.0.0", GW_LAN),
], ids=["socks5-names-loopback", "socks4-anyone-from-lan-address"])
def test_a_socks_bind_never_takes_a_connection_of_the_gateway(gateway, version, expected,
                                                              connect_to):
    with socks_client(gateway) as s:
        if version == 5:
            s.sendall(socks5(2, expected, 0))
        else:
            s.sendall(b"\x04\x02\x00\x00" + socket.inet_aton(expected) + b"\x00")
        _, port = bind_reply(s, version)
        assert local_program_meets_nobody(connect_to, port, b"+OK ready\r\n")
        # The session ends without a second reply: the client met nobody,
        # and the port is given up.
        assert refused_or_closed(s)
        assert not held_by_gateway(socket.SOCK_STREAM, "127.0.0.1", port)
    assert gateway.wait_log(SOCKS, "to a socket of the client refused")


def test_a_socks_bind_from_the_private_network_still_takes_its_server_outside(gateway):
    with socks_client(gateway) as s:
        s.sendall(socks5(2, FAR_HOST, 0))
        address, port = bind_reply(s, 5)
        assert address == GW_FAR
        far = far_socket()
        far.settimeout(10)
        far.connect((address, port))
        second = recv_exact(s, 10)
        assert second[:2] == b"\x05\x00"
        assert socket.inet_ntoa(second[4:8]) == FAR_HOST
        far.sendall(b"from the server")
        assert recv_exact(s, 15) == b"from the server"
        far.close()


def udp_header(address, port):
    return b"\x00\x00\x00\x01" + socket.inet_aton(address) + struct.pack(">H", port)


def test_a_udp_association_naming_a_privileged_port_gets_a_free_one(gateway, echoes):
    _, udp_port = echoes
    with socks_client(gateway) as s:
        # The client names port 123 of any address: its own datagrams
        # come from 123, and it asks the gateway to hold 123 as well.
        app = lan_socket(socket.AF_INET, socket.SOCK_DGRAM)
        app.bind((s.getsockname()[0], 123))
        s.sendall(socks5(3, "0.0.0.0", 123))
        assert recv_exact(s, 2) == b"\x05\x00"
        reply = recv_exact(s, 10)
        assert reply[1] == 0
        relay_port = struct.unpack(">H", reply[8:10])[0]
        assert relay_port >= 1024
        assert not held_by_gateway(socket.SOCK_DGRAM, "0.0.0.0", 123)
        relay = (GW_LAN, relay_port)
        # The client talks to a program of the gateway's LAN address ...
        service_socket = local_socket(socket.AF_INET, socket.SOCK_DGRAM)
        service_socket.bind((GW_LAN, 0))
        service_socket.settimeout(5)
        app.sendto(udp_header(GW_LAN, service_socket.getsockname()[1]) + b"hello", relay)
        assert service_socket.recvfrom(100)[0] == b"hello"
        service_socket.close()
        # ... which lets no other program of the gateway in: not from the
        # LAN address, not from loopback, not at the port the client named.
        for source in (GW_LAN, "127.0.0.1"):
            local = local_socket(socket.AF_INET, socket.SOCK_DGRAM)
            local.bind((source, 0))
            for target in (("127.0.0.1", relay_port), (GW_LAN, relay_port), ("127.0.0.1", 123)):
                local.sendto(b"forged answer", target)
            local.close()
        assert nothing_arrives(app)
        # A server outside answers through the association as before.
        app.sendto(udp_header(FAR_HOST, udp_port) + b"echo me", relay)
        app.settimeout(10)
        assert app.recvfrom(100)[0] == udp_header(FAR_HOST, udp_port) + b"echo me"
        app.close()
    assert gateway.wait_log(SOCKS, "Bind to 0.0.0.0:123 for the client refused - a free port")
    assert gateway.wait_log(SOCKS, "Datagram from 127.0.0.1:")
