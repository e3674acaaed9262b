"""Running the application loaders the way the spawn-env-setupper execs
them, against a spawn work directory built by hand (args.json, response/
with the finish FIFO and the step directories, envdump/), from a staged
installation, as the test user when the tests run as root. Also the
session protocol and a small HTTP reader for talking to their sockets."""
import json
import os
import pwd
import select
import shlex
import shutil
import socket
import stat
import struct
import subprocess
import tempfile
import time

import pytest

from conftest import SOURCE_ROOT
from http_reading import BufferedConnection, has_no_body
# wait_until and the prerequisites: also for the modules that import them
# from here.
from polling import wait_until  # noqa: F401
from prerequisites import FIXTURES, TEST_USER, require_test_user  # noqa: F401

CONNECT_PASSWORD = "0123456789abcdef"

# How long the core waits for a process it asked to stop (by closing its
# standard input, or SIGTERM) before it kills it: a loader must be gone by
# then. A tighter bound would time the machine's load, not the loader.
STOP_GRACE = 5.0

# Step directories of a direct spawn through a wrapper, and of a process
# forked by a preloader.
DIRECT_STEPS = [
    "subprocess_before_first_exec", "subprocess_spawn_env_setupper_before_shell",
    "subprocess_os_shell", "subprocess_spawn_env_setupper_after_shell",
    "subprocess_exec_wrapper", "subprocess_wrapper_preparation",
    "subprocess_app_load_or_exec", "subprocess_listen"]
FORKED_STEPS = [
    "preloader_preparation", "preloader_fork_subprocess", "preloader_send_response",
    "preloader_finish", "subprocess_prepare_after_forking_from_preloader",
    "subprocess_listen"]
LOADER_STEPS = ["subprocess_exec_wrapper", "subprocess_wrapper_preparation",
                "subprocess_app_load_or_exec", "subprocess_listen"]

LOADERS = {
    "wsgi": (["/usr/bin/python3"], "wsgi-loader.py"),
    "rack": (["/usr/bin/ruby"], "rack-loader.rb"),
    "node": (["/usr/bin/node"], "node-loader.js"),
    "meteor": (["/usr/bin/ruby"], "meteor-loader.rb"),
    "preloader": (["/usr/bin/ruby"], "rack-preloader.rb"),
}
FIXTURE_OF = {"wsgi": "wsgi", "rack": "rack", "node": "node", "meteor": "meteor",
              "preloader": "rack"}


# ---- Who runs the loaders ----

class Account:
    """The user the loaders run as: the test user as root, else ourselves."""

    def __init__(self):
        if os.geteuid() == 0:
            entry = require_test_user()
            self.switch = True
        else:
            entry = pwd.getpwuid(os.geteuid())
            self.switch = False
        self.name = entry.pw_name
        self.uid = entry.pw_uid
        self.gid = entry.pw_gid
        self.groups = os.getgrouplist(entry.pw_name, entry.pw_gid)

    def chown_tree(self, path):
        if not self.switch:
            return
        for root, dirs, files in os.walk(path):
            os.lchown(root, self.uid, self.gid)
            for name in dirs + files:
                os.lchown(os.path.join(root, name), self.uid, self.gid)

    def popen_kwargs(self):
        if not self.switch:
            return {}
        return {"user": self.uid, "group": self.gid, "extra_groups": self.groups}



@pytest.fixture(scope="session")
def account():
    return Account()


@pytest.fixture(scope="session")
def install():
    """A staged installation any user can read, removed at the end."""
    build_root = os.environ.get("CORVANE_BUILD_ROOT") or os.path.join(SOURCE_ROOT, "build")
    parent = tempfile.mkdtemp(prefix="corvane-stage.")
    os.chmod(parent, 0o755)
    target = os.path.join(parent, "install")
    try:
        out = subprocess.run([os.path.join(SOURCE_ROOT, "scripts", "stage-install.sh"),
                              "--build-dir", build_root, target],
                             capture_output=True, text=True, check=True).stdout
        yield Install(target, out.strip())
    finally:
        shutil.rmtree(parent)


class Install:
    def __init__(self, root, location_file):
        self.root = root
        self.location_file = location_file
        self.locations = {}
        with open(location_file) as f:
            for line in f:
                if "=" in line:
                    key, value = line.strip().split("=", 1)
                    self.locations[key] = value

    def loader_command(self, kind):
        interpreter, script = LOADERS[kind]
        return interpreter + [os.path.join(self.locations["helper_scripts_dir"], script)]


@pytest.fixture
def instance_dir(account):
    """An instance directory with its apps.s (mode 1733) for sockets."""
    path = tempfile.mkdtemp(prefix="corvane-instance.")
    os.chmod(path, 0o755)
    apps = os.path.join(path, "apps.s")
    os.mkdir(apps)
    os.chmod(apps, 0o1733)
    yield path
    shutil.rmtree(path)


# ---- The spawn work directory ----

def make_work_dir(account, args, steps, fork_fifos=False):
    """A work directory laid out as the core's handshake preparation does,
    owned by the account. Returns its path."""
    path = tempfile.mkdtemp(prefix="corvane.spawn.")
    for sub in ["args", "envdump/annotations", "response/error"] + \
            ["response/steps/" + s for s in steps]:
        os.makedirs(os.path.join(path, sub), 0o700)
    os.mkfifo(os.path.join(path, "response", "finish"), 0o600)
    if fork_fifos:
        os.mkfifo(os.path.join(path, "stdin"), 0o600)
        os.mkfifo(os.path.join(path, "stdout_and_err"), 0o600)
    with open(os.path.join(path, "args.json"), "w") as f:
        json.dump(args, f, indent=3)
    os.chmod(os.path.join(path, "args.json"), 0o600)
    for key, value in args.items():
        name = key + (".json" if isinstance(value, (dict, list)) else "")
        with open(os.path.join(path, "args", name), "w") as f:
            f.write(json.dumps(value) if isinstance(value, (dict, list)) else
                    ("true" if value is True else "false" if value is False else str(value)))
    account.chown_tree(path)
    return path


def base_args(install, app_root, gupid, socket_dir=None, **extra):
    """The keys of args.json that the loaders read, as the core writes them."""
    args = {
        "corvane_root": install.location_file,
        "corvane_version": "6.1.0",
        "corvane_agent_path": os.path.join(install.locations["bin_dir"], "CorvaneAgent"),
        "ruby_libdir": install.locations["ruby_libdir"],
        "node_libdir": install.locations["node_libdir"],
        "integration_mode": "standalone",
        "gupid": gupid,
        "UNIX_PATH_MAX": 107,
        "app_root": app_root,
        "app_group_name": "fixture",
        "app_env": "production",
        "base_uri": "/",
        "log_level": 3,
        "process_title": "Corvane TestApp",
        "starts_using_wrapper": True,
        "spawn_method": "direct",
        "connect_password": CONNECT_PASSWORD,
        "api_key": CONNECT_PASSWORD,
        "environment_variables": {},
    }
    if socket_dir:
        args["instance_dir"] = os.path.dirname(socket_dir)
        args["socket_dir"] = socket_dir
    args.update(extra)
    return args


def copy_fixture(account, name):
    parent = tempfile.mkdtemp(prefix="corvane-approot.")
    os.chmod(parent, 0o755)
    root = os.path.join(parent, name)
    shutil.copytree(os.path.join(FIXTURES, name), root)
    account.chown_tree(root)
    return root


def loader_env(work_dir, args, extra_env=None):
    """The environment that the spawn-env-setupper leaves the loader."""
    env = {
        "PATH": "/usr/bin:/bin",
        "IN_CORVANE": "1",
        "CORVANE_SPAWN_WORK_DIR": work_dir,
        "PYTHONUNBUFFERED": "1",
        "NODE_PATH": args["node_libdir"],
        "PWD": args["app_root"],
        "HOME": "/",
    }
    for name in ("RAILS_ENV", "RACK_ENV", "WSGI_ENV", "NODE_ENV", "CORVANE_APP_ENV"):
        env[name] = args["app_env"]
    if "expected_start_port" in args:
        env["PORT"] = str(args["expected_start_port"])
    env.update(args.get("environment_variables", {}))
    env.update(extra_env or {})
    return env


class FinishReader:
    """The core's end of response/finish: opened before the loader starts."""

    def __init__(self, work_dir):
        self.fd = os.open(os.path.join(work_dir, "response", "finish"),
                          os.O_RDONLY | os.O_NONBLOCK)

    def read(self, timeout):
        """The byte written, b'' for a close without one, None on time-out."""
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        if not poller.poll(timeout * 1000):
            return None
        return os.read(self.fd, 1)

    def close(self):
        os.close(self.fd)


class Loader:
    """One loader process with its work directory and application root."""

    def __init__(self, install, account, kind, socket_dir=None, args_extra=None,
                 env_extra=None, fixture=None, steps=DIRECT_STEPS, finish_read_at_once=True):
        self.account = account
        self.kind = kind
        args_extra = dict(args_extra or {})
        self.gupid = args_extra.pop("gupid", "gupid-%s-%d" % (kind, time.monotonic_ns() % 10 ** 9))
        self.app_root = copy_fixture(account, fixture or FIXTURE_OF[kind])
        self.args = base_args(install, self.app_root, self.gupid, socket_dir, **args_extra)
        self.work_dir = make_work_dir(account, self.args, steps)
        # Otherwise open_finish() opens the core's end later.
        self.finish = FinishReader(self.work_dir) if finish_read_at_once else None
        self.output_path = self.work_dir + ".out"
        self.output = open(self.output_path, "w+b")
        # As the spawn-env-setupper's after run does: the shell execs the
        # start command (interpreter and loader script).
        start_command = " ".join(shlex.quote(word) for word in install.loader_command(kind))
        self.proc = subprocess.Popen(
            ["/bin/sh", "-c", "exec " + start_command], cwd=self.app_root, stdin=subprocess.PIPE,
            stdout=self.output, stderr=subprocess.STDOUT,
            env=loader_env(self.work_dir, self.args, env_extra),
            start_new_session=True, **account.popen_kwargs())

    # ---- handshake results ----

    def open_finish(self):
        self.finish = FinishReader(self.work_dir)

    def wait_finish(self, timeout=15):
        byte = self.finish.read(timeout)
        assert byte is not None, "no finish byte within %ss; output:\n%s" % (timeout, self.log())
        return byte

    def started(self):
        assert self.wait_finish() == b"1", self.log()
        return self

    def log(self):
        self.output.flush()
        with open(self.output_path, "rb") as f:
            return f.read().decode(errors="replace")

    def response_file(self, *parts):
        with open(os.path.join(self.work_dir, "response", *parts)) as f:
            return f.read()

    def step_state(self, step):
        return self.response_file("steps", step, "state")

    def properties(self):
        return json.loads(self.response_file("properties.json"))

    def socket_address(self):
        return self.properties()["sockets"][0]["address"]

    def socket_path(self):
        address = self.socket_address()
        assert address.startswith("unix:"), address
        return address[len("unix:"):]

    def unix_socket_paths(self):
        """The Unix sockets it reported (none before it reports)."""
        try:
            sockets = self.properties()["sockets"]
        except (OSError, ValueError):
            return []
        return [s["address"][len("unix:"):] for s in sockets if s["address"].startswith("unix:")]

    def connect(self):
        address = self.socket_address()
        if address.startswith("tcp://"):
            host, port = address[len("tcp://"):].rsplit(":", 1)
            return Conn(socket.create_connection((host, int(port)), timeout=10))
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(10)
        sock.connect(self.socket_path())
        return Conn(sock)

    # ---- the end ----

    def close_stdin_and_time_exit(self):
        """Closes the loader's stdin; the seconds it took to exit."""
        start = time.monotonic()
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        return time.monotonic() - start

    def cleanup(self):
        # Stopped as the core stops it, so that it removes its own socket
        # and private directory; killed only when that fails.
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        if self.finish is not None:
            self.finish.close()
        self.output.close()
        os.unlink(self.output_path)
        shutil.rmtree(self.work_dir)
        shutil.rmtree(os.path.dirname(self.app_root))


@pytest.fixture
def loaders(install, account):
    """Starts loaders; afterwards every one is gone, with its files, and no
    process of the test user is left."""
    started = []

    def start(kind, **kwargs):
        loader = Loader(install, account, kind, **kwargs)
        started.append(loader)
        return loader

    yield start
    sockets = [path for loader in started for path in loader.unix_socket_paths()]
    for loader in started:
        loader.cleanup()
    # Each loader removed its socket, and its private directory if it had one.
    for path in sockets:
        assert not os.path.exists(path), path
        if os.path.basename(path) == "socket":
            assert not os.path.exists(os.path.dirname(path)), path
    # Each loader leads a session of its own, which its children (the
    # preloader's forks, Meteor's node) share: none of them may be left,
    # not even as a zombie.
    sessions = {loader.proc.pid for loader in started}
    wait_until(lambda: not session_members(sessions), 5)
    assert session_members(sessions) == [], "processes left behind"


def session_members(sessions):
    """Pids of the processes whose session is one of `sessions`."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) in sessions:
            members.append(int(name))
    return members


def process_alive(pid):
    """Whether `pid` runs (a zombie or a process gone, even while this
    reads, does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def process_uid(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Uid:"):
                return int(line.split()[1])
    raise AssertionError("no Uid line")


def process_title(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read().split(b"\0")[0].decode()


def process_ppid(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("PPid:"):
                return int(line.split()[1])
    raise AssertionError("no PPid line")


def is_socket_owned_privately(path, uid):
    st = os.lstat(path)
    return stat.S_ISSOCK(st.st_mode) and st.st_uid == uid and st.st_mode & 0o077 == 0


# ---- The session protocol and HTTP ----

def session_head(method="GET", path="/", body=None, headers=(), extra=()):
    """A session-protocol request head as the controller sends it."""
    query = path.split("?", 1)[1] if "?" in path else ""
    pairs = [("REQUEST_URI", path), ("PATH_INFO", path.split("?", 1)[0]), ("SCRIPT_NAME", ""),
             ("QUERY_STRING", query), ("REQUEST_METHOD", method), ("SERVER_NAME", "localhost"),
             ("SERVER_PORT", "80"), ("SERVER_SOFTWARE", "Corvane"), ("SERVER_PROTOCOL", "HTTP/1.1"),
             ("REMOTE_ADDR", "127.0.0.1"), ("REMOTE_PORT", "0")]
    if body is not None:
        pairs.append(("CONTENT_LENGTH", str(len(body))))
    pairs.append(("CORVANE_CONNECT_PASSWORD", CONNECT_PASSWORD))
    pairs.extend(headers)
    pairs.extend(extra)
    data = b"".join(n.encode() + b"\0" + v.encode() + b"\0" for n, v in pairs)
    return struct.pack(">I", len(data)) + data


def oobw_head():
    data = b"REQUEST_METHOD\0OOBW\0CORVANE_CONNECT_PASSWORD\0" + CONNECT_PASSWORD.encode() + b"\0"
    return struct.pack(">I", len(data)) + data


class Conn(BufferedConnection):
    """A client connection with a read buffer, for HTTP responses."""

    def read_head(self):
        """(status, headers with lower-case names); a repeated header's
        value is the list of its values."""
        status, pairs = self._read_head()
        headers = {}
        for name, value in pairs:
            headers.setdefault(name, []).append(value)
        return status, {k: v[0] if len(v) == 1 else v for k, v in headers.items()}

    def read_response(self, method="GET"):
        """(status, headers as read_head gives them, body). The body runs
        to its Content-Length, or through its chunks (decoded), else to the
        end of the connection."""
        status, headers = self.read_head()
        if has_no_body(method, status):
            return status, headers, b""
        if headers.get("transfer-encoding") == "chunked":
            chunks, complete = self.read_chunks()
            if not complete:
                raise EOFError("chunked body without its last chunk: %r" % chunks)
            return status, headers, b"".join(chunks)
        if "content-length" in headers:
            return status, headers, self._take(int(headers["content-length"]))
        return status, headers, self._take_rest()

    def at_eof(self, timeout=5):
        self.sock.settimeout(timeout)
        try:
            return self.buf == b"" and self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
