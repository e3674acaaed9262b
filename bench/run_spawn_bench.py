#!/usr/bin/env python3
"""Measures smart spawning against direct spawning, by hand.

A Rack application whose config.ru sleeps half a second while it loads
(a stand-in for a real application's start-up) is spawned COUNT times
through the spawner factory, as the invoking user, from a staged
installation: first with spawn method "direct" (every process loads
config.ru), then with "smart" (the preloader loads it once, then forks).
Each process is stopped before the next spawn. Prints the median direct
spawn; for smart spawning the first spawn (which starts the preloader)
and the median of the later ones (forks of the running preloader)
separately, each with how many times faster than the direct median it is,
and the 1-minute load average as each series began.

    bench/run_spawn_bench.py [--build-dir build] [--count 10]
"""

import os
import statistics
import subprocess

import bench_common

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
    bench_common.use_debian_python()
    parser = bench_common.argument_parser(__doc__)
    parser.add_argument("--count", type=int, default=10)
    args = bench_common.parse_args(parser)
    bench_common.build(args.build_dir, "corvane_spawn_times")

    with bench_common.staged_work_dir(args.build_dir, "corvane-spawn-bench.") as (work, location):
        instance = bench_common.make_instance_dir(os.path.join(work, "instance"))
        app_root = os.path.join(work, "app")
        os.makedirs(app_root)
        with open(os.path.join(app_root, "config.ru"), "w") as f:
            f.write(CONFIG_RU)

        direct_load = bench_common.load_average()
        direct = spawn_times(args.build_dir, location, instance, app_root, "direct",
                             args.count)
        smart_load = bench_common.load_average()
        smart = spawn_times(args.build_dir, location, instance, app_root, "smart",
                            max(args.count, 2))
        direct_median = statistics.median(direct)
        steady = smart[1:]
        print("direct %d spawns (load %.1f): median %.1f ms (min %.1f, max %.1f)"
              % (len(direct), direct_load, direct_median, min(direct), max(direct)))
        print("smart first spawn (load %.1f; starts the preloader): %.1f ms, %.1fx faster"
              " than direct" % (smart_load, smart[0], direct_median / smart[0]))
        print("smart %d later spawns (load %.1f): median %.1f ms (min %.1f, max %.1f), %.1fx"
              " faster than direct"
              % (len(steady), smart_load, statistics.median(steady), min(steady), max(steady),
                 direct_median / statistics.median(steady)))


if __name__ == "__main__":
    main()
