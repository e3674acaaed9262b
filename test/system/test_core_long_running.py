"""Upgraded (long-running) connections and the core's end: preparing the
pool for shutdown disconnects the upgraded clients of every process, so a
SIGTERM with such a client open still ends the core gracefully."""
import os
import shutil
import signal
import socket

import pytest

from core_launcher import Core, app_dir
from loader_helpers import FIXTURES

UPGRADE = (b"GET /socket HTTP/1.1\r\nHost: localhost\r\nUpgrade: echo\r\n"
           b"Connection: Upgrade\r\n\r\n")


@pytest.fixture(scope="module")
def node_app():
    parent, root = app_dir(os.path.join(FIXTURES, "node"))
    yield root
    shutil.rmtree(parent)


def open_upgraded(path):
    sock = socket.socket(socket.AF_UNIX)
    sock.settimeout(30)
    sock.connect(path)
    sock.sendall(UPGRADE)
    head = b""
    while b"\r\n\r\n" not in head:
        data = sock.recv(4096)
        assert data, head
        head += data
    assert head.startswith(b"HTTP/1.1 101"), head
    sock.sendall(b"ping")
    assert sock.recv(4096) == b"ping"
    return sock


def test_sigterm_with_an_upgraded_client_open_ends_with_0(agent_binary, install, node_app):
    core = Core(agent_binary)
    core.args = ["--corvane-root", install.location_file, "--nodejs", "/usr/bin/node",
                 "-l", "unix:" + core.socket_path, node_app]
    try:
        core.start()
        core.wait_online()
        sock = open_upgraded(core.socket_path)
        with sock:
            core.signal(signal.SIGTERM)
            assert core.wait(30) == 0, core.log()
            # The controller closed the upgraded connection.
            assert sock.recv(4096) == b""
        assert "Checking whether to disconnect long-running connections for process " \
            in core.log()
    finally:
        core.stop()
    assert not core.leftovers()
