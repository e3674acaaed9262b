"""Running the temp-dir-toucher in the background for the system tests:
start it, follow its log file, signal it and make sure it is gone."""
import os
import signal
import subprocess
import time


def wait_until(condition, timeout=10, interval=0.05):
    """Polls `condition` until it returns a true value, which is returned;
    fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("condition not met within %s seconds" % timeout)
        time.sleep(interval)


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Toucher:
    """One temp-dir-toucher started with --verbose and a log file, so that
    its progress can be followed in the file."""

    def __init__(self, binary, directory, log_file, *args, **popen_args):
        self.log_file = log_file
        argv = [binary, "temp-dir-toucher", directory, "--verbose",
                "--log-file", log_file, *args]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, **popen_args)

    @property
    def pid(self):
        return self.proc.pid

    def log(self):
        return read_text(self.log_file)

    def wait_for_passes(self, count, timeout=10):
        """Waits until `count` touch runs have begun."""
        wait_until(lambda: self.log().count("Touching directory\n") >= count, timeout)

    def wait_until_sleeping(self):
        """Waits until the first touch run has ended and the sleep began."""
        self.wait_for_passes(1)
        wait_until(lambda: is_in_select(self.pid))

    def signal(self, signo):
        self.proc.send_signal(signo)

    def wait(self, timeout=10):
        return self.proc.wait(timeout)

    def is_running(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


# select() and pselect6() on x86_64, for kernels that hide the wait channel.
SELECT_SYSCALLS = {"23", "270"}


def is_in_select(pid):
    """Whether the process waits in select(), as the toucher does only while
    it sleeps."""
    with open("/proc/%d/wchan" % pid) as f:
        if f.read() == "do_select":
            return True
    with open("/proc/%d/syscall" % pid) as f:
        return f.read().split(" ", 1)[0] in SELECT_SYSCALLS


def uid_line(pid):
    """The real, effective, saved and file-system uids of the process."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Uid:"):
                return [int(x) for x in line.split()[1:]]
    raise AssertionError("no Uid line")


def terminate(toucher):
    toucher.signal(signal.SIGTERM)
    return toucher.wait()
