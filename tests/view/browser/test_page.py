"""The live view's page in headless Chromium against `korvat view` and its
built-in simulated board: what it draws, its status line, gaps for lost
blocks, and a server restart."""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import browser  # noqa: E402

TOOL = os.environ.get("KORVAT_TOOL", "korvat")

why = browser.missing()
if why:
    pytest.skip(why, allow_module_level=True)

# The simulated board's signals at seed 1, range 1 (+-10 V): channel k of a
# group of 8 is a sine, except 5 (square), 6 (ramp) and 8 (noise); the peak
# is 9, 8, 7 and 6 V in the four groups; each carries up to 5 mV of noise.
NOISE = 10 * 0.0005
PEAKS = {1: 9.0, 2: 9.0, 5: 9.0, 12: 8.0, 21: 7.0, 26: 6.0}


@pytest.fixture
def page():
    b = browser.Browser(1200, 900)
    yield b
    b.quit()


def view(*args, **kw):
    return browser.View(TOOL, "--rate", "1", *args, **kw)


def load(page, v, channels, window):
    page.driver.get(v.url)
    page.wait("the first update", "return window.korvatView.updates() > 0")
    page.js("window.korvatView.select(arguments[0]); window.korvatView.setWindow(arguments[1])",
            channels, window)
    # Wait for a frame of that window, full of samples from end to end.
    page.wait("a full window", """
        const f = window.korvatView.frame();
        if (!f || f.window_s !== %r || f.channels.length !== %d) return false;
        return f.channels.every((c) => {
            const e = window.korvatView.extremes(c);
            return e && e.firstDrawn === 0 && e.lastDrawn === e.columns - 1;
        });""" % (window, len(channels)), timeout=60)


def test_strips_show_the_simulated_signals(page):
    v = view()
    try:
        load(page, v, list(PEAKS), 2)
        assert page.errors() == []
        for ch, peak in PEAKS.items():
            e = page.js("return window.korvatView.extremes(arguments[0])", ch)
            tol = e["voltsPerPixel"] + NOISE
            assert abs(e["max"] - peak) <= tol, (ch, e)
            assert abs(e["min"] + peak) <= tol, (ch, e)
            assert e["gaps"] == [] and e["empty"] == 0, (ch, e)

        # The status line counts frames as they come.
        first = int(page.wait("a frame count", "return document.getElementById('status')"
                              ".dataset.frames"))
        later = int(page.wait("more frames", "const n = +document.getElementById('status')"
                              ".dataset.frames; return n > %d && n;" % first))
        assert later > first
        text = page.js("return document.getElementById('status').textContent")
        for part in ("(simulated)", "10000 S/s", "range 1", "frames/s", "lost 0", "stalls 0"):
            assert part in text, text

        # Pause holds the picture; resume goes on.
        page.driver.find_element("id", "pause").click()
        # An update already on its way when the click lands may still be drawn.
        time.sleep(0.3)
        held = page.js("return window.korvatView.updates()")
        time.sleep(0.6)
        assert page.js("return window.korvatView.updates()") == held
        page.driver.find_element("id", "pause").click()
        page.wait("updates after resume", "return window.korvatView.updates() > %d" % held)
        assert page.errors() == []
    finally:
        v.stop()


def test_dropped_blocks_show_as_gaps(page):
    v = view("--sim-drop", "0.004", "--sim-seed", "3")
    try:
        channels = list(range(1, 33))
        page.driver.get(v.url)
        page.wait("the first update", "return window.korvatView.updates() > 0")
        page.js("window.korvatView.select(arguments[0]); window.korvatView.setWindow(1)", channels)
        # A block is 50 ms: a twentieth of the strip's columns.
        gap = page.wait("a gap", """
            const f = window.korvatView.frame();
            if (!f || f.window_s !== 1 || f.channels.length !== 32) return false;
            for (const c of f.channels) {
                const e = window.korvatView.extremes(c);
                if (e && e.gaps.length) return {channel: c, gaps: e.gaps, columns: e.columns};
            }
            return false;""", timeout=60)
        block = gap["columns"] / 20
        widths = [b - a for a, b in gap["gaps"]]
        assert any(w >= block - 2 for w in widths), gap
        assert all(w <= block * 4 + 2 for w in widths), gap  # whole blocks, a few at most
        status = page.wait("lost frames counted",
                           "const s = window.korvatView.status(); return s && s.frames_lost > 0 && s")
        assert status["frames_lost"] > 0
    finally:
        v.stop()


def test_page_reconnects_after_a_server_restart(page):
    v = view()
    port = v.port
    try:
        page.driver.get(v.url)
        page.wait("updates", "return window.korvatView.updates() > 2")
        assert v.stop() == 0
        page.wait("the page to notice", "return !window.korvatView.connected()")
        before = page.js("return window.korvatView.updates()")
        v = view(listen="127.0.0.1:%d" % port)
        page.wait("updates from the new server",
                  "return window.korvatView.connected() && window.korvatView.updates() > %d"
                  % (before + 2), timeout=60)
        # A stream the page has left counts until the server next writes to
        # it; a page holds two, its strips' and its overview's.
        s = page.wait("the page's streams on the new server", "const s = window.korvatView.status();"
                      " return s && s.uptime_s < 30 && s.clients === 2 && s")
        assert s["frames_received"] > 0
    finally:
        v.stop()
