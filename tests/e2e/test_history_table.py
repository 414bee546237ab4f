"""The history table as other programs see it: the records that finished
sessions leave in history.dbf read back whole with Python's dbfread and with
dbview, also after the writer was killed in the middle of its appends."""
import datetime
import random
import signal
import struct
import subprocess
import time

import dbfread
import pytest

from conftest import binary

FIELDS = ["ID", "COMPNAME", "USERNAME", "TKUSERNAME", "IP_NUMBER", "APPNAME", "TYPE", "DESC",
          "STARTTIME", "DURATION", "BYTESIN", "BYTESOUT"]
WIDTHS = {"COMPNAME": 20, "USERNAME": 20, "TKUSERNAME": 20, "IP_NUMBER": 15, "APPNAME": 15,
          "DESC": 100}
HEADER_LENGTH = 32 + 32 * len(FIELDS) + 1
RECORD_WIDTH = 243
ROUNDS = 20


def history_tool(run_env, *args, input=None, timeout=60):
    return subprocess.run([binary("trovane-history"), *args], env=run_env, input=input,
                          capture_output=True, text=True, timeout=timeout)


def as_stored(text, width):
    """What a text field holds: code page 1252 ('?' for what it lacks), cut at its width."""
    return text.encode("cp1252", errors="replace").decode("cp1252")[:width]


def read_dbview(path):
    out = subprocess.run(["dbview", "-b", "-t", "-d", "|", str(path)], capture_output=True,
                         timeout=30, check=True).stdout.decode("cp1252")
    return [line.split("|")[:len(FIELDS)] for line in out.splitlines()]


def dbview_info(path):
    out = subprocess.run(["dbview", "-i", "-o", str(path)], capture_output=True, text=True,
                         timeout=30, check=True).stdout
    return {k.strip(): v.strip() for k, v in (line.split(":", 1) for line in out.splitlines()
                                              if ":" in line)}


SESSIONS = [
    # computer, user, account, address, application, kind, request, start, duration, in, out
    ("PC-01", "N/A", "alice", "192.168.0.10", "N/A", 5, "GET http://example.test/index.html",
     1780000000, 12, 5120, 310),
    ("WORKSTATION-WITH-A-LONG-NAME", "bob", "Björn", "192.168.0.11", "IEXPLORE.EXE", 14,
     "CONNECT caf\u00e9.example:443 \u20ac \u4e2d\u6587", 1780000100, 0, 3000000000, 4294967295),
    ("192.168.0.12", "N/A", "Guest", "192.168.0.12", "N/A", 6, "x" * 150, 1779999000, 3600, 0, 0),
]


def test_records_of_finished_sessions_read_back_whole_in_dbfread_and_dbview(run_env, home):
    lines = "".join("\t".join(str(v) for v in s) + "\n" for s in SESSIONS)
    r = history_tool(run_env, "append", str(home), input=lines)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == f"last-id {len(SESSIONS)}"

    path = home / "history.dbf"
    expected = []
    for n, s in enumerate(SESSIONS, start=1):
        record = dict(zip(FIELDS, (n,) + s))
        for name, width in WIDTHS.items():
            record[name] = as_stored(record[name], width)
        expected.append(record)

    table = dbfread.DBF(str(path))
    assert table.encoding == "cp1252"
    assert table.field_names == FIELDS
    assert table.header.dbversion == 0x03
    assert table.header.language_driver == 0x03
    today = datetime.date.today()
    assert (table.header.year + 1900, table.header.month, table.header.day) == \
        (today.year, today.month, today.day)
    assert [dict(rec) for rec in table] == expected
    assert [f.length for f in table.fields] == [10, 20, 20, 20, 15, 15, 2, 100, 10, 10, 10, 10]

    assert read_dbview(path) == [[str(rec[f]) for f in FIELDS] for rec in expected]
    info = dbview_info(path)
    assert info["Number of recs"] == str(len(SESSIONS))
    assert info["Header length"] == str(HEADER_LENGTH)
    assert info["Record length"] == str(RECORD_WIDTH)
    assert path.stat().st_size == HEADER_LENGTH + len(SESSIONS) * RECORD_WIDTH + 1

    # Opened again, the IDs go on from the highest.
    more = history_tool(run_env, "append", str(home), input=lines)
    assert more.stdout.strip() == f"last-id {2 * len(SESSIONS)}"
    assert [rec["ID"] for rec in dbfread.DBF(str(path))] == list(range(1, 2 * len(SESSIONS) + 1))


def check_filled_records(path):
    """Every record dbfread reads is whole and is the numbered record the
    filler wrote, in order (a trim may have removed the oldest)."""
    records = list(dbfread.DBF(str(path)))
    first = records[0]["ID"] if records else 1
    for n, rec in enumerate(records, start=first):
        assert rec["ID"] == n, rec
        assert rec["DESC"] == f"record {n}", rec
        assert rec["STARTTIME"] == 1780000000 + n, rec
        assert rec["BYTESIN"] == 3000000000 + n, rec
        assert rec["BYTESOUT"] == n, rec
        assert rec["TKUSERNAME"] == "filler", rec
    return records


@pytest.mark.parametrize("batch", [1, 20000])
def test_a_writer_killed_at_random_during_appends_leaves_whole_records_for_every_reader(
        start, run_env, home, batch):
    path = home / "history.dbf"
    rnd = random.Random()
    torn = 0
    for round_ in range(ROUNDS):
        if batch > 1:
            path.unlink(missing_ok=True)  # a batch writer fills a table fast
        filler = start("trovane-history", "fill", str(home), str(batch))
        assert filler.stdout.readline().strip() == "running"
        time.sleep(rnd.uniform(0, 0.05))
        filler.send_signal(signal.SIGKILL)
        filler.wait(timeout=10)

        # As the killed writer left it, read as a program outside the
        # gateway reads it: whole records only.
        seen = check_filled_records(path)
        body = path.read_bytes()[HEADER_LENGTH:HEADER_LENGTH + len(seen) * RECORD_WIDTH]
        torn += (path.stat().st_size - HEADER_LENGTH - 1) % RECORD_WIDTH != 0

        # The next open keeps what the outside reader saw, no more and no
        # less, and leaves the file as any reader expects it.
        r = history_tool(run_env, "last-id", str(home))
        assert r.returncode == 0, r.stderr
        assert r.stdout.strip() == f"last-id {seen[-1]['ID']}"
        assert path.read_bytes()[HEADER_LENGTH:-1] == body
        assert path.stat().st_size == HEADER_LENGTH + len(seen) * RECORD_WIDTH + 1
        assert dbview_info(path)["Number of recs"] == str(len(seen))
        assert len(read_dbview(path)) == len(seen)
    print(f"{torn} of {ROUNDS} kills cut an append")


def test_a_file_that_is_no_table_is_kept_and_refused(run_env, home):
    path = home / "history.dbf"
    path.write_bytes(b"notes an operator saved under the wrong name\n")
    r = history_tool(run_env, "last-id", str(home))
    assert r.returncode == 2
    assert "exists but cannot be opened" in r.stderr
    assert path.read_bytes() == b"notes an operator saved under the wrong name\n"


def test_the_engine_opens_the_history_table_at_start_up_and_keeps_one_it_cannot_use(
        start, home):
    def run_engine_once():
        waiter = start("trovane-sync", "wait-event", "TrovaneEngineReady", "30000")
        engine = start("trovane-engine")
        assert waiter.communicate(timeout=40)[0].strip() == "signalled"
        engine.send_signal(signal.SIGTERM)
        engine.communicate(timeout=30)
        assert engine.returncode == 0

    # A fresh installation: an empty table in the home folder.
    run_engine_once()
    table = dbfread.DBF(str(home / "history.dbf"))
    assert table.field_names == FIELDS
    assert list(table) == []

    # A file of that name that is no table stays as it was.
    (home / "history.dbf").write_bytes(b"kept\n")
    run_engine_once()
    assert (home / "history.dbf").read_bytes() == b"kept\n"


def damaged_copies(run_env, home):
    """A table of 300 records (bigger than 64 KiB), then copies with a damaged header field."""
    path = home / "history.dbf"
    r = history_tool(run_env, "append", str(home), input="".join(
        f"pc\tuser\t\t10.0.0.{n % 250}\tapp\t1\trecord {n}\t{1780000000 + n}\t5\t10\t20\n"
        for n in range(1, 301)))
    assert r.returncode == 0, r.stderr
    good = path.read_bytes()

    def with_field(offset, fmt, value):
        bytes_ = bytearray(good)
        struct.pack_into(fmt, bytes_, offset, value)
        return bytes(bytes_)

    return path, good, with_field


def test_a_damaged_header_is_repaired_or_refused_and_never_silently(start, run_env, home):
    path, good, with_field = damaged_copies(run_env, home)

    # A header length that does not match the field list would put the
    # records where no reader looks: refused, the file kept as it was.
    for length in (65535, HEADER_LENGTH + RECORD_WIDTH):
        damaged = with_field(8, "<H", length)
        path.write_bytes(damaged)
        r = history_tool(run_env, "append", str(home), input="pc\tu\t\t1.2.3.4\tapp\t1\tx\t1\t1\t1\t1\n")
        assert r.returncode == 2
        assert str(path) in r.stderr and "damaged header" in r.stderr
        assert path.read_bytes() == damaged

    # The engine says so in the event log, naming the file.
    waiter = start("trovane-sync", "wait-event", "TrovaneEngineReady", "30000")
    engine = start("trovane-engine")
    assert waiter.communicate(timeout=40)[0].strip() == "signalled"
    engine.send_signal(signal.SIGTERM)
    engine.communicate(timeout=30)
    assert path.read_bytes() == damaged
    events = (home / "EventLog" / "Application.log").read_text(errors="replace")
    refused = [line for line in events.splitlines() if str(path) in line]
    assert refused and "\tError\t" in refused[-1] and "damaged header" in refused[-1]

    # A record count of 0xFFFFFFFF is set right from the file's length, and
    # the next records append after the 300 and read back in every reader.
    path.write_bytes(with_field(4, "<I", 0xFFFFFFFF))
    r = history_tool(run_env, "append", str(home), input="pc\tu\t\t1.2.3.4\tapp\t1\tnext\t1\t1\t1\t1\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "last-id 301"
    records = list(dbfread.DBF(str(path)))
    assert [rec["ID"] for rec in records] == list(range(1, 302))
    assert records[-1]["DESC"] == "next"
    assert dbview_info(path)["Number of recs"] == "301"

    path.write_bytes(with_field(4, "<I", 0xFFFFFFFF))
    waiter = start("trovane-sync", "wait-event", "TrovaneEngineReady", "30000")
    engine = start("trovane-engine")
    assert waiter.communicate(timeout=40)[0].strip() == "signalled"
    engine.send_signal(signal.SIGTERM)
    engine.communicate(timeout=30)
    events = (home / "EventLog" / "Application.log").read_text(errors="replace")
    repaired = [line for line in events.splitlines() if str(path) in line]
    assert "\tWarning\t" in repaired[-1] and "4294967295" in repaired[-1]
    assert len(list(dbfread.DBF(str(path)))) == 300
