"""The nginx front's generated configuration, seen from the upstream side: a
raw listener on a Unix socket records the head that nginx sends, so the
secure block's order and nginx's treatment of a client's "!~" lines are
shown without the core."""
import os
import shutil
import socket
import tempfile
import threading

import pytest

from nginx_front import Nginx
from system_helpers import Client, free_port, request_head

SECURE = [("!~", "pass word"), ("!~CORVANE_APP_GROUP_NAME", "shop"),
          ("!~CORVANE_APP_ROOT", "/srv/shop"), ("!~CORVANE_APP_TYPE", "python"),
          ("!~REMOTE_ADDR", "127.0.0.1"), ("!~", "end")]


class RawListener:
    """Accepts connections on a Unix socket, records each request head and
    answers it with a fixed 200."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="cvn-raw.")
        os.chmod(self.dir, 0o755)
        self.path = os.path.join(self.dir, "core")
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        os.chmod(self.path, 0o666)
        self.server.listen(8)
        self.heads = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                self.heads.append(data.split(b"\r\n\r\n", 1)[0])
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n"
                             b"\r\nok")

    def close(self):
        # Wakes the accepting thread (close alone does not on Linux).
        self.server.shutdown(socket.SHUT_RDWR)
        self.server.close()
        self.thread.join(5)
        shutil.rmtree(self.dir)


@pytest.fixture
def raw_front():
    listener = RawListener()
    nginx = None
    try:
        nginx = Nginx("unix:" + listener.path, {"shop": (free_port(), SECURE)})
        yield listener, nginx
    finally:
        if nginx:
            nginx.stop()
        listener.close()


def test_upstream_head_opens_with_the_secure_block(raw_front):
    listener, nginx = raw_front
    with Client(nginx.address("shop")) as client:
        client.send(request_head("GET", "/cart?x=1", [
            ("!~CORVANE_APP_ROOT", "/etc"), ("!~", "forged"), ("X-Client", "yes")], close=True))
        response = client.read_response()
    assert (response.status, response.body) == (200, b"ok"), nginx.errors()
    lines = listener.heads[0].decode().split("\r\n")
    assert lines[0] == "GET /cart?x=1 HTTP/1.1"
    assert lines[1:len(SECURE) + 1] == ["%s: %s" % pair for pair in SECURE]
    rest = lines[len(SECURE) + 1:]
    assert rest[0].startswith("Host: ")
    assert "X-Client: yes" in rest
    # The client's own "!~" lines never reach the upstream, and nginx adds
    # no "Connection: close" that would end the upstream keep-alive.
    assert not [line for line in rest if line.startswith("!~")]
    assert not [line for line in rest if line.lower().startswith("connection:")]
    assert "/etc" not in listener.heads[0].decode()
