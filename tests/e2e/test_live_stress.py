"""A console changing a running gateway as fast as it can while clients use
it: for about half a minute the console loops over reloads, image loads,
stops and starts, the addition and deletion of a service, and dials and
hang-ups of a simulated dial-up line, while a second console forces the
scheduler's actions (log roll-over, a reset of twenty users' accounts, the
end of every session, the stop and start of every service) and a third
saves and changes users, groups and the consumer options, each reply
within three seconds, while client
threads keep using the WWW proxy, SOCKS, the DNS proxy, gateway discovery,
a TCP mapping and the DHCP server. Every request gets its reply, nothing
the gateway writes is a sanitizer's report, and afterwards every service
answers. Then two consoles change one user at once, and a console changes
a user and a group while another connection holds the store's write
lock: each is answered as memory and store hold it. The gateway runs in a network namespace of its own, its DHCP
clients in another one behind a veth pair.

CI runs this module against the AddressSanitizer and ThreadSanitizer
builds as well (TROVANE_BIN names their bin/)."""
import json
import os
import pathlib
import random
import shutil
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import binary
from gateway_support import free_port, reg_keys, service, stop_process, www_service
from test_remote_control import NAME, PASSWORD, Gateway, remote_service

HERE = pathlib.Path(__file__).resolve().parent
SECONDS = float(os.environ.get("TROVANE_STRESS_SECONDS", "30"))
LAN = "192.168.231.1"
# First in the service map's image, so that its entry stands on its own
# (no reference to a class an entry before it introduced).
WWW = "A WWW proxy"
MAPPING = "Web mapping"
PROFILE = "ISP"
USERS = 20


def scheduled(id_, description, kind):
    """An event that never comes due by itself, forced from a console."""
    return {"ID": id_, "Description": description, "Enabled": 1, "Every": 1, "EveryWhat": 2,
            "DayOfMonth": 0, "DayOfWeek": 0, "AtTime": struct.pack("<d", 0.1),
            "Action0": {"EventAction": kind, "EventData": "", "BOOLData": 0}}


# The events a second console forces while a third saves and changes users,
# groups and the consumer options (live_stress_driver.FORCED).
SCHEDULE = {1: scheduled(1, "roll over logs", 7), 2: scheduled(2, "reset all", 11),
            3: scheduled(3, "end sessions", 13), 4: scheduled(4, "stop all", 3),
            5: scheduled(5, "start all", 4)}
# Forced in a flood (live_stress_driver.FLOOD): more events than the
# scheduler's queue holds, each resetting every user's accounts.
SCHEDULE.update({i: scheduled(i, f"flood {i}", 11) for i in range(10, 30)})
# How long the engine may take to end after SIGTERM (the service's stop
# deadline is 15 s; a sanitizer build is slower).
STOP_LIMIT = 15
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer",
                     "runtime error:", "ERROR: LeakSanitizer")


def sh(*args, check=True):
    return subprocess.run(list(args), capture_output=True, text=True, check=check, timeout=60)


@pytest.fixture
def namespaces():
    if os.geteuid() != 0 or shutil.which("ip") is None:
        pytest.skip("needs root and iproute2")
    suffix = f"{os.getpid()}{random.randint(0, 9999)}"
    gw, cl = f"tlive-gw{suffix}", f"tlive-cl{suffix}"
    try:
        sh("ip", "netns", "add", gw)
        sh("ip", "netns", "add", cl)
        sh("ip", "-n", gw, "link", "set", "lo", "up")
        sh("ip", "-n", cl, "link", "set", "lo", "up")
        sh("ip", "-n", gw, "link", "add", "lan0", "type", "veth", "peer", "name", "cl0")
        sh("ip", "-n", gw, "link", "set", "cl0", "netns", cl)
        sh("ip", "-n", gw, "addr", "add", f"{LAN}/24", "dev", "lan0")
        sh("ip", "-n", gw, "link", "set", "lan0", "up")
        sh("ip", "-n", cl, "link", "set", "cl0", "up")
    except (subprocess.CalledProcessError, OSError) as e:
        for ns in (gw, cl):
            sh("ip", "netns", "del", ns, check=False)
        pytest.skip(f"no network namespace here: {getattr(e, 'stderr', e)}")
    yield gw, cl
    for ns in (cl, gw):
        for pid in sh("ip", "netns", "pids", ns, check=False).stdout.split():
            try:
                os.kill(int(pid), 9)
            except (ProcessLookupError, ValueError):
                pass
        sh("ip", "netns", "del", ns, check=False)


class NamespacedGateway(Gateway):
    def __init__(self, home, services, users, ns):
        self.ns = ns
        super().__init__(home, services, users=users, start=False)
        # A sanitizer's report goes to the gateway's standard error; leaks
        # at exit are not this test's concern.
        self.env["ASAN_OPTIONS"] = "detect_leaks=0"
        self.env["TSAN_OPTIONS"] = "halt_on_error=0:suppressions=" + str(
            HERE.parents[1] / "scripts" / "tsan.supp")

    def command(self):
        return ["ip", "netns", "exec", self.ns, *self.private_resolver(), binary("trovane-engine")]

    def start(self):
        # Standard error into a file: the engine logs every line there, and
        # a pipe nobody reads for a minute would block its writers.
        self.stderr_path = self.home / "engine.stderr"
        with open(self.stderr_path, "w") as err:
            self.proc = subprocess.Popen(self.command(), env=self.env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err, text=True)
        self.wait_ready()


DHCP_CLIENT = r'''
import socket, struct, sys, time
seconds = float(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"cl0")
s.bind(("0.0.0.0", 68))
s.settimeout(1)
def exchange(xid, mac, message, extra=b""):
    """One message out, the server's answer to it back (or None)."""
    p = struct.pack(">BBBBIHHIIII", 1, 1, 6, 0, xid, 0, 0x8000, 0, 0, 0, 0) + mac + b"\0" * 10
    p += b"\0" * 192 + b"\x63\x82\x53\x63" + bytes([53, 1, message]) + extra + b"\xff"
    s.sendto(p, ("255.255.255.255", 67))
    deadline = time.monotonic() + 1
    while time.monotonic() < deadline:
        try:
            data = s.recv(1500)
        except OSError:
            return None
        if len(data) > 240 and struct.unpack(">I", data[4:8])[0] == xid:
            return data
    return None
def option(data, code):
    i = 240
    while i + 1 < len(data) and data[i] != 255:
        if data[i] == 0:
            i += 1
            continue
        if data[i] == code:
            return data[i + 2:i + 2 + data[i + 1]]
        i += 2 + data[i + 1]
    return None
def discover(xid, mac):
    """An offer, then a request for it: the lease the server binds."""
    offer = exchange(xid, mac, 1)
    if offer is None:
        return False
    server = option(offer, 54) or b""
    ack = exchange(xid, mac, 3, bytes([50, 4]) + offer[16:20] +
                   (bytes([54, 4]) + server if len(server) == 4 else b""))
    return ack is not None and (option(ack, 53) or b"")[:1] == b"\x05"
ok = failed = 0
end = time.monotonic() + seconds
xid = 1
while time.monotonic() < end:
    if discover(xid, bytes([2, 0, 0, 0, 0, xid % 4])):
        ok += 1
    else:
        failed += 1
    xid += 1
after = any(discover(0x7000 + i, bytes([2, 0, 0, 0, 1, 1])) for i in range(10))
print(ok, failed, int(after), flush=True)
'''

ORIGIN = r'''
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"hello from the origin\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
'''


def run_flood(gw_ns, cfg, seconds):
    """The driver's 152 flood inside the gateway's namespace, started in
    the background; its JSON result comes from .communicate()."""
    return subprocess.Popen(["ip", "netns", "exec", gw_ns, "python3",
                             str(HERE / "live_stress_driver.py"), json.dumps(cfg), str(seconds),
                             "flood"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def forced_runs(home):
    return sum(p.read_text(errors="replace").count("Event forced: flood")
               for p in (home / "Logs").glob("Scheduler.*.log"))


def flood_of_forced_events(gw_ns, cfg, home):
    """A console forcing events as fast as it can: each reply comes in
    time, the queue's bound turns some away, and once the console stops
    the runs it was promised end soon after instead of going on for long."""
    before = forced_runs(home)
    flood = run_flood(gw_ns, cfg, 6)
    out, err = flood.communicate(timeout=120)
    assert flood.returncode == 0, err[-3000:]
    result = json.loads(out.strip().splitlines()[-1])
    assert result["slow"] == [] and not result["missing"] and not result["closed"], result
    accepted = result["answered"]["1"]
    assert accepted > 0 and set(result["answered"]) <= {"1", "2"}, result
    # At most the queue's bound of runs is still to come: they are done
    # within seconds, and no more ran than were accepted.
    deadline = time.monotonic() + 20
    last, steady_since = -1, time.monotonic()
    while time.monotonic() < deadline:
        now = forced_runs(home)
        if now != last:
            last, steady_since = now, time.monotonic()
        elif time.monotonic() - steady_since > 2:
            break
        time.sleep(0.2)
    ran = last - before
    assert 0 < ran <= accepted, (ran, result)
    return result


def sigterm_during_forced_batch(gw_ns, cfg, gw):
    """SIGTERM while a console keeps the forced queue full: the engine ends
    within its deadline, its scheduler thread having run or left what was
    queued and ended (no thread left behind)."""
    flood = run_flood(gw_ns, cfg, 30)
    deadline = time.monotonic() + 20
    while forced_runs(gw.home) == 0 and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(1)  # a second of full queue under way
    began = time.monotonic()
    gw.proc.terminate()
    try:
        gw.proc.wait(timeout=STOP_LIMIT * 2)
    finally:
        took = time.monotonic() - began
        out, err = flood.communicate(timeout=60)
    assert took < STOP_LIMIT, took
    assert flood.returncode == 0, err[-3000:]
    result = json.loads(out.strip().splitlines()[-1])
    assert result["slow"] == [] and not result["missing"], result
    log = "".join(p.read_text(errors="replace") for p in (gw.home / "Logs").glob("Scheduler.*.log"))
    assert "Scheduler thread stopping" in log
    assert "Scheduler thread did not end" not in log
    return took


def test_console_changes_under_client_load_all_answer_without_sanitizer_reports(
        namespaces, tmp_path):
    gw_ns, cl_ns = namespaces
    home = tmp_path / "home"
    home.mkdir()
    ports = {k: free_port() for k in ("remote", "www", "socks", "mapping", "origin", "extra")}
    mapping = service("CTCPMappingService", MAPPING, ports["mapping"],
                      Mappings={"AllowDefault": 1, "Host": "127.0.0.1", "Port": ports["origin"]})
    services = {NAME: remote_service(ports["remote"]),
                WWW: www_service(WWW, ports["www"]),
                "SOCKS Proxy server": service("CSOCKSService", "SOCKS Proxy server",
                                              ports["socks"]),
                MAPPING: mapping}
    origin = subprocess.Popen(["ip", "netns", "exec", gw_ns, "python3", "-c", ORIGIN,
                               str(ports["origin"])])
    # A simulated dial-up line whose dials take a moment, so that the
    # console's dialer images arrive while a worker dials.
    (home / "RasSimulator.conf").write_text(
        f"entry {PROFILE}\ndial {PROFILE} connect address=10.64.0.2 delay=40\n")
    gw = NamespacedGateway(home, services, [("Administrator", PASSWORD)] +
                           [(f"user{i:02d}", "pw") for i in range(USERS)], gw_ns)
    gw.import_reg(reg_keys({"Scheduler": {"LoggingEnabled": 1, "LogOptions": 63, "Events": {
        f"{k:010d}": v for k, v in SCHEDULE.items()}}}, settings=False), "scheduler.reg")
    gw.start()
    dhcp = None
    terminated = False  # the SIGTERM phase ends the gateway itself
    try:
        dhcp = subprocess.Popen(["ip", "netns", "exec", cl_ns, "python3", "-c", DHCP_CLIENT,
                                 str(SECONDS)], stdout=subprocess.PIPE, text=True)
        cfg = dict(ports, lan=LAN, password=PASSWORD, www_name=WWW, mapping_name=MAPPING,
                   profile=PROFILE, scheduler=True, home=str(home),
                   reg=binary("trovane-reg"),
                   services=[[NAME, "CRemoteControlService"], [WWW, "CWWWService"],
                             ["SOCKS Proxy server", "CSOCKSService"],
                             [MAPPING, "CTCPMappingService"], ["DHCP Service", "CDHCPService"],
                             ["DNS Service", "CDNSService"], ["GDP Service", "CGDPService"],
                             ["Winsock Redirector Service", "CWRPService"]])
        driver = subprocess.run(["ip", "netns", "exec", gw_ns, "python3",
                                 str(HERE / "live_stress_driver.py"), json.dumps(cfg),
                                 str(SECONDS)], capture_output=True, text=True,
                                timeout=SECONDS * 4 + 120)
        assert driver.returncode == 0, driver.stderr[-3000:]
        result = json.loads(driver.stdout.strip().splitlines()[-1])
        if result["missing"] and os.environ.get("TROVANE_STRESS_STACKS"):
            stacks = subprocess.run(["gdb", "-p", str(gw.proc.pid), "-batch", "-ex",
                                     "thread apply all bt"], capture_output=True, text=True)
            # The variable may name the file (pytest's folders of a shared
            # machine do not last).
            where = os.environ["TROVANE_STRESS_STACKS"]
            pathlib.Path(where if where.startswith("/") else tmp_path / "stacks.txt").write_text(
                stacks.stdout)
        dhcp_ok, dhcp_failed, dhcp_after = map(int, dhcp.communicate(timeout=60)[0].split())
        store = subprocess.run(["ip", "netns", "exec", gw_ns, "python3",
                                str(HERE / "live_stress_driver.py"), json.dumps(cfg), "store"],
                               capture_output=True, text=True, timeout=180)
        assert store.returncode == 0, store.stderr[-3000:]
        result["store_truth"] = json.loads(store.stdout.strip().splitlines()[-1])
        flood_of_forced_events(gw_ns, cfg, home)
        assert gw.running(), "the gateway ended during the flood"
        terminated = True
        sigterm_during_forced_batch(gw_ns, cfg, gw)
    finally:
        if dhcp is not None and dhcp.poll() is None:
            dhcp.kill()
        if not terminated:
            assert gw.running(), "the gateway ended during the test"
        stop_process(gw.proc, timeout=30)
        stop_process(origin)
    errors = gw.stderr_path.read_text(errors="replace")
    assert not [r for r in SANITIZER_REPORTS if r in errors], errors[-6000:]
    assert result["missing"] == [], result
    assert result["refused"] == [], result
    assert result["rounds"] >= 1, result
    assert result["store_truth"] == [], result["store_truth"]
    assert result["timed"] == {"missing": [], "slow": [], "refused": []}, result["timed"]
    for name, counts in result["clients"].items():
        assert name == "extra" or counts["ok"] > 0, (name, result)
    assert all(result["after"].values()), result
    assert dhcp_ok > 0 and dhcp_after == 1, (dhcp_ok, dhcp_failed, dhcp_after)
    dialer_log = "".join(p.read_text(errors="replace") for p in home.rglob("Dialer*.log"))
    assert f"{PROFILE}: Dialing..." in dialer_log and f"Resetting {PROFILE}" in dialer_log
