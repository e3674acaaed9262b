"""Real frameworks behind the core, as a new user runs them: Flask, Sinatra
(spawned directly and through the preloader) and Express from Debian, and
plain applications inside the ecosystems' own checkers (wsgiref's validator,
Rack::Lint). One watchdog and core serve them all through the stand-in of
the web-server module; the single-application rows run a core of their own
on a TCP port. A row whose Debian package is missing is skipped, naming
the package."""
import base64
import hashlib
import json
import os
import re
import subprocess

import pytest

from core_launcher import Core, free_port
from loader_helpers import process_alive
from system_helpers import (AppType, Apps, Client, CoreApi, Front, System, json_body,
                            request_head, wait_until)

FIXTURE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "frameworks")
PYTHON = [("!~CORVANE_APP_TYPE", "python"), ("!~CORVANE_PYTHON", "/usr/bin/python3")]
NODE = [("!~CORVANE_APP_TYPE", "nodejs"), ("!~CORVANE_NODEJS", "/usr/bin/node")]
# The node on PATH may be another build than Debian's, which looks for
# Debian's modules nowhere: the group's environment names their directory.
DEBIAN_NODE_MODULES = base64.b64encode(b"NODE_PATH\0/usr/share/nodejs\0").decode()


def ruby(method):
    return [("!~CORVANE_APP_TYPE", "ruby"), ("!~CORVANE_RUBY", "/usr/bin/ruby"),
            ("!~CORVANE_SPAWN_METHOD", method)]


# name: (application type, Debian package it needs or None)
APPS = {
    "flask": (AppType("flask", [("corvane_wsgi.py", "flask_app.py")], PYTHON,
                      b"hello from flask\n"), "python3-flask"),
    "checked-wsgi": (AppType("checked-wsgi", [("corvane_wsgi.py", "checked_wsgi.py")], PYTHON,
                             b"hello from wsgi\n"), None),
    "sinatra-direct": (AppType("sinatra-direct", [("config.ru", "sinatra.ru")], ruby("direct"),
                               b"hello from sinatra\n"), "ruby-sinatra"),
    "sinatra-smart": (AppType("sinatra-smart", [("config.ru", "sinatra.ru")], ruby("smart"),
                              b"hello from sinatra\n"), "ruby-sinatra"),
    "lint-direct": (AppType("lint-direct", [("config.ru", "checked.ru")], ruby("direct"),
                            b"hello from rack\n"), None),
    "lint-smart": (AppType("lint-smart", [("config.ru", "checked.ru")], ruby("smart"),
                           b"hello from rack\n"), None),
    "express": (AppType("express", [("app.js", "express.js")],
                        NODE + [("!~CORVANE_ENV_VARS", DEBIAN_NODE_MODULES)],
                        b"hello from express\n"), "node-express"),
    "node": (AppType("node", [("app.js", "node.js")], NODE, b"hello from node\n"), None),
}
CHECKED = ["checked-wsgi", "lint-direct", "lint-smart"]
CHECKER_ERRORS = re.compile(r"AssertionError|LintError")
TRUNCATION = "error parsing app response chunked encoding: unexpected end-of-stream"


def package_installed(package):
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                            capture_output=True, text=True).stdout
    return status.endswith("install ok installed")


def require_package(name):
    package = APPS[name][1]
    if package and not package_installed(package):
        pytest.skip("Debian package %s is not installed (scripts/install-deps.sh installs it)"
                    % package)


@pytest.fixture(scope="module")
def system(agent_binary, install, tmp_path_factory):
    apps = Apps([kind for kind, _ in APPS.values()], FIXTURE_DIR)
    running = None
    try:
        running = System(agent_binary, install, tmp_path_factory.mktemp("frameworks"))
        yield running, apps
    finally:
        left = running.end(apps) if running else []
        apps.cleanup()
        assert not left, (left, running.log()[-3000:])


def front(system, name, **kwargs):
    require_package(name)
    running, apps = system
    return Front(running.address, apps.secure_headers(name, running.password, **kwargs))


def get(target, path, method="GET", headers=()):
    response = target.request(method, path, headers, timeout=60)
    assert response.status == 200, (path, response.status, response.body[:300])
    return response


# ---- Request variables ----

DECODED_SEGMENTS = [
    ("caf%C3%A9%20cr%C3%A8me", "café crème"),
    ("100%2525", "100%25"),                 # decoded once, never twice
]


@pytest.mark.parametrize("name", ["flask", "sinatra-direct", "express"])
@pytest.mark.parametrize("segment,text", DECODED_SEGMENTS, ids=["unicode", "escaped-percent"])
def test_route_with_encoded_segment_answers_the_decoded_text(system, name, segment, text):
    response = get(front(system, name), "/unicode/" + segment)
    assert response.body.decode() == text


def test_client_address_is_the_fronts_or_none(system):
    given = json_body(get(front(system, "flask", remote_addr="203.0.113.9"), "/client"))
    assert given["remote_addr"] == "203.0.113.9"
    # A front on a Unix socket that names no client: nothing is made up.
    unnamed = json_body(get(front(system, "flask", remote_addr=None), "/client"))
    assert (unnamed["remote_addr"], unnamed["remote_port"]) == ("", "0")


# ---- The ecosystems' checkers ----

BIG_UPLOAD = os.urandom(8 * 1024 * 1024)


def digest_of(data):
    return {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}


@pytest.mark.parametrize("name", CHECKED)
def test_checked_application_passes_its_checker(system, name):
    target = front(system, name)
    running, _ = system
    assert get(target, "/query?a=1&b=%20x&c").body == b"a=1&b=%20x&c"
    head = get(target, "/", method="HEAD")
    assert (head.body, head.header("content-length")) == (b"", "16")
    for body, use_chunked in ((b"fixed length", False), (b"chunked" * 1000, True),
                              (BIG_UPLOAD, False), (BIG_UPLOAD, True)):
        response = target.request("POST", "/digest", body=body, use_chunked=use_chunked,
                                  timeout=60)
        assert json_body(response) == digest_of(body), (len(body), use_chunked)
    big = get(target, "/big")
    assert big.body == b"0123456789abcdef" * 524288
    sent = [("X-Request-%d" % i, "value %d" % i) for i in range(60)]
    answer = get(target, "/headers?60", headers=sent)
    assert all(answer.header("x-answer-%d" % i) == "value %d" % i for i in range(60))
    echoed = json.loads(answer.body)
    assert all(echoed["HTTP_X_REQUEST_%d" % i] == "value %d" % i for i in range(60))
    stream = get(target, "/stream")
    assert stream.header("transfer-encoding") == "chunked"
    assert stream.body == b"".join(b"piece %d;" % i for i in range(5))
    assert not CHECKER_ERRORS.search(running.log()), running.log()[-3000:]


# ---- A body that fails half-way ----

# Those whose failure ends the process (an uncaught exception in Node.js).
FAILURE_ENDS_THE_PROCESS = {"node"}


@pytest.mark.parametrize("name", ["flask", "sinatra-direct", "sinatra-smart", "express",
                                  "node"])
def test_body_failing_after_two_pieces_reaches_the_client_incomplete(system, name):
    target = front(system, name)
    running, _ = system
    core = running.core_pid()
    assert get(target, "/").body == APPS[name][0].greeting
    serving = CoreApi(running.instance_dir).processes("system-" + name)
    failures = running.log().count(TRUNCATION)
    with target.connect(timeout=60) as client:
        client.send(target.head("GET", "/broken", close=True))
        status, headers = client._read_head()
        headers = dict(headers)
        assert (status, headers.get("transfer-encoding")) == (200, "chunked")
        chunks, complete = client.read_chunks()
    assert not complete and b"".join(chunks) in (b"", b"one ", b"one two ")
    assert wait_until(lambda: running.log().count(TRUNCATION) == failures + 1, 10)
    if name in FAILURE_ENDS_THE_PROCESS:
        # An ending process closes its descriptors one after the other: on a
        # loaded machine the next request's connection can still enter its
        # listen queue after the broken response's connection has closed,
        # and then end unanswered (a 502 the core cannot tell from a crash
        # on that request). The next request goes once the process is gone.
        assert wait_until(lambda: not all(process_alive(pid) for pid in serving), 10), serving
    assert get(target, "/").body == APPS[name][0].greeting
    assert running.core_pid() == core
    assert running.log().count(TRUNCATION) == failures + 1


# ---- Single-application mode: the client connects to the core itself ----

@pytest.fixture(scope="module")
def single_app(agent_binary, install):
    require_package("flask")
    apps = Apps([APPS["flask"][0]], FIXTURE_DIR)
    port = free_port()
    core = Core(agent_binary, args=[
        "--corvane-root", install.location_file, "--python", "/usr/bin/python3",
        "-l", "tcp://127.0.0.1:%d" % port, "--pid-file", os.path.join(apps.parent, "core.pid"),
        apps.roots["flask"]])
    try:
        core.start()
        core.wait_online(60)
        yield core, "tcp://127.0.0.1:%d" % port
    finally:
        core.stop()
        apps.cleanup()


def test_single_app_sees_the_clients_own_address_and_port(single_app):
    _, address = single_app
    with Client(address, timeout=60) as client:
        client.send(request_head("GET", "/client"))
        first = json_body(client.read_response())
        client.send(request_head("GET", "/client", close=True))
        again = json_body(client.read_response())
        host, port = client.sock.getsockname()
    assert first == again == {"remote_addr": host, "remote_port": str(port)}


@pytest.mark.parametrize("version", ["1.1", "1.0"])
def test_single_app_cut_body_is_never_a_clean_end(single_app, version):
    core, address = single_app
    with Client(address, timeout=60) as client:
        client.send(("GET /broken HTTP/%s\r\nHost: localhost\r\n\r\n" % version).encode())
        status, headers = client._read_head()
        assert status == 200
        if version == "1.1":
            assert dict(headers).get("transfer-encoding") == "chunked"
            assert not client.read_chunks()[1]
        else:
            # No framing tells an HTTP/1.0 client where the body ends: the
            # connection is reset rather than closed.
            assert "transfer-encoding" not in dict(headers)
            with pytest.raises(ConnectionResetError):
                client._take_rest()
    with Client(address, timeout=60) as client:
        client.send(request_head("GET", "/", close=True))
        assert client.read_response().body == b"hello from flask\n"
    assert core.proc.poll() is None
