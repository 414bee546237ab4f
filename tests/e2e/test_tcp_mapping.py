"""TCP port mappings as a user meets them: a gateway whose mapping services
forward a port to a web origin (curl), an FTP server (pyftpdlib and
ftplib), POP3 servers (dovecot, and a scripted one; fetched with python's
poplib) and
an SMTP server (aiosmtpd, mail sent with swaks). What the gateway thought
each connection was doing shows in the history record it leaves: the
activity classifier's kind and description."""
import hashlib
import http.server
import os
import poplib
import shutil
import socket
import subprocess
import threading
import time

import dbfread
import pytest

from gateway_support import Gateway, free_port, http_origin, service, wait_port

def mapping_service(name, port, target_port, target_host="127.0.0.1", **values):
    mappings = {"AllowDefault": 1, "Host": target_host, "Port": target_port}
    return service("CTCPMappingService", name, port, **{"Mappings": mappings, **values})


def history(home):
    path = home / "history.dbf"
    if not path.exists():
        return []
    return [dict(r) for r in dbfread.DBF(str(path), char_decode_errors="replace")]


def wait_history(home, predicate, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = [r for r in history(home) if predicate(r)]
        if found:
            return found
        time.sleep(0.1)
    pytest.fail("no such history record: " + repr(history(home)[-5:]))


# ---- the servers ----

class Collector:
    """A TCP server that keeps what each connection sent until it closed."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.received = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        got = bytearray()
        while chunk := conn.recv(65536):
            got += chunk
        conn.close()
        self.received.append(bytes(got))

    def close(self):
        self.sock.close()


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = tmp_path_factory.mktemp("site")
    (root / "hello.txt").write_text("Hello through the mapping.\n")
    (root / "big.bin").write_bytes(os.urandom(8 * 1024 * 1024))
    return root


@pytest.fixture(scope="module")
def origin(site):
    handler = lambda *a, **k: Quiet(*a, directory=str(site), **k)  # noqa: E731
    with http_origin(handler) as port:
        yield port


@pytest.fixture(scope="module")
def pyftpd(tmp_path_factory):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import ThreadedFTPServer
    import logging

    logging.getLogger("pyftpdlib").setLevel(logging.WARNING)
    root = tmp_path_factory.mktemp("ftproot")
    (root / "notes.txt").write_bytes(b"ftp through a mapping\r\n")
    authorizer = DummyAuthorizer()
    authorizer.add_user("anna", "s3cret", str(root), perm="elradfmw")
    handler = type("Handler", (FTPHandler,), {"authorizer": authorizer,
                                              "banner": "pyftpdlib ready"})
    server = ThreadedFTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, kwargs={"timeout": 0.2}, daemon=True).start()
    yield server.address[1]
    server.close_all()


MESSAGES = [b"Subject: one\r\n\r\nfirst\r\n", b"Subject: two\r\n\r\nsecond\r\n",
            b"Subject: three\r\n\r\nthird\r\n"]


@pytest.fixture(scope="module")
def pop3():
    """A scripted POP3 server with three messages for anna."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(8)

    def serve(conn):
        f = conn.makefile("rb")
        conn.sendall(b"+OK POP3 ready\r\n")
        for raw in f:
            line = raw.decode(errors="replace").strip()
            cmd, _, arg = line.partition(" ")
            cmd = cmd.upper()
            if cmd == "STAT":
                conn.sendall(b"+OK %d %d\r\n" % (len(MESSAGES), sum(map(len, MESSAGES))))
            elif cmd == "RETR":
                body = MESSAGES[int(arg) - 1]
                conn.sendall(b"+OK %d octets\r\n" % len(body) + body + b".\r\n")
            elif cmd == "QUIT":
                conn.sendall(b"+OK bye\r\n")
                break
            else:
                conn.sendall(b"+OK\r\n")
        conn.close()

    def run():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=run, daemon=True).start()
    yield sock.getsockname()[1]
    sock.close()


@pytest.fixture(scope="module")
def dovecot():
    """Dovecot's POP3 server in the foreground with a configuration of its
    own, anna's three messages in a maildir; None where it cannot run."""
    import pwd
    if shutil.which("dovecot") is None or os.geteuid() != 0:
        yield None
        return
    try:
        owner = pwd.getpwnam("dovecot")
        pwd.getpwnam("dovenull")
    except KeyError:
        yield None
        return
    # Dovecot's own users read the folder: it lies outside pytest's private
    # temporary folder.
    import pathlib
    import tempfile
    folder = pathlib.Path(tempfile.mkdtemp(prefix="trovane-dovecot-"))
    folder.chmod(0o755)
    maildir = folder / "mail" / "anna" / "Maildir"
    for sub in ("cur", "new", "tmp"):
        (maildir / sub).mkdir(parents=True)
    for i, body in enumerate(MESSAGES, 1):
        (maildir / "new" / f"{i}.msg").write_bytes(body)
    for path in [folder / "mail", *(folder / "mail").rglob("*")]:
        os.chown(path, owner.pw_uid, owner.pw_gid)
    (folder / "passwd").write_text(
        f"anna:{{PLAIN}}pw:{owner.pw_uid}:{owner.pw_gid}::{folder}/mail/anna\n")
    port = free_port()
    for sub in ("run", "state"):
        (folder / sub).mkdir()
    conf = folder / "dovecot.conf"
    conf.write_text(f"""base_dir = {folder}/run
state_dir = {folder}/state
log_path = {folder}/log
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
mail_location = maildir:~/Maildir
default_internal_user = dovecot
default_login_user = dovenull
first_valid_uid = 1
passdb {{
  driver = passwd-file
  args = {folder}/passwd
}}
userdb {{
  driver = passwd-file
  args = {folder}/passwd
}}
service pop3-login {{
  inet_listener pop3 {{
    port = {port}
  }}
}}
service anvil {{
  chroot =
}}
service stats {{
  chroot =
}}
""")
    proc = subprocess.Popen(["dovecot", "-F", "-c", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        if not wait_port("127.0.0.1", port, 10):
            proc.kill()
            yield None
            return
        yield port
        proc.terminate()
        proc.wait(timeout=10)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def smtpd():
    pytest.importorskip("aiosmtpd")
    from aiosmtpd.controller import Controller
    from aiosmtpd.handlers import Message

    class Keep(Message):
        mails = []

        def handle_message(self, message):
            Keep.mails.append(message)

    port = free_port()
    controller = Controller(Keep(), hostname="127.0.0.1", port=port)
    controller.start()
    yield port, Keep.mails
    controller.stop()


@pytest.fixture(scope="module")
def gateway(tmp_path_factory, origin, pyftpd, pop3, smtpd, dovecot):
    home = tmp_path_factory.mktemp("gateway")
    ports = {name: free_port() for name in ("web", "ftp", "pop3", "smtp", "none", "close",
                                             "dovecot")}
    closer = Collector()
    services = {
        "MapWeb": mapping_service("MapWeb", ports["web"], origin),
        "MapFTP": mapping_service("MapFTP", ports["ftp"], pyftpd),
        "MapPOP3": mapping_service("MapPOP3", ports["pop3"], pop3),
        "MapSMTP": mapping_service("MapSMTP", ports["smtp"], smtpd[0]),
        "MapNone": mapping_service("MapNone", ports["none"], origin,
                                   Mappings={"AllowDefault": 0}),
        "MapClose": mapping_service("MapClose", ports["close"], closer.port),
    }
    if dovecot is None:
        del ports["dovecot"]
    else:
        services["MapDovecot"] = mapping_service("MapDovecot", ports["dovecot"], dovecot)
    g = Gateway(home, services)
    for port in ports.values():
        g.wait("127.0.0.1", port)
    g.ports = ports
    g.closer = closer
    yield g
    g.stop()
    closer.close()


# ---- the tests ----

def test_curl_fetches_through_the_mapping_and_the_record_names_the_request(gateway, site):
    port = gateway.ports["web"]
    r = subprocess.run(["curl", "-sS", "--noproxy", "*", f"http://127.0.0.1:{port}/hello.txt"],
                       capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"Hello through the mapping.\n"
    big = subprocess.run(["curl", "-sS", "--noproxy", "*", f"http://127.0.0.1:{port}/big.bin"],
                         capture_output=True, timeout=60)
    assert hashlib.sha256(big.stdout).digest() == \
        hashlib.sha256((site / "big.bin").read_bytes()).digest()
    # curl's Host header names the mapping's own port; it is shown once.
    want = f"http://127.0.0.1:{port}/hello.txt"
    records = wait_history(gateway.home, lambda rec: rec["DESC"].strip() == want)
    assert records[0]["TYPE"] == 5
    assert gateway.wait_log("MapWeb", "Requested:\tTCPMapping: Connected to 127.0.0.1:")


def test_ftp_login_and_download_are_described_without_the_password(gateway):
    import ftplib
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", gateway.ports["ftp"], timeout=20)
    ftp.login("anna", "s3cret")
    chunks = []
    ftp.retrbinary("RETR notes.txt", chunks.append)
    assert b"".join(chunks) == b"ftp through a mapping\r\n"
    ftp.quit()
    records = wait_history(gateway.home, lambda rec: rec["DESC"].startswith("FTP account anna"))
    assert records[0]["DESC"].strip() == "FTP account anna on 127.0.0.1"
    assert records[0]["TYPE"] == 6
    assert all("s3cret" not in rec["DESC"] for rec in history(gateway.home))
    assert "s3cret" not in gateway.log("MapFTP")


def test_pop3_retrieval_is_described_with_the_message_numbers(gateway):
    box = poplib.POP3("127.0.0.1", gateway.ports["pop3"], timeout=20)
    box.user("anna")
    box.pass_("pw")
    count, _ = box.stat()
    assert count == 3
    _, lines, _ = box.retr(2)
    assert b"second" in lines
    # The last description of a session that ends with QUIT has no suffix;
    # end it without one to see the retrieval.
    box.sock.shutdown(socket.SHUT_RDWR)
    box.sock.close()
    records = wait_history(gateway.home,
                           lambda rec: rec["DESC"].startswith("Check mail account anna"))
    assert records[0]["DESC"].strip() == "Check mail account anna@127.0.0.1 [Retrieving 2/3]"
    assert records[0]["TYPE"] == 7


def test_dovecot_mail_is_fetched_through_the_mapping_and_described(gateway):
    if "dovecot" not in gateway.ports:
        pytest.skip("dovecot cannot run here")
    box = poplib.POP3("127.0.0.1", gateway.ports["dovecot"], timeout=20)
    assert box.getwelcome().startswith(b"+OK Dovecot")
    box.user("anna")
    box.pass_("pw")
    assert box.stat()[0] == 3
    _, lines, _ = box.retr(3)
    assert b"third" in lines
    box.sock.shutdown(socket.SHUT_RDWR)
    box.sock.close()
    records = wait_history(gateway.home, lambda rec: rec["DESC"].strip() ==
                           "Check mail account anna@127.0.0.1 [Retrieving 3/3]")
    assert records[0]["TYPE"] == 7


def test_swaks_mail_arrives_and_is_described_by_sender_and_recipient(gateway, smtpd):
    if shutil.which("swaks") is None:
        pytest.skip("swaks is not installed")
    _, mails = smtpd
    r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(gateway.ports["smtp"]),
                        "--from", "anna@example.org", "--to", "bob@example.org",
                        "--header", "Subject: through the mapping", "--body", "hello bob"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    deadline = time.monotonic() + 10
    while not mails and time.monotonic() < deadline:
        time.sleep(0.05)
    assert mails and mails[-1]["Subject"] == "through the mapping"
    records = wait_history(gateway.home, lambda rec: rec["DESC"].startswith("Mail from"))
    assert records[0]["DESC"].strip() == "Mail from anna@example.org to bob@example.org"
    assert records[0]["TYPE"] == 8


def test_a_mapping_without_a_target_refuses_and_says_why(gateway):
    with socket.create_connection(("127.0.0.1", gateway.ports["none"]), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        # Closed without an answer (a reset, as the request was never read).
        try:
            assert s.recv(100) == b""
        except ConnectionResetError:
            pass
    assert gateway.wait_log("MapNone", "Failed authorisation:\tNo mapping or default not "
                                       "allowed - terminating")


def test_data_sent_just_before_the_client_closes_reach_the_server(gateway):
    payload = os.urandom(200_000)
    s = socket.create_connection(("127.0.0.1", gateway.ports["close"]), timeout=10)
    s.sendall(payload)
    s.close()
    deadline = time.monotonic() + 15
    while payload not in gateway.closer.received and time.monotonic() < deadline:
        time.sleep(0.05)
    assert payload in gateway.closer.received
