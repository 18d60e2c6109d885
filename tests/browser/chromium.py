"""Headless Chromium as the page tests start it: a profile of its own in a
temporary folder, the browser's console kept, page loads bounded."""

import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

WAIT = 20


def start(prefix, width, height):
    """A headless Chromium with a window of width x height: (driver, profile folder)."""
    profile = tempfile.mkdtemp(prefix=prefix)
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--hide-scrollbars", f"--window-size={width},{height}",
                     "--user-data-dir=" + profile):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(WAIT)
    return driver, profile
