"""The application loaders (WSGI, Rack, Node.js, Meteor) started as the
spawn-env-setupper execs them: the handshake they leave in the work
directory, the session protocol (and HTTP) on their sockets, their failure
reports, and how they stop."""
import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from loader_helpers import (LOADER_STEPS, STOP_GRACE, is_socket_owned_privately, oobw_head,
                            process_title, process_uid, session_head, wait_until)

ALL_KINDS = ["wsgi", "rack", "node", "meteor"]
SESSION_KINDS = ["wsgi", "rack"]
TIME_TEXT = re.compile(r"^\d+\.\d{6}$")
TITLED_KINDS = ["rack", "node"]     # Python has no portable way to retitle itself


def apps_dir(instance_dir):
    return os.path.join(instance_dir, "apps.s")


def plain_get(conn, path="/", extra=""):
    conn.send(("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n%s\r\n"
               % (path, extra)).encode())
    return conn.read_response()


def ask(loader, path="/"):
    with loader.connect() as conn:
        if loader.kind in SESSION_KINDS:
            conn.send(session_head(path=path))
            return conn.read_response()
        return plain_get(conn, path)


# ---- Start-up handshake ----

EXPECTED_SOCKET = {
    "wsgi": ("session", 1), "rack": ("session", 1), "node": ("http", 0), "meteor": ("http", 0),
}


@pytest.mark.parametrize("kind", ALL_KINDS)
def test_start_reports_socket_steps_and_answers(kind, loaders, account, instance_dir):
    before = time.monotonic()
    loader = loaders(kind, socket_dir=apps_dir(instance_dir)).started()
    after = time.monotonic()

    socket_info = loader.properties()["sockets"]
    assert len(socket_info) == 1
    protocol, concurrency = EXPECTED_SOCKET[kind]
    assert socket_info[0]["protocol"] == protocol
    assert socket_info[0]["concurrency"] == concurrency
    assert socket_info[0]["accept_http_requests"] is True
    if kind == "meteor":
        assert re.match(r"^tcp://127\.0\.0\.1:\d+$", socket_info[0]["address"])
    else:
        path = loader.socket_path()
        assert path == "%s/%s.%s" % (apps_dir(instance_dir), kind, loader.gupid)
        assert is_socket_owned_privately(path, account.uid)

    for step in LOADER_STEPS:
        assert loader.step_state(step) == "STEP_PERFORMED", step
        end = loader.response_file("steps", step, "end_time_monotonic")
        assert TIME_TEXT.match(end), end
        assert before - 1 <= float(end) <= after + 1
    for step in LOADER_STEPS[1:]:
        begin = float(loader.response_file("steps", step, "begin_time_monotonic"))
        assert begin <= float(loader.response_file("steps", step, "end_time_monotonic"))
    # Nothing is left under a dot-name: every file was renamed into place.
    for root, _, files in os.walk(os.path.join(loader.work_dir, "response")):
        assert [f for f in files if f.startswith(".")] == [], root

    assert process_uid(loader.proc.pid) == account.uid
    if kind in TITLED_KINDS:
        assert process_title(loader.proc.pid) == "Corvane TestApp: " + loader.app_root
    status, _, body = ask(loader)
    assert status == 200
    assert kind == "meteor" or body.startswith(b"hello from")

    assert loader.close_stdin_and_time_exit() < STOP_GRACE
    assert loader.proc.returncode in (0, 128 + signal.SIGTERM)
    if kind != "meteor":
        assert not os.path.exists(loader.socket_path())


@pytest.mark.parametrize("kind", ["wsgi", "rack", "node"])
def test_without_socket_dir_listens_in_private_dir_removed_at_exit(kind, loaders, account):
    loader = loaders(kind).started()
    path = loader.socket_path()
    private_dir = os.path.dirname(path)
    assert not path.startswith(loader.work_dir)
    assert os.stat(private_dir).st_mode & 0o077 == 0
    assert os.stat(private_dir).st_uid == account.uid
    assert ask(loader)[0] == 200
    assert loader.close_stdin_and_time_exit() < STOP_GRACE
    assert not os.path.exists(private_dir)


def test_meteor_gets_port_and_root_url_and_node_stops_with_it(loaders, account):
    loader = loaders("meteor", args_extra={"base_uri": "/blog"}).started()
    port = int(loader.socket_address().rsplit(":", 1)[1])
    status, _, body = ask(loader)
    info = json.loads(body)
    assert status == 200
    assert info["port"] == str(port)
    assert info["rootUrl"] == "http://127.0.0.1:%d/blog" % port
    assert process_uid(info["pid"]) == account.uid
    assert loader.close_stdin_and_time_exit() < STOP_GRACE
    assert wait_until(lambda: not os.path.exists("/proc/%d" % info["pid"]), 1)


# ---- Failures ----

FAILURES = [
    # kind, environment, args, step, category, summary
    ("wsgi", {"FIXTURE_FAIL_AT_LOAD": "1"}, {}, "subprocess_app_load_or_exec",
     "INTERNAL_ERROR", "RuntimeError: fixture failed to load"),
    ("rack", {"FIXTURE_FAIL_AT_LOAD": "1"}, {}, "subprocess_app_load_or_exec",
     "INTERNAL_ERROR", "RuntimeError: fixture failed to load"),
    ("node", {"FIXTURE_FAIL_AT_LOAD": "1"}, {}, "subprocess_app_load_or_exec",
     "INTERNAL_ERROR", "Error: fixture failed to load"),
    ("wsgi", {}, {"startup_file": "/nonexistent/corvane_wsgi.py"}, "subprocess_app_load_or_exec",
     "FILE_SYSTEM_ERROR", "FileNotFoundError: "),
    ("rack", {}, {"startup_file": "/nonexistent/config.ru"}, "subprocess_app_load_or_exec",
     "FILE_SYSTEM_ERROR", "Errno::ENOENT: "),
    ("node", {}, {"startup_file": "/nonexistent/app.js"}, "subprocess_app_load_or_exec",
     "FILE_SYSTEM_ERROR", "Error: ENOENT"),
    ("meteor", {"FIXTURE_EXIT_AT_START": "1"}, {}, "subprocess_listen",
     "INTERNAL_ERROR", "RuntimeError: node main.js exited with status 3"),
    ("wsgi", {}, {"gupid": "x" * 120}, "subprocess_listen",
     "INTERNAL_ERROR", "ValueError: socket path "),
    ("rack", {}, {"gupid": "x" * 120}, "subprocess_listen",
     "INTERNAL_ERROR", "ArgumentError: socket path "),
    ("node", {}, {"gupid": "x" * 120}, "subprocess_listen",
     "INTERNAL_ERROR", "RangeError: socket path "),
]


@pytest.mark.parametrize("kind,env,args,step,category,summary", FAILURES,
                         ids=["%s-%s" % (f[0], f[5].split(":")[0]) for f in FAILURES])
def test_failure_is_reported_in_work_dir(kind, env, args, step, category, summary,
                                         loaders, instance_dir):
    loader = loaders(kind, socket_dir=apps_dir(instance_dir), env_extra=env, args_extra=args)
    assert loader.wait_finish() == b"0"
    assert loader.proc.wait(timeout=5) == 1
    assert loader.step_state(step) == "STEP_ERRORED"
    assert loader.response_file("error", "category") == category
    written = loader.response_file("error", "summary")
    assert written.startswith(summary), written
    details = loader.response_file("error", "advanced_problem_details")
    if kind != "meteor" and "FIXTURE_FAIL_AT_LOAD" in env:
        assert re.search(r"corvane_wsgi\.py|config\.ru|app\.js", details), details
    assert "Error: " + written in loader.log()
    assert os.listdir(apps_dir(instance_dir)) == []


@pytest.mark.parametrize("kind", ["wsgi", "rack", "node"])
def test_finish_byte_waits_for_the_core_to_read_and_stdin_eof_still_stops(kind, loaders,
                                                                         instance_dir):
    # The core opens its end of the finish FIFO only once the loader waits.
    late = loaders(kind, socket_dir=apps_dir(instance_dir), finish_read_at_once=False)
    assert wait_until(lambda: os.path.exists(
        os.path.join(late.work_dir, "response", "properties.json")), 15), late.log()
    late.open_finish()
    assert late.wait_finish(5) == b"1", late.log()
    # Nobody ever reads: standard input's end still stops the loader.
    unread = loaders(kind, socket_dir=apps_dir(instance_dir), finish_read_at_once=False)
    assert wait_until(lambda: os.path.exists(
        os.path.join(unread.work_dir, "response", "properties.json")), 15), unread.log()
    assert unread.close_stdin_and_time_exit() < STOP_GRACE, unread.log()


def test_node_that_never_listens_reports_nothing_and_stops_on_stdin_eof(loaders):
    loader = loaders("node", env_extra={"FIXTURE_NEVER_LISTEN": "1"})
    assert loader.finish.read(1.0) is None
    assert loader.step_state("subprocess_listen") == "STEP_IN_PROGRESS"
    assert loader.close_stdin_and_time_exit() < STOP_GRACE


# ---- Stopping ----

@pytest.mark.parametrize("kind", ["wsgi", "rack", "node"])
def test_stops_in_its_grace_with_idle_kept_alive_connection(kind, loaders, instance_dir):
    for how in ("stdin", "sigterm"):
        loader = loaders(kind, socket_dir=apps_dir(instance_dir)).started()
        conn = loader.connect()
        if kind == "node":
            conn.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        else:
            conn.send(session_head())
        assert conn.read_response()[0] == 200
        start = time.monotonic()
        if how == "stdin":
            loader.proc.stdin.close()
        else:
            loader.proc.send_signal(signal.SIGTERM)
        loader.proc.wait(timeout=2 * STOP_GRACE)
        assert time.monotonic() - start < STOP_GRACE, how
        assert not os.path.exists(loader.socket_path())
        conn.close()


@pytest.mark.parametrize("kind", ["meteor", "preloader"])
def test_sigterm_stops_in_its_grace(kind, loaders, instance_dir):
    loader = loaders(kind, socket_dir=apps_dir(instance_dir)).started()
    start = time.monotonic()
    loader.proc.send_signal(signal.SIGTERM)
    loader.proc.wait(timeout=2 * STOP_GRACE)
    assert time.monotonic() - start < STOP_GRACE
    assert os.listdir(apps_dir(instance_dir)) == []


# ---- The session protocol ----

@pytest.fixture(params=SESSION_KINDS)
def session_loader(request, loaders, instance_dir):
    return loaders(request.param, socket_dir=apps_dir(instance_dir)).started()


def test_two_requests_on_one_connection(session_loader):
    with session_loader.connect() as conn:
        for _ in range(2):
            conn.send(session_head())
            status, headers, body = conn.read_response()
            assert status == 200 and body.startswith(b"hello from")
            assert headers.get("connection") != "close"


def test_pipelined_requests_are_all_answered(session_loader):
    with session_loader.connect() as conn:
        conn.send(session_head(path="/a") + session_head(path="/calls"))
        first, second = conn.read_response(), conn.read_response()
        assert first[2].startswith(b"hello from")
        assert int(second[2]) >= 2


def test_new_connection_served_while_another_idles(session_loader):
    idle = session_loader.connect()
    idle.send(session_head())
    idle.read_response()
    silent = session_loader.connect()      # connected, sends nothing
    with session_loader.connect() as conn:
        conn.send(session_head())
        assert conn.read_response()[0] == 200
    idle.send(session_head())
    assert idle.read_response()[0] == 200
    idle.close()
    silent.close()


def test_post_body_is_echoed_and_connection_closed(session_loader):
    body = os.urandom(300000)
    with session_loader.connect() as conn:
        conn.send(session_head("POST", "/echo", body=body) + body)
        status, headers, echoed = conn.read_response()
        assert (status, echoed) == (200, body)
        assert headers["connection"] == "close"
        assert conn.at_eof()


CHUNKED_BODY = b"5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nTrailer: x\r\n\r\n"


@pytest.mark.parametrize("coding", ["chunked", "Chunked", "gzip, chunked"])
def test_chunked_body_is_decoded_after_shut_wr(session_loader, coding):
    with session_loader.connect() as conn:
        conn.send(session_head("POST", "/echo",
                               headers=[("HTTP_TRANSFER_ENCODING", coding)]) + CHUNKED_BODY)
        conn.sock.shutdown(socket.SHUT_WR)
        status, headers, body = conn.read_response()
        assert (status, body) == (200, b"hello, world")
        assert headers["connection"] == "close"


@pytest.mark.parametrize("coding,left", [("chunked", None), ("gzip, chunked", "gzip")])
def test_rack_app_reads_a_chunked_body_by_its_decoded_length(loaders, coding, left):
    # As behind servers that de-chunk: frameworks read CONTENT_LENGTH bytes.
    loader = loaders("rack").started()
    with loader.connect() as conn:
        conn.send(session_head("POST", "/by-length",
                               headers=[("HTTP_TRANSFER_ENCODING", coding)]) + CHUNKED_BODY)
        status, _, answer = conn.read_response()
    assert status == 200
    assert json.loads(answer) == {"length": "12", "coding": left, "body": "hello, world"}


@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
def test_wsgi_input_reads_lines(loaders, chunked):
    loader = loaders("wsgi").started()
    text = b"first\n" + b"x" * 100000 + b"\nlast"
    if chunked:
        body = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in (text[:3], text[3:70000], text[70000:]))
        head = session_head("POST", "/lines", headers=[("HTTP_TRANSFER_ENCODING", "chunked")])
        body += b"0\r\n\r\n"
    else:
        head, body = session_head("POST", "/lines", body=text), text
    with loader.connect() as conn:
        conn.send(head + body)
        status, _, answer = conn.read_response()
    assert status == 200
    assert json.loads(answer) == ["first\n", "x" * 100000 + "\n", "last"]


@pytest.mark.parametrize("body", [None, b""], ids=["no length", "length 0"])
def test_wsgi_input_of_a_bodiless_request_gives_nothing(loaders, body):
    loader = loaders("wsgi").started()
    with loader.connect() as conn:
        # Pipelined: the next head must not pass for the first one's body.
        conn.send(session_head("GET", "/reads", body=body) + session_head())
        status, headers, answer = conn.read_response()
        assert status == 200 and "connection" not in headers
        assert json.loads(answer) == ["", "", "", "", [], []]
        assert conn.read_response()[2] == b"hello from wsgi"


def test_head_response_has_no_body(session_loader):
    with session_loader.connect() as conn:
        for path, length in (("/", "15"), ("/computed", "15")):
            conn.send(session_head("HEAD", path))
            status, headers, _ = conn.read_response("HEAD")
            assert status == 200 and headers["content-length"] == length
            assert "connection" not in headers
        conn.send(session_head())          # nothing stray precedes the next answer
        assert conn.read_response()[2].startswith(b"hello from")


def test_rack_header_lines_and_body_bytes_leave_as_given(loaders, instance_dir):
    """A value of several lines gives one line each, an empty value none;
    UTF-8 and binary strings mix in the head and body as their bytes, on
    every request (the head's pieces are built once and reused)."""
    loader = loaders("rack", socket_dir=apps_dir(instance_dir)).started()
    with loader.connect() as conn:
        for _ in range(2):
            conn.send(session_head(path="/bytes"))
            status, headers, body = conn.read_response()
            assert (status, body) == (200, "caf\u00e9 ".encode() + b"\xff\xfe" + "\u00e9".encode())
            assert headers["content-length"] == str(len(body))
            assert headers["x-lines"] == ["one", "two"]
            assert "x-empty" not in headers
            assert headers["x-name"] == "caf\u00e9".encode().decode("latin-1")


def test_content_length_is_computed_for_a_list_body(session_loader):
    with session_loader.connect() as conn:
        for _ in range(2):
            conn.send(session_head(path="/computed"))
            status, headers, body = conn.read_response()
            assert (status, body) == (200, b"computed length")
            assert headers["content-length"] == "15" and "connection" not in headers


def test_unlengthed_body_goes_chunked_and_the_connection_stays(session_loader):
    with session_loader.connect() as conn:
        for _ in range(2):
            conn.send(session_head(path="/stream"))
            status, headers, body = conn.read_response()
            assert (status, headers["transfer-encoding"], body) == (200, "chunked", b"one two")
            assert "connection" not in headers and "content-length" not in headers
        conn.send(session_head("HEAD", "/stream"))
        status, headers, _ = conn.read_response("HEAD")
        assert status == 200 and "transfer-encoding" not in headers
        conn.send(session_head())           # nothing stray precedes the next answer
        assert conn.read_response()[2].startswith(b"hello from")


def test_streamed_pieces_leave_as_the_application_yields_them(session_loader):
    # Beside the application root: a place the application may look into.
    release = os.path.join(os.path.dirname(session_loader.app_root), "release")
    with session_loader.connect() as conn:
        conn.send(session_head(path="/paced?" + release))
        status, headers = conn.read_head()
        assert (status, headers["transfer-encoding"]) == (200, "chunked")
        assert conn._line() == b"6" and conn._take(8) == b"first \r\n"
        open(release, "w").close()
        assert conn.read_chunks() == ([b"second"], True)


@pytest.mark.parametrize("coding,kept", [("chunked", True), ("gzip", False)])
def test_framing_of_the_applications_own_is_left_alone(session_loader, coding, kept):
    with session_loader.connect() as conn:
        conn.send(session_head(path="/self-framed?" + coding))
        status, headers = conn.read_head()
        assert (status, headers["transfer-encoding"]) == (200, coding)
        if kept:
            assert (conn.read_chunks(), "connection" in headers) == (([b"one"], True), False)
        else:
            assert (conn._take_rest(), headers["connection"]) == (b"one", "close")


def test_wsgi_framing_header_names_count_in_any_case(loaders):
    loader = loaders("wsgi").started()
    with loader.connect() as conn:
        for query in ("keep", "keep", "close"):
            conn.send(session_head(path="/spelled?" + query))
            status, headers, body = conn.read_response()
            assert (status, body, headers["content-length"]) == (200, b"one", "3")
            assert "transfer-encoding" not in headers
            assert headers.get("connection") == ("close" if query == "close" else None)
        assert conn.at_eof()


def test_application_error_gives_500_and_serving_goes_on(session_loader):
    with session_loader.connect() as conn:
        conn.send(session_head(path="/raise"))
        status, headers, _ = conn.read_response()
        assert (status, headers["connection"]) == (500, "close")
    assert "fixture request failure" in session_loader.log()
    assert ask(session_loader)[0] == 200


def test_body_failing_half_way_ends_without_its_last_chunk(session_loader):
    with session_loader.connect() as conn:
        conn.send(session_head(path="/broken-stream"))
        status, headers = conn.read_head()
        assert (status, headers["transfer-encoding"]) == (200, "chunked")
        assert conn.read_chunks() == ([b"one "], False)
    assert "fixture stream failure" in session_loader.log()
    assert ask(session_loader)[0] == 200


def test_oobw_skips_the_application(session_loader):
    calls = int(ask(session_loader, "/calls")[2])
    with session_loader.connect() as conn:
        conn.send(oobw_head())
        assert conn.at_eof()
    assert int(ask(session_loader, "/calls")[2]) == calls + 1


def test_connect_password_stays_out_of_the_application(session_loader):
    info = json.loads(ask(session_loader, "/env")[2])
    assert "CORVANE_CONNECT_PASSWORD" not in info["environ"]
    assert "CORVANE_CONNECT_PASSWORD" not in info["process"]
    assert info["environ"]["REQUEST_METHOD"] == "GET"
    assert info["process"]["IN_CORVANE"] == "1"


# The request URI and SCRIPT_NAME as the core sends them (PATH_INFO is the
# rest of the path), and SCRIPT_NAME and PATH_INFO as the application gets
# them: the bytes decoded as latin-1.
PATHS = [
    ("/env/caf%C3%A9/a%20b?q=%C3%A9", "", "", "/env/caf\xc3\xa9/a b"),
    ("/env/café", "", "", "/env/caf\xc3\xa9"),         # raw UTF-8 is not decoded again
    ("/env/100%2525", "", "", "/env/100%25"),          # decoded once only
    ("/b%20ase/env/x", "/b%20ase", "/b ase", "/env/x"),
]


@pytest.mark.parametrize("uri,script_name,decoded_script_name,decoded_path", PATHS,
                         ids=["encoded", "raw-utf8", "escaped-percent", "script-name"])
def test_wsgi_path_info_is_percent_decoded(loaders, uri, script_name, decoded_script_name,
                                           decoded_path):
    loader = loaders("wsgi").started()
    path, _, query = uri.partition("?")
    with loader.connect() as conn:
        conn.send(session_head(path=uri, extra=[("SCRIPT_NAME", script_name),
                                                ("PATH_INFO", path[len(script_name):])]))
        status, _, body = conn.read_response()
    assert status == 200
    environ = json.loads(body)["environ"]
    assert (environ["SCRIPT_NAME"], environ["PATH_INFO"]) == (decoded_script_name, decoded_path)
    # As received: the raw bytes, as latin-1.
    assert environ["REQUEST_URI"] == uri.encode().decode("latin-1")
    assert environ["QUERY_STRING"] == query


@pytest.mark.parametrize("bad", [
    (1024 * 1024 + 1).to_bytes(4, "big"),                   # head over 1 MiB
    (6).to_bytes(4, "big") + b"A\0B\0C\0",                     # a name without value
    (3).to_bytes(4, "big") + b"A\0B",                          # not NUL-terminated
    session_head("POST", extra=[("CONTENT_LENGTH", "-5")]),   # negative body length
])
def test_bad_head_closes_connection_and_serving_goes_on(session_loader, bad):
    with session_loader.connect() as conn:
        conn.send(bad)
        assert conn.at_eof()
    assert ask(session_loader)[0] == 200
    assert "Closing a connection: " in session_loader.log()


# ---- Node.js: secure headers and upgrades ----

# The controller's lines, as it sends them after the client's headers.
CONTROLLER_LINES = ("X-Forwarded-Proto: https\r\n!~Corvane-Proto: https\r\n"
                    "X-Forwarded-For: %s\r\n!~Corvane-Client-Address: %s\r\n"
                    "!~Corvane-Envvars: \r\n")


def node_seen(conn, upgrade, lines):
    """What the Node application saw of a GET /headers that carries
    `lines`: a plain request, or an upgrade (which then goes on echoing)."""
    if not upgrade:
        status, _, body = plain_get(conn, "/headers", "Cookie: a=1\r\nCookie: b=2\r\n" + lines)
        assert status == 200
        return json.loads(body)
    conn.send(("GET /headers HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: echo\r\n"
               "Cookie: a=1\r\nCookie: b=2\r\n%s\r\n" % lines).encode())
    status, _, _ = conn.read_response("HEAD")
    assert status == 101
    seen = json.loads(conn._line())
    conn.send(b"ping")
    assert conn.sock.recv(4) == b"ping"
    return seen


@pytest.mark.parametrize("upgrade", [False, True], ids=["plain", "upgrade"])
@pytest.mark.parametrize("address,peer", [
    ("203.0.113.9", ["203.0.113.9", 0, "IPv4"]),
    ("2001:db8::7", ["2001:db8::7", 0, "IPv6"]),
    (None, ["127.0.0.1", 0, "IPv4"]),
], ids=["ipv4", "ipv6", "no-address-line"])
def test_node_app_sees_no_controller_line_and_the_client_as_peer(loaders, instance_dir,
                                                                 upgrade, address, peer):
    loader = loaders("node", socket_dir=apps_dir(instance_dir)).started()
    lines = CONTROLLER_LINES % (address, address) if address else ""
    with loader.connect() as conn:
        seen = node_seen(conn, upgrade, lines)
    assert seen["peer"] == peer
    assert not [h for h in seen["raw"] if h.startswith("!~")]
    assert not [h for h in seen["headers"] if h.startswith("!~")]
    assert not [h for h in seen["distinct"] if h.startswith("!~")]
    # Node's own joining rules still hold for what the application gets.
    assert seen["headers"]["cookie"] == "a=1; b=2"
    assert seen["distinct"]["cookie"] == ["a=1", "b=2"]
    if address:
        assert seen["headers"]["x-forwarded-proto"] == "https"
        assert seen["headers"]["x-forwarded-for"] == address
        assert seen["distinct"]["x-forwarded-for"] == [address]
        assert seen["raw"][-4:] == ["X-Forwarded-Proto", "https", "X-Forwarded-For", address]
    assert "Error" not in loader.log()


def test_node_peer_and_headers_follow_each_request_on_a_kept_connection(loaders, instance_dir):
    # The core sends requests of different clients over one kept
    # connection. Node builds an HTTP/1.0 request's headers only on demand
    # (and ends its connection after a response without chunks: it comes last).
    loader = loaders("node", socket_dir=apps_dir(instance_dir)).started()
    requests = [("1.1", "203.0.113.9", ["203.0.113.9", 0, "IPv4"]),
                ("1.1", None, ["127.0.0.1", 0, "IPv4"]),
                ("1.1", "2001:db8::7", ["2001:db8::7", 0, "IPv6"]),
                ("1.0", "198.51.100.4", ["198.51.100.4", 0, "IPv4"])]
    with loader.connect() as conn:
        for version, address, peer in requests:
            lines = CONTROLLER_LINES % (address, address) if address else ""
            conn.send(("GET /headers HTTP/%s\r\nHost: x\r\nConnection: keep-alive\r\n"
                       "Cookie: a=1\r\n%sAccept: */*\r\n\r\n" % (version, lines)).encode())
            status, headers, body = conn.read_response()
            assert status == 200
            assert version == "1.0" or headers.get("connection") == "keep-alive"
            seen = json.loads(body)
            assert seen["peer"] == peer
            expected = ["Host", "x", "Connection", "keep-alive", "Cookie", "a=1"]
            if address:
                expected += ["X-Forwarded-Proto", "https", "X-Forwarded-For", address]
            assert seen["raw"] == expected + ["Accept", "*/*"]
            names = [n.lower() for n in expected[::2]] + ["accept"]
            assert list(seen["headers"]) == names
            assert list(seen["distinct"]) == names


def test_node_upgrade_without_app_listener_is_left_to_node(loaders):
    # Node answers it as a plain request; the loader takes nothing over.
    loader = loaders("node", env_extra={"FIXTURE_NO_UPGRADE": "1"}).started()
    with loader.connect() as conn:
        conn.send(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: echo\r\n"
                  b"!~Corvane-Proto: http\r\n\r\n")
        status, _, body = conn.read_response()
        assert (status, body) == (200, b"hello from node")


@pytest.mark.parametrize("kind", ["wsgi", "rack", "node", "meteor", "preloader"])
def test_without_work_dir_says_so(kind, install):
    result = subprocess.run(install.loader_command(kind), stdin=subprocess.PIPE,
                            capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"},
                            timeout=10)
    assert result.returncode == 1
    assert "CORVANE_SPAWN_WORK_DIR is not set" in result.stderr
