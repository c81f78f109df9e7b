#!/usr/bin/python3
"""Frames per second through Board.stream() against a plain C++ consumer of
the acquisition library, in the same run, from the simulator paced by
acknowledgements (as fast as the host takes frames).

    PYTHONPATH=build/release/python /usr/bin/python3 python/bench/stream_rate.py

Each repetition runs the C++ loop and the Python loop for the same time on
the same board; the figure is the median of each and their ratio.
"""

import argparse
import statistics
import sys
import time

import korvat
from korvat import _korvat


def python_stream(board, seconds, channels):
    """Frames/s through stream(), and the consumer thread's CPU seconds per
    frame (what bounds it when the board is faster)."""
    frames = 0
    t0, c0 = time.perf_counter(), time.thread_time()
    with board.stream(channels=channels, window=64) as s:
        for block in s:
            frames += len(channels) - block.lost
            if time.perf_counter() - t0 >= seconds:
                break
    elapsed, cpu = time.perf_counter() - t0, time.thread_time() - c0
    return frames / elapsed, cpu / max(frames, 1)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=2.0, help="per run (default 2)")
    ap.add_argument("--repeat", type=int, default=5, help="runs of each (default 5)")
    ap.add_argument("--window", type=int, default=256,
                    help="simulator's unacknowledged frames at most (default 256)")
    args = ap.parse_args(argv)

    channels = list(korvat.CHANNELS)
    cpp, py, cpu = [], [], []
    with korvat.Simulator(pacing="ack", window=args.window) as sim:
        with korvat.Board(sim.address, port=sim.port, rate=3) as board:
            python_stream(board, 0.3, channels)  # warm-up
            for _ in range(args.repeat):
                cpp.append(_korvat._drain(board._raw, args.seconds)["frames_per_second"])
                rate, per_frame = python_stream(board, args.seconds, channels)
                py.append(rate)
                cpu.append(per_frame)
            lost = board.stats().overflow
    c, p = statistics.median(cpp), statistics.median(py)
    print(f"korvat {korvat.__version__}, {args.repeat} x {args.seconds:g} s each, "
          f"32 channels, simulator window {args.window}")
    print(f"C++ Session::Next loop : {c:12,.0f} frames/s  (runs: "
          + ", ".join(f"{x:,.0f}" for x in cpp) + ")")
    print(f"Python Board.stream()  : {p:12,.0f} frames/s  (runs: "
          + ", ".join(f"{x:,.0f}" for x in py) + ")")
    print(f"ratio stream()/C++     : {p / c:12.3f}")
    per = statistics.median(cpu)
    print(f"stream() consumer CPU  : {per * 1e6:12.2f} us per frame "
          f"(one core would take {1 / per:,.0f} frames/s)")
    if lost:
        print(f"frames dropped for a slow consumer in the last run: {lost}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
