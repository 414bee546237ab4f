"""Dial on demand as a user meets it: a gateway whose Internet line is the
simulated dial-up line of its home folder (RasSimulator.conf), a WWW proxy
on loopback, and curl fetching through it. A request while the line is down
makes the gateway dial its primary profile first; a dial that fails, or a
user without a usable dialer, gets the error page with the dialer's text,
and the dialer's log shows what it did."""
import subprocess
import time

import pytest

from conftest import binary
import gateway_support
from gateway_support import (EVERYONE, Gateway, clean_env, free_port, import_reg,
                             needs_namespaces, reg_keys, reg_text, wait_until, www_service)
from test_www_proxy import origin, site  # noqa: F401

NO_ACCESS = ("You do not have any access to any active dialers. "
             "Contact your system administrator")
FAILED = "Trovane Dialer failed connection"


def dialer_reg(dialer, profiles):
    """REGEDIT4 text of the "Dialer" section: its values and its profiles."""
    return reg_keys({"Dialer": dict(dialer, Profiles={
        name: dict(values, Name=name, ProfileName=name, AccessRights=EVERYONE)
        for name, values in profiles.items()})}, settings=False)


def start_gateway(home, line_script, dialer, profiles):
    (home / "RasSimulator.conf").write_text(line_script)
    import_reg(home, dialer_reg(dialer, profiles), "dialer.reg")
    port = free_port()
    gateway = Gateway(home, {"WWW": www_service("WWW", port)})
    gateway.wait("127.0.0.1", port)
    return gateway, port


def fetch(port, url):
    r = subprocess.run(["curl", "-s", "-x", f"http://127.0.0.1:{port}", "-o", "-", "-w",
                        "\n%{http_code}", url], env=clean_env(), capture_output=True, timeout=60)
    body, _, code = r.stdout.decode(errors="replace").rpartition("\n")
    return code, body


DIALER = {"EnablePrimary": 1, "Primary": "ISP", "LogOptions": 3, "TimeBetweenRetries": 10}


def test_request_dials_the_primary_line_first_and_a_failed_dial_gets_the_dialers_text(home, origin):
    # The first dial is refused by the provider, the next one connects.
    script = ("entry ISP\n"
              "dial ISP fail 691\n"
              "dial ISP fail 678\n"
              "dial ISP connect address=10.64.0.2\n")
    gateway, port = start_gateway(home, script, DIALER,
                                  {"ISP": {"AutoConnect": 1, "Retries": 1, "Username": "gw",
                                           "Password": "pw-never-logged"}})
    try:
        code, body = fetch(port, f"http://127.0.0.1:{origin}/hello.txt")
        assert FAILED in body
        assert gateway.wait_log("Dialer", "Profile ISP failed connection")

        # A tunnel dials first too.
        r = subprocess.run(["curl", "-s", "-p", "-x", f"http://127.0.0.1:{port}",
                            f"http://127.0.0.1:{origin}/hello.txt"], env=clean_env(),
                           capture_output=True, timeout=60)
        assert r.returncode != 0, "no tunnel without a line"
        assert gateway.wait_log(
            "WWW", f"Socket error in SSLPreProcessRequest {FAILED} - terminating")

        code, body = fetch(port, f"http://127.0.0.1:{origin}/hello.txt")
        assert code == "200"
        assert body.startswith("Hello through the gateway.")
        assert gateway.wait_log("Dialer", "ISP: Dial succeeded")
        log = gateway.log("Dialer")
        assert "\tISP: Dialing..." in log
        assert "Dialer thread started" in log

        # The line is up now: the next request goes out without a dial.
        code, body = fetch(port, f"http://127.0.0.1:{origin}/blob.bin")
        assert code == "200"
        assert gateway.wait_log("Dialer", "Profile ISP on line and grants access for")
        assert gateway.log("Dialer").count("ISP: Dialing...") == 6  # three dials, two levels
        assert "pw-never-logged" not in gateway.log("Dialer")
    finally:
        gateway.stop()
    # The stop hangs up the line the dialer dialled.
    assert "Hanging up profile ISP" in gateway.log("Dialer")


def test_user_without_a_usable_dialer_is_refused_and_local_sites_never_dial(home, origin):
    script = "entry ISP\nentry Other\ndial Other connect\n"
    gateway, port = start_gateway(home, script,
                                  dict(DIALER, Primary="Missing", LocalSites={"localhost": 0}),
                                  {"Other": {"AutoConnect": 1}})
    try:
        code, body = fetch(port, f"http://127.0.0.1:{origin}/hello.txt")
        assert NO_ACCESS in body
        assert gateway.wait_log("Dialer", "Could not find primary dialer profile Missing")

        code, body = fetch(port, f"http://localhost:{origin}/hello.txt")
        assert code == "200"
        assert gateway.wait_log("Dialer", "Local site localhost not dialed - matched on localhost")
        assert "Dialing..." not in gateway.log("Dialer")
    finally:
        gateway.stop()


def test_corrupt_phonebook_restarts_the_dialer_which_keeps_its_profiles_settings(home, origin):
    script = "entry ISP\ndial ISP immediate 625\ndial ISP connect address=10.64.0.2\n"
    gateway, port = start_gateway(home, script, DIALER, {"ISP": {"AutoConnect": 1, "Retries": 2}})
    try:
        code, body = fetch(port, f"http://127.0.0.1:{origin}/hello.txt")
        assert FAILED in body
        assert gateway.wait_log("Dialer", "ISP: RasDial failed ERROR_CORRUPT_PHONEBOOK - "
                                          "restarting dialer thread")
        # The engine stops the dialer, waits three seconds and starts it again.
        deadline = time.monotonic() + 20
        while gateway.log("Dialer").count("Dialer thread started") < 2:
            assert time.monotonic() < deadline, gateway.log("Dialer")
            time.sleep(0.05)
        assert "Dialer thread stopping" in gateway.log("Dialer")
        # The restarted dialer still has the profile as configured: enabled.
        code, body = fetch(port, f"http://127.0.0.1:{origin}/hello.txt")
        assert code == "200"
        assert gateway.wait_log("Dialer", "ISP: Dial succeeded")
    finally:
        gateway.stop()


def test_without_the_simulated_line_the_gateway_works_as_one_without_dial_up(home, origin):
    port = free_port()
    gateway = Gateway(home, {"WWW": www_service("WWW", port)})
    gateway.wait("127.0.0.1", port)
    try:
        code, body = fetch(port, f"http://127.0.0.1:{origin}/hello.txt")
        assert code == "200"
    finally:
        gateway.stop()
    assert not list((home / "Logs").glob("Dialer.*.log")), "no dialer log without Remote Access"


# ---- the idle hang-up, with the line's address on an interface ----

class NetnsGateway(gateway_support.Gateway):
    """A gateway in a network namespace of its own whose interface "ppp0"
    holds the simulated line's PPP address, so that the MIB-II tables the
    dialer reads show that line's interface and its TCP connections."""

    SETUP = ("ip link set lo up && ip link add ppp0 type veth peer name isp0 && "
             "ip addr add 10.64.0.2/32 dev ppp0 && ip link set isp0 up && ip link set ppp0 up && "
             # /sys shows the interfaces of the namespace that mounts it.
             "mount -t sysfs sysfs /sys && "
             'mount --bind "$0" /etc/resolv.conf && exec "$@"')

    def command(self):
        return ["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c", self.SETUP,
                self.resolver_file(), binary("trovane-engine")]

    def inside(self, *command, **kwargs):
        return ["nsenter", "-t", str(self.proc.pid), "-n", *command]

    def wait_log(self, name, text, timeout=10):
        """As the gateway's, but False at once when the gateway has ended."""
        wait_until(lambda: text in self.log(name) or not self.running(), timeout)
        return text in self.log(name)


def test_idle_line_stays_while_a_tcp_connection_on_it_is_open_and_goes_once_it_closes(home, site):
    needs_namespaces()
    (home / "RasSimulator.conf").write_text("entry ISP\ndial ISP connect address=10.64.0.2\n")
    import_reg(home, dialer_reg(dict(DIALER, TimerInterval=1),
                                {"ISP": {"AutoConnect": 1, "DisconnectAfter": 1}}), "dialer.reg")
    proxy_port, origin_port = 18080, 18081  # the namespace is the test's own
    import_reg(home, reg_text({"WWW": www_service("WWW", proxy_port)}), "www.reg")

    gateway = NetnsGateway(home)
    helpers = []
    try:
        assert gateway.wait_log("WWW", "Service started on interface 127.0.0.1"), \
            gateway.proc.stderr.read()[-2000:] if gateway.proc.poll() is not None else ""
        origin = subprocess.Popen(gateway.inside("python3", "-m", "http.server", "--bind",
                                                 "127.0.0.1", str(origin_port), "--directory",
                                                 str(site)),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        helpers.append(origin)
        deadline = time.monotonic() + 10
        while True:
            r = subprocess.run(gateway.inside("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                              f"http://127.0.0.1:{origin_port}/hello.txt"),
                               capture_output=True, text=True, timeout=30)
            if r.stdout == "200" or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert r.stdout == "200", "the origin server did not start"

        # A TCP connection from the line's address, open while the line idles.
        holder = subprocess.Popen(gateway.inside(
            "python3", "-c",
            "import socket, sys\n"
            "l = socket.socket(); l.bind(('10.64.0.2', 0)); l.listen()\n"
            "c = socket.create_connection(('10.64.0.2', l.getsockname()[1]),"
            " source_address=('10.64.0.2', 0))\n"
            "a, _ = l.accept(); print('open', flush=True); sys.stdin.read()\n"),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        helpers.append(holder)
        assert holder.stdout.readline().strip() == "open"

        r = subprocess.run(gateway.inside("curl", "-s", "-x", f"http://127.0.0.1:{proxy_port}",
                                          f"http://127.0.0.1:{origin_port}/hello.txt"),
                           capture_output=True, text=True, timeout=60)
        assert r.stdout.startswith("Hello through the gateway."), r.stdout
        assert gateway.wait_log("Dialer", "ISP: Dial succeeded")
        # Idle for three passes of a one-second deadline: kept, for the
        # connection is open.
        assert not gateway.wait_log("Dialer", "ISP: Timing out connection", timeout=3)

        holder.stdin.close()
        holder.wait(timeout=10)
        assert gateway.wait_log("Dialer", "ISP: Timing out connection")
        assert gateway.wait_log("Dialer", "ISP: Disconnected from ISP")
    finally:
        for p in helpers:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
        gateway.stop()
