"""Prestart: two seconds after start-up the core runs the installation's
"prespawn" helper, with its Ruby, once per non-empty URL of
"prestart_urls"; a core stopped before then runs nothing."""
import os
import signal
import time

import pytest

from core_launcher import Core, free_port, read_reply, session_pids
from loader_helpers import wait_until

RECORDER = """#!/bin/sh
printf '%s\\n' "$*" >> {record}
"""


@pytest.fixture
def core(agent_binary, install, app):
    cores = []

    def start(**config):
        c = Core(agent_binary)
        c.config = dict({"corvane_root": install.location_file,
                         "single_app_mode_app_root": app,
                         "default_python": "/usr/bin/python3",
                         "controller_addresses": ["unix:" + c.socket_path]}, **config)
        cores.append(c)
        c.start()
        assert read_reply(c.feedback) == ["initialized"], c.log()
        return c
    yield start
    for c in cores:
        c.stop()
        assert not c.leftovers()


@pytest.fixture
def recorder(tmp_path):
    record = tmp_path / "record"
    script = tmp_path / "ruby"
    script.write_text(RECORDER.format(record=record))
    script.chmod(0o755)
    os.chmod(tmp_path, 0o755)
    return str(script), record


def test_runs_prespawn_once_per_url_after_two_seconds(core, recorder, install):
    ruby, record = recorder
    url = "http://127.0.0.1:1/warm"
    started = time.monotonic()
    core(prestart_urls=["", url], default_ruby=ruby)
    assert wait_until(record.exists, 10)
    elapsed = time.monotonic() - started
    # The empty entry is skipped without its one-second pause.
    assert 1.5 <= elapsed < 3, elapsed
    time.sleep(1.5)
    script = os.path.join(install.locations["helper_scripts_dir"], "prespawn")
    assert record.read_text() == "%s %s\n" % (script, url)


def test_stopped_within_two_seconds_runs_nothing(core, recorder):
    ruby, record = recorder
    c = core(prestart_urls=["http://127.0.0.1:1/"], default_ruby=ruby)
    c.signal(signal.SIGTERM)
    assert c.wait() == 0, c.log()
    time.sleep(2.5)
    assert not record.exists()


def test_real_prespawn_spawns_the_application_before_any_request(core):
    port = free_port()
    c = core(controller_addresses=["tcp://127.0.0.1:%d" % port],
             prestart_urls=["http://127.0.0.1:%d/" % port], default_ruby="/usr/bin/ruby")
    # No request of the test: only the prestart's can have spawned it.
    assert wait_until(lambda: app_processes(c), 30), c.log()


def app_processes(c):
    def cmdline(pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                return f.read()
        except OSError:
            return b""
    return [pid for pid in session_pids(c.proc.pid)
            if pid != c.proc.pid and b"wsgi" in cmdline(pid)]
