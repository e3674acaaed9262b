"""The watchdog with the real core of this build, started by the web-server
module stand-in: the start-up report and the instance directory, requests to
a start-command application through "core_address" with the secure-header
password, the ends, and the restart of a killed core. Cores that misbehave
on purpose (slow to stop, failing restarts) are scripted, in
test_watchdog_ends.py."""
import os
import shutil
import signal
import stat
import tempfile
import threading

import pytest

from webserver_standin import connect_address, http_request, instance_is_locked, read_text, wait_until

APP_BODY = b"served by a start command\n"
# Run by /bin/sh, which expands $PORT, the port the core expects the
# application on.
START_COMMAND = "/usr/bin/python3 -m http.server --bind 127.0.0.1 $PORT"
CLEANING_UP = "CorvaneWatchdog (cleaning up...)"


@pytest.fixture(scope="module")
def app_root():
    """A start-command application any user can read: a static file served
    by Python's HTTP server."""
    parent = tempfile.mkdtemp(prefix="corvane-app.")
    root = os.path.join(parent, "app")
    os.mkdir(root)
    with open(os.path.join(root, "index.html"), "wb") as f:
        f.write(APP_BODY)
    for path in (parent, root):
        os.chmod(path, 0o755)
    os.chmod(os.path.join(root, "index.html"), 0o644)
    yield root
    shutil.rmtree(parent)


@pytest.fixture
def start(start_with_real_core):
    return start_with_real_core


def started_ok(watchdog):
    outcome, report = watchdog.read_startup(timeout=30)
    assert outcome == "ok", (report, watchdog.log())
    return report


def to_app(report, app_root, password=None):
    """A request for the application as the web-server module sends it."""
    return http_request(report["core_address"],
                        report["core_password"] if password is None else password,
                        [("!~CORVANE_APP_GROUP_NAME", "start-command-app"),
                         ("!~CORVANE_APP_ROOT", app_root),
                         ("!~CORVANE_APP_START_COMMAND", START_COMMAND)])


def served(response):
    return response.startswith(b"HTTP/1.1 200 ") and response.endswith(b"\r\n\r\n" + APP_BODY)


def core_pid(report):
    return int(read_text(os.path.join(report["instance_dir"], "core.pid")))


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode().strip()
    except OSError:
        return None


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def test_startup_report_instance_directory_and_requests(start, app_root, tmp_path):
    report_file = str(tmp_path / "report.json")
    w = start({"startup_report_file": report_file})
    report = started_ok(w)
    instance = report["instance_dir"]
    assert report["core_address"] == "unix:%s/agents.s/core" % instance
    assert wait_until(lambda: "All Halvern Corvane(R) agents started!" in w.log(), 5)
    assert read_text(report_file) == w.report_text
    assert stat.S_IMODE(os.stat(report_file).st_mode) == 0o600

    assert os.path.exists(os.path.join(instance, "creation_finalized"))
    assert instance_is_locked(instance)

    pid = core_pid(report)
    assert pid in w.survivors()
    # The real core: this build's binary, titled as the core.
    assert os.path.basename(os.readlink("/proc/%d/exe" % pid)) == "CorvaneAgent"
    assert cmdline(pid) == "Corvane core"
    assert os.getpgid(pid) == pid
    assert "Corvane core online, PID %d" % pid in w.log()

    response = to_app(report, app_root)
    assert served(response), (response, w.log())
    refused = to_app(report, app_root, "wrong")
    assert not refused.startswith(b"HTTP/1.1 200 "), refused
    assert APP_BODY not in refused
    assert report["core_password"] not in w.log()

    # The starter goes away: a forced end takes the core and the
    # application with it.
    w.close_channel()
    assert w.wait(timeout=10) == 1
    assert not os.path.exists(instance)
    assert wait_until(lambda: not w.survivors(), 2)


def test_c_ends_through_a_cleanup_process_that_stops_the_core(start, sleeper, app_root,
                                                              tmp_path):
    proc, pid_file = sleeper
    watchdog_pid_file = str(tmp_path / "watchdog.pid")
    w = start({"pidfiles_to_delete_on_exit": [pid_file], "watchdog_pid_file": watchdog_pid_file})
    report = started_ok(w)
    assert served(to_app(report, app_root))
    core = core_pid(report)
    # A client that has not finished its request holds the core's graceful
    # shutdown, and so the clean-up process, until it goes away.
    client = connect_address(report["core_address"])
    client.sendall(b"GET / HTTP/1.1\r\n")
    w.send(b"c")
    assert w.wait(timeout=5) == 0
    assert wait_until(lambda: "Waiting until all clients have disconnected" in w.log(), 10)
    titles = [cmdline(p) for p in w.survivors() if p != core]
    assert CLEANING_UP in titles, titles
    assert os.path.exists(report["instance_dir"])
    client.close()
    assert wait_until(lambda: not os.path.exists(report["instance_dir"]), 30)
    assert proc.wait(timeout=5) == -signal.SIGTERM
    assert not os.path.exists(watchdog_pid_file)
    assert wait_until(lambda: not w.survivors(), 5)
    log = w.log()
    assert "Corvane core shutdown finished" in log
    assert "All Halvern Corvane(R) agent processes have exited." in log


def test_core_ending_by_itself_with_0_ends_the_watchdog(start):
    w = start()
    report = started_ok(w)
    pid = core_pid(report)
    # SIGTERM makes the core shut down gracefully and exit with 0.
    os.kill(pid, signal.SIGTERM)
    assert w.wait(timeout=30) == 0
    assert wait_until(lambda: not os.path.exists(report["instance_dir"]), 30)
    assert wait_until(lambda: not w.survivors(), 5)
    log = w.log()
    assert "Corvane core shutdown finished" in log
    assert "exited with status 0; shutting down the watchdog" in log
    assert "restarting it" not in log


def test_core_pid_file_in_a_missing_directory_fails_the_startup(start):
    w = start({"core_pid_file": "/nonexistent-dir/core.pid"})
    assert w.read_startup(timeout=30) == ("error", [
        "Watchdog startup error",
        "Unable to start the Corvane core: it seems to have crashed during startup"
        " for an unknown reason, with exit code 1"])
    assert w.wait() == 1
    # A multi-application core would start: the pid file is the cause.
    assert "ERROR: Cannot create PID file /nonexistent-dir/core.pid" in w.log()
    assert "Agents information" not in w.log()
    assert w.instance_dirs() == []
    assert wait_until(lambda: not w.survivors(), 5)


@pytest.mark.parametrize("ignore_sigchld", [False, True], ids=["plain", "SIGCHLD ignored"])
def test_killed_core_is_restarted_and_serves_with_the_same_password(start, app_root,
                                                                    ignore_sigchld):
    w = start(ignore_sigchld=ignore_sigchld)
    report = started_ok(w)
    assert served(to_app(report, app_root))
    fds = fd_count(w.proc.pid)
    for _ in range(2):
        old = core_pid(report)
        os.kill(old, signal.SIGKILL)
        crashed = "Corvane core (pid=%d) crashed with signal SIGKILL, restarting it..." % old
        assert wait_until(lambda: crashed in w.log(), 10), w.log()
        assert wait_until(lambda: read_pid_or_0(report) not in (0, old), 30), w.log()
        assert wait_until(lambda: "Corvane core online, PID %d" % core_pid(report) in w.log(),
                          30)
        response = to_app(report, app_root)
        assert served(response), (response, w.log())
        assert wait_until(lambda: fd_count(w.proc.pid) == fds, 5)
    w.send(b"c")
    assert w.wait(timeout=5) == 0
    assert wait_until(lambda: not os.path.exists(report["instance_dir"]), 30)
    assert wait_until(lambda: not w.survivors(), 5)


def spawn_dirs_of(app_root):
    """Spawn work directories in /tmp whose arguments name `app_root`."""
    found = []
    for name in os.listdir("/tmp"):
        if name.startswith("corvane.spawn."):
            try:
                with open(os.path.join("/tmp", name, "args.json")) as f:
                    if app_root in f.read():
                        found.append(name)
            except OSError:
                pass
    return found


def test_core_killed_during_a_spawn_leaves_no_work_directory(start, app_root):
    w = start()
    report = started_ok(w)
    # A start command that never listens keeps its spawn in flight.
    request = threading.Thread(target=lambda: _ignore_errors(
        lambda: http_request(report["core_address"], report["core_password"],
                             [("!~CORVANE_APP_GROUP_NAME", "never-ready"),
                              ("!~CORVANE_APP_ROOT", app_root),
                              ("!~CORVANE_APP_START_COMMAND", "/bin/sleep 60")])),
        daemon=True)
    request.start()
    assert wait_until(lambda: spawn_dirs_of(app_root), 30), w.log()
    in_flight = spawn_dirs_of(app_root)
    old = core_pid(report)
    os.kill(old, signal.SIGKILL)
    assert wait_until(lambda: read_pid_or_0(report) not in (0, old), 30), w.log()
    assert wait_until(lambda: "Corvane core online, PID %d" % core_pid(report) in w.log(),
                      30), w.log()
    assert not set(in_flight) & set(os.listdir("/tmp")), in_flight
    request.join(30)
    w.send(b"c")
    assert w.wait(timeout=10) == 0


def _ignore_errors(call):
    try:
        call()
    except OSError:
        pass


def read_pid_or_0(report):
    try:
        return core_pid(report)
    except (OSError, ValueError):
        return 0
