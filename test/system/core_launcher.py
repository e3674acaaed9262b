"""Starting real cores for the system tests: each in a new session (so that
the core's kill of its own process group on losing the watchdog reaches
only the core and what it started), with the update check and the telemetry
off, its sockets and pid file in a temporary directory, and its log in a
file that tests read while it runs. stop() leaves nothing of the session
behind."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from agent_helpers import clean_env, scalar_message

OUTSIDE_SERVICES_OFF = ["--disable-security-update-check", "--disable-anonymous-telemetry"]
OUTSIDE_SERVICES_OFF_KEYS = {"security_update_checker_disabled": True,
                             "telemetry_collector_disabled": True}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def session_pids(sid, zombies=False):
    """The processes of session `sid`, zombies only when asked."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the name: state, ppid, pgrp, session.
        if int(fields[3]) == sid and (zombies or fields[0] != "Z"):
            pids.append(int(entry))
    return pids


def read_framed(sock, timeout=30):
    """One array message (16-bit length, NUL-terminated items) from sock."""
    sock.settimeout(timeout)
    data = b""
    while len(data) < 2:
        piece = sock.recv(2 - len(data))
        if not piece:
            return None
        data += piece
    size = int.from_bytes(data, "big")
    body = b""
    while len(body) < size:
        piece = sock.recv(size - len(body))
        if not piece:
            return None
        body += piece
    return [item.decode() for item in body.split(b"\0")[:-1]]


class Core:
    """One core process. `args` are command-line options (outside services
    off are added), or `config` a JSON object sent on descriptor 3 (the
    watchdog's way; the outside-service keys are added)."""

    def __init__(self, agent_binary, args=None, config=None, cwd=None, companion=False):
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
        # A "sleep" started beside the core in its process group.
        self.companion = companion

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
            argv += self.args + OUTSIDE_SERVICES_OFF
        if self.companion:
            argv = ["/bin/sh", "-c", 'sleep 60 & exec "$0" "$@"'] + argv
        try:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, env=env, cwd=self.cwd,
                                         start_new_session=True, **kwargs)
        finally:
            log.close()
            if self.config is not None:
                theirs.close()
        if self.config is not None:
            config = dict(OUTSIDE_SERVICES_OFF_KEYS)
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
        """Ends whatever of the session is left, reaps the core and removes
        the temporary directory."""
        if self.proc is not None:
            if self.proc.poll() is None:
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait(timeout=30)
            for pid in self.leftovers():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 10
            while self.leftovers() and time.monotonic() < deadline:
                time.sleep(0.05)
        if self.feedback is not None:
            self.feedback.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def http_request(address, request, timeout=30):
    """Sends raw request bytes to "unix:PATH" or ("127.0.0.1", port) and
    returns everything read until the server closes."""
    if isinstance(address, str):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        target = address[len("unix:"):] if address.startswith("unix:") else address
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        target = address
    with sock:
        sock.settimeout(timeout)
        sock.connect(target)
        sock.sendall(request)
        data = b""
        while True:
            piece = sock.recv(65536)
            if not piece:
                return data
            data += piece


def get(address, path="/", headers=()):
    head = "GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" % path
    head += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
    return http_request(address, head.encode())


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
