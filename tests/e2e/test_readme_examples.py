"""The README's examples, read from the README and run as written in its
lab (a gateway, a private network and an "Internet", each a network
namespace), with only the lab's names made this run's own: what a new user
copies must work."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import textwrap

import pytest

from conftest import BIN, binary
from gateway_support import Gateway, clean_env, netns_name

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
REPO = README.parent

# What each example prints, by a text only that example holds.
EXPECTED = {
    "curl -x http://192.168.77.1:80 http://198.51.100.2:8080/hello.txt": "hello",
    "curl --socks5-hostname 192.168.77.1:1080": "hello",
    "curl 'ftp://anonymous%40198.51.100.2%3A2121:guest@192.168.77.1/hello.txt'": "hello",
    "lftp -u 'anonymous@198.51.100.2:2121,guest'": "hello",
    "f.login('anonymous@198.51.100.2:2121', 'guest')": "['hello.txt']",
    'p.user("anna#198.51.100.2:1110")': "(1, 5)",
    "dig +short @192.168.77.1 trovane": "192.168.77.1",
    "busybox udhcpc -i lan1": "obtained from 192.168.77.1",
    "curl http://192.168.77.1:8080/hello.txt": "hello",
    'sendto(d, ("192.168.77.1", 8000))': "198.51.100.1 58010000c6336402",
    '("192.168.77.1", 368)': "192.168.77.1 80 b'",
    '("192.168.77.1", 1090)': "(0, 'Connected OK') b'welcome",
    '("192.168.77.1", 7000)': "b'welcome",
}


def code_blocks(text):
    """The indented code blocks of the README, each as its text."""
    blocks, current = [], []
    for line in text.split("\n") + [""]:
        if line.startswith("    ") or (current and line == ""):
            current.append(line)
            continue
        if current:
            blocks.append("\n".join(current).strip("\n"))
            current = []
    # A block inside a list item is indented further: as rendered, it
    # loses its common indentation.
    return [b for b in (textwrap.dedent(b) for b in blocks) if b]


def block_after(text, marker):
    """The first code block after `marker` in the README."""
    return code_blocks(text[text.index(marker):])[0]


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    if shutil.which("ip") is None or os.geteuid() != 0:
        pytest.skip("needs root and iproute2")
    text = README.read_text()
    tmp = tmp_path_factory.mktemp("readme")
    names = {"trovane-gw": netns_name("rdgw"), "trovane-lan": netns_name("rdlan"),
             "trovane-net": netns_name("rdnet")}
    home = tmp / "home"
    home.mkdir()
    paths = {"/tmp/trovane-site": str(tmp / "site"), "/tmp/trovane-home": str(home),
             "build-run/bin": str(BIN)}

    def own(block):
        for old, new in {**names, **paths}.items():
            block = block.replace(old, new)
        return block

    # /usr/bin first: the Python that has Debian's modules (pyftpdlib).
    env = clean_env({"PATH": "/usr/bin:/bin:/usr/sbin:/sbin:" + os.environ.get("PATH", ""),
                     "TROVANE_HOME": str(home)})

    def sh(block, timeout=30):
        """Runs `block` with bash; its output goes through a file, so that a
        server it leaves running in the background holds no pipe open."""
        with tempfile.TemporaryFile("w+") as out:
            r = subprocess.run(["bash", "-c", own(block)], cwd=REPO, env=env, stdout=out,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                               timeout=timeout)
            out.seek(0)
            return subprocess.CompletedProcess(r.args, r.returncode, out.read(), "")

    def teardown():
        for ns in names.values():
            pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
            for pid in pids.stdout.split():
                subprocess.run(["kill", "-9", pid], capture_output=True)
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)

    teardown()
    setup = block_after(text, "Set it up, with a web, an FTP and a")
    try:
        r = sh(setup)
    except BaseException:
        teardown()
        raise
    if r.returncode != 0:
        teardown()
        pytest.skip(f"the lab cannot be made here: {r.stdout}")

    class LabGateway(Gateway):
        def command(self):
            return ["ip", "netns", "exec", names["trovane-gw"], *self.private_resolver(),
                    binary("trovane-engine")]

    gateway = None
    try:
        assert sh(f"bash scripts/install_setup.sh {BIN}").returncode == 0
        mapping = block_after(text, "server on the Internet side, `web.reg`")
        (tmp / "web.reg").write_text(mapping + "\n")
        assert sh(f"{BIN}/trovane-reg import {tmp / 'web.reg'}").returncode == 0
        gateway = LabGateway(home)
        gateway.wait_ready()
        ok = subprocess.run(["ip", "netns", "exec", names["trovane-gw"], "sh", "-c",
                             "for i in $(seq 100); do ss -ltn | grep -q ':8080 ' && exit 0; "
                             "sleep 0.1; done; exit 1"], capture_output=True)
        assert ok.returncode == 0, "the mapping did not listen"
        yield text, sh
    finally:
        if gateway is not None:
            gateway.stop()
        teardown()


def test_every_lab_example_prints_what_the_readme_says(lab):
    text, sh = lab
    seen = set()
    for block in code_blocks(text):
        keys = [k for k in EXPECTED if k in block]
        if not keys:
            continue
        seen.update(keys)
        # A server a block starts in the background is waited for only when
        # it ends by itself (the XDMA target takes one datagram).
        script = block + ("\nwait" if "recvfrom" in block else "")
        # An interactive client gets a few seconds instead of a user, and a
        # server started in the background a moment to listen, as a user
        # typing the next line gives it.
        script = script.replace(" nc -X", " timeout 3 nc -X").replace(" &\n", " &\nsleep 1\n")
        r = sh(script, timeout=60)
        for key in keys:
            assert EXPECTED[key] in r.stdout + r.stderr, (block, r.stdout, r.stderr)
    assert seen == set(EXPECTED), set(EXPECTED) - seen


def test_the_redirector_example_links_through_the_gateway(lab, tmp_path):
    text, sh = lab
    script = block_after(text, "through the redirector (`wrp.py`)")
    (tmp_path / "wrp.py").write_text(script + "\n")
    r = sh(f"ip netns exec trovane-lan python3 {tmp_path / 'wrp.py'}")
    assert r.returncode == 0, r.stdout
    assert re.search(r"connect: 0 stage 2 at 192\.168\.77\.1 \d+", r.stdout), r.stdout
    assert "b'welcome\\nping\\n'" in r.stdout
