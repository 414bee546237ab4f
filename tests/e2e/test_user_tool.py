"""trovane-user as an operator meets it: users, groups and members made
from the command line, every refusal leaving the database as it was, and
a right that names the group admitting its members only."""
import http.server
import subprocess

import pytest

from conftest import binary
from gateway_support import Gateway, clean_env, free_port, http_origin, service

APP = r"HKLM\SOFTWARE\Vorn Software\Trovane"


def user_tool(home, *args, env=None):
    return subprocess.run([binary("trovane-user"), *args],
                          env=env or clean_env({"TROVANE_HOME": str(home)}),
                          capture_output=True, text=True, timeout=30)


def ok(home, *args):
    r = user_tool(home, *args)
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith(f"Registry store: {home / 'registry.db'}\n"), r.stdout
    return r.stdout


def user_database(home, tmp_path):
    """The whole stored user database, as exported text."""
    out = tmp_path / "users.reg"
    r = subprocess.run([binary("trovane-reg"), "export", APP + r"\UserDatabase", str(out)],
                       env=clean_env({"TROVANE_HOME": str(home)}), capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return out.read_text()


@pytest.fixture
def configured(home):
    """A home folder with a store, as one that has run has."""
    r = subprocess.run([binary("trovane-reg"), "add", APP + r"\Settings"],
                       env=clean_env({"TROVANE_HOME": str(home)}), capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    ok(home, "Administrator", "a long secret")
    return home


def test_a_home_without_a_store_is_refused_and_gets_none(home):
    r = user_tool(home, "carol", "pw")
    assert r.returncode == 1
    assert f"There is no registry store {home / 'registry.db'}" in r.stderr
    assert not (home / "registry.db").exists()


@pytest.mark.parametrize("args, message", [
    (["carol", "pw", "--bogus"], "unknown option --bogus"),
    (["--frobnicate", "x"], "unknown option --frobnicate"),
    (["carol"], "a user needs a password"),
    (["carol", "pw", "--group"], "--group needs a group name"),
    (["--add-member", "Office"], "--add-member needs 2 arguments"),
])
def test_bad_arguments_are_explained_with_the_usage_text(configured, args, message):
    r = user_tool(configured, *args)
    assert r.returncode == 2
    assert f"trovane-user: {message}\n" in r.stderr
    assert "usage: trovane-user NAME PASSWORD" in r.stderr
    assert "trovane-user --add-group GROUP" in r.stderr


@pytest.mark.parametrize("args, message", [
    (["carol", "pw", "--group", "Office"], "There is no group Office"),
    (["carol", "pw", "--group", "Users", "--group", "Office"], "There is no group Office"),
    (["carol", "pw", "--group", "Administrator"], "Administrator is a user, not a group"),
    (["Users", "pw"], "Users is a group, not a user"),
    (["--add-member", "Office", "Administrator"], "There is no group Office"),
    (["--add-member", "Users", "nobody"], "There is no user or group nobody"),
    (["--remove-member", "Administrators", "Guest"], "Guest is not a member of Administrators"),
    (["--remove-group", "Administrators"], "Administrators is a built-in group"),
    (["--add-group", "a/b"], "cannot name a user or group"),
])
def test_a_refused_change_changes_nothing(configured, tmp_path, args, message):
    before = user_database(configured, tmp_path)
    r = user_tool(configured, *args)
    assert r.returncode == 1, r.stdout
    assert message in r.stderr
    assert "Registry store" not in r.stdout
    assert user_database(configured, tmp_path) == before


def test_groups_and_members_are_added_and_removed(configured, tmp_path):
    assert ok(configured, "--add-group", "Office", "--description", "The office").startswith(
        "Group Office added.\n")
    assert "Group Office already exists; nothing was changed." in ok(
        configured, "--add-group", "Office")
    out = ok(configured, "carol", "pw", "--group", "Office")
    assert out.startswith("User carol added.\nPassword of carol set.\n"
                          "carol is a member of Office.\n"), out
    ok(configured, "dave", "pw")
    assert "dave is a member of Office." in ok(configured, "--add-member", "Office", "dave")
    members = user_database(configured, tmp_path)
    assert '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorn Software\\Trovane\\UserDatabase\\Office\\Members]\n' \
           '"carol"=dword:00000000\n"dave"=dword:00000000\n' in members
    assert '"Description"="The office"' in members
    # A group may hold a group, but never one that holds it.
    ok(configured, "--add-group", "Staff")
    ok(configured, "--add-member", "Staff", "Office")
    r = user_tool(configured, "--add-member", "Office", "Staff")
    assert r.returncode == 1 and "which contains it" in r.stderr

    assert "dave is no longer a member of Office." in ok(
        configured, "--remove-member", "Office", "dave")
    assert '"dave"' not in user_database(configured, tmp_path).split("UserDatabase\\Office\\Members]")[1]
    assert "Group Staff removed." in ok(configured, "--remove-group", "Staff")
    assert "UserDatabase\\Staff]" not in user_database(configured, tmp_path)


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"Through the SOCKS proxy.\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def curl_socks(port, origin, user=None):
    args = ["curl", "-s", "--max-time", "10", "--socks5", f"127.0.0.1:{port}"]
    if user:
        args += ["--proxy-user", user]
    return subprocess.run(args + [f"http://127.0.0.1:{origin}/"], capture_output=True,
                          env=clean_env(), timeout=30)


def test_a_right_that_names_a_group_admits_its_members_only(home):
    port = free_port()
    office_only = {"RightType": 0, "IncludeDefaultRights": 0,
                   "Recipient0": {"UserName": "Office", "SpecifyUser": 1}}
    gateway = Gateway(home, {"SOCKS": service("CSOCKSService", "SOCKS", port, UseRFC1929=1,
                                              AccessRights=office_only)}, start=False)
    ok(home, "--add-group", "Office")
    ok(home, "carol", "carols pw", "--group", "Office")
    ok(home, "bob", "bobs pw")
    gateway.start()
    try:
        gateway.wait("127.0.0.1", port)
        with http_origin(Page) as origin:
            # The refusals come first: a login that succeeds is held by the
            # client machine for the sessions after it.
            for user in ("bob:bobs pw", "carol:wrong", "Guest:", None):
                r = curl_socks(port, origin, user)
                assert b"Through" not in r.stdout, user
            r = curl_socks(port, origin, "carol:carols pw")
            assert r.stdout == b"Through the SOCKS proxy.\n", r.stderr
    finally:
        gateway.stop()
