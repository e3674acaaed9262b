"""The benchmark scripts load without the test suite's pytest: they import
the suite's plain modules (system helpers, nginx front, web-server
stand-in), and a pytest import creeping into one of those would break
them. Each script's --help loads all its imports and touches nothing."""
import glob
import os
import subprocess

import pytest

from conftest import SOURCE_ROOT

SCRIPTS = sorted(glob.glob(os.path.join(SOURCE_ROOT, "bench", "run_*.py")))


@pytest.fixture(scope="module")
def pytest_forbidden(tmp_path_factory):
    """A PYTHONPATH entry whose pytest module fails to import."""
    path = tmp_path_factory.mktemp("no-pytest")
    (path / "pytest.py").write_text(
        'raise ImportError("the benchmarks must not import pytest")\n')
    return str(path)


@pytest.mark.parametrize("script", SCRIPTS, ids=os.path.basename)
def test_bench_script_loads_without_pytest(script, pytest_forbidden):
    env = dict(os.environ, PYTHONPATH=pytest_forbidden)
    result = subprocess.run(["/usr/bin/python3", script, "--help"], capture_output=True,
                            text=True, env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("usage:"), result.stdout
