"""The registry tool on a home folder's store, as a test seeds a
configuration and an operator inspects, saves and restores one."""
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
