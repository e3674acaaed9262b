"""Live configuration changes and the state report through the core's
administrative API, against the real core started the watchdog's way: a
change is prepared and committed on every thread (the debug lines count each
phase down), a rejected one changes nothing, accepted values take effect at
once (pool size, log level, accounts, telemetry), overlapping changes both
land, secrets stay out of the log, and /server.json shows the requests in
flight on every thread."""
import json
import os
import re
import shutil
import signal
import socket
import struct
import tempfile
import threading
import time

import pytest

from core_launcher import Core, free_port, read_reply
from loader_helpers import wait_until
from outside_standins import StandIn, make_pki
from test_core_api import basic, body, exchange, raw_request, status
from webserver_standin import connect_address

ADMIN_PASSWORD = "first-admin-password"
ADMIN = "admin:" + ADMIN_PASSWORD
FIRST_ACCOUNTS = [{"username": "admin", "password": ADMIN_PASSWORD}]
COUNTDOWN = re.compile(r"asyncPrepareConfigChangeFor(?:Controller\(\d\)|ApiServer): counter"
                       r" (\d+) -> (\d+)")
COMMIT_COUNTDOWN = re.compile(r"asyncCommitConfigChangeFor(?:Controller\(\d\)|ApiServer):"
                              r" counter (\d+) -> (\d+)")


class LiveCore:
    """A core with an API server on a Unix socket (the test's own user has
    every right there by its peer credentials) and on loopback TCP (rights
    by account only), logging at debug level."""

    def __init__(self, agent_binary, install, app_root, **keys):
        self.core = Core(agent_binary)
        port = free_port()
        self.unix = "unix:" + os.path.join(self.core.dir, "api.sock")
        self.tcp = "tcp://127.0.0.1:%d" % port
        self.app = "unix:" + self.core.socket_path
        config = {"corvane_root": install.location_file, "multi_app": False,
                  "single_app_mode_app_root": app_root, "default_python": "/usr/bin/python3",
                  "log_level": "debug", "controller_threads": 2,
                  "controller_addresses": [self.app],
                  "api_server_addresses": [self.unix, self.tcp],
                  "api_server_authorizations": FIRST_ACCOUNTS}
        config.update(keys)
        self.core.config = config
        self.core.start()
        assert read_reply(self.core.feedback) == ["initialized"], self.core.log()

    def request(self, method, path, payload=None, auth=ADMIN, address=None):
        """One API request over TCP with `auth` ("user:password"), or over
        `address` without credentials when `auth` is None."""
        data = None if payload is None else (
            payload if isinstance(payload, (bytes, str)) else json.dumps(payload))
        headers = [] if auth is None else [basic(auth)]
        return exchange(address or self.tcp, raw_request(method, path, headers, data))

    def put(self, payload, auth=None):
        """PUT /config.json over the Unix socket, or over TCP with `auth`."""
        if auth is None:
            return self.request("PUT", "/config.json", payload, None, self.unix)
        return self.request("PUT", "/config.json", payload, auth)

    def config(self):
        response = self.request("GET", "/config.json", auth=None, address=self.unix)
        assert status(response) == 200, response
        return json.loads(body(response))

    def log_since(self, offset):
        return self.core.log()[offset:]

    def log_size(self):
        return len(self.core.log())

    def stop(self):
        self.core.stop()
        assert not self.core.leftovers()


@pytest.fixture(scope="module")
def live(agent_binary, install, app):
    core = LiveCore(agent_binary, install, app)
    try:
        yield core
    finally:
        core.stop()


def countdowns(pattern, text):
    return [(int(a), int(b)) for a, b in pattern.findall(text)]


def test_rejected_change_is_logged_and_changes_nothing(live):
    before = live.config()
    offset = live.log_size()
    rejected = live.put({"max_pool_size": 0, "pool_idle_time": 77})
    assert status(rejected) == 500, rejected
    message = json.loads(body(rejected))["message"]
    assert message.startswith("Error reconfiguring: ") and "max_pool_size" in message
    assert live.config() == before
    log = live.log_since(offset)
    line = log.split("Error changing configuration: ", 1)[1]
    assert "max_pool_size" in line.split("\n", 1)[0]
    assert '"pool_idle_time" : 77' in line.split("\nThe proposed configuration was: ", 1)[1]
    # The store refused it: no component was asked to prepare.
    assert countdowns(COUNTDOWN, log) == [] and countdowns(COMMIT_COUNTDOWN, log) == []


@pytest.mark.parametrize("key,value", [
    ("api_server_authorizations", [{"username": "other", "password_file": "MISSING"}]),
    ("log_target", {"path": "MISSING/core.log"}),
])
def test_a_file_that_cannot_be_opened_rejects_the_change(live, key, value):
    missing = os.path.join(live.core.dir, "no-such-file")
    payload = {key: json.loads(json.dumps(value).replace("MISSING", missing))}
    before = live.config()
    rejected = live.put(payload)
    assert status(rejected) == 500, rejected
    assert missing in json.loads(body(rejected))["message"]
    assert live.config() == before
    # The old accounts and the old log still serve, and the next change is
    # not held up by this one.
    offset = live.log_size()
    assert status(live.put({"pool_idle_time": 303}, auth=ADMIN)) == 200
    assert live.config()["pool_idle_time"]["user_value"] == 303
    assert '"pool_idle_time" : 303' in live.log_since(offset)


def test_accepted_change_counts_down_each_phase(live):
    offset = live.log_size()
    accepted = live.put({"pool_idle_time": 301})
    assert body(accepted) == b'{ "status": "ok" }', accepted
    assert live.config()["pool_idle_time"]["user_value"] == 301
    log = live.log_since(offset)
    # Own step, two controller threads and the API server: the own step
    # completes first, under the lock, so the threads count 3 down to 0.
    assert countdowns(COUNTDOWN, log) == [(3, 2), (2, 1), (1, 0)]
    assert countdowns(COMMIT_COUNTDOWN, log) == [(3, 2), (2, 1), (1, 0)]
    assert "Changing configuration: " in log


def test_read_only_key_is_ignored(live):
    accepted = live.put({"controller_threads": 5})
    assert status(accepted) == 200, accepted
    assert live.config()["controller_threads"]["effective_value"] == 2
    state = json.loads(body(live.request("GET", "/server.json")))
    assert state["threads"] == 2


def test_log_level_takes_effect_at_once(live):
    try:
        offset = live.log_size()
        assert status(live.put({"log_level": "warn"})) == 200
        live.request("GET", "/ping.json")
        quiet = live.log_since(offset)
        assert status(live.put({"log_level": "debug"})) == 200
        offset = live.log_size()
        live.request("GET", "/ping.json")
        assert "Authenticated with administrator account: admin" not in quiet
        assert live.core.wait_for_log("Authenticated with administrator account: admin", 5)
        assert "Authenticated with administrator account: admin" in live.log_since(offset)
    finally:
        live.put({"log_level": "debug"})


def test_new_accounts_decide_the_next_request_and_no_secret_is_logged(live):
    second_password = "second-inline-password"
    headers_password = "new-secure-headers-password"
    try:
        offset = live.log_size()
        changed = live.put({"api_server_authorizations": [
            {"username": "second", "password": second_password, "level": "readonly"}],
            "controller_secure_headers_password": headers_password})
        assert status(changed) == 200, changed
        assert status(live.request("GET", "/config.json")) == 401
        second = "second:" + second_password
        shown = live.request("GET", "/config.json", auth=second)
        assert status(shown) == 200
        assert status(live.put({"pool_idle_time": 302}, auth=second)) == 401
        assert second_password.encode() not in shown
        assert json.loads(body(shown))["api_server_authorizations"]["user_value"] == \
            "[FILTERED]"
        # Nor when the change is refused and the proposal is logged.
        assert status(live.put({"max_pool_size": 0,
                                "controller_secure_headers_password": headers_password})) == 500
        log = live.log_since(offset)
        assert "Preparing configuration change: " in log and "[FILTERED]" in log
        assert "\nThe proposed configuration was: " in log
        assert second_password not in log and headers_password not in log
    finally:
        assert status(live.put({"api_server_authorizations": FIRST_ACCOUNTS})) == 200
    assert status(live.request("GET", "/config.json")) == 200


def test_overlapping_changes_of_two_keys_both_apply(live):
    for round in range(6):
        changes = [{"pool_idle_time": 400 + round}, {"max_pool_size": 20 + round}]
        results = [None, None]
        start = threading.Barrier(2)

        def send(i):
            start.wait()
            results[i] = live.put(changes[i])
        threads = [threading.Thread(target=send, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert [status(r) for r in results] == [200, 200], results
        shown = live.config()
        assert shown["pool_idle_time"]["user_value"] == 400 + round
        assert shown["max_pool_size"]["user_value"] == 20 + round


def test_changes_whose_clients_left_do_not_hold_up_the_next(live):
    for round in range(5):
        with connect_address(live.unix) as sock:
            sock.sendall(raw_request("PUT", "/config.json", body=json.dumps(
                {"pool_idle_time": 500 + round})))
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    assert status(live.put({"max_pool_size": 31})) == 200
    assert live.config()["max_pool_size"]["user_value"] == 31


def test_chunked_body_past_the_limit_is_refused(live):
    with connect_address(live.tcp) as sock:
        sock.settimeout(20)
        sock.sendall(b"PUT /config.json HTTP/1.1\r\nHost: localhost\r\n" + basic(ADMIN).encode()
                     + b"\r\nTransfer-Encoding: chunked\r\n\r\n")
        # Exactly the limit, then one byte more and nothing after it, so
        # that the core has read all that was sent when it answers.
        chunk = b"%x\r\n%s\r\n" % (65536, b" " * 65536)
        sock.sendall(chunk + chunk + b"1\r\n ")
        too_large = b"".join(iter(lambda: sock.recv(65536), b""))
    assert status(too_large) == 413, too_large
    assert status(live.request("GET", "/ping.json")) == 200


# --- Pool size raised live --------------------------------------------------

HELD = 30


def slow_get(address, seconds, results, key):
    """A request that the application holds for `seconds`; its response
    lands in results[key], or what came of it when the core ended first."""
    received = []
    try:
        with connect_address(address) as sock:
            sock.settimeout(HELD + 10)
            sock.sendall(("GET /slow?%s HTTP/1.1\r\nHost: localhost\r\n"
                          "Connection: close\r\n\r\n" % seconds).encode())
            received.extend(iter(lambda: sock.recv(65536), b""))
    except OSError:
        pass
    results[key] = b"".join(received)


def pool_pids(live):
    xml = body(live.request("GET", "/pool.xml", auth=None, address=live.unix))
    return [int(p) for p in re.findall(rb"<pid>(\d+)</pid>", xml)]


def test_raising_max_pool_size_spawns_for_a_held_request(agent_binary, install, app):
    live = LiveCore(agent_binary, install, app, max_pool_size=1)
    try:
        results = {}
        first = threading.Thread(target=slow_get, args=(live.app, HELD, results, "first"))
        first.start()
        assert wait_until(lambda: len(pool_pids(live)) == 1, 20)
        second = threading.Thread(target=slow_get, args=(live.app, 0, results, "second"))
        second.start()
        time.sleep(1)
        # The only process is busy and the pool may not grow: it waits.
        assert "second" not in results and len(pool_pids(live)) == 1
        assert status(live.put({"max_pool_size": 2})) == 200
        second.join(20)
        assert results.get("second", b"").startswith(b"HTTP/1.1 200"), results
        assert "first" not in results
        assert len(pool_pids(live)) == 2
    finally:
        live.stop()
        first.join(HELD)


# --- Telemetry switched off live -------------------------------------------

@pytest.fixture
def telemetry():
    dir = tempfile.mkdtemp(prefix="corvane-live-pki.")
    make_pki(dir)
    server = StandIn("telemetry", dir)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()
        shutil.rmtree(dir)


def test_telemetry_switched_off_sends_nothing_at_the_next_cycle(agent_binary, install, app,
                                                                 telemetry):
    live = LiveCore(agent_binary, install, app, telemetry_collector_disabled=False,
                    telemetry_collector_url=telemetry.url,
                    telemetry_collector_ca_certificate_path=os.path.join(
                        telemetry.dir, "ca.pem"),
                    telemetry_collector_first_interval=1, telemetry_collector_interval=1,
                    telemetry_collector_interval_jitter=0)
    skipped = "Telemetry collector disabled; not sending anonymous telemetry data"
    try:
        assert wait_until(lambda: telemetry.requests(), 15)
        assert status(live.put({"telemetry_collector_disabled": True})) == 200
        at_change = len(telemetry.requests())
        offset = live.log_size()
        # A cycle that began before the change may still end; the next one
        # sends nothing, and neither does the end of the core.
        assert wait_until(lambda: skipped in live.log_since(offset), 10)
        sent = len(telemetry.requests())
        assert sent <= at_change + 1
        assert wait_until(lambda: live.log_since(offset).count(skipped) >= 2, 10)
        live.core.signal(signal.SIGTERM)
        assert live.core.wait(30) == 0
        assert len(telemetry.requests()) == sent
    finally:
        live.stop()


# --- /server.json with three threads ----------------------------------------

def requests_in_flight(state):
    """(thread key, client name, request state) of every client with a
    current request."""
    found = []
    for key in state:
        if key.startswith("thread") and key != "threads":
            for name, client in state[key].get("active_clients", {}).items():
                if "current_request" in client:
                    found.append((key, name, client["current_request"]))
    return found


def test_server_state_of_three_threads_shows_a_held_request(agent_binary, install, app):
    live = LiveCore(agent_binary, install, app, controller_threads=3)
    try:
        results = {}
        held = threading.Thread(target=slow_get, args=(live.app, HELD, results, "held"))
        held.start()
        assert wait_until(lambda: len(pool_pids(live)) == 1, 20)

        seen = {}

        def held_request():
            seen["state"] = json.loads(body(live.request("GET", "/server.json")))
            seen["found"] = [r for r in requests_in_flight(seen["state"]) if "session" in r[2]]
            return seen["found"]
        assert wait_until(held_request, 10), seen
        state, found = seen["state"], seen["found"]
        assert state["threads"] == 3
        assert {k for k in state if k != "threads"} == {"thread1", "thread2", "thread3"}
        (_, _, request), = found
        assert request["state"] == "WAITING_FOR_APP_OUTPUT"
        assert request["session"]["pid"] == pool_pids(live)[0]
        assert re.search(rb"<gupid>" + request["session"]["gupid"].encode() + rb"</gupid>",
                         body(live.request("GET", "/pool.xml", auth=None,
                                           address=live.unix)))

        # Clients that reset their connection right after asking, while the
        # states are gathered: the core serves on.
        for _ in range(5):
            with connect_address(live.tcp) as sock:
                sock.sendall(raw_request("GET", "/server.json", [basic(ADMIN)]))
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        assert status(live.request("GET", "/server.json")) == 200
        assert live.core.proc.poll() is None
    finally:
        live.stop()
        held.join(HELD)
