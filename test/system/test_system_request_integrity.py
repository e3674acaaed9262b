"""Request integrity through the real core, straight from the web-server
module's stand-in and behind nginx: an upload that the client cuts short
never reaches an application as a whole body; a buffered ("B") body that
the buffer cannot hold is answered with an error and reaches no
application; an application that answers before it has read the upload
gets its answer to the client; clients that leave while their application
hangs are let go at once, their requests leave the queue, and the group
serves again as soon as its process returns."""
import os
import socket
import subprocess
import threading
import xml.etree.ElementTree as ET

import pytest

from system_helpers import (CoreApi, Front, app_records, chunked, free_port, running_system,
                            wait_for)
from nginx_front import Nginx

FRONTS = ["standin", "nginx"]
KINDS = ["wsgi", "rack-direct", "node"]
ANNOUNCED = 1000000
SENT = 80 * 1024
# nginx keeps up to 16 idle connections to the core per worker (two).
NGINX_IDLE_UPSTREAMS = 32


@pytest.fixture(params=FRONTS)
def fronts(request, agent_binary, install, tmp_path):
    """{kind: Front} for every kind of KINDS plus "wsgi-b" (the WSGI
    application with the "B" flag), reached through the front of the
    parameter; yields (fronts, system, apps)."""
    with running_system(agent_binary, install, tmp_path) as (running, apps):
        secure = {kind: apps.secure_headers(kind, running.password) for kind in KINDS}
        secure["wsgi-b"] = secure["wsgi"][:-1] + [("!~FLAGS", "B"), ("!~", "end")]
        if request.param == "standin":
            yield {k: Front(running.address, s) for k, s in secure.items()}, running, apps
            return
        nginx = Nginx(running.address, {k: (free_port(), s) for k, s in secure.items()})
        try:
            yield {k: Front(nginx.address(k)) for k in secure}, running, apps
        finally:
            nginx.stop()


def cut_upload(front, use_chunked, how):
    """An upload to /record that stops after SENT bytes, then resets or
    half-closes; the client reads what comes back until the end."""
    with front.connect(timeout=20) as client:
        headers = [] if use_chunked else [("Content-Length", str(ANNOUNCED))]
        client.send(front.head("POST", "/record", headers, chunked=use_chunked))
        body = chunked(b"x" * SENT, piece=SENT // 5)
        client.send(body[:body.rindex(b"0\r\n")] if use_chunked else b"x" * SENT)
        if how == "reset":
            client.reset()
            return
        client.sock.shutdown(socket.SHUT_WR)
        try:
            while client.sock.recv(65536):
                pass
        except OSError:
            pass


def test_a_cut_upload_never_reaches_an_application_as_whole(fronts):
    fronts, running, apps = fronts
    cuts = [(c, how) for c in (False, True) for how in ("reset", "half-close")]
    for kind in KINDS:
        for use_chunked, how in cuts:
            cut_upload(fronts[kind], use_chunked, how)
        # And a whole upload, which the application takes as whole.
        response = fronts[kind].request("POST", "/record", body=b"y" * 100000)
        assert (response.status, response.body) == (200, b"complete 100000"), kind
    # The Rack loader reads the body before it calls the application, so a
    # cut body never reaches it; the others see the error in their reads.
    # (Behind nginx a cut may reach the application after the whole one.)
    seen = {"wsgi": len(cuts) + 1, "node": len(cuts) + 1, "rack-direct": 1}
    for kind, count in seen.items():
        wait_for(lambda: len(app_records(apps, kind)) >= count, 10,
                 (kind, app_records(apps, kind)))
        lines = app_records(apps, kind)
        assert lines.count("complete 100000") == 1 and len(lines) == count and \
            all(line.startswith("error ") for line in lines if line != "complete 100000"), \
            (kind, lines)


def test_a_buffered_body_the_buffer_cannot_hold_is_answered_and_reaches_no_app(fronts):
    fronts, running, apps = fronts
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", running.buffer_dir],
                   check=True)
    try:
        big = b"z" * (40 * 1024 * 1024)
        response = fronts["wsgi-b"].request("POST", "/record", body=big, timeout=60)
        assert response.status == 507, (response.status, response.body[:300])
        small = b"s" * (8 * 1024 * 1024)
        response = fronts["wsgi-b"].request("POST", "/record", body=small, timeout=60)
        assert (response.status, response.body) == (200, b"complete %d" % len(small))
        assert app_records(apps, "wsgi") == ["complete %d" % len(small)]
        # Buffer files are closed in the background once their request ends.
        core = running.core_pid()
        wait_for(lambda: not open_files_under(core, running.buffer_dir), 10,
                 open_files_under(core, running.buffer_dir))
    finally:
        subprocess.run(["umount", running.buffer_dir], check=True)


def open_files_under(pid, directory):
    found = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith(directory + "/"):
            found.append(target)
    return found


def early_answered_upload(front):
    body = b"u" * (4 * 1024 * 1024)
    with front.connect(timeout=30) as client:
        client.send(front.head("POST", "/early", body=body))
        sender = threading.Thread(target=lambda: _send_quietly(client.sock, body))
        sender.start()
        response = client.read_response("POST")
        sender.join(30)
    return response.status


def _send_quietly(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass


@pytest.mark.parametrize("kind", ["wsgi", "node"])
def test_an_early_answer_to_an_upload_reaches_the_client(fronts, kind):
    fronts, running, apps = fronts
    statuses = [early_answered_upload(fronts[kind]) for _ in range(5)]
    assert statuses == [302] * 5, statuses
    # The connection is still good for the next request.
    assert fronts[kind].request("GET", "/").status == 200


def wait_list_sizes(api):
    """The pool's own wait list and each group's, from the pool's report."""
    report = ET.fromstring(api.get("/pool.xml"))
    return [int(e.text) for e in report.iter("get_wait_list_size")]


def group_pids(api):
    report = ET.fromstring(api.get("/pool.xml"))
    return {int(p.text) for p in report.iter("pid")}


def test_clients_that_leave_a_hanging_application_are_let_go(fronts):
    fronts, running, apps = fronts
    front = fronts["wsgi"]
    api = CoreApi(running.instance_dir)
    assert front.request("GET", "/").status == 200
    gone = []
    for _ in range(105):
        client = front.connect(timeout=20)
        client.send(front.head("GET", "/hang"))
        gone.append(client)
    # Most of them wait in the group's queue before they leave.
    wait_for(lambda: sum(wait_list_sizes(api)) >= 90, 30, wait_list_sizes(api))
    hanging = group_pids(api)
    for client in gone:
        client.reset()
    wait_for(lambda: sum(wait_list_sizes(api)) == 0, 10, wait_list_sizes(api))
    allowance = NGINX_IDLE_UPSTREAMS if front.secure == [] else 0
    wait_for(lambda: api.active_clients() <= allowance, 10, api.get("/server.json")[:3000])
    # The hanging processes stay; once they return, a new client is served.
    with open(os.path.join(apps.roots["wsgi"], "release"), "w"):
        pass
    response = front.request("GET", "/", timeout=10)
    assert (response.status, response.body) == (200, b"hello from wsgi\n")
    assert hanging <= group_pids(api), (hanging, group_pids(api))
    assert "[BUG]" not in running.log()


BODY_TIMEOUT = 2


def test_a_stalled_upload_ends_as_cut_by_the_body_time_out(agent_binary, install, tmp_path):
    """An upload that stops making progress (the client neither sends nor
    closes) is ended by the body time-out: its application sees an error in
    its read, never a complete body (a buffered one reaches no application),
    and every stalled connection is closed by the core."""
    config = {"controller_client_body_timeout": BODY_TIMEOUT}
    with running_system(agent_binary, install, tmp_path, config) as (running, apps):
        kinds = ["wsgi", "node"]
        fronts = {k: Front(running.address, apps.secure_headers(k, running.password))
                  for k in kinds}
        # The same application with the "B" flag: a stall while the core
        # buffers the body reaches no application at all.
        secure = apps.secure_headers("wsgi", running.password)
        fronts["wsgi-b"] = Front(running.address, secure[:-1] + [("!~FLAGS", "B"), ("!~", "end")])
        stalled = []
        for kind in kinds + ["wsgi-b"]:
            for use_chunked in (False, True):
                client = fronts[kind].connect(timeout=30)
                headers = [] if use_chunked else [("Content-Length", str(ANNOUNCED))]
                client.send(fronts[kind].head("POST", "/record", headers, chunked=use_chunked))
                body = chunked(b"x" * SENT, piece=SENT // 5)
                client.send(body[:body.rindex(b"0\r\n")] if use_chunked else b"x" * SENT)
                stalled.append(client)
        for kind in kinds:
            wait_for(lambda: len(app_records(apps, kind)) >= 2, 20, (kind, app_records(apps, kind)))
            lines = app_records(apps, kind)
            assert len(lines) == 2 and all(line.startswith("error ") for line in lines), \
                (kind, lines)
        for client in stalled:
            # An answer, if any, then the end (a hang fails at the socket's
            # time-out).
            client.sock.settimeout(10)
            try:
                while client.sock.recv(65536):
                    pass
            except ConnectionResetError:
                pass
            client.sock.close()
        # A well-behaved upload is untouched by the time-out, buffered or not.
        for kind in ("wsgi", "wsgi-b"):
            response = fronts[kind].request("POST", "/record", body=b"y" * 100000)
            assert (response.status, response.body) == (200, b"complete 100000"), kind
        assert app_records(apps, "wsgi")[2:] == ["complete 100000"] * 2
        assert "[BUG]" not in running.log()
