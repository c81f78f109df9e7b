#!/usr/bin/python3
"""Blocks per second through korvat.subscribe() from a stream that already
holds a run (how fast Python drains what a publisher stored), and the CPU
time of this process per block.

    nats-server -a 127.0.0.1 -p 4333 -js -sd /tmp/bench-nats &
    build/ci/tool/korvat acquire -q -R 3 -n 2000 -o /tmp/bench.csv \\
        --publish nats://127.0.0.1:4333 --subject korvat.bench
    PYTHONPATH=build/ci/python /usr/bin/python3 python/bench/subscribe_rate.py \\
        nats://127.0.0.1:4333 korvat.bench

Every run reads the whole stream from its start; the figure is the median.
"""

import argparse
import statistics
import time

import korvat


def drain(url, subject):
    """Blocks/s, MB/s of volts and CPU seconds per block of one pass."""
    t0, c0 = time.perf_counter(), time.process_time()
    blocks = values = 0
    with korvat.subscribe(url, subject, from_start=True, timeout=10) as sub:
        for block in sub:
            blocks += 1
            values += block.volts.size
    elapsed, cpu = time.perf_counter() - t0, time.process_time() - c0
    return blocks / elapsed, values * 4 / elapsed / 1e6, cpu / max(blocks, 1), blocks, len(sub.channels)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("url")
    ap.add_argument("subject")
    ap.add_argument("--repeat", type=int, default=3, help="passes (default 3)")
    a = ap.parse_args(argv)
    runs = [drain(a.url, a.subject) for _ in range(a.repeat)]
    _, _, _, blocks, channels = runs[0]
    print(f"{blocks} blocks of {channels} channels, median of {a.repeat} passes:")
    print(f"  {statistics.median(r[0] for r in runs):,.0f} blocks/s, "
          f"{statistics.median(r[1] for r in runs):,.1f} MB/s of volts, "
          f"{statistics.median(r[2] for r in runs) * 1e6:,.0f} us of CPU per block")


if __name__ == "__main__":
    main()
