"""The POP3 proxy as a mail client meets it: poplib and curl read a mailbox
on dovecot through the gateway, a scripted server shows what the gateway
sends upstream, and the service's log shows what the gateway decided."""
import os
import pathlib
import poplib
import shutil
import subprocess
import tempfile
import time

import pytest

from conftest import binary
from gateway_support import APP, free_port, stop_process, wait_port
from line_proxy_support import (HOST_ADDR, Client, Gateway, Listener, ScriptedServer,
                                private_network, service)

GREETING = b"+OK Trovane Engine POP3 Gateway ready\r\n"


# ---- the peers ----

class Dovecot:
    """dovecot-pop3d with a configuration of its own on a high loopback
    port: one mailbox "anna" (password "secret") holding one message;
    `settings` are added to that configuration."""

    MESSAGE = b"From: a@example.org\r\nSubject: hi\r\n\r\nhello through the gateway\r\n"

    def __init__(self, folder, settings=""):
        self.folder = folder
        self.port = free_port()
        for sub in ("run", "state", "mail/anna/new", "mail/anna/cur", "mail/anna/tmp"):
            (folder / sub).mkdir(parents=True, exist_ok=True)
        (folder / "mail/anna/new/1.eml").write_bytes(self.MESSAGE)
        subprocess.run(["chown", "-R", "65534:65534", str(folder / "mail")], check=True)
        (folder / "passwd").write_text("anna:{PLAIN}secret::::::\n")
        conf = folder / "dovecot.conf"
        conf.write_text(f"""
base_dir = {folder}/run
state_dir = {folder}/state
log_path = {folder}/dovecot.log
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
first_valid_uid = 1
mail_location = maildir:{folder}/mail/%u
passdb {{
  driver = passwd-file
  args = {folder}/passwd
}}
userdb {{
  driver = static
  args = uid=65534 gid=65534 home={folder}/mail/%u
}}
service pop3-login {{
  inet_listener pop3 {{
    port = {self.port}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
service anvil {{
  chroot =
}}
""" + settings)
        self.proc = subprocess.Popen(["dovecot", "-F", "-c", str(conf)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def stop(self):
        stop_process(self.proc, timeout=10)


def running_dovecot(make):
    """The dovecot that `make(folder)` starts, once it listens; stopped and
    its folder removed after. A generator for a module's fixture."""
    if shutil.which("dovecot") is None:
        pytest.skip("dovecot-pop3d is not installed")
    # Its own users (dovecot, nobody) must reach the folder: not below
    # pytest's private temporary folders.
    folder = pathlib.Path(tempfile.mkdtemp(prefix="trovane-dovecot-"))
    folder.chmod(0o755)
    d = make(folder)
    try:
        if not wait_port("127.0.0.1", d.port, timeout=15):
            d.stop()
            pytest.fail("dovecot did not listen: " + d.proc.stderr.read().decode()[-2000:])
        yield d
    finally:
        d.stop()
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def dovecot():
    if os.geteuid() != 0:
        pytest.skip("dovecot runs its mail processes under another user: root only")
    yield from running_dovecot(Dovecot)


@pytest.fixture(scope="module")
def servers():
    s = {"plain": ScriptedServer(), "upstream": ScriptedServer(),
         "refusing": ScriptedServer(greeting=b"-ERR too busy\r\n", reply=lambda l: b"-ERR still\r\n"),
         "endless": ScriptedServer(greeting=b"+OK " + b"x" * 9000)}
    yield s
    for server in s.values():
        server.close()


@pytest.fixture(scope="module")
def gateway(tmp_path_factory, servers):
    home = tmp_path_factory.mktemp("pop3") / "home"
    home.mkdir()
    ports = {name: free_port() for name in ("main", "percent", "upstream", "pass")}
    tree = {
        "Services\\POP3Main": service("CPOP3Service", "POP3Main", ports["main"]),
        "Services\\POP3Percent": service("CPOP3Service", "POP3Percent", ports["percent"],
                                         Delimiter=ord("%")),
        "Services\\POP3Upstream": service("CPOP3Service", "POP3Upstream", ports["upstream"],
                                          Delimiter=ord("%"), ConnectMethod=1,
                                          ProxyServer="127.0.0.1",
                                          ProxyPort=servers["upstream"].port),
        "Services\\POP3Pass": service("CPOP3Service", "POP3Pass", ports["pass"],
                                      NonProxyRequestAction=1,
                                      NonProxyRequestHost="127.0.0.1",
                                      NonProxyRequestPort=servers["plain"].port),
    }
    g = Gateway(home, tree)
    g.ports = ports
    for port in ports.values():
        g.wait("127.0.0.1", port)
    yield g
    g.stop()


def greeted(port, **kwargs):
    c = Client(port, **kwargs)
    assert c.read_until(b"\r\n") == GREETING
    return c


# ---- reading mail ----

def test_poplib_reads_a_mailbox_on_dovecot_through_the_gateway(gateway, dovecot):
    p = poplib.POP3("127.0.0.1", gateway.ports["main"], timeout=20)
    assert p.getwelcome() == GREETING.rstrip()
    # The server's answer to the gateway's USER line is the answer to ours.
    assert p.user(f"anna#127.0.0.1:{dovecot.port}").startswith(b"+OK")
    assert p.pass_("secret").startswith(b"+OK")
    assert p.stat() == (1, len(Dovecot.MESSAGE))
    _, lines, _ = p.retr(1)
    assert b"\r\n".join(lines) + b"\r\n" == Dovecot.MESSAGE
    assert p.quit().startswith(b"+OK")
    assert gateway.wait_log("POP3Main", f"Requested:\tPOP3: anna at 127.0.0.1:{dovecot.port}")


def test_curl_lists_and_fetches_through_the_gateway(gateway, dovecot):
    # curl asks CAPA first: it gets the gateway's refusal and goes on with USER.
    base = f"pop3://anna%23127.0.0.1%3A{dovecot.port}:secret@127.0.0.1:{gateway.ports['main']}"
    listing = subprocess.run(["curl", "-sS", "--max-time", "20", base + "/"],
                             capture_output=True, timeout=30)
    assert listing.returncode == 0, listing.stderr
    assert listing.stdout == f"1 {len(Dovecot.MESSAGE)}\r\n".encode()
    fetched = subprocess.run(["curl", "-sS", "--max-time", "20", base + "/1"],
                             capture_output=True, timeout=30)
    assert fetched.returncode == 0, fetched.stderr
    assert fetched.stdout == Dovecot.MESSAGE


@pytest.mark.parametrize("service_port, user, works", [
    ("percent", "anna%127.0.0.1:{port}", True),
    # With '%' as the delimiter a '#' is part of the mailbox name: no
    # server is named, and such a login is refused.
    ("percent", "anna#127.0.0.1:{port}", False),
    ("main", "anna#127.0.0.1:{port}", True),
])
def test_the_delimiter_setting_decides_where_the_mailbox_name_ends(gateway, dovecot,
                                                                  service_port, user, works):
    c = greeted(gateway.ports[service_port])
    c.send(f"USER {user.format(port=dovecot.port)}\r\n".encode())
    if works:
        assert c.read_until(b"\r\n").startswith(b"+OK")
        c.send(b"PASS secret\r\nSTAT\r\nQUIT\r\n")
        assert c.read_until(b"\r\n").startswith(b"+OK")
        assert c.read_until(b"\r\n") == f"+OK 1 {len(Dovecot.MESSAGE)}\r\n".encode()
    else:
        assert c.read_to_close() == b"-ERR bad username\r\n"
    c.close()


# ---- what goes upstream ----

def test_an_upstream_proxy_gets_the_hash_form_whatever_the_local_delimiter(gateway, servers):
    upstream = servers["upstream"]
    before = len(upstream.lines)
    for user, sent in (("anna%mail.example:1110", b"USER anna#mail.example:1110"),
                       ("bob%mail.example", b"USER bob#mail.example"),
                       ("cleo%mail.example:110", b"USER cleo#mail.example")):
        c = greeted(gateway.ports["upstream"])
        c.send(f"USER {user}\r\n".encode())
        assert c.read_until(b"\r\n") == b"+OK\r\n"
        assert upstream.wait_lines(before + 1)[before] == sent
        before += 1
        c.close()


def test_a_first_command_other_than_user_is_refused_and_user_may_follow(gateway, servers):
    plain = servers["plain"]
    c = greeted(gateway.ports["main"])
    c.send(b"CAPA\r\n")
    assert c.read_until(b"\r\n") == b"-ERR unrecognised command CAPA\r\n"
    before = len(plain.lines)
    # Sent together, each line is answered on its own: the USER line after
    # a refused command is not lost, nor the PASS line after it.
    c.send(f"NOOP\r\nUSER anna#127.0.0.1:{plain.port}\r\nPASS pw\r\n".encode())
    assert c.read_until(b"\r\n") == b"-ERR unrecognised command NOOP\r\n"
    assert c.read_until(b"\r\n") == b"+OK\r\n"
    assert c.read_until(b"\r\n") == b"+OK\r\n"
    assert plain.wait_lines(before + 2)[before:before + 2] == [b"USER anna", b"PASS pw"]
    c.close()
    assert gateway.wait_log("POP3Main", "Error:\tUnrecognised command CAPA")


def test_a_user_line_split_over_several_packets_is_handled_once_it_ends(gateway, servers):
    plain = servers["plain"]
    before = len(plain.lines)
    c = greeted(gateway.ports["main"])
    for piece in (b"US", b"ER anna#127.0.0", f".1:{plain.port}\r".encode(), b"\n"):
        c.send(piece)
        time.sleep(0.05)
    assert c.read_until(b"\r\n") == b"+OK\r\n"
    assert plain.wait_lines(before + 1)[before] == b"USER anna"
    c.close()


def test_a_server_refusal_reaches_the_client_unchanged(gateway, servers):
    c = greeted(gateway.ports["main"])
    c.send(f"USER anna#127.0.0.1:{servers['refusing'].port}\r\n".encode())
    assert c.read_until(b"\r\n") == b"-ERR too busy\r\n"
    c.send(b"USER again\r\n")
    assert c.read_until(b"\r\n") == b"-ERR still\r\n"
    c.close()


def test_a_login_without_a_server_follows_the_non_proxy_request_action(gateway, servers):
    c = greeted(gateway.ports["main"])
    c.send(b"USER anna\r\n")
    assert c.read_to_close() == b"-ERR bad username\r\n"
    c.close()
    assert gateway.wait_log("POP3Main", "Error:\tNon proxy request rejected - client sent anna")

    plain = servers["plain"]
    before = len(plain.lines)
    c = greeted(gateway.ports["pass"])
    c.send(b"USER anna\r\n")
    assert c.read_until(b"\r\n") == b"+OK\r\n"
    assert plain.wait_lines(before + 1)[before] == b"USER anna"
    c.close()
    assert gateway.wait_log("POP3Pass", f"Requested:\tPOP3: anna at 127.0.0.1:{plain.port}")


@pytest.mark.parametrize("line, reply", [
    (b"USER anna#\r\n", b"-ERR bad server or port\r\n"),
    (b"USER anna#host:0\r\n", b"-ERR bad server or port\r\n"),
    (b"USER anna#host:70000\r\n", b"-ERR bad server or port\r\n"),
    (b"USER anna#host:1x\r\n", b"-ERR bad server or port\r\n"),
    (b"USER an\x00na#host\r\n", b"-ERR bad username\r\n"),
])
def test_a_bad_login_line_is_answered_and_another_may_follow(gateway, line, reply):
    c = greeted(gateway.ports["main"])
    c.send(line)
    assert c.read_until(b"\r\n") == reply
    c.send(b"CAPA\r\n")
    assert c.read_until(b"\r\n") == b"-ERR unrecognised command CAPA\r\n"
    c.close()


def test_overlong_lines_end_the_session_with_an_error(gateway, servers):
    c = greeted(gateway.ports["main"])
    c.send(b"USER " + b"a" * 9000)
    assert c.read_to_close() == b"-ERR line too long\r\n"
    c.close()
    assert gateway.wait_log("POP3Main", "Client line longer than 8192 bytes - terminating")

    c = greeted(gateway.ports["main"])
    c.send(f"USER anna#127.0.0.1:{servers['endless'].port}\r\n".encode())
    assert c.read_to_close() == b"-ERR server line too long\r\n"
    c.close()
    assert gateway.wait_log("POP3Main", "Server line longer than 8192 bytes - terminating")


def test_a_login_naming_the_proxy_itself_is_refused(gateway):
    c = greeted(gateway.ports["main"])
    c.send(f"USER a#b#127.0.0.1:{gateway.ports['main']}#127.0.0.1:{gateway.ports['main']}\r\n"
           .encode())
    assert c.read_to_close() == b"-ERR Access Denied\r\n"
    c.close()
    assert gateway.wait_log("POP3Main", "attempted connection to this proxy itself - denied")


def test_a_name_that_does_not_resolve_is_reported_to_the_client(gateway):
    c = greeted(gateway.ports["main"])
    c.send(b"USER anna#no-such-host.invalid\r\n")
    answer = c.read_to_close()
    assert answer.startswith(b"-ERR ") and b"no-such-host.invalid" in answer, answer
    c.close()


# ---- a client on the private network ----

def test_a_private_client_never_reaches_a_loopback_only_service(tmp_path):
    with private_network("trovane-pop3-test", "tpop") as netns:
        secret = Listener("127.0.0.1")
        port = free_port()
        home = tmp_path / "home"
        home.mkdir()
        g = Gateway(home, {"Services\\POP3Lan": service("CPOP3Service", "POP3Lan", port,
                                                         HOST_ADDR)})
        try:
            g.wait(HOST_ADDR, port)
            for target in (f"127.0.0.1:{secret.port}", f"localhost:{secret.port}"):
                c = Client(port, host=HOST_ADDR, netns=netns)
                assert c.read_until(b"\r\n") == GREETING
                c.send(f"USER u#{target}\r\n".encode())
                answer = c.read_to_close()
                assert b"secret" not in answer and answer.startswith(b"-ERR"), answer
                c.close()
            assert secret.accepted == 0
            assert g.wait_log("POP3Lan", "attempted connection back to ourselves on another "
                                         "interface")
        finally:
            g.stop()
            secret.close()


# ---- a fresh installation ----

def test_a_fresh_installation_offers_the_pop3_and_telnet_proxies(run_env, start, tmp_path):
    from test_configuration import ROOT, export, run_engine_once, values
    bin_dir = str(pathlib.Path(binary("trovane-reg")).parent)
    subprocess.run(["bash", str(ROOT / "scripts" / "install_setup.sh"), bin_dir], env=run_env,
                   check=True, timeout=60)
    err = run_engine_once(start, run_env)
    tree = values(export(run_env, tmp_path, APP, "after.reg"))
    for name, class_name, port in (("POP3 Proxy server", "CPOP3Service", 110),
                                   ("Telnet Proxy server", "CTelnetService", 23)):
        section = tree["Services\\" + name]
        assert f'"ServiceType"="{class_name}"' in section
        assert f'"PortNumber"=dword:{port:08x}' in section
        # Bound as a secure installation binds: to the private network's
        # interfaces and loopback, never to every address.
        assert '"BindingOption"=dword:00000002' in section
        assert f"{name}: Service started on interface 127.0.0.1:{port}\n" in err or \
            f"{name}: Error: Service failed startup on interface 127.0.0.1:{port}" in err, err
