"""The watchdog's start-up report, its ends and its core restarts through the
real binary, started by the web-server-module stand-in. The installation
given to the watchdog names a scripted core (fixtures/scripted_core) as its
"CorvaneAgent" support binary, so that each test can see what the core was
given and make it slow to stop or fail as it needs; everything else is the
real watchdog. The same ends and restarts with the real core are in
test_watchdog_real_core.py."""
import json
import os
import signal
import stat

import pytest

from webserver_standin import instance_is_locked, read_text, wait_until

CLEANING_UP = "CorvaneWatchdog (cleaning up...)"


class Started:
    def __init__(self, watchdog, core_log):
        self.watchdog = watchdog
        self.core_log = core_log

    def cores(self):
        try:
            with open(self.core_log) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []


@pytest.fixture
def start(start_watchdog, scripted_install, tmp_path):
    def run(config=None, env=None, work_dir=None):
        core_log = str((work_dir or tmp_path) / "cores.log")
        full_env = {"SCRIPTED_CORE_LOG": core_log}
        full_env.update(env or {})
        return Started(start_watchdog(scripted_install, config, full_env, work_dir), core_log)

    return run


def started_ok(s):
    outcome, report = s.watchdog.read_startup()
    assert outcome == "ok", (report, s.watchdog.log())
    return report


def cmdlines(pids):
    result = []
    for pid in pids:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                result.append(f.read().replace(b"\0", b" ").decode().strip())
        except OSError:
            pass
    return result


def test_startup_report_lock_and_core(start, tmp_path):
    report_file = str(tmp_path / "report.json")
    s = start({"startup_report_file": report_file,
               "controller_addresses": ["tcp://127.0.0.1:3000"]})
    report = started_ok(s)
    instance = report["instance_dir"]
    assert os.path.dirname(instance) == s.watchdog.registry_dir
    assert report["core_address"] == "unix:%s/agents.s/core" % instance
    assert len(report["core_password"]) == 24

    # The file is written after the feedback messages.
    assert wait_until(lambda: "All Halvern Corvane(R) agents started!" in s.watchdog.log(), 5)
    text = read_text(report_file)
    assert json.loads(text) == report
    assert text.endswith("}\n")
    assert stat.S_IMODE(os.stat(report_file).st_mode) == 0o600

    assert os.path.exists(os.path.join(instance, "creation_finalized"))
    assert instance_is_locked(instance)

    core = s.cores()[0]
    assert core["argv"][1:] == ["core", " " * 48]
    assert core["feedback_fd"] == "true"
    assert core["config"]["controller_secure_headers_password"] == report["core_password"]
    core_pid = int(read_text(os.path.join(instance, "core.pid")))
    assert core_pid == core["pid"]
    assert os.getpgid(core_pid) == core_pid
    assert read_text(os.path.join(instance, "watchdog.pid")) == str(s.watchdog.proc.pid)

    config = core["config"]
    assert config["instance_dir"] == instance
    assert config["pid_file"] == os.path.join(instance, "core.pid")
    assert config["controller_addresses"] == [report["core_address"], "tcp://127.0.0.1:3000"]
    assert config["api_server_addresses"] == ["unix:%s/agents.s/core_api" % instance]
    accounts = [(a["level"], a["username"], a["password_file"])
                for a in config["api_server_authorizations"]]
    assert accounts == [("readonly", "ro_admin", instance + "/read_only_admin_password.txt"),
                        ("full", "admin", instance + "/full_admin_password.txt")]
    assert len(config["watchdog_fd_passing_password"]) == 24
    for name in ["read_only_admin_password.txt", "full_admin_password.txt"]:
        path = os.path.join(instance, name)
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        assert len(read_text(path)) == 24


def test_c_ends_gracefully_through_a_cleanup_process(start, sleeper, tmp_path):
    proc, pid_file = sleeper
    watchdog_pid_file = str(tmp_path / "watchdog.pid")
    s = start({"pidfiles_to_delete_on_exit": [pid_file], "watchdog_pid_file": watchdog_pid_file},
              env={"SCRIPTED_CORE_TERM_DELAY": "1"})
    report = started_ok(s)
    core_pid = s.cores()[0]["pid"]
    s.watchdog.send(b"c")
    assert s.watchdog.wait(timeout=5) == 0
    # The core takes a second to exit; the clean-up process waits for it.
    others = [p for p in s.watchdog.survivors() if p != core_pid]
    assert cmdlines(others) == [CLEANING_UP]
    assert os.path.exists(report["instance_dir"])
    assert wait_until(lambda: not os.path.exists(report["instance_dir"]), 30)
    assert proc.wait(timeout=5) == -signal.SIGTERM
    assert not os.path.exists(watchdog_pid_file)
    assert wait_until(lambda: not s.watchdog.survivors(), 5)
    log = s.watchdog.log()
    assert "Web server exited gracefully; gracefully shutting down all agents..." in log
    assert "All Halvern Corvane(R) agent processes have exited." in log


@pytest.mark.parametrize("end", ["eof", "other byte"])
def test_eof_or_another_byte_forces_the_end(start, end):
    s = start()
    report = started_ok(s)
    if end == "eof":
        s.watchdog.close_channel()
    else:
        s.watchdog.send(b"x")
    assert s.watchdog.wait(timeout=10) == 1
    assert not os.path.exists(report["instance_dir"])
    assert wait_until(lambda: not s.watchdog.survivors(), 10)
    assert "forcing shutdown of all agents" in s.watchdog.log()


def catches_sigterm(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("SigCgt:"):
                return bool(int(line.split()[1], 16) & (1 << (signal.SIGTERM - 1)))
    return False


def test_sigterm_while_waiting_ends_gracefully(start):
    s = start()
    report = started_ok(s)
    # Until it waits, SIGTERM has the inherited disposition.
    assert wait_until(lambda: catches_sigterm(s.watchdog.proc.pid), 5)
    os.kill(s.watchdog.proc.pid, signal.SIGTERM)
    assert s.watchdog.wait(timeout=10) == 0
    assert wait_until(lambda: not os.path.exists(report["instance_dir"]), 30)
    assert wait_until(lambda: not s.watchdog.survivors(), 5)


def test_watchdog_started_right_after_a_graceful_end_keeps_its_pid_file(start, tmp_path):
    pid_file = str(tmp_path / "watchdog.pid")
    first_dir, second_dir = tmp_path / "first", tmp_path / "second"
    first_dir.mkdir()
    second_dir.mkdir()
    first = start({"watchdog_pid_file": pid_file}, work_dir=first_dir)
    started_ok(first)
    first.watchdog.send(b"c")
    assert first.watchdog.wait(timeout=5) == 0
    second = start({"watchdog_pid_file": pid_file}, work_dir=second_dir)
    started_ok(second)
    assert wait_until(lambda: not first.watchdog.survivors(), 30)
    assert read_text(pid_file) == str(second.watchdog.proc.pid)


def test_shutdown_hooks_run_without_the_secret_keys(start, tmp_path):
    hook = tmp_path / "hook.sh"
    hook.write_text("#!/bin/sh\nenv >> %s/hook-$CORVANE_HOOK_NAME.env\n" % tmp_path)
    hook.chmod(0o755)
    s = start({"hook_before_watchdog_shutdown": str(hook),
               "hook_after_watchdog_shutdown": str(hook)})
    report = started_ok(s)
    s.watchdog.send(b"c")
    assert s.watchdog.wait(timeout=5) == 0
    for name in ["before_watchdog_shutdown", "after_watchdog_shutdown"]:
        env = read_text(str(tmp_path / ("hook-%s.env" % name)))
        assert "CORVANE_HOOK_NAME=%s\n" % name in env
        assert "CORVANE_INSTANCE_REGISTRY_DIR=%s\n" % s.watchdog.registry_dir in env
        assert report["core_password"] not in env
    assert wait_until(lambda: not os.path.exists(report["instance_dir"]), 30)


def test_failed_restart_forces_the_end(start):
    s = start(env={"SCRIPTED_CORE_MODE": "once"})
    report = started_ok(s)
    core_pid = s.cores()[0]["pid"]
    os.kill(core_pid, signal.SIGKILL)
    assert s.watchdog.wait(timeout=15) == 1
    assert ("Error in Corvane core watcher:\n  Unable to start the Corvane core: it seems to have"
            " crashed during startup for an unknown reason, with exit code 1\n") in s.watchdog.log()
    assert not os.path.exists(report["instance_dir"])
    assert wait_until(lambda: not s.watchdog.survivors(), 5)


def test_failing_hook_after_startup_ends_with_1(start):
    s = start({"hook_after_watchdog_initialization": "/bin/false"})
    report = started_ok(s)
    assert s.watchdog.wait(timeout=10) == 1
    assert "ERROR: Hook script after_watchdog_initialization failed" in s.watchdog.log()
    assert not os.path.exists(report["instance_dir"])
    # Not signalled: the core ends itself when the watchdog's channel closes.
    assert wait_until(lambda: not s.watchdog.survivors(), 5)
