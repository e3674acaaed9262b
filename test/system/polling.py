"""Waiting for a condition by polling it, for the system tests and the
benchmarks alike (no pytest here: the benchmarks import it)."""
import time


def wait_until(predicate, timeout, interval=0.02):
    """True as soon as `predicate()` is; its last value once `timeout`
    seconds have passed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()
