"""Shared fixtures of the end-to-end tests.

Every test gets a home folder of its own (TROVANE_HOME) and finds the built
binaries through TROVANE_BIN, which CTest sets to the build's bin/ folder.
"""
import os
import pathlib
import subprocess

import pytest


BIN = pathlib.Path(os.environ.get("TROVANE_BIN", pathlib.Path(__file__).resolve().parents[2] / "build" / "bin"))


def binary(name):
    path = BIN / name
    if not path.exists():
        pytest.fail(f"{path} is not built")
    return str(path)


@pytest.fixture
def home(tmp_path):
    folder = tmp_path / "home"
    folder.mkdir()
    return folder


@pytest.fixture
def run_env(home):
    env = dict(os.environ)
    env["TROVANE_HOME"] = str(home)
    return env


@pytest.fixture
def start(run_env):
    """Starts a binary with the test's home folder; stops what is left at the end."""
    procs = []

    def _start(name, *args, **kwargs):
        p = subprocess.Popen([binary(name), *args], env=run_env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
        procs.append(p)
        return p

    yield _start
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait(timeout=10)
