"""The README's "Running behind nginx" as a user runs it: every command of
its code blocks, in order, with the sample unit and nginx site it installs,
against an installation in a temporary directory that stands in for the
machine's /opt, /etc, /run, /srv and /var/log, and Debian's nginx on a free
loopback port for port 80. systemctl is played by the test from the
installed unit (RuntimeDirectory, ExecStart, ExecStop, as systemd reads
them); everything else runs with bash as written. A README command that
would reach outside the temporary directory fails the test, so a changed
README either still works here or shows where it drifted."""
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile

import pytest

from agent_helpers import clean_env
from conftest import SOURCE_ROOT
from core_launcher import session_pids
from loader_helpers import wait_until
from nginx_front import NginxProcess, check_configuration
from system_helpers import free_port

README = os.path.join(SOURCE_ROOT, "README.md")
SECTION = "## Running behind nginx"
GREETINGS = {"hello.example.com": "Hello from Flask\n", "shop.example.com": "Hello from Rack\n"}
GROUPS = ["hello", "shop"]
# The machine's directories that the recipe writes to, and what a Debian
# system already has of them.
MOVED = ["/opt/corvane", "/etc/corvane", "/etc/nginx/", "/etc/systemd/system/", "/run/",
         "/srv/", "/var/log/"]
PRESENT = ["etc/nginx/sites-available", "etc/nginx/sites-enabled", "etc/systemd/system",
           "run", "srv", "var/log"]
# Paths outside the temporary directory that a command may name.
OUTSIDE_ALLOWED = ("/dev/urandom", "/usr/", "/bin/")


# ---- The README section's commands ----

def section_lines():
    with open(README) as f:
        lines = f.read().split("\n")
    start = lines.index(SECTION) + 1
    end = next(i for i in range(start, len(lines)) if lines[i].startswith("## "))
    return lines[start:end]


def code_blocks(lines):
    """The indented code blocks, without their indentation."""
    blocks, current, previous_blank = [], None, True
    for line in lines:
        if current is not None and (line.startswith("    ") or not line.strip()):
            current.append(line[4:])
            continue
        if current is not None:
            blocks.append(current)
            current = None
        if line.startswith("    ") and previous_blank:
            current = [line[4:]]
        previous_blank = not line.strip()
    if current is not None:
        blocks.append(current)
    return [[line.rstrip() for line in block] for block in blocks]


def commands(block):
    """The block's commands: continued lines joined, a here-document kept
    whole with its command."""
    result, i = [], 0
    while i < len(block):
        line = block[i]
        i += 1
        if not line.strip() or line.startswith("#"):
            continue
        while line.endswith("\\"):
            line = line[:-1] + " " + block[i].strip()
            i += 1
        heredoc = re.search(r"<<'?(\w+)'?", line)
        if heredoc:
            end = block.index(heredoc.group(1), i)
            line = "\n".join([line] + block[i:end + 1])
            i = end + 1
        result.append(line)
    return result


def readme_commands():
    return [c for block in code_blocks(section_lines()) for c in commands(block)]


# ---- The unit as systemd reads it ----

def unit_settings(path):
    """The [Service] settings of a unit file, continued lines joined."""
    settings, in_service = {}, False
    with open(path) as f:
        text = f.read().replace("\\\n", " ")
    for line in text.split("\n"):
        line = line.strip()
        if line.startswith("["):
            in_service = line == "[Service]"
        elif in_service and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings[key] = value
    return settings


def unit_command(value):
    """An Exec line's arguments: systemd's quoting, then "$$" for "$"."""
    return [word.replace("$$", "$") for word in shlex.split(value)]


def watchdog_words(exec_start):
    """The watchdog's command line: the unit's ExecStart runs it directly,
    with no shell that could put what it reads on a command line."""
    words = unit_command(exec_start)
    assert words[:2] == ["/opt/corvane/bin/CorvaneAgent", "watchdog"], words
    return words


# ---- The stand-in machine ----

class Machine:
    def __init__(self, build_root):
        self.root = tempfile.mkdtemp(prefix="cvn-recipe.")
        # Applications run as nobody and nginx's workers as nobody: both
        # must reach into the machine.
        os.chmod(self.root, 0o755)
        for path in PRESENT:
            os.makedirs(os.path.join(self.root, path), 0o755)
        self.build_root = build_root
        self.port = free_port()
        self.service = None
        self.nginx = None
        self.outputs = []

    def path(self, path):
        return self.root + path

    def localize(self, text):
        for path in MOVED:
            text = re.sub(r"(?<![\w.-])" + re.escape(path), self.path(path), text)
        text = text.replace("cmake --install build ", "cmake --install %s " % self.build_root)
        text = text.replace("listen 80;", "listen 127.0.0.1:%d;" % self.port)
        text = text.replace("http://127.0.0.1/", "http://127.0.0.1:%d/" % self.port)
        return text

    def outside_paths(self, text):
        paths = re.findall(r"""(?:^|[\s'"=<>(:])(/[^\s'";)]*)""", text)
        allowed = (self.root, self.build_root) + OUTSIDE_ALLOWED
        return [p for p in paths if p != "/" and not p.startswith("//")
                and not p.startswith(allowed)]

    def run(self, command):
        local = self.localize(command)
        assert not self.outside_paths(local), (command, self.outside_paths(local))
        result = subprocess.run(["/bin/bash", "-c", "set -e\n" + local], cwd=SOURCE_ROOT,
                                env=clean_env(), capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, (command, result.stdout, result.stderr)
        return result.stdout

    def installed_unit(self):
        return self.path("/etc/systemd/system/corvane.service")

    def nginx_http_body(self):
        enabled = self.path("/etc/nginx/sites-enabled")
        for name in os.listdir(enabled):
            site = os.path.realpath(os.path.join(enabled, name))
            with open(site) as f:
                text = self.localize(f.read())
            assert not self.outside_paths(text), (name, self.outside_paths(text))
            with open(site, "w") as f:
                f.write(text)
        return "    include %s/*;\n" % enabled

    def instance_dirs(self):
        run = self.path("/run/corvane")
        if not os.path.isdir(run):
            return []
        return [os.path.join(run, n) for n in os.listdir(run) if n.startswith("corvane.")]

    def cleanup(self):
        if self.nginx:
            self.nginx.stop()
        if self.service:
            self.service.kill()
        shutil.rmtree(self.root, ignore_errors=True)


class Service:
    """corvane.service under a stand-in for systemd."""

    def __init__(self, machine):
        self.machine = machine
        self.settings = unit_settings(machine.installed_unit())
        assert self.settings["Type"] == "simple"
        self.runtime_dir = machine.path("/run/" + self.settings["RuntimeDirectory"])
        os.mkdir(self.runtime_dir, 0o755)
        words = [machine.localize(w) for w in watchdog_words(self.settings["ExecStart"])]
        self.words = words
        self.log = open(os.path.join(machine.root, "service.out"), "wb")
        self.proc = subprocess.Popen(words, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, env=clean_env(),
                                     start_new_session=True)

    def started(self):
        assert self.proc.poll() is None, self.output()
        return (os.path.exists(os.path.join(self.runtime_dir, "core.sock"))
                and any(os.path.exists(os.path.join(d, "creation_finalized"))
                        for d in self.machine.instance_dirs()))

    def stop(self):
        words = [self.machine.localize(w) for w in unit_command(self.settings["ExecStop"])]
        result = subprocess.run(words, env=clean_env(MAINPID=str(self.proc.pid)),
                                capture_output=True, text=True,
                                timeout=int(self.settings["TimeoutStopSec"]))
        assert result.returncode == 0, (result.stdout, result.stderr)
        assert self.proc.wait(timeout=10) == 0, self.output()
        # What the watchdog removes itself, before systemd removes the
        # runtime directory.
        assert not self.machine.instance_dirs()
        assert not os.path.exists(os.path.join(self.runtime_dir, "watchdog.pid"))
        shutil.rmtree(self.runtime_dir)

    def output(self):
        with open(self.log.name, errors="replace") as f:
            return f.read()

    def kill(self):
        for pid in session_pids(self.proc.pid):
            os.kill(pid, signal.SIGKILL)
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.log.close()


# ---- What the commands show ----

def pool_pids(pool_txt):
    """{group name: [pid, ...]} from the pool's text report."""
    groups, current = {}, None
    for line in pool_txt.split("\n"):
        header = re.match(r"^(\S+):$", line)
        if header:
            current = groups.setdefault(header.group(1), [])
        pid = re.match(r"^\s+\* PID: (\d+)", line)
        if pid and current is not None:
            current.append(int(pid.group(1)))
    return groups


def processes_naming(text):
    """Processes whose command line holds `text`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if text.encode() in f.read():
                        found.append(int(entry))
            except OSError:
                pass
    return found


@pytest.fixture
def machine():
    # The build whose install rules the recipe's "cmake --install build" runs.
    build_root = os.environ.get("CORVANE_BUILD_ROOT") or os.path.join(SOURCE_ROOT, "build")
    made = Machine(build_root)
    yield made
    made.cleanup()


@pytest.mark.skipif(os.geteuid() != 0, reason="the recipe runs as root")
def test_readme_recipe_serves_restarts_and_stops(machine):
    steps = readme_commands()
    by_hand = None
    state_commands = []
    for command in steps:
        if command in ("scripts/install-deps.sh", "scripts/build.sh normal CorvaneAgent",
                       "systemctl daemon-reload"):
            pass  # this machine is set up and built; no systemd to tell
        elif command == "systemctl enable --now corvane":
            machine.service = Service(machine)
            assert wait_until(machine.service.started, 30), machine.service.output()
        elif command.startswith("/opt/corvane/bin/CorvaneAgent watchdog "):
            by_hand = shlex.split(command)
        elif command == "nginx -t":
            status, output = check_configuration(machine.nginx_http_body())
            assert status == 0, output
        elif command == "systemctl reload nginx":
            machine.nginx = NginxProcess(machine.nginx_http_body(), {"sites": machine.port})
        elif command == "systemctl stop corvane":
            check_password_on_no_command_line(machine)
            check_state_and_restart(machine, state_commands)
            machine.service.stop()
        elif command.startswith("curl --unix-socket ") or command.startswith("curl -u "):
            state_commands.append(command)
        else:
            machine.outputs.append((command, machine.run(command)))

    # The hand-run command line is the unit's.
    assert by_hand == watchdog_words(unit_settings(machine.installed_unit())["ExecStart"])
    answers = {host: out for cmd, out in machine.outputs
               for host in GREETINGS if cmd.startswith("curl -H 'Host: %s'" % host)}
    assert answers == GREETINGS
    with open(machine.path("/var/log/corvane.log")) as f:
        assert "Corvane core online" in f.read()

    # Stopped: no process of the service is left and nothing runs from the
    # machine's directories.
    sid = machine.service.proc.pid
    assert wait_until(lambda: not session_pids(sid), 10), session_pids(sid)
    assert not processes_naming(machine.root)


def check_password_on_no_command_line(machine):
    """Every local user can read a process's command line: the secure-header
    password is on none, neither the watchdog's as it is started nor any of
    the service's processes or nginx's while they serve."""
    with open(machine.path("/etc/corvane/password")) as f:
        password = f.read().strip()
    assert len(password) == 32
    assert not [w for w in machine.service.words if password in w]
    assert session_pids(machine.service.proc.pid)
    assert not processes_naming(password)


def check_state_and_restart(machine, state_commands):
    """The state commands list both applications; after the README's
    restart.txt touch the Flask application moves to a new process."""
    assert len(state_commands) == 2, state_commands
    reports = [pool_pids(machine.run(command)) for command in state_commands]
    assert reports[0] == reports[1]
    assert sorted(reports[0]) == GROUPS and all(reports[0].values()), reports
    assert os.path.exists(machine.path("/srv/hello/tmp/restart.txt"))
    hello = next(c for c, _ in machine.outputs if c.startswith("curl -H 'Host: hello."))
    before = set(reports[0]["hello"])

    def restarted():
        assert machine.run(hello) == GREETINGS["hello.example.com"]
        now = set(pool_pids(machine.run(state_commands[0])).get("hello", []))
        return now and not now & before
    # The core looks at restart.txt at most every 10 seconds.
    assert wait_until(restarted, 60, interval=0.5)
