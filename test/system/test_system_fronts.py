"""Every application type through both fronts, one table: the stand-in of
the web-server module (its secure block first, straight to the core) and a
stock nginx with the generated configuration. One watchdog, core and nginx
serve the whole module; each application runs as the test user."""
import hashlib
import json
import os
import re
import time

import pytest

from system_helpers import APP_TYPES, BIG_BODY, TYPE_NAMES, Front, json_body, system_behind_nginx

FRONTS = ["standin", "nginx"]
CORE_OWN_MARKED = {"!~Corvane-Client-Address"}
POST_BODY = bytes(range(256)) * 4096  # 1 MiB


@pytest.fixture(scope="module")
def system(agent_binary, install, tmp_path_factory):
    with system_behind_nginx(agent_binary, install, tmp_path_factory.mktemp("system"),
                             TYPE_NAMES) as running:
        yield running


def front_for(system, front, name):
    running, apps, nginx = system
    if front == "nginx":
        return Front(nginx.address(name))
    return Front(running.address, apps.secure_headers(name, running.password))


CASES = [(f, t) for t in TYPE_NAMES for f in FRONTS]
IDS = ["%s-%s" % case for case in CASES]


@pytest.mark.parametrize("front,kind", CASES, ids=IDS)
def test_get_head_and_keep_alive(system, front, kind):
    greeting = next(t.greeting for t in APP_TYPES if t.name == kind)
    target = front_for(system, front, kind)
    with target.connect(timeout=60) as client:
        # GET, HEAD and GET again on one kept-alive connection: a HEAD
        # answer with a body would corrupt the third response.
        client.send(target.head("GET", "/"))
        first = client.read_response()
        assert (first.status, first.body) == (200, greeting), (first.status, first.body[:300])
        assert first.header("content-type") == "text/plain"
        assert first.header("content-length") == str(len(greeting))
        assert first.header("x-powered-by").startswith("Halvern Corvane(R)")
        assert first.header("date")
        client.send(target.head("HEAD", "/"))
        head = client.read_response("HEAD")
        assert head.status == 200
        assert head.header("content-length") == str(len(greeting))
        client.send(target.head("GET", "/", close=True))
        third = client.read_response()
        assert (third.status, third.body) == (200, greeting)
        assert client.buf == b""


@pytest.mark.parametrize("use_chunked", [False, True], ids=["length", "chunked"])
@pytest.mark.parametrize("front,kind", CASES, ids=IDS)
def test_post_body_arrives_whole(system, front, kind, use_chunked):
    if use_chunked and front == "nginx":
        pytest.skip("chunked request bodies are sent through the stand-in")
    digest = json_body(front_for(system, front, kind).request(
        "POST", "/digest", body=POST_BODY, use_chunked=use_chunked, timeout=60))
    assert digest == {"size": len(POST_BODY), "sha256": hashlib.sha256(POST_BODY).hexdigest()}


@pytest.mark.parametrize("front,kind", CASES, ids=IDS)
def test_no_secure_header_or_password_reaches_the_app(system, front, kind):
    running = system[0]
    response = front_for(system, front, kind).request("GET", "/headers",
                                                      headers=[("X-Client", "seen")])
    text = json.dumps(json_body(response))
    assert "seen" in text
    # Only the core's own lines for applications that speak HTTP (the
    # client address it vouches for) carry the mark; nothing of the front's
    # secure block does, and the password nowhere.
    assert set(re.findall(r"!~[A-Za-z_-]*", text)) <= CORE_OWN_MARKED
    assert running.password not in text


@pytest.mark.parametrize("front,kind", CASES, ids=IDS)
def test_slow_reader_of_a_big_answer_does_not_block_another_client(system, front, kind):
    target = front_for(system, front, kind)
    greeting = next(t.greeting for t in APP_TYPES if t.name == kind)
    with target.connect(timeout=60) as slow:
        slow.send(target.head("GET", "/big", close=True))
        first = slow.sock.recv(65536)
        assert first.startswith(b"HTTP/1.1 200"), first[:200]
        # While the slow reader holds its answer, another client is served.
        started = time.monotonic()
        other = target.request("GET", "/")
        assert (other.status, other.body) == (200, greeting)
        assert time.monotonic() - started < 10
        slow.buf = first
        # Then it reads the rest in small pieces.
        while True:
            time.sleep(0.002)
            data = slow.sock.recv(16384)
            if not data:
                break
            slow.buf += data
        response = slow.read_response()
    assert response.status == 200
    assert len(response.body) == len(BIG_BODY)
    assert response.body == BIG_BODY


def test_client_secure_header_dropped_by_nginx_and_refused_by_the_core(system):
    running, apps, nginx = system
    forged = [("!~CORVANE_APP_ROOT", "/etc")]
    through_nginx = front_for(system, "nginx", "wsgi").request("GET", "/", headers=forged)
    assert (through_nginx.status, through_nginx.body) == (200, b"hello from wsgi\n")
    straight = front_for(system, "standin", "wsgi").request("GET", "/", headers=forged)
    assert straight.status == 400
    assert b"hello" not in straight.body


def test_every_type_ran_switched_to_the_test_user(system):
    running = system[0]
    if os.geteuid() != 0:
        pytest.skip("user switching needs root")
    # All applications have answered by now (the table ran first).
    owners = set()
    for entry in os.listdir(os.path.join(running.instance_dir, "apps.s")):
        owners.add(os.lstat(os.path.join(running.instance_dir, "apps.s", entry)).st_uid)
    import pwd
    assert owners == {pwd.getpwnam("cvn_test_a").pw_uid}
