"""A core running as root from an installation that other users can change
warns about it at start-up, and starts anyway; the same installation run by
an ordinary user gives no warning."""
import os
import pwd
import shutil
import signal
import tempfile

import pytest

from core_launcher import Core
from loader_helpers import process_uid
from user_helpers import TEST_USER, needs_root_and_test_user

WARNING = ("WARNING: potential privilege escalation vulnerability detected. Halvern"
           " Corvane(R) is running as root, and part(s) of the Corvane root path (")


@pytest.fixture
def open_location_file(install):
    """A copy of the installation's location file in a world-writable
    directory without the sticky bit."""
    parent = tempfile.mkdtemp(prefix="corvane-root.")
    try:
        os.chmod(parent, 0o755)
        open_dir = os.path.join(parent, "open")
        os.mkdir(open_dir)
        os.chmod(open_dir, 0o777)
        location_file = os.path.join(open_dir, "locations.ini")
        shutil.copy(install.location_file, location_file)
        os.chmod(location_file, 0o644)
        yield location_file
    finally:
        shutil.rmtree(parent)


def start_core(agent_binary, location_file, app, user=None):
    core = Core(agent_binary, user=user)
    core.args = ["--corvane-root", location_file, "--python", "/usr/bin/python3",
                 "-l", "unix:" + core.socket_path, app]
    core.start()
    core.wait_online()
    return core


@pytest.mark.skipif(os.geteuid() != 0, reason="the check only runs as root")
def test_world_writable_parent_without_sticky_bit_warns(agent_binary, open_location_file,
                                                        app):
    location_file = open_location_file
    open_dir = os.path.dirname(location_file)
    core = None
    try:
        core = start_core(agent_binary, location_file, app)
        log = core.log()
        assert WARNING + location_file + ") can be changed by non-root user(s):\n" in log, log
        insecure = log.split(WARNING, 1)[1]
        assert "\n - " in insecure
        assert open_dir in insecure.split("\n - ", 1)[1]
        assert ("\n\nPlease either fix up the permissions for the insecure paths, or install"
                " Corvane in a different location that can only be modified by root.") in log
        core.signal(signal.SIGTERM)
        assert core.wait() == 0
    finally:
        if core is not None:
            core.stop()


@needs_root_and_test_user
def test_non_root_user_is_not_warned_of_the_same_installation(install, open_location_file,
                                                              app):
    # The staged installation's agent is one that the test account may run.
    core = None
    try:
        core = start_core(os.path.join(install.root, "bin", "CorvaneAgent"),
                          open_location_file, app, user=TEST_USER)
        assert process_uid(core.proc.pid) == pwd.getpwnam(TEST_USER).pw_uid
        assert "privilege escalation" not in core.log()
        core.signal(signal.SIGTERM)
        assert core.wait() == 0
    finally:
        if core is not None:
            core.stop()


def test_secure_installation_does_not_warn(agent_binary, install, app):
    core = Core(agent_binary)
    try:
        core.args = ["--corvane-root", install.location_file, "--python", "/usr/bin/python3",
                     "-l", "unix:" + core.socket_path, app]
        core.start()
        core.wait_online()
        assert "privilege escalation" not in core.log()
    finally:
        core.stop()
