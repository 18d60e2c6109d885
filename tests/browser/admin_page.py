#!/usr/bin/python3
"""The admin page in headless Chromium, on a laptop's screen and a phone's,
against the real server and its audit trail.

    admin_page.py URL CODVEN PRODUCT SCREENSHOT_DIR
    admin_page.py URL --estacoes SCREENSHOT_DIR GRILL_PORT BAR_PORT
    admin_page.py URL --impressoras SCREENSHOT_DIR

URL is the server's origin (http://127.0.0.1:port). The admin password comes
from DAZAVUD_ADMIN_PASSWORD. The first form opens /admin/, picks the waiter
CODVEN, and expects the day's cancellation of PRODUCT among that waiter's rows
only; it saves admin-auditoria.png (1280x900) and admin-auditoria-celular.png
(390x844).

--estacoes fills the stations form: a layout the server refuses (its reason
shown, nothing saved), then Grelha on GRILL_PORT and Bar on BAR_PORT with
Grelha as its fallback, LANCHES routed to Grelha and BEBIDAS to Bar; it saves
admin-estacoes.png (1280x800) and admin-estacoes-celular.png (360 wide).

--impressoras expects Grelha's and Bar's printers ready, each with its kitchen
ticket among its last jobs; prints Bar's test page and reprints Grelha's
ticket; it saves admin-impressoras.png and admin-impressoras-celular.png.

Exits 0 when every check holds, 1 with the reasons otherwise. Run by
tests/app/admin_page_test.cpp.
"""

import base64
import os
import shutil
import sys

import chromium
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

WAIT = chromium.WAIT


class Failure(Exception):
    pass


def browser():
    driver, profile = chromium.start("dazavud-admin-", 1280, 900)
    # The browser's own login box cannot be typed into headless: the same
    # Basic credential goes on every request of the page instead.
    token = base64.b64encode(
        ("admin:" + os.environ["DAZAVUD_ADMIN_PASSWORD"]).encode()).decode()
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                           {"headers": {"Authorization": "Basic " + token}})
    return driver, profile


def screenshots(driver, shots, pictures):
    """Each (width, height, name): no sideways scroll; a phone's is the whole page."""
    for width, height, name in pictures:
        driver.set_window_size(width, height)
        wide = driver.execute_script(
            "return document.documentElement.scrollWidth - window.innerWidth;")
        if wide > 0:
            raise Failure(f"the page scrolls {wide}px sideways at {width}px")
        driver.execute_script("window.scrollTo(0, 0);")
        tall = driver.execute_script("return document.documentElement.scrollHeight;")
        if width < 600:
            driver.set_window_size(width, min(tall + 140, 2400))
        if not driver.save_screenshot(os.path.join(shots, name)):
            raise Failure(f"could not save {name}")


def no_script_errors(driver, refused=()):
    """No script error; a failed load only of the paths asked to be refused."""
    errors = [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"
              and not (e.get("source") == "network"
                       and any(path in e.get("message", "") for path in refused))]
    if errors:
        raise Failure("script errors: " + repr(errors))


def wait_for(driver, what, condition):
    try:
        return WebDriverWait(driver, WAIT, poll_frequency=0.1).until(lambda d: condition())
    except TimeoutException:
        raise Failure(what + ": " + driver.find_element(By.TAG_NAME, "body").text)


def state_of(driver, element_id):
    return driver.find_element(By.ID, element_id).get_attribute("data-state")


def type_into(element, text):
    # Typed over what is there, as a person does (clear() would leave the
    # field at once and redraw the form under the next keys).
    element.send_keys(Keys.CONTROL, "a")
    element.send_keys(text)
    # The form takes a name when the field is left, as a person tabs out of it.
    element.send_keys(Keys.TAB)


def station_card(driver, index):
    return driver.find_elements(By.CSS_SELECTOR, "#estacoes-lista fieldset.estacao")[index]


def fill_station(driver, index, name, port, fallback=""):
    type_into(station_card(driver, index).find_element(By.CSS_SELECTOR, '[data-campo="nome"]'),
              name)
    type_into(station_card(driver, index).find_element(By.CSS_SELECTOR, '[data-campo="porta"]'),
              port)
    if fallback:
        Select(station_card(driver, index).find_element(
            By.CSS_SELECTOR, '[data-campo="reserva"]')).select_by_value(fallback)


def stations(url, shots, grill_port, bar_port):
    driver, profile = browser()
    try:
        driver.get(url + "/admin/")
        driver.find_element(By.ID, "aba-estacoes").click()
        wait_for(driver, "the stations never loaded",
                 lambda: state_of(driver, "form-estacoes") == "pronto")
        groups = {s.get_attribute("data-codgru") for s in
                  driver.find_elements(By.CSS_SELECTOR, "#rotas select")}
        if not {"0001", "0002"} <= groups:
            raise Failure(f"the routes do not list the store's groups: {sorted(groups)}")
        if "LANCHES (0002)" not in driver.find_element(By.ID, "rotas").text:
            raise Failure("a group is not named: " + driver.find_element(By.ID, "rotas").text)

        # A port no printer takes: refused with its reason, nothing saved.
        driver.find_element(By.ID, "adicionar-estacao").click()
        fill_station(driver, 0, "Grelha", "USB001")
        driver.find_element(By.ID, "salvar-estacoes").click()
        wait_for(driver, "the refused layout was not said",
                 lambda: state_of(driver, "form-estacoes") == "recusado")
        refusal = driver.find_element(By.ID, "aviso-estacoes").text
        if "Porta não definida" not in refusal:
            raise Failure("the refusal does not give the server's reason: " + refusal)

        fill_station(driver, 0, "Grelha", grill_port)
        driver.find_element(By.ID, "adicionar-estacao").click()
        fill_station(driver, 1, "Bar", bar_port, fallback="Grelha")
        Select(driver.find_element(By.CSS_SELECTOR, '#rotas select[data-codgru="0002"]')
               ).select_by_value("Grelha")
        Select(driver.find_element(By.CSS_SELECTOR, '#rotas select[data-codgru="0001"]')
               ).select_by_value("Bar")
        driver.find_element(By.ID, "salvar-estacoes").click()
        wait_for(driver, "the layout was not saved",
                 lambda: state_of(driver, "form-estacoes") == "salvo")
        if driver.find_element(By.ID, "aviso-estacoes").text:
            raise Failure("a refusal is still shown after the save")
        # What the form shows now is the server's answer.
        bar = [c for c in driver.find_elements(By.CSS_SELECTOR, "#estacoes-lista fieldset")
               if c.find_element(By.TAG_NAME, "legend").text == "Bar"][0]
        if Select(bar.find_element(By.CSS_SELECTOR, '[data-campo="reserva"]')
                  ).first_selected_option.text != "Grelha":
            raise Failure("Bar's fallback did not come back from the server")
        screenshots(driver, shots, ((1280, 800, "admin-estacoes.png"),
                                    (360, 740, "admin-estacoes-celular.png")))
        no_script_errors(driver, refused=("/admin/api/estacoes - ",))
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def printer_card(driver, station):
    return driver.find_element(By.CSS_SELECTOR, f'#impressoras article[data-estacao="{station}"]')


def printed(driver, station):
    def said():
        try:
            out = printer_card(driver, station).find_element(By.CSS_SELECTOR, ".resultado")
            return out.text if out.get_attribute("data-state") == "pronto" else None
        except StaleElementReferenceException:
            return None  # the cards were being redrawn
    text = wait_for(driver, f"{station}'s print was never answered", said)
    if "aceitou" not in text:
        raise Failure(f"{station}'s printer did not take it: {text}")
    wait_for(driver, "the printers were not read again",
             lambda: state_of(driver, "impressoras") == "pronto")


def printers(url, shots):
    driver, profile = browser()
    try:
        driver.get(url + "/admin/")
        driver.find_element(By.ID, "aba-impressoras").click()
        wait_for(driver, "the printers never loaded",
                 lambda: state_of(driver, "impressoras") == "pronto")
        for station in ("Grelha", "Bar"):
            card = printer_card(driver, station)
            status = card.find_element(By.CSS_SELECTOR, ".estado").text
            if status != "Pronta":
                raise Failure(f"{station}'s printer shows {status!r}: {card.text}")
            if not card.find_elements(By.CSS_SELECTOR, 'tr[data-tipo="cozinha"]'):
                raise Failure(f"{station}'s kitchen ticket is not among its jobs: {card.text}")
        if not driver.find_elements(By.CSS_SELECTOR, '#impressoras article[data-estacao=""]'):
            raise Failure("sistema's kitchen printer is not shown")

        printer_card(driver, "Bar").find_element(By.CSS_SELECTOR, "button.teste").click()
        printed(driver, "Bar")
        printer_card(driver, "Grelha").find_element(
            By.CSS_SELECTOR, 'tr[data-tipo="cozinha"] button.reimprimir').click()
        printed(driver, "Grelha")
        jobs = printer_card(driver, "Grelha").text
        if "reimpressão" not in jobs:
            raise Failure("the reprint is not among Grelha's jobs: " + jobs)
        screenshots(driver, shots, ((1280, 800, "admin-impressoras.png"),
                                    (360, 740, "admin-impressoras-celular.png")))
        no_script_errors(driver)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def main(url, codven, product, shots):
    driver, profile = browser()
    try:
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

        # The phone's picture is the whole page: its figures and rows, as a manager scrolls them.
        screenshots(driver, shots, ((1280, 900, "admin-auditoria.png"),
                                    (390, 844, "admin-auditoria-celular.png")))
        no_script_errors(driver)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    try:
        if sys.argv[2] == "--estacoes":
            os.makedirs(sys.argv[3], exist_ok=True)
            stations(sys.argv[1], *sys.argv[3:6])
        elif sys.argv[2] == "--impressoras":
            os.makedirs(sys.argv[3], exist_ok=True)
            printers(sys.argv[1], sys.argv[3])
        else:
            os.makedirs(sys.argv[4], exist_ok=True)
            main(*sys.argv[1:5])
    except Failure as e:
        print("admin_page.py:", e, file=sys.stderr)
        sys.exit(1)
