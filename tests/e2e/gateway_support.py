"""What every end-to-end test module needs to run a gateway: free loopback
ports, waits with a deadline, an HTTP origin on loopback, an environment without the caller's proxy
settings, registry trees written as REGEDIT4 text and imported into a home
folder, and the engine itself started on that home, with its own resolver
configuration so that its look-ups never leave this computer.

Modules that run the engine somewhere else (a network namespace, under
faketime) subclass Gateway and give their own command()."""
import atexit
import collections
import contextlib
import http.server
import os
import pathlib
import random
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import binary

APP = r"HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane"
# The gateway has no default rights of its own: anyone may use the service.
EVERYONE = {"RightType": 0, "IncludeDefaultRights": 0, "Recipient0": {"UserName": "Everyone"}}


# ---- what this run owns alone ----
#
# Several runs of these tests share one machine. Everything a run makes in a
# name space the machine shares (network namespaces, interfaces of the root
# namespace, their addresses, loopback ports) carries something of this run,
# so that two runs never take each other's.

def _base36(n):
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    text = ""
    while True:
        n, d = divmod(n, 36)
        text = digits[d] + text
        if n == 0:
            return text


# The pid tells the live runs apart; the random part keeps a later run with a
# reused pid off what a killed one left behind. At most 6 characters, so that
# an interface name with it stays within the kernel's 15.
RUN_TAG = _base36((os.getpid() % (1 << 22)) << 8 | random.getrandbits(8))


def netns_name(base):
    """The name of this run's network namespace `base`."""
    return f"{base}-{RUN_TAG}"


def link_name(base):
    """The name of this run's interface `base` (at most 8 characters)."""
    assert len(base) <= 8, base
    return f"{base}{RUN_TAG}"


def private_subnet(slot):
    """The two addresses (this side, the far side) of a /30 below 10.128/9
    that is this run's `slot` (0-7): the root namespace holds them, so two runs
    must not give the same network to two interfaces."""
    block = ((os.getpid() % (1 << 18)) << 3 | slot) & ((1 << 21) - 1)
    base = (10 << 24) | (1 << 23) | (block << 2)

    def dotted(n):
        return ".".join(str(n >> shift & 255) for shift in (24, 16, 8, 0))
    return dotted(base + 1), dotted(base + 2)


# Ports are taken below the kernel's ephemeral range, where no connect() or
# bind to port 0 of another program lands, and each is claimed by a file made
# with O_EXCL that names this process: a port another run has claimed is never
# handed out, however long its gateway takes to bind it. A claim whose process
# has gone is taken over.
PORT_LOW, PORT_HIGH = 20000, 32000
_PORT_CLAIMS = pathlib.Path(tempfile.gettempdir()) / "trovane-e2e-ports"
_claimed = []
_next_port = [PORT_LOW + (os.getpid() * 61) % (PORT_HIGH - PORT_LOW)]


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _claim(port):
    if not _PORT_CLAIMS.is_dir():
        with contextlib.suppress(OSError):
            _PORT_CLAIMS.mkdir(exist_ok=True)
            _PORT_CLAIMS.chmod(0o1777)  # every user's runs claim here
    path = _PORT_CLAIMS / str(port)
    for _ in range(2):
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            try:
                owner = int(path.read_text() or "0")
            except (OSError, ValueError):
                owner = 0
            # No owner yet: another run is writing its claim this moment
            # (or was killed doing so, long ago).
            with contextlib.suppress(OSError):
                if not owner and path.stat().st_mtime > time.time() - 60:
                    return False
            if owner == os.getpid() or (owner and _alive(owner)):
                return False
            with contextlib.suppress(OSError):
                path.unlink()
            continue
        except OSError:
            return True  # no claims can be made here: the bind check alone
        with os.fdopen(fd, "w") as f:
            f.write(str(os.getpid()))
        _claimed.append(path)
        return True
    return False


def _bindable(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


@atexit.register
def _release_ports():
    for path in _claimed:
        with contextlib.suppress(OSError):
            path.unlink()


def free_port():
    """A port, TCP and UDP, that nothing holds on loopback and that no other
    run of these tests will hand out while this one lives."""
    span = PORT_HIGH - PORT_LOW
    for _ in range(span):
        port = _next_port[0]
        _next_port[0] = PORT_LOW + (port + 1 - PORT_LOW) % span
        if _bindable(port) and _claim(port):
            if _bindable(port):
                return port
    raise RuntimeError("no free port left for the tests")


def wait_port(host, port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with contextlib.suppress(OSError), socket.create_connection((host, port), timeout=1):
            return True
        time.sleep(0.05)
    return False


def wait_until(predicate, timeout=15, step=0.05):
    """Whether `predicate` holds within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def recv_exact(s, n):
    """Up to `n` bytes from socket `s`: fewer only when the peer closed."""
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


@contextlib.contextmanager
def http_origin(handler):
    """An HTTP origin on loopback answering with `handler` (a request
    handler class), on threads of its own; yields its port."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


def needs_namespaces():
    """Skips the test where network namespaces with veth pairs cannot be made."""
    if shutil.which("unshare") is None or shutil.which("nsenter") is None:
        pytest.skip("needs unshare and nsenter")
    probe = subprocess.run(["unshare", "--net", "sh", "-c",
                            "ip link add lan0 type veth peer name lan1"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot make a network namespace with a veth pair here")


def clean_env(extra=None):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(extra or {})
    return env


# ---- the registry ----

def reg_keys(tree, settings=True):
    """A REGEDIT4 file of `tree`: key path below the application key ->
    values (int: a DWORD, bytes: binary, str) and sub-keys (dict). With
    `settings` it opens with the settings version a configured gateway
    has."""
    lines = ["REGEDIT4", ""]
    if settings:
        lines += [f"[{APP}\\Settings]", '"Version"=dword:00000301', ""]

    def key(path, values):
        lines.append(f"[{path}]")
        subs = []
        for name, value in values.items():
            if isinstance(value, dict):
                subs.append((name, value))
            elif isinstance(value, bytes):
                lines.append(f'"{name}"=hex:' + ",".join(f"{b:02x}" for b in value))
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


def reg_text(services):
    """A REGEDIT4 file that sets up `services`: name -> values and sub-keys."""
    return reg_keys({f"Services\\{name}": values for name, values in services.items()})


# The key of the older scrambled form of a stored password: a user's
# "Password" value of any length but 80 is read back through it.
TEXT_KEY = [0x13, 0x07, 0x1C, 0x02, 0x19, 0x0B, 0x16, 0x04, 0x1E, 0x0D, 0x11, 0x05, 0x1A, 0x08,
            0x15, 0x03, 0x1D, 0x0A, 0x12, 0x06, 0x18, 0x0E, 0x14, 0x01, 0x1B, 0x09, 0x17, 0x0C,
            0x1F, 0x0F, 0x10, 0x07]


def stored_password(text):
    return "".join(chr(ord(c) ^ TEXT_KEY[i % len(TEXT_KEY)]) for i, c in enumerate(text))


def service(class_name, name, port, address="127.0.0.1", log_options=219 | 512, **values):
    """The values of a service of `class_name` on `address`:`port` that
    anyone may use; `values` add to them or replace them."""
    settings = {"ServiceType": class_name, "Name": name, "PortNumber": port, "Enabled": 1,
                "BindingOption": 1, "SpecificBinding": address, "LogOptions": log_options,
                "SessionTimeout": 20, "AccessRights": EVERYONE}
    settings.update(values)
    return settings


def www_service(name, port, address="127.0.0.1", **values):
    return service("CWWWService", name, port, address, **values)


def run_tool(home, *args, env=None, check=True):
    """Runs the built tool args[0] on `home`; with `check` it must succeed."""
    r = subprocess.run([binary(args[0]), *args[1:]],
                       env=env or clean_env({"TROVANE_HOME": str(home)}), capture_output=True,
                       text=True, timeout=30)
    if check:
        assert r.returncode == 0, r.stderr
    return r


def import_reg(home, text, file_name="setup.reg", env=None):
    """Imports the REGEDIT4 `text` into the registry of `home`."""
    regfile = home / file_name
    regfile.write_text(text)
    run_tool(home, "trovane-reg", "import", str(regfile), env=env)


# ---- the engine ----

def stop_process(proc, timeout=20):
    """Asks `proc` to end, and kills it when it has not within `timeout`."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


def read_logs(home, name):
    """Everything the log files of `name` (a service, "Dialer" ...) hold."""
    return "".join(p.read_text(errors="replace") for p in (home / "Logs").glob(f"{name}.*.log"))


class Gateway:
    """The engine on the home folder `home`, its registry set up by
    `services` (below "Services") or `tree` (below the application key)."""

    def __init__(self, home, services=None, *, tree=None, start=True):
        self.home = home
        self.env = clean_env({"TROVANE_HOME": str(home)})
        self.proc = None
        if tree is not None:
            self.import_reg(reg_keys(tree))
        elif services is not None:
            self.import_reg(reg_text(services))
        if start:
            self.start()

    def tool(self, *args, check=True):
        return run_tool(self.home, *args, env=self.env, check=check)

    def import_reg(self, text, file_name="setup.reg"):
        import_reg(self.home, text, file_name, env=self.env)

    def resolver_file(self):
        """The gateway's own resolver configuration: it names a loopback
        server where nothing listens, so a name outside /etc/hosts fails at
        once."""
        resolv = self.home / "resolv.conf"
        resolv.write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        return str(resolv)

    def private_resolver(self):
        """The start of a command that runs the rest with resolver_file()
        over /etc/resolv.conf (in a mount namespace of its own)."""
        return ["sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"',
                self.resolver_file()]

    def command(self):
        return ["unshare", "--mount", "--propagation", "private", *self.private_resolver(),
                binary("trovane-engine")]

    def start(self):
        self.proc = subprocess.Popen(self.command(), env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.proc.stderr = DrainedOutput(self.proc.stderr)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def fail(self, what):
        """Stops the gateway and fails the test: `what` went wrong, and what
        the gateway wrote last."""
        self.stop()
        pytest.fail(f"{what}: " + self.proc.stderr.read()[-3000:])

    def wait(self, host, port):
        if not wait_port(host, port):
            self.fail("the gateway did not listen")

    def wait_ready(self):
        """Waits for the engine's ready event (it has loaded its services)."""
        r = subprocess.run([binary("trovane-sync"), "wait-event", "TrovaneEngineReady", "30000"],
                           env=self.env, capture_output=True, text=True, timeout=40)
        if r.returncode != 0:
            self.fail("the gateway did not start")

    def log(self, name):
        return read_logs(self.home, name)

    def wait_log(self, name, text, timeout=10):
        """Whether `text` reaches the log of `name` within `timeout` seconds:
        the log-writer thread writes after the session has answered."""
        return wait_until(lambda: text in read_logs(self.home, name), timeout)

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc)


class DrainedOutput:
    """A child's output pipe read all along by a thread of its own, keeping
    its last 256 KiB: a gateway that writes more than a pipe holds (a loop of
    starts and stops echoes a line each) would otherwise block in its write,
    holding whatever lock it has, until the test reads. read() gives what
    came so far (all of it once the child has ended), as the pipe's would."""

    KEEP = 256 * 1024

    def __init__(self, stream):
        self._stream = stream
        self._chunks = collections.deque()
        self._size = 0
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._drain, daemon=True)
        self._thread.start()

    def _drain(self):
        with contextlib.suppress(OSError, ValueError):
            for chunk in iter(lambda: self._stream.read(4096), ""):
                with self._lock:
                    self._chunks.append(chunk)
                    self._size += len(chunk)
                    while self._size > self.KEEP and len(self._chunks) > 1:
                        self._size -= len(self._chunks.popleft())

    def read(self):
        self._thread.join(timeout=2)
        with self._lock:
            return "".join(self._chunks)

    def close(self):
        with contextlib.suppress(OSError):
            self._stream.close()


def start_echo(kind, address, port, netns=None, greeting=""):
    """An echo server (echo_server.py: "tcp" or "udp") on `address` and
    `port`, inside `netns` when given, that first sends `greeting` on each
    TCP connection; returns its process once it serves. It holds what its
    peer has not read yet, so it never stalls a transfer the way an echo
    that writes before it reads again (socat's PIPE) does."""
    command = ["/usr/bin/python3", str(pathlib.Path(__file__).with_name("echo_server.py")),
               kind, address, str(port), *([greeting] if greeting else [])]
    if netns is not None:
        command = ["ip", "netns", "exec", netns, *command]
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if proc.stdout.readline().strip() != "listening":
        proc.kill()
        proc.wait()
        raise RuntimeError(f"the {kind} echo on {address}:{port} did not start")
    return proc
