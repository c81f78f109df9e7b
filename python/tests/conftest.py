"""Shared fixtures: a simulator per test and views of the process's own
threads and sockets, to show that nothing is left open."""

import os
import pathlib

import pytest

import korvat

BUILD_PACKAGE = pathlib.Path(korvat.__file__).resolve().parent


def pytest_report_header(config):
    return f"korvat {korvat.__version__} from {BUILD_PACKAGE}"


def os_threads():
    """Number of OS threads of this process."""
    return len(os.listdir("/proc/self/task"))


def open_sockets():
    """Socket descriptors this process holds, as their /proc/self/fd names."""
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # the descriptor of the listing itself
        if target.startswith("socket:"):
            found.add(target)
    return found


@pytest.fixture
def sim():
    """A simulated board on loopback, paced by acknowledgements so that counts
    are exact on a busy machine."""
    with korvat.Simulator(pacing="ack") as s:
        yield s
