"""Kept-alive connections from the real core to Node.js applications of two
processes each: consecutive requests share one application connection,
concurrent ones reach every process, every kind of answer leaves the
connection ready for the next request to the byte, and what must not be
reused (an answer with "Connection: close", one given before the body was
read, an upgraded connection, a connection the application closed while
idle) is not. Each response names the process and its connection number
(the server's 'connection' events)."""
import hashlib
import os
import socket
import threading
import time

import pytest

from prerequisites import FIXTURES
from system_helpers import (AppType, Apps, CoreApi, Front, chunked, json_body, running_system,
                            wait_for)

NODE = [("!~CORVANE_APP_TYPE", "nodejs"), ("!~CORVANE_NODEJS", "/usr/bin/node"),
        ("!~CORVANE_MIN_PROCESSES", "2")]
KINDS = {
    "default": "default.js",
    "short-keep-alive": "short_keep_alive.js",
    "short-request-timeouts": "short_request_timeouts.js",
}
BODY = os.urandom(3 * 1024 * 1024 + 17)
DIGEST = b"%d %s" % (len(BODY), hashlib.sha256(BODY).hexdigest().encode())
# Longer than the short timeouts the applications set.
PAUSE = 1.5


@pytest.fixture(scope="module")
def fronts(agent_binary, install, tmp_path_factory):
    """{kind: Front}, each group with both its processes up."""
    types = [AppType(kind, [("app.js", main), "handler.js"], NODE, b"hello\n")
             for kind, main in KINDS.items()]
    apps = Apps(types, os.path.join(FIXTURES, "keepalive"))
    with running_system(agent_binary, install, tmp_path_factory.mktemp("keepalive"),
                        apps=apps) as (running, apps):
        made = {kind: Front(running.address, apps.secure_headers(kind, running.password))
                for kind in KINDS}
        api = CoreApi(running.instance_dir)
        for kind, front in made.items():
            assert front.request("GET", "/").status == 200
            wait_for(lambda: len(api.processes("system-" + kind)) == 2, 60,
                     "two processes of " + kind)
        yield made


def exchange(client, front, method, path, headers=(), body=None, use_chunked=False):
    client.send(front.head(method, path, headers, body, use_chunked))
    if body is not None:
        client.send(chunked(body, piece=100000) if use_chunked else body)
    return client.read_response(method)


def served_by(response):
    return response.header("x-pid"), response.header("x-connection")


# (method, path, body, chunked, status, body expected)
ANSWERS = [
    ("GET", "/", None, False, 200, b"hello\n"),
    ("HEAD", "/", None, False, 200, b""),
    ("GET", "/no-content", None, False, 204, b""),
    ("GET", "/not-modified", None, False, 304, b""),
    ("POST", "/digest", BODY, False, 200, DIGEST),
    ("POST", "/digest", BODY, True, 200, DIGEST),
    ("PUT", "/digest", b"", False, 200, b"0 " + hashlib.sha256(b"").hexdigest().encode()),
]


def test_every_answer_leaves_the_one_connection_ready_for_the_next(fronts):
    front = fronts["default"]
    with front.connect() as client:
        first = exchange(client, front, "GET", "/")
        for method, path, body, use_chunked, status, expected in ANSWERS:
            case = (method, path, use_chunked)
            response = exchange(client, front, method, path, body=body, use_chunked=use_chunked)
            assert (response.status, response.body) == (status, expected), case
            assert served_by(response) == served_by(first), case
            after = exchange(client, front, "GET", "/")
            assert (after.status, after.body) == (200, b"hello\n"), case
            assert served_by(after) == served_by(first), case
        head = exchange(client, front, "HEAD", "/")
        assert head.header("content-length") == "6"
    state = json_body(front.request("GET", "/state"))
    # The loader took Node's idle timeout away; nothing else connected.
    assert state["keepAliveTimeout"] == 0


def test_consecutive_requests_share_a_connection_and_concurrent_ones_every_process(fronts):
    front = fronts["default"]
    seen = {served_by(front.request("GET", "/")) for _ in range(20)}
    assert len(seen) == 1, seen

    pids = []
    lock = threading.Lock()

    def slow():
        response = front.request("GET", "/slow?ms=400")
        with lock:
            pids.append((response.status, response.header("x-pid")))

    threads = [threading.Thread(target=slow) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert all(status == 200 for status, _ in pids), pids
    assert len({pid for _, pid in pids}) == 2, pids


def test_what_must_not_be_reused_is_not(fronts):
    front = fronts["default"]
    with front.connect() as client:
        before = served_by(exchange(client, front, "GET", "/"))
        closing = exchange(client, front, "GET", "/close")
        assert (closing.status, closing.body) == (200, b"closing")
        assert served_by(closing) == before
        after = exchange(client, front, "GET", "/")
        assert after.status == 200 and served_by(after) != before

    # Answered before the body was read: the rest of the body must not be
    # taken for a next request.
    with front.connect() as client:
        early = exchange(client, front, "POST", "/early", body=BODY)
        assert (early.status, early.body) == (200, b"early")
    for _ in range(3):
        response = front.request("GET", "/")
        assert (response.status, response.body) == (200, b"hello\n")
        assert served_by(response) != served_by(early)

    # An upgraded connection, and an upgrade request answered without
    # switching: neither carries HTTP afterwards.
    upgrade = [("Connection", "Upgrade"), ("Upgrade", "echo")]
    with front.connect() as client:
        switched = exchange(client, front, "GET", "/", upgrade)
        assert switched.status == 101
        client.send(b"ping")
        assert client._take(4) == b"ping"
        client.sock.shutdown(socket.SHUT_WR)
    with front.connect() as client:
        refused = exchange(client, front, "GET", "/refuse", upgrade)
        assert (refused.status, refused.body) == (400, b"refused")
    used = {(switched.header("x-pid"), switched.header("x-connection"))}
    for _ in range(4):
        response = front.request("GET", "/")
        assert (response.status, response.body) == (200, b"hello\n")
        assert served_by(response) not in used


def test_the_keep_alive_header_stays_between_the_core_and_the_application(fronts):
    for kind, path in (("default", "/keep-alive-header"), ("short-keep-alive", "/")):
        response = fronts[kind].request("GET", path)
        assert response.status == 200
        assert response.header("keep-alive") is None, (kind, response.headers)


def test_a_connection_the_application_closed_while_idle_is_not_used(fronts):
    front = fronts["short-keep-alive"]
    with front.connect() as client:
        for method, body in (("GET", None), ("POST", BODY), ("GET", None), ("POST", b"x")):
            response = exchange(client, front, method, "/digest" if body else "/", body=body)
            assert response.status == 200, (method, response.status, response.body[:200])
            time.sleep(PAUSE)
    assert json_body(front.request("GET", "/state"))["keepAliveTimeout"] == 300


def test_node_request_timeouts_leave_an_idle_connection_open(fronts):
    front = fronts["short-request-timeouts"]
    first = served_by(front.request("GET", "/"))
    time.sleep(PAUSE)
    response = front.request("GET", "/")
    assert (response.status, response.body) == (200, b"hello\n")
    assert served_by(response) == first
