"""What the benchmarks share: running under Debian's python3, the command
line's --build-dir, building the programs they run, a temporary work
directory holding a staged installation, instance directories for
application sockets, finding the peers' programs, free ports, reading wrk's
figures, the load average, and a process's (or a process tree's) CPU time,
context switches and time spent waiting for a CPU from /proc."""

import argparse
import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"


def use_debian_python():
    """Runs the script again under Debian's python3 when another one (a
    pyenv python3 first on PATH) started it: the peers and our loaders use
    Debian's, and so must the modules the benchmarks import."""
    if os.path.realpath(sys.executable) != os.path.realpath(PYTHON):
        os.execv(PYTHON, [PYTHON] + sys.argv)


def load_average():
    """The 1-minute load average, printed with every row: the machine may
    be shared, and a row means little without it."""
    return os.getloadavg()[0]


def cpu_seconds(pids):
    """User and system time of the processes (all their threads, not
    their children); a pid that is gone counts nothing."""
    ticks = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks += int(fields[11]) + int(fields[12])
    return ticks / os.sysconf("SC_CLK_TCK")


def process_tree(pid):
    """`pid` and its live descendants, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        found.append(todo.pop())
        todo.extend(children.get(found[-1], []))
    return found


def thread_stats(pid):
    """tid -> (CPU seconds, voluntary switches, involuntary switches,
    seconds waited runnable for a CPU, CPU last run on) of each thread of
    process `pid` so far; empty for a process that is gone."""
    ticks = os.sysconf("SC_CLK_TCK")
    task_dir = "/proc/%d/task" % pid
    try:
        tids = os.listdir(task_dir)
    except OSError:
        return {}
    found = {}
    for tid in tids:
        base = os.path.join(task_dir, tid)
        try:
            with open(os.path.join(base, "stat")) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(os.path.join(base, "schedstat")) as f:
                waited = int(f.read().split()[1]) / 1e9
            with open(os.path.join(base, "status")) as f:
                status = f.read()
        except (OSError, IndexError):
            continue
        vol = int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
        invol = int(re.search(r"^nonvoluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
        found[int(tid)] = ((int(fields[11]) + int(fields[12])) / ticks, vol, invol, waited,
                           int(fields[36]))
    return found


def context_switches(pid):
    """Voluntary plus involuntary context switches of all the threads of
    process `pid` so far (a thread that has ended takes its count along)."""
    return sum(t[1] + t[2] for t in thread_stats(pid).values())


def run_queue(pids):
    """Of all the threads of the processes so far: the seconds they spent
    runnable but waiting for a CPU (the scheduler's run delay) and their
    involuntary context switches (preemptions). A thread that has ended
    takes its figures along."""
    threads = [t for pid in pids for t in thread_stats(pid).values()]
    return sum(t[3] for t in threads), sum(t[2] for t in threads)


def start_syscall_count(pids, out, events=("raw_syscalls:sys_enter",)):
    """perf stat counting `events` (system call tracepoints) of the
    processes `pids`, into the CSV file `out`, until
    finish_syscall_count()."""
    return subprocess.Popen(
        [find_program("perf"), "stat", "-x", ",", "-e", ",".join(events),
         "-p", ",".join(str(p) for p in pids), "-o", out],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def finish_syscall_count(perf, out):
    """Ends a start_syscall_count(): its counts by event name (what follows
    the last ":", e.g. "sys_enter")."""
    perf.send_signal(signal.SIGINT)
    perf.wait(30)
    counts = {}
    with open(out) as f:
        for line in f:
            fields = line.split(",")
            if len(fields) > 2 and fields[0].isdigit():
                counts[fields[2].split(":")[-1]] = int(fields[0])
    return counts


def argument_parser(doc):
    """A parser described by the first line of `doc`, with --build-dir
    (default: build/ of the source tree)."""
    parser = argparse.ArgumentParser(description=doc.split("\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    return parser


def parse_args(parser):
    """The parsed command line, with --build-dir made absolute."""
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    return args


def build(build_dir, *targets):
    """Builds `targets` and the agent in `build_dir`, quietly."""
    subprocess.run(["ninja", "-C", build_dir] + list(targets) + ["CorvaneAgent"],
                   check=True, stdout=subprocess.DEVNULL)


@contextlib.contextmanager
def staged_work_dir(build_dir, prefix):
    """A temporary directory that every user may enter, with the build
    staged at install/ in it. Yields (directory, location file); removes
    the directory afterwards."""
    work = tempfile.mkdtemp(prefix=prefix)
    os.chmod(work, 0o755)
    try:
        location = subprocess.run(
            [os.path.join(ROOT, "scripts", "stage-install.sh"), "--build-dir",
             build_dir, os.path.join(work, "install")],
            check=True, capture_output=True, text=True).stdout.strip()
        yield work, location
    finally:
        shutil.rmtree(work, ignore_errors=True)


def make_instance_dir(path):
    """An instance directory at `path` with its apps.s (mode 1733) for the
    applications' sockets."""
    os.makedirs(os.path.join(path, "apps.s"))
    os.chmod(os.path.join(path, "apps.s"), 0o1733)
    return path


def find_program(name, hint=""):
    """The path of program `name` (on PATH or in /usr/sbin); exits with
    `hint` (what to install) when there is none."""
    path = shutil.which(name) or "/usr/sbin/" + name
    if not os.access(path, os.X_OK):
        sys.exit("%s not found%s" % (name, " (Debian: apt-get install %s)" % hint if hint else ""))
    return path


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def to_ms(text):
    """wrk's latency text ("812.00us", "3.41ms", "1.02s") in milliseconds."""
    value, unit = re.match(r"([\d.]+)(\w+)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def wrk_figures(out, percentiles=("50%", "99%")):
    """The figures of one wrk --latency run's output: "rps", "requests",
    each of `percentiles` in milliseconds, "non2xx" (a count) and
    "socket_errors" (wrk's text, empty when there were none)."""
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    figures = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
               "requests": int(re.search(r"(\d+) requests in", out).group(1)),
               "non2xx": int(non2xx.group(1)) if non2xx else 0,
               "socket_errors": socket_errors.group(1) if socket_errors else ""}
    for p in percentiles:
        figures[p] = to_ms(re.search(r"^\s+%s\s+(\S+)" % re.escape(p), out, re.M).group(1))
    return figures


_NGINX_CONFIG = """
daemon off;
worker_processes {workers};
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    keepalive_requests 1000000;
{http}
}}
"""


def write_nginx_config(dir, workers, http):
    """An nginx.conf in `dir` for `workers` worker processes, with its pid,
    logs and temporary files in `dir`, no access log, and `http` (upstreams
    and servers) in its http block; its path."""
    path = os.path.join(dir, "nginx.conf")
    with open(path, "w") as f:
        f.write(_NGINX_CONFIG.format(dir=dir, workers=workers, http=http))
    return path


def _ss(*filters):
    """ss's lines (no header) for TCP sockets matching `filters`."""
    return subprocess.run(["ss", "-Htnp"] + list(filters), capture_output=True, text=True,
                          check=True).stdout.splitlines()


def connection_states(port):
    """What ss shows now of the connections to loopback TCP port `port`,
    as sets of client ports: "held" (established, a process of the server
    holds them), "queued" (established but still in the listen socket's
    accept queue: no process holds them yet) and "connecting" (clients
    still in SYN-SENT: the queue was full)."""
    held, queued = set(), set()
    for line in _ss("state", "established", "( sport = :%d )" % port):
        fields = line.split()
        (held if "users:(" in line else queued).add(fields[3].rsplit(":", 1)[1])
    connecting = {line.split()[2].rsplit(":", 1)[1]
                  for line in _ss("state", "syn-sent", "( dport = :%d )" % port)}
    return {"held": held, "queued": queued, "connecting": connecting}


def accept_check(samples, connections):
    """The summary of connection_states() `samples` taken during one run of
    `connections` client connections: the fewest the server held, the most
    queued and connecting, and "starved": the connections that were queued
    or connecting in every sample (never served while we looked), which make
    a row not comparable."""
    starved = set.intersection(*[s["queued"] | s["connecting"] for s in samples])
    return {"held": min(len(s["held"]) for s in samples),
            "queued": max(len(s["queued"]) for s in samples),
            "connecting": max(len(s["connecting"]) for s in samples),
            "starved": len(starved), "connections": connections}


def accept_text(check):
    """accept_check()'s summary as printed under a row."""
    return ("ss: server held at least %d of %d, at most %d in the accept queue, %d connecting;"
            " %d never accepted while sampled" % (
                check["held"], check["connections"], check["queued"], check["connecting"],
                check["starved"]))
