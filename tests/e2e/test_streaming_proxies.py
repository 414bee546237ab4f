"""The streaming proxies as a player meets them: one gateway for the
module with RealAudio, VDOLive and XDMA services on loopback, scripted
players and servers (tests/streaming) on other loopback addresses, and a
look at what reached each side, byte for byte, and at the service's log.
The players sit on 127.0.0.1, the servers on 127.0.0.2, and a stranger
that must never get through on 127.0.0.9."""
import pathlib
import re
import socket
import struct
import subprocess
import sys
import time

import pytest

from conftest import binary
import gateway_support
from gateway_support import APP, Gateway, free_port

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "streaming"))
from streaming_peers import (RA, VDO, XDMA, StreamServer, UDPPeer, closed,  # noqa: E402
                             recv_exact, wait_until)

PLAYER, SERVER, STRANGER = "127.0.0.1", "127.0.0.2", "127.0.0.9"


def service(kind, name, port, **values):
    return gateway_support.service(kind, name, port, log_options=219 | 512 | 4 | 32, **values)


@pytest.fixture(scope="module")
def servers():
    made = {"ra": StreamServer(SERVER), "ra_pass": StreamServer(SERVER),
            "vdo": StreamServer(SERVER), "vdo_pass": StreamServer(SERVER),
            "vdo_local": StreamServer("127.0.0.1")}
    yield made
    for s in made.values():
        s.close()


@pytest.fixture(scope="module")
def gw(tmp_path_factory, servers):
    home = tmp_path_factory.mktemp("streaming-gateway")
    ports = {name: free_port() for name in ("ra", "ra_refuse", "ra_pass", "vdo", "vdo_refuse",
                                            "vdo_pass", "xdma")}
    services = {
        "RealAudio": service("CRealAudioService", "RealAudio", ports["ra"]),
        "RealAudio Refuse": service("CRealAudioService", "RealAudio Refuse", ports["ra_refuse"],
                                    NonProxyRequestAction=0),
        "RealAudio Pass": service("CRealAudioService", "RealAudio Pass", ports["ra_pass"],
                                  NonProxyRequestAction=1, NonProxyRequestHost=SERVER,
                                  NonProxyRequestPort=servers["ra_pass"].port),
        "VDOLive": service("CVDOLiveService", "VDOLive", ports["vdo"]),
        "VDOLive Refuse": service("CVDOLiveService", "VDOLive Refuse", ports["vdo_refuse"],
                                  NonProxyRequestAction=0),
        "VDOLive Pass": service("CVDOLiveService", "VDOLive Pass", ports["vdo_pass"],
                                NonProxyRequestAction=1, NonProxyRequestHost=SERVER,
                                NonProxyRequestPort=servers["vdo_pass"].port),
        "XDMA": service("CXDMAService", "XDMA", ports["xdma"]),
    }
    g = Gateway(home, services)
    tcp = {"ra": "RealAudio", "ra_refuse": "RealAudio Refuse", "ra_pass": "RealAudio Pass",
           "vdo": "VDOLive", "vdo_refuse": "VDOLive Refuse", "vdo_pass": "VDOLive Pass"}
    for name in tcp:
        g.wait("127.0.0.1", ports[name])
    for name in tcp.values():  # each probe of the wait was a session
        assert wait_until(lambda: "Terminated exit code" in g.log(name))
    assert g.wait_log("XDMA", f"Service started on interface 127.0.0.1:{ports['xdma']}")
    g.ports = ports
    yield g
    g.stop()


def session_ids(gw, name):
    return re.findall(r"\t(\d{10})\tCreated:", gw.log(name))


class Session:
    """The service's next session: its id once its "Created" line is
    written, and its lines."""

    def __init__(self, gw, name):
        self.gw, self.name = gw, name
        # The sessions before this one (the gateway's start-up probes, the
        # previous test's) have ended and written their lines first: each
        # test waits for the end of the sessions it made, so one still open
        # here is a fault, not something to wait out (its lines would be
        # taken for this session's).
        assert wait_until(lambda: len(session_ids(gw, name)) ==
                          len(re.findall(r"\tTerminated exit code", gw.log(name))), 10), \
            gw.log(name)[-2000:]
        self.known = len(session_ids(gw, name))
        self._id = None

    @property
    def id(self):
        if self._id is None:
            assert wait_until(lambda: len(session_ids(self.gw, self.name)) > self.known), \
                self.gw.log(self.name)[-2000:]
            self._id = session_ids(self.gw, self.name)[self.known]
        return self._id

    def lines(self):
        return [line for line in self.gw.log(self.name).splitlines() if f"\t{self.id}\t" in line]

    def wait_line(self, text, timeout=10):
        ok = wait_until(lambda: any(text in line for line in self.lines()), timeout)
        assert ok, "\n".join(self.lines())
        return True

    def exit_code(self, timeout=10):
        self.wait_line("Terminated", timeout)
        m = [re.search(r"Terminated exit code (\d+)", line) for line in self.lines()]
        return int([x for x in m if x][0].group(1))


def connect(gw, service):
    return socket.create_connection(("127.0.0.1", gw.ports[service]), timeout=10,
                                    source_address=(PLAYER, 0))


def read_to_end(sock, timeout=10):
    sock.settimeout(timeout)
    got = b""
    while chunk := sock.recv(65536):
        got += chunk
    return got


def send_split(sock, data, pause=0.02):
    """`data` in pieces of one to three bytes (64 once past the first 64),
    with pauses between them, each piece a segment of its own."""
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    i = 0
    while i < len(data):
        step = 1 + i % 3 if i < 64 else 64
        sock.sendall(data[i:i + step])
        i += step
        time.sleep(pause)


# ---- RealAudio ----

def ra_control(server, tcp=False):
    messages = RA.hello() + RA.server(SERVER) + RA.port(server.port) + \
        RA.control(RA.OFFSET, struct.pack(">H", 3)) + RA.control(RA.STATUS, b"ready")
    if tcp:
        messages += RA.tcp_mode(True)
    return messages + RA.control(RA.CONNECT)


def ra_expect_connected(player):
    assert recv_exact(player, 4) == b"\x02\x00\x01\x01"  # the hello's answer
    # The status reply: length 14, 6, code 0 and "Connected OK".
    assert recv_exact(player, 16) == b"\x00\x0e\x06\x00Connected OK"


@pytest.mark.parametrize("split", [False, True], ids=["one-packet", "split"])
def test_realaudio_udp_delivery_rewrites_ports_and_relays_both_ways(gw, servers, split):
    server = servers["ra"]
    known = len(server.connections)
    session = Session(gw, "RealAudio")
    data_in, robust_in = UDPPeer(PLAYER), UDPPeer(PLAYER)
    server_udp, stranger = UDPPeer(SERVER), UDPPeer(STRANGER)
    player = connect(gw, "ra")
    send = (lambda b: send_split(player, b)) if split else player.sendall
    send(ra_control(server))
    ra_expect_connected(player)
    stream = RA.CLIENT_PREAMBLE + RA.stream(1, struct.pack(">H", data_in.port) + b"rest") + \
        RA.stream(7, struct.pack(">H", robust_in.port)) + RA.stream(3, b"x" * 508) + \
        RA.stream(0, b"")
    send(stream)
    conn = server.connection(known)
    got = server.received(conn, len(stream))
    # The preamble passes unchanged; the two ports are the gateway's own.
    assert got[:5] == RA.CLIENT_PREAMBLE
    gw_data = struct.unpack(">H", got[9:11])[0]
    gw_robust = struct.unpack(">H", got[19:21])[0]
    assert gw_data not in (0, data_in.port) and gw_robust not in (0, robust_in.port)
    assert got[11:15] == b"rest" and got[21:] == stream[21:]

    # The server accepts robust UDP: the player is told the gateway's port.
    conn["conn"].sendall(RA.SERVER_PREAMBLE + RA.server_message(server_udp.port))
    reply = recv_exact(player, 19)
    assert reply[:9] == RA.SERVER_PREAMBLE
    assert reply[9:] == RA.server_message(gw_robust)

    # A stranger's datagrams reach nobody; the server's data reach the
    # player's data port and the player's robust datagrams the server.
    stranger.send(b"forged data", ("127.0.0.1", gw_data))
    stranger.send(b"forged robust", ("127.0.0.1", gw_robust))
    server_udp.send(b"audio 1", ("127.0.0.1", gw_data))
    assert data_in.wait()
    data_in.send(b"resend 7", ("127.0.0.1", gw_robust))  # from the player's address
    assert server_udp.wait()
    assert [d for d, _ in data_in.received] == [b"audio 1"]
    assert [d for d, _ in server_udp.received] == [b"resend 7"]
    assert session.wait_line("Datagram from 127.0.0.9")

    # After the stream messages everything on TCP passes unchanged.
    player.sendall(RA.stream(1, b"\x12\x34"))
    assert server.received(conn, len(stream) + 6)[len(stream):] == RA.stream(1, b"\x12\x34")
    conn["conn"].sendall(b"server bytes")
    assert recv_exact(player, 12) == b"server bytes"
    assert any(f"Requested:\tRealPlayer: {SERVER}" in line for line in session.lines())
    # The player's last bytes and then its end reach the server; the session
    # ends once the server has closed too, with the code of the player's end.
    player.sendall(b"last player bytes")
    player.close()
    assert wait_until(lambda: conn["closed"]), conn["data"]
    assert conn["data"][len(stream) + 6:] == b"last player bytes"
    server.hang_up(conn)
    assert session.exit_code() == 1  # the player closed first
    traffic = [line for line in session.lines() if "\tTraffic\t" in line][0]
    counts = [int(x) for x in re.findall(r"\t ?(\d+)", traffic.split("Traffic")[1])[:4]]
    # The UDP datagrams are counted with the TCP bytes of their side.
    assert counts[0] >= 16 + 4 + 19 + 12 + len(b"audio 1")
    for p in (data_in, robust_in, server_udp, stranger):
        p.close()


def test_realaudio_tcp_mode_relays_everything_unchanged(gw, servers):
    server = servers["ra"]
    known = len(server.connections)
    session = Session(gw, "RealAudio")
    player = connect(gw, "ra")
    player.sendall(ra_control(server, tcp=True))
    ra_expect_connected(player)
    stream = RA.CLIENT_PREAMBLE + RA.stream(1, b"\x0f\xa0")
    player.sendall(stream)
    conn = server.connection(known)
    assert server.received(conn, len(stream)) == stream
    answer = RA.SERVER_PREAMBLE + RA.server_message(5555)
    conn["conn"].sendall(answer)
    assert recv_exact(player, len(answer)) == answer
    player.close()
    # Both ends gone: the session ends at once, before the next test's
    # session begins (which would otherwise be taken for this one).
    server.hang_up(conn)
    assert session.exit_code() == 0


def test_realaudio_tcp_mode_passes_a_half_close_on_and_relays_the_answer_after_it(gw, servers):
    server = servers["ra"]
    known = len(server.connections)
    session = Session(gw, "RealAudio")
    player = connect(gw, "ra")
    player.sendall(ra_control(server, tcp=True))
    ra_expect_connected(player)
    stream = RA.CLIENT_PREAMBLE + RA.stream(1, b"\x0f\xa0") + b"last bytes"
    player.sendall(stream)
    player.shutdown(socket.SHUT_WR)
    conn = server.connection(known)
    # The server reads the player's whole stream, then its end ...
    assert wait_until(lambda: conn["closed"]), conn["data"]
    assert conn["data"] == stream
    # ... and what it sends after that still reaches the player.
    answer = RA.SERVER_PREAMBLE + RA.server_message(5555) + b"after the end"
    conn["conn"].sendall(answer)
    conn["conn"].shutdown(socket.SHUT_WR)
    assert read_to_end(player) == answer
    player.close()
    assert session.exit_code() == 0


def test_realaudio_server_without_robust_udp_gets_its_reply_passed(gw, servers):
    server = servers["ra"]
    known = len(server.connections)
    session = Session(gw, "RealAudio")
    player = connect(gw, "ra")
    player.sendall(ra_control(server))
    ra_expect_connected(player)
    player.sendall(RA.CLIENT_PREAMBLE + RA.stream(7, b"\x10\x00"))
    conn = server.connection(known)
    server.received(conn, 11)
    conn["conn"].sendall(RA.SERVER_PREAMBLE + RA.server_message(None))
    assert recv_exact(player, 19) == RA.SERVER_PREAMBLE + RA.server_message(None)
    assert session.wait_line("Robust UDP not supported by server")
    server.hang_up(conn)
    assert read_to_end(player) == b""  # the server's end reaches the player
    player.close()
    assert session.exit_code() == 0  # the server closed first


@pytest.mark.parametrize("messages, line", [
    (RA.hello() + RA.control(RA.SERVER, b"s" * 300), "control message length 301"),
    (RA.hello() + RA.control(RA.PORT, b"\x00\x50\x00"), "length 4 for command 3"),
    (RA.hello() + RA.control(RA.TCP, b""), "length 1 for command 5"),
    (RA.hello() + b"\x00\x00", "control message length 0"),
], ids=["long-name", "port-length", "tcp-length", "empty"])
def test_realaudio_bad_control_lengths_end_the_session(gw, messages, line):
    session = Session(gw, "RealAudio")
    player = connect(gw, "ra")
    player.sendall(messages)
    assert recv_exact(player, 4) == b"\x02\x00\x01\x01"
    assert RA.read_status(player) == (2, "Bad Info Passed")
    assert closed(player)
    session.wait_line(line)
    assert session.exit_code() == 1


def test_realaudio_stream_message_longer_than_its_buffer_ends_the_session(gw, servers):
    server = servers["ra"]
    session = Session(gw, "RealAudio")
    player = connect(gw, "ra")
    player.sendall(ra_control(server))
    ra_expect_connected(player)
    player.sendall(RA.CLIENT_PREAMBLE + RA.stream(3, b"y" * 509))
    assert closed(player)
    session.wait_line("stream message 3 length 509")
    assert session.exit_code() == 1


def test_realaudio_message_cut_short_ends_the_session(gw):
    session = Session(gw, "RealAudio")
    player = connect(gw, "ra")
    player.sendall(RA.hello() + RA.server(SERVER)[:5])
    assert recv_exact(player, 4) == b"\x02\x00\x01\x01"
    player.shutdown(socket.SHUT_WR)
    session.wait_line("control message incomplete")
    assert session.exit_code() == 1
    player.close()


def test_realaudio_connect_without_a_server_is_bad_info(gw):
    session = Session(gw, "RealAudio")
    player = connect(gw, "ra")
    player.sendall(RA.hello() + RA.control(RA.CONNECT))
    assert recv_exact(player, 4) == b"\x02\x00\x01\x01"
    assert RA.read_status(player) == (2, "Bad Info Passed")
    session.wait_line("Bad protocol - no server name given or bad port number")
    assert session.exit_code() == 0


def test_realaudio_server_that_cannot_be_reached_is_told_with_its_error(gw):
    session = Session(gw, "RealAudio")
    player = connect(gw, "ra")
    player.sendall(RA.hello() + RA.server(SERVER) + RA.port(free_port()) +
                   RA.control(RA.CONNECT))
    assert recv_exact(player, 4) == b"\x02\x00\x01\x01"
    code, text = RA.read_status(player)
    assert code == 1 and text
    session.wait_line("Caught socket exception in CRealAudioSession::ReadPacket() " + text)
    assert session.exit_code() == 1


def test_realaudio_non_proxy_player_is_refused_or_passed_to_the_configured_host(gw, servers):
    session = Session(gw, "RealAudio Refuse")
    player = connect(gw, "ra_refuse")
    player.sendall(RA.CLIENT_PREAMBLE)
    assert RA.read_status(player) == (2, "Bad Info Passed")
    assert closed(player)
    session.wait_line("Non proxy request rejected")
    assert session.exit_code() == 0

    server = servers["ra_pass"]
    known = len(server.connections)
    session = Session(gw, "RealAudio Pass")
    data_in = UDPPeer(PLAYER)
    player = connect(gw, "ra_pass")
    stream = RA.CLIENT_PREAMBLE + RA.stream(1, struct.pack(">H", data_in.port))
    send_split(player, stream)
    conn = server.connection(known)
    got = server.received(conn, len(stream))
    assert got[:9] == stream[:9] and struct.unpack(">H", got[9:11])[0] != data_in.port
    server_udp = UDPPeer(SERVER)
    server_udp.send(b"audio", ("127.0.0.1", struct.unpack(">H", got[9:11])[0]))
    assert data_in.wait() and data_in.received[0][0] == b"audio"
    session.wait_line(f"Requested:\tRealPlayer: {SERVER}:{server.port}")
    player.close()
    data_in.close()
    server_udp.close()


# ---- VDOLive ----

def test_vdolive_proxy_request_port_rewriting_and_udp_relay(gw, servers):
    server = servers["vdo"]
    known = len(server.connections)
    session = Session(gw, "VDOLive")
    player_udp, server_udp, stranger = UDPPeer(PLAYER), UDPPeer(SERVER), UDPPeer(STRANGER)
    player = connect(gw, "vdo")
    request = VDO.proxy_request(SERVER, server.port, "clip.vdo")
    port_request = VDO.port_request("clip.vdo", player_udp.port)
    send_split(player, request + port_request)
    conn = server.connection(known)
    got = server.received(conn, len(port_request))
    # The proxy's own request is not passed; the port request is, with the
    # gateway's UDP port in place of the player's.
    assert got[:12] == port_request[:12]
    gw_port = VDO.port_of_request(got)
    assert gw_port not in (0, player_udp.port) and len(got) == len(port_request)
    session.wait_line(f"Requested:\tVDOLive://{SERVER}:{server.port}/clip.vdo")

    # A stranger's datagram fixes nothing; the server's first ties the
    # socket to the server and reaches the player.
    stranger.send(b"forged", ("127.0.0.1", gw_port))
    assert session.wait_line("Datagram from 127.0.0.9")
    server_udp.send(b"frame 1", ("127.0.0.1", gw_port))
    assert player_udp.wait()
    stranger.send(b"forged again", ("127.0.0.1", gw_port))
    server_udp.send(b"frame 2", ("127.0.0.1", gw_port))
    assert player_udp.wait(2)
    assert [d for d, _ in player_udp.received] == [b"frame 1", b"frame 2"]
    gateway_side = player_udp.received[0][1]
    player_udp.send(b"ack", gateway_side)
    assert server_udp.wait()
    assert server_udp.received[0][0] == b"ack"

    # "VDO Live" gets the gateway's port too, and then plain relay.
    start = VDO.stream_start(player_udp.port)
    player.sendall(start + b"plain bytes")
    got = server.received(conn, len(port_request) + len(start) + 11)[len(port_request):]
    assert got[:16] == start[:16] and struct.unpack(">I", got[16:20])[0] == gw_port
    assert got[20:] == b"plain bytes"
    # The server's last bytes and then its end reach the player; the
    # session ends once the player has closed too, with the code of the
    # server's end.
    conn["conn"].sendall(b"control answer")
    server.hang_up(conn)
    assert read_to_end(player) == b"control answer"
    player.close()
    assert session.exit_code() == 0
    for p in (player_udp, server_udp, stranger):
        p.close()


def test_vdolive_server_name_is_padded_before_the_file_name(gw, servers):
    server = servers["vdo_local"]
    session = Session(gw, "VDOLive")
    player = connect(gw, "vdo")
    # "localhost" is 9 bytes: 3 zero bytes follow it.
    player.sendall(VDO.proxy_request("localhost", server.port, "f"))
    session.wait_line(f"Requested:\tVDOLive://localhost:{server.port}/f")
    assert wait_until(lambda: len(server.connections) > 0)
    player.close()
    # Both ends gone, so that the session has ended before the next test's.
    server.hang_up(server.connection(0))
    session.wait_line("Terminated")


def test_vdolive_player_datagram_before_the_servers_ends_the_session(gw, servers):
    server = servers["vdo"]
    known = len(server.connections)
    session = Session(gw, "VDOLive")
    player_udp = UDPPeer(PLAYER)
    player = connect(gw, "vdo")
    port_request = VDO.port_request("x", player_udp.port)
    player.sendall(VDO.proxy_request(SERVER, server.port, "x") + port_request)
    conn = server.connection(known)
    gw_port = VDO.port_of_request(server.received(conn, len(port_request)))
    # The client-facing socket's own port: the player learns it from the
    # one socket of the gateway that is connected to the player's port.
    out = subprocess.run(["ss", "-Hnu", "state", "established", "dst",
                          f"127.0.0.1:{player_udp.port}"], capture_output=True, text=True)
    local = re.search(r"127\.0\.0\.1:(\d+)\s+127\.0\.0\.1:%d" % player_udp.port, out.stdout)
    assert local, out.stdout
    player_udp.send(b"too early", ("127.0.0.1", int(local.group(1))))
    session.wait_line("Caught socket exception in CVDOLiveSession::OnRead()")
    assert session.exit_code() == 1
    assert gw_port
    player.close()
    player_udp.close()


@pytest.mark.parametrize("message, line", [
    (struct.pack(">II", 5000, 32), "control message length 5000"),
    (VDO.message(32, struct.pack(">I", 80) + struct.pack(">I", 400) + b"abc"),
     "first message fields past its end"),
    (VDO.message(32, struct.pack(">I", 80) + VDO.string("host") + struct.pack(">I", 99)),
     "first message fields past its end"),
    (struct.pack(">II", 2, 32), "control message length 2"),
], ids=["too-long", "name-past-end", "file-past-end", "no-type"])
def test_vdolive_malformed_first_message_ends_the_session(gw, message, line):
    session = Session(gw, "VDOLive")
    player = connect(gw, "vdo")
    player.sendall(message)
    assert closed(player)
    session.wait_line(line)
    assert session.exit_code() == 1


def test_vdolive_malformed_port_request_ends_the_session(gw, servers):
    server = servers["vdo"]
    session = Session(gw, "VDOLive")
    player = connect(gw, "vdo")
    player.sendall(VDO.proxy_request(SERVER, server.port, "x"))
    session.wait_line("Requested:")
    # The string's length points past the message.
    player.sendall(VDO.message(6, struct.pack(">I", 64) + b"short"))
    assert closed(player)
    session.wait_line("port request fields past its end")
    assert session.exit_code() == 1


def test_vdolive_non_proxy_player_is_refused_or_passed_to_the_configured_host(gw, servers):
    session = Session(gw, "VDOLive Refuse")
    player = connect(gw, "vdo_refuse")
    player.sendall(VDO.port_request("clip", 4000))
    assert closed(player)
    session.wait_line("Non proxy request rejected")
    assert session.exit_code() == 1

    server = servers["vdo_pass"]
    known = len(server.connections)
    session = Session(gw, "VDOLive Pass")
    player_udp = UDPPeer(PLAYER)
    player = connect(gw, "vdo_pass")
    request = VDO.port_request("clip", player_udp.port)
    player.sendall(request)
    conn = server.connection(known)
    got = server.received(conn, len(request))
    assert got[:16] == request[:16] and VDO.port_of_request(got) != player_udp.port
    session.wait_line(f"Requested:\tVDOLive://{SERVER}:{server.port}/Unknown File")
    server_udp = UDPPeer(SERVER)
    server_udp.send(b"frame", ("127.0.0.1", VDO.port_of_request(got)))
    assert player_udp.wait() and player_udp.received[0][0] == b"frame"
    player.close()
    player_udp.close()
    server_udp.close()


# ---- XDMA ----

def xdma_target_port():
    """A UDP port P on the server's address such that P followed by the
    digit 4 is still a port: what a client names to reach P."""
    for port in range(2001, 6553, 37):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind((SERVER, port))
        except OSError:
            s.close()
            continue
        s.close()
        return port
    pytest.skip("no free port for the XDMA port rule")


def test_xdma_relays_both_ways_with_the_gateways_port_and_ends_on_r(gw):
    port = xdma_target_port()
    target = UDPPeer(SERVER, port)
    client, stranger = UDPPeer(PLAYER), UDPPeer(STRANGER)
    session = Session(gw, "XDMA")
    gateway = ("127.0.0.1", gw.ports["xdma"])
    # The named port ends in 4: the datagrams go to the port without it.
    first = XDMA.datagram("X", SERVER, port * 10 + 4, name="f", payload=b"first")
    client.send(first, gateway)
    assert target.wait()
    data, sender = target.received[0]
    assert len(data) == len(first) and data[1] & 1 == 1
    assert struct.unpack(">H", data[8:10])[0] == sender[1]  # the gateway's port
    assert data[10:] == first[10:] and data[0] == first[0]
    session.wait_line(f"Requested:\tXDMA://{SERVER}:{port}/f")

    stranger.send(b"forged reply", ("127.0.0.1", sender[1]))
    target.send(b"reply", sender)
    assert client.wait()
    assert client.received == [(b"reply", gateway)]

    second = XDMA.datagram("D", "0.0.0.0", 0, payload=b"second")
    client.send(second, gateway)
    assert target.wait(2)
    data = target.received[1][0]
    assert data[1] & 1 and struct.unpack(">H", data[8:10])[0] == sender[1]
    client.send(XDMA.datagram("R", "0.0.0.0", 0, payload=b"bye"), gateway)
    assert target.wait(3) and target.received[2][0][0:1] == b"R"
    assert session.wait_line("XDMA: datagram from 127.0.0.9")
    assert session.exit_code() == 0
    for p in (target, client, stranger):
        p.close()


def test_xdma_port_without_a_last_4_is_kept(gw):
    port = xdma_target_port() + 1  # ends in another digit than 4 in this range
    while str(port).endswith("4"):
        port += 1
    target = UDPPeer(SERVER, port)
    client = UDPPeer(PLAYER)
    session = Session(gw, "XDMA")
    client.send(XDMA.datagram("D", SERVER, port, payload=b"hello"), ("127.0.0.1", gw.ports["xdma"]))
    assert target.wait()
    client.send(XDMA.datagram("R", SERVER, port), ("127.0.0.1", gw.ports["xdma"]))
    assert target.wait(2)
    assert session.exit_code() == 0
    target.close()
    client.close()


def test_xdma_malformed_datagrams_are_dropped_and_fix_nothing(gw):
    port = xdma_target_port()
    target = UDPPeer(SERVER, port)
    client = UDPPeer(PLAYER)
    session = Session(gw, "XDMA")
    gateway = ("127.0.0.1", gw.ports["xdma"])
    # Too short for the target's port, then an 'X' without its NUL: neither
    # goes anywhere nor names the target.
    client.send(b"X\x00\x00\x00" + socket.inet_aton(SERVER), gateway)
    client.send(XDMA.datagram("X", SERVER, port * 10 + 4, name="f")[:-1], gateway)
    session.wait_line("first datagram of 8 bytes malformed")
    session.wait_line("first datagram of 53 bytes malformed")
    client.send(XDMA.datagram("D", SERVER, port * 10 + 4, payload=b"good"), gateway)
    assert target.wait()
    client.send(b"R\x00", gateway)  # too short to relay: dropped
    session.wait_line("datagram of 2 bytes too short")
    client.send(XDMA.datagram("R", "0.0.0.0", 0), gateway)
    assert target.wait(2)
    assert [d[10:] for d, _ in target.received] == [b"good", b""]
    assert session.exit_code() == 0
    target.close()
    client.close()


# ---- the installed gateway ----

def test_installer_choices_make_the_streaming_proxies_on_a_fresh_home(run_env, home, start):
    """What `scripts/run.sh` does on a fresh home, in a network namespace of
    the test's own (only its loopback), so that the services' own ports
    (TCP 1090 and 7000, UDP 8000) are free: the installer's choices, then
    the first start, which binds each proxy as a secure installation does."""
    bin_dir = str(pathlib.Path(binary("trovane-reg")).parent)
    subprocess.run(["bash", str(ROOT / "scripts" / "install_setup.sh"), bin_dir], env=run_env,
                   check=True, timeout=60)
    setup = APP + "\\Setup"
    for value in ("InstallWWW", "InstallFTP", "InstallPOP3", "InstallSOCKS", "InstallTelnet"):
        r = subprocess.run([binary("trovane-reg"), "add", setup, "/v", value, "/t", "REG_DWORD",
                            "/d", "0"], env=run_env, capture_output=True, timeout=30)
        assert r.returncode == 0, r.stderr
    waiter = start("trovane-sync", "wait-event", "TrovaneEngineReady", "30000")
    engine = subprocess.Popen(
        ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0"',
         binary("trovane-engine")],
        env=run_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        text=True)
    try:
        assert waiter.communicate(timeout=40)[0].strip() == "signalled"
    finally:
        engine.send_signal(2)
        _, err = engine.communicate(timeout=30)
    for line in ("RealAudio Proxy server: Service started on interface 127.0.0.1:1090",
                 "VDOLive Proxy server: Service started on interface 127.0.0.1:7000",
                 "XDMA Proxy service: Service started on interface 127.0.0.1:8000"):
        assert line + "\n" in err, err[-3000:]


@pytest.mark.parametrize("after_a_dropped_one", [False, True], ids=["first", "after-dropped"])
def test_xdma_first_datagram_that_cannot_be_sent_ends_the_session(gw, after_a_dropped_one):
    # Port 4 loses its only digit: port 0, to which nothing can be sent.
    client = UDPPeer(PLAYER)
    session = Session(gw, "XDMA")
    gateway = ("127.0.0.1", gw.ports["xdma"])
    if after_a_dropped_one:
        client.send(b"short", gateway)
        session.wait_line("first datagram of 5 bytes malformed")
    client.send(XDMA.datagram("D", SERVER, 4), gateway)
    assert session.exit_code() == 1
    client.close()
