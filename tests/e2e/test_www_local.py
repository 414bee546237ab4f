"""The WWW service as a small web server: files below its ServerRoot with a
default document and folder listings, CGI programs (python3) below its
CGIRoot, and the login page; fetched with curl, wget and headless
Chromium straight from the gateway's own port."""
import email.utils
import grp
import os
import pathlib
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import binary
from gateway_support import Gateway, clean_env, free_port, www_service

CGI_ENV_SCRIPT = r"""#!/usr/bin/python3
import os, sys
body = sys.stdin.read(int(os.environ.get("CONTENT_LENGTH") or 0))
names = ["REQUEST_METHOD", "QUERY_STRING", "CONTENT_TYPE", "CONTENT_LENGTH", "REMOTE_ADDR",
         "SERVER_NAME", "SERVER_PORT", "SERVER_PROTOCOL", "SERVER_SOFTWARE", "GATEWAY_INTERFACE",
         "PATH_INFO", "PATH_TRANSLATED", "SCRIPT_NAME", "HTTP_USER_AGENT", "HTTP_X_TEST_HEADER",
         "AUTH_TYPE", "HTTP_AUTHORIZATION", "HTTP_PROXY_AUTHORIZATION", "HTTP_PROXY"]
lines = ["%s=%s" % (n, os.environ[n]) for n in names if n in os.environ]
lines.append("CWD=" + os.getcwd())
lines.append("FDS=" + ",".join(sorted(os.listdir("/proc/self/fd"), key=int)))
lines.append("BODY=" + body)
lines.append("IDS=%d,%d,%d,%d,%s" % (os.getuid(), os.geteuid(), os.getgid(), os.getegid(),
                                    ",".join(str(g) for g in os.getgroups())))
lines.append("ENVIRONMENT=" + " ".join(sorted(os.environ)))
lines.append("SEARCH_PATH=" + os.environ.get("PATH", ""))
text = "\n".join(lines) + "\n"
sys.stdout.write("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s"
                 % (len(text.encode()), text))
"""

CGI_SLOW_SCRIPT = r"""#!/usr/bin/python3
import os, sys, time
open(os.environ["QUERY_STRING"], "w").write(str(os.getpid()))
time.sleep(60)
"""

LOGIN_TEMPLATE = """<html><head><title>Trovane login</title></head>
<body><h1 id="title">Please log in</h1>
<p id="url">##URL##</p>
<p id="port">##PORT##</p>
<p id="user">user:##USERNAME##</p>
<p id="gw">##TROVANE##</p>
<p>##PORT## and ##URL##</p>
</body></html>
"""


def get(port, path, *args, timeout=30):
    cmd = ["curl", "-s", "-S", "--max-time", "20", "-D", "-", f"http://127.0.0.1:{port}{path}",
           *args]
    return subprocess.run(cmd, capture_output=True, timeout=timeout, env=clean_env())


def raw(port, data, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def split(response):
    head, _, body = response.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), head.decode(errors="replace"), body


@pytest.fixture(scope="module")
def web(tmp_path_factory):
    base = tmp_path_factory.mktemp("web")
    root = base / "root"
    (root / "docs" / "sub folder").mkdir(parents=True)
    (root / "index.html").write_text("<html><body>Welcome home</body></html>\n")
    (root / "hello.txt").write_text("Hello from the gateway's own disk.\n")
    (root / "docs" / "a&b <tag>.txt").write_text("odd name\n")
    (root / "docs" / "report.pdf").write_bytes(b"%PDF-1.4 pretend\n")
    (root / "bin.dat").write_bytes(os.urandom(200_000))
    secret = base / "secret.txt"
    secret.write_text("outside the root\n")
    (root / "escape.txt").symlink_to(secret)
    (root / "escape-dir").symlink_to(base)
    (root / "inside-link.txt").symlink_to(root / "hello.txt")
    # The programs run as nobody, who must reach their folder: it lives
    # outside pytest's own folders, which only root may enter.
    cgi = pathlib.Path(tempfile.mkdtemp(prefix="trovane-cgi-"))
    cgi.chmod(0o755)
    markers = pathlib.Path(tempfile.mkdtemp(prefix="trovane-cgi-markers-"))
    markers.chmod(0o1777)
    for name, text in (("env.py", CGI_ENV_SCRIPT), ("slow.py", CGI_SLOW_SCRIPT)):
        (cgi / name).write_text(text)
        (cgi / name).chmod(0o755)
    (cgi / "notexec.py").write_text(CGI_ENV_SCRIPT)
    (base / "outside.py").write_text(CGI_ENV_SCRIPT)
    (base / "outside.py").chmod(0o755)
    (cgi / "link.py").symlink_to(base / "outside.py")

    home = tmp_path_factory.mktemp("gateway")
    (home / "Java").mkdir()
    (home / "Java" / "Client.htm").write_text(LOGIN_TEMPLATE)
    (home / "Resources").mkdir()
    (home / "Resources" / "Directory.gif").write_bytes(b"GIF89a-dir")
    (home / "Resources" / "txt.gif").write_bytes(b"GIF89a-txt")
    names = ("local", "bare", "noroot", "nocgi", "login", "daemon")
    ports = {name: free_port() for name in names}
    local = dict(NonProxyRequestAction=3, ServerRoot=str(root), DefaultFilename="index.html",
                 AllowDirectoryBrowsing=1, EnableCGI=1, CGIRoot=str(cgi), CGILabel="cgi-bin")
    services = {
        "WWWLocal": www_service("WWWLocal", ports["local"], **local),
        "WWWBare": www_service("WWWBare", ports["bare"], **dict(local, AllowDirectoryBrowsing=0,
                                                              DefaultFilename="none.html")),
        "WWWNoRoot": www_service("WWWNoRoot", ports["noroot"], **dict(local, ServerRoot="")),
        "WWWNoCGI": www_service("WWWNoCGI", ports["nocgi"], **dict(local, EnableCGI=0)),
        "WWWDaemon": www_service("WWWDaemon", ports["daemon"],
                                 **dict(local, CGIUser="daemon", CGIGroup="daemon")),
        # Only administrators may: anyone else is offered the login page.
        "WWWLogin": www_service("WWWLogin", ports["login"], UseJavaClient=1, AccessRights={
            "RightType": 0, "IncludeDefaultRights": 0,
            "Recipient0": {"UserName": "Administrators", "SpecifyUser": 1}}),
    }
    g = Gateway(home, services)
    for port in ports.values():
        g.wait("127.0.0.1", port)
    g.ports = ports
    g.root = root
    g.cgi = cgi
    g.base = base
    g.markers = markers
    yield g
    g.stop()
    shutil.rmtree(cgi, ignore_errors=True)
    shutil.rmtree(markers, ignore_errors=True)


# ---- files ----

def test_files_and_the_default_document_arrive_through_curl_and_wget(web, tmp_path):
    port = web.ports["local"]
    for path, name, mime in (("/hello.txt", "hello.txt", "text/plain"),
                             ("/bin.dat", "bin.dat", "application/unknown"),
                             ("/", "index.html", "text/html"),
                             ("/inside-link.txt", "hello.txt", "text/plain")):
        r = get(port, path)
        status, head, body = split(r.stdout)
        assert status == "HTTP/1.0 200 Document Follows", r.stdout[:300] + r.stderr
        assert f"Content-Type: {mime}" in head and "Server: Trovane Engine" in head
        assert f"Content-Length: {len(body)}" in head
        assert body == (web.root / name).read_bytes()
        out = tmp_path / ("wget-" + name)
        w = subprocess.run(["wget", "-q", "-O", str(out), f"http://127.0.0.1:{port}{path}"],
                           capture_output=True, timeout=30, env=clean_env())
        assert w.returncode == 0, w.stderr
        assert out.read_bytes() == (web.root / name).read_bytes()
    assert web.wait_log("WWWLocal", "Served File")


def test_if_modified_since_and_head_answer_without_a_body(web):
    port = web.ports["local"]
    stamp = email.utils.formatdate((web.root / "hello.txt").stat().st_mtime, usegmt=True)
    status, head, body = split(get(port, "/hello.txt", "-H", f"If-Modified-Since: {stamp}").stdout)
    assert status == "HTTP/1.0 304 Use cached copy" and body == b""
    assert f"Last-Modified: {stamp}" in head
    status, _, body = split(get(port, "/hello.txt", "-H", f"If-Modified-Since: {stamp}",
                                "-H", "Pragma: no-cache").stdout)
    assert status == "HTTP/1.0 200 Document Follows" and body == (web.root / "hello.txt").read_bytes()
    older = email.utils.formatdate(time.time() - 86400 * 400, usegmt=True)
    status, _, _ = split(get(port, "/hello.txt", "-H", f"If-Modified-Since: {older}").stdout)
    assert status == "HTTP/1.0 200 Document Follows"

    answer = raw(port, b"HEAD /hello.txt HTTP/1.0\r\n\r\n")
    status, head, body = split(answer)
    assert status == "HTTP/1.0 200 OK" and body == b""
    assert f"Content-Length: {(web.root / 'hello.txt').stat().st_size}" in head
    assert f"Last-Modified: {stamp}" in head
    for path in (b"/missing.txt", b"/escape.txt", b"/../secret.txt"):
        assert raw(port, b"HEAD " + path + b" HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.0 40"), path
    assert web.wait_log("WWWLocal", "HEAD command for File")


def test_a_folder_listing_shows_folders_first_with_escaped_names_and_working_links(web):
    port = web.ports["local"]
    status, head, body = split(get(port, "/docs/").stdout)
    assert status == "HTTP/1.0 200 Document Follows" and "Content-Type: text/html" in head
    page = body.decode()
    assert "Directory of" in page and "Proxy Server by" in page and "Vorn Limited" in page
    # Folders (".", ".." included) before files.
    order = [page.index(f"<B>{n}</B>") for n in (".", "..", "sub folder", "a&amp;b &lt;tag&gt;.txt",
                                                  "report.pdf")]
    assert order == sorted(order)
    assert "<tag>" not in page
    assert 'HREF="/docs/a%26b%20%3Ctag%3E.txt"' in page
    assert 'HREF="/docs/sub%20folder"' in page and 'HREF="/"' in page
    assert f"http://127.0.0.1:{port}/trovane-internal/Resources/Directory.gif" in page
    # The links lead where they say.
    assert get(port, "/docs/a%26b%20%3Ctag%3E.txt").stdout.endswith(b"odd name\n")
    assert split(get(port, "/docs/sub%20folder").stdout)[0] == "HTTP/1.0 200 Document Follows"
    assert web.wait_log("WWWLocal", "Browsing directory")
    # Without browsing and without the default document: not found.
    status, _, body = split(get(web.ports["bare"], "/docs/").stdout)
    assert status.startswith("HTTP/1.0 404") and b"File not found or access denied" in body


@pytest.mark.parametrize("path", ["/../secret.txt", "/%2e%2e/secret.txt", "/docs/%2E%2E/%2e%2e/secret.txt",
                                  "/docs//report.pdf", "/c:/x", "/docs/%5c%5cx", "/docs/%2f/report.pdf"])
def test_paths_that_try_to_leave_the_root_are_refused(web, path):
    answer = raw(web.ports["local"], b"GET " + path.encode() + b" HTTP/1.0\r\n\r\n")
    status, _, body = split(answer)
    assert status == "HTTP/1.0 403 Forbidden", answer[:200]
    assert b"You do not have sufficient rights" in body and b"outside the root" not in answer


def test_links_out_of_the_root_and_an_empty_root_serve_nothing(web):
    for port, path in ((web.ports["local"], "/escape.txt"), (web.ports["local"], "/escape-dir/secret.txt"),
                       (web.ports["local"], "/escape-dir/"),
                       (web.ports["noroot"], "/hello.txt"), (web.ports["noroot"], "/"),
                       (web.ports["noroot"], "/etc/passwd")):
        status, _, body = split(get(port, path).stdout)
        assert status.startswith("HTTP/1.0 404"), (port, path, status)
        assert b"outside the root" not in body and b"root:" not in body


def test_methods_other_than_get_head_and_post_are_not_implemented(web):
    status, _, body = split(raw(web.ports["local"], b"DELETE /hello.txt HTTP/1.0\r\n\r\n"))
    assert status.startswith("HTTP/1.0 501") and b"does not support this method" in body
    status, _, _ = split(raw(web.ports["local"], b"POST /hello.txt HTTP/1.0\r\nContent-Length: 2\r\n\r\nab"))
    assert status.startswith("HTTP/1.0 501")


# ---- CGI ----

def cgi_vars(body):
    return dict(line.split("=", 1) for line in body.decode().splitlines() if "=" in line)


def test_a_cgi_program_gets_its_request_in_its_environment_by_get_and_post(web):
    port = web.ports["local"]
    r = get(port, "/cgi-bin/env.py/one/two?x=1&y=two%20words", "-A", "curl-test",
            "-H", "X-Test-Header: here", "-H", "Authorization: Basic dTpw",
            "-H", "Proxy-Authorization: Basic c2VjcmV0", "-H", "Proxy: http://127.0.0.1:9/")
    status, head, body = split(r.stdout)
    assert status == "HTTP/1.0 200 OK", r.stdout[:300] + r.stderr
    v = cgi_vars(body)
    assert v["REQUEST_METHOD"] == "GET" and v["QUERY_STRING"] == "x=1&y=two%20words"
    assert v["PATH_INFO"] == "one/two" and v["PATH_TRANSLATED"] == str(web.root) + "/one/two"
    assert v["SCRIPT_NAME"] == str(web.cgi) + "/env.py"
    assert v["GATEWAY_INTERFACE"] == "CGI/1.1" and v["SERVER_SOFTWARE"] == "Vorn Trovane Engine"
    assert v["SERVER_NAME"] == "127.0.0.1" and v["SERVER_PORT"] == str(port)
    assert v["REMOTE_ADDR"] == "127.0.0.1" and v["SERVER_PROTOCOL"] == "HTTP/1.1"
    assert v["HTTP_USER_AGENT"] == "curl-test" and v["HTTP_X_TEST_HEADER"] == "here"
    assert v["AUTH_TYPE"] == "Basic" and v["HTTP_AUTHORIZATION"] == "Basic dTpw"
    assert "HTTP_PROXY_AUTHORIZATION" not in v
    # A client's "Proxy" header must not pick the program's own proxy.
    assert "HTTP_PROXY" not in v
    assert v["CWD"] == str(web.cgi)
    assert v["FDS"] == "0,1,2,3"  # the standard three and the listing's own
    assert v["BODY"] == ""

    form = "name=Ann&text=" + "z" * 5000
    for extra in ([], ["-H", "Expect:"]):
        r = get(port, "/cgi-bin/env.py?q", "--data-binary", form, *extra)
        status, _, body = split(r.stdout)
        assert status == "HTTP/1.0 200 OK", r.stdout[:300]
        v = cgi_vars(body)
        assert v["REQUEST_METHOD"] == "POST" and v["QUERY_STRING"] == "q"
        assert v["CONTENT_TYPE"] == "application/x-www-form-urlencoded"
        assert v["CONTENT_LENGTH"] == str(len(form)) and v["BODY"] == form
    assert web.wait_log("WWWLocal", "Started CGI program")


# What a CGI program may see of an environment: the CGI variables (those
# the request gives) and the fixed search path, nothing of the gateway's;
# LC_CTYPE is python's own, set when it finds no locale.
CGI_NAMES = {"REQUEST_METHOD", "QUERY_STRING", "CONTENT_TYPE", "CONTENT_LENGTH", "REMOTE_ADDR",
             "REMOTE_HOST", "SERVER_NAME", "SERVER_PORT", "SERVER_PROTOCOL", "SERVER_SOFTWARE",
             "GATEWAY_INTERFACE", "PATH_INFO", "PATH_TRANSLATED", "SCRIPT_NAME", "AUTH_TYPE",
             "REMOTE_USER", "PATH", "LC_CTYPE"}


@pytest.mark.parametrize("service, account", [("local", "nobody"), ("daemon", "daemon")])
def test_a_cgi_program_runs_unprivileged_with_only_the_cgi_environment(web, service, account):
    r = get(web.ports[service], "/cgi-bin/env.py?who", "-A", "curl-test")
    status, _, body = split(r.stdout)
    assert status == "HTTP/1.0 200 OK", r.stdout[:300] + r.stderr
    v = cgi_vars(body)
    user, group = pwd.getpwnam(account), grp.getgrnam("nogroup" if account == "nobody" else account)
    uid, euid, gid, egid, *groups = v["IDS"].split(",")
    assert (int(uid), int(euid)) == (user.pw_uid, user.pw_uid) != (0, 0), v["IDS"]
    assert (int(gid), int(egid)) == (group.gr_gid, group.gr_gid), v["IDS"]
    assert [g for g in groups if g] in ([], [str(group.gr_gid)]), v["IDS"]
    names = set(v["ENVIRONMENT"].split())
    unexpected = {n for n in names if n not in CGI_NAMES and not n.startswith("HTTP_")}
    assert not unexpected, unexpected
    assert "TROVANE_HOME" not in names and "HOME" not in names
    assert v["SEARCH_PATH"] == "/usr/local/bin:/usr/bin:/bin"
    assert v["QUERY_STRING"] == "who" and v["HTTP_USER_AGENT"] == "curl-test"


def test_two_programs_at_once_each_see_their_own_query(web):
    port = web.ports["local"]
    procs = [subprocess.Popen(["curl", "-s", "--max-time", "20", f"http://127.0.0.1:{port}/cgi-bin/env.py?run={n}"],
                              stdout=subprocess.PIPE, env=clean_env()) for n in range(4)]
    for n, p in enumerate(procs):
        out, _ = p.communicate(timeout=30)
        assert cgi_vars(out)["QUERY_STRING"] == f"run={n}"


def test_programs_that_may_not_or_cannot_run_get_an_error_page(web):
    cases = [(web.ports["nocgi"], "/cgi-bin/env.py", "403", b"CGI is not enabled on this server"),
             (web.ports["local"], "/cgi-bin/missing.py", "404", b"File not found or access denied"),
             (web.ports["local"], "/cgi-bin/notexec.py", "404", b"File not found or access denied"),
             (web.ports["local"], "/cgi-bin/link.py", "404", b"File not found or access denied"),
             (web.ports["local"], "/cgi-bin/", "404", b"File not found or access denied"),
             (web.ports["local"], "/cgi-bin/%2e%2e/outside.py", "403", b"sufficient rights")]
    for port, path, code, text in cases:
        status, _, body = split(get(port, path).stdout)
        assert status.startswith("HTTP/1.0 " + code), (path, status)
        assert text in body, path
        assert b"BODY=" not in body


def test_a_program_still_running_when_its_session_ends_is_killed(web, tmp_path):
    marker = web.markers / "slow.pid"
    p = subprocess.Popen(["curl", "-s", "--max-time", "30",
                          f"http://127.0.0.1:{web.ports['local']}/cgi-bin/slow.py?{marker}"],
                         stdout=subprocess.PIPE, env=clean_env())
    deadline = time.monotonic() + 10
    while not (marker.exists() and marker.read_text()):
        assert time.monotonic() < deadline, "the program did not start"
        time.sleep(0.05)
    pid = int(marker.read_text())
    p.kill()  # the client goes away: the session ends and so must the program
    p.wait()
    deadline = time.monotonic() + 10
    while pathlib.Path(f"/proc/{pid}").exists():
        assert time.monotonic() < deadline, "the program outlived its session"
        time.sleep(0.05)


# ---- the login page ----

def test_a_request_that_needs_a_login_gets_the_login_page_with_its_markers_filled(web):
    port = web.ports["login"]
    r = subprocess.run(["curl", "-s", "-S", "--max-time", "20", "-D", "-", "-x",
                        f"http://127.0.0.1:{port}", "http://www.example.test/page?a=1&b=<x>"],
                       capture_output=True, timeout=30, env=clean_env())
    status, head, body = split(r.stdout)
    assert status == "HTTP/1.0 202 OK", r.stdout[:300] + r.stderr
    assert "Pragma: no-cache" in head and "Server: Trovane 3.0.5" in head
    page = body.decode()
    assert '<p id="url">http://www.example.test/page?a=1&amp;b=&lt;x&gt;</p>' in page
    assert '<p id="port">808</p>' in page
    assert '<p id="user">user:Guest</p>' in page  # the name the client is known by
    assert f'<p id="gw">127.0.0.1:{port}</p>' in page
    assert "<p>808 and ##URL##</p>" in page
    assert "<x>" not in page


# ---- a browser ----

def chromium_screenshot(url, out, tmp_path):
    if shutil.which("chromium") is None:
        pytest.skip("chromium is not installed")
    profile = tmp_path / "chromium-profile"
    cmd = ["chromium", "--headless", "--disable-gpu", "--no-first-run", "--no-sandbox",
           f"--user-data-dir={profile}", "--window-size=1000,700", "--proxy-server=direct://",
           f"--screenshot={out}", "--dump-dom", url]
    r = subprocess.run(cmd, capture_output=True, timeout=90, env=clean_env({"HOME": str(tmp_path)}))
    if r.returncode != 0 and "Running as root without --no-sandbox" in r.stderr.decode(errors="replace"):
        pytest.skip("chromium cannot run as root here")
    assert r.returncode == 0, r.stderr.decode(errors="replace")[-2000:]
    return r.stdout.decode(errors="replace")


def test_chromium_renders_a_folder_listing_and_the_login_page(web, tmp_path, request):
    folder = tmp_path  # the test's own output folder keeps the screenshots
    listing = folder / "listing.png"
    dom = chromium_screenshot(f"http://127.0.0.1:{web.ports['local']}/docs/", listing, tmp_path)
    assert "Directory of" in dom and "report.pdf" in dom and "a&amp;b &lt;tag&gt;.txt" in dom
    assert listing.stat().st_size > 1000 and listing.read_bytes()[:4] == b"\x89PNG"
    # The login page as a browser meets it: through the proxy, for a
    # site only administrators may reach.
    login = folder / "login.png"
    profile = tmp_path / "chromium-login"
    r = subprocess.run(["chromium", "--headless", "--disable-gpu", "--no-first-run", "--no-sandbox",
                        f"--user-data-dir={profile}", "--window-size=1000,700",
                        f"--proxy-server=http://127.0.0.1:{web.ports['login']}",
                        f"--screenshot={login}", "--dump-dom", "http://www.example.test/"],
                       capture_output=True, timeout=90, env=clean_env({"HOME": str(tmp_path)}))
    assert r.returncode == 0, r.stderr.decode(errors="replace")[-2000:]
    dom = r.stdout.decode(errors="replace")
    assert "Please log in" in dom and "http://www.example.test/" in dom
    assert login.stat().st_size > 1000


def test_without_its_template_the_login_page_is_a_refusal_and_a_log_line(web):
    template = web.home / "Java" / "Client.htm"
    aside = web.home / "Java" / "Client.htm.aside"
    template.rename(aside)
    try:
        r = subprocess.run(["curl", "-s", "-S", "--max-time", "20", "-D", "-", "-x",
                            f"http://127.0.0.1:{web.ports['login']}", "http://www.example.test/"],
                           capture_output=True, timeout=30, env=clean_env())
    finally:
        aside.rename(template)
    status, _, body = split(r.stdout)
    assert status == "HTTP/1.0 403 Forbidden" and b"Access Denied" in body
    assert web.wait_log("WWWLogin", "The login page template Java\\Client.htm cannot be read")


# ---- an installed home ----

def test_an_installed_web_service_stores_its_default_document_and_cgi_label(run_env, tmp_path):
    """The installer's first start makes the WWW service with its class's
    defaults, as the configuration promises: "index.html" for a folder and
    "cgi-bin" for programs, never empty texts (which would list "/" and
    refuse every /cgi-bin/ path)."""
    import signal
    from test_configuration import APP, ROOT, export, values
    if shutil.which("unshare") is None or os.geteuid() != 0:
        pytest.skip("the first start runs in a network namespace of its own")
    bin_dir = str(pathlib.Path(binary("trovane-reg")).parent)
    subprocess.run(["bash", str(ROOT / "scripts" / "install_setup.sh"), bin_dir], env=run_env,
                   check=True, timeout=60)
    # Alone in a namespace: the installed proxies bind nothing of the host's.
    waiter = subprocess.Popen([binary("trovane-sync"), "wait-event", "TrovaneEngineReady", "30000"],
                              env=run_env, stdout=subprocess.PIPE, text=True)
    engine = subprocess.Popen(["unshare", "--net", binary("trovane-engine")], env=run_env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    try:
        assert waiter.communicate(timeout=40)[0].strip() == "signalled"
        engine.send_signal(signal.SIGTERM)
        engine.communicate(timeout=30)
    finally:
        for p in (waiter, engine):
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
    section = values(export(run_env, tmp_path, APP, "installed.reg"))["Services\\WWW Proxy server"]
    assert '"DefaultFilename"="index.html"' in section, section
    assert '"CGILabel"="cgi-bin"' in section, section
