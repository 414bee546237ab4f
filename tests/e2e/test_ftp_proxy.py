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
from gateway_support import APP, Gateway, clean_env, free_port, service, wait_port

ROOT = pathlib.Path(__file__).resolve().parents[2]
USER, PASSWORD = "anna", "secret"


def ftp_service(name, port, address="127.0.0.1", **values):
    return service("CFTPService", name, port, address, **values)


# ---- the servers ----

@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("ftproot")
    rnd = random.Random(24)
    (root / "blob.bin").write_bytes(bytes(rnd.getrandbits(8) for _ in range(700_000)))
    (root / "hello.txt").write_bytes(b"Hello through the gateway.\r\n")
    # More than the socket buffers between server and client hold.
    (root / "big.bin").write_bytes(os.urandom(32 * 1024 * 1024))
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

def listen_on(address="127.0.0.1"):
    s = socket.socket()
    s.bind((address, 0))
    s.listen()
    s.settimeout(10)
    return s


def host_port(address, port):
    return ",".join(address.split(".") + [str(port >> 8), str(port & 0xFF)])


@pytest.fixture(scope="module")
def upstream():
    """An upstream FTP proxy, scripted: its data port is a listener of the
    test that sends a known text to whoever connects."""
    data = listen_on()
    data.settimeout(None)  # it waits for the whole module

    def serve():
        with contextlib.suppress(OSError):
            while True:
                conn, _ = data.accept()
                conn.sendall(b"data from the upstream proxy\r\n")
                conn.close()

    threading.Thread(target=serve, daemon=True).start()
    passive = f"227 Entering Passive Mode ({host_port('127.0.0.1', data.getsockname()[1])})\r\n"
    server = ScriptedServer(replies={"PASV": passive,
                                     "RETR": "150 here it comes\r\n226 done\r\n"})
    yield server
    server.close()
    data.close()


@pytest.fixture(scope="module")
def gateway(tmp_path_factory, pyftpd, upstream):
    home = tmp_path_factory.mktemp("ftp-gateway")
    ports = {name: free_port() for name in ("main", "second", "internal", "outgoing",
                                            "upstream", "socks", "closed")}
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
        "FTP Upstream": ftp_service("FTP Upstream", ports["upstream"], ConnectMethod=1,
                                    ProxyServer="127.0.0.1", ProxyPort=upstream.port),
        # Nothing listens at the SOCKS server's address: no test gets that far.
        "FTP Socks": ftp_service("FTP Socks", ports["socks"], ConnectMethod=2,
                                 ProxyServer="127.0.0.1", ProxyPort=1),
        "FTP Closed": ftp_service("FTP Closed", ports["closed"],
                                  AccessRights={"RightType": 0, "IncludeDefaultRights": 0}),
    }
    gw = Gateway(home, services)
    gw.wait("127.0.0.1", ports["main"])
    gw.wait("127.0.0.2", ports["second"])
    for name in ("internal", "outgoing", "upstream", "socks", "closed"):
        gw.wait("127.0.0.1", ports[name])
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


def test_large_active_mode_downloads_repeated_all_arrive_whole(gateway, server, tmp_path):
    """A data relay that misses one read notification stops for good: the
    server's send then times out. Many large transfers make a lost one
    show."""
    if shutil.which("lftp") is None:
        pytest.skip("lftp is not installed")
    big = server["root"] / "stress.bin"
    if not big.exists():
        big.write_bytes(os.urandom(6 * 1024 * 1024))
        big.chmod(0o644)
    gets = "; ".join(f"get stress.bin -o {tmp_path}/stress{i}.bin" for i in range(8))
    script = (f"set ftp:passive-mode off; set net:max-retries 1; set net:timeout 15; "
              f"open -u '{server['user']}@127.0.0.1:{server['port']},{server['password']}' "
              f"-p {gateway.ports['main']} ftp://127.0.0.1; {gets}; bye")
    r = subprocess.run(["lftp", "-c", script], capture_output=True, text=True,
                       env=clean_env({"HOME": str(tmp_path)}), timeout=240)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    want = big.read_bytes()
    for i in range(8):
        assert (tmp_path / f"stress{i}.bin").read_bytes() == want, i


class SmallWindowActiveFTP(ftplib.FTP):
    """ftplib in active mode whose data connection listens on loopback with
    a small receive buffer, so that a client that stops reading soon leaves
    the gateway's relay with no room instead of the kernel taking the file."""

    def makeport(self):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        sock.bind(("127.0.0.1", 0))
        sock.listen(1)
        self.sendport(*sock.getsockname())
        sock.settimeout(self.timeout)
        return sock


def test_a_download_the_client_holds_back_leaves_the_control_connection_answering(gateway,
                                                                                pyftpd):
    """The client stops reading its download for a while and sends a
    command meanwhile, as it does to abort one: the gateway's relay has no
    room on the data connection, and the command must still be answered at
    once, not once the client reads again. The download then arrives
    whole."""
    big = (pyftpd["root"] / "big.bin").read_bytes()
    f = SmallWindowActiveFTP()
    f.connect("127.0.0.1", gateway.ports["main"], timeout=15)
    f.login(f"{pyftpd['user']}@127.0.0.1:{pyftpd['port']}", pyftpd["password"])
    f.voidcmd("TYPE I")
    data = f.transfercmd("RETR big.bin")
    # The client's pause: the buffers between server and client fill.
    time.sleep(1)
    f.sock.settimeout(5)
    f.putcmd("NOOP")
    assert f.getresp().startswith("200")
    got = bytearray()
    data.settimeout(15)
    while chunk := data.recv(1 << 16):
        got += chunk
    data.close()
    assert f.voidresp().startswith("226")
    assert len(got) == len(big) and bytes(got) == big
    f.quit()


# ---- what the gateway refuses ----

@pytest.mark.parametrize("argument", [
    "127,0,0,9,{hi},{lo}",  # another loopback address than the client's
    "10,0,0,5,4,1",         # a host of another network
    "127,0,0,1",            # too few numbers
    "127,0,0,1,300,1",      # not a byte
    "",
])
def test_port_for_another_host_or_malformed_is_a_bad_port_command(gateway, pyftpd, argument):
    victim = listen_on("127.0.0.9")
    port = victim.getsockname()[1]
    c = login(gateway, pyftpd)
    text = argument.format(hi=port >> 8, lo=port & 0xFF)
    assert c.command(f"PORT {text}") == "500 Bad Port command"
    # The session goes on, and nothing was sent upstream or connected.
    assert c.command("NOOP").startswith("200")
    victim.settimeout(0.3)
    with pytest.raises(socket.timeout):
        victim.accept()
    c.close()
    victim.close()
    if argument.startswith(("127,0,0,9", "10,")):
        assert gateway.wait_log("FTP Proxy", "possible bounce attempt - denied: PORT " + text)
    else:
        assert gateway.wait_log("FTP Proxy", "Error:\tBad Port command - user sent PORT " + text)


def test_a_bounce_through_retr_reaches_no_other_host(gateway, pyftpd):
    """The classic bounce: PORT naming a third host, then a transfer. The
    gateway refuses the PORT, so the transfer that follows has no data
    connection to make."""
    victim = listen_on("127.0.0.9")
    c = login(gateway, pyftpd)
    assert c.command("PORT " + host_port("127.0.0.9", victim.getsockname()[1])) == \
        "500 Bad Port command"
    # The server, left with its default data port, answers as it may; the
    # third host hears nothing either way.
    c.send("RETR hello.txt\r\n")
    victim.settimeout(0.5)
    with pytest.raises(socket.timeout):
        victim.accept()
    c.close()
    victim.close()


@pytest.mark.parametrize("reply", [
    "227 Entering Passive Mode (127,0,0,9,4,1)",  # another host than the server
    "227 Entering Passive Mode (10,0,0,5,4,1)",
    "227 =127,0,0,1,4,1",                          # no numbers in parentheses
])
def test_passive_reply_for_another_host_or_malformed_is_refused(gateway, scripted, reply):
    server = scripted(replies={"PASV": reply + "\r\n"})
    c = Control(gateway.ports["main"])
    c.reply()
    assert c.command(f"USER u@127.0.0.1:{server.port}").startswith("200")
    assert c.command("PASV") == "425 Bad passive mode reply from server"
    assert c.command("NOOP") == "200 OK"
    c.close()
    assert gateway.wait_log("FTP Proxy", reply[4:])


def test_data_listener_takes_its_connection_only_from_the_expected_peer(gateway, pyftpd):
    c = login(gateway, pyftpd)
    c.command("TYPE I")
    reply = c.command("PASV")
    m = re.match(r"227 Entering passive mode \((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", reply)
    assert m, reply
    address = ".".join(m.groups()[:4])
    port = int(m.group(5)) * 256 + int(m.group(6))
    assert address == "127.0.0.1"
    # Another host of the network races the client to the advertised port.
    stranger = socket.create_connection((address, port), timeout=5,
                                        source_address=("127.0.0.5", 0))
    assert stranger.recv(1) == b""
    stranger.close()
    data = socket.create_connection((address, port), timeout=5)
    c.send("RETR hello.txt\r\n")
    assert c.reply()[:3] in ("125", "150")
    got = b""
    while chunk := data.recv(65536):
        got += chunk
    assert got == b"Hello through the gateway.\r\n"
    assert c.reply().startswith("226")
    c.close()
    assert gateway.wait_log("FTP Proxy", "Data connection from 127.0.0.5 refused - only "
                                         "127.0.0.1 may connect")


def test_extended_passive_and_port_are_answered_500(gateway, pyftpd):
    c = login(gateway, pyftpd)
    assert c.command("EPSV") == "500 EPSV not supported - use PASV"
    assert c.command("EPRT |1|127.0.0.1|1025|") == "500 EPRT not supported - use PORT"
    assert c.command("PASV").startswith("227 Entering passive mode (127,0,0,1,")
    c.close()


# ---- lines one by one ----

def test_commands_sent_together_are_each_answered_in_turn(gateway, pyftpd):
    c = Control(gateway.ports["main"])
    c.reply()
    # The login and two commands in one write: what follows USER waits for
    # the server's greeting and goes upstream line by line behind it.
    c.send(f"USER {USER}@127.0.0.1:{pyftpd['port']}\r\nPASS {PASSWORD}\r\nTYPE I\r\n"
           "SIZE hello.txt\r\n")
    assert c.reply().startswith("331")
    assert c.reply().startswith("230")
    assert c.reply().startswith("200")
    assert c.reply() == "213 28"
    c.close()


def test_server_replies_sent_together_are_each_handled_in_turn(gateway, scripted):
    data = listen_on()
    dport = data.getsockname()[1]
    server = scripted(
        greeting="220-first\r\n220-second\r\n220 third\r\n",
        replies={"USER": "331-more\r\n331 password please\r\n",
                 "PASV": f"227 Entering Passive Mode ({host_port('127.0.0.1', dport)})\r\n"
                         "200 and another reply behind it\r\n"})
    c = Control(gateway.ports["main"])
    assert c.reply() == "220 Trovane Engine FTP Gateway ready"
    # The server's three-line greeting is the gateway's to answer.
    assert c.command(f"USER bob@127.0.0.1:{server.port}") == "331-more\n331 password please"
    assert server.connections[0]["lines"][0] == "USER bob"
    assert c.command("PASV").startswith("227 Entering passive mode (127,0,0,1,")
    assert c.reply() == "200 and another reply behind it"
    c.close()
    data.close()


def test_a_second_user_closes_the_first_server_connection(gateway, scripted):
    first, second = scripted(), scripted()
    c = Control(gateway.ports["main"])
    c.reply()
    assert c.command(f"USER bob@127.0.0.1:{first.port}") == "200 OK"
    assert c.command(f"USER eve@127.0.0.1:{second.port}") == "200 OK"
    assert first.connections[0]["closed"].wait(5), "the first server connection stayed open"
    assert second.connections[0]["lines"] == ["USER eve"]
    assert c.command("NOOP") == "200 OK"
    assert second.connections[0]["lines"][-1] == "NOOP"
    assert first.connections[0]["lines"] == ["USER bob"]
    c.close()


def test_an_overlong_command_line_ends_the_session_with_an_error(gateway, pyftpd):
    c = Control(gateway.ports["main"])
    c.reply()
    c.send("NOOP " + "x" * 9000)
    assert c.reply() == "500 Command line too long"
    assert c.closed()
    c.close()
    assert gateway.wait_log("FTP Proxy", "Command line from client longer than 8192 bytes")


def test_an_overlong_reply_line_ends_the_session_with_an_error(gateway, scripted):
    server = scripted(replies={"STAT": "211 " + "y" * 9000})
    c = Control(gateway.ports["main"])
    c.reply()
    c.command(f"USER bob@127.0.0.1:{server.port}")
    assert c.command("STAT") == "421 Reply line from server too long"
    assert c.closed()
    c.close()
    assert server.connections[0]["closed"].wait(5)


def test_a_server_that_cannot_be_reached_is_named_to_the_client(gateway):
    c = Control(gateway.ports["main"])
    c.reply()
    assert c.command("USER bob@nosuch.invalid") == ("421 Cannot connect to nosuch.invalid:21 - "
                                                    "Host name lookup for 'nosuch.invalid' failed")
    assert c.closed()
    c.close()


def test_a_command_before_the_login_is_answered_not_dropped(gateway):
    c = Control(gateway.ports["main"])
    c.reply()
    assert c.command("FEAT") == "530 Please login with USER user@host first"
    assert c.command("USER bob@") == \
        "500 Bad username format - format is user@host:port"
    c.close()


# ---- whom a login may reach ----

@pytest.mark.parametrize("target", ["127.0.0.1", "localhost"])
def test_a_login_cannot_reach_loopback_only_services(gateway, target):
    # A service of this computer that listens on loopback alone.
    secret = listen_on("127.0.0.1")
    c = Control(gateway.ports["second"], host="127.0.0.2")
    c.reply()
    port = secret.getsockname()[1]
    # Sent to the address the client came in on, where nothing listens.
    assert c.command(f"USER u@{target}:{port}").startswith(f"421 Cannot connect to {target}:{port}")
    assert c.closed()
    c.close()
    secret.settimeout(0.3)
    with pytest.raises(socket.timeout):
        secret.accept()
    secret.close()
    assert gateway.wait_log("FTP Second", "Failed authorisation:\tFTP login attempted connection "
                                          "back to ourselves on another interface")


def test_a_login_without_a_host_goes_to_the_configured_server_or_is_refused(gateway, pyftpd):
    c = Control(gateway.ports["internal"])
    c.reply()
    assert c.command(f"USER {USER}").startswith("331")
    assert c.command(f"PASS {PASSWORD}").startswith("230")
    c.close()
    assert gateway.wait_log("FTP Internal", f"Requested:\tFTP: {USER} at 127.0.0.1:{pyftpd['port']}")

    c = Control(gateway.ports["main"])
    c.reply()
    assert c.command(f"USER {USER}") == "500 Bad username format - format is user@host:port"
    c.close()
    assert gateway.wait_log("FTP Proxy", f"Error:\tBad Username format - user sent USER {USER}")


def test_active_data_reaches_the_client_from_the_gateway_not_the_outgoing_interface(
        gateway, pyftpd):
    c = login(gateway, pyftpd, service="outgoing")
    data = listen_on()
    c.command("TYPE I")
    assert c.command("PORT " + host_port("127.0.0.1", data.getsockname()[1])).startswith("200")
    c.send("RETR hello.txt\r\n")
    conn, peer = data.accept()
    got = b""
    while chunk := conn.recv(65536):
        got += chunk
    assert got == b"Hello through the gateway.\r\n"
    assert c.reply()[:3] in ("125", "150") and c.reply().startswith("226")
    # The server side goes out of the outgoing interface; the client side
    # does not.
    assert peer[0] != "127.0.0.3"
    conn.close()
    data.close()
    c.close()


# ---- the installed gateway ----

def test_installer_choice_makes_the_ftp_proxy_on_a_fresh_home(run_env, home, start, pyftpd):
    """What `scripts/run.sh` does on a fresh home: the installer's choices,
    then the first start, which makes the FTP proxy bound as a secure
    installation binds it (private interfaces and loopback). The port is
    moved off 21 through the installer's own "FTPProxyPort", and the other
    proxies are left out, so that the test needs no privileged port."""
    bin_dir = str(pathlib.Path(binary("trovane-reg")).parent)
    subprocess.run(["bash", str(ROOT / "scripts" / "install_setup.sh"), bin_dir], env=run_env,
                   check=True, timeout=60)
    port = free_port()
    setup = APP + "\\Setup"
    choices = [("FTPProxyPort", port)] + [(v, 0) for v in (
        "InstallWWW", "InstallPOP3", "InstallSOCKS", "InstallTelnet", "InstallRealAudio",
        "InstallVDOLive", "InstallXDMA")]
    for value, data in choices:
        r = subprocess.run([binary("trovane-reg"), "add", setup, "/v", value, "/t", "REG_DWORD",
                            "/d", str(data)], env=run_env, capture_output=True, timeout=30)
        assert r.returncode == 0, r.stderr
    waiter = start("trovane-sync", "wait-event", "TrovaneEngineReady", "30000")
    engine = start("trovane-engine")
    assert waiter.communicate(timeout=40)[0].strip() == "signalled"
    try:
        f = ftplib.FTP()
        f.connect("127.0.0.1", port, timeout=15)
        assert f.getwelcome() == "220 Trovane Engine FTP Gateway ready"
        f.login(f"{USER}@127.0.0.1:{pyftpd['port']}", PASSWORD)
        got = io.BytesIO()
        f.retrbinary("RETR hello.txt", got.write)
        assert got.getvalue() == b"Hello through the gateway.\r\n"
        f.quit()
    finally:
        engine.send_signal(2)
        _, err = engine.communicate(timeout=30)
    assert f"FTP Proxy server: Service started on interface 127.0.0.1:{port}\n" in err


# ---- connect methods and rights ----

@pytest.mark.parametrize("login, upstream_user", [
    ("bob@ftp.example.org", "USER bob@ftp.example.org"),
    ("bob@ftp.example.org:21", "USER bob@ftp.example.org"),
    ("bob@ftp.example.org:2121", "USER bob@ftp.example.org:2121"),
])
def test_an_upstream_proxy_is_given_the_server_in_the_user_name(gateway, upstream, login,
                                                                upstream_user):
    known = len(upstream.connections)
    c = Control(gateway.ports["upstream"])
    c.reply()
    assert c.command(f"USER {login}") == "200 OK"
    assert upstream.connections[known]["lines"] == [upstream_user]
    c.close()


def test_passive_data_through_an_upstream_proxy_goes_to_its_data_port(gateway, upstream):
    c = Control(gateway.ports["upstream"])
    c.reply()
    c.command("USER bob@ftp.example.org")
    m = re.match(r"227 Entering passive mode \((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)",
                 c.command("PASV"))
    assert m
    data = socket.create_connection((".".join(m.groups()[:4]),
                                     int(m.group(5)) * 256 + int(m.group(6))), timeout=10)
    c.send("RETR x\r\n")
    got = b""
    while chunk := data.recv(65536):
        got += chunk
    assert got == b"data from the upstream proxy\r\n"
    c.close()


def test_port_through_socks_is_refused_for_passive_mode(gateway):
    c = Control(gateway.ports["socks"])
    c.reply()
    assert c.command("PORT 127,0,0,1,4,1") == \
        "500 only PASV mode is supported for non-direct proxy connections"
    c.close()
    assert gateway.wait_log("FTP Socks", "User sent PORT command, but we are configured for "
                                         "connection out through a proxy")


def test_a_client_the_right_refuses_gets_the_denial_instead_of_the_greeting(gateway):
    c = Control(gateway.ports["closed"])
    assert c.reply() == "500 Trovane Engine Access Denied"
    assert c.closed()
    c.close()


def test_a_client_that_drops_its_data_connection_keeps_its_session(gateway, pyftpd):
    """A client that aborts a download closes its data connection while the
    gateway still relays: the transfer ends, the control connection goes
    on."""
    c = login(gateway, pyftpd)
    c.command("TYPE I")
    m = re.match(r"227 Entering passive mode \((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)",
                 c.command("PASV"))
    data = socket.create_connection(("127.0.0.1", int(m.group(5)) * 256 + int(m.group(6))),
                                    timeout=10)
    data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    c.send("RETR big.bin\r\n")
    assert c.reply()[:3] in ("125", "150")
    assert data.recv(1024)
    # A reset, so that the gateway's next send to it fails at once.
    data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    data.close()
    reply = c.reply()  # the server's end of the transfer, as it saw it
    assert reply[:1] in "245", reply
    assert c.command("NOOP").startswith("200")
    c.close()


def test_seven_thousand_idle_ftp_logins_leave_socks_accepting(tmp_path):
    """A hostile LAN client opens thousands of FTP control connections, says
    "USER a" on each and then nothing: the other proxies still serve. The
    gateway may open only a few hundred descriptors beyond one per
    connection, so an idle session that cost more than its socket would
    leave SOCKS without one. The one address may have every descriptor the
    clients may (ClientDescriptorShare 100), so that what each session
    costs shows rather than the address's share."""
    import resource
    clients = 7000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < clients + 300:
        pytest.skip(f"the hard limit ({hard}) does not hold {clients} connections")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ftp_port, socks_port = free_port(), free_port()
    g = Gateway(tmp_path, tree={
        "Settings": {"ClientDescriptorShare": 100},
        "Services\\FTP": ftp_service("FTP", ftp_port, LogOptions=0, SessionTimeout=600),
        "Services\\SOCKS": service("CSOCKSService", "SOCKS", socks_port, LogOptions=0)})
    idle = []
    try:
        wait_port("127.0.0.1", ftp_port)
        wait_port("127.0.0.1", socks_port)
        pid = g.proc.pid
        base = len(os.listdir(f"/proc/{pid}/fd"))
        limit = base + clients + 200
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
        started = time.monotonic()
        for _ in range(clients):
            c = socket.socket()
            c.settimeout(10)
            c.connect(("127.0.0.1", ftp_port))
            c.sendall(b"USER a\r\n")
            idle.append(c)
        assert time.monotonic() - started < 40
        # Every one of them is a session of the gateway by now: its greeting came.
        assert idle[-1].recv(1024).startswith(b"220")
        held = len(os.listdir(f"/proc/{pid}/fd")) - base
        assert held <= clients + 50, f"{held} descriptors for {clients} idle sessions"

        with socket.create_connection(("127.0.0.1", socks_port), timeout=10) as s:
            s.sendall(b"\x05\x01\x00")
            assert s.recv(2) == b"\x05\x00"
    finally:
        for c in idle:
            c.close()
        g.stop()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
