"""What real frameworks rely on in a request, through the real core in
single-application mode on its TCP listener and behind a stock nginx with
the README's site: WebSockets to node-ws applications (on Express and on
Node's own server), the client's address as Express's req.ip, and chunked
JSON bodies to Rails and Flask. The clients are real ones: python3-websockets
for the WebSockets, and every client connects from a loopback address of its
own, so that the address the application reports is the client's and no
default."""
import asyncio
import json
import os

import pytest

from core_launcher import Core, free_port
from nginx_front import Nginx, Variable
from system_helpers import AppType, Apps, Client, System, request_head
from test_system_frameworks import FIXTURE_DIR, package_installed

websockets = pytest.importorskip("websockets", reason="python3-websockets is not installed")

CLIENT_ADDRESS = "127.0.0.5"
NODE = [("!~CORVANE_APP_TYPE", "nodejs"), ("!~CORVANE_NODEJS", "/usr/bin/node")]
RUBY = [("!~CORVANE_APP_TYPE", "ruby"), ("!~CORVANE_RUBY", "/usr/bin/ruby")]
PYTHON = [("!~CORVANE_APP_TYPE", "python"), ("!~CORVANE_PYTHON", "/usr/bin/python3")]
WS_FILES = [("ws_echo.js", "ws_echo.js"), ("debian_modules.js", "debian_modules.js")]
# name: (application type, Debian packages it needs, interpreter option)
APPS = {
    "ws-express": (AppType("ws-express", [("app.js", "ws_express.js")] + WS_FILES, NODE, b""),
                   ["node-ws", "node-express"], ["--nodejs", "/usr/bin/node"]),
    "ws-plain": (AppType("ws-plain", [("app.js", "ws_plain.js")] + WS_FILES, NODE, b""),
                 ["node-ws"], ["--nodejs", "/usr/bin/node"]),
    "rails": (AppType("rails", [("config.ru", "rails.ru")], RUBY, b"hello from rails\n"),
              ["ruby-rails"], ["--ruby", "/usr/bin/ruby"]),
    "flask": (AppType("flask", [("corvane_wsgi.py", "flask_app.py")], PYTHON,
                      b"hello from flask\n"), ["python3-flask"], ["--python", "/usr/bin/python3"]),
}
FRONTS = ["tcp", "nginx"]


def require_packages(name):
    missing = [p for p in APPS[name][1] if not package_installed(p)]
    if missing:
        pytest.skip("Debian packages %s are not installed (scripts/install-deps.sh installs them)"
                    % ", ".join(missing))


@pytest.fixture(scope="module")
def apps():
    made = Apps([kind for kind, _, _ in APPS.values()], FIXTURE_DIR)
    yield made
    made.cleanup()


@pytest.fixture(scope="module")
def behind_nginx(agent_binary, install, apps, tmp_path_factory):
    """{name: address}: one watchdog and core, nginx in front with a server
    for each application, the client's address from nginx's $remote_addr."""
    running = System(agent_binary, install, tmp_path_factory.mktemp("framework-requests"))
    nginx = None
    try:
        servers = {}
        for name in APPS:
            secure = apps.secure_headers(name, running.password, remote_addr=None)
            servers[name] = (free_port(), secure[:-1] + [
                ("!~REMOTE_ADDR", Variable("$remote_addr")), ("!~", "end")])
        nginx = Nginx(running.address, servers)
        yield {name: nginx.address(name) for name in APPS}
    finally:
        if nginx:
            nginx.stop()
        left = running.end(apps)
        assert not left, (left, running.log()[-3000:])


@pytest.fixture(scope="module")
def single_app_cores(agent_binary, install, apps):
    """A function giving the address of a single-application core on a
    TCP port for an application, started on first use."""
    cores = {}

    def address(name):
        if name not in cores:
            port = free_port()
            core = Core(agent_binary, args=[
                "--corvane-root", install.location_file] + APPS[name][2] + [
                "-l", "tcp://127.0.0.1:%d" % port,
                "--pid-file", os.path.join(apps.parent, name + ".pid"), apps.roots[name]])
            cores[name] = (core, "tcp://127.0.0.1:%d" % port)
            core.start()
            core.wait_online(60)
        return cores[name][1]

    yield address
    for core, _ in cores.values():
        core.stop()


@pytest.fixture(params=FRONTS)
def reach(request):
    """A function giving the address at which a client reaches an
    application through the front of the parameter."""
    if request.param == "nginx":
        addresses = request.getfixturevalue("behind_nginx")
        return addresses.__getitem__
    return request.getfixturevalue("single_app_cores")


def get(address, path="/"):
    with Client(address, timeout=60, source=CLIENT_ADDRESS) as client:
        client.send(request_head("GET", path, close=True))
        response = client.read_response()
    assert response.status == 200, (response.status, response.body[:300])
    return response


def post_chunked_json(address, document, piece):
    body = json.dumps(document).encode()
    head = request_head("POST", "/echo", [("Content-Type", "application/json")],
                        chunked=True, close=True)
    pieces = [body[i:i + piece] for i in range(0, len(body), piece)]
    with Client(address, timeout=60, source=CLIENT_ADDRESS) as client:
        client.send(head)
        for data in pieces:
            client.send(b"%x\r\n%s\r\n" % (len(data), data))
        client.send(b"0\r\n\r\n")
        response = client.read_response()
    assert response.status == 200, (response.status, response.body[:300])
    return json.loads(response.body), len(body)


# ---- WebSockets ----

BIG_MESSAGE = os.urandom(3 * 1024 * 1024)


def messages():
    """100 messages, text and binary by turns, one of them 3 MiB."""
    found = []
    for i in range(100):
        if i == 50:
            found.append(BIG_MESSAGE)
        elif i % 2:
            found.append(os.urandom(1 + i * 97))
        else:
            found.append("message %d: %s" % (i, "\u00e9t\u00e9 " * i))
    return found


async def websocket_session(address, ordinary_request):
    """Opens a WebSocket from CLIENT_ADDRESS, sends every message and reads
    them back, pings, runs `ordinary_request` while the tunnel is open, has
    the application close; returns what the application saw and the
    close's code and reason."""
    host, port = address[len("tcp://"):].rsplit(":", 1)
    async with websockets.connect("ws://%s:%s/tunnel" % (host, port), max_size=None,
                                  local_addr=(CLIENT_ADDRESS, 0), open_timeout=60,
                                  ping_interval=None) as ws:
        await ws.send("about")
        about = json.loads(await asyncio.wait_for(ws.recv(), 60))
        sent = messages()
        for message in sent:
            await ws.send(message)
        for i, message in enumerate(sent):
            received = await asyncio.wait_for(ws.recv(), 60)
            assert type(received) is type(message) and received == message, i
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 30)
        await asyncio.get_running_loop().run_in_executor(None, ordinary_request)
        await ws.send("close please")
        with pytest.raises(websockets.ConnectionClosed):
            await asyncio.wait_for(ws.recv(), 60)
        return about, ws.close_code, ws.close_reason


@pytest.mark.parametrize("name", ["ws-express", "ws-plain"])
def test_websocket_echo_keeps_every_message_and_the_apps_close(reach, name):
    require_packages(name)
    address = reach(name)
    before = json.loads(get(address).body)
    during = []
    about, code, reason = asyncio.run(websocket_session(
        address, lambda: during.append(json.loads(get(address).body))))
    after = json.loads(get(address).body)
    assert (code, reason) == (4321, "closed by the app")
    # One process served all, and saw no line of the controller's.
    assert before["pid"] == about["pid"] == during[0]["pid"] == after["pid"]
    for seen in (before, about, during[0]):
        assert seen["secure"] == [], seen
        assert seen["remote_address"] == CLIENT_ADDRESS, seen
    if name == "ws-express":
        assert before["ip"] == during[0]["ip"] == CLIENT_ADDRESS


# ---- Chunked JSON bodies ----

DOCUMENT = {"name": "caf\u00e9", "items": list(range(2000)), "note": "x" * 70000,
            "nested": {"ok": True, "list": ["a", "b"]}}


@pytest.mark.parametrize("name", ["rails", "flask"])
def test_chunked_json_body_reaches_the_framework_whole(reach, name):
    require_packages(name)
    address = reach(name)
    assert get(address).body == APPS[name][0].greeting
    for piece in (7, 65536):
        answer, size = post_chunked_json(address, DOCUMENT, piece)
        assert answer == {"params": DOCUMENT, "raw_post_size": size}, piece
