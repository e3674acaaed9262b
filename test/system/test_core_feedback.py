"""The core started the watchdog's way: its configuration as JSON on
descriptor 3, the ["initialized"] reply, multi-application requests opened
by the secure-headers password, and the forced end when the watchdog's end
of descriptor 3 goes away."""
import os
import socket
import time

import pytest

from core_launcher import Core, read_reply, session_pids
from loader_helpers import wait_until
from webserver_standin import http_request

PASSWORD = "s3cret-headers"
FIXTURE_BODY = b"hello from the core fixture\n"


@pytest.fixture
def core(agent_binary, install):
    cores = []

    def start(companion=False, **config):
        core = Core(agent_binary, companion=companion)
        password_file = os.path.join(core.dir, "password")
        with open(password_file, "w") as f:
            f.write(PASSWORD + "\n")
        core.config = dict({"corvane_root": install.location_file, "multi_app": True,
                            "controller_secure_headers_password": {"path": password_file},
                            "controller_addresses": ["unix:" + core.socket_path],
                            "pid_file": core.pid_file}, **config)
        cores.append(core)
        core.start()
        assert read_reply(core.feedback) == ["initialized"], core.log()
        return core
    yield start
    for c in cores:
        c.stop()
        assert not c.leftovers()


def to_app(core, root, password=PASSWORD):
    """A request as the web-server module sends it for the fixture."""
    return http_request("unix:" + core.socket_path, password, [
        ("!~CORVANE_APP_GROUP_NAME", "core-fixture"), ("!~CORVANE_APP_ROOT", root),
        ("!~CORVANE_APP_TYPE", "python"), ("!~CORVANE_PYTHON", "/usr/bin/python3")])


def test_serves_requests_opened_by_the_password(core, app):
    c = core()
    assert "Corvane core online, PID %d" % c.proc.pid in c.log()
    response = to_app(c, app)
    assert response.startswith(b"HTTP/1.1 200 OK\r\n"), response
    assert response.split(b"\r\n\r\n", 1)[1] == FIXTURE_BODY

    # Without the right password no secure header counts: the request
    # names no application and never reaches one.
    refused = to_app(c, app, "wrong")
    assert not refused.startswith(b"HTTP/1.1 200 OK\r\n"), refused
    assert FIXTURE_BODY not in refused
    assert PASSWORD not in c.log()


def test_lost_watchdog_ends_the_whole_process_group(core, app):
    c = core(companion=True, log_level="debug")
    assert to_app(c, app).startswith(b"HTTP/1.1 200")
    members = session_pids(c.proc.pid)
    assert len(members) >= 3, "core, companion and application expected"
    c.feedback.close()
    c.feedback = None
    start = time.monotonic()
    # While it ends its group (the companion ignores SIGTERM, so that takes
    # the whole grace period before the SIGKILL), the core no longer takes
    # connections: a core started at once in its place can have its socket.
    assert wait_until(lambda: "Watchdog seems to be killed" in c.log(), 5)
    with pytest.raises(ConnectionRefusedError):
        probe = socket.socket(socket.AF_UNIX)
        try:
            probe.connect(c.socket_path)
        finally:
            probe.close()
    c.wait(5)
    assert wait_until(lambda: not session_pids(c.proc.pid), 5)
    assert time.monotonic() - start < 2
    assert "Watchdog seems to be killed; forcing shutdown of all subprocesses" in c.log()
    assert os.path.exists(c.pid_file)
