"""The set-up that the spawning benchmarks (run_spawn_bench.py,
run_loader_bench.py) share: the command line's --build-dir, building the
programs they run, a temporary work directory holding a staged
installation, and instance directories for application sockets."""

import argparse
import contextlib
import os
import shutil
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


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
