#!/usr/bin/python3
"""The kitchen's screen in headless Chromium at 1280x800, against the real
server.

    cozinha_page.py URL SCREENSHOT_DIR

URL is the server's origin (http://127.0.0.1:port); the device credential
comes from DAZAVUD_HTTP_USER and DAZAVUD_HTTP_PASSWORD. The server holds the
grill's (Grelha, a screen) tickets of tables 14 (sent long enough ago to be
red) and 15 (amber). The script signs in, picks Grelha, then sends table 12's
order as a waiter's phone does and expects its ticket to arrive within 2 s,
read at once on the event stream's word, not by the board's poll (every
10 s): the screen flashes, and the ticket has its add-on, preference and
note; strikes an item, bumps the ticket and recalls it; cancels the fries as
a waiter does and expects them flagged CANCELADO within 2 s (another flash).
Saves cozinha-tela.png (1280x800). Then the stream is cut (the browser
reaches the server through a relay) and "sem atualização ao vivo" shows, in
cozinha-sem-ao-vivo.png.

Exits 0 when every check holds, 1 with the reasons otherwise. Run by
tests/app/kitchen_page_test.cpp.
"""

import base64
import os
import shutil
import sys
import time
import urllib.request

import chromium
from relay import Relay
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

WAIT = chromium.WAIT
POLL_S = 10  # POLL_MS in cozinha/cozinha.js
LIVE_S = 2  # how soon an event's change is on the board


class Failure(Exception):
    pass


def browser():
    driver, profile = chromium.start("dazavud-cozinha-", 1280, 800)
    # The tablet's or the TV's screen exactly, whatever the window around it.
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
    return driver, profile


class Screen:
    """origin: the server's, for the waiters' requests; the browser reaches it
    through relay."""

    def __init__(self, driver, origin, relay):
        self.driver = driver
        self.origin = origin
        self.relay = relay

    def find(self, testid):
        try:
            return WebDriverWait(self.driver, WAIT).until(
                lambda d: d.find_element(By.CSS_SELECTOR, f'[data-testid="{testid}"]'))
        except TimeoutException:
            raise Failure(f"{testid} never showed") from None

    def until(self, what, check, timeout=WAIT):
        """Waits for check() (retried while the board redraws under it)."""
        def holds(_):
            try:
                return check()
            except StaleElementReferenceException:
                return False
        try:
            WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(holds)
        except TimeoutException:
            raise Failure(what) from None

    def ticket_of(self, mesa):
        """{id, text, cls} of the table's ticket on the board, or None (read at once, in the page)."""
        return self.driver.execute_script("""
            for (const t of document.querySelectorAll('article.ticket')) {
              if (t.querySelector('.mesa span').textContent !== 'Mesa ' + arguments[0]) continue;
              return { id: t.dataset.testid.split('-')[1], text: t.innerText, cls: t.className };
            }
            return null;""", mesa)

    def order(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('article.ticket .mesa span:first-child')]"
            ".map((s) => s.textContent);")

    def click(self, testid):
        self.until(f"{testid} could not be tapped", lambda: self.find(testid).click() or True)

    def attribute(self, testid, name):
        return self.driver.execute_script(
            "const e = document.querySelector(`[data-testid=\"${arguments[0]}\"]`);"
            "return e ? e.getAttribute(arguments[1]) : null;", testid, name)

    def text(self, testid):
        return self.driver.execute_script(
            "const e = document.querySelector(`[data-testid=\"${arguments[0]}\"]`);"
            "return e ? e.innerText : '';", testid)

    def now(self):
        return self.driver.execute_script("return performance.now();")

    def reads(self):
        """When the board was read (ms since the page loaded), oldest first."""
        return self.driver.execute_script(
            "return performance.getEntriesByType('resource')"
            ".filter((e) => e.name.includes('/api/cozinha/tela/')).map((e) => e.startTime);")

    def stream(self):
        return self.driver.execute_script("return document.body.dataset.aoVivo;")

    def note(self):
        return self.driver.execute_script(
            "const e = document.querySelector('[data-testid=\"ao-vivo\"]');"
            "return e.getClientRects().length ? e.textContent : '';")

    def flashes(self):
        return int(self.driver.execute_script("return document.body.dataset.piscou || '0';"))

    def api(self, path):
        """A waiter's phone's request, with the device credential."""
        token = base64.b64encode((os.environ["DAZAVUD_HTTP_USER"] + ":" +
                                  os.environ["DAZAVUD_HTTP_PASSWORD"]).encode()).decode()
        request = urllib.request.Request(self.origin + path,
                                         headers={"Authorization": "Basic " + token})
        with urllib.request.urlopen(request, timeout=WAIT) as answer:
            return answer.read().decode()


def scenario(screen, shots):
    d = screen.driver
    d.get(screen.relay.url + "/cozinha/")
    user = screen.find("entrar")  # the sign-in form
    d.find_element(By.ID, "usuario").send_keys(os.environ["DAZAVUD_HTTP_USER"])
    d.find_element(By.ID, "senha").send_keys(os.environ["DAZAVUD_HTTP_PASSWORD"])
    user.click()
    screen.find("estacao-Grelha").click()
    screen.until("the grill's two tickets never showed",
                 lambda: screen.ticket_of(14) is not None and screen.ticket_of(15) is not None)

    # Oldest first, left to right; each coloured by its age.
    if screen.order() != ["Mesa 14", "Mesa 15"]:
        raise Failure(f"the tickets are not oldest first: {screen.order()}")
    if "vermelho" not in screen.ticket_of(14)["cls"]:
        raise Failure("table 14's ticket, sent 12 minutes ago, is not red")
    if "ambar" not in screen.ticket_of(15)["cls"]:
        raise Failure("table 15's ticket, sent 6 minutes ago, is not amber")

    # A waiter sends table 12: its ticket arrives on the right within LIVE_S,
    # the screen flashes. The board is left alone for 3 s first: it is not
    # read meanwhile, and the read that brings the ticket comes well before
    # its poll would.
    screen.until("the event stream never opened", lambda: screen.stream() == "ao-vivo")
    if screen.note():
        raise Failure(f"the stream is up and the screen says {screen.note()!r}")
    # The board's first read, then the one the stream's opening asks for.
    screen.until("the board was not read again as the stream opened",
                 lambda: len(screen.reads()) == 2)
    quiet = screen.reads()
    time.sleep(3)
    if screen.reads() != quiet:
        raise Failure(f"the board was read at {screen.reads()} ms, after {quiet[-1]}, in 3 s")
    before = screen.flashes()
    sent = screen.now()
    answer = screen.api("/api/pedido/imprimirpedidocozinha/12")
    if answer != '{"result":"1"}':
        raise Failure(f"the kitchen send answered {answer}")
    screen.until(f"table 12's ticket did not arrive within {LIVE_S} s",
                 lambda: screen.ticket_of(12) is not None, timeout=LIVE_S)
    screen.until("the screen did not flash for the new ticket",
                 lambda: screen.flashes() > before, timeout=LIVE_S)
    read = next(t for t in screen.reads() if t >= sent)
    if read - quiet[-1] >= POLL_S * 1000:
        raise Failure(f"the ticket came with the poll: reads at {screen.reads()} ms, sent at {sent}")
    ticket = screen.ticket_of(12)
    for fragment in ("2× X-BURGUER", "+ BACON", "• SEM CEBOLA", "Obs.: BEM PASSADO",
                 "1× BATATA FRITA", "ANA", "0 min", "Pronto"):
        if fragment not in ticket["text"]:
            raise Failure(f"table 12's ticket lacks {fragment!r}: {ticket['text']!r}")
    if screen.order()[-1] != "Mesa 12":
        raise Failure(f"the newest ticket is not the last one: {screen.order()}")
    if "vermelho" in ticket["cls"] or "ambar" in ticket["cls"]:
        raise Failure("a ticket just sent is coloured as late")
    strip = screen.text("dia")
    if "2× X-BURGUER" not in strip or "1× PICANHA" not in strip:
        raise Failure(f"the day's counts are not right: {strip!r}")

    # Big enough for wet hands, and the newest ticket in view without scrolling.
    number = ticket["id"]
    for testid in ("item-1", "pronto-" + number, "voltar"):
        height = d.execute_script(
            "return document.querySelector(`[data-testid=\"${arguments[0]}\"]`)"
            ".getBoundingClientRect().height;", testid)
        if height < 64:
            raise Failure(f"{testid} is {height}px tall")
    right = d.execute_script(
        "return document.querySelector('article.ticket:last-of-type').getBoundingClientRect().right;")
    if right > 1280:
        raise Failure(f"the newest ticket ends at {right}px, off the screen")

    # The burger struck through, then the ticket bumped and recalled.
    screen.click("item-1")
    screen.until("the burger was not struck through",
                 lambda: screen.attribute("item-1", "aria-pressed") == "true")
    screen.click("pronto-" + number)
    screen.until("the bumped ticket stayed", lambda: screen.ticket_of(12) is None)
    screen.until("Voltar does not offer table 12",
                 lambda: screen.text("voltar") == "Voltar mesa 12")
    screen.click("voltar")
    screen.until("the recalled ticket did not come back", lambda: screen.ticket_of(12) is not None)
    if screen.attribute("item-1", "aria-pressed") != "true":
        raise Failure("the recalled ticket lost its struck item")

    # The waiter cancels the fries: flagged on the ticket, and a flash.
    before = screen.flashes()
    answer = screen.api("/api/pedido/excluiritem/12/2")
    if answer != '{"mensagem":"SUCESSO"}':
        raise Failure(f"the cancellation answered {answer}")
    screen.until(f"the fries did not show CANCELADO within {LIVE_S} s",
                 lambda: "CANCELADO" in screen.text("item-2"), timeout=LIVE_S)
    if "cancelado" not in (screen.attribute("item-2", "class") or ""):
        raise Failure("the cancelled fries are not marked")
    screen.until("the screen did not flash for the cancellation",
                 lambda: screen.flashes() > before, timeout=LIVE_S)
    screen.until("the cancelled fries still count in the day's strip",
                 lambda: "BATATA" not in screen.text("dia"))

    d.execute_script("document.body.classList.remove('piscar');")
    wide = d.execute_script("return document.documentElement.scrollWidth - window.innerWidth;")
    tall = d.execute_script("return document.documentElement.scrollHeight - window.innerHeight;")
    if wide > 0 or tall > 0:
        raise Failure(f"the page scrolls ({wide}px sideways, {tall}px down)")
    d.save_screenshot(os.path.join(shots, "cozinha-tela.png"))

    # The stream cut, and refused from then on: the corner says so.
    d.execute_cdp_cmd("Network.enable", {})
    d.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*/api/eventos"]})
    screen.relay.cut()
    screen.until("the cut stream is not shown as down", lambda: screen.stream() == "caiu")
    if screen.note() != "Sem atualização ao vivo":
        raise Failure(f"the stream is down and the screen says {screen.note()!r}")
    d.save_screenshot(os.path.join(shots, "cozinha-sem-ao-vivo.png"))


def main():
    origin, shots = sys.argv[1], sys.argv[2]
    os.makedirs(shots, exist_ok=True)
    relay = Relay(origin)
    driver, profile = browser()
    try:
        scenario(Screen(driver, origin, relay), shots)
        errors = [e for e in driver.get_log("browser")
                  if e["level"] == "SEVERE" and "/api/eventos" not in e["message"]]
        if errors:
            raise Failure(f"the console has errors: {errors}")
    except Failure as f:
        print(f"cozinha_page.py: {f}", file=sys.stderr)
        for entry in driver.get_log("browser"):
            print(entry, file=sys.stderr)
        return 1
    finally:
        driver.quit()
        relay.close()
        shutil.rmtree(profile, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
