"""A scripted stand-in for the watchdog's API socket
("<instance_dir>/agents.s/watchdog_api"): on a thread of its own it accepts
connections one after another, records each request head, answers with the
scripted bytes and then, when given a file, passes its descriptor with the
"pass IO" / "got IO" negotiation. A request whose "Fd-Passing-Password" is
not the expected one gets a 401 without "Filename"."""
import os
import socket
import struct
import threading
import time

from webserver_standin import read_array_message

UNAUTHORIZED = b"HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\n\r\n"


def array_message(*items):
    payload = b"".join(item.encode() + b"\0" for item in items)
    return struct.pack(">H", len(payload)) + payload


class FakeWatchdog:
    def __init__(self, instance_dir, password, response=b"", pass_path=None, delay=0):
        os.makedirs(os.path.join(instance_dir, "agents.s"), exist_ok=True)
        self.path = os.path.join(instance_dir, "agents.s", "watchdog_api")
        self.password = password
        self.response = response
        self.pass_path = pass_path
        self.delay = delay
        self.heads = []
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(10)
                try:
                    self._answer(conn)
                except OSError:
                    pass

    def _answer(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return
            head += chunk
        self.heads.append(head.decode(errors="replace"))
        time.sleep(self.delay)
        if ("Fd-Passing-Password: %s\r\n" % self.password) not in self.heads[-1]:
            conn.sendall(UNAUTHORIZED)
            return
        conn.sendall(self.response)
        if self.pass_path is None:
            return
        assert read_array_message(conn) == ["pass IO"]
        fd = os.open(self.pass_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            socket.send_fds(conn, [b"\0"], [fd])
        finally:
            os.close(fd)
        assert read_array_message(conn) == ["got IO"]

    def stop(self):
        self.stopping = True
        self.thread.join(10)
        self.sock.close()
        if os.path.exists(self.path):
            os.unlink(self.path)
