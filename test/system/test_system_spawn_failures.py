"""A broken application through the whole system (watchdog, real core, a
WSGI application that raises at import, as a typo in a deploy does): the
requests of the core's back-off after a failed start get the same error
page without a new start attempt, the error pages the core saves in its
temporary directory (one of this test's own) are bounded, and a restart
after the application was mended serves at once."""
import os
import re
import shutil
import tempfile
import time

import pytest

from system_helpers import APP_FIXTURE, Apps, Front, System, app_type

BROKEN_WSGI = b"raise RuntimeError('a typo in the deploy')\n"
FAILURE = re.compile(r"Could not spawn process for application [^\n]*\n"
                     r"  Error ID: ([0-9a-f]{8})\n(  Error details saved to: ([^\n]+)\n)?")
PER_REQUEST_LINE = "Cannot checkout session because a spawning error occurred"
NEXT_ATTEMPT = b"The next attempt to start the application will be made in "


class BrokenApp:
    """The system's WSGI application, broken until mended, in a core whose
    temporary directory is this test's."""

    def __init__(self, agent_binary, install, work_dir, config):
        self.tmpdir = tempfile.mkdtemp(prefix="cvn-tmp.")
        os.chmod(self.tmpdir, 0o755)
        self.apps = Apps([app_type("wsgi")])
        self.root = self.apps.roots["wsgi"]
        self.startup_file = os.path.join(self.root, "corvane_wsgi.py")
        self.write(self.startup_file, BROKEN_WSGI)
        os.mkdir(os.path.join(self.root, "tmp"))
        self.restarts = 0
        self.system = None
        try:
            self.system = System(agent_binary, install, work_dir, config,
                                 env={"TMPDIR": self.tmpdir})
        except BaseException:
            self.cleanup()
            raise
        self.front = Front(self.system.address,
                           self.apps.secure_headers("wsgi", self.system.password))

    def write(self, path, data):
        owner = os.stat(self.root)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        os.chown(path, owner.st_uid, owner.st_gid)

    def mend(self):
        with open(os.path.join(APP_FIXTURE, "corvane_wsgi.py"), "rb") as f:
            self.write(self.startup_file, f.read())

    def touch_restart_file(self):
        """A new modification time for tmp/restart.txt each time (whole
        seconds apart, which is what the core compares)."""
        self.restarts += 1
        path = os.path.join(self.root, "tmp", "restart.txt")
        self.write(path, b"")
        stamp = time.time() + 10 * self.restarts
        os.utime(path, (stamp, stamp))

    def request(self):
        return self.front.request("GET", "/")

    def failures(self):
        """(error id, saved page or None) of each failed start, in order."""
        return [(m.group(1), m.group(3)) for m in FAILURE.finditer(self.system.log())]

    def saved_pages(self):
        return sorted(os.path.join(self.tmpdir, name) for name in os.listdir(self.tmpdir)
                      if name.startswith("corvane-error-") and name.endswith(".html"))

    def cleanup(self):
        left = self.system.end(self.apps) if self.system else []
        self.apps.cleanup()
        shutil.rmtree(self.tmpdir, ignore_errors=True)
        return left


@pytest.fixture
def broken_app(agent_binary, install, tmp_path):
    made = []

    def start(config=None):
        full = {"stat_throttle_rate": 0}
        full.update(config or {})
        made.append(BrokenApp(agent_binary, install, tmp_path, full))
        return made[-1]

    yield start
    for app in made:
        log = app.system.log()[-3000:] if app.system else ""
        left = app.cleanup()
        assert not left, (left, log)


def error_id(response):
    match = re.search(rb"Error ID: <code>([0-9a-f]{8})</code>", response.body)
    return match.group(1).decode() if match else None


def test_requests_of_the_back_off_get_the_same_error_without_a_new_start(broken_app):
    app = broken_app()
    responses = [app.request() for _ in range(60)]

    failures = app.failures()
    # With the default back-off (1 s, doubling) the 60 requests of these
    # first seconds cost at most a handful of start attempts.
    assert 1 <= len(failures) <= 5, failures
    ids = [failure_id for failure_id, _ in failures]
    assert all(page is not None for _, page in failures), failures
    assert app.saved_pages() == sorted(page for _, page in failures)

    assert [r.status for r in responses] == [500] * 60
    # Every answer is the error page of one of those failures: the first
    # request's is the first failure's, and the back-off's answers repeat
    # the latest one's with the time of the next attempt.
    seen = [error_id(r) for r in responses]
    assert seen[0] == ids[0]
    assert set(seen) == set(ids), (seen, ids)
    repeated = [r for r in responses[1:] if error_id(r) == ids[0]]
    assert repeated and all(NEXT_ATTEMPT in r.body for r in repeated)
    # One log entry per failure, not per request.
    assert app.system.log().count(PER_REQUEST_LINE) == len(failures)


def test_a_restart_ends_the_back_off_and_saved_pages_are_bounded(broken_app):
    # A back-off far longer than the test: only a restart ends it.
    app = broken_app({"spawn_failure_backoff_initial": 300, "spawn_failure_backoff_max": 300,
                      "max_saved_error_pages": 3})
    assert app.request().status == 500
    backed_off = app.request()
    assert backed_off.status == 500 and NEXT_ATTEMPT in backed_off.body
    assert len(app.failures()) == 1

    # Each restart makes the next request start the (still broken)
    # application anew; from the fourth failure on, three pages are kept:
    # the newest ones. The log keeps every failure's id.
    for count in (2, 3, 4):
        app.touch_restart_file()
        response = app.request()
        assert response.status == 500
        failures = app.failures()
        assert len(failures) == count, failures
        assert error_id(response) == failures[-1][0]
        assert app.saved_pages() == sorted(page for _, page in failures[-3:])
    assert len(app.saved_pages()) == 3

    app.mend()
    app.touch_restart_file()
    mended = app.request()
    assert (mended.status, mended.body) == (200, app_type("wsgi").greeting)
    assert len(app.failures()) == 4
