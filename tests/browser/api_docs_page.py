#!/usr/bin/python3
"""The API reference page in headless Chromium, driven through Selenium.

    api_docs_page.py URL OPENAPI_YAML SCREENSHOT_PNG

Loads URL (the server's /api-docs/) in a browser that can resolve no host name
but the server's own address, waits until the reference shows the document's
title and the summary of every operation in it, checks that the page fetched
nothing from another origin and logged no error (a refused script, style,
worker or request under the page's Content-Security-Policy is logged as one),
and saves a screenshot. Exits 0 when all of that holds, 1 with the reasons
otherwise. Run by tests/api/api_docs_test.cpp against the real server.
"""

import shutil
import sys
import tempfile
from urllib.parse import urlsplit

import yaml
from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

METHODS = {"get", "put", "post", "delete", "options", "head", "patch", "trace"}
WAIT_SECONDS = 90
# The bundle's "API docs by Redocly" link shows a logo from the vendor's CDN
# (hidden again when it fails to load). The page's policy refuses it, which
# Chromium logs as an error; that refusal, and only it, is expected.
REFUSED_LOGO = "https://cdn.redoc.ly/redoc/logo-mini.svg"

# The visible headings' texts: the title is an h1, each operation an h2.
HEADINGS_SCRIPT = """
return Array.from(document.querySelectorAll(arguments[0]))
    .filter(e => e.offsetParent !== null)
    .map(e => e.textContent.trim());
"""

# Scrolls the first operation heading that holds the text to the top.
SHOW_SCRIPT = """
const heading = Array.from(document.querySelectorAll('h2'))
    .find(e => e.textContent.includes(arguments[0]));
if (heading) heading.closest('[data-section-id]').scrollIntoView();
"""


def expected_texts(document_path):
    with open(document_path, encoding="utf-8") as f:
        document = yaml.safe_load(f)
    summaries = []
    shown = None  # the screenshot's operation: the first that takes a body
    for item in document["paths"].values():
        for method, operation in item.items():
            if method in METHODS and operation.get("summary"):
                summaries.append(operation["summary"].strip())
                if shown is None and "requestBody" in operation:
                    shown = summaries[-1]
    return document["info"]["title"].strip(), summaries, shown


def start_browser(profile, host):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in (
        "--headless",
        "--no-sandbox",  # we run as root
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--user-data-dir=" + profile,
        "--window-size=1440,1000",
        "--hide-scrollbars",
        # Every host name but the server's fails to resolve: the page must need no other.
        "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE " + host,
    ):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def check_page(driver, url, title, summaries):
    """The reasons the page falls short; empty when it renders in full."""
    origin = "{0.scheme}://{0.netloc}".format(urlsplit(url))
    driver.set_page_load_timeout(WAIT_SECONDS)
    driver.get(url)

    def rendered(d):
        headings = d.execute_script(HEADINGS_SCRIPT, "h1")
        operations = d.execute_script(HEADINGS_SCRIPT, "h2")
        missing = [s for s in summaries if not any(s in h for h in operations)]
        return any(h.startswith(title) for h in headings) and not missing

    problems = []
    try:
        WebDriverWait(driver, WAIT_SECONDS, poll_frequency=0.5).until(rendered)
    except TimeoutException:
        titles = driver.execute_script(HEADINGS_SCRIPT, "h1")
        operations = driver.execute_script(HEADINGS_SCRIPT, "h2")
        missing = [s for s in summaries if not any(s in h for h in operations)]
        problems.append(f"not rendered within {WAIT_SECONDS}s; title {title!r}, headings "
                        f"shown: {titles}; operations missing: {missing}")

    resources = driver.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name);")
    foreign = [r for r in resources if r != REFUSED_LOGO
               and not r.startswith(origin + "/") and not r.startswith(("blob:", "data:"))]
    if foreign:
        problems.append(f"fetched from another origin: {foreign}")
    errors = [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"
              and not (REFUSED_LOGO in e["message"] and "Content Security Policy" in e["message"])]
    if errors:
        problems.append(f"the console logged errors: {errors}")
    return problems


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    url, document_path, screenshot = argv[1:]
    title, summaries, shown = expected_texts(document_path)
    if len(summaries) < 3:
        print(f"{document_path} names only {len(summaries)} operation summaries", file=sys.stderr)
        return 1
    profile = tempfile.mkdtemp(prefix="dazavud-chromium-")
    driver = start_browser(profile, urlsplit(url).hostname)
    try:
        problems = check_page(driver, url, title, summaries)
        # An operation with its request and answer samples says more than the introduction.
        driver.execute_script(SHOW_SCRIPT, shown or summaries[0])
        if not driver.save_screenshot(screenshot):
            problems.append(f"could not save {screenshot}")
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    for problem in problems:
        print("api_docs_page:", problem, file=sys.stderr)
    if not problems:
        print(f"api_docs_page: {title!r} and {len(summaries)} operations rendered; "
              f"screenshot in {screenshot}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
