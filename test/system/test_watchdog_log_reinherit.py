"""Log rotation with the real core under the watchdog: once the log file has
been moved aside, the watchdog reopens it at its old path through its API,
and the core, asked through its own API by the administrator account of the
instance directory, takes over the watchdog's new log descriptor."""
import base64
import os

from core_launcher import free_port
from webserver_standin import connect_address, read_text, wait_until


def exchange(address, method, path, headers=()):
    """One request with no body; the raw response, read until the peer closes."""
    head = "%s %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n%s\r\n" % (
        method, path, "".join(h + "\r\n" for h in headers))
    with connect_address(address) as sock:
        sock.settimeout(20)
        sock.sendall(head.encode())
        return b"".join(iter(lambda: sock.recv(65536), b""))


def admin_credentials(instance_dir):
    password = read_text(os.path.join(instance_dir, "full_admin_password.txt")).strip()
    return "Authorization: Basic " + base64.b64encode(
        ("admin:" + password).encode()).decode()


def test_core_reinherits_the_reopened_watchdog_log(start_with_real_core):
    core_api = "tcp://127.0.0.1:%d" % free_port()
    w = start_with_real_core({"core_api_server_addresses": [core_api]})
    outcome, report = w.read_startup(timeout=30)
    assert outcome == "ok", (report, w.log())
    instance_dir = report["instance_dir"]
    watchdog_api = "unix:%s/agents.s/watchdog_api" % instance_dir
    assert wait_until(lambda: "All Halvern Corvane(R) agents started!" in w.log(), 5)

    moved = w.log_file + ".moved"
    os.rename(w.log_file, moved)
    response = exchange(watchdog_api, "POST", "/reopen_logs.json")
    assert response.startswith(b"HTTP/1.1 200 "), response
    assert response.endswith(b"\r\n\r\n{ \"status\": \"ok\" }\n"), response
    assert wait_until(lambda: "All log file(s) reopened." in w.log(), 5)

    # The core still writes to the moved file until it reinherits.
    exchange(core_api, "GET", "/ping.json?before_reinheriting", [admin_credentials(instance_dir)])
    assert wait_until(lambda: "before_reinheriting" in read_text(moved), 5)
    response = exchange(core_api, "POST", "/reinherit_logs.json",
                        [admin_credentials(instance_dir)])
    assert response.startswith(b"HTTP/1.1 200 "), (response, w.log())
    assert b"\r\nConnection: close\r\n" in response
    assert response.endswith(b"\r\n\r\n{ \"status\": \"ok\" }\n"), response
    assert wait_until(lambda: "All log file(s) reinherited." in w.log(), 5), w.log()

    exchange(core_api, "GET", "/ping.json?after_reinheriting", [admin_credentials(instance_dir)])
    assert wait_until(lambda: "after_reinheriting" in w.log(), 5), w.log()
    assert "after_reinheriting" not in read_text(moved)
    assert "All log file(s) reinherited." not in read_text(moved)
