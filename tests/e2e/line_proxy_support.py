"""What the end-to-end tests of the line-oriented proxies (POP3, Telnet)
share beside gateway_support: a gateway started on a registry tree of the
test's own, a line-reading client, a scripted server that records what it
is sent, and a client on a private network of its own (a network
namespace)."""
import contextlib
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

import gateway_support
from gateway_support import link_name, netns_name, private_subnet


def service(class_name, name, port, address="127.0.0.1", **values):
    return gateway_support.service(class_name, name, port, address, log_options=1023, **values)


class Gateway(gateway_support.Gateway):
    """The engine on a home folder of its own, configured by `tree` (key
    paths below the application key)."""

    def __init__(self, home, tree):
        super().__init__(home, tree=tree)


class Client:
    """A raw TCP client that reads until it has seen what it waits for."""

    def __init__(self, port, host="127.0.0.1", netns=None, source=None):
        self.buffer = b""
        if netns is None:
            self.sock = socket.create_connection((host, port), timeout=10,
                                                 source_address=(source, 0) if source else None)
            self.proc = None
        else:
            # socat inside the namespace carries the bytes both ways.
            self.proc = subprocess.Popen(
                ["ip", "netns", "exec", netns, "socat", "-", f"TCP:{host}:{port}"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self.sock = None

    def send(self, data):
        if self.sock is not None:
            self.sock.sendall(data)
        else:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()

    def _read(self):
        if self.sock is not None:
            return self.sock.recv(65536)
        return os.read(self.proc.stdout.fileno(), 65536)

    def read_until(self, marker, timeout=10):
        """Everything up to and including `marker`; fails when it does not
        come (the connection closed, or the time ran out)."""
        deadline = time.monotonic() + timeout
        while marker not in self.buffer:
            if self.sock is not None:
                self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                chunk = self._read()
            except socket.timeout:
                chunk = None
            if not chunk or time.monotonic() > deadline:
                raise AssertionError(f"{marker!r} did not come; got {self.buffer!r}")
            self.buffer += chunk
        end = self.buffer.index(marker) + len(marker)
        got, self.buffer = self.buffer[:end], self.buffer[end:]
        return got

    def read_to_close(self, timeout=10):
        """Everything until the peer closes."""
        deadline = time.monotonic() + timeout
        while True:
            if self.sock is not None:
                self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                chunk = self._read()
            except socket.timeout:
                raise AssertionError(f"the connection stayed open; got {self.buffer!r}")
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                got, self.buffer = self.buffer, b""
                return got
            self.buffer += chunk

    def close(self):
        if self.sock is not None:
            self.sock.close()
        else:
            with contextlib.suppress(OSError):
                self.proc.stdin.close()
            self.proc.kill()
            self.proc.wait()


class ScriptedServer:
    """A line server on loopback: greets each connection with `greeting`,
    records every line it is sent, and answers each with `reply(line)`
    (None closes). `lines` holds every connection's lines in order."""

    def __init__(self, greeting=b"+OK scripted ready\r\n", reply=None, host="127.0.0.1"):
        self.greeting = greeting
        self.reply = reply or (lambda line: b"+OK\r\n")
        self.lines = []
        self.accepted = 0
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        with conn:
            try:
                if self.greeting:
                    conn.sendall(self.greeting)
                data = b""
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                    while b"\n" in data:
                        line, data = data.split(b"\n", 1)
                        self.lines.append(line.rstrip(b"\r"))
                        answer = self.reply(line.rstrip(b"\r"))
                        if answer is None:
                            return
                        conn.sendall(answer)
            except OSError:
                return

    def wait_lines(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        while len(self.lines) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"the server got only {self.lines!r}")
            time.sleep(0.02)
        return self.lines

    def close(self):
        self.listener.close()


# ---- a client on the private network ----

HOST_ADDR, CLIENT_ADDR = private_subnet(1)


@contextlib.contextmanager
def private_network(name, link):
    """A network namespace `name` joined to this one by the veth pair
    `link`0/`link`1: this side HOST_ADDR, the namespace CLIENT_ADDR. Both
    names get this run's tag. Skips the test where namespaces cannot be
    made."""
    name, link = netns_name(name), link_name(link)
    def ip(*args, check=True):
        return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)

    if shutil.which("ip") is None:
        pytest.skip("iproute2 is not installed")
    ip("netns", "del", name, check=False)
    ip("link", "del", f"{link}0", check=False)
    try:
        ip("netns", "add", name)
        ip("link", "add", f"{link}0", "type", "veth", "peer", "name", f"{link}1")
        ip("link", "set", f"{link}1", "netns", name)
        ip("addr", "add", f"{HOST_ADDR}/30", "dev", f"{link}0")
        ip("link", "set", f"{link}0", "up")
        ip("netns", "exec", name, "ip", "addr", "add", f"{CLIENT_ADDR}/30", "dev", f"{link}1")
        ip("netns", "exec", name, "ip", "link", "set", f"{link}1", "up")
        ip("netns", "exec", name, "ip", "link", "set", "lo", "up")
    except (subprocess.CalledProcessError, OSError) as e:
        ip("netns", "del", name, check=False)
        ip("link", "del", f"{link}0", check=False)
        pytest.skip(f"no network namespace here: {getattr(e, 'stderr', e)}")
    try:
        yield name
    finally:
        ip("link", "del", f"{link}0", check=False)
        ip("netns", "del", name, check=False)


class Listener:
    """A loopback-only service that must never be reached from outside."""

    def __init__(self, host="127.0.0.1"):
        self.accepted = 0
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            with conn:
                with contextlib.suppress(OSError):
                    conn.sendall(b"+OK secret\r\n")

    def close(self):
        self.sock.close()
