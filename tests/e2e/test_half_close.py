"""Clients that half-close, through every relay of the gateway: a client
that has sent all it will shuts its sending side and still reads the
answer (`nc -N`, socat at the end of its input, a PySocks socket after
shutdown(SHUT_WR)), and a server that answers only once its input has
ended (`wc -c`) still gets to answer. One gateway with SOCKS, WWW (CONNECT),
TCP mapping, Telnet, POP3, FTP, RealAudio and VDOLive services on loopback;
an HTTP origin, echoes, socat `wc -c` servers and pyftpdlib behind
them; every answer is compared byte for byte."""
import contextlib
import hashlib
import http.server
import logging
import os
import shutil
import socket
import struct
import pathlib
import subprocess
import sys
import threading
import time

import pytest

from gateway_support import Gateway, clean_env, free_port, recv_exact, service, start_echo, wait_port

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "streaming"))
from streaming_peers import RA, VDO, wait_until  # noqa: E402

PAGE = b"The page, whole, after the client had finished sending.\n" * 40
GET = b"GET /page.txt HTTP/1.0\r\nHost: origin\r\n\r\n"
TELNET_PROMPT = b"Trovane>"


def need(tool):
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed")


# ---- the servers ----

class Page(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)


@contextlib.contextmanager
def socat_server(command):
    """socat serving each connection on a loopback port with `command`
    (a socat address); it waits up to 30 s for the answer's end once the
    input has ended, instead of its default half second."""
    need("socat")
    port = free_port()
    listen = f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork"
    proc = subprocess.Popen(["socat", "-t", "30", listen, command], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        assert wait_port("127.0.0.1", port, 10), "socat did not listen"
        yield port
    finally:
        proc.kill()
        proc.wait()


@contextlib.contextmanager
def echo_server(greeting=""):
    """An echo on a loopback port (after `greeting`, when given)."""
    port = free_port()
    proc = start_echo("tcp", "127.0.0.1", port, greeting=greeting)
    try:
        yield port
    finally:
        proc.kill()
        proc.wait()


# A POP3 server that greets, then counts the lines it got once they have
# ended.
COUNTING_POP3 = """#!/bin/sh
printf '+OK counting\\r\\n'
exec wc -l
"""


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    scripts = tmp_path_factory.mktemp("pop3")
    pop3 = scripts / "counting-pop3"
    pop3.write_text(COUNTING_POP3)
    pop3.chmod(0o755)
    origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    with contextlib.ExitStack() as stack:
        ports = {
            "origin": origin.server_address[1],
            # Echoes that hold what the relay has not taken yet: an echo that
            # stops reading while a write of its is blocked (socat's) stalls a
            # 10 MiB transfer by itself, whatever the relay between does.
            "echo": stack.enter_context(echo_server()),
            "wc": stack.enter_context(socat_server("EXEC:wc -c")),
            "pop3": stack.enter_context(socat_server(f"EXEC:{pop3}")),
            "pop3_echo": stack.enter_context(echo_server("+OK echoing\r\n")),
        }
        yield ports
    origin.shutdown()
    origin.server_close()


@pytest.fixture(scope="module")
def ftpd(tmp_path_factory):
    pytest.importorskip("pyftpdlib")
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import ThreadedFTPServer

    logging.getLogger("pyftpdlib").setLevel(logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(str(tmp_path_factory.mktemp("ftp-root")))
    handler = type("Handler", (FTPHandler,), {"authorizer": authorizer})
    server = ThreadedFTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, kwargs={"timeout": 0.2}, daemon=True).start()
    yield server.address[1]
    server.close_all()


@pytest.fixture(scope="module")
def gateway(tmp_path_factory, servers):
    home = tmp_path_factory.mktemp("half-close")
    names = {"socks": "CSOCKSService", "www": "CWWWService", "telnet": "CTelnetService",
             "pop3": "CPOP3Service", "ftp": "CFTPService", "realaudio": "CRealAudioService",
             "vdolive": "CVDOLiveService"}
    ports = {name: free_port() for name in [*names, "map_origin", "map_echo", "map_wc"]}
    services = {name: service(class_name, name, ports[name]) for name, class_name in names.items()}
    for name, target in (("map_origin", "origin"), ("map_echo", "echo"), ("map_wc", "wc")):
        services[name] = service("CTCPMappingService", name, ports[name],
                                 Mappings={"AllowDefault": 1, "Host": "127.0.0.1",
                                           "Port": servers[target]})
    g = Gateway(home, services)
    for port in ports.values():
        g.wait("127.0.0.1", port)
    g.ports = ports
    yield g
    g.stop()


# ---- the clients ----

def nc(args, data, timeout=20):
    """netcat with -N: it shuts its sending side at the end of `data` and
    prints everything it reads until the other end closes."""
    need("nc")
    r = subprocess.run(["nc", "-N", *args], input=data, capture_output=True, timeout=timeout,
                       env=clean_env())
    return r.stdout


def read_to_end(s, timeout=20):
    s.settimeout(timeout)
    got = bytearray()
    while chunk := s.recv(65536):
        got += chunk
    return bytes(got)


def read_until(s, marker, timeout=10):
    s.settimeout(timeout)
    got = b""
    while marker not in got:
        chunk = s.recv(4096)
        assert chunk, got
        got += chunk
    return got


# ---- nc -N: a request, the end of the client's input, then the answer ----

@pytest.mark.parametrize("via", ["socks4", "socks5", "connect", "mapping"])
def test_nc_half_closes_after_its_request_and_still_gets_the_whole_page(gateway, servers, via):
    origin = str(servers["origin"])
    if via == "mapping":
        args = ["127.0.0.1", str(gateway.ports["map_origin"])]
    else:
        proxy = {"socks4": ["-X", "4", "-x", f"127.0.0.1:{gateway.ports['socks']}"],
                 "socks5": ["-X", "5", "-x", f"127.0.0.1:{gateway.ports['socks']}"],
                 "connect": ["-X", "connect", "-x", f"127.0.0.1:{gateway.ports['www']}"]}[via]
        args = [*proxy, "127.0.0.1", origin]
    answer = nc(args, GET)
    assert answer.startswith(b"HTTP/1.0 200"), answer[:200]
    assert answer.endswith(b"\r\n\r\n" + PAGE)


# ---- socat: 10 MiB through an echo, ending in a half-close ----

def ten_mib_client(via, gateway, echo):
    """The client of the 10 MiB echo: socat, or for SOCKS 5 (which socat
    does not speak) netcat -N. Each ends its sending at the end of its
    input and reads to the echo's end."""
    if via == "socks5":
        need("nc")
        return ["nc", "-N", "-X", "5", "-x", f"127.0.0.1:{gateway.ports['socks']}", "127.0.0.1",
                str(echo)]
    need("socat")
    target = {"socks4": f"SOCKS4:127.0.0.1:127.0.0.1:{echo},socksport={gateway.ports['socks']}",
              "connect": f"PROXY:127.0.0.1:127.0.0.1:{echo},proxyport={gateway.ports['www']}",
              "mapping": f"TCP:127.0.0.1:{gateway.ports['map_echo']}"}[via]
    # -t 30: socat waits for the echo's end after its own input ended.
    return ["socat", "-t", "30", "-", target]


# Proxies with a front end of their own: a client sends what gets it past
# the front end to the server on the `target` port ahead of its data. Each
# entry gives the proxy's port, what goes before the data, how much of an
# echo's answer comes before the data's echo and what the proxy adds after
# the echo's end.

def telnet_front(gateway, target):
    # The front end's own output ends with "Connected\r\n".
    return gateway.ports["telnet"], f"127.0.0.1 {target}\r\n".encode(), \
        lambda back: back.index(b"Connected\r\n") + 11, \
        b"Connection terminated by remote host\r\n"


def pop3_front(gateway, target):
    # The gateway's greeting, then the echo of the login it sent upstream,
    # which is the answer to the client's own.
    head = b"+OK Trovane Engine POP3 Gateway ready\r\nUSER box\r\n"
    return gateway.ports["pop3"], f"USER box#127.0.0.1:{target}\r\n".encode(), \
        lambda back: len(head) if back.startswith(head) else -1, b""


def realaudio_front(tcp_delivery):
    def front(gateway, target):
        lead = RA.hello() + RA.server("127.0.0.1") + RA.port(target)
        if tcp_delivery:
            lead += RA.tcp_mode(True)
        lead += RA.control(RA.CONNECT)
        head = b"\x02\x00\x01\x01\x00\x0e\x06\x00Connected OK"
        if not tcp_delivery:
            # The player's preamble and the end of its stream messages come
            # back as the server's preamble; the echo of the first ten bytes
            # after them is the server's message, then all is relayed as it is.
            lead += RA.CLIENT_PREAMBLE + RA.stream(0, b"")
            head += RA.CLIENT_PREAMBLE + RA.stream(0, b"")
        return gateway.ports["realaudio"], lead, \
            lambda back: len(head) if back.startswith(head) else -1, b""
    return front


def vdolive_front(gateway, target):
    # The UDP port and the stream's start come back from the echo with the
    # gateway's UDP port in them.
    messages = VDO.port_request("clip.vdo", free_port()) + VDO.stream_start(free_port())
    return gateway.ports["vdolive"], \
        VDO.proxy_request("127.0.0.1", target, "clip.vdo") + messages, \
        lambda back: len(messages), b""


FRONT_ENDS = {"telnet": telnet_front, "pop3": pop3_front,
              "realaudio-tcp": realaudio_front(True), "realaudio-udp": realaudio_front(False),
              "vdolive": vdolive_front}


@pytest.mark.parametrize("via", ["socks4", "socks5", "connect", "mapping", *FRONT_ENDS])
def test_a_10_mib_echo_that_ends_in_a_half_close_comes_back_whole(gateway, servers, tmp_path,
                                                                  via):
    # Without NUL bytes: the Telnet relay makes a client's CR NUL a CR LF.
    data = os.urandom(10 * 1024 * 1024).replace(b"\0", b"\1")
    lead, head_length, tail = b"", lambda back: 0, b""
    if via in FRONT_ENDS:
        need("socat")
        # A POP3 server greets before it echoes.
        target = servers["pop3_echo" if via == "pop3" else "echo"]
        port, lead, head_length, tail = FRONT_ENDS[via](gateway, target)
        client = ["socat", "-t", "30", "-", f"TCP:127.0.0.1:{port}"]
    else:
        client = ten_mib_client(via, gateway, servers["echo"])
    sent = tmp_path / "sent.bin"
    sent.write_bytes(lead + data)
    back_file = tmp_path / "back.bin"
    with sent.open("rb") as stdin, back_file.open("wb") as stdout:
        r = subprocess.run(client, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                           timeout=60, env=clean_env())
    assert r.returncode == 0, r.stderr
    back = back_file.read_bytes()
    head = head_length(back)
    assert 0 <= head, back[:200]
    assert back.endswith(tail), back[-200:]
    echoed = back[head:len(back) - len(tail)]
    assert len(echoed) == len(data)
    assert hashlib.sha256(echoed).digest() == hashlib.sha256(data).digest()


# ---- a client that reads nothing while its server writes ----

class Flood:
    """A server that greets as a POP3 server does and then writes without
    end, keeping what it reads; the bytes it has sent so far in `sent`."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sent, self.got, self.conns = 0, b"", []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        with contextlib.suppress(OSError):
            conn, _ = self.listener.accept()
            self.conns.append(conn)
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()
            conn.sendall(b"+OK flood\r\n")
            chunk = b"flood\n" * 10000
            while True:
                conn.sendall(chunk)
                self.sent += len(chunk)

    def _read(self, conn):
        with contextlib.suppress(OSError):
            while chunk := conn.recv(65536):
                self.got += chunk

    def stalled(self, quiet=0.5, timeout=20):
        """Waits until the flood has stopped moving: every buffer on its way
        is full."""
        deadline = time.monotonic() + timeout
        last, since = -1, time.monotonic()
        while time.monotonic() < deadline:
            if self.sent != last:
                last, since = self.sent, time.monotonic()
            elif self.sent > 0 and time.monotonic() - since >= quiet:
                return True
            time.sleep(0.05)
        return False

    def close(self):
        self.listener.close()
        for conn in self.conns:
            with contextlib.suppress(OSError):
                conn.shutdown(socket.SHUT_RDWR)
                conn.close()


@pytest.mark.parametrize("via", [*FRONT_ENDS])
def test_a_client_that_reads_nothing_while_its_server_writes_still_reaches_the_server(gateway,
                                                                                     via):
    flood = Flood()
    client = socket.socket()
    try:
        # A small window, so that the flood soon has nowhere to go.
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.settimeout(10)
        port, lead, _, _ = FRONT_ENDS[via](gateway, flood.port)
        client.connect(("127.0.0.1", port))
        client.sendall(lead)
        assert flood.stalled(), "the flood never filled the way"
        # The relay holds the flood back and goes on the other way.
        client.sendall(b"still heard")
        assert wait_until(lambda: b"still heard" in flood.got), flood.got[-200:]
    finally:
        client.close()
        flood.close()


# ---- a server that answers only once its input has ended ----

@pytest.mark.parametrize("version", ["SOCKS4", "SOCKS5"])
def test_pysocks_after_shutdown_gets_the_answer_of_wc(gateway, servers, version):
    socks = pytest.importorskip("socks")
    s = socks.socksocket()
    s.set_proxy(getattr(socks, version), "127.0.0.1", gateway.ports["socks"])
    s.settimeout(20)
    s.connect(("127.0.0.1", servers["wc"]))
    s.sendall(b"x" * (1024 * 1024))
    s.shutdown(socket.SHUT_WR)
    assert read_to_end(s).strip() == b"1048576"
    s.close()


def test_wc_behind_the_telnet_proxy_answers_after_the_end_of_input(gateway, servers):
    s = socket.create_connection(("127.0.0.1", gateway.ports["telnet"]), timeout=10)
    read_until(s, TELNET_PROMPT)
    s.sendall(f"127.0.0.1 {servers['wc']}\r\n".encode())
    read_until(s, b"Connected\r\n")
    payload = os.urandom(100_000).hex().encode()
    s.sendall(payload)
    s.shutdown(socket.SHUT_WR)
    assert read_to_end(s) == \
        f"{len(payload)}\n".encode() + b"Connection terminated by remote host\r\n"
    s.close()


def test_wc_behind_a_mapping_counts_what_a_half_closing_client_sent(gateway):
    data = os.urandom(3 * 1024 * 1024)
    assert nc(["127.0.0.1", str(gateway.ports["map_wc"])], data).strip() == \
        str(len(data)).encode()


# ---- the line proxies after their logins ----

def test_pop3_lines_sent_before_the_end_are_answered_after_it(gateway, servers):
    answer = nc(["127.0.0.1", str(gateway.ports["pop3"])],
                f"USER box#127.0.0.1:{servers['pop3']}\r\nSTAT\r\nQUIT\r\n".encode())
    # The gateway's own greeting, then the server's count of the USER line
    # it was sent and the client's two others.
    assert answer == b"+OK Trovane Engine POP3 Gateway ready\r\n3\n", answer


def test_ftp_quit_and_half_close_still_get_the_servers_goodbye(gateway, ftpd):
    answer = nc(["127.0.0.1", str(gateway.ports["ftp"])],
                f"USER anonymous@127.0.0.1:{ftpd}\r\nPASS guest@\r\nQUIT\r\n".encode())
    lines = answer.decode(errors="replace").splitlines()
    assert [line[:3] for line in lines if line[:3].isdigit() and line[3:4] == " "] == \
        ["220", "331", "230", "221"], answer


# ---- SOCKS BIND ----

def test_a_bind_client_that_closed_before_the_connection_came_still_hears_it(gateway):
    client = socket.create_connection(("127.0.0.1", gateway.ports["socks"]), timeout=10)
    client.sendall(struct.pack(">BBH", 4, 2, 0) + socket.inet_aton("127.0.0.1") + b"\0" +
                   b"sent while the bind waited")
    reply = recv_exact(client, 8)
    assert reply[:2] == b"\x00\x5a", reply
    port = struct.unpack(">H", reply[2:4])[0]
    client.shutdown(socket.SHUT_WR)
    far = socket.create_connection(("127.0.0.1", port), timeout=10)
    assert recv_exact(client, 8)[:2] == b"\x00\x5a"
    assert read_to_end(far) == b"sent while the bind waited"
    far.sendall(b"heard after the end")
    far.shutdown(socket.SHUT_WR)
    assert read_to_end(client) == b"heard after the end"
    client.close()
    far.close()
