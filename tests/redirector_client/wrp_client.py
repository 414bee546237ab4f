"""A client of the Winsock redirector's protocol: what the socket provider on
a client machine speaks to the gateway, written from the protocol's wire
tables, for the tests to drive the gateway as a Windows application's
provider would.

Control connection: every message has an 8-byte header (16-bit length of
the whole message, 16-bit flags with bit 0 set in a reply and bit 1 the
"force" bit of a CONNECT, 16-bit request id, 16-bit command) and a body of
big-endian integers and NUL-terminated strings, at most 512 bytes in all.
Request ids are written in the requester's own (little-endian) order and
echoed unchanged, so they are kept here as the two raw bytes.

UDP relay datagrams carry a 10-byte header: the gateway-side socket handle
(little-endian from the client, big-endian from the gateway), an IPv4
address and a port in network order, then the data.

Sockets are made by `make_socket` (socket.socket by default), so that a
test can make them inside a network namespace of its own.
"""
import hashlib
import socket
import struct
import time

# Commands.
VERSION, AUTHENTICATE, IDENTIFY, ACCEPTED, ERROR, KEEPALIVE = 0, 1, 2, 3, 5, 6
BIND, CONNECT, LISTEN, ACCEPT, CLOSESOCKET = 257, 258, 259, 260, 261
GETHOSTBYNAME, GETHOSTBYADDR, GETSOCKOPT, SETSOCKOPT = 262, 263, 264, 265

TCP, UDP = 1, 2
NO_SOCKET = 0xFFFFFFFF

# Windows Sockets numbers the application uses.
SOL_SOCKET = 0xFFFF
IPPROTO_TCP = 6
SO_REUSEADDR, SO_KEEPALIVE, SO_LINGER = 0x0004, 0x0008, 0x0080
SO_SNDBUF, SO_RCVBUF, SO_RCVTIMEO, SO_TYPE = 0x1001, 0x1002, 0x1006, 0x1008
TCP_NODELAY = 1
WSAEINVAL, WSAEMFILE, WSAENOTSOCK = 10022, 10024, 10038


def ip_value(text):
    return struct.unpack(">I", socket.inet_aton(text))[0]


def ip_text(value):
    return socket.inet_ntoa(struct.pack(">I", value))


def challenge_response(challenge, password):
    """The answer to a challenge: MD5 of the challenge text followed by the
    password, as upper-case hexadecimal."""
    return hashlib.md5((challenge + password).encode()).hexdigest().upper()


class Message:
    def __init__(self, data):
        self.raw = data
        self.length, self.flags = struct.unpack(">HH", data[:4])
        self.request_id = data[4:6]
        (self.command,) = struct.unpack(">H", data[6:8])
        self.body = data[8:]
        self.pos = 0

    @property
    def is_reply(self):
        return bool(self.flags & 1)

    def u8(self):
        v = self.body[self.pos]
        self.pos += 1
        return v

    def u16(self):
        (v,) = struct.unpack(">H", self.body[self.pos:self.pos + 2])
        self.pos += 2
        return v

    def u32(self):
        (v,) = struct.unpack(">I", self.body[self.pos:self.pos + 4])
        self.pos += 4
        return v

    def string(self):
        end = self.body.index(b"\0", self.pos)
        v = self.body[self.pos:end].decode()
        self.pos = end + 1
        return v

    def rest(self):
        return self.body[self.pos:]

    def __repr__(self):
        return (f"Message(command={self.command}, flags={self.flags}, "
                f"id={self.request_id.hex()}, body={self.body.hex()})")


def frame(command, body=b"", request_id=b"\0\0", flags=0):
    if isinstance(request_id, int):
        request_id = struct.pack("<H", request_id)
    return struct.pack(">HH", 8 + len(body), flags) + request_id + struct.pack(">H", command) + body


def strings(*texts):
    return b"".join(t.encode() + b"\0" for t in texts)


def relay_datagram(handle, address, port, data):
    return struct.pack("<I", handle) + socket.inet_aton(address) + struct.pack(">H", port) + data


def parse_relay(datagram):
    handle, = struct.unpack(">I", datagram[:4])
    address = socket.inet_ntoa(datagram[4:8])
    port, = struct.unpack(">H", datagram[8:10])
    return handle, address, port, datagram[10:]


class ProtocolClosed(Exception):
    pass


class WrpClient:
    """One control connection, as one application's provider holds it."""

    def __init__(self, host, port, source="", make_socket=socket.socket, timeout=10):
        self.make_socket = make_socket
        self.sock = make_socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.bind((source, 0))
        self.sock.connect((host, port))
        self.source = self.sock.getsockname()[0]
        self.buffer = b""
        self.queued = []
        self.next_id = 100

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- framing ----

    def send(self, command, body=b"", request_id=None, reply=False, force=False):
        if request_id is None:
            self.next_id += 1
            request_id = self.next_id
        flags = (1 if reply else 0) | (2 if force else 0)
        self.sock.sendall(frame(command, body, request_id, flags))
        return struct.pack("<H", request_id) if isinstance(request_id, int) else request_id

    def read_message(self, timeout=None):
        """The next message; ProtocolClosed when the gateway closed."""
        if timeout is not None:
            self.sock.settimeout(timeout)
        while True:
            if len(self.buffer) >= 2:
                (length,) = struct.unpack(">H", self.buffer[:2])
                if length < 8:
                    raise AssertionError(f"bad length {length}")
                if len(self.buffer) >= length:
                    data, self.buffer = self.buffer[:length], self.buffer[length:]
                    return Message(data)
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ProtocolClosed()
            self.buffer += chunk

    def expect(self, command, reply=None, timeout=10):
        """The next message with this command (and reply bit, when given);
        keep-alives and other messages meanwhile are kept in `queued`."""
        for i, m in enumerate(self.queued):
            if m.command == command and (reply is None or m.is_reply == reply):
                return self.queued.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout(f"no command {command}")
            m = self.read_message(left)
            if m.command == command and (reply is None or m.is_reply == reply):
                return m
            if m.command != KEEPALIVE:
                self.queued.append(m)

    def closed_by_gateway(self, timeout=10):
        """Whether the gateway closes the connection within `timeout`
        seconds (messages before the close are kept in `queued`)."""
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                self.queued.append(self.read_message(max(0.01, deadline - time.monotonic())))
        except ProtocolClosed:
            return True
        except (socket.timeout, TimeoutError):
            return False
        except ConnectionResetError:
            return True
        return False

    # ---- the opening handshake ----

    def answer_version(self, major=1, minor=0, methods=(1, 2)):
        offer = self.expect(VERSION, reply=False)
        self.send(VERSION, bytes([major, minor, len(methods), *methods]),
                  request_id=offer.request_id, reply=True)
        return offer

    def answer_identification(self, computer, windows_user, application):
        ask = self.expect(IDENTIFY, reply=False)
        self.send(IDENTIFY, strings(computer, windows_user, application),
                  request_id=ask.request_id, reply=True)
        return ask

    def answer_login(self, ask, user, password):
        """Answers the authentication request `ask` by the method it names."""
        method = ask.u8()
        ask.u8()
        if method == 2:
            response = challenge_response(ask.string(), password)
            body = bytes([2, 1]) + strings(user, response)
        else:
            body = bytes([1, 1]) + strings(user, password)
        self.send(AUTHENTICATE, body, request_id=ask.request_id, reply=True)
        return method

    def next_login_step(self, timeout=10):
        """The gateway's answer after identification or credentials: one of
        ACCEPTED, AUTHENTICATE (a request) or ERROR."""
        deadline = time.monotonic() + timeout
        while True:
            for i, m in enumerate(self.queued):
                if m.command in (ACCEPTED, AUTHENTICATE, ERROR):
                    return self.queued.pop(i)
            m = self.read_message(max(0.01, deadline - time.monotonic()))
            if m.command in (ACCEPTED, AUTHENTICATE, ERROR):
                return m

    def log_in(self, computer="PC", windows_user="", application="app.exe", user=None,
               password=None, methods=(1, 2)):
        """The whole handshake; returns the method used (0 when none was
        asked for). Fails when the gateway does not accept."""
        self.answer_version(methods=methods)
        self.answer_identification(computer, windows_user, application)
        step = self.next_login_step()
        method = 0
        if step.command == AUTHENTICATE:
            assert user is not None, "the gateway asks for a login"
            method = self.answer_login(step, user, password)
            step = self.next_login_step()
        assert step.command == ACCEPTED, step
        return method

    # ---- socket commands ----

    def command(self, command, body, force=False, timeout=10):
        rid = self.send(command, body, force=force)
        deadline = time.monotonic() + timeout
        while True:
            m = self.expect(command, reply=True, timeout=max(0.01, deadline - time.monotonic()))
            if m.request_id == rid:
                return m
            self.queued.append(m)

    def bind(self, protocol, client_address, client_port, bind_address="0.0.0.0", bind_port=0):
        m = self.command(BIND, struct.pack(">BIHIH", protocol, ip_value(client_address),
                                           client_port, ip_value(bind_address), bind_port))
        r = {"result": m.u32(), "socket": m.u32(), "address": ip_text(m.u32()), "port": m.u16()}
        if len(m.rest()) >= 6:
            r["relay_address"], r["relay_port"] = ip_text(m.u32()), m.u16()
        return r

    def connect(self, protocol, sock, client_address, client_port, destination, port,
                force=False, timeout=10):
        m = self.command(CONNECT, struct.pack(">BIIHIH", protocol, sock, ip_value(client_address),
                                              client_port, ip_value(destination), port),
                         force=force, timeout=timeout)
        return {"result": m.u32(), "socket": m.u32(), "address": ip_text(m.u32()),
                "port": m.u16(), "relay_address": ip_text(m.u32()), "relay_port": m.u16()}

    def listen(self, sock, backlog=5):
        return self.command(LISTEN, struct.pack(">IB", sock, backlog)).u32()

    def closesocket(self, sock):
        return self.command(CLOSESOCKET, struct.pack(">I", sock)).u32()

    def getsockopt(self, sock, level, option):
        m = self.command(GETSOCKOPT, struct.pack(">III", sock, level, option))
        result = m.u32()
        length = m.u32()
        return result, m.rest()[:length]

    def setsockopt(self, sock, level, option, value, length=None):
        length = len(value) if length is None else length
        return self.command(SETSOCKOPT,
                            struct.pack(">IIII", sock, level, option, length) + value).u32()

    def expect_accept(self, timeout=10):
        """An incoming connection announced by the gateway."""
        m = self.expect(ACCEPT, reply=False, timeout=timeout)
        return {"request_id": m.request_id, "socket": m.u32(),
                "connect_back_address": ip_text(m.u32()), "connect_back_port": m.u16(),
                "remote_address": ip_text(m.u32()), "remote_port": m.u16(),
                "local_address": ip_text(m.u32()), "local_port": m.u16()}

    def answer_accept(self, announcement):
        self.send(ACCEPT, b"", request_id=announcement["request_id"], reply=True)
