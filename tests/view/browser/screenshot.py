"""Takes docs/view.png: the live view of the built-in simulated board in
headless Chromium.

Usage: /usr/bin/python3 tests/view/browser/screenshot.py build/ci/tool/korvat docs/view.png
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import browser  # noqa: E402


def main():
    tool, out = sys.argv[1], sys.argv[2]
    why = browser.missing()
    if why:
        sys.exit("screenshot: " + why)
    # A few dropped frames, so that gaps show too.
    v = browser.View(tool, "--rate", "1", "--sim-drop", "0.002", "--sim-seed", "1")
    b = browser.Browser(1280, 900)
    b.viewport(1280, 720)
    try:
        # Strips at full range, a zoomed one, one on auto with cursors, and
        # the spectrum of that one.
        b.driver.get(v.url + "#w=2&ch=1,5,6,12,31&s12=1,2&s31=auto"
                     "&cur=31,-1.5,-0.5,3,-3&spec=31&span=100")
        b.wait("the first update", "return window.korvatView.updates() > 0")
        time.sleep(4.5)  # a full window, a few status lines and a spectrum
        b.driver.save_screenshot(out)
    finally:
        b.quit()
        v.stop()
    print("wrote " + out)


if __name__ == "__main__":
    main()
