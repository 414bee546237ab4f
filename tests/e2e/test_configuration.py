"""The configuration tree as an administrator meets it: a first start on a
fresh home folder, a restart, the installer's step, an upgrade from a
"Trovane 2" tree, and a save that is killed half-way."""
import os
import pathlib
import random
import signal
import subprocess
import time

from conftest import binary

APP = r"HKLM\SOFTWARE\Vorn Software\Trovane"
OLD = r"HKLM\SOFTWARE\Vorn Software\Trovane 2"
ROOT = pathlib.Path(__file__).resolve().parents[2]

BUILT_IN_MEMBERS = {"Administrator", "Guest", "Administrators", "Users"}
BUILT_IN_SERVICE_CLASSES = {"CRemoteControlService", "CDHCPService", "CDNSService", "CGDPService",
                            "CWRPService"}


def reg(run_env, *args):
    r = subprocess.run([binary("trovane-reg"), *args], env=run_env, capture_output=True,
                       text=True, timeout=30)
    return r


def export(run_env, tmp_path, key, name):
    path = tmp_path / name
    r = reg(run_env, "export", key, str(path))
    if r.returncode != 0:
        return None
    return path.read_text()


def values(text):
    """An export as {key path below the exported key: {value line, ...}}."""
    tree = {}
    current = None
    for line in text.splitlines():
        if line.startswith("[") and line.endswith("]"):
            current = line[1:-1].split("\\", 4)[4] if line.count("\\") >= 4 else ""
            tree[current] = set()
        elif current is not None and line and not line.startswith("REGEDIT"):
            tree[current].add(line)
    return tree


def sub_keys(tree, parent):
    prefix = parent + "\\"
    return {k[len(prefix):] for k in tree if k.startswith(prefix) and "\\" not in k[len(prefix):]}


def run_engine_once(start, run_env):
    """Starts the engine in the foreground, waits for its start-up to end and
    stops it again."""
    waiter = start("trovane-sync", "wait-event", "TrovaneEngineReady", "30000")
    engine = start("trovane-engine")
    assert waiter.communicate(timeout=40)[0].strip() == "signalled"
    engine.send_signal(signal.SIGTERM)
    out, err = engine.communicate(timeout=30)
    assert engine.returncode == 0, err
    return err


def test_first_start_on_a_fresh_home_builds_the_default_tree_and_a_restart_keeps_it(
        run_env, home, start, tmp_path):
    run_engine_once(start, run_env)
    first = export(run_env, tmp_path, APP, "first.reg")
    tree = values(first)
    assert '"Version"=dword:00000301' in tree["Settings"]
    assert BUILT_IN_MEMBERS <= sub_keys(tree, "UserDatabase")
    assert "Setup" not in tree
    for name in sub_keys(tree, "Services"):
        service_type = [v for v in tree["Services\\" + name] if v.startswith('"ServiceType"=')]
        assert service_type and service_type[0].split("=", 1)[1].strip('"') in \
            BUILT_IN_SERVICE_CLASSES, name

    run_engine_once(start, run_env)
    assert export(run_env, tmp_path, APP, "second.reg") == first


def test_the_rights_and_accounts_a_start_makes_are_saved_and_load_back_the_same(
        run_env, home, start, tmp_path):
    run_engine_once(start, run_env)
    # The administrators' save command, as the test tool gives it: load, the
    # start-up's defaults, save.
    r = subprocess.run([binary("trovane-test-config"), "--defaults", "1"], env=run_env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    saved = values(export(run_env, tmp_path, APP, "saved.reg"))
    for section, text in [("DefaultRights\\Access", "Users can access services"),
                          ("SystemRights\\Shutdown", "Users can shutdown Trovane"),
                          ("SystemRights\\Scheduler", "Users can change Trovane Scheduler")]:
        assert f'"Description"="{text}"' in saved[section]
    assert '"UserName"="Everyone"' in saved["DefaultRights\\Access\\Recipient0"]
    assert '"UserName"="Administrators"' in saved["SystemRights\\UserAdd\\Recipient0"]
    assert '"RightType"=dword:0000000c' in saved["SystemRights\\Scheduler"]

    # Loaded and saved again, and started again: nothing changes but the
    # scrambled passwords, which every save scrambles afresh.
    def unscrambled(tree):
        return {k: {v for v in vs if not v.startswith('"Password"=')} for k, vs in tree.items()}
    r = subprocess.run([binary("trovane-test-config"), "--defaults", "1"], env=run_env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    run_engine_once(start, run_env)
    again = values(export(run_env, tmp_path, APP, "again.reg"))
    assert unscrambled(again) == unscrambled(saved)


def test_installer_step_asks_the_first_start_for_the_default_proxies_once(
        run_env, home, start, tmp_path):
    installer = ROOT / "scripts" / "install_setup.sh"
    bin_dir = str(pathlib.Path(binary("trovane-reg")).parent)
    subprocess.run(["bash", str(installer), bin_dir], env=run_env, check=True, timeout=60)
    setup = values(export(run_env, tmp_path, APP, "setup.reg"))["Setup"]
    assert '"InstallProxies"=dword:00000001' in setup
    assert '"InstallWWW"=dword:00000001' in setup

    run_engine_once(start, run_env)
    tree = values(export(run_env, tmp_path, APP, "after.reg"))
    assert "Setup" not in tree, "the installation choices act once"
    # Every service made is one this program has; the proxies whose classes
    # are still to come are not made, and nothing stands in for them.
    for name in sub_keys(tree, "Services"):
        assert any(v.startswith('"ServiceType"=') for v in tree["Services\\" + name])
    # The proxies this program has are made, each with its class's values.
    services = sub_keys(tree, "Services")
    assert "SOCKS Proxy server" in services
    assert '"ServiceType"="CSOCKSService"' in tree["Services\\SOCKS Proxy server"]
    assert '"PortNumber"=dword:00000438' in tree["Services\\SOCKS Proxy server"]

    # A home folder that has run is not installed again.
    subprocess.run(["bash", str(installer), bin_dir], env=run_env, check=True, timeout=60)
    assert "Setup" not in values(export(run_env, tmp_path, APP, "later.reg"))


TROVANE_2 = r"""REGEDIT4

[HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane 2\Settings]
"AutoSaveChanges"=dword:00000001
"RedirectPrivateIP"=dword:00000001
"DownstreamSOCKSConnectTimeout"=dword:00002710

[HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane 2\Settings\Interfaces\eth0]
"Address"="192.168.0.1"

[HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane 2\Settings\HTTPSearchOrder]
"0"="index.html"
"1"="default.htm"

[HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane 2\ErrorStrings\SocketErrors]
"10061"="The server refused the connection"

[HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane 2\ErrorStrings\HTTP]
"404"="Not found here"

[HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane 2\MimeTypes]
".gif"="image/gif"

[HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane 2\ConsumerOptions]
"EnableDebugLogging"=dword:00000000
"EnableDHCP"=dword:00000000
"EnableDNS"=dword:00000001
"EnableWRP"=dword:00000001

[HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane 2\UserDatabase\bob]
"Name"="bob"
"Description"="Accounts"
"Type"="User"
"RealName"="Bob Example"
"AccountEnabled"=dword:00000001

[HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane 2\DHCP\Assumptions]
"BOBS-PC"="bob"

[HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane 2\DHCP\Leases\192.168.0.20]
"HardwareAddress"="00-11-22-33-44-55"

[HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane 2\HistoryDB]
"Path"="D:\\History"

[HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane 2\Dialer\Profiles\ISP]
"Phone"="555 0100"

[HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane 2\Scheduler\Events\0000000001]
"ID"=dword:00000001
"Description"="Nightly"

[HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane 2\Cache]
"CacheDirectory"="cache"

[HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane 2\Services\WWW Proxy server]
"ServiceType"="CWWWService"
"Name"="WWW Proxy server"
"PortNumber"=dword:00000050

[HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane 2\Vendor\Extra]
"Anything"="kept"
"""


def test_trovane_2_tree_migrates_with_every_value_and_is_left_as_it_was(
        run_env, home, start, tmp_path):
    fixture = tmp_path / "trovane2.reg"
    fixture.write_text(TROVANE_2)
    assert reg(run_env, "import", str(fixture)).returncode == 0
    before = export(run_env, tmp_path, OLD, "old-before.reg")

    run_engine_once(start, run_env)

    assert export(run_env, tmp_path, OLD, "old-after.reg") == before, "the old tree is only read"
    old = values(before)
    new = values(export(run_env, tmp_path, APP, "new.reg"))
    for key, lines in old.items():
        assert key in new, key
        assert lines <= new[key], key
    assert '"Version"=dword:00000301' in new["Settings"]
    assert "bob" in sub_keys(new, "UserDatabase")
    assert BUILT_IN_MEMBERS <= sub_keys(new, "UserDatabase")

    # Migrated once: a restart leaves the current tree as the migration
    # wrote it.
    migrated = export(run_env, tmp_path, APP, "migrated.reg")
    run_engine_once(start, run_env)
    assert export(run_env, tmp_path, APP, "restarted.reg") == migrated


def loop_state(run_env, tmp_path, users, name):
    """The save number each looped section holds after a kill."""
    tree = values(export(run_env, tmp_path, APP, name))
    described = set()
    for k in range(users):
        lines = [v for v in tree.get(f"UserDatabase\\loop{k}", ()) if v.startswith('"Description"=')]
        described.add(lines[0] if lines else None)
    edit = [v for v in tree.get("DefaultRights\\Edit", ()) if v.startswith('"Description"=')]
    described.add(edit[0] if edit else None)
    assumptions = tree.get("DHCP\\Assumptions", set())
    return described, assumptions


def test_a_save_killed_half_way_leaves_a_whole_configuration_that_loads(
        run_env, home, start, tmp_path):
    users = 40
    run_engine_once(start, run_env)
    r = subprocess.run([binary("trovane-test-config"), "--defaults", "--users", str(users), "1"],
                       env=run_env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr

    rng = random.Random(7)
    for round_ in range(4):
        loop = subprocess.Popen([binary("trovane-test-config"), "--users", str(users), "0"],
                                env=run_env, stdout=subprocess.PIPE, text=True)
        assert loop.stdout.readline().startswith("saved "), "the loop saves"
        time.sleep(rng.uniform(0.05, 0.4))
        os.kill(loop.pid, signal.SIGKILL)
        loop.wait(timeout=10)
        loop.stdout.close()

        described, assumptions = loop_state(run_env, tmp_path, users, f"killed{round_}.reg")
        assert len(described) == 1 and None not in described, \
            f"every section from one save: {sorted(map(str, described))[:3]}"
        assert len(assumptions) == users

    run_engine_once(start, run_env)
    described, assumptions = loop_state(run_env, tmp_path, users, "after-start.reg")
    assert len(described) == 1 and len(assumptions) == users
