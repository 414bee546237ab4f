"""A client's half-closed upload through SOCKS (send the request, end its
side, read the answer) after a LAN machine forged a few UDP mapping
datagrams with the client's address. The forged conversations are charged
to the client up to its datagram allowance, a quarter of its share, which
is where a client that ends its side stops being waited for: only what the
client itself opened (its streams) may decide that."""
import random
import socket
import threading
import time

from gateway_support import recv_exact
from test_client_share import connect_from, socks4
from test_forged_sources import (DATAGRAMS, SHARE, VICTIM, forged_datagram, gateway,  # noqa: F401
                                 room_for_the_crowd, servers)


class AnswersAtEnd:
    """Reads what it is sent until the sender's end, then answers with how
    many bytes came (a sort, an upload's receipt)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    @staticmethod
    def _answer(conn):
        with conn:
            conn.settimeout(10)
            got = 0
            try:
                while chunk := conn.recv(4096):
                    got += len(chunk)
                time.sleep(0.2)  # the answer takes a moment
                conn.sendall(f"received {got}\n".encode())
            except OSError:
                pass


def half_closed_upload(source, port, server_port):
    with connect_from(source, port) as s:
        s.settimeout(10)
        s.sendall(socks4(1, server_port))
        assert recv_exact(s, 8)[:2] == b"\x00\x5a"
        s.sendall(b"x" * 1000)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        try:
            while chunk := s.recv(4096):
                answer += chunk
        except OSError:
            pass
        return answer


def forge(gateway, source):
    """Twice the datagram allowance with `source`'s address, each from a
    port of its own: some 2 KB."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    try:
        for port in random.sample(range(20000, 60000), 2 * DATAGRAMS):
            raw.sendto(forged_datagram(source, port, "127.0.0.1", gateway.ports["udp"],
                                       b"forged"), ("127.0.0.1", 0))
    finally:
        raw.close()
    assert gateway.wait_log("MapUDP", "the oldest unanswered one ends", 10)
    return []


def test_forged_datagrams_do_not_cut_short_a_clients_half_closed_uploads(gateway):
    source = VICTIM
    server = AnswersAtEnd()
    socks_port = gateway.ports["socks"]
    assert half_closed_upload(source, socks_port, server.port) == b"received 1000\n"
    held = forge(gateway, source)
    try:
        answers = [half_closed_upload(source, socks_port, server.port) for _ in range(5)]
    finally:
        for h in held:
            h.close()
        server.sock.close()
    assert answers == [b"received 1000\n"] * 5, answers
