"""The registry store as an administrator meets it: a store damaged on disk
stops the gateway's start and is left as it was, and registry.db copied on
its own after a clean stop or a save holds the whole configuration."""
import signal
import sqlite3
import subprocess

import pytest

from conftest import binary

APP = r"HKLM\SOFTWARE\Vorn Software\Trovane"
MARKER = ["add", APP + r"\Settings", "/v", "Marker", "/t", "REG_SZ", "/d", "kept"]


def run(env, name, *args, timeout=30):
    return subprocess.run([binary(name), *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


def run_engine_once(start):
    """Starts the engine in the foreground, waits for its start-up to end and
    stops it with SIGTERM, as Ctrl-C does."""
    waiter = start("trovane-sync", "wait-event", "TrovaneEngineReady", "30000")
    engine = start("trovane-engine")
    assert waiter.communicate(timeout=40)[0].strip() == "signalled"
    engine.send_signal(signal.SIGTERM)
    _, err = engine.communicate(timeout=30)
    assert engine.returncode == 0, err


def export(env, path):
    r = run(env, "trovane-reg", "export", APP, str(path))
    assert r.returncode == 0, r.stderr
    return path.read_text()


def event_log(home):
    path = home / "EventLog" / "Application.log"
    return path.read_text().splitlines() if path.exists() else []


def checkpointed(home):
    """registry.db with every committed change of its log copied into it, as
    an administrator's backup or a careful tool leaves it."""
    db = home / "registry.db"
    with sqlite3.connect(db) as c:
        c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    for suffix in ("-wal", "-shm"):
        (home / ("registry.db" + suffix)).unlink(missing_ok=True)
    return db


DAMAGES = {
    "garbage": lambda data: bytes((i * 37 + 11) & 0xFF for i in range(len(data))),
    "truncated": lambda data: data[:len(data) // 2],
    "emptied": lambda data: b"",
}


@pytest.mark.parametrize("damage", DAMAGES)
def test_damaged_store_stops_the_start_and_is_left_as_it_was(run_env, home, start, damage):
    run_engine_once(start)
    assert run(run_env, "trovane-reg", *MARKER).returncode == 0
    db = checkpointed(home)
    db.write_bytes(DAMAGES[damage](db.read_bytes()))
    damaged = db.read_bytes()

    r = run(run_env, "trovane-engine", timeout=30)
    assert r.returncode != 0, r.stderr
    line = [l for l in event_log(home) if "registry store" in l]
    assert len(line) == 1, event_log(home)
    fields = line[0].split("\t")
    assert fields[2:4] == ["Error", "8"]
    assert fields[4].startswith(f"The registry store {db} is damaged (error 1015) - terminating")
    assert "The service could not initialise.  The service will terminate." in r.stderr
    assert db.read_bytes() == damaged

    # The tools say so too, and touch nothing.
    for args in (["query", APP], MARKER):
        r = run(run_env, "trovane-reg", *args)
        assert r.returncode == 1
        assert r.stderr == f"ERROR: The registry store {db} is damaged; it was left as it is.\n"
    for option in ("-v", "-i", "-start"):
        r = run(run_env, "trovane-engine", option)
        assert r.returncode != 0, option
        assert r.stdout == f"The registry store {db} is damaged (error 1015) - nothing done\n"
    assert db.read_bytes() == damaged
    assert not (home / "registry.db-wal").exists() or \
        (home / "registry.db-wal").stat().st_size == 0


def test_missing_store_is_still_a_fresh_installation(run_env, home, start):
    run_engine_once(start)
    assert (home / "registry.db").stat().st_size > 0
    assert not any("registry store" in l for l in event_log(home))


@pytest.mark.parametrize("log", ["lost", "emptied"])
def test_store_file_alone_holds_the_configuration_after_a_clean_stop_and_a_save(
        run_env, home, start, tmp_path, log):
    def lose_log():
        wal = home / "registry.db-wal"
        if log == "lost":
            wal.unlink(missing_ok=True)
            (home / "registry.db-shm").unlink(missing_ok=True)
        elif wal.exists():
            wal.write_bytes(b"")

    assert run(run_env, "trovane-reg", *MARKER).returncode == 0
    run_engine_once(start)
    before = export(run_env, tmp_path / "before.reg")
    lose_log()
    assert export(run_env, tmp_path / "after-stop.reg") == before

    # A whole save (the administrators' save command) by a process that then
    # dies without closing anything.
    r = run(run_env, "trovane-test-config", "--users", "1", "1", timeout=60)
    assert r.returncode == 0, r.stderr
    saved = export(run_env, tmp_path / "saved.reg")
    assert '"Description"="save 1"' in saved
    lose_log()
    assert export(run_env, tmp_path / "after-save.reg") == saved



def test_stop_that_cannot_copy_the_log_into_the_store_says_so(run_env, home, start):
    waiter = start("trovane-sync", "wait-event", "TrovaneEngineReady", "30000")
    engine = start("trovane-engine")
    assert waiter.communicate(timeout=40)[0].strip() == "signalled"
    # A reader that keeps an older state open (another program looking at
    # the store) while a setting is changed after it (by another program:
    # the registry tool refuses a home whose engine runs).
    reader = sqlite3.connect(home / "registry.db", isolation_level=None)
    reader.execute("BEGIN")
    reader.execute("SELECT count(*) FROM vals").fetchall()
    writer = sqlite3.connect(home / "registry.db", isolation_level=None, timeout=10)
    last = writer.execute("SELECT max(id) FROM vals").fetchone()[0]
    writer.execute("UPDATE vals SET data = data || x'00' WHERE id = ?", (last,))
    writer.execute("UPDATE vals SET data = substr(data, 1, length(data) - 1) WHERE id = ?",
                   (last,))
    writer.close()

    engine.send_signal(signal.SIGTERM)
    _, err = engine.communicate(timeout=60)
    reader.close()
    assert engine.returncode == 0, err
    db = home / "registry.db"
    warning = [l.split("\t")[2:] for l in event_log(home) if "could not copy its log" in l]
    assert warning == [[
        "Warning", "8",
        f"The registry store could not copy its log into {db} (error 170): {db}-wal still "
        "holds committed settings and belongs with it."]]
    assert event_log(home)[-1].endswith("\tEngine stopped.")
