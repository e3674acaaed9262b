"""Running agents the way their starter does: with a feedback channel on
descriptor 3, framed messages, and their output collected."""
import os
import socket
import struct
import subprocess


def clean_env(**extra):
    """This process's environment without the CORVANE_ variables, with
    `extra` added."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env.update(extra)
    return env


def options_error(*messages):
    """An argument table row: status 1 and the agent's options error line."""
    return (1, "*** Error in options: " + "; ".join(messages) + "\n", None)


def scalar_message(body):
    """A scalar message: a 32-bit big-endian length, then the bytes."""
    if isinstance(body, str):
        body = body.encode()
    return struct.pack(">I", len(body)) + body


def run_with_feedback_fd(argv, feed=None, env=None, timeout=30):
    """Runs argv with one end of a socket pair as descriptor 3. `feed` is
    written to the other end, which is then closed (None: closed at once).
    Returns the CompletedProcess with stdout and stderr as text."""
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        def attach_fd3():
            # Python's own descriptors are close-on-exec; only this one is
            # inherited.
            os.dup2(theirs.fileno(), 3)

        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, preexec_fn=attach_fd3,
                                close_fds=False)
        theirs.close()
        try:
            if feed is not None:
                ours.sendall(feed)
            ours.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            # The agent may refuse its arguments and exit before reading.
            pass
        stdout, stderr = proc.communicate(timeout=timeout)
        return subprocess.CompletedProcess(argv, proc.returncode, stdout.decode(errors="replace"),
                                           stderr.decode(errors="replace"))
    finally:
        ours.close()
