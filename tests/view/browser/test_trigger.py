"""The page's trigger in headless Chromium against `korvat view` and its
built-in simulated board at 10 kS/s: the server's detector places the
windows, the page holds them as its mode says, and the level line drags."""

import os
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import browser  # noqa: E402

TOOL = os.environ.get("KORVAT_TOOL", "korvat")

why = browser.missing()
if why:
    pytest.skip(why, allow_module_level=True)

# Channel 5 of the simulated board is a +-9 V square of 2.5 Hz: a rising
# edge every 4000 samples. Each sample carries up to 5 mV of noise.
PERIOD = 4000
NOISE = 10 * 0.0005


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


def open_page(page, view, fragment):
    page.driver.get("about:blank")
    page.driver.get(view.url + fragment)


def triggered(page, after=-1):
    """The trigger of the next triggered window drawn after sample `after`."""
    return page.wait("a triggered window", """
        const t = window.korvatView.frameTrigger();
        return t && t.sample > %d && t;""" % after, timeout=60)


def test_normal_windows_sit_on_the_edges(page, view):
    open_page(page, view, "#w=0.2&ch=5,1&trig=normal,5,rising,0,0.25")
    first = triggered(page)
    assert (first["channel"], first["edge"], first["level"]) == (5, "rising", 0)
    assert first["pre_s"] == 0.05
    state = page.js("return window.korvatView.trigger()")
    assert state["mode"] == "normal" and state["state"] == "triggered", state
    # The next window is the next edge's: a whole number of periods on.
    second = triggered(page, first["sample"])
    assert (second["sample"] - first["sample"]) % PERIOD == 0, (first, second)
    # Low before the trigger sample's column, high from the next one on.
    f = page.js("return window.korvatView.frame()")
    width = f["width"]
    at = int(0.25 * width)  # the column holding the trigger sample
    cols = page.js("return [arguments[0] - 1, arguments[0], arguments[0] + 1]"
                   ".map((i) => window.korvatView.column(5, i))", at)
    assert cols[0][1] < -8.9, cols
    assert cols[1][1] > 8.9, cols
    assert cols[2][0] > 8.9, cols
    # The trigger sample is at 0 s: the strip spans -0.05 s to 0.15 s, and new
    # cursors sit at a quarter and three quarters of it.
    page.js("document.getElementById('cursor-channel').value = '5';"
            "document.getElementById('cursor-channel').dispatchEvent(new Event('change'))")
    cur = page.js("return window.korvatView.cursor()")
    assert cur["t1"] == pytest.approx(0, abs=1e-9) and cur["t2"] == pytest.approx(0.1), cur
    assert page.errors() == []


def test_single_holds_one_window_until_armed_again(page, view):
    open_page(page, view, "#w=0.2&ch=5&trig=single,5,falling,0,0.5")
    first = triggered(page)
    page.wait("held", "return window.korvatView.trigger().state === 'held'")
    time.sleep(1.0)  # more than two periods: normal would have moved on
    assert page.js("return window.korvatView.frameTrigger().sample") == first["sample"]
    page.driver.find_element("id", "trigger-arm").click()
    second = triggered(page, first["sample"])
    assert (second["sample"] - first["sample"]) % PERIOD == 0
    assert second["edge"] == "falling"
    assert page.errors() == []


def test_auto_rolls_without_a_trigger_and_normal_waits(page, view):
    open_page(page, view, "#w=0.2&ch=5&trig=auto,5,rising,9.5,0.5")
    page.wait("rolling", "return window.korvatView.trigger().state === 'rolling'")
    page.wait("a rolling window", "return window.korvatView.updates() > 2")
    assert page.js("return window.korvatView.frameTrigger()") is None
    # Normal on a level never reached shows nothing and says so.
    page.js("location.hash = 'w=0.2&ch=5&trig=normal,5,rising,9.5,0.5'")
    page.wait("waiting", "return window.korvatView.trigger().state === 'waiting'")
    text = page.js("return document.getElementById('trigger-state').textContent")
    assert "waiting" in text
    assert page.errors() == []


def test_the_controls_the_url_and_the_level_line(page, view):
    open_page(page, view, "#w=0.2&ch=5")
    page.wait("the first update", "return window.korvatView.updates() > 0")
    from selenium.webdriver.support.ui import Select
    Select(page.driver.find_element("id", "trigger-mode")).select_by_value("normal")
    Select(page.driver.find_element("id", "trigger-channel")).select_by_value("5")
    pre = page.driver.find_element("id", "trigger-pre")
    from selenium.webdriver.common.keys import Keys
    # Typed over what it shows (a clear() would blur it, and the page may
    # refill a field that is not being typed in).
    pre.send_keys(Keys.CONTROL, "a")
    pre.send_keys("40" + Keys.TAB)
    t = page.wait("the window at 40 %", """
        const t = window.korvatView.frameTrigger();
        return t && Math.abs(t.pre_s - 0.08) < 1e-9 && t;""", timeout=60)
    assert "trig=normal,5,rising,0,0.4" in page.driver.current_url
    # Drag the level line from 0 V (the strip's middle at full scale) a
    # quarter of the strip up: to about +5 V.
    from selenium.webdriver.common.action_chains import ActionChains
    cv = page.driver.find_element("css selector", "canvas.strip[data-channel='5']")
    h = cv.size["height"]
    g = page.js("""const cv = document.querySelector("canvas.strip[data-channel='5']");
        return cv.clientWidth;""")
    (ActionChains(page.driver).move_to_element_with_offset(cv, g // 4, 0)
        .click_and_hold().move_by_offset(0, -h // 4).release().perform())
    level = page.wait("the new level", """
        const l = window.korvatView.trigger().level; return l > 3 && l;""")
    assert level == pytest.approx(5, abs=0.5)
    moved = page.wait("a window at the new level", """
        const t = window.korvatView.frameTrigger();
        return t && t.level === window.korvatView.trigger().level && t;""", timeout=60)
    assert (moved["sample"] - t["sample"]) % PERIOD == 0  # the same edges, a new level
    assert "trig=normal,5,rising," + str(level) in page.driver.current_url
    assert page.errors() == []


def test_levels_the_server_refuses_are_not_asked_for(page, view):
    # A level beyond the range is kept at its edge (the server would refuse
    # it), and a tiny one goes as a plain decimal, not as "4e-7".
    open_page(page, view, "#w=0.2&ch=5&trig=normal,5,rising,25,0.5")
    page.wait("waiting at the range's top", """
        const t = window.korvatView.trigger();
        return t.level === 10 && t.state === 'waiting';""")
    from selenium.webdriver.common.keys import Keys
    level = page.driver.find_element("id", "trigger-level")
    level.send_keys(Keys.CONTROL, "a")
    level.send_keys("0.0000004" + Keys.TAB)
    assert triggered(page)["level"] == 0
    assert page.errors() == []


def test_the_page_agrees_with_what_acquire_records(page, view, tmp_path):
    # The same simulated board's first event, as `korvat acquire --trigger` records it.
    out = tmp_path / "event.csv"
    subprocess.run([TOOL, "acquire", "--rate", "1", "--trigger", "5:rising:0", "--pre", "0.05",
                    "--seconds", "0.15", "-c", "5", "-o", str(out)],
                   check=True, capture_output=True, timeout=60)
    meta, volts = {}, []
    for line in out.read_text().splitlines():
        if line.startswith("# "):
            key, _, value = line[2:].partition(": ")
            meta[key] = value
        elif line[0] in "-0123456789":
            volts.append(float(line.split(",")[1]))
    assert len(volts) == 2000
    open_page(page, view, "#w=0.2&ch=5&trig=normal,5,rising,0,0.25")
    t = triggered(page)
    assert t["sample"] % PERIOD == int(meta["trigger_sample"]) % PERIOD, (t, meta)
    # Column by column, the page shows what the file holds (another period's noise).
    width = page.js("return window.korvatView.frame().width")
    cols = page.js("return Array.from({length: arguments[0]},"
                   " (_, i) => window.korvatView.column(5, i))", width)
    for i, col in enumerate(cols):
        part = volts[i * 2000 // width:(i + 1) * 2000 // width]
        assert col[0] == pytest.approx(min(part), abs=2 * NOISE + 1e-3), (i, col)
        assert col[1] == pytest.approx(max(part), abs=2 * NOISE + 1e-3), (i, col)
    assert page.errors() == []
