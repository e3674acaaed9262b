#!/usr/bin/env python3
"""Measures the server kit's HTTP server against a stock nginx, by hand.

Both serve a keep-alive "hello" on loopback with one worker thread each;
wrk loads them one after the other at a few concurrencies, the kit first at
the first concurrency, nginx first at the next, and so on, so that neither
always has the cooler machine. Prints requests per second and latency
percentiles for both with the 1-minute load average as each row began, the
ratio of the kit to nginx, then the kit server's memory and request counts
after each run (they must not grow: nothing leaks).

    bench/run_http_bench.py [--build-dir build] [--duration 5]
        [--connections 1,10,100] [--threads 2]

Needs nginx (Debian: nginx-light) and wrk on the PATH or in /usr/sbin.
"""

import argparse
import json
import os
import shutil
import signal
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


def run_wrk(wrk, port, connections, threads, duration):
    load = bench_common.load_average()
    out = subprocess.run(
        [wrk, "-t%d" % min(threads, connections), "-c%d" % connections,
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


def kit_counts(proc):
    proc.send_signal(signal.SIGHUP)
    return json.loads(proc.stdout.readline())


def main():
    bench_common.use_debian_python()
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--connections", default="1,10,100")
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    connections = [int(c) for c in args.connections.split(",")]

    nginx, wrk = find_program("nginx", "nginx-light"), find_program("wrk", "wrk")
    subprocess.run(["cmake", "--build", args.build_dir, "--target",
                    "corvane_http_bench_server"], check=True, stdout=subprocess.DEVNULL)
    kit_binary = os.path.join(args.build_dir, "bench", "corvane_http_bench_server")

    tmp = tempfile.mkdtemp(prefix="corvane-bench-")
    kit_port, nginx_port = free_port(), free_port()
    write_nginx_config(tmp, 1, NGINX_HTTP.format(port=nginx_port))
    kit = subprocess.Popen([kit_binary, str(kit_port)], stdout=subprocess.PIPE, text=True)
    ngx = subprocess.Popen([nginx, "-p", tmp, "-c", os.path.join(tmp, "nginx.conf")],
                           stderr=subprocess.DEVNULL)
    try:
        assert kit.stdout.readline().strip() == "ready"
        wait_for_port(kit_port, kit)
        wait_for_port(nginx_port, ngx)
        baseline = kit_counts(kit)
        rows, counts = [], []
        for i, c in enumerate(connections):
            kit_first = i % 2 == 0
            if not kit_first:
                n = run_wrk(wrk, nginx_port, c, args.threads, args.duration)
            k = run_wrk(wrk, kit_port, c, args.threads, args.duration)
            time.sleep(0.5)  # let the kit server see the connections close
            counts.append((c, kit_counts(kit)))
            if kit_first:
                n = run_wrk(wrk, nginx_port, c, args.threads, args.duration)
            rows.append((c, k, n, "kit" if kit_first else "nginx"))
    finally:
        kit.send_signal(signal.SIGTERM)
        ngx.send_signal(signal.SIGQUIT)
        kit.wait(30)
        ngx.wait(30)
        shutil.rmtree(tmp, ignore_errors=True)

    print("load: the 1-minute load average as the row began; first: which server ran first")
    print("%-6s %-6s %-6s %5s %12s %9s %9s %9s %9s" % (
        ("conns", "first", "server", "load", "req/s") + PERCENTILES))
    for c, k, n, first in rows:
        for name, r in (("kit", k), ("nginx", n)):
            print("%-6d %-6s %-6s %5.1f %12.0f" % (c, first, name, r["load"], r["rps"])
                  + "".join(" %7.3fms" % r[p] for p in PERCENTILES)
                  + ("  " + r["errors"] if "errors" in r else ""))
        print("%-6d %-6s %-6s %5s %12.2f" % (c, first, "ratio", "", k["rps"] / n["rps"])
              + "".join(" %9.2f" % (k[p] / n[p]) for p in PERCENTILES))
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
