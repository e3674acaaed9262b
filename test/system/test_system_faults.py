"""Fault injection: the agents run with CORVANE_SIMULATE_SYSCALL_FAILURES
and a fixed CORVANE_RANDOM_SEED (in the test id, so a failure can be run
again). The core under load with small chances of connection, descriptor
and I/O errors, and the watchdog's own start-up with them: no agent dies by
a signal or an assertion, a core that exits is restarted, every request ends
whole or as a clean error within the client's time-out, and a watchdog that
cannot start says so and leaves nothing. A core that ends without its own
clean-up in the middle of a spawn leaves no work directory once the watchdog
has ended."""
import os
import shutil
import signal
import threading

import pytest

from loader_helpers import wait_until
from system_helpers import AppType, Apps, Front, Load, System, app_type, leftover_spawn_dirs
from webserver_standin import Watchdog

ERRORS = ["ECONNRESET", "EPIPE", "EAGAIN", "EMFILE", "EIO"]
CRASH_SIGNS = ["[BUG]", "Assertion failed!", "Process aborted!", "crashed with signal"]
KINDS = ["wsgi", "rack-direct"]


def failures(agent, chance):
    return "%s=%s" % (agent, ",".join("%s:%s" % (e, chance) for e in ERRORS))


def assert_no_crash(log):
    signs = [line for line in log.splitlines() if any(s in line for s in CRASH_SIGNS)]
    assert not signs, signs


@pytest.mark.parametrize("seed", [1, 7, 42])
def test_core_under_load_with_simulated_failures(agent_binary, install, tmp_path, seed):
    env = {"CORVANE_SIMULATE_SYSCALL_FAILURES": failures("Corvane core", "0.01"),
           "CORVANE_RANDOM_SEED": str(seed)}
    apps = Apps()
    running = None
    try:
        # The faults make spawns fail now and then, each followed by a
        # spawn back-off; one of at most a second lets the core retry
        # often enough within the wait for service below.
        running = System(agent_binary, install, tmp_path, config={"spawn_failure_backoff_max": 1},
                         env=env)
        requests = [(Front(running.address, apps.secure_headers(name, running.password)),
                     "/", app_type(name).greeting) for name in KINDS]
        outcomes = Load(requests, clients=4, count=30, timeout=30).start().wait()
        wrong = [o for o in outcomes if o[0] in ("wrong", "timeout")]
        assert not wrong, (seed, wrong)
        assert_no_crash(running.log())
        # Whatever the faults did, the core (perhaps a restarted one) still
        # answers: the greeting, or the clean error page of a spawn that
        # failed. At this chance per call a spawn, several hundred wrapped
        # calls, rarely succeeds, so a greeting would hang on luck.
        front = requests[0][0]
        assert wait_until(lambda: _answered(front), 20), (seed, running.log()[-3000:])
    finally:
        left = running.end(apps) if running else []
        apps.cleanup()
        assert not left, (seed, left, running.log()[-3000:])


def _answered(front, timeout=10):
    try:
        response = front.request("GET", "/", timeout=timeout)
    except (OSError, EOFError):
        return False
    return response.status == 200 or response.status >= 500


def _served(front, timeout=10):
    try:
        return front.request("GET", "/", timeout=timeout).status == 200
    except (OSError, EOFError):
        return False


# Still importing when the core ends: the spawn is in progress.
SLOW_START_APP = """import time
time.sleep(120)


def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"late\\n"]
"""


def test_spawn_work_directory_goes_with_a_core_that_ends_without_its_clean_up(
        agent_binary, install, tmp_path):
    fixtures = tmp_path / "fixtures"
    fixtures.mkdir()
    (fixtures / "slow_wsgi.py").write_text(SLOW_START_APP)
    apps = Apps([AppType("slow", [("corvane_wsgi.py", "slow_wsgi.py")],
                         app_type("wsgi").headers, b"late\n")], str(fixtures))
    running = None
    try:
        running = System(agent_binary, install, tmp_path)
        front = Front(running.address, apps.secure_headers("slow", running.password))
        threading.Thread(target=_served, args=(front, 120), daemon=True).start()
        assert wait_until(lambda: leftover_spawn_dirs(apps), 30), running.log()[-3000:]
        # Stopped, the core cannot clean up after itself; killed once the
        # watchdog has stopped watching it, it is not restarted either.
        core = running.core_pid()
        os.kill(core, signal.SIGSTOP)
        running.watchdog.send(b"c")
        assert running.watchdog.wait(timeout=10) == 0
        os.kill(core, signal.SIGKILL)
        assert wait_until(lambda: not running.watchdog.survivors(), 40)
        assert wait_until(lambda: not os.path.exists(running.instance_dir), 10)
        assert leftover_spawn_dirs(apps) == [], running.log()[-3000:]
    finally:
        if running:
            running.watchdog.cleanup()
            shutil.rmtree(running.buffer_dir, ignore_errors=True)
        for name in leftover_spawn_dirs(apps):
            shutil.rmtree(os.path.join("/tmp", name), ignore_errors=True)
        apps.cleanup()


@pytest.mark.parametrize("seed", [1, 2, 3, 4, 5, 6, 7, 8, 9, 10])
def test_watchdog_start_with_simulated_failures(agent_binary, install, tmp_path, seed):
    env = {"CORVANE_SIMULATE_SYSCALL_FAILURES": failures("Corvane watchdog", "0.03"),
           "CORVANE_RANDOM_SEED": str(seed)}
    stderr_path = str(tmp_path / "stderr")
    watchdog = Watchdog(agent_binary, install.location_file, tmp_path, {}, env,
                        stderr_path=stderr_path)
    try:
        try:
            outcome, detail = watchdog.read_startup(timeout=30)
        except ConnectionResetError:
            outcome, detail = "eof", None
        if outcome == "ok":
            watchdog.send(b"c")
            watchdog.wait(timeout=20)
        else:
            # It says why on descriptor 3, or, when the failure came before
            # its configuration and logging were set up, on standard error.
            with open(stderr_path) as f:
                stderr = f.read()
            if outcome == "error":
                assert detail[1], seed
            else:
                assert outcome == "eof" and "*** ERROR: " in stderr, \
                    (seed, outcome, stderr, watchdog.wait(timeout=20), watchdog.log())
            assert watchdog.wait(timeout=20) == 1, seed
            assert_no_crash(stderr)
        assert_no_crash(watchdog.log())
        assert wait_until(lambda: not watchdog.survivors(), 40), seed
        assert wait_until(lambda: not watchdog.instance_dirs(), 10), (seed, watchdog.log())
    finally:
        watchdog.cleanup()
    assert not os.path.exists(watchdog.registry_dir)
