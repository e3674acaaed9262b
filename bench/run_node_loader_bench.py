#!/usr/bin/env python3
"""CPU per request of one Node.js process under our loader against a bare
Node http server, the same hello application, by hand.

"ours" runs src/helper-scripts/node-loader.js (or --loader FILE) as the
spawner would, with a spawn work directory of its own, and gets the head the
core sends for a request of wrk's (its host line, then X-Forwarded-For and
the core's "!~Corvane-Client-Address" line); "bare" runs the application
alone with `node app.js`, listening on a Unix socket too, and gets the head
wrk sends. Both are driven by corvane_unix_http_driver: C kept-alive
connections, one request at a time on each, as the core keeps its
connections to a process. For each connection count prints the CPU
microseconds per request of the Node process (all its threads, from
/proc/PID/task/*/schedstat, over --requests requests after a warm-up of a
fifth as many) and the driver's requests per second.

    bench/run_node_loader_bench.py [--build-dir build] [--loader FILE]
        [--connections 1,8,64] [--requests 200000] [--rounds 3]
        [--node-args "--cpu-prof --cpu-prof-dir=DIR"] [--count-syscalls]

--node-args go to node before the script, in both rows (e.g. a CPU profile
of each). --count-syscalls adds the Node process's system calls per
request over the same requests (perf stat). Each row runs --rounds times,
alternating which of ours and bare goes first; prints each round's figure,
the median, and the median of the rounds' own ratios ours/bare ("paired",
two runs a few seconds apart, from which the machine's drift cancels out).
"""

import os
import shlex
import statistics
import subprocess
import tempfile
import time

import bench_common

bench_common.use_debian_python()

NODE = "/usr/bin/node"
APP = '''const http = require("http");
http.createServer((req, res) => {
  res.writeHead(200, { "Content-Type": "text/plain", "Content-Length": "6" });
  res.end("hello\\n");
}).listen(process.env.HELLO_LISTEN || "3000");
'''
BODY = "hello\n"
CORE_HEAD = (b"GET / HTTP/1.1\r\nhost: 127.0.0.1:8080\r\nX-Forwarded-For: 127.0.0.1\r\n"
             b"!~Corvane-Client-Address: 127.0.0.1\r\n\r\n")
WRK_HEAD = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"


def cpu_ns(pid):
    """Run time of all the threads of `pid` so far, in nanoseconds."""
    total = 0
    task_dir = "/proc/%d/task" % pid
    for tid in os.listdir(task_dir):
        try:
            with open(os.path.join(task_dir, tid, "schedstat")) as f:
                total += int(f.read().split()[0])
        except OSError:
            continue
    return total


def wait_for(path, process):
    deadline = time.monotonic() + 10
    while not os.path.exists(path):
        if process.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("the Node process did not listen on %s" % path)
        time.sleep(0.01)


def start_ours(work, loader, node_args):
    """Our loader in a spawn work directory of its own; (process, socket)."""
    app_dir = os.path.join(work, "app")
    spawn_dir = os.path.join(work, "spawn")
    os.makedirs(os.path.join(spawn_dir, "response"))
    with open(os.path.join(spawn_dir, "args.json"), "w") as f:
        f.write('{"socket_dir": "%s", "gupid": "bench", "app_root": "%s"}' % (work, app_dir))
    finish = os.path.join(spawn_dir, "response", "finish")
    os.mkfifo(finish)
    process = subprocess.Popen([NODE] + node_args + [loader], cwd=app_dir,
                               stdin=subprocess.PIPE,
                               env=dict(os.environ, CORVANE_SPAWN_WORK_DIR=spawn_dir))
    with open(finish, "rb") as f:
        if f.read(1) != b"1":
            raise SystemExit("our loader reported a failed start")
    return process, os.path.join(work, "node.bench")


def start_bare(work, node_args):
    path = os.path.join(work, "bare.sock")
    process = subprocess.Popen([NODE] + node_args + ["app.js"], cwd=os.path.join(work, "app"),
                               stdin=subprocess.PIPE, env=dict(os.environ, HELLO_LISTEN=path))
    wait_for(path, process)
    return process, path


def drive(driver, path, connections, requests, head_file):
    out = subprocess.run([driver, path, str(connections), str(requests), head_file, BODY],
                         check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]), float(out[1])


def measure(driver, start, head, connections, requests, work, count_syscalls):
    """CPU µs per request of a freshly started process, req/s, and the
    system calls per request (None unless counted)."""
    head_file = os.path.join(work, "head")
    with open(head_file, "wb") as f:
        f.write(head)
    process, path = start()
    try:
        drive(driver, path, connections, requests // 5, head_file)
        perf_out = os.path.join(work, "perf.csv")
        perf = bench_common.start_syscall_count([process.pid], perf_out) if count_syscalls else None
        time.sleep(0.2 if perf else 0)  # perf attaches
        before = cpu_ns(process.pid)
        answered, seconds = drive(driver, path, connections, requests, head_file)
        used = cpu_ns(process.pid) - before
        syscalls = (bench_common.finish_syscall_count(perf, perf_out)["sys_enter"] / answered
                    if perf else None)
    finally:
        process.stdin.close()
        process.terminate()
        process.wait()
    return used / 1000.0 / answered, answered / seconds, syscalls


def main():
    parser = bench_common.argument_parser(__doc__)
    parser.add_argument("--loader", default=os.path.join(bench_common.ROOT, "src",
                                                         "helper-scripts", "node-loader.js"))
    parser.add_argument("--connections", default="1,8,64")
    parser.add_argument("--requests", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--node-args", default="")
    parser.add_argument("--count-syscalls", action="store_true",
                        help="the Node process's system calls per request too (perf stat)")
    args = bench_common.parse_args(parser)
    subprocess.run(["ninja", "-C", args.build_dir, "corvane_unix_http_driver"], check=True,
                   stdout=subprocess.DEVNULL)
    driver = os.path.join(args.build_dir, "bench", "corvane_unix_http_driver")
    loader = os.path.abspath(args.loader)
    node_args = shlex.split(args.node_args)
    print("loader %s, %d requests per round, load %.1f"
          % (loader, args.requests, bench_common.load_average()))
    for connections in [int(c) for c in args.connections.split(",")]:
        rows = {"ours": [], "bare": []}
        for round in range(args.rounds):
            order = ["ours", "bare"] if round % 2 == 0 else ["bare", "ours"]
            for name in order:
                work = tempfile.mkdtemp(prefix="corvane-node-bench.")
                os.makedirs(os.path.join(work, "app"))
                with open(os.path.join(work, "app", "app.js"), "w") as f:
                    f.write(APP)
                if name == "ours":
                    row = measure(driver, lambda: start_ours(work, loader, node_args),
                                  CORE_HEAD, connections, args.requests, work,
                                  args.count_syscalls)
                else:
                    row = measure(driver, lambda: start_bare(work, node_args),
                                  WRK_HEAD, connections, args.requests, work,
                                  args.count_syscalls)
                subprocess.run(["rm", "-rf", work])
                rows[name].append(row)
        for name, figures in rows.items():
            cpu = [f[0] for f in figures]
            rps = [f[1] for f in figures]
            syscalls = ("  %.2f system calls/request" % statistics.median(f[2] for f in figures)
                        if args.count_syscalls else "")
            print("%3d connections  %-4s  %6.2f µs/request (%s)  %8.0f req/s%s"
                  % (connections, name, statistics.median(cpu),
                     " ".join("%.2f" % c for c in cpu), statistics.median(rps), syscalls))
        print("%3d connections  CPU per request ours/bare, paired: %.2f"
              % (connections, statistics.median(o[0] / b[0] for o, b in zip(rows["ours"],
                                                                         rows["bare"]))))


if __name__ == "__main__":
    main()
