"""The exec-helper agent: its arguments, running a program as another user
with that user's ids, groups and environment, and exec failures."""
import grp
import os
import pwd
import signal
import subprocess

import pytest

from user_helpers import TEST_GROUP, TEST_USER, account_entry, needs_root_and_test_user

USAGE = (
    "Usage: CorvaneAgent exec-helper [OPTIONS...] <PROGRAM> [ARGS...]\n"
    "Executes the given program under a specific environment.\n"
    "\n"
    "Options:\n"
    "  --user <USER>   Execute as the given user. The GID will be set to the\n"
    "                  user's primary group. Supplementary groups will also\n"
    "                  be set.\n"
    "  --help          Show this help message.\n"
)


def run_helper(binary, *args, **kwargs):
    return subprocess.run([binary, "exec-helper", *args], capture_output=True, text=True,
                          timeout=30, cwd="/", stdin=subprocess.DEVNULL, **kwargs)


UNRECOGNIZED = "ERROR: unrecognized argument %s. Please type '%s exec-helper --help' for usage.\n"
PROGRAM = "{program}"  # stands for the agent binary's path in the expected texts

ARGUMENT_CASES = [
    # name, arguments, status, stdout, stderr
    ("no argument", [], 1, USAGE, ""),
    ("long help", ["--help"], 0, USAGE, ""),
    ("short help", ["-h"], 0, USAGE, ""),
    ("options without a program", ["--user", "root"], 1, USAGE, "Error parsing arguments.\n"),
    ("user without value", ["--user"], 1, USAGE, "ERROR: extra argument required for --user\n"),
    ("unknown short option", ["-x"], 1, "", UNRECOGNIZED % ("-x", PROGRAM)),
    ("unknown long option", ["--user", "root", "--group", "x", "id"], 1, "",
     UNRECOGNIZED % ("--group", PROGRAM)),
    ("options after the program are its own", ["/bin/echo", "-x", "--user"], 0, "-x --user\n", ""),
    ("missing program", ["cvn-no-such-program", "a", "b"], 1, "",
     "ERROR: unable to execute 'cvn-no-such-program' (with params 'a b'): "
     "No such file or directory (errno=2)\n"),
    ("missing program without arguments", ["/nonexistent/prog"], 1, "",
     "ERROR: unable to execute '/nonexistent/prog': No such file or directory (errno=2)\n"),
]


@pytest.mark.parametrize("name,args,status,stdout,stderr", ARGUMENT_CASES,
                         ids=[c[0] for c in ARGUMENT_CASES])
def test_arguments(agent_binary, name, args, status, stdout, stderr):
    result = run_helper(agent_binary, *args)
    expected_stderr = stderr.replace(PROGRAM, agent_binary)
    assert (result.returncode, result.stdout, result.stderr) == (status, stdout, expected_stderr)


def test_program_runs_with_signals_reset_and_malloc_debugging_removed(agent_binary):
    def ignore_and_block():
        signal.signal(signal.SIGUSR1, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR2])

    env = dict(os.environ, MALLOC_CHECK_="3", MallocScribble="1")
    result = run_helper(agent_binary, "/bin/sh", "-c",
                        "grep -E '^Sig(Ign|Blk)' /proc/self/status; env",
                        preexec_fn=ignore_and_block, env=env)
    assert result.returncode == 0, result.stderr
    masks = dict(line.split(":\t") for line in result.stdout.splitlines()
                 if line.startswith("Sig"))
    for name, signo in [("SigIgn", signal.SIGUSR1), ("SigBlk", signal.SIGUSR2)]:
        assert int(masks[name], 16) & (1 << (signo - 1)) == 0, name
    assert "MALLOC_CHECK_=" not in result.stdout
    assert "MallocScribble=" not in result.stdout


def expected_ids(user):
    groups = sorted(os.getgrouplist(user.pw_name, user.pw_gid))
    return {
        "-u": str(user.pw_uid),
        "-g": str(user.pw_gid),
        "-G": " ".join(str(g) for g in groups),
    }


@needs_root_and_test_user
@pytest.mark.parametrize("flag", ["-u", "-g", "-G"])
def test_user_ids_and_groups(agent_binary, flag):
    user = account_entry()
    assert grp.getgrnam(TEST_GROUP).gr_gid in os.getgrouplist(user.pw_name, user.pw_gid)
    result = run_helper(agent_binary, "--user", TEST_USER, "/usr/bin/id", flag)
    assert result.returncode == 0, result.stderr
    got = result.stdout.strip()
    if flag == "-G":
        got = " ".join(sorted(got.split(), key=int))
    assert got == expected_ids(user)[flag]
    assert result.stderr == ""


@needs_root_and_test_user
def test_user_environment(agent_binary):
    user = account_entry()
    env = dict(os.environ, HOME="/root", USER="root", LOGNAME="root", SHELL="/bin/bash")
    result = run_helper(agent_binary, "--user", TEST_USER, "/usr/bin/env", env=env)
    assert result.returncode == 0, result.stderr
    values = dict(line.split("=", 1) for line in result.stdout.splitlines() if "=" in line)
    assert {k: values[k] for k in ["HOME", "USER", "LOGNAME", "SHELL"]} == {
        "HOME": user.pw_dir, "USER": TEST_USER, "LOGNAME": TEST_USER, "SHELL": user.pw_shell}


@needs_root_and_test_user
def test_nobody_gets_nogroup(agent_binary):
    result = run_helper(agent_binary, "--user", "nobody", "id", "-g")
    assert (result.returncode, result.stdout) == (0, "65534\n")


@needs_root_and_test_user
def test_uid_as_number(agent_binary):
    user = account_entry()
    uid = str(user.pw_uid)
    result = run_helper(agent_binary, "--user", uid, "/usr/bin/id", "-u", "-n")
    assert result.returncode == 0
    assert result.stdout == TEST_USER + "\n"
    assert result.stderr == ("Warning: error looking up system user database entry for user "
                             "'%s': Success (errno=0)\n" % uid)
    ids = run_helper(agent_binary, "--user", uid, "/usr/bin/id", "-g")
    assert ids.stdout == "%d\n" % user.pw_gid


def unused_uid():
    uid = 3999999
    while True:
        try:
            pwd.getpwuid(uid)
            uid += 1
        except KeyError:
            return uid


@needs_root_and_test_user
@pytest.mark.parametrize("user", ["cvn_no_such_user", str(unused_uid())],
                         ids=["name", "number"])
def test_unknown_user(agent_binary, user):
    result = run_helper(agent_binary, "--user", user, "/usr/bin/id")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.endswith(
        "ERROR: Cannot lookup up system user database entry for user '%s': "
        "user does not exist\n" % user)
