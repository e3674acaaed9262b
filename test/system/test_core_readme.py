"""The README's demo as a new user runs it: scripts/run.sh as root in a
session of its own, curl against port 3000, Ctrl-C (SIGINT to the script's
group, which the script hands on to the core), and nothing left afterwards. Runs alone (port 3000; see test/CMakeLists.txt)."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile

import pytest

from agent_helpers import clean_env
from core_launcher import session_pids
from loader_helpers import process_uid, wait_until

SAMPLE_BODY = "Hello from the CorvaneAgent sample app\n"
NOBODY_UID = 65534


def port_3000_open():
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", 3000)) == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="the README demo runs as root")
def test_readme_demo(source_root):
    assert not port_3000_open(), "port 3000 is taken; the demo needs it"
    with tempfile.TemporaryFile() as out:
        proc = subprocess.Popen([os.path.join(source_root, "scripts", "run.sh")],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                env=clean_env(), cwd=source_root, start_new_session=True)

        def output():
            out.seek(0)
            return out.read().decode(errors="replace")
        try:
            assert wait_until(lambda: " * http://127.0.0.1:3000/" in output()
                              or proc.poll() is not None, 600), output()
            assert proc.poll() is None, output()
            curl = subprocess.run(["curl", "-sS", "-i", "http://127.0.0.1:3000/"],
                                  capture_output=True, timeout=60)
            assert curl.returncode == 0, curl.stderr
            head, body = curl.stdout.decode().split("\r\n\r\n", 1)
            assert head.startswith("HTTP/1.1 200 OK\r\n")
            assert "\r\nX-Powered-By: Halvern Corvane(R) 6.1.0\r\n" in head + "\r\n"
            assert body == SAMPLE_BODY

            # The script runs the core in a session of its own.
            core = int(re.search(r"Corvane core online, PID (\d+)", output()).group(1))
            apps = [pid for pid in session_pids(core)
                    if pid != core and process_uid(pid) == NOBODY_UID]
            assert apps, "no application process runs as nobody"

            os.killpg(proc.pid, signal.SIGINT)
            assert proc.wait(timeout=60) == 0, output()
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            log = output()
            online = re.search(r"Corvane core online, PID (\d+)", log)
            for pid in session_pids(int(online.group(1))) if online else []:
                os.kill(pid, signal.SIGKILL)
            served = re.search(r"Serving app      : (\S+)", log)
            stage = served and os.path.dirname(served.group(1))
            if proc.returncode != 0 and stage and stage.startswith(tempfile.gettempdir()):
                # The script was killed before it could remove its stage.
                shutil.rmtree(stage, ignore_errors=True)
    assert ("Signal received. Gracefully shutting down... (send signal 2 more time(s) to"
            " force shutdown)") in log
    assert "Corvane core shutdown finished" in log
    assert wait_until(lambda: not session_pids(proc.pid) and not session_pids(core), 10)
    assert not os.path.exists(stage)
    assert not port_3000_open()
