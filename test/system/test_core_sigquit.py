"""SIGQUIT makes a running core print its state on standard error (the
backtraces, each controller's state and configuration, the mbuf statistics,
the pool) without stopping, also while a graceful shutdown waits for a slow
request."""
import signal
import threading
import time

import pytest

from core_launcher import Core, get
from loader_helpers import wait_until

SECTIONS = ["### Backtraces\n",
            "### Request handler state (thread 1)\n",
            "### Request handler state (thread 2)\n",
            "### Request handler config (thread 1)\n",
            "### Request handler config (thread 2)\n",
            "### mbuf stats\n",
            "### Pool state\n"]


@pytest.fixture
def core(agent_binary, install, app):
    cores = []

    def start():
        c = Core(agent_binary)
        c.args = ["--corvane-root", install.location_file, "--python", "/usr/bin/python3",
                  "-l", "unix:" + c.socket_path, "--threads", "2", app]
        cores.append(c)
        c.start()
        c.wait_online()
        assert get("unix:" + c.socket_path).startswith(b"HTTP/1.1 200 OK\r\n")
        return c
    yield start
    for c in cores:
        c.stop()
        assert not c.leftovers()


def assert_report_in_order(log):
    positions = [log.find(section) for section in SECTIONS]
    assert -1 not in positions, log
    assert positions == sorted(positions), log
    assert "nfree_mbuf_blockq    : " in log
    assert "mbuf_block_chunk_size: " in log


def test_report_sections_in_order_while_serving(core):
    c = core()
    c.signal(signal.SIGQUIT)
    assert wait_until(lambda: "### Pool state\n" in c.log(), 20), c.log()
    log = c.log()
    assert_report_in_order(log)
    # The controller's state report with its own keys, and the pool's report.
    assert '"connected_at"' in log or '"free_request_count"' in log
    assert "core-fixture" in log or "app" in log.split("### Pool state\n", 1)[1]
    assert get("unix:" + c.socket_path).startswith(b"HTTP/1.1 200 OK\r\n")
    assert c.proc.poll() is None


def test_report_during_graceful_shutdown_then_exit_0(core):
    c = core()
    results = []
    slow = threading.Thread(target=lambda: results.append(
        get("unix:" + c.socket_path, "/slow?3")))
    slow.start()
    time.sleep(0.5)
    c.signal(signal.SIGTERM)
    assert c.wait_for_log("Waiting until all clients have disconnected", 10)
    c.signal(signal.SIGQUIT)
    assert c.wait() == 0, c.log()
    slow.join(30)
    assert results and results[0].startswith(b"HTTP/1.1 200 OK\r\n")
    assert_report_in_order(c.log())
