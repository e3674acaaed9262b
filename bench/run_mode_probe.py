#!/usr/bin/env python3
"""Runs of one build behind nginx, back to back, and what tells one run from
the next: our watchdog and core (from a staged installation) with W warm
WSGI hello processes, a fresh nginx for every run (one worker per CPU, as
the app bench's front), wrk at C connections for D seconds. Per run: req/s
and the CPU microseconds per request of the core, nginx, the processes and
wrk; the CPUs other work kept busy meanwhile, steal time, idle CPUs; the
machine's interrupts between CPUs per request; how far apart the CPUs were
just before and after (bench/CpuDistances.cpp: the share of CPU pairs that
share no cache); per controller loop of the core the client connections it
watches (sampled while wrk runs); per controller thread and per process its
CPU, context switches and run-queue wait per request and the CPUs it ran
on. Ends with one line per run, slowest first.

With --timeline S: one run of S seconds instead, second by second (rate,
CPU per request, interrupts, and every 10 s the CPUs' distances; with
--count-syscalls also the core's system calls per request by kind); with
--peer uwsgi|gunicorn as well, the same for that peer behind nginx (in
one-second wrk runs). They show whether the rate changes while nothing of
the servers does.

    bench/run_mode_probe.py [--build-dir build] [--workers 4]
        [--connections 256] [--duration 5] [--runs 8]
        [--controller-threads N] [--timeline S [--count-syscalls | --peer NAME]]

Needs root (the test user) and the bench's Debian packages
(bench/run_app_bench.py installs them). Run it under the benchmark lock on
a shared machine.
"""
import collections
import os
import re
import signal
import subprocess
import sys
import time

import bench_common

bench_common.use_debian_python()
sys.path.insert(0, os.path.join(bench_common.ROOT, "test", "system"))

import run_app_bench  # noqa: E402
import run_handoff_bench  # noqa: E402
from bench_common import find_program, free_port, thread_stats, wrk_figures  # noqa: E402
from nginx_front import Nginx  # noqa: E402

# Samples of the connections while wrk runs.
SAMPLES = 3
# In a timeline, how often the CPUs' distances are measured (they take two
# CPUs for a moment).
DISTANCE_EVERY_S = 10
# The core's system calls counted second by second with --count-syscalls.
SYSCALL_KINDS = ("sendto", "recvfrom", "writev", "epoll_wait", "epoll_ctl", "read", "write",
                 "futex")


def epoll_watch_counts(pid, apps):
    """Per epoll instance of process `pid` that watches a socket, in the
    order of their fds: the (client, application) connections it watches
    (application: connected to one of the processes `apps`)."""
    app_fds = set().union(*run_handoff_bench.core_fds_by_process(pid, apps).values())
    sockets = set(run_handoff_bench.socket_inodes(pid))
    counts = []
    fd_dir = "/proc/%d/fd" % pid
    for fd in sorted(int(x) for x in os.listdir(fd_dir)):
        try:
            if os.readlink(os.path.join(fd_dir, str(fd))) != "anon_inode:[eventpoll]":
                continue
            with open("/proc/%d/fdinfo/%d" % (pid, fd)) as f:
                watched = [int(m) for m in re.findall(r"^tfd:\s+(\d+)", f.read(), re.M)]
        except OSError:
            continue
        if any(w in sockets for w in watched):
            counts.append((sum(1 for w in watched if w in sockets and w not in app_fds),
                           sum(1 for w in watched if w in app_fds)))
    return counts


def front_connections(pids):
    """Per nginx worker (`pids`), busiest first: its (TCP, Unix) sockets,
    that is, its clients' connections and its upstream ones."""
    tcp = set()
    for name in ("tcp", "tcp6"):
        with open("/proc/net/%s" % name) as f:
            tcp.update(int(line.split()[9]) for line in f.readlines()[1:])
    counts = []
    for pid in pids:
        try:
            inodes = run_handoff_bench.socket_inodes(pid).values()
        except OSError:
            continue
        counts.append((sum(1 for i in inodes if i in tcp), sum(1 for i in inodes if i not in tcp)))
    return sorted(counts, reverse=True)


def machine_seconds():
    """The machine's (busy, steal) CPU seconds so far, from /proc/stat."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    ticks = os.sysconf("SC_CLK_TCK")
    # user nice system idle iowait irq softirq steal
    return (fields[0] + fields[1] + fields[2] + fields[5] + fields[6]) / ticks, fields[7] / ticks


def interrupts(names=("RES", "CAL", "LOC")):
    """The machine's interrupts of kinds `names` so far, summed over CPUs:
    rescheduling and function-call interrupts between CPUs (a wake-up of a
    task on another CPU that sleeps sends one), and the local timer."""
    counts = dict.fromkeys(names, 0)
    with open("/proc/interrupts") as f:
        for line in f:
            fields = line.split()
            if fields and fields[0].rstrip(":") in counts:
                counts[fields[0].rstrip(":")] = sum(int(x) for x in fields[1:] if x.isdigit())
    return counts


# A round trip between two CPUs longer than this: they share no cache.
FAR_NSEC = 250


def cpu_distances(args, bounces=2000):
    """How far apart the CPUs are now (bench/CpuDistances.cpp): the share of
    ordered CPU pairs that share no cache, and the size of the largest group
    of CPUs that all share one (greedy; exact enough for a handful)."""
    out = subprocess.run([args.distances, str(bounces)], capture_output=True, text=True,
                         check=True).stdout
    rows = [line.split() for line in out.splitlines()]
    n = len(rows)
    near = [[i == j or rows[i][j] != "-" and int(rows[i][j]) < FAR_NSEC for j in range(n)]
            for i in range(n)]
    far = sum(1 for i in range(n) for j in range(n) if not near[i][j])
    largest = 0
    for start in range(n):
        group = [start]
        for c in range(n):
            if c != start and all(near[c][g] and near[g][c] for g in group):
                group.append(c)
        largest = max(largest, len(group))
    return far / float(n * (n - 1)), largest


def measure(args, ours):
    core = ours.system.core_pid()
    apps = list(ours.api.processes(ours.group))
    nginx = Nginx(ours.system.address, {"ours": (free_port(), ours.block)}, workers="auto")
    url = "http://127.0.0.1:%d/" % nginx.ports["ours"]
    command = run_handoff_bench.wrk_command(args, url)
    try:
        nginx_pids = bench_common.process_tree(nginx.proc.pid)
        before = cpu_distances(args)
        started = time.monotonic()
        wrk = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        cpu0 = [bench_common.cpu_seconds(p) for p in ([core], apps, nginx_pids, [wrk.pid])]
        threads0, machine0, irq0 = thread_stats(core), machine_seconds(), interrupts()
        apps0 = {pid: thread_stats(pid) for pid in apps}
        watches, cpus, fronts = [], collections.defaultdict(set), []
        for k in range(1, SAMPLES + 1):
            time.sleep(max(0, started + args.duration * k / (SAMPLES + 1) - time.monotonic()))
            watches.append(epoll_watch_counts(core, apps))
            fronts.append(front_connections(nginx_pids[1:]))
            for tid, stats in thread_stats(core).items():
                cpus[tid].add(stats[4])
            for pid in apps:
                for stats in thread_stats(pid).values():
                    cpus[pid].add(stats[4])
        # Just before wrk ends, to count its CPU too.
        time.sleep(max(0, started + args.duration - 0.2 - time.monotonic()))
        cpu1 = [bench_common.cpu_seconds(p) for p in ([core], apps, nginx_pids, [wrk.pid])]
        threads1, machine1, irq1 = thread_stats(core), machine_seconds(), interrupts()
        apps1 = {pid: thread_stats(pid) for pid in apps}
        elapsed = time.monotonic() - started
        out = wrk.communicate()[0]
    finally:
        nginx.stop()
    after = cpu_distances(args)
    figures = wrk_figures(out)
    n = max(1, figures["requests"])
    row = {"rps": figures["rps"], "p50": figures["50%"], "p99": figures["99%"],
           "core_us": (cpu1[0] - cpu0[0]) * 1e6 / n, "apps_us": (cpu1[1] - cpu0[1]) * 1e6 / n,
           "nginx_us": (cpu1[2] - cpu0[2]) * 1e6 / n, "steal_s": machine1[1] - machine0[1],
           "wrk_us": (cpu1[3] - cpu0[3]) * 1e6 / n,
           "distances": before + after,
           "idle": os.cpu_count() - (machine1[0] - machine0[0]) / elapsed,
           "irqs": {k: (irq1[k] - irq0[k]) / n for k in irq1},
           # Whatever else kept CPUs busy while wrk ran, in CPUs.
           "others": ((machine1[0] - machine0[0]) - sum(b - a for a, b in zip(cpu0, cpu1)))
           / elapsed,
           "apps": [], "watches": watches, "fronts": fronts, "threads": []}
    for tid in sorted(threads1):
        a, b = threads0.get(tid), threads1[tid]
        if a is None or b[0] - a[0] < 0.01:
            continue
        row["threads"].append({"tid": tid, "cpu_us": (b[0] - a[0]) * 1e6 / n,
                               "vol": (b[1] - a[1]) / n, "invol": (b[2] - a[2]) / n,
                               "wait_us": (b[3] - a[3]) * 1e6 / n,
                               "cpus": sorted(cpus[tid] | {b[4]})})
    for pid in apps:
        a, b = list(apps0[pid].values())[0], list(apps1[pid].values())[0]
        row["apps"].append({"pid": pid, "cpu_us": (b[0] - a[0]) * 1e6 / n, "vol": (b[1] - a[1]) / n,
                            "invol": (b[2] - a[2]) / n, "wait_us": (b[3] - a[3]) * 1e6 / n,
                            "cpus": sorted(cpus[pid])})
    return row


def switches(pids):
    """Voluntary context switches of the processes `pids` so far."""
    total = 0
    for pid in pids:
        for stats in thread_stats(pid).values():
            total += stats[1]
    return total


def timeline(args, ours):
    """One long run; every second the rate (each WSGI process sleeps once
    per request, so its voluntary switches count its requests; not on a
    crowded machine, where a head can come before the process waits) and the CPU
    per request, and every DISTANCE_EVERY_S seconds how far apart the CPUs
    are: shows whether the rate changes while nothing of ours does."""
    core = ours.system.core_pid()
    apps = list(ours.api.processes(ours.group))
    nginx = Nginx(ours.system.address, {"ours": (free_port(), ours.block)}, workers="auto")
    url = "http://127.0.0.1:%d/" % nginx.ports["ours"]
    command = run_handoff_bench.wrk_command(args, url, args.timeline)
    print("second  req/s  core  nginx  procs (us per request)  CAL interrupts per request"
          "  [CPU pairs apart, largest group sharing a cache]")
    perf = None
    try:
        nginx_pids = bench_common.process_tree(nginx.proc.pid)
        wrk = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        if args.count_syscalls:
            perf_out = os.path.join(args.tmp, "syscalls.csv")
            perf = subprocess.Popen(
                [find_program("perf"), "stat", "-I", "1000", "-x", ",", "-o", perf_out, "-e",
                 ",".join(["raw_syscalls:sys_enter"] + ["syscalls:sys_enter_" + k
                                                        for k in SYSCALL_KINDS]),
                 "-p", str(core)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        last = (time.monotonic(), switches(apps),
                [bench_common.cpu_seconds(p) for p in ([core], nginx_pids, apps)], interrupts())
        for second in range(2, args.timeline):
            note = ""
            if second % DISTANCE_EVERY_S == 0:
                note = "  [%.2f, %d]" % cpu_distances(args, 300)
            time.sleep(max(0, last[0] + 1 - time.monotonic()))
            now = (time.monotonic(), switches(apps),
                   [bench_common.cpu_seconds(p) for p in ([core], nginx_pids, apps)], interrupts())
            requests = max(1, now[1] - last[1])
            print("%4d  %7.0f  %s  %.2f%s" % (second, requests / (now[0] - last[0]), "  ".join(
                "%5.1f" % ((b - a) * 1e6 / requests) for a, b in zip(last[2], now[2])),
                (now[3]["CAL"] - last[3]["CAL"]) / requests, note))
            sys.stdout.flush()
            last = now
        wrk.communicate()
    finally:
        nginx.stop()
    if perf is not None:
        perf.send_signal(signal.SIGINT)
        perf.wait(30)
        print_syscall_timeline(perf_out)


def print_syscall_timeline(path):
    """perf stat -I's per-second counts of the core's system calls, per
    request: each request's head goes to its process in one sendto."""
    seconds = collections.defaultdict(dict)
    with open(path) as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) > 3 and fields[1].isdigit():
                seconds[round(float(fields[0]))][fields[3].split(":")[-1]] = int(fields[1])
    print("second  heads/s  core system calls per request: all, then " + ", ".join(
        name for name in SYSCALL_KINDS))
    for second in sorted(seconds):
        counts = seconds[second]
        heads = counts.get("sys_enter_sendto", 0)
        if heads:
            print("%4d  %7d  %.2f  %s" % (second, heads, counts.get("sys_enter", 0) / heads,
                                          "  ".join("%.3f" % (counts.get("sys_enter_" + k, 0)
                                                              / heads) for k in SYSCALL_KINDS)))


def peer_timeline(args, apps):
    """The same for a peer behind nginx, in one-second wrk runs back to back
    (its requests counted by wrk): whether its CPU per request, and
    nginx's in front of it, change with the machine as ours do."""
    sock = os.path.join(args.tmp, args.peer + ".sock")
    proc = run_app_bench.start_peer(args, args.peer, apps, ("unix", sock))
    print("%s: second  req/s  nginx  %s (us per request)  CAL interrupts per request"
          "  [CPU pairs apart, largest group sharing a cache]" % (args.peer, args.peer))
    try:
        nginx = Nginx("unix:" + sock, {args.peer: (free_port(), [])}, workers="auto")
        url = "http://127.0.0.1:%d/" % nginx.ports[args.peer]
        command = run_handoff_bench.wrk_command(args, url, 1)
        try:
            nginx_pids = bench_common.process_tree(nginx.proc.pid)
            peer_pids = bench_common.process_tree(proc.pid)
            for second in range(1, args.timeline):
                note = ""
                if second % DISTANCE_EVERY_S == 0:
                    note = "  [%.2f, %d]" % cpu_distances(args, 300)
                cpu0 = [bench_common.cpu_seconds(p) for p in (nginx_pids, peer_pids)]
                irq0 = interrupts()
                figures = wrk_figures(subprocess.run(command, capture_output=True,
                                                     text=True).stdout, percentiles=())
                cpu1 = [bench_common.cpu_seconds(p) for p in (nginx_pids, peer_pids)]
                n = max(1, figures["requests"])
                print("%4d  %7.0f  %s  %.2f%s" % (second, figures["rps"], "  ".join(
                    "%5.1f" % ((b - a) * 1e6 / n) for a, b in zip(cpu0, cpu1)),
                    (interrupts()["CAL"] - irq0["CAL"]) / n, note))
                sys.stdout.flush()
        finally:
            nginx.stop()
    finally:
        run_app_bench.stop_peer(proc)


def report(i, row):
    print("run %d: %.0f req/s, p50 %.2f p99 %.2f ms; CPU us per request: core %.1f, nginx %.1f,"
          " processes %.1f, wrk %.1f; steal %.2f s; other work %.1f CPUs" % (
              i, row["rps"], row["p50"], row["p99"], row["core_us"], row["nginx_us"],
              row["apps_us"], row["wrk_us"], row["steal_s"], row["others"]))
    print("  processes (CPU us / switches vol+invol / run-queue wait us, per request of all; CPUs):"
          + "".join("\n    %-7d %5.1f  %.2f+%.2f  %5.1f  %s" % (
              a["pid"], a["cpu_us"], a["vol"], a["invol"], a["wait_us"],
              ",".join(str(c) for c in a["cpus"])) for a in row["apps"]))
    for n, counts in enumerate(row["watches"]):
        print("  clients per loop, sample %d: %s" % (
            n + 1, " ".join("%d/%d" % c for c in counts)))
    for n, counts in enumerate(row["fronts"]):
        print("  nginx workers' client/upstream connections, sample %d: %s" % (
            n + 1, " ".join("%d/%d" % c for c in counts)))
    print("  core switches per request: %.2f voluntary, %.2f involuntary; run-queue wait %.1f us"
          % (sum(t["vol"] for t in row["threads"]), sum(t["invol"] for t in row["threads"]),
             sum(t["wait_us"] for t in row["threads"])))
    busy = sorted(row["threads"], key=lambda t: -t["cpu_us"])
    print("  threads (CPU us / switches vol+invol / run-queue wait us, per request; CPUs):")
    for t in busy:
        print("    %-7d %5.1f  %.2f+%.2f  %5.1f  %s" % (
            t["tid"], t["cpu_us"], t["vol"], t["invol"], t["wait_us"],
            ",".join(str(c) for c in t["cpus"])))
    sys.stdout.flush()


def summary(rows):
    """One line per run, slowest first."""
    print("req/s    core  nginx  procs  us per request | other work (CPUs), core run-queue wait"
          " us | core switches vol+invol | most clients on one loop | idle CPUs"
          " | RES CAL LOC interrupts per request | CPU pairs apart before, after;"
          " largest group sharing a cache before, after")
    for row in sorted(rows, key=lambda r: r["rps"]):
        threads = row["threads"]
        print("%6.0f  %5.1f  %5.1f  %5.1f | %4.1f %6.1f | %.2f+%.2f | %d | %4.1f | "
              "%.2f %.2f %.3f | %.2f %.2f; %d %d" % (
                  row["rps"], row["core_us"], row["nginx_us"], row["apps_us"], row["others"],
                  sum(t["wait_us"] for t in threads), sum(t["vol"] for t in threads),
                  sum(t["invol"] for t in threads),
                  max(max(c[0] for c in counts) for counts in row["watches"]), row["idle"],
                  row["irqs"]["RES"], row["irqs"]["CAL"], row["irqs"]["LOC"],
                  row["distances"][0], row["distances"][2], row["distances"][1],
                  row["distances"][3]))


def main():
    parser = run_handoff_bench.core_bench_parser(__doc__, connections=256, duration=5)
    parser.add_argument("--runs", type=int, default=8)
    parser.add_argument("--timeline", type=int, default=0,
                        help="instead of the runs: one run of this many seconds, second by second")
    parser.add_argument("--count-syscalls", action="store_true",
                        help="with --timeline: the core's system calls per request, second by"
                        " second (perf stat)")
    parser.add_argument("--peer", default="",
                        help="with --timeline: run the peer (uwsgi, gunicorn) behind nginx instead")
    args = parser.parse_args()
    if args.peer and not args.timeline:
        parser.error("--peer goes with --timeline")
    if args.peer not in ("", "uwsgi", "gunicorn"):
        parser.error("--peer: uwsgi or gunicorn")
    bench_common.build(os.path.abspath(args.build_dir), "corvane_cpu_distances")
    args.distances = os.path.join(os.path.abspath(args.build_dir), "bench",
                                  "corvane_cpu_distances")
    rows = []
    with run_handoff_bench.one_wsgi_core(args, "cvn-modes.", warm=not args.peer) as (apps, ours):
        if args.peer:
            peer_timeline(args, apps)
        elif args.timeline:
            timeline(args, ours)
        else:
            for i in range(args.runs):
                rows.append(measure(args, ours))
                report(i + 1, rows[-1])
    if rows:
        summary(rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
