"""The watchdog's administrative API on the running watchdog (real binary,
scripted core as in test_watchdog_ends.py): its own Unix socket, extra
addresses, the built-in accounts with their password files, shutdown and the
log file descriptor that the core asks for."""
import array
import base64
import json
import os
import socket
import stat
import struct

import pytest

from webserver_standin import Watchdog, connect_address, wait_until

@pytest.fixture
def watchdog(agent_binary, scripted_install, tmp_path):
    port = free_port()
    w = Watchdog(agent_binary, scripted_install, tmp_path, {
        "watchdog_api_server_addresses": ["tcp://127.0.0.1:%d" % port,
                                          "unix:%s/extra1" % w_dir(tmp_path),
                                          "unix:%s/extra2" % w_dir(tmp_path)],
        "watchdog_api_server_authorizations": ["full:extra:%s" % password_file(tmp_path)],
    }, {"SCRIPTED_CORE_LOG": str(tmp_path / "cores.log")})
    outcome, report = w.read_startup()
    assert outcome == "ok", (report, w.log())
    w.instance = report["instance_dir"]
    w.tcp = "tcp://127.0.0.1:%d" % port
    w.unix = "unix:%s/agents.s/watchdog_api" % w.instance
    w.extra_dir = w_dir(tmp_path)
    yield w
    w.cleanup()


def w_dir(tmp_path):
    path = str(tmp_path / "s")
    os.makedirs(path, exist_ok=True)
    return path


def password_file(tmp_path):
    path = str(tmp_path / "extra_password")
    with open(path, "w") as f:
        f.write("extrapass\n")
    return path


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def request(address, method, path, headers=(), body=b""):
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: localhost", "Connection: close"]
    lines += ["%s: %s" % h for h in headers]
    if body:
        lines.append("Content-Length: %d" % len(body))
    sock = connect_address(address)
    try:
        sock.settimeout(20)
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        raw = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            raw += chunk
    finally:
        sock.close()
    head, _, rest = raw.partition(b"\r\n\r\n")
    return int(head.split()[1]), head.decode(), rest


def basic(user, password):
    return ("Authorization", "Basic " + base64.b64encode(
        ("%s:%s" % (user, password)).encode()).decode())


def instance_password(w, name):
    with open(os.path.join(w.instance, name)) as f:
        return f.read().strip()


def test_rights_and_routes(watchdog):
    w = watchdog
    admin = basic("admin", instance_password(w, "full_admin_password.txt"))
    ro = basic("ro_admin", instance_password(w, "read_only_admin_password.txt"))
    cases = [
        (w.unix, (), "GET", "/ping.json", 200),
        (w.tcp, (), "GET", "/ping.json", 401),
        (w.tcp, (ro,), "GET", "/ping.json", 200),
        (w.tcp, (admin,), "GET", "/ping.json", 200),
        (w.tcp, (basic("extra", "extrapass"),), "GET", "/ping.json", 200),
        (w.tcp, (basic("api", "abcdefghijklmnop"),), "GET", "/ping.json", 401),
        (w.tcp, (("Authorization", "Basic !!!"),), "GET", "/ping.json", 401),
        (w.tcp, (admin,), "GET", "/ping.json?x=1", 404),
        (w.tcp, (), "GET", "/shutdown.json", 405),
        (w.tcp, (ro,), "POST", "/shutdown.json", 401),
        (w.tcp, (admin,), "POST", "/config.json", 405),
    ]
    for address, headers, method, path, status in cases:
        got = request(address, method, path, headers)
        assert got[0] == status, (address, headers, method, path, got)

    status, head, body = request(w.tcp, "GET", "/status.txt")
    assert status == 401
    assert 'WWW-Authenticate: Basic realm="api"' in head
    assert "Cache-Control: no-cache, no-store, must-revalidate" in head
    assert body == b"Unauthorized"

    for path in ("/info.json", "/version.json"):
        doc = json.loads(request(w.tcp, "GET", path, (ro,))[2])
        assert doc["api_version"] == "0.3" and doc["program_version"] == "6.1.0"
    text = request(w.unix, "GET", "/backtraces.txt")[2].decode()
    assert "Main event loop" in text and "Server instance dir toucher" in text

    # The built-in socket and two extra Unix ones, world-writable.
    for path in (w.unix[5:], w.extra_dir + "/extra1", w.extra_dir + "/extra2"):
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o666, path
    assert request("unix:%s/extra2" % w.extra_dir, "GET", "/ping.json")[0] == 200

    status, _, body = request(w.tcp, "POST", "/shutdown.json", (admin,))
    assert (status, body) == (200, b'{ "status": "ok" }')
    assert w.wait() == 0


def test_log_configuration_and_descriptor(watchdog):
    w = watchdog
    sockets_before = socket_count(w.proc.pid)
    admin = basic("admin", instance_password(w, "full_admin_password.txt"))
    status, _, body = request(w.tcp, "PUT", "/config.json", (admin,), b'{"level":"nonsuch"}')
    assert status == 500
    assert json.loads(body)["status"] == "error"
    moved = w.log_file + ".moved"
    target = json.dumps({"target": moved}).encode()
    assert request(w.tcp, "PUT", "/config.json", (admin,), target)[0] == 401
    assert request(w.unix, "PUT", "/config.json", (), target)[0] == 200
    assert request(w.unix, "GET", "/ping.json")[0] == 200
    assert wait_until(lambda: os.path.exists(moved) and "API request" in open(moved).read(), 5)

    # The log descriptor needs the password that the core was given.
    with open(os.path.join(os.path.dirname(w.log_file), "cores.log")) as f:
        core_config = json.loads(f.readline())["config"]
    password = core_config["watchdog_fd_passing_password"]
    assert request(w.unix, "GET", "/config/log_file.fd", (("Fd-Passing-Password", "x"),))[0] == 401
    sock = connect_address(w.unix)
    sock.settimeout(10)
    sock.sendall(("GET /config/log_file.fd HTTP/1.1\r\nHost: x\r\n"
                  "Fd-Passing-Password: %s\r\n\r\n" % password).encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += sock.recv(1)
    assert b"200 OK" in head.split(b"\r\n")[0] or b" 200 " in head.split(b"\r\n")[0]
    assert ("Filename: %s" % moved).encode() in head
    assert b"Connection: close" in head
    sock.sendall(array_message("pass IO"))
    fds = array.array("i")
    msg, ancdata, _, _ = sock.recvmsg(16, socket.CMSG_LEN(fds.itemsize * 4))
    for level, kind, data in ancdata:
        fds.frombytes(data[:len(data) - len(data) % fds.itemsize])
    assert len(fds) == 1
    sock.sendall(array_message("got IO"))
    assert os.fstat(fds[0]).st_ino == os.stat(moved).st_ino
    os.close(fds[0])
    sock.close()
    # No client descriptor stays open in the watchdog.
    assert wait_until(lambda: socket_count(w.proc.pid) == sockets_before, 5), os.listdir(
        "/proc/%d/fd" % w.proc.pid)


def array_message(*items):
    body = b"".join(i.encode() + b"\0" for i in items)
    return struct.pack(">H", len(body)) + body


def socket_count(pid):
    count = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                count += 1
        except OSError:
            pass
    return count


def test_live_unix_address_is_refused_and_open_tcp_warned(agent_binary, scripted_install,
                                                          tmp_path):
    live_path = w_dir(tmp_path) + "/live"
    live = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    live.bind(live_path)
    live.listen(1)
    try:
        w = Watchdog(agent_binary, scripted_install, tmp_path, {
            "watchdog_api_server_addresses": ["unix:" + live_path]},
            {"SCRIPTED_CORE_LOG": str(tmp_path / "cores.log")})
        try:
            outcome, report = w.read_startup()
            assert outcome == "error", report
            assert "address in use" in " ".join(report), report
            assert w.wait() == 1
        finally:
            w.cleanup()
        assert os.path.exists(live_path)
    finally:
        live.close()

    w = Watchdog(agent_binary, scripted_install, tmp_path, {
        "watchdog_api_server_addresses": ["tcp://0.0.0.0:%d" % free_port()]},
        {"SCRIPTED_CORE_LOG": str(tmp_path / "cores.log")})
    try:
        outcome, report = w.read_startup()
        assert outcome == "ok", report
        assert "which is not a loopback address" in w.log()
    finally:
        w.cleanup()
