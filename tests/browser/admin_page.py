#!/usr/bin/python3
"""The admin page in headless Chromium, on a laptop's screen and a phone's,
against the real server and its audit trail.

    admin_page.py URL CODVEN PRODUCT SCREENSHOT_DIR

URL is the server's origin (http://127.0.0.1:port). The admin password comes
from DAZAVUD_ADMIN_PASSWORD. The script opens /admin/, picks the waiter CODVEN,
and expects the day's cancellation of PRODUCT among that waiter's rows only;
it saves admin-auditoria.png (1280x900) and admin-auditoria-celular.png
(390x844). Exits 0 when every check holds, 1 with the reasons otherwise. Run by
tests/app/admin_page_test.cpp.
"""

import base64
import os
import shutil
import sys
import tempfile

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

WAIT = 20


class Failure(Exception):
    pass


def main(url, codven, product, shots):
    profile = tempfile.mkdtemp(prefix="dazavud-admin-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--hide-scrollbars", "--window-size=1280,900",
                     "--user-data-dir=" + profile):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.set_page_load_timeout(WAIT)
        # The browser's own login box cannot be typed into headless: the same
        # Basic credential goes on every request of the page instead.
        token = base64.b64encode(
            ("admin:" + os.environ["DAZAVUD_ADMIN_PASSWORD"]).encode()).decode()
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                               {"headers": {"Authorization": "Basic " + token}})
        driver.get(url + "/admin/")

        def ready():
            try:
                WebDriverWait(driver, WAIT, poll_frequency=0.1).until(
                    lambda d: d.find_element(By.ID, "registros").get_attribute("data-state")
                    == "pronto")
            except TimeoutException:
                raise Failure("the rows never loaded: " + driver.find_element(By.TAG_NAME,
                                                                                "body").text)

        ready()
        everyone = driver.find_elements(By.CSS_SELECTOR, "#registros li.registro")
        Select(driver.find_element(By.ID, "garcom")).select_by_value(codven)
        ready()
        rows = driver.find_elements(By.CSS_SELECTOR, "#registros li.registro")
        if not rows or len(rows) >= len(everyone):
            raise Failure(f"the waiter filter kept {len(rows)} of {len(everyone)} rows")
        name = Select(driver.find_element(By.ID, "garcom")).first_selected_option.text
        for row in rows:
            who = row.find_element(By.CSS_SELECTOR, ".quem strong").text
            if who != name:
                raise Failure(f"a row of {who!r} shown under the filter {name!r}")
        cancelled = [r for r in rows if r.get_attribute("data-acao") == "cancelar_item"]
        if len(cancelled) != 1 or product not in cancelled[0].text:
            raise Failure(f"no single cancellation of {product!r}: "
                          + " | ".join(r.text for r in rows))
        if "Cancelou item" not in cancelled[0].text or "Motivo:" not in cancelled[0].text:
            raise Failure("the cancellation lacks its label or reason: " + cancelled[0].text)
        total = driver.find_element(By.CSS_SELECTOR, f'[data-testid="total-{codven}"]')
        if "escolhido" not in (total.get_attribute("class") or ""):
            raise Failure("the chosen waiter's totals are not marked")
        csv = driver.find_element(By.ID, "csv").get_attribute("href")
        if f"garcom={codven}" not in csv:
            raise Failure("the CSV link does not follow the filter: " + csv)

        for width, height, name in ((1280, 900, "admin-auditoria.png"),
                                    (390, 844, "admin-auditoria-celular.png")):
            driver.set_window_size(width, height)
            wide = driver.execute_script(
                "return document.documentElement.scrollWidth - window.innerWidth;")
            if wide > 0:
                raise Failure(f"the page scrolls {wide}px sideways at {width}px")
            driver.execute_script("window.scrollTo(0, 0);")
            tall = driver.execute_script("return document.documentElement.scrollHeight;")
            # The phone's picture is the whole page: its figures and rows, as a manager scrolls them.
            if width < 600:
                driver.set_window_size(width, min(tall + 140, 2400))
            if not driver.save_screenshot(os.path.join(shots, name)):
                raise Failure(f"could not save {name}")

        errors = [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]
        if errors:
            raise Failure("script errors: " + repr(errors))
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    try:
        os.makedirs(sys.argv[4], exist_ok=True)
        main(*sys.argv[1:5])
    except Failure as e:
        print("admin_page.py:", e, file=sys.stderr)
        sys.exit(1)
