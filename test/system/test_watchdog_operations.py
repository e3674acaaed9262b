"""The service as an operator runs it by hand: the watchdog of a staged
installation started with the sample unit's command line plus --daemonize
(its paths moved into a temporary directory that stands in for /run,
/var/log, /etc and /srv), and what the first weeks bring: HUP under load
with the log renamed, a second start by mistake, kill -9 of the watchdog
and a start after it, starts that fail, a wrong secure-header password, an
application process killed with -9; and the README section "Signals and log
rotation" command by command, with its logrotate sample run by Debian's
logrotate."""
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from agent_helpers import clean_env
from conftest import SOURCE_ROOT
from polling import wait_until
from system_helpers import Front, Load

UNIT = os.path.join(SOURCE_ROOT, "samples", "systemd", "corvane.service")
README = os.path.join(SOURCE_ROOT, "README.md")
SECTION = "## Signals and log rotation"
LOGROTATE = "/usr/sbin/logrotate"
GREETING = b"hello from the operator's app\n"
# Prints one line per request to its standard error, which the core logs:
# the applications' output follows a log rotation too.
APP = r'''import os
import sys


def application(environ, start_response):
    sys.stderr.write("request %s\n" % environ.get("QUERY_STRING", ""))
    sys.stderr.flush()
    body = b"hello from the operator's app\n"
    if environ["PATH_INFO"] == "/pid":
        body = str(os.getpid()).encode()
    start_response("200 OK", [("Content-Type", "text/plain"),
                              ("Content-Length", str(len(body)))])
    return [body]
'''
REFUSAL = re.compile(r"Another watchdog \(PID (\d+)\) is already running with the pid file (\S+)")
MISMATCH_LINE = "Refused a request with a wrong secure-header password"


def unit_exec_start():
    """The watchdog's words in the unit's ExecStart, continued lines joined."""
    with open(UNIT) as f:
        text = f.read().replace("\\\n", " ")
    line = next(l for l in text.split("\n") if l.startswith("ExecStart="))
    return shlex.split(line[len("ExecStart="):])


class Machine:
    """The stand-in machine: a staged installation named by the unit's
    paths, a secure-header password file, one WSGI application, and the
    watchdog started by hand, in the background (--daemonize)."""

    def __init__(self, install):
        self.install = install
        self.root = tempfile.mkdtemp(prefix="cvn-ops.")
        # The application runs as nobody (root owns its file): it must
        # reach its root, and a front its socket.
        os.chmod(self.root, 0o755)
        for path in ("run/corvane", "var/log", "etc/corvane", "etc/logrotate.d", "srv/hello"):
            os.makedirs(self.path("/" + path), 0o755)
        os.chmod(self.path("/etc/corvane"), 0o700)
        self.password = "operator-password-0123456789"
        with open(self.path("/etc/corvane/password"), "w") as f:
            f.write(self.password + "\n")
        with open(self.path("/srv/hello/corvane_wsgi.py"), "w") as f:
            f.write(APP)
        os.chmod(self.path("/srv/hello/corvane_wsgi.py"), 0o644)
        self.pid_file = self.path("/run/corvane/watchdog.pid")
        self.registry = self.path("/run/corvane")
        self.log_file = self.path("/var/log/corvane.log")

    def path(self, path):
        return self.root + path

    def localize(self, text):
        text = text.replace("/opt/corvane/bin/CorvaneAgent",
                            os.path.join(self.install.root, "bin", "CorvaneAgent"))
        text = text.replace("/opt/corvane/locations.ini", self.install.location_file)
        for path in ("/run/", "/var/log/", "/etc/corvane/", "/etc/logrotate.d/", "/srv/"):
            text = re.sub(r"(?<![\w.-])" + re.escape(path), self.path(path), text)
        return text

    def watchdog_words(self, **replaced):
        words = [self.localize(w) for w in unit_exec_start()] + ["--daemonize"]
        for option, value in replaced.items():
            words[words.index("--" + option.replace("_", "-")) + 1] = value
        return words

    def start(self, **replaced):
        """The start by hand: (exit status, standard error)."""
        result = subprocess.run(self.watchdog_words(**replaced), stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, env=clean_env(), timeout=60)
        return result.returncode, result.stderr

    def started(self):
        status, stderr = self.start()
        assert status == 0, (stderr, self.log())
        return self.watchdog_pid()

    def watchdog_pid(self):
        with open(self.pid_file) as f:
            return int(f.read())

    def run(self, command):
        """A shell command with the machine's paths, as the README has it."""
        result = subprocess.run(["/bin/bash", "-c", "set -e\n" + self.localize(command)],
                                cwd=SOURCE_ROOT, env=clean_env(), capture_output=True,
                                text=True, timeout=60)
        assert result.returncode == 0, (command, result.stdout, result.stderr)
        return result.stdout

    def stop(self):
        """The README's stop by hand; then nothing of the run is left."""
        if not os.path.exists(self.pid_file):
            return
        self.run('kill -TERM "$(cat /run/corvane/watchdog.pid)"')
        assert wait_until(lambda: not os.path.exists(self.pid_file), 45), self.log()[-3000:]
        assert self.instance_dirs() == [], self.instance_dirs()
        assert not os.path.lexists(self.current_link())

    def instance_dirs(self):
        return sorted(n for n in os.listdir(self.registry) if n.startswith("corvane."))

    def current_link(self):
        return os.path.join(self.registry, "current")

    def front(self, password=None):
        secure = [("!~", self.password if password is None else password),
                  ("!~CORVANE_APP_GROUP_NAME", "hello"),
                  ("!~CORVANE_APP_ROOT", self.path("/srv/hello")),
                  ("!~CORVANE_APP_TYPE", "python"), ("!~CORVANE_PYTHON", "/usr/bin/python3"),
                  ("!~", "end")]
        return Front("unix:" + self.path("/run/corvane/core.sock"), secure)

    def get(self, path="/", password=None):
        return self.front(password).request("GET", path)

    def log(self, name="corvane.log"):
        try:
            with open(self.path("/var/log/" + name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def cleanup(self):
        pid = None
        try:
            pid = self.watchdog_pid()
        except (OSError, ValueError):
            pass
        if pid:
            try:
                os.kill(pid, signal.SIGTERM)
                wait_until(lambda: not os.path.exists(self.pid_file), 45)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture
def machine(install):
    made = Machine(install)
    yield made
    made.cleanup()


def reopened_in(text):
    return text.count("All log file(s) reopened.")


def test_hup_under_load_reopens_every_log_and_loses_no_request(machine):
    watchdog = machine.started()
    assert machine.get().body == GREETING
    [instance] = machine.instance_dirs()
    assert os.readlink(machine.current_link()) == instance

    load = Load([(machine.front(), "/?load", GREETING)], clients=4, count=100000).start()
    try:
        for turn in range(1, 4):
            time.sleep(0.3)
            os.rename(machine.log_file, machine.log_file + ".%d" % turn)
            os.kill(watchdog, signal.SIGHUP)
            # The watchdog's and the core's notices, in the new file.
            assert wait_until(lambda: reopened_in(machine.log()) == 2, 10), machine.log()
    finally:
        outcomes = load.stop()
    assert len(outcomes) > 20
    assert [o for o in outcomes if o[0] != "ok"] == []

    # Nothing ended: the same watchdog, core and instance; the application's
    # output of a later request goes to the new file only.
    assert machine.watchdog_pid() == watchdog
    assert machine.instance_dirs() == [instance]
    assert machine.get("/?after-rotation").status == 200
    assert wait_until(lambda: "request after-rotation" in machine.log(), 10), machine.log()
    for turn in range(1, 4):
        old = machine.log("corvane.log.%d" % turn)
        assert "request after-rotation" not in old
        # Each agent's notice went to the file it had open.
        assert "Received SIGHUP: reopening the log files of the watchdog and the core" in old
        assert "Received SIGHUP: reopening the log files\n" in old
    machine.stop()


def test_second_start_is_refused_and_the_first_serves_on(machine):
    first = machine.started()
    status, stderr = machine.start()
    assert status == 1
    match = REFUSAL.search(stderr)
    assert match, stderr
    assert (int(match.group(1)), match.group(2)) == (first, machine.pid_file)
    # It touched nothing of the first one's.
    assert machine.watchdog_pid() == first
    assert len(machine.instance_dirs()) == 1
    assert machine.get().body == GREETING
    machine.stop()


def test_killed_watchdog_is_replaced_by_the_next_start(machine):
    killed = machine.started()
    [stale] = machine.instance_dirs()
    assert machine.get().body == GREETING
    os.kill(killed, signal.SIGKILL)

    machine.started()
    [fresh] = machine.instance_dirs()
    assert fresh != stale
    assert os.readlink(machine.current_link()) == fresh
    removals = re.findall(r"Removed the stale instance directory (\S+)", machine.log())
    assert removals == [os.path.join(machine.registry, stale)]
    # The administrative commands through the link.
    pool = machine.run("curl -sf --unix-socket /run/corvane/current/agents.s/core_api"
                       " http://localhost/pool.txt")
    assert "App groups" in pool
    assert machine.get().body == GREETING
    machine.stop()


@pytest.mark.parametrize("replaced, error", [
    ({"instance_registry_dir": "/nonexistent/run", "pid_file": "/nonexistent/run/watchdog.pid"},
     "ERROR: Cannot create PID file /nonexistent/run/watchdog.pid: No such file or directory"),
    ({"corvane_root": "/nonexistent/corvane"},
     "ERROR: Support binary CorvaneAgent not found"),
], ids=["missing run directory", "wrong root"])
def test_failed_start_tells_the_terminal(machine, replaced, error):
    status, stderr = machine.start(**replaced)
    assert status == 1
    assert error in stderr, stderr
    if "corvane_root" in replaced:
        assert "locations.ini" in stderr
    # Also in the log, without a stray "(empty)" backtrace line.
    assert error in machine.log()
    assert "(empty)" not in machine.log()
    assert not os.path.exists(machine.pid_file)
    assert machine.instance_dirs() == []


def test_wrong_password_and_killed_app_are_logged_once(machine):
    machine.started()
    begun = time.monotonic()
    answers = [machine.get(password="stale-password") for _ in range(20)]
    elapsed = time.monotonic() - begun
    assert {(a.status, a.body) for a in answers} == {(400, b"Security password mismatch")}
    lines = [l for l in machine.log().split("\n") if MISMATCH_LINE in l]
    # One line per second at most, naming the local client.
    assert 1 <= len(lines) <= int(elapsed) + 1, lines
    assert lines[0].startswith("[ W ") and "the local process %d" % os.getpid() in lines[0]
    assert "on unix:%s" % machine.path("/run/corvane/core.sock") in lines[0]

    app = int(machine.get("/pid").body)
    os.kill(app, signal.SIGKILL)
    assert wait_until(lambda: not os.path.exists("/proc/%d" % app), 10)
    for _ in range(5):
        assert machine.get().body == GREETING
    gone = "Process (pid=%d, group=hello) no longer exists! Detaching it from the pool." % app
    lines = [l for l in machine.log().split("\n") if gone in l]
    assert len(lines) == 1 and lines[0].startswith("[ W "), machine.log()[-3000:]
    machine.stop()


# ---- The README section ----

def section_commands():
    """The commands of the section's indented code blocks, in order."""
    with open(README) as f:
        lines = f.read().split("\n")
    start = lines.index(SECTION) + 1
    end = next(i for i in range(start, len(lines)) if lines[i].startswith("## "))
    return [l[4:] for l in lines[start:end] if l.startswith("    ") and l.strip()]


def test_readme_signals_and_rotation(machine):
    commands = section_commands()
    assert any(c.startswith("logrotate --force ") for c in commands), commands
    state = machine.path("/var/lib-logrotate.status")
    machine.started()
    assert machine.get("/?before").status == 200
    for command in commands:
        if command.startswith("logrotate "):
            assert os.access(LOGROTATE, os.X_OK), "logrotate missing: run scripts/install-deps.sh"
            # A state file of its own, not the machine's.
            command = command.replace("logrotate ", "%s --state %s " % (LOGROTATE, state), 1)
        before = machine.log()
        machine.run(command)
        if command.startswith("install ") and "logrotate" in command:
            installed = machine.path("/etc/logrotate.d/corvane")
            with open(installed) as f:
                text = machine.localize(f.read())
            with open(installed, "w") as f:
                f.write(text)
        elif command.startswith("kill -QUIT "):
            assert wait_until(lambda: "General information" in machine.log(), 10)
        elif command.startswith("kill -HUP "):
            # The rename by hand: the old file keeps what was written before.
            assert "request before" in machine.log("corvane.log.1")
            assert wait_until(lambda: reopened_in(machine.log()) == 2, 10), machine.log()
        elif "--force" in command:
            # Renamed to .1, the earlier .1 compressed; the new file gets
            # what the agents write after the HUP of postrotate.
            assert os.path.exists(machine.path("/var/log/corvane.log.2.gz"))
            assert "request before" not in machine.log()
            assert wait_until(lambda: reopened_in(machine.log()) == 2, 10), machine.log()
            assert before in machine.log("corvane.log.1")
    assert machine.get("/?after").status == 200
    assert wait_until(lambda: "request after" in machine.log(), 10)
    assert "request after" not in machine.log("corvane.log.1")
    machine.stop()
