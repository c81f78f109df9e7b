#!/usr/bin/python3
"""Records two seconds from the simulated board and plots four channels.

    PYTHONPATH=build/ci/python /usr/bin/python3 python/examples/record_and_plot.py out.png
"""

import sys

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt

import korvat

CHANNELS = [1, 5, 6, 8]  # a sine, the square, the ramp, the noise


def main(path="record.png", seconds=2.0):
    with korvat.Simulator() as sim:
        with korvat.Board(sim.address, port=sim.port) as board:
            board.set_range(1)  # ±10 V
            board.set_rate(0)  # 1 kS/s per channel
            rec = board.read(seconds=seconds, channels=CHANNELS)
        signals = {ch: sim.signal(ch) for ch in CHANNELS}

    fig, axes = plt.subplots(len(CHANNELS), 1, sharex=True, figsize=(8, 6))
    for ax, ch, volts in zip(axes, rec.channels, rec.volts):
        s = signals[ch]
        label = f"ch {ch}: {s['wave']}" + (f" {s['frequency']:g} Hz" if s["frequency"] else "")
        ax.plot(rec.times, volts, lw=0.8)
        ax.set_ylabel("V")
        ax.set_ylim(*korvat.RANGES[rec.range])
        ax.set_title(label, loc="left", fontsize=9)
        ax.grid(alpha=0.3)
    axes[-1].set_xlabel("time (s)")
    lost = int(rec.lost.sum())
    fig.suptitle(f"{seconds:g} s from the simulated board at {rec.rate:g} S/s, {lost} frames lost")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    print(f"{path}: {rec.volts.shape[1]} samples x {len(rec.channels)} channels, {lost} lost")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:2]))
