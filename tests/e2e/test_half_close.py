"""Clients that half-close, through every relay of the gateway: a client
that has sent all it will shuts its sending side and still reads the
answer (`nc -N`, socat at the end of its input, a PySocks socket after
shutdown(SHUT_WR)), and a server that answers only once its input has
ended (`wc -c`) still gets to answer. One gateway with SOCKS, WWW (CONNECT),
TCP mapping, Telnet, POP3 and FTP services on loopback; an HTTP origin, a
socat echo, socat `wc -c` servers and pyftpdlib behind them; every answer is
compared byte for byte."""
import contextlib
import hashlib
import http.server
import logging
import os
import shutil
import socket
import struct
import subprocess
import threading

import pytest

from gateway_support import Gateway, clean_env, free_port, recv_exact, service, wait_port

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


# A POP3 server that greets, then counts the lines it got once they have
# ended.
COUNTING_POP3 = """#!/bin/sh
printf '+OK counting\\r\\n'
exec wc -l
"""


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    pop3 = tmp_path_factory.mktemp("pop3") / "counting-pop3"
    pop3.write_text(COUNTING_POP3)
    pop3.chmod(0o755)
    origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    with contextlib.ExitStack() as stack:
        ports = {
            "origin": origin.server_address[1],
            # socat's own echo stops reading while a write of its is blocked:
            # a relay that waits for room on a send would stall against it.
            "echo": stack.enter_context(socat_server("EXEC:cat")),
            "wc": stack.enter_context(socat_server("EXEC:wc -c")),
            "pop3": stack.enter_context(socat_server(f"EXEC:{pop3}")),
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
             "pop3": "CPOP3Service", "ftp": "CFTPService"}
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


@pytest.mark.parametrize("via", ["socks4", "socks5", "connect", "mapping"])
def test_a_10_mib_echo_that_ends_in_a_half_close_comes_back_whole(gateway, servers, tmp_path,
                                                                  via):
    sent = tmp_path / "sent.bin"
    sent.write_bytes(os.urandom(10 * 1024 * 1024))
    back = tmp_path / "back.bin"
    with sent.open("rb") as stdin, back.open("wb") as stdout:
        r = subprocess.run(ten_mib_client(via, gateway, servers["echo"]), stdin=stdin,
                           stdout=stdout, stderr=subprocess.PIPE, timeout=60, env=clean_env())
    assert r.returncode == 0, r.stderr
    assert back.stat().st_size == sent.stat().st_size
    assert hashlib.sha256(back.read_bytes()).digest() == \
        hashlib.sha256(sent.read_bytes()).digest()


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
