"""Starting real cores for the system tests: each in a new session (so that
the core's kill of its own process group on losing the watchdog reaches
only the core and what it started), with the update check and the telemetry
off and the pool's self-checks on, its sockets and pid file in a temporary directory, and its log in a
file that tests read while it runs. stop() leaves nothing of the session
behind."""
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from agent_helpers import clean_env, scalar_message
from loader_helpers import FIXTURES, process_alive, session_members
from webserver_standin import connect_address, read_array_message

OUTSIDE_SERVICES_OFF = ["--disable-security-update-check", "--disable-anonymous-telemetry"]
OUTSIDE_SERVICES_OFF_KEYS = {"security_update_checker_disabled": True,
                             "telemetry_collector_disabled": True}
# The pool's self-checks end the core at the first broken invariant, so
# that such a fault shows as a crash here rather than as a request left
# hanging. A test that needs the default says so with its own value.
POOL_SELFCHECKS_ON = ["--ctl", "pool_selfchecks=true"]
POOL_SELFCHECKS_ON_KEYS = {"pool_selfchecks": True}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def session_pids(sid, zombies=False):
    """The processes of session `sid`, zombies only when asked."""
    return [pid for pid in session_members([sid]) if zombies or process_alive(pid)]


def read_reply(sock, timeout=30):
    """The core's array message on descriptor 3, or None at end of file."""
    sock.settimeout(timeout)
    return read_array_message(sock)


class Core:
    """One core process. `args` are command-line options (outside services
    off are added), or `config` a JSON object sent on descriptor 3 (the
    watchdog's way; the outside-service keys are added)."""

    def __init__(self, agent_binary, args=None, config=None, cwd=None, companion=False,
                 user=None):
        self.dir = tempfile.mkdtemp(prefix="corvane-core.")
        os.chmod(self.dir, 0o755)
        self.log_path = os.path.join(self.dir, "core.log")
        self.pid_file = os.path.join(self.dir, "core.pid")
        self.socket_path = os.path.join(self.dir, "core.sock")
        self.agent_binary = agent_binary
        self.feedback = None
        self.proc = None
        self.args = args
        self.config = config
        self.cwd = cwd or self.dir
        # A "sleep" started beside the core in its process group; it ignores
        # SIGTERM, so only the group's SIGKILL ends it.
        self.companion = companion
        # An account to run as (root only); the temporary directory is its.
        self.user = user

    def start(self):
        log = open(self.log_path, "wb")
        env = clean_env()
        kwargs = {}
        argv = [self.agent_binary, "core"]
        if self.config is not None:
            ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            self.feedback = ours
            env["CORVANE_USE_FEEDBACK_FD"] = "true"
            # Python's own descriptors are close-on-exec; only this one is
            # inherited.
            kwargs = {"close_fds": False,
                      "preexec_fn": lambda: os.dup2(theirs.fileno(), 3)}
        else:
            argv += POOL_SELFCHECKS_ON + self.args + OUTSIDE_SERVICES_OFF
        if self.companion:
            argv = ["/bin/sh", "-c", '(trap "" TERM; exec sleep 60) & exec "$0" "$@"'] + argv
        if self.user is not None:
            entry = pwd.getpwnam(self.user)
            os.chown(self.dir, entry.pw_uid, entry.pw_gid)
            kwargs.update(user=entry.pw_uid, group=entry.pw_gid, extra_groups=[])
            env.update(USER=self.user, HOME=entry.pw_dir)
        try:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, env=env, cwd=self.cwd,
                                         start_new_session=True, **kwargs)
        finally:
            log.close()
            if self.config is not None:
                theirs.close()
        if self.config is not None:
            config = dict(OUTSIDE_SERVICES_OFF_KEYS, **POOL_SELFCHECKS_ON_KEYS)
            config.update(self.config)
            self.feedback.sendall(scalar_message(json.dumps(config)))
        return self

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_for_log(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            if self.proc.poll() is not None:
                return text in self.log()
            time.sleep(0.05)
        return False

    def wait_online(self, timeout=30):
        assert self.wait_for_log("Corvane core online, PID ", timeout), self.log()

    def signal(self, signo):
        self.proc.send_signal(signo)

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def run_to_end(self, timeout=30):
        """Starts the core and returns its exit status once it ended."""
        self.start()
        return self.wait(timeout)

    def leftovers(self):
        return session_pids(self.proc.pid) if self.proc else []

    def stop(self):
        """Ends whatever of the session is left (applications first with
        SIGTERM, so that they remove their sockets), reaps the core and
        removes the temporary directory."""
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait(timeout=30)
            for signo, grace in ((signal.SIGTERM, 5), (signal.SIGKILL, 10)):
                for pid in self.leftovers():
                    try:
                        os.kill(pid, signo)
                    except ProcessLookupError:
                        pass
                deadline = time.monotonic() + grace
                while self.leftovers() and time.monotonic() < deadline:
                    time.sleep(0.05)
        if self.feedback is not None:
            self.feedback.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def get(address, path="/", timeout=30):
    """A plain GET (no secure headers) to a "unix:PATH" or "tcp://HOST:PORT"
    address; the raw response, read until the core closes."""
    with connect_address(address) as sock:
        sock.settimeout(timeout)
        sock.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
                      % path).encode())
        return b"".join(iter(lambda: sock.recv(65536), b""))


def app_dir(fixture_dir):
    """A world-readable copy of a fixture application (as root it runs as an
    unprivileged user), removed by the caller."""
    parent = tempfile.mkdtemp(prefix="corvane-app.")
    os.chmod(parent, 0o755)
    target = os.path.join(parent, "app")
    shutil.copytree(fixture_dir, target)
    for root, dirs, files in os.walk(target):
        os.chmod(root, 0o755)
        for name in files:
            os.chmod(os.path.join(root, name), 0o644)
    return parent, target


@pytest.fixture(scope="module")
def app():
    """The core tests' application (fixtures/core_app), world-readable."""
    parent, root = app_dir(os.path.join(FIXTURES, "core_app"))
    yield root
    shutil.rmtree(parent)
