"""Local HTTPS stand-ins for the maker's two outside services, for tests
only: the security-check service (client certificate required, answers
signed with a key pair of the test's own) and the anonymous telemetry
service. Both listen on 127.0.0.1 on a free port.

Keys and certificates are made at test time with the openssl command
(make_pki); nothing of them is committed. Each stand-in records every
request (path, headers, body, arrival time, client certificate subject)
as one JSON line in "<dir>/<kind>-requests.jsonl" and answers from the
per-test script "<dir>/<kind>-script.json", read at each request: a list
of answers, used in order, the last one repeating.

Security-check answers:
  {"signed": {...data...}}  data signed over its Base64 text; a "nonce" of
                            "$nonce" is replaced by the request's nonce
  {"signed": ..., "tamper": true}        data changed after signing
  {"signed": ..., "sign_decoded": true}  signature over the decoded bytes
  {"status": 403, "body": "..."}         any status and raw body
  {"silent": seconds}                    no answer for that long
The default is {"signed": {"update": 0, "nonce": "$nonce"}}.

Telemetry answers: {"status": 200, "body": <JSON value or text>} or
{"silent": seconds}; the default is {"status": 200, "body":
{"data_processed": true}}.

Command line (used by the C++ end-to-end tests):
  outside_standins.py pki DIR
  outside_standins.py check DIR [--other-ca]
  outside_standins.py telemetry DIR
A server prints "PORT <n>" on a line of its own once it listens, and runs
until SIGTERM or the end of its standard input.
"""
import base64
import http.server
import json
import os
import signal
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time

CHECK_PATH = "/v1/check.json"
TELEMETRY_PATH = "/v1/collect.json"


def _openssl(*args, input=None):
    return subprocess.run(["openssl"] + list(args), check=True, input=input,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout


def _make_ca(dir, name):
    key, cert = os.path.join(dir, name + ".key"), os.path.join(dir, name + ".pem")
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=Corvane test " + name, "-keyout", key, "-out", cert)
    return key, cert


def _make_cert(dir, name, ca, subject, extensions):
    key, csr, cert = (os.path.join(dir, name + suffix) for suffix in (".key", ".csr", ".pem"))
    ext = os.path.join(dir, name + ".ext")
    with open(ext, "w") as f:
        f.write(extensions)
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", subject,
             "-keyout", key, "-out", csr)
    _openssl("x509", "-req", "-in", csr, "-CA", ca[1], "-CAkey", ca[0], "-CAcreateserial",
             "-days", "2", "-extfile", ext, "-out", cert)
    return key, cert


def make_pki(dir):
    """Makes in `dir`: the server CA "ca.pem" with a server certificate for
    127.0.0.1 and localhost, a second CA "other-ca.pem" with one for the
    same names, the client CA "client-ca.pem", and in "<dir>/resources" the
    installation files: "update_check_client_cert.pem" (a client
    certificate and its key) and "update_check_server_pubkey.pem" (the
    public half of "signing-key.pem")."""
    server_ext = ("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                  "extendedKeyUsage=serverAuth\n")
    ca = _make_ca(dir, "ca")
    _make_cert(dir, "server", ca, "/CN=127.0.0.1", server_ext)
    other_ca = _make_ca(dir, "other-ca")
    _make_cert(dir, "other-server", other_ca, "/CN=127.0.0.1", server_ext)
    client_ca = _make_ca(dir, "client-ca")
    client_key, client_cert = _make_cert(dir, "client", client_ca, "/CN=Corvane installation",
                                         "extendedKeyUsage=clientAuth\n")
    # A client certificate from a CA that the service does not trust.
    _make_cert(dir, "stranger", other_ca, "/CN=Stranger", "extendedKeyUsage=clientAuth\n")

    resources = os.path.join(dir, "resources")
    os.makedirs(resources, exist_ok=True)
    with open(os.path.join(resources, "update_check_client_cert.pem"), "w") as out:
        for part in (client_cert, client_key):
            with open(part) as f:
                out.write(f.read())
    signing_key = os.path.join(dir, "signing-key.pem")
    _openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
             "-out", signing_key)
    _openssl("pkey", "-in", signing_key, "-pubout",
             "-out", os.path.join(resources, "update_check_server_pubkey.pem"))


def _sign(dir, text):
    signature = _openssl("dgst", "-sha256", "-sign", os.path.join(dir, "signing-key.pem"),
                         input=text.encode())
    return base64.b64encode(signature).decode()


def _b64(text):
    return base64.b64encode(text.encode()).decode()


def _load_script(dir, kind, index):
    path = os.path.join(dir, kind + "-script.json")
    try:
        with open(path) as f:
            script = json.load(f)
    except FileNotFoundError:
        return None
    if not script:
        return None
    return script[min(index, len(script) - 1)]


def _check_answer(dir, answer, request_body):
    """(status, body) of a scripted security-check answer."""
    if answer is None:
        answer = {"signed": {"update": 0, "nonce": "$nonce"}}
    if "signed" not in answer:
        return answer.get("status", 200), answer.get("body", "")
    data = dict(answer["signed"])
    if data.get("nonce") == "$nonce":
        try:
            data["nonce"] = json.loads(request_body)["nonce"]
        except (ValueError, KeyError):
            data["nonce"] = ""
    data_text = json.dumps(data)
    encoded = _b64(data_text)
    signature = _sign(dir, data_text if answer.get("sign_decoded") else encoded)
    if answer.get("tamper"):
        data["update"] = 0 if data.get("update") else 1
        encoded = _b64(json.dumps(data))
    return answer.get("status", 200), json.dumps({"data": encoded, "signature": signature})


def _telemetry_answer(answer):
    if answer is None:
        answer = {"status": 200, "body": {"data_processed": True}}
    body = answer.get("body", "")
    if not isinstance(body, str):
        body = json.dumps(body)
    return answer.get("status", 200), body


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_POST(self):
        server = self.server
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode(errors="replace")
        peer = self.connection.getpeercert()
        subject = None
        if peer:
            subject = dict(item[0] for item in peer.get("subject", ()))
        with server.lock:
            index = server.request_count
            server.request_count += 1
            with open(os.path.join(server.dir, server.kind + "-requests.jsonl"), "a") as f:
                f.write(json.dumps({"path": self.path, "headers": dict(self.headers.items()),
                                    "body": body, "time": time.time(),
                                    "client_subject": subject}) + "\n")
        answer = _load_script(server.dir, server.kind, index)
        if answer is not None and "silent" in answer:
            time.sleep(answer["silent"])
            self.close_connection = True
            return
        if server.kind == "check":
            status, text = _check_answer(server.dir, answer, body)
        else:
            status, text = _telemetry_answer(answer)
        payload = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


class StandIn(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """One stand-in ("check" or "telemetry") over the PKI in `dir`."""
    daemon_threads = True

    def __init__(self, kind, dir, other_ca=False):
        self.kind, self.dir = kind, dir
        self.lock = threading.Lock()
        self.request_count = 0
        super().__init__(("127.0.0.1", 0), _Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        name = "other-server" if other_ca else "server"
        context.load_cert_chain(os.path.join(dir, name + ".pem"), os.path.join(dir, name + ".key"))
        if kind == "check":
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(os.path.join(dir, "client-ca.pem"))
        self.socket = context.wrap_socket(self.socket, server_side=True,
                                          do_handshake_on_connect=False)

    def handle_error(self, request, client_address):
        # A refused handshake (say, no client certificate) is expected.
        pass

    @property
    def port(self):
        return self.server_address[1]

    @property
    def url(self):
        return "https://127.0.0.1:%d%s" % (
            self.port, CHECK_PATH if self.kind == "check" else TELEMETRY_PATH)

    def requests(self):
        path = os.path.join(self.dir, self.kind + "-requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f]

    def set_script(self, answers):
        fd, tmp = tempfile.mkstemp(dir=self.dir)
        with os.fdopen(fd, "w") as f:
            json.dump(answers, f)
        os.rename(tmp, os.path.join(self.dir, self.kind + "-script.json"))


def _serve(kind, dir, other_ca):
    server = StandIn(kind, dir, other_ca)
    signal.signal(signal.SIGTERM, lambda *args: os._exit(0))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.port, flush=True)
    sys.stdin.read()
    os._exit(0)


def main(argv):
    if len(argv) >= 3 and argv[1] == "pki":
        make_pki(argv[2])
    elif len(argv) >= 3 and argv[1] in ("check", "telemetry"):
        _serve(argv[1], argv[2], "--other-ca" in argv[3:])
    else:
        sys.stderr.write(__doc__)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
