"""The watchdog's life cycle through the real binary, started by the
web-server-module stand-in: start-up errors (the core of this build, in
single-application mode with no application in its directory, exits during
its start-up), hooks, clean-up pid files, and that nothing is left behind.
The watchdog with a core that starts is in test_watchdog_real_core.py."""
import os
import pwd
import signal
import subprocess
import time

import pytest

from webserver_standin import wait_until

CORE_CRASHED = ("Unable to start the Corvane core: it seems to have crashed during startup"
                " for an unknown reason, with exit code 1")


@pytest.fixture
def start(start_watchdog, install):
    def run(config=None, env=None):
        return start_watchdog(install.location_file, config, env)

    return run


@pytest.fixture
def sleepers():
    procs = []

    def spawn():
        proc = subprocess.Popen(["/bin/sleep", "60"])
        procs.append(proc)
        return proc

    yield spawn
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


def assert_left_nothing(watchdog):
    assert watchdog.instance_dirs() == []
    assert wait_until(lambda: not watchdog.survivors(), 5)


@pytest.mark.parametrize("config", [{}, {"core_pid_file": "/nonexistent-dir/core.pid"}],
                         ids=["plain", "core pid file in a missing directory"])
def test_core_that_exits_during_startup(start, config):
    watchdog = start(config)
    assert watchdog.read_startup() == ("error", ["Watchdog startup error", CORE_CRASHED])
    assert watchdog.wait() == 1
    assert "Agents information" not in watchdog.log()
    assert_left_nothing(watchdog)


def test_failing_first_hook_fails_the_startup(start):
    watchdog = start({"hook_before_watchdog_initialization": "/bin/false"})
    assert watchdog.read_startup() == \
        ("error", ["Watchdog startup error", "Hook script before_watchdog_initialization failed"])
    assert watchdog.wait() == 1
    assert "Starting agent: Corvane core" not in watchdog.log()
    assert_left_nothing(watchdog)


def test_watchdog_pid_file_removed_and_report_file_untouched(start, tmp_path):
    pid_file = str(tmp_path / "watchdog.pid")
    watchdog = start({"watchdog_pid_file": pid_file,
                      "startup_report_file": str(tmp_path / "report.json")})
    assert watchdog.read_startup()[0] == "error"
    assert watchdog.wait() == 1
    assert not os.path.exists(pid_file)
    assert os.path.getsize(str(tmp_path / "report.json")) == 0
    assert_left_nothing(watchdog)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def test_cleanup_pid_files_signal_only_their_own_processes(start, sleepers, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root for a file owned by another user")
    try:
        other = pwd.getpwnam("cvn_test_b")
    except KeyError:
        pytest.skip("test account cvn_test_b missing (scripts/setup-test-users.sh)")
    first, second, outsider = sleepers(), sleepers(), sleepers()
    dir_a, dir_b = tmp_path / "a", tmp_path / "b"
    dir_a.mkdir()
    dir_b.mkdir()
    # The same base name in both directories: each must be read from its own.
    write(str(dir_a / "app.pid"), "%d\n" % first.pid)
    write(str(dir_b / "app.pid"), "%d" % second.pid)
    write(str(tmp_path / "target.pid"), "%d" % outsider.pid)
    os.symlink(str(tmp_path / "target.pid"), str(dir_b / "link.pid"))
    write(str(dir_b / "other.pid"), "%d" % outsider.pid)
    os.chown(str(dir_b / "other.pid"), other.pw_uid, other.pw_gid)
    bad = {"empty.pid": "", "zero.pid": "0", "negative.pid": "-1"}
    for name, text in bad.items():
        write(str(dir_b / name), text)
    names = ["link.pid", "other.pid"] + list(bad)
    paths = [str(dir_a / "app.pid"), str(dir_b / "app.pid")] + [str(dir_b / n) for n in names]
    paths.append(str(dir_b / "missing.pid"))

    watchdog = start({"pidfiles_to_delete_on_exit": paths})
    assert watchdog.read_startup()[0] == "error"
    assert watchdog.wait() == 1
    assert first.wait(timeout=5) == -signal.SIGTERM
    assert second.wait(timeout=5) == -signal.SIGTERM
    log = watchdog.log()
    for name in names:
        assert "Cannot read cleanup PID file %s (%s)" % (name, dir_b / name) in log
    assert "Cannot open cleanup PID file missing.pid (%s)" % (dir_b / "missing.pid") in log
    assert outsider.poll() is None
    assert_left_nothing(watchdog)


def test_standin_sends_the_secure_block_and_retries_a_late_socket(tmp_path):
    import socket
    import threading
    from webserver_standin import http_request
    path = str(tmp_path / "core.sock")
    received = []

    def serve():
        time.sleep(0.3)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        server.listen(1)
        conn, _ = server.accept()
        data = b""
        while b"\r\n\r\n" not in data:
            data += conn.recv(4096)
        received.append(data)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        conn.close()
        server.close()

    thread = threading.Thread(target=serve)
    thread.start()
    response = http_request("unix:" + path, "secret", [("!~FLAGS", "S")])
    thread.join()
    assert response.endswith(b"\r\n\r\nok")
    assert received[0] == (b"GET / HTTP/1.1\r\nHost: localhost\r\n!~: secret\r\n!~FLAGS: S\r\n"
                           b"!~: end\r\nConnection: close\r\n\r\n")
