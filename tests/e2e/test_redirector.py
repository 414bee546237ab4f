"""The Winsock redirector as a client machine's socket provider meets it.

Three network namespaces: the gateway's, a private network of client
machines (192.168.80.0/24) and a far network (198.51.100.0/24) with a
TCP echo and a UDP echo. The clients reach the far side only through
the gateway: the test's provider (tests/redirector_client) logs in, asks
the gateway for sockets and relays through them; the service's log shows
what the gateway decided."""
import ctypes
import os
import pathlib
import random
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from conftest import binary
from test_socks_proxy import add_user, dns_query
from gateway_support import (APP, Gateway, clean_env, netns_name, recv_exact, reg_text, service,
                             start_echo)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "redirector_client"))
import wrp_client as wrp  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parents[2]
GW, LAN, FAR = netns_name("twrpgw"), netns_name("twrplan"), netns_name("twrpfar")
GW_LAN, GW_FAR, FAR_HOST = "192.168.80.1", "198.51.100.1", "198.51.100.2"
# Each test's provider runs on client addresses of its own, so that what one
# machine proved (its user, its level) never carries into another test.
CLIENTS = [f"192.168.80.{n}" for n in range(2, 60)]
SERVICE = "Winsock Redirector Service"
ALICE_ONLY = {"RightType": 0, "IncludeDefaultRights": 0,
              "Recipient0": {"UserName": "alice", "SpecifyUser": 1}}

_libc = ctypes.CDLL(None, use_errno=True)


def in_netns(name, fn, *args):
    """Runs fn in a thread that has entered the namespace; sockets it makes
    stay in that namespace whichever thread uses them later."""
    out = {}

    def run():
        fd = os.open(f"/var/run/netns/{name}", os.O_RDONLY)
        try:
            if _libc.setns(fd, 0x40000000) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)
        try:
            out["value"] = fn(*args)
        except BaseException as e:  # noqa: BLE001
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


def lan_socket(*args):
    return in_netns(LAN, socket.socket, *args)


def far_socket(*args):
    return in_netns(FAR, socket.socket, *args)


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


@pytest.fixture(scope="module")
def networks():
    def clean():
        for ns in (GW, LAN, FAR):
            ip("netns", "del", ns, check=False)
    clean()
    try:
        for ns in (GW, LAN, FAR):
            ip("netns", "add", ns)
            ip("-n", ns, "link", "set", "lo", "up")
        for a, b, peer in (("twrpg0", "twrpl0", LAN), ("twrpg1", "twrpf0", FAR)):
            ip("-n", GW, "link", "add", a, "type", "veth", "peer", "name", b, "netns", peer)
            ip("-n", GW, "link", "set", a, "up")
            ip("-n", peer, "link", "set", b, "up")
        ip("-n", GW, "addr", "add", f"{GW_LAN}/24", "dev", "twrpg0")
        ip("-n", GW, "addr", "add", f"{GW_FAR}/24", "dev", "twrpg1")
        for address in CLIENTS:
            ip("-n", LAN, "addr", "add", f"{address}/24", "dev", "twrpl0")
        ip("-n", FAR, "addr", "add", f"{FAR_HOST}/24", "dev", "twrpf0")
    except (subprocess.CalledProcessError, OSError) as e:
        clean()
        pytest.skip(f"no network namespaces here: {getattr(e, 'stderr', e)}")
    yield
    clean()


@pytest.fixture(scope="module")
def echoes(networks):
    """A TCP echo and a UDP echo on the far network."""
    tcp_port, udp_port = random.randint(20000, 40000), random.randint(40001, 60000)
    procs = [start_echo("tcp", FAR_HOST, tcp_port, FAR), start_echo("udp", FAR_HOST, udp_port, FAR)]
    deadline = time.monotonic() + 10
    while True:
        s = far_socket()
        try:
            s.connect((FAR_HOST, tcp_port))
            break
        except OSError:
            assert time.monotonic() < deadline, "the echo did not start"
            time.sleep(0.05)
        finally:
            s.close()
    yield tcp_port, udp_port
    for p in procs:
        p.terminate()
        p.wait(timeout=10)


class NetnsGateway(Gateway):
    """The gateway, started inside the gateway's namespace."""

    def __init__(self, home, services=None, settings=None, users=()):
        super().__init__(home, start=False)
        if services is not None:  # none: the home as the installer left it
            text = reg_text(services)
            for name, value in (settings or {}).items():
                text += f'\n[{APP}\\Settings]\n"{name}"=dword:{value:08x}\n'
            self.import_reg(text)
        for name, password in users:
            add_user(home, name, password)
        self.start()

    def command(self):
        return ["ip", "netns", "exec", GW, *super().command()]

    def wait_lan(self, port, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            s = lan_socket()
            s.settimeout(1)
            try:
                s.connect((GW_LAN, port))
                return
            except OSError:
                time.sleep(0.05)
            finally:
                s.close()
        self.stop()
        pytest.fail("the gateway did not listen: " + self.proc.stderr.read()[-3000:])


def wrp_service(port, **values):
    settings = {"ServiceType": "CWRPService", "Name": SERVICE, "PortNumber": port, "Enabled": 1,
                "BindingOption": 1, "SpecificBinding": GW_LAN, "LogOptions": 219 | 512,
                "SessionTimeout": 20, "AccessRights": ALICE_ONLY}
    settings.update(values)
    return settings


@pytest.fixture(scope="module")
def gateway(networks, echoes, tmp_path_factory):
    home = tmp_path_factory.mktemp("wrp")
    port = random.randint(20000, 60000)
    g = NetnsGateway(home, {SERVICE: wrp_service(port)},
                     users=[("alice", "opensesame"), ("bob", "letmein")])
    g.wait_lan(port)
    g.port = port
    yield g
    g.stop()


_next_client = iter(CLIENTS[:-3])  # the last three stand for other machines


def client_address():
    return next(_next_client)


def provider(gateway, source=None):
    return wrp.WrpClient(GW_LAN, gateway.port, source=source or client_address(),
                         make_socket=lan_socket)


def logged_in(gateway, source=None):
    c = provider(gateway, source)
    c.log_in(windows_user="anna", user="alice", password="opensesame")
    return c


def closed_soon(s, timeout=10):
    s.settimeout(timeout)
    try:
        while True:
            if not s.recv(4096):
                return True
    except (socket.timeout, TimeoutError):
        return False
    except ConnectionResetError:
        return True


# ---- a fresh home ----

def test_a_fresh_home_has_the_redirector_on_the_private_network_only(networks, tmp_path):
    """The installer's choices, then the first start, as `bash scripts/run.sh`
    does it: the built-in redirector listens on TCP 2080 on the private
    interface and never on the Internet side."""
    home = tmp_path / "home"
    home.mkdir()
    env = clean_env({"TROVANE_HOME": str(home)})
    subprocess.run(["bash", str(REPO / "scripts" / "install_setup.sh"),
                    str(pathlib.Path(binary("trovane-reg")).parent)], env=env, check=True,
                   timeout=60)
    g = NetnsGateway(home)
    try:
        g.wait_lan(2080)
        far = far_socket()
        far.settimeout(2)
        with pytest.raises(OSError):
            far.connect((GW_FAR, 2080))
        far.close()
        r = subprocess.run([binary("trovane-reg"), "query",
                            APP + "\\Services\\" + SERVICE], env=env, capture_output=True,
                           text=True, timeout=30)
        assert "CWRPService" in r.stdout and "0x820" in r.stdout.lower(), r.stdout
    finally:
        g.stop()


# ---- the opening handshake ----

def test_version_and_identification_then_a_clear_password_login(gateway):
    with provider(gateway) as c:
        offer = c.expect(wrp.VERSION, reply=False)
        # The gateway's first request id is 2, in its own little-endian order.
        assert offer.request_id == b"\x02\x00" and offer.body == b"\x01\x00"
        c.send(wrp.VERSION, bytes([1, 0, 1, 1]), request_id=offer.request_id, reply=True)
        ask = c.answer_identification("ANNAS-PC", "anna", "browser.exe")
        assert ask.request_id == b"\x03\x00" and ask.body == bytes([3, 1, 2, 5])
        login = c.next_login_step()
        assert login.command == wrp.AUTHENTICATE and login.body == bytes([1, 1])
        c.answer_login(login, "alice", "opensesame")
        accepted = c.next_login_step()
        assert accepted.command == wrp.ACCEPTED and accepted.request_id == b"\0\0"
    assert gateway.wait_log(SERVICE, "WRP Control Session - browser.exe")


def test_challenge_login_and_a_wrong_response_gets_error_3_and_a_new_challenge(gateway):
    with provider(gateway) as c:
        c.answer_version(methods=(2,))
        c.answer_identification("PC", "", "mail.exe")
        first = c.next_login_step()
        assert first.command == wrp.AUTHENTICATE
        assert first.u8() == 2 and first.u8() == 1
        challenge = first.string()
        assert challenge.isdigit()
        first.pos = 0
        c.answer_login(first, "alice", "wrong")
        error = c.next_login_step()
        assert error.command == wrp.ERROR and error.body == struct.pack(">IB", 3, 0)
        again = c.next_login_step()
        assert again.command == wrp.AUTHENTICATE and again.u8() == 2
        c.answer_login(again, "alice", "opensesame")
        assert c.next_login_step().command == wrp.ACCEPTED


def test_failed_logins_are_slow_and_the_fifth_ends_the_connection(gateway):
    with provider(gateway) as c:
        c.answer_version(methods=(1,))
        c.answer_identification("PC", "", "guess.exe")
        ask = c.next_login_step()
        for attempt in range(1, 6):
            assert ask.command == wrp.AUTHENTICATE
            sent = time.monotonic()
            c.answer_login(ask, "alice", f"guess{attempt}")
            error = c.next_login_step()
            assert time.monotonic() - sent >= 0.9, attempt
            if attempt < 5:
                assert error.body == struct.pack(">IB", 3, 0)
                ask = c.next_login_step()
        # The fifth failure is a refusal: access denied, and the end.
        assert error.body == struct.pack(">IB", 1, 1)
        assert c.closed_by_gateway()
    assert gateway.wait_log(SERVICE, "Login failed for user 'alice' (5 of 5)")


def test_a_reported_windows_user_proves_nothing_unless_the_gateway_trusts_it(gateway):
    with provider(gateway) as c:
        c.answer_version()
        c.answer_identification("ALICES-PC", "alice", "app.exe")
        assert c.next_login_step().command == wrp.AUTHENTICATE


@pytest.fixture(scope="module")
def trusting_gateway(networks, tmp_path_factory):
    """A gateway that believes the Windows user names its clients report,
    and ends sessions after four idle seconds."""
    home = tmp_path_factory.mktemp("wrp-trusting")
    port = random.randint(20000, 60000)
    g = NetnsGateway(home, {SERVICE: wrp_service(port, TrustWindowsUserName=1, SessionTimeout=4)},
                     users=[("alice", "opensesame")])
    g.wait_lan(port)
    g.port = port
    yield g
    g.stop()


def test_a_trusting_gateway_takes_the_reported_windows_user(trusting_gateway):
    with provider(trusting_gateway) as c:
        c.answer_version()
        c.answer_identification("ALICES-PC", "alice", "app.exe")
        assert c.next_login_step().command == wrp.ACCEPTED


def test_an_idle_session_ends_but_one_holding_sockets_stays_and_hears_keep_alives(
        trusting_gateway):
    idle, holder = provider(trusting_gateway), provider(trusting_gateway)
    for c in (idle, holder):
        c.log_in(windows_user="alice")
    bound = holder.bind(wrp.UDP, holder.source, 5000)
    assert bound["result"] == 0
    assert idle.closed_by_gateway(timeout=20)
    deadline = time.monotonic() + 20
    while holder.read_message(timeout=max(0.01, deadline - time.monotonic())).command != \
            wrp.KEEPALIVE:
        pass
    assert holder.getsockopt(bound["socket"], wrp.SOL_SOCKET, wrp.SO_TYPE) == \
        (0, struct.pack("<I", 2))
    for c in (idle, holder):
        c.close()


def test_a_correct_login_of_a_user_the_right_does_not_admit_is_no_login(gateway):
    with provider(gateway) as c:
        c.answer_version(methods=(1,))
        c.answer_identification("BOBS-PC", "", "app.exe")
        c.answer_login(c.next_login_step(), "bob", "letmein")
        # Only alice may use the service: bob's password proves bob, which
        # is not enough, and no stronger login is on offer.
        assert c.closed_by_gateway()
        assert not any(m.command == wrp.ACCEPTED for m in c.queued)


@pytest.mark.parametrize("name, steps, error", [
    # Version 1.1 is not spoken: error 2, and the end.
    ("version 1.1", lambda c: c.answer_version(1, 1), struct.pack(">IB", 2, 1)),
    # Answering the login with method 0: access denied.
    ("login method 0", lambda c: (c.answer_version(), c.answer_identification("PC", "", "a"),
                                  c.send(wrp.AUTHENTICATE, bytes([0, 1]),
                                         request_id=c.next_login_step().request_id, reply=True)),
     struct.pack(">IB", 1, 1)),
    # A length field past the 512 bytes a message may have: no later
    # message could be found in the stream.
    ("a 600-byte message", lambda c: c.sock.sendall(struct.pack(">HHHH", 600, 1, 0, 0)), None),
    # A socket command before the login: the connection just ends.
    ("command before login", lambda c: (c.answer_version(),
                                        c.send(wrp.BIND, struct.pack(">BIHIH", 2, 0, 0, 0, 0))),
     None),
])
def test_handshake_refusals_end_the_connection(gateway, name, steps, error):
    with provider(gateway) as c:
        steps(c)
        assert c.closed_by_gateway(), name
        errors = [m for m in c.queued if m.command == wrp.ERROR]
        assert [m.body for m in errors] == ([error] if error else []), name
        assert not any(m.command == wrp.ACCEPTED for m in c.queued), name


def test_names_longer_than_a_client_buffer_are_cut_and_the_rest_still_read(gateway):
    with provider(gateway) as c:
        c.answer_version()
        c.answer_identification("PC" * 150, "anna", "long-names.exe")
        assert c.next_login_step().command == wrp.AUTHENTICATE
    assert gateway.wait_log(SERVICE, "WRP Control Session - long-names.exe")


def test_replies_count_only_in_the_step_that_asks_for_them(gateway):
    with provider(gateway) as c:
        c.answer_version()
        ask = c.expect(wrp.IDENTIFY, reply=False)
        # Credentials before the identification, and a second version reply:
        # neither may skip a step of the login.
        c.send(wrp.AUTHENTICATE, bytes([1, 1]) + wrp.strings("alice", "opensesame"),
               request_id=ask.request_id, reply=True)
        c.send(wrp.VERSION, bytes([1, 0, 1, 1]), request_id=ask.request_id, reply=True)
        c.send(wrp.IDENTIFY, wrp.strings("PC", "", "early.exe"), request_id=ask.request_id,
               reply=True)
        step = c.next_login_step()
        assert step.command == wrp.AUTHENTICATE, step
        assert not any(m.command == wrp.IDENTIFY for m in c.queued)
    assert gateway.wait_log(SERVICE, "Command 1 reply not expected now - ignored")


# ---- TCP through the gateway ----

def stage2(reply, client):
    """The provider's second connection for a completed CONNECT: the reply's
    last two fields name the gateway's stage-2 listener."""
    client.connect((reply["relay_address"], reply["relay_port"]))
    return client


def connect_application(c, tcp_port):
    """An application's socket on the client's address, and the answer to
    the TCP connect the client asks for it to `tcp_port` on the far host."""
    app = lan_socket()
    app.bind((c.source, 0))
    reply = c.connect(wrp.TCP, wrp.NO_SOCKET, c.source, app.getsockname()[1], FAR_HOST,
                      tcp_port)
    assert reply["result"] == 0, reply
    return app, reply


def test_tcp_connect_and_stage_2_reach_the_far_echo(gateway, echoes):
    tcp_port, _ = echoes
    with logged_in(gateway) as c:
        app, reply = connect_application(c, tcp_port)
        assert reply["socket"] != wrp.NO_SOCKET
        assert reply["relay_address"] == GW_LAN and reply["relay_port"] != 0
        stage2(reply, app)
        payload = os.urandom(200_000)
        app.sendall(payload)
        app.settimeout(10)
        assert recv_exact(app, len(payload)) == payload
        app.close()
    assert gateway.wait_log(SERVICE, "Connect completion stage 2 - LSP has connected to us")


def test_an_application_that_half_closes_still_gets_the_whole_echo(gateway, echoes):
    tcp_port, _ = echoes
    with logged_in(gateway) as c:
        app, reply = connect_application(c, tcp_port)
        stage2(reply, app)
        payload = os.urandom(200_000)
        app.sendall(payload)
        # The end of what the application sends reaches the echo; what the
        # echo still sends back reaches the application, then its end.
        app.shutdown(socket.SHUT_WR)
        app.settimeout(10)
        back = bytearray()
        while chunk := app.recv(65536):
            back += chunk
        assert bytes(back) == payload
        app.close()


def test_a_stage_2_connection_from_another_port_is_closed_and_the_right_one_still_links(
        gateway, echoes):
    tcp_port, _ = echoes
    with logged_in(gateway) as c:
        app, reply = connect_application(c, tcp_port)
        stranger = lan_socket()
        stranger.bind((c.source, 0))
        stranger.connect((reply["relay_address"], reply["relay_port"]))
        assert closed_soon(stranger)
        stage2(reply, app)
        app.sendall(b"still linked")
        app.settimeout(10)
        assert recv_exact(app, 12) == b"still linked"
        app.close()
    assert gateway.wait_log(SERVICE, "matches no connect - closed")


@pytest.mark.parametrize("destination, force, lame", [
    ("127.0.0.1", True, True),          # the client's own loopback, forced or not
    ("192.168.80.77", False, True),     # the client's own network
    ("192.168.80.77", True, False),     # ... unless forced
    ("10.9.9.9", False, True),          # private destinations while RedirectPrivateIP is 0
])
def test_connects_the_client_should_make_itself_are_sent_back(gateway, destination, force, lame):
    with logged_in(gateway) as c:
        reply = c.connect(wrp.TCP, wrp.NO_SOCKET, c.source, 4321, destination, 80, force=force,
                          timeout=30)
        if lame:
            assert reply == {"result": 0, "socket": wrp.NO_SOCKET, "address": c.source,
                             "port": 4321, "relay_address": destination, "relay_port": 80}
        else:
            assert reply["socket"] != wrp.NO_SOCKET


def test_an_incoming_connection_through_listen_and_accept(gateway):
    with logged_in(gateway) as c:
        app = lan_socket()
        app.bind((c.source, 0))
        app.listen(1)
        app_port = app.getsockname()[1]
        bound = c.bind(wrp.TCP, c.source, app_port)
        assert bound["result"] == 0 and bound["port"] != 0
        assert c.listen(bound["socket"]) == 0
        # A host on the far network connects to the gateway's socket.
        far = far_socket()
        far.settimeout(10)
        far.connect((GW_FAR, bound["port"]))
        news = c.expect_accept()
        assert news["remote_address"] == FAR_HOST
        assert news["remote_port"] == far.getsockname()[1]
        assert news["local_port"] == bound["port"]
        assert news["connect_back_address"] == GW_LAN
        c.answer_accept(news)
        app.settimeout(10)
        inside, peer = app.accept()
        assert peer == (GW_LAN, news["connect_back_port"])
        far.sendall(b"hello from outside")
        inside.settimeout(10)
        assert recv_exact(inside, 18) == b"hello from outside"
        inside.sendall(b"and back")
        assert recv_exact(far, 8) == b"and back"
        # The accepted connection may still be named, and closed, by the client.
        assert c.closesocket(news["socket"]) == 0
        for s in (inside, far, app):
            s.close()


def test_the_connect_back_goes_to_the_client_machine_whatever_address_it_reports(gateway):
    with logged_in(gateway) as c:
        other = CLIENTS[-1]   # another machine's address
        app = lan_socket()
        app.bind((c.source, 0))
        app.listen(1)
        port = app.getsockname()[1]
        decoy = lan_socket()
        decoy.bind((other, port))
        decoy.listen(1)
        decoy.settimeout(0.5)
        bound = c.bind(wrp.TCP, other, port)
        assert c.listen(bound["socket"]) == 0
        far = far_socket()
        far.connect((GW_FAR, bound["port"]))
        c.answer_accept(c.expect_accept())
        app.settimeout(10)
        inside, _ = app.accept()
        with pytest.raises((socket.timeout, TimeoutError)):
            decoy.accept()
        for s in (inside, far, app, decoy):
            s.close()


def test_what_the_session_still_holds_closes_with_it(gateway, echoes):
    tcp_port, _ = echoes
    c = logged_in(gateway)
    # An outgoing connect the client never takes over at stage 2 ...
    listener = far_socket()
    listener.bind((FAR_HOST, 0))
    listener.listen(2)
    listener.settimeout(10)
    app, _ = connect_application(c, listener.getsockname()[1])
    outgoing, _ = listener.accept()
    # ... and an incoming connection the client never accepts.
    bound = c.bind(wrp.TCP, c.source, 9)
    assert c.listen(bound["socket"]) == 0
    incoming = far_socket()
    incoming.connect((GW_FAR, bound["port"]))
    c.expect_accept()
    c.close()
    assert closed_soon(outgoing), "the pending connect's connection stayed open"
    assert closed_soon(incoming), "the announced connection stayed open"
    for s in (outgoing, incoming, listener, app):
        s.close()


def test_a_listen_whose_client_has_gone_ends_at_once(gateway):
    c = logged_in(gateway)
    bound = c.bind(wrp.TCP, c.source, 9)
    assert c.listen(bound["socket"]) == 0
    c.close()

    def refused():
        probe = far_socket()
        probe.settimeout(2)
        try:
            probe.connect((GW_FAR, bound["port"]))
            return False
        except ConnectionRefusedError:
            return True
        finally:
            probe.close()

    # No peer can still reach the listener, and what it held is given back.
    deadline = time.monotonic() + 5
    while not refused():
        assert time.monotonic() < deadline, "the listener outlived its client"
        time.sleep(0.05)


# ---- socket handles and options ----

def test_closed_and_foreign_handles_name_no_socket(gateway):
    with logged_in(gateway) as c, logged_in(gateway) as other:
        first = c.bind(wrp.TCP, c.source, 1000)["socket"]
        assert c.closesocket(first) == 0
        second = c.bind(wrp.TCP, c.source, 1001)["socket"]
        assert second != first
        foreign = other.bind(wrp.TCP, other.source, 1002)["socket"]
        for handle in (first, foreign, wrp.NO_SOCKET):
            assert c.closesocket(handle) == wrp.WSAENOTSOCK
            assert c.getsockopt(handle, wrp.SOL_SOCKET, wrp.SO_KEEPALIVE) == (wrp.WSAENOTSOCK, b"")
            assert c.setsockopt(handle, wrp.SOL_SOCKET, wrp.SO_KEEPALIVE,
                                struct.pack("<I", 1)) == wrp.WSAENOTSOCK
        assert c.closesocket(second) == 0
        # GETHOSTBYNAME is not carried out and gets no reply at all.
        c.send(wrp.GETHOSTBYNAME, b"example.org\0")
        assert c.getsockopt(second, wrp.SOL_SOCKET, wrp.SO_TYPE)[0] == wrp.WSAENOTSOCK
        assert not any(m.command == wrp.GETHOSTBYNAME for m in c.queued)


def test_requests_in_one_segment_or_byte_by_byte_are_each_answered(gateway):
    with logged_in(gateway) as c:
        probe = struct.pack(">IB", wrp.NO_SOCKET, 5)
        c.sock.sendall(wrp.frame(wrp.LISTEN, probe, 7) + wrp.frame(wrp.LISTEN, probe, 8))
        c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for byte in wrp.frame(wrp.CLOSESOCKET, struct.pack(">I", 12345), 9):
            c.sock.send(bytes([byte]))
        answers = {}
        for _ in range(3):
            m = c.read_message()
            answers[m.request_id] = (m.command, m.flags, m.body)
        assert answers == {
            struct.pack("<H", 7): (wrp.LISTEN, 1, struct.pack(">I", wrp.WSAENOTSOCK)),
            struct.pack("<H", 8): (wrp.LISTEN, 1, struct.pack(">I", wrp.WSAENOTSOCK)),
            struct.pack("<H", 9): (wrp.CLOSESOCKET, 1, struct.pack(">I", wrp.WSAENOTSOCK)),
        }


def test_a_session_holds_at_most_256_sockets(gateway):
    with logged_in(gateway) as c:
        handles = [c.bind(wrp.TCP, c.source, 2000 + i) for i in range(256)]
        assert all(h["result"] == 0 for h in handles)
        assert c.bind(wrp.TCP, c.source, 3000)["result"] == wrp.WSAEMFILE
        assert c.connect(wrp.TCP, wrp.NO_SOCKET, c.source, 3001, FAR_HOST, 9)["result"] == \
            wrp.WSAEMFILE
        assert c.closesocket(handles[0]["socket"]) == 0
        assert c.bind(wrp.TCP, c.source, 3002)["result"] == 0


def test_a_refused_connect_leaves_no_socket_of_its_own_behind(gateway):
    with logged_in(gateway) as c:
        handles = [c.bind(wrp.TCP, c.source, 2000 + i) for i in range(255)]
        assert all(h["result"] == 0 for h in handles)
        # Its new socket is the 256th: the outgoing connection would be one too many.
        refused = c.connect(wrp.TCP, wrp.NO_SOCKET, c.source, 3001, FAR_HOST, 9)
        assert (refused["result"], refused["socket"]) == (wrp.WSAEMFILE, 0)
        # The client was never told that socket, so its place must be free again.
        assert c.bind(wrp.TCP, c.source, 3002)["result"] == 0


@pytest.mark.parametrize("cut", [0, 1, 7, 12])
def test_a_bind_cut_short_is_refused_and_binds_nothing(gateway, cut):
    with logged_in(gateway) as c:
        whole = struct.pack(">BIHIH", wrp.TCP, wrp.ip_value(c.source), 4000, 0, 0)
        m = c.command(wrp.BIND, whole[:cut])
        assert (m.u32(), m.u32()) == (wrp.WSAEINVAL, 0)
        # Nothing was made: all 256 places are still free.
        assert all(c.bind(wrp.TCP, c.source, 2000 + i)["result"] == 0 for i in range(256))


def test_socket_options_in_windows_form(gateway):
    with logged_in(gateway) as c:
        s = c.bind(wrp.TCP, c.source, 1500)["socket"]
        cases = [
            (wrp.SOL_SOCKET, wrp.SO_KEEPALIVE, struct.pack("<I", 1)),
            (wrp.SOL_SOCKET, wrp.SO_REUSEADDR, struct.pack("<I", 0)),
            (wrp.SOL_SOCKET, wrp.SO_LINGER, struct.pack("<HH", 1, 9)),
            (wrp.SOL_SOCKET, wrp.SO_RCVTIMEO, struct.pack("<I", 2500)),
            (wrp.SOL_SOCKET, wrp.SO_RCVBUF, struct.pack("<I", 65536)),
            (wrp.IPPROTO_TCP, wrp.TCP_NODELAY, struct.pack("<I", 1)),
        ]
        for level, option, value in cases:
            assert c.setsockopt(s, level, option, value) == 0, option
            result, back = c.getsockopt(s, level, option)
            assert result == 0 and back == value, (option, back)
        assert gateway.wait_log(SERVICE, "WRP_COMMAND_SETSOCKOPT SO_KEEPALIVE ON on Socket")
        assert gateway.wait_log(SERVICE, "WRP_COMMAND_SETSOCKOPT SO_RCVBUF 65536 on Socket")


@pytest.mark.parametrize("name, option, value, length", [
    ("SO_RCVBUF with a 2-byte value", wrp.SO_RCVBUF, b"\x00\x10", None),
    ("a value longer than 256 bytes", wrp.SO_KEEPALIVE, b"\x01" * 300, None),
    ("a length past the message's end", wrp.SO_KEEPALIVE, b"\x01\0\0\0", 200),
])
def test_setsockopt_refusals_are_wsaeinval(gateway, name, option, value, length):
    with logged_in(gateway) as c:
        s = c.bind(wrp.TCP, c.source, 1600)["socket"]
        assert c.setsockopt(s, wrp.SOL_SOCKET, option, value, length) == wrp.WSAEINVAL, name
        # Refused before the socket is looked up.
        assert c.setsockopt(wrp.NO_SOCKET, wrp.SOL_SOCKET, option, value, length) == \
            wrp.WSAEINVAL, name
        # The session goes on.
        assert c.closesocket(s) == 0


# ---- UDP through the relay ----

def udp_app(c):
    app = lan_socket(socket.AF_INET, socket.SOCK_DGRAM)
    app.bind((c.source, 0))
    app.settimeout(5)
    return app


def echo_once(app, relay, handle, data, udp_port):
    app.sendto(wrp.relay_datagram(handle, FAR_HOST, udp_port, data), relay)
    return wrp.parse_relay(app.recvfrom(65536)[0])


def test_udp_datagrams_reach_the_far_echo_through_the_relay(gateway, echoes):
    _, udp_port = echoes
    with logged_in(gateway) as c:
        app = udp_app(c)
        bound = c.bind(wrp.UDP, c.source, app.getsockname()[1])
        assert bound["result"] == 0
        assert bound["relay_address"] == GW_LAN and bound["relay_port"] != 0
        relay = (bound["relay_address"], bound["relay_port"])
        for data in (b"ping", os.urandom(8000)):
            handle, sender, port, back = echo_once(app, relay, bound["socket"], data, udp_port)
            assert (handle, sender, port, back) == (bound["socket"], FAR_HOST, udp_port, data)
        # A second UDP socket shares the relay.
        second = c.bind(wrp.UDP, c.source, app.getsockname()[1] + 1)
        assert second["relay_port"] == bound["relay_port"]
        app.close()
    assert gateway.wait_log(SERVICE, "Receiving 14 bytes on UDP Relay socket")


def test_a_connected_udp_socket_relays_its_peers_answers(gateway, echoes):
    _, udp_port = echoes
    with logged_in(gateway) as c:
        app = udp_app(c)
        # CONNECT alone makes the socket: the relay is made with it and the
        # connected peer's answers come back through it.
        reply = c.connect(wrp.UDP, wrp.NO_SOCKET, c.source, app.getsockname()[1], FAR_HOST,
                          udp_port)
        assert reply["result"] == 0 and reply["socket"] != wrp.NO_SOCKET
        assert reply["relay_address"] == GW_LAN and reply["relay_port"] != 0
        relay = (reply["relay_address"], reply["relay_port"])
        assert echo_once(app, relay, reply["socket"], b"connected", udp_port) == \
            (reply["socket"], FAR_HOST, udp_port, b"connected")
        app.close()
    assert gateway.wait_log(SERVICE, "called connect on UDP")


def test_a_udp_socket_hears_the_gateways_dns_proxy_it_asked_and_no_other_own_port(
        networks, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    port, dns_port = random.randint(20000, 40000), random.randint(40001, 60000)
    g = NetnsGateway(home, {SERVICE: wrp_service(port),
                            "DNSLan": service("CDNSService", "DNSLan", dns_port, GW_LAN,
                                              AllowAutodial=0)},
                     users=[("alice", "opensesame")])
    g.port = port
    stranger = in_netns(GW, socket.socket, socket.AF_INET, socket.SOCK_DGRAM)
    stranger.bind((GW_LAN, 0))
    try:
        g.wait_lan(port)
        assert g.wait_log("DNSLan", "Service started", 20)
        with logged_in(g) as c:
            app = udp_app(c)
            bound = c.bind(wrp.UDP, c.source, app.getsockname()[1])
            relay = (bound["relay_address"], bound["relay_port"])
            # The gateway's own name, which its DNS proxy answers itself with
            # the address the question came in on.
            app.sendto(wrp.relay_datagram(bound["socket"], GW_LAN, dns_port,
                                          dns_query(0x7A11, "TROVANE")), relay)
            handle, sender, sender_port, answer = wrp.parse_relay(app.recvfrom(65536)[0])
            assert (handle, sender, sender_port) == (bound["socket"], GW_LAN, dns_port)
            assert answer[:2] == b"\x7a\x11" and answer[3] & 0x0F == 0, answer
            assert answer.endswith(socket.inet_aton(GW_LAN)), answer
            # A program at another port of that address is no service the
            # client asked: what it sends to the client's socket is dropped.
            stranger.sendto(b"unasked", (GW_LAN, bound["port"]))
            assert g.wait_log(SERVICE, f"Datagram from {GW_LAN}:{stranger.getsockname()[1]} "
                                       "to a socket of the client dropped")
            app.settimeout(1)
            with pytest.raises((socket.timeout, TimeoutError)):
                app.recvfrom(65536)
            app.close()
    finally:
        stranger.close()
        g.stop()


def test_short_and_oversized_datagrams_are_dropped_and_the_relay_goes_on(gateway, echoes):
    _, udp_port = echoes
    with logged_in(gateway) as c:
        app = udp_app(c)
        bound = c.bind(wrp.UDP, c.source, app.getsockname()[1])
        relay = (bound["relay_address"], bound["relay_port"])
        app.sendto(b"short", relay)
        app.sendto(wrp.relay_datagram(bound["socket"], FAR_HOST, udp_port, b"x" * 40000), relay)
        # Nor does the relay reach the gateway's own loopback.
        local = in_netns(GW, socket.socket, socket.AF_INET, socket.SOCK_DGRAM)
        local.bind(("127.0.0.1", 0))
        local.settimeout(1)
        app.sendto(wrp.relay_datagram(bound["socket"], "127.0.0.1", local.getsockname()[1],
                                      b"loop"), relay)
        assert echo_once(app, relay, bound["socket"], b"after", udp_port)[3] == b"after"
        with pytest.raises((socket.timeout, TimeoutError)):
            local.recvfrom(100)
        local.close()
        assert c.closesocket(bound["socket"]) == 0
        app.close()


def test_the_relay_takes_and_sends_datagrams_of_the_client_machine_only(gateway, echoes):
    _, udp_port = echoes
    with logged_in(gateway) as c:
        app = udp_app(c)
        port = app.getsockname()[1]
        other = CLIENTS[-2]
        decoy = lan_socket(socket.AF_INET, socket.SOCK_DGRAM)
        decoy.bind((other, port))
        decoy.settimeout(1)
        # The record names another machine's address as the client socket's.
        bound = c.bind(wrp.UDP, other, port)
        relay = (bound["relay_address"], bound["relay_port"])
        # A datagram for the relay from another machine goes nowhere.
        stranger = lan_socket(socket.AF_INET, socket.SOCK_DGRAM)
        stranger.bind((CLIENTS[-3], 0))
        stranger.settimeout(1)
        stranger.sendto(wrp.relay_datagram(bound["socket"], FAR_HOST, udp_port, b"spoof"), relay)
        with pytest.raises((socket.timeout, TimeoutError)):
            decoy.recvfrom(100)
        with pytest.raises((socket.timeout, TimeoutError)):
            stranger.recvfrom(100)
        # The client's own datagram is answered to the client machine itself.
        assert echo_once(app, relay, bound["socket"], b"mine", udp_port)[3] == b"mine"
        with pytest.raises((socket.timeout, TimeoutError)):
            decoy.recvfrom(100)
        for s in (app, decoy, stranger):
            s.close()
    assert gateway.wait_log(SERVICE, "dropped: not the client machine")
