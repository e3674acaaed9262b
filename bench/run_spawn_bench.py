#!/usr/bin/env python3
"""Measures smart spawning against direct spawning, by hand.

A Rack application whose config.ru sleeps half a second while it loads
(a stand-in for a real application's start-up) is spawned COUNT times
through the spawner factory, as the invoking user, from a staged
installation: first with spawn method "direct" (every process loads
config.ru), then with "smart" (the preloader loads it once, then forks).
Each process is stopped before the next spawn. Prints the mean spawn time
of each method and the ratio smart/direct; the smart mean includes the
preloader's start in its first spawn.

    bench/run_spawn_bench.py [--build-dir build] [--count 10]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CONFIG_RU = """sleep 0.5
run lambda { |env| [200, { 'Content-Type' => 'text/plain', 'Content-Length' => '5' }, ['hello']] }
"""


def spawn_times(build, location, instance, app_root, method, count):
    output = subprocess.run(
        [os.path.join(build, "bench", "corvane_spawn_times"), location, instance, app_root,
         method, str(count)],
        check=True, capture_output=True, text=True).stdout
    return [int(line) / 1000.0 for line in output.split()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--count", type=int, default=10)
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    subprocess.run(["ninja", "-C", args.build_dir, "corvane_spawn_times", "CorvaneAgent"],
                   check=True, stdout=subprocess.DEVNULL)

    work = tempfile.mkdtemp(prefix="corvane-spawn-bench.")
    os.chmod(work, 0o755)
    try:
        location = subprocess.run(
            [os.path.join(ROOT, "scripts", "stage-install.sh"), "--build-dir",
             args.build_dir, os.path.join(work, "install")],
            check=True, capture_output=True, text=True).stdout.strip()
        instance = os.path.join(work, "instance")
        os.makedirs(os.path.join(instance, "apps.s"))
        os.chmod(os.path.join(instance, "apps.s"), 0o1733)
        app_root = os.path.join(work, "app")
        os.makedirs(app_root)
        with open(os.path.join(app_root, "config.ru"), "w") as f:
            f.write(CONFIG_RU)

        means = {}
        for method in ("direct", "smart"):
            times = spawn_times(args.build_dir, location, instance, app_root, method,
                                args.count)
            means[method] = statistics.mean(times)
            print("%-6s %d spawns: mean %.1f ms (min %.1f, max %.1f)"
                  % (method, len(times), means[method], min(times), max(times)))
        print("ratio smart/direct: %.3f" % (means["smart"] / means["direct"]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
