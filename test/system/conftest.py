"""Shared fixtures for the system tests: where the agent binary is."""
import os
import pytest


@pytest.fixture(scope="session")
def agent_binary():
    path = os.environ.get("CORVANE_AGENT_BINARY")
    if not path:
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        path = os.path.join(root, "build", "bin", "CorvaneAgent")
    if not os.access(path, os.X_OK):
        pytest.fail("CorvaneAgent binary not found at %s; build first" % path)
    return path


@pytest.fixture(scope="session")
def test_agent_binary():
    path = os.environ.get("CORVANE_TEST_AGENT_BINARY")
    if not path:
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        path = os.path.join(root, "build", "bin", "CorvaneTestAgent")
    if not os.access(path, os.X_OK):
        pytest.fail("CorvaneTestAgent binary not found at %s; build first" % path)
    return path


@pytest.fixture(scope="session")
def source_root():
    return os.environ.get("CORVANE_SOURCE_ROOT") or os.path.dirname(
        os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
