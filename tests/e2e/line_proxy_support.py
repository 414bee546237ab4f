"""What the end-to-end tests of the line-oriented proxies (POP3, Telnet)
share: a gateway started on a registry tree of the test's own, free ports,
a line-reading client, a scripted server that records what it is sent, and
a client on a private network of its own (a network namespace)."""
import contextlib
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

from conftest import binary

APP = r"HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane"

# The key of the older scrambled form of a stored password: a user's
# "Password" value of any length but 80 is read back through it.
TEXT_KEY = [0x13, 0x07, 0x1C, 0x02, 0x19, 0x0B, 0x16, 0x04, 0x1E, 0x0D, 0x11, 0x05, 0x1A, 0x08,
            0x15, 0x03, 0x1D, 0x0A, 0x12, 0x06, 0x18, 0x0E, 0x14, 0x01, 0x1B, 0x09, 0x17, 0x0C,
            0x1F, 0x0F, 0x10, 0x07]
EVERYONE = {"RightType": 0, "IncludeDefaultRights": 0, "Recipient0": {"UserName": "Everyone"}}


def stored_password(text):
    return "".join(chr(ord(c) ^ TEXT_KEY[i % len(TEXT_KEY)]) for i, c in enumerate(text))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(host, port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with contextlib.suppress(OSError), socket.create_connection((host, port), timeout=1):
            return True
        time.sleep(0.05)
    return False


def clean_env(extra=None):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(extra or {})
    return env


def reg_text(tree):
    """A REGEDIT4 file of `tree`: key path below the application key ->
    values (int or str) and sub-keys (dict)."""
    lines = ["REGEDIT4", "", f"[{APP}\\Settings]", '"Version"=dword:00000301', ""]

    def key(path, values):
        lines.append(f"[{path}]")
        subs = []
        for name, value in values.items():
            if isinstance(value, dict):
                subs.append((name, value))
            elif isinstance(value, int):
                lines.append(f'"{name}"=dword:{value & 0xFFFFFFFF:08x}')
            else:
                escaped = value.replace("\\", "\\\\").replace('"', '\\"')
                lines.append(f'"{name}"="{escaped}"')
        lines.append("")
        for name, value in subs:
            key(f"{path}\\{name}", value)

    for path, values in tree.items():
        key(f"{APP}\\{path}", values)
    return "\n".join(lines) + "\n"


def service(class_name, name, port, address="127.0.0.1", **values):
    settings = {"ServiceType": class_name, "Name": name, "PortNumber": port, "Enabled": 1,
                "BindingOption": 1, "SpecificBinding": address, "LogOptions": 1023,
                "SessionTimeout": 20, "AccessRights": EVERYONE}
    settings.update(values)
    return settings


class Gateway:
    """The engine on a home folder of its own, configured by `tree`."""

    def __init__(self, home, tree):
        self.home = home
        self.env = clean_env({"TROVANE_HOME": str(home)})
        regfile = home / "setup.reg"
        regfile.write_text(reg_text(tree))
        r = subprocess.run([binary("trovane-reg"), "import", str(regfile)], env=self.env,
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        # Its look-ups never leave this computer: a resolver configuration of
        # its own names a loopback server where nothing listens.
        resolv = home / "resolv.conf"
        resolv.write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        script = 'mount --bind "$0" /etc/resolv.conf && exec "$@"'
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, str(resolv),
             binary("trovane-engine")],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True)

    def wait(self, host, port):
        if not wait_port(host, port):
            self.stop()
            pytest.fail("the gateway did not listen: " + self.proc.stderr.read()[-3000:])

    def log(self, name):
        folder = self.home / "Logs"
        return "".join(p.read_text(errors="replace") for p in folder.glob(f"{name}.*.log"))

    def wait_log(self, name, text, timeout=10):
        deadline = time.monotonic() + timeout
        while text not in self.log(name):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)


class Client:
    """A raw TCP client that reads until it has seen what it waits for."""

    def __init__(self, port, host="127.0.0.1", netns=None):
        self.buffer = b""
        if netns is None:
            self.sock = socket.create_connection((host, port), timeout=10)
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

HOST_ADDR, CLIENT_ADDR = "10.231.78.1", "10.231.78.2"


@contextlib.contextmanager
def private_network(name, link):
    """A network namespace `name` joined to this one by the veth pair
    `link`0/`link`1: this side HOST_ADDR, the namespace CLIENT_ADDR. Skips
    the test where namespaces cannot be made."""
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
