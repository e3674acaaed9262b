"""The core started by hand: its listening sockets and start-up report, its
pid file, start-up failures, signals and graceful shutdown, threads and
limits. Every core comes from core_launcher and is gone afterwards."""
import os
import re
import signal
import socket
import stat
import threading
import time

import pytest

from core_launcher import Core, free_port, get
from loader_helpers import wait_until

FIXTURE_BODY = b"hello from the core fixture\n"
SLOW_BODY = b"".join(b"piece%d" % i for i in range(8))
LOG_PREFIX = re.compile(r"^\[ [A-Z0-9]+ [^\]]*\]: ", re.M)


@pytest.fixture
def cores():
    started = []
    yield started
    for core in started:
        core.stop()
        assert not core.leftovers()


def by_hand(agent_binary, install, app, cores, *extra, unix=True, pid_file=True, port=None):
    core = Core(agent_binary)
    args = ["--corvane-root", install.location_file, "--python", "/usr/bin/python3"]
    if unix:
        args += ["-l", "unix:" + core.socket_path]
    if port is not None:
        args += ["-l", "tcp://127.0.0.1:%d" % port]
    if pid_file:
        args += ["--pid-file", core.pid_file]
    core.args = args + list(extra) + ([app] if app else [])
    cores.append(core)
    return core


def body(response):
    return response.split(b"\r\n\r\n", 1)[1]


def test_listens_reports_and_writes_its_pid_file(agent_binary, install, app, cores):
    port = free_port()
    core = by_hand(agent_binary, install, app, cores, port=port).start()
    core.wait_online()
    log = LOG_PREFIX.sub("", core.log())
    assert ("Corvane core online, PID %d, listening on 2 socket(s):\n * unix:%s\n"
            " * http://127.0.0.1:%d/\n" % (core.proc.pid, core.socket_path, port)) in log
    assert stat.S_IMODE(os.stat(core.socket_path).st_mode) == 0o666
    for address in ("unix:" + core.socket_path, "tcp://127.0.0.1:%d" % port):
        response = get(address)
        assert response.startswith(b"HTTP/1.1 200 OK\r\n")
        assert body(response) == FIXTURE_BODY
    with open(core.pid_file) as f:
        assert f.read() == str(core.proc.pid)
    assert stat.S_IMODE(os.stat(core.pid_file).st_mode) == 0o644

    core.signal(signal.SIGTERM)
    assert core.wait() == 0
    assert not os.path.exists(core.pid_file)
    assert not os.path.lexists(core.socket_path)
    assert "Corvane core shutdown finished" in core.log()
    assert wait_until(lambda: not core.leftovers(), 10)


def test_graceful_end_leaves_a_socket_put_at_its_path_alone(agent_binary, install, app,
                                                           cores):
    core = by_hand(agent_binary, install, app, cores).start()
    core.wait_online()
    other = socket.socket(socket.AF_UNIX)
    other.bind(core.socket_path + ".other")
    os.rename(core.socket_path + ".other", core.socket_path)
    core.signal(signal.SIGTERM)
    assert core.wait() == 0
    assert "Corvane core shutdown finished" in core.log()
    assert stat.S_ISSOCK(os.lstat(core.socket_path).st_mode)
    other.close()


def test_pid_file_replaces_a_planted_symlink(agent_binary, install, app, cores):
    core = by_hand(agent_binary, install, app, cores)
    target = os.path.join(core.dir, "precious")
    with open(target, "w") as f:
        f.write("keep me")
    os.symlink(target, core.pid_file)
    core.start()
    core.wait_online()
    with open(target) as f:
        assert f.read() == "keep me"
    assert not os.path.islink(core.pid_file)
    with open(core.pid_file) as f:
        assert f.read() == str(core.proc.pid)


def test_stale_socket_replaced_live_one_refused(agent_binary, install, app, cores):
    first = by_hand(agent_binary, install, app, cores)
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(first.socket_path)
    stale.close()
    first.start()
    first.wait_online()
    assert body(get("unix:" + first.socket_path)) == FIXTURE_BODY

    second = by_hand(agent_binary, install, app, cores)
    second.args[second.args.index("unix:" + second.socket_path)] = "unix:" + first.socket_path
    second.args[second.args.index(second.pid_file)] = first.pid_file
    assert second.run_to_end() == 1
    assert "Cannot create Unix socket '%s'" % first.socket_path in second.log()
    assert "Address already in use" in second.log()
    assert body(get("unix:" + first.socket_path)) == FIXTURE_BODY
    with open(first.pid_file) as f:
        assert f.read() == str(first.proc.pid)


def start_up_failures():
    long_path = "/tmp/" + "s" * 120
    return [
        ("multi-app without password", lambda core: ["--multi-app"],
         "A secure mode password ('secure_mode_password') must be set when serving"
         " multiple applications"),
        ("missing password file", lambda core: [
            "--multi-app", "--ctl",
            'controller_secure_headers_password={"path": "%s/none"}' % core.dir],
         "Cannot open '%s/none' for reading"),
        ("pid file in a missing directory", lambda core: [
            "--pid-file", os.path.join(core.dir, "missing", "core.pid")],
         "Cannot create PID file %s/missing/core.pid"),
        ("over-long Unix path", lambda core: ["-l", "unix:" + long_path],
         "Cannot create Unix socket '%s': filename is too long." % long_path),
        ("port in use", None, "Cannot bind a TCP socket on address '127.0.0.1'"),
    ]


FAILURES = start_up_failures()


@pytest.mark.parametrize("name,extra,message", FAILURES, ids=[f[0] for f in FAILURES])
def test_start_up_failures(agent_binary, install, app, cores, name, extra, message):
    busy = None
    core = by_hand(agent_binary, install, app, cores)
    if extra is None:
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        args = ["-l", "tcp://127.0.0.1:%d" % busy.getsockname()[1]]
    else:
        args = extra(core)
    core.args = core.args[:-1] + args + core.args[-1:]
    if "--multi-app" in args:
        core.args.remove(app)
    try:
        assert core.run_to_end() == 1
    finally:
        if busy:
            busy.close()
    log = core.log()
    assert ("ERROR: " + message.replace("%s", core.dir, 1)) in log, log
    assert not os.path.exists(core.pid_file)
    assert not os.path.exists(core.socket_path)


def start_slow_request(core, seconds):
    """Starts the core, has it spawn the application, and sends a request
    that the application holds for `seconds` on a thread of its own."""
    core.start()
    core.wait_online()
    assert body(get("unix:" + core.socket_path)) == FIXTURE_BODY
    results = []

    def request():
        results.append(get("unix:" + core.socket_path, "/slow?%d" % seconds))
    thread = threading.Thread(target=request)
    thread.start()
    # Enough for the warm application to take the request.
    time.sleep(0.5)
    return thread, results


def test_third_signal_forces_exit(agent_binary, install, app, cores):
    core = by_hand(agent_binary, install, app, cores)
    thread, results = start_slow_request(core, 5)
    try:
        for signo, left in ((signal.SIGTERM, "2 more"), (signal.SIGINT, "1 more")):
            count = core.log().count("Signal received. Gracefully")
            core.signal(signo)
            assert wait_until(lambda: core.log().count("Signal received. Gracefully")
                              > count, 10)
            assert "(send signal %s time(s) to force shutdown)" % left in core.log()
        core.signal(signal.SIGTERM)
        assert core.wait() == 2
        assert "Signal received. Forcing shutdown." in core.log()
        with open(core.pid_file) as f:
            assert f.read() == str(core.proc.pid)
    finally:
        core.stop()
        thread.join()


def test_graceful_shutdown_finishes_a_request_in_flight(agent_binary, install, app, cores):
    core = by_hand(agent_binary, install, app, cores)
    thread, results = start_slow_request(core, 2)
    core.signal(signal.SIGTERM)
    thread.join(30)
    assert results and results[0].startswith(b"HTTP/1.1 200 OK\r\n")
    assert body(results[0]) == SLOW_BODY
    assert core.wait() == 0
    assert not os.path.exists(core.pid_file)


def test_idle_core_exits_at_once_and_counts_every_component(agent_binary, install, app,
                                                           cores):
    core = by_hand(agent_binary, install, app, cores, "--threads", "4",
                   "--log-level", "debug").start()
    core.wait_online()
    core.signal(signal.SIGINT)
    assert core.wait(10) == 0
    counts = re.findall(r"Shutdown counter = (-?\d+)", core.log())
    # Four controllers and the telemetry collector.
    assert sorted(counts) == ["0", "1", "2", "3", "4"]


def test_cpu_affinity_and_open_files_limit(agent_binary, install, app, cores):
    core = by_hand(agent_binary, install, app, cores, "--threads", "3", "--cpu-affine",
                   "--core-file-descriptor-ulimit", "4096", "--log-level", "debug").start()
    core.wait_online()
    with open("/proc/%d/limits" % core.proc.pid) as f:
        line = [l for l in f if l.startswith("Max open files")][0]
    assert line.split()[3:5] == ["4096", "4096"]
    # With several threads the load balancer hands the connections out.
    for _ in range(3):
        assert body(get("unix:" + core.socket_path)) == FIXTURE_BODY
    cpus = os.cpu_count()
    # The loops start after the start-up report.
    assert core.wait_for_log("Setting CPU affinity of core thread 3", 10)
    for i in range(3):
        assert "Setting CPU affinity of core thread %d to CPU %d" % (i + 1, i % cpus + 1) \
            in core.log()
