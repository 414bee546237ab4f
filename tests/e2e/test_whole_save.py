"""The whole-configuration save (12) of a gateway with thousands of users,
as an administrator meets it: saves from several consoles at once are all
done, a stop that comes during a save ends in time with the store whole,
a gateway killed during saves leaves a whole store and nothing beside it,
and a save on a full disk is answered as failed and says which file found
no room."""
import pathlib
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

from gateway_support import APP, free_port, wait_until
from test_disk_full import LoggedGateway, fill, small_home  # noqa: F401 - fixture
from test_remote_control import NAME, PASSWORD, Gateway, remote_service

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "console"))
from trovane_console import LOGIN_ACCEPTED, Console  # noqa: E402

# What the engine's stop may take (its own deadline), with room for the
# process to end.
STOP_DEADLINE = 15


def bulk_users(gw, count, first=0):
    """`count` more users in the store of the stopped `gw`, copies of one
    made by the test tool (their names bulkN)."""
    gw.tool("trovane-test-user", "bulktemplate", "pw")
    path = gw.home / "template.reg"
    gw.tool("trovane-reg", "export", f"{APP}\\UserDatabase\\bulktemplate", str(path))
    header, _, body = path.read_text().partition("\n\n")
    copies = [body.replace("bulktemplate", f"bulk{k}") for k in range(first, first + count)]
    gw.import_reg(header + "\n\n" + "\n".join(copies), "bulk.reg")


def store_paths(home):
    """What lies beside the store: nothing but its own files may."""
    return sorted(p.name for p in home.iterdir() if p.name.startswith("registry.db"))


def assert_store_whole(home):
    db = sqlite3.connect(f"file:{home / 'registry.db'}?mode=ro", uri=True, timeout=10)
    try:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    finally:
        db.close()
    left = [n for n in store_paths(home) if n not in ("registry.db", "registry.db-wal",
                                                      "registry.db-shm")]
    assert left == [], left


def console(port):
    c = Console("127.0.0.1", port, timeout=30)
    c.login("Administrator", PASSWORD)
    first = c.read()
    assert first is not None and first.type == LOGIN_ACCEPTED
    return c


def touch_every_user(home):
    """Changes every bulk user's description in the store behind the
    engine's back, so that its next save has each of them to write again."""
    db = sqlite3.connect(str(home / "registry.db"), timeout=10)
    try:
        with db:
            db.execute("UPDATE vals SET data = CAST('changed' AS BLOB) WHERE fold = 'DESCRIPTION'"
                       " AND key IN (SELECT id FROM keys WHERE fold LIKE 'BULK%')")
    finally:
        db.close()


@pytest.fixture
def big_gateway(tmp_path, request):
    """A stopped gateway with thousands of users (3,000, or as the test's
    parameter says) and its console's port."""
    home = tmp_path / "home"
    home.mkdir()
    port = free_port()
    gw = Gateway(home, {NAME: remote_service(port)}, [("Administrator", PASSWORD)],
                 start=False)
    bulk_users(gw, getattr(request, "param", 3000))
    yield gw, port
    gw.stop()


@pytest.mark.parametrize("big_gateway", [1000], indirect=True)
def test_saves_from_three_consoles_at_once_are_all_done(big_gateway):
    gw, port = big_gateway
    gw.start()
    replies, lock = [], threading.Lock()

    def saves():
        c = console(port)
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline:
            reply = c.call(12, timeout=30)
            with lock:
                replies.append(None if reply is None else reply.status())
        c.close()

    threads = [threading.Thread(target=saves) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Each console saved more than once, every save meeting the others'.
    assert len(replies) >= 6 and set(replies) == {1}, replies
    gw.stop()
    assert_store_whole(gw.home)


def test_saves_asked_at_once_from_many_consoles_wait_at_most_one_more_save(big_gateway):
    """Eight consoles ask for a save at the same moment: the ones that meet
    a save under way are answered by the next one, so none waits for seven
    saves, and each is answered 1."""
    gw, port = big_gateway
    gw.start()
    consoles = [console(port) for _ in range(8)]
    lone = []
    for _ in range(2):
        began = time.monotonic()
        assert consoles[0].call(12, timeout=60).status() == 1
        lone.append(time.monotonic() - began)
    one_save = min(lone)
    together = threading.Barrier(len(consoles))
    replies, lock = [], threading.Lock()

    def save(c):
        together.wait(timeout=30)
        began = time.monotonic()
        reply = c.call(12, timeout=60)
        with lock:
            replies.append((None if reply is None else reply.status(), time.monotonic() - began))

    threads = [threading.Thread(target=save, args=(c,)) for c in consoles]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for c in consoles:
        c.close()
    assert [status for status, _ in replies] == [1] * len(consoles), replies
    slowest = max(took for _, took in replies)
    # The one under way and one more, with room for a loaded machine; one
    # save after another would take eight.
    assert slowest < 4 * one_save + 1, (slowest, one_save, replies)
    gw.stop()
    assert_store_whole(gw.home)


def test_a_stop_during_a_save_ends_in_time_with_the_store_whole(big_gateway):
    gw, port = big_gateway
    gw.start()
    c = console(port)
    touch_every_user(gw.home)
    c.request(12)
    time.sleep(0.3)  # the save under way: its reply is not awaited
    began = time.monotonic()
    gw.proc.send_signal(signal.SIGTERM)
    gw.proc.wait(timeout=STOP_DEADLINE + 10)
    assert time.monotonic() - began < STOP_DEADLINE
    c.close()
    assert_store_whole(gw.home)


@pytest.mark.parametrize("big_gateway", [1000], indirect=True)
def test_kills_during_saves_leave_the_store_whole_and_nothing_beside_it(big_gateway):
    gw, port = big_gateway
    for round_ in range(4):
        gw.start()
        c = console(port)
        touch_every_user(gw.home)
        c.request(12)
        time.sleep(0.1 + 0.2 * round_)
        gw.proc.kill()
        gw.proc.wait(timeout=10)
        c.close()
        assert_store_whole(gw.home)
    gw.start()  # starts on what the kills left, and tidies nothing up
    gw.stop()
    assert_store_whole(gw.home)


def test_a_save_on_a_full_disk_fails_and_names_the_store(small_home, tmp_path):  # noqa: F811
    home = small_home
    port = free_port()
    gw = LoggedGateway(home, tmp_path / "stderr.txt", start=False,
                       services={NAME: remote_service(port)})
    gw.tool("trovane-test-user", "Administrator", PASSWORD)
    bulk_users(gw, 50)
    gw.start()
    try:
        gw.wait_ready()
        c = console(port)
        assert c.call(12, timeout=30).status() == 1
        touch_every_user(home)
        fill(home / "filler")
        assert c.call(12, timeout=30).status() == 2
        event_log = home / "EventLog" / "Application.log"
        assert wait_until(lambda: f"No room to write {home}/registry.db" in event_log.read_text(
            errors="replace"), 10), event_log.read_text(errors="replace")[-2000:]
        (home / "filler").unlink()
        # With room again the same save is done.
        assert c.call(12, timeout=30).status() == 1
        c.close()
    finally:
        gw.stop()
    assert_store_whole(home)
