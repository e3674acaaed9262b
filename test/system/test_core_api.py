"""The core's administrative API against the real binary: the rights of each
kind of caller (peer credentials of forked, setuid'd callers over the Unix
socket; Basic credentials over loopback TCP), secrets in the pool reports,
the exact 401, shutdown over the API, log reopening and log reinheritance
against a scripted watchdog socket. One core (as root, with a WSGI group run
by the test account) serves the module; the shutdown test starts its own."""
import base64
import json
import os
import pwd
import re
import shutil
import socket
import tempfile
import time

import pytest

from core_launcher import Core, app_dir, free_port
from loader_helpers import FIXTURES, process_alive, wait_until
from user_helpers import needs_root_and_test_user
from webserver_standin import connect_address
from watchdog_standin import FakeWatchdog

OWNER = "cvn_test_a"
STRANGER = "cvn_test_b"
RO_PASSWORD = "ro-secret"
ADMIN_PASSWORD = "pass:with:colons"
UNAUTHORIZED = (b"HTTP/1.1 401 Unauthorized\r\n", b"Cache-Control: no-cache, no-store,"
                b" must-revalidate\r\n", b"WWW-Authenticate: Basic realm=\"api\"\r\n")

pytestmark = needs_root_and_test_user


def raw_request(method, path, headers=(), body=None):
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: localhost", "Connection: close"]
    lines += list(headers)
    data = body.encode() if isinstance(body, str) else body
    if data is not None:
        lines.append("Content-Length: %d" % len(data))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + (data or b"")


def exchange(address, request, timeout=20):
    with connect_address(address) as sock:
        sock.settimeout(timeout)
        sock.sendall(request)
        return b"".join(iter(lambda: sock.recv(65536), b""))


def exchange_as(user, address, request):
    """The exchange from a forked child running as `user` (None: root)."""
    if user is None:
        return exchange(address, request)
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(reader)
            entry = pwd.getpwnam(user)
            os.setgroups([])
            os.setgid(entry.pw_gid)
            os.setuid(entry.pw_uid)
            data = exchange(address, request)
            os.write(writer, data)
        finally:
            os._exit(0)
    os.close(writer)
    with os.fdopen(reader, "rb") as f:
        data = f.read()
    os.waitpid(pid, 0)
    return data


def status(response):
    return int(response.split(b" ", 2)[1]) if response else None


def body(response):
    return response.split(b"\r\n\r\n", 1)[1]


def basic(credentials):
    return "Authorization: Basic " + base64.b64encode(credentials.encode()).decode()


class Api:
    def __init__(self, core, port):
        self.core = core
        self.unix = "unix:" + os.path.join(core.dir, "api.sock")
        self.tcp = "tcp://127.0.0.1:%d" % port


def start_api_core(agent_binary, install, app_root, extra=()):
    core = Core(agent_binary)
    port = free_port()
    for name, text in (("ro.pw", RO_PASSWORD), ("admin.pw", ADMIN_PASSWORD),
                       ("empty.pw", "")):
        with open(os.path.join(core.dir, name), "w") as f:
            f.write(text)
    core.args = ["--corvane-root", install.location_file, "--python", "/usr/bin/python3",
                 "-l", "unix:" + core.socket_path, "--pid-file", core.pid_file,
                 "--api-listen", "unix:" + os.path.join(core.dir, "api.sock"),
                 "--api-listen", "tcp://127.0.0.1:%d" % port,
                 "--authorize", "readonly:ro:" + os.path.join(core.dir, "ro.pw"),
                 "--authorize", "admin:" + os.path.join(core.dir, "admin.pw"),
                 "--authorize", "nopw:" + os.path.join(core.dir, "empty.pw"),
                 "--threads", "2"]
    core.args += list(extra) + [app_root]
    core.start()
    # With a log file of its own the core's online line goes there.
    assert wait_until(lambda: os.path.exists(os.path.join(core.dir, "api.sock")), 30)
    wait_until(lambda: status(try_ping(core)) in (200, 401), 30)
    return Api(core, port)


def try_ping(core):
    try:
        return exchange("unix:" + os.path.join(core.dir, "api.sock"),
                        raw_request("GET", "/ping.json"))
    except OSError:
        return b""


@pytest.fixture(scope="module")
def owned_app():
    parent, root = app_dir(os.path.join(FIXTURES, "core_app"))
    entry = pwd.getpwnam(OWNER)
    for top, dirs, files in os.walk(root):
        os.chown(top, entry.pw_uid, entry.pw_gid)
        for name in files:
            os.chown(os.path.join(top, name), entry.pw_uid, entry.pw_gid)
    yield root
    shutil.rmtree(parent)


@pytest.fixture(scope="module")
def api(agent_binary, install, owned_app):
    api = start_api_core(agent_binary, install, owned_app)
    try:
        yield api
    finally:
        api.core.stop()
        assert not api.core.leftovers()


@pytest.fixture(scope="module")
def group(api):
    """The spawned group's name and API key."""
    response = exchange("unix:" + api.core.socket_path, raw_request("GET", "/whoami"))
    assert body(response) == OWNER.encode(), response
    xml = body(exchange(api.unix, raw_request("GET", "/pool.xml?secrets=true")))
    name = re.search(rb"<name>([^<]+)</name>", xml).group(1).decode()
    key = re.search(rb"<api_key>([^<]+)</api_key>", xml).group(1).decode()
    return name, key


def test_empty_pool_is_told_only_over_the_unix_socket(agent_binary, install, owned_app):
    api = start_api_core(agent_binary, install, owned_app)
    try:
        over_unix = exchange_as(STRANGER, api.unix, raw_request("GET", "/pool.xml"))
        over_tcp = exchange(api.tcp, raw_request("GET", "/pool.xml"))
        assert over_unix.startswith(UNAUTHORIZED[0])
        assert b"\r\nPool-Empty: true\r\n" in over_unix
        assert status(over_tcp) == 401 and b"Pool-Empty" not in over_tcp
    finally:
        api.core.stop()


def rights_rows():
    ping = ("GET", "/ping.json", None)
    pool = ("GET", "/pool.json", None)
    restart = ("POST", "/pool/restart_app_group.json", "NAME")
    server = ("GET", "/server.json", None)
    backtraces = ("GET", "/backtraces.txt", None)
    shutdown_get = ("GET", "/shutdown.json", None)
    config = ("GET", "/config.json", None)
    return [ping, pool, restart, server, backtraces, shutdown_get, config]


# Per caller: ping, pool, restart, server state, backtraces, GET shutdown
# (405 for all: POST only), configuration.
UNIX_ROWS = [
    ("root", None, [200, 200, 200, 200, 200, 405, 200]),
    ("owner", OWNER, [200, 200, 200, 401, 401, 405, 401]),
    ("stranger", STRANGER, [401, 401, 401, 401, 401, 405, 401]),
]

TCP_ROWS = [
    ("none", [], [401, 401, 401, 401, 401, 405, 401]),
    ("readonly", [basic("ro:" + RO_PASSWORD)], [200, 200, 401, 200, 200, 405, 200]),
    ("admin", [basic("admin:" + ADMIN_PASSWORD)], [200, 200, 200, 200, 200, 405, 200]),
    # The scheme is case-sensitive: these credentials count as none.
    ("admin lower-case basic", ["Authorization: basic " + base64.b64encode(
        ("admin:" + ADMIN_PASSWORD).encode()).decode()], [401, 401, 401, 401, 401, 405, 401]),
    ("admin wrong password", [basic("admin:pass")], [401, 401, 401, 401, 401, 405, 401]),
    ("undecodable base64", ["Authorization: Basic %%%%"], [401, 401, 401, 401, 401, 405, 401]),
    ("empty-password account", [basic("nopw:")], [401, 401, 401, 401, 401, 405, 401]),
    ("api unknown key", [basic("api:" + "y" * 16)], [401, 401, 401, 401, 401, 405, 401]),
]


def run_row(group, send, expected):
    name = group[0]
    got = []
    for method, path, payload in rights_rows():
        data = json.dumps({"name": name}) if payload == "NAME" else None
        got.append(status(send(raw_request(method, path, body=data))))
    assert got == expected


@pytest.mark.parametrize("label,user,expected", UNIX_ROWS, ids=[r[0] for r in UNIX_ROWS])
def test_rights_over_the_unix_socket(api, group, label, user, expected):
    run_row(group, lambda request: exchange_as(user, api.unix, request), expected)


@pytest.mark.parametrize("label,headers,expected", TCP_ROWS, ids=[r[0] for r in TCP_ROWS])
def test_rights_over_tcp(api, group, label, headers, expected):
    def send(request):
        head, rest = request.split(b"\r\n", 1)
        extra = "".join(h + "\r\n" for h in headers).encode()
        return exchange(api.tcp, head + b"\r\n" + extra + rest)
    run_row(group, send, expected)


def test_api_key_rights_and_malformed_keys(api, group):
    key_auth = [basic("api:" + group[1])]
    request = raw_request("POST", "/pool/restart_app_group.json", key_auth,
                          json.dumps({"name": group[0]}))
    assert body(exchange(api.tcp, request)) == b"{ \"restarted\": true }"
    assert status(exchange(api.tcp, raw_request("GET", "/backtraces.txt", key_auth))) == 401
    short = exchange(api.tcp, raw_request("GET", "/pool.json", [basic("api:" + "k" * 15)]))
    assert status(short) == 500
    assert status(exchange(api.tcp, raw_request("GET", "/ping.json", key_auth))) == 200


@pytest.mark.parametrize("label,send,sees", [
    ("root", lambda api, r: exchange(api.unix, r), True),
    ("admin", lambda api, r: exchange(api.tcp, add(r, basic("admin:" + ADMIN_PASSWORD))), True),
    ("readonly", lambda api, r: exchange(api.tcp, add(r, basic("ro:" + RO_PASSWORD))), False),
    ("owner", lambda api, r: exchange_as(OWNER, api.unix, r), False),
    ("api key", lambda api, r: exchange(api.tcp, add(r, basic("api:" + api.key))), False),
])
def test_secrets_only_for_administrators(api, group, label, send, sees):
    api.key = group[1]
    xml = body(send(api, raw_request("GET", "/pool.xml?secrets=true")))
    assert group[0].encode() in xml
    assert (group[1].encode() in xml) == sees
    pool_json = json.loads(body(send(api, raw_request("GET", "/pool.json?secrets=true"))))
    assert group[0] in pool_json
    assert group[1] not in json.dumps(pool_json)


def add(request, header):
    head, rest = request.split(b"\r\n", 1)
    return head + b"\r\n" + header.encode() + b"\r\n" + rest


def test_exact_replies_and_unknown_paths(api):
    unauthorized = exchange(api.tcp, raw_request("GET", "/ping.json"))
    assert unauthorized.startswith(UNAUTHORIZED[0])
    for line in UNAUTHORIZED[1:]:
        assert line in unauthorized
    assert body(unauthorized) == b"Unauthorized"
    assert status(exchange(api.unix, raw_request("GET", "/nothing"))) == 404
    assert status(exchange(api.unix, raw_request("GET", "/pool.xml/"))) == 404
    assert body(exchange(api.unix, raw_request("GET", "/ping.json"))) == b"{ \"status\": \"ok\" }"
    info = json.loads(body(exchange(api.unix, raw_request("GET", "/version.json"))))
    assert info["pid"] == api.core.proc.pid
    assert b"Main event loop: thread 1" in body(
        exchange(api.unix, raw_request("GET", "/backtraces.txt")))


def test_reopen_logs_without_log_file(api):
    response = exchange(api.unix, raw_request("POST", "/reopen_logs.json"))
    assert status(response) == 500 and b"NO_LOG_FILE" in body(response)


def test_reinheritance_without_watchdog_and_rights(api):
    assert status(exchange(api.unix, raw_request("GET", "/reinherit_logs.json"))) == 405
    assert status(exchange(api.tcp, raw_request("POST", "/reinherit_logs.json"))) == 401
    response = exchange(api.unix, raw_request("POST", "/reinherit_logs.json"))
    assert status(response) == 501 and b"NO_WATCHDOG" in body(response)


def test_shutdown_over_the_api_ends_the_core(agent_binary, install, owned_app):
    api = start_api_core(agent_binary, install, owned_app)
    try:
        assert status(exchange(api.tcp, raw_request("GET", "/shutdown.json"))) == 405
        assert status(exchange(api.tcp, raw_request("POST", "/shutdown.json"))) == 401
        ok = exchange(api.tcp, raw_request("POST", "/shutdown.json",
                                           [basic("admin:" + ADMIN_PASSWORD)]))
        assert status(ok) == 200
        assert api.core.wait(20) == 0
        assert not os.path.exists(api.core.pid_file)
    finally:
        api.core.stop()


def admin_post(api, path, payload, extra=()):
    data = payload if isinstance(payload, (bytes, str)) else json.dumps(payload)
    return exchange(api.tcp, raw_request("POST", path, [basic("admin:" + ADMIN_PASSWORD)]
                                         + list(extra), data))


@pytest.mark.parametrize("path,payload,expected_status,expected_body", [
    ("/pool/restart_app_group.json", {}, 400, b"Name required"),
    ("/pool/restart_app_group.json", {"name": 5}, 400, b"Name required"),
    ("/pool/restart_app_group.json", {"name": "x", "restart_method": "bogus"}, 400,
     b"Unsupported restart method"),
    ("/pool/restart_app_group.json", {"name": "x", "restart_method": 1}, 400,
     b"Unsupported restart method"),
    ("/pool/restart_app_group.json", {"name": "no such group", "restart_method": "rolling"},
     200, b"{ \"restarted\": false }"),
    ("/pool/restart_app_group.json", "not json", 422, None),
    ("/pool/detach_process.json", {}, 400, b"PID required"),
    ("/pool/detach_process.json", {"pid": "12"}, 400, b"PID required"),
    ("/pool/detach_process.json", {"pid": -3}, 400, b"PID required"),
    ("/pool/detach_process.json", {"pid": 1}, 200, b"{ \"detached\": false }"),
])
def test_pool_modification_bodies(api, path, payload, expected_status, expected_body):
    response = admin_post(api, path, payload)
    assert status(response) == expected_status, response
    if expected_body is not None:
        assert expected_body in body(response)


def test_body_limits(api):
    auth = basic("admin:" + ADMIN_PASSWORD)
    no_body = exchange(api.tcp, raw_request("POST", "/pool/restart_app_group.json", [auth]))
    assert status(no_body) == 400 and b"Body required" in no_body
    with connect_address(api.tcp) as sock:
        sock.settimeout(20)
        sock.sendall(b"POST /pool/restart_app_group.json HTTP/1.1\r\nHost: localhost\r\n"
                     + auth.encode() + b"\r\nContent-Length: 131073\r\n\r\n")
        too_large = b"".join(iter(lambda: sock.recv(65536), b""))
    assert status(too_large) == 413
    payload = b'{"name": "no such group"}'
    exact = payload + b" " * (131072 - len(payload))
    response = admin_post(api, "/pool/restart_app_group.json", exact)
    assert body(response) == b"{ \"restarted\": false }"


def test_gc_and_disconnecting_a_controller_client(api, group):
    assert status(exchange(api.tcp, raw_request("GET", "/gc.json"))) == 405
    auth = [basic("admin:" + ADMIN_PASSWORD)]
    gc = exchange(api.tcp, raw_request("PUT", "/gc.json", auth))
    assert body(gc) == b"{ \"status\": \"ok\" }"
    assert api.core.wait_for_log(" mbufs", 10)
    for bad in ("/server/3-1.json", "/server/0-1.json", "/server/abc.json"):
        response = exchange(api.tcp, raw_request("DELETE", bad, auth))
        assert status(response) == 400 and b"Invalid thread number" in response
    assert status(exchange(api.tcp, raw_request("GET", "/server/1-1.json", auth))) == 405
    with connect_address("unix:" + api.core.socket_path) as kept:
        kept.settimeout(20)
        kept.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        # The whole answer, which may come in more than one piece.
        reply = b""
        while not reply.endswith(b"hello from the core fixture\n"):
            data = kept.recv(65536)
            assert data, reply
            reply += data
        assert reply.startswith(b"HTTP/1.1 200")
        # Its number is not known here: every low number on both threads.
        for thread in (1, 2):
            for n in range(1, 100):
                response = exchange(api.tcp, raw_request(
                    "DELETE", "/server/%d-%d.json" % (thread, n), auth))
                assert body(response) == b"{ \"status\": \"ok\" }"
        assert kept.recv(65536) == b""


def test_detaching_a_process_ends_it(api, group):
    xml = body(exchange(api.unix, raw_request("GET", "/pool.xml")))
    pid = int(re.search(rb"<pid>(\d+)</pid>", xml).group(1))
    response = admin_post(api, "/pool/detach_process.json", {"pid": pid})
    assert body(response) == b"{ \"detached\": true }"
    assert wait_until(lambda: not process_alive(pid), 20)
    assert status(exchange("unix:" + api.core.socket_path, raw_request("GET", "/"))) == 200


FD_PASSWORD = "fd-passing-secret"
REINHERIT_CASES = [
    # label, answer of the watchdog (None: no socket), password sent by the
    # watchdog check, file passed, expected status
    ("success", b"HTTP/1.1 200 OK\r\nFilename: {log}\r\n\r\n", FD_PASSWORD, True, 200),
    ("bad head", b"garbage\r\n\r\n", FD_PASSWORD, False, 500),
    ("no filename", b"HTTP/1.1 200 OK\r\n\r\n", FD_PASSWORD, False, 500),
    ("refused password", b"", "other password", False, 500),
    ("no socket", None, FD_PASSWORD, False, 500),
]


@pytest.fixture
def watched_core(agent_binary, install):
    core = Core(agent_binary)
    instance_dir = os.path.join(core.dir, "instance")
    os.makedirs(instance_dir)
    core.config = {"corvane_root": install.location_file, "multi_app": True,
                   "controller_secure_headers_password": {"path": core.pid_file + ".pw"},
                   "controller_addresses": ["unix:" + core.socket_path],
                   "api_server_addresses": ["unix:" + os.path.join(core.dir, "api.sock")],
                   "instance_dir": instance_dir, "log_level": 4,
                   "watchdog_fd_passing_password": FD_PASSWORD}
    with open(core.pid_file + ".pw", "w") as f:
        f.write("pw\n")
    core.start()
    assert read_array(core) == ["initialized"], core.log()
    try:
        yield core, instance_dir, "unix:" + os.path.join(core.dir, "api.sock")
    finally:
        core.stop()
        assert not core.leftovers()


def read_array(core):
    from core_launcher import read_reply
    return read_reply(core.feedback)


@pytest.mark.parametrize("label,answer,password,passes,expected", REINHERIT_CASES,
                         ids=[c[0] for c in REINHERIT_CASES])
def test_log_reinheritance(watched_core, label, answer, password, passes, expected):
    core, instance_dir, address = watched_core
    passed_log = os.path.join(core.dir, "passed.log")
    fake = None
    if answer is not None:
        fake = FakeWatchdog(instance_dir, password,
                            answer.replace(b"{log}", passed_log.encode()),
                            passed_log if passes else None)
    try:
        response = exchange(address, raw_request("POST", "/reinherit_logs.json"))
        assert status(response) == expected, response
        if fake is not None:
            assert fake.heads and fake.heads[0].startswith("GET /config/log_file.fd ")
        assert status(exchange(address, raw_request("GET", "/ping.json"))) == 200
        marker = "marker=" + label.replace(" ", "_")
        later = exchange(address, raw_request("GET", "/ping.json?" + marker))
        assert status(later) == 200
        if passes:
            assert b"Connection: close" in response
            assert wait_until(lambda: marker in open(passed_log).read(), 10)
            assert "All log file(s) reinherited." in open(passed_log).read() + core.log()
            assert marker not in core.log()
        else:
            assert not os.path.exists(passed_log)
            assert core.wait_for_log(marker, 10)
    finally:
        if fake is not None:
            fake.stop()


def test_reinheritance_with_an_early_client_close(watched_core):
    core, instance_dir, address = watched_core
    passed_log = os.path.join(core.dir, "passed.log")
    fake = FakeWatchdog(instance_dir, FD_PASSWORD,
                        ("HTTP/1.1 200 OK\r\nFilename: %s\r\n\r\n" % passed_log).encode(),
                        passed_log, delay=0.5)
    try:
        with connect_address(address) as sock:
            sock.sendall(raw_request("POST", "/reinherit_logs.json"))
        assert wait_until(lambda: fake.heads, 10)
        time.sleep(1)
        assert status(exchange(address, raw_request("GET", "/ping.json"))) == 200
    finally:
        fake.stop()


def test_reopen_logs_after_the_log_file_was_moved_aside(agent_binary, install, owned_app):
    log_dir = tempfile.mkdtemp(prefix="corvane-api-log.")
    log_file = os.path.join(log_dir, "core.log")
    api = start_api_core(agent_binary, install, owned_app,
                         ["--log-file", log_file, "--log-level", "4"])
    try:
        os.rename(log_file, log_file + ".old")
        response = exchange(api.unix, raw_request("POST", "/reopen_logs.json"))
        assert body(response) == b"{ \"status\": \"ok\" }\n"
        exchange(api.unix, raw_request("GET", "/ping.json?after_reopen"))
        assert wait_until(lambda: os.path.exists(log_file)
                          and "after_reopen" in open(log_file).read(), 10)
        assert "after_reopen" not in open(log_file + ".old").read()
    finally:
        api.core.stop()
        shutil.rmtree(log_dir)


def admin_request(api, method, path, payload=None, user="admin:" + ADMIN_PASSWORD):
    data = None if payload is None else (
        payload if isinstance(payload, (bytes, str)) else json.dumps(payload))
    return exchange(api.tcp, raw_request(method, path, [basic(user)], data))


def test_server_state_has_one_member_per_controller_thread(api):
    response = admin_request(api, "GET", "/server.json")
    assert status(response) == 200, response
    assert b"Content-Type: application/json" in response
    doc = json.loads(body(response))
    assert doc["threads"] == 2
    assert sorted(k for k in doc if k.startswith("thread") and k != "threads") == \
        ["thread1", "thread2"]
    # A client that leaves right after asking gets nothing, and the core
    # serves on.
    with connect_address(api.unix) as sock:
        sock.sendall(raw_request("GET", "/server.json"))
    assert status(exchange(api.unix, raw_request("GET", "/server.json"))) == 200


def test_configuration_is_shown_filtered_and_changed_live(api):
    assert status(admin_request(api, "GET", "/config.json", user="ro:" + RO_PASSWORD)) == 200
    assert status(exchange(api.tcp, raw_request("GET", "/config.json"))) == 401
    shown = json.loads(body(admin_request(api, "GET", "/config.json")))
    assert "max_pool_size" in shown
    assert ADMIN_PASSWORD not in json.dumps(shown)

    rejected = admin_request(api, "PUT", "/config.json", {"max_pool_size": 0})
    assert status(rejected) == 500, rejected
    assert b"Cache-Control: no-cache, no-store, must-revalidate" in rejected
    message = json.loads(body(rejected))["message"]
    assert message.startswith("Error reconfiguring: ") and "max_pool_size" in message
    before = json.loads(body(admin_request(api, "GET", "/config.json")))["max_pool_size"]
    assert before.get("user_value") != 0

    accepted = admin_request(api, "PUT", "/config.json", {"max_pool_size": 7})
    assert status(accepted) == 200, accepted
    assert body(accepted) == b'{ "status": "ok" }'
    after = json.loads(body(admin_request(api, "GET", "/config.json")))["max_pool_size"]
    assert after["user_value"] == 7

    # Read-only accounts may look but not change; other methods and a
    # missing body are refused.
    assert status(admin_request(api, "PUT", "/config.json", {"max_pool_size": 5},
                                user="ro:" + RO_PASSWORD)) == 401
    assert status(admin_request(api, "POST", "/config.json", {})) == 405
    no_body = admin_request(api, "PUT", "/config.json")
    assert status(no_body) == 400 and b"Body required" in no_body
    assert status(admin_request(api, "PUT", "/config.json", "{")) == 422
