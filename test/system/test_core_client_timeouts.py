"""Hostile clients against a single-application core on its own listener:
slow-loris connections at the open-files limit are dropped by the head
time-out while real clients are served, and clients that never read their
responses cannot take the buffer disk from an ordinary client: it gets its
whole response through flow control, and the send time-out frees the idle
ones' buffer files."""
import json
import os
import resource
import selectors
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from core_launcher import Core, free_port, get
from loader_helpers import wait_until
from test_core_api import body, status
from test_core_live_config import LiveCore
from webserver_standin import connect_address

HEAD_TIMEOUT = 3
SLOW_CLIENTS = 250
FIXTURE_BODY = b"hello from the core fixture\n"


def served(address):
    response = get(address, timeout=60)
    return response.startswith(b"HTTP/1.1 200 OK\r\n") and response.endswith(FIXTURE_BODY)


def test_slow_loris_at_the_open_files_limit_is_dropped(agent_binary, install, app):
    port = free_port()
    address = "tcp://127.0.0.1:%d" % port
    core = Core(agent_binary, ["--corvane-root", install.location_file, "--python",
                               "/usr/bin/python3", "-l", address,
                               "--client-header-timeout", str(HEAD_TIMEOUT), app])
    try:
        core.start()
        resource.prlimit(core.proc.pid, resource.RLIMIT_NOFILE, (256, 256))
        core.wait_online()
        assert served(address)

        selector = selectors.DefaultSelector()
        slow = []
        for _ in range(SLOW_CLIENTS):
            sock = socket.create_connection(("127.0.0.1", port))
            sock.setblocking(False)
            selector.register(sock, selectors.EVENT_READ)
            slow.append(sock)
        started = time.monotonic()
        answers = {}
        meanwhile = {}
        real = threading.Thread(target=lambda: meanwhile.update(ok=served(address)))
        head = b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"x" * 1000

        def close(sock):
            selector.unregister(sock)
            slow.remove(sock)
            sock.close()

        # One byte per second from each, until the core has closed them all.
        sent = 0
        while slow and time.monotonic() < started + 60:
            for sock in list(slow):
                try:
                    sock.send(head[sent:sent + 1])
                except OSError:
                    answers.setdefault(sock.fileno(), b"")
                    close(sock)
            sent += 1
            if sent == 2:
                real.start()
            deadline = time.monotonic() + 1
            while slow and time.monotonic() < deadline:
                for key, _ in selector.select(max(0, deadline - time.monotonic())):
                    try:
                        data = key.fileobj.recv(65536)
                    except OSError:
                        data = b""
                    answers[key.fileobj.fileno()] = answers.get(key.fileobj.fileno(), b"") + data
                    if not data:
                        close(key.fileobj)
        took = time.monotonic() - started
        real.join(60)

        assert not slow, "%d slow clients still connected" % len(slow)
        # Those the core could not accept at first (no descriptor left)
        # wait for the accept pause and then their own time-out.
        assert took < 3 * HEAD_TIMEOUT + 10, took
        assert meanwhile.get("ok"), core.log()
        assert served(address)
        for answer in answers.values():
            assert answer == b"" or answer.startswith(b"HTTP/1.0 408 Request Timeout\r\n"), answer
        assert any(answer for answer in answers.values())
    finally:
        core.stop()


# --- a full buffer disk --------------------------------------------------------

BIG = 64 * 1024 * 1024
ORDINARY = 24 * 1024 * 1024
PIECE = bytes(range(256)) * 256


@pytest.fixture
def buffer_disk():
    path = tempfile.mkdtemp(prefix="corvane-buffers.")
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=0700", "tmpfs", path],
                            capture_output=True, text=True)
    if result.returncode != 0:
        os.rmdir(path)
        pytest.skip("cannot mount a tmpfs: " + result.stderr)
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", path])
        os.rmdir(path)


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def used_bytes(path):
    st = os.statvfs(path)
    return (st.f_blocks - st.f_bfree) * st.f_frsize


def buffer_files(pid, path):
    found = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith(path):
                found.append(fd)
        except OSError:
            pass
    return found


def request_big(address, size):
    sock = connect_address(address)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.sendall(b"GET /big?%d HTTP/1.1\r\nHost: localhost\r\n\r\n" % size)
    return sock


def read_response(sock):
    """(head, body) until the core closes or the body is complete."""
    sock.settimeout(60)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    length = int(head.lower().split(b"content-length: ", 1)[1].split(b"\r\n", 1)[0])
    parts = [rest]
    got = len(rest)
    while got < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        parts.append(chunk)
        got += len(chunk)
    return head, b"".join(parts)


def test_idle_readers_cannot_take_the_buffer_disk(agent_binary, install, app, buffer_disk):
    live = LiveCore(agent_binary, install, app, controller_send_timeout=0,
                    controller_file_buffered_channel_buffer_dir=buffer_disk)
    idle = []
    try:
        idle = [request_big(live.app, BIG) for _ in range(2)]
        # Their responses fill the disk; the rest waits in the applications.
        assert wait_until(lambda: free_bytes(buffer_disk) < 1024 * 1024, 30), \
            free_bytes(buffer_disk)

        left = free_bytes(buffer_disk)
        ordinary = request_big(live.app, ORDINARY)
        head, data = read_response(ordinary)
        ordinary.close()
        assert head.startswith(b"HTTP/1.1 200 OK"), head
        assert len(data) == ORDINARY > left
        assert data == (PIECE * (ORDINARY // len(PIECE) + 1))[:ORDINARY]
        # The idle ones were not dropped meanwhile: they still hold the disk.
        assert used_bytes(buffer_disk) > 8 * 1024 * 1024

        assert status(live.put({"controller_send_timeout": 1})) == 200
        pid = live.core.proc.pid
        assert wait_until(lambda: not buffer_files(pid, buffer_disk)
                          and used_bytes(buffer_disk) < 1024 * 1024, 30), \
            (buffer_files(pid, buffer_disk), used_bytes(buffer_disk))
        for sock in idle:
            head, data = read_response(sock)
            assert head.startswith(b"HTTP/1.1 200 OK"), head
            assert len(data) < BIG
        state = json.loads(body(live.request("GET", "/server.json")))
        sends = sum(state[key]["client_timeouts"]["send"] for key in state
                    if key.startswith("thread") and key != "threads")
        assert sends == 2, state
        assert live.core.log().count("Nothing could be written to the client for 1 seconds") == 2
    finally:
        for sock in idle:
            sock.close()
        live.stop()
