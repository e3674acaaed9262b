#!/usr/bin/env python3
"""Measures the server kit's HTTP server against a stock nginx, by hand.

Both serve a keep-alive "hello" on loopback with one worker thread each;
wrk loads them one after the other at a few concurrencies. On a shared
machine one run of each moves by 10-20% from minute to minute, more than
the two differ, so each concurrency is measured in a few rounds, the kit
first in one round and nginx first in the next, and each row gives the
median of the rounds (requests per second and each latency percentile,
each the median of its own), with the 1-minute load average as the row
began, the ratio of the kit to nginx of those medians, the ratio of each
round, and the median of those ratios: each compares two runs a few
seconds apart, so the machine's drift over the row cancels out of it. Then the kit server's memory and request counts after each
concurrency (they must not grow: nothing leaks).

Both servers run on one CPU and wrk on others (the last CPUs this process
may use), unless --no-pin: an unpinned server's thread is placed anew by
the scheduler each time it wakes from idle, on a shared virtual machine
onto CPUs that serve it at different speeds, which made one server's
rounds 20-40% apart while the same two servers loaded at the same time
were not.

    bench/run_http_bench.py [--build-dir build] [--duration 3]
        [--connections 1,10,100] [--rounds 5] [--threads 2] [--no-pin]

Needs nginx (Debian: nginx-light) and wrk on the PATH or in /usr/sbin.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import socket
import subprocess
import sys
import tempfile
import time

import bench_common
from bench_common import find_program, free_port, wrk_figures, write_nginx_config

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PERCENTILES = ("50%", "75%", "90%", "99%")

NGINX_HTTP = """
    server {{
        listen 127.0.0.1:{port};
        location / {{ return 200 "hello"; }}
    }}"""


def wait_for_port(port, proc, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            sys.exit("server exited with code %d" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("server on port %d did not come up" % port)


def cpu_sets(threads, pin):
    """The taskset prefixes of the servers and of wrk: the last usable CPU
    for the servers, the `threads` before it for wrk; none unpinned."""
    cpus = sorted(os.sched_getaffinity(0))
    if not pin or len(cpus) < threads + 1:
        return [], []
    taskset = find_program("taskset", "util-linux")
    as_list = lambda ids: ",".join(str(c) for c in ids)
    return ([taskset, "-c", str(cpus[-1])],
            [taskset, "-c", as_list(cpus[-1 - threads:-1])])


def run_wrk(wrk, port, connections, threads, duration):
    load = bench_common.load_average()
    out = subprocess.run(
        wrk + ["-t%d" % min(threads, connections), "-c%d" % connections,
         "-d%ds" % duration, "--latency", "http://127.0.0.1:%d/" % port],
        check=True, capture_output=True, text=True).stdout
    result = wrk_figures(out, PERCENTILES)
    result["load"] = load
    errors = ["Non-2xx or 3xx responses: %d" % result["non2xx"]] if result["non2xx"] else []
    if result["socket_errors"]:
        errors.append("Socket errors: " + result["socket_errors"])
    if errors:
        result["errors"] = ", ".join(errors)
    return result


def medians(runs):
    """Each figure of a row: the median over its rounds."""
    return {key: statistics.median(run[key] for run in runs)
            for key in ("rps",) + PERCENTILES}


def kit_counts(proc):
    proc.send_signal(signal.SIGHUP)
    return json.loads(proc.stdout.readline())


def main():
    bench_common.use_debian_python()
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--duration", type=int, default=3)
    parser.add_argument("--connections", default="1,10,100")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--pin", action=argparse.BooleanOptionalAction, default=True)
    args = parser.parse_args()
    connections = [int(c) for c in args.connections.split(",")]

    nginx, wrk = find_program("nginx", "nginx-light"), find_program("wrk", "wrk")
    subprocess.run(["cmake", "--build", args.build_dir, "--target",
                    "corvane_http_bench_server"], check=True, stdout=subprocess.DEVNULL)
    kit_binary = os.path.join(args.build_dir, "bench", "corvane_http_bench_server")

    tmp = tempfile.mkdtemp(prefix="corvane-bench-")
    kit_port, nginx_port = free_port(), free_port()
    write_nginx_config(tmp, 1, NGINX_HTTP.format(port=nginx_port))
    server_cpu, wrk_cpus = cpu_sets(args.threads, args.pin)
    wrk = wrk_cpus + [wrk]
    kit = subprocess.Popen(server_cpu + [kit_binary, str(kit_port)], stdout=subprocess.PIPE,
                           text=True)
    ngx = subprocess.Popen(server_cpu + [nginx, "-p", tmp, "-c", os.path.join(tmp, "nginx.conf")],
                           stderr=subprocess.DEVNULL)
    try:
        assert kit.stdout.readline().strip() == "ready"
        wait_for_port(kit_port, kit)
        wait_for_port(nginx_port, ngx)
        baseline = kit_counts(kit)
        rows, counts = [], []
        for c in connections:
            kits, nginxes = [], []
            for i in range(args.rounds):
                kit_first = i % 2 == 0
                if not kit_first:
                    nginxes.append(run_wrk(wrk, nginx_port, c, args.threads, args.duration))
                kits.append(run_wrk(wrk, kit_port, c, args.threads, args.duration))
                if kit_first:
                    nginxes.append(run_wrk(wrk, nginx_port, c, args.threads, args.duration))
            time.sleep(0.5)  # let the kit server see the connections close
            counts.append((c, kit_counts(kit)))
            rows.append((c, kits, nginxes))
    finally:
        kit.send_signal(signal.SIGTERM)
        ngx.send_signal(signal.SIGQUIT)
        kit.wait(30)
        ngx.wait(30)
        shutil.rmtree(tmp, ignore_errors=True)

    print("medians of %d rounds (the kit first in the odd rounds, nginx in the even);"
          " load: the 1-minute load average as the row began; paired: the median of the"
          " rounds' ratios (req/s, p99)" % args.rounds)
    print("CPUs: the servers on %s, wrk on %s" % (server_cpu[-1], wrk_cpus[-1]) if server_cpu
          else "CPUs: not pinned")
    print("%-6s %-6s %5s %12s %9s %9s %9s %9s  %s" % (
        ("conns", "server", "load", "req/s") + PERCENTILES + ("per round: req/s, p99",)))
    for c, kits, nginxes in rows:
        k, n = medians(kits), medians(nginxes)
        for name, r, runs in (("kit", k, kits), ("nginx", n, nginxes)):
            print("%-6d %-6s %5.1f %12.0f" % (c, name, runs[0]["load"], r["rps"])
                  + "".join(" %7.3fms" % r[p] for p in PERCENTILES)
                  + "  " + " ".join("%.0f" % run["rps"] for run in runs)
                  + ", " + " ".join("%.3f" % run["99%"] for run in runs)
                  + "".join("  " + run["errors"] for run in runs if "errors" in run))
        print("%-6d %-6s %5s %12.2f" % (c, "ratio", "", k["rps"] / n["rps"])
              + "".join(" %9.2f" % (k[p] / n[p]) for p in PERCENTILES)
              + "  " + " ".join("%.2f" % (a["rps"] / b["rps"]) for a, b in zip(kits, nginxes))
              + ", " + " ".join("%.2f" % (a["99%"] / b["99%"]) for a, b in zip(kits, nginxes)))
        print("%-6d %-6s %5s %12.2f %9s %9s %9s %9.2f" % (
            c, "paired", "", statistics.median(a["rps"] / b["rps"] for a, b in zip(kits, nginxes)),
            "", "", "", statistics.median(a["99%"] / b["99%"] for a, b in zip(kits, nginxes))))
    print()
    print("kit server counts (baseline, then after each run):")
    print("  idle:", json.dumps(baseline))
    for c, state in counts:
        print("  %4d:" % c, json.dumps(state))
    # Idle again: no client, parser state or mbuf block in use.
    keys = ("active_client_count", "disconnected_client_count",
            "header_parser_states_in_use")
    stable = all(state[key] == 0 and state["mbuf_pool"]["active_blocks"] == 0
                 for _, state in counts for key in keys)

    print("stable:", "yes" if stable else "NO")
    return 0 if stable else 1


if __name__ == "__main__":
    sys.exit(main())
