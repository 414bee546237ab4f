"""UDP port mappings as a user meets them: dig asks a DNS server (dnsmasq
on a loopback port, answering from its own records and forwarding
nothing) through the gateway's mapped port; the answer comes back from the
mapping's own port, each client address and port is a session of its own,
and a client the mapping refuses is refused once, not once per datagram."""
import os
import shutil
import socket
import subprocess
import time

import pytest

from gateway_support import Gateway, free_port, service, wait_until
from test_tcp_mapping import wait_history


def udp_mapping(name, port, target_port, **values):
    mappings = {"AllowDefault": 1, "Host": "127.0.0.1", "Port": target_port}
    return service("CUDPMappingService", name, port, **{"TimeOutSessions": 1, "SessionTimeout": 2,
                                                         "Mappings": mappings, **values})


@pytest.fixture(scope="module")
def dnsmasq(tmp_path_factory):
    if shutil.which("dnsmasq") is None:
        pytest.skip("dnsmasq is not installed")
    folder = tmp_path_factory.mktemp("dnsmasq")
    port = free_port()
    proc = subprocess.Popen(
        ["dnsmasq", "--keep-in-foreground", "--no-daemon", "--no-resolv", "--no-hosts",
         "--no-poll", "--bind-interfaces", "--listen-address=127.0.0.1", "--except-interface=lo0",
         f"--port={port}", "--user=root",
         f"--pid-file={folder}/pid", "--address=/mapped.test/10.9.8.7",
         "--txt-record=big.test," + "x" * 200, "--log-facility=-"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # Ready once it answers.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        r = subprocess.run(["dig", "+short", "+time=1", "+tries=1", "-p", str(port), "@127.0.0.1",
                            "mapped.test"], capture_output=True, text=True)
        if r.stdout.strip() == "10.9.8.7":
            break
        time.sleep(0.1)
    else:
        proc.kill()
        pytest.skip("dnsmasq did not start: " + proc.stderr.read().decode()[-500:])
    yield port
    proc.terminate()
    proc.wait(timeout=10)


@pytest.fixture(scope="module")
def gateway(tmp_path_factory, dnsmasq):
    home = tmp_path_factory.mktemp("gateway")
    ports = {"dns": free_port(), "none": free_port()}
    services = {
        "MapDNS": udp_mapping("MapDNS", ports["dns"], dnsmasq),
        "MapNowhere": udp_mapping("MapNowhere", ports["none"], dnsmasq,
                                  Mappings={"AllowDefault": 0}, LogOptions=0xFFFF),
    }
    g = Gateway(home, services)
    deadline = time.monotonic() + 20
    while not (g.wait_log("MapDNS", "Service started", 0.1) and
               g.wait_log("MapNowhere", "Service started", 0.1)):
        if time.monotonic() > deadline:
            g.stop()
            pytest.fail("the gateway did not start its mappings: " + g.proc.stderr.read()[-2000:])
    g.ports = ports
    yield g
    g.stop()


def dig(port, name, kind="A"):
    r = subprocess.run(["dig", "+short", "+time=2", "+tries=1", "-p", str(port), "@127.0.0.1",
                        name, kind], capture_output=True, text=True, timeout=20)
    return r.stdout.strip()


def test_dig_through_the_mapping_gets_the_servers_answer(gateway):
    assert dig(gateway.ports["dns"], "mapped.test") == "10.9.8.7"
    assert "x" * 200 in dig(gateway.ports["dns"], "big.test", "TXT")
    assert gateway.wait_log("MapDNS", "Requested:\tUDPMapping: 127.0.0.1:")


def test_answers_come_from_the_mapping_port_and_each_client_port_is_a_session(gateway):
    query = bytes.fromhex("abcd01000001000000000000") + b"\x06mapped\x04test\x00\x00\x01\x00\x01"
    clients = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
    try:
        for c in clients:
            c.bind(("127.0.0.1", 0))
            c.settimeout(5)
            c.sendto(query, ("127.0.0.1", gateway.ports["dns"]))
        for c in clients:
            answer, sender = c.recvfrom(4096)
            assert sender == ("127.0.0.1", gateway.ports["dns"])
            assert answer[:2] == b"\xab\xcd" and bytes([10, 9, 8, 7]) in answer
        ports = [c.getsockname()[1] for c in clients]
        for port in ports:
            assert gateway.wait_log("MapDNS", f"UDPMapping: 127.0.0.1:{port} -> 127.0.0.1:")
        # The idle sessions end and leave records whose byte counts are the
        # client's: its query in, the answer out.
        records = wait_history(gateway.home, lambda r: any(
            f"127.0.0.1:{p} ->" in r["DESC"] for p in ports), timeout=20)
        assert records[0]["TYPE"] == 4
        assert records[0]["BYTESOUT"] == len(query)
        assert records[0]["BYTESIN"] == len(answer)
    finally:
        for c in clients:
            c.close()


def test_a_refused_client_is_logged_once_however_many_datagrams_it_sends(gateway):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as c:
        c.bind(("127.0.0.1", 0))
        for _ in range(10):
            c.sendto(b"hello", ("127.0.0.1", gateway.ports["none"]))
        assert gateway.wait_log("MapNowhere", "No mapping or default not allowed - terminating")
        # Another datagram after the refusal is handled (and dropped) before
        # this one: the log is complete once it has been written.
        c.sendto(b"last", ("127.0.0.1", gateway.ports["none"]))
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.bind(("127.0.0.1", 0))
        other.sendto(b"other", ("127.0.0.1", gateway.ports["none"]))
        deadline = time.monotonic() + 10
        while gateway.log("MapNowhere").count("No mapping or default") < 2:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        other.close()
    text = gateway.log("MapNowhere")
    assert text.count("No mapping or default not allowed - terminating") == 2
    assert text.count("Created:") == 2


def test_one_client_sending_from_thousands_of_ports_holds_a_bounded_number_of_sessions(
        tmp_path, dnsmasq):
    # A session time-out far longer than the test: only the bound can end them.
    port = free_port()
    g = Gateway(tmp_path, {"MapMany": udp_mapping("MapMany", port, dnsmasq, SessionTimeout=600)})
    try:
        assert g.wait_log("MapMany", "Service started", 20)
        base = len(os.listdir(f"/proc/{g.proc.pid}/fd"))
        query = bytes.fromhex("abcd01000001000000000000") + b"\x06mapped\x04test\x00\x00\x01\x00\x01"
        started = time.monotonic()
        for _ in range(20000):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as c:
                c.sendto(query, ("127.0.0.1", port))
        assert time.monotonic() - started < 40

        def held():
            return len(os.listdir(f"/proc/{g.proc.pid}/fd")) - base

        # The mapping keeps serving, and what it holds stays at the bound
        # (one server socket per session) however many ports were used.
        assert wait_until(lambda: dig(port, "mapped.test") == "10.9.8.7", timeout=20)
        assert g.wait_log("MapMany", "Too many sessions from this client", 10)
        assert held() <= 1024 + 16, held()
    finally:
        g.stop()
