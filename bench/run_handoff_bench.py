#!/usr/bin/env python3
"""Where a single-threaded WSGI process's time goes between two requests:
our watchdog and core (from a staged installation) with W warm processes
of the hello application, nginx in front (one worker per CPU), wrk at C
connections; while wrk runs, the system calls of the core and of the
processes are counted (perf stat) and then, for a short window, traced
(perf record), and every hand-off in that window is split into its parts:

    answer sent      the process's sendto of its answer returns
    core awake       the core thread that reads it returns from epoll_wait
                     (0 when it was running already)
    answer read      that thread's read of the answer begins / returns
    head sent        the next request's head goes to the process (the
                     sendto/write/writev on one of the core's connections
                     to it) begins / returns
    process woken    the process's poll returns
    head read        its recvfrom returns

and the process's own parts (head read -> answer sent: the loader and the
application; answer sent -> poll entered: what the loader does before it
waits). Prints the median and mean of each, the system calls that the
core's thread made between reading the answer and writing the next head
and, where it took 5 us or more, between its poll and the answer's read
(the most frequent sequences), and per request: req/s, CPU microseconds of
the core, the processes and nginx, and system calls of the core and of the
processes.

    bench/run_handoff_bench.py [--build-dir build] [--workers 4]
        [--connections 32] [--duration 6] [--trace-ms 300] [--repeat 1]
        [--controller-threads N] [--keep-trace FILE]

The trace's own cost (a few microseconds per traced event) stretches
every part somewhat; compare parts with each other and builds with each
other, not with the untraced req/s. Needs root (perf, the test user) and
the bench's Debian packages (bench/run_app_bench.py installs them).
Run it under the benchmark lock on a shared machine.
"""

import argparse
import bisect
import collections
import contextlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import bench_common

bench_common.use_debian_python()
sys.path.insert(0, os.path.join(bench_common.ROOT, "test", "system"))

import run_app_bench  # noqa: E402
from bench_common import find_program, free_port, wrk_figures  # noqa: E402
from nginx_front import Nginx  # noqa: E402

# x86_64 system call numbers of the hand-off.
READS = {0: "read", 45: "recvfrom", 19: "readv", 47: "recvmsg"}
WRITES = {1: "write", 44: "sendto", 20: "writev", 46: "sendmsg"}
POLLS = {7: "poll", 271: "ppoll"}
EPOLL_WAITS = {232: "epoll_wait", 281: "epoll_pwait", 441: "epoll_pwait2"}
NAMES = dict(list(READS.items()) + list(WRITES.items()) + list(POLLS.items())
             + list(EPOLL_WAITS.items()) + [(233, "epoll_ctl"), (3, "close"), (288, "accept4"),
                                            (290, "eventfd2"), (202, "futex"), (228,
                                            "clock_gettime"), (39, "getpid")])

# Under the second load: a settling second, then the core's and the
# processes' system calls counted one after the other, then the trace.
SETTLE_S = 1
COUNT_WINDOW_S = 2

# A core thread that takes this long from its poll to the answer's read
# has its calls in between listed.
SLOW_US = 5

LINE = re.compile(r"^\s*(\d+)\s+([\d.]+):\s+(\S+):\s+(.*)$")
ENTER = re.compile(r"NR (\d+) \(([0-9a-f]+)")
EXIT = re.compile(r"NR (\d+) = (-?\d+)")


def socket_inodes(pid):
    """fd -> socket inode of process `pid`."""
    found = {}
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        m = re.match(r"socket:\[(\d+)\]", target)
        if m:
            found[int(fd)] = int(m.group(1))
    return found


def unix_peers():
    """Unix socket inode -> its peer's inode, from ss."""
    out = subprocess.run(["ss", "-xanH"], capture_output=True, text=True).stdout
    peers = {}
    for line in out.splitlines():
        fields = line.split()
        # Netid State Recv-Q Send-Q Local Inode Peer PeerInode
        if len(fields) >= 8 and fields[-1].isdigit() and fields[-3].isdigit():
            peers[int(fields[-3])] = int(fields[-1])
    return peers


def core_fds_by_process(core_pid, app_pids):
    """app pid -> the core's fds connected to it."""
    peers = unix_peers()
    owner = {}
    for pid in app_pids:
        for inode in socket_inodes(pid).values():
            owner[inode] = pid
    fds = collections.defaultdict(set)
    for fd, inode in socket_inodes(core_pid).items():
        pid = owner.get(peers.get(inode))
        if pid is not None:
            fds[pid].add(fd)
    return fds


def parse_trace(text):
    """Per tid, the events in order: (time in us, kind, nr, value) with
    kind "enter" (value: first argument) or "exit" (value: result)."""
    events = collections.defaultdict(list)
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        tid, when, event, rest = int(m.group(1)), float(m.group(2)) * 1e6, m.group(3), m.group(4)
        if event.endswith("sys_enter"):
            e = ENTER.search(rest)
            if e:
                events[tid].append((when, "enter", int(e.group(1)), int(e.group(2), 16)))
        elif event.endswith("sys_exit"):
            e = EXIT.search(rest)
            if e:
                events[tid].append((when, "exit", int(e.group(1)), int(e.group(2))))
    return events


def calls(events, nrs):
    """(enter time, exit time, first argument, result, index of the enter)
    of each call of `nrs` in one thread's events."""
    found, pending = [], None
    for i, (when, kind, nr, value) in enumerate(events):
        if kind == "enter" and nr in nrs:
            pending = (when, value, i, nr)
        elif kind == "exit" and pending and nr == pending[3]:
            found.append((pending[0], when, pending[1], value, pending[2]))
            pending = None
    return found


class Sorted:
    """Items sorted by their field `key`, searched by it."""

    def __init__(self, items, key=0):
        self.items = items
        self.keys = [item[key] for item in items]

    def first_from(self, t):
        """The first item whose key is at least `t`, or None."""
        i = bisect.bisect_left(self.keys, t)
        return self.items[i] if i < len(self.items) else None

    def last_until(self, t):
        """The last item whose key is at most `t`, or None."""
        i = bisect.bisect_right(self.keys, t)
        return self.items[i - 1] if i > 0 else None


def handoffs(events, core_tids, fds_of):
    """The hand-offs of every process in the trace: a dict of part -> list
    of microseconds, and a Counter of the core's call sequences between an
    answer's read and the next head's write."""
    parts = collections.defaultdict(list)
    sequences = collections.Counter()
    core_reads, core_writes, core_epolls = [], [], {}
    for tid in core_tids:
        ev = events.get(tid, [])
        for c in calls(ev, READS):
            core_reads.append(c + (tid,))
        for c in calls(ev, WRITES):
            core_writes.append(c + (tid,))
        core_epolls[tid] = Sorted(calls(ev, EPOLL_WAITS), 1)
    core_reads.sort()
    core_writes.sort()
    app_fds = set().union(*fds_of.values()) if fds_of else set()

    def named(ev_slice):
        # Reads and writes on a connection to a process marked "app".
        return " ".join(NAMES.get(nr, str(nr)) + (
            "(app)" if (nr in READS or nr in WRITES) and value in app_fds else "")
            for _, kind, nr, value in ev_slice if kind == "enter")
    for pid, fds in fds_of.items():
        ev = events.get(pid, [])
        sends = [c for c in calls(ev, {44: 1, 1: 1}) if c[3] > 0]
        polls = Sorted(calls(ev, POLLS))
        recvs = Sorted([c for c in calls(ev, {45: 1, 0: 1}) if c[3] > 0])
        answers = Sorted([r for r in core_reads if r[2] in fds and r[3] > 0])
        heads = Sorted([w for w in core_writes if w[2] in fds])
        for n, send in enumerate(sends[:-1]):
            a_sent = send[1]
            read = answers.first_from(send[0])
            poll = polls.first_from(a_sent)
            if read is None or poll is None:
                continue
            head = heads.first_from(read[1])
            if head is None or head[0] > poll[1]:
                continue
            recv = recvs.first_from(poll[1])
            next_send = sends[n + 1]
            if recv is None or recv[1] > next_send[0]:
                continue
            tid = read[5]
            last = core_epolls[tid].last_until(read[0]) if tid in core_epolls else None
            awake = last[1] if last and last[1] >= a_sent else a_sent
            if last and last[1] >= a_sent and read[0] - awake >= SLOW_US:
                sequences["before the read: " + named(events[tid][last[4] + 1:read[4]])] += 1
            parts["answer sent -> core awake"].append(awake - a_sent)
            parts["core awake -> answer read begins"].append(read[0] - awake)
            parts["answer read (the call)"].append(read[1] - read[0])
            parts["answer read -> head write begins"].append(head[0] - read[1])
            parts["head write (the call)"].append(head[1] - head[0])
            parts["head written -> process woken"].append(max(0, poll[1] - head[1]))
            parts["process woken -> head read"].append(recv[1] - poll[1])
            parts["answer sent -> head read (the gap)"].append(recv[1] - a_sent)
            parts["head read -> answer sent (process works)"].append(next_send[1] - recv[1])
            parts["answer sent -> poll entered (loader)"].append(poll[0] - a_sent)
            parts["head written by the reading thread"].append(100.0 if head[5] == tid else 0.0)
            if head[5] == tid:
                sequences["between: " + named(events[tid][read[4] + 1:head[4]])] += 1
    return parts, sequences


def perf_stat(pids, seconds, tmp, name):
    """The system calls of `pids` over the next `seconds`."""
    out = os.path.join(tmp, "stat-%s.csv" % name)
    perf = bench_common.start_syscall_count(pids, out)
    time.sleep(seconds)
    return bench_common.finish_syscall_count(perf, out).get("sys_enter", 0)


def trace(tids, ms, tmp):
    """perf script's text of the system calls of `tids` over
    `ms` milliseconds. (Recorded machine-wide with a filter: here perf
    records no tracepoint for a process named with -p.)"""
    data = os.path.join(tmp, "trace.data")
    only = " || ".join("common_pid == %d" % tid for tid in tids)
    command = [find_program("perf"), "record", "-q", "-a", "-m", "16M", "-o", data]
    for event in ("raw_syscalls:sys_enter", "raw_syscalls:sys_exit"):
        command += ["-e", event, "--filter", only]
    subprocess.run(command + ["--", "sleep", "%.3f" % (ms / 1000.0)],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return subprocess.run([find_program("perf"), "script", "-i", data, "-F", "tid,time,event,trace"],
                          capture_output=True, text=True).stdout


def wrk_command(args, url, seconds=None):
    """wrk at the bench's threads and connections, for `seconds` (default
    --duration), with its latency distribution."""
    return [find_program("wrk"), "-t%d" % args.threads, "-c%d" % args.connections,
            "-d%ds" % (seconds or args.duration), "--latency", url]


def measure(args, ours, tmp):
    core = ours.system.core_pid()
    apps = list(ours.api.processes(ours.group))
    nginx = Nginx(ours.system.address, {"ours": (free_port(), ours.block)}, workers="auto")
    url = "http://127.0.0.1:%d/" % nginx.ports["ours"]
    try:
        # Untraced: req/s and CPU per request.
        nginx_pids = bench_common.process_tree(nginx.proc.pid)
        cpu0 = [bench_common.cpu_seconds(p) for p in ([core], apps, nginx_pids)]
        figures = wrk_figures(subprocess.run(wrk_command(args, url), capture_output=True,
                                             text=True).stdout)
        cpu1 = [bench_common.cpu_seconds(p) for p in ([core], apps, nginx_pids)]
        n = max(1, figures["requests"])
        row = {"rps": figures["rps"], "p99": figures["99%"], "non2xx": figures["non2xx"],
               "core_us": (cpu1[0] - cpu0[0]) * 1e6 / n, "apps_us": (cpu1[1] - cpu0[1]) * 1e6 / n,
               "nginx_us": (cpu1[2] - cpu0[2]) * 1e6 / n}
        # Counted and traced, under a second load of the same kind.
        wrk = subprocess.Popen(wrk_command(args, url), stdout=subprocess.PIPE, text=True)
        time.sleep(SETTLE_S)
        fds = core_fds_by_process(core, apps)
        window = COUNT_WINDOW_S
        core_calls = perf_stat([core], window, tmp, "core")
        app_calls = perf_stat(apps, window, tmp, "apps")
        core_tids = [int(t) for t in os.listdir("/proc/%d/task" % core)]
        text = trace(core_tids + apps, args.trace_ms, tmp)
        if args.keep_trace:
            with open(args.keep_trace, "w") as f:
                f.write("# core %d, processes %s, core fds per process %r\n%s" % (
                    core, apps, dict(fds), text))
        out = wrk.communicate()[0]
        later = wrk_figures(out)
        # The counts ran one after the other, each for `window` seconds.
        rps = later["rps"]
        row["core_calls"] = core_calls / (rps * window) if rps else 0
        row["app_calls"] = app_calls / (rps * window) if rps else 0
        row["counted_rps"] = rps
        events = parse_trace(text)
        row["parts"], row["sequences"] = handoffs(events, core_tids, fds)
    finally:
        nginx.stop()
    return row


def report(rows):
    for i, row in enumerate(rows):
        print("run %d: %.0f req/s (p99 %.2f ms, %d non-2xx); CPU us per request: core %.1f, "
              "processes %.1f, nginx %.1f; system calls per request (at %.0f req/s): core %.2f, "
              "processes %.2f" % (i + 1, row["rps"], row["p99"], row["non2xx"], row["core_us"],
                                  row["apps_us"], row["nginx_us"], row["counted_rps"],
                                  row["core_calls"], row["app_calls"]))
    merged = collections.defaultdict(list)
    sequences = collections.Counter()
    for row in rows:
        for part, values in row["parts"].items():
            merged[part].extend(values)
        sequences.update(row["sequences"])
    count = len(merged.get("answer sent -> head read (the gap)", []))
    print("hand-offs traced: %d (us: median / mean)" % count)
    for part in ("answer sent -> core awake", "core awake -> answer read begins",
                 "answer read (the call)", "answer read -> head write begins",
                 "head write (the call)", "head written -> process woken",
                 "process woken -> head read", "answer sent -> head read (the gap)",
                 "head read -> answer sent (process works)", "answer sent -> poll entered (loader)"):
        values = merged.get(part)
        if values:
            print("  %-42s %7.1f / %7.1f" % (part, statistics.median(values),
                                              statistics.mean(values)))
    shares = merged.get("head written by the reading thread")
    if shares:
        print("  head written by the thread that read the answer: %.0f%%" % statistics.mean(shares))
    for prefix, title in (
            ("between: ", "core calls between the answer's read and the next head's write "
             "(same thread)"),
            ("before the read: ", "core calls between the poll and the answer's read, where "
             "that took %d us or more" % SLOW_US)):
        chosen = collections.Counter({seq[len(prefix):]: n for seq, n in sequences.items()
                                      if seq.startswith(prefix)})
        total = sum(chosen.values())
        if total:
            print("%s: %d" % (title, total))
            for seq, n in chosen.most_common(6):
                print("  %5.1f%%  %s" % (100.0 * n / total, seq or "(none)"))


def core_bench_parser(doc, connections, duration):
    """The options of a bench that runs one core with W warm WSGI hello
    processes (see one_wsgi_core()) under wrk at C connections."""
    parser = argparse.ArgumentParser(description=doc.split("\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(bench_common.ROOT, "build"))
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--connections", type=int, default=connections)
    parser.add_argument("--threads", type=int, default=2, help="wrk's threads")
    parser.add_argument("--duration", type=int, default=duration)
    parser.add_argument("--controller-threads", type=int, default=0)
    return parser


@contextlib.contextmanager
def one_wsgi_core(args, prefix, warm=True):
    """A temporary directory (args.tmp) with the build staged in it and the
    hello applications; yields (apps, ours): ours an Ours with its processes
    warm (None when not `warm`). Ends it gracefully and removes the
    directory afterwards."""
    args.build_dir = os.path.abspath(args.build_dir)
    args.agent = os.path.join(args.build_dir, "bin", "CorvaneAgent")
    args.node_concurrency = None
    tmp = args.tmp = tempfile.mkdtemp(prefix=prefix)
    os.chmod(tmp, 0o755)
    ours = None
    try:
        args.location_file = subprocess.run(
            [os.path.join(bench_common.ROOT, "scripts", "stage-install.sh"), "--build-dir",
             args.build_dir, os.path.join(tmp, "install")], capture_output=True, text=True,
            check=True).stdout.strip()
        apps = run_app_bench.make_apps(tmp)
        if warm:
            ours = run_app_bench.Ours(args, tmp, "wsgi", apps["wsgi"])
            ours.warm()
        yield apps, ours
    finally:
        if ours is not None:
            left = ours.stop()
            if left:
                print("WARNING: our graceful end left %s" % left)
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = core_bench_parser(__doc__, connections=32, duration=6)
    parser.add_argument("--trace-ms", type=int, default=300)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--keep-trace", default="",
                        help="a file for perf script's text of the (last) trace")
    args = parser.parse_args()
    needed = SETTLE_S + 2 * COUNT_WINDOW_S + args.trace_ms / 1000.0
    if args.duration <= needed:
        parser.error("--duration must be more than %g (the counts and the trace run inside it)"
                     % needed)
    with one_wsgi_core(args, "cvn-handoff.") as (_, ours):
        rows = [measure(args, ours, args.tmp) for _ in range(args.repeat)]
    report(rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
