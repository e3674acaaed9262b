"""The README's "Running behind nginx" as a user runs it: every command of
its code blocks, in order, with the sample unit and nginx site it installs,
against an installation in a temporary directory that stands in for the
machine's /opt, /etc, /run, /srv, /var/log and /var/tmp, and Debian's nginx
(with its own default body limit) on a free loopback port for port 80.
systemctl is played by the test from the installed unit (RuntimeDirectory,
ExecStart, ExecStop, as systemd reads them) and by a reload of that nginx;
everything else runs with bash as written. A README command that would
reach outside the temporary directory fails the test, so a changed README
either still works here or shows where it drifted. Along the way the test
checks what each step promises: the answers, the upload's sum, the
restarts (by file, by the API under a steady stream of requests, with new
environment variables), the environment of applications started by hand,
and that the removal leaves nothing of the installation behind."""
import base64
import http.client
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

from agent_helpers import clean_env
from conftest import SOURCE_ROOT
from core_launcher import session_pids
from loader_helpers import wait_until
from nginx_front import NginxProcess, check_configuration
from system_helpers import free_port

README = os.path.join(SOURCE_ROOT, "README.md")
SECTION = "## Running behind nginx"
GREETINGS = {"shop.example.com": "Hello from Rack\n", "notes.example.com": "Hello from Node.js\n"}
# The Flask application greets with its GREETING variable.
FLASK = "hello.example.com"
GROUPS = {"hello.example.com": "hello", "shop.example.com": "shop",
          "notes.example.com": "notes"}
# The machine's directories that the recipe writes to, and what a Debian
# system already has of them.
MOVED = ["/opt/corvane", "/etc/corvane", "/etc/nginx/", "/etc/systemd/system/",
         "/etc/logrotate.d/", "/run/", "/srv/", "/var/log/", "/var/tmp/"]
PRESENT = ["opt", "etc/nginx/sites-available", "etc/nginx/sites-enabled", "etc/systemd/system",
           "etc/logrotate.d", "run", "srv", "var/log", "var/tmp"]
# Paths outside the temporary directory that a command may name.
OUTSIDE_ALLOWED = ("/dev/urandom", "/usr/", "/bin", "/sbin")
# Commands for what this machine has already: it is set up and built, and
# has no systemd to tell about unit files.
DONE_ALREADY = {
    "cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_TESTS=OFF",
    "cmake --build build --parallel 4 --target CorvaneAgent",
    "systemctl daemon-reload",
}
# What only the tests need, which a production machine does without.
TEST_ONLY_PACKAGES = {"googletest", "libgtest-dev", "libgmock-dev", "python3-pytest", "clang",
                      "chromium", "python3-gunicorn", "puma"}
# The variables that the README's start by hand hands on.
BY_HAND_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# What the README's steps must have shown by the end.
STEPS = {"runtime packages", "stripped install", "upload", "node app after reload",
         "restart file", "api restart", "new environment", "by hand", "removal"}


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
        # The test's own files, apart from the machine: the service's
        # output and the install rules, which write their manifest here
        # rather than into the build tree, where the tests' staged
        # installations running at the same time write theirs.
        self.scratch = tempfile.mkdtemp(prefix="cvn-recipe-scratch.")
        self.install_rules = install_rules_writing_manifest_to(build_root, self.scratch)
        self.port = free_port()
        self.service = None
        self.nginx = None
        self.by_hand_pid = None
        self.state_command = None
        self.host_commands = {}
        self.upload_sum = None
        self.stopped_by_hand = []
        self.removed_by_manifest = False
        self.steps = set()

    def path(self, path):
        return self.root + path

    def localize(self, text):
        for path in MOVED:
            text = re.sub(r"(?<![\w.-])" + re.escape(path), self.path(path), text)
        text = text.replace("cmake --install build ", "cmake --install %s " % self.install_rules)
        text = re.sub(r"(?<![\w./-])build/install_manifest\.txt",
                      os.path.join(self.install_rules, "install_manifest.txt"), text)
        text = text.replace("listen 80;", "listen 127.0.0.1:%d;" % self.port)
        text = text.replace("http://127.0.0.1/", "http://127.0.0.1:%d/" % self.port)
        return text

    def outside_paths(self, text):
        paths = re.findall(r"""(?:^|[\s'"=<>(:])(/[^\s'";)]*)""", text)
        allowed = (self.root, self.scratch) + OUTSIDE_ALLOWED
        return [p for p in paths if p != "/" and not p.startswith("//")
                and not p.startswith(allowed)]

    def run(self, command, env=None):
        local = self.localize(command)
        # A here-document's text is a file's, not the command's: an
        # application's routes look like paths. The site's text is checked
        # as nginx gets it.
        line = local.split("\n")[0]
        assert not self.outside_paths(line), (command, self.outside_paths(line))
        result = subprocess.run(["/bin/bash", "-c", "set -e\n" + local], cwd=SOURCE_ROOT,
                                env=env or clean_env(), capture_output=True, text=True,
                                timeout=120)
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

    def pool(self):
        """{group name: [pid, ...]} from the README's state command."""
        assert self.state_command, "the README shows the pool's state before this step"
        return pool_pids(self.run(self.state_command))

    def request(self, host, path="/", body=None):
        """(status, body) of a request through nginx, as curl would send it."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            headers = {"Host": host}
            if body is not None:
                headers["Content-Type"] = "application/octet-stream"
            connection.request("GET" if body is None else "POST", path, body, headers)
            response = connection.getresponse()
            return response.status, response.read().decode(errors="replace")
        finally:
            connection.close()

    def greeting(self, host):
        """What the site's application answers now: the Flask application
        greets with the GREETING that its included file sets."""
        if host != FLASK:
            return GREETINGS[host]
        with open(self.path("/etc/corvane/hello-env.conf")) as f:
            value = re.search(r'"!~CORVANE_ENV_VARS" "([^"]*)"', f.read()).group(1)
        fields = base64.b64decode(value).split(b"\0")
        assert fields[-1] == b"" and len(fields) % 2 == 1, fields
        variables = dict(zip(fields[0:-1:2], fields[1:-1:2]))
        return variables[b"GREETING"].decode() + " from Flask\n"

    def cleanup(self):
        if self.nginx:
            self.nginx.stop()
        if self.service:
            self.service.kill()
        if self.by_hand_pid:
            kill_session(self.by_hand_pid)
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.scratch, ignore_errors=True)


def install_rules_writing_manifest_to(build_root, directory):
    """A directory in `directory` for `cmake --install`, with a copy of the
    build tree's top install script that writes its manifest into that
    directory instead; the rest of the rules are the build tree's own."""
    with open(os.path.join(build_root, "cmake_install.cmake")) as f:
        script = f.read()
    rules = os.path.join(directory, "install-rules")
    os.mkdir(rules)
    manifest = re.compile(r'file\(WRITE "[^"]*/\$\{CMAKE_INSTALL_MANIFEST\}"')
    assert len(manifest.findall(script)) == 1, "the install script writes no manifest"
    script = manifest.sub('file(WRITE "%s/${CMAKE_INSTALL_MANIFEST}"' % rules, script)
    with open(os.path.join(rules, "cmake_install.cmake"), "w") as f:
        f.write(script)
    return rules


def kill_session(pid):
    for member in session_pids(pid):
        os.kill(member, signal.SIGKILL)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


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
        self.log = open(os.path.join(machine.scratch, "service.out"), "wb")
        self.proc = subprocess.Popen(words, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, env=clean_env(),
                                     start_new_session=True)

    def started(self):
        assert self.proc.poll() is None, self.output()
        return instance_started(self.machine)

    def stop(self):
        words = [self.machine.localize(w) for w in unit_command(self.settings["ExecStop"])]
        result = subprocess.run(words, env=clean_env(MAINPID=str(self.proc.pid)),
                                capture_output=True, text=True,
                                timeout=int(self.settings["TimeoutStopSec"]))
        assert result.returncode == 0, (result.stdout, result.stderr)
        assert self.proc.wait(timeout=10) == 0, self.output()
        # What the watchdog and the core remove themselves, before systemd
        # removes the runtime directory.
        assert os.listdir(self.runtime_dir) == []
        shutil.rmtree(self.runtime_dir)

    def output(self):
        with open(self.log.name, errors="replace") as f:
            return f.read()

    def kill(self):
        kill_session(self.proc.pid)
        self.proc.wait()
        self.log.close()


def instance_started(machine):
    run = machine.path("/run/corvane")
    return (os.path.exists(os.path.join(run, "core.sock"))
            and any(os.path.exists(os.path.join(d, "creation_finalized"))
                    for d in machine.instance_dirs()))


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


def process_environment(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        entries = f.read().split(b"\0")
    return dict(e.decode(errors="replace").split("=", 1) for e in entries if b"=" in e)


def alive(pid):
    """Running: a zombie, whose parent has not reaped it yet, has ended."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.fixture
def machine():
    # The build whose install rules the recipe's "cmake --install build" runs.
    build_root = os.environ.get("CORVANE_BUILD_ROOT") or os.path.join(SOURCE_ROOT, "build")
    made = Machine(build_root)
    yield made
    made.cleanup()


@pytest.mark.skipif(os.geteuid() != 0, reason="the recipe runs as root")
def test_readme_recipe_from_packages_to_removal(machine):
    for command in readme_commands():
        run_step(machine, command)
    assert machine.steps == STEPS
    assert not processes_naming(machine.root)


def run_step(machine, command):
    host = re.match(r"curl -H 'Host: ([^']+)'", command)
    if command in DONE_ALREADY:
        pass
    elif command == "scripts/install-deps.sh runtime":
        check_runtime_packages()
        machine.steps.add("runtime packages")
    elif command.startswith("apt-get install "):
        check_installed([w for w in shlex.split(command)[2:] if not w.startswith("-")])
    elif command.startswith("cmake --install build "):
        machine.run(command)
        check_stripped(machine.path("/opt/corvane/bin/CorvaneAgent"))
        machine.steps.add("stripped install")
    elif command == "systemctl enable --now corvane":
        machine.service = Service(machine)
        assert wait_until(machine.service.started, 30), machine.service.output()
    elif command == "nginx -t":
        status, output = check_configuration(machine.nginx_http_body(), body_limit=None)
        assert status == 0, output
    elif command == "systemctl reload nginx":
        if machine.nginx is None:
            machine.nginx = NginxProcess(machine.nginx_http_body(), {"sites": machine.port},
                                         body_limit=None)
        else:
            machine.nginx.reload(machine.nginx_http_body())
    elif command == "systemctl stop corvane":
        check_password_on_no_command_line(machine)
        with open(machine.path("/var/log/corvane.log")) as f:
            assert "Corvane core online" in f.read()
        machine.service.stop()
    elif command == "systemctl disable --now corvane":
        assert machine.service.proc.poll() is not None, "stopped before"
    elif command.startswith("/opt/corvane/bin/CorvaneAgent watchdog "):
        # The unit's command line, shown.
        assert shlex.split(command) == watchdog_words(
            unit_settings(machine.installed_unit())["ExecStart"])
    elif command.startswith("env -i "):
        start_by_hand(machine, command)
    elif command.startswith("kill -TERM "):
        pids = [pid for pids in machine.pool().values() for pid in pids]
        machine.run(command)
        machine.stopped_by_hand = pids
    elif command.startswith("while [ -e /run/corvane/watchdog.pid ]"):
        machine.run(command)
        check_stopped_by_hand(machine)
    elif "restart_app_group.json" in command:
        check_api_restart(machine, command)
    elif command.startswith("curl --unix-socket ") or command.startswith("curl -u "):
        check_state_command(machine, command)
    elif command == "touch /srv/hello/tmp/restart.txt":
        check_restart_file(machine, command)
    elif command.startswith("sha256sum "):
        machine.upload_sum = machine.run(command)
    elif host and "--data-binary" in command:
        assert re.fullmatch(r"[0-9a-f]{64}  -\n", machine.upload_sum)
        assert machine.run(command) == machine.upload_sum
        machine.steps.add("upload")
    elif host:
        check_answer(machine, host.group(1), command)
    elif command.startswith("xargs ") and "install_manifest.txt" in command:
        machine.run(command)
        machine.removed_by_manifest = True
    elif command.startswith("rm -rf /etc/corvane "):
        machine.run(command)
        assert machine.removed_by_manifest
        check_nothing_left(machine)
        machine.steps.add("removal")
    else:
        machine.run(command)


def check_runtime_packages():
    """The runtime selection holds no test toolchain, the full one does,
    and this machine has the runtime packages."""
    def selection(*args):
        result = subprocess.run([os.path.join(SOURCE_ROOT, "scripts/install-deps.sh")]
                                + list(args) + ["--list"],
                                capture_output=True, text=True, check=True)
        return set(result.stdout.split())
    runtime = selection("runtime")
    assert runtime and not runtime & TEST_ONLY_PACKAGES, runtime & TEST_ONLY_PACKAGES
    assert runtime | TEST_ONLY_PACKAGES <= selection()
    assert {"nginx-light", "python3", "ruby", "ruby-rack", "nodejs", "curl"} <= runtime
    check_installed(sorted(runtime))


def check_installed(packages):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Status}\n"] + packages,
                            capture_output=True, text=True)
    installed = {line.split()[0] for line in result.stdout.split("\n")
                 if line.endswith("install ok installed")}
    assert installed == set(packages), set(packages) - installed


def check_stripped(binary):
    result = subprocess.run(["readelf", "-S", "-W", binary], capture_output=True, text=True,
                            check=True)
    assert ".text" in result.stdout
    assert ".symtab" not in result.stdout and ".debug_info" not in result.stdout


def check_answer(machine, host, command):
    machine.host_commands.setdefault(host, command)
    assert machine.run(command) == machine.greeting(host)
    if host == "notes.example.com":
        # The Node.js site came with an nginx reload: the agent has been
        # running since the other two sites answered.
        assert machine.service.proc.poll() is None
        assert sorted(machine.pool()) == sorted(GROUPS.values())
        machine.steps.add("node app after reload")


def check_state_command(machine, command):
    """Both state commands list the same applications, each with a
    process."""
    report = pool_pids(machine.run(command))
    if machine.state_command is None:
        machine.state_command = command
    assert report == machine.pool()
    assert report and all(report.values()), report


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


def check_restart_file(machine, command):
    """After the README's restart.txt touch the Flask application moves to
    new processes, which greet as its environment file says now."""
    before = set(machine.pool()["hello"])
    assert before
    machine.run(command)
    hello = machine.host_commands[FLASK]

    def restarted():
        answer = machine.run(hello)
        now = set(machine.pool().get("hello", []))
        return bool(now) and not now & before and answer == machine.greeting(FLASK)
    # The core looks at restart.txt at most every 10 seconds.
    assert wait_until(restarted, 60, interval=0.5)
    machine.steps.add("restart file")
    if machine.greeting(FLASK) != "Hello from Flask\n":
        machine.steps.add("new environment")


def check_api_restart(machine, command):
    """The API's restart gives the application new processes while a
    client asks every 50 ms through nginx: every request is answered."""
    group = json.loads(re.search(r"-d '([^']*)'", command).group(1))["name"]
    host = next(h for h, g in GROUPS.items() if g == group)
    before = set(machine.pool()[group])
    assert before
    results, stop = [], threading.Event()

    def client():
        while not stop.is_set():
            try:
                results.append(machine.request(host))
            except OSError as e:
                results.append((None, repr(e)))
            stop.wait(0.05)
    thread = threading.Thread(target=client)
    thread.start()
    try:
        time.sleep(0.5)
        assert machine.run(command).strip() == '{ "restarted": true }'

        def restarted():
            now = set(machine.pool().get(group, []))
            return bool(now) and not now & before
        assert wait_until(restarted, 30, interval=0.2)
        time.sleep(0.5)
    finally:
        stop.set()
        thread.join(60)
    assert len(results) >= 10
    assert set(results) == {(200, machine.greeting(host))}, results
    machine.steps.add("api restart")


def start_by_hand(machine, command):
    """The README's start by hand, from a root shell with a lived-in
    environment: the applications it starts get none of that environment
    but the PATH that the command hands on."""
    words = shlex.split(command)
    assert words[:3] == ["env", "-i", "PATH=" + BY_HAND_PATH] and words[-1] == "--daemonize"
    # The unit's command line.
    assert words[3:-1] == watchdog_words(unit_settings(machine.installed_unit())["ExecStart"])
    starter = clean_env(CVN_STARTER_MARKER="from the starter's shell", OLDPWD="/root",
                        NODE_PATH="/root/.node_modules", PATH="/root/bin:" + os.environ["PATH"],
                        RUBYOPT="-W0", PYTHONPATH="/root/lib/python",
                        # Set by the agent itself too, to its own value.
                        PYTHONUNBUFFERED="yes")
    machine.run(command, env=starter)
    with open(machine.path("/run/corvane/watchdog.pid")) as f:
        machine.by_hand_pid = int(f.read())
    # The command returns once the core is online.
    assert instance_started(machine)

    for host, curl in machine.host_commands.items():
        assert machine.run(curl) == machine.greeting(host)
    pools = machine.pool()
    assert sorted(pools) == sorted(GROUPS.values())
    for group, pids in pools.items():
        for pid in pids:
            environment = process_environment(pid)
            inherited = {name: value for name, value in starter.items()
                         if environment.get(name) == value}
            assert inherited == {}, (group, inherited)
            assert environment["PATH"] == BY_HAND_PATH, (group, environment["PATH"])
    machine.steps.add("by hand")


def check_stopped_by_hand(machine):
    """Every process has ended, and the watchdog and the core have removed
    what they made in /run/corvane."""
    # The pid file goes last, just before the watchdog exits.
    assert wait_until(lambda: not alive(machine.by_hand_pid), 10)
    assert wait_until(lambda: not any(alive(pid) for pid in machine.stopped_by_hand), 10)
    assert not processes_naming(machine.root)
    assert os.listdir(machine.path("/run/corvane")) == []


def check_nothing_left(machine):
    """The machine holds what a Debian system had before, and the
    applications in /srv, which are the user's."""
    left = []
    for directory, subdirectories, files in os.walk(machine.root):
        relative = os.path.relpath(directory, machine.root)
        if relative == "srv":
            subdirectories[:] = [d for d in subdirectories if d in GROUPS.values()]
            continue
        if relative.startswith("srv/"):
            continue
        left += [os.path.join(relative, name) for name in files]
        left += [os.path.join(relative, name) for name in subdirectories
                 if os.path.islink(os.path.join(directory, name))]
        if relative != "." and not subdirectories and not files and not any(
                relative == p or p.startswith(relative + "/") for p in PRESENT):
            left.append(relative + "/")
    assert left == []
    assert sorted(os.listdir(machine.path("/srv"))) == sorted(GROUPS.values())
    assert not os.path.exists(machine.path("/opt/corvane"))
