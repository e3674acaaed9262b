"""A core running as root from an installation that other users can change
warns about it at start-up, and starts anyway."""
import os
import shutil
import signal
import tempfile

import pytest

from core_launcher import Core

WARNING = ("WARNING: potential privilege escalation vulnerability detected. Halvern"
           " Corvane(R) is running as root, and part(s) of the Corvane root path (")


@pytest.mark.skipif(os.geteuid() != 0, reason="the check only runs as root")
def test_world_writable_parent_without_sticky_bit_warns(agent_binary, install, app):
    parent = tempfile.mkdtemp(prefix="corvane-root.")
    core = None
    try:
        os.chmod(parent, 0o755)
        open_dir = os.path.join(parent, "open")
        os.mkdir(open_dir)
        os.chmod(open_dir, 0o777)
        location_file = os.path.join(open_dir, "locations.ini")
        shutil.copy(install.location_file, location_file)
        core = Core(agent_binary)
        core.args = ["--corvane-root", location_file, "--python", "/usr/bin/python3",
                     "-l", "unix:" + core.socket_path, app]
        core.start()
        core.wait_online()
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
        shutil.rmtree(parent)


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
