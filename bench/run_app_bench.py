#!/usr/bin/env python3
"""The production set-up measured by hand: our watchdog and core (from a
staged installation) against gunicorn and uWSGI with a WSGI hello
application and against Puma with a Rack one, each behind nginx and
directly on loopback TCP, one after another with the same wrk settings.

Every server runs W application processes: ours kept warm ("max_pool_size"
W and "!~CORVANE_MIN_PROCESSES" W; the group's "min_processes" is checked on
"/pool.json" and its W processes on the pool report before measuring; one
watchdog per application, so that the pool holds only the measured one),
gunicorn W sync workers on a Unix socket, uWSGI W processes (directly on
its HTTP/1.1 socket, which keeps connections alive as the others do), Puma
W workers of one thread. Directly, wrk sends our secure block to an extra controller
address of the core. As root the applications belong to the test user and
run switched to it, with Debian's interpreters named in the secure block.

Prints requests per second, p50 and p99 for each, the ratio ours/peer per
pair and the core's thread count, and checks after each run for non-2xx
answers, socket errors and clients the core's controllers still hold
("/server.json", after nginx has gone). No pass mark: the goal is to beat
each peer. Ends with the graceful end of our run, which must leave nothing.

    bench/run_app_bench.py [--build-dir build] [--workers 4] [--duration 5]
        [--connections 32] [--threads 2] [--controller-threads N]

Installs gunicorn, uwsgi, uwsgi-plugin-python3, puma, nginx-light and wrk
(Debian packages) when missing; needs root for that and for user switching.
"""

import argparse
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "test", "system"))

from bench_common import find_program, free_port, wrk_figures  # noqa: E402
from loader_helpers import TEST_USER, wait_until  # noqa: E402
from nginx_front import Nginx  # noqa: E402
from system_helpers import CoreApi, Front, System  # noqa: E402
from webserver_standin import connect_address  # noqa: E402

INTERPRETERS = {
    "wsgi": [("!~CORVANE_APP_TYPE", "python"), ("!~CORVANE_PYTHON", "/usr/bin/python3")],
    "rack": [("!~CORVANE_APP_TYPE", "ruby"), ("!~CORVANE_RUBY", "/usr/bin/ruby")],
}
PACKAGES = ["python3-gunicorn", "uwsgi", "uwsgi-plugin-python3", "puma", "nginx-light", "wrk"]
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


def run_wrk(args, url, script=None):
    command = [find_program("wrk"), "-t%d" % args.threads, "-c%d" % args.connections,
               "-d%ds" % args.duration, "--latency"]
    if script:
        command += ["-s", script]
    out = subprocess.run(command + [url], capture_output=True, text=True, check=True).stdout
    figures = wrk_figures(out)
    return {"rps": figures["rps"], "p50": figures["50%"], "p99": figures["99%"],
            "non2xx": figures["non2xx"], "errors": figures["socket_errors"], "held": "-"}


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
        config = {"log_level": "warn", "max_pool_size": args.workers,
                  "controller_addresses": ["tcp://127.0.0.1:%d" % self.port]}
        if args.controller_threads:
            config["controller_threads"] = args.controller_threads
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

    def held_clients(self):
        """Clients the controllers still hold a moment after a run."""
        wait_until(lambda: self.api.active_clients() == 0, 5)
        return self.api.active_clients()

    def stop(self):
        """The graceful end; what it left behind (nothing, when sound)."""
        return self.system.end(types.SimpleNamespace(parent=self.tmp))


def start_peer(name, tmp, apps, workers, bind):
    """bind: ("unix", path) or ("tcp", port)."""
    kind, value = bind
    if name == "gunicorn":
        where = "unix:" + value if kind == "unix" else "127.0.0.1:%d" % value
        command = ["/usr/bin/python3", "-m", "gunicorn", "-w", str(workers), "-b", where, "--chdir",
                   apps["wsgi"], "corvane_wsgi:application"]
    elif name == "uwsgi":
        # Behind nginx its plain HTTP socket (one request per upstream
        # connection); directly its HTTP/1.1 socket, which keeps wrk's
        # connections alive as the other servers do.
        where, option = ((value, "--http-socket") if kind == "unix"
                         else ("127.0.0.1:%d" % value, "--http11-socket"))
        command = [find_program("uwsgi"), "--plugin", "python3", "--master", "--processes",
                   str(workers), option, where, "--chdir", apps["wsgi"],
                   "--wsgi-file", "corvane_wsgi.py", "--disable-logging",
                   "--chmod-socket=666"]
    else:
        where = "unix://" + value if kind == "unix" else "tcp://127.0.0.1:%d" % value
        command = [find_program("puma"), "-w", str(workers), "-t", "1:1", "-b", where,
                   "--dir", apps["rack"], os.path.join(apps["rack"], "config.ru")]
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    address = "unix:" + value if kind == "unix" else "tcp://127.0.0.1:%d" % value
    wait_for(address, proc)
    if kind == "unix":
        deadline = time.monotonic() + 5
        while not os.path.exists(value) and time.monotonic() < deadline:
            time.sleep(0.05)
        os.chmod(value, 0o666)
    return proc


def stop_peer(proc):
    os.killpg(proc.pid, 15)
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        proc.wait()


def make_apps(tmp):
    """The hello applications, owned by the test user when running as root."""
    owner = None
    if os.geteuid() == 0:
        try:
            owner = pwd.getpwnam(TEST_USER)
        except KeyError:
            sys.exit("run scripts/setup-test-users.sh first: %s does not exist" % TEST_USER)
    apps = {}
    for kind, (name, text) in {"wsgi": ("corvane_wsgi.py", WSGI_APP),
                               "rack": ("config.ru", RACK_APP)}.items():
        apps[kind] = os.path.join(tmp, kind)
        os.mkdir(apps[kind])
        path = os.path.join(apps[kind], name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(apps[kind], 0o755)
        os.chmod(path, 0o644)
        if owner:
            for target in (apps[kind], path):
                os.chown(target, owner.pw_uid, owner.pw_gid)
    return apps


def measure_ours(args, tmp, kind, root, rows):
    ours = Ours(args, tmp, kind, root)
    try:
        ours.warm()
        nginx = Nginx(ours.system.address, {"ours": (free_port(), ours.block)})
        try:
            result = run_wrk(args, "http://127.0.0.1:%d/" % nginx.ports["ours"])
        finally:
            nginx.stop()
        # Once nginx has closed its kept-alive upstream connections.
        result["held"] = ours.held_clients()
        rows.append(("ours", kind, "nginx", result))
        head = Front("", ours.block).head("GET", "/")
        script = wrk_script(os.path.join(tmp, "secure-%s.lua" % kind), head)
        result = run_wrk(args, "http://127.0.0.1:%d/" % ours.port, script)
        result["held"] = ours.held_clients()
        rows.append(("ours", kind, "direct", result))
        print("core for %s: %d threads, %d processes in the pool" % (
            kind, thread_count(ours.system.core_pid()), len(ours.api.processes(ours.group))))
    finally:
        left = ours.stop()
        if left:
            print("WARNING: our graceful end left %s" % left)


def measure_peer(args, tmp, kind, peer, apps, rows):
    sock = os.path.join(tmp, peer + ".sock")
    proc = start_peer(peer, tmp, apps, args.workers, ("unix", sock))
    try:
        nginx = Nginx("unix:" + sock, {peer: (free_port(), [])})
        try:
            rows.append((peer, kind, "nginx", run_wrk(
                args, "http://127.0.0.1:%d/" % nginx.ports[peer])))
        finally:
            nginx.stop()
    finally:
        stop_peer(proc)
    port = free_port()
    proc = start_peer(peer, tmp, apps, args.workers, ("tcp", port))
    try:
        rows.append((peer, kind, "direct", run_wrk(args, "http://127.0.0.1:%d/" % port)))
    finally:
        stop_peer(proc)


def report(rows, pairs):
    print("%-9s %-5s %-7s %10s %9s %9s %7s %5s  %s" % (
        "server", "app", "via", "req/s", "p50 ms", "p99 ms", "non2xx", "held", "socket errors"))
    for server, kind, via, r in rows:
        print("%-9s %-5s %-7s %10.0f %9.3f %9.3f %7d %5s  %s" % (
            server, kind, via, r["rps"], r["p50"], r["p99"], r["non2xx"], r["held"],
            r["errors"] or "none"))
    result = {(s, k, v): r for s, k, v, r in rows}
    for kind, peer in pairs:
        for via in ("nginx", "direct"):
            a, b = result[("ours", kind, via)], result[(peer, kind, via)]
            print("ours/%s %s %s: req/s %.2f, p50 %.2f, p99 %.2f" % (
                peer, kind, via, a["rps"] / b["rps"], a["p50"] / b["p50"], a["p99"] / b["p99"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--threads", type=int, default=2, help="wrk's threads")
    parser.add_argument("--controller-threads", type=int, default=0,
                        help="our core's controller threads (default: the core's, one per CPU)")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    args.agent = os.path.join(args.build_dir, "bin", "CorvaneAgent")
    if os.geteuid() == 0:
        ensure_packages()

    tmp = tempfile.mkdtemp(prefix="cvn-bench.")
    os.chmod(tmp, 0o755)
    pairs = [("wsgi", "gunicorn"), ("wsgi", "uwsgi"), ("rack", "puma")]
    rows = []
    try:
        args.location_file = subprocess.run(
            [os.path.join(ROOT, "scripts", "stage-install.sh"), "--build-dir", args.build_dir,
             os.path.join(tmp, "install")], capture_output=True, text=True,
            check=True).stdout.strip()
        apps = make_apps(tmp)
        for kind in ("wsgi", "rack"):
            measure_ours(args, tmp, kind, apps[kind], rows)
        for kind, peer in pairs:
            measure_peer(args, tmp, kind, peer, apps, rows)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    report(rows, pairs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
