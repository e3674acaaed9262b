"""What the real core sends is valid HTTP for the client that asked, straight
from the web-server module's stand-in: answers from the turbocache carry the
HTTP version of their own request and the Connection handling it needs; the
cache is a shared one (s-maxage); 1xx and 204 answers carry no length and
no body, a 304 keeps its length without a body; a status code outside
100-599 becomes a 502; chunked bodies with a trailer section, from an
application or from a client, arrive whole and end properly, without it.

The core runs one controller thread, so that two client connections meet
the same turbocache. That cache is emptied every 2 seconds: a store and the
reuse that should follow may fall on both sides of a clear, so a check of
reuse starts over on a fresh path (a clear comes only once in so short a
time); every answer on the way is checked all the same."""
import hashlib
import json
import os

import pytest

from http_reading import has_no_body
from prerequisites import FIXTURES
from system_helpers import AppType, Apps, Front, chunked, running_system

APP_TYPES = [
    AppType("wsgi", ["corvane_wsgi.py"],
            [("!~CORVANE_APP_TYPE", "python"), ("!~CORVANE_PYTHON", "/usr/bin/python3")], b""),
    AppType("node", ["app.js"],
            [("!~CORVANE_APP_TYPE", "nodejs"), ("!~CORVANE_NODEJS", "/usr/bin/node")], b""),
]
REUSE_ATTEMPTS = 4


@pytest.fixture
def fronts(agent_binary, install, tmp_path):
    """{"wsgi": Front, "node": Front, "wsgi-b": the WSGI application with
    the "B" flag} straight to a core with one controller thread; yields
    (fronts, system)."""
    apps = Apps(APP_TYPES, os.path.join(FIXTURES, "response_validity"))
    with running_system(agent_binary, install, tmp_path, {"controller_threads": 1},
                        apps) as (running, apps):
        secure = {kind.name: apps.secure_headers(kind.name, running.password)
                  for kind in APP_TYPES}
        secure["wsgi-b"] = secure["wsgi"][:-1] + [("!~FLAGS", "B"), ("!~", "end")]
        yield {k: Front(running.address, s) for k, s in secure.items()}, running


def head(front, method, path, version="1.1", headers=(), body=None, use_chunked=False):
    raw = front.head(method, path, headers, body, use_chunked)
    return raw.replace(b" HTTP/1.1\r\n", b" HTTP/%s\r\n" % version.encode(), 1)


def answer(client, method="GET"):
    """(status line, {lower-case name: [values]}, body, trailer lines) of
    the next answer on `client`."""
    while b"\r\n\r\n" not in client.buf:
        if not client._more():
            raise EOFError("connection closed before a response head: %r" % client.buf)
    raw, client.buf = client.buf.split(b"\r\n\r\n", 1)
    lines = raw.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    status = int(lines[0].split(" ")[1])
    trailer = []
    if has_no_body(method, status):
        body = b""
    elif headers.get("transfer-encoding") == ["chunked"]:
        body, trailer = read_chunked(client)
    elif "content-length" in headers:
        body = client._take(int(headers["content-length"][0]))
    else:
        body = client._take_rest()
    return lines[0], headers, body, trailer


def read_chunked(client):
    """The decoded body and the trailer lines of a chunked body, which
    must end with its last chunk."""
    body = b""
    while True:
        size = int(client._line().split(b";")[0], 16)
        if size == 0:
            trailer = []
            while True:
                line = client._line()
                if not line:
                    return body, trailer
                trailer.append(line)
        body += client._take(size)
        assert client._line() == b""


def at_eof(client):
    return not client.buf and not client._more()


def ask_twice(front, path):
    """The answers to two HTTP/1.1 GETs of `path` on one kept connection."""
    with front.connect() as client:
        answers = []
        for _ in range(2):
            client.send(head(front, "GET", path))
            answers.append(answer(client))
        return answers


def test_answers_from_the_cache_carry_their_own_requests_version(fronts):
    fronts, running = fronts
    front = fronts["wsgi"]
    for attempt in range(REUSE_ATTEMPTS):
        path = "/counted/%d" % attempt
        # An HTTP/1.0 client without keep-alive fills the cache.
        with front.connect() as old:
            old.send(head(front, "GET", path, "1.0"))
            line, headers, stored, _ = answer(old)
            assert (line, "connection" in headers) == ("HTTP/1.0 200 OK", False), headers
            assert at_eof(old)
        # An HTTP/1.1 client asks twice on one kept connection.
        replies = ask_twice(front, path)
        for line, headers, body, _ in replies:
            assert line == "HTTP/1.1 200 OK", (line, headers)
            assert "connection" not in headers, headers
            assert headers["content-length"] == [str(len(body))]
        if all(body == stored and "age" in headers for _, headers, body, _ in replies):
            return
    pytest.fail("the HTTP/1.1 requests were never answered from the cache")


def reused(front, cache_control, attempt=0):
    """Whether a second GET on the same connection got the first one's
    answer from the cache (both checked as valid)."""
    answers = ask_twice(front, "/counted/%d?cc=%s" % (attempt, cache_control.replace(" ", "%20")))
    for line, headers, _, _ in answers:
        assert line == "HTTP/1.1 200 OK" and headers["cache-control"] == [cache_control]
    (_, first, body1, _), (_, second, body2, _) = answers
    assert "age" not in first
    assert (body1 == body2) == ("age" in second), (body1, body2, second)
    return body1 == body2


def test_the_cache_is_a_shared_one(fronts):
    fronts, running = fronts
    cases = [
        ("public, max-age=60, s-maxage=0", False),
        ("public, max-age=60, no-cache", False),
        ("public, max-age=0, s-maxage=60", True),
        ("public, max-age=60, proxy-revalidate", True),
    ]
    for cache_control, expected in cases:
        # A path of its own for every attempt: a fresh cache key. Where
        # no reuse is expected, a cleared cache would hide none.
        outcomes = [reused(fronts["wsgi"], cache_control, attempt)
                    for attempt in range(REUSE_ATTEMPTS if expected else 1)]
        assert any(outcomes) == expected, (cache_control, outcomes)


@pytest.mark.parametrize("version", ["1.1", "1.0"])
def test_1xx_and_204_answers_have_no_length_and_a_304_keeps_its_own(fronts, version):
    fronts, running = fronts
    front = fronts["wsgi"]
    keep = [("Connection", "keep-alive")] if version == "1.0" else []
    cases = [
        # path, status line, whether a Content-Length comes
        ("/status/204?Content-Length=20", "204 No Content", None),
        ("/status/204?Transfer-Encoding=chunked", "204 No Content", None),
        ("/status/304?Content-Length=20&ETag=%22v1%22", "304 Not Modified", "20"),
    ]
    with front.connect() as client:
        for path, status, length in cases:
            # The next answer on the same connection shows that no body
            # bytes came after the head.
            for p in (path, "/status/204?Content-Length=20"):
                client.send(head(front, "GET", p, version, keep))
                line, headers, body, _ = answer(client)
                assert line.startswith("HTTP/%s " % version), line
                if p == path:
                    assert line == "HTTP/%s %s" % (version, status), (path, line)
                    assert headers.get("content-length") == (length and [length]), headers
                    assert "transfer-encoding" not in headers, headers


def test_a_status_code_outside_100_to_599_becomes_a_502(fronts):
    fronts, running = fronts
    front = fronts["wsgi"]
    for code in ("000", "099", "600"):
        with front.connect() as client:
            client.send(head(front, "GET", "/status/" + code))
            line, headers, body, _ = answer(client)
            assert line == "HTTP/1.1 502 Bad Gateway", (code, line)
            assert body == b"<h1>Bad Gateway</h1>", body
    log = running.log()
    for code in ("0", "99", "600"):
        assert ("sent the invalid HTTP status code %s; sending 502 response" % code) in log, \
            log[-3000:]
    assert "Application system-wsgi (process " in log


def test_an_applications_trailer_is_dropped_and_its_body_ends_properly(fronts):
    fronts, running = fronts
    # An HTTP/1.1 client gets the chunked body with its last chunk and no
    # trailer, and its connection stays usable; an HTTP/1.0 client gets the
    # body decoded and the close ends it.
    node = fronts["node"]
    with node.connect() as client:
        for _ in range(2):
            client.send(head(node, "GET", "/trailer"))
            line, headers, body, trailer = answer(client)
            assert (line, body, trailer) == ("HTTP/1.1 200 OK", b"hello world", []), headers
    with node.connect() as client:
        client.send(head(node, "GET", "/trailer", "1.0"))
        line, headers, body, _ = answer(client)
        assert (line, body) == ("HTTP/1.0 200 OK", b"hello world"), headers


def test_a_request_bodys_trailer_is_dropped_and_the_body_arrives_whole(fronts):
    fronts, running = fronts
    data = os.urandom(100000)
    encoded = chunked(data, piece=30000)
    encoded = encoded[:-2] + b"X-Checksum: c0ffee\r\nX-Done: yes\r\n\r\n"
    for kind in ("node", "wsgi", "wsgi-b"):
        front = fronts[kind]
        with front.connect() as client:
            for _ in range(2):
                client.send(head(front, "POST", "/digest", use_chunked=True) + encoded)
                line, headers, body, _ = answer(client)
                assert line == "HTTP/1.1 200 OK", (kind, line, body[:300])
                got = json.loads(body)
                assert (got["size"], got["sha256"], got.get("trailers", [])) == \
                    (len(data), hashlib.sha256(data).hexdigest(), []), (kind, got)
