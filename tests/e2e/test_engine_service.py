"""The engine as an administrator meets it: installed, started and stopped
through its own command line, run in the foreground by hand, and watched
through its event log and its named objects."""
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import BIN, binary
from gateway_support import clean_env, free_port, netns_name

REPO = pathlib.Path(__file__).resolve().parents[2]

SERVICE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\TrovaneEngine"
EVENT_SOURCE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\TrovaneEngine"
APP = r"HKLM\SOFTWARE\Vorn Software\Trovane"

USAGE = ("Invalid parameter - valid parameters are (case sensitive)\n"
         "-i\tInstall service\n"
         "-u\tUninstall service\n"
         "-start\tStart service\n"
         "-stop\tStop service\n"
         "-clean\tStop service, uninstall, and remove registry entries\n"
         "-v\tQuery service version number\n"
         "-query\tQuery service run status (dialog)\n")


def installed_text(home):
    """What "-i" prints on a home folder that has never run."""
    return ("Vorn Trovane Engine installed\n"
            f"Home folder: {home}\n"
            "This home folder has never run: its first start creates no proxy. For the default "
            f"proxies, before -start run from the source folder: TROVANE_HOME={home} bash "
            f"scripts/install_setup.sh {os.path.realpath(BIN)}\n")


def engine(run_env, *args, timeout=60):
    return subprocess.run([binary("trovane-engine"), *args], env=run_env, capture_output=True,
                          text=True, timeout=timeout)


def reg(run_env, *args):
    return subprocess.run([binary("trovane-reg"), *args], env=run_env, capture_output=True,
                          text=True, timeout=30)


def log_lines(home):
    path = home / "EventLog" / "Application.log"
    return path.read_text().splitlines() if path.exists() else []


def log_texts(home):
    return [line.split("\t")[4] for line in log_lines(home)]


def wait_for(predicate, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def status(home):
    """The service's recorded status: (state, process id), or None."""
    path = home / "run" / "trovaneengine.svc.status"
    if not path.exists():
        return None
    fields = path.read_text().split()
    return int(fields[0]), int(fields[6])


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.fixture
def service(run_env, home):
    """Installs the engine as a service; whatever still runs at the end is stopped."""
    r = engine(run_env, "-i")
    assert r.stdout == installed_text(home), r.stdout + r.stderr
    yield
    s = status(home)
    if s and s[1] and alive(s[1]):
        engine(run_env, "-stop")
        if not wait_for(lambda: not alive(s[1]), timeout=15):
            os.kill(s[1], signal.SIGKILL)


@pytest.fixture
def ready_waiter(start):
    """A second process waiting for the engine's ready event; start it before the engine."""
    def _start(timeout_ms=30000):
        return start("trovane-sync", "wait-event", "TrovaneEngineReady", str(timeout_ms))
    return _start


def test_install_shows_in_version_and_registry_and_uninstall_removes_it(run_env, home):
    r = engine(run_env, "-v")
    assert (r.returncode, r.stdout) == (0, "3.0.5\nThe service is not installed\n")

    assert engine(run_env, "-i").stdout == installed_text(home)
    assert engine(run_env, "-I").stdout == "Vorn Trovane Engine is already installed - nothing to do\n"
    assert engine(run_env, "-v").stdout == "3.0.5\nThe service is installed\n"

    entry = reg(run_env, "query", SERVICE_KEY).stdout
    assert "    Type    REG_DWORD    0x10\n" in entry
    assert "    Start    REG_DWORD    0x3\n" in entry
    assert "    ErrorControl    REG_DWORD    0x1\n" in entry
    assert f"    ImagePath    REG_EXPAND_SZ    {binary('trovane-engine')}\n" in entry
    assert "    DisplayName    REG_SZ    Vorn Trovane Engine\n" in entry
    assert f"    Environment    REG_MULTI_SZ    TROVANE_HOME={home}\n" in entry
    source = reg(run_env, "query", EVENT_SOURCE_KEY).stdout
    assert "    TypesSupported    REG_DWORD    0x7\n" in source
    assert f"    EventMessageFile    REG_EXPAND_SZ    {binary('trovane-engine')}\n" in source
    assert "The TrovaneEngine service was installed successfully." in log_texts(home)

    r = engine(run_env, "-u")
    assert r.stdout == ("Vorn Trovane Engine removed. (You must delete the file (%s) yourself.)\n"
                        % binary("trovane-engine"))
    assert "The TrovaneEngine service was removed successfully." in log_texts(home)
    assert engine(run_env, "-v").stdout == "3.0.5\nThe service is not installed\n"
    assert reg(run_env, "query", SERVICE_KEY).returncode == 1


@pytest.mark.parametrize("option", ["-start", "-stop", "-u", "-STOP"])
def test_options_that_need_the_service_say_it_is_not_installed_and_fail(run_env, option):
    r = engine(run_env, option)
    assert r.stdout == "Vorn Trovane Engine is not installed\n"
    assert r.returncode != 0


@pytest.mark.parametrize("args", [["-x"], ["/?"], ["install"], ["-x", "-v"]])
def test_anything_else_prints_the_usage_text_and_fails(run_env, args):
    r = engine(run_env, *args)
    assert r.stdout == USAGE
    assert r.returncode != 0


@pytest.mark.parametrize("option", ["-stop", "-clean"])
def test_stopping_an_engine_run_by_hand_says_how_and_leaves_it_running(
        run_env, home, start, ready_waiter, option):
    waiter = ready_waiter()
    fg = start("trovane-engine")
    assert waiter.communicate(timeout=40)[0].strip() == "signalled"

    r = engine(run_env, option)
    assert r.stdout == ("Vorn Trovane Engine is not installed; an engine is running in the "
                        f"foreground (pid {fg.pid}): stop it with Ctrl-C or SIGTERM\n")
    assert r.returncode != 0
    assert fg.poll() is None
    assert engine(run_env, "-query").returncode == 0
    fg.send_signal(signal.SIGTERM)
    assert fg.wait(timeout=30) == 0


def test_refused_install_and_failed_start_exit_non_zero(run_env, home, service):
    r = engine(run_env, "-i")
    assert r.stdout == "Vorn Trovane Engine is already installed - nothing to do\n"
    assert r.returncode != 0
    assert reg(run_env, "add", SERVICE_KEY, "/v", "ImagePath", "/t", "REG_EXPAND_SZ", "/d",
               str(home / "no-such-program")).returncode == 0
    r = engine(run_env, "-start")
    assert r.stdout == "Vorn Trovane Engine service failed to start - error 2\n"
    assert r.returncode != 0


@pytest.mark.parametrize("option", ["-v", "-query", "-start", "-stop", "-u", "-clean"])
def test_options_that_only_look_never_make_a_store(run_env, home, option):
    engine(run_env, option)
    assert not (home / "registry.db").exists()


def test_only_the_first_argument_counts(run_env):
    assert engine(run_env, "-v", "-x").stdout == "3.0.5\nThe service is not installed\n"


def test_query_answers_by_exit_status_and_never_creates_the_mutex(run_env, home, start):
    r = engine(run_env, "-query")
    assert (r.returncode, r.stdout) == (1, "Trovane Engine is not running\n")
    assert not (home / "run" / "TrovaneEngineApp.lock").exists()

    holder = start("trovane-sync", "hold-mutex", "TrovaneEngineApp")
    assert holder.stdout.readline().strip() == "held"
    r = engine(run_env, "-query")
    assert (r.returncode, r.stdout) == (0, "Trovane Engine is running\n")


def test_started_service_runs_detached_refuses_a_second_instance_and_stops(
        run_env, home, service, ready_waiter):
    waiter = ready_waiter()
    r = engine(run_env, "-start")
    assert (r.returncode, r.stdout) == (0, "Vorn Trovane Engine service started\n"), r.stderr
    out, _ = waiter.communicate(timeout=40)
    assert out.strip() == "signalled"

    state, pid = status(home)
    assert state == 4 and alive(pid)
    assert os.getsid(pid) != os.getsid(0)
    assert os.readlink(f"/proc/{pid}/fd/0") == "/dev/null"
    assert os.readlink(f"/proc/{pid}/cwd") == str(home)
    r = engine(run_env, "-query")
    assert (r.returncode, r.stdout) == (0, "Trovane Engine is running\n")
    assert "Starting Engine." in log_texts(home)
    assert "The service has been started." in log_texts(home)
    version = reg(run_env, "query", APP + r"\Settings", "/v", "Version").stdout
    assert "    Version    REG_DWORD    0x301\n" in version

    # A user starting a second one by hand is turned away; the first runs on.
    second = engine(run_env, timeout=30)
    assert second.returncode != 0
    assert "TrovaneEngine already running - terminating." in second.stderr
    assert log_texts(home).count("TrovaneEngine already running - terminating.") == 1
    assert alive(pid)
    r = engine(run_env, "-start")
    assert (r.returncode, r.stdout) == (0, "Vorn Trovane Engine service is already running - "
                                           "nothing to do\n")

    # The stop returns once the engine has gone: what follows at once (a
    # query, a backup) finds it stopped and the store closed.
    r = engine(run_env, "-stop")
    assert (r.returncode, r.stdout) == (0, "Vorn Trovane Engine service stopped\n")
    r = engine(run_env, "-query")
    assert (r.returncode, r.stdout) == (1, "Trovane Engine is not running\n")
    assert not alive(pid)
    texts = log_texts(home)
    stop = texts.index("Stop command received from Service Control Manager - stopping Engine.")
    assert texts[stop + 1:] == ["The service has been stopped.", "Engine stopped."]
    assert status(home)[0] == 1
    r = engine(run_env, "-query")
    assert (r.returncode, r.stdout) == (1, "Trovane Engine is not running\n")
    # Stopping a stopped service is no failure.
    assert engine(run_env, "-stop").stdout == "Vorn Trovane Engine service stopped\n"


def test_interactive_flag_of_the_entry_is_cleared_and_logged(run_env, home, service, start,
                                                             ready_waiter):
    r = reg(run_env, "add", SERVICE_KEY, "/v", "Type", "/t", "REG_DWORD", "/d", "0x110")
    assert r.returncode == 0, r.stderr
    waiter = ready_waiter()
    fg = start("trovane-engine")
    assert waiter.communicate(timeout=40)[0].strip() == "signalled"
    assert "    Type    REG_DWORD    0x10\n" in reg(run_env, "query", SERVICE_KEY).stdout
    line = [l for l in log_lines(home) if "interact with desktop" in l]
    assert len(line) == 1
    assert line[0].split("\t")[2:] == [
        "Error", "8",
        "Service was set to interact with desktop - disabled - will take effect on next start."]
    fg.send_signal(signal.SIGTERM)
    assert fg.wait(timeout=30) == 0


def test_clean_stops_uninstalls_and_removes_the_registry_tree(run_env, home, service,
                                                              ready_waiter):
    assert reg(run_env, "add", APP + r"\Settings", "/v", "AutoSaveChanges", "/t", "REG_DWORD",
               "/d", "1").returncode == 0
    waiter = ready_waiter()
    assert engine(run_env, "-start").stdout == "Vorn Trovane Engine service started\n"
    assert waiter.communicate(timeout=40)[0].strip() == "signalled"
    pid = status(home)[1]

    r = engine(run_env, "-clean")
    assert (r.returncode, r.stdout) == (0, (
        "Vorn Trovane Engine service stopped\n"
        "Vorn Trovane Engine service removed\n"
        "Registry entries of Vorn Trovane Engine deleted (HKEY_LOCAL_MACHINE\\SOFTWARE\\"
        f"Vorn Software\\Trovane in {home}/registry.db)\n"))
    # It waits for the engine to stop before it deletes, so nothing the
    # shutdown still writes can bring the tree back.
    assert log_texts(home)[-2:] == ["Engine stopped.",
                                    "The TrovaneEngine service was removed successfully."]
    assert not alive(pid)
    assert reg(run_env, "query", APP).returncode == 1
    assert reg(run_env, "query", SERVICE_KEY).returncode == 1
    assert engine(run_env, "-v").stdout == "3.0.5\nThe service is not installed\n"


@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT])
def test_foreground_run_stops_cleanly_on_a_signal(run_env, home, start, ready_waiter,
                                                  stop_signal):
    waiter = ready_waiter()
    fg = start("trovane-engine")
    assert waiter.communicate(timeout=40)[0].strip() == "signalled"
    assert engine(run_env, "-query").returncode == 0

    fg.send_signal(stop_signal)
    out, err = fg.communicate(timeout=30)
    assert fg.returncode == 0, err
    assert "\tStop command received from Service Control Manager - stopping Engine.\n" in err
    assert err.rstrip().endswith("CNTService::~CNTService()")
    assert "\tEngine stopped.\n" in err
    assert log_texts(home)[-1] == "Engine stopped."
    r = engine(run_env, "-query")
    assert (r.returncode, r.stdout) == (1, "Trovane Engine is not running\n")


def test_relative_home_folder_stays_the_same_once_the_program_enters_it(tmp_path):
    env = dict(os.environ)
    env["TROVANE_HOME"] = "rel-home"
    (tmp_path / "rel-home").mkdir()

    def run(*args):
        return subprocess.run([binary("trovane-engine"), *args], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=60)

    assert run("-i").stdout == installed_text(tmp_path / "rel-home")
    assert run("-v").stdout == "3.0.5\nThe service is installed\n"
    assert (tmp_path / "rel-home" / "registry.db").exists()
    assert (tmp_path / "rel-home" / "EventLog" / "Application.log").exists()
    assert not (tmp_path / "rel-home" / "rel-home").exists()


def test_foreground_run_shows_where_each_service_listens(run_env, home, start, ready_waiter):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy = taken.getsockname()[1]
        free = free_port()
        for name, port in (("Open Proxy", free), ("Blocked Proxy", busy)):
            key = APP + "\\Services\\" + name
            for value, kind, data in (("ServiceType", "REG_SZ", "CWWWService"),
                                      ("Name", "REG_SZ", name),
                                      ("PortNumber", "REG_DWORD", str(port)),
                                      ("Enabled", "REG_DWORD", "1"),
                                      ("BindingOption", "REG_DWORD", "1"),
                                      ("SpecificBinding", "REG_SZ", "127.0.0.1")):
                assert reg(run_env, "add", key, "/v", value, "/t", kind, "/d", data).returncode == 0
        waiter = ready_waiter()
        fg = start("trovane-engine")
        assert waiter.communicate(timeout=40)[0].strip() == "signalled"
        fg.send_signal(signal.SIGTERM)
        _, err = fg.communicate(timeout=30)
    assert fg.returncode == 0, err
    assert f"Open Proxy: Service started on interface 127.0.0.1:{free}\n" in err
    assert (f"Blocked Proxy: Error: Service failed startup on interface 127.0.0.1:{busy} "
            "error 10048\n") in err
    # The same lines as the services' own logs hold.
    logs = "".join(p.read_text() for p in (home / "Logs").glob("*.log"))
    assert f"\tService started on interface 127.0.0.1:{free}\n" in logs


def test_clean_after_uninstall_still_deletes_the_registry_tree(run_env, home, service):
    assert reg(run_env, "add", APP + r"\Settings", "/v", "AutoSaveChanges", "/t", "REG_DWORD",
               "/d", "1").returncode == 0
    assert engine(run_env, "-u").returncode == 0
    r = engine(run_env, "-clean")
    assert (r.returncode, r.stdout) == (0, (
        "Vorn Trovane Engine is not installed\n"
        "Registry entries of Vorn Trovane Engine deleted (HKEY_LOCAL_MACHINE\\SOFTWARE\\"
        f"Vorn Software\\Trovane in {home}/registry.db)\n"))
    assert reg(run_env, "query", APP).returncode == 1
    # Again: nothing left to delete, and that is no failure.
    r = engine(run_env, "-clean")
    assert (r.returncode, r.stdout) == (0, (
        "Vorn Trovane Engine is not installed\n"
        f"No registry entries of Vorn Trovane Engine to delete in {home}/registry.db\n"))


def test_install_then_start_serves_the_www_proxy_on_the_recorded_home(tmp_path):
    """The operator's way from a fresh home folder to a running service, as
    -i tells it: install, the installer's step, start. The gateway runs in
    a network namespace of this run's own, where its default proxies may
    take their ports on loopback."""
    if shutil.which("ip") is None or os.geteuid() != 0:
        pytest.skip("needs root and iproute2")
    ns = netns_name("tsvc")
    subprocess.run(["ip", "netns", "del", ns], capture_output=True)
    if subprocess.run(["ip", "netns", "add", ns], capture_output=True).returncode != 0:
        pytest.skip("cannot make a network namespace here")
    home = tmp_path / "home"
    home.mkdir()
    env = clean_env({"TROVANE_HOME": str(home)})
    site = tmp_path / "site"
    site.mkdir()
    (site / "hello.txt").write_text("hello\n")
    origin = None
    pid = None

    def in_ns(*args, run_env=env):
        return subprocess.run(["ip", "netns", "exec", ns, *args], env=run_env,
                              capture_output=True, text=True, timeout=60)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        r = in_ns(binary("trovane-engine"), "-i")
        assert r.stdout == installed_text(home), r.stdout
        # What -i says to do on a home that has never run.
        how = r.stdout.splitlines()[-1].split("run from the source folder: ")[1]
        assert subprocess.run(["bash", "-c", how], cwd=REPO, capture_output=True).returncode == 0

        # A copy of the store on another home folder names the first one.
        saved = tmp_path / "saved.db"
        assert reg(env, "save", str(saved)).returncode == 0
        other = tmp_path / "other"
        other.mkdir()
        other_env = clean_env({"TROVANE_HOME": str(other)})
        assert reg(other_env, "restore", str(saved)).returncode == 0
        r = in_ns(binary("trovane-engine"), "-start", run_env=other_env)
        assert r.returncode != 0
        assert r.stdout == (f"Vorn Trovane Engine was installed on the home folder {home}, not "
                            f"on {other}: give TROVANE_HOME={home}, or install it here (-u, "
                            "then -i)\n")
        assert not (other / "Logs").exists()

        port = free_port()
        origin = subprocess.Popen(["ip", "netns", "exec", ns, "python3", "-m", "http.server",
                                   str(port), "--bind", "127.0.0.1"], cwd=site,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        r = in_ns(binary("trovane-engine"), "-start")
        assert (r.returncode, r.stdout) == (0, "Vorn Trovane Engine service started\n"), r.stderr
        pid = status(home)[1]
        assert os.readlink(f"/proc/{pid}/cwd") == str(home)
        fetch = ["curl", "-s", "--max-time", "5", "-x", "http://127.0.0.1:80",
                 f"http://127.0.0.1:{port}/hello.txt"]
        assert wait_for(lambda: in_ns(*fetch).stdout == "hello\n", timeout=30), \
            in_ns(*fetch).stdout
        assert list((home / "Logs").glob("WWW Proxy server.*.log"))
        r = in_ns(binary("trovane-engine"), "-stop")
        assert (r.returncode, r.stdout) == (0, "Vorn Trovane Engine service stopped\n")
    finally:
        if pid and alive(pid):
            os.kill(pid, signal.SIGKILL)
        if origin is not None:
            origin.kill()
            origin.wait(timeout=10)
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
