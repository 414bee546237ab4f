"""Passwords guessed in parallel, as a hostile client of the private network
would: hundreds of connections from one address at once, against the
remote-control service and against SOCKS 5. After the first few failures
the address is locked out for a while, so that only those few passwords are
ever looked at, and the right one from that address is refused with the
rest; meanwhile the administrator, at another address, logs in at once.
Clients are told apart by the loopback source address they connect from."""
import concurrent.futures
import ftplib
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import gateway_support
from conftest import binary
from gateway_support import (free_port, link_name, netns_name, recv_exact, service,
                             wait_until, www_service)
from test_pop3_proxy import Dovecot, running_dovecot

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "console"))
import trovane_console  # noqa: E402
from trovane_console import Console  # noqa: E402

PASSWORD = "s3cret"
REMOTE = "Remote Control Service"
SOCKS = "SOCKS"
FTP = "FTP"
WWW = "WWW"
POP3 = "POP3"
ADMIN = "127.0.0.1"
GUESSES = 200
# What the gateway looks at before an address is locked out.
LOCKING_FAILURES = 5
LOCKED_LINE = "Logins from {} refused for 60 seconds after 5 failed logins"


def counting_ftp_server(root, refusal_delay):
    """A pyftpdlib server that counts the passwords it is asked to check and
    answers a wrong one after `refusal_delay` seconds."""
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import ThreadedFTPServer

    class Counting(DummyAuthorizer):
        checked = 0

        def validate_authentication(self, username, password, handler):
            Counting.checked += 1
            return super().validate_authentication(username, password, handler)

    authorizer = Counting()
    authorizer.add_user("anna", "ftp-pw", root)
    handler = type("Handler", (FTPHandler,),
                   {"authorizer": authorizer, "auth_failed_timeout": refusal_delay})
    server = ThreadedFTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, kwargs={"timeout": 0.2}, daemon=True).start()
    server.counting = Counting
    return server


@pytest.fixture(scope="module")
def ftp_server(tmp_path_factory):
    root = tmp_path_factory.mktemp("ftproot")
    (root / "secret.txt").write_text("the secret file\n")  # what the WWW proxy fetches
    server = counting_ftp_server(str(root), 0)
    yield server
    server.close_all()


@pytest.fixture(scope="module")
def slow_ftp_server(tmp_path_factory):
    """One that refuses a second late, as vsftpd's delay_failed_login does."""
    root = tmp_path_factory.mktemp("slowftproot")
    (root / "secret.txt").write_text("the secret file\n")
    server = counting_ftp_server(str(root), 1)
    yield server
    server.close_all()


class CheckingDovecot(Dovecot):
    """Dovecot as the POP3 proxy's tests run it, writing every password it
    checks to its log, and without its own growing delay for an address
    that fails (every login through the gateway comes from the gateway's
    one address): the delays and refusals looked at here are the
    gateway's."""

    SETTINGS = """
auth_verbose = yes
auth_failure_delay = 0
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
"""

    def __init__(self, folder):
        super().__init__(folder, settings=self.SETTINGS)
        self.marks = 0

    def checked(self):
        """How many of anna's passwords dovecot has looked at so far. Its log
        is written by a process of its own, so a check of another mailbox's
        password, made now and waited for, marks where "so far" ends."""
        self.marks += 1
        mark = f"mark{self.marks}"
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
            lines = s.makefile("rb")
            lines.readline()
            s.sendall(f"USER {mark}\r\nPASS x\r\n".encode())
            lines.readline()
            assert lines.readline().startswith(b"-ERR")
        log = self.folder / "dovecot.log"
        assert wait_until(lambda: f"passwd-file({mark}," in log.read_text())
        return sum(1 for line in log.read_text().splitlines()
                   if "passwd-file(anna," in line and line.endswith("Password mismatch"))


@pytest.fixture(scope="module")
def pop3_server():
    yield from running_dovecot(CheckingDovecot)


@pytest.fixture(scope="module")
def gateway(tmp_path_factory):
    home = tmp_path_factory.mktemp("guessing")
    remote_port, socks_port, ftp_port = free_port(), free_port(), free_port()
    pop3_port, www_port = free_port(), free_port()
    admins = {"RightType": 0, "IncludeDefaultRights": 0,
              "Recipient0": {"UserName": "Administrators", "SpecifyUser": 1}}
    g = gateway_support.Gateway(home, {
        REMOTE: service("CRemoteControlService", REMOTE, remote_port, LogOptions=219 | 4 | 32 | 512,
                        AccessRights=admins),
        SOCKS: service("CSOCKSService", SOCKS, socks_port, UseRFC1929=1),
        FTP: service("CFTPService", FTP, ftp_port),
        POP3: service("CPOP3Service", POP3, pop3_port),
        WWW: www_service(WWW, www_port)}, start=False)
    g.tool("trovane-test-user", "Administrator", PASSWORD)
    g.tool("trovane-test-user", "alice", "opensesame")
    g.start()
    g.wait("127.0.0.1", remote_port)
    g.wait("127.0.0.1", socks_port)
    g.wait("127.0.0.1", ftp_port)
    g.wait("127.0.0.1", pop3_port)
    g.wait("127.0.0.1", www_port)
    g.remote_port, g.socks_port, g.ftp_port = remote_port, socks_port, ftp_port
    g.pop3_port, g.www_port = pop3_port, www_port
    yield g
    g.stop()


def console_login(gw, source, password):
    """The status the remote-control service answers a login with."""
    c = Console("127.0.0.1", gw.remote_port, timeout=20, source=source)
    try:
        challenge = c.read_challenge()
        c.send_response("Administrator", password, challenge)
        return c.read_status()
    finally:
        c.close()


def socks_login(gw, source, user, password):
    """The SOCKS 5 user/password status byte (0 accepted)."""
    with socket.create_connection(("127.0.0.1", gw.socks_port), timeout=20,
                                  source_address=(source, 0)) as s:
        s.sendall(b"\x05\x01\x02")
        assert recv_exact(s, 2) == b"\x05\x02"
        s.sendall(bytes([1, len(user)]) + user.encode() + bytes([len(password)]) +
                  password.encode())
        return recv_exact(s, 2)[1]


def guess_in_parallel(attempt, right_at):
    """GUESSES attempts at once, the one at `right_at` with the right
    password; returns their answers and how long the whole burst took."""
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=GUESSES) as pool:
        answers = list(pool.map(lambda i: attempt(i == right_at), range(GUESSES)))
    return answers, time.monotonic() - started


CASES = [
    # door, attacker's address, one login, the right answer, the per-guess line
    ("remote control", "127.0.0.2",
     lambda gw, source, right: console_login(gw, source, PASSWORD if right else "guess"),
     4, REMOTE, "Login of user Administrator from {} failed"),
    ("SOCKS 5", "127.0.0.3",
     lambda gw, source, right: socks_login(gw, source, "alice", "opensesame" if right else "guess"),
     0, SOCKS, "SOCKS5 login of alice refused"),
]


@pytest.mark.parametrize("door, attacker, login, accepted, log, per_guess", CASES,
                         ids=[c[0] for c in CASES])
def test_parallel_guesses_from_one_address_look_at_only_a_few_passwords(
        gateway, door, attacker, login, accepted, log, per_guess):
    before = gateway.log(log).count(per_guess.format(attacker))
    # The administrator's own logins while the burst runs, from another
    # address: none of them waits for the attacker's lock-out.
    admin_answers = []

    def attempt(right):
        if right:
            admin_answers.append(login(gateway, ADMIN, True))
        return login(gateway, attacker, right)

    answers, took = guess_in_parallel(attempt, GUESSES // 2)
    assert all(a != accepted for a in answers), f"{door}: a guess from {attacker} got in"
    assert admin_answers == [accepted], admin_answers
    assert gateway.wait_log(log, LOCKED_LINE.format(attacker))
    # Every password the gateway looked at wrote its line; the lock-out's
    # refusals wrote none. However many connections guessed, and however
    # fast, only the first few were looked at.
    looked_at = gateway.log(log).count(per_guess.format(attacker)) - before
    assert 1 <= looked_at <= LOCKING_FAILURES, (door, looked_at, took)
    assert gateway.log(log).count(LOCKED_LINE.format(attacker)) == 1
    # Locked out still: the right password from the attacker's address is
    # refused, the administrator's from his own is accepted at once.
    assert login(gateway, attacker, True) != accepted
    started = time.monotonic()
    assert login(gateway, ADMIN, True) == accepted
    assert time.monotonic() - started < 1


def ftp_login(gw, server, source, password):
    """Whether an FTP login through the gateway to `server` succeeds."""
    f = ftplib.FTP(timeout=20, source_address=(source, 0))
    try:
        f.connect("127.0.0.1", gw.ftp_port)
        try:
            f.login(f"anna@127.0.0.1:{server.address[1]}", password)
            return True
        except ftplib.error_perm:
            return False
    finally:
        f.close()


def www_ftp_login(gw, server, source, password):
    """Whether the WWW proxy fetches a file of `server` for an ftp:// URL
    that carries the user and password."""
    url = f"ftp://anna:{password}@127.0.0.1:{server.address[1]}/secret.txt"
    with socket.create_connection(("127.0.0.1", gw.www_port), timeout=20,
                                  source_address=(source, 0)) as s:
        s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return answer.split(b"\r\n")[0].split(b" ")[1:2] == [b"200"] and b"the secret" in answer


POP3_LOCKED_OUT = b"-ERR Login incorrect\r\n"


def pop3_login(gw, server, source, password):
    """Whether a POP3 user@host login through the gateway to `server`
    succeeds; a refusal of the gateway's own is checked to be the one a
    POP3 client reads as a refused password."""
    with socket.create_connection(("127.0.0.1", gw.pop3_port), timeout=20,
                                  source_address=(source, 0)) as s:
        lines = s.makefile("rb")
        assert lines.readline().startswith(b"+OK")
        s.sendall(f"USER anna#127.0.0.1:{server.port}\r\n".encode())
        assert lines.readline().startswith(b"+OK")
        s.sendall(f"PASS {password}\r\n".encode())
        answer = lines.readline()
        assert answer.startswith((b"+OK", b"-ERR")), answer
        return answer.startswith(b"+OK")


# Each proxy whose server judges the password: how a login is tried, the
# server fixture, how many passwords it has checked, its right password,
# the attacker's address.
SERVER_LOGINS = {
    FTP: (ftp_login, "ftp_server", lambda srv: srv.counting.checked, "ftp-pw", "127.0.0.4"),
    POP3: (pop3_login, "pop3_server", lambda srv: srv.checked(), "secret", "127.0.0.5"),
    WWW: (www_ftp_login, "ftp_server", lambda srv: srv.counting.checked, "ftp-pw", "127.0.0.8"),
}


@pytest.mark.parametrize("door", list(SERVER_LOGINS))
def test_passwords_guessed_through_a_proxy_stop_reaching_the_server(gateway, request, door):
    login, server_fixture, checked_by, right, attacker = SERVER_LOGINS[door]
    server = request.getfixturevalue(server_fixture)
    # The server judges the first few; then the address is locked out, and
    # its passwords, the right one too, no longer reach the server at all.
    for _ in range(LOCKING_FAILURES):
        assert not login(gateway, server, attacker, "guess")
    assert gateway.wait_log(door, LOCKED_LINE.format(attacker))
    checked = checked_by(server)
    for password in ("guess", "another", right):
        assert not login(gateway, server, attacker, password)
    assert checked_by(server) == checked
    # Another address logs in meanwhile.
    assert login(gateway, server, ADMIN, right)


@pytest.mark.parametrize("door, login, attacker", [(FTP, ftp_login, "127.0.0.7"),
                                                    (WWW, www_ftp_login, "127.0.0.9")])
def test_parallel_guesses_through_a_proxy_to_a_slow_ftp_server_reach_it_only_a_few_times(
        gateway, slow_ftp_server, door, login, attacker):
    # Every password is on its way before the server has refused any: those
    # in flight count against the address, so no more reach the server than
    # would lock it out, and the rest are refused at once.
    before = slow_ftp_server.counting.checked
    answers, took = guess_in_parallel(
        lambda right: login(gateway, slow_ftp_server, attacker, "guess"), -1)
    assert not any(answers)
    checked = slow_ftp_server.counting.checked - before
    assert 1 <= checked <= LOCKING_FAILURES, (checked, took)
    assert gateway.wait_log(door, LOCKED_LINE.format(attacker))
    assert not login(gateway, slow_ftp_server, attacker, "ftp-pw")
    assert slow_ftp_server.counting.checked - before == checked
    assert login(gateway, slow_ftp_server, ADMIN, "ftp-pw")


def test_pop3_guesses_pipelined_on_one_connection_meet_the_lock_out_one_by_one(gateway,
                                                                            pop3_server):
    # A client that sends all its guesses in one write gains nothing: each
    # password waits for the answers before it, so the ones after the
    # lock-out never reach the server, and every answer comes back in order.
    attacker = "127.0.0.6"
    guesses = 8
    checked = pop3_server.checked()
    with socket.create_connection(("127.0.0.1", gateway.pop3_port), timeout=30,
                                  source_address=(attacker, 0)) as s:
        lines = s.makefile("rb")
        assert lines.readline().startswith(b"+OK")
        s.sendall(f"USER anna#127.0.0.1:{pop3_server.port}\r\nPASS guess0\r\n".encode() +
                  b"".join(f"USER anna\r\nPASS guess{i}\r\n".encode() for i in range(1, guesses)) +
                  b"QUIT\r\n")
        answers = [lines.readline() for _ in range(2 * guesses + 1)]
    users, passwords, goodbye = answers[0:-1:2], answers[1:-1:2], answers[-1]
    assert all(a.startswith(b"+OK") for a in users), answers
    assert all(a.startswith(b"-ERR [AUTH]") for a in passwords[:LOCKING_FAILURES]), answers
    assert passwords[LOCKING_FAILURES:] == [POP3_LOCKED_OUT] * (guesses - LOCKING_FAILURES)
    assert goodbye.startswith(b"+OK"), answers
    assert pop3_server.checked() - checked == LOCKING_FAILURES
    assert gateway.wait_log(POP3, LOCKED_LINE.format(attacker))


# ---- a LAN client against remote control bound to every address ----

LAN_GATEWAY, LAN_CLIENT = "192.168.80.1", "192.168.80.2"
CONSOLE_DIR = str(pathlib.Path(__file__).resolve().parents[1] / "console")
BURST_SCRIPT = textwrap.dedent("""
    import concurrent.futures, json, socket, sys, time
    sys.path.insert(0, {console!r})
    from trovane_console import Console
    host, port, count, right_at = {host!r}, {port}, {count}, {right_at}
    for _ in range(200):
        try:
            socket.create_connection((host, port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)
    def attempt(i):
        c = Console(host, port, timeout=20)
        try:
            challenge = c.read_challenge()
            c.send_response("Administrator", {password!r} if i == right_at else "guess", challenge)
            return c.read_status()
        except OSError:
            return None
        finally:
            c.close()
    with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
        print(json.dumps(list(pool.map(attempt, range(count)))))
""")


def in_netns(ns, script):
    return subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c", script],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("ip") is None, reason="needs root and ip")
def test_a_lan_address_guessing_in_parallel_never_locks_out_the_console_on_loopback(tmp_path):
    gw_ns, lan_ns = netns_name("guessgw"), netns_name("guesslan")
    veth = link_name("gs")
    port = free_port()
    gateway = None
    subprocess.run(["ip", "netns", "add", gw_ns], check=True)
    subprocess.run(["ip", "netns", "add", lan_ns], check=True)
    try:
        for command in (["ip", "-n", gw_ns, "link", "set", "lo", "up"],
                        ["ip", "-n", lan_ns, "link", "set", "lo", "up"],
                        ["ip", "-n", gw_ns, "link", "add", f"{veth}0", "type", "veth",
                         "peer", "name", f"{veth}1", "netns", lan_ns],
                        ["ip", "-n", gw_ns, "addr", "add", f"{LAN_GATEWAY}/24", "dev", f"{veth}0"],
                        ["ip", "-n", lan_ns, "addr", "add", f"{LAN_CLIENT}/24", "dev", f"{veth}1"],
                        ["ip", "-n", gw_ns, "link", "set", f"{veth}0", "up"],
                        ["ip", "-n", lan_ns, "link", "set", f"{veth}1", "up"]):
            subprocess.run(command, check=True)

        class NamespaceGateway(gateway_support.Gateway):
            def command(self):
                return ["ip", "netns", "exec", gw_ns, binary("trovane-engine")]

        admins = {"RightType": 0, "IncludeDefaultRights": 0,
                  "Recipient0": {"UserName": "Administrators", "SpecifyUser": 1}}
        # Bound to every address, as the README offers once Administrator
        # has a password: the LAN reaches it.
        gateway = NamespaceGateway(tmp_path, {REMOTE: service(
            "CRemoteControlService", REMOTE, port, "0.0.0.0", LogOptions=219 | 4 | 32 | 512,
            BindingOption=0, AccessRights=admins)}, start=False)
        gateway.tool("trovane-test-user", "Administrator", PASSWORD)
        gateway.start()
        burst = in_netns(lan_ns, BURST_SCRIPT.format(
            console=CONSOLE_DIR, host=LAN_GATEWAY, port=port, count=GUESSES,
            right_at=GUESSES // 2, password=PASSWORD))
        # The administrator logs in on loopback while the burst runs.
        admin = in_netns(gw_ns, BURST_SCRIPT.format(
            console=CONSOLE_DIR, host="127.0.0.1", port=port, count=1, right_at=0,
            password=PASSWORD))
        admin_out, admin_err = admin.communicate(timeout=120)
        burst_out, burst_err = burst.communicate(timeout=120)
        assert admin.returncode == 0 and burst.returncode == 0, admin_err + burst_err
        assert json.loads(admin_out) == [4], admin_out
        answers = json.loads(burst_out)
        assert 4 not in answers, "a guess from the LAN got in"
        assert gateway.wait_log(REMOTE, LOCKED_LINE.format(LAN_CLIENT))
        looked_at = gateway.log(REMOTE).count(f"Login of user Administrator from {LAN_CLIENT} failed")
        assert 1 <= looked_at <= LOCKING_FAILURES, looked_at
        # Still locked out, the LAN address; the console on loopback is not.
        again = in_netns(gw_ns, BURST_SCRIPT.format(
            console=CONSOLE_DIR, host="127.0.0.1", port=port, count=1, right_at=0,
            password=PASSWORD))
        assert json.loads(again.communicate(timeout=60)[0]) == [4]
    finally:
        if gateway is not None:
            gateway.stop()
        subprocess.run(["ip", "netns", "delete", lan_ns])
        subprocess.run(["ip", "netns", "delete", gw_ns])
