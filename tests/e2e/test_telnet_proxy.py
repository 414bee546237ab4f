"""The Telnet proxy as a user meets it: the telnet client, scripted with
expect, logs in at the gateway's front end, types a host at its prompt and
works on an inetutils telnetd (under inetutils-inetd) or an echo
behind it; raw clients show the exact bytes of the option negotiation and
the line editor, and the service's log shows what the gateway decided."""
import itertools
import os
import shutil
import socket
import subprocess
import tempfile
import pathlib

import pytest

from gateway_support import free_port, start_echo, stored_password, wait_port
from line_proxy_support import HOST_ADDR, Client, Gateway, Listener, private_network, service

IAC, DONT, DO, WONT, WILL = 255, 254, 253, 252, 251
ECHO, SGA, TTYPE, NAWS = 1, 3, 24, 31
OFFER = bytes([IAC, WILL, ECHO, IAC, WILL, SGA, IAC, DO, SGA])
PROMPT = b"Trovane>"
REPLAY_ADDR = "127.0.0.23"


def cmd(command, option):
    return bytes([IAC, command, option])


# ---- the peers ----

REMOTE_SHELL = r"""#!/bin/sh
printf 'remote$ '
while IFS= read -r line; do
  case "$line" in
    exit*) echo bye; exit 0;;
  esac
  printf 'you said: %s\r\nremote$ ' "$line"
done
"""


@pytest.fixture(scope="module")
def telnetd():
    """inetutils telnetd started by inetutils-inetd for each connection on a
    high loopback port, running a small shell of its own instead of login."""
    inetd = shutil.which("inetutils-inetd") or "/usr/sbin/inetutils-inetd"
    telnetd = shutil.which("telnetd") or "/usr/sbin/telnetd"
    if not (os.path.exists(inetd) and os.path.exists(telnetd)):
        pytest.skip("inetutils-inetd and inetutils-telnetd are not installed")
    if os.geteuid() != 0:
        pytest.skip("telnetd needs root for its terminals")
    folder = pathlib.Path(tempfile.mkdtemp(prefix="trovane-telnetd-"))
    folder.chmod(0o755)
    shell = folder / "shell.sh"
    shell.write_text(REMOTE_SHELL)
    shell.chmod(0o755)
    port = free_port()
    conf = folder / "inetd.conf"
    conf.write_text(f"127.0.0.1:{port} stream tcp nowait root {telnetd} telnetd -h -E {shell}\n")
    proc = subprocess.Popen([inetd, "-d", "-p", str(folder / "inetd.pid"), str(conf)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_port("127.0.0.1", port, timeout=15):
            pytest.fail("inetd did not listen")
        yield port
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def echo():
    """An echo of every connection's bytes, on another port."""
    port = free_port()
    proc = start_echo("tcp", "127.0.0.1", port)
    try:
        yield port
    finally:
        proc.kill()
        proc.wait()


@pytest.fixture(scope="module")
def gateway(tmp_path_factory):
    home = tmp_path_factory.mktemp("telnet") / "home"
    home.mkdir()
    ports = {name: free_port() for name in ("open", "login", "replay", "request")}
    # Anyone may use the open service; the other one lets only users who
    # logged in through (level 1), so it asks for a login first.
    known_only = {"RightType": 0, "IncludeDefaultRights": 0,
                  "Recipient0": {"UserName": "Everyone", "MinimumSecurityLevel": 1}}
    # Anyone may connect to the third, but a request goes through only at
    # level 1 ("User: Authentication level" equals 1): nothing asks for a
    # login when the client connects.
    level_one = {"Type": "CRequestCriterion", "DataIndex": 5, "Comparison": 0, "Not": 0,
                 "DataType": 0, "nData": 1}
    request_needs_login = {"RightType": 0, "IncludeDefaultRights": 0,
                           "Recipient0": {"UserName": "Everyone", "SpecifyRequest": 1,
                                          "RequestFilter": {"Filter0": {
                                              "Criterion0": level_one}}}}
    tree = {
        "Services\\TelnetOpen": service("CTelnetService", "TelnetOpen", ports["open"]),
        "Services\\TelnetLogin": service("CTelnetService", "TelnetLogin", ports["login"],
                                         AccessRights=known_only, Prompt="gw> "),
        # On an address of its own, so that a Telnet server on port 23 of
        # that address is the client's own side of the gateway.
        "Services\\TelnetReplay": service("CTelnetService", "TelnetReplay", ports["replay"],
                                          REPLAY_ADDR),
        "Services\\TelnetRequest": service("CTelnetService", "TelnetRequest", ports["request"],
                                           AccessRights=request_needs_login),
        "UserDatabase\\tina": {"Name": "tina", "Type": "User", "AccountEnabled": 1,
                               "Password": stored_password("s3cret")},
        "UserDatabase\\nopw": {"Name": "nopw", "Type": "User", "AccountEnabled": 1,
                               "Password": ""},
    }
    g = Gateway(home, tree)
    g.ports = ports
    for name, port in ports.items():
        g.wait(REPLAY_ADDR if name == "replay" else "127.0.0.1", port)
    yield g
    g.stop()


def expect(script, timeout=60):
    """Runs an expect script; its failures exit non-zero with a message."""
    if shutil.which("expect") is None or shutil.which("telnet") is None:
        pytest.skip("expect and the telnet client are not installed")
    text = ("set timeout 10\n"
            "proc fail {what} { puts \"\\nFAILED: $what\"; catch {exec kill -9 [exp_pid]}; exit 1 }\n" + script)
    r = subprocess.run(["expect", "-c", text], capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-2000:]
    return r.stdout


# Loopback addresses for the clients whose logins fail, one each.
FAILING_SOURCES = (f"127.0.0.{n}" for n in itertools.count(20))


def at_prompt(port, prompt=PROMPT, source=None):
    c = Client(port, source=source)
    assert c.read_until(prompt) == OFFER + prompt
    return c


# ---- the telnet client ----

def test_telnet_client_reaches_telnetd_through_the_gateway(gateway, telnetd):
    expect(f"""
spawn telnet 127.0.0.1 {gateway.ports['open']}
expect -ex "Trovane>" {{}} timeout {{ fail prompt }}
send "127.0.0.1 {telnetd}\\r"
expect -ex "Connecting to host 127.0.0.1...Connected" {{}} timeout {{ fail connect }}
expect -ex "remote$ " {{}} timeout {{ fail remote-prompt }}
send "hello there\\r"
expect -ex "you said: hello there" {{}} timeout {{ fail echo }}
send "exit\\r"
expect -ex "bye" {{}} timeout {{ fail bye }}
expect -ex "Connection terminated by remote host" {{}} timeout {{ fail end }}
expect eof {{}} timeout {{ fail eof }}
""")
    assert gateway.wait_log("TelnetOpen", f"Requested:\tTelnet: 127.0.0.1:{telnetd}")
    assert gateway.wait_log("TelnetOpen", "Terminated exit code 0")


def test_telnet_client_to_an_echo_on_another_port(gateway, echo):
    expect(f"""
spawn telnet 127.0.0.1 {gateway.ports['open']}
expect -ex "Trovane>" {{}} timeout {{ fail prompt }}
send "127.0.0.1:{echo}\\r"
expect -ex "Connected" {{}} timeout {{ fail connect }}
send "ping"
expect -ex "ping" {{}} timeout {{ fail echo }}
""")


def test_login_then_prompt_then_quit(gateway):
    out = expect(f"""
spawn telnet 127.0.0.1 {gateway.ports['login']}
expect -ex "Login: " {{}} timeout {{ fail login }}
send "tina\\r"
expect -ex "Password: " {{}} timeout {{ fail password }}
send "s3cret\\r"
expect -ex "******" {{}} timeout {{ fail stars }}
expect -ex "gw> " {{}} timeout {{ fail prompt }}
send "quit\\r"
expect eof {{}} timeout {{ fail quit }}
""")
    # What the client's terminal showed: stars, never the password.
    assert "******" in out and "s3cret" not in out
    assert gateway.wait_log("TelnetLogin", "Requested:\tTelnet: quit")
    assert gateway.wait_log("TelnetLogin", "\ttina\t")
    assert gateway.wait_log("TelnetLogin", "Terminated exit code 0"), gateway.log("TelnetLogin")[-3000:]


@pytest.mark.parametrize("user, password", [
    ("tina", "wrong"),
    ("tina", "S3CRET"),
    ("nobody-here", "x"),
    # The built-in accounts as installed have no password: they prove
    # nothing about who types.
    ("Guest", ""),
    ("Administrator", ""),
])
def test_a_failed_login_is_refused_and_logged(gateway, user, password):
    # Each from an address of its own: five failures from one address in a
    # minute lock it out, which the tests that follow would meet.
    c = Client(gateway.ports["login"], source=next(FAILING_SOURCES))
    assert c.read_until(b"Login: ") == OFFER + b"Login: "
    c.send(user.encode() + b"\r\n")
    c.read_until(b"Password: ")
    c.send(password.encode() + b"\r\n")
    assert c.read_to_close().endswith(b"Access Denied\r\n")
    c.close()
    assert gateway.wait_log("TelnetLogin", f"Failed authorisation:\tuser {user} failed login")


def test_a_request_that_needs_a_login_asks_for_it_before_connecting(gateway, echo):
    c = at_prompt(gateway.ports["request"])
    c.send(f"127.0.0.1:{echo}\r\n".encode())
    asked = c.read_until(b"Login: ")
    assert b"Connecting" not in asked, asked
    c.send(b"tina\r\n")
    c.read_until(b"Password: ")
    c.send(b"s3cret\r\n")
    # Once logged in, the request that waited goes through.
    assert c.read_until(b"Connected\r\n").endswith(
        b"Connecting to host 127.0.0.1...Connected\r\n")
    c.send(b"ping")
    assert c.read_until(b"ping") == b"ping"
    c.close()
    assert gateway.wait_log("TelnetRequest", "\ttina\t")
    # The login raised the client machine: the tests that follow need it
    # gone, which it is once its last session has ended.
    assert gateway.wait_log("TelnetRequest", "Terminated exit code 0")


@pytest.mark.parametrize("user, password", [("tina", "wrong"), ("Guest", "")])
def test_a_request_that_needs_a_login_never_connects_without_one(gateway, echo, user, password):
    c = at_prompt(gateway.ports["request"], source=next(FAILING_SOURCES))
    c.send(f"127.0.0.1:{echo}\r\n".encode())
    c.read_until(b"Login: ")
    c.send(user.encode() + b"\r\n")
    c.read_until(b"Password: ")
    c.send(password.encode() + b"\r\n")
    rest = c.read_to_close()
    assert rest.endswith(b"Access Denied\r\n") and b"Connect" not in rest, rest
    c.close()
    assert gateway.wait_log("TelnetRequest", f"user {user} failed login")


def test_a_user_of_its_own_may_have_an_empty_password(gateway):
    c = Client(gateway.ports["login"])
    c.read_until(b"Login: ")
    c.send(b"nopw\r\n\r\n")
    assert c.read_until(b"gw> ").endswith(b"Password: \r\ngw> ")
    c.close()


# ---- the exact bytes ----

def test_option_replies_follow_the_rules_that_keep_peers_from_looping(gateway):
    c = at_prompt(gateway.ports["open"])
    # DO ECHO and WILL SGA confirm the offer: no answer. An unknown WILL is
    # answered DONT, an unknown DO WONT, a WONT of an unknown option not at
    # all, and each refusal is said once.
    c.send(cmd(DO, ECHO) + cmd(WILL, SGA) + cmd(DO, SGA) + cmd(WILL, TTYPE) + cmd(DO, TTYPE) +
           cmd(WONT, NAWS) + cmd(WILL, TTYPE) + cmd(WILL, ECHO) + b"\n")
    assert c.read_until(PROMPT) == cmd(DONT, TTYPE) + cmd(WONT, TTYPE) + cmd(DONT, ECHO) + \
        b"\r\n" + PROMPT
    # The client refuses the echo: acknowledged once, and nothing typed is
    # echoed any more.
    c.send(cmd(DONT, ECHO) + cmd(DONT, ECHO) + b"ab\n")
    assert c.read_until(b"...") == cmd(WONT, ECHO) + b"Connecting to host ab..."
    c.close()


@pytest.mark.parametrize("erase", [8, 127])
def test_backspace_and_delete_erase_the_last_character(gateway, echo, erase):
    c = at_prompt(gateway.ports["open"])
    c.send(bytes([erase]) + b"127.0.0.1:9" + bytes([erase]) + f"{echo}\r\n".encode())
    typed = c.read_until(b"Connected\r\n")
    # Nothing to erase at first: nothing sent; then the 9 goes.
    assert typed == f"127.0.0.1:9\b \b{echo}\r\nConnecting to host 127.0.0.1...Connected\r\n" \
        .encode()
    # Relayed to a server on a port other than 23, CR NUL becomes CR LF.
    c.send(b"line\r\x00")
    assert c.read_until(b"line\r\n") == b"line\r\n"
    c.close()


def test_a_host_on_port_23_by_default_and_bad_ports_are_refused(gateway):
    c = at_prompt(gateway.ports["open"])
    for line, answer in ((b"host:0\r\n", b"Bad host or port number\r\n"),
                         (b"host:99999\r\n", b"Bad host or port number\r\n"),
                         (b"a:b c\r\n", b"Bad host or port number\r\n")):
        c.send(line)
        assert c.read_until(PROMPT).endswith(answer + PROMPT)
    c.send(b"no-such-host.invalid\r\n")
    failed = c.read_until(b"failed\r\n")
    assert b"Connecting to host no-such-host.invalid..." in failed
    # The session stays at the prompt: another line may follow.
    c.send(b"exit\r\n")
    c.read_to_close()
    c.close()
    assert gateway.wait_log("TelnetOpen", "Requested:\tTelnet: no-such-host.invalid\n")
    assert gateway.wait_log("TelnetOpen", "Caught socket exception in "
                                          "CTelnetSession::ProcessConnectRequest()")


def test_an_overlong_line_ends_the_session_with_an_error(gateway):
    c = at_prompt(gateway.ports["open"])
    c.send(b"h" * 9000)
    assert c.read_to_close().endswith(b"\r\nLine too long\r\n")
    c.close()
    assert gateway.wait_log("TelnetOpen", "Client line longer than 8192 bytes - terminating")


def test_a_connection_to_the_proxy_itself_is_refused(gateway):
    c = at_prompt(gateway.ports["open"])
    port = gateway.ports["open"]
    c.send(f"127.0.0.1:{port}\r\n127.0.0.1:{port}\r\n".encode())
    assert c.read_to_close().endswith(b"Access Denied\r\n")
    c.close()
    assert gateway.wait_log("TelnetOpen", "attempted connection to this proxy itself - denied")


def test_the_clients_options_are_repeated_to_a_server_on_port_23_only(gateway, echo):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        server.bind((REPLAY_ADDR, 23))
    except OSError as e:
        server.close()
        pytest.skip(f"port 23 of {REPLAY_ADDR} cannot be had here: {e}")
    server.listen(1)
    server.settimeout(10)
    try:
        c = Client(gateway.ports["replay"], host=REPLAY_ADDR)
        c.read_until(PROMPT)
        c.send(cmd(WILL, TTYPE) + cmd(DO, ECHO) + f"{REPLAY_ADDR}\r\n".encode())
        conn, _ = server.accept()
        with conn:
            conn.settimeout(10)
            got = b""
            while len(got) < 6:
                chunk = conn.recv(64)
                assert chunk, got
                got += chunk
            # In no order of meaning; the client's own commands.
            assert sorted([got[:3], got[3:6]]) == sorted([cmd(WILL, TTYPE), cmd(DO, ECHO)])
            c.read_until(b"Connected\r\n")
            # From now on the bytes pass unchanged, CR NUL included.
            c.send(b"x\r\x00")
            assert conn.recv(64) == b"x\r\x00"
        c.close()
    finally:
        server.close()

    # To another port nothing is repeated: the echo sends back only what
    # the client sends after connecting.
    c = at_prompt(gateway.ports["open"])
    c.send(cmd(WILL, TTYPE) + f"127.0.0.1:{echo}\r\n".encode())
    c.read_until(b"Connected\r\n")
    c.send(b"after\n")
    assert c.read_until(b"after\n") == b"after\n"
    c.close()


def test_a_subnegotiation_is_skipped_whole(gateway, echo):
    c = at_prompt(gateway.ports["open"])
    c.send(bytes([IAC, 250, TTYPE, 0]) + b"VT100" + bytes([IAC, 240]) +
           f"127.0.0.1 {echo}\r\n".encode())
    assert c.read_until(b"Connected\r\n") == \
        f"127.0.0.1 {echo}\r\nConnecting to host 127.0.0.1...Connected\r\n".encode()
    c.close()


# ---- a client on the private network ----

def test_a_private_client_never_reaches_a_loopback_only_service(tmp_path):
    with private_network("trovane-telnet-test", "ttel") as netns:
        secret = Listener("127.0.0.1")
        port = free_port()
        home = tmp_path / "home"
        home.mkdir()
        g = Gateway(home, {"Services\\TelnetLan": service("CTelnetService", "TelnetLan", port,
                                                           HOST_ADDR)})
        try:
            g.wait(HOST_ADDR, port)
            for target in (f"127.0.0.1:{secret.port}", f"localhost {secret.port}"):
                c = Client(port, host=HOST_ADDR, netns=netns)
                c.read_until(PROMPT)
                c.send(target.encode() + b"\r\n")
                answer = c.read_until(b"\r\n", timeout=15)
                assert b"Connected" not in answer and b"secret" not in answer, answer
                c.close()
            assert secret.accepted == 0
            assert g.wait_log("TelnetLan", "attempted connection back to ourselves on another "
                                           "interface")
        finally:
            g.stop()
            secret.close()
