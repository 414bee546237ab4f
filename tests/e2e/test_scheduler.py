"""The scheduler as an administrator meets it: a gateway whose local clock
faketime sets to a few seconds before 11:00 on Saturday 19 December 2026,
with a schedule in its registry. At 11:00 the monthly, weekly, daily, hourly
and once events of that minute run their programs, and those of other
minutes and days do not; the console reads the schedule, sends it back and
forces events one by one, each with its effect on the gateway."""
import contextlib
import datetime
import os
import pathlib
import shutil
import signal
import struct
import subprocess
import sys

import pytest

from conftest import binary
from test_dialer import dialer_reg
from test_remote_control import PASSWORD, Gateway, remote_service
from gateway_support import free_port, reg_keys, wait_port, wait_until, www_service

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "console"))
from trovane_console import Console, long  # noqa: E402
import trovane_console  # noqa: E402

pytestmark = pytest.mark.skipif(shutil.which("faketime") is None, reason="needs faketime")

START = "2026-12-19 10:59:50"  # a Saturday, with room for a slow start-up
WWW = "WWW Proxy server"
EPOCH = datetime.datetime(1899, 12, 30)


def ole_date(moment):
    """The 8 bytes of a date and time as the gateway stores it."""
    delta = moment - EPOCH
    days = float(delta.days) + (moment.hour * 3600 + moment.minute * 60 + moment.second) / 86400.0
    return struct.pack("<d", days)


def time_of_day(hour, minute):
    return struct.pack("<d", (hour * 3600 + minute * 60) / 86400.0)


def event(id_, description, every, every_what, at, actions, day_of_month=0, day_of_week=0):
    values = {"ID": id_, "Description": description, "Enabled": 1, "Every": every,
              "EveryWhat": every_what, "DayOfMonth": day_of_month, "DayOfWeek": day_of_week,
              "AtTime": at}
    for i, (kind, data, flag) in enumerate(actions):
        values[f"Action{i}"] = {"EventAction": kind, "EventData": data, "BOOLData": flag}
    return values


def touch(home, name):
    return (14, f"/usr/bin/touch '{home}/{name}'", 1)


class FakeTimeGateway(Gateway):
    def start(self):
        env = dict(self.env, FAKETIME_DONT_FAKE_MONOTONIC="1")
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", *self.private_resolver(),
             "faketime", "-f", "@" + START, binary("trovane-engine")],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.wait_ready()

    def stop(self):
        # faketime runs the engine as its child: the signal goes to the whole
        # group, or the engine would outlive the test.
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)


@pytest.fixture(scope="module")
def gateway(tmp_path_factory):
    home = tmp_path_factory.mktemp("scheduler") / "home"
    home.mkdir()
    at_11 = datetime.datetime(2026, 12, 19, 11, 0)
    events = {
        # Due at 11:00 on Saturday 19 December.
        1: event(1, "monthly", 1, 0, time_of_day(11, 0), [touch(home, "monthly")], day_of_month=19),
        2: event(2, "weekly", 1, 1, time_of_day(11, 0), [touch(home, "weekly")], day_of_week=7),
        3: event(3, "daily", 1, 2, time_of_day(11, 0), [touch(home, "daily")]),
        4: event(4, "hourly", 1, 3, ole_date(datetime.datetime(2001, 5, 5, 3, 0)),
                 [touch(home, "hourly")]),
        5: event(5, "once", 0, 0, ole_date(at_11), [touch(home, "once")]),
        # Not due then.
        6: event(6, "monthly 20th", 1, 0, time_of_day(11, 0), [touch(home, "never")],
                 day_of_month=20),
        7: event(7, "weekly Sunday", 1, 1, time_of_day(11, 0), [touch(home, "never")],
                 day_of_week=1),
        8: event(8, "daily 11:01", 1, 2, time_of_day(11, 1), [touch(home, "never")]),
        9: event(9, "hourly :05", 1, 3, time_of_day(4, 5), [touch(home, "never")]),
        10: event(10, "once tomorrow", 0, 0, ole_date(at_11 + datetime.timedelta(days=1)),
                  [touch(home, "never")]),
        11: event(11, "daily with a date", 1, 2, ole_date(at_11), [touch(home, "never")]),
        12: event(12, "unknown repetition", 1, 7, struct.pack("<d", 0.0), [touch(home, "never")]),
        # Forced from the console.
        20: event(20, "stop www", 1, 2, time_of_day(3, 3), [(1, WWW, 0)]),
        21: event(21, "start www", 1, 2, time_of_day(3, 3), [(2, WWW, 0)]),
        22: event(22, "stop all", 1, 2, time_of_day(3, 3), [(3, "", 0)]),
        23: event(23, "start all", 1, 2, time_of_day(3, 3), [(4, "", 0)]),
        24: event(24, "export", 1, 2, time_of_day(3, 3), [(9, "accounts.txt", 0)]),
        25: event(25, "export outside", 1, 2, time_of_day(3, 3), [(9, "../escape.txt", 0)]),
        26: event(26, "reset all", 1, 2, time_of_day(3, 3), [(11, "", 0)]),
        27: event(27, "roll over", 1, 2, time_of_day(3, 3), [(7, "", 0), (8, "", 0)]),
        28: event(28, "purges", 1, 2, time_of_day(3, 3), [(12, "", 0), (15, "", 0)]),
        29: event(29, "program", 1, 2, time_of_day(3, 3),
                  [(14, f"/bin/sh -c 'echo \"$1\" > \"$0\"' '{home}/run out' 'a;b $(id)'", 1)]),
        31: event(31, "dial", 1, 2, time_of_day(3, 3), [(5, "ISP", 0)]),
        32: event(32, "hang up", 1, 2, time_of_day(3, 3), [(6, "ISP", 0)]),
        30: event(30, "end sessions", 1, 2, time_of_day(3, 3), [(13, "", 0)]),
    }
    remote_port, www_port = free_port(), free_port()
    gw = FakeTimeGateway(home, {"Remote Control Service": remote_service(remote_port),
                                WWW: www_service(WWW, www_port)}, start=False)
    gw.import_reg(reg_keys({"Scheduler": {"LoggingEnabled": 1, "LogOptions": 63, "Events": {
        f"{k:010d}": v for k, v in events.items()}}}, settings=False), "scheduler.reg")
    gw.tool("trovane-test-user", "Administrator", PASSWORD)
    # The Internet line is the simulated dial-up line of the home folder.
    (home / "RasSimulator.conf").write_text("entry ISP\ndial ISP connect address=10.64.0.2\n")
    gw.import_reg(dialer_reg({"LogOptions": 3}, {"ISP": {"AutoConnect": 1}}), "dialer.reg")
    gw.start()
    gw.remote_port, gw.www_port = remote_port, www_port
    assert wait_port("127.0.0.1", remote_port)
    yield gw
    gw.stop()


def scheduler_log(gw):
    return "".join(p.read_bytes().decode("latin-1")
                   for p in (gw.home / "Logs").glob("Scheduler.*.log"))


def logged_in(gw):
    c = Console("127.0.0.1", gw.remote_port)
    c.login("Administrator", PASSWORD)
    first = c.read()
    assert first is not None and first.type == trovane_console.LOGIN_ACCEPTED, first
    return c


def test_events_fire_in_their_minute_and_only_then(gateway):
    due = ["monthly", "weekly", "daily", "hourly", "once"]
    assert wait_until(lambda: all(f"Event processed: {d}" in scheduler_log(gateway) for d in due))
    for name in due:
        assert wait_until(lambda: (gateway.home / name).exists()), name
    log = scheduler_log(gateway)
    assert "Scheduler thread started" in log
    assert "\tEvent processed: monthly\r\n" in log
    for line in log.splitlines():
        if "Event processed" in line:
            assert line.split("\t")[1].removeprefix("Event processed: ") in due, line
            assert " 11:00:0" in line.split("\t")[0], line
    assert not (gateway.home / "never").exists()
    # Each ran once in its minute.
    assert sum("Event processed: daily" in line for line in log.splitlines()) == 1


def test_console_reads_and_sends_back_the_schedule(gateway):
    c = logged_in(gateway)
    reply = c.call(150)
    assert reply.status() == 1
    size = reply.long(2)
    image = reply.payload[6:6 + size]
    assert len(image) == size and b"daily 11:01" in image and b"CScheduleEvent" in image
    assert c.call(151, long(size) + image).status() == 1
    assert wait_until(lambda: "\tConfig changed\r\n" in scheduler_log(gateway))
    again = c.call(150)
    assert again.payload[6:] == image
    # A broken image is refused and changes nothing.
    assert c.call(151, long(size) + image[:size // 2]).status() == 2
    assert c.call(150).payload[6:] == image
    c.close()


def forced(gateway, c, id_, description):
    assert c.call(152, long(id_)).status() == 1
    assert wait_until(lambda: f"Event forced: {description}" in scheduler_log(gateway))


def test_forced_actions_have_their_effect(gateway):
    c = logged_in(gateway)
    forced(gateway, c, 20, "stop www")
    assert wait_until(lambda: not wait_port("127.0.0.1", gateway.www_port, 0.2))
    forced(gateway, c, 21, "start www")
    assert wait_port("127.0.0.1", gateway.www_port)
    # Stopping everything leaves the console connected.
    forced(gateway, c, 22, "stop all")
    assert wait_until(lambda: not wait_port("127.0.0.1", gateway.www_port, 0.2))
    assert c.call(90).status() == 1
    forced(gateway, c, 23, "start all")
    assert wait_port("127.0.0.1", gateway.www_port)

    forced(gateway, c, 24, "export")
    export = (gateway.home / "Export" / "accounts.txt").read_bytes().decode("latin-1")
    lines = export.split("\r\n")
    assert lines[0].startswith("Timestamp\tUsername\tReal Name\t")
    assert any(line.split("\t")[1:2] == ["Administrator"] for line in lines[1:] if line)
    forced(gateway, c, 25, "export outside")
    assert not (gateway.home / "escape.txt").exists()
    assert "Error:\tCaught exception in CScheduleEventAction::DoAction 9" in scheduler_log(gateway)

    forced(gateway, c, 26, "reset all")
    forced(gateway, c, 27, "roll over")
    forced(gateway, c, 28, "purges")
    assert c.call(90).status() == 1  # still answering

    forced(gateway, c, 29, "program")
    out = gateway.home / "run out"
    assert wait_until(lambda: out.exists() and out.read_text() == "a;b $(id)\n")
    assert "Command run: /bin/sh -c" in scheduler_log(gateway)

    # Dial and hang up the simulated line, as the dialer's log tells.
    forced(gateway, c, 31, "dial")
    assert gateway.wait_log("ISP: Dial succeeded", name="Dialer")
    forced(gateway, c, 32, "hang up")
    assert gateway.wait_log("ISP: Resetting ISP", name="Dialer")

    # A forced event of no such ID does nothing and logs nothing.
    before = scheduler_log(gateway)
    assert c.call(152, long(999)).status() == 1
    assert c.call(90).status() == 1
    assert "Event forced" not in scheduler_log(gateway)[len(before):]

    # Ending every session ends the console's own too, after its reply.
    reply = c.call(152, long(30))
    assert reply is not None and reply.status() == 1
    assert wait_until(lambda: "Event forced: end sessions" in scheduler_log(gateway))
    assert c.read(5) is None and c.closed
