"""Upgraded (long-running) connections: detaching a process through the
core's API disconnects the upgraded clients it serves, unless their group
keeps them, and leaves its plain requests alone; preparing the pool for
shutdown disconnects the upgraded clients of every process, so a SIGTERM
with such a client open still ends the core gracefully."""
import json
import os
import shutil
import signal
import socket
from xml.etree import ElementTree

import pytest

from core_launcher import Core, app_dir, read_reply
from loader_helpers import FIXTURES, wait_until
from test_core_api import body, exchange, raw_request
from webserver_standin import connect_address

UPGRADE = (b"GET /socket HTTP/1.1\r\nHost: localhost\r\nUpgrade: echo\r\n"
           b"Connection: Upgrade\r\n\r\n")


@pytest.fixture(scope="module")
def node_app():
    parent, root = app_dir(os.path.join(FIXTURES, "node"))
    yield root
    shutil.rmtree(parent)


def open_upgraded(path, head=UPGRADE):
    sock = socket.socket(socket.AF_UNIX)
    sock.settimeout(30)
    sock.connect(path)
    sock.sendall(head)
    head = b""
    while b"\r\n\r\n" not in head:
        data = sock.recv(4096)
        assert data, head
        head += data
    assert head.startswith(b"HTTP/1.1 101"), head
    sock.sendall(b"ping")
    assert sock.recv(4096) == b"ping"
    return sock


def test_sigterm_with_an_upgraded_client_open_ends_with_0(agent_binary, install, node_app):
    core = Core(agent_binary)
    core.args = ["--corvane-root", install.location_file, "--nodejs", "/usr/bin/node",
                 "-l", "unix:" + core.socket_path, node_app]
    try:
        core.start()
        core.wait_online()
        sock = open_upgraded(core.socket_path)
        with sock:
            core.signal(signal.SIGTERM)
            assert core.wait(30) == 0, core.log()
            # The controller closed the upgraded connection.
            assert sock.recv(4096) == b""
        assert "Checking whether to disconnect long-running connections for process " \
            in core.log()
    finally:
        core.stop()
    assert not core.leftovers()


HEADERS_PASSWORD = "long-running-headers"


def group_head(method, path, group, app_root, extra=(), keep_upgraded=False):
    """A request head of the web-server module for `group` of the Node
    fixture."""
    secure = [("!~CORVANE_APP_GROUP_NAME", group), ("!~CORVANE_APP_ROOT", app_root),
              ("!~CORVANE_APP_TYPE", "node"), ("!~CORVANE_NODEJS", "/usr/bin/node")]
    if keep_upgraded:
        secure.append(("!~CORVANE_ABORT_WEBSOCKETS_ON_PROCESS_SHUTDOWN", "false"))
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: localhost",
             "!~: " + HEADERS_PASSWORD] + ["%s: %s" % h for h in secure] + ["!~: end"]
    return ("\r\n".join(lines + list(extra)) + "\r\n\r\n").encode()


def group_pid(api, group):
    info = ElementTree.fromstring(body(exchange(api, raw_request("GET", "/pool.xml"))))
    for node in info.iter("supergroup"):
        if node.findtext("name") == group:
            return int(node.find("group/processes/process/pid").text)
    return None


def session_pids(api):
    """The pids of the sessions of the requests in flight on the core."""
    state = json.loads(body(exchange(api, raw_request("GET", "/server.json"))))
    return [client["current_request"]["session"].get("pid")
            for key, thread in state.items() if key.startswith("thread") and key != "threads"
            for client in thread["active_clients"].values()
            if "session" in client.get("current_request", {})]


def detach(api, pid):
    response = exchange(api, raw_request("POST", "/pool/detach_process.json",
                                         body=json.dumps({"pid": pid})))
    assert body(response) == b"{ \"detached\": true }", response


def test_detaching_through_the_api_disconnects_only_aborting_upgraded_clients(
        agent_binary, install, node_app):
    core = Core(agent_binary)
    api = "unix:" + os.path.join(core.dir, "api.sock")
    with open(core.pid_file + ".pw", "w") as f:
        f.write(HEADERS_PASSWORD)
    core.config = {"corvane_root": install.location_file, "multi_app": True,
                   "controller_secure_headers_password": {"path": core.pid_file + ".pw"},
                   "controller_addresses": ["unix:" + core.socket_path],
                   "api_server_addresses": [api]}
    try:
        core.start()
        assert read_reply(core.feedback) == ["initialized"], core.log()
        aborted = open_upgraded(core.socket_path, group_head(
            "GET", "/socket", "aborting", node_app, ["Upgrade: echo", "Connection: Upgrade"]))
        kept = open_upgraded(core.socket_path, group_head(
            "GET", "/socket", "keeping", node_app, ["Upgrade: echo", "Connection: Upgrade"],
            keep_upgraded=True))
        # A plain request on the aborting group's process, its body held
        # back so that it stays in flight.
        plain = connect_address("unix:" + core.socket_path)
        plain.settimeout(30)
        plain.sendall(group_head("POST", "/echo", "aborting", node_app,
                                 ["Content-Length: 10", "Connection: close"]) + b"first")
        with aborted, kept, plain:
            pid = group_pid(api, "aborting")
            assert wait_until(lambda: session_pids(api).count(pid) == 2, 10), core.log()
            detach(api, pid)
            assert aborted.recv(4096) == b""
            detach(api, group_pid(api, "keeping"))
            plain.sendall(b"-rest")
            response = b"".join(iter(lambda: plain.recv(65536), b""))
            assert response.startswith(b"HTTP/1.1 200") and response.endswith(b"first-rest")
            kept.sendall(b"still")
            assert kept.recv(4096) == b"still"
    finally:
        core.stop()
    assert not core.leftovers()
