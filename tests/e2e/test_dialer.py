"""Dial on demand as a user meets it: a gateway whose Internet line is the
simulated dial-up line of its home folder (RasSimulator.conf), a WWW proxy
on loopback, and curl fetching through it. A request while the line is down
makes the gateway dial its primary profile first; a dial that fails, or a
user without a usable dialer, gets the error page with the dialer's text,
and the dialer's log shows what it did."""
import subprocess

import pytest

from conftest import binary
from test_www_proxy import APP, Gateway, clean_env, free_port, origin, site, www_service  # noqa: F401

NO_ACCESS = ("You do not have any access to any active dialers. "
             "Contact your system administrator")
FAILED = "Trovane Dialer failed connection"


def dialer_reg(dialer, profiles):
    """REGEDIT4 text of the "Dialer" section: its values and its profiles."""
    lines = ["REGEDIT4", ""]

    def key(path, values):
        lines.append(f"[{path}]")
        subs = []
        for name, value in values.items():
            if isinstance(value, dict):
                subs.append((name, value))
            elif isinstance(value, int):
                lines.append(f'"{name}"=dword:{value:08x}')
            else:
                lines.append(f'"{name}"="{value}"')
        lines.append("")
        for name, value in subs:
            key(f"{path}\\{name}", value)

    key(f"{APP}\\Dialer", dict(dialer, Profiles={
        name: dict(values, Name=name, ProfileName=name,
                   AccessRights={"RightType": 0, "IncludeDefaultRights": 0,
                                 "Recipient0": {"UserName": "Everyone"}})
        for name, values in profiles.items()}))
    return "\n".join(lines) + "\n"


def start_gateway(home, line_script, dialer, profiles):
    (home / "RasSimulator.conf").write_text(line_script)
    regfile = home / "dialer.reg"
    regfile.write_text(dialer_reg(dialer, profiles))
    r = subprocess.run([binary("trovane-reg"), "import", str(regfile)],
                       env=clean_env({"TROVANE_HOME": str(home)}), capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 0, r.stderr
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
              "dial ISP connect address=10.64.0.2\n")
    gateway, port = start_gateway(home, script, DIALER,
                                  {"ISP": {"AutoConnect": 1, "Retries": 1, "Username": "gw",
                                           "Password": "pw-never-logged"}})
    try:
        code, body = fetch(port, f"http://127.0.0.1:{origin}/hello.txt")
        assert FAILED in body
        assert gateway.wait_log("Dialer", "Profile ISP failed connection")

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
        assert gateway.log("Dialer").count("ISP: Dialing...") == 4  # two dials, two levels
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
