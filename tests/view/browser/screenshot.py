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
    try:
        b.driver.get(v.url)
        b.wait("the first update", "return window.korvatView.updates() > 0")
        b.js("window.korvatView.select([1, 2, 3, 5, 6, 8, 12, 21]);"
             " window.korvatView.setWindow(2)")
        time.sleep(4.5)  # a full window and a few status lines
        b.driver.save_screenshot(out)
    finally:
        b.quit()
        v.stop()
    print("wrote " + out)


if __name__ == "__main__":
    main()
