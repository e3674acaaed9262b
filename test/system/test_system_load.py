"""A bounded load on loopback (a fixed number of rounds per client, so it
stops by itself): kept-alive GETs, request bodies and slow readers of a big
answer over several application types, with abrupt disconnects mixed in:
clients gone in a request head, reset in the middle of a request body and
reset in the middle of a response. Every complete exchange ends 200 and
whole, and the applications count every whole upload once and no cut one
as whole; afterwards the core's descriptor count and memory are back near
where they started and its API shows no client still held."""
import hashlib
import threading
import time

import pytest

from system_helpers import (BIG_BODY, Apps, CoreApi, Front, System, app_records, app_type,
                            fd_count, json_body, rss_kib)
from loader_helpers import wait_until

KINDS = ["wsgi", "rack-direct", "node"]
CLIENTS = 6
ROUNDS = 8
BODY = bytes(range(256)) * 256  # 64 KiB


@pytest.fixture
def system(agent_binary, install, tmp_path):
    apps = Apps()
    running = None
    try:
        # One process per application, so that the descriptor count can
        # only grow through a leak.
        running = System(agent_binary, install, tmp_path, config={"max_pool_size": len(KINDS)})
        yield running, apps
    finally:
        left = running.end(apps) if running else []
        apps.cleanup()
        assert not left, (left, running.log()[-3000:])


def kept_alive_gets(front, greeting):
    with front.connect() as client:
        for _ in range(3):
            client.send(front.head("GET", "/"))
            response = client.read_response()
            assert (response.status, response.body) == (200, greeting)


def posted_body(front):
    digest = json_body(front.request("POST", "/digest", body=BODY))
    assert digest == {"size": len(BODY), "sha256": hashlib.sha256(BODY).hexdigest()}


def recorded_upload(front):
    response = front.request("POST", "/record", body=BODY)
    assert (response.status, response.body) == (200, b"complete %d" % len(BODY))


def slow_read(front):
    with front.connect() as client:
        client.send(front.head("GET", "/big", close=True))
        while True:
            time.sleep(0.001)
            data = client.sock.recv(131072)
            if not data:
                break
            client.buf += data
        response = client.read_response()
    assert response.status == 200 and response.body == BIG_BODY


def abrupt_disconnects(front):
    # Gone after the first piece of a big answer, and gone half-way
    # through a request head.
    with front.connect() as client:
        client.send(front.head("GET", "/big"))
        client.sock.recv(4096)
    with front.connect() as client:
        client.send(front.head("POST", "/digest", body=BODY)[:40])
    # Reset in the middle of an upload, and in the middle of a response.
    client = front.connect()
    client.send(front.head("POST", "/record", body=BODY) + BODY[:len(BODY) // 2])
    client.reset()
    client = front.connect()
    client.send(front.head("GET", "/big"))
    client.sock.recv(4096)
    client.reset()


def client_rounds(fronts, failures, uploads, worker):
    try:
        for i in range(ROUNDS):
            kind = KINDS[(worker + i) % len(KINDS)]
            front = fronts[kind]
            kept_alive_gets(front, app_type(kind).greeting)
            posted_body(front)
            recorded_upload(front)
            with uploads["lock"]:
                uploads[kind] += 1
            if i % 2 == 0:
                slow_read(front)
            abrupt_disconnects(front)
    except Exception as e:  # noqa: BLE001 (reported by the test)
        failures.append((worker, repr(e)))


def test_bounded_load_ends_whole_and_leaves_the_core_as_it_was(system):
    running, apps = system
    fronts = {kind: Front(running.address, apps.secure_headers(kind, running.password))
              for kind in KINDS}
    for kind in KINDS:
        kept_alive_gets(fronts[kind], app_type(kind).greeting)
    core = running.core_pid()
    time.sleep(0.5)
    fds_before, rss_before = fd_count(core), rss_kib(core)

    failures = []
    # Whole uploads per kind, as the clients saw them answered.
    uploads = dict({kind: 0 for kind in KINDS}, lock=threading.Lock())
    threads = [threading.Thread(target=client_rounds, args=(fronts, failures, uploads, worker))
               for worker in range(CLIENTS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not any(t.is_alive() for t in threads), "load clients hang"
    assert not failures, failures

    assert running.core_pid() == core, "the core was restarted under load"
    assert wait_until(lambda: fd_count(core) <= fds_before + 2, 10), \
        (fds_before, fd_count(core))
    # Memory: the core's buffers are returned; a little growth of its
    # pools is normal.
    assert rss_kib(core) - rss_before < 64 * 1024, (rss_before, rss_kib(core))
    # The controllers hold no client of the load any more.
    api = CoreApi(running.instance_dir)
    assert wait_until(lambda: api.active_clients() == 0, 10), api.get("/server.json")[:3000]
    # Each whole upload was counted once by its application, and no cut one
    # was taken as whole.
    for kind in KINDS:
        lines = app_records(apps, kind)
        whole = "complete %d" % len(BODY)
        assert lines.count(whole) == uploads[kind], (kind, uploads[kind], lines)
        assert all(line == whole or line.startswith("error ") for line in lines), (kind, lines)
