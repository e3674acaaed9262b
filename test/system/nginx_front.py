"""A stock nginx (Debian nginx-light) in front of the core, the way a
production set-up proxies to it: one server per application on a free
loopback port, `proxy_pass` over HTTP/1.1 with upstream keep-alive to the
core's Unix socket, and the secure block set first with `proxy_set_header`
(nginx sends those lines in order, before Host and the client's headers,
and drops header lines whose value is empty, hence the non-empty closing
"!~"), and WebSocket handshakes passed on as the README's site does. Client headers whose names begin with "!~" are invalid to nginx
(`ignore_invalid_headers`, its default) and never reach the core."""
import os
import shutil
import signal
import subprocess
import tempfile

from polling import wait_until
from prerequisites import unavailable

NGINX = "/usr/sbin/nginx"
# A WebSocket handshake is passed on with its Upgrade header and
# "Connection: upgrade"; every other request with no Connection header.
UPGRADE_MAP = ('    map $http_upgrade $connection_upgrade {\n'
               '        default upgrade;\n        "" "";\n    }\n')


class Variable(str):
    """A header value that nginx computes per request ("$remote_addr")."""


def quoted(text):
    if isinstance(text, Variable):
        return text
    if any(c in text for c in '"\\\n$'):
        raise ValueError("value not representable in nginx configuration: %r" % text)
    return '"%s"' % text


def server_block(port, secure_headers):
    lines = ["    server {",
             "        listen 127.0.0.1:%d;" % port,
             "        location / {",
             "            proxy_pass http://corvane;",
             "            proxy_http_version 1.1;"]
    for name, value in secure_headers:
        lines.append("            proxy_set_header %s %s;" % (quoted(name), quoted(value)))
    lines += ["            proxy_set_header Host $host;",
              "            proxy_set_header Upgrade $http_upgrade;",
              "            proxy_set_header Connection $connection_upgrade;",
              "            proxy_buffering off;",
              "            proxy_request_buffering off;",
              "        }",
              "    }"]
    return "\n".join(lines)


def configuration(directory, http_body, body_limit="64m", workers=2):
    """The main configuration of an nginx that keeps its files in
    `directory`, with `http_body` inside its http block. `body_limit` is
    the http block's client_max_body_size; None leaves nginx's default
    (1m, as in Debian's nginx.conf) to the servers in `http_body`.
    `workers` is its worker_processes ("auto": one per CPU, as Debian's
    nginx.conf has it)."""
    temp = ["client_body", "proxy", "fastcgi", "uwsgi", "scgi"]
    user = "user nobody nogroup;\n" if os.geteuid() == 0 else ""
    limit = "    client_max_body_size %s;\n" % body_limit if body_limit else ""
    head = ("daemon off;\nmaster_process on;\nworker_processes %s;\n%s"
            "pid %s;\nerror_log %s warn;\nevents { worker_connections 1024; }\nhttp {\n"
            "    access_log off;\n%s"
            % (workers, user, os.path.join(directory, "nginx.pid"), os.path.join(directory, "error.log"),
               limit))
    head += "".join("    %s_temp_path %s;\n" % (t, os.path.join(directory, t)) for t in temp)
    return head + http_body + "\n}\n"


def check_configuration(http_body, body_limit="64m"):
    """`nginx -t` of that configuration: (exit status, output)."""
    directory = tempfile.mkdtemp(prefix="cvn-nginx-check.")
    try:
        config_file = os.path.join(directory, "nginx.conf")
        with open(config_file, "w") as f:
            f.write(configuration(directory, http_body, body_limit))
        result = subprocess.run([NGINX, "-t", "-p", directory, "-c", config_file],
                                capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr
    finally:
        shutil.rmtree(directory)


class NginxProcess:
    """nginx whose http block holds `http_body`, listening on the loopback
    `ports` ({name: port}); runs in a directory of its own."""

    def __init__(self, http_body, ports, body_limit="64m", workers=2):
        if not os.access(NGINX, os.X_OK):
            unavailable("nginx-light is not installed (scripts/install-deps.sh)")
        self.dir = tempfile.mkdtemp(prefix="cvn-nginx.")
        os.chmod(self.dir, 0o755)
        self.ports = ports
        self.body_limit = body_limit
        self.worker_processes = workers
        self.config_file = os.path.join(self.dir, "nginx.conf")
        with open(self.config_file, "w") as f:
            f.write(configuration(self.dir, http_body, body_limit, workers))
        self.proc = subprocess.Popen([NGINX, "-p", self.dir, "-c", self.config_file],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.dir, "stderr"), "wb"),
                                     start_new_session=True)
        if not wait_until(self.listening, 10):
            text = self.errors()
            self.stop()
            raise AssertionError("nginx did not start:\n" + text)

    def address(self, name):
        return "tcp://127.0.0.1:%d" % self.ports[name]

    def listening(self):
        if self.proc.poll() is not None:
            return False
        with open("/proc/net/tcp") as f:
            text = f.read()
        return all(":%04X 00000000:0000 0A" % port in text for port in self.ports.values())

    def workers(self):
        """The pids of the master's children."""
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                return set(int(pid) for pid in f.read().split())
        except FileNotFoundError:
            return set()

    def reload(self, http_body):
        """`nginx -s reload` with `http_body`: returns once the workers of
        the new configuration serve and the old ones have ended (nginx
        itself answers the signal at once)."""
        old = self.workers()
        with open(self.config_file, "w") as f:
            f.write(configuration(self.dir, http_body, self.body_limit,
                                  self.worker_processes))
        self.proc.send_signal(signal.SIGHUP)

        def reloaded():
            assert self.proc.poll() is None, self.errors()
            now = self.workers()
            return not now & old and len(now) >= 2
        if not wait_until(reloaded, 20):
            raise AssertionError("nginx did not reload:\n" + self.errors())

    def errors(self):
        text = ""
        for name in ("stderr", "error.log"):
            try:
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    text += f.read()
            except FileNotFoundError:
                pass
        return text

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Nginx(NginxProcess):
    """nginx serving `servers` ({name: (port, secure headers)}) and proxying
    to `upstream` ("unix:PATH" or "HOST:PORT") with `workers` worker
    processes."""

    def __init__(self, upstream, servers, workers=2):
        body = "    upstream corvane {\n        server %s;\n        keepalive 16;\n    }\n" \
            % upstream + UPGRADE_MAP
        body += "\n".join(server_block(port, secure) for port, secure in servers.values())
        super().__init__(body, {name: port for name, (port, _) in servers.items()},
                         workers=workers)
