"""The request controller harness program: controllers behind the accept
load balancer, started from a JSON file, serving requests as the web-server
module sends them, answering commands, and stopping cleanly on SIGTERM."""
import json
import os
import signal
import socket
import subprocess
import tempfile

import pytest

from conftest import SOURCE_ROOT

BENCHMARK_KEEP_ALIVE = (b"HTTP/1.1 200 OK\r\nStatus: 200 OK\r\n"
                        b"Date: Wed, 15 Nov 1995 06:25:24 GMT\r\n"
                        b"Content-Type: text/plain\r\nContent-Length: 3\r\n"
                        b"Connection: keep-alive\r\n\r\nok\n")


def module_request(password="secret", secure=None, headers=None):
    """A request head as the web-server module sends it: the password, the
    secure block and the closing "!~"."""
    lines = ["GET / HTTP/1.1"]
    lines += ["%s: %s" % h for h in (headers or [])]
    lines.append("!~: " + password)
    lines += ["!~%s: %s" % h for h in (secure or [])]
    lines.append("!~: ")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return data


@pytest.fixture
def harness_binary():
    build_root = os.environ.get("CORVANE_BUILD_ROOT") or os.path.join(SOURCE_ROOT, "build")
    path = os.path.join(build_root, "bin", "CorvaneControllerHarness")
    if not os.access(path, os.X_OK):
        pytest.fail("CorvaneControllerHarness not found at %s; build first" % path)
    return path


class Harness:
    def __init__(self, binary, config):
        self.dir = tempfile.TemporaryDirectory()
        path = os.path.join(self.dir.name, "config.json")
        with open(path, "w") as f:
            json.dump(config, f)
        self.proc = subprocess.Popen([binary, path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        self.ready = json.loads(line) if line else None

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(10)
        sock.connect(self.ready["socket"])
        return sock

    def terminate(self):
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=30)
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.dir.cleanup()
        return status


def test_after_accept_benchmark_then_next_request_then_sigterm(harness_binary):
    harness = Harness(harness_binary, {"threads": 2,
                                       "controller": {"benchmark_mode": "after_accept"}})
    try:
        assert harness.ready["status"] == "ready"
        sock = harness.connect()
        for _ in range(2):
            sock.sendall(module_request(secure=[("CORVANE_APP_GROUP_NAME", "a")]))
            assert read_exactly(sock, 144) == BENCHMARK_KEEP_ALIVE
        sock.close()
        state = harness.command("state")
        # One state per controller thread; the two requests went to one.
        assert len(state) == 2
        assert harness.command("options") == []
    finally:
        status = harness.terminate()
    assert status == 0
    assert not os.path.exists(harness.ready["socket"])


def test_wrong_password_gets_400_and_checkouts_are_recorded(harness_binary):
    harness = Harness(harness_binary, {"pool": {"answer": "queue_full"}})
    try:
        sock = harness.connect()
        sock.sendall(module_request(password="wrong"))
        reply = sock.recv(4096)
        assert reply.split(b"\r\n")[0].endswith(b" 400 Bad Request"), reply
        sock.close()
        sock = harness.connect()
        sock.sendall(module_request(secure=[("CORVANE_APP_GROUP_NAME", "q"),
                                            ("CORVANE_APP_ROOT", "/srv/q"),
                                            ("CORVANE_APP_TYPE", "python")]))
        assert sock.recv(4096).startswith(b"HTTP/1.1 503 ")
        sock.close()
        assert harness.command("options") == ["/srv/q"]
    finally:
        assert harness.terminate() == 0


def test_multi_app_without_password_does_not_start(harness_binary):
    harness = Harness(harness_binary, {"secure_mode_password": ""})
    assert harness.ready is None
    assert harness.proc.wait(timeout=30) == 1
    assert "secure_mode_password" in harness.proc.stderr.read()
    harness.proc.stdin.close()
    harness.proc.stdout.close()
    harness.proc.stderr.close()
    harness.dir.cleanup()
