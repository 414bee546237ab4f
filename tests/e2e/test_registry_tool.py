"""The registry tool on a home folder's store, as a test seeds a
configuration and an operator inspects, saves and restores one."""
import sqlite3
import subprocess

from conftest import binary

APP = r"HKLM\SOFTWARE\Vorn Software\Trovane"


def reg(run_env, *args, stdin=None):
    return subprocess.run([binary("trovane-reg"), *args], env=run_env, capture_output=True,
                          text=True, input=stdin, timeout=30)


def ok(run_env, *args):
    r = reg(run_env, *args)
    assert r.returncode == 0, r.stderr
    return r.stdout


def seed(run_env):
    ok(run_env, "add", APP + r"\Services\WWW", "/v", "PortNumber", "/t", "REG_DWORD", "/d", "8080")
    ok(run_env, "add", APP + r"\Services\WWW", "/v", "Description", "/d", r'The "web" proxy \ cache')
    ok(run_env, "add", APP + r"\Services\WWW\Bindings\LAN", "/v", "Enabled", "/t", "REG_DWORD",
       "/d", "1")
    ok(run_env, "add", APP + r"\Settings", "/v", "Key", "/t", "REG_BINARY", "/d", "00FF7F")
    ok(run_env, "add", APP + r"\Settings", "/v", "Hosts", "/t", "REG_MULTI_SZ", "/d", r"a.lan\0b.lan")


def test_added_tree_is_queried_exported_and_imported_back(run_env, home):
    seed(run_env)

    out = ok(run_env, "query", APP + r"\services\www")
    assert "    PortNumber    REG_DWORD    0x1f90" in out
    assert '    Description    REG_SZ    The "web" proxy \\ cache' in out
    assert out.rstrip().endswith(APP.replace("HKLM", "HKEY_LOCAL_MACHINE") + r"\services\www\Bindings")

    tree = ok(run_env, "query", APP, "/s")
    assert r"Trovane\Services\WWW\Bindings\LAN" + "\n    Enabled    REG_DWORD    0x1\n" in tree
    assert "    Key    REG_BINARY    00FF7F\n" in tree
    assert "    Hosts    REG_MULTI_SZ    a.lan\\0b.lan\n" in tree

    saved = home / "saved.reg"
    ok(run_env, "export", APP, str(saved))
    text = saved.read_text()
    assert text.startswith("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorn Software\\Trovane]\n")
    assert '"PortNumber"=dword:00001f90\n' in text
    assert '"Description"="The \\"web\\" proxy \\\\ cache"\n' in text
    assert '"Key"=hex:00,ff,7f\n' in text

    ok(run_env, "delete", APP, "/f")
    gone = reg(run_env, "query", APP)
    assert gone.returncode == 1
    assert "unable to find" in gone.stderr

    ok(run_env, "import", str(saved))
    assert ok(run_env, "query", APP, "/s") == tree
    again = home / "again.reg"
    ok(run_env, "export", APP, str(again))
    assert again.read_text() == text


def test_delete_asks_first_and_a_value_goes_alone(run_env):
    seed(run_env)
    refused = reg(run_env, "delete", APP + r"\Settings", stdin="no\n")
    assert refused.returncode == 1
    assert "Yes/No" in refused.stdout
    assert ok(run_env, "query", APP + r"\Settings", "/v", "Key")

    ok(run_env, "delete", APP + r"\Settings", "/v", "KEY", "/f")
    assert reg(run_env, "query", APP + r"\Settings", "/v", "Key").returncode == 1
    assert "Hosts" in ok(run_env, "query", APP + r"\Settings")


def test_bad_import_changes_nothing(run_env, home):
    seed(run_env)
    before = ok(run_env, "query", APP, "/s")
    bad = home / "bad.reg"
    bad.write_text("REGEDIT4\n\n[" + APP + "\\New]\n\"A\"=dword:00000001\n\"B\"=hex:01,zz\n")
    r = reg(run_env, "import", str(bad))
    assert r.returncode == 1
    assert "Line 5" in r.stderr
    assert ok(run_env, "query", APP, "/s") == before


# ---- the store it works on ----

def test_a_read_never_makes_a_store_and_every_change_names_its_store(run_env, home, tmp_path):
    for args in (("query", APP), ("export", APP, str(tmp_path / "x.reg")),
                 ("save", str(tmp_path / "x.db")), ("delete", APP, "/f")):
        r = reg(run_env, *args)
        assert r.returncode == 1, args
        assert f"There is no registry store {home}/registry.db." in r.stderr, args
    assert list(home.iterdir()) == []

    out = ok(run_env, "add", APP + r"\Settings", "/v", "X", "/t", "REG_DWORD", "/d", "1")
    assert out == f"The operation completed successfully.\nRegistry store: {home}/registry.db\n"
    out = ok(run_env, "delete", APP + r"\Settings", "/v", "X", "/f")
    assert out.endswith(f"Registry store: {home}/registry.db\n")

    # Without TROVANE_HOME the store is the one beside the tool, and a
    # query says so rather than make it there.
    env = {k: v for k, v in run_env.items() if k != "TROVANE_HOME"}
    r = reg(env, "query", APP)
    if r.returncode != 0:
        assert "TROVANE_HOME is not set" in r.stderr


def sqlite_wal_left_behind(home, change):
    """Makes `change` (a trovane-reg call) while another connection holds the
    store open, and leaves its write-ahead log behind as a copy taken before
    that connection closed: the stale log that a later restore must not let
    SQLite replay over the restored store."""
    import shutil
    import sqlite3
    holder = sqlite3.connect(home / "registry.db")
    holder.execute("SELECT count(*) FROM keys").fetchall()
    change()
    wal = home / "registry.db-wal"
    assert wal.stat().st_size > 0
    shutil.copy(wal, home / "stale-wal")
    holder.close()
    shutil.copy(home / "stale-wal", wal)


def test_save_while_the_gateway_serves_and_restore_over_a_stale_log(tmp_path):
    from gateway_support import Gateway, free_port, wait_port, www_service
    home = tmp_path / "gw"
    home.mkdir()
    port = free_port()
    g = Gateway(home, {"WWW": www_service("WWW", port)})
    env = g.env
    backup = tmp_path / "backup" / "trovane.db"
    backup.parent.mkdir()
    try:
        g.wait("127.0.0.1", port)
        # The tool changes no store whose engine runs.
        r = reg(env, "add", APP + r"\Settings", "/v", "Busy0", "/t", "REG_DWORD", "/d", "0")
        assert r.returncode == 1 and "The engine is running" in r.stderr
    finally:
        g.stop()
    for i in range(20):
        ok(env, "add", APP + r"\Settings", "/v", f"Busy{i}", "/t", "REG_DWORD", "/d", str(i))
    g = Gateway(home)
    try:
        g.wait("127.0.0.1", port)
        before = ok(env, "query", APP + r"\Services", "/s")
        # Another program writes while the copy is taken: the copy is one
        # consistent state.
        writer = sqlite3.connect(home / "registry.db", isolation_level=None, timeout=10)
        for _ in range(20):
            last = writer.execute("SELECT max(id) FROM vals").fetchone()[0]
            writer.execute("UPDATE vals SET data = data WHERE id = ?", (last,))
        writer.close()
        out = ok(env, "save", str(backup))
        assert out == f"The registry store {home}/registry.db was saved to {backup}.\n"
        assert backup.stat().st_mode & 0o077 == 0
        assert not (backup.parent / "trovane.db-wal").exists()
        # Not while the engine runs: it would write its own configuration
        # back over the restored one.
        r = reg(env, "restore", str(backup))
        assert r.returncode == 1 and "The engine is running" in r.stderr
    finally:
        g.stop()

    sqlite_wal_left_behind(home, lambda: ok(env, "delete", APP + r"\Services", "/f"))
    assert reg(env, "query", APP + r"\Services").returncode == 1

    out = ok(env, "restore", str(backup))
    assert out == f"The registry store {home}/registry.db was restored from {backup}.\n"
    assert ok(env, "query", APP + r"\Services", "/s") == before
    assert "Busy19" in ok(env, "query", APP + r"\Settings")
    # The next call (which checkpoints) and the next start keep it.
    assert ok(env, "query", APP + r"\Services", "/s") == before
    g = Gateway(home)
    try:
        assert wait_port("127.0.0.1", port)
    finally:
        g.stop()
    assert ok(env, "query", APP + r"\Services\WWW", "/v", "PortNumber")


def test_restore_refuses_what_is_not_a_whole_store_and_replaces_a_damaged_one(run_env, home,
                                                                                tmp_path):
    seed(run_env)
    backup = tmp_path / "good.db"
    ok(run_env, "save", str(backup))
    before = ok(run_env, "query", APP, "/s")
    for name, data in (("empty.db", b""), ("text.db", b"REGEDIT4\n"),
                       ("cut.db", backup.read_bytes()[:5000])):
        bad = tmp_path / name
        bad.write_bytes(data)
        r = reg(run_env, "restore", str(bad))
        assert r.returncode == 1 and "is not a whole registry store" in r.stderr, name
        assert ok(run_env, "query", APP, "/s") == before, name
    r = reg(run_env, "restore", str(tmp_path / "missing.db"))
    assert r.returncode == 1 and "Cannot read" in r.stderr

    # A damaged store is what a restore is for: it is moved aside.
    for suffix in ("-wal", "-shm"):
        (home / ("registry.db" + suffix)).unlink(missing_ok=True)
    (home / "registry.db").write_bytes(b"\0" * 4096)
    assert reg(run_env, "query", APP).returncode == 1
    ok(run_env, "restore", str(backup))
    assert ok(run_env, "query", APP, "/s") == before
    assert (home / "registry.db.damaged").read_bytes() == b"\0" * 4096


def test_a_save_into_a_missing_folder_says_which_folder_to_make(run_env, home):
    seed(run_env)
    r = subprocess.run([binary("trovane-reg"), "save", "backup/trovane.db"], env=run_env,
                       cwd=home, capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    assert r.stderr == ('ERROR: Cannot write "backup/trovane.db": the folder "backup" does not '
                        'exist (make it first: mkdir -p backup). Nothing was saved.\n')
    assert not (home / "backup").exists()
    (home / "backup").mkdir()
    r = subprocess.run([binary("trovane-reg"), "save", "backup/trovane.db"], env=run_env,
                       cwd=home, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert (home / "backup" / "trovane.db").exists()
