#!/usr/bin/env python3
"""The whole-configuration save (console command 12) of this build beside
another one's (--against TREE, a built tree such as the commit before a
change of the save), for 500, 3,000 and 10,000 users: each side runs its
own gateway on a home of its own, both at once, and their saves alternate.
"unchanged" saves find the store as memory holds it; "all changed" saves
find every user's description changed in the store beforehand, so that
each user is written again. Prints the median seconds of each side and
their ratio (this build / the other). Run by hand, as root or not; the
gateways listen on 127.0.0.1 only."""
import argparse
import pathlib
import subprocess
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import conftest  # noqa: E402
import gateway_support  # noqa: E402
from gateway_support import free_port  # noqa: E402
from test_remote_control import NAME, PASSWORD, Gateway, remote_service  # noqa: E402
from test_whole_save import bulk_users, console, touch_every_user  # noqa: E402


class Side:
    def __init__(self, bin_dir, home, users):
        self.bin = pathlib.Path(bin_dir)
        self.port = free_port()
        with self.using():
            self.gw = Gateway(home, {NAME: remote_service(self.port)},
                              [("Administrator", PASSWORD)], start=False)
            bulk_users(self.gw, users)
            # Loading thousands of users takes longer than a test's start.
            gateway_support.Gateway.start(self.gw)
            subprocess.run([conftest.binary("trovane-sync"), "wait-event", "TrovaneEngineReady",
                            "600000"], env=self.gw.env, check=True, timeout=660)
        self.console = console(self.port)
        self.save()  # the first save writes what the start-up made

    def using(self):
        side = self

        class Scope:
            def __enter__(self):
                self.saved = conftest.BIN
                conftest.BIN = side.bin

            def __exit__(self, *exc):
                conftest.BIN = self.saved
        return Scope()

    def save(self):
        began = time.monotonic()
        reply = self.console.call(12, timeout=600)
        took = time.monotonic() - began
        if reply is None or reply.status() != 1:
            raise SystemExit(f"{self.bin}: the save was not done")
        return took

    def close(self):
        self.console.close()
        self.gw.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--against", required=True, help="the other tree (its build/ is used)")
    p.add_argument("--users", default="500,3000,10000")
    p.add_argument("--rounds", type=int, default=3)
    a = p.parse_args()
    against = pathlib.Path(a.against)
    theirs_bin = against / "build" / "bin" if (against / "build").is_dir() else against / "bin"
    print(f"{'users':>6} {'saves':>12} {'ours s':>8} {'theirs s':>9} {'ratio':>6}")
    for users in map(int, a.users.split(",")):
        with tempfile.TemporaryDirectory() as work:
            work = pathlib.Path(work)
            (work / "ours").mkdir()
            (work / "theirs").mkdir()
            sides = {"ours": Side(pathlib.Path(a.build) / "bin", work / "ours", users),
                     "theirs": Side(theirs_bin, work / "theirs", users)}
            try:
                for kind in ("unchanged", "all changed"):
                    times = {"ours": [], "theirs": []}
                    for r in range(a.rounds):
                        order = ["ours", "theirs"] if r % 2 == 0 else ["theirs", "ours"]
                        for name in order:
                            side = sides[name]
                            if kind == "all changed":
                                touch_every_user(side.gw.home)
                            times[name].append(side.save())
                    ours = statistics.median(times["ours"])
                    theirs = statistics.median(times["theirs"])
                    print(f"{users:>6} {kind:>12} {ours:>8.2f} {theirs:>9.2f} "
                          f"{ours / theirs:>6.2f}", flush=True)
            finally:
                for side in sides.values():
                    side.close()


if __name__ == "__main__":
    main()
