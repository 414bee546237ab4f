"""ftp:// URLs through the WWW proxy: curl and wget ask the gateway, which
speaks FTP to pyftpdlib and vsftpd on loopback; listings come back as
HTML, downloads byte for byte, and PUT uploads land on the server."""
import hashlib
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import pathlib

import pytest

from gateway_support import Gateway, clean_env, free_port, wait_port, wait_until, www_service

pyftpdlib = pytest.importorskip("pyftpdlib")
from pyftpdlib.authorizers import DummyAuthorizer  # noqa: E402
from pyftpdlib.filesystems import AbstractedFS  # noqa: E402
from pyftpdlib.handlers import FTPHandler  # noqa: E402
from pyftpdlib.ioloop import IOLoop  # noqa: E402
from pyftpdlib.servers import ThreadedFTPServer  # noqa: E402

PASSWORD = "s3cret pass"


def fill_tree(root):
    (root / "pub" / "sub dir").mkdir(parents=True)
    (root / "pub" / "my file.txt").write_text("a name with spaces\n")
    (root / "pub" / "<b>bold<b>.txt").write_text("markup in a name\n")
    (root / "pub" / "Totals.txt").write_text("not the total line\n")
    (root / "pub" / "archive.zip").write_bytes(os.urandom(150_000))
    (root / "pub" / "big.bin").write_bytes(os.urandom(3 * 1024 * 1024))


class BlankLineFS(AbstractedFS):
    """A server whose listings hold a blank line, as some servers send."""

    def format_list(self, basedir, listing, ignore_err=True):
        yield b"\r\n"
        yield from super().format_list(basedir, listing, ignore_err)


class RecordingAuthorizer(DummyAuthorizer):
    """Keeps the passwords that anonymous logins gave."""
    anonymous_passwords = []

    def validate_authentication(self, username, password, handler):
        if username == "anonymous":
            RecordingAuthorizer.anonymous_passwords.append(password)
        return super().validate_authentication(username, password, handler)


def start_pyftpdlib(root, user_home, masquerade=None, blank_lines=False, no_size=False):
    authorizer = RecordingAuthorizer()
    authorizer.add_anonymous(str(root), perm="elrw",
                             msg_login="Welcome, <friend> & guest.\r\n"
                             "The files of this server are below /pub for anyone who asks.")
    authorizer.add_user("ann", PASSWORD, str(user_home), perm="elradfmw")
    attrs = {"authorizer": authorizer}
    if masquerade:
        attrs["masquerade_address"] = masquerade
    if blank_lines:
        attrs["abstracted_fs"] = BlankLineFS
    if no_size:
        attrs["ftp_SIZE"] = lambda self, path: self.respond("550 SIZE not allowed here.")
    handler = type("Handler", (FTPHandler,), attrs)
    # Each server its own loop: two servers on the shared one would race.
    server = ThreadedFTPServer(("127.0.0.1", 0), handler, ioloop=IOLoop())
    threading.Thread(target=server.serve_forever, kwargs={"timeout": 0.2}, daemon=True).start()
    return server


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    root = tmp_path_factory.mktemp("ftp-root")
    fill_tree(root)
    (root / "incoming").mkdir()
    home = tmp_path_factory.mktemp("ftp-ann")
    (home / "docs").mkdir()
    (home / "docs" / "private.txt").write_text("ann's own file\n")
    # The passive replies name an address where nothing listens: the data
    # connection must go to the host the control connection reached.
    main = start_pyftpdlib(root, home, masquerade="127.0.0.2")
    odd = start_pyftpdlib(root, home, blank_lines=True, no_size=True)
    yield {"root": root, "home": home, "main": main.address[1], "odd": odd.address[1]}
    main.close_all()
    odd.close_all()


@pytest.fixture(scope="module")
def vsftpd(tmp_path_factory):
    if shutil.which("vsftpd") is None:
        pytest.skip("vsftpd is not installed")
    # vsftpd changes into its root as the "ftp" user: a folder of its own
    # outside pytest's private temporary tree.
    base = pathlib.Path(tempfile.mkdtemp(prefix="trovane-vsftpd-"))
    root = base / "root"
    root.mkdir()
    fill_tree(root)
    incoming = root / "incoming"
    incoming.mkdir()
    shutil.chown(incoming, "ftp", "ftp")
    for path in [base, root, *root.rglob("*")]:
        path.chmod(0o755 if path.is_dir() else 0o644)
    incoming.chmod(0o777)
    empty = base / "empty"
    empty.mkdir()
    port = free_port()
    conf = base / "vsftpd.conf"
    conf.write_text(f"""listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port={port}
background=NO
anonymous_enable=YES
no_anon_password=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_umask=022
anon_root={root}
secure_chroot_dir={empty}
pasv_enable=YES
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=NO
dirmessage_enable=NO
vsftpd_log_file={base}/vsftpd.log
""")
    proc = subprocess.Popen(["vsftpd", str(conf)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if not wait_port("127.0.0.1", port, 10):
        proc.kill()
        pytest.skip("vsftpd did not start: " + proc.stdout.read().decode(errors="replace")[-500:])
    yield {"root": root, "port": port}
    proc.terminate()
    proc.wait(timeout=10)
    shutil.rmtree(base, ignore_errors=True)


@pytest.fixture(scope="module")
def gateway(tmp_path_factory):
    home = tmp_path_factory.mktemp("gateway")
    port = free_port()
    g = Gateway(home, {"WWWFtp": www_service("WWWFtp", port)})
    g.wait("127.0.0.1", port)
    g.port = port
    yield g
    g.stop()


def curl(gateway, url, *args):
    cmd = ["curl", "-s", "-S", "--max-time", "30", "-x", f"http://127.0.0.1:{gateway.port}",
           "-D", "-", url, *args]
    return subprocess.run(cmd, capture_output=True, timeout=60, env=clean_env())


def split(response):
    head, _, body = response.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), head.decode(errors="replace"), body


def test_a_folder_is_listed_as_html_with_its_greeting_and_whole_names(gateway, servers):
    r = curl(gateway, f"ftp://127.0.0.1:{servers['main']}/pub/")
    status, head, body = split(r.stdout)
    assert status == "HTTP/1.0 200 Document Follows", r.stdout[:300] + r.stderr
    assert "Content-Type: text/html" in head
    page = body.decode()
    assert "<TITLE>Directory of /pub/</TITLE>" in page
    assert f'<BASE HREF="ftp://127.0.0.1:{servers["main"]}/pub/">' in page
    assert page.index("Parent directory") < page.index("<B>sub dir</B>")
    # The greeting shown above the listing, escaped.
    assert "<HR><FONT SIZE=3>Welcome, &lt;friend&gt; &amp; guest." in page
    assert "for anyone who asks.</FONT><HR>" in page
    # Names with spaces whole, markup escaped, a name holding "total" kept.
    assert 'HREF="sub%20dir/"' in page and "<B>sub dir</B>" in page
    assert 'HREF="my%20file.txt"' in page and "<B>my file.txt</B>" in page
    assert "<B>&lt;b&gt;bold&lt;b&gt;.txt</B>" in page and "<b>bold" not in page
    assert "<B>Totals.txt</B>" in page and "<B>archive.zip</B>" in page
    assert "Proxy Server by" in page
    assert gateway.wait_log("WWWFtp", "FTP Command (Thread")
    assert gateway.wait_log("WWWFtp", "connecting to 127.0.0.1")
    assert gateway.wait_log("WWWFtp", "Server closed FTP data socket")


def test_downloads_arrive_byte_for_byte_with_their_size_and_type(gateway, servers, tmp_path):
    port = servers["main"]
    for name, mime in (("archive.zip", "application/x-zip-compressed"),
                       ("my%20file.txt", "text/plain"), ("big.bin", "application/octet-stream")):
        r = curl(gateway, f"ftp://127.0.0.1:{port}/pub/{name}")
        status, head, body = split(r.stdout)
        local = servers["root"] / "pub" / name.replace("%20", " ")
        assert status == "HTTP/1.0 200 Document Follows", r.stdout[:300] + r.stderr
        assert f"Content-Type: {mime}" in head
        assert f"Content-Length: {local.stat().st_size}" in head
        assert hashlib.sha256(body).digest() == hashlib.sha256(local.read_bytes()).digest()
    out = tmp_path / "wget-archive.zip"
    w = subprocess.run(["wget", "-q", "-O", str(out), "-e", "use_proxy=yes", "-e",
                        f"ftp_proxy=http://127.0.0.1:{gateway.port}",
                        f"ftp://127.0.0.1:{port}/pub/archive.zip"],
                       capture_output=True, timeout=60, env=clean_env())
    assert w.returncode == 0, w.stderr
    assert out.read_bytes() == (servers["root"] / "pub" / "archive.zip").read_bytes()


def test_a_missing_file_gets_the_file_access_denied_page(gateway, servers):
    status, _, body = split(curl(gateway, f"ftp://127.0.0.1:{servers['main']}/pub/none.txt").stdout)
    assert status.startswith("HTTP/1.0 404") and b"File not found or access denied" in body


def test_a_named_user_logs_in_and_the_password_never_reaches_the_log(gateway, servers):
    url = f"ftp://ann:s3cret%20pass@127.0.0.1:{servers['main']}/docs/"
    status, _, body = split(curl(gateway, url).stdout)
    assert status == "HTTP/1.0 200 Document Follows"
    assert b"<B>private.txt</B>" in body
    r = curl(gateway, url + "private.txt")
    assert split(r.stdout)[2] == b"ann's own file\n"
    bad = f"ftp://ann:wrong@127.0.0.1:{servers['main']}/docs/"
    status, _, body = split(curl(gateway, bad).stdout)
    assert b"Anonymous Access Denied" in body
    assert gateway.wait_log("WWWFtp", "PASS ********")
    log = gateway.log("WWWFtp")
    assert "s3cret" not in log and "wrong" not in log and "Fenrick" not in log


def test_the_anonymous_password_is_a_setting_with_its_old_default(gateway, servers):
    from conftest import binary
    RecordingAuthorizer.anonymous_passwords.clear()
    assert split(curl(gateway, f"ftp://127.0.0.1:{servers['main']}/pub/").stdout)[0].endswith("Follows")
    assert RecordingAuthorizer.anonymous_passwords == ["Fenrick@"]
    key = r"HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane\Settings"

    def stopped_for(*change):
        # The registry tool changes a store only while no engine runs on it.
        gateway.stop()
        r = subprocess.run([binary("trovane-reg"), *change], env=gateway.env,
                           capture_output=True, text=True)
        gateway.start()
        gateway.wait("127.0.0.1", gateway.port)
        return r
    r = stopped_for("add", key, "/v", "AnonymousFTPPassword", "/d", "proxy@example.test")
    assert r.returncode == 0, r.stderr
    try:
        assert split(curl(gateway, f"ftp://127.0.0.1:{servers['main']}/pub/").stdout)[0].endswith("Follows")
        assert RecordingAuthorizer.anonymous_passwords[-1] == "proxy@example.test"
        assert "proxy@example.test" not in gateway.log("WWWFtp")
    finally:
        stopped_for("delete", key, "/v", "AnonymousFTPPassword", "/f")


def test_a_line_break_in_the_path_is_refused_before_any_command(gateway, servers):
    status, _, body = split(curl(gateway, f"ftp://127.0.0.1:{servers['main']}/pub/x%0d%0aDELE%20my%20file.txt").stdout)
    assert status.startswith("HTTP/1.0 400")
    assert (servers["root"] / "pub" / "my file.txt").exists()


def test_methods_other_than_get_and_put_are_not_implemented(gateway, servers):
    for method in ("DELETE", "POST"):
        r = curl(gateway, f"ftp://127.0.0.1:{servers['main']}/pub/my%20file.txt", "-X", method)
        status, _, body = split(r.stdout)
        assert status.startswith("HTTP/1.0 501"), (method, status)
        assert b"does not support this method" in body
    assert (servers["root"] / "pub" / "my file.txt").exists()


def test_an_upload_by_put_lands_on_the_server(gateway, servers, tmp_path):
    data = os.urandom(200_000)
    source = tmp_path / "up.bin"
    source.write_bytes(data)
    r = curl(gateway, f"ftp://127.0.0.1:{servers['main']}/incoming/up.bin", "-T", str(source),
             "-H", "Expect:")
    assert split(r.stdout)[0] == "HTTP/1.0 200 OK", r.stdout[:300] + r.stderr
    assert (servers["root"] / "incoming" / "up.bin").read_bytes() == data


def test_a_put_body_that_follows_its_header_later_still_uploads(gateway, servers):
    target = servers["root"] / "incoming" / "late.txt"
    body = b"the body came later\n"
    with socket.create_connection(("127.0.0.1", gateway.port), timeout=30) as s:
        s.sendall(f"PUT ftp://127.0.0.1:{servers['main']}/incoming/late.txt HTTP/1.0\r\n"
                  f"Content-Length: {len(body)}\r\n\r\n".encode())
        # The server has opened the file: the upload has started with no
        # byte of the body yet.
        assert wait_until(target.exists)
        s.sendall(body)
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
    assert answer.startswith(b"HTTP/1.0 200 OK")
    assert target.read_bytes() == body


def test_blank_listing_lines_are_skipped_and_an_unknown_size_sends_no_length(gateway, servers):
    port = servers["odd"]
    status, _, body = split(curl(gateway, f"ftp://127.0.0.1:{port}/pub/").stdout)
    assert status == "HTTP/1.0 200 Document Follows"
    assert b"<B>my file.txt</B>" in body and b"Proxy Server by" in body
    r = curl(gateway, f"ftp://127.0.0.1:{port}/pub/archive.zip")
    status, head, body = split(r.stdout)
    assert status == "HTTP/1.0 200 Document Follows"
    assert "Content-Length" not in head
    assert body == (servers["root"] / "pub" / "archive.zip").read_bytes()


def test_vsftpd_lists_serves_and_takes_files(gateway, vsftpd, tmp_path):
    port = vsftpd["port"]
    status, _, body = split(curl(gateway, f"ftp://127.0.0.1:{port}/pub/").stdout)
    assert status == "HTTP/1.0 200 Document Follows"
    page = body.decode()
    assert "<B>sub dir</B>" in page and 'HREF="sub%20dir/"' in page and "<B>my file.txt</B>" in page
    for name in ("archive.zip", "big.bin"):
        r = curl(gateway, f"ftp://127.0.0.1:{port}/pub/{name}")
        _, head, got = split(r.stdout)
        local = vsftpd["root"] / "pub" / name
        assert f"Content-Length: {local.stat().st_size}" in head
        assert got == local.read_bytes()
    data = os.urandom(50_000)
    source = tmp_path / "vs.bin"
    source.write_bytes(data)
    r = curl(gateway, f"ftp://127.0.0.1:{port}/incoming/vs.bin", "-T", str(source), "-H", "Expect:")
    assert split(r.stdout)[0] == "HTTP/1.0 200 OK", r.stdout[:300] + r.stderr
    assert (vsftpd["root"] / "incoming" / "vs.bin").read_bytes() == data


def test_a_put_vsftpd_refuses_with_553_gets_its_error_page_at_once(gateway, vsftpd, tmp_path):
    # "pub" belongs to root: vsftpd answers STOR with "553 Could not create file."
    source = tmp_path / "refused.bin"
    source.write_bytes(b"never stored\n")
    started = time.monotonic()
    r = curl(gateway, f"ftp://127.0.0.1:{vsftpd['port']}/pub/refused.bin", "-T", str(source),
             "-H", "Expect:")
    status, _, body = split(r.stdout)
    assert status.startswith("HTTP/1.0 404") and b"File not found or access denied" in body, \
        r.stdout[:300] + r.stderr
    assert time.monotonic() - started < 10, "answered only at the reply time-out"
    assert not (vsftpd["root"] / "pub" / "refused.bin").exists()
