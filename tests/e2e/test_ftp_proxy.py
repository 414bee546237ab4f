"""The FTP proxy as a user meets it: a gateway configured through the
registry, FTP servers on loopback (pyftpdlib, vsftpd run by the test in the
foreground with a configuration of its own, and a scripted server for what
real servers never send), and python's ftplib, curl and lftp logging in
through the gateway as user@host:port. Transfers are compared byte for
byte; the service's log shows what the gateway decided."""
import contextlib
import ftplib
import io
import logging
import os
import pathlib
import random
import re
import shutil
import socket
import subprocess
import threading
import time
import urllib.parse

import pytest

from conftest import binary
from test_www_proxy import APP, Gateway, clean_env, free_port, wait_port

ROOT = pathlib.Path(__file__).resolve().parents[2]
USER, PASSWORD = "anna", "secret"


def ftp_service(name, port, address="127.0.0.1", **values):
    settings = {"ServiceType": "CFTPService", "Name": name, "PortNumber": port, "Enabled": 1,
                "BindingOption": 1, "SpecificBinding": address, "LogOptions": 219 | 512,
                "SessionTimeout": 20,
                "AccessRights": {"RightType": 0, "IncludeDefaultRights": 0,
                                 "Recipient0": {"UserName": "Everyone"}}}
    settings.update(values)
    return settings


# ---- the servers ----

@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("ftproot")
    rnd = random.Random(24)
    (root / "blob.bin").write_bytes(bytes(rnd.getrandbits(8) for _ in range(700_000)))
    (root / "hello.txt").write_bytes(b"Hello through the gateway.\r\n")
    (root / "up").mkdir()
    return root


@pytest.fixture(scope="module")
def pyftpd(files):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import ThreadedFTPServer

    logging.getLogger("pyftpdlib").setLevel(logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user(USER, PASSWORD, str(files), perm="elradfmwMT")
    handler = type("Handler", (FTPHandler,), {"authorizer": authorizer,
                                              "banner": "pyftpdlib ready"})
    server = ThreadedFTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"timeout": 0.2}, daemon=True)
    thread.start()
    yield {"port": server.address[1], "user": USER, "password": PASSWORD, "root": files}
    server.close_all()


@pytest.fixture(scope="module")
def vsftpd(tmp_path_factory):
    if shutil.which("vsftpd") is None:
        pytest.skip("vsftpd is not installed")
    if os.geteuid() != 0:
        pytest.skip("vsftpd needs root to run")
    folder = tmp_path_factory.mktemp("vsftpd")
    root = folder / "anon"
    (root / "up").mkdir(parents=True)
    rnd = random.Random(25)
    (root / "blob.bin").write_bytes(bytes(rnd.getrandbits(8) for _ in range(500_000)))
    root.chmod(0o755)
    (root / "blob.bin").chmod(0o644)
    shutil.chown(root / "up", "ftp")
    port = free_port()
    conf = folder / "vsftpd.conf"
    conf.write_text(f"""listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port={port}
background=NO
anonymous_enable=YES
anon_root={root}
no_anon_password=YES
write_enable=YES
anon_upload_enable=YES
anon_umask=022
local_enable=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=NO
vsftpd_log_file={folder}/vsftpd.log
secure_chroot_dir=/var/run/vsftpd/empty
""")
    proc = subprocess.Popen(["vsftpd", str(conf)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    if not wait_port("127.0.0.1", port, 10):
        proc.kill()
        pytest.skip("vsftpd did not start: " + proc.stdout.read().decode()[-500:])
    yield {"port": port, "user": "anonymous", "password": "guest", "root": root}
    proc.terminate()
    proc.wait(timeout=10)


@pytest.fixture(params=["pyftpdlib", "vsftpd"])
def server(request):
    return request.getfixturevalue("pyftpd" if request.param == "pyftpdlib" else "vsftpd")


class ScriptedServer:
    """An FTP server that greets with `greeting` and answers each command
    by the first of `replies` (command word -> text, or a function of the
    line that gives the text) that matches, else "200 OK". Keeps what each
    connection sent and whether the gateway closed it."""

    def __init__(self, greeting="220 scripted\r\n", replies=None):
        self.greeting = greeting
        self.replies = replies or {}
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        self.connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            record = {"lines": [], "closed": threading.Event(), "conn": conn}
            self.connections.append(record)
            threading.Thread(target=self._serve, args=(record,), daemon=True).start()

    def _serve(self, record):
        conn = record["conn"]
        with contextlib.suppress(OSError):
            conn.sendall(self.greeting.encode())
            buffer = b""
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                buffer += data
                while b"\n" in buffer:
                    line, buffer = buffer.split(b"\n", 1)
                    text = line.decode(errors="replace").rstrip("\r")
                    record["lines"].append(text)
                    reply = self.replies.get(text.split(" ")[0].upper(), "200 OK\r\n")
                    if callable(reply):
                        reply = reply(text)
                    conn.sendall(reply.encode())
        record["closed"].set()

    def close(self):
        self.listener.close()
        for record in self.connections:
            with contextlib.suppress(OSError):
                record["conn"].close()


@pytest.fixture
def scripted():
    servers = []

    def make(**kwargs):
        s = ScriptedServer(**kwargs)
        servers.append(s)
        return s

    yield make
    for s in servers:
        s.close()


# ---- the gateway ----

@pytest.fixture(scope="module")
def gateway(tmp_path_factory, pyftpd):
    home = tmp_path_factory.mktemp("ftp-gateway")
    ports = {name: free_port() for name in ("main", "second", "internal", "outgoing")}
    services = {
        "FTP Proxy": ftp_service("FTP Proxy", ports["main"]),
        # Reached on another loopback address than the services it must not
        # open up.
        "FTP Second": ftp_service("FTP Second", ports["second"], "127.0.0.2"),
        "FTP Internal": ftp_service("FTP Internal", ports["internal"], NonProxyRequestAction=1,
                                    NonProxyRequestHost="127.0.0.1",
                                    NonProxyRequestPort=pyftpd["port"]),
        "FTP Outgoing": ftp_service("FTP Outgoing", ports["outgoing"], InterfaceMethod=1,
                                    InterfaceType=1, InterfaceName="127.0.0.3",
                                    InterfaceIP="127.0.0.3"),
    }
    gw = Gateway(home, services)
    gw.wait("127.0.0.1", ports["main"])
    gw.wait("127.0.0.2", ports["second"])
    gw.wait("127.0.0.1", ports["internal"])
    gw.wait("127.0.0.1", ports["outgoing"])
    gw.ports = ports
    yield gw
    gw.stop()


class Control:
    """A raw control connection to the gateway, read reply by reply."""

    def __init__(self, port, host="127.0.0.1", source="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=10, source_address=(source, 0))
        self.file = self.sock.makefile("rb")

    def send(self, text):
        self.sock.sendall(text.encode() if isinstance(text, str) else text)

    def line(self):
        return self.file.readline().decode(errors="replace").rstrip("\r\n")

    def reply(self):
        """The whole of one reply, its lines joined by newlines ("" when the
        gateway closed)."""
        first = self.line()
        lines = [first]
        if re.match(r"^\d{3}-", first):
            while not re.match(rf"^{first[:3]} ", lines[-1]):
                lines.append(self.line())
                if lines[-1] == "":
                    break
        return "\n".join(lines)

    def command(self, text):
        self.send(text + "\r\n")
        return self.reply()

    def closed(self):
        with contextlib.suppress(OSError):
            return self.sock.recv(1) == b""
        return True

    def close(self):
        self.file.close()
        self.sock.close()


def login(gw, server, service="main"):
    c = Control(gw.ports[service])
    assert c.reply() == "220 Trovane Engine FTP Gateway ready"
    assert c.command(f"USER {server['user']}@127.0.0.1:{server['port']}").startswith("331")
    assert c.command(f"PASS {server['password']}").startswith("230")
    return c


def ftp_client(gw, server, passive, service="main"):
    f = ftplib.FTP()
    f.connect("127.0.0.1", gw.ports[service], timeout=15)
    f.login(f"{server['user']}@127.0.0.1:{server['port']}", server["password"])
    f.set_pasv(passive)
    return f


def traffic(gw, name, description):
    """The byte counts of the Traffic line of the last session whose
    "Requested" line reads `description` (None while it runs)."""
    text = gw.log(name)
    sessions = re.findall(rf"\t(\d{{10}})\tRequested:\t{re.escape(description)}\r?\n", text)
    assert sessions, text[-2000:]
    m = re.search(rf"\t{sessions[-1]}\tTraffic\t (\d+)\t(\d+)\t(\d+)\t(\d+)\t", text)
    return tuple(int(x) for x in m.groups()) if m else None


# ---- transfers through the gateway ----

@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_ftplib_downloads_and_uploads_byte_exact(gateway, server, passive, tmp_path):
    blob = (server["root"] / "blob.bin").read_bytes()
    payload = os.urandom(300_000)
    name = f"ftplib-{'pasv' if passive else 'port'}-{random.getrandbits(32):08x}.bin"
    f = ftp_client(gateway, server, passive)
    got = io.BytesIO()
    f.retrbinary("RETR blob.bin", got.write)
    assert got.getvalue() == blob
    f.cwd("up")
    assert f.storbinary(f"STOR {name}", io.BytesIO(payload)).startswith("226")
    f.quit()
    assert (server["root"] / "up" / name).read_bytes() == payload

    description = f"FTP: {server['user']} at 127.0.0.1:{server['port']}"
    deadline = time.monotonic() + 10
    while (counts := traffic(gateway, "FTP Proxy", description)) is None or \
            counts[0] < len(blob):
        assert time.monotonic() < deadline, "no Traffic line with the data bytes"
        time.sleep(0.05)
    # The session's traffic counts its data connections on both sides.
    sent_to_client, received_from_client, sent_to_server, received_from_server = counts
    assert sent_to_client >= len(blob) and received_from_client >= len(payload)
    assert sent_to_server >= len(payload) and received_from_server >= len(blob)


def curl_url(gw, server, path):
    user = urllib.parse.quote(f"{server['user']}@127.0.0.1:{server['port']}", safe="")
    return f"ftp://{user}:{server['password']}@127.0.0.1:{gw.ports['main']}/{path}"


@pytest.mark.parametrize("active", [False, True], ids=["passive", "active"])
def test_curl_downloads_and_uploads_through_the_gateway(gateway, server, active, tmp_path):
    mode = ["--ftp-port", "127.0.0.1"] if active else []
    out = tmp_path / "blob.bin"
    r = subprocess.run(["curl", "-sS", "-v", "--max-time", "30", *mode, "-o", str(out),
                        curl_url(gateway, server, "blob.bin")],
                       capture_output=True, text=True, env=clean_env(), timeout=60)
    assert r.returncode == 0, r.stderr[-3000:]
    assert out.read_bytes() == (server["root"] / "blob.bin").read_bytes()
    # curl asks for the extended forms first and falls back on the "500".
    extended = "EPRT" if active else "EPSV"
    assert f"> {extended}" in r.stderr and ("> PORT" if active else "> PASV") in r.stderr

    upload = tmp_path / "up.bin"
    upload.write_bytes(os.urandom(200_000))
    name = f"curl-{random.getrandbits(32):08x}.bin"
    r = subprocess.run(["curl", "-sS", "--max-time", "30", *mode, "-T", str(upload),
                        curl_url(gateway, server, f"up/{name}")],
                       capture_output=True, text=True, env=clean_env(), timeout=60)
    assert r.returncode == 0, r.stderr[-3000:]
    assert (server["root"] / "up" / name).read_bytes() == upload.read_bytes()


@pytest.mark.parametrize("passive", ["on", "off"], ids=["passive", "active"])
def test_lftp_gets_and_puts_through_the_gateway(gateway, server, passive, tmp_path):
    if shutil.which("lftp") is None:
        pytest.skip("lftp is not installed")
    upload = tmp_path / "up.bin"
    upload.write_bytes(os.urandom(150_000))
    name = f"lftp-{random.getrandbits(32):08x}.bin"
    script = (f"set ftp:passive-mode {passive}; set net:max-retries 1; set net:timeout 15; "
              f"open -u '{server['user']}@127.0.0.1:{server['port']},{server['password']}' "
              f"-p {gateway.ports['main']} ftp://127.0.0.1; "
              f"get blob.bin -o {tmp_path}/blob.bin; cd up; put {upload} -o {name}; bye")
    r = subprocess.run(["lftp", "-c", script], capture_output=True, text=True,
                       env=clean_env({"HOME": str(tmp_path)}), timeout=90)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    assert (tmp_path / "blob.bin").read_bytes() == (server["root"] / "blob.bin").read_bytes()
    assert (server["root"] / "up" / name).read_bytes() == upload.read_bytes()
