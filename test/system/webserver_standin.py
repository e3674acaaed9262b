"""A stand-in for the web-server module: it starts `CorvaneAgent watchdog`
the way the module does and talks to it as the module would.

The watchdog gets one end of a socket pair as descriptor 3, its own session,
CORVANE_USE_FEEDBACK_FD=true, and one scalar message of JSON configuration.
The stand-in reads the start-up error or ["Agents information"] with the
report, looks at the report file and the instance directory as an outside
program would, sends HTTP/1.1 to "core_address" with the secure-header block,
and ends the watchdog with "c" or by closing its end. Every process it starts
carries the MARKER variable, so that survivors can be found in /proc."""
import errno
import fcntl
import json
import shutil
import tempfile
import os
import signal
import socket
import struct
import subprocess
import time

from agent_helpers import scalar_message
from polling import wait_until  # noqa: F401 (also for the tests)

MARKER = "CORVANE_STANDIN_MARKER"
SCRIPTED_CORE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures",
                                 "scripted_core")


def read_text(path):
    """The whole text of the file at `path`."""
    with open(path) as f:
        return f.read()


def instance_is_locked(instance_dir):
    """Whether another process holds the instance directory's lock."""
    with open(os.path.join(instance_dir, "lock")) as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            if e.errno == errno.EWOULDBLOCK:
                return True
            raise
        fcntl.flock(lock, fcntl.LOCK_UN)
        return False


def scripted_location_file(install, work_dir):
    """A location file like the staged installation's, with the scripted
    core (fixtures/scripted_core) as its support binary; its path."""
    path = os.path.join(str(work_dir), "locations.ini")
    with open(install.location_file) as f, open(path, "w") as out:
        for line in f:
            if line.startswith("support_binaries_dir="):
                line = "support_binaries_dir=%s\n" % SCRIPTED_CORE_DIR
            out.write(line)
    return path


def _read_exact(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_array_message(sock):
    header = _read_exact(sock, 2)
    if header is None:
        return None
    body = _read_exact(sock, struct.unpack(">H", header)[0])
    if body is None:
        return None
    return [item.decode() for item in body.split(b"\0")[:-1]]


def read_scalar_message(sock):
    header = _read_exact(sock, 4)
    if header is None:
        return None
    return _read_exact(sock, struct.unpack(">I", header)[0])


def marked_pids(marker_value):
    """Pids of live (non-zombie) processes whose environment holds the marker."""
    needle = ("%s=%s" % (MARKER, marker_value)).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if needle not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/stat" % entry) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
        except OSError:
            continue
        found.append(int(entry))
    return found


class Watchdog:
    """One watchdog started by the stand-in. `config` is merged over a base
    configuration: the log file, a fresh instance registry directory,
    outside services off, the pool's self-checks on and the given
    installation."""

    def __init__(self, agent_binary, corvane_root, work_dir, config=None, env=None,
                 ignore_sigchld=False, stderr_path=None):
        self.work_dir = str(work_dir)
        # Short: the instance directory holds Unix sockets, whose paths
        # must fit in 108 bytes, and pytest's temporary paths are long.
        self.registry_dir = tempfile.mkdtemp(prefix="cvn-wd.", dir="/tmp")
        self.log_file = os.path.join(self.work_dir, "watchdog.log")
        self.marker = "%d.%d" % (os.getpid(), id(self))
        self.config = {
            "corvane_root": corvane_root,
            "log_level": "debug",
            "log_target": self.log_file,
            "instance_registry_dir": self.registry_dir,
            "security_update_checker_disabled": True,
            "telemetry_collector_disabled": True,
            # As in core_launcher: a broken pool invariant ends the core.
            "pool_selfchecks": True,
        }
        self.config.update(config or {})
        self.ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
        full_env.update(env or {})
        full_env["CORVANE_USE_FEEDBACK_FD"] = "true"
        full_env[MARKER] = self.marker

        def attach_fd3():
            os.dup2(theirs.fileno(), 3)
            if ignore_sigchld:
                # Some starters leave SIGCHLD ignored, which exec keeps.
                signal.signal(signal.SIGCHLD, signal.SIG_IGN)

        # Standard error (where an agent reports what happens before its
        # logging is set up) goes to `stderr_path` when given.
        stderr = open(stderr_path, "wb") if stderr_path else subprocess.DEVNULL
        try:
            self.proc = subprocess.Popen([agent_binary, "watchdog"], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=stderr,
                                         env=full_env, preexec_fn=attach_fd3, close_fds=False,
                                         start_new_session=True, cwd=self.work_dir)
        finally:
            if stderr_path:
                stderr.close()
        theirs.close()
        self.ours.sendall(scalar_message(json.dumps(self.config)))

    def read_startup(self, timeout=20):
        """("error", text), ("ok", report) or ("eof", None)."""
        self.ours.settimeout(timeout)
        message = read_array_message(self.ours)
        if message is None:
            return ("eof", None)
        if message[0] == "Watchdog startup error":
            return ("error", message)
        assert message == ["Agents information"], message
        # Kept as sent, for comparing with the report file.
        self.report_text = read_scalar_message(self.ours).decode()
        return ("ok", json.loads(self.report_text))

    def send(self, data):
        self.ours.sendall(data)

    def close_channel(self):
        self.ours.close()

    def wait(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def log(self):
        try:
            with open(self.log_file) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def instance_dirs(self):
        return os.listdir(self.registry_dir)

    def survivors(self):
        return marked_pids(self.marker)

    def kill_survivors(self):
        for pid in self.survivors():
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass

    def cleanup(self):
        try:
            self.ours.close()
        except OSError:
            pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        wait_until(lambda: not self.survivors(), 5)
        self.kill_survivors()
        shutil.rmtree(self.registry_dir, ignore_errors=True)


def connect_address(address, timeout=10, source=None):
    """A connected socket to a "unix:PATH" or "tcp://HOST:PORT" address; a
    refused or not yet existing socket is retried for up to `timeout`. A
    TCP socket is bound to the `source` address first when one is given."""
    if address.startswith("unix:"):
        family, target = socket.AF_UNIX, address[len("unix:"):]
    elif address.startswith("tcp://"):
        host, port = address[len("tcp://"):].rsplit(":", 1)
        family, target = socket.AF_INET, (host, int(port))
    else:
        raise ValueError("unsupported address %r" % address)
    deadline = time.monotonic() + timeout
    while True:
        sock = socket.socket(family, socket.SOCK_STREAM)
        try:
            if source is not None:
                sock.bind((source, 0))
            sock.connect(target)
            return sock
        except (ConnectionRefusedError, FileNotFoundError):
            sock.close()
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.05)


def http_request(address, password, secure_headers, path="/", extra_headers=(),
                 body=b"", timeout=30):
    """Sends one HTTP/1.1 request the way the web-server module does: the
    secure block opened by "!~" with the password and closed by "!~" with a
    non-empty value. Returns the raw response (read until the peer closes)."""
    lines = ["GET %s HTTP/1.1" % path, "Host: localhost", "!~: %s" % password]
    lines += ["%s: %s" % (name, value) for name, value in secure_headers]
    lines += ["!~: end", "Connection: close"]
    lines += ["%s: %s" % (name, value) for name, value in extra_headers]
    if body:
        lines.append("Content-Length: %d" % len(body))
    head = ("\r\n".join(lines) + "\r\n\r\n").encode()
    sock = connect_address(address)
    try:
        sock.settimeout(timeout)
        sock.sendall(head + body)
        response = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return response
            response += chunk
    finally:
        sock.close()
