#!/usr/bin/python3
"""Plots the alignment error against time from korvat_bench_alignment --csv.

Usage: bench/alignment_plot.py ALIGN.csv OUT.png   (Debian's python3 with matplotlib)
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    series = {}
    with open(sys.argv[1], newline="") as f:
        for row in csv.DictReader(f):
            series.setdefault(row["board"], ([], []))
            series[row["board"]][0].append(float(row["seconds"]))
            series[row["board"]][1].append(float(row["error_us"]))
    fig, ax = plt.subplots(figsize=(8, 4))
    for board, (t, e) in sorted(series.items()):
        ax.plot(t, e, marker="o", markersize=3, label="board " + board)
    ax.set_xlabel("seconds since the start")
    ax.set_ylabel("pulse edge - true time [us]")
    ax.set_title("Each board's pulse edge from its clock model against the pulse's host time")
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=100)


if __name__ == "__main__":
    main()
