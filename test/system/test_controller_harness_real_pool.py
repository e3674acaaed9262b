"""The controller harness program in real-pool mode: a WSGI application
spawned by the real application pool serves a request through it, the
"processes" command lists its process, and SIGTERM ends the harness and
every application process."""
import os
import shutil
import time

from test_controller_harness import Harness, harness_binary, module_request  # noqa: F401
from user_helpers import account_entry, needs_root_and_test_user, shared_temp_dir

HELLO_APP = """\
def application(environ, start_response):
    start_response("200 OK", [("Content-Length", "5")])
    return [b"hello"]
"""


def read_response(sock):
    data = b""
    while b"\r\n\r\n" not in data or not data.endswith(b"hello"):
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


@needs_root_and_test_user
def test_real_pool_serves_and_sigterm_leaves_no_app_process(harness_binary):  # noqa: F811
    parent = shared_temp_dir()
    root = os.path.join(parent, "app")
    os.mkdir(root)
    with open(os.path.join(root, "corvane_wsgi.py"), "w") as f:
        f.write(HELLO_APP)
    user = account_entry()
    for path in (root, os.path.join(root, "corvane_wsgi.py")):
        os.chown(path, user.pw_uid, user.pw_gid)
    harness = Harness(harness_binary, {"pool": {"real": True, "max": 2}})
    pids = []
    try:
        assert harness.ready["status"] == "ready"
        sock = harness.connect()
        sock.sendall(module_request(secure=[("CORVANE_APP_GROUP_NAME", "hello"),
                                            ("CORVANE_APP_ROOT", root),
                                            ("CORVANE_APP_TYPE", "python")]))
        reply = read_response(sock)
        sock.close()
        assert reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply
        assert reply.endswith(b"\r\n\r\nhello")
        # The session is closed once the response has ended.
        for _ in range(100):
            processes = harness.command("processes")
            if processes and processes[0]["processed"] == 1:
                break
            time.sleep(0.02)
        assert len(processes) == 1
        assert processes[0]["processed"] == 1
        pids = [p["pid"] for p in processes]
        with open("/proc/%d/status" % pids[0]) as f:
            assert "Uid:\t%d\t" % user.pw_uid in f.read()
    finally:
        status = harness.terminate()
        shutil.rmtree(parent)
    assert status == 0
    assert pids and not any(os.path.exists("/proc/%d" % pid) for pid in pids)
