"""The whole system as production runs it: a staged installation, the
watchdog started by the web-server-module stand-in with the real core, one
application of every type owned by the test user (so that it runs switched),
and an HTTP client that speaks to the core through the stand-in's secure
block or to a front such as nginx. Fixtures for the test_system_* modules."""
import base64
import contextlib
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

from http_reading import BufferedConnection, has_no_body
from nginx_front import Nginx
# TEST_USER and wait_until: also for the tests that import them from here.
from polling import wait_until  # noqa: F401
from prerequisites import FIXTURES, TEST_USER, require_test_user  # noqa: F401
from webserver_standin import Watchdog, connect_address

APP_FIXTURE = os.path.join(FIXTURES, "system")
BIG_BODY = b"0123456789abcdef" * 262144


class AppType:
    """One application type of the table: the fixture files its root holds
    (a name, or a pair of the name in the root and the fixture file's), the
    secure headers that name it (beside its group name and root) and the
    greeting that "/" answers."""

    def __init__(self, name, files, headers, greeting, dirs=()):
        self.name = name
        self.files = files
        self.headers = headers
        self.greeting = greeting
        self.dirs = dirs


APP_TYPES = [
    AppType("wsgi", ["corvane_wsgi.py"],
            [("!~CORVANE_APP_TYPE", "python"), ("!~CORVANE_PYTHON", "/usr/bin/python3")],
            b"hello from wsgi\n"),
    AppType("rack-direct", ["config.ru"],
            [("!~CORVANE_APP_TYPE", "ruby"), ("!~CORVANE_RUBY", "/usr/bin/ruby"),
             ("!~CORVANE_SPAWN_METHOD", "direct")], b"hello from rack\n"),
    AppType("rack-smart", ["config.ru"],
            [("!~CORVANE_APP_TYPE", "ruby"), ("!~CORVANE_RUBY", "/usr/bin/ruby"),
             ("!~CORVANE_SPAWN_METHOD", "smart")], b"hello from rack\n"),
    AppType("node", ["app.js", "handler.js"],
            [("!~CORVANE_APP_TYPE", "nodejs"), ("!~CORVANE_NODEJS", "/usr/bin/node")],
            b"hello from node\n"),
    AppType("meteor", ["main.js", "handler.js"],
            [("!~CORVANE_APP_TYPE", "meteor"), ("!~CORVANE_RUBY", "/usr/bin/ruby")],
            b"hello from meteor\n", dirs=[".meteor"]),
    AppType("start-command", ["start_server.py"],
            [("!~CORVANE_APP_START_COMMAND", "/usr/bin/python3 start_server.py")],
            b"hello from start-command\n"),
]
TYPE_NAMES = [t.name for t in APP_TYPES]


def app_type(name):
    return next(t for t in APP_TYPES if t.name == name)


class Apps:
    """Every application root under one world-readable directory, owned by
    the test user when running as root."""

    def __init__(self, types=APP_TYPES, fixture_dir=APP_FIXTURE):
        self.parent = tempfile.mkdtemp(prefix="cvn-apps.")
        os.chmod(self.parent, 0o755)
        self.types = {kind.name: kind for kind in types}
        self.roots = {}
        owner = None
        if os.geteuid() == 0:
            owner = require_test_user(cleanup=lambda: shutil.rmtree(self.parent))
        for kind in types:
            root = os.path.join(self.parent, kind.name)
            os.mkdir(root)
            for name in kind.dirs:
                os.mkdir(os.path.join(root, name))
            for entry in kind.files:
                name, source = entry if isinstance(entry, tuple) else (entry, entry)
                shutil.copy(os.path.join(fixture_dir, source), os.path.join(root, name))
            for path, dirs, files in os.walk(root):
                os.chmod(path, 0o755)
                for name in files:
                    os.chmod(os.path.join(path, name), 0o644)
                if owner:
                    for name in [path] + [os.path.join(path, n) for n in dirs + files]:
                        os.lchown(name, owner.pw_uid, owner.pw_gid)
            self.roots[kind.name] = root

    def secure_headers(self, name, password, remote_addr="127.0.0.1"):
        """The whole secure block for the application, as the module sends
        it; without "!~REMOTE_ADDR" when `remote_addr` is None."""
        kind = self.types[name]
        client = [("!~REMOTE_ADDR", remote_addr)] if remote_addr is not None else []
        return ([("!~", password), ("!~CORVANE_APP_GROUP_NAME", "system-" + name),
                 ("!~CORVANE_APP_ROOT", self.roots[name])] + kind.headers +
                client + [("!~", "end")])

    def cleanup(self):
        shutil.rmtree(self.parent, ignore_errors=True)


class System:
    """The watchdog with the real core, started the module's way."""

    def __init__(self, agent_binary, install, work_dir, config=None, env=None):
        # The controllers' buffer files go to a directory of this run, so
        # that one left behind is seen.
        self.buffer_dir = tempfile.mkdtemp(prefix="cvn-buf.")
        base = {"log_level": "notice", "multi_app": True,
                "controller_file_buffered_channel_buffer_dir": self.buffer_dir}
        self.watchdog = Watchdog(agent_binary, install.location_file, work_dir,
                                 dict(base, **(config or {})), env)
        # Front workers run unprivileged and must reach agents.s/core.
        os.chmod(self.watchdog.registry_dir, 0o755)
        outcome, report = self.watchdog.read_startup(timeout=30)
        if outcome != "ok":
            log = self.watchdog.log()
            self.watchdog.cleanup()
            shutil.rmtree(self.buffer_dir, ignore_errors=True)
            raise AssertionError("watchdog did not start: %r\n%s" % (report, log))
        self.report = report
        self.address = report["core_address"]
        self.password = report["core_password"]
        self.instance_dir = report["instance_dir"]

    def core_pid(self):
        with open(os.path.join(self.instance_dir, "core.pid")) as f:
            return int(f.read())

    def log(self):
        return self.watchdog.log()

    def stop(self):
        """The graceful end ("c"); true when nothing of the run is left."""
        return not self.end()

    def end(self, apps=None):
        """The graceful end ("c"), then what the run left behind, as texts:
        processes of the run, its instance directory, spawn work
        directories of `apps`, buffer files. Empty when nothing is left."""
        left = []
        try:
            self.watchdog.send(b"c")
            status = self.watchdog.wait(timeout=10)
            if status != 0:
                left.append("watchdog exit status %d" % status)
        except (OSError, subprocess.TimeoutExpired) as e:
            left.append("watchdog did not end: %r" % e)
        try:
            if not wait_until(lambda: not self.watchdog.survivors(), 40):
                left.append("processes %s" % _titles(self.watchdog.survivors()))
            if not wait_until(lambda: not os.path.exists(self.instance_dir), 10):
                left.append("instance directory %s" % self.instance_dir)
            spawn_dirs = set(leftover_spawn_dirs(apps)) if apps is not None else set()
            if spawn_dirs:
                left.append("spawn work directories %s" % spawn_dirs)
            if os.listdir(self.buffer_dir):
                left.append("buffer files %s" % os.listdir(self.buffer_dir))
        finally:
            self.watchdog.cleanup()
            shutil.rmtree(self.buffer_dir, ignore_errors=True)
        return left


def _titles(pids):
    found = {}
    for pid in pids:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                found[pid] = f.read().replace(b"\0", b" ").strip().decode(errors="replace")[:80]
        except OSError:
            pass
    return found


@contextlib.contextmanager
def running_system(agent_binary, install, work_dir, config=None, apps=None):
    """The applications (`apps`, by default Apps()) and the System started
    in `work_dir`; yields (system, apps). Afterwards the system is stopped,
    which must leave nothing behind."""
    apps = apps or Apps()
    running = None
    try:
        running = System(agent_binary, install, work_dir, config)
        yield running, apps
    finally:
        left = running.end(apps) if running else []
        apps.cleanup()
        assert not left, (left, running.log()[-3000:])


@contextlib.contextmanager
def system_behind_nginx(agent_binary, install, work_dir, names):
    """running_system with an nginx in front that has one server on a free
    port for each of the applications `names`; yields (system, apps,
    nginx). nginx is stopped before the system."""
    with running_system(agent_binary, install, work_dir) as (running, apps):
        nginx = Nginx(running.address, {name: (free_port(),
                                               apps.secure_headers(name, running.password))
                                        for name in names})
        try:
            yield running, apps, nginx
        finally:
            nginx.stop()


def app_records(apps, kind):
    """The lines that the application's "/record" wrote, in order."""
    try:
        with open(os.path.join(apps.roots[kind], "records")) as f:
            return f.read().split("\n")[:-1]
    except FileNotFoundError:
        return []


# ---- HTTP ----

class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        return self.headers.get(name.lower())


class Client(BufferedConnection):
    """One HTTP/1.1 connection with a read buffer; understands Content-Length,
    chunked and close-delimited bodies."""

    def __init__(self, address, timeout=30, source=None):
        sock = connect_address(address, source=source)
        sock.settimeout(timeout)
        super().__init__(sock, recv_size=262144)

    def reset(self):
        """An abortive close: the peer sees a reset, not an end of input."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def read_response(self, method="GET"):
        status, pairs = self._read_head()
        # A repeated header: the last one counts.
        headers = dict(pairs)
        if has_no_body(method, status):
            return Response(status, headers, b"")
        if headers.get("transfer-encoding", "").lower() == "chunked":
            parts, complete = self.read_chunks()
            if not complete:
                raise EOFError("connection closed inside a chunked body")
            return Response(status, headers, b"".join(parts))
        if "content-length" in headers:
            return Response(status, headers, self._take(int(headers["content-length"])))
        return Response(status, headers, self._take_rest())


def request_head(method, path, headers=(), body=None, chunked=False, close=False):
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: localhost"]
    lines += ["%s: %s" % pair for pair in headers]
    if chunked:
        lines.append("Transfer-Encoding: chunked")
    elif body is not None:
        lines.append("Content-Length: %d" % len(body))
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def chunked(body, piece=65536):
    out = [b"%x\r\n%s\r\n" % (len(body[i:i + piece]), body[i:i + piece])
           for i in range(0, len(body), piece)]
    return b"".join(out) + b"0\r\n\r\n"


class Front:
    """How a test reaches one application: straight to the core with the
    stand-in's secure block in front of the client's headers, or through a
    front (nginx) that adds the block itself."""

    def __init__(self, address, secure=()):
        self.address = address
        self.secure = list(secure)

    def connect(self, timeout=30):
        return Client(self.address, timeout)

    def head(self, method, path, headers=(), body=None, chunked=False, close=False):
        # The secure block comes first, then the client's own lines.
        raw = request_head(method, path, headers, body, chunked, close)
        first, rest = raw.split(b"\r\n", 1)
        block = "".join("%s: %s\r\n" % pair for pair in self.secure).encode()
        return first + b"\r\n" + block + rest

    def request(self, method, path, headers=(), body=None, use_chunked=False, timeout=30):
        with self.connect(timeout) as client:
            client.send(self.head(method, path, headers, body, use_chunked, close=True))
            if body is not None:
                client.send(chunked(body) if use_chunked else body)
            return client.read_response(method)


class CoreApi:
    """The core's administrative API at "agents.s/core_api", reached as the
    administrator account whose password the watchdog publishes in the
    instance directory (a restarted core keeps address and accounts)."""

    def __init__(self, instance_dir):
        self.address = "unix:" + os.path.join(instance_dir, "agents.s", "core_api")
        with open(os.path.join(instance_dir, "full_admin_password.txt")) as f:
            credentials = "admin:" + f.read().strip()
        self.authorization = ("Authorization",
                              "Basic " + base64.b64encode(credentials.encode()).decode())

    def get(self, path, timeout=20):
        with Client(self.address, timeout) as client:
            client.send(request_head("GET", path, [self.authorization], close=True))
            response = client.read_response()
        assert response.status == 200, (path, response.status, response.body[:300])
        return response.body

    def post(self, path, payload, timeout=20):
        """A JSON POST; the parsed answer, which must be 200."""
        body = json.dumps(payload).encode()
        with Client(self.address, timeout) as client:
            client.send(request_head("POST", path, [self.authorization,
                                                    ("Content-Type", "application/json")],
                                     body, close=True) + body)
            response = client.read_response("POST")
        assert response.status == 200, (path, response.status, response.body[:300])
        return json.loads(response.body)

    def groups(self):
        """The pool's per-group configuration ("/pool.json")."""
        return json.loads(self.get("/pool.json"))

    def processes(self, group):
        """{pid: [socket addresses]} of the group's processes, from the
        pool's XML report (the report that lists processes)."""
        report = ET.fromstring(self.get("/pool.xml?secrets=true"))
        for entry in report.iter("supergroup"):
            if entry.findtext("name") == group:
                return {int(p.findtext("pid")): [s.findtext("address") for s in p.iter("socket")]
                        for p in entry.iter("process")}
        return {}

    def active_clients(self):
        """Clients the controllers hold, summed over their threads ("/server.json")."""
        state = json.loads(self.get("/server.json"))
        return sum(state["thread%d" % (i + 1)]["active_client_count"]
                   for i in range(state["threads"]))


def leftover_spawn_dirs(apps):
    """Spawn work directories in /tmp left by spawns of these applications
    (their args.json names the application root)."""
    found = []
    for name in os.listdir("/tmp"):
        if not name.startswith("corvane.spawn."):
            continue
        try:
            with open(os.path.join("/tmp", name, "args.json")) as f:
                if apps.parent in f.read():
                    found.append(name)
        except OSError:
            pass
    return found


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        match = re.search(r"VmRSS:\s+(\d+)", f.read())
    return int(match.group(1))


def wait_for(predicate, timeout, what):
    assert wait_until(predicate, timeout), what


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def json_body(response):
    assert response.status == 200, (response.status, response.body[:300])
    return json.loads(response.body)


class Load:
    """A bounded load: `clients` threads, each sending `count` requests (or
    until stopped), each on a new connection, each
    outcome recorded ("ok", "status", "closed", "timeout" or "wrong", details,
    the time it started and the time it ended). `requests` is a list of (front, path, expected
    body)."""

    def __init__(self, requests, clients=4, count=200, timeout=20):
        self.requests = requests
        self.count = count
        self.timeout = timeout
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.outcomes = []
        self.threads = [threading.Thread(target=self.run, args=(i,)) for i in range(clients)]

    def start(self):
        for thread in self.threads:
            thread.start()
        return self

    def record(self, outcome, started):
        # Each outcome ends with the times at which the request started and
        # ended.
        with self.lock:
            self.outcomes.append(outcome + (started, time.monotonic()))

    def one(self, index):
        front, path, expected = self.requests[index % len(self.requests)]
        try:
            response = front.request("GET", path, timeout=self.timeout)
        except socket.timeout:
            return ("timeout", path)
        except (EOFError, ConnectionError, OSError) as e:
            return ("closed", path, type(e).__name__)
        if response.status != 200:
            return ("status", path, response.status)
        if expected is not None and response.body != expected:
            return ("wrong", path, response.body[:200])
        return ("ok",)

    def run(self, worker):
        for i in range(self.count):
            if self.stopping.is_set():
                return
            started = time.monotonic()
            self.record(self.one(worker + i), started)

    def stop(self):
        self.stopping.set()
        return self.wait()

    def wait(self, timeout=120):
        for thread in self.threads:
            thread.join(timeout)
        assert not any(t.is_alive() for t in self.threads), "load clients hang"
        return self.outcomes

    def kinds(self):
        with self.lock:
            return [o[0] for o in self.outcomes]

    def ended_after(self, moment, kind=None):
        """How many requests ended after `moment` (time.monotonic()), of
        `kind` when given."""
        with self.lock:
            return sum(1 for o in self.outcomes
                       if o[-1] > moment and kind in (None, o[0]))
