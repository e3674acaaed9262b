"""Crash reports of the abort handler, driven through the test agent's
--crash switch."""
import contextlib
import os
import re
import shutil
import signal
import stat
import subprocess
import threading

import pytest

from loader_helpers import wait_until
from test_agent_startup import clean_env

CRASH_DIR_LINE = re.compile(
    r"\] Crash log files will be dumped to (/var/tmp/corvane-crash-log\.\d+\.[A-Za-z0-9]{6}) "
    r"<--- \*\*\*\*\*\*\* LOOK HERE FOR DETAILS!!! \*\*\*\*\*\*\*")


class Crash:
    def __init__(self, returncode, output):
        self.returncode = returncode
        self.output = output
        match = CRASH_DIR_LINE.search(output)
        self.crash_dir = match.group(1) if match else None

    def cleanup(self):
        if self.crash_dir:
            shutil.rmtree(self.crash_dir, ignore_errors=True)


@pytest.fixture
def crash(test_agent_binary, source_root):
    crashes = []

    def run(kind, *args, env_extra=None, timeout=60):
        env = clean_env(CORVANE_RANDOM_SEED="1234", **(env_extra or {}))
        # After the crash the report goes through `tee` to standard output,
        # so both streams are read together.
        proc = subprocess.run(
            [test_agent_binary, "test-agent", "--crash=" + kind,
             "--corvane-root", source_root, *args],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=timeout)
        result = Crash(proc.returncode, proc.stdout.decode(errors="replace"))
        crashes.append(result)
        return result

    yield run
    for result in crashes:
        result.cleanup()


def test_segfault_report(crash):
    result = crash("segv")
    assert result.returncode == -signal.SIGSEGV
    assert re.search(r"\[ pid=\d+, timestamp=\d+ \] Process aborted! signo=SIGSEGV\(11\), "
                     r"reason=SEGV_MAPERR, si_addr=0x0, randomSeed=1234\n", result.output)
    assert result.crash_dir is not None
    mode = os.stat(result.crash_dir).st_mode
    assert stat.S_IMODE(mode) == 0o700
    files = set(os.listdir(result.crash_dir))
    assert {"main.log", "backtrace.log", "ulimits.log", "fds.log"} <= files
    assert "Halvern Corvane(R) version: 6.1.0" in result.output
    assert "Backtrace with " in result.output
    assert "LOOK HERE FOR CRASH DETAILS" in result.output
    with open(os.path.join(result.crash_dir, "backtrace.log")) as f:
        assert "Process " in f.read()
    with open(os.path.join(result.crash_dir, "main.log")) as f:
        assert "Process aborted! signo=SIGSEGV(11)" in f.read()


def test_failed_assertion_appears_in_the_report(crash):
    result = crash("assert")
    assert result.returncode == -signal.SIGABRT
    assert re.search(r"Assertion failed! \S*TestAgentMain\.cpp:\d+: .*crash.*: "
                     r"kind == \"something else\"\n", result.output)
    assert re.search(r"\] Last assertion failure: \(kind == \"something else\"\), "
                     r"function .*crash.*, file \S*TestAgentMain\.cpp, line \d+\.\n",
                     result.output)
    assert "signo=SIGABRT(6), reason=SI_TKILL, signal sent by PID " in result.output


def test_abort_handler_can_be_disabled(crash):
    result = crash("segv", env_extra={"CORVANE_ABORT_HANDLER": "false"})
    assert result.returncode == -signal.SIGSEGV
    assert "Process aborted!" not in result.output


def test_crashed_process_reaped_at_once_is_not_reported_as_unresumable(
        test_agent_binary, source_root):
    # A supervisor reaps the crashed process as soon as it has died; the
    # resumer must take its disappearance as the success it is.
    args = ["--crash=segv", "--corvane-root", source_root]
    with running_agent(test_agent_binary, args, clean_env()) as (proc, crashes):
        reaper = threading.Thread(target=proc.wait)
        reaper.start()
        output = proc.stdout.read()
        reaper.join(timeout=60)
        crash = Crash(proc.returncode, output.decode(errors="replace"))
        crashes.append(crash)
        assert crash.returncode == -signal.SIGSEGV
        assert crash.output.endswith("] Triggering original signal handler\n")


def test_crash_after_shutdown_takes_the_default_action(test_agent_binary, source_root):
    proc = subprocess.run(
        [test_agent_binary, "test-agent", "--crash-after-shutdown", "abort",
         "--corvane-root", source_root],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=clean_env(), timeout=60)
    assert proc.returncode == -signal.SIGABRT
    assert b"Process aborted!" not in proc.stdout


def test_force_terminate_on_abort(crash):
    result = crash("abort", env_extra={"CORVANE_FORCE_TERMINATE_ON_ABORT": "true"})
    assert result.returncode == -signal.SIGKILL
    assert "] Force terminating original process" in result.output


def test_hanging_dumper_is_killed(crash):
    result = crash("segv", "--hanging-dumper", "true")
    assert result.returncode == -signal.SIGSEGV
    assert "] Dumping hanging state...\n" in result.output
    assert "Could not run child process: it did not exit in time\n" in result.output
    assert "Open files and file descriptors:" in result.output


def test_hanging_lsof_is_killed(crash, tmp_path):
    # lsof closes the descriptors it inherits before it runs, so only the
    # wait for its process can enforce the time limit.
    lsof = tmp_path / "lsof"
    lsof.write_text("#!/bin/sh\nexec sleep 20\n")
    lsof.chmod(0o755)
    path = "%s:%s" % (tmp_path, os.environ.get("PATH", "/usr/bin:/bin"))
    result = crash("segv", env_extra={"PATH": path})
    assert result.returncode == -signal.SIGSEGV
    fds = result.output.split("] Open files and file descriptors:\n", 1)[1]
    assert fds.startswith("Dumping to %s/fds.log\n"
                          "Could not run child process: it did not exit in time\n"
                          "Falling back to another mechanism for dumping file descriptors.\n"
                          % result.crash_dir)


def test_installation_path_reaches_the_shell_intact(crash, source_root, tmp_path):
    root = tmp_path / "it's a $(false) \"root\""
    (root / "src").mkdir(parents=True)
    (root / "src" / "helper-scripts").symlink_to(
        os.path.join(source_root, "src", "helper-scripts"))
    result = crash("segv", "--corvane-root", str(root))
    assert result.returncode == -signal.SIGSEGV
    assert "Backtrace with " in result.output
    assert "ERROR: cannot execute" not in result.output


@contextlib.contextmanager
def running_agent(binary, args, env, **popen_args):
    """A test agent whose crash directory, if any, is removed afterwards.
    Yields (process, crashes): append the Crash of the run to crashes."""
    proc = subprocess.Popen([binary, "test-agent", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=env, **popen_args)
    crashes = []
    try:
        yield proc, crashes
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for crash in crashes:
            crash.cleanup()


def read_until(proc, marker):
    output = b""
    while marker not in output:
        line = proc.stdout.readline()
        assert line, output
        output += line
    return output


def finish_crash(proc, output, crashes):
    output += proc.stdout.read()
    proc.wait(timeout=60)
    crash = Crash(proc.returncode, output.decode(errors="replace"))
    crashes.append(crash)
    return crash


def process_state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def test_stop_on_abort_waits_for_sigcont(test_agent_binary, source_root):
    env = clean_env(CORVANE_STOP_ON_ABORT="true")
    args = ["--crash=segv", "--corvane-root", source_root]
    with running_agent(test_agent_binary, args, env) as (proc, crashes):
        output = read_until(proc, b"so process stopped")
        # The message is written just before the process stops itself.
        assert wait_until(lambda: process_state(proc.pid) in ("T", "t"), 10)
        os.kill(proc.pid, signal.SIGCONT)
        crash = finish_crash(proc, output, crashes)
        assert crash.returncode == -signal.SIGSEGV
        assert "LOOK HERE FOR CRASH DETAILS" in crash.output


def test_signal_sent_by_another_process(test_agent_binary, source_root):
    args = ["--wait-for-stdin", "true", "--corvane-root", source_root]
    with running_agent(test_agent_binary, args, clean_env(),
                       stdin=subprocess.PIPE) as (proc, crashes):
        output = read_until(proc, b'"random_seed"')
        os.kill(proc.pid, signal.SIGABRT)
        crash = finish_crash(proc, output, crashes)
        assert crash.returncode == -signal.SIGABRT
        assert ("signo=SIGABRT(6), reason=SI_USER, signal sent by PID %d with UID %d, si_addr=0x"
                % (os.getpid(), os.getuid())) in crash.output


def test_second_signal_while_handling_a_crash(test_agent_binary, source_root):
    env = clean_env(CORVANE_STOP_ON_ABORT="true")
    args = ["--crash=segv", "--corvane-root", source_root]
    with running_agent(test_agent_binary, args, env) as (proc, crashes):
        output = read_until(proc, b"so process stopped")
        # Delivered once the stopped handler continues: a second entry.
        os.kill(proc.pid, signal.SIGABRT)
        os.kill(proc.pid, signal.SIGCONT)
        crash = finish_crash(proc, output, crashes)
        assert crash.returncode == -signal.SIGABRT
        assert re.search(r"\[ origpid=%d, pid=%d, timestamp=\d+ \] Abort handler crashed! "
                         r"signo=SIGABRT\(6\), reason=SI_USER" % (proc.pid, proc.pid),
                         crash.output)
