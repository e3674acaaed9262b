"""Requests that wait for a place in a full pool (max_pool_size 2, more
applications than places) through the real core under the watchdog, with
the pool's self-checks on and off: when a failed spawn or a restart frees a
place, every waiting request is answered (a spawn error page or 200) in a
few seconds, the core does not abort on its own invariants, and the XML
report shows nobody left waiting."""
import os
import shutil
import threading
import xml.etree.ElementTree as ET

import pytest

from core_launcher import app_dir
from loader_helpers import FIXTURES, wait_until
from system_helpers import CoreApi, Front, System

ANSWER_TIMEOUT = 20
FAILING_APP = 'raise RuntimeError("this application fails at import")\n'


@pytest.fixture(params=[True, False], ids=["selfchecks", "no-selfchecks"])
def system(request, agent_binary, install, tmp_path):
    running = System(agent_binary, install, tmp_path,
                     {"max_pool_size": 2, "pool_selfchecks": request.param})
    yield running
    left = running.end()
    assert not left, (left, running.log()[-3000:])


@pytest.fixture
def roots():
    """World-readable copies of the core tests' application, made by
    `make()` (one that fails at import with `failing`), removed afterwards."""
    made = []

    def make(failing=False):
        parent, root = app_dir(os.path.join(FIXTURES, "core_app"))
        made.append(parent)
        if failing:
            with open(os.path.join(root, "corvane_wsgi.py"), "w") as f:
                f.write(FAILING_APP)
        return root

    yield make
    for parent in made:
        shutil.rmtree(parent, ignore_errors=True)


def front(running, name, root):
    return Front(running.address, [
        ("!~", running.password), ("!~CORVANE_APP_GROUP_NAME", name),
        ("!~CORVANE_APP_ROOT", root), ("!~CORVANE_APP_TYPE", "python"),
        ("!~CORVANE_PYTHON", "/usr/bin/python3"), ("!~REMOTE_ADDR", "127.0.0.1"),
        ("!~", "end")])


class Requests:
    """Requests sent from threads, each outcome (status or error) kept by
    its label."""

    def __init__(self):
        self.lock = threading.Lock()
        self.outcomes = {}
        self.threads = []

    def send(self, label, target, path, count=1):
        def run():
            for i in range(count):
                try:
                    outcome = target.request("GET", path, timeout=ANSWER_TIMEOUT).status
                except OSError as e:
                    outcome = repr(e)
                with self.lock:
                    self.outcomes["%s #%d" % (label, i + 1)] = outcome
        thread = threading.Thread(target=run)
        thread.start()
        self.threads.append(thread)

    def wait(self):
        for thread in self.threads:
            thread.join(3 * ANSWER_TIMEOUT)
        assert not any(t.is_alive() for t in self.threads), "requests hang"
        return dict(self.outcomes)


def pool_report(running):
    return ET.fromstring(CoreApi(running.instance_dir).get("/pool.xml"))


def waiters(report):
    """Waiting requests of the pool's own list and of every group."""
    found = {"top level": int(report.findtext("get_wait_list_size"))}
    for entry in report.iter("supergroup"):
        found[entry.findtext("name")] = int(entry.find("group").findtext("get_wait_list_size"))
    return found


def assert_core_kept_running(running, core_pid):
    assert running.core_pid() == core_pid
    log = running.log()
    assert "Assertion failed!" not in log and "crashed" not in log, log[-3000:]


def assert_nobody_waits(running):
    report = pool_report(running)
    assert not any(waiters(report).values()), (waiters(report), ET.tostring(report)[:2000])


def test_failed_spawns_hand_their_places_to_waiting_requests(system, roots):
    running = system
    core_pid = running.core_pid()
    requests = Requests()
    for name in ["fail-a", "fail-b", "fail-c", "fail-d"]:
        requests.send(name, front(running, name, roots(failing=True)), "/", count=3)
    outcomes = requests.wait()
    assert outcomes == {"%s #%d" % (name, i): 500 for name in
                        ["fail-a", "fail-b", "fail-c", "fail-d"] for i in (1, 2, 3)}
    assert_core_kept_running(running, core_pid)
    assert_nobody_waits(running)


def test_a_restart_of_a_full_groups_hands_its_places_to_the_top_level_queue(system, roots):
    running = system
    api = CoreApi(running.instance_dir)
    core_pid = running.core_pid()
    busy = front(running, "busy-a", roots())
    requests = Requests()
    # Two slow requests hold A's two processes: the pool is full.
    requests.send("a1", busy, "/slow?4")
    requests.send("a2", busy, "/slow?4")

    def busy_processes():
        return sum(int(p.findtext("sessions")) for p in pool_report(running).iter("process"))
    assert wait_until(lambda: busy_processes() == 2, ANSWER_TIMEOUT), ET.tostring(
        pool_report(running))
    requests.send("b", front(running, "waiting-b", roots()), "/")
    assert wait_until(lambda: waiters(pool_report(running))["top level"] == 1, 10)

    assert api.post("/pool/restart_app_group.json", {"name": "busy-a"}) == {"restarted": True}
    assert requests.wait() == {"a1 #1": 200, "a2 #1": 200, "b #1": 200}
    assert_core_kept_running(running, core_pid)
    assert_nobody_waits(running)
