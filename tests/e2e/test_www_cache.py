"""The WWW proxy's disk cache as a user meets it: the first fetch through
the gateway is stored as a numbered ".tkc" file with a record in
"cache.idx", later fetches are answered by the gateway itself without
reaching the origin, conditional and no-cache requests behave, a response
cut short is never kept, a restart keeps the cache, and a purge started by
an overflowing commit removes what its rule names."""
import http.server
import socket
import subprocess
import threading
import time

import pytest

from gateway_support import (Gateway, clean_env, free_port, http_origin, import_reg, reg_keys,
                             www_service)
from test_www_proxy import curl, split

LAST_MODIFIED = "Sun, 06 Nov 1994 08:49:37 GMT"
PAGE = b"<html>" + b"cached page " * 400 + b"</html>"


class Origin(http.server.BaseHTTPRequestHandler):
    """An origin whose access log the tests read: one line per request."""
    protocol_version = "HTTP/1.0"
    hits = []
    release = threading.Event()

    def log_message(self, *args):
        pass

    def do_GET(self):
        Origin.hits.append((self.path, dict(self.headers.items())))
        if self.path.startswith("/page.html"):
            if self.headers.get("If-Modified-Since") == LAST_MODIFIED:
                self.send_response(304)
                self.end_headers()
                return
            self.reply(PAGE, "text/html; charset=utf-8")
        elif self.path.startswith("/big/"):
            self.reply(b"b" * int(self.path.split("/")[2]), "application/octet-stream")
        elif self.path == "/cut.bin":
            # Announces more than it sends, then goes away.
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"c" * 1000)
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        elif self.path == "/greeting":
            # One variant per language, as the server says with "Vary".
            french = self.headers.get("Accept-Language", "").startswith("fr")
            self.reply(b"Bonjour" if french else b"Hello", "text/plain",
                       ("Vary", "Accept-Language"))
        elif self.path == "/no-cache":
            self.reply(b"check me first", "text/plain", ("Cache-Control", "no-cache"))
        elif self.path == "/max-age-0":
            self.reply(b"stale at once", "text/plain", ("Cache-Control", "public, max-age=0"))
        elif self.path.startswith("/stalled/"):
            # Half of the body, then nothing until the test lets go.
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", "200000")
            self.end_headers()
            try:
                self.wfile.write(b"s" * 100000)
                self.wfile.flush()
                Origin.release.wait(30)
            except OSError:
                pass
        elif "/plain/" in self.path:
            self.reply(f"the origin's {self.path}".encode(), "text/plain")
        else:
            self.send_error(404)

    def reply(self, body, content_type, *headers):
        self.send_response(200)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Last-Modified", LAST_MODIFIED)
        self.end_headers()
        self.wfile.write(body)

    @staticmethod
    def count(path):
        return sum(1 for p, _ in Origin.hits if p == path)


@pytest.fixture(scope="module")
def origin():
    with http_origin(Origin) as port:
        yield port


def cache_reg(home, **values):
    """Writes the "Cache" section (values and sub-keys) into the registry."""
    settings = {"CacheOptions": 3, "LimitCacheSize": 0, "CacheDirectory": "cache"}
    settings.update(values)
    import_reg(home, reg_keys({"Cache": settings}, settings=False), "cache.reg",
               env={"TROVANE_HOME": str(home), "PATH": "/usr/bin:/bin"})


@pytest.fixture
def gateway(tmp_path):
    """Starts a gateway with the given cache settings; stops every one at the end."""
    started = []

    def _start(home=None, www=None, **cache):
        """`www`: values of the WWW service beside the defaults."""
        home = home or tmp_path / "home"
        if not home.exists():
            home.mkdir()
            cache_reg(home, **cache)
        port = getattr(_start, "port", None) or free_port()
        _start.port = port
        g = Gateway(home, {"WWW": www_service("WWW", port, **(www or {}))})
        g.wait("127.0.0.1", port)
        g.port = port
        started.append(g)
        return g

    yield _start
    for g in started:
        g.stop()


def cache_files(home):
    return sorted(p.name for p in (home / "cache").glob("*.tkc"))


def index_bytes(home):
    return (home / "cache" / "cache.idx").read_bytes()


def read_text(data, at):
    """A length-prefixed string of the index at `at`: (text, next offset)."""
    n = data[at]
    at += 1
    if n == 255:
        n = int.from_bytes(data[at:at + 2], "little")
        at += 2
    return data[at:at + n].decode(errors="replace"), at + n


def records(home):
    """The index's records: (url, file name, offset of the fetch time)."""
    data, at, found = index_bytes(home), 0, []
    while at < len(data):
        url, at = read_text(data, at)
        name, at = read_text(data, at)
        found.append((url, name, at))
        _, at = read_text(data, at + 8)
        at += 8
    return found


def fetch_time(home, url_text):
    data = index_bytes(home)
    [at] = [at for url, _, at in records(home) if url == url_text]
    return int.from_bytes(data[at:at + 4], "little")


def set_fetch_time(home, url_text, when):
    data = bytearray(index_bytes(home))
    [at] = [at for url, _, at in records(home) if url == url_text]
    data[at:at + 4] = int(when).to_bytes(4, "little")
    (home / "cache" / "cache.idx").write_bytes(bytes(data))


def indexed(home, url_text, timeout=10):
    """Whether the index lists `url_text` within `timeout` seconds: a copy is
    committed when the origin closes, which may come after the client has
    read the whole body."""
    deadline = time.monotonic() + timeout
    while url_text.encode() not in index_bytes(home):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def test_the_first_fetch_is_stored_and_the_second_comes_from_the_cache(gateway, origin):
    g = gateway()
    url = f"http://127.0.0.1:{origin}/page.html"
    status, head, body = split(curl(g.port, url).stdout)
    assert status.startswith("HTTP/1.0 200") and body == PAGE
    assert cache_files(g.home) == ["00000001.tkc"]
    assert (g.home / "cache" / "00000001.tkc").read_bytes() == PAGE
    assert indexed(g.home, f"127.0.0.1:{origin}/page.html")

    status, head, body = split(curl(g.port, url).stdout)
    assert status == "HTTP/1.0 200 Document Follows"
    assert "Server: Trovane Engine" in head
    assert f"Last-Modified: {LAST_MODIFIED}" in head
    assert "Content-Type: text/html; charset=utf-8" in head
    assert body == PAGE
    assert Origin.count("/page.html") == 1
    assert g.wait_log("WWW", "Sent Cached Resource")


def test_conditional_and_no_cache_requests(gateway, origin):
    g = gateway()
    url = f"http://127.0.0.1:{origin}/page.html"
    before = Origin.count("/page.html")
    curl(g.port, url)
    assert Origin.count("/page.html") == before + 1

    # The client holds the copy the cache holds: answered at the gateway.
    status, _, body = split(curl(g.port, url, "-H", f"If-Modified-Since: {LAST_MODIFIED}").stdout)
    assert status == "HTTP/1.0 304 Use cached copy" and body == b""
    assert Origin.count("/page.html") == before + 1

    # No-cache goes to the origin, unconditionally, and replaces the copy.
    status, _, body = split(curl(g.port, url, "-H", "Pragma: no-cache",
                                 "-H", f"If-Modified-Since: {LAST_MODIFIED}").stdout)
    assert status.startswith("HTTP/1.0 200") and body == PAGE
    assert Origin.count("/page.html") == before + 2
    assert "If-Modified-Since" not in Origin.hits[-1][1]
    assert cache_files(g.home) == ["00000002.tkc"]


def test_curl_resumes_a_cached_download_from_the_cache(gateway, origin, tmp_path):
    g = gateway()
    url = f"http://127.0.0.1:{origin}/big/300000"
    curl(g.port, url)
    assert indexed(g.home, f"127.0.0.1:{origin}/big/300000")
    before = Origin.count("/big/300000")
    # A download broken off after 100,000 bytes, resumed with curl -C -.
    part = tmp_path / "part.bin"
    part.write_bytes(b"b" * 100000)
    r = subprocess.run(["curl", "-s", "-S", "--max-time", "30", "-x", f"http://127.0.0.1:{g.port}",
                        "-C", "-", "-o", str(part), "-D", "-", url],
                       capture_output=True, timeout=60, env=clean_env())
    assert r.returncode == 0, r.stderr
    head = r.stdout.decode()
    assert head.startswith("HTTP/1.0 206 Partial Content"), head
    assert "Content-Range: bytes 100000-299999/300000" in head
    assert "Content-Length: 200000" in head
    assert part.read_bytes() == b"b" * 300000
    assert Origin.count("/big/300000") == before, "answered from the cache"

    # The last bytes, and ranges the cache leaves to the origin (which sends
    # the whole body): several at once, one past the end, or with If-Range.
    status, head, body = split(curl(g.port, url, "-H", "Range: bytes=-10").stdout)
    assert status == "HTTP/1.0 206 Partial Content" and body == b"b" * 10
    assert "Content-Range: bytes 299990-299999/300000" in head
    for headers in (["-H", "Range: bytes=0-9,20-29"], ["-H", "Range: bytes=300000-"],
                    ["-H", "Range: bytes=0-9", "-H", f"If-Range: {LAST_MODIFIED}"]):
        count = Origin.count("/big/300000")
        status, _, body = split(curl(g.port, url, *headers).stdout)
        assert status.startswith("HTTP/1.0 200") and len(body) == 300000, headers
        assert Origin.count("/big/300000") == count + 1, headers
        assert Origin.hits[-1][1].get("Range") == headers[1].split(": ", 1)[1]
    assert cache_files(g.home) == ["00000001.tkc"], "nothing of a range request is stored"


def test_a_response_cut_short_is_not_stored(gateway, origin):
    g = gateway()
    curl(g.port, f"http://127.0.0.1:{origin}/cut.bin")
    assert cache_files(g.home) == []
    assert b"/cut.bin" not in index_bytes(g.home)
    before = Origin.count("/cut.bin")
    curl(g.port, f"http://127.0.0.1:{origin}/cut.bin")
    assert Origin.count("/cut.bin") == before + 1


def test_a_restart_keeps_the_cache(gateway, origin):
    g = gateway()
    url = f"http://127.0.0.1:{origin}/big/777"
    curl(g.port, url)
    assert Origin.count("/big/777") == 1
    assert indexed(g.home, "/big/777")
    g.stop()
    g = gateway(home=g.home)
    status, head, body = split(curl(g.port, url).stdout)
    assert "Server: Trovane Engine" in head and body == b"b" * 777
    assert Origin.count("/big/777") == 1


def test_an_overflow_purges_the_entries_its_rule_names(gateway, origin):
    # Entries larger than 500,000 bytes go when the cache passes 1 MB.
    rule = {"Filter0": {"Name": "large", "Criterion0": {
        "Type": "CCachePurgeCriterion", "Name": "", "Comparison": 1, "DataIndex": 2,
        "VariableName": "", "Not": 0, "DataType": 0, "nData": 500000}}}
    g = gateway(LimitCacheSize=1, MaxSize=1, AutoPurge=1, PurgeFilter=rule)
    curl(g.port, f"http://127.0.0.1:{origin}/big/1000")
    curl(g.port, f"http://127.0.0.1:{origin}/big/600000")
    assert indexed(g.home, "/big/600000")
    assert len(cache_files(g.home)) == 2
    curl(g.port, f"http://127.0.0.1:{origin}/big/600001")  # past the limit
    deadline = time.monotonic() + 10
    while len(cache_files(g.home)) != 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert cache_files(g.home) == ["00000001.tkc"]
    assert b"/big/600000" not in index_bytes(g.home)
    assert b"/big/1000" in index_bytes(g.home)
    # Storing goes on: the purge brought the cache below its limit.
    curl(g.port, f"http://127.0.0.1:{origin}/big/2000")
    assert len(cache_files(g.home)) == 2


def test_a_vanished_file_is_fetched_again_without_the_caches_own_date(gateway, origin):
    # Every copy is stale at once, so the second request asks the origin
    # conditionally; the origin's 304 then finds the file gone.
    g = gateway(DaysBeforeCheckVolatile=0)
    url = f"http://127.0.0.1:{origin}/page.html"
    curl(g.port, url)
    for name in cache_files(g.home):
        (g.home / "cache" / name).unlink()
    before = len(Origin.hits)
    status, _, body = split(curl(g.port, url).stdout)
    assert status.startswith("HTTP/1.0 200") and body == PAGE
    asked = [headers for path, headers in Origin.hits[before:]]
    assert [h.get("If-Modified-Since") for h in asked] == [LAST_MODIFIED, None]
    assert g.wait_log("WWW", "Cache file does not exist - downloading server copy")


def test_a_forwarded_request_with_a_prefix_is_kept_under_the_resource_fetched(gateway, origin):
    # Requests addressed to the gateway itself go to the origin's "/page"
    # folder: the gateway's "/plain/77" is the origin's "/page/plain/77".
    g = gateway(www={"NonProxyRequestAction": 1, "NonProxyRequestHost": "127.0.0.1",
                     "NonProxyRequestPort": origin, "PrependResource": 1,
                     "PrependInfo": "/page", "CacheNonProxyRequests": 1})
    direct = subprocess.run(["curl", "-s", "-S", "--max-time", "30", "--noproxy", "*",
                             f"http://127.0.0.1:{g.port}/plain/77"],
                            capture_output=True, timeout=60)
    assert direct.stdout == b"the origin's /page/plain/77"
    assert indexed(g.home, f"127.0.0.1:{origin}/page/plain/77")

    # A proxy client asking for the origin's own "/plain/77" gets that, not
    # the copy of "/page/plain/77".
    status, _, body = split(curl(g.port, f"http://127.0.0.1:{origin}/plain/77").stdout)
    assert status.startswith("HTTP/1.0 200") and body == b"the origin's /plain/77"
    assert Origin.count("/plain/77") == 1

    # The copy still serves the gateway's own clients.
    again = subprocess.run(["curl", "-s", "-S", "--max-time", "30", "--noproxy", "*", "-D", "-",
                            f"http://127.0.0.1:{g.port}/plain/77"],
                           capture_output=True, timeout=60)
    status, head, body = split(again.stdout)
    assert "Server: Trovane Engine" in head and body == b"the origin's /page/plain/77"
    assert Origin.count("/page/plain/77") == 1


def test_variants_and_responses_to_check_first_are_never_served_from_the_cache(gateway, origin):
    g = gateway()
    url = f"http://127.0.0.1:{origin}/greeting"
    _, _, body = split(curl(g.port, url, "-H", "Accept-Language: fr").stdout)
    assert body == b"Bonjour"
    _, head, body = split(curl(g.port, url, "-H", "Accept-Language: en").stdout)
    assert body == b"Hello" and "Trovane Engine" not in head
    assert g.wait_log("WWW", "Vary in server response - disabling caching")

    for path, reason in (("/no-cache", "Cache-Control: no-cache"),
                         ("/max-age-0", "Cache-Control: max-age=0")):
        for _ in range(2):
            status, head, _ = split(curl(g.port, f"http://127.0.0.1:{origin}{path}").stdout)
            assert status.startswith("HTTP/1.0 200") and "Trovane Engine" not in head
        assert Origin.count(path) == 2
        assert g.wait_log("WWW", f"{reason} in server response - disabling caching")
    assert cache_files(g.home) == []


def test_a_copy_in_daily_use_is_still_checked_when_its_period_since_the_fetch_ends(
        gateway, origin):
    g = gateway(DaysBeforeCheckVolatile=2)
    path = "/page.html/daily"
    url = f"http://127.0.0.1:{origin}{path}"
    key = f"127.0.0.1:{origin}{path}"
    curl(g.port, url)
    assert indexed(g.home, key)
    g.stop()
    # Fetched two days ago, but for a few seconds.
    period_ends = time.time() + 8
    set_fetch_time(g.home, key, period_ends - 2 * 86400)
    g = gateway(home=g.home)

    _, head, body = split(curl(g.port, url).stdout)
    assert "Server: Trovane Engine" in head and body == PAGE
    assert Origin.count(path) == 1

    # Being read did not make the copy any younger: once the period ends
    # the gateway asks the origin, which says the copy is current.
    while time.time() < period_ends + 1:
        time.sleep(0.2)
    _, head, body = split(curl(g.port, url).stdout)
    assert "Server: Trovane Engine" in head and body == PAGE
    assert Origin.count(path) == 2
    assert Origin.hits[-1][1].get("If-Modified-Since") == LAST_MODIFIED
    validated = time.time()

    # That answer starts a new period.
    _, head, body = split(curl(g.port, url).stdout)
    assert "Server: Trovane Engine" in head and body == PAGE
    assert Origin.count(path) == 2
    g.stop()
    assert fetch_time(g.home, key) >= int(validated) - 5


def test_bodies_left_by_a_killed_gateway_are_removed_at_the_next_start(gateway, origin):
    g = gateway()
    curl(g.port, f"http://127.0.0.1:{origin}/big/1234")
    assert indexed(g.home, "/big/1234")
    (g.home / "cache" / "notes.txt").write_text("the administrator's")
    downloads = [subprocess.Popen(
        ["curl", "-s", "-o", "/dev/null", "--max-time", "30", "-x", f"http://127.0.0.1:{g.port}",
         f"http://127.0.0.1:{origin}/stalled/{i}"], env=clean_env()) for i in range(10)]
    try:
        deadline = time.monotonic() + 20
        while len(cache_files(g.home)) < 11 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(cache_files(g.home)) == 11
        g.proc.kill()
        g.proc.wait(timeout=10)
    finally:
        Origin.release.set()
        for d in downloads:
            d.wait(timeout=40)
    Origin.release.clear()

    g = gateway(home=g.home)
    assert cache_files(g.home) == ["00000001.tkc"]
    assert (g.home / "cache" / "notes.txt").exists()
    _, head, body = split(curl(g.port, f"http://127.0.0.1:{origin}/big/1234").stdout)
    assert "Server: Trovane Engine" in head and body == b"b" * 1234


def test_an_index_cut_short_keeps_its_whole_records_and_the_cache_works_on(gateway, origin):
    g = gateway()
    curl(g.port, f"http://127.0.0.1:{origin}/big/300")
    assert indexed(g.home, "/big/300")
    g.stop()
    whole = index_bytes(g.home)
    # A record whose append was cut off: its URL's length and two bytes.
    (g.home / "cache" / "cache.idx").write_bytes(whole + b"\x20/h")

    g = gateway(home=g.home)
    _, head, body = split(curl(g.port, f"http://127.0.0.1:{origin}/big/300").stdout)
    assert "Server: Trovane Engine" in head and body == b"b" * 300
    curl(g.port, f"http://127.0.0.1:{origin}/big/400")
    assert indexed(g.home, "/big/400")
    events = (g.home / "EventLog" / "Application.log").read_text()
    assert "\tTrovaneEngine\tWarning\t" in events
    assert f"is damaged at byte {len(whole)}: the 1 records before it are kept" in events

    # The next start reads every record and has nothing to warn about.
    g.stop()
    g = gateway(home=g.home)
    _, head, body = split(curl(g.port, f"http://127.0.0.1:{origin}/big/400").stdout)
    assert "Server: Trovane Engine" in head and body == b"b" * 400
    assert (g.home / "EventLog" / "Application.log").read_text().count("is damaged") == 1
