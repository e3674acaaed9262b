"""The security update checker and the telemetry collector of a real core,
started the watchdog's way, against the local HTTPS stand-ins
(outside_standins.py): real TLS, the check service requiring the
installation's client certificate, keys and certificates made at test time.
Short telemetry intervals come from the configuration."""
import json
import os
import re
import shutil
import signal
import tempfile
import threading
import time

import pytest

from core_launcher import Core, read_reply
from loader_helpers import wait_until
from outside_standins import StandIn, make_pki
from webserver_standin import http_request

PASSWORD = "s3cret-headers"
NEXT_CHECK = " (next check in 24 hours)"
CHECK_FAILED = "Security update check failed: "
CHECKER_OFF = {"security_update_checker_disabled": True}
TELEMETRY_OFF = {"telemetry_collector_disabled": True}
NONCE = re.compile(r"^[0-9]{16}[A-Za-z0-9+/]{22}==$")


@pytest.fixture(scope="module")
def pki():
    """One set of keys and certificates for the whole module."""
    dir = tempfile.mkdtemp(prefix="corvane-pki.")
    try:
        make_pki(dir)
        yield dir
    finally:
        shutil.rmtree(dir)


@pytest.fixture
def services(pki, install):
    """Starts stand-ins and cores over a per-test copy of the PKI (the
    stand-ins record into it), with a location file whose resources
    directory is the copy's. Everything is gone afterwards."""
    work = tempfile.mkdtemp(prefix="corvane-outside.")
    dir = os.path.join(work, "pki")
    shutil.copytree(pki, dir)
    location_file = os.path.join(work, "locations.ini")
    with open(install.location_file) as f, open(location_file, "w") as out:
        for line in f:
            if line.startswith("resources_dir="):
                line = "resources_dir=%s\n" % os.path.join(dir, "resources")
            out.write(line)
    started = {"standins": [], "cores": []}

    class Services:
        pki = dir

        def standin(self, kind, other_ca=False):
            server = StandIn(kind, dir, other_ca)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            started["standins"].append(server)
            return server

        def core(self, agent_binary, **config):
            core = Core(agent_binary)
            password_file = os.path.join(core.dir, "password")
            with open(password_file, "w") as f:
                f.write(PASSWORD + "\n")
            core.config = dict({"corvane_root": location_file, "multi_app": True,
                                "log_level": "debug",
                                "controller_secure_headers_password": {"path": password_file},
                                "controller_addresses": ["unix:" + core.socket_path]},
                               **config)
            started["cores"].append(core)
            core.start()
            assert read_reply(core.feedback) == ["initialized"], core.log()
            return core

    try:
        yield Services()
    finally:
        for core in started["cores"]:
            core.stop()
            assert not core.leftovers()
        for server in started["standins"]:
            server.shutdown()
            server.server_close()
        shutil.rmtree(work)


def checker_config(url, pki):
    return dict(TELEMETRY_OFF, security_update_checker_disabled=False,
                security_update_checker_url=url,
                security_update_checker_certificate_path=os.path.join(pki, "ca.pem"))


def telemetry_config(url, pki, **keys):
    config = dict(CHECKER_OFF, telemetry_collector_disabled=False,
                  telemetry_collector_url=url,
                  telemetry_collector_ca_certificate_path=os.path.join(pki, "ca.pem"),
                  telemetry_collector_first_interval=1, telemetry_collector_interval=1,
                  telemetry_collector_interval_jitter=0)
    config.update({"telemetry_collector_" + key: value for key, value in keys.items()})
    return config


def to_app(core, root):
    """One request to the fixture application, the web-server module's way."""
    response = http_request("unix:" + core.socket_path, PASSWORD, [
        ("!~CORVANE_APP_GROUP_NAME", "core-fixture"), ("!~CORVANE_APP_ROOT", root),
        ("!~CORVANE_APP_TYPE", "python"), ("!~CORVANE_PYTHON", "/usr/bin/python3")])
    assert response.startswith(b"HTTP/1.1 200 OK\r\n"), response


def shut_down(core, timeout=30):
    """A graceful shutdown; the exit status and how long it took."""
    began = time.monotonic()
    core.signal(signal.SIGTERM)
    status = core.wait(timeout)
    return status, time.monotonic() - began


def posts(standin):
    return [json.loads(r["body"]) for r in standin.requests()]


def accepted(reports):
    """The reports that the collector saw accepted (the stand-in accepts
    all): a report cut short by the shutdown leaves the baseline, so the
    next one begins at the same time."""
    return [r for r, after in zip(reports, reports[1:] + [None])
            if after is None or after["begin_time"] != r["begin_time"]]


# --- Security update checker ---------------------------------------------

def test_checker_posts_one_check_and_logs_no_update(agent_binary, services):
    check = services.standin("check")
    core = services.core(agent_binary, **checker_config(check.url, services.pki))
    assert core.wait_for_log("Security update check: no update found" + NEXT_CHECK), core.log()
    requests = check.requests()
    assert len(requests) == 1
    request = requests[0]
    assert request["path"] == "/v1/check.json"
    assert request["headers"]["Content-Type"] == "application/json"
    assert request["client_subject"] == {"commonName": "Corvane installation"}
    body = json.loads(request["body"])
    assert set(body) == {"corvane_version", "server_integration", "server_version",
                         "curl_static", "nonce"}
    assert body["corvane_version"] == "6.1.0"
    assert body["server_integration"] == "standalone"
    assert body["server_version"] == "9.2.1"
    assert body["curl_static"] is False
    assert NONCE.match(body["nonce"]), body["nonce"]
    # Microseconds of about now.
    assert abs(int(body["nonce"][:16]) / 1e6 - request["time"]) < 60
    assert CHECK_FAILED not in core.log()


def test_checker_without_client_certificate_sends_nothing(agent_binary, services):
    check = services.standin("check")
    cert = os.path.join(services.pki, "resources", "update_check_client_cert.pem")
    os.unlink(cert)
    core = services.core(agent_binary, **checker_config(check.url, services.pki))
    assert core.wait_for_log(CHECK_FAILED + "File not readable: " + cert + NEXT_CHECK), \
        core.log()
    assert check.requests() == []


def test_checker_connection_failures(agent_binary, services):
    # No listener: the stand-in's port once it has gone.
    gone = services.standin("check")
    url = gone.url
    gone.shutdown()
    gone.server_close()
    core = services.core(agent_binary, **checker_config(url, services.pki))
    assert core.wait_for_log(
        CHECK_FAILED + "Couldn't connect to server for " + url + " (if this error persists"
        " check your connection security or try upgrading Corvane)" + NEXT_CHECK), core.log()
    assert core.wait_for_log("CURLcode7"), core.log()
    assert shut_down(core)[0] == 0

    # A server certificate from a CA that the core was not given.
    stranger = services.standin("check", other_ca=True)
    core = services.core(agent_binary, **checker_config(stranger.url, services.pki))
    assert core.wait_for_log(
        CHECK_FAILED + "SSL peer certificate or SSH remote key was not OK while connecting to "
        + stranger.url + "; check that your connection is secure and that the truststore is"
        " valid. If the problem persists, you can also try upgrading or reinstalling Halvern"
        " Corvane(R)" + NEXT_CHECK), core.log()
    assert stranger.requests() == []


# --- Telemetry collector --------------------------------------------------

def test_reports_add_up_to_the_requests_served(agent_binary, services, app):
    telemetry = services.standin("telemetry")
    core = services.core(agent_binary, **telemetry_config(telemetry.url, services.pki))
    for _ in range(3):
        to_app(core, app)
    assert wait_until(lambda: len(telemetry.requests()) >= 2, 15)
    for _ in range(4):
        to_app(core, app)
    assert shut_down(core)[0] == 0
    reports = accepted(posts(telemetry))
    assert sum(r["requests_handled"] for r in reports) == 7
    for report in reports:
        assert set(report) == {"requests_handled", "begin_time", "end_time", "version",
                               "edition"}
        assert report["version"] == "6.1.0"
        assert report["edition"] == "oss"
        assert isinstance(report["begin_time"], int) and isinstance(report["end_time"], int)
        assert report["begin_time"] <= report["end_time"]
    # Each accepted report counts from where the one before ended.
    for before, after in zip(reports, reports[1:]):
        assert after["begin_time"] == before["end_time"]
    assert abs(reports[-1]["end_time"] - time.time()) < 60


def test_backoff_delays_the_next_report_and_keeps_the_baseline(agent_binary, services, app):
    telemetry = services.standin("telemetry")
    telemetry.set_script([{"body": {"data_processed": False, "backoff": 2}},
                          {"body": {"data_processed": True}}])
    core = services.core(agent_binary, **telemetry_config(
        telemetry.url, services.pki, first_interval=8))
    for _ in range(3):
        to_app(core, app)
    assert telemetry.requests() == [], "the requests took longer than the first interval"
    assert wait_until(lambda: len(telemetry.requests()) >= 3, 20)
    requests = telemetry.requests()
    reports = [json.loads(r["body"]) for r in requests]
    # The refused report leaves the baseline; the accepted one moves it.
    assert [r["requests_handled"] for r in reports[:3]] == [3, 3, 0]
    assert reports[1]["begin_time"] == reports[0]["begin_time"]
    assert reports[2]["begin_time"] == reports[1]["end_time"]
    after_backoff = requests[1]["time"] - requests[0]["time"]
    after_interval = requests[2]["time"] - requests[1]["time"]
    assert after_backoff >= 1.9
    assert after_interval < after_backoff


def test_graceful_shutdown_makes_one_final_report(agent_binary, services, app):
    telemetry = services.standin("telemetry")
    core = services.core(agent_binary, **telemetry_config(
        telemetry.url, services.pki, interval=3600), controller_threads=2)
    assert wait_until(lambda: len(telemetry.requests()) == 1, 15)
    for _ in range(3):
        to_app(core, app)
    assert shut_down(core)[0] == 0
    reports = posts(telemetry)
    assert len(reports) == 2
    assert reports[1]["requests_handled"] == 3
    assert reports[1]["begin_time"] == reports[0]["end_time"]
    counts = re.findall(r"Shutdown counter = (-?\d+)", core.log())
    # Two controllers and the collector.
    assert sorted(counts) == ["0", "1", "2"]


def test_silent_service_delays_exit_at_most_the_final_run_timeout(agent_binary, services):
    telemetry = services.standin("telemetry")
    telemetry.set_script([{"silent": 20}])
    core = services.core(agent_binary, **telemetry_config(
        telemetry.url, services.pki, first_interval=3600, final_run_timeout=2))
    status, took = shut_down(core)
    assert status == 0
    assert len(telemetry.requests()) == 1
    assert took < 2 + 3, took
    assert "Error contacting anonymous telemetry server: " in core.log()


def test_service_message_is_one_escaped_log_line(agent_binary, services):
    telemetry = services.standin("telemetry")
    telemetry.set_script([{"body": {"data_processed": True,
                                    "log_message": "Hello\n[ E fake ]: \x1b[31mred"}}])
    core = services.core(agent_binary, **telemetry_config(telemetry.url, services.pki))
    assert core.wait_for_log("Message from Halvern: "), core.log()
    assert shut_down(core)[0] == 0
    log = core.log()
    lines = [line for line in log.splitlines() if "Message from Halvern: " in line]
    assert lines and all(line.endswith("Message from Halvern: Hello\\n[ E fake ]: \\e[31mred")
                         for line in lines), lines
    assert "\x1b" not in log
    assert "\n[ E fake ]" not in log
