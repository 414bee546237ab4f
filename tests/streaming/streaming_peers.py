"""Players and servers of the streaming protocols, for the end-to-end tests.

RealAudio: the player's proxy control messages are a 16-bit big-endian
length (command and data), an 8-bit command and its data; the gateway's
status reply is length (text + 2), 6, code, text. After "connect" the
player's stream opens with 5 bytes, then messages of 16-bit id, 16-bit
length and data (id 1 and 7 carry a UDP port in their first two data
bytes, id 0 ends them); the server's opens with 9 bytes and one 10-byte
message ('O', 8, type 7 and the robust-UDP port accept robust UDP).

VDOLive: every control message is a 32-bit big-endian length (the bytes
after it), a 32-bit type and the type's fields; strings are a 32-bit
length and the bytes, padded with zeros to a multiple of 4. Type 32 (the
proxy request): port at 8, server name at 12, then the file name. Type 6:
a string at 8, then three 32-bit values, the third the player's UDP port.
Type 1: "VDO Live" at 8 and the player's UDP port at 16.

XDMA: one datagram: byte 0 the kind ('X' carries a NUL-terminated file
name at 52, 'R' ends the session), byte 1 flags, the target's IPv4
address at 4 and its port at 8, both in network order.
"""
import contextlib
import socket
import struct
import threading
import time


def wait_until(condition, timeout=10, step=0.02):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def recv_exact(sock, count, timeout=10):
    sock.settimeout(timeout)
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def closed(sock, timeout=10):
    """Whether the peer closes `sock` within `timeout` (what it still sent
    is read and dropped)."""
    sock.settimeout(timeout)
    with contextlib.suppress(socket.timeout):
        try:
            while sock.recv(65536):
                pass
        except OSError:
            pass
        return True
    return False


class UDPPeer:
    """A datagram socket on `address` that keeps what it receives."""

    def __init__(self, address="127.0.0.1", port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, port))
        self.port = self.sock.getsockname()[1]
        self.received = []
        self._stop = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                data, sender = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.received.append((data, sender))

    def send(self, data, to):
        self.sock.sendto(data, to)

    def wait(self, count=1, timeout=10):
        return wait_until(lambda: len(self.received) >= count, timeout)

    def close(self):
        self._stop = True
        self.sock.close()


class StreamServer:
    """A TCP server that takes one connection at a time and keeps what
    each sent; `greeting` is sent to each as it connects."""

    def __init__(self, address="127.0.0.1", greeting=b""):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, 0))
        self.listener.listen()
        self.address = address
        self.port = self.listener.getsockname()[1]
        self.greeting = greeting
        self.connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, peer = self.listener.accept()
            except OSError:
                return
            record = {"conn": conn, "peer": peer, "data": b"", "closed": False}
            self.connections.append(record)
            if self.greeting:
                conn.sendall(self.greeting)
            threading.Thread(target=self._read, args=(record,), daemon=True).start()

    def _read(self, record):
        with contextlib.suppress(OSError):
            while chunk := record["conn"].recv(65536):
                record["data"] += chunk
        record["closed"] = True

    def connection(self, index=-1, timeout=10):
        assert wait_until(lambda: len(self.connections) > (index if index >= 0 else 0), timeout)
        return self.connections[index]

    def received(self, record, count, timeout=10):
        """The first `count` bytes the connection sent, once they are there."""
        assert wait_until(lambda: len(record["data"]) >= count, timeout), record["data"]
        return record["data"][:count]

    @staticmethod
    def hang_up(record):
        """Closes the connection towards its peer at once (a plain close would
        wait for the reading thread)."""
        with contextlib.suppress(OSError):
            record["conn"].shutdown(socket.SHUT_RDWR)

    def close(self):
        self.listener.close()
        for record in self.connections:
            with contextlib.suppress(OSError):
                record["conn"].close()


# ---- RealAudio ----

class RA:
    CONNECT, HELLO, SERVER, PORT, OFFSET, TCP, STATUS = range(7)
    CLIENT_PREAMBLE = b"PNA\x00\x0a"
    SERVER_PREAMBLE = b"PNA-serv!"

    @staticmethod
    def control(command, data=b""):
        return struct.pack(">HB", len(data) + 1, command) + data

    @staticmethod
    def hello():
        return RA.control(RA.HELLO, b"\x01")

    @staticmethod
    def server(name):
        return RA.control(RA.SERVER, name.encode())

    @staticmethod
    def port(value):
        return RA.control(RA.PORT, struct.pack(">H", value))

    @staticmethod
    def tcp_mode(on):
        return RA.control(RA.TCP, bytes([1 if on else 0]))

    @staticmethod
    def stream(message_id, data):
        return struct.pack(">HH", message_id, len(data)) + data

    @staticmethod
    def status(code, text):
        return struct.pack(">HBB", len(text) + 2, 6, code) + text.encode()

    @staticmethod
    def read_status(sock):
        """(code, text) of one status reply, or None when the gateway closed."""
        head = recv_exact(sock, 2)
        if len(head) < 2:
            return None
        length = struct.unpack(">H", head)[0]
        body = recv_exact(sock, length)
        if len(body) < 2 or body[0] != 6:
            return ("bad", head + body)
        return body[1], body[2:].decode(errors="replace")

    @staticmethod
    def server_message(robust_port=None):
        """The server's 10-byte message: the robust-UDP acceptance with its
        port, or a refusal."""
        if robust_port is None:
            return b"N\x08\x00\x07" + b"\x00" * 6
        return b"O\x08" + struct.pack(">HH", 7, robust_port) + b"\x00" * 4


# ---- VDOLive ----

class VDO:
    @staticmethod
    def string(text):
        data = text.encode() if isinstance(text, str) else text
        return struct.pack(">I", len(data)) + data + b"\x00" * (-len(data) % 4)

    @staticmethod
    def message(kind, fields=b""):
        return struct.pack(">II", len(fields) + 4, kind) + fields

    @staticmethod
    def proxy_request(server, port, file):
        return VDO.message(32, struct.pack(">I", port) + VDO.string(server) +
                           struct.pack(">I", len(file.encode())) + file.encode())

    @staticmethod
    def port_request(text, udp_port, first=11, second=22):
        return VDO.message(6, VDO.string(text) + struct.pack(">III", first, second, udp_port))

    @staticmethod
    def port_of_request(message):
        """The player's UDP port of a type-6 message."""
        n = struct.unpack(">I", message[8:12])[0]
        at = 12 + n + (-n % 4) + 8
        return struct.unpack(">I", message[at:at + 4])[0]

    @staticmethod
    def stream_start(udp_port):
        return VDO.message(1, b"VDO Live" + struct.pack(">I", udp_port))


# ---- XDMA ----

class XDMA:
    @staticmethod
    def datagram(kind, address, port, name=None, flags=0, payload=b""):
        head = kind.encode() + bytes([flags]) + b"\x00\x00" + socket.inet_aton(address) + \
            struct.pack(">H", port)
        if name is None:
            return head + payload
        return head + b"\x00" * (52 - len(head)) + name.encode() + b"\x00" + payload
