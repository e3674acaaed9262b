#!/usr/bin/python3 -I
"""A fake preloader for the smart spawner's tests (never shipped).

Started like a real one (through the spawn-env-setupper, with
CORVANE_SPAWN_WORK_DIR), it completes the start handshake with a command
socket of protocol "preloader" in the spawn's socket_dir, then answers each
fork command from the table in the JSON file that FAKE_PRELOADER_TABLE
names, read afresh for every connection:

  "start": "refuse"        close the listening socket after the handshake,
                           leaving its file (connections are refused)
  "ignore_stdin": true     do not exit at standard input's end of file
  "socket_dir": DIR        put the command socket in DIR, not socket_dir
  "record": PATH           write each request line (as received) to PATH
  "reply": {"raw": TEXT}   send TEXT as the reply, byte for byte
           {"close": true} read the request, then close without a reply
           {"hang": SECONDS}
                           read the request, wait, then close
           {"fork": "no_fifo"}
                           fork a child that never opens its FIFOs (it
                           sleeps until killed) and report its pid
           {"pid": "self"} report the preloader's own pid

It reaps its children and removes its socket when it exits.
"""
import json
import os
import select
import signal
import socket
import sys
import time

WORK_DIR = os.environ["CORVANE_SPAWN_WORK_DIR"]
TABLE_PATH = os.environ["FAKE_PRELOADER_TABLE"]


def table():
    with open(TABLE_PATH) as f:
        return json.load(f)


def reap(*_):
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def start_handshake(args):
    path = os.path.join(table().get("socket_dir", args["socket_dir"]), "fake-preloader.%s" % args["gupid"])
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    os.chmod(path, 0o600)
    listener.listen(16)
    properties = {"sockets": [{"address": "unix:" + path, "protocol": "preloader",
                               "concurrency": 1, "accept_http_requests": False}]}
    with open(os.path.join(WORK_DIR, "response", "properties.json"), "w") as f:
        json.dump(properties, f)
    with open(os.path.join(WORK_DIR, "response", "finish"), "w") as f:
        f.write("1")
    return listener, path


def read_line(conn):
    data = b""
    while not data.endswith(b"\n"):
        piece = conn.recv(65536)
        if not piece:
            break
        data += piece
    return data


def fork_sleeper(listener):
    pid = os.fork()
    if pid == 0:
        listener.close()
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        time.sleep(60)
        os._exit(0)
    return pid


def answer(conn, listener):
    config = table()
    line = read_line(conn)
    if "record" in config:
        with open(config["record"], "wb") as f:
            f.write(line)
    reply = config.get("reply", {})
    if reply.get("close"):
        return
    if "hang" in reply:
        time.sleep(reply["hang"])
        return
    if "raw" in reply:
        data = reply["raw"].encode()
    elif reply.get("fork") == "no_fifo":
        data = json.dumps({"result": "ok", "pid": fork_sleeper(listener)}).encode() + b"\n"
    else:
        data = json.dumps({"result": "ok", "pid": os.getpid()}).encode() + b"\n"
    conn.sendall(data)


def main():
    signal.signal(signal.SIGCHLD, reap)
    with open(os.path.join(WORK_DIR, "args.json")) as f:
        args = json.load(f)
    listener, path = start_handshake(args)
    watched = [sys.stdin]
    if table().get("start") == "refuse":
        listener.close()
    else:
        watched.append(listener)
    try:
        while True:
            readable, _, _ = select.select(watched, [], [], 1 if not watched else None)
            if sys.stdin in readable and not os.read(0, 4096):
                if table().get("ignore_stdin"):
                    watched.remove(sys.stdin)
                else:
                    return 0
            if listener in readable:
                conn, _ = listener.accept()
                try:
                    answer(conn, listener)
                except OSError:
                    pass
                finally:
                    conn.close()
            if not watched:
                time.sleep(1)
    finally:
        try:
            os.unlink(path)
        except OSError:
            pass


if __name__ == "__main__":
    sys.exit(main())
