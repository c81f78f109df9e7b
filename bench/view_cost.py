"""What the live view costs at the top rate (32 channels, 100 kS/s each,
6,400 frames/s): `korvat acquire` from a simulated board in another process,
without `--view`, and with it and 0, 1 or more pages watching (windows of
one headless Chromium, each showing all 32 channels over 1 s). Prints the
recording process's CPU in each (as a share of one core), what the view
adds, the CPU of the view's own threads (korvat-view, the server, and
korvat-reduce, the reduction; far less noisy than the difference of two
whole-process figures on a loaded machine), and the updates per second the
pages drew.

Not a test: a benchmark. Usage (Debian's python3, for selenium):
    /usr/bin/python3 bench/view_cost.py build/ci/tool/korvat [--runs 3] [--seconds 10]
        [--clients 0,1,4]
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


def cpu_seconds_of(path):
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def cpu_seconds(pid):
    return cpu_seconds_of("/proc/%d/stat" % pid)


def view_seconds(pid):
    """CPU seconds of the view's threads (by name) in process pid."""
    total = 0.0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            if name.startswith("korvat-view") or name.startswith("korvat-reduce"):
                total += cpu_seconds_of("/proc/%d/task/%s/stat" % (pid, tid))
        except FileNotFoundError:
            pass  # a thread that has just ended
    return total


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Pages:
    """A headless Chromium per client, each showing all 32 channels (windows of one Chromium
    starve each other's renderer on a loaded machine)."""

    def __init__(self, url, clients):
        self.all = []
        try:
            for _ in range(clients):
                page = browser.Browser(1280, 900)
                self.all.append(page)
                page.driver.get(url)
                page.wait("updates", "return window.korvatView.updates() > 0")
                page.js("window.korvatView.select(window.korvatView.config().channels);"
                        " window.korvatView.setWindow(1)")
                page.wait("32 strips", "const f = window.korvatView.frame();"
                          " return f && f.channels.length === 32 && f.window_s === 1")
        except Exception:
            self.quit()
            raise

    def js(self, script):
        return self.all[0].js(script)

    def updates(self):
        return sum(p.js("return window.korvatView.updates()") for p in self.all)

    def quit(self):
        for p in self.all:
            p.quit()


def run(tool, board, seconds, clients, out_dir, warmup=4.0):
    """clients None: no view; else the view with that many pages."""
    out = os.path.join(out_dir, "rec.h5")
    # Long enough for the pages to open on a loaded machine, too.
    length = seconds + warmup + 8 + 15 * (clients or 0)
    args = [tool, "acquire", "--board", board, "--rate", "3", "--seconds", str(length), "--out", out]
    # -q would keep the view's address to itself.
    args += ["--view", "127.0.0.1:0"] if clients is not None else ["-q"]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    page = None
    try:
        begun = time.monotonic()
        if clients is not None:
            m = None
            for line in proc.stderr:
                m = re.search(r"view at (http://\S+)", line)
                if m:
                    break
            if not m:
                raise RuntimeError("no view address")
            if clients:
                page = Pages(m.group(1), clients)
        time.sleep(max(1.0, warmup - (time.monotonic() - begun)))
        c0, v0, t0 = cpu_seconds(proc.pid), view_seconds(proc.pid), time.monotonic()
        u0 = page.updates() if page else 0
        time.sleep(seconds)
        c1, v1, t1 = cpu_seconds(proc.pid), view_seconds(proc.pid), time.monotonic()
        u1 = page.updates() if page else 0
        width = page.js("return window.korvatView.frame().width") if page else 0
        status = page.js("return window.korvatView.status()") if page else None
    finally:
        if page:
            page.quit()
        proc.wait(length + 40)
    if proc.returncode != 0:
        raise RuntimeError("acquire failed: " + proc.stderr.read())
    return {"cpu": (c1 - c0) / (t1 - t0), "view": (v1 - v0) / (t1 - t0), "updates": (u1 - u0) / (t1 - t0) / max(1, clients or 0),
            "width": width, "status": status}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--clients", default="1", help="pages watching, e.g. 0,1,4")
    a = ap.parse_args()
    counts = [int(c) for c in a.clients.split(",")]
    why = browser.missing() if any(counts) else None
    if why:
        sys.exit("view_cost: " + why)
    port = free_udp_port()
    sim = subprocess.Popen([a.tool, "sim", "--port", str(port)], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    plain, shown = [], {c: [] for c in counts}
    try:
        time.sleep(0.5)
        board = "127.0.0.1:%d" % port
        with tempfile.TemporaryDirectory() as d:
            for i in range(a.runs):
                plain.append(run(a.tool, board, a.seconds, None, d))
                line = "run %d: without view %.1f %%" % (i + 1, 100 * plain[-1]["cpu"])
                for c in counts:
                    shown[c].append(run(a.tool, board, a.seconds, c, d))
                    r = shown[c][-1]
                    line += "; view, %d page%s %.1f %% (its threads %.2f %%)" % (
                        c, "" if c == 1 else "s", 100 * r["cpu"], 100 * r["view"])
                    if c:
                        line += " (%.1f updates/s each at %d columns x 32 channels)" % (
                            r["updates"], r["width"])
                print(line + " of a core", flush=True)
    finally:
        sim.terminate()
        sim.wait(10)
    p = statistics.median(r["cpu"] for r in plain)
    print("median of %d runs of %g s: acquire alone %.1f %% of one core" % (a.runs, a.seconds, 100 * p))
    for c in counts:
        s = statistics.median(r["cpu"] for r in shown[c])
        u = statistics.median(r["updates"] for r in shown[c])
        v = statistics.median(r["view"] for r in shown[c])
        print("  with the view and %d page%s: %.1f %%, the view adds %.1f %%, its threads use "
              "%.2f %%%s" % (c, "" if c == 1 else "s", 100 * s, 100 * (s - p), 100 * v,
               "; each page drew %.1f updates/s" % u if c else ""))
    last = next((shown[c][-1]["status"] for c in reversed(counts) if c), None)
    if last:
        print("last status: frames %d received, %d lost, view dropped %d" %
              (last["frames_received"], last["frames_lost"], last["view_dropped"]))


if __name__ == "__main__":
    main()
