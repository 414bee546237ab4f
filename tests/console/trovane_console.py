"""An administration console for tests: a peer of the gateway's
remote-control service written from the protocol's wire tables alone.

It logs in by challenge and response, then speaks framed messages over the
enciphered stream: it sends requests, reads replies and the messages the
gateway sends of its own accord (login answers, keep-alives,
notifications). It is a test peer, not a product.

Login messages (in the clear): a count byte, then that many bytes, starting
with the protocol version 1.17.
  challenge (gateway):  1 17 0 1 <decimal text> NUL
  response (console):   1 17 <type> <local port, 4 bytes little-endian> 2
                        <user> NUL <md5 hex> NUL <computer> NUL <windows user> NUL
  status (gateway):     1 17 0 <code>     code 4 = accepted
The response is MD5(challenge + password) with each byte as lower-case hex
without a leading zero. Keys: console send = MD5(challenge + user +
password), console receive = MD5(challenge + password + user); each
direction is an RC4-style cipher whose permutation starts from PERMUTATION
instead of the identity.

Framed message: uint32 total length (header included), uint16 flags (bit 0
reply), uint16 request id (echoed raw), uint16 type, then the payload;
big-endian. Strings are NUL-terminated, numbers big-endian.

    python3 trovane_console.py HOST PORT USER PASSWORD [COMMAND ...]
logs in, sends each command number as a request, prints what comes back and
what else arrives in the next two seconds, and ends.
"""
import hashlib
import select
import socket
import struct
import sys
import time

# The cipher's fixed starting permutation, shared by every peer.
PERMUTATION = [
    0xA8, 0xF3, 0xCF, 0x05, 0x30, 0xBE, 0xFE, 0x46, 0x64, 0x6C, 0x0B, 0xE8, 0xBC, 0xA1, 0xEE, 0xB8,
    0xF5, 0x47, 0x39, 0xEF, 0x26, 0x82, 0x2C, 0xD1, 0x5C, 0x4C, 0x8E, 0xDB, 0x9B, 0x2E, 0x66, 0xD7,
    0xBD, 0x8F, 0x91, 0xA2, 0x3A, 0xE0, 0xE6, 0x22, 0x6D, 0x53, 0x78, 0x4E, 0x83, 0x9D, 0x37, 0xF7,
    0xFD, 0x21, 0xA9, 0x31, 0x5B, 0x72, 0x7F, 0xAD, 0xC6, 0xD9, 0x50, 0x43, 0x5E, 0xAE, 0x7A, 0x2D,
    0x76, 0xCE, 0x68, 0xD6, 0x4A, 0x38, 0x42, 0xDD, 0xDE, 0x33, 0xD3, 0x03, 0xF6, 0x6B, 0xFF, 0x3C,
    0x7C, 0x80, 0xE5, 0x69, 0xAB, 0x08, 0xB2, 0x94, 0xF4, 0xBB, 0x18, 0x32, 0x87, 0x1F, 0x07, 0x9E,
    0x6E, 0xF2, 0x40, 0x62, 0xEC, 0x89, 0xB0, 0xDC, 0x0F, 0xBA, 0x14, 0xEA, 0x90, 0x9F, 0x7D, 0x0E,
    0x44, 0x88, 0xE2, 0x09, 0x1B, 0x70, 0x67, 0x74, 0x24, 0x19, 0x45, 0x0D, 0x2B, 0xB7, 0x84, 0x5F,
    0x92, 0x55, 0x20, 0x4B, 0xC0, 0xFC, 0xC8, 0x93, 0x52, 0x13, 0x02, 0xF1, 0x58, 0x0A, 0x16, 0xC5,
    0x17, 0x3E, 0xBF, 0x41, 0x61, 0x9A, 0xA5, 0x9C, 0x86, 0x4D, 0x6F, 0xA7, 0xF9, 0x29, 0x2F, 0xE7,
    0x79, 0xE9, 0x60, 0x1D, 0x56, 0x27, 0xA4, 0xC2, 0xFB, 0xA3, 0x15, 0xB3, 0x98, 0x04, 0x8B, 0xA6,
    0x77, 0xD8, 0x1E, 0x4F, 0x34, 0xC7, 0x11, 0xB1, 0xCB, 0xC9, 0x06, 0x7B, 0xB9, 0xCA, 0x8A, 0x2A,
    0xFA, 0x3D, 0x57, 0xE4, 0xDF, 0x65, 0x59, 0xDA, 0x99, 0xF0, 0xD4, 0x35, 0xB5, 0x5D, 0xB6, 0x6A,
    0x73, 0xD2, 0xD5, 0x12, 0x1C, 0xB4, 0x28, 0xCC, 0xED, 0xE1, 0xF8, 0xCD, 0x97, 0x00, 0x95, 0x5A,
    0xD0, 0xE3, 0xC4, 0x48, 0x71, 0xA0, 0x8C, 0x85, 0x54, 0x36, 0xEB, 0x63, 0xC3, 0x96, 0x51, 0x25,
    0x1A, 0x8D, 0xC1, 0xAC, 0x0C, 0x23, 0x75, 0x49, 0x3B, 0xAA, 0x7E, 0x01, 0xAF, 0x3F, 0x10, 0x81,
]

MAJOR, MINOR = 1, 17
CLIENT_TYPE = 2

LOGIN_ACCEPTED = 5
KEEP_ALIVE = 6
REFUSED = 90
MUST_CHANGE_PASSWORD = 120


class LoginRefused(Exception):
    """The gateway's status code (or None when it closed without one)."""

    def __init__(self, code, text=""):
        super().__init__(f"login refused: {code} {text}".strip())
        self.code = code


def md5(text):
    return hashlib.md5(text.encode("latin-1")).digest()


def hex_lower(digest):
    return "".join(f"{b:x}" for b in digest)


class Cipher:
    def __init__(self, key):
        s = list(PERMUTATION)
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self.s, self.i, self.j = s, 0, 0

    def apply(self, data):
        s = self.s
        out = bytearray(len(data))
        i, j = self.i, self.j
        for k, b in enumerate(data):
            i = (i + 1) & 0xFF
            j = (j + s[i]) & 0xFF
            s[i], s[j] = s[j], s[i]
            out[k] = b ^ s[(s[i] + s[j]) & 0xFF]
        self.i, self.j = i, j
        return bytes(out)


class Message:
    def __init__(self, length, flags, request_id, type_, payload):
        self.length, self.flags, self.request_id = length, flags, request_id
        self.type, self.payload = type_, payload

    @property
    def is_reply(self):
        return bool(self.flags & 1)

    def status(self):
        return struct.unpack(">H", self.payload[:2])[0]

    def strings(self, offset=0):
        return [p.decode("latin-1") for p in self.payload[offset:].split(b"\0")[:-1]]

    def long(self, offset):
        return struct.unpack(">I", self.payload[offset:offset + 4])[0]

    def __repr__(self):
        kind = "reply" if self.is_reply else "message"
        return f"<{kind} type {self.type} id {self.request_id} {self.payload!r}>"


def frame(type_, payload=b"", flags=0, request_id=0):
    """The bytes of one message; request_id is the raw 2 bytes as an int."""
    return struct.pack(">IHHH", 10 + len(payload), flags, request_id, type_) + payload


def string(text):
    return text.encode("latin-1") + b"\0"


def long(value):
    return struct.pack(">I", value)


def image(data):
    """An archive image as a payload item: its uint32 length, then the bytes."""
    return long(len(data)) + data


# ---- archive images of the user database, in the class library's
# encoding: integers 4 bytes little-endian, strings length-prefixed ----

def cstring(text):
    """A length-prefixed string: one length byte up to 254, else 255 and a
    16-bit length up to 65533, else 255, 0xFFFF and a 32-bit length."""
    data = text.encode("latin-1") if isinstance(text, str) else text
    n = len(data)
    if n <= 254:
        return bytes([n]) + data
    if n <= 65533:
        return b"\xff" + struct.pack("<H", n) + data
    return b"\xff\xff\xff" + struct.pack("<I", n) + data


def read_cstring(data, pos):
    """(text bytes, position after it)."""
    n = data[pos]
    pos += 1
    if n == 255:
        n = struct.unpack("<H", data[pos:pos + 2])[0]
        pos += 2
        if n == 0xFFFF:
            n = struct.unpack("<I", data[pos:pos + 4])[0]
            pos += 4
    return data[pos:pos + n], pos + n


def int32(value):
    return struct.pack("<i", value)


def user_image(name, description="", real_name="", scrambled_password="", enabled=1,
               cannot_change=0, must_change=0, audit=0, audit_options=0):
    """A user: name, description, real name, the scrambled password, five
    counters, seven currencies (status, high and low 32 bits), five flags."""
    out = cstring(name) + cstring(description) + cstring(real_name)
    out += cstring(scrambled_password)
    out += int32(0) * 5
    out += (int32(0) + int32(0) + int32(0)) * 7
    out += int32(enabled) + int32(cannot_change) + int32(must_change) + int32(audit)
    out += int32(audit_options)
    return out


def group_image(name, description="", members=()):
    """A group: name, description, the member count (16 bits, or 0xFFFF and
    32 bits), then each member's name and its 4-byte flag."""
    out = cstring(name) + cstring(description)
    members = list(members)
    if len(members) < 0xFFFF:
        out += struct.pack("<H", len(members))
    else:
        out += b"\xff\xff" + struct.pack("<I", len(members))
    for member, flag in members:
        out += cstring(member) + int32(flag)
    return out


def _user_end(data, pos):
    for _ in range(4):
        _, pos = read_cstring(data, pos)
    return pos + 4 * 5 + 12 * 7 + 4 * 5


def _group_end(data, pos):
    for _ in range(2):
        _, pos = read_cstring(data, pos)
    count = struct.unpack("<H", data[pos:pos + 2])[0]
    pos += 2
    if count == 0xFFFF:
        count = struct.unpack("<I", data[pos:pos + 4])[0]
        pos += 4
    for _ in range(count):
        _, pos = read_cstring(data, pos)
        pos += 4
    return pos


def parse_user_database(data):
    """The user database's image as [(key, class name, member image)]: a
    4-byte count, then per member its key, its class name and its image."""
    count = struct.unpack("<I", data[:4])[0]
    pos, entries = 4, []
    for _ in range(count):
        key, pos = read_cstring(data, pos)
        cls, pos = read_cstring(data, pos)
        end = _user_end(data, pos) if cls == b"CUser" else _group_end(data, pos)
        entries.append((key.decode("latin-1"), cls.decode("latin-1"), data[pos:end]))
        pos = end
    return entries


def user_database_image(entries):
    out = struct.pack("<I", len(entries))
    for key, cls, body in entries:
        out += cstring(key) + cstring(cls) + body
    return out


def dynamic_object(class_name, body, schema=1):
    """A dynamic object: the new-class tag 0xFFFF, the schema and the class
    name (16-bit length), then the object's image."""
    name = class_name.encode("latin-1")
    return b"\xff\xff" + struct.pack("<HH", schema, len(name)) + name + body


def images(payload, offset=0):
    """The archive images of a payload from `offset` on, in order."""
    out = []
    while offset + 4 <= len(payload):
        length = struct.unpack(">I", payload[offset:offset + 4])[0]
        out.append(payload[offset + 4:offset + 4 + length])
        offset += 4 + length
    return out


class Console:
    def __init__(self, host, port, timeout=10, source=None, source_port=0):
        self.sock = socket.create_connection(
            (host, port), timeout=timeout,
            source_address=(source or "0.0.0.0", source_port) if source or source_port else None)
        self.timeout = timeout
        self.send_cipher = None
        self.receive_cipher = None
        self.pending = b""
        self.next_id = 1
        self.queued = []  # messages read while waiting for something else
        self.closed = False

    # ---- login ----

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def read_challenge(self):
        count = self._read_exact(1)
        if not count:
            raise LoginRefused(None, "no challenge")
        body = self._read_exact(count[0])
        if body[:4] != bytes([MAJOR, MINOR, 0, 1]):
            raise LoginRefused(None, f"unexpected challenge {body!r}")
        return body[4:].split(b"\0")[0].decode("ascii")

    def send_response(self, user, password, challenge, major=MAJOR, minor=MINOR,
                      client_type=CLIENT_TYPE, port=None, computer="console",
                      windows_user="tester"):
        if port is None:
            port = self.sock.getsockname()[1]
        body = bytes([major, minor, client_type]) + struct.pack("<I", port) + bytes([2])
        body += string(user) + string(hex_lower(md5(challenge + password)))
        body += string(computer) + string(windows_user)
        self.sock.sendall(bytes([len(body)]) + body)

    def read_status(self):
        count = self._read_exact(1)
        if not count:
            return None
        body = self._read_exact(count[0])
        return body[3] if len(body) >= 4 else None

    def login(self, user, password, **response):
        """Logs in; raises LoginRefused with the status otherwise."""
        challenge = self.read_challenge()
        self.send_response(user, password, challenge, **response)
        status = self.read_status()
        if status != 4:
            raise LoginRefused(status)
        self.send_cipher = Cipher(md5(challenge + user + password))
        self.receive_cipher = Cipher(md5(challenge + password + user))

    # ---- messages ----

    def send_raw(self, data, pieces=None):
        """Enciphers and sends `data`, in the given piece sizes when asked."""
        data = self.send_cipher.apply(data)
        if not pieces:
            self.sock.sendall(data)
            return
        offset = 0
        for size in pieces:
            self.sock.sendall(data[offset:offset + size])
            offset += size
            time.sleep(0.002)
        if offset < len(data):
            self.sock.sendall(data[offset:])

    def request(self, type_, payload=b"", pieces=None):
        """Sends a request; returns its raw request id."""
        request_id = self.next_id
        self.next_id += 1
        self.send_raw(frame(type_, payload, 0, request_id), pieces)
        return request_id

    def _parse(self):
        if len(self.pending) < 10:
            return None
        length, flags, request_id, type_ = struct.unpack(">IHHH", self.pending[:10])
        if len(self.pending) < length:
            return None
        message = Message(length, flags, request_id, type_, self.pending[10:length])
        self.pending = self.pending[length:]
        return message

    def read(self, timeout=None):
        """The next message, or None when none came in time or the gateway
        closed (then `closed` is True)."""
        if self.queued:
            return self.queued.pop(0)
        return self._read_stream(self.timeout if timeout is None else timeout)

    def _read_stream(self, timeout):
        deadline = time.monotonic() + timeout
        self.closed = False
        while True:
            message = self._parse()
            if message is not None:
                return message
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return None
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, socket.timeout):
                chunk = b""
            if not chunk:
                self.closed = True
                return None
            self.pending += self.receive_cipher.apply(chunk)

    def wait_for(self, predicate, timeout=None):
        """The first message that matches, read until it comes; the others
        are kept, in order, for read() and later waits."""
        for k, m in enumerate(self.queued):
            if predicate(m):
                return self.queued.pop(k)
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            m = self._read_stream(left)
            if m is None:
                return None
            if predicate(m):
                return m
            self.queued.append(m)

    def reply_to(self, request_id, timeout=None):
        return self.wait_for(lambda m: m.is_reply and m.request_id == request_id, timeout)

    def call(self, type_, payload=b"", timeout=None):
        return self.reply_to(self.request(type_, payload), timeout)

    def close(self):
        self.sock.close()


def main(argv):
    if len(argv) < 5:
        print(__doc__)
        return 2
    host, port, user, password = argv[1], int(argv[2]), argv[3], argv[4]
    console = Console(host, port)
    try:
        console.login(user, password)
    except LoginRefused as e:
        print(e)
        return 1
    print("logged in:", console.read(5))
    for command in argv[5:]:
        print(command, "->", console.call(int(command)))
    # What the gateway sends of its own accord in the next two seconds
    # (notifications of registered consoles), then the end: keep-alives
    # would keep an idle read from ever running out.
    deadline = time.monotonic() + 2
    while (left := deadline - time.monotonic()) > 0:
        m = console.read(left)
        if m is None:
            break
        print(m)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
