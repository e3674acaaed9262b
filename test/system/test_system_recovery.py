"""Crash recovery of the whole system under a bounded load: an application
process killed with SIGKILL is replaced by the pool, and a core killed with
SIGKILL is restarted by the watchdog at the same address with the same
password, while clients (the stand-in retries refused connects, bounded, as
a module would) and nginx go on being served. Nothing outside the killed
process's in-flight requests is lost, and no answer is ever wrong."""
import os
import signal
import time

import pytest

from loader_helpers import process_alive, process_uid, wait_until
from system_helpers import CoreApi, Front, Load, app_type, leftover_spawn_dirs, system_behind_nginx

KINDS = ["wsgi", "rack-smart"]


@pytest.fixture
def system(agent_binary, install, tmp_path):
    with system_behind_nginx(agent_binary, install, tmp_path, KINDS) as running:
        yield running


def standin(running, apps, name):
    return Front(running.address, apps.secure_headers(name, running.password))


def greeting_requests(running, apps):
    return [(standin(running, apps, name), "/", app_type(name).greeting) for name in KINDS]


def descendants(pid):
    """Live descendants of `pid`, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z":
            children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def app_sockets(running):
    return set(os.listdir(os.path.join(running.instance_dir, "apps.s")))


def assert_nothing_lost(outcomes, in_flight):
    wrong = [o for o in outcomes if o[0] == "wrong" or o[0] == "timeout"]
    assert not wrong, wrong
    failed = [o for o in outcomes if o[0] != "ok"]
    # Only requests in flight on the killed process may fail, and cleanly.
    assert len(failed) <= in_flight, failed


def test_killed_app_process_is_replaced_under_load(system):
    running, apps, nginx = system
    api = CoreApi(running.instance_dir)
    python = standin(running, apps, "wsgi")
    assert python.request("GET", "/").status == 200
    [(old, addresses)] = api.processes("system-wsgi").items()
    old_sockets = {os.path.basename(a) for a in addresses}
    assert old_sockets and old_sockets <= app_sockets(running)
    # The load runs until stopped, so that it goes on past the kill however
    # fast the machine serves it.
    load = Load(greeting_requests(running, apps), clients=4, count=100000).start()
    try:
        assert wait_until(lambda: len(load.kinds()) >= 20, 20)
        killed_at = time.monotonic()
        os.kill(old, signal.SIGKILL)
        assert wait_until(lambda: load.ended_after(killed_at) >= 20, 30), load.kinds()[-20:]
    finally:
        outcomes = load.stop()
    assert_nothing_lost(outcomes, in_flight=4)
    assert python.request("GET", "/").body == b"hello from wsgi\n"
    # The pool replaced the process: it lists a new pid and not the old one
    # (it may have grown under the load).
    assert wait_until(lambda: old not in api.processes("system-wsgi"), 10)
    new = api.processes("system-wsgi")
    assert new
    assert os.geteuid() != 0 or all(process_uid(pid) != 0 for pid in new)
    # The killed process's socket left apps.s; the new ones are there.
    assert wait_until(lambda: not (old_sockets & app_sockets(running)), 10)
    assert {os.path.basename(a) for a in sum(new.values(), [])} <= app_sockets(running)
    via_nginx = Front(nginx.address("wsgi")).request("GET", "/")
    assert via_nginx.body == b"hello from wsgi\n"


def test_killed_core_is_restarted_and_serves_at_the_same_address(system):
    running, apps, nginx = system
    for name in KINDS:
        assert standin(running, apps, name).request("GET", "/").status == 200
    old_core = running.core_pid()
    old_apps = descendants(old_core)
    assert len(old_apps) >= 3, "two applications and a preloader expected"
    # The load runs until stopped: it goes on past the kill and the restart
    # however fast the machine serves it.
    load = Load(greeting_requests(running, apps), clients=4, count=100000).start()
    try:
        assert wait_until(lambda: len(load.kinds()) >= 20, 20)
        os.kill(old_core, signal.SIGKILL)
        kill_time = time.time()
        message = "Corvane core (pid=%d) crashed with signal SIGKILL, restarting it..." % old_core
        assert wait_until(lambda: message in running.log(), 20), running.log()
        killed_at = time.monotonic()
        assert wait_until(lambda: load.ended_after(killed_at, "ok") >= 20, 30), \
            load.kinds()[-20:]
    finally:
        outcomes = load.stop()
    # Requests sent to the dying core may fail, cleanly; once the new core
    # has served one, nothing begun after that fails. (A client that
    # connected to the dying core can meet its end later, when it writes.)
    wrong = [o for o in outcomes if o[0] in ("wrong", "timeout")]
    assert not wrong, wrong
    served_again = min(o[-1] for o in outcomes if o[0] == "ok" and o[-1] > killed_at)
    late = [o for o in outcomes if o[0] != "ok" and o[-2] > served_again]
    assert not late, late
    assert wait_until(lambda: _new_core(running, old_core), 20)
    # The watchdog removed the work directories of the spawns in flight.
    assert wait_until(lambda: not prepared_before(apps, kill_time), 10), \
        prepared_before(apps, kill_time)
    # The same address and password: the stand-in's report still holds.
    for name in KINDS:
        response = standin(running, apps, name).request("GET", "/")
        assert response.body == app_type(name).greeting
    # The new core's API answers at the same address and lists only new
    # processes.
    new_pids = CoreApi(running.instance_dir).processes("system-wsgi")
    assert new_pids and not set(new_pids) & set(old_apps), (new_pids, old_apps)
    # nginx reaches the new core without a reload.
    via_nginx = Front(nginx.address("rack-smart"))
    assert wait_until(lambda: via_nginx.request("GET", "/").status == 200, 10)
    assert via_nginx.request("GET", "/").body == b"hello from rack\n"
    # The old core's applications and preloader end: their stdin closed.
    assert wait_until(lambda: not [p for p in old_apps if process_alive(p)], 10), \
        [p for p in old_apps if process_alive(p)]


def prepared_before(apps, moment):
    """Spawn work directories of `apps` whose arguments were written before
    `moment` (a core killed then had them in flight)."""
    found = set()
    for name in leftover_spawn_dirs(apps):
        try:
            if os.stat(os.path.join("/tmp", name, "args.json")).st_mtime <= moment:
                found.add(name)
        except OSError:
            pass
    return found


def _new_core(running, old):
    try:
        return running.core_pid() != old
    except (OSError, ValueError):
        return False


