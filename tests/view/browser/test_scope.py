"""The page as a scope, in headless Chromium against `korvat view` and its
built-in simulated board at 10 kS/s: the overview of every channel, the
per-channel scales, the readouts, the cursors, the spectrum, the view kept
in the URL, and the note when the page falls behind."""

import math
import os
import re
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import browser  # noqa: E402

TOOL = os.environ.get("KORVAT_TOOL", "korvat")

why = browser.missing()
if why:
    pytest.skip(why, allow_module_level=True)

# The simulated board at range 1 (+-10 V): channel k of a group of 8 is a
# sine of k/2 Hz, except 5 (square), 6 (ramp) and 8 (noise); the peak is 9,
# 8, 7 and 6 V in the four groups; each carries up to 5 mV of noise.
NOISE = 10 * 0.0005
SQ2, SQ3 = math.sqrt(2), math.sqrt(3)


@pytest.fixture(scope="module")
def view():
    v = browser.View(TOOL, "--rate", "1")
    yield v
    v.stop()


@pytest.fixture(scope="module")
def page():
    b = browser.Browser(1280, 900)
    b.viewport(1280, 720)
    yield b
    b.quit()


def open_page(page, view, fragment=""):
    """A fresh page (not only a new fragment) at view's address."""
    page.driver.get("about:blank")
    page.driver.get(view.url + fragment)
    page.wait("the first update", "return window.korvatView.updates() > 0")


def full_window(page, window, channels):
    """Waits for a frame of that window with every column drawn."""
    page.wait("a full window", """
        const f = window.korvatView.frame();
        if (!f || f.window_s !== %r || f.channels.join() !== %r) return false;
        return f.channels.every((c) => {
            const e = window.korvatView.extremes(c);
            return e && e.firstDrawn === 0 && e.lastDrawn === e.columns - 1;
        });""" % (window, ",".join(map(str, channels))), timeout=60)


def select(page, css, value):
    from selenium.webdriver.support.ui import Select
    Select(page.driver.find_element("css selector", css)).select_by_value(value)


def type_into(page, css, text):
    from selenium.webdriver.common.keys import Keys
    el = page.driver.find_element("css selector", css)
    el.clear()
    el.send_keys(text + Keys.TAB)


def test_overview_shows_every_channel_beside_the_strips(page, view):
    open_page(page, view, "#w=2")
    rows = page.wait("every channel in the overview, drawn end to end", """
        const rows = [...document.querySelectorAll('#overview .ov-row')];
        if (rows.length !== 32) return false;
        const done = rows.every((r) => {
            const o = window.korvatView.overview(+r.dataset.channel);
            return o && o.firstDrawn === 0 && o.lastDrawn === o.columns - 1;
        });
        return done && rows.map((r) => {
            const b = r.getBoundingClientRect();
            return [+r.dataset.channel, b.top, b.bottom, b.right];
        });""", timeout=60)
    height = page.js("return window.innerHeight")
    assert height == 720
    assert page.js("return document.documentElement.scrollHeight") <= height
    assert [r[0] for r in rows] == list(range(1, 33))
    # No names in the source's status: chN.
    labels = page.js("return [...document.querySelectorAll('#overview .ov-row label')]"
                     ".map((l) => l.textContent)")
    assert labels == ["ch%d" % c for c in range(1, 33)]
    strips_left = page.js("return document.querySelector('canvas.strip').getBoundingClientRect().left")
    for ch, top, bottom, right in rows:
        assert 0 <= top and bottom <= height, (ch, top, bottom)
        assert bottom - top >= 10, (ch, top, bottom)
        assert right <= strips_left, (ch, right, strips_left)
    # What it draws is the signal's every sample: the peaks of a full period.
    for ch, peak in {1: 9.0, 12: 8.0, 21: 7.0, 26: 6.0, 31: 6.0}.items():
        o = page.js("return window.korvatView.overview(arguments[0])", ch)
        assert abs(o["max"] - peak) <= NOISE + 0.002, (ch, o)
        assert abs(o["min"] + peak) <= NOISE + 0.002, (ch, o)
    # A checkbox of the overview adds the channel's strip.
    page.driver.find_element("css selector", "#overview input[value='31']").click()
    full_window(page, 2, list(range(1, 9)) + [31])
    assert page.errors() == []


# channel, the setting, and the strip's (bottom, top, volts per division)
SCALES = [
    (31, "full", None, (-10, 10, 2.5)),
    (31, "auto", None, (-8, 8, 2)),          # a 6 V sine fills 2 V/div
    (12, "auto", None, (-10, 10, 2.5)),      # 8 V needs more than the range: the range
    (26, "0.5", "1", (-1, 3, 0.5)),          # 0.5 V/div about +1 V
    (21, "5", None, (-20, 20, 5)),           # a new step keeps the centre
    (21, None, "-2.5", (-22.5, 17.5, 5)),    # a new offset keeps the step
]


def test_scales_per_channel(page, view):
    channels = [12, 21, 26, 31]
    open_page(page, view, "#w=2&ch=12,21,26,31")
    full_window(page, 2, channels)
    for ch, vdiv, offset, (lo, hi, step) in SCALES:
        row = ".strip-row[data-channel='%d'] " % ch
        if vdiv is not None:
            select(page, row + "select.vdiv", vdiv)
        if offset is not None:
            type_into(page, row + "input.offset", offset)
        s = page.js("return window.korvatView.scale(arguments[0])", ch)
        assert (s["lo"], s["hi"], s["vdiv"]) == pytest.approx((lo, hi, step)), (ch, vdiv, offset, s)
        # The strip is drawn so, at once and on every update after.
        e = page.wait("the strip drawn at its scale", """
            const e = window.korvatView.extremes(%d);
            return e && Math.abs(e.lo - %r) < 1e-9 && Math.abs(e.hi - %r) < 1e-9 && e;"""
                      % (ch, lo, hi))
        # Readouts come from the samples, not from what fits in the strip
        # (the readout's window and the drawn one may be an update apart,
        # so a peak can differ by a sample's worth).
        r = page.js("return window.korvatView.readout(arguments[0])", ch)
        assert r["max"] == pytest.approx(e["max"], abs=0.01) and r["max"] > 5.9, (ch, r, e)
    assert "s26=0.5,1" in page.js("return location.hash")
    assert "s31=auto" in page.js("return location.hash")
    assert "s21=5,-2.5" in page.js("return location.hash")
    # Back to the full range: the channel leaves the URL.
    select(page, ".strip-row[data-channel='26'] select.vdiv", "full")
    assert "s26" not in page.js("return location.hash")
    assert page.errors() == []


# channel: peak (None: not checked), RMS, frequency (None: not periodic)
READOUTS = {
    31: (6.0, 6.0 / SQ2, 15.5),   # sine
    5: (9.0, 9.0, 2.5),           # square
    6: (9.0, 9.0 / SQ3, 3.0),     # ramp
    1: (9.0, 9.0 / SQ2, None),    # a sine of which the window holds one period
    8: (None, None, None),        # noise
}


def test_readouts_of_known_signals(page, view):
    channels = sorted(READOUTS)
    open_page(page, view, "#w=2&ch=" + ",".join(map(str, channels)))
    full_window(page, 2, channels)
    got = page.wait("measurements of full windows", """
        const out = {};
        for (const c of %r) {
            const r = window.korvatView.readout(c);
            if (!r || r.rms === null || r.seconds !== 2 || r.min === null) return false;
            out[c] = r;
        }
        return out;""" % channels, timeout=60)
    for ch, (peak, rms, hz) in READOUTS.items():
        r = got[str(ch)]
        if peak is not None:
            assert abs(r["max"] - peak) <= NOISE + 0.002, (ch, r)
            assert abs(r["min"] + peak) <= NOISE + 0.002, (ch, r)
            assert r["pp"] == pytest.approx(r["max"] - r["min"])
            assert r["rms"] == pytest.approx(rms, rel=0.01), (ch, r)
        assert abs(r["mean"]) < 0.1, (ch, r)
        if hz is None:
            assert r["freq"] is None, (ch, r)
        else:
            assert r["freq"] == pytest.approx(hz, rel=0.005), (ch, r)
    text = page.js("return document.querySelector('.readout[data-channel=\"31\"]').textContent")
    for part in ("f 15.5 Hz", "rms 4.24", "p-p 12.0"):
        assert part in text, text
    assert page.errors() == []


def test_cursors_read_time_and_level_differences(page, view):
    from selenium.webdriver.common.action_chains import ActionChains
    open_page(page, view, "#w=2&ch=31")
    full_window(page, 2, [31])
    select(page, "#cursor-channel", "31")
    c = page.js("return window.korvatView.cursor()")
    assert (c["channel"], c["t1"], c["t2"]) == (31, -1.5, -0.5)
    assert (c["v1"], c["v2"]) == pytest.approx((-5, 5))  # a quarter in from the full range
    for name, value in (("t1", "-1.25"), ("t2", "-0.25"), ("v1", "-8"), ("v2", "7")):
        type_into(page, "#cursor-" + name, value)
    readout = page.js("return document.getElementById('cursor-readout').textContent")
    assert readout == "\u0394t 1.000 s (1/\u0394t 1 Hz) \u00b7 \u0394V 15.000 V", readout

    # Dragging the second time cursor a quarter of the plot to the left.
    cv = page.driver.find_element("css selector", "canvas.strip[data-channel='31']")
    width = page.js("return arguments[0].clientWidth", cv)
    plot = width - 56
    x = 56 + (1 - 0.25 / 2) * plot
    ActionChains(page.driver).move_to_element_with_offset(cv, x - width / 2, 0) \
        .click_and_hold().move_by_offset(-plot / 4, 0).release().perform()
    c = page.js("return window.korvatView.cursor()")
    assert c["t2"] == pytest.approx(-0.75, abs=2 * 2 / plot), c
    assert (c["t1"], c["v1"], c["v2"]) == (-1.25, -8, 7)
    readout = page.js("return document.getElementById('cursor-readout').textContent")
    m = re.match("\u0394t ([0-9.]+) ms ", readout)
    assert m and float(m.group(1)) == pytest.approx(1000 * (c["t2"] - c["t1"]), abs=0.1), readout
    assert "cur=31,-1.25,-0.7" in page.js("return location.hash")
    assert page.errors() == []


def test_spectrum_of_a_known_sine(page, view):
    open_page(page, view, "#w=2&ch=31&spec=31")
    d = page.wait("a spectrum of a full window", """
        const d = window.korvatView.spectrum();
        return d && d.seconds === 2 && d.drawn && d;""", timeout=60)
    assert d["rate_hz"] == 10000 and d["samples"] == 20000
    assert d["bin_hz"] == pytest.approx(10000 / d["fft_size"])
    assert abs(d["peak_hz"] - 15.5) <= d["bin_hz"] / 2, d["peak_hz"]
    level = 20 * math.log10(6 / SQ2)  # a 6 V sine: 4.24 V rms
    assert abs(d["peak_db"] - level) <= 0.5, d["peak_db"]
    # The drawn trace peaks at the point holding 15.5 Hz, at that level.
    drawn = d["drawn"]
    assert abs(drawn["peakPoint"] - int(15.5 / d["point_hz"])) <= 1, (drawn, d["point_hz"])
    assert abs(drawn["peakDb"] - level) <= 1.5, drawn
    caption = page.js("return document.getElementById('spectrum-caption').textContent")
    assert "20000 samples at 10000 S/s" in caption, caption

    # Up to 100 Hz: the same peak, in finer points.
    select(page, "#spectrum-span", "100")
    d = page.wait("the spectrum up to 100 Hz", """
        const d = window.korvatView.spectrum();
        return d && d.max_hz < 101 && d.seconds === 2 && d.drawn && d;""", timeout=30)
    assert d["max_hz"] >= 100
    assert abs(d["drawn"]["peakHz"] - 15.5) <= d["point_hz"], (d["drawn"], d["point_hz"])
    assert "spec=31&span=100" in page.js("return location.hash")
    assert page.errors() == []


def test_the_url_keeps_the_view(page, view):
    open_page(page, view)
    select(page, "#window", "0.5")
    page.js("window.korvatView.select([3, 4, 9])")
    full_window(page, 0.5, [3, 4, 9])
    select(page, ".strip-row[data-channel='3'] select.vdiv", "auto")
    select(page, ".strip-row[data-channel='4'] select.vdiv", "0.2")
    type_into(page, ".strip-row[data-channel='4'] input.offset", "-1.5")
    select(page, "#cursor-channel", "9")
    type_into(page, "#cursor-t1", "-0.4")
    select(page, "#spectrum-channel", "4")
    select(page, "#spectrum-span", "200")
    page.driver.find_element("id", "pause").click()
    url = page.driver.current_url
    fragment = url.split("#", 1)[1]
    for part in ("w=0.5", "ch=3,4,9", "p=1", "s3=auto", "s4=0.2,-1.5", "cur=9,-0.4,",
                 "spec=4", "span=200"):
        assert part in fragment, fragment

    # The same address in a new page: the same view, paused on its first picture.
    page.driver.get("about:blank")
    page.driver.get(url)
    page.wait("the first update", "return window.korvatView.updates() > 0")
    v = page.js("""const k = window.korvatView; return {
        selected: k.selected(), paused: k.paused(), s3: k.scale(3), s4: k.scale(4),
        cursor: k.cursor(), window: document.getElementById('window').value,
        spec: document.getElementById('spectrum-channel').value,
        span: document.getElementById('spectrum-span').value,
        pause: document.getElementById('pause').textContent, hash: location.hash}""")
    assert v["selected"] == [3, 4, 9] and v["window"] == "0.5", v
    assert v["paused"] and v["pause"] == "Resume", v
    assert v["s3"]["mode"] == "auto", v
    assert (v["s4"]["mode"], v["s4"]["vdiv"], v["s4"]["lo"], v["s4"]["hi"]) == \
        ("manual", 0.2, pytest.approx(-2.3), pytest.approx(-0.7)), v
    assert v["cursor"]["channel"] == 9 and v["cursor"]["t1"] == -0.4, v
    assert (v["spec"], v["span"]) == ("4", "200"), v
    assert v["hash"] == "#" + fragment
    held = page.js("return window.korvatView.updates()")
    time.sleep(0.5)
    assert page.js("return window.korvatView.updates()") == held

    # A fragment edited by hand takes effect at once.
    page.js("location.hash = 'w=1&ch=2,7'")
    full_window(page, 1, [2, 7])
    v = page.js("const k = window.korvatView; return {paused: k.paused(), s3: k.scale(3),"
                " cursor: k.cursor(), hash: location.hash}")
    assert not v["paused"] and v["s3"]["mode"] == "full" and v["cursor"]["channel"] == 0, v
    assert v["hash"] == "#w=1&ch=2,7"
    # Nonsense in it is left out.
    page.js("location.hash = 'w=abc&ch=2,x,99&s2=7,0&cur=1,2&spec=-1'")
    v = page.wait("the fragment read", """const k = window.korvatView;
        return k.selected().join() === '2' && {scale: k.scale(2), cursor: k.cursor(),
                                               window: k.frame().window_s};""")
    assert v["scale"]["mode"] == "full" and v["cursor"]["channel"] == 0, v
    assert page.errors() == []


def test_a_page_that_falls_behind_says_so(page, view):
    open_page(page, view)
    behind = "return window.korvatView.notes().some((n) => n.includes('behind'))"
    page.wait("status events", "const s = window.korvatView.status(); return s && s.uptime_s")
    time.sleep(1.2)  # a few status events on time
    # The page's thread busy for 2.5 s: the events wait for it.
    page.js("const t = performance.now(); while (performance.now() - t < 2500) {}")
    page.wait("the note", behind)
    assert not page.js("return document.getElementById('note').hidden")
    assert "behind" in page.js("return document.getElementById('note').textContent")
    page.wait("the note to go once the page keeps up", "return !(function () {%s})()" % behind,
              timeout=30)
    assert page.js("return document.getElementById('note').hidden") or \
        "behind" not in page.js("return document.getElementById('note').textContent")


def test_a_server_with_room_for_one_stream_gives_it_to_the_strips(page):
    v = browser.View(TOOL, "--rate", "1", "--max-clients", "1")
    try:
        open_page(page, v, "#w=1&ch=31")
        full_window(page, 1, [31])
        s = page.wait("the status", "return window.korvatView.status()")
        assert s["clients"] == 1 and s["max_clients"] == 1
        assert page.js("return window.korvatView.connected()")
        assert page.js("return window.korvatView.overview(31)") is None
        # The strips go on while the overview is refused.
        n = page.js("return window.korvatView.updates()")
        page.wait("more updates", "return window.korvatView.updates() > %d" % (n + 10))
    finally:
        v.stop()
