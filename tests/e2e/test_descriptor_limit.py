"""The gateway at its descriptor limit, as an operator meets it: the engine
raises its soft limit of open files to the hard one when it starts; and a
WWW proxy whose process has run out of descriptors under a crowd of idle
clients stops accepting for a moment instead of spinning, says so once in
its log and in the event log, and serves new clients again as soon as the
old ones have gone."""
import http.server
import os
import pathlib
import resource
import socket
import subprocess
import threading
import time

import pytest

from gateway_support import Gateway, clean_env, free_port, www_service

OUT_OF_DESCRIPTORS = "Out of file descriptors: new connections wait until some are free"


def limits(pid):
    """(soft, hard) of the process's open-files limit."""
    return resource.prlimit(pid, resource.RLIMIT_NOFILE)


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_seconds(pid):
    """User and system time of every thread of the process so far."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Origin:
    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"served\n"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def curl(proxy_port, url):
    return subprocess.run(["curl", "-s", "-S", "--max-time", "10", "-x",
                           f"http://127.0.0.1:{proxy_port}", "-o", "-", "-w", "\n%{http_code}", url],
                          capture_output=True, timeout=30, env=clean_env())


@pytest.fixture
def origin():
    o = Origin()
    yield o.port
    o.close()


def test_the_engine_raises_its_soft_open_files_limit_to_the_hard_one(tmp_path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard <= 256:
        pytest.skip(f"the hard limit ({hard}) leaves nothing to raise")
    port = free_port()
    # The gateway inherits this process's limits while it starts.
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
    try:
        g = Gateway(tmp_path, {"WWW": www_service("WWW", port)})
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    try:
        g.wait("127.0.0.1", port)
        assert limits(g.proc.pid) == (hard, hard)
        # The operator reads the limit in force in the event log.
        events = (tmp_path / "EventLog" / "Application.log").read_text(errors="replace")
        assert f"Open files limit: {hard} (the process started with 256)" in events
    finally:
        g.stop()


def test_a_proxy_out_of_descriptors_pauses_says_so_once_and_serves_again(tmp_path, origin):
    port = free_port()
    g = Gateway(tmp_path, {"WWW": www_service("WWW", port, SessionTimeout=120)})
    clients = []
    try:
        g.wait("127.0.0.1", port)
        # The session of that first connection has ended and let go of its
        # descriptors.
        assert g.wait_log("WWW", "\tTraffic\t")
        pid = g.proc.pid
        # Soft and hard alike, a little above what the engine holds now: a
        # couple of dozen idle sessions (a socket each) use up the rest.
        limit = open_descriptors(pid) + 24
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
        for _ in range(60):
            clients.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        assert g.wait_log("WWW", OUT_OF_DESCRIPTORS), g.log("WWW")[-2000:]

        # Paused, not spinning: over two seconds the engine hardly runs.
        before = cpu_seconds(pid)
        time.sleep(2)
        used = cpu_seconds(pid) - before
        assert used < 0.5, f"{used:.2f} s of CPU in 2 s at the descriptor limit"
        log = g.log("WWW")
        assert log.count(OUT_OF_DESCRIPTORS) == 1, "once per episode"
        assert log.count("Caught X1SocketException in CTCPServiceSocketCallback()") == 0
        assert len(log.splitlines()) < 400, f"{len(log.splitlines())} log lines"
        events = (tmp_path / "EventLog" / "Application.log").read_text(errors="replace")
        warnings = [line for line in events.splitlines()
                    if "\tWarning\t" in line and "out of file descriptors" in line]
        assert len(warnings) == 1, events[-2000:]

        # The crowd leaves; a new client is served.
        for c in clients:
            c.close()
        clients.clear()
        r = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            r = curl(port, f"http://127.0.0.1:{origin}/page")
            if r.stdout.endswith(b"\n200"):
                break
            time.sleep(0.2)
        assert r.stdout.endswith(b"\n200"), r.stdout[-300:] + r.stderr
        assert r.stdout.startswith(b"served\n")
    finally:
        for c in clients:
            c.close()
        g.stop()
