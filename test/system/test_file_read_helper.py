"""The file-read-helper agent: its arguments, its refusal to run as root,
and reading files, limits and FIFOs as the test user through exec-helper."""
import os
import shutil
import subprocess

import pytest

from user_helpers import (TEST_USER, needs_root_and_test_user, reachable_by_test_user,
                          shared_temp_dir)

USAGE = (
    "Usage: CorvaneAgent file-read-helper [OPTIONS...] <PATH>\n"
    "Reads the given file with O_NONBLOCK.\n"
    "\n"
    "Options:\n"
    "  --limit <SIZE>  Limit the number of bytes read (default: unlimited).\n"
    "  --help          Show this help message.\n"
)
NO_PATH = ("ERROR: no file path given. Please type '{program} file-read-helper --help' "
           "for usage.\n")
ROOT_REFUSAL = ("ERROR: file-read-helper cannot be run with root privileges. "
                "Please use in combination with exec-helper.\n")


def run_direct(binary, *args):
    return subprocess.run([binary, "file-read-helper", *args], capture_output=True,
                          timeout=30, stdin=subprocess.DEVNULL)


ARGUMENT_CASES = [
    # name, arguments, status, stdout, stderr
    ("no argument", [], 1, USAGE, ""),
    ("long help", ["--help"], 0, USAGE, ""),
    ("short help", ["-h"], 0, USAGE, ""),
    ("limit without value", ["--limit"], 1, USAGE, "ERROR: extra argument required for --limit\n"),
    ("unknown option", ["-x", "/etc/hostname"], 1, "",
     "ERROR: unrecognized argument -x. Please type '{program} file-read-helper --help' "
     "for usage.\n"),
    ("options without a path", ["--limit", "5"], 1, "", NO_PATH),
    ("argument after the path", ["/etc/hostname", "extra"], 1, "", NO_PATH),
    ("option after the path", ["/etc/hostname", "--limit", "5"], 1, "", NO_PATH),
]


@pytest.mark.parametrize("name,args,status,stdout,stderr", ARGUMENT_CASES,
                         ids=[c[0] for c in ARGUMENT_CASES])
def test_arguments(agent_binary, name, args, status, stdout, stderr):
    result = run_direct(agent_binary, *args)
    assert result.returncode == status
    assert result.stdout.decode() == stdout
    assert result.stderr.decode() == stderr.replace("{program}", agent_binary)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root")
@pytest.mark.parametrize("path", ["/etc/hostname", "/nonexistent"])
def test_refuses_to_run_as_root(agent_binary, path):
    result = run_direct(agent_binary, path)
    assert (result.returncode, result.stdout, result.stderr.decode()) == (1, b"", ROOT_REFUSAL)


@pytest.fixture(scope="module")
def shared_dir():
    path = shared_temp_dir()
    yield path
    shutil.rmtree(path)


@pytest.fixture(scope="module")
def user_binary(agent_binary, shared_dir):
    return reachable_by_test_user(agent_binary, shared_dir)


@pytest.fixture(scope="module")
def big_file(shared_dir):
    """100 KiB of bytes of every value, readable by everybody."""
    path = os.path.join(shared_dir, "big")
    data = bytes(range(256)) * 400
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o644)
    return path, data


def read_as_user(binary, *args):
    return subprocess.run([binary, "exec-helper", "--user", TEST_USER, binary,
                           "file-read-helper", *args], capture_output=True, timeout=10,
                          cwd="/", stdin=subprocess.DEVNULL)


LIMIT_CASES = [
    # limit argument (None: no --limit), bytes expected
    (None, 102400),
    ("10", 10),
    ("0", 0),
    ("20000", 20000),  # more than one read
    ("200000", 102400),
    ("junk", 0),  # read as a number: 0
]


@needs_root_and_test_user
@pytest.mark.parametrize("limit,size", LIMIT_CASES, ids=[str(c[0]) for c in LIMIT_CASES])
def test_reads_up_to_the_limit(user_binary, big_file, limit, size):
    path, data = big_file
    args = [path] if limit is None else ["--limit", limit, path]
    result = read_as_user(user_binary, *args)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == data[:size]


@needs_root_and_test_user
def test_fifo_without_writer_is_at_end_at_once(user_binary, shared_dir):
    fifo = os.path.join(shared_dir, "fifo")
    os.mkfifo(fifo, 0o644)
    try:
        result = read_as_user(user_binary, fifo)
    finally:
        os.unlink(fifo)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")


@needs_root_and_test_user
def test_unreadable_file(user_binary, shared_dir):
    path = os.path.join(shared_dir, "secret")
    with open(path, "w") as f:
        f.write("root only\n")
    os.chmod(path, 0o600)
    result = read_as_user(user_binary, path)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode() == (
        "Error opening %s for reading: Permission denied (errno=13)\n" % path)


@needs_root_and_test_user
def test_missing_file(user_binary, shared_dir):
    path = os.path.join(shared_dir, "missing")
    result = read_as_user(user_binary, path)
    assert result.returncode == 1
    assert result.stderr.decode() == (
        "Error opening %s for reading: No such file or directory (errno=2)\n" % path)


@needs_root_and_test_user
def test_directory_is_a_read_error(user_binary, shared_dir):
    result = read_as_user(user_binary, shared_dir)
    assert result.returncode == 1
    assert result.stderr.decode() == (
        "Error reading from %s: Is a directory (errno=21)\n" % shared_dir)
