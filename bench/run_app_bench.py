#!/usr/bin/env python3
"""The production set-up measured by hand: our watchdog and core (from a
staged installation) against gunicorn and uWSGI with a WSGI hello
application, against Puma with a Rack one and against Node's own `cluster`
module with a Node.js one, each behind nginx and directly on loopback TCP,
with the same wrk settings.

A shared machine's speed moves by a quarter or more from one minute to the
next (the host moves the virtual CPUs, and with them the cost of every
wake-up between two processes), so the rows run in rounds (--rounds, 3 by
default): in each, every pair's four rows run one after the other, ours
and the peer behind nginx back to back, then ours and the peer directly,
ours first in the odd rounds and the peer first in the even. Both our
applications' watchdogs and cores stay up, idle, between their rows; a
peer is started for each row. Each row prints the medians
of its rounds and each round's figures, and each ratio ours/peer the
ratio of the medians and "paired": the median of the rounds' own ratios,
each of two rows run a few seconds apart, from which the machine's drift
cancels out.

Every server runs W application processes: ours kept warm ("max_pool_size"
W and "!~CORVANE_MIN_PROCESSES" W; the group's "min_processes" is checked on
"/pool.json" and its W processes on the pool report before measuring; one
watchdog per application, so that the pool holds only the measured one),
gunicorn W sync workers on a Unix socket, uWSGI W processes (behind nginx
on its plain HTTP socket; directly through its HTTP router with keep-alive,
as the others keep wrk's connections), Puma W workers of --puma-threads
threads (default 1) on a bind with a backlog of 1024, Node's cluster a
primary process forking W workers that each run the same app.js as ours
and share its one listening socket (Node's default round-robin
distribution, the primary accepting). Directly, wrk sends
our secure block to an extra controller address of the core. As root the
applications belong to the test user and run switched to it, with Debian's
interpreters named in the secure block.

Prints for each row (the medians of its rounds) requests per second, p50 and
p99, the 1-minute load average as the row began, and what ss showed of wrk's
connections at a quarter, half and three quarters of the run: a row where
some connection sat unaccepted (in the accept queue or still connecting) in
every sample is marked not comparable, its server having served fewer
connections than wrk opened, and so is a row with answers other than 2xx.
Our request queue ("default_max_request_queue_size") is sized at twice the
connections (at least the default 100), as the peers' listen backlogs hold
them all. For every row the CPU microseconds per request of the application
processes (for a peer: its whole process tree) and of nginx; for our rows
also the core's CPU microseconds (user+system) and context switches
(voluntary+involuntary, all threads) per request over the run, and with
--count-syscalls its system calls per request (perf stat); and of the
same processes (ours: the core's too) the microseconds per request their
threads spent runnable but waiting for a CPU, and their preemptions
(involuntary switches) per request: on a machine with more runnable
threads than CPUs, time a process waits to run. Then the ratio
ours/peer per pair and the core's thread count, and checks after each run
for non-2xx answers, socket errors and clients the core's controllers still
hold ("/server.json", after nginx has gone). No pass mark: the goal is to
beat each peer. Ends with the graceful end of our run, which must leave
nothing.

    bench/run_app_bench.py [--build-dir build] [--workers 4] [--duration 5]
        [--rounds 3] [--connections 32] [--threads 2] [--controller-threads N]
        [--puma-threads 1] [--node-concurrency N] [--nginx-workers auto]
        [--count-syscalls] [--perf-record DIR]
        [--peers gunicorn,uwsgi,puma,cluster]

--perf-record DIR writes a call-graph profile of our core (perf record,
DWARF unwinding) for each of our rows into DIR, named by the row's number
and "nginx" or "direct"; the profiler's own cost then inflates that run's
CPU figures, so measure those in a run without it.

--peers names the peers to run (all four by default; "" runs ours alone).
--node-concurrency N caps each of our Node.js processes at N concurrent
requests ("default_force_max_concurrent_requests_per_process"), in place
of the unlimited concurrency that Node's loader announces (among processes
of unlimited concurrency the least busy takes a request).
--nginx-workers sets the front's worker_processes: "auto" by default, as
in Debian's nginx.conf, since with a fixed few workers nginx, not the
servers behind it, bounds the rows of the fastest servers.

Runs under Debian's /usr/bin/python3 whatever python3 started it, and
imports none of the test suite's pytest modules. Installs gunicorn, uwsgi,
uwsgi-plugin-python3, puma, nodejs, nginx-light and wrk (Debian packages) when
missing; needs root for that and for user switching.
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import types

import bench_common

bench_common.use_debian_python()
sys.path.insert(0, os.path.join(bench_common.ROOT, "test", "system"))

# The test suite's modules that need no pytest.
from bench_common import find_program, free_port, wrk_figures  # noqa: E402
from nginx_front import Nginx  # noqa: E402
from polling import wait_until  # noqa: E402
from prerequisites import require_test_user  # noqa: E402
from system_helpers import CoreApi, Front, System  # noqa: E402
from webserver_standin import connect_address  # noqa: E402

ROOT = bench_common.ROOT

INTERPRETERS = {
    "wsgi": [("!~CORVANE_APP_TYPE", "python"), ("!~CORVANE_PYTHON", "/usr/bin/python3")],
    "rack": [("!~CORVANE_APP_TYPE", "ruby"), ("!~CORVANE_RUBY", "/usr/bin/ruby")],
    "node": [("!~CORVANE_APP_TYPE", "nodejs"), ("!~CORVANE_NODEJS", "/usr/bin/node")],
}
KINDS = ("wsgi", "rack", "node")
PACKAGES = ["python3-gunicorn", "uwsgi", "uwsgi-plugin-python3", "puma", "nodejs", "nginx-light",
            "wrk"]
WSGI_APP = '''def application(environ, start_response):
    body = b"hello\\n"
    start_response("200 OK", [("Content-Type", "text/plain"),
                              ("Content-Length", str(len(body)))])
    return [body]
'''
RACK_APP = '''run lambda { |env|
  [200, { "Content-Type" => "text/plain", "Content-Length" => "6" }, ["hello\\n"]]
}
'''
# Under our core the loader gives listen() our socket; under the cluster
# each worker listens where HELLO_LISTEN says (a port or a socket path).
NODE_APP = '''const http = require("http");
const where = process.env.HELLO_LISTEN || "3000";
http.createServer((req, res) => {
  res.writeHead(200, { "Content-Type": "text/plain", "Content-Length": "6" });
  res.end("hello\\n");
}).listen(/^\\d+$/.test(where) ? { port: Number(where), host: "127.0.0.1", backlog: 1024 }
                            : { path: where, backlog: 1024 });
'''
NODE_CLUSTER = '''const cluster = require("cluster");
if (cluster.isPrimary) {
  const workers = Number(process.argv[2]);
  for (let i = 0; i < workers; i++) cluster.fork();
} else {
  require("./app.js");
}
'''
APP_FILES = {"wsgi": {"corvane_wsgi.py": WSGI_APP}, "rack": {"config.ru": RACK_APP},
             "node": {"app.js": NODE_APP, "cluster.js": NODE_CLUSTER}}


def ensure_packages():
    missing = [p for p in PACKAGES if subprocess.run(
        ["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
        text=True).stdout.find("install ok installed") < 0]
    if missing:
        print("installing:", " ".join(missing))
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                       check=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def wrk_script(path, head):
    """A wrk script that sends `head` (raw bytes, the secure block in its
    order) for every request."""
    escaped = "".join("\\%03d" % b for b in head)
    with open(path, "w") as f:
        f.write('local raw = "%s"\nrequest = function() return raw end\n' % escaped)
    return path


# The system calls of a request's road that --count-syscalls also counts one
# by one.
BROKEN_DOWN_SYSCALLS = ("epoll_wait", "epoll_ctl", "recvfrom", "read", "sendto", "write",
                        "writev", "sendmsg", "accept4", "close")


class CoreCounters:
    """The core's CPU time, context switches and (with perf) system calls
    over one run, per request."""

    def __init__(self, pid, count_syscalls, tmp, record=None):
        self.pid = pid
        self.perf = None
        self.recorder = None
        if record:
            # A call-graph profile of the core over the run, for perf report.
            self.recorder = subprocess.Popen(
                [find_program("perf"), "record", "--call-graph", "dwarf,16384", "-F", "999", "-q",
                 "-p", str(pid), "-o", record],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if count_syscalls:
            self.perf_out = os.path.join(tmp, "perf-%d.csv" % pid)
            self.perf = bench_common.start_syscall_count(
                [pid], self.perf_out, ["raw_syscalls:sys_enter"] + [
                    "syscalls:sys_enter_" + name for name in BROKEN_DOWN_SYSCALLS])
        self.cpu = bench_common.cpu_seconds([pid])
        self.switches = bench_common.context_switches(pid)

    def per_request(self, requests):
        cpu = bench_common.cpu_seconds([self.pid]) - self.cpu
        switches = bench_common.context_switches(self.pid) - self.switches
        requests = max(1, requests)
        figures = {"cpu_us": cpu * 1e6 / requests, "switches": switches / requests}
        if self.recorder is not None:
            self.recorder.send_signal(signal.SIGINT)
            self.recorder.wait(60)
        if self.perf is not None:
            counts = bench_common.finish_syscall_count(self.perf, self.perf_out)
            total = counts.get("sys_enter")
            figures["syscalls"] = total / requests if total is not None else None
            figures["syscall_kinds"] = [
                (name, counts["sys_enter_" + name] / requests) for name in BROKEN_DOWN_SYSCALLS
                if counts.get("sys_enter_" + name)]
        return figures


def perf_record_path(args, via):
    """Where --perf-record puts this row's profile of the core: one file per
    row, numbered in the order the rows ran."""
    if not args.perf_record:
        return None
    os.makedirs(args.perf_record, exist_ok=True)
    args.perf_rows += 1
    path = os.path.join(args.perf_record, "%02d-%s.data" % (args.perf_rows, via))
    print("core profile of the next row (via %s): %s" % (via, path), flush=True)
    return path


def run_wrk(args, url, script=None, core_pid=None, others=()):
    """wrk's figures for one row, with the load average as it began, ss's
    view of the connections during it, given the core's pid, the core's
    counters per request, and the CPU microseconds per request of each of
    `others` ((name, pids): the application processes, nginx)."""
    command = [find_program("wrk"), "-t%d" % args.threads, "-c%d" % args.connections,
               "-d%ds" % args.duration, "--latency"]
    if script:
        command += ["-s", script]
    port = int(url.rsplit(":", 1)[1].strip("/"))
    load = bench_common.load_average()
    counters = (CoreCounters(core_pid, args.count_syscalls, args.tmp,
                             perf_record_path(args, "direct" if script else "nginx"))
                if core_pid else None)
    others_cpu = [(name, pids, bench_common.cpu_seconds(pids)) for name, pids in others]
    queued = ([("core", [core_pid])] if core_pid else []) + list(others)
    queued = [(name, pids, bench_common.run_queue(pids)) for name, pids in queued]
    started = time.monotonic()
    wrk = subprocess.Popen(command + [url], stdout=subprocess.PIPE, text=True)
    samples = []
    for quarter in (1, 2, 3):
        time.sleep(max(0, started + args.duration * quarter / 4 - time.monotonic()))
        samples.append(bench_common.connection_states(port))
    out = wrk.communicate()[0]
    if wrk.returncode != 0:
        sys.exit("wrk failed with status %d" % wrk.returncode)
    figures = wrk_figures(out)
    result = {"rps": figures["rps"], "p50": figures["50%"], "p99": figures["99%"],
              "non2xx": figures["non2xx"], "errors": figures["socket_errors"], "held": "-",
              "load": load, "accept": bench_common.accept_check(samples, args.connections)}
    if counters:
        result["core"] = counters.per_request(figures["requests"])
    result["others"] = [(name, (bench_common.cpu_seconds(pids) - cpu) * 1e6
                         / max(1, figures["requests"])) for name, pids, cpu in others_cpu]
    result["waits"] = []
    for name, pids, (waited, preempted) in queued:
        now_waited, now_preempted = bench_common.run_queue(pids)
        result["waits"].append((name, (now_waited - waited) * 1e6 / max(1, figures["requests"]),
                                (now_preempted - preempted) / max(1, figures["requests"])))
    return result


def wait_for(address, proc=None, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            sys.exit("a peer exited with status %d" % proc.returncode)
        try:
            connect_address(address, timeout=0).close()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit("%s did not come up" % address)


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"Threads:\s+(\d+)", f.read()).group(1))


class Ours:
    """Our watchdog and core for one application, as production runs them,
    with an extra controller address on loopback TCP."""

    def __init__(self, args, tmp, kind, root):
        self.kind = kind
        self.tmp = tmp
        self.workers = args.workers
        self.port = free_port()
        install = types.SimpleNamespace(location_file=args.location_file)
        work_dir = tempfile.mkdtemp(prefix="ours-%s." % kind, dir=tmp)
        # The request queue holds every connection nginx or wrk may open, as
        # the peers' listen backlogs do: with the default of 100, a run at
        # 256 connections would count 503 answers as served requests.
        # Production settings: the test suite's watchdog turns the pool's
        # self-checks on, which walk the whole pool at every session close.
        config = {"log_level": "warn", "max_pool_size": args.workers, "pool_selfchecks": False,
                  "default_max_request_queue_size": queue_size(args),
                  "controller_addresses": ["tcp://127.0.0.1:%d" % self.port]}
        if args.controller_threads:
            config["controller_threads"] = args.controller_threads
        config.update(forced_concurrency(args, kind))
        self.system = System(args.agent, install, work_dir, config)
        self.api = CoreApi(self.system.instance_dir)
        self.group = "bench-" + kind
        self.block = ([("!~", self.system.password), ("!~CORVANE_APP_GROUP_NAME", self.group),
                       ("!~CORVANE_APP_ROOT", root)] + INTERPRETERS[kind] +
                      [("!~CORVANE_MIN_PROCESSES", str(args.workers)),
                       ("!~REMOTE_ADDR", "127.0.0.1"), ("!~", "end")])

    def warm(self):
        """Until the group keeps W processes; exits when it cannot."""
        response = Front(self.system.address, self.block).request("GET", "/")
        if (response.status, response.body) != (200, b"hello\n"):
            sys.exit("our %s application answers %d:\n%s\n%s" % (
                self.kind, response.status, response.body[:500], self.system.log()[-3000:]))
        setting = self.api.groups()[self.group]["min_processes"]
        if setting[0]["value"] != self.workers:
            sys.exit("the group's min_processes is %r, not %d" % (setting, self.workers))
        if not wait_until(lambda: len(self.api.processes(self.group)) == self.workers, 60):
            sys.exit("%d of %d %s processes warm" % (
                len(self.api.processes(self.group)), self.workers, self.kind))
        head = Front("", self.block).head("GET", "/")
        self.script = wrk_script(os.path.join(self.tmp, "secure-%s.lua" % self.kind), head)

    def held_clients(self):
        """Clients the controllers still hold a moment after a run."""
        wait_until(lambda: self.api.active_clients() == 0, 5)
        return self.api.active_clients()

    def stop(self):
        """The graceful end; what it left behind (nothing, when sound)."""
        return self.system.end(types.SimpleNamespace(parent=self.tmp))


BACKLOG = 1024
PAIRS = [("wsgi", "gunicorn"), ("wsgi", "uwsgi"), ("rack", "puma"), ("node", "cluster")]
PEER_KIND = {peer: kind for kind, peer in PAIRS}


def start_peer(args, name, apps, bind):
    """bind: ("unix", path) or ("tcp", port)."""
    kind, value = bind
    workers = str(args.workers)
    env = None
    # A cluster ended by SIGTERM leaves its socket file; the next round's
    # bind would fail on it.
    if kind == "unix" and os.path.lexists(value):
        os.unlink(value)
    if name == "gunicorn":
        where = "unix:" + value if kind == "unix" else "127.0.0.1:%d" % value
        command = ["/usr/bin/python3", "-m", "gunicorn", "-w", workers, "-b", where,
                   "--chdir", apps["wsgi"], "corvane_wsgi:application"]
    elif name == "uwsgi":
        # Behind nginx its plain HTTP socket (one request per upstream
        # connection). Directly its HTTP router with keep-alive: an
        # HTTP/1.1 socket would let each process hold one of wrk's
        # connections while the others wait unaccepted for the whole run.
        command = [find_program("uwsgi"), "--plugin", "python3,http", "--master",
                   "--processes", workers, "--listen", str(BACKLOG), "--chdir", apps["wsgi"],
                   "--wsgi-file", "corvane_wsgi.py", "--disable-logging", "--die-on-term"]
        if kind == "unix":
            command += ["--http-socket", value, "--chmod-socket=666"]
        else:
            command += ["--http", "127.0.0.1:%d" % value, "--http-keepalive"]
    elif name == "cluster":
        command = ["/usr/bin/node", os.path.join(apps["node"], "cluster.js"), workers]
        env = dict(os.environ, HELLO_LISTEN=str(value))
    else:
        where = "unix://" + value if kind == "unix" else "tcp://127.0.0.1:%d" % value
        threads = "%d:%d" % (args.puma_threads, args.puma_threads)
        command = [find_program("puma"), "-w", workers, "-t", threads,
                   "-b", "%s?backlog=%d" % (where, BACKLOG), "--dir", apps["rack"],
                   os.path.join(apps["rack"], "config.ru")]
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True, env=env, cwd=apps[PEER_KIND[name]])
    address = "unix:" + value if kind == "unix" else "tcp://127.0.0.1:%d" % value
    wait_for(address, proc)
    # Its workers are forked once it listens; the rows count their CPU.
    if not wait_until(lambda: len(bench_common.process_tree(proc.pid)) > args.workers, 20):
        sys.exit("%s has %d processes, not its master and %d workers" % (
            name, len(bench_common.process_tree(proc.pid)), args.workers))
    if kind == "unix":
        deadline = time.monotonic() + 5
        while not os.path.exists(value) and time.monotonic() < deadline:
            time.sleep(0.05)
        os.chmod(value, 0o666)
    return proc


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def stop_peer(proc):
    """Ends the peer's whole process group: a cluster primary exits at
    once, its workers a moment later, and none may run into the next row."""
    os.killpg(proc.pid, 15)
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        proc.wait()
    if not wait_until(lambda: not group_alive(proc.pid), 10):
        os.killpg(proc.pid, 9)
        wait_until(lambda: not group_alive(proc.pid), 10)


def make_apps(tmp):
    """The hello applications, owned by the test user when running as root."""
    owner = require_test_user() if os.geteuid() == 0 else None
    apps = {}
    for kind, files in APP_FILES.items():
        apps[kind] = os.path.join(tmp, kind)
        os.mkdir(apps[kind])
        os.chmod(apps[kind], 0o755)
        targets = [apps[kind]]
        for name, text in files.items():
            path = os.path.join(apps[kind], name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o644)
            targets.append(path)
        if owner:
            for target in targets:
                os.chown(target, owner.pw_uid, owner.pw_gid)
    return apps


def measure_ours(args, ours, via):
    """Our row for `ours` (an Ours, warm) behind nginx or directly."""
    apps = ("apps", list(ours.api.processes(ours.group)))
    if via == "direct":
        row = run_wrk(args, "http://127.0.0.1:%d/" % ours.port, ours.script,
                      core_pid=ours.system.core_pid(), others=[apps])
        row["held"] = ours.held_clients()
        return row
    nginx = Nginx(ours.system.address, {"ours": (free_port(), ours.block)},
                  workers=args.nginx_workers)
    try:
        row = run_wrk(args, "http://127.0.0.1:%d/" % nginx.ports["ours"],
                      core_pid=ours.system.core_pid(),
                      others=[apps, ("nginx", bench_common.process_tree(nginx.proc.pid))])
    finally:
        nginx.stop()
    # Once nginx has closed its kept-alive upstream connections.
    row["held"] = ours.held_clients()
    return row


def measure_peer(args, tmp, peer, apps, via):
    """The peer's row behind nginx or directly, on a peer started for it."""
    if via == "direct":
        port = free_port()
        proc = start_peer(args, peer, apps, ("tcp", port))
        try:
            return run_wrk(args, "http://127.0.0.1:%d/" % port,
                           others=[("apps", bench_common.process_tree(proc.pid))])
        finally:
            stop_peer(proc)
    sock = os.path.join(tmp, peer + ".sock")
    proc = start_peer(args, peer, apps, ("unix", sock))
    try:
        nginx = Nginx("unix:" + sock, {peer: (free_port(), [])}, workers=args.nginx_workers)
        try:
            return run_wrk(
                args, "http://127.0.0.1:%d/" % nginx.ports[peer],
                others=[("apps", bench_common.process_tree(proc.pid)),
                        ("nginx", bench_common.process_tree(nginx.proc.pid))])
        finally:
            nginx.stop()
    finally:
        stop_peer(proc)


def core_text(core):
    """Our core's counters per request, as printed under our rows."""
    text = "core per request: %.1f us CPU, %.2f context switches" % (
        core["cpu_us"], core["switches"])
    if "syscalls" in core:
        text += ", %s system calls" % (
            "%.2f" % core["syscalls"] if core["syscalls"] is not None else "(perf counted none)")
        if core.get("syscall_kinds"):
            text += " (%s)" % ", ".join("%s %.2f" % kind for kind in core["syscall_kinds"])
    return text


def forced_concurrency(args, kind):
    """The core's setting that caps each Node.js process's concurrent
    requests, in place of the unlimited concurrency that Node's loader
    announces. (A setting rather than a secure line: nginx's header hash has
    no room for that line's name.)"""
    if kind != "node" or args.node_concurrency is None:
        return {}
    return {"default_force_max_concurrent_requests_per_process": args.node_concurrency}


def queue_size(args):
    return max(100, 2 * args.connections)


def comparable(r):
    return r["accept"]["starved"] == 0 and r["non2xx"] == 0


def incomparability(name, r):
    reasons = []
    if r["accept"]["starved"]:
        reasons.append("%s left %d of wrk's %d connections unaccepted in every sample" % (
            name, r["accept"]["starved"], r["accept"]["connections"]))
    if r["non2xx"]:
        reasons.append("%s gave %d answers other than 2xx" % (name, r["non2xx"]))
    return "; ".join(reasons)


def median_of(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def combine(runs):
    """One row's rounds as one: the median of each figure (the core's and
    the CPU per request too), every answer other than 2xx and every socket
    error of them all, the most clients held after any round, and the ss
    check of the round that starved the most connections."""
    row = {key: statistics.median(r[key] for r in runs) for key in ("rps", "p50", "p99", "load")}
    row["runs"] = runs
    row["non2xx"] = sum(r["non2xx"] for r in runs)
    row["errors"] = "; ".join(r["errors"] for r in runs if r["errors"])
    held = [r["held"] for r in runs if r["held"] != "-"]
    row["held"] = max(held) if held else "-"
    row["accept"] = max((r["accept"] for r in runs), key=lambda a: a["starved"])
    if "core" in runs[0]:
        row["core"] = {key: median_of(r["core"][key] for r in runs)
                       for key in runs[0]["core"] if key != "syscall_kinds"}
        if "syscall_kinds" in runs[0]["core"]:
            row["core"]["syscall_kinds"] = [
                (name, median_of(dict(r["core"]["syscall_kinds"]).get(name, 0) for r in runs))
                for name, _ in runs[0]["core"]["syscall_kinds"]]
    row["others"] = [(name, statistics.median(dict(r["others"])[name] for r in runs))
                     for name, _ in runs[0]["others"]]
    row["waits"] = [(name, statistics.median(r["waits"][i][1] for r in runs),
                     statistics.median(r["waits"][i][2] for r in runs))
                    for i, (name, _, _) in enumerate(runs[0]["waits"])]
    return row


def print_row(server, kind, via, r):
    print("%-9s %-5s %-7s %5.1f %10.0f %9.3f %9.3f %7d %5s  %s" % (
        server, kind, via, r["load"], r["rps"], r["p50"], r["p99"], r["non2xx"], r["held"],
        r["errors"] or "none"))
    if len(r["runs"]) > 1:
        print("    per round: req/s " + " ".join("%.0f" % x["rps"] for x in r["runs"])
              + ", p99 " + " ".join("%.3f" % x["p99"] for x in r["runs"])
              + ", load " + " ".join("%.1f" % x["load"] for x in r["runs"]))
    print("    " + bench_common.accept_text(r["accept"])
          + ("" if comparable(r) else "  NOT COMPARABLE"))
    if "core" in r:
        print("    " + core_text(r["core"]))
    if r["others"]:
        print("    CPU per request: " + ", ".join(
            "%s %.1f us" % (name, us) for name, us in r["others"]))
    if r["waits"]:
        print("    waiting for a CPU per request: " + ", ".join(
            "%s %.1f us (%.3f preemptions)" % wait for wait in r["waits"]))


def ratio_text(peer, kind, via, a, b):
    """ours/peer of the medians, and paired: the median of the rounds' own
    ratios, each of two rows run one after the other."""
    line = "ours/%s %s %s: req/s %.2f, p50 %.2f, p99 %.2f" % (
        peer, kind, via, a["rps"] / b["rps"], a["p50"] / b["p50"], a["p99"] / b["p99"])
    if len(a["runs"]) > 1:
        line += "; paired: req/s %.2f, p99 %.2f" % tuple(
            statistics.median(x[key] / y[key] for x, y in zip(a["runs"], b["runs"]))
            for key in ("rps", "p99"))
    for name, r in (("ours", a), (peer, b)):
        if not comparable(r):
            line += "  (not comparable: %s)" % incomparability(name, r)
    return line


def report(args, sections):
    """sections: (kind, peer or None, {server: {via: [round rows]}})."""
    print("medians of %d rounds, each running ours and the peer one after the other (ours"
          " first in the odd rounds, the peer in the even); load: the 1-minute load average"
          " as the row began" % args.rounds)
    print("%-9s %-5s %-7s %5s %10s %9s %9s %7s %5s  %s" % (
        "server", "app", "via", "load", "req/s", "p50 ms", "p99 ms", "non2xx", "held",
        "socket errors"))
    ratios = []
    for kind, peer, runs in sections:
        rows = {(server, via): combine(rounds) for server, vias in runs.items()
                for via, rounds in vias.items()}
        for via in ("nginx", "direct"):
            for server in ["ours"] + ([peer] if peer else []):
                print_row(server, kind, via, rows[(server, via)])
            if peer:
                ratios.append(ratio_text(peer, kind, via, rows[("ours", via)],
                                         rows[(peer, via)]))
    for line in ratios:
        print(line)


def measure_rounds(args, tmp, apps, ours, pairs):
    """Every pair's rows, round by round, and ours alone for each kind
    when no peer is chosen; see report()."""
    sections = ([(kind, peer, {"ours": {}, peer: {}}) for kind, peer in pairs]
                or [(kind, None, {"ours": {}}) for kind in KINDS])
    for round in range(args.rounds):
        for kind, peer, runs in sections:
            order = ["ours"] + ([peer] if peer else [])
            for via in ("nginx", "direct"):
                for server in (order if round % 2 == 0 else reversed(order)):
                    row = (measure_ours(args, ours[kind], via) if server == "ours"
                           else measure_peer(args, tmp, peer, apps, via))
                    runs[server].setdefault(via, []).append(row)
    return sections


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--threads", type=int, default=2, help="wrk's threads")
    parser.add_argument("--controller-threads", type=int, default=0,
                        help="our core's controller threads (default: the core's, one per CPU)")
    parser.add_argument("--puma-threads", type=int, default=1,
                        help="threads of each Puma worker")
    parser.add_argument("--node-concurrency", type=int, default=None,
                        help="force this many concurrent requests per Node.js process "
                             "(default: what the loader announces, unlimited)")
    parser.add_argument("--nginx-workers", default="auto",
                        help="nginx's worker_processes (default auto, as in Debian's "
                             "nginx.conf: one per CPU)")
    parser.add_argument("--count-syscalls", action="store_true",
                        help="our core's system calls per request too (perf stat)")
    parser.add_argument("--perf-record", default="",
                        help="a directory for a call-graph profile (perf record) of our"
                        " core in each of our rows")
    parser.add_argument("--peers", default=",".join(peer for _, peer in PAIRS),
                        help="the peers to run, comma-separated (empty: ours alone)")
    args = parser.parse_args()
    args.perf_rows = 0
    chosen = [p for p in args.peers.split(",") if p]
    unknown = set(chosen) - {peer for _, peer in PAIRS}
    if unknown:
        parser.error("unknown peers: " + ", ".join(sorted(unknown)))
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    args.build_dir = os.path.abspath(args.build_dir)
    args.agent = os.path.join(args.build_dir, "bin", "CorvaneAgent")
    if os.geteuid() == 0:
        ensure_packages()

    tmp = args.tmp = tempfile.mkdtemp(prefix="cvn-bench.")
    os.chmod(tmp, 0o755)
    pairs = [(kind, peer) for kind, peer in PAIRS if peer in chosen]
    ours = {}
    try:
        args.location_file = subprocess.run(
            [os.path.join(ROOT, "scripts", "stage-install.sh"), "--build-dir", args.build_dir,
             os.path.join(tmp, "install")], capture_output=True, text=True,
            check=True).stdout.strip()
        apps = make_apps(tmp)
        for kind in sorted({kind for kind, _ in pairs} if pairs else set(KINDS)):
            ours[kind] = Ours(args, tmp, kind, apps[kind])
            ours[kind].warm()
        sections = measure_rounds(args, tmp, apps, ours, pairs)
        for kind, one in ours.items():
            print("core for %s: %d threads, %d processes in the pool" % (
                kind, thread_count(one.system.core_pid()), len(one.api.processes(one.group))))
    finally:
        for one in ours.values():
            left = one.stop()
            if left:
                print("WARNING: our graceful end left %s" % left)
        shutil.rmtree(tmp, ignore_errors=True)
    report(args, sections)
    return 0


if __name__ == "__main__":
    sys.exit(main())
