"""Clients of the private network that ask the WWW proxy for a page its
cache holds, and then read nothing: each such answer keeps the cache file
open beside its client's socket, and the file is nobody's descriptor. With
the engine held to 1,024 open files, a console on 127.0.0.1 must still log
in, and the crowd may hold no more than the clients' descriptors. The same
with downloads from a server that stalls halfway: each keeps the file it
is being stored in open. Each such file counts against its client as
the session's sockets do."""
import os
import socket
import time

import pytest

from test_forged_sources import (CLIENTS, LIMIT, LimitedGateway, room_for_the_crowd)  # noqa: F401
from test_remote_control import PASSWORD, Console, remote_service
from test_www_cache import Origin, cache_reg
from gateway_support import free_port, http_origin, www_service

CROWD = [f"127.0.0.{i}" for i in range(41, 44)]
BIG = 4 << 20  # far more than the sockets' buffers hold
# What the gateway itself may open meanwhile beside the clients' (the
# registry's connections as more threads work): uncounted cache files
# would be hundreds more.
SLACK = 64


@pytest.fixture(scope="module")
def origin():
    with http_origin(Origin) as port:
        yield port


@pytest.fixture(scope="module")
def gateway(tmp_path_factory, origin):
    home = tmp_path_factory.mktemp("cache-files")
    cache_reg(home)
    ports = {"www": free_port(), "remote": free_port()}
    g = LimitedGateway(home, {
        "WWW": www_service("WWW", ports["www"], SessionTimeout=120),
        "Remote Control Service": remote_service(ports["remote"])},
        users=[("Administrator", PASSWORD)])
    g.ports = ports
    g.remote_port = ports["remote"]
    yield g
    g.stop()


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cache_files_open(pid):
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").endswith(".tkc")
        except FileNotFoundError:  # closed meanwhile
            pass
    return count


def console_login_time(gateway):
    """How long the console on 127.0.0.1 took to log in, or why it did not."""
    began = time.monotonic()
    try:
        c = Console("127.0.0.1", gateway.remote_port, timeout=5)
        c.login("Administrator", PASSWORD)  # raises unless accepted
        c.sock.close()
        return time.monotonic() - began
    except Exception as e:  # noqa: BLE001
        return repr(e)


def ask_and_never_read(source, port, url):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
    return s


def test_cached_answers_nobody_reads_leave_the_console_its_descriptors(gateway, origin):
    """Each unread answer's cache file counts against its client: the crowd
    holds no more than the clients may, and the console logs in."""
    url = f"http://127.0.0.1:{origin}/big/{BIG}"
    port, pid = gateway.ports["www"], gateway.proc.pid
    # The page is fetched once, whole, and kept.
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
        got = 0
        while chunk := s.recv(1 << 16):
            got += len(chunk)
    assert got > BIG
    time.sleep(0.5)
    hits = Origin.count(f"/big/{BIG}")
    idle = open_descriptors(pid)
    kept = []
    try:
        for source in CROWD:
            for _ in range(200):
                try:
                    kept.append(ask_and_never_read(source, port, url))
                except OSError:
                    break
        time.sleep(2)
        held = open_descriptors(pid)
        files = cache_files_open(pid)
        console = console_login_time(gateway)
        events = (gateway.home / "EventLog" / "Application.log").read_text(errors="replace")
        report = (f"{len(kept)} unread answers, {held - idle} descriptors past idle "
                  f"({held} open, {files} cache files), origin asked {Origin.count(f'/big/{BIG}') - hits} more times, "
                  f"console: {console}")
        assert isinstance(console, float) and console < 5, report
        assert "out of file descriptors" not in events, report
        assert held - idle <= CLIENTS + SLACK, report
    finally:
        for s in kept:
            s.close()


def test_stalled_downloads_being_stored_leave_the_console_its_descriptors(gateway, origin):
    """Each stalled download's cache file counts against its client, as
    above."""
    port, pid = gateway.ports["www"], gateway.proc.pid
    idle = open_descriptors(pid)
    kept = []
    try:
        for source in [f"127.0.0.{i}" for i in range(51, 59)]:
            for i in range(110):
                try:
                    kept.append(ask_and_never_read(
                        source, port, f"http://127.0.0.1:{origin}/stalled/{source}-{i}"))
                except OSError:
                    break
        time.sleep(3)
        held = open_descriptors(pid)
        files = cache_files_open(pid)
        console = console_login_time(gateway)
        report = (f"{len(kept)} stalled downloads, {held - idle} descriptors past idle "
                  f"({held} open, {files} cache files), console: {console}")
        assert isinstance(console, float) and console < 5, report
        assert held - idle <= CLIENTS + SLACK, report
    finally:
        Origin.release.set()  # the stalled answers end; the next module's stall again
        for s in kept:
            s.close()
        Origin.release.clear()
