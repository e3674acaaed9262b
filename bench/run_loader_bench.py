#!/usr/bin/env python3
"""Measures our application loaders against stock single-worker servers,
by hand.

wsgi-loader.py, started through the direct spawner (as the invoking user,
from a staged installation), against gunicorn -w 1 (Debian python3-gunicorn);
rack-loader.rb against puma -w 0 -t 1:1 (Debian puma). Every server runs one
hello application that sets Content-Length, on a Unix socket, driven by one
client that sends one request at a time: our loaders over the session
protocol (as the core talks to them), the stock servers over HTTP/1.1.

Three rows per pair: "reused where allowed" keeps the connection while the
server allows it (gunicorn's sync worker never does), "new per request"
connects for every request, and "streamed, reused" asks for a body that the
application yields in two pieces without a length (every server sends it
chunked). Prints requests per second, p50 and p99 latency, and the ratio
ours/stock, with the 1-minute load average as each measurement began. A stock server that is not installed is skipped, saying so.

    bench/run_loader_bench.py [--build-dir build] [--requests 3000]
"""

import os
import shutil
import socket
import struct
import subprocess
import time

import bench_common

PASSWORD = "0123456789abcdef"
BODY = b"hello world\n"

WSGI_APP = """
def application(environ, start_response):
    if environ["PATH_INFO"] == "/stream":
        start_response("200 OK", [("Content-Type", "text/plain")])
        return (piece for piece in (b"hello ", b"world\\n"))
    body = b"hello world\\n"
    start_response("200 OK", [("Content-Type", "text/plain"),
                              ("Content-Length", str(len(body)))])
    return [body]
"""
RACK_APP = """
class Stream
  def each
    yield "hello "
    yield "world\\n"
  end
end

run lambda { |env|
  next [200, { "Content-Type" => "text/plain" }, Stream.new] if env["PATH_INFO"] == "/stream"
  body = "hello world\\n"
  [200, { "Content-Type" => "text/plain", "Content-Length" => body.bytesize.to_s }, [body]]
}
"""
ROWS = [("/", True, "reused where allowed"), ("/", False, "new per request"),
        ("/stream", True, "streamed, reused")]


def session_request(path="/"):
    pairs = [("REQUEST_URI", path), ("PATH_INFO", path), ("SCRIPT_NAME", ""),
             ("QUERY_STRING", ""), ("REQUEST_METHOD", "GET"),
             ("SERVER_NAME", "localhost"), ("SERVER_PORT", "80"),
             ("SERVER_PROTOCOL", "HTTP/1.1"), ("REMOTE_ADDR", "127.0.0.1"),
             ("REMOTE_PORT", "0"), ("CORVANE_CONNECT_PASSWORD", PASSWORD)]
    data = b"".join(n.encode() + b"\0" + v.encode() + b"\0" for n, v in pairs)
    return struct.pack(">I", len(data)) + data


def http_request(path="/"):
    return b"GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path.encode()


class Client:
    """One request at a time over a Unix socket; keeps the connection
    when `reuse` and the server allows it."""

    def __init__(self, path, request, reuse):
        self.path, self.request, self.reuse = path, request, reuse
        self.sock = None
        self.buf = b""

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.path)
        self.buf = b""

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def one(self):
        if self.sock is None:
            self.connect()
        self.sock.sendall(self.request)
        while b"\r\n\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise RuntimeError("connection closed before a response")
            self.buf += data
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lower = head.lower()
        if b"transfer-encoding: chunked" in lower:
            body = self.chunked_body()
        elif b"content-length:" in lower:
            body = self.take(int(lower.split(b"content-length:", 1)[1].split(b"\r\n", 1)[0]))
        else:
            body = self.take_rest()
        if body != BODY:
            raise RuntimeError("unexpected body %r" % body)
        if not self.reuse or b"connection: close" in lower:
            self.close()

    def more(self):
        data = self.sock.recv(65536)
        self.buf += data
        return bool(data)

    def take(self, n):
        while len(self.buf) < n:
            if not self.more():
                raise RuntimeError("short body")
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def take_rest(self):
        while self.more():
            pass
        data, self.buf = self.buf, b""
        return data

    def line(self):
        while b"\r\n" not in self.buf:
            if not self.more():
                raise RuntimeError("connection closed inside a chunked body")
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def chunked_body(self):
        parts = []
        while True:
            size = int(self.line().split(b";")[0], 16)
            if size == 0:
                while self.line():
                    pass
                return b"".join(parts)
            parts.append(self.take(size))
            self.line()


def measure(path, request, reuse, count):
    load = bench_common.load_average()
    client = Client(path, request, reuse)
    for _ in range(min(200, count)):
        client.one()
    latencies = []
    start = time.perf_counter()
    for _ in range(count):
        t = time.perf_counter()
        client.one()
        latencies.append(time.perf_counter() - t)
    elapsed = time.perf_counter() - start
    client.close()
    latencies.sort()
    return {"load": load, "rps": count / elapsed,
            "p50": latencies[len(latencies) // 2] * 1e6,
            "p99": latencies[int(len(latencies) * 0.99)] * 1e6}


def wait_for_socket(path, proc, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("server exited with %s" % proc.returncode)
        if os.path.exists(path):
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(path)
                return
            except OSError:
                pass
        time.sleep(0.05)
    raise RuntimeError("no socket at %s" % path)


def start_ours(build, location, work, kind, app_root):
    instance = bench_common.make_instance_dir(os.path.join(work, "instance-" + kind))
    app_type, interpreter = {"wsgi": ("python", "/usr/bin/python3"),
                             "rack": ("ruby", "/usr/bin/ruby")}[kind]
    proc = subprocess.Popen([os.path.join(build, "bench", "corvane_direct_spawn"),
                             location, instance, app_type, app_root, interpreter],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = proc.stdout.readline().decode().split()
    if len(line) != 2 or not line[1].startswith("unix:"):
        proc.kill()
        proc.wait()
        raise RuntimeError("direct spawn failed: %r" % line)
    return proc, line[1][len("unix:"):]


def stop(proc, graceful_stdin=False):
    if graceful_stdin:
        proc.stdin.close()
    else:
        proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def stock_command(kind, app_root, path):
    if kind == "wsgi":
        probe = subprocess.run(["/usr/bin/python3", "-c", "import gunicorn"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            return None, "gunicorn is not installed (Debian: python3-gunicorn)"
        return (["/usr/bin/python3", "-m", "gunicorn", "-w", "1", "--chdir", app_root,
                 "-b", "unix:" + path, "--log-level", "warning", "app:application"],
                "gunicorn -w 1")
    puma = shutil.which("puma") or ("/usr/bin/puma" if os.path.exists("/usr/bin/puma") else None)
    if puma is None:
        return None, "puma is not installed (Debian: puma)"
    return ([puma, "-w", "0", "-t", "1:1", "-b", "unix://" + path, "--quiet",
             "--environment", "production", os.path.join(app_root, "config.ru")],
            "puma -w 0 -t 1:1")


def run_pair(args, location, work, kind):
    app_root = os.path.join(work, kind + "-app")
    os.makedirs(app_root)
    name = "corvane_wsgi.py" if kind == "wsgi" else "config.ru"
    with open(os.path.join(app_root, name), "w") as f:
        f.write(WSGI_APP if kind == "wsgi" else RACK_APP)
    if kind == "wsgi":
        shutil.copy(os.path.join(app_root, name), os.path.join(app_root, "app.py"))

    ours = {}
    proc, path = start_ours(args.build_dir, location, work, kind, app_root)
    try:
        for url, reuse, row in ROWS:
            ours[row] = measure(path, session_request(url), reuse, args.requests)
    finally:
        stop(proc, graceful_stdin=True)

    command, label = stock_command(kind, app_root, os.path.join(work, kind + "-stock.sock"))
    stock = {}
    if command is None:
        print("%s: skipping the stock server: %s" % (kind, label))
        label = "nothing"
    else:
        proc = subprocess.Popen(command, cwd=app_root, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL)
        try:
            wait_for_socket(os.path.join(work, kind + "-stock.sock"), proc)
            for url, reuse, row in ROWS:
                stock[row] = measure(os.path.join(work, kind + "-stock.sock"),
                                     http_request(url), reuse, args.requests)
        finally:
            stop(proc)

    loader = "wsgi-loader.py" if kind == "wsgi" else "rack-loader.rb"
    print("\n%s (direct spawner) vs %s, %d requests per row, one client"
          % (loader, label, args.requests))
    print("%-22s %5s %10s %9s %9s %5s %10s %9s %9s %7s" % (
        "row", "load", "ours req/s", "p50 us", "p99 us", "load", "stock r/s", "p50 us",
        "p99 us", "ratio"))
    for _, _, row in ROWS:
        o = ours[row]
        if row in stock:
            s = stock[row]
            print("%-22s %5.1f %10.0f %9.0f %9.0f %5.1f %10.0f %9.0f %9.0f %7.2f" % (
                row, o["load"], o["rps"], o["p50"], o["p99"], s["load"], s["rps"], s["p50"],
                s["p99"], o["rps"] / s["rps"]))
        else:
            print("%-22s %5.1f %10.0f %9.0f %9.0f %5s %10s %9s %9s %7s" % (
                row, o["load"], o["rps"], o["p50"], o["p99"], "-", "-", "-", "-", "-"))


def main():
    bench_common.use_debian_python()
    parser = bench_common.argument_parser(__doc__)
    parser.add_argument("--requests", type=int, default=3000)
    args = bench_common.parse_args(parser)
    bench_common.build(args.build_dir, "corvane_direct_spawn")

    with bench_common.staged_work_dir(args.build_dir, "corvane-loader-bench.") as (work, location):
        for kind in ("wsgi", "rack"):
            run_pair(args, location, work, kind)


if __name__ == "__main__":
    main()
