"""Shared fixtures for the system tests: where the binaries and the source
tree are, and a location file that runs the scripted core."""
import os
import subprocess

import pytest

# The loader tests' fixtures (staged installation, test account, instance
# directory, loaders) and the core tests' application.
pytest_plugins = ["loader_helpers", "core_launcher"]

SOURCE_ROOT = os.environ.get("CORVANE_SOURCE_ROOT") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def built_binary(env_name, file_name):
    path = os.environ.get(env_name) or os.path.join(SOURCE_ROOT, "build", "bin", file_name)
    if not os.access(path, os.X_OK):
        pytest.fail("%s not found at %s; build first" % (file_name, path))
    return path


@pytest.fixture(scope="session")
def agent_binary():
    return built_binary("CORVANE_AGENT_BINARY", "CorvaneAgent")


@pytest.fixture(scope="session")
def test_agent_binary():
    return built_binary("CORVANE_TEST_AGENT_BINARY", "CorvaneTestAgent")


@pytest.fixture(scope="session")
def source_root():
    return SOURCE_ROOT


@pytest.fixture
def scripted_install(install, tmp_path):
    """A location file like the staged installation's, with the scripted
    core as its support binary."""
    # Imported here: the stand-in's helpers import this module's paths.
    from webserver_standin import scripted_location_file
    return scripted_location_file(install, tmp_path)


@pytest.fixture
def start_watchdog(agent_binary, tmp_path):
    """Starts watchdogs through the web-server module stand-in, in `tmp_path`
    unless another work directory is given, and ends what is left of them
    and of their agents when the test is over."""
    from webserver_standin import Watchdog
    started = []

    def run(corvane_root, config=None, env=None, work_dir=None, ignore_sigchld=False):
        watchdog = Watchdog(agent_binary, corvane_root, work_dir or tmp_path, config, env,
                            ignore_sigchld=ignore_sigchld)
        started.append(watchdog)
        return watchdog

    yield run
    for watchdog in started:
        watchdog.cleanup()


@pytest.fixture
def start_with_real_core(start_watchdog, install):
    """Starts a watchdog of the staged installation, whose core is this
    build's, in multi-application mode; `config` is merged over that."""
    def run(config=None, ignore_sigchld=False):
        full = {"multi_app": True}
        full.update(config or {})
        return start_watchdog(install.location_file, full, ignore_sigchld=ignore_sigchld)

    return run


@pytest.fixture
def sleeper(tmp_path):
    """A sleeping process and a pid file naming it; killed afterwards."""
    proc = subprocess.Popen(["/bin/sleep", "60"])
    pid_file = tmp_path / "sleeper.pid"
    pid_file.write_text("%d\n" % proc.pid)
    yield proc, str(pid_file)
    if proc.poll() is None:
        proc.kill()
    proc.wait()
