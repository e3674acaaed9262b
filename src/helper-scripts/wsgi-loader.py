#!/usr/bin/env python3
# Starts a WSGI (PEP 3333) application for the agent and serves it over the
# session protocol, one request at a time.
#
# Run by the spawn-env-setupper as the application's user, in the
# application root, with CORVANE_SPAWN_WORK_DIR naming the spawn work
# directory. Reports its progress there (step files, properties.json, the
# finish FIFO), then serves until its standard input reaches end of file or
# it gets SIGTERM. Single-threaded: one poll loop watches the listener, the
# standard input and the idle kept-alive connections.
import errno
import gc
import importlib.util
import json
import os
import select
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import traceback
from urllib.parse import unquote_to_bytes

LANGUAGE = "wsgi"
DEFAULT_STARTUP_FILE = "corvane_wsgi.py"
MAX_HEAD_SIZE = 1024 * 1024
READ_SIZE = 65536
UNIX_PATH_MAX = 107
CONNECT_PASSWORD = "CORVANE_CONNECT_PASSWORD"
HEAD_SIZE = struct.Struct(">I").unpack_from


class Stop(BaseException):
    """Standard input reached end of file, or SIGTERM arrived. Not an
    Exception, so that an application's plain except lets it pass."""


class ClientGone(Exception):
    """The connection ended or sent something unusable."""


class BodyCut(ConnectionError, ClientGone):
    """wsgi.input met a reset or the end of the connection before the
    announced length or the last chunk: the body is incomplete, and an
    application must not take what it read as the whole body."""


# ---- Handshake through the spawn work directory ----

class WorkDir:
    """Writes step states, times, error details, properties.json and the
    finish byte. Every file is written under a dot-name and renamed, so
    the core never reads half a file."""

    def __init__(self, path):
        self.path = path
        with open(os.path.join(path, "args.json")) as f:
            self.args = json.load(f)
        self.current_step = None

    def _write(self, directory, name, text):
        if not os.path.isdir(directory):
            return
        tmp = os.path.join(directory, "." + name)
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC,
                     0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.rename(tmp, os.path.join(directory, name))

    def _step_dir(self, step):
        return os.path.join(self.path, "response", "steps", step)

    def begin_step(self, step):
        self.current_step = step
        d = self._step_dir(step)
        self._write(d, "begin_time_monotonic", "%f" % time.monotonic())
        self._write(d, "state", "STEP_IN_PROGRESS")

    def end_step(self, step, state="STEP_PERFORMED"):
        d = self._step_dir(step)
        self._write(d, "end_time_monotonic", "%f" % time.monotonic())
        self._write(d, "state", state)
        if self.current_step == step:
            self.current_step = None

    def write_properties(self, sockets):
        self._write(os.path.join(self.path, "response"), "properties.json",
                    json.dumps({"sockets": sockets}))

    def write_error(self, category, summary, details):
        d = os.path.join(self.path, "response", "error")
        self._write(d, "category", category)
        self._write(d, "summary", summary)
        self._write(d, "advanced_problem_details", details)

    def signal_finish(self, byte, stdin_watch):
        """Opens the finish FIFO once the core reads it and writes one byte.
        When the core does not read yet, the open blocks in a thread of its
        own while standard input is watched: its end of file releases the
        open (by opening the FIFO's other end ourselves) and stops."""
        path = os.path.join(self.path, "response", "finish")
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            self._signal_finish_when_read(path, byte, stdin_watch)
            return
        try:
            os.write(fd, byte)
        finally:
            os.close(fd)

    def _signal_finish_when_read(self, path, byte, stdin_watch):
        done_reader, done_writer = os.pipe2(os.O_CLOEXEC)
        failure = []

        def open_and_write():
            try:
                fd = os.open(path, os.O_WRONLY | os.O_CLOEXEC)
                try:
                    os.write(fd, byte)
                finally:
                    os.close(fd)
            except OSError as e:
                failure.append(e)
            finally:
                os.close(done_writer)

        opener = threading.Thread(target=open_and_write, daemon=True)
        opener.start()
        poller = select.poll()
        poller.register(done_reader, select.POLLIN)
        poller.register(stdin_watch.fd, select.POLLIN)
        try:
            while True:
                ready = [fd for fd, _ in poller.poll()]
                if done_reader in ready:
                    break
                try:
                    stdin_watch.check()
                except Stop:
                    self._release_finish_opener(path, opener)
                    raise
        finally:
            os.close(done_reader)
        opener.join()
        if failure:
            raise failure[0]

    @staticmethod
    def _release_finish_opener(path, opener):
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            return
        try:
            opener.join()
        finally:
            os.close(fd)


def error_category(exc):
    if isinstance(exc, TimeoutError):
        return "TIMEOUT_ERROR"
    if isinstance(exc, (FileNotFoundError, IsADirectoryError, NotADirectoryError,
                        PermissionError)):
        return "FILE_SYSTEM_ERROR"
    if isinstance(exc, OSError):
        return "OPERATING_SYSTEM_ERROR"
    return "INTERNAL_ERROR"


def report_failure(work_dir, exc, stdin_watch):
    summary = "%s: %s" % (type(exc).__name__, exc)
    sys.stderr.write("Error: %s\n" % summary)
    sys.stderr.write(traceback.format_exc())
    sys.stderr.flush()
    step = work_dir.current_step or "subprocess_wrapper_preparation"
    try:
        work_dir.end_step(step, "STEP_ERRORED")
        work_dir.write_error(error_category(exc), summary, traceback.format_exc())
        work_dir.signal_finish(b"0", stdin_watch)
    except (OSError, Stop):
        pass


# ---- Standard input and SIGTERM ----

class StdinWatch:
    """Standard input's end of file means: stop now."""

    def __init__(self):
        self.fd = 0
        self.poller = select.poll()
        self.poller.register(self.fd, select.POLLIN)

    def check(self):
        """Raises Stop when standard input is at end of file. REQUIRES: it
        polled readable (or hung up)."""
        try:
            data = os.read(self.fd, 4096)
        except OSError:
            data = b""
        if not data:
            raise Stop()

    def wait(self, seconds):
        if self.poller.poll(seconds * 1000):
            self.check()


def on_sigterm(signum, frame):
    raise Stop()


# ---- Listening socket ----

class Listener:
    def __init__(self, args):
        self.private_dir = None
        socket_dir = args.get("socket_dir")
        if socket_dir:
            self.path = "%s/%s.%s" % (socket_dir, LANGUAGE, args["gupid"])
            limit = int(args.get("UNIX_PATH_MAX", UNIX_PATH_MAX))
            if len(self.path.encode()) > limit:
                raise ValueError("socket path %s is longer than %d bytes" % (self.path, limit))
        else:
            self.private_dir = tempfile.mkdtemp(prefix="corvane-%s." % LANGUAGE)
            self.path = self.private_dir + "/socket"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(1024)

    def address(self):
        return "unix:" + self.path

    def close(self):
        self.sock.close()
        for remove in (lambda: os.unlink(self.path),
                       lambda: self.private_dir and os.rmdir(self.private_dir)):
            try:
                remove()
            except OSError:
                pass


# ---- Request bodies ----

class BodyReader:
    """wsgi.input over the connection: CONTENT_LENGTH bytes, or the raw
    chunked bytes decoded, or nothing. Reads lazily; a connection that is
    reset or ends before the body is whole raises BodyCut from every read
    from then on."""

    def __init__(self, conn, buffered, length, chunked):
        self.conn = conn
        self.buf = bytearray(buffered)
        self.remaining = length      # bytes left of the current piece
        self.chunked = chunked
        self.done = not chunked and length == 0
        self.received = len(self.buf)
        self.cut = None

    def _fill(self):
        if self.cut is None:
            try:
                data = self.conn.recv_more(raise_errors=True)
            except OSError as e:
                self.cut = "the connection failed after %d bytes of the request body (%s)" % (
                    self.received, e.strerror or e)
            else:
                if data:
                    self.received += len(data)
                    self.buf += data
                    return
                self.cut = "the connection ended after %d bytes of the request body" % (
                    self.received)
        raise BodyCut(self.cut)

    def _line(self):
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                line = bytes(self.buf[:i])
                del self.buf[:i + 2]
                return line
            if len(self.buf) > MAX_HEAD_SIZE:
                raise ClientGone("chunk size line too long")
            self._fill()

    def _next_chunk(self):
        size_text = self._line().split(b";", 1)[0].strip()
        try:
            size = int(size_text, 16)
        except ValueError:
            raise ClientGone("malformed chunked body")
        if size == 0:
            while self._line():
                pass                  # trailers
            self.done = True
        self.remaining = size

    def _available(self):
        """Bytes of body now buffered (filling when none is); 0 at the end."""
        try:
            while not self.done and self.remaining == 0:
                if not self.chunked:
                    self.done = True
                else:
                    self._next_chunk()
            if self.done:
                return 0
            if not self.buf:
                self._fill()
        except BodyCut:
            raise
        except ClientGone as e:
            # A malformed chunked body is not a body either.
            self.cut = e.args[0] if e.args else "malformed request body"
            raise BodyCut(self.cut)
        return min(len(self.buf), self.remaining)

    def _take(self, n):
        piece = bytes(self.buf[:n])
        del self.buf[:n]
        self.remaining -= n
        if self.chunked and self.remaining == 0:
            while len(self.buf) < 2:
                self._fill()
            del self.buf[:2]          # the CRLF after the chunk's data
        return piece

    def _read(self, size, line):
        """Up to size bytes (all when size is negative or None), and when
        line is true only through the first line feed."""
        if size is None:
            size = -1
        parts = []
        while size != 0:
            n = self._available()
            if n == 0:
                break
            if size > 0:
                n = min(n, size)
            i = self.buf.find(b"\n", 0, n) if line else -1
            if i >= 0:
                n = i + 1
            if size > 0:
                size -= n
            parts.append(self._take(n))
            if i >= 0:
                break
        return b"".join(parts)

    def read(self, size=-1):
        return self._read(size, False)

    def readline(self, size=-1):
        return self._read(size, True)

    def readlines(self, hint=-1):
        return list(iter(self.readline, b""))

    def __iter__(self):
        return iter(self.readline, b"")

    def drain(self):
        while True:
            n = self._available()
            if n == 0:
                return
            self._take(n)


class EmptyBody:
    """wsgi.input of a request without a body: every read gives nothing."""

    def read(self, size=-1):
        return b""

    def readline(self, size=-1):
        return b""

    def readlines(self, hint=-1):
        return []

    def __iter__(self):
        return iter(())


# ---- Connections and the session protocol ----

class Connection:
    def __init__(self, sock, stdin_watch):
        self.sock = sock
        self.buf = b""
        self.stdin_watch = stdin_watch
        self.poller = select.poll()
        self.poller.register(sock.fileno(), select.POLLIN)
        self.poller.register(0, select.POLLIN)
        # The serve loop's poll has just reported the socket readable, so
        # the next receive need not poll again.
        self.readable = False

    def recv_more(self, raise_errors=False):
        """Waits for data, watching standard input too; b'' at the end.
        A failed receive (a reset) counts as the end, or is raised with
        raise_errors."""
        if self.readable:
            self.readable = False
        else:
            self._wait_readable()
        try:
            return self.sock.recv(READ_SIZE)
        except OSError:
            if raise_errors:
                raise
            return b""

    def _wait_readable(self):
        while True:
            for fd, _ in self.poller.poll():
                if fd == 0:
                    self.stdin_watch.check()
                else:
                    return

    def read_head(self, env):
        """Puts the session-protocol head's pairs into env; returns the rest
        of the buffer. The first receive is the buffer itself: most heads
        come whole in it."""
        buf = self.buf
        if buf:
            self.buf = b""
        else:
            buf = self.recv_more()      # a reset between requests is their end
            if not buf:
                raise ClientGone()
        while len(buf) < 4:
            data = self.recv_more()
            if not data:
                raise ClientGone("connection closed inside a request head")
            buf += data
        end = 4 + HEAD_SIZE(buf)[0]
        if end > MAX_HEAD_SIZE + 4:
            raise ClientGone("request head of %d bytes is over the limit of %d"
                             % (end - 4, MAX_HEAD_SIZE))
        while len(buf) < end:
            data = self.recv_more()
            if not data:
                raise ClientGone("connection closed inside a request head")
            buf += data
        parse_pairs(buf[4:end], env)
        return buf[end:]


def parse_pairs(head, env):
    """Puts the head's names and values into env in one pass: latin-1 maps
    each byte to one character, so decoding first and splitting after
    gives the same strings as decoding each."""
    if not head.endswith(b"\0"):
        raise ClientGone("malformed request head: not NUL-terminated")
    items = head.decode("latin-1").split("\0")
    items.pop()
    if len(items) % 2:
        raise ClientGone("malformed request head: a name without a value")
    it = iter(items)
    env.update(zip(it, it))


def decode_path_variable(env, name):
    """PATH_INFO and SCRIPT_NAME arrive as the client sent them; the
    application gets them percent-decoded, the bytes as latin-1 (PEP
    3333). Bytes the client sent undecoded stay as they are, and a "%"
    that decoding produced is never decoded again."""
    env[name] = unquote_to_bytes(env[name].encode("latin-1")).decode("latin-1")


def request_body(conn, rest, env):
    """wsgi.input of a request that announces a body, and whether the
    connection can serve another request after it."""
    # Chunked is the last coding of a body framed by its chunks.
    coding = env.get("HTTP_TRANSFER_ENCODING", "")
    chunked = coding.rsplit(",", 1)[-1].strip().lower() == "chunked"
    length_text = "" if chunked else env.get("CONTENT_LENGTH", "")
    if length_text and not length_text.isdigit():
        raise ClientGone("malformed CONTENT_LENGTH %r" % length_text)
    length = int(length_text or 0)
    return BodyReader(conn, rest, length, chunked), not chunked and length == 0


STATUS_WITHOUT_BODY = (204, 304)
HTTPS_ON = ("on", "1", "yes")


class Responder:
    """start_response and the response head of one request. The defaults
    are the class's, so that a request costs no constructor call."""

    status = None
    headers = None
    sent = False
    early_writes = None

    def start_response(self, status, headers, exc_info=None):
        if exc_info:
            try:
                if self.sent:
                    raise exc_info[1].with_traceback(exc_info[2])
            finally:
                exc_info = None
        elif self.status is not None:
            raise AssertionError("start_response called twice")
        self.status = status
        self.headers = headers
        return self.write

    def write(self, data):
        """The legacy write() callable: its data goes before the iterable's."""
        if self.early_writes is None:
            self.early_writes = [data]
        else:
            self.early_writes.append(data)


def serve_request(app, conn, env_base):
    """Handles one request. True when the connection may be kept."""
    env = env_base.copy()
    rest = conn.read_head(env)
    if env.get("REQUEST_METHOD") == "OOBW":
        gc.collect()
        return False
    env.pop(CONNECT_PASSWORD, None)
    if "%" in env.get("PATH_INFO", ""):
        decode_path_variable(env, "PATH_INFO")
    if "%" in env.get("SCRIPT_NAME", ""):
        decode_path_variable(env, "SCRIPT_NAME")
    if "HTTP_TRANSFER_ENCODING" in env or "CONTENT_LENGTH" in env:
        body, keep = request_body(conn, rest, env)
    else:
        body = EmptyBody()
        keep = True
    env["wsgi.input"] = body
    if env.get("HTTPS") in HTTPS_ON:
        env["wsgi.url_scheme"] = "https"
    connection = env.get("HTTP_CONNECTION")
    if connection is not None and connection.lower() == "upgrade":
        keep = False
    r = Responder()
    try:
        result = app(env, r.start_response)
    except Exception:
        traceback.print_exc()
        conn.sock.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n"
                          b"Connection: close\r\n\r\n")
        return False
    try:
        keep = send_result(env, conn.sock, r, result, keep)
    finally:
        # A plain list has no close(); asking it would raise inside hasattr.
        if result.__class__ is not list and hasattr(result, "close"):
            result.close()
    if body.__class__ is EmptyBody:
        conn.buf = rest                 # a pipelined next request, if any
    else:
        body.drain()
        if keep:
            conn.buf = bytes(body.buf)
    return keep


CACHED_LIMIT = 256
STATUS_CODES = {}
# What a response header name means to the framing, by the name as the
# application spells it.
HEADER_OTHER, HEADER_CONNECTION, HEADER_LENGTH, HEADER_CODING = range(4)
HEADER_KINDS = {}
FRAMING_HEADERS = {"connection": HEADER_CONNECTION, "content-length": HEADER_LENGTH,
                   "transfer-encoding": HEADER_CODING}


def status_code(status):
    code = int(status.split(" ", 1)[0])
    if len(STATUS_CODES) < CACHED_LIMIT:
        STATUS_CODES[status] = code
    return code


def header_kind(name):
    kind = FRAMING_HEADERS.get(name.lower(), HEADER_OTHER)
    if len(HEADER_KINDS) < CACHED_LIMIT:
        HEADER_KINDS[name] = kind
    return kind


def send_result(env, sock, r, result, keep):
    first = b""
    pieces = None
    if isinstance(result, (list, tuple)):
        pieces = r.early_writes + list(result) if r.early_writes else result
    else:
        iterator = iter(result)
        for first in iterator:
            if first:
                break
        if r.early_writes:
            first = b"".join(r.early_writes) + first
    if r.status is None:
        raise AssertionError("the application did not call start_response")
    code = STATUS_CODES.get(r.status) or status_code(r.status)
    may_have_body = code >= 200 and code not in STATUS_WITHOUT_BODY
    with_body = may_have_body and env["REQUEST_METHOD"] != "HEAD"
    lines = ["HTTP/1.1 ", r.status, "\r\n"]
    framed = False
    kinds = HEADER_KINDS
    for name, value in r.headers:
        kind = kinds.get(name)
        if kind is None:
            kind = header_kind(name)
        if kind:
            if kind == HEADER_CONNECTION:
                # Ours to decide; the application can only ask for a close.
                keep = keep and value.lower() != "close"
                continue
            framed = True
            if kind == HEADER_CODING:
                # Framed by the application, which ends the body visibly
                # only when the last coding is chunked; otherwise the close
                # ends it.
                keep = keep and value.lower().rstrip().endswith("chunked")
        lines.append(f"{name}: {value}\r\n")
    if not framed and pieces is not None and may_have_body:
        lines.append("Content-Length: %d\r\n" % sum(len(p) for p in pieces))
        framed = True
    # A body of unknown length goes chunked: its last chunk tells the core
    # that it is complete, so that one cut short by a failure cannot pass
    # for a whole one.
    chunked = with_body and not framed
    if chunked:
        lines.append("Transfer-Encoding: chunked\r\n")
    if not keep:
        lines.append("Connection: close\r\n")
    lines.append("\r\n")
    head = "".join(lines).encode("latin-1")
    if pieces is not None:
        if with_body and pieces:
            head += pieces[0] if len(pieces) == 1 else b"".join(pieces)
        sock.sendall(head)
        return keep
    if not with_body:
        sock.sendall(head)
        r.sent = True
        return keep
    if not chunked:
        sock.sendall(head + first)
        r.sent = True
        for piece in iterator:
            if piece:
                sock.sendall(piece)
        return keep
    send_chunk(sock, first, head)
    r.sent = True
    for piece in iterator:
        if piece:
            send_chunk(sock, piece)
    sock.sendall(LAST_CHUNK)
    return keep


LAST_CHUNK = b"0\r\n\r\n"
COPIED_CHUNK_LIMIT = 65536


def send_chunk(sock, piece, before=b""):
    """Writes `before` and `piece` as one chunk (nothing of `piece` when it
    is empty); a big piece is written as it is rather than copied."""
    if not piece:
        if before:
            sock.sendall(before)
        return
    size_line = b"%x\r\n" % len(piece)
    if len(piece) <= COPIED_CHUNK_LIMIT:
        sock.sendall(b"".join((before, size_line, piece, b"\r\n")))
        return
    sock.sendall(before + size_line)
    sock.sendall(piece)
    sock.sendall(b"\r\n")


def serve(app, listener, stdin_watch):
    """The poll loop: accepts, serves one request at a time, keeps idle
    connections in the poll set with the listener."""
    env_base = {
        "wsgi.version": (1, 0),
        "wsgi.url_scheme": "http",
        "wsgi.errors": sys.stderr,
        "wsgi.multithread": False,
        "wsgi.multiprocess": True,
        "wsgi.run_once": False,
        "wsgi.input_terminated": True,
    }
    poller = select.poll()
    poll = poller.poll
    lfd = listener.sock.fileno()
    poller.register(lfd, select.POLLIN)
    poller.register(0, select.POLLIN)
    idle = {}
    while True:
        for fd, _ in poll():
            conn = idle.get(fd)
            if conn is not None:
                # A served connection stays registered: the loop polls
                # only between requests, and each change rebuilds poll's
                # array.
                conn.readable = True
                if not serve_pending(app, conn, env_base):
                    del idle[fd]
                    poller.unregister(fd)
            elif fd == 0:
                stdin_watch.check()
            elif fd == lfd:
                # Served once it sends something, so a silent client never
                # holds up the others.
                try:
                    sock, _ = listener.sock.accept()
                except OSError:
                    continue
                idle[sock.fileno()] = Connection(sock, stdin_watch)
                poller.register(sock.fileno(), select.POLLIN)


def serve_pending(app, conn, env_base):
    """Serves the request that made conn readable, then any that were
    pipelined behind it. True when the connection stays open."""
    try:
        while serve_request(app, conn, env_base):
            if not conn.buf:
                return True
    except ClientGone as e:
        if e.args:
            sys.stderr.write("Closing a connection: %s\n" % e.args[0])
    except (ConnectionError, BrokenPipeError):
        pass
    except Exception:
        traceback.print_exc()
    try:
        conn.sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    conn.sock.close()
    return False


# ---- Start-up ----

def load_app(args):
    app_root = args.get("app_root") or os.getcwd()
    startup_file = args.get("startup_file") or os.path.join(app_root, DEFAULT_STARTUP_FILE)
    if app_root not in sys.path:
        sys.path.insert(0, app_root)
    spec = importlib.util.spec_from_file_location("corvane_wsgi", startup_file)
    if spec is None or spec.loader is None:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), startup_file)
    module = importlib.util.module_from_spec(spec)
    sys.modules["corvane_wsgi"] = module
    spec.loader.exec_module(module)
    return module.application


def main():
    os.umask(0o077)
    signal.signal(signal.SIGTERM, on_sigterm)
    stdin_watch = StdinWatch()
    if not os.environ.get("CORVANE_SPAWN_WORK_DIR"):
        sys.stderr.write("wsgi-loader.py: CORVANE_SPAWN_WORK_DIR is not set\n")
        return 1
    work_dir = WorkDir(os.environ["CORVANE_SPAWN_WORK_DIR"])
    work_dir.end_step("subprocess_exec_wrapper")
    listener = None
    try:
        work_dir.begin_step("subprocess_wrapper_preparation")
        work_dir.end_step("subprocess_wrapper_preparation")
        work_dir.begin_step("subprocess_app_load_or_exec")
        app = load_app(work_dir.args)
        work_dir.end_step("subprocess_app_load_or_exec")
        work_dir.begin_step("subprocess_listen")
        listener = Listener(work_dir.args)
        work_dir.end_step("subprocess_listen")
        work_dir.write_properties([{"address": listener.address(), "protocol": "session",
                                    "concurrency": 1, "accept_http_requests": True}])
        work_dir.signal_finish(b"1", stdin_watch)
    except Stop:
        if listener:
            listener.close()
        return 0
    except BaseException as e:
        if listener:
            listener.close()
        report_failure(work_dir, e, stdin_watch)
        return 1
    try:
        serve(app, listener, stdin_watch)
    except Stop:
        pass
    finally:
        listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
