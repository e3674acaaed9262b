"""An application's own log file ("!~CORVANE_APP_LOG_FILE"), the whole
system run as root with an application of cvn_test_a: the core writes its
output there only while the file is the application user's own. A tenant
who swaps its log directory for a link to a directory of cvn_test_b, puts a
link as the file, or hard-links cvn_test_b's file in its place reaches
nothing: cvn_test_b's file stays as it was, every line is in the agent's
log, and each refusal is reported once. Its own file receives every line,
also across a rotation and the reopen-logs call."""
import os
import pwd
import shutil
import tempfile

import pytest

from system_helpers import CoreApi, Front, System, wait_for
from loader_helpers import require_test_user

OTHER_USER = "cvn_test_b"
GROUP = "tenant-log"

# Prints the query string of every request as one line of output.
ECHO_APP = '''import sys
def application(environ, start_response):
    sys.stdout.write(environ.get("QUERY_STRING", "") + "\\n")
    sys.stdout.flush()
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"printed\\n"]
'''

OTHERS_TEXT = "cvn_test_b's own lines\n"


@pytest.fixture
def tenants():
    if os.geteuid() != 0:
        pytest.skip("needs root: applications run as the test users")
    parent = tempfile.mkdtemp(prefix="cvn-app-log.")
    os.chmod(parent, 0o755)
    owner = require_test_user(cleanup=lambda: shutil.rmtree(parent))
    try:
        other = pwd.getpwnam(OTHER_USER)
    except KeyError:
        shutil.rmtree(parent)
        pytest.skip("the test account %s is missing" % OTHER_USER)
    yield parent, owner, other
    shutil.rmtree(parent, ignore_errors=True)


def owned(path, user, mode, text=None):
    if text is None:
        os.mkdir(path, mode)
    else:
        with open(path, "w") as f:
            f.write(text)
    os.chmod(path, mode)
    os.chown(path, user.pw_uid, user.pw_gid)
    return path


def read(path):
    with open(path) as f:
        return f.read()


class Tenant:
    """The application, its log directory, and what the test does with them."""

    def __init__(self, running, parent, owner, other):
        self.running = running
        self.owner = owner
        self.root = owned(os.path.join(parent, "app"), owner, 0o755)
        owned(os.path.join(self.root, "corvane_wsgi.py"), owner, 0o644, ECHO_APP)
        self.log_dir = owned(os.path.join(self.root, "log"), owner, 0o755)
        self.log_file = owned(os.path.join(self.log_dir, "app.log"), owner, 0o644, "")
        others = owned(os.path.join(parent, "b-home"), other, 0o755)
        self.others_file = owned(os.path.join(others, "app.log"), other, 0o600, OTHERS_TEXT)
        # One that cvn_test_b lets everyone write: only the rules of the
        # core keep the tenant's output out of it.
        self.others_open_file = owned(os.path.join(others, "open.log"), other, 0o666,
                                      OTHERS_TEXT)
        self.api = CoreApi(running.instance_dir)
        self.front = Front(running.address, [
            ("!~", running.password), ("!~CORVANE_APP_GROUP_NAME", GROUP),
            ("!~CORVANE_APP_ROOT", self.root), ("!~CORVANE_APP_TYPE", "python"),
            ("!~CORVANE_PYTHON", "/usr/bin/python3"),
            ("!~CORVANE_APP_LOG_FILE", self.log_file),
            ("!~REMOTE_ADDR", "127.0.0.1"), ("!~", "end")])

    def prints(self, line):
        """Has the application print `line`; waits until the agent's log has it."""
        response = self.front.request("GET", "/?" + line, timeout=90)
        assert (response.status, response.body) == (200, b"printed\n"), response.body[:300]
        wait_for(lambda: (" output: %s\n" % line) in self.running.log(), 20,
                 "the line %s in the agent's log" % line)

    def reopen_logs(self):
        assert self.api.post("/reopen_logs.json", {}) == {"status": "ok"}

    def swap_log_dir_for(self, target):
        """The tenant's move: its log directory becomes a link to `target`."""
        os.rename(self.log_dir, self.log_dir + ".%d" % len(os.listdir(self.root)))
        os.symlink(target, self.log_dir)

    def fresh_log_dir(self, make_file):
        """A new log directory of the tenant's, whose app.log `make_file` makes."""
        if os.path.islink(self.log_dir):
            os.unlink(self.log_dir)
        else:
            os.rename(self.log_dir, self.log_dir + ".%d" % len(os.listdir(self.root)))
        owned(self.log_dir, self.owner, 0o755)
        make_file(self.log_file)


def count(text, needle):
    return text.count(needle)


def printed(path):
    """The test's lines in the application log file at `path` (the loader
    may print lines of its own)."""
    return [line.split(" output: ", 1)[1] for line in read(path).splitlines()
            if " output: own" in line]


def test_the_tenants_own_log_file_and_every_swap(agent_binary, install, tmp_path, tenants):
    parent, owner, other = tenants
    running = System(agent_binary, install, str(tmp_path))
    try:
        tenant = Tenant(running, parent, owner, other)

        # Its own file: every line, kept open across a rename (rotation)
        # until the logs are reopened, then the new file at the path.
        tenant.prints("own-1")
        rotated = tenant.log_file + ".1"
        os.rename(tenant.log_file, rotated)
        owned(tenant.log_file, owner, 0o644, "")
        tenant.prints("own-2")
        tenant.reopen_logs()
        tenant.prints("own-3")
        assert printed(rotated) == ["own-1", "own-2"]
        assert printed(tenant.log_file) == ["own-3"]

        # Each swap, then two lines: refused, the lines only in the
        # agent's log, one report.
        path = tenant.log_file
        swaps = [
            ("directory link", lambda: tenant.swap_log_dir_for(os.path.dirname(tenant.others_file)),
             "opening file: %s for logging %s failed. Error: Permission denied\n" % (path, GROUP)),
            ("last link", lambda: tenant.fresh_log_dir(
                lambda p: os.symlink(tenant.others_file, p)),
             "Logging for App file: %s denied. It is a symbolic link.\n" % path),
            ("hard link", lambda: tenant.fresh_log_dir(
                lambda p: os.link(tenant.others_open_file, p)),
             "Logging for App file: %s denied. It has more than one link.\n" % path),
        ]
        for name, swap, report in swaps:
            swap()
            tenant.reopen_logs()
            tenant.prints("%s-1" % name.replace(" ", "-"))
            tenant.prints("%s-2" % name.replace(" ", "-"))
            log = running.log()
            assert count(log, report) == 1, (name, log[-3000:])
            assert read(tenant.others_file) == OTHERS_TEXT, name
            assert read(tenant.others_open_file) == OTHERS_TEXT, name

        # A file of its own again takes the lines.
        tenant.fresh_log_dir(lambda p: owned(p, owner, 0o644, ""))
        tenant.reopen_logs()
        tenant.prints("own-again")
        assert printed(tenant.log_file) == ["own-again"]
        assert read(tenant.others_file) == OTHERS_TEXT
        assert read(tenant.others_open_file) == OTHERS_TEXT
    finally:
        left = running.end()
        assert not left, left
