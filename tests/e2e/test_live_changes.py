"""Changes an administrator makes to a running gateway while clients use
it: stopping and starting a service that answers gateway discovery while
discovery requests keep arriving, reloading a configuration that was
never saved, requests cut short, and the console's shutdown. The
independent test console (tests/console) sends the commands."""
import pathlib
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from gateway_support import (free_port, http_origin, import_reg, reg_keys, service, wait_port,
                             www_service)
from test_remote_control import NAME, PASSWORD, Gateway, Origin, remote_service

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "console"))
import trovane_console  # noqa: E402
from trovane_console import Console, long, string  # noqa: E402

WWW = "WWW Proxy server"
GDP = "GDP Service"
# The default rights are the only ones these services name.
BY_DEFAULT = {"RightType": 0, "IncludeDefaultRights": 1}


def logged_in(gw):
    c = Console("127.0.0.1", gw.remote_port, timeout=15)
    c.login("Administrator", PASSWORD)
    first = c.read()
    assert first is not None and first.type == trovane_console.LOGIN_ACCEPTED, first
    return c


def gdp_find_www(request_id):
    """A discovery request for the WWW proxy (protocol 257, version 256)."""
    body = struct.pack(">IHHII", 0, 0, 1, 257, 256)
    return struct.pack(">HHHH", 8 + len(body), 0x0100, request_id, 1) + body


@pytest.fixture
def gateway(tmp_path):
    """A home whose configuration was never saved: the services and the
    users come from the installer's registry file, the rights from the
    start-up's defaults."""
    home = tmp_path / "home"
    home.mkdir()
    remote_port, www_port, gdp_port = free_port(), free_port(), free_port()
    gw = Gateway(home, {NAME: remote_service(remote_port, AccessRights=BY_DEFAULT),
                        WWW: www_service(WWW, www_port, AccessRights=BY_DEFAULT),
                        GDP: service("CGDPService", GDP, gdp_port)},
                 users=[("Administrator", PASSWORD)])
    gw.remote_port, gw.www_port, gw.gdp_port = remote_port, www_port, gdp_port
    assert wait_port("127.0.0.1", remote_port)
    yield gw
    gw.stop()


def fetch(gw, origin):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                        "-x", f"http://127.0.0.1:{gw.www_port}",
                        f"http://127.0.0.1:{origin}/"], capture_output=True, text=True, timeout=20)
    return r.stdout


def test_stopping_and_starting_discovery_under_a_request_flood_always_answers(gateway):
    """The discovery thread looks every request up in the service table;
    a stop or start that waits for that thread must not hold the table."""
    stop = threading.Event()
    sent = [0]

    def flood():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setblocking(False)
        while not stop.is_set():
            try:
                s.sendto(gdp_find_www(sent[0] & 0xFFFF), ("127.0.0.1", gateway.gdp_port))
                sent[0] += 1
            except OSError:
                pass
            try:
                while True:
                    s.recv(600)
            except OSError:
                pass
            time.sleep(0.0005)
        s.close()

    floods = [threading.Thread(target=flood, daemon=True) for _ in range(3)]
    for t in floods:
        t.start()
    admin = logged_in(gateway)
    try:
        for round_ in range(25):
            for action in (0, 1):
                reply = admin.call(35, string(GDP) + long(action), timeout=15)
                assert reply is not None, f"no reply to round {round_} action {action}"
                assert reply.status() == 1
        # The other commands still answer, and so does the service.
        assert admin.call(30, timeout=15).status() == 1
    finally:
        stop.set()
        for t in floods:
            t.join()
        admin.close()
    assert sent[0] > 0
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    s.sendto(gdp_find_www(7), ("127.0.0.1", gateway.gdp_port))
    assert struct.unpack(">H", s.recv(600)[4:6])[0] == 7
    s.close()
    # A stop from the service shell ends it promptly.
    gateway.proc.terminate()
    gateway.proc.wait(timeout=20)


def test_reloading_a_never_saved_configuration_keeps_the_default_rights(gateway):
    with http_origin(Origin) as origin:
        assert fetch(gateway, origin) == "200"
        admin = logged_in(gateway)
        assert admin.call(13).status() == 1
        admin.close()
        # The next login and the proxy's clients are let in as before.
        again = logged_in(gateway)
        assert again.call(20).status() == 1
        again.close()
        assert fetch(gateway, origin) == "200"


@pytest.mark.parametrize("code, payload", [
    (35, string(WWW)),                     # a service and no action
    (35, string(WWW) + b"\0\0"),           # an action cut short
    (63, string("ISP")),                   # a profile and no action
    (33, b""),                             # no service name
    (33, WWW.encode()),                    # a name without its end
    (34, string(WWW) + long(100)),         # an image shorter than it says
    (23, b""),                             # no user name
    (76, long(0x7F000001)),                # an address and no session
    (91, long(0)),                         # a target and no text
])
def test_a_request_cut_short_is_refused_and_changes_nothing(gateway, code, payload):
    admin = logged_in(gateway)
    reply = admin.call(code, payload)
    assert reply is not None and reply.status() == 2, reply
    assert reply.payload[2:] == b""
    # The WWW proxy still runs and the console still answers.
    assert wait_port("127.0.0.1", gateway.www_port, timeout=2)
    assert admin.call(30).status() == 1
    admin.close()


def test_a_dial_request_cut_short_leaves_a_connected_line_up(tmp_path):
    """A hang-up asked for without its action: refused before the dialer
    hears of it, so the line the console dialled stays up until a whole
    hang-up request comes."""
    home = tmp_path / "home"
    home.mkdir()
    (home / "RasSimulator.conf").write_text("entry ISP\ndial ISP connect address=10.64.0.2\n")
    import_reg(home, reg_keys({"Dialer": {"LogOptions": 3}}, settings=False), "dialer.reg")
    remote_port = free_port()
    gw = Gateway(home, {NAME: remote_service(remote_port)}, users=[("Administrator", PASSWORD)])
    gw.remote_port = remote_port
    try:
        assert wait_port("127.0.0.1", remote_port)
        admin = logged_in(gw)
        assert admin.call(63, string("ISP") + long(1)).status() == 1
        assert gw.wait_log("ISP: Dial succeeded", name="Dialer")
        for cut in (string("ISP"), string("ISP") + b"\0"):
            assert admin.call(63, cut).status() == 2
        # The dialer thread takes its commands in order: once it has seen
        # the next one, a hang-up the refused requests had posted would
        # have begun.
        assert admin.call(63, string("Nobody") + long(1)).status() == 1
        assert gw.wait_log("No profile Nobody to dial", name="Dialer")
        assert "Resetting ISP" not in gw.log("Dialer")
        assert admin.call(63, string("ISP") + long(0)).status() == 1
        assert gw.wait_log("Resetting ISP", name="Dialer")
        admin.close()
    finally:
        gw.stop()


def test_shutdown_from_the_console_is_as_prompt_as_a_stop(gateway):
    admin = logged_in(gateway)
    started = time.monotonic()
    reply = admin.call(140)
    assert reply is not None and reply.status() == 1
    gateway.proc.wait(timeout=30)
    assert time.monotonic() - started < 3, "the shutdown waited for the console's own thread"
