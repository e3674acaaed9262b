"""A crashing core leaves, besides the runtime's own files, its five dumps
in the crash report: thread backtraces, controller states and
configurations, the pool (without secrets) and the mbuf statistics."""
import os
import re
import shutil
import signal

import pytest

from core_launcher import Core, get

CRASH_DIR_LINE = re.compile(r"Crash log files will be dumped to "
                            r"(/var/tmp/corvane-crash-log\.\d+\.[A-Za-z0-9]{6}) ")

DUMPS = {
    "backtrace_qel.log": None,
    "controller_states.log": "####### Controller state (thread 1) #######\n",
    "controller_configs.log": "####### Controller config (thread 1) #######\n",
    "pool.log": "####### Pool state (simple) #######\n",
    "mbufs.log": "nfree_mbuf_blockq  : ",
}


@pytest.fixture
def crashed_core(agent_binary, install, app):
    c = Core(agent_binary)
    c.args = ["--corvane-root", install.location_file, "--python", "/usr/bin/python3",
              "-l", "unix:" + c.socket_path, app]
    crash_dirs = []
    try:
        c.start()
        c.wait_online()
        assert get("unix:" + c.socket_path).startswith(b"HTTP/1.1 200 OK\r\n")
        c.signal(signal.SIGSEGV)
        c.wait(120)
        match = CRASH_DIR_LINE.search(c.log())
        assert match, c.log()
        crash_dirs.append(match.group(1))
        yield c, match.group(1)
    finally:
        c.stop()
        for d in crash_dirs:
            shutil.rmtree(d, ignore_errors=True)


def test_five_dumps_with_their_headers_and_no_api_key(crashed_core):
    core, crash_dir = crashed_core
    files = set(os.listdir(crash_dir))
    assert {"main.log", "backtrace.log"} <= files
    assert set(DUMPS) <= files, files
    for name, header in DUMPS.items():
        with open(os.path.join(crash_dir, name), errors="replace") as f:
            text = f.read()
        assert text, name
        if header is not None:
            assert header in text, (name, text)
    with open(os.path.join(crash_dir, "pool.log"), errors="replace") as f:
        pool = f.read()
    assert "####### Pool state (XML) #######\n" in pool
    assert "<api_key>" not in pool
