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


# Starts the app benchmark's Node.js peer (a cluster primary and its
# workers) as its rows do, on a Unix socket and on loopback TCP, asks each
# for the hello answer, and ends it: nothing of its process group is left.
PEER_CHECK = r'''
import os, signal, socket, sys, tempfile, types
sys.path.insert(0, os.path.join(sys.argv[1], "bench"))
import run_app_bench as bench
import bench_common

tmp = tempfile.mkdtemp(prefix="cvn-bench-peer.")
os.chmod(tmp, 0o755)
apps = bench.make_apps(tmp)
args = types.SimpleNamespace(workers=2, puma_threads=1)
for bind in (("unix", os.path.join(tmp, "cluster.sock")), ("tcp", bench_common.free_port())):
    proc = bench.start_peer(args, "cluster", apps, bind)
    workers = len(bench_common.process_tree(proc.pid)) - 1
    if bind[0] == "unix":
        client = socket.socket(socket.AF_UNIX)
        client.connect(bind[1])
    else:
        client = socket.create_connection(("127.0.0.1", bind[1]))
    answers = []
    for _ in range(3):
        client.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while not data.endswith(b"hello\n"):
            piece = client.recv(4096)
            if not piece:
                break
            data += piece
        answers.append(data.split(b"\r\n")[0] + b" " + data.rsplit(b"\r\n", 1)[-1].strip())
    client.close()
    bench.stop_peer(proc)
    print(bind[0], workers, b"|".join(answers).decode(),
          "left" if bench.group_alive(proc.pid) else "gone")
'''


def test_app_bench_node_cluster_peer_serves_and_ends(source_root):
    result = subprocess.run(["/usr/bin/python3", "-c", PEER_CHECK, source_root],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    answer = "|".join(["HTTP/1.1 200 OK hello"] * 3)
    assert result.stdout.splitlines() == [
        "unix 2 %s gone" % answer, "tcp 2 %s gone" % answer], result.stdout
