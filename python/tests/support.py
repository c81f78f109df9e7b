"""Helpers for the tests: views of the process's own threads and sockets, to
show that nothing is left open, and a bounded wait."""

import os
import time


def os_threads():
    """Ids of the OS threads of this process."""
    return frozenset(os.listdir("/proc/self/task"))


def threads_since(before):
    """OS threads started since before (a result of os_threads) and still running.
    Compared by id, so a thread of an earlier test ending meanwhile does not count."""
    return os_threads() - before


def open_sockets():
    """Socket descriptors this process holds, by their /proc/self/fd names."""
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # the listing's own descriptor, gone already
        if target.startswith("socket:"):
            found.add(target)
    return found


def wait_until(cond, timeout=3.0):
    """Polls cond until it holds or timeout passes; its last value."""
    end = time.monotonic() + timeout
    while True:
        value = cond()
        if value or time.monotonic() >= end:
            return value
        time.sleep(0.005)
