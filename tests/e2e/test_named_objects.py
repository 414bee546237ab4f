"""Named objects seen across processes, as the engine's single-instance
mutex and ready event are seen by the maintenance command line."""
import os
import signal
import stat
import subprocess

from conftest import binary


def sync(run_env, *args, timeout=10):
    return subprocess.run([binary("trovane-sync"), *args], env=run_env, capture_output=True,
                          text=True, timeout=timeout)


def test_mutex_held_by_one_process_is_refused_then_taken_over_when_it_dies(start, run_env, home):
    holder = start("trovane-sync", "hold-mutex", "TrovaneEngineApp")
    assert holder.stdout.readline().strip() == "held"

    busy = sync(run_env, "wait-mutex", "TrovaneEngineApp", "200")
    assert (busy.returncode, busy.stdout.strip()) == (1, "timeout")

    holder.send_signal(signal.SIGKILL)
    holder.wait(timeout=10)
    taken = sync(run_env, "wait-mutex", "TrovaneEngineApp", "2000")
    assert (taken.returncode, taken.stdout.strip()) == (0, "acquired")

    lock_files = list((home / "run").iterdir())
    assert lock_files, "the named mutex should live in run/"
    assert stat.S_IMODE((home / "run").stat().st_mode) == 0o700
    for f in lock_files:
        assert stat.S_IMODE(f.stat().st_mode) == 0o600


def test_event_set_in_one_process_releases_a_waiter_in_another(start, run_env):
    waiter = start("trovane-sync", "wait-event", "TrovaneEngineReady", "5000")
    setter = start("trovane-sync", "set-event", "TrovaneEngineReady")
    assert setter.stdout.readline().strip() == "set"
    out, _ = waiter.communicate(timeout=10)
    assert (waiter.returncode, out.strip()) == (0, "signalled")


def test_homes_do_not_share_named_objects(start, run_env, tmp_path):
    holder = start("trovane-sync", "hold-mutex", "TrovaneEngineApp")
    assert holder.stdout.readline().strip() == "held"
    other = dict(run_env)
    other["TROVANE_HOME"] = str(tmp_path / "elsewhere")
    os.makedirs(other["TROVANE_HOME"])
    r = subprocess.run([binary("trovane-sync"), "wait-mutex", "TrovaneEngineApp", "500"],
                       env=other, capture_output=True, text=True, timeout=10)
    assert r.stdout.strip() == "acquired"


def test_a_run_folder_that_is_a_file_is_reported_as_such_not_as_a_running_engine(run_env, home):
    (home / "run").write_text("not a folder\n")
    r = subprocess.run([binary("trovane-engine")], env=run_env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode != 0
    assert "Could not create the mutex TrovaneEngineApp (error 3) - terminating." in r.stderr
    assert "already running" not in r.stderr
    events = (home / "EventLog" / "Application.log").read_text()
    assert "Could not create the mutex TrovaneEngineApp (error 3) - terminating." in events
