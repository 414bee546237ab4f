"""The README's examples, read from the README and run as written in its
lab (a gateway, a private network and an "Internet", each a network
namespace), with the lab's tag ($T) this run's own: what a new user copies
must work, and the lab's teardown must leave nothing of it behind."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import textwrap

import pytest

from conftest import BIN, binary
from gateway_support import RUN_TAG, Gateway, clean_env, wait_until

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


TAG = "rd" + RUN_TAG
LAB = pathlib.Path(f"/tmp/trovane-lab-{TAG}")
NAMESPACES = [f"trovane-{ns}-{TAG}" for ns in ("gw", "lan", "net")]


def lab_processes():
    """The process ids still running in the lab's namespaces."""
    pids = []
    for ns in NAMESPACES:
        r = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
        pids += r.stdout.split()
    return pids


class LabShell:
    """The lab's shell: one bash that reads the README's blocks one after
    the other, as a user types them, so that what one block exports or
    starts in the background (the gateway, the servers) is the next
    block's, and the shell reaps its own jobs. Each block's output goes
    through a file, so that a server it leaves running holds no pipe."""

    def __init__(self, env):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="trovane-readme-shell-"))
        self.proc = subprocess.Popen(["bash"], cwd=REPO, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     text=True)
        self.count = 0

    def run(self, block, timeout=30):
        self.count += 1
        script, out = self.dir / f"{self.count}.sh", self.dir / f"{self.count}.out"
        done = self.dir / f"{self.count}.rc"
        script.write_text(block.replace("build-run/bin", str(BIN)) + "\n")
        self.proc.stdin.write(f"source {script} >{out} 2>&1 </dev/null; "
                              f"echo $? >{done}.part; mv {done}.part {done}\n")
        self.proc.stdin.flush()
        if not wait_until(done.exists, timeout=timeout, step=0.05):
            self.close()
            pytest.fail(f"a README block did not end within {timeout} s: {block}\n"
                        + (out.read_text(errors="replace") if out.exists() else ""))
        return subprocess.CompletedProcess(block, int(done.read_text()),
                                           out.read_text(errors="replace"), "")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def lab():
    if shutil.which("ip") is None or os.geteuid() != 0:
        pytest.skip("needs root and iproute2")
    text = README.read_text()
    home = LAB / "home"
    # /usr/bin first: the Python that has Debian's modules (pyftpdlib).
    # The lab's own variables come from its first block.
    env = clean_env({"PATH": "/usr/bin:/bin:/usr/sbin:/sbin:" + os.environ.get("PATH", ""),
                     "T": TAG})
    env.pop("TROVANE_HOME", None)
    env.pop("L", None)
    shell = LabShell(env)

    def teardown():
        """What the README's teardown left behind, should a test fail first."""
        for pid in lab_processes():
            subprocess.run(["kill", "-9", pid], capture_output=True)
        for ns in NAMESPACES:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(LAB, ignore_errors=True)

    teardown()
    try:
        setup = block_after(text, "with a web, an FTP and a line server")
        r = shell.run(setup)
        if r.returncode != 0:
            pytest.skip(f"the lab cannot be made here: {r.stdout}")
        # The README's start: the installer's choices, the gateway in its
        # namespace, its ready event. What changes the configuration stops
        # it with the README's stop line and starts it with the start's
        # last two lines.
        start = block_after(text, "and start the gateway in its namespace on a fresh home")
        stop = block_after(text, "stops the gateway first and waits for it to end,")
        restart = "\n".join(start.splitlines()[-2:])
        assert "trovane-engine 2>$L/gateway.log" in restart and "wait-event" in restart
        r = shell.run(start, timeout=60)
        assert r.returncode == 0, r.stdout
        assert "198.51.100.1 (interface wan0 carries the default route)" in \
            (home / "EventLog" / "Application.log").read_text()
        assert shell.run(stop, timeout=60).returncode == 0
        mapping = block_after(text, "server on the Internet side, `web.reg`")
        (LAB / "web.reg").write_text(mapping + "\n")
        assert shell.run("(cd $L && build-run/bin/trovane-reg import web.reg)").returncode == 0
        # The rights example's users, group and service, made as the README
        # makes them while the gateway is stopped.
        r = shell.run(block_after(text, "the group, a member and a user outside it:"))
        assert r.returncode == 0, r.stdout
        (LAB / "office.reg").write_text(block_after(text, "and the service, `office.reg`") + "\n")
        assert shell.run("(cd $L && build-run/bin/trovane-reg import office.reg)").returncode == 0
        r = shell.run(restart, timeout=60)
        assert r.returncode == 0, r.stdout
        ok = subprocess.run(["ip", "netns", "exec", NAMESPACES[0], "sh", "-c",
                             "for i in $(seq 100); do ss -ltn | grep -q ':8080 ' && "
                             "ss -ltn | grep -q ':1081 ' && exit 0; sleep 0.1; done; exit 1"],
                            capture_output=True)
        assert ok.returncode == 0, "the mapping or the office's SOCKS proxy did not listen"
        yield text, shell.run, Gateway(home, start=False), (stop, restart)
        # The README's own teardown stops what the lab started.
        r = shell.run(block_after(text, "To take the lab down, stopping what\nit started:"),
                      timeout=60)
        assert r.returncode == 0, r.stdout
        assert not lab_processes()
        assert not LAB.exists()
        gone = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        assert not [ns for ns in NAMESPACES if ns in gone]
    finally:
        shell.close()
        teardown()


def test_every_lab_example_prints_what_the_readme_says(lab):
    text, sh, _, _ = lab
    seen = set()
    for block in code_blocks(text):
        keys = [k for k in EXPECTED if k in block]
        if not keys:
            continue
        seen.update(keys)
        # A server a block starts in the background is waited for only when
        # it ends by itself (the XDMA target takes one datagram).
        script = block + ("\nwait $!" if "recvfrom" in block else "")
        # An interactive client gets a few seconds instead of a user, and a
        # server started in the background a moment to listen, as a user
        # typing the next line gives it.
        script = script.replace(" nc -N", " timeout 3 nc -N").replace(" &\n", " &\nsleep 1\n")
        script = script.replace("servers.pid\n", "servers.pid\nsleep 1\n")
        r = sh(script, timeout=60)
        for key in keys:
            assert EXPECTED[key] in r.stdout + r.stderr, (block, r.stdout, r.stderr)
    assert seen == set(EXPECTED), set(EXPECTED) - seen


def test_the_redirector_example_links_through_the_gateway(lab, tmp_path):
    text, sh, _, _ = lab
    script = block_after(text, "through the redirector (`wrp.py`)")
    (tmp_path / "wrp.py").write_text(script + "\n")
    r = sh(f"ip netns exec trovane-lan-$T python3 {tmp_path / 'wrp.py'}")
    assert r.returncode == 0, r.stdout
    assert re.search(r"connect: 0 stage 2 at 192\.168\.77\.1 \d+", r.stdout), r.stdout
    assert "b'welcome\\nping\\n'" in r.stdout


def test_the_rights_example_for_a_group_admits_its_member_only(lab):
    text, sh, gateway, _ = lab
    bob, guest, carol = block_after(text, "start, from the private network:").splitlines()
    assert "--proxy-user 'bob:" in bob and "--proxy-user" not in guest and "'carol:" in carol
    # In the README's order: a login that succeeds is held by the client
    # machine for the sessions after it.
    for line, who in ((bob, "bob, not a member"), (guest, "Guest")):
        r = sh(line)
        assert r.returncode != 0 and "hello" not in r.stdout, (who, r.stdout)
    assert "User was rejected by the SOCKS5 server" in sh(bob).stdout
    r = sh(carol)
    assert (r.returncode, r.stdout) == (0, "hello\n"), r.stdout
    assert gateway.wait_log("Office SOCKS", "carol")


# Last: these stop the lab's gateway and start it again.

def test_a_backup_and_its_restore_run_as_the_readme_says(lab):
    text, sh, gateway, (stop, restart) = lab
    backup = block_after(text, "## Backup and restore")
    assert "trovane-reg restore" in backup
    assert sh(stop, timeout=60).returncode == 0
    # In the lab's folder, so that the copy goes with the lab.
    r = sh("cd $L\n" + backup + "\nr=$?; cd - >/dev/null; (exit $r)")
    assert r.returncode == 0, r.stdout
    store = f"The registry store {gateway.home / 'registry.db'}"
    assert f"{store} was saved to backup/trovane.db" in r.stdout, r.stdout
    assert f"{store} was restored from backup/trovane.db" in r.stdout, r.stdout
    r = sh(restart, timeout=60)
    assert r.returncode == 0, r.stdout


def test_the_service_runs_in_the_gateways_namespace_as_the_readme_says(lab):
    text, sh, gateway, (stop, restart) = lab
    service = block_after(text, "stopped, the service runs inside the gateway's namespace")
    assert "ip netns exec trovane-gw-$T build-run/bin/trovane-engine -start" in service
    assert sh(stop, timeout=60).returncode == 0
    started = "Service started on interface 192.168.77.1:80"
    before = gateway.log("WWW Proxy server").count(started)
    r = sh(service, timeout=120)
    assert r.returncode == 0, r.stdout
    for said in ("installed", "service started", "Trovane Engine is running",
                 "service stopped", "removed"):
        assert said in r.stdout, (said, r.stdout)
    # The service listened where the lab's gateway does, inside its
    # namespace: on this machine's own network there is no 192.168.77.1.
    assert gateway.log("WWW Proxy server").count(started) == before + 1
    r = sh(restart, timeout=60)
    assert r.returncode == 0, r.stdout
