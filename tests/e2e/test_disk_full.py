"""A gateway whose home lies on a small disk that fills up while it serves:
the full disk is said once in the event log and on standard error, naming
the file, and once more when a filler is deleted and there is room again;
the logs hold whole lines only, and the history table reads back whole in
dbfread with every record it held before the disk filled."""
import concurrent.futures
import contextlib
import http.client
import http.server
import os
import re
import shutil
import subprocess

import dbfread
import pytest

from gateway_support import (APP, Gateway, free_port, http_origin, run_tool, wait_until,
                             www_service)

RECORD_WIDTH = 243
HEADER_LENGTH = 32 + 32 * 12 + 1
# What every log line opens with, and holds nowhere else.
STAMP = re.compile(rb"\d\d/\d\d/\d\d \d\d:\d\d:\d\d\t")


BODY = b"a small page\n"


class Origin(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        body = BODY
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "max-age=3600")
        self.send_header("Last-Modified", "Mon, 01 Dec 2025 10:00:00 GMT")
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture
def small_home(tmp_path):
    """A home on a tmpfs of 3 MiB of its own, unmounted at the end."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a tmpfs needs root")
    folder = tmp_path / "small-home"
    folder.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m,mode=0755", "trovane-test",
                        str(folder)], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {r.stderr}")
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], capture_output=True)


class LoggedGateway(Gateway):
    """A gateway whose standard error goes to a file off the small disk, to
    be read while it runs."""

    def __init__(self, home, stderr_path, **kwargs):
        self.stderr_path = stderr_path
        super().__init__(home, **kwargs)

    def start(self):
        self.stderr_file = open(self.stderr_path, "w")
        self.proc = subprocess.Popen(self.command(), env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr_file)

    def stop(self):
        super().stop()
        self.stderr_file.close()

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")


def fetch(proxy_port, origin_port, n, body=False):
    """One session: GET through the proxy on a connection of its own; its
    status, or with `body` what came back."""
    c = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=10)
    try:
        c.request("GET", f"http://127.0.0.1:{origin_port}/page-{n}")
        r = c.getresponse()
        data = r.read()
        return data if body else r.status
    except OSError:
        return None
    finally:
        c.close()


def sessions(proxy_port, origin_port, count, start=0):
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        return list(pool.map(lambda n: fetch(proxy_port, origin_port, n),
                             range(start, start + count)))


def fill(path):
    """Writes `path` until the disk has no room left."""
    chunk = b"\0" * 65536
    with open(path, "wb", buffering=0) as f:
        while True:
            try:
                f.write(chunk)
            except OSError:
                break
        for size in (4096, 512, 1):
            while True:
                try:
                    f.write(chunk[:size])
                except OSError:
                    break


def history(home):
    return [dict(r) for r in dbfread.DBF(str(home / "history.dbf"))]


def pages(records, prefix):
    """How many of `records` are of GETs of pages named `prefix`..."""
    return sum(1 for r in records if prefix in r["DESC"])


def reports(text, what):
    """The files that `text` says `what` ("No room to write", "There is
    room again to write") of, one entry per time it says so."""
    return re.findall(re.escape(what) + r" (\S+?)[:;]", text)


def test_full_disk_is_reported_once_and_nothing_stored_is_damaged(small_home, tmp_path):
    home = small_home
    proxy = free_port()
    with contextlib.ExitStack() as stack:
        origin = stack.enter_context(http_origin(Origin))
        gw = LoggedGateway(home, tmp_path / "stderr.txt",
                           tree={"Services\\WWW": www_service("WWW", proxy)})
        stack.callback(gw.stop)
        gw.wait_ready()
        gw.wait("127.0.0.1", proxy)

        # Sessions while there is room: their records are what must survive.
        assert sessions(proxy, origin, 20) == [200] * 20
        assert wait_until(lambda: pages(history(home), "/page-") == 20, 10)
        before = history(home)
        # The registry tool refuses a home whose engine runs: its write that
        # finds the disk full goes to a home of its own on the same disk.
        tool_home = home / "tool-home"
        tool_home.mkdir()
        run_tool(tool_home, "trovane-reg", "add", f"{APP}\\Settings", "/v", "Note", "/d", "n")

        # The event log's last block full as well, so that only room kept
        # for it lets it say the disk is full.
        event_log = home / "EventLog" / "Application.log"
        pad = -(event_log.stat().st_size + 1) % 4096 + 1
        pad += 4096 if pad < 64 else 0
        with open(event_log, "a") as f:
            f.write(("2026-12-25 10:00:00\ttest\tInformation\t0\t").ljust(pad - 1, "x") + "\n")
        assert event_log.stat().st_size % 4096 == 0
        fill(home / "filler")
        statuses = sessions(proxy, origin, 300, start=1000)
        assert statuses.count(200) > 250  # the disk being full stops no session
        assert wait_until(
            lambda: str(home / "history.dbf") in reports(event_log.read_text(), "No room to write")
            and any("/Logs/WWW" in f for f in reports(event_log.read_text(), "No room to write")),
            15), event_log.read_text()[-3000:]

        # Still full: more sessions add no report.
        sessions(proxy, origin, 100, start=2000)
        # A registry change that finds no room fails and says why.
        key = f"{APP}\\Services\\WWW"
        r = run_tool(tool_home, "trovane-reg", "add", key, "/v", "Note", "/d", "n" * 100_000,
                     check=False)
        assert r.returncode != 0
        assert f"No room to write {tool_home}/registry.db" in r.stderr, r.stderr
        full_reports = reports(event_log.read_text(), "No room to write")

        (home / "filler").unlink()
        assert sessions(proxy, origin, 20, start=3000) == [200] * 20
        assert wait_until(
            lambda: str(home / "history.dbf") in reports(event_log.read_text(),
                                                         "There is room again to write"), 10)
        # The log writer writes the lines and the records of a pass together.
        assert wait_until(lambda: pages(history(home), "/page-30") == 20, 10)
        # A page fetched (and cached) before the disk filled still comes back whole.
        assert fetch(proxy, origin, 0, body=True) == BODY
        gw.stop()

        events = event_log.read_text()
        failed = reports(events, "No room to write")
        again = reports(events, "There is room again to write")
        assert failed == full_reports
        assert len(failed) == len(set(failed)), failed  # once a file
        # The cache's files, made by the hundred, are reported as its folder.
        assert f"{home}/cache/" in failed
        assert not any(f.startswith(f"{home}/cache/") and f != f"{home}/cache/" for f in failed)
        for f in [str(home / "history.dbf"), f"{home}/cache/"] + [f for f in failed
                                                                   if "/Logs/WWW" in f]:
            assert again.count(f) == 1, (f, again)
        assert all(f in failed for f in again)
        line = [ln for ln in events.splitlines() if str(home / "history.dbf") in ln
                and "No room" in ln][0]
        assert "\tError\t" in line and "No space left on device" in line

        # The engine's standard error says the same, once for each (the
        # registry's was the tool's, on the tool's standard error).
        err = gw.stderr()
        assert sorted(reports(err, "No room to write")) == sorted(failed), err[-3000:]
        assert sorted(reports(err, "There is room again to write")) == sorted(again)

        # Every line of every log is whole: one time stamp, at its start,
        # and its CR LF. A line cut short by the full disk would run into
        # the next one written once there was room again.
        logs = list((home / "Logs").glob("*.log"))
        assert logs
        for log in logs:
            data = log.read_bytes()
            assert data.endswith(b"\r\n"), (log, data[-200:])
            for ln in data.split(b"\r\n")[:-1]:
                assert STAMP.match(ln) and len(STAMP.findall(ln)) == 1, (log, ln)
                assert b"\r" not in ln and b"\n" not in ln, (log, ln)

        # The history table: whole records only, those from before intact,
        # the ones after the space came back appended behind them.
        size = (home / "history.dbf").stat().st_size
        after = history(home)
        assert size - HEADER_LENGTH - len(after) * RECORD_WIDTH in (0, 1)
        assert after[:len(before)] == before
        ids = [r["ID"] for r in after]
        assert ids == sorted(ids) and len(set(ids)) == len(ids)
        assert pages(after, "/page-30") == 20
        for r in after:
            assert r["IP_NUMBER"] == "127.0.0.1" and r["STARTTIME"] > 0, r

        # The registry still reads, without the change that found no room.
        assert "WWW" in gw.tool("trovane-reg", "query", key, "/v", "Name").stdout
        assert gw.tool("trovane-reg", "query", key, "/v", "Note", check=False).returncode != 0
