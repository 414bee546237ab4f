"""The clients and the console of the live-change stress test, run inside
the gateway's network namespace (python3 live_stress_driver.py CONFIG-JSON
SECONDS): for SECONDS the console loops over image loads and stops, starts,
additions and deletions, and dials and hangs up the simulated line, while
client threads keep using the WWW proxy,
SOCKS, the DNS proxy, gateway discovery and a TCP mapping. It prints one
JSON line: what each client did and every console request that had no
reply. With "store" for SECONDS it runs only the store phase
(store_truth) and prints the faults it found."""
import json
import os
import pathlib
import socket
import sqlite3
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "console"))
from trovane_console import (Console, LOGIN_ACCEPTED, cstring, dynamic_object,  # noqa: E402
                             image, images, long, parse_user_database, read_cstring,
                             string, user_database_image)

REPLY_TIMEOUT = 20
# What a console may take for any reply while the scheduler's actions run
# beside it.
REPLY_LIMIT = 3.0
# A whole save (12) that meets another one waits for it to end and then
# saves: two consoles saving at once may take two saves' time, which a
# sanitizer build stretches past one reply's limit.
SAVE_REPLY_LIMIT = 2 * REPLY_LIMIT


def http_via_proxy(cfg):
    with socket.create_connection(("127.0.0.1", cfg["www"]), timeout=3) as s:
        s.sendall(f"GET http://127.0.0.1:{cfg['origin']}/ HTTP/1.0\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(4096):
            data += chunk
    return data.startswith(b"HTTP/1.") and b"hello" in data


def socks4(cfg):
    with socket.create_connection(("127.0.0.1", cfg["socks"]), timeout=3) as s:
        s.sendall(struct.pack(">BBH", 4, 1, cfg["origin"]) + socket.inet_aton("127.0.0.1") + b"\0")
        answer = s.recv(8)
        if len(answer) < 2 or answer[1] != 90:
            return False
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        data = b""
        while chunk := s.recv(4096):
            data += chunk
    return b"hello" in data


def mapping(cfg):
    with socket.create_connection(("127.0.0.1", cfg["mapping"]), timeout=3) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        data = b""
        while chunk := s.recv(4096):
            data += chunk
    return b"hello" in data


def dns(cfg):
    query = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
    query += b"".join(bytes([len(p)]) + p.encode() for p in "localhost".split(".")) + b"\0"
    query += struct.pack(">HH", 1, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(3)
        s.sendto(query, (cfg["lan"], 53))
        return s.recv(512)[:2] == b"\x12\x34"


def gdp(cfg):
    body = struct.pack(">IHHII", 0, 0, 1, 257, 256)
    request = struct.pack(">HHHH", 8 + len(body), 0x0100, 0x4242, 1) + body
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(3)
        s.sendto(request, (cfg["lan"], 368))
        return s.recv(600)[4:6] == b"\x42\x42"


def extra_www(cfg):
    """The service the console adds and ends again: answers only while it
    runs, and its accepts are under way as it ends."""
    return http_via_proxy(dict(cfg, www=cfg["extra"]))


CLIENTS = {"www": http_via_proxy, "socks": socks4, "mapping": mapping, "dns": dns, "gdp": gdp}
# Clients whose service comes and goes: counted, never required to answer.
PASSING = {"extra": extra_www}


def client_loop(name, cfg, stop, counts, lock):
    ok = failed = 0
    while not stop.is_set():
        try:
            if {**CLIENTS, **PASSING}[name](cfg):
                ok += 1
            else:
                failed += 1
        except OSError:
            failed += 1
            time.sleep(0.05)
    with lock:
        total = counts.setdefault(name, {"ok": 0, "failed": 0})
        total["ok"] += ok
        total["failed"] += failed


def service_entry(services, names_classes, name):
    """The class and image of `name`'s entry in the service map's image:
    its key, its class name, then its image up to the next entry."""
    key = cstring(name)
    at = services.find(key)
    if at < 0:
        return None
    cls, start = read_cstring(services, at + len(key))
    ends = [services.find(cstring(n) + cstring(c), start) for n, c in names_classes if n != name]
    ends = [e for e in ends if e >= 0]
    if not ends:
        return None
    return cls.decode(), services[start:min(ends)]


def logged_in_console(cfg):
    # A forced end of every session may end a login under way, and the
    # remote-control service's listener is gone for a moment while an image
    # restarts it: it is tried again, for a few seconds.
    for _ in range(25):
        try:
            console = Console("127.0.0.1", cfg["remote"], timeout=REPLY_TIMEOUT)
        except OSError:
            time.sleep(0.2)
            continue
        try:
            console.login("Administrator", cfg["password"])
            first = console.read()
        except Exception:  # noqa: BLE001 - cut off (closed or refused) mid-login
            first = None
        if first is not None and first.type == LOGIN_ACCEPTED:
            return console
        console.close()
    raise AssertionError("no login within five seconds")


def console_loop(cfg, seconds):
    console = logged_in_console(cfg)
    missing, refused, closed, rounds = [], [], [], 0
    # A round in which the console was closed and logged in again may find
    # what an unanswered step should have made missing (a deletion of the
    # service an ended addition never added): its refusals do not count.
    interrupted = False

    def call(code, payload=b""):
        nonlocal console, interrupted
        try:
            reply = console.call(code, payload, timeout=REPLY_TIMEOUT)
        except OSError:
            reply = None
        for _ in range(10):
            if reply is not None or not console.closed:
                break
            # A forced end of every session ended this console's too (a
            # clean close, never a hang): it logs in and asks again.
            interrupted = True
            console = logged_in_console(cfg)
            try:
                reply = console.call(code, payload, timeout=REPLY_TIMEOUT)
            except OSError:
                reply = None
        if reply is None and console.closed:
            # Closed every time it asked: ended cleanly, not left hanging.
            closed.append(code)
            console = logged_in_console(cfg)
            return None
        if reply is None:
            missing.append([code, payload[:40].decode("latin-1")])
            raise TimeoutError(code)
        if reply.status() != 1 and not interrupted:
            refused.append(code)
        return reply

    tables = {}
    for code in (30, 40, 60, 130, 150, 160):
        reply = None
        while reply is None:
            reply = call(code)
        tables[code] = images(reply.payload, 2)
    services = tables[30][1]
    names_classes = cfg["services"]
    www_cls, www_body = service_entry(services, names_classes, cfg["www_name"])
    # A copy of the WWW proxy under another name and port, to add and delete.
    _, pos = read_cstring(www_body, 0)
    description, pos = read_cstring(www_body, pos)
    extra = cstring("Extra WWW") + cstring(description) + struct.pack("<i", cfg["extra"]) + \
        www_body[pos + 4:]
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            rounds += 1
            interrupted = False
            call(13)
            # The whole map: every service's image loaded into the running
            # one, the DHCP server's database with it.
            call(31, image(services))
            call(34, string(cfg["www_name"]) + image(www_body))
            for name in ("GDP Service", "DNS Service", "DHCP Service", cfg["mapping_name"]):
                call(35, string(name) + long(0))
                call(35, string(name) + long(1))
            call(32, image(dynamic_object(www_cls, extra)))
            # Ended by its deletion, or by the next round's whole map, which
            # lacks it.
            if rounds % 2:
                call(33, string("Extra WWW"))
            call(41, b"".join(image(t) for t in tables[40]))
            # The dialer's image loaded while a worker dials its profile,
            # then the line it brought up hung up.
            call(63, string(cfg["profile"]) + long(1))
            call(61, image(tables[60][0]))
            call(62, image(tables[60][0]))
            call(63, string(cfg["profile"]) + long(0))
            call(131, image(tables[130][0]))
            call(151, image(tables[150][0]))
            call(161, image(tables[160][0]))
    except TimeoutError:
        pass
    console.close()
    return {"rounds": rounds, "missing": missing, "refused": sorted(set(refused)),
            "closed": len(closed)}


def timed_console_loop(cfg, seconds, prepare, result):
    """A console sending requests(n) in turn for `seconds`: every reply
    must come within REPLY_LIMIT. The forced end of every session ends
    this console's own: it logs in again."""
    def connect():
        return logged_in_console(cfg)
    console = connect()
    requests = prepare(console)
    deadline = time.monotonic() + seconds
    n = 0
    while time.monotonic() < deadline:
        code, payload = requests(n)
        n += 1
        began = time.monotonic()
        try:
            reply = console.call(code, payload, timeout=REPLY_TIMEOUT)
        except OSError:
            reply = None
        took = time.monotonic() - began
        if reply is None:
            if console.closed:
                console = connect()
                continue
            result["missing"].append([code, payload[:40].decode("latin-1")])
            break
        if took > (SAVE_REPLY_LIMIT if code == 12 else REPLY_LIMIT):
            result["slow"].append([code, round(took, 2)])
        if reply.status() != 1:
            # A session that a forced end of every session is ending
            # refuses what it is asked and closes: that is its answer.
            if console.read(1) is None and console.closed:
                console = connect()
                continue
            result["refused"].append(code)
    if prepare is forced_events:
        # Whatever the last forced event was, the services run again for
        # the checks that follow.
        console.call(152, long(FORCED[-1]), timeout=REPLY_TIMEOUT)
    console.close()


def forced_events(console):
    """The scheduler's actions through 152: reopening the logs, resetting
    every user's accounts, stopping and starting all."""
    last_end = [time.monotonic()]

    def requests(n):
        event = FORCED[n % len(FORCED)]
        if event == END_SESSIONS:
            # Every two seconds at most: the other consoles' rounds must go
            # on between the ends.
            if time.monotonic() - last_end[0] < END_EVERY:
                event = FORCED[(n + 1) % len(FORCED)]
            else:
                last_end[0] = time.monotonic()
        return 152, long(event)
    return requests


# Event IDs of the schedule the test installs (see test_live_stress.py):
# the end of every session (3) ends the other consoles in the middle of
# their commands too, and each logs in again.
FORCED = (1, 2, 3, 4, 5)
END_SESSIONS = 3
END_EVERY = 2.0


def saves_and_changes(console):
    """Saves, the user database sent back whole, a user and a group changed
    and the consumer options sent back: each writes the registry."""
    database = console.call(20, timeout=REPLY_TIMEOUT).payload
    entries = parse_user_database(images(database, 2)[0])
    users = [(key, body) for key, cls, body in entries if cls == "CUser"]
    groups = [(key, body) for key, cls, body in entries if cls == "CGroup"]
    options = images(console.call(170, timeout=REPLY_TIMEOUT).payload, 2)[0]

    def requests(n):
        step = n % 5
        if step == 0:
            return 12, b""
        if step == 1:
            return 21, image(user_database_image(entries))
        if step == 2:
            key, body = users[n % len(users)]
            return 24, string(key) + image(body)
        if step == 3:
            key, body = groups[n % len(groups)]
            return 27, string(key) + image(body)
        return 171, image(options)
    return requests


def store_truth(cfg, seconds=3.0, hold=4.0):
    """After the load: two consoles changing one user at once, then a
    console changing a user and a group (changes stored whatever automatic
    saving says) while a second connection holds the store's write lock. What each console was
    told must be what memory (read back through a console) and the store
    (read by the registry tool) hold; the faults found, as text."""
    faults = []
    app = r"HKLM\SOFTWARE\Vorn Software\Trovane"
    env = dict(os.environ, TROVANE_HOME=cfg["home"])

    def stored(key, name):
        r = subprocess.run([cfg["reg"], "query", app + "\\" + key, "/v", name],
                           capture_output=True, text=True, env=env, timeout=30)
        for line in r.stdout.splitlines():
            parts = line.strip().split("    ")
            if len(parts) == 3 and parts[0] == name:
                return parts[2]
        return None

    def description(console, name):
        for key, _, body in parse_user_database(images(console.call(20).payload, 2)[0]):
            if key == name:
                _, pos = read_cstring(body, 0)
                return read_cstring(body, pos)[0].decode("latin-1")
        return None

    def member(console, name):
        for key, _, body in parse_user_database(images(console.call(20).payload, 2)[0]):
            if key == name:
                return body
        raise AssertionError(f"no member {name}")

    def described(body, text):
        """The member's image with another description (its second text)."""
        name, pos = read_cstring(body, 0)
        _, pos = read_cstring(body, pos)
        return cstring(name) + cstring(text) + body[pos:]

    user = "user00"
    consoles = [logged_in_console(cfg) for _ in range(2)]
    user_body, group_body = member(consoles[0], user), member(consoles[0], "Users")
    statuses = []
    end = time.monotonic() + seconds

    def modify(i):
        n = 0
        while time.monotonic() < end:
            text = f"console{i}-{n}"
            statuses.append(consoles[i].call(24, string(user) + image(described(user_body, text)),
                                             timeout=REPLY_TIMEOUT).status())
            n += 1
    threads = [threading.Thread(target=modify, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if set(statuses) != {1}:
        faults.append(f"24 against 24 answered {sorted(set(statuses))}")
    held, kept = description(consoles[0], user), stored(f"UserDatabase\\{user}", "Description")
    if held != kept:
        faults.append(f"24 against 24: memory {held!r}, store {kept!r}")

    console = consoles[1]
    cases = [
        (24, lambda v: string(user) + image(described(user_body, v)),
         lambda: description(console, user),
         lambda: stored(f"UserDatabase\\{user}", "Description"), "held-user"),
        (27, lambda v: string("Users") + image(described(group_body, v)),
         lambda: description(console, "Users"),
         lambda: stored("UserDatabase\\Users", "Description"), "held-group"),
    ]
    for code, payload, memory, store, value in cases:
        before = (memory(), store())
        db = sqlite3.connect(os.path.join(cfg["home"], "registry.db"), isolation_level=None,
                             timeout=10)
        began = time.monotonic()
        db.execute("BEGIN IMMEDIATE")
        try:
            status = console.call(code, payload(value), timeout=REPLY_TIMEOUT).status()
            time.sleep(max(0.0, hold - (time.monotonic() - began)))
        finally:
            db.execute("ROLLBACK")
            db.close()
        after = (memory(), store())
        if after != ((value, value) if status == 1 else before):
            faults.append(f"{code} under the store's lock answered {status}: "
                          f"memory and store went from {before} to {after}")
    for c in consoles:
        c.close()
    return faults


def saves_against_saves(console):
    """Nothing but saves, meeting those of the console that saves and
    changes: a save that meets another one waits its turn, and both are
    answered done."""
    return lambda n: (12, b"")


# Events that reset every user's accounts, more of them than the
# scheduler's forced queue holds (see test_live_stress.py).
FLOOD = tuple(range(10, 30))


def forced_flood(cfg, seconds):
    """152 as fast as one console sends it, over more events than the
    forced queue holds, for `seconds` or until the gateway ends the
    session (a stop under way). Every reply must come within REPLY_LIMIT;
    a full queue answers 2."""
    console = logged_in_console(cfg)
    result = {"answered": {"1": 0, "2": 0}, "slow": [], "missing": 0, "closed": False}
    deadline = time.monotonic() + seconds
    n = 0
    while time.monotonic() < deadline:
        event = FLOOD[n % len(FLOOD)]
        n += 1
        began = time.monotonic()
        try:
            reply = console.call(152, long(event), timeout=REPLY_TIMEOUT)
        except OSError:
            reply = None
        if reply is None:
            result["closed" if console.closed else "missing"] = True
            break
        took = time.monotonic() - began
        if took > REPLY_LIMIT:
            result["slow"].append(round(took, 2))
        status = str(reply.status())
        result["answered"][status] = result["answered"].get(status, 0) + 1
    console.close()
    return result


def main():
    cfg = json.loads(sys.argv[1])
    if sys.argv[2] == "store":
        # Run on its own once the clients are done: a store held for
        # seconds holds up every writer, the DHCP server's leases too.
        print(json.dumps(store_truth(cfg)), flush=True)
        return
    seconds = float(sys.argv[2])
    if sys.argv[3:] == ["flood"]:
        print(json.dumps(forced_flood(cfg, seconds)), flush=True)
        return
    stop = threading.Event()
    counts, lock = {}, threading.Lock()
    threads = [threading.Thread(target=client_loop, args=(name, cfg, stop, counts, lock))
               for name in [*CLIENTS, *PASSING] for _ in range(2)]
    timed = {"missing": [], "slow": [], "refused": []}
    if cfg.get("scheduler"):
        threads += [threading.Thread(target=timed_console_loop,
                                     args=(cfg, seconds, forced_events, timed)),
                    threading.Thread(target=timed_console_loop,
                                     args=(cfg, seconds, saves_and_changes, timed)),
                    threading.Thread(target=timed_console_loop,
                                     args=(cfg, seconds, saves_against_saves, timed))]
    for t in threads:
        t.start()
    try:
        result = console_loop(cfg, seconds)
    finally:
        stop.set()
        for t in threads:
            t.join()
    result["timed"] = timed
    result["clients"] = counts
    # Afterwards every service answers.
    result["after"] = {}
    for name, check in CLIENTS.items():
        answered = False
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                answered = check(cfg)
            except OSError:
                answered = False
            if answered:
                break
            time.sleep(0.25)
        result["after"][name] = answered
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
