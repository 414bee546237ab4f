"""What a console is told about a change is what the gateway keeps, in its
memory and in its store alike: a change the store cannot take (another
connection holds the store's write lock, as a long save of another
process does) is answered 2 and leaves both as they were; the same change
with the store free is answered 1 and both hold it. Two consoles changing
one user end with memory and store equal, also after a restart. The
tools that change a store refuse a home whose engine runs, and name it."""
import contextlib
import os
import re
import sqlite3
import struct
import threading
import time

import pytest

from gateway_support import APP, free_port, read_logs, wait_port, wait_until, www_service
from test_remote_commands import AutoSaveGateway, logged_in
from test_remote_control import NAME, PASSWORD, remote_service
from trovane_console import (cstring, dynamic_object, group_image, image, images,
                             parse_user_database, read_cstring, string, user_database_image,
                             user_image)

WWW = "A WWW proxy"
PROBE = "probe"
CREW = "crew"
# The users and groups the delete cases remove, one per value.
DOOMED_USERS = ("gone-1", "gone-2")
DOOMED_GROUPS = ("gang-1", "gang-2")
# How long the second connection keeps the store: longer than any writer
# of the gateway waits for it.
HOLD = 4.0


@pytest.fixture(scope="module")
def gateway(tmp_path_factory):
    home = tmp_path_factory.mktemp("truth") / "home"
    home.mkdir()
    remote_port, www_port = free_port(), free_port()
    gw = AutoSaveGateway(home, {NAME: remote_service(remote_port),
                                WWW: www_service(WWW, www_port)},
                         users=[("Administrator", PASSWORD), (PROBE, "pw")])
    gw.remote_port = remote_port
    assert wait_port("127.0.0.1", remote_port)
    admin = logged_in(gw)
    assert admin.call(25, image(group_image(CREW, "first", [(PROBE, 0)]))).status() == 1
    for name in DOOMED_USERS:
        assert admin.call(22, image(user_image(name, "doomed"))).status() == 1
    for name in DOOMED_GROUPS:
        assert admin.call(25, image(group_image(name, "doomed", []))).status() == 1
    admin.close()
    yield gw
    gw.stop()


@pytest.fixture
def admin(gateway):
    c = logged_in(gateway)
    yield c
    c.close()


@contextlib.contextmanager
def store_held(home):
    """A second connection holding the store's write lock for HOLD seconds
    from its start, and at least as long as the block runs."""
    db = sqlite3.connect(str(home / "registry.db"), isolation_level=None, timeout=10)
    began = time.monotonic()
    db.execute("BEGIN IMMEDIATE")
    try:
        yield
        time.sleep(max(0.0, HOLD - (time.monotonic() - began)))
    finally:
        db.execute("ROLLBACK")
        db.close()


def stored(gw, key, name):
    """The data of one value as the registry tool shows it, or None."""
    r = gw.tool("trovane-reg", "query", APP + "\\" + key, "/v", name, check=False)
    if r.returncode != 0:
        return None
    for line in r.stdout.splitlines():
        parts = line.strip().split("    ")
        if len(parts) >= 2 and parts[0] == name:
            return parts[2] if len(parts) > 2 else ""
    return None


def key_stored(gw, key):
    return gw.tool("trovane-reg", "query", APP + "\\" + key, check=False).returncode == 0


# ---- what memory holds, read back through the console ----

def members(c):
    return {key: (cls, body) for key, cls, body in
            parse_user_database(images(c.call(20).payload, 2)[0])}


def description(body):
    _, pos = read_cstring(body, 0)
    return read_cstring(body, pos)[0].decode("latin-1")


def service_map(c):
    return images(c.call(30).payload, 2)[1]


# The keys that may follow the WWW proxy's entry in the service map's
# image (it comes first): the built-in services and those the cases add.
FOLLOWERS = [NAME, "DHCP Service", "DNS Service", "GDP Service", "Winsock Redirector Service",
             "Added 1", "Added 2"]


def www_entry(services):
    """The WWW proxy's entry in the service map's image: its class name,
    and where its image starts and ends (at the next entry's key)."""
    key = cstring(WWW)
    at = services.index(key)
    cls, start = read_cstring(services, at + len(key))
    ends = [services.find(cstring(n), start) for n in FOLLOWERS]
    return cls.decode("latin-1"), start, min(e for e in ends if e >= 0)


def with_description(body, text):
    name, pos = read_cstring(body, 0)
    _, after = read_cstring(body, pos)
    return cstring(name) + cstring(text) + body[after:]


def www_body(services):
    _, start, end = www_entry(services)
    return services[start:end]


def service_description(c):
    return description(www_body(service_map(c)))


def uploaded_services(c, text):
    services = service_map(c)
    _, start, end = www_entry(services)
    return image(services[:start] + with_description(services[start:end], text) +
                 services[end:])


def added_service(c, text):
    services = service_map(c)
    cls, start, end = www_entry(services)
    body = services[start:end]
    _, pos = read_cstring(body, 0)
    desc, pos = read_cstring(body, pos)
    body = cstring(text) + cstring(desc) + struct.pack("<i", free_port()) + body[pos + 4:]
    return image(dynamic_object(cls, body))


def int_at(code, offset):
    return lambda c: struct.unpack("<i", images(c.call(code).payload, 2)[0][offset:offset + 4])[0]


def with_int(code, offset, value):
    def payload(c):
        table = images(c.call(code).payload, 2)[0]
        return image(table[:offset] + struct.pack("<i", value) + table[offset + 4:])
    return payload


def present(names, cls):
    """Which of `names` memory holds as a member of class `cls`, and
    which the store holds."""
    return (lambda c: sorted(n for n in names if n in members(c) and
                             members(c)[n][0] == cls),
            lambda gw: sorted(n for n in names if key_stored(gw, "UserDatabase\\" + n)))


def dialer_tail(c):
    """The last value of the dialer's image: whether remote hang-ups are
    allowed."""
    return struct.unpack("<i", images(c.call(60).payload, 2)[0][-4:])[0]


def with_dialer_tail(c, value):
    table = images(c.call(60).payload, 2)[0]
    return image(table[:-4] + struct.pack("<i", value))


def cache_max_size(c):
    """The cache's size limit: after its folder's name and three values."""
    table = images(c.call(130).payload, 2)[0]
    _, pos = read_cstring(table, 0)
    return struct.unpack("<i", table[pos + 12:pos + 16])[0]


def with_cache_max_size(c, value):
    table = images(c.call(130).payload, 2)[0]
    _, pos = read_cstring(table, 0)
    return image(table[:pos + 12] + struct.pack("<i", value) + table[pos + 16:])


def uploaded_users(c, text):
    entries = parse_user_database(images(c.call(20).payload, 2)[0])
    entries = [(k, cls, user_image(PROBE, text) if k == PROBE else body)
               for k, cls, body in entries]
    return image(user_database_image(entries))


# code, the change (a function of the console and the value it sets), what
# memory holds (read through the console), what the store holds, and the
# two values a case sets in turn.
CASES = [
    (21, uploaded_users, lambda c: description(members(c)[PROBE][1]),
     lambda gw: stored(gw, "UserDatabase\\" + PROBE, "Description"), ("upload-1", "upload-2")),
    (22, lambda c, v: image(user_image(v, "added")), lambda c: sorted(k for k in members(c)
                                                                      if k.startswith("new-")),
     lambda gw: sorted(k for k in ("new-1", "new-2") if key_stored(gw, "UserDatabase\\" + k)),
     ("new-1", "new-2")),
    (23, lambda c, v: string(v), *present(DOOMED_USERS, "CUser"), DOOMED_USERS),
    (26, lambda c, v: string(v), *present(DOOMED_GROUPS, "CGroup"), DOOMED_GROUPS),
    (24, lambda c, v: string(PROBE) + image(user_image(PROBE, v)),
     lambda c: description(members(c)[PROBE][1]),
     lambda gw: stored(gw, "UserDatabase\\" + PROBE, "Description"), ("modify-1", "modify-2")),
    (27, lambda c, v: string(CREW) + image(group_image(CREW, v, [(PROBE, 0)])),
     lambda c: description(members(c)[CREW][1]),
     lambda gw: stored(gw, "UserDatabase\\" + CREW, "Description"), ("crew-1", "crew-2")),
    (31, uploaded_services, service_description,
     lambda gw: stored(gw, "Services\\" + WWW, "Description"), ("services-1", "services-2")),
    (32, added_service,
     lambda c: sorted(n for n in ("Added 1", "Added 2") if cstring(n) in service_map(c)),
     lambda gw: sorted(n for n in ("Added 1", "Added 2") if key_stored(gw, "Services\\" + n)),
     ("Added 1", "Added 2")),
    (34, lambda c, v: string(WWW) + image(with_description(www_body(service_map(c)), v)),
     service_description, lambda gw: stored(gw, "Services\\" + WWW, "Description"),
     ("modified-1", "modified-2")),
    # The scheduler's log options, the history's days, the consumer
    # options' debug logging.
    (151, lambda c, v: with_int(150, 4, v)(c), int_at(150, 4),
     lambda gw: int(stored(gw, "Scheduler", "LogOptions") or "0", 16), (41, 42)),
    (161, lambda c, v: with_int(160, 12, v)(c), int_at(160, 12),
     lambda gw: int(stored(gw, "HistoryDB", "MaxDays") or "0", 16), (11, 12)),
    (171, lambda c, v: with_int(170, 0, v)(c), int_at(170, 0),
     lambda gw: int(stored(gw, "ConsumerOptions", "EnableDebugLogging") or "0", 16), (1, 0)),
    # The dialer's remote hang-ups, by upload and by modify; the cache's
    # size limit.
    (61, with_dialer_tail, dialer_tail,
     lambda gw: int(stored(gw, "Dialer", "EnableRemoteDisconnect") or "-1", 16), (0, 1)),
    (62, with_dialer_tail, dialer_tail,
     lambda gw: int(stored(gw, "Dialer", "EnableRemoteDisconnect") or "-1", 16), (0, 1)),
    (131, with_cache_max_size, cache_max_size,
     lambda gw: int(stored(gw, "Cache", "MaxSize") or "-1", 16), (51, 52)),
]


def expected(code, value, before):
    """What memory and store hold once `value` is set: the added names
    join the list, the deleted ones leave it, everything else is replaced."""
    if code in (22, 32):
        return sorted(set(before) | {value})
    if code in (23, 26):
        return sorted(set(before) - {value})
    return value


NOT_STORED = "The change could not be stored in registry.db"


def log_counts(gw):
    text = read_logs(gw.home, NAME)
    return text.count(NOT_STORED), text.count("Failed authorisation")


@pytest.mark.parametrize("code, change, memory, store, values", CASES,
                         ids=[str(case[0]) for case in CASES])
def test_a_change_is_answered_as_the_store_and_memory_hold_it(
        gateway, admin, code, change, memory, store, values):
    for value in values:
        before = (memory(admin), store(gateway))
        payload = change(admin, value)
        not_stored, unauthorised = log_counts(gateway)
        with store_held(gateway.home):
            refused = admin.call(code, payload, timeout=30)
        assert refused.status() == 2, (code, value)
        assert (memory(admin), store(gateway)) == before, (code, value)
        # The session's log says that the store refused it, not the right.
        assert wait_until(lambda: log_counts(gateway)[0] > not_stored, 10), (code, value)
        assert log_counts(gateway)[1] == unauthorised, (code, value)
        # The store free again: carried out, and both hold it.
        assert admin.call(code, payload, timeout=30).status() == 1, (code, value)
        want = expected(code, value, before[0])
        assert (memory(admin), store(gateway)) == (want, want), (code, value)


def test_two_consoles_changing_one_user_leave_memory_and_store_equal(gateway):
    consoles = [logged_in(gateway) for _ in range(2)]
    replies = {0: [], 1: []}
    stop = time.monotonic() + 4

    def loop(i):
        n = 0
        while time.monotonic() < stop:
            text = f"console{i}-{n}"
            replies[i].append(consoles[i].call(
                24, string(PROBE) + image(user_image(PROBE, text)), timeout=30).status())
            n += 1
    threads = [threading.Thread(target=loop, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(replies[0]) and all(replies[1]) and set(replies[0] + replies[1]) == {1}, replies
    held = description(members(consoles[0])[PROBE][1])
    assert held == stored(gateway, "UserDatabase\\" + PROBE, "Description")
    for c in consoles:
        c.close()
    gateway.stop()
    gateway.start()
    assert wait_port("127.0.0.1", gateway.remote_port)
    again = logged_in(gateway)
    assert description(members(again)[PROBE][1]) == held
    again.close()


# A tool's change against a running home: refused, naming the engine's
# process, and nothing changes.
TOOL_CHANGES = [
    (("trovane-user", "intruder", "pw"), lambda gw: key_stored(gw, "UserDatabase\\intruder")),
    (("trovane-user", "--add-group", "outsiders"),
     lambda gw: key_stored(gw, "UserDatabase\\outsiders")),
    (("trovane-reg", "add", APP + r"\Settings", "/v", "Intruder", "/d", "x"),
     lambda gw: stored(gw, "Settings", "Intruder") is not None),
    (("trovane-reg", "delete", APP + "\\UserDatabase\\" + PROBE, "/f"),
     lambda gw: not key_stored(gw, "UserDatabase\\" + PROBE)),
]


@pytest.mark.parametrize("args, changed", TOOL_CHANGES, ids=lambda a: " ".join(a[:2])
                         if isinstance(a, tuple) else "")
def test_a_tool_refuses_a_home_whose_engine_runs(gateway, admin, args, changed):
    before = members(admin)
    r = gateway.tool(*args, check=False)
    assert r.returncode == 1, r
    assert "The engine is running on this home folder" in r.stderr, r.stderr
    named = re.search(r"\(process (\d+)\)", r.stderr)
    assert named, r.stderr
    assert os.readlink(f"/proc/{named.group(1)}/exe").endswith("/trovane-engine"), r.stderr
    assert "stop it first" in r.stderr
    assert not changed(gateway)
    assert members(admin) == before


def test_the_registry_tool_still_reads_a_running_home(gateway):
    r = gateway.tool("trovane-reg", "query", APP + "\\UserDatabase\\" + PROBE)
    assert "Description" in r.stdout
