#!/usr/bin/env python3
"""The production set-up measured by hand: our watchdog and core (from a
staged installation) against gunicorn and uWSGI with a WSGI hello
application and against Puma with a Rack one, each behind nginx and
directly on loopback TCP, one after another with the same wrk settings.

Every server runs W application processes: ours kept warm ("max_pool_size"
W and "!~CORVANE_MIN_PROCESSES" W, checked before measuring), gunicorn W
sync workers on a Unix socket, uWSGI W processes, Puma W workers of one
thread. Directly, wrk sends our secure block to an extra controller
address of the core. Prints requests per second, p50 and p99 for each, the
ratio ours/peer per pair and the core's thread count, and checks for
non-2xx answers and for clients the core still holds after each run. No
pass mark: the goal is to beat each peer.

    bench/run_app_bench.py [--build-dir build] [--workers 4] [--duration 5]
        [--connections 32] [--threads 2]

Installs gunicorn, uwsgi, uwsgi-plugin-python3, puma, nginx-light and wrk
(Debian packages) when missing; needs root for that and for user switching.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "test", "system"))

from nginx_front import Nginx  # noqa: E402
from system_helpers import Front, free_port  # noqa: E402
from webserver_standin import Watchdog, connect_address  # noqa: E402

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


def program(name):
    path = shutil.which(name) or "/usr/sbin/" + name
    if not os.access(path, os.X_OK):
        sys.exit("%s not found" % name)
    return path


def wrk_script(path, head):
    """A wrk script that sends `head` (raw bytes, the secure block in its
    order) for every request."""
    escaped = "".join("\\%03d" % b for b in head)
    with open(path, "w") as f:
        f.write('local raw = "%s"\nrequest = function() return raw end\n' % escaped)
    return path


def run_wrk(args, url, script=None):
    command = [program("wrk"), "-t%d" % args.threads, "-c%d" % args.connections,
               "-d%ds" % args.duration, "--latency"]
    if script:
        command += ["-s", script]
    out = subprocess.run(command + [url], capture_output=True, text=True, check=True).stdout

    def ms(text):
        value, unit = re.match(r"([\d.]+)(\w+)", text).groups()
        return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            "p50": ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1)),
            "p99": ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1)),
            "non2xx": int(bad.group(1)) if bad else 0}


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


def descendants(pid):
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                children.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(
                    int(entry))
        except OSError:
            pass
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"Threads:\s+(\d+)", f.read()).group(1))


def active_connections(pid):
    """Established sockets the core holds (its clients and app sessions)."""
    return sum(1 for fd in os.listdir("/proc/%d/fd" % pid)
               if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"))


class Ours:
    def __init__(self, args, tmp, apps):
        out = subprocess.run([os.path.join(ROOT, "scripts", "stage-install.sh"), "--build-dir",
                              args.build_dir, os.path.join(tmp, "install")],
                             capture_output=True, text=True, check=True).stdout.strip()
        self.port = free_port()
        self.watchdog = Watchdog(os.path.join(args.build_dir, "bin", "CorvaneAgent"), out, tmp, {
            "multi_app": True, "log_level": "warn", "max_pool_size": 2 * args.workers,
            "controller_addresses": ["tcp://127.0.0.1:%d" % self.port]})
        os.chmod(self.watchdog.registry_dir, 0o755)
        outcome, report = self.watchdog.read_startup(30)
        if outcome != "ok":
            sys.exit("our watchdog did not start: %r" % (report,))
        self.report = report
        with open(os.path.join(report["instance_dir"], "core.pid")) as f:
            self.core = int(f.read())
        self.blocks = {kind: [("!~", report["core_password"]),
                              ("!~CORVANE_APP_GROUP_NAME", "bench-" + kind),
                              ("!~CORVANE_APP_ROOT", root),
                              ("!~CORVANE_APP_TYPE", "python" if kind == "wsgi" else "ruby"),
                              ("!~CORVANE_MIN_PROCESSES", str(args.workers)),
                              ("!~REMOTE_ADDR", "127.0.0.1"), ("!~", "end")]
                       for kind, root in apps.items()}

    def warm(self, kind, workers):
        front = Front(self.report["core_address"], self.blocks[kind])
        mark = "wsgi-loader.py" if kind == "wsgi" else "Corvane RubyApp:"
        deadline = time.monotonic() + 30
        found = []
        while time.monotonic() < deadline:
            front.request("GET", "/")
            found = [p for p in descendants(self.core) if mark.encode() in _cmdline(p)]
            if len(found) >= workers:
                return
            time.sleep(0.2)
        print("WARNING: %d of %d %s processes warm; measuring anyway" % (
            len(found), workers, kind))

    def stop(self):
        self.watchdog.send(b"c")
        self.watchdog.wait(30)
        time.sleep(1)
        self.watchdog.cleanup()


def _cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


def start_peer(name, tmp, apps, workers, bind):
    """bind: ("unix", path) or ("tcp", port)."""
    kind, value = bind
    if name == "gunicorn":
        where = "unix:" + value if kind == "unix" else "127.0.0.1:%d" % value
        command = ["/usr/bin/python3", "-m", "gunicorn", "-w", str(workers), "-b", where, "--chdir",
                   apps["wsgi"], "corvane_wsgi:application"]
    elif name == "uwsgi":
        where = value if kind == "unix" else "127.0.0.1:%d" % value
        command = [program("uwsgi"), "--plugin", "python3", "--master", "--processes",
                   str(workers), "--http-socket", where, "--chdir", apps["wsgi"],
                   "--wsgi-file", "corvane_wsgi.py", "--disable-logging",
                   "--chmod-socket=666"]
    else:
        where = "unix://" + value if kind == "unix" else "tcp://127.0.0.1:%d" % value
        command = [program("puma"), "-w", str(workers), "-t", "1:1", "-b", where,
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    if os.geteuid() == 0:
        ensure_packages()

    tmp = tempfile.mkdtemp(prefix="cvn-bench.")
    os.chmod(tmp, 0o755)
    apps = {}
    for kind, (name, text) in {"wsgi": ("corvane_wsgi.py", WSGI_APP),
                               "rack": ("config.ru", RACK_APP)}.items():
        apps[kind] = os.path.join(tmp, kind)
        os.mkdir(apps[kind])
        with open(os.path.join(apps[kind], name), "w") as f:
            f.write(text)
        os.chmod(apps[kind], 0o755)
        os.chmod(os.path.join(apps[kind], name), 0o644)
    pairs = [("wsgi", "gunicorn"), ("wsgi", "uwsgi"), ("rack", "puma")]
    rows = []
    ours = Ours(args, tmp, apps)
    try:
        for kind in ("wsgi", "rack"):
            ours.warm(kind, args.workers)
        servers = {"ours-" + kind: (free_port(), ours.blocks[kind]) for kind in apps}
        front = Nginx(ours.report["core_address"], servers)
        try:
            for kind in apps:
                port = front.ports["ours-" + kind]
                rows.append(("ours", kind, "nginx",
                             run_wrk(args, "http://127.0.0.1:%d/" % port)))
                head = Front("", ours.blocks[kind]).head("GET", "/")
                script = wrk_script(os.path.join(tmp, "secure-%s.lua" % kind), head)
                rows.append(("ours", kind, "direct",
                             run_wrk(args, "http://127.0.0.1:%d/" % ours.port, script)))
                time.sleep(0.5)
                print("core after %s: %d threads, %d sockets held" % (
                    kind, thread_count(ours.core), active_connections(ours.core)))
        finally:
            front.stop()
        for kind, peer in pairs:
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
    finally:
        ours.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    print("%-9s %-5s %-7s %10s %9s %9s %7s" % ("server", "app", "via", "req/s", "p50 ms",
                                               "p99 ms", "non2xx"))
    for server, kind, via, r in rows:
        print("%-9s %-5s %-7s %10.0f %9.3f %9.3f %7d" % (server, kind, via, r["rps"], r["p50"],
                                                        r["p99"], r["non2xx"]))
    result = {(s, k, v): r for s, k, v, r in rows}
    for kind, peer in pairs:
        for via in ("nginx", "direct"):
            a, b = result[("ours", kind, via)], result[(peer, kind, via)]
            print("ours/%s %s %s: req/s %.2f, p50 %.2f, p99 %.2f" % (
                peer, kind, via, a["rps"] / b["rps"], a["p50"] / b["p50"], a["p99"] / b["p99"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
