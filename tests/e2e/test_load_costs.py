"""What a crowd of sessions costs the gateway once it has gone, as an
operator of a busy gateway meets it: thousands of idle SOCKS tunnels that
time out at once cost about what as many client closes cost; the
registry's database connections stay few whatever the number of threads
that came and went; and the memory a burst took comes back."""
import asyncio
import os
import pathlib
import resource
import socket
import struct
import threading
import time

import pytest

from gateway_support import Gateway, free_port, service, wait_until


def cpu_seconds(pid):
    """User and system time of every thread of the process so far."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_value(pid, name):
    """A number of /proc/PID/status (VmRSS in kB, Threads)."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1])
    raise KeyError(name)


def descriptors_of(pid, file_name):
    """How many of the process's descriptors are open on `file_name`."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").endswith("/" + file_name):
                count += 1
        except OSError:
            pass
    return count


@pytest.fixture
def many_descriptors():
    """Room in this process (and the gateway it starts) for thousands of
    sockets."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (40000, max(hard, 40000)))
    except (ValueError, OSError):
        if hard < 16000:
            pytest.skip(f"the hard open-files limit ({hard}) is too low for the crowd")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


class EchoServer:
    """An echo server on loopback that holds every connection until its
    peer closes it, in a thread of its own."""

    def __init__(self):
        self.port = free_port()
        self.loop = asyncio.new_event_loop()
        started = threading.Event()

        async def echo(reader, writer):
            try:
                while data := await reader.read(4096):
                    writer.write(data)
                    await writer.drain()
            except ConnectionError:
                pass
            finally:
                writer.close()

        async def main():
            self.server = await asyncio.start_server(echo, "127.0.0.1", self.port, backlog=4096)
            started.set()

        def run():
            self.loop.run_until_complete(main())
            self.loop.run_forever()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        assert started.wait(10)

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


@pytest.fixture
def echo():
    e = EchoServer()
    yield e
    e.stop()


def open_tunnels(proxy_port, target_port, count, batch=250):
    """`count` SOCKS 5 tunnels to the echo server, asked for `batch` at a
    time; then one echo through each, so that they all go idle at the same
    moment."""
    tunnels = []
    request = b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + \
        struct.pack(">H", target_port)
    while len(tunnels) < count:
        group = [socket.create_connection(("127.0.0.1", proxy_port), timeout=60)
                 for _ in range(min(batch, count - len(tunnels)))]
        for s in group:
            s.sendall(request)
        for s in group:
            reply = b""
            while len(reply) < 12:
                chunk = s.recv(12 - len(reply))
                assert chunk, "the gateway closed a tunnel in its handshake"
                reply += chunk
            # The method choice, then the reply to the CONNECT: granted.
            assert reply[:2] == b"\x05\x00" and reply[2:4] == b"\x05\x00", reply
        tunnels += group
    for s in tunnels:
        s.sendall(b"ping")
    for s in tunnels:
        assert s.recv(4) == b"ping"
    return tunnels


def all_closed_by_gateway(tunnels, timeout):
    """Whether the gateway closes every tunnel within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    for s in tunnels:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            if s.recv(16) != b"":
                return False
        except ConnectionResetError:
            pass
        except socket.timeout:
            return False
    return True


def socks_gateway(home, timeout_seconds):
    """The crowd comes from one address, which may hold every descriptor the
    clients may (ClientDescriptorShare 100): what is measured is what the
    sessions cost, not the address's share."""
    port = free_port()
    g = Gateway(home, tree={
        "Settings": {"ClientDescriptorShare": 100},
        "Services\\SOCKS": service("CSOCKSService", "SOCKS", port, log_options=219 | 32,
                                     SessionTimeout=timeout_seconds)})
    g.wait("127.0.0.1", port)
    return g, port


def test_a_mass_time_out_costs_what_as_many_closes_cost(tmp_path, many_descriptors, echo):
    count = 5000
    timeout = 60
    g, port = socks_gateway(tmp_path, timeout)
    tunnels = []
    try:
        pid = g.proc.pid
        tunnels = open_tunnels(port, echo.port, count)
        # Every tunnel is now idle and ends at the same tick of the engine.
        # What is measured is that ending: the idle minute before it (the
        # engine's ticks over 5,000 sessions, and whatever else a busy
        # machine makes the gateway do meanwhile) is left out, up to a few
        # seconds before the time-out falls due.
        idle_began = time.monotonic()
        idle_cpu = cpu_seconds(pid)
        time.sleep(timeout - 6)  # the time-out itself is what the test waits for
        before = cpu_seconds(pid)
        idle_used = before - idle_cpu
        started = time.monotonic()
        assert all_closed_by_gateway(tunnels, 120), "the idle tunnels were not all ended"
        assert g.wait_log("SOCKS", "exit code 2", timeout=30)
        # The session threads have ended and the log writer has caught up.
        assert wait_until(lambda: status_value(pid, "Threads") < 400, timeout=60), \
            status_value(pid, "Threads")
        used = cpu_seconds(pid) - before
        took = time.monotonic() - started
        # Closing 5,000 tunnels is a few seconds of work at most; a lock
        # that every ending session queues on costs many times that.
        assert used < 8.0, (f"{used:.1f} s of CPU to end {count} idle tunnels in {took:.0f} s "
                            f"(and {idle_used:.1f} s in the {started - idle_began:.0f} s of idling "
                            "before)")
        assert g.running()
    finally:
        for s in tunnels:
            s.close()
        g.stop()


def test_the_registry_keeps_few_connections_after_a_crowd_of_threads(tmp_path, many_descriptors):
    count = 2000
    g, port = socks_gateway(tmp_path, 120)
    clients = []
    try:
        pid = g.proc.pid
        before = descriptors_of(pid, "registry.db")
        # Nothing listens there: each CONNECT fails, and its session reads
        # the text of its error from the registry, all of them at once.
        refused = free_port()
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=60)
            s.sendall(b"\x05\x01\x00")
            clients.append(s)
        for s in clients:
            assert s.recv(2) == b"\x05\x00"
        assert wait_until(lambda: status_value(pid, "Threads") >= count, timeout=60)
        request = b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", refused)
        for s in clients:
            s.sendall(request)
        for s in clients:
            reply = s.recv(10)
            assert reply[:1] == b"\x05" and reply[1] != 0, reply
        for s in clients:
            s.close()
        clients.clear()
        assert wait_until(lambda: status_value(pid, "Threads") < 400, timeout=60)
        after = descriptors_of(pid, "registry.db")
        # A few pooled connections, however many threads asked at once.
        assert after <= before + 20, f"{after} descriptors of registry.db (before: {before})"
        assert g.running()
    finally:
        for s in clients:
            s.close()
        g.stop()


def test_memory_comes_back_after_a_burst_of_sessions(tmp_path, many_descriptors, echo):
    g, port = socks_gateway(tmp_path, 120)
    tunnels = []
    try:
        pid = g.proc.pid
        for s in open_tunnels(port, echo.port, 10):
            s.close()
        assert wait_until(lambda: status_value(pid, "Threads") < 100, timeout=30)
        time.sleep(12)  # past a housekeeping pass
        idle = status_value(pid, "VmRSS")
        for _ in range(2):
            tunnels = open_tunnels(port, echo.port, 5000)
            for s in tunnels:
                s.close()
            tunnels = []
            assert wait_until(lambda: status_value(pid, "Threads") < 400, timeout=60)
        peak = status_value(pid, "VmRSS")
        # Given back within a couple of housekeeping passes.
        factor = 3
        assert wait_until(lambda: status_value(pid, "VmRSS") < factor * idle, timeout=40), \
            f"idle {idle} kB, after the burst {peak} kB, now {status_value(pid, 'VmRSS')} kB"
        assert g.running()
    finally:
        for s in tunnels:
            s.close()
        g.stop()
