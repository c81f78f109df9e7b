"""Fixtures: a simulated board per test and a board connected to it."""

import pathlib

import pytest

import korvat

PACKAGE = pathlib.Path(korvat.__file__).resolve().parent


def pytest_report_header(config):
    return f"korvat {korvat.__version__} from {PACKAGE}"


@pytest.fixture
def sim():
    """A simulated board paced by acknowledgements (exact counts on a busy
    machine) that records every frame it makes."""
    with korvat.Simulator(pacing="ack", record=True, di_period=0) as s:
        yield s


@pytest.fixture
def board(sim):
    with korvat.Board(sim.address, port=sim.port) as b:
        yield b
