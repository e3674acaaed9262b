"""The test account the helpers switch to, and places it can reach."""
import os
import pwd
import shutil
import stat
import subprocess
import tempfile

import pytest

TEST_USER = "cvn_test_a"
TEST_GROUP = "cvn_test_grp"


def account_entry():
    """The passwd entry of the test account, or None."""
    try:
        return pwd.getpwnam(TEST_USER)
    except KeyError:
        return None


needs_root_and_test_user = pytest.mark.skipif(
    os.geteuid() != 0 or account_entry() is None,
    reason="needs root and the test account %s (scripts/setup-test-users.sh)" % TEST_USER)


def shared_temp_dir():
    """A fresh directory that every user may enter; the caller removes it."""
    path = tempfile.mkdtemp(prefix="cvn-helpers-")
    os.chmod(path, 0o755)
    return path


def reachable_by_test_user(agent_binary, copy_dir):
    """The agent binary, or a copy of it in `copy_dir` when the test user
    cannot execute it where it is."""
    probe = subprocess.run([agent_binary, "exec-helper", "--user", TEST_USER, agent_binary,
                            "test-binary"], capture_output=True, text=True, timeout=30)
    if probe.stdout == "PASS\n":
        return agent_binary
    copy = os.path.join(copy_dir, "CorvaneAgent")
    shutil.copy(agent_binary, copy)
    os.chmod(copy, 0o755)
    return copy
