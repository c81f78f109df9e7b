"""What the live view costs at the top rate (32 channels, 100 kS/s each,
6,400 frames/s): `korvat acquire` from a simulated board in another process,
with and without `--view` and one headless Chromium showing all 32 channels.
Prints the recording process's CPU in both (as a share of one core), the
difference, and the updates per second the page drew.

Not a test: a benchmark. Usage (Debian's python3, for selenium):
    /usr/bin/python3 bench/view_cost.py build/ci/tool/korvat [--runs 3] [--seconds 10]
"""

import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "view", "browser"))
import browser  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(tool, board, seconds, with_view, out_dir, warmup=4.0):
    out = os.path.join(out_dir, "rec.h5")
    args = [tool, "acquire", "--board", board, "--rate", "3", "--seconds", str(seconds + warmup + 3),
            "--out", out]
    # -q would keep the view's address to itself.
    args += ["--view", "127.0.0.1:0"] if with_view else ["-q"]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    page = None
    try:
        if with_view:
            m = None
            for line in proc.stderr:
                m = re.search(r"view at (http://\S+)", line)
                if m:
                    break
            if not m:
                raise RuntimeError("no view address")
            page = browser.Browser(1280, 900)
            page.driver.get(m.group(1))
            page.wait("updates", "return window.korvatView.updates() > 0")
            page.js("window.korvatView.select(window.korvatView.config().channels);"
                    " window.korvatView.setWindow(1)")
            page.wait("32 strips", "const f = window.korvatView.frame();"
                      " return f && f.channels.length === 32 && f.window_s === 1")
        start = time.monotonic()
        time.sleep(max(0.0, warmup - (time.monotonic() - start)) if not with_view else 1.0)
        c0, t0 = cpu_seconds(proc.pid), time.monotonic()
        u0 = page.js("return window.korvatView.updates()") if page else 0
        time.sleep(seconds)
        c1, t1 = cpu_seconds(proc.pid), time.monotonic()
        u1 = page.js("return window.korvatView.updates()") if page else 0
        width = page.js("return window.korvatView.frame().width") if page else 0
        status = page.js("return window.korvatView.status()") if page else None
    finally:
        if page:
            page.quit()
        proc.wait(seconds + warmup + 30)
    if proc.returncode != 0:
        raise RuntimeError("acquire failed: " + proc.stderr.read())
    return {"cpu": (c1 - c0) / (t1 - t0), "updates": (u1 - u0) / (t1 - t0), "width": width,
            "status": status}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=10)
    a = ap.parse_args()
    why = browser.missing()
    if why:
        sys.exit("view_cost: " + why)
    port = free_udp_port()
    sim = subprocess.Popen([a.tool, "sim", "--port", str(port)], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        board = "127.0.0.1:%d" % port
        plain, shown = [], []
        with tempfile.TemporaryDirectory() as d:
            for i in range(a.runs):
                plain.append(run(a.tool, board, a.seconds, False, d))
                shown.append(run(a.tool, board, a.seconds, True, d))
                print("run %d: without view %.1f %% of a core, with view and one page %.1f %%,"
                      " %.1f updates/s at %d columns x 32 channels" %
                      (i + 1, 100 * plain[-1]["cpu"], 100 * shown[-1]["cpu"],
                       shown[-1]["updates"], shown[-1]["width"]), flush=True)
    finally:
        sim.terminate()
        sim.wait(10)
    p = statistics.median(r["cpu"] for r in plain)
    s = statistics.median(r["cpu"] for r in shown)
    u = statistics.median(r["updates"] for r in shown)
    print("median of %d runs of %g s: acquire alone %.1f %% of one core, with the view %.1f %%:"
          " the view adds %.1f %%; the page drew %.1f updates/s" %
          (a.runs, a.seconds, 100 * p, 100 * s, 100 * (s - p), u))
    last = shown[-1]["status"]
    if last:
        print("last status: frames %d received, %d lost, view dropped %d" %
              (last["frames_received"], last["frames_lost"], last["view_dropped"]))


if __name__ == "__main__":
    main()
