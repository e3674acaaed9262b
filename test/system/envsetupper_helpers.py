"""Running `CorvaneAgent spawn-env-setupper W --before` as root the way the
core's spawners do, against a work directory W laid out as the core's
handshake preparation makes it (W itself 0700 and root's, everything in it
the application user's), from a staged installation, with a small
application that reports what its process looks like."""
import fcntl
import json
import os
import pwd
import shutil
import subprocess
import tempfile

import pytest

from conftest import SOURCE_ROOT
from loader_helpers import session_members, wait_until
from user_helpers import TEST_GROUP, TEST_USER

APP_USER = TEST_USER
OTHER_USER = "cvn_test_b"
SUPPLEMENTARY_GROUP = TEST_GROUP
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "envsetupper")
BUILD_ROOT = os.environ.get("CORVANE_BUILD_ROOT") or os.path.join(SOURCE_ROOT, "build")
LVE_STUB_FULL = os.path.join(BUILD_ROOT, "test", "lve_stub", "full")
LVE_STUB_WITHOUT_EXIT = os.path.join(BUILD_ROOT, "test", "lve_stub", "no_lve_exit")

PLAIN_STEPS = [
    "subprocess_before_first_exec", "subprocess_spawn_env_setupper_before_shell",
    "subprocess_os_shell", "subprocess_spawn_env_setupper_after_shell",
    "subprocess_app_load_or_exec", "subprocess_listen"]
WRAPPER_STEPS = PLAIN_STEPS[:4] + [
    "subprocess_exec_wrapper", "subprocess_wrapper_preparation"] + PLAIN_STEPS[4:]

# What the core's environment looks like to the agent.
AGENT_ENV = {"PATH": "/usr/bin:/bin", "HOME": "/root", "USER": "root", "LOGNAME": "root",
             "SHELL": "/bin/bash", "LANG": "C"}


def needs_root_and_users():
    missing = [u for u in (APP_USER, OTHER_USER) if not _has_user(u)]
    return pytest.mark.skipif(
        os.geteuid() != 0 or bool(missing),
        reason="needs root and the test accounts %s, %s (scripts/setup-test-users.sh)"
               % (APP_USER, OTHER_USER))


def _has_user(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


class Owner:
    """Whom the work directory and the application's files belong to."""

    def __init__(self, uid, gid):
        self.uid = uid
        self.gid = gid

    @classmethod
    def of(cls, name):
        entry = pwd.getpwnam(name)
        return cls(entry.pw_uid, entry.pw_gid)


@pytest.fixture(scope="module")
def app_scripts(install):
    """The reporting application and the stand-in shell, in the staged
    installation so that any user can run them."""
    target = os.path.join(install.root, "envsetupper-app")
    if not os.path.isdir(target):
        shutil.copytree(FIXTURES, target)
        for root, dirs, files in os.walk(target):
            os.chmod(root, 0o755)
            for name in files:
                os.chmod(os.path.join(root, name), 0o755)
    return target


class Spawn:
    """One work directory, application root and report file, and the run of
    the agent on them."""

    def __init__(self, install, app_scripts, scratch, owner, user=APP_USER, group=None,
                 steps=PLAIN_STEPS, **args):
        self.install = install
        self.scratch = scratch
        self.owner = owner
        self.out_dir = os.path.join(scratch, "out")
        os.mkdir(self.out_dir)
        os.chown(self.out_dir, owner.uid, owner.gid)
        self.report_path = os.path.join(self.out_dir, "report.json")
        self.shell_log = os.path.join(self.out_dir, "shell.log")
        self.app_root = os.path.join(scratch, "app")
        os.mkdir(self.app_root)
        os.chown(self.app_root, owner.uid, owner.gid)
        self.args = {
            "user": user,
            "group": group if group is not None else user,
            "app_root": self.app_root,
            "app_group_name": "envsetupper-fixture",
            "app_env": "production",
            "base_uri": "/",
            "node_libdir": install.locations["node_libdir"],
            "log_level": 3,
            "starts_using_wrapper": False,
            "load_shell_envvars": False,
            "corvane_agent_path": os.path.join(install.locations["bin_dir"], "CorvaneAgent"),
            "start_command": "/usr/bin/python3 %s %s" % (
                os.path.join(app_scripts, "report.py"), self.report_path),
            "environment_variables": {},
        }
        self.args.update(args)
        # Where the stand-in shell (fake-sh.py) logs its arguments.
        self.args["environment_variables"] = dict(
            {"ENVSETUPPER_SHELL_LOG": self.shell_log}, **self.args["environment_variables"])
        self.work_dir = make_work_dir(scratch, self.args, steps, owner)
        self.result = None

    def rewrite_args(self):
        """args.json again, after the test changed self.args."""
        with open(self.path("args.json"), "w") as f:
            json.dump(self.args, f, indent=3)

    def run(self, mode="--before", env=None, timeout=30, during=None, as_user=None):
        """Runs the agent to its end (the application included), as root or
        as `as_user`; `during` is called while it runs."""
        return self.run_argv([self.agent(), "spawn-env-setupper", self.work_dir, mode],
                             env, timeout, during, as_user)

    def run_argv(self, argv, env=None, timeout=30, during=None, as_user=None):
        identity = {}
        if as_user:
            entry = pwd.getpwnam(as_user)
            identity = {"user": entry.pw_uid, "group": entry.pw_gid,
                        "extra_groups": os.getgrouplist(as_user, entry.pw_gid)}
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=dict(AGENT_ENV, **(env or {})),
                                start_new_session=True, cwd="/", **identity)
        try:
            if during:
                during(self)
            stdout, stderr = proc.communicate(timeout=timeout)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, 9)
                proc.communicate()
        # The application was the last process of the run's session.
        assert wait_until(lambda: not session_members({proc.pid}), 5), "processes left behind"
        self.result = subprocess.CompletedProcess(argv, proc.returncode,
                                                  stdout.decode(errors="replace"),
                                                  stderr.decode(errors="replace"))
        return self.result

    def agent(self):
        return os.path.join(self.install.locations["bin_dir"], "CorvaneAgent")

    def report(self):
        assert os.path.exists(self.report_path), "the application did not run:\n%s" % (
            self.result.stderr if self.result else "")
        with open(self.report_path) as f:
            return json.load(f)

    def path(self, *parts):
        return os.path.join(self.work_dir, *parts)

    def read(self, *parts):
        with open(self.path(*parts)) as f:
            return f.read()

    def exists(self, *parts):
        return os.path.lexists(self.path(*parts))

    def step_state(self, step):
        return self.read("response", "steps", step, "state")

    def error_files(self):
        return sorted(os.listdir(self.path("response", "error")))

    def all_files(self):
        found = []
        for root, dirs, files in os.walk(self.work_dir):
            found += [os.path.relpath(os.path.join(root, n), self.work_dir) for n in files]
        return sorted(found)


def make_work_dir(scratch, args, steps, owner):
    """W as the core's preparation makes it: W itself 0700 and root's, its
    subdirectories, args.json and response/finish the application user's."""
    path = tempfile.mkdtemp(prefix="corvane.spawn.", dir=scratch)
    subdirs = ["args", "envdump", "envdump/annotations", "response", "response/error",
               "response/steps"] + ["response/steps/" + s for s in steps]
    for sub in subdirs:
        os.mkdir(os.path.join(path, sub), 0o700)
    os.mkfifo(os.path.join(path, "response", "finish"), 0o600)
    args_path = os.path.join(path, "args.json")
    with open(args_path, "w") as f:
        json.dump(args, f, indent=3)
    os.chmod(args_path, 0o600)
    for name in subdirs + ["args.json", "response/finish"]:
        os.lchown(os.path.join(path, name), owner.uid, owner.gid)
    return path


@pytest.fixture
def scratch():
    """A directory any user may enter, removed afterwards."""
    path = tempfile.mkdtemp(prefix="cvn-envsetupper.")
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path)


@pytest.fixture
def spawn(install, app_scripts, scratch):
    """Makes Spawns in the test's scratch directory."""
    made = []

    def make(owner=None, **kwargs):
        where = os.path.join(scratch, "s%d" % len(made))
        os.mkdir(where, 0o755)
        s = Spawn(install, app_scripts, where,
                  owner or Owner.of(kwargs.get("user", APP_USER)), **kwargs)
        made.append(s)
        return s

    return make


def as_user(name, script):
    """Runs a /bin/sh script as the user `name`; returns its CompletedProcess."""
    entry = pwd.getpwnam(name)
    return subprocess.run(["/bin/sh", "-c", script], user=entry.pw_uid, group=entry.pw_gid,
                          extra_groups=os.getgrouplist(name, entry.pw_gid),
                          capture_output=True, text=True, timeout=10, cwd="/")


def wait_for_line(path, prefix, timeout=10):
    def seen():
        try:
            with open(path) as f:
                return any(line.startswith(prefix) for line in f)
        except FileNotFoundError:
            return False
    assert wait_until(seen, timeout), "no %r in %s" % (prefix, path)


def lve_env(stub_dir, log_path, failures="", jail_delay_ms=0):
    """The agent's environment additions that load the LVE stand-in."""
    return {"LD_LIBRARY_PATH": stub_dir, "CVN_LVE_STUB_LOG": log_path,
            "CVN_LVE_STUB_FAIL": failures, "CVN_LVE_STUB_JAIL_DELAY_MS": str(jail_delay_ms)}


def read_lines(path):
    with open(path) as f:
        return f.read().splitlines()


# Serialises the changes to a test account's entry and home: test runs of
# several build trees or checkouts may run at the same time on one machine,
# and each would otherwise restore (or remove) what another one just set up.
ACCOUNT_LOCK_PATH = os.path.join("/run/lock" if os.path.isdir("/run/lock")
                                 else tempfile.gettempdir(), "cvn-test-accounts.lock")


class TemporaryLoginShell:
    """Gives the user `name` the login shell `shell` and a home directory
    with the given files for a while; restores both afterwards. Holds
    ACCOUNT_LOCK_PATH meanwhile."""

    def __init__(self, name, shell, home_files):
        self.name = name
        self.shell = shell
        self.home_files = home_files
        self.entry = None
        self.created_home = False
        self.lock = None

    def __enter__(self):
        self.lock = open(ACCOUNT_LOCK_PATH, "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        try:
            # Read under the lock: what to restore is the account as it is
            # when no one else has it changed.
            self.entry = pwd.getpwnam(self.name)
            self._set_up()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _set_up(self):
        home = self.entry.pw_dir
        if not os.path.exists(home):
            os.makedirs(home, 0o755)
            os.chown(home, self.entry.pw_uid, self.entry.pw_gid)
            self.created_home = True
        for file_name, content in self.home_files.items():
            path = os.path.join(home, file_name)
            with open(path, "w") as f:
                f.write(content)
            os.chown(path, self.entry.pw_uid, self.entry.pw_gid)
        subprocess.run(["usermod", "-s", self.shell, self.name], check=True)

    def __exit__(self, *exc):
        try:
            if self.entry is not None:
                self._restore()
        finally:
            self.lock.close()
        return False

    def _restore(self):
        subprocess.run(["usermod", "-s", self.entry.pw_shell, self.name], check=True)
        if self.created_home:
            shutil.rmtree(self.entry.pw_dir)
        else:
            for file_name in self.home_files:
                path = os.path.join(self.entry.pw_dir, file_name)
                if os.path.lexists(path):
                    os.unlink(path)
