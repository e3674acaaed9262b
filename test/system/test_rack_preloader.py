"""The Rack preloader: its start-up handshake, the fork command's line
protocol on its command socket, the forked children (their FIFOs, their
handshake in their own work directory, their session sockets), reaping,
and how the preloader stops while its children live on."""
import errno
import json
import os
import shutil
import socket
import time

import pytest

from loader_helpers import (FORKED_STEPS, LOADER_STEPS, STOP_GRACE, Conn, FinishReader,
                            base_args, is_socket_owned_privately, make_work_dir, process_ppid,
                            process_title, process_uid, session_head, wait_until)

PRELOADER_STEPS = FORKED_STEPS[:4]
CHILD_STEPS = FORKED_STEPS[4:]


def apps_dir(instance_dir):
    return os.path.join(instance_dir, "apps.s")


def command(preloader, line, timeout=10):
    """Sends one command line; the reply line, parsed."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        sock.connect(preloader.socket_path())
        sock.sendall(line)
        reply = b""
        while not reply.endswith(b"\n"):
            data = sock.recv(65536)
            if not data:
                break
            reply += data
        assert reply.endswith(b"\n") and reply.count(b"\n") == 1, reply
        return json.loads(reply)
    finally:
        sock.close()


def spawn_line(work_dir):
    return (json.dumps({"command": "spawn", "work_dir": work_dir}, separators=(",", ":"))
            + "\n").encode()


def process_gone(pid):
    return not os.path.exists("/proc/%d" % pid)


def process_exited(pid):
    """Gone, or a zombie waiting for whoever reaps it."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        # A process that ends while its entry is being read gives ESRCH.
        return True


class Forked:
    """A work directory for one fork and the core's ends of its FIFOs."""

    def __init__(self, install, account, preloader, args_extra=None):
        self.gupid = "gupid-child-%d" % (time.monotonic_ns() % 10 ** 9)
        args = base_args(install, preloader.app_root, self.gupid,
                         preloader.args.get("socket_dir"), spawn_method="smart",
                         environment_variables={"FORKED_VAR": "yes"})
        args.update(args_extra or {})
        self.work_dir = make_work_dir(account, args, FORKED_STEPS, fork_fifos=True)
        self.finish = FinishReader(self.work_dir)
        self.output = os.open(os.path.join(self.work_dir, "stdout_and_err"),
                              os.O_RDONLY | os.O_NONBLOCK)
        self.stdin = None
        self.pid = None

    def fork(self, preloader):
        reply = command(preloader, spawn_line(self.work_dir))
        assert reply["result"] == "ok", reply
        self.pid = reply["pid"]
        self.stdin = self._open_stdin(timeout=10)
        return self

    def _open_stdin(self, timeout):
        """Opens the stdin FIFO for writing once the child reads it."""
        deadline = time.monotonic() + timeout
        path = os.path.join(self.work_dir, "stdin")
        while True:
            try:
                return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                if e.errno != errno.ENXIO or time.monotonic() > deadline:
                    raise
            time.sleep(0.005)

    def read_output(self):
        try:
            return os.read(self.output, 65536).decode(errors="replace")
        except BlockingIOError:
            return ""

    def response_file(self, *parts):
        with open(os.path.join(self.work_dir, "response", *parts)) as f:
            return f.read()

    def socket_path(self):
        props = json.loads(self.response_file("properties.json"))
        return props["sockets"][0]["address"][len("unix:"):]

    def request(self, path="/"):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(10)
        sock.connect(self.socket_path())
        with Conn(sock) as conn:
            conn.send(session_head(path=path))
            return conn.read_response()

    def stop(self, reaped=False):
        """Closes the child's stdin; the seconds until it has exited (until
        it is reaped too, when asked)."""
        start = time.monotonic()
        os.close(self.stdin)
        self.stdin = None
        done = process_gone if reaped else process_exited
        assert wait_until(lambda: done(self.pid), 2 * STOP_GRACE, 0.005), \
            "child %d still there" % self.pid
        return time.monotonic() - start

    def cleanup(self):
        if self.stdin is not None:
            os.close(self.stdin)      # the child's stop signal
        if self.pid and not wait_until(lambda: process_exited(self.pid), 2):
            try:
                os.kill(self.pid, 9)
            except ProcessLookupError:
                pass
            wait_until(lambda: process_gone(self.pid), 5)
        os.close(self.output)
        self.finish.close()
        shutil.rmtree(self.work_dir)


@pytest.fixture
def forks(install, account):
    made = []

    def make(preloader, **kwargs):
        forked = Forked(install, account, preloader, **kwargs)
        made.append(forked)
        return forked

    yield make
    for forked in made:
        forked.cleanup()


@pytest.fixture
def preloader(loaders, instance_dir):
    return loaders("preloader", socket_dir=apps_dir(instance_dir)).started()


def test_start_reports_command_socket(preloader, account, instance_dir):
    sockets = preloader.properties()["sockets"]
    assert sockets == [{"address": "unix:%s/rack-preloader.%s" % (apps_dir(instance_dir),
                                                                   preloader.gupid),
                        "protocol": "preloader", "concurrency": 1,
                        "accept_http_requests": False}]
    assert is_socket_owned_privately(preloader.socket_path(), account.uid)
    assert process_title(preloader.proc.pid) == \
        "Corvane TestApp (preloader): " + preloader.app_root
    for step in LOADER_STEPS:
        assert preloader.step_state(step) == "STEP_PERFORMED", step


def test_forked_child_serves_on_its_own_socket(preloader, forks, account, instance_dir):
    children = [forks(preloader).fork(preloader) for _ in range(2)]
    for child in children:
        assert child.finish.read(10) == b"1"
        assert process_ppid(child.pid) == preloader.proc.pid
        assert process_uid(child.pid) == account.uid
        assert process_title(child.pid) == "Corvane TestApp: " + preloader.app_root
        for step in PRELOADER_STEPS + CHILD_STEPS:
            assert child.response_file("steps", step, "state") == "STEP_PERFORMED", step
        path = child.socket_path()
        assert path == "%s/rack.%s" % (apps_dir(instance_dir), child.gupid)
        assert is_socket_owned_privately(path, account.uid)

        status, _, body = child.request("/env")
        info = json.loads(body)
        assert status == 200 and info["pid"] == child.pid
        assert info["process"]["CORVANE_SPAWN_WORK_DIR"] == child.work_dir
        assert info["process"]["FORKED_VAR"] == "yes"
        with open(os.path.join(child.work_dir, "envdump", "envvars")) as f:
            dumped = f.read().splitlines()
        assert "FORKED_VAR=yes" in dumped
        assert "CORVANE_SPAWN_WORK_DIR=" + child.work_dir in dumped
        assert wait_until(lambda: "serving /env in %d" % child.pid in child.read_output(), 2)
    assert children[0].socket_path() != children[1].socket_path()


@pytest.mark.parametrize("line,message", [
    (None, "is not an existing directory"),
    (b'{"command":"spawn","work_dir":"relative/dir"}\n', "must be an absolute path"),
    (b'{"command":"spawn"}\n', "must be an absolute path"),
    (b'{"command":"explode","work_dir":"/tmp"}\n', "unknown command"),
    (b'["spawn"]\n', "must be a JSON object"),
    (b'not json\n', "not valid JSON"),
    (b'{"command":"spawn","work_dir":"' + b"x" * 70000 + b'"}\n', "longer than 65536 bytes"),
], ids=["missing-dir", "relative", "no-dir", "unknown", "not-object", "not-json", "too-long"])
def test_bad_command_gets_error_reply(preloader, forks, line, message):
    if line is None:
        line = spawn_line("/nonexistent/corvane.spawn.x")
    reply = command(preloader, line)
    assert reply["result"] == "error" and message in reply["message"], reply
    assert set(reply) == {"result", "message"}
    # The preloader goes on forking.
    child = forks(preloader).fork(preloader)
    assert child.finish.read(10) == b"1"


def test_preloader_exits_on_stdin_eof_and_children_live_on(preloader, forks):
    child = forks(preloader).fork(preloader)
    assert child.finish.read(10) == b"1"
    assert preloader.close_stdin_and_time_exit() < STOP_GRACE
    assert preloader.proc.returncode == 0
    assert not os.path.exists(preloader.socket_path())
    assert child.request()[0] == 200
    socket_path = child.socket_path()
    assert child.stop() < STOP_GRACE
    assert not os.path.exists(socket_path)


def test_exited_children_are_reaped(preloader, forks):
    child = forks(preloader).fork(preloader)
    assert child.finish.read(10) == b"1"
    assert child.stop(reaped=True) < STOP_GRACE     # the preloader reaped it
    assert preloader.proc.poll() is None


def test_child_failure_is_reported_in_its_work_dir(preloader, forks):
    child = forks(preloader, args_extra={"gupid": "x" * 120}).fork(preloader)
    assert child.finish.read(10) == b"0"
    assert child.response_file("steps", "subprocess_listen", "state") == "STEP_ERRORED"
    assert child.response_file("error", "summary").startswith("ArgumentError: socket path ")
    assert wait_until(lambda: not os.path.exists("/proc/%d" % child.pid), 3)


def test_config_ru_raising_at_load_fails_the_start(loaders, instance_dir):
    loader = loaders("preloader", socket_dir=apps_dir(instance_dir),
                     env_extra={"FIXTURE_FAIL_AT_LOAD": "1"})
    assert loader.wait_finish() == b"0"
    assert loader.proc.wait(timeout=5) == 1
    assert loader.step_state("subprocess_app_load_or_exec") == "STEP_ERRORED"
    assert loader.response_file("error", "summary") == "RuntimeError: fixture failed to load"
    assert "config.ru" in loader.response_file("error", "advanced_problem_details")
    assert os.listdir(apps_dir(instance_dir)) == []
