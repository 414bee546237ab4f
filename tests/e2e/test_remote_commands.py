"""The console's command set as administrators meet it: one gateway with
automatic saving on, the independent test console (tests/console) sending
each command as the administrator and as a user without the system
rights, and what each changes in the replies, the registry, the log and
the other consoles' notifications."""
import pathlib
import socket
import struct
import sys
import time

import pytest

from test_remote_control import NAME, PASSWORD, Gateway, remote_service
from gateway_support import APP, free_port, wait_port, www_service

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "console"))
import trovane_console  # noqa: E402
from trovane_console import (Console, cstring, dynamic_object, group_image,  # noqa: E402
                             image, images, long, parse_user_database, read_cstring, string,
                             user_database_image, user_image)

WWW = "WWW Proxy server"
# A second proxy whose entry comes first in the service map's image, so
# that its image stands on its own (no reference to a class an entry
# before it introduced).
FIRST = "A Web proxy"


class AutoSaveGateway(Gateway):
    """A gateway whose "Settings" ask for every change to be saved at once."""

    def start(self):
        if not getattr(self, "_auto_save", False):
            self.tool("trovane-reg", "add", APP + r"\Settings", "/v", "AutoSaveChanges",
                      "/t", "REG_DWORD", "/d", "1")
            # "watcher" may watch the activity, and nothing more.
            monitor = APP + r"\SystemRights\ActivityMonitor"
            for key, name, kind, data in [
                    (monitor, "RightType", "REG_DWORD", "5"),
                    (monitor, "IncludeDefaultRights", "REG_DWORD", "0"),
                    (monitor + r"\Recipient0", "UserName", "REG_SZ", "Administrators"),
                    (monitor + r"\Recipient0", "SpecifyUser", "REG_DWORD", "1"),
                    (monitor + r"\Recipient1", "UserName", "REG_SZ", "watcher"),
                    (monitor + r"\Recipient1", "SpecifyUser", "REG_DWORD", "1")]:
                self.tool("trovane-reg", "add", key, "/v", name, "/t", kind, "/d", data)
            self._auto_save = True
        super().start()

    def reg(self, key):
        r = self.tool("trovane-reg", "query", APP + "\\" + key, "/s", check=False)
        return r.stdout if r.returncode == 0 else None


@pytest.fixture(scope="module")
def gateway(tmp_path_factory):
    home = tmp_path_factory.mktemp("commands") / "home"
    home.mkdir()
    remote_port, www_port, first_port = free_port(), free_port(), free_port()
    access = {"RightType": 0, "IncludeDefaultRights": 0,
              "Recipient0": {"UserName": "Administrators", "SpecifyUser": 1},
              "Recipient1": {"UserName": "viewer", "SpecifyUser": 1},
              "Recipient2": {"UserName": "watcher", "SpecifyUser": 1}}
    gw = AutoSaveGateway(home, {NAME: remote_service(remote_port, AccessRights=access),
                                WWW: www_service(WWW, www_port),
                                FIRST: www_service(FIRST, first_port)},
                         users=[("Administrator", PASSWORD),
                                ("viewer", "look"),
                                ("newbie", "first", "--must-change", "--group",
                                 "Administrators"),
                                ("doomed", "bye"),
                                ("watcher", "eyes"),
                                ("leaver", "gone", "--group", "Administrators"),
                                ("selfish", "me", "--group", "Administrators")])
    gw.remote_port, gw.www_port = remote_port, www_port
    assert wait_port("127.0.0.1", remote_port)
    yield gw
    gw.stop()


def logged_in(gw, user="Administrator", password=PASSWORD, source=None):
    c = Console("127.0.0.1", gw.remote_port, source=source)
    c.login(user, password)
    first = c.read()
    assert first is not None and first.type == trovane_console.LOGIN_ACCEPTED, first
    return c


@pytest.fixture(scope="module")
def admin(gateway):
    c = logged_in(gateway)
    yield c
    c.close()


@pytest.fixture(scope="module")
def viewer(gateway):
    c = logged_in(gateway, "viewer", "look")
    yield c
    c.close()


def address(text):
    return struct.unpack(">I", socket.inet_aton(text))[0]


# ---- who may do what ----

# code, payload, status for the administrator, status for a console
# without the system rights, how many images the administrator's reply
# carries.
COMMANDS = [
    (10, b"", 1, 1, 1),
    (11, b"", 2, 2, 0),
    (20, b"", 1, 2, 1),
    (30, b"", 1, 2, 2),
    (40, b"", 1, 2, 13),
    (50, b"", 1, 2, 2),
    (70, b"", 1, 2, 0),
    (130, b"", 1, 2, 1),
    (160, b"", 1, 1, 1),
    (170, b"", 1, 1, 1),
    (12, b"", 1, 2, 0),
    (13, b"", 1, 2, 0),
    (132, b"", 1, 2, 0),
    (133, string("http://127.0.0.1/none"), 1, 2, 0),
    (134, b"", 1, 2, 0),
    (23, string("Administrator"), 2, 2, 0),
    (23, string("Guest"), 2, 2, 0),
    (26, string("Administrators"), 2, 2, 0),
    (26, string("Users"), 2, 2, 0),
    (33, string(NAME), 2, 2, 0),
    (33, string("no such service"), 2, 2, 0),
    (34, string("no such service") + image(b""), 2, 2, 0),
    (35, string(WWW) + long(1), 1, 2, 0),
    (73, long(address("127.9.9.9")), 1, 2, 0),
    (76, long(address("127.9.9.9")) + long(7), 1, 2, 0),
    (80, b"", 1, 2, 0),
    (91, long(address("127.9.9.9")) + string("hello"), 1, 1, 0),
    (120, string("someone") + string("x") + string("y"), 2, 2, 0),
    (60, b"", 1, 2, 1),
    # No such profile: nothing is dialled, and the answer is still 1.
    (63, string("no such profile") + long(1), 1, 2, 0),
    (63, string("no such profile") + long(0), 1, 2, 0),
    # A malformed dialer image.
    (61, image(b"\x01"), 2, 2, 0),
    # The scheduler's: its schedule's image; a request without an image is
    # refused; an event that does not exist runs nothing.
    (150, b"", 1, 2, 1), (151, b"", 2, 2, 0), (152, long(1), 1, 2, 0),
    (90, b"", 1, 1, 0), (100, b"", 1, 1, 0), (111, b"", 1, 1, 0), (999, b"", 2, 2, 0),
]


@pytest.mark.parametrize("code, payload, admin_status, viewer_status, count", COMMANDS)
def test_each_command_is_granted_or_refused_by_the_consoles_rights(
        admin, viewer, code, payload, admin_status, viewer_status, count):
    reply = admin.call(code, payload)
    assert reply is not None and reply.is_reply and reply.type == code
    assert reply.status() == admin_status, reply
    if admin_status == 1:
        assert len(images(reply.payload, 2)) == count
    else:
        assert reply.payload == struct.pack(">H", 2)
    refused = viewer.call(code, payload)
    assert refused.status() == viewer_status, refused


def test_a_refused_command_is_logged_as_failed_authorisation(gateway, viewer):
    assert viewer.call(20).status() == 2
    assert gateway.wait_log("Retrieve user database")


# ---- images go back unchanged, malformed ones change nothing ----

# retrieve, replace, how many images the replacement takes
ROUND_TRIPS = [(60, 61, 1), (60, 62, 1), (20, 21, 1), (40, 41, 13), (40, 42, 13), (50, 51, 2), (170, 171, 1),
               (160, 161, 1), (130, 131, 1)]


def stable(admin, retrieve):
    """What a retrieval returns, less what moves by itself: the users'
    counters (sessions end) and the history's last record id."""
    if retrieve == 20:
        return members(admin)
    tables = images(admin.call(retrieve).payload, 2)
    if retrieve == 160:
        tables = [t[4:] for t in tables]
    return tables


@pytest.mark.parametrize("retrieve, replace, count", ROUND_TRIPS)
def test_a_retrieved_table_goes_back_unchanged_and_a_broken_copy_is_refused(
        admin, retrieve, replace, count):
    before = admin.call(retrieve)
    tables = images(before.payload, 2)
    payload = b"".join(image(t) for t in tables[-count:])
    expected = stable(admin, retrieve)
    assert admin.call(replace, payload).status() == 1
    assert stable(admin, retrieve) == expected
    # Cut short, or with bytes to spare: refused, and the table is as it was.
    for broken in (payload[:-3], b"".join(image(t + b"\0\0") for t in tables[-count:])):
        reply = admin.call(replace, broken)
        assert reply.status() == 2, broken
        assert reply.payload == struct.pack(">H", 2)
    assert stable(admin, retrieve) == expected


def test_dialer_settings_are_saved_and_forwarded_to_the_consoles_that_may_read_them(
        gateway, admin):
    monitor = logged_in(gateway)
    watcher = logged_in(gateway, "watcher", "eyes")
    assert monitor.call(80).status() == 1 and watcher.call(80).status() == 1
    settings = images(admin.call(60).payload, 2)[0]
    assert admin.call(62, image(settings)).status() == 1
    forwarded = monitor.wait_for(lambda m: m.type == 62 and not m.is_reply)
    assert forwarded is not None and forwarded.payload == image(settings)
    assert watcher.wait_for(lambda m: m.type == 62, timeout=0.5) is None
    assert gateway.reg("Dialer") is not None
    assert admin.call(63, string("isp") + long(1)).status() == 1
    assert admin.call(63, string("isp") + long(0)).status() == 1
    assert gateway.wait_log("Dial isp") and gateway.wait_log("Hang up isp")
    monitor.close()
    watcher.close()


def test_history_settings_are_taken_but_the_record_numbering_stays(gateway, admin):
    settings = images(admin.call(160).payload, 2)[0]
    last_id = struct.unpack("<i", settings[:4])[0]
    assert last_id > 0, "the consoles before this one left history records"
    # Last id, enabled, megabytes, days, path.
    _, end = read_cstring(settings, 16)
    changed = struct.pack("<iiii", 0, 1, 7, 3) + settings[16:end]
    assert admin.call(161, image(changed)).status() == 1
    after = images(admin.call(160).payload, 2)[0]
    assert struct.unpack("<iiii", after[:16])[1:] == (1, 7, 3)
    assert struct.unpack("<i", after[:4])[0] >= last_id
    stored = gateway.reg("HistoryDB") or ""
    assert "MaxDays" in stored and "0x3" in stored, stored


def test_service_upload_keeps_the_services_and_refuses_a_broken_image(gateway, admin):
    interfaces, services = images(admin.call(30).payload, 2)
    assert admin.call(31, image(services)).status() == 1
    assert WWW.encode() in images(admin.call(30).payload, 2)[1]
    assert admin.call(31, image(services[:-2])).status() == 2
    # An empty map would drop every service but the internal one: the WWW
    # proxy stops, the remote-control service (this console's) stays.
    assert admin.call(31, image(b"\0\0\0\0")).status() == 1
    assert wait_closed(gateway.www_port)
    assert admin.call(90).status() == 1
    # and the image brings it back, started.
    assert admin.call(31, image(services)).status() == 1
    assert wait_port("127.0.0.1", gateway.www_port)
    assert gateway.reg("Services\\" + WWW) is not None


def wait_closed(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
        except OSError:
            return True
        time.sleep(0.05)
    return False


# ---- services ----

def test_stop_and_start_notify_every_monitor_and_set_the_description(gateway, admin):
    monitor = logged_in(gateway)
    assert monitor.call(80).status() == 1
    assert admin.call(35, string(WWW) + long(0)).status() == 1
    status = monitor.wait_for(lambda m: m.type == 35 and not m.is_reply)
    assert status.strings()[0] == WWW
    assert struct.unpack(">I", status.payload[len(WWW) + 1:len(WWW) + 5])[0] == 0
    assert wait_closed(gateway.www_port)
    described = monitor.wait_for(
        lambda m: m.type == 75 and b"Trovane Login: Stop service " + WWW.encode() in m.payload)
    assert described is not None
    assert admin.call(35, string(WWW) + long(1)).status() == 1
    assert wait_port("127.0.0.1", gateway.www_port)
    assert monitor.wait_for(
        lambda m: m.type == 75 and b"Trovane Login: Start service " + WWW.encode() in m.payload
        and b"Failed" not in m.payload) is not None
    monitor.close()


def test_modify_service_refuses_a_broken_image_and_keeps_the_saved_settings(gateway, admin):
    before = gateway.reg("Services\\" + WWW)
    assert before is not None
    assert admin.call(34, string(WWW) + image(b"broken")).status() == 2
    assert gateway.reg("Services\\" + WWW) == before
    assert wait_port("127.0.0.1", gateway.www_port)


def www_copy(services, name, port):
    """The first proxy's entry of the service map's image (its key, class
    name and image) made into a service of another name and port: the
    image starts with the name, the description and the port."""
    key = cstring(FIRST)
    at = services.index(key)
    cls, start = read_cstring(services, at + len(key))
    # The entry after it is one of the built-in services, each the first of
    # its class in the image.
    ends = [services.find(cstring(n) + cstring(c), start)
            for n, c in ((NAME, "CRemoteControlService"), ("DHCP Service", "CDHCPService"),
                         ("DNS Service", "CDNSService"), ("GDP Service", "CGDPService"))]
    end = min(e for e in ends if e >= 0)
    body = services[start:end]
    _, pos = read_cstring(body, 0)
    description, pos = read_cstring(body, pos)
    body = cstring(name) + cstring(description) + struct.pack("<i", port) + body[pos + 4:]
    return cls.decode(), body


def test_a_service_is_added_modified_and_deleted_through_the_console(gateway, admin):
    monitor = logged_in(gateway)
    watcher = logged_in(gateway, "watcher", "eyes")
    assert monitor.call(80).status() == 1 and watcher.call(80).status() == 1
    _, services = images(admin.call(30).payload, 2)
    port = free_port()
    cls, body = www_copy(services, "WWW Two", port)
    assert admin.call(32, image(dynamic_object(cls, body))).status() == 1
    assert wait_port("127.0.0.1", port)
    added = monitor.wait_for(lambda m: m.type == 32 and not m.is_reply)
    assert added is not None and b"WWW Two" in added.payload
    assert "WWW Two" in (gateway.reg("Services\\WWW Two") or "")
    # The same name again would orphan the running one: refused.
    assert admin.call(32, image(dynamic_object(cls, body))).status() == 2
    # Modified: saved with its new port at once, and every monitor that may
    # read the services told.
    other = free_port()
    _, moved = www_copy(services, "WWW Two", other)
    assert admin.call(34, string("WWW Two") + image(moved)).status() == 1
    modified = monitor.wait_for(lambda m: m.type == 34 and not m.is_reply)
    assert modified is not None and modified.strings()[0] == "WWW Two"
    assert f"{other:x}" in gateway.reg("Services\\WWW Two").lower()
    # An image that would rename it is refused.
    _, renamed = www_copy(services, "WWW Three", other)
    assert admin.call(34, string("WWW Two") + image(renamed)).status() == 2
    assert admin.call(33, string("WWW Two")).status() == 1
    deleted = monitor.wait_for(lambda m: m.type == 33 and not m.is_reply)
    assert deleted is not None and deleted.strings() == ["WWW Two"]
    assert wait_closed(port)
    assert gateway.reg("Services\\WWW Two") is None
    # The watcher may not read the services: it saw none of their images.
    assert watcher.wait_for(lambda m: m.type in (32, 33, 34), timeout=0.5) is None
    monitor.close()
    watcher.close()


def test_add_service_refuses_an_object_of_another_class(admin):
    # A dynamic object whose class is not a service.
    assert admin.call(32, image(b"\xff\xff\x01\x00\x05\x00CUser")).status() == 2
    assert admin.call(32, b"").status() == 2


# ---- users ----

def test_delete_user_logs_it_off_removes_it_and_is_forwarded(gateway, admin):
    monitor = logged_in(gateway)
    assert monitor.call(80).status() == 1
    assert gateway.reg("UserDatabase\\doomed") is not None
    reply = admin.call(23, string("doomed"))
    assert reply.status() == 1
    forwarded = monitor.wait_for(lambda m: m.type == 23 and not m.is_reply)
    assert forwarded is not None and (forwarded.flags, forwarded.request_id) == (0, 0)
    assert forwarded.strings() == ["doomed"]
    assert gateway.reg("UserDatabase\\doomed") is None
    assert b"doomed" not in admin.call(20).payload
    monitor.close()


def test_users_and_groups_are_added_modified_deleted_saved_and_forwarded(gateway, admin):
    """Each change reaches the registry at once (automatic saving), and its
    request goes unchanged to the monitors that may read users, not to one
    that may only watch the activity."""
    monitor = logged_in(gateway)
    watcher = logged_in(gateway, "watcher", "eyes")
    assert monitor.call(80).status() == 1 and watcher.call(80).status() == 1
    steps = [
        (22, image(user_image("added", "first words")), "UserDatabase\\added", "first words"),
        (24, string("added") + image(user_image("added", "second words")),
         "UserDatabase\\added", "second words"),
        (25, image(group_image("crew", "the crew", [("added", 0)])), "UserDatabase\\crew",
         "the crew"),
        (27, string("crew") + image(group_image("crew", "renamed crew", [("added", 0)])),
         "UserDatabase\\crew", "renamed crew"),
        (26, string("crew"), "UserDatabase\\crew", None),
        (23, string("added"), "UserDatabase\\added", None),
    ]
    for code, payload, key, text in steps:
        assert admin.call(code, payload).status() == 1, code
        forwarded = monitor.wait_for(lambda m: m.type == code and not m.is_reply)
        assert forwarded is not None, code
        assert (forwarded.flags, forwarded.request_id, forwarded.payload) == (0, 0, payload)
        stored = gateway.reg(key)
        if text is None:
            assert stored is None, code
        else:
            assert stored is not None and text in stored, (code, stored)
    assert watcher.wait_for(lambda m: m.type in (22, 23, 24, 25, 26, 27), timeout=0.5) is None
    # Status changes are for every monitor.
    assert admin.call(35, string(WWW) + long(1)).status() == 1
    assert watcher.wait_for(lambda m: m.type == 35 and not m.is_reply) is not None
    monitor.close()
    watcher.close()


# code, payload: refused, and nothing changes
BAD_USER_CHANGES = [
    # A name that is taken already is the modify command's.
    (22, image(user_image("viewer", "impostor"))),
    (25, image(group_image("Users", "impostor"))),
    # An image cannot rename the member it replaces.
    (24, string("viewer") + image(user_image("someone else"))),
    (27, string("Users") + image(group_image("Administrators"))),
    # Cut short.
    (22, image(user_image("half")[:-6])),
    (24, string("viewer") + image(user_image("viewer")[:-1])),
]


def members(admin):
    """Every member's key and class, with a group's whole image and a
    user's names and flags (its counters move as sessions end)."""
    out = []
    for key, cls, body in parse_user_database(images(admin.call(20).payload, 2)[0]):
        if cls == "CUser":
            pos, texts = 0, []
            for _ in range(4):
                text, pos = read_cstring(body, pos)
                texts.append(text)
            body = tuple(texts) + (body[-20:],)
        out.append((key, cls, body))
    return out


@pytest.mark.parametrize("code, payload", BAD_USER_CHANGES)
def test_a_user_change_that_does_not_fit_is_refused(gateway, admin, code, payload):
    before = members(admin)
    assert admin.call(code, payload).status() == 2
    assert members(admin) == before
    assert "impostor" not in (gateway.reg("UserDatabase\\viewer") or "")


def test_a_user_database_upload_that_drops_a_user_logs_it_off(gateway, admin):
    leaver = logged_in(gateway, "leaver", "gone", source="127.0.0.8")
    entries = parse_user_database(images(admin.call(20).payload, 2)[0])
    names = [key for key, _, _ in entries]
    assert "leaver" in names and "Administrator" in names
    # Without "leaver", and without the built-in accounts, which stay.
    kept = [e for e in entries if e[0] not in ("leaver", "Administrator", "Guest")]
    assert admin.call(21, image(user_database_image(kept))).status() == 1
    assert leaver.read(5) is None and leaver.closed
    leaver.close()
    after = [key for key, _, _ in parse_user_database(images(admin.call(20).payload, 2)[0])]
    assert "leaver" not in after
    assert {"Administrator", "Guest", "Administrators", "Users", "viewer"} <= set(after)
    assert gateway.reg("UserDatabase\\leaver") is None
    # A member whose class differs from the live one of its name: refused whole.
    swapped = [(k, "CGroup" if k == "viewer" else c, group_image(k) if k == "viewer" else b)
               for k, c, b in kept]
    assert admin.call(21, image(user_database_image(swapped))).status() == 2
    assert "viewer" in [k for k, c, _ in parse_user_database(images(admin.call(20).payload, 2)[0])
                        if c == "CUser"]


def test_password_change_first_login_and_wrong_old_password(gateway):
    c = Console("127.0.0.1", gateway.remote_port)
    c.login("newbie", "first")
    assert c.read().type == trovane_console.MUST_CHANGE_PASSWORD
    assert c.call(20).status() == 2
    # Another user's password, and a wrong old password: refused.
    assert c.call(120, string("Administrator") + string(PASSWORD) + string("x")).status() == 2
    assert c.call(120, string("newbie") + string("wrong") + string("second")).status() == 2
    assert c.call(120, string("newbie") + string("first") + string("second")).status() == 1
    assert c.wait_for(lambda m: m.type == trovane_console.LOGIN_ACCEPTED) is not None
    assert c.call(20).status() == 1
    c.close()
    assert gateway.wait_log("Change password")
    again = logged_in(gateway, "newbie", "second")
    again.close()


def test_terminating_the_consoles_own_machine_replies_first(gateway):
    c = logged_in(gateway, source="127.0.0.5")
    reply = c.call(73, long(address("127.0.0.5")))
    assert reply is not None and reply.status() == 1
    assert c.read(5) is None and c.closed
    c.close()


def test_terminating_the_consoles_own_session_replies_first(gateway):
    c = logged_in(gateway, source="127.0.0.10")
    here = address("127.0.0.10")
    assert c.call(70).status() == 1
    listed = c.wait_for(lambda m: m.type == 74 and not m.is_reply and m.long(0) == here)
    assert listed is not None
    # The session's image starts with its id (4 bytes, little-endian).
    session_id = struct.unpack("<I", listed.payload[8:12])[0]
    reply = c.call(76, long(here) + long(session_id))
    assert reply is not None and reply.status() == 1
    c.queued.clear()
    while c.read(5) is not None:
        pass
    assert c.closed
    c.close()
    assert gateway.wait_log(f"Terminate session {session_id} on 127.0.0.10")


def test_deleting_the_consoles_own_user_replies_first(gateway):
    c = logged_in(gateway, "selfish", "me", source="127.0.0.9")
    reply = c.call(23, string("selfish"))
    assert reply is not None and reply.status() == 1
    assert c.read(5) is None and c.closed
    c.close()
    assert gateway.reg("UserDatabase\\selfish") is None


def test_activity_lists_each_machine_before_its_sessions(gateway):
    """Two machines of three console sessions each: two machine images,
    six session images, each machine's before its sessions'."""
    sources = ["127.0.0.11", "127.0.0.12"]
    consoles = [logged_in(gateway, "watcher", "eyes", source=s) for s in sources for _ in range(3)]
    wanted = {address(s) for s in sources}
    # Not registered: what it receives is the listing alone.
    lister = logged_in(gateway)
    assert lister.call(70).status() == 1
    seen = []
    while True:
        m = lister.wait_for(lambda m: m.type in (71, 74) and not m.is_reply, timeout=1)
        if m is None:
            break
        # A machine's image starts with its address (little-endian); a
        # session line with its machine's address (big-endian).
        where = struct.unpack("<I", m.payload[4:8])[0] if m.type == 71 else m.long(0)
        if where in wanted:
            seen.append((m.type, where))
    for where in wanted:
        mine = [t for t, w in seen if w == where]
        assert mine == [71, 74, 74, 74], (where, seen)
    for c in consoles + [lister]:
        c.close()


def test_send_message_reaches_the_monitors_on_the_target_address(gateway, admin):
    target = logged_in(gateway, source="127.0.0.6")
    assert target.call(80).status() == 1
    assert admin.call(91, long(address("127.0.0.6")) + string("coffee?")).status() == 1
    message = target.wait_for(lambda m: m.type == 91 and not m.is_reply)
    assert message is not None
    assert message.long(0) == address("127.0.0.1")
    assert message.strings(4) == ["Administrator", "coffee?"]
    target.close()


def test_commit_and_reload_keep_the_configuration(gateway, admin):
    assert admin.call(12).status() == 1
    assert "viewer" in (gateway.reg("UserDatabase\\viewer") or "")
    assert admin.call(13).status() == 1
    assert b"viewer" in admin.call(20).payload


def test_shutdown_replies_before_the_gateway_goes_and_comes_last(gateway, admin):
    reply = admin.call(140)
    assert reply is not None and reply.status() == 1
    gateway.proc.wait(timeout=30)
