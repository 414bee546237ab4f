"""A client that opens a connection to a proxy, starts its login or
handshake and then says nothing, as a hostile LAN client holding the
gateway's threads would: every TCP proxy ends such a connection after the
short time a handshake has, long before the session time-out, and says so
in its log."""
import selectors
import socket
import time

from gateway_support import Gateway, free_port, service

# What each client sends before it falls silent.
CASES = [
    ("FTP", "CFTPService", b"USER a\r\n"),
    ("POP3", "CPOP3Service", b"NOOP\r\n"),
    ("Telnet", "CTelnetService", b""),
    ("SOCKS5", "CSOCKSService", b"\x05\x01\x00"),
    ("SOCKS", "CSOCKSService", b""),
    ("WWW", "CWWWService", b"GET http://127.0.0.1/ HTTP/1.0\r\n"),
    ("WRP", "CWRPService", b""),
    ("VDOLive", "CVDOLiveService", b""),
    ("RealAudio", "CRealAudioService", b""),
]
HANDSHAKE_SECONDS = 25
# The engine checks its sessions every two seconds; a loaded machine is late.
SLACK_SECONDS = 15
NOT_IN_TIME = "Login or handshake not finished in time"


def test_every_proxy_ends_a_login_left_unfinished(tmp_path):
    ports = {name: free_port() for name, _, _ in CASES}
    # A session time-out far longer than the test: only the handshake's
    # bound can end these connections.
    g = Gateway(tmp_path, {name: service(class_name, name, ports[name], SessionTimeout=600)
                           for name, class_name, _ in CASES})
    selector = selectors.DefaultSelector()
    try:
        for name in ports:
            g.wait("127.0.0.1", ports[name])
        started = time.monotonic()
        for name, _, said in CASES:
            c = socket.create_connection(("127.0.0.1", ports[name]), timeout=10)
            c.sendall(said)
            c.setblocking(False)
            selector.register(c, selectors.EVENT_READ, name)
        ended = {}
        deadline = started + HANDSHAKE_SECONDS + SLACK_SECONDS
        while len(ended) < len(CASES) and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=1):
                try:
                    data = key.fileobj.recv(4096)
                except ConnectionResetError:
                    data = b""
                if not data:
                    ended[key.data] = time.monotonic() - started
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
        assert set(ended) == {name for name, _, _ in CASES}, f"still open: {ended}"
        for name, _, _ in CASES:
            assert ended[name] >= HANDSHAKE_SECONDS - 2, f"{name} ended after {ended[name]:.1f} s"
            assert g.wait_log(name, NOT_IN_TIME, 5), (name, g.log(name)[-1500:])
    finally:
        for key in list(selector.get_map().values()):
            key.fileobj.close()
        g.stop()
