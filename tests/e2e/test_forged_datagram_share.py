"""Datagrams to a UDP mapping that forge a victim's source address, or
come from many made-up addresses: the conversations they open are charged
to those addresses' datagram allowances, and to what all clients' datagram
sockets may hold together. Neither may cost a real client its SOCKS 5 UDP
associations (made over its own connection) or its new conversations: the
forged conversations, which nobody answers, are the ones that go."""
import random
import socket
import threading
import time

from gateway_support import recv_exact
from test_client_share import connect_from
from test_forged_sources import (DATAGRAMS, forged_datagram, gateway, room_for_the_crowd,  # noqa: F401
                                 servers)

VICTIM = "127.0.0.6"
ASSOCIATE = b"\x05\x01\x00" + b"\x05\x03\x00\x01" + socket.inet_aton("0.0.0.0") + b"\x00\x00"


def association_granted(port):
    try:
        with connect_from(VICTIM, port) as s:
            s.sendall(ASSOCIATE)
            return recv_exact(s, 12)[:4] == b"\x05\x00\x05\x00"
    except OSError:
        return False


def test_forged_datagrams_leave_the_victim_its_own_udp_associations(gateway):
    """While a forger floods a UDP mapping with the victim's address, the
    victim's own SOCKS 5 UDP associations are granted."""
    socks, udp_port = gateway.ports["socks"], gateway.ports["udp"]
    assert association_granted(socks)
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    stop = threading.Event()
    sent = [0]

    def flood():
        while not stop.is_set():
            raw.sendto(forged_datagram(VICTIM, random.randrange(20000, 60000), "127.0.0.1",
                                       udp_port, b"forged"), ("127.0.0.1", 0))
            sent[0] += 1
            time.sleep(0.002)

    flooder = threading.Thread(target=flood, daemon=True)
    flooder.start()
    try:
        deadline = time.monotonic() + 20
        while sent[0] < 4 * DATAGRAMS and time.monotonic() < deadline:
            time.sleep(0.05)
        granted = [association_granted(socks) for _ in range(10)]
    finally:
        stop.set()
        flooder.join(5)
        raw.close()
    after = [association_granted(socks) for _ in range(5)]
    lines = [line for line in gateway.log("SOCKS").splitlines() if f"Refused: {VICTIM}" in line]
    refused = f"{len(lines)} refusals logged" + (f" ({lines[0].strip()})" if lines else "")
    assert all(granted), (f"{sent[0]} forged datagrams: {granted.count(False)} of 10 of the "
                          f"victim's associations refused during the flood, "
                          f"{after.count(False)} of 5 right after; {refused}")


BYSTANDER = "127.0.0.7"


def new_conversation_heard(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((BYSTANDER, 0))
        s.settimeout(2)
        s.sendto(b"hello", ("127.0.0.1", port))
        try:
            return bool(s.recvfrom(64)[0])
        except OSError:
            return False


def test_forged_datagrams_of_many_sources_leave_other_clients_their_udp(gateway):
    """Forged datagrams from 16 made-up addresses to a UDP mapping leave a
    client that forged nothing its SOCKS 5 UDP associations and its new UDP
    mapping conversations."""
    socks, udp_port = gateway.ports["socks"], gateway.ports["udp"]
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    sources = [f"127.0.9.{i}" for i in range(1, 17)]
    assert connect_and_associate(socks) and new_conversation_heard(udp_port)
    # Each made-up address fills its own datagram allowance, and no more.
    for source in sources:
        for _ in range(2 * DATAGRAMS):
            raw.sendto(forged_datagram(source, random.randrange(20000, 60000), "127.0.0.1",
                                       udp_port, b"forged"), ("127.0.0.1", 0))
            time.sleep(0.001)
    raw.close()
    time.sleep(1)
    associations = [connect_and_associate(socks) for _ in range(5)]
    conversations = [new_conversation_heard(udp_port) for _ in range(5)]
    lines = [line for line in gateway.log("SOCKS").splitlines()
             if BYSTANDER in line and "Refused" in line]
    report = (f"bystander: {associations.count(False)} of 5 associations refused, "
              f"{conversations.count(False)} of 5 new conversations unheard"
              + (f" ({lines[0].strip()})" if lines else ""))
    assert all(associations) and all(conversations), report


def connect_and_associate(port):
    try:
        with connect_from(BYSTANDER, port) as s:
            s.sendall(ASSOCIATE)
            return recv_exact(s, 12)[:4] == b"\x05\x00\x05\x00"
    except OSError:
        return False
