"""The temp-dir-toucher agent: its arguments, touch runs, signals, clean-up,
daemonizing, the sleeping user id and entries planted by other users."""
import ctypes
import os
import pwd
import shutil
import signal
import stat
import subprocess
import time

import pytest

from toucher_helpers import Toucher, read_text, terminate, uid_line, wait_until
from user_helpers import TEST_USER, needs_root_and_test_user, shared_temp_dir

OLD_TIME = 946684800  # 2000-01-01
ERR = "*** TempDirToucher error"

USAGE = (
    "Usage: CorvaneAgent temp-dir-toucher <DIRECTORY> [OPTIONS...]\n"
    "Touches everything in a directory every 30 minutes, to prevent /tmp cleaners from removing the directory.\n"
    "\n"
    "Options:\n"
    "  --cleanup           Remove directory on exit\n"
    "  --nginx-pid PID     Optional PID to wait for before cleanup\n"
    "  --daemonize         Daemonize into background\n"
    "  --interval SECONDS  Customize interval\n"
    "  --pid-file PATH     Save PID into the given file\n"
    "  --log-file PATH     Use the given log file\n"
    "  --verbose           Print debugging messages\n"
)


def is_root():
    return os.geteuid() == 0


@pytest.fixture
def workdir():
    """A fresh directory that every user may enter; removed afterwards."""
    path = shared_temp_dir()
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def touched(workdir):
    path = os.path.join(workdir, "touched")
    os.mkdir(path)
    return path


@pytest.fixture
def start(agent_binary, workdir):
    """start(directory, *options, **popen_args): a Toucher logging to a file
    in the work directory; every one started is gone after the test."""
    started = []

    def start_toucher(directory, *args, **popen_args):
        log = os.path.join(workdir, "toucher%d.log" % len(started))
        toucher = Toucher(agent_binary, directory, log, *args, **popen_args)
        started.append(toucher)
        return toucher

    yield start_toucher
    for toucher in started:
        toucher.stop()


def make_old(*paths):
    for path in paths:
        os.utime(path, (OLD_TIME, OLD_TIME), follow_symlinks=False)


def is_fresh(path, since):
    st = os.lstat(path)
    return st.st_mtime >= since and st.st_atime >= since


def run_toucher(binary, *args):
    return subprocess.run([binary, "temp-dir-toucher", *args], capture_output=True, text=True,
                          timeout=30, stdin=subprocess.DEVNULL)


# The directory does not exist: a run that gets past the arguments ends at
# its first pass with status 0.
NO_DIR = "/nonexistent/cvn-toucher-dir"

ARGUMENT_CASES = [
    # name, arguments, status, stdout, stderr
    ("no directory", [], 1, USAGE, ""),
    ("interval last", [NO_DIR, "--interval"], 1, "", ERR + ": --interval requires an argument\n"),
    ("nginx pid last", [NO_DIR, "--cleanup", "--nginx-pid"], 1, "",
     ERR + ": --nginx-pid requires the nginx master process pid as an argument\n"),
    ("unknown argument", [NO_DIR, "--verbose", "--frobnicate"], 1, "",
     ERR + ": unrecognized argument --frobnicate\n"),
    ("directory is not an option", [NO_DIR, "-h"], 1, "", ERR + ": unrecognized argument -h\n"),
    ("pid file last", [NO_DIR, "--pid-file"], 1, "", ERR + ": --pid-file requires an argument\n"),
    ("log file last", [NO_DIR, "--log-file"], 1, "", ERR + ": --log-file requires an argument\n"),
    ("user last", [NO_DIR, "--user"], 1, "", ERR + ": --user requires an argument\n"),
    ("unknown user is reported, parsing goes on", [NO_DIR, "--user", "cvn_no_such_user"], 0, "",
     ERR + "Cannot lookup user information for user cvn_no_such_user, "
     "No such file or directory (errno 2)\n"),
    ("missing directory ends it at once", [NO_DIR, "--verbose"], 0,
     "TempDirToucher started\nDirectory no longer exists, exiting\n", ""),
]


@pytest.mark.parametrize("name,args,status,stdout,stderr", ARGUMENT_CASES,
                         ids=[c[0] for c in ARGUMENT_CASES])
def test_arguments(agent_binary, name, args, status, stdout, stderr):
    result = run_toucher(agent_binary, *args)
    assert (result.returncode, result.stdout, result.stderr) == (status, stdout, stderr)


def test_touches_everything_at_start(start, touched):
    sub = os.path.join(touched, "sub")
    os.mkdir(sub)
    files = [os.path.join(touched, "a"), os.path.join(sub, "b")]
    for path in files:
        open(path, "w").close()
    make_old(*files, sub, touched)
    began = time.time() - 1

    toucher = start(touched)  # the default interval: 30 minutes
    wait_until(lambda: all(is_fresh(p, began) for p in files + [sub, touched]))
    assert terminate(toucher) == 0
    assert toucher.log() == "TempDirToucher started\nTouching directory\n"


def test_touches_again_after_the_interval(start, touched):
    path = os.path.join(touched, "a")
    open(path, "w").close()
    toucher = start(touched, "--interval", "1")
    toucher.wait_until_sleeping()
    make_old(path)
    again = time.time() - 1
    wait_until(lambda: is_fresh(path, again), timeout=5)
    assert toucher.is_running()
    assert terminate(toucher) == 0


def test_sighup_makes_it_ignore_the_next_termination_signal(start, touched, workdir):
    pid_file = os.path.join(workdir, "toucher.pid")
    toucher = start(touched, "--pid-file", pid_file)
    toucher.wait_until_sleeping()
    toucher.signal(signal.SIGHUP)
    time.sleep(0.2)
    toucher.signal(signal.SIGTERM)
    time.sleep(0.5)
    assert toucher.is_running()
    assert os.path.exists(pid_file)

    assert terminate(toucher) == 0
    assert not os.path.exists(pid_file)
    assert os.path.isdir(touched)


def test_directory_removed_from_outside_ends_it(start, touched, workdir):
    pid_file = os.path.join(workdir, "toucher.pid")
    toucher = start(touched, "--interval", "1", "--pid-file", pid_file, "--cleanup")
    toucher.wait_until_sleeping()
    shutil.rmtree(touched)
    assert toucher.wait() == 0
    assert not os.path.exists(pid_file)
    assert toucher.log().endswith("Directory no longer exists, exiting\nCleaning up directory\n")


def test_cleanup_waits_for_the_web_server(start, touched):
    web_server = subprocess.Popen(["/bin/sleep", "60"])
    try:
        toucher = start(touched, "--cleanup", "--nginx-pid", str(web_server.pid))
        toucher.wait_until_sleeping()
        toucher.signal(signal.SIGTERM)
        time.sleep(1.5)
        assert toucher.is_running()
        assert os.path.isdir(touched)
    finally:
        web_server.kill()
        web_server.wait()
    assert toucher.wait() == 0
    assert not os.path.exists(touched)
    assert toucher.log().endswith("Cleaning up directory\n")


def test_without_cleanup_the_directory_stays(start, touched):
    toucher = start(touched)
    toucher.wait_until_sleeping()
    assert terminate(toucher) == 0
    assert os.path.isdir(touched)


PR_SET_CHILD_SUBREAPER = 36


@pytest.fixture
def adopt_daemons():
    """Makes the test process adopt orphaned descendants, so that daemonized
    agents can be waited for. Yields a list for their pids; those still
    there at the end are killed and reaped."""
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    pids = []
    yield pids
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
    libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


def terminate_daemon(pid):
    """Ends an adopted daemon with SIGTERM; returns its exit status."""
    os.kill(pid, signal.SIGTERM)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def test_daemonize(agent_binary, touched, workdir, adopt_daemons):
    pid_file = os.path.join(workdir, "toucher.pid")
    log = os.path.join(workdir, "toucher.log")
    parent = subprocess.run([agent_binary, "temp-dir-toucher", touched, "--daemonize",
                             "--pid-file", pid_file, "--log-file", log, "--verbose"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, timeout=30)
    assert parent.returncode == 0
    text = wait_until(lambda: read_text(pid_file))
    pid = int(text)
    adopt_daemons.append(pid)
    assert text == "%d\n" % pid
    assert stat.S_IMODE(os.stat(pid_file).st_mode) == 0o644
    assert os.getsid(pid) == pid
    assert os.readlink("/proc/%d/cwd" % pid) == "/"
    wait_until(lambda: "Touching directory\n" in read_text(log))
    assert terminate_daemon(pid) == 0
    assert not os.path.exists(pid_file)


def test_relative_paths_survive_daemonizing(agent_binary, touched, workdir, adopt_daemons):
    """The working directory becomes "/" in the background; the directory
    and the pid file given relative to the starting one still mean the same."""
    parent = subprocess.run([agent_binary, "temp-dir-toucher", "touched", "--daemonize",
                             "--pid-file", "toucher.pid", "--cleanup"], cwd=workdir,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, timeout=30)
    assert parent.returncode == 0
    pid_file = os.path.join(workdir, "toucher.pid")
    pid = int(wait_until(lambda: read_text(pid_file)))
    adopt_daemons.append(pid)
    assert terminate_daemon(pid) == 0
    assert not os.path.exists(touched)
    assert not os.path.exists(pid_file)


def test_log_file_receives_the_verbose_lines(start, touched):
    toucher = start(touched)
    toucher.wait_until_sleeping()
    assert terminate(toucher) == 0
    assert toucher.proc.stdout.read() == b""
    assert toucher.log() == "TempDirToucher started\nTouching directory\n"


def test_failed_touch_run_keeps_it_running(start, touched):
    """A touch run that fails (here: an immutable file, which not even root
    may touch, as with entries that vanish during the walk) is reported and
    retried."""
    stuck = os.path.join(touched, "immutable")
    open(stuck, "w").close()
    if subprocess.run(["/usr/bin/chattr", "+i", stuck], stderr=subprocess.DEVNULL).returncode:
        pytest.skip("the file system has no immutable files")
    try:
        shallow = os.path.join(touched, "shallow")
        open(shallow, "w").close()

        toucher = start(touched, "--interval", "1")
        toucher.wait_for_passes(3)
        failure = (ERR + ": shell command 'find %s | xargs touch' failed with exit status 1\n"
                   % touched)
        assert toucher.log().count(failure) >= 2
        make_old(shallow)
        again = time.time() - 1
        wait_until(lambda: is_fresh(shallow, again), timeout=5)
        assert terminate(toucher) == 0
    finally:
        subprocess.run(["/usr/bin/chattr", "-i", stuck])


@pytest.fixture
def outside(workdir):
    """A directory beside the touched one with a file that must stay as it is."""
    path = os.path.join(workdir, "outside")
    os.mkdir(path)
    victim = os.path.join(path, "victim")
    open(victim, "w").close()
    make_old(victim)
    return path


def plant_entries(touched, outside):
    """Entries that a careless toucher would follow, split or create."""
    victim = os.path.join(outside, "victim")
    os.symlink(victim, os.path.join(touched, "link-to-victim"))
    os.symlink(os.path.join(outside, "missing"), os.path.join(touched, "dangling"))
    os.mkfifo(os.path.join(touched, "fifo"))
    # Split at the blank or the line feed, these name the victim and
    # "missing" outside, and "new" and "file" inside.
    for separator in ["\n", " "]:
        top = os.path.join(touched, "evil" + separator)
        os.makedirs(top + outside)
        open(top + victim, "w").close()
        open(top + os.path.join(outside, "missing"), "w").close()
    open(os.path.join(touched, "new file"), "w").close()


def snapshot(root):
    """Every entry below root with its type."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            entries[path] = stat.S_IFMT(os.lstat(path).st_mode)
    return entries


def test_planted_entries_change_nothing_outside(start, touched, outside, workdir):
    plant_entries(touched, outside)
    before_inside = snapshot(touched)
    before_outside = snapshot(outside)
    before_workdir = set(os.listdir(workdir))

    toucher = start(touched, "--interval", "1")
    toucher.wait_for_passes(2)
    toucher.wait_until_sleeping()
    assert terminate(toucher) == 0

    assert "error" not in toucher.log()
    assert snapshot(touched) == before_inside
    assert snapshot(outside) == before_outside
    assert os.stat(os.path.join(outside, "victim")).st_mtime == OLD_TIME
    assert set(os.listdir(workdir)) == before_workdir | {os.path.basename(toucher.log_file)}


def test_link_planted_in_place_of_the_directory_is_not_followed(start, touched, outside):
    """Once the directory is gone, whoever may write its parent can put a link
    to another directory in its place: that one is not the directory."""
    toucher = start(touched, "--interval", "1", "--cleanup")
    toucher.wait_until_sleeping()
    shutil.rmtree(touched)
    os.symlink(outside, touched)
    assert toucher.wait() == 0
    assert os.stat(os.path.join(outside, "victim")).st_mtime == OLD_TIME
    assert os.path.isdir(outside) and not os.path.lexists(touched)
    assert toucher.log().endswith("Directory no longer exists, exiting\nCleaning up directory\n")


@pytest.mark.skipif(not is_root(), reason="needs root to plant another user's file")
@pytest.mark.parametrize("kind", ["symlink", "fifo", "other user's file", "directory"])
def test_pid_file_must_be_a_regular_file_of_our_own(start, touched, outside, workdir, kind):
    victim = os.path.join(outside, "victim")
    pid_file = os.path.join(workdir, "toucher.pid")
    if kind == "symlink":
        os.symlink(victim, pid_file)
    elif kind == "fifo":
        os.mkfifo(pid_file)
    elif kind == "directory":
        os.mkdir(pid_file)
    else:
        with open(pid_file, "w") as f:
            f.write("theirs\n")
        os.chown(pid_file, 65534, 65534)

    toucher = start(touched, "--pid-file", pid_file)
    assert toucher.wait() == 1
    assert toucher.log() == ERR + ": cannot open PID file %s for writing\n" % pid_file
    assert read_text(victim) == "" and os.stat(victim).st_mtime == OLD_TIME
    if kind == "other user's file":
        assert read_text(pid_file) == "theirs\n"


@needs_root_and_test_user
def test_user_is_the_real_uid_while_sleeping(start, touched, workdir):
    user = pwd.getpwnam(TEST_USER)
    pid_file = os.path.join(workdir, "toucher.pid")
    path = os.path.join(touched, "a")
    open(path, "w").close()
    make_old(path)
    began = time.time() - 1

    toucher = start(touched, "--user", TEST_USER, "--pid-file", pid_file, "--interval", "1")
    toucher.wait_until_sleeping()
    wait_until(lambda: uid_line(toucher.pid)[:2] == [user.pw_uid, 0])
    assert is_fresh(path, began)

    killer = subprocess.run(["/bin/kill", "-TERM", str(toucher.pid)], user=TEST_USER,
                            capture_output=True, text=True, timeout=30)
    assert killer.returncode == 0, killer.stderr
    assert toucher.wait() == 0
    assert not os.path.exists(pid_file)
