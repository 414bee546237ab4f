"""The remote-control service as an administrator meets it: a gateway
configured through the registry, and the independent test console
(tests/console) logging in over the secure channel, sending requests and
reading replies, keep-alives and notifications while curl fetches a page
through the WWW proxy."""
import http.server
import pathlib
import socket
import struct
import subprocess
import sys
import time

import pytest

import gateway_support
from gateway_support import clean_env, free_port, http_origin, wait_port, www_service

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "console"))
import trovane_console  # noqa: E402
from trovane_console import Console, LoginRefused, frame, long, string  # noqa: E402

PASSWORD = "s3cret"
NAME = "Remote Control Service"


def remote_service(port, **values):
    settings = {"ServiceType": "CRemoteControlService", "Name": NAME, "PortNumber": port,
                "BindingOption": 1, "SpecificBinding": "127.0.0.1", "LogOptions": 219 | 4 | 32 | 512,
                "AccessRights": {"RightType": 0, "IncludeDefaultRights": 0,
                                 "Recipient0": {"UserName": "Administrators", "SpecifyUser": 1}}}
    settings.update(values)
    return settings


class Gateway(gateway_support.Gateway):
    """A gateway on a home of its own; `users` are (name, password, flags...)
    given to the test tool before the first start. A start returns once the
    ready event has come, and its log is the remote-control service's."""

    def __init__(self, home, services, users=(), start=True):
        super().__init__(home, services, start=False)
        for user in users:
            self.tool("trovane-test-user", *user)
        if start:
            self.start()

    def start(self):
        super().start()
        self.wait_ready()

    def log(self, name=NAME):
        return super().log(name)

    def wait_log(self, text, name=NAME, timeout=10):
        return super().wait_log(name, text, timeout)


class Origin(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        body = b"hello from the origin\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def gateway(tmp_path_factory):
    home = tmp_path_factory.mktemp("remote") / "home"
    home.mkdir()
    remote_port, www_port = free_port(), free_port()
    gw = Gateway(home, {NAME: remote_service(remote_port),
                        "WWW Proxy server": www_service("WWW Proxy server", www_port)},
                 users=[("Administrator", PASSWORD),
                        ("viewer", "look"),
                        ("newbie", "first", "--must-change", "--group", "Administrators"),
                        ("operator", "op", "--group", "Administrators")])
    gw.remote_port, gw.www_port = remote_port, www_port
    assert wait_port("127.0.0.1", remote_port)
    yield gw
    gw.stop()


@pytest.fixture(scope="module")
def origin():
    with http_origin(Origin) as port:
        yield port


def console(gw, source=None):
    return Console("127.0.0.1", gw.remote_port, source=source)


def logged_in(gw, user="Administrator", password=PASSWORD, source=None):
    c = console(gw, source)
    c.login(user, password)
    first = c.read()
    assert first is not None and first.type == trovane_console.LOGIN_ACCEPTED, first
    return c


# ---- login ----

@pytest.mark.parametrize("user, password, response, status", [
    ("Administrator", "guess", {}, 108),
    ("nobody", PASSWORD, {}, 107),
    # The built-in guest without a password proves nothing, not even from
    # the gateway itself.
    ("Guest", "", {}, 108),
    ("Administrator", PASSWORD, {"minor": 16}, 102),
    # A console behind a translating router reports a port the gateway does
    # not see.
    ("Administrator", PASSWORD, {"port_delta": 1}, 110),
])
def test_refused_logins_get_their_status_after_a_second(gateway, user, password, response,
                                                        status):
    c = console(gateway)
    challenge = c.read_challenge()
    assert challenge.isdigit() and int(challenge) < 2 ** 32
    port = c.sock.getsockname()[1] + response.pop("port_delta", 0)
    start = time.monotonic()
    c.send_response(user, password, challenge, port=port, **response)
    assert c.read_status() == status
    elapsed = time.monotonic() - start
    # Slowed down against guessing, yet told well before the console's own
    # 5-second wait.
    assert 0.9 <= elapsed < 4, elapsed
    assert c._read_exact(1) == b""
    c.close()
    assert gateway.wait_log(f"Login of user {user} from 127.0.0.1 failed")


def test_right_password_logs_in_and_challenges_never_repeat(gateway):
    for _ in range(3):
        c = logged_in(gateway)
        reply = c.call(90, string("anything"))
        assert reply.is_reply and reply.type == 90 and reply.status() == 1
        c.close()
    challenges = []
    for _ in range(3):
        c = console(gateway)
        challenges.append(int(c.read_challenge()))
        c.close()
    # A clock's value would climb by a few milliseconds from one to the next.
    steps = [b - a for a, b in zip(challenges, challenges[1:])]
    assert not all(0 <= step < 100000 for step in steps), challenges


def test_user_without_the_access_right_gets_access_denied_before_the_close(gateway):
    c = console(gateway)
    c.login("viewer", "look")
    refused = c.read()
    assert refused is not None and refused.type == trovane_console.REFUSED
    assert refused.strings() == ["Access Denied", "You are not allowed to log in"]
    assert c.read(5) is None and c.closed
    assert gateway.wait_log("User viewer cannot log in - Access denied")


def test_user_who_must_change_the_password_may_do_nothing_else(gateway):
    c = console(gateway)
    c.login("newbie", "first")
    first = c.read()
    assert first.type == trovane_console.MUST_CHANGE_PASSWORD
    assert c.call(90).status() == 2
    c.close()


# ---- the enciphered stream ----

def test_requests_split_at_every_byte_boundary_are_answered(gateway):
    c = logged_in(gateway)
    payload = string("split") + long(0x01020304)
    whole = frame(90, payload, 0, 0x3412)
    for cut in range(1, len(whole)):
        request_id = c.request(90, payload, pieces=[cut])
        reply = c.reply_to(request_id)
        assert reply is not None, cut
        assert (reply.type, reply.flags, reply.status()) == (90, 1, 1), cut
    # Two requests in one piece: answered in order.
    first, second = c.next_id, c.next_id + 1
    c.next_id += 2
    c.send_raw(frame(90, b"", 0, first) + frame(11, b"", 0, second))
    replies = [c.wait_for(lambda m: m.is_reply), c.wait_for(lambda m: m.is_reply)]
    assert [(m.request_id, m.status()) for m in replies] == [(first, 1), (second, 2)]
    c.close()


def test_request_id_comes_back_byte_for_byte_and_replies_from_the_console_are_ignored(gateway):
    c = logged_in(gateway)
    c.send_raw(frame(90, b"", 1, 0x4321))
    c.send_raw(frame(90, b"", 0, 0x1234))
    reply = c.wait_for(lambda m: m.is_reply)
    assert reply.request_id == 0x1234
    assert c.wait_for(lambda m: m.is_reply, timeout=0.5) is None
    c.close()


def test_broken_length_ends_the_session(gateway):
    c = logged_in(gateway)
    c.send_raw(struct.pack(">IHHH", 3, 0, 1, 90))
    assert c.read(5) is None and c.closed
    c.close()


def test_keep_alive_arrives_without_any_request(gateway):
    c = logged_in(gateway)
    keep_alive = c.wait_for(lambda m: m.type == trovane_console.KEEP_ALIVE, timeout=20)
    assert keep_alive is not None
    assert (keep_alive.flags, keep_alive.request_id, keep_alive.payload) == (0, 0, b"")
    c.close()


# ---- notifications ----

def machine_level(message):
    """The authentication level in notification 72's machine image: after
    the address, the user and Windows user names (short strings, one length
    byte each), a 4-byte little-endian level."""
    image = message.payload[8:]
    pos = 4
    for _ in range(2):
        pos += 1 + image[pos]
    return struct.unpack("<i", image[pos:pos + 4])[0]


def test_registered_console_sees_a_curl_request_through_the_www_proxy(gateway, origin):
    monitor = logged_in(gateway)
    assert monitor.call(80).status() == 1
    assert gateway.wait_log("Register for everything")

    url = f"http://127.0.0.1:{origin}/page"
    r = subprocess.run(["curl", "-s", "--interface", "127.0.0.2", "-x",
                        f"http://127.0.0.1:{gateway.www_port}", url],
                       env=clean_env(), capture_output=True, text=True, timeout=30)
    assert r.stdout == "hello from the origin\n", r.stderr
    # A second console from another address: its machine's level changes
    # when it logs in.
    other = logged_in(gateway, "operator", "op", source="127.0.0.3")

    curl_client = struct.unpack(">I", socket.inet_aton("127.0.0.2"))[0]
    other_client = struct.unpack(">I", socket.inet_aton("127.0.0.3"))[0]

    def seen(type_, address):
        def match(m):
            if m.type != type_ or m.is_reply:
                return False
            if type_ == 71:  # the machine's image starts with its address (little-endian)
                return struct.unpack("<I", m.payload[4:8])[0] == address
            return m.long(0) == address
        return monitor.wait_for(match, timeout=10)

    for type_ in (71, 74, 75, 76, 73):
        assert seen(type_, curl_client) is not None, type_
    assert seen(71, other_client) is not None
    raised = seen(72, other_client)
    assert raised is not None and machine_level(raised) == 2
    # Its close lowers its machine's level to 1, ends its session with code
    # 0, and with its last session the machine goes.
    other.close()
    lowered = seen(72, other_client)
    assert lowered is not None and machine_level(lowered) == 1
    assert seen(76, other_client) is not None
    assert seen(73, other_client) is not None
    assert gateway.wait_log("exit code 0")
    monitor.close()


def test_notification_76_carries_the_four_byte_counts(gateway, origin):
    monitor = logged_in(gateway)
    assert monitor.call(83).status() == 1
    subprocess.run(["curl", "-s", "--interface", "127.0.0.4", "-x",
                    f"http://127.0.0.1:{gateway.www_port}", f"http://127.0.0.1:{origin}/x"],
                   env=clean_env(), capture_output=True, timeout=30)
    address = struct.unpack(">I", socket.inet_aton("127.0.0.4"))[0]
    ended = monitor.wait_for(lambda m: m.type == 76 and m.long(0) == address)
    assert ended is not None
    counts = [int(v) for v in ended.strings(8)[0].split()]
    assert len(counts) == 4 and counts[0] > 0 and counts[1] > 0
    monitor.close()


# ---- the local-only binding ----

def test_without_an_administrator_password_the_service_is_local_only(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    port = free_port()
    # Configured for every address: the gateway must move it to 127.0.0.1.
    gw = Gateway(home, {NAME: remote_service(port, BindingOption=0, SpecificBinding="")},
                 users=[("operator", "op", "--group", "Administrators")])
    gw.remote_port = port
    try:
        assert gw.wait_log(f"Service started on interface 127.0.0.1:{port}")
        assert "0.0.0.0" not in gw.log()
        # The administrator without a password may log in from here, but
        # must change the password first.
        c = console(gw)
        c.login("Administrator", "")
        assert c.read().type == trovane_console.MUST_CHANGE_PASSWORD
        c.close()
        # The event reaches an administrator once one registers.
        monitor = logged_in(gw, "operator", "op")
        assert monitor.call(80).status() == 1
        # Other built-in services may post events of their own first (a DNS
        # proxy or DHCP server that finds no private interface to bind): the
        # remote control's event is looked for among them.
        event = monitor.wait_for(
            lambda m: m.type == 92 and struct.unpack("<i", m.payload[8:12])[0] == 0x801)
        assert event is not None
        category, code = struct.unpack("<ii", event.payload[4:12])
        assert (category, code) == (2, 0x801)
        assert b"There is no Administrator password, this service is being reconfigured " \
               b"for local access only" in event.payload
        monitor.close()
    finally:
        gw.stop()
    # Already local: a second start posts nothing.
    gw.start()
    try:
        monitor = logged_in(gw, "operator", "op")
        assert monitor.call(80).status() == 1
        assert monitor.wait_for(lambda m: m.type == 92 and
                                struct.unpack("<i", m.payload[8:12])[0] == 0x801,
                                timeout=3) is None
        monitor.close()
    finally:
        gw.stop()
