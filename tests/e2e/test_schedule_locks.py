"""Consoles saving and changing the gateway while others force scheduled
events: a reset of twenty users' accounts, the end of every session, the
stop and start of every service. Each reply comes within three seconds and
says what happened; a stop of the engine during the loop ends it in time;
the console that forces the end of every session hears its reply first."""
import pathlib
import struct
import sys
import threading
import time

import pytest

from gateway_support import free_port, reg_keys, wait_port, www_service
from test_remote_control import PASSWORD, Gateway, remote_service

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "console"))
from trovane_console import Console, LOGIN_ACCEPTED, image, long, string, user_image  # noqa: E402

REPLY_LIMIT = 3.0
# The shutdown's own waits (services, sessions, scheduler, dialer, log
# writer) with room for a loaded machine.
STOP_LIMIT = 20.0
USERS = 20
WWW = "WWW Proxy server"
RESET_ALL, END_SESSIONS, STOP_ALL, START_ALL = 1, 2, 3, 4


def event(id_, description, actions):
    values = {"ID": id_, "Description": description, "Enabled": 1, "Every": 1, "EveryWhat": 2,
              "DayOfMonth": 0, "DayOfWeek": 0, "AtTime": struct.pack("<d", 0.1)}
    for i, (kind, data) in enumerate(actions):
        values[f"Action{i}"] = {"EventAction": kind, "EventData": data, "BOOLData": 0}
    return values


def start_gateway(home):
    events = {RESET_ALL: event(RESET_ALL, "reset all", [(11, "")]),
              END_SESSIONS: event(END_SESSIONS, "end sessions", [(13, "")]),
              STOP_ALL: event(STOP_ALL, "stop all", [(3, "")]),
              START_ALL: event(START_ALL, "start all", [(4, "")])}
    remote_port = free_port()
    gw = Gateway(home, {"Remote Control Service": remote_service(remote_port),
                        WWW: www_service(WWW, free_port())},
                 users=[("Administrator", PASSWORD)] +
                       [(f"user{i:02d}", "pw") for i in range(USERS)], start=False)
    gw.import_reg(reg_keys({"Scheduler": {"LoggingEnabled": 1, "LogOptions": 63, "Events": {
        f"{k:010d}": v for k, v in events.items()}}}, settings=False), "scheduler.reg")
    gw.start()
    gw.remote_port = remote_port
    assert wait_port("127.0.0.1", remote_port)
    return gw


@pytest.fixture
def gateway(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    gw = start_gateway(home)
    yield gw
    gw.stop()


def logged_in(gw):
    c = Console("127.0.0.1", gw.remote_port)
    c.login("Administrator", PASSWORD)
    first = c.read()
    assert first is not None and first.type == LOGIN_ACCEPTED, first
    return c


class Loop(threading.Thread):
    """One console sending its requests in turn until told to stop; keeps
    each reply's time and status."""

    def __init__(self, gw, requests):
        super().__init__(daemon=True)
        self.console = logged_in(gw)
        self.requests = requests
        self.stop = threading.Event()
        self.replies = []  # (code, seconds, status or None)
        self.failure = None

    def run(self):
        n = 0
        try:
            while not self.stop.is_set():
                code, payload = self.requests(n)
                n += 1
                began = time.monotonic()
                reply = self.console.call(code, payload, timeout=REPLY_LIMIT * 3)
                self.replies.append((code, time.monotonic() - began,
                                     None if reply is None else reply.status()))
                if reply is None:
                    return
        except OSError as e:  # the gateway went away (the stop test)
            self.failure = e

    def slow_or_failed(self):
        return [r for r in self.replies if r[2] != 1 or r[1] > REPLY_LIMIT]


def run_loops(loops, seconds):
    for loop in loops:
        loop.start()
    time.sleep(seconds)
    for loop in loops:
        loop.stop.set()
    for loop in loops:
        loop.join(timeout=REPLY_LIMIT * 4)


def test_saves_answer_quickly_while_an_event_resets_twenty_users(gateway):
    save = Loop(gateway, lambda n: (12, b""))
    force = Loop(gateway, lambda n: (152, long(RESET_ALL)))
    run_loops([save, force], 8)
    for loop in (save, force):
        assert len(loop.replies) > 3, loop.replies
        assert loop.slow_or_failed() == [], loop.slow_or_failed()


def test_a_stop_during_saves_and_forced_resets_ends_the_engine_in_time(gateway):
    loops = [Loop(gateway, lambda n: (12, b"")), Loop(gateway, lambda n: (152, long(RESET_ALL))),
             Loop(gateway, lambda n: (152, long((STOP_ALL, START_ALL)[n % 2])))]
    for loop in loops:
        loop.start()
    time.sleep(3)
    began = time.monotonic()
    gateway.proc.terminate()
    gateway.proc.wait(timeout=STOP_LIMIT * 3)
    assert time.monotonic() - began < STOP_LIMIT
    for loop in loops:
        loop.stop.set()


def test_saves_and_user_changes_both_succeed_quickly(gateway):
    def modify(n):
        name = f"user{n % USERS:02d}"
        return 24, string(name) + image(user_image(name, f"round{n:05d}"))
    save = Loop(gateway, lambda n: (12, b""))
    change = Loop(gateway, modify)
    run_loops([save, change], 6)
    for loop in (save, change):
        assert len(loop.replies) > 3, loop.replies
        assert loop.slow_or_failed() == [], loop.slow_or_failed()
    # Every change answered as done is in the store: the next start has it.
    last = {n % USERS: n for n in range(len(change.replies))}
    gateway.stop()
    gateway.start()
    users = logged_in(gateway).call(20).payload
    assert all(f"round{n:05d}".encode() in users for n in last.values())


def test_a_console_that_ends_every_session_hears_its_reply_first(gateway):
    c = logged_in(gateway)
    reply = c.call(152, long(END_SESSIONS), timeout=REPLY_LIMIT)
    assert reply is not None and reply.status() == 1
    assert c.read(5) is None and c.closed


def test_a_console_in_the_middle_of_a_command_gets_its_reply_or_a_close_when_its_session_ends(
        gateway):
    """One console reloads the configuration over and over while another
    ends every session: each reload is answered, or the console's
    connection is closed, within the limit; never left hanging."""
    stop = threading.Event()

    def force():
        # Its own session ends with every other: it logs in again.
        while not stop.is_set():
            c = logged_in(gateway)
            c.call(152, long(END_SESSIONS), timeout=REPLY_LIMIT * 3)
            c.read(REPLY_LIMIT)
            c.close()
    forcing = threading.Thread(target=force, daemon=True)
    outcomes = []  # (seconds, "reply" | "closed" | "hung")
    console = logged_in(gateway)
    forcing.start()
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline:
        began = time.monotonic()
        try:
            reply = console.call(13, timeout=REPLY_LIMIT * 3)
        except OSError:
            reply = None
        took = time.monotonic() - began
        if reply is not None:
            outcomes.append((took, "reply"))
        elif console.closed:
            outcomes.append((took, "closed"))
            console = logged_in(gateway)
        else:
            outcomes.append((took, "hung"))
            break
    stop.set()
    forcing.join(timeout=REPLY_LIMIT * 4)
    assert "hung" not in [o for _, o in outcomes], outcomes
    assert all(took <= REPLY_LIMIT for took, _ in outcomes), outcomes
    assert "closed" in [o for _, o in outcomes], outcomes
