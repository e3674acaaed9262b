"""What the benchmarks share: the command line's --build-dir, building the
programs they run, a temporary work directory holding a staged
installation, instance directories for application sockets, finding the
peers' programs, free ports, and reading wrk's figures."""

import argparse
import contextlib
import os
import re
import shutil
import socket
import subprocess
import sys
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
