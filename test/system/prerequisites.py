"""What the system tests and the benchmarks need from the machine: the test
user that applications run as, the fixture directory, and how a missing
prerequisite is reported: a test skips, a script (a benchmark) exits with
the reason. No pytest import here: the benchmarks run without it."""
import os
import pwd
import sys

TEST_USER = "cvn_test_a"
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def unavailable(reason):
    """Ends the current test as skipped when pytest runs it, else the
    script, both with `reason`."""
    pytest = sys.modules.get("pytest")
    if pytest is not None:
        pytest.skip(reason)
    sys.exit(reason)


def require_test_user(cleanup=None):
    """The passwd entry of the test user; skips the test (after calling
    `cleanup`, when given) when there is no such user."""
    try:
        return pwd.getpwnam(TEST_USER)
    except KeyError:
        if cleanup:
            cleanup()
        unavailable("test user %s missing: run scripts/setup-test-users.sh" % TEST_USER)
