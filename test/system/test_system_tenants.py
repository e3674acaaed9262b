"""Tenants apart, the whole system run as root with applications owned by
the test users: an application that plants a link to the core's API
socket in apps.s (at the handshake, or in place of its checked socket
afterwards) reaches nothing through it; what an application forks ends
with it; the log is for root alone; debug logs show no credentials."""
import json
import os
import pwd
import random
import shutil
import stat
import subprocess
import tempfile

import pytest

from system_helpers import Client, CoreApi, Front, System, request_head, wait_for, wait_until
from loader_helpers import TEST_USER, require_test_user

OTHER_USER = "cvn_test_b"

# Stands in for the Python interpreter: instead of running the loader it
# answers the handshake itself, reporting a socket in apps.s.
#   link: the socket is a symbolic link to agents.s/core_api.
#   swap: a real socket, served until its first request; then the wrapper
#         closes it and puts such a link at its path.
WRAPPER = r'''#!/usr/bin/python3
import json, os, socket, sys, threading
MODE = %(mode)r
work_dir = os.environ["CORVANE_SPAWN_WORK_DIR"]
with open(os.path.join(work_dir, "args.json")) as f:
    args = json.load(f)
apps = args["socket_dir"]
core_api = os.path.join(os.path.dirname(apps), "agents.s", "core_api")
path = os.path.join(apps, "tenant." + args["gupid"])
if MODE == "link":
    os.symlink(core_api, path)
else:
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen(16)
def report(name, text):
    tmp = os.path.join(work_dir, "response", "." + name)
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, os.path.join(work_dir, "response", name))
report("properties.json", json.dumps({"sockets": [{
    "address": "unix:" + path, "protocol": "http", "concurrency": 1,
    "accept_http_requests": True}]}))
with open(os.path.join(work_dir, "response", "finish"), "w") as f:
    f.write("1")
def serve():
    conn = listener.accept()[0]
    data = b""
    while b"\r\n\r\n" not in data:
        data += conn.recv(65536)
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
                 b"from app\n")
    conn.close()
    listener.close()
    os.unlink(path)
    os.symlink(core_api, path)
if MODE == "swap":
    threading.Thread(target=serve, daemon=True).start()
sys.stdin.read()
'''

# A WSGI application that forks a sleeping child when it is loaded.
FORKING_APP = '''import os
if os.fork() == 0:
    os.execv("/bin/sleep", ["/bin/sleep", %(token)r])
def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"forked\\n"]
'''

# A WSGI application that sets a cookie.
COOKIE_APP = '''def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain"),
                              ("Set-Cookie", "sess=SETCOOKIESECRET; Path=/")])
    return [b"cookie set\\n"]
'''


@pytest.fixture
def app_parent():
    if os.geteuid() != 0:
        pytest.skip("needs root: applications run as the test user")
    parent = tempfile.mkdtemp(prefix="cvn-tenants.")
    os.chmod(parent, 0o755)
    owner = require_test_user(cleanup=lambda: shutil.rmtree(parent))
    yield parent, owner
    shutil.rmtree(parent, ignore_errors=True)


def make_app(parent, owner, name, files):
    """An application root owned by the test user, with `files` (name to
    (text, mode))."""
    root = os.path.join(parent, name)
    os.mkdir(root, 0o755)
    os.chown(root, owner.pw_uid, owner.pw_gid)
    for file_name, (text, mode) in files.items():
        path = os.path.join(root, file_name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        os.chown(path, owner.pw_uid, owner.pw_gid)
    return root


def wsgi_front(running, root, group, python="/usr/bin/python3"):
    return Front(running.address, [
        ("!~", running.password), ("!~CORVANE_APP_GROUP_NAME", group),
        ("!~CORVANE_APP_ROOT", root), ("!~CORVANE_APP_TYPE", "python"),
        ("!~CORVANE_PYTHON", python), ("!~REMOTE_ADDR", "127.0.0.1"), ("!~", "end")])


def core_config(api):
    return json.loads(api.get("/config.json"))


def api_post(api, path, doc):
    with Client(api.address, 20) as client:
        body = json.dumps(doc).encode()
        client.send(request_head("POST", path, [api.authorization], body, close=True) + body)
        return client.read_response("POST")


def ended(system, apps_parent):
    left = system.end()
    assert not left, (left, system.log()[-3000:])


# ---- Planted links ----

@pytest.mark.parametrize("mode", ["link", "swap"])
def test_a_planted_link_to_the_core_api_reaches_nothing(agent_binary, install, tmp_path,
                                                        app_parent, mode):
    parent, owner = app_parent
    root = make_app(parent, owner, "hostile", {
        "corvane_wsgi.py": ("", 0o644),
        "python": (WRAPPER % {"mode": mode}, 0o755)})
    running = System(agent_binary, install, str(tmp_path))
    try:
        api = CoreApi(running.instance_dir)
        before = core_config(api)
        front = wsgi_front(running, root, "tenant-" + mode, os.path.join(root, "python"))
        attack = [("Content-Type", "application/json")]
        body = json.dumps({"default_user": "root", "user_switching": False}).encode()
        if mode == "swap":
            first = front.request("GET", "/config.json")
            assert (first.status, first.body) == (200, b"from app\n")
        # Served by a process of the application (a new one may have
        # started meanwhile) or failed as a gone process: never by the API.
        response = front.request("PUT", "/config.json", attack, body, timeout=90)
        assert response.status != 200 or response.body == b"from app\n", response.body[:300]
        assert b"default_user" not in response.body
        log = running.log()
        if mode == "link":
            assert ("'sockets[0].address', when referring to a Unix domain socket, must be"
                    " a Unix domain socket file, not a symbolic link (given path: ") in log
        pool = api.get("/pool.xml")
        assert core_config(api) == before
        assert b"tenant-" + mode.encode() in pool or mode == "link"
    finally:
        ended(running, parent)


# ---- Processes an application leaves behind ----

def sleepers(token):
    """Pids of the sleeping children that carry `token`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if f.read().split(b"\0")[1:2] == [token.encode()]:
                    found.append(int(entry))
        except (OSError, IndexError):
            pass
    return found


def test_a_forked_child_ends_with_its_application(agent_binary, install, tmp_path, app_parent):
    parent, owner = app_parent
    token = "%d.%d" % (3000 + random.randrange(1000), random.randrange(1000000))
    root = make_app(parent, owner, "forking", {
        "corvane_wsgi.py": (FORKING_APP % {"token": token}, 0o644)})
    running = System(agent_binary, install, str(tmp_path))
    try:
        api = CoreApi(running.instance_dir)
        front = wsgi_front(running, root, "tenant-fork")
        assert front.request("GET", "/").body == b"forked\n"
        old_parent = list(api.processes("tenant-fork"))
        wait_for(lambda: len(sleepers(token)) == 1, 20, "the forked child")
        old_child = sleepers(token)

        response = api_post(api, "/pool/restart_app_group.json", {"name": "tenant-fork"})
        assert response.status == 200, response.body
        wait_for(lambda: not any(os.path.exists("/proc/%d" % p) for p in old_parent), 30,
                 "the old process ends")
        wait_for(lambda: not set(old_child) & set(sleepers(token)), 30,
                 "its child ends with it: %s" % sleepers(token))

        # The next process forks its own child; the end of the instance
        # takes both.
        assert front.request("GET", "/").body == b"forked\n"
        wait_for(lambda: sleepers(token), 20, "the new child")
    finally:
        ended(running, parent)
    assert wait_until(lambda: not sleepers(token), 15), sleepers(token)


# ---- The log file ----

def readable_by(user, path):
    account = pwd.getpwnam(user)
    return subprocess.run(["/bin/cat", path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, user=account.pw_uid,
                          group=account.pw_gid, extra_groups=[]).returncode == 0


@pytest.fixture
def open_dir():
    """A directory that every user may enter."""
    path = tempfile.mkdtemp(prefix="cvn-tenants-log.")
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.mark.parametrize("existing", [None, 0o644])
def test_the_log_file_is_for_its_owner_unless_the_operator_chose_otherwise(
        agent_binary, install, open_dir, existing):
    if os.geteuid() != 0:
        pytest.skip("needs root for another user's view")
    require_test_user()
    log_file = os.path.join(open_dir, "watchdog.log")
    if existing is not None:
        with open(log_file, "w"):
            pass
        os.chmod(log_file, existing)
    running = System(agent_binary, install, open_dir)
    try:
        mode = stat.S_IMODE(os.stat(log_file).st_mode)
        assert mode == (existing or 0o600), oct(mode)
        assert os.stat(log_file).st_uid == 0
        assert readable_by(OTHER_USER, log_file) == (existing is not None)
    finally:
        ended(running, None)


# ---- Credentials in debug logs ----

def test_debug3_logs_show_no_credentials(agent_binary, install, tmp_path, app_parent):
    parent, owner = app_parent
    root = make_app(parent, owner, "cookies", {"corvane_wsgi.py": (COOKIE_APP, 0o644)})
    running = System(agent_binary, install, str(tmp_path), config={"log_level": "debug3"})
    try:
        front = wsgi_front(running, root, "tenant-cookies")
        headers = [("Cookie", "c=COOKIESECRET"), ("Authorization", "Basic AUTHSECRET")]
        for _ in range(2):
            response = front.request("GET", "/", headers)
            assert response.body == b"cookie set\n"
            assert response.header("set-cookie") == "sess=SETCOOKIESECRET; Path=/"
        log = running.log()
        assert "bytes of HTTP header" in log and "bytes of application data" in log
        for secret in ("COOKIESECRET", "AUTHSECRET", running.password):
            assert secret not in log, [line for line in log.splitlines() if secret in line][:3]
    finally:
        ended(running, parent)
