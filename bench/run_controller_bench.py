#!/usr/bin/env python3
"""Measures the request controller's hot path against nginx and gunicorn,
by hand.

Ours: the controller harness (CorvaneControllerHarness) in real-pool mode
with one controller thread, in front of N processes of a Python hello WSGI
application started through our wsgi-loader.py (session protocol). Theirs:
nginx (nginx-light) with as many workers as controller threads, proxying
to Debian's gunicorn with N sync workers serving the same file. The
application sets no Cache-Control, so the turbocache stays out. Everything
is on loopback; wrk sends, with a Lua script, the request as the
web-server module sends it (password, secure block, closing "!~") to both
(nginx ignores those header names), at each number of connections, ours
first, then theirs.

Prints req/s, p50 and p99 latency for both and ours/theirs, and any non-2xx
or socket errors (there must be none). Also the CPU time per request of
the front (the harness process; nginx's master and worker) and of the
application processes (ours; gunicorn's master and workers), which a
busy shared machine disturbs far less than the rates. Checks that all N processes served
and that the harness's client, request and mbuf counts return to their
start values after each run. Exit status 0 only when all of that holds.

    bench/run_controller_bench.py [--build-dir build] [--processes 4]
        [--duration 5] [--connections 1,10,100] [--wrk-threads 2]
        [--runs 1] [--baseline BINARY] [--before-checkout] [--selfchecks]

Every row prints the 1-minute load average as it began. --runs repeats the
whole series: the machine may be shared, so compare rows of one run.
--baseline adds, at each number of connections and right after ours, a
row of another harness binary in front of processes of its own, so that a
change is measured before and after in one run. A harness stages its
installation (agent, helper scripts) from the build and source trees it
was built in, so BINARY must be the bin/CorvaneControllerHarness of a build
tree that is still there, for example of an earlier commit:

    git worktree add ../before COMMIT && (cd ../before && scripts/build.sh normal)
    bench/run_controller_bench.py --baseline ../before/build/bin/CorvaneControllerHarness

A copy taken aside would stage whatever its tree holds now: nothing once
that tree is gone (it does not start), the new build once that tree is
rebuilt (old controller, new installation).

The pool's self-checks are off, as the core's "pool_selfchecks" default is;
--selfchecks turns them on. --before-checkout adds a row of the controller in benchmark mode
"before_checkout" (it answers before asking the pool). Run as root with
the test users of scripts/setup-test-users.sh, the application then runs
as cvn_test_a; otherwise as the invoking user. Needs nginx, wrk and
python3-gunicorn (Debian).
"""

import argparse
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import bench_common
from bench_common import (cpu_seconds, find_program, free_port, wrk_figures,
                          write_nginx_config)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PASSWORD = "bench-secret"
TEST_USER = "cvn_test_a"
PYTHON = "/usr/bin/python3"

HELLO_APP = """\
def application(environ, start_response):
    body = b"hello world\\n"
    start_response("200 OK", [("Content-Type", "text/plain"),
                              ("Content-Length", str(len(body)))])
    return [body]
"""

NGINX_HTTP = """
    upstream gunicorn {{ server unix:{dir}/gunicorn.sock; }}
    server {{
        listen 127.0.0.1:{port};
        location / {{ proxy_pass http://gunicorn; }}
    }}"""

# The request is built once; request() hands wrk the same bytes each time.
WRK_SCRIPT = """
local head = "GET / HTTP/1.1\\r\\nHost: localhost\\r\\n"
  .. "!~: {password}\\r\\n"
  .. "!~CORVANE_APP_GROUP_NAME: bench\\r\\n"
  .. "!~CORVANE_APP_ROOT: {app_root}\\r\\n"
  .. "!~CORVANE_APP_TYPE: python\\r\\n"
  .. "!~CORVANE_MIN_PROCESSES: {processes}\\r\\n"
  .. "!~: \\r\\n\\r\\n"
request = function()
  return head
end
"""

PERCENTILES = ("50%", "99%")


def wait_for(condition, what, timeout=60, detail=lambda: ""):
    """Exits when `condition()` has not held for `timeout` seconds, with
    `what` it waited for and `detail()`."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return
        time.sleep(0.1)
    sys.exit("timed out waiting for " + what + detail())


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), 0.2).close()
        return True
    except OSError:
        return False


def process_tree(pid):
    """pid and its descendants, as far as they can be read."""
    pids, i = [pid], 0
    while i < len(pids):
        try:
            for tid in os.listdir("/proc/%d/task" % pids[i]):
                with open("/proc/%d/task/%s/children" % (pids[i], tid)) as f:
                    pids += [int(child) for child in f.read().split()]
        except OSError:
            pass
        i += 1
    return pids


def run_wrk(wrk, script, port, connections, threads, duration, front=(), apps=()):
    """wrk's figures, with the CPU microseconds per request of the `front`
    and `apps` pids."""
    load = bench_common.load_average()
    cpu_before = (cpu_seconds(front), cpu_seconds(apps))
    out = subprocess.run(
        [wrk, "-t%d" % min(threads, connections), "-c%d" % connections,
         "-d%ds" % duration, "--latency", "-s", script, "http://127.0.0.1:%d/" % port],
        check=True, capture_output=True, text=True).stdout
    cpu_after = (cpu_seconds(front), cpu_seconds(apps))
    result = wrk_figures(out, PERCENTILES)
    result["load"] = load
    requests = max(1, result["requests"])
    result["front_us"] = (cpu_after[0] - cpu_before[0]) * 1e6 / requests
    result["apps_us"] = (cpu_after[1] - cpu_before[1]) * 1e6 / requests
    result["errors"] = ["Non-2xx or 3xx responses: %d" % result["non2xx"]] if result["non2xx"] else []
    if result["socket_errors"]:
        result["errors"].append("Socket errors: " + result["socket_errors"])
    return result


class Harness:
    """The controller harness in real-pool mode, driven over its stdin."""

    def __init__(self, binary, dir, name, processes, benchmark_mode=None, selfchecks=False):
        config = {"threads": 1, "secure_mode_password": PASSWORD, "record_checkouts": False,
                  "pool": {"real": True, "max": processes, "selfchecks": selfchecks},
                  "controller": {}}
        if benchmark_mode:
            config["controller"]["benchmark_mode"] = benchmark_mode
        path = os.path.join(dir, name + ".json")
        with open(path, "w") as f:
            json.dump(config, f)
        self.binary = binary
        self.log = open(os.path.join(dir, name + ".log"), "w")
        self.proc = subprocess.Popen([binary, path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(30)
            sys.exit("%s did not start (status %s)%s" % (
                binary, self.proc.returncode, self.log_tail()))
        self.port = json.loads(line)["port"]

    def log_tail(self):
        """The end of what the harness wrote to its standard error, for a
        message before the work directory goes."""
        self.log.flush()
        with open(self.log.name, errors="replace") as f:
            return ":\n" + f.read()[-3000:]

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def counts(self):
        """The counts that must return to their start values."""
        state = self.command("state")[0]
        clients = list(state["active_clients"].values()) if isinstance(
            state["active_clients"], dict) else state["active_clients"]
        requests = sum(("current_request" in c) + c.get("lingering_request_count", 0)
                       for c in clients)
        return {"clients": state["active_client_count"],
                "disconnected": state["disconnected_client_count"],
                "requests": requests,
                "mbufs": state["mbuf_pool"]["active_blocks"]}

    def pids(self):
        """The harness's own pid and those of its application processes."""
        return [self.proc.pid], [p["pid"] for p in self.command("processes")]

    def stop(self):
        pids = [p["pid"] for p in self.command("processes")]
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(60)
        self.log.close()
        left = [pid for pid in pids if os.path.exists("/proc/%d" % pid)]
        return status, left


def check_baseline(binary):
    """Exits unless `binary` sits in a build tree beside its agent: a harness
    stages its installation from the tree it was built in, and one taken
    out of it would not start, or would spawn through another build."""
    binary = os.path.abspath(binary)
    if not os.access(binary, os.X_OK):
        sys.exit("--baseline %s: no such executable" % binary)
    agent = os.path.join(os.path.dirname(binary), "CorvaneAgent")
    if not os.access(agent, os.X_OK):
        sys.exit("--baseline %s: no CorvaneAgent beside it; give the harness in the build"
                 " tree it was built in (see --help), not a copy" % binary)


def make_app_root(tmp):
    root = os.path.join(tmp, "app")
    os.mkdir(root)
    with open(os.path.join(root, "corvane_wsgi.py"), "w") as f:
        f.write(HELLO_APP)
    if os.geteuid() == 0:
        try:
            user = pwd.getpwnam(TEST_USER)
        except KeyError:
            sys.exit("run scripts/setup-test-users.sh first: %s does not exist" % TEST_USER)
        for path in (root, os.path.join(root, "corvane_wsgi.py")):
            os.chown(path, user.pw_uid, user.pw_gid)
    return root


def warm_up(harness, script, wrk, processes):
    # The pool spawns the minimum number of processes after the first
    # request; wait for all of them before measuring.
    subprocess.run([wrk, "-t1", "-c1", "-d1s", "-s", script,
                    "http://127.0.0.1:%d/" % harness.port],
                   check=True, capture_output=True)
    wait_for(lambda: len(harness.command("processes")) >= processes,
             "%d application processes of %s" % (processes, harness.binary), detail=harness.log_tail)


def main():
    bench_common.use_debian_python()
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--connections", default="1,10,100")
    parser.add_argument("--wrk-threads", type=int, default=2)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--baseline", help="another CorvaneControllerHarness binary")
    parser.add_argument("--before-checkout", action="store_true")
    parser.add_argument("--selfchecks", action="store_true",
                        help="the pool's self-checks on (off by default, as in the core)")
    args = parser.parse_args()
    connections = [int(c) for c in args.connections.split(",")]
    n = args.processes
    if args.baseline:
        check_baseline(args.baseline)

    nginx, wrk = find_program("nginx", "nginx-light"), find_program("wrk", "wrk")
    subprocess.run(["cmake", "--build", args.build_dir, "--target", "CorvaneAgent",
                    "CorvaneControllerHarness"], check=True, stdout=subprocess.DEVNULL)
    binary = os.path.join(args.build_dir, "bin", "CorvaneControllerHarness")

    tmp = tempfile.mkdtemp(prefix="corvane-controller-bench-")
    os.chmod(tmp, 0o755)
    app_root = make_app_root(tmp)
    script = os.path.join(tmp, "secure.lua")
    with open(script, "w") as f:
        f.write(WRK_SCRIPT.format(password=PASSWORD, app_root=app_root, processes=n))
    nginx_port = free_port()
    write_nginx_config(tmp, 1, NGINX_HTTP.format(dir=tmp, port=nginx_port))

    harness = gunicorn = ngx = bench_mode = baseline = None
    ok = True
    try:
        harness = Harness(binary, tmp, "harness", n, selfchecks=args.selfchecks)
        gunicorn = subprocess.Popen(
            [PYTHON, "-m", "gunicorn", "-w", str(n), "-k", "sync", "--chdir", app_root,
             "-b", "unix:" + os.path.join(tmp, "gunicorn.sock"), "--log-level", "warning",
             "corvane_wsgi:application"], stderr=open(os.path.join(tmp, "gunicorn.log"), "w"))
        wait_for(lambda: os.path.exists(os.path.join(tmp, "gunicorn.sock")), "gunicorn")
        ngx = subprocess.Popen([nginx, "-p", tmp, "-c", os.path.join(tmp, "nginx.conf")],
                               stderr=subprocess.DEVNULL)
        wait_for(lambda: port_open(nginx_port), "nginx")
        warm_up(harness, script, wrk, n)
        time.sleep(0.5)
        start_counts = harness.counts()
        served_before = {p["pid"]: p["processed"] for p in harness.command("processes")}

        if args.baseline:
            baseline = Harness(args.baseline, tmp, "baseline", n, selfchecks=args.selfchecks)
            warm_up(baseline, script, wrk, n)

        rows, counts = [], []
        our_pids = harness.pids()
        base_pids = baseline.pids() if baseline is not None else None
        their_pids = (process_tree(ngx.pid), process_tree(gunicorn.pid))
        for run in range(args.runs):
            for c in connections:
                ours = run_wrk(wrk, script, harness.port, c, args.wrk_threads, args.duration,
                               *our_pids)
                time.sleep(0.5)  # let the controller see the connections close
                counts.append((c, harness.counts()))
                base = None
                if baseline is not None:
                    base = run_wrk(wrk, script, baseline.port, c, args.wrk_threads,
                                   args.duration, *base_pids)
                theirs = run_wrk(wrk, script, nginx_port, c, args.wrk_threads, args.duration,
                                 *their_pids)
                rows.append((run, c, ours, base, theirs))
        served = {p["pid"]: p["processed"] - served_before.get(p["pid"], 0)
                  for p in harness.command("processes")}

        mode_rows = []
        if args.before_checkout:
            bench_mode = Harness(binary, tmp, "before_checkout", n, "before_checkout")
            for c in connections:
                mode_rows.append((c, run_wrk(wrk, script, bench_mode.port, c,
                                             args.wrk_threads, args.duration)))
    finally:
        stops = []
        for name, h in (("harness", harness), ("baseline", baseline),
                        ("before_checkout", bench_mode)):
            if h is not None:
                stops.append((name,) + h.stop())
        if ngx is not None:
            ngx.send_signal(signal.SIGQUIT)
            ngx.wait(30)
        if gunicorn is not None:
            gunicorn.send_signal(signal.SIGTERM)
            gunicorn.wait(30)
        shutil.rmtree(tmp, ignore_errors=True)

    print("%d application processes, %ds per run, wrk with %d threads"
          % (n, args.duration, args.wrk_threads))
    print("%-4s %-6s %-6s %-16s %12s %10s %10s %12s %12s  %s"
          % ("run", "load", "conns", "setup", "req/s", "p50", "p99", "front us/req",
             "apps us/req", "errors"))
    for run, c, ours, base, theirs in rows:
        setups = [("controller", ours), ("baseline", base), ("nginx+gunicorn", theirs)]
        for name, r in setups:
            if r is None:
                continue
            print("%-4d %-6.1f %-6d %-16s %12.0f %8.3fms %8.3fms %12.1f %12.1f  %s"
                  % (run, r["load"], c, name, r["rps"], r["50%"], r["99%"], r["front_us"],
                     r["apps_us"], ", ".join(r["errors"]) or "none"))
            ok = ok and not r["errors"]
        ratios = [("ratio", theirs)] + ([("vs baseline", base)] if base else [])
        for name, r in ratios:
            print("%-4d %-6s %-6d %-16s %12.2f %10.2f %10.2f %12.2f %12.2f"
                  % (run, "", c, name, ours["rps"] / r["rps"],
                     ours["50%"] / r["50%"], ours["99%"] / r["99%"],
                     ours["front_us"] / max(r["front_us"], 0.1),
                     ours["apps_us"] / max(r["apps_us"], 0.1)))
    for c, r in mode_rows:
        print("%-4s %-6.1f %-6d %-16s %12.0f %8.3fms %8.3fms  %s"
              % ("", r["load"], c, "before_checkout", r["rps"], r["50%"], r["99%"],
                 ", ".join(r["errors"]) or "none"))
        ok = ok and not r["errors"]

    print()
    print("requests served per process:", json.dumps(served))
    all_served = len(served) == n and all(count > 0 for count in served.values())
    print("all %d processes served:" % n, "yes" if all_served else "NO")
    print("harness counts at the start:", json.dumps(start_counts))
    for c, state in counts:
        print("  after %4d connections:" % c, json.dumps(state))
    stable = all(state == start_counts for _, state in counts)
    print("counts back to their start values:", "yes" if stable else "NO")
    for name, status, left in stops:
        print("%s stopped with status %d, %s" % (name, status,
              "no application process left" if not left else "processes left: %s" % left))
        ok = ok and status == 0 and not left
    ok = ok and all_served and stable
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
