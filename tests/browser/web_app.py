#!/usr/bin/python3
"""The waiters' web app in headless Chromium on a 360x740 touch screen, driven
through Selenium against the real server and its store.

    web_app.py SCENARIO URL PGHOST DATABASE SCREENSHOT_DIR [SERVER_PID | LOCAL_DATABASE]

URL is the server's origin (http://127.0.0.1:port); PGHOST the test cluster's
socket folder and DATABASE the demo store the server uses, which the script
reads with psql after each write. Scenarios:

  flow     sign in, open a table, add two items (an add-on and a preference),
           change a quantity, cancel an item, send to the kitchen, reprint an
           item, print the check; screenshots of the main screens; Trocar
           garçom signs the waiter out on the server
  senhas   a wrong device password, a wrong waiter password, a blocked waiter
           (the server's one refusal); a device credential refused mid-shift,
           asked again over the table; a waiter's token refused mid-shift, the
           waiter signed in again and the write sent once more
  queda    the server stops while an item is being added, then while the table
           goes to the kitchen: the app says so each time, retries with the same
           item id or Idempotency-Key, and each write happens once
  outro-site  the browser logs in with Basic credentials (and holds the session
           cookie), then a page served from another origin (127.0.0.2) links to
           an item's cancel route and posts a form to an item's edit: both are
           refused and the store keeps the items; the app still reads and writes
  sem-rede the app is installable (its manifest, its service worker); the
           network goes (DevTools' offline emulation) on a table: its
           data stays, with its age; three items added offline wait in the
           outbox as "aguardando rede"; the tab is closed and another opened,
           still offline and the server stopped (SERVER_PID): the service
           worker serves the app, and the outbox is still there; the network comes
           back, the waiter signs in, and each item lands once, in order;
           a screenshot of the outbox offline
  reinicio the app over plain HTTP at a LAN name (no service worker, no
           Web Locks); the browser is killed (SIGKILL) while an add, then a
           kitchen ticket, waits in the store; started again on the same
           profile and signed in, the app sends each again under its key and
           each happens once
  ao-vivo  the event stream: its reader's cases run in the page (app/eventos.js);
           another waiter's item (added through the API) shows on the table
           on screen within 1 s, and on the tables list, with no read of the
           table in between (the refresh while the stream is up is a minute);
           the stream cut and refused: "sem atualização ao vivo" shows, the
           table's polling brings another item, and with the stream back the
           note goes; all of it on a page the service worker controls
  gerente  the server requires a manager for printed items (LOCAL_DATABASE is
           its own database, holding the audit trail): a reprint asks for one
           and "Cancelar" gives up; a cancellation asks for one, a wrong
           password and a waiter who is no manager are refused with the item
           unchanged, the right manager with a reason cancels it, and the
           trail names the manager and the reason; then too many wrong
           waiter passwords are answered with the wait in plain words

The device credential comes from DAZAVUD_HTTP_USER and DAZAVUD_HTTP_PASSWORD.
Exits 0 when every check holds, 1 with the reasons otherwise. Run by
tests/app/web_app_test.cpp.
"""

import base64
import html
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from urllib.parse import quote, urlsplit

from relay import Relay
from selenium import webdriver
from selenium.common.exceptions import (StaleElementReferenceException, TimeoutException,
                                        WebDriverException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

WAIT = 20
APP_PRINT_TIMEOUT = 20  # PRINT_TIMEOUT_MS in app/api.js, in seconds
WIDTH, HEIGHT = 360, 740
OTHER_SITE_HOST = "127.0.0.2"  # where outro-site serves its page: another origin, and another site
LAN_HOST = "garcom.lan"  # a name for the server, as on the restaurant's network


class Failure(Exception):
    pass


class Store:
    def __init__(self, host, db, role="varentis"):
        self.args = ["psql", "-h", host, "-U", role, "-d", db, "-X", "-A", "-t", "-q",
                     "-v", "ON_ERROR_STOP=1"]
        self.host = host
        self.db = db

    def value(self, sql):
        out = subprocess.run(self.args + ["-c", sql], check=True, capture_output=True, text=True)
        return out.stdout.strip()

    def expect(self, sql, expected, what):
        got = self.value(sql)
        if got != expected:
            raise Failure(f"store: {what}: expected {expected!r}, found {got!r} ({sql})")


class App:
    """lan: the app at a name of the restaurant's network over plain HTTP
    (LAN_HOST, resolved to the server's address), as phones reach it: no secure
    context, so no service worker and no Web Locks."""

    def __init__(self, url, shots, lan=False):
        parts = urlsplit(url)
        self.server_host = parts.hostname
        self.url = f"{parts.scheme}://{LAN_HOST}:{parts.port}" if lan else url
        self.shots = shots
        self.profile = tempfile.mkdtemp(prefix="dazavud-app-")
        self.start()

    def start(self):
        """Chromium on this App's profile: a new one, or what a killed browser left."""
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        host = self.server_host
        for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                         "--no-first-run", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync", "--hide-scrollbars",
                         "--user-data-dir=" + self.profile,
                         f"--host-resolver-rules=MAP {LAN_HOST} {host} , MAP * ~NOTFOUND , EXCLUDE " + host +
                         " , EXCLUDE " + OTHER_SITE_HOST):
            options.add_argument(argument)
        options.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {"width": WIDTH, "height": HEIGHT, "pixelRatio": 2.0, "touch": True}})
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        # A session of its own: kill() ends the browser's process group, never this script's.
        service = Service("/usr/bin/chromedriver", popen_kw={"start_new_session": True})
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_page_load_timeout(WAIT)

    def close(self):
        try:
            self.driver.quit()
        except WebDriverException:
            pass  # a browser killed and not started again
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def kill(self):
        """The browser dies at once, as when the phone's battery goes: SIGKILL
        to its process group (Chromium's, its children's and chromedriver's,
        which starts a session of its own), none given a chance to save anything."""
        group = os.getpgid(self.driver.service.process.pid)
        if group == os.getpgid(0):
            raise Failure("chromedriver shares the script's process group")
        os.killpg(group, signal.SIGKILL)
        self.driver.service.process.wait()

    def network(self, online):
        """Cuts this tab's network (DevTools' offline emulation), or gives it back."""
        self.driver.execute_cdp_cmd("Network.enable", {})
        self.driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": not online, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})

    def outbox(self):
        """The operations the app keeps in IndexedDB, oldest first."""
        return self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const open = indexedDB.open('dazavud');
            open.onerror = () => done(null);
            open.onsuccess = () => {
              const db = open.result;
              if (!db.objectStoreNames.contains('fila')) { db.close(); done(null); return; }
              const all = db.transaction('fila').objectStore('fila').getAll();
              all.onsuccess = () => { db.close(); done(all.result); };
            };""")

    def kept_text(self):
        """Everything the app keeps in IndexedDB, as one JSON text."""
        return self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const open = indexedDB.open('dazavud');
            open.onerror = () => done('');
            open.onsuccess = () => {
              const db = open.result;
              const names = Array.from(db.objectStoreNames);
              if (names.length === 0) { db.close(); done('{}'); return; }
              const t = db.transaction(names);
              const kept = {};
              for (const n of names) t.objectStore(n).getAll().onsuccess = (e) => { kept[n] = e.target.result; };
              t.oncomplete = () => { db.close(); done(JSON.stringify(kept)); };
            };""")

    def wait_outbox(self, count):
        try:
            WebDriverWait(self.driver, WAIT, poll_frequency=0.2).until(
                lambda d: len(self.outbox() or []) == count)
        except TimeoutException:
            raise Failure(f"the outbox does not hold {count}: {self.outbox()!r}")

    def open(self, path="/app/"):
        self.driver.get(self.url + path)

    def find(self, testid, timeout=WAIT):
        selector = f'[data-testid="{testid}"]'
        try:
            # The screens redraw their lists while polling: an element may go stale under us.
            return WebDriverWait(self.driver, timeout, poll_frequency=0.1,
                                 ignored_exceptions=(StaleElementReferenceException,)).until(
                lambda d: next((e for e in d.find_elements(By.CSS_SELECTOR, selector)
                                if e.is_displayed()), None))
        except TimeoutException:
            raise Failure(f"{testid} not shown within {timeout}s; screen: {self.text()!r}")

    def absent(self, testid):
        return not self.driver.find_elements(By.CSS_SELECTOR, f'[data-testid="{testid}"]')

    def click(self, testid, inner=None):
        for attempt in range(3):
            try:
                element = self.find(testid)
                if inner:
                    element = element.find_element(By.CSS_SELECTOR, inner)
                self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'});",
                                           element)
                element.click()
                return
            except StaleElementReferenceException:
                if attempt == 2:
                    raise

    def type(self, element_id, text):
        field = self.driver.find_element(By.ID, element_id)
        field.clear()
        field.send_keys(text)

    def text(self):
        return self.driver.execute_script("return document.body.innerText;")

    def wait_text(self, testid, fragment, timeout=WAIT):
        try:
            WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(
                lambda d: fragment in d.execute_script(
                    "const e = document.querySelector(arguments[0]); return e ? e.textContent : '';",
                    f'[data-testid="{testid}"]'))
        except TimeoutException:
            shown = self.driver.execute_script(
                "const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                f'[data-testid="{testid}"]')
            raise Failure(f"{testid} does not say {fragment!r} within {timeout}s; it says {shown!r}")

    def wait_gone(self, testid):
        try:
            WebDriverWait(self.driver, WAIT, poll_frequency=0.1).until(lambda d: self.absent(testid))
        except TimeoutException:
            raise Failure(f"{testid} still shown")

    def screenshot(self, name):
        if not self.driver.save_screenshot(os.path.join(self.shots, name)):
            raise Failure(f"could not save {name}")

    def check_layout(self, where):
        """Nothing scrolls sideways; every visible control is at least 48x48 CSS px."""
        wide = self.driver.execute_script(
            "return document.documentElement.scrollWidth - window.innerWidth;")
        if wide > 0:
            raise Failure(f"{where}: the page scrolls {wide}px sideways at {WIDTH}px")
        small = self.driver.execute_script("""
            return Array.from(document.querySelectorAll('button, a, input:not([type=checkbox]), textarea, label.opcao'))
              .filter(e => e.offsetParent !== null)
              .map(e => [e.getBoundingClientRect(), e])
              .filter(([r]) => r.width < 47.5 || r.height < 47.5)
              .map(([r, e]) => `${e.tagName} ${e.textContent.trim().slice(0, 20)} ${Math.round(r.width)}x${Math.round(r.height)}`);
        """)
        if small:
            raise Failure(f"{where}: controls under 48px: {small}")
        unlabelled = self.driver.execute_script("""
            return Array.from(document.querySelectorAll('input, textarea'))
              .filter(e => e.offsetParent !== null && !(e.labels && e.labels.length) && !e.getAttribute('aria-label'))
              .map(e => e.id || e.name);
        """)
        if unlabelled:
            raise Failure(f"{where}: fields without a label: {unlabelled}")

    def console_errors(self, allowed=()):
        return [e["message"] for e in self.driver.get_log("browser") if e["level"] == "SEVERE"
                and not any(a in e["message"] for a in allowed)]

    def sign_in_device(self, user, password):
        self.find("tela-aparelho")
        self.type("dev-usuario", user)
        self.type("dev-senha", password)
        self.click("salvar-aparelho")

    def sign_in(self, user, password, codusu, waiter_password):
        self.open()
        self.sign_in_device(user, password)
        self.find("tela-garcom")
        self.click(f"garcom-{codusu}")
        self.type("senha-garcom", waiter_password)
        self.click("entrar")
        self.find("tela-mesas")


def item_id(store, mesa, nompro):
    return store.value(f"select id from arqmesasitens where codmesa = {mesa} and "
                       f"nompro = '{nompro}' and sitlan = 'V'")


def flow(app, store, user, password):
    app.open()
    app.sign_in_device(user, password)
    app.find("tela-garcom")
    # Only users the record lets use the app: JOÃO (acessomobile N) is not listed.
    app.find("garcom-5")
    if not app.absent("garcom-7"):
        raise Failure("a user without mobile access is offered")
    app.click("garcom-5")
    app.type("senha-garcom", "1234")
    app.check_layout("sign-in")
    app.screenshot("app-entrar.png")
    app.click("entrar")
    app.find("tela-mesas")
    stored = app.driver.execute_script(
        "return [localStorage.length, document.body.innerText, JSON.stringify(sessionStorage)];")
    if stored[0] != 0:
        raise Failure("the app wrote to localStorage")
    for secret in (password, "1234"):
        if secret in stored[1] or secret in stored[2]:
            raise Failure("a password shows on the page or sits in sessionStorage in clear")

    # Table 3 is open in the demo; the keypad jumps to it without opening anything.
    app.wait_text("mesa-3", "R$ 34,90")
    app.click("ir-para-mesa")
    app.click("tecla-3")
    app.click("tecla-ir")
    app.find("tela-mesa")
    app.wait_text("total-mesa", "R$ 34,90")
    store.expect("select count(*) from arqmesas where codmesa = 3", "1", "table 3 rows")
    app.driver.back()
    app.find("tela-mesas")

    # Table 12 is free: the keypad asks before opening it.
    app.click("ir-para-mesa")
    app.click("tecla-1")
    app.click("tecla-2")
    app.check_layout("keypad")
    app.click("tecla-ir")
    app.click("confirmar")
    app.find("tela-mesa")
    store.expect("select count(*) || codven || nomven from arqmesas where codmesa = 12 "
                 "group by codven, nomven", "15ANA", "table 12 opened once for ANA")

    # An item with an add-on and a preference, found by group.
    app.click("adicionar")
    app.find("tela-adicionar")
    app.click("grupo-0002")
    app.click("produto-0002-000010")
    app.find("folha-produto")
    app.click("adicional-1")
    app.click("preferencia-1")
    app.type("produto-obs", "SEM MAIONESE")
    app.wait_text("confirmar-adicionar", "R$ 28,90")
    app.check_layout("product sheet")
    app.screenshot("app-adicionar.png")
    app.click("confirmar-adicionar")
    app.wait_text("mensagem", "X-BURGUER adicionado à mesa 12")
    burger = item_id(store, 12, "X-BURGUER")
    store.expect(f"select qtdpro::text || '|' || valbai || '|' || valtot || '|' || obs || '|' || codven "
                 f"from arqmesasitens where id = {burger}", "1.0000|28.9000|28.9000|SEM MAIONESE|001",
                 "X-BURGUER with BACON")
    store.expect(f"select string_agg(nompro, ',') from arqmesasadicionais where iditemmesa = {burger}",
                 "BACON", "add-ons of X-BURGUER")
    store.expect(f"select string_agg(descricao, ',') from arqmesaspreferencias where iditemmesa = {burger}",
                 "SEM CEBOLA", "preferences of X-BURGUER")
    store.expect("select vrtotal from arqmesas where codmesa = 12", "28.9000", "table 12 total")

    # A second item found by name, accents and case ignored.
    app.type("busca-produto", "refrig")
    app.click("produto-0001-000001")
    app.find("folha-produto")
    app.click("confirmar-adicionar")
    app.wait_text("mensagem", "REFRIGERANTE COLA LATA 350ML adicionado")
    soda = item_id(store, 12, "REFRIGERANTE COLA LATA 350ML")
    store.expect("select count(*) from arqmesasitens where codmesa = 12", "2", "items on table 12")
    store.expect("select vrtotal from arqmesas where codmesa = 12", "34.9000", "table 12 total")
    app.type("busca-produto", "acai")
    app.find("produto-0004-000031")

    app.click("concluir")
    app.find(f"item-{soda}")
    app.wait_text("total-mesa", "R$ 34,90")
    app.wait_text(f"item-{burger}", "BACON")
    app.wait_text(f"item-{burger}", "SEM CEBOLA")
    app.wait_text(f"item-{burger}", "NOVO")
    app.check_layout("table")
    app.screenshot("app-mesa.png")

    # Quantity 1 -> 2.
    app.click(f"item-{soda}", "button.item-topo")
    app.find("folha-item")
    app.click("mais")
    app.click("salvar-item")
    app.wait_text("mensagem", "Alterar REFRIGERANTE COLA LATA 350ML ✓")
    store.expect(f"select qtdpro || '|' || valtot from arqmesasitens where id = {soda}",
                 "2.0000|12.0000", "soda quantity")
    store.expect("select vrtotal from arqmesas where codmesa = 12", "40.9000", "table 12 total")
    app.wait_text("total-mesa", "R$ 40,90")

    # Cancel it, after the confirmation.
    app.click(f"item-{soda}", "button.item-topo")
    app.click("cancelar-item")
    app.find("confirmar-cancelar")
    app.click("confirmar")
    app.wait_text("mensagem", "Cancelar REFRIGERANTE COLA LATA 350ML ✓")
    app.wait_gone(f"item-{soda}")
    store.expect(f"select sitlan || impresso from arqmesasitens where id = {soda}", "CS",
                 "cancelled soda, kept off the kitchen ticket")
    store.expect("select vrtotal from arqmesas where codmesa = 12", "28.9000", "table 12 total")

    # Kitchen: a second tap right after the first sends nothing more.
    app.driver.execute_script("arguments[0].click(); arguments[0].click();",
                              app.find("enviar-cozinha"))
    app.wait_text("mensagem", "Enviado para a cozinha ✓")
    store.expect(f"select impresso from arqmesasitens where id = {burger}", "S", "burger printed")
    app.wait_text(f"item-{burger}", "✓ Impresso")

    app.click(f"item-{burger}", "button.item-topo")
    app.click("reimprimir")
    app.wait_text("mensagem", "Item reimpresso na cozinha ✓")

    # Remove the add-on: the item and the table lose its price.
    bacon = store.value(f"select id from arqmesasadicionais where iditemmesa = {burger}")
    app.click(f"remover-adicional-{bacon}")
    app.find("confirmar-remover")
    app.click("confirmar")
    app.wait_text("mensagem", "Remover BACON ✓")
    app.wait_gone(f"remover-adicional-{bacon}")
    store.expect(f"select count(*) from arqmesasadicionais where iditemmesa = {burger}", "0",
                 "add-ons of X-BURGUER")
    store.expect(f"select valbai || '|' || valtot from arqmesasitens where id = {burger}",
                 "24.9000|24.9000", "X-BURGUER without BACON")
    app.wait_text("total-mesa", "R$ 24,90")

    app.click("imprimir-conferencia")
    app.wait_text("mensagem", "Conferência impressa no caixa ✓")

    app.driver.back()
    app.find("tela-mesas")
    app.wait_text("mesa-12", "R$ 24,90")
    app.wait_text("mesa-12", "Minha")
    app.check_layout("tables")
    app.screenshot("app-mesas.png")

    # Items are told apart by seller code: ANA's own (001) carry no waiter line,
    # one BRUNO (002) added on her table does.
    store.value("insert into arqmesasitens (id, codmesa, codgru, codpro, nompro, qtdpro, valbai, valtot,"
                " sitlan, codven, nomven, horite, impresso) values"
                " (9001, 3, '0001', '000001', 'SUCO', 1, 5, 5, 'V', '002', 'BRUNO', '12:20:00', 'S')")
    app.click("mesa-3")
    app.wait_text("item-9001", "Garçom: BRUNO")
    for own in ("item-1", "item-2"):
        if "Garçom:" in app.find(own).text:
            raise Failure(f"{own}, ANA's own item, shows a waiter line")
    app.driver.back()
    app.find("tela-mesas")

    # Trocar garçom signs out on the server: the old token renews no more.
    token = app.driver.execute_script(
        "return JSON.parse(sessionStorage.getItem('dz.garcom.token')).token;")
    # IndexedDB keeps reads and the outbox, never a credential, a password or the token.
    kept = app.kept_text()
    credential = app.driver.execute_script("return sessionStorage.getItem('dz.aparelho');")
    if "/pedido/itensmesa/12" not in kept or \
            any(s in kept for s in (token, credential, password, '"senha"', "senusu")):
        raise Failure("IndexedDB lacks the reads or holds a secret")
    app.click("trocar-garcom")
    app.find("tela-garcom")
    if app.driver.execute_script("return sessionStorage.getItem('dz.garcom.token');") is not None:
        raise Failure("the waiter's token stayed in the tab after Trocar garçom")
    status = app.driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        fetch('/api/garcom/renovar', {method: 'POST', credentials: 'omit', headers: {
            Authorization: sessionStorage.getItem('dz.aparelho'), 'X-Garcom-Token': arguments[0]}})
          .then((r) => done(r.status), () => done(0));""", token)
    if status != 403:
        raise Failure(f"the token renewed after Trocar garçom: {status}")
    errors = app.console_errors(allowed=("status of 403",))
    if errors:
        raise Failure(f"the console logged errors: {errors}")


def senhas(app, store, user, password):
    store.value("update arqusuarios set usubloq = 'S' where codusu = 6")
    app.open()
    app.sign_in_device(user, password + "x")
    app.wait_text("erro-aparelho", "Usuário ou senha do aparelho incorretos.")
    app.find("tela-aparelho")
    if app.driver.execute_script("return sessionStorage.length") != 0:
        raise Failure("a refused device credential was kept")
    app.sign_in_device(user, password)
    app.find("tela-garcom")
    # The server checks, with one answer for every refusal.
    cases = [("5", "9999", "Usuário ou senha inválidos."),
             ("6", "4321", "Usuário ou senha inválidos."),
             ("5", "", "Usuário ou senha inválidos.")]
    for codusu, typed, message in cases:
        app.click(f"garcom-{codusu}")
        app.type("senha-garcom", typed)
        app.click("entrar")
        app.wait_text("erro-garcom", message)
        app.find("tela-garcom")
    app.screenshot("app-senha-incorreta.png")

    # The device credential stops working mid-shift (here: the tab's copy is
    # spoiled): the app asks for it over the table it shows, the check waits,
    # and once the credential is given again the check prints and the table stays.
    app.click("garcom-5")
    app.type("senha-garcom", "1234")
    app.click("entrar")
    app.find("tela-mesas")
    app.click("mesa-3")
    app.find("tela-mesa")
    app.driver.execute_script(
        "sessionStorage.setItem('dz.aparelho', 'Basic ' + btoa('varentis:gasta'));")
    app.click("imprimir-conferencia")
    app.find("folha-aparelho")
    app.type("dev-usuario", user)
    app.type("dev-senha", password)
    app.click("salvar-aparelho")
    app.wait_text("mensagem", "Conferência impressa no caixa ✓")
    app.find("tela-mesa")
    if not app.absent("folha-aparelho"):
        raise Failure("the credential sheet stayed open")
    if not app.driver.current_url.endswith("#/mesa/3"):
        raise Failure(f"the app left the table: {app.driver.current_url}")

    # The waiter's token stops working mid-shift (spoiled here, as when signed
    # out elsewhere): the server refuses the write, the app asks the waiter to
    # sign in again, then the check prints and the table stays.
    app.driver.execute_script("""
        const t = JSON.parse(sessionStorage.getItem('dz.garcom.token'));
        t.token = 'A'.repeat(43);
        sessionStorage.setItem('dz.garcom.token', JSON.stringify(t));""")
    app.click("imprimir-conferencia")
    app.find("tela-garcom")
    app.wait_text("aviso", "entre de novo")
    app.click("garcom-5")
    app.type("senha-garcom", "1234")
    app.click("entrar")
    app.wait_text("mensagem", "Conferência impressa no caixa ✓")
    app.find("tela-mesa")
    if not app.driver.current_url.endswith("#/mesa/3"):
        raise Failure(f"the app left the table: {app.driver.current_url}")
    errors = app.console_errors(allowed=("status of 401", "status of 403"))
    if errors:
        raise Failure(f"the console logged errors: {errors}")


class TableLock:
    """Holds a lock on the items table that stops writes, in a psql session of its own."""

    def __init__(self, store):
        self.process = subprocess.Popen(store.args, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        # Writes wait, reads (the screen's polling) go on.
        self.process.stdin.write("begin; lock table arqmesasitens in exclusive mode; "
                                 "select 'locked';\n")
        self.process.stdin.flush()
        if self.process.stdout.readline().strip() != "locked":
            raise Failure("could not lock arqmesasitens")

    def release(self):
        if self.process.poll() is None:
            self.process.stdin.write("commit;\n")
            self.process.stdin.close()
            self.process.wait(timeout=WAIT)


def stop_while_writing(app, store, pid, action, answered):
    """Runs action (a click that writes to the items table) while the table is
    locked; once the write waits in the store the server stops, the lock goes
    and the write completes in the store unanswered. The app must say it got
    no answer; then the server resumes and the app must show `answered`."""
    lock = TableLock(store)
    stopped = False
    try:
        action()
        deadline = time.monotonic() + WAIT
        while store.value(f"select count(*) from pg_stat_activity where datname = '{store.db}' "
                          "and wait_event_type = 'Lock'") == "0":
            if time.monotonic() > deadline:
                raise Failure("the write never reached the store")
            time.sleep(0.1)
        os.kill(pid, signal.SIGSTOP)
        stopped = True
        lock.release()
        # The app gives up on an answer after its own time-out (20 s for a
        # print): wait past that, not just the usual bound.
        app.wait_text("fila", "O servidor não respondeu a tempo.", timeout=APP_PRINT_TIMEOUT + WAIT)
        if app.find("fila").get_attribute("data-estado") != "verificando":
            raise Failure("the queue does not say it is checking")
        app.screenshot("app-sem-resposta.png")
        os.kill(pid, signal.SIGCONT)
        stopped = False
        app.wait_text("mensagem", answered)
    finally:
        if stopped:
            os.kill(pid, signal.SIGCONT)
        lock.release()


def queda(app, store, user, password, pid):
    app.sign_in(user, password, "6", "4321")
    app.open("/app/#/mesa/3/novo")
    app.find("tela-adicionar")
    app.click("grupo-0002")
    app.click("produto-0002-000012")
    app.find("folha-produto")
    before = store.value("select count(*) from arqmesasitens")
    # The add: sent again under the same item id, stored once.
    stop_while_writing(app, store, pid, lambda: app.click("confirmar-adicionar"),
                       "MISTO QUENTE adicionado à mesa 3 ✓ (confirmado pelo servidor")
    store.expect("select count(*) from arqmesasitens where nompro = 'MISTO QUENTE'", "1",
                 "MISTO QUENTE rows after the retries")
    store.expect("select count(*) from arqmesasitens", str(int(before) + 1), "items in the store")
    store.expect("select vrtotal from arqmesas where codmesa = 3", "48.9000", "table 3 total")
    # The kitchen: sent again under the same Idempotency-Key, the answer is the
    # first one's ("printed"), not "nothing new", and the ticket prints once
    # (the capture is counted by the caller).
    app.click("concluir")
    app.find("tela-mesa")
    stop_while_writing(app, store, pid, lambda: app.click("enviar-cozinha"),
                       "Enviado para a cozinha ✓ (confirmado pelo servidor")
    store.expect("select count(*) from arqmesasitens where codmesa = 3 and impresso <> 'S'", "0",
                 "unprinted items on table 3")


class OtherSite:
    """A page of another origin (127.0.0.2, a port of its own) that aims a link
    and a form at the server's API, as a page on any site could."""

    def __init__(self, url):
        link = f"{url}/api/pedido/excluiritem/3/1"
        # A text/plain form sends its one field as name=value: the name opens a
        # JSON text and the value closes it.
        name = '{"idlan":2,"codmesa":3,"qtdpro":9,"valtot":54,"obs":"'
        page = (f'<!doctype html><title>Promo</title><a id="link" href="{html.escape(link)}">ver</a>'
                f'<form id="form" method="post" enctype="text/plain" '
                f'action="{html.escape(url)}/api/pedido/editaritem">'
                f'<input type="hidden" name="{html.escape(name)}" value=\'x"}}\'>'
                f'<button id="send">enviar</button></form>').encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        # Threaded: a connection Chromium opens ahead and leaves idle must not
        # hold up the page's own request.
        self.server = http.server.ThreadingHTTPServer((OTHER_SITE_HOST, 0), Handler)
        self.server.daemon_threads = True
        self.origin = f"http://{OTHER_SITE_HOST}:{self.server.server_port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def outro_site(app, store, user, password):
    parts = urlsplit(app.url)
    # A Basic login the browser keeps: its credential for the origin and the session cookie.
    app.driver.get(f"{parts.scheme}://{quote(user, safe='')}:{quote(password, safe='')}@"
                   f"{parts.netloc}/api/pedido/pedidos")
    if "dtsessionid" not in [c["name"] for c in app.driver.get_cookies()]:
        raise Failure(f"no session cookie after the login; the page says {app.text()!r}")
    before = store.value("select string_agg(id || sitlan || qtdpro, ',' order by id) "
                         "from arqmesasitens where codmesa = 3")
    site = OtherSite(app.url)
    try:
        for control in ("link", "send"):
            app.driver.get(site.origin + "/")
            app.driver.find_element(By.ID, control).click()
            try:
                WebDriverWait(app.driver, WAIT, poll_frequency=0.1).until(
                    lambda d: d.current_url.startswith(app.url + "/api/"))
                WebDriverWait(app.driver, WAIT, poll_frequency=0.1).until(
                    lambda d: "Requests from other sites are refused" in self_text(d))
            except TimeoutException:
                raise Failure(f"the {control} from {site.origin} was not refused: "
                              f"{app.driver.current_url} says {app.text()!r}")
            store.expect("select string_agg(id || sitlan || qtdpro, ',' order by id) "
                         "from arqmesasitens where codmesa = 3", before,
                         f"items of table 3 after the {control} from another site")
    finally:
        site.close()

    # The app, on the server's own origin, still reads and writes.
    app.sign_in(user, password, "5", "1234")
    app.click("mesa-3")
    app.find("tela-mesa")
    app.wait_text("total-mesa", "R$ 34,90")
    app.click("item-2", "button.item-topo")
    app.find("folha-item")
    app.click("mais")
    app.click("salvar-item")
    app.wait_text("mensagem", "Alterar REFRIGERANTE COLA LATA 350ML ✓")
    store.expect("select qtdpro from arqmesasitens where id = 2", "2.0000", "soda quantity")
    app.wait_text("total-mesa", "R$ 40,90")


def gerente(app, store, user, password, local):
    # GIL is the restaurant's manager (the back office's supervisor flag); ANA is not.
    store.value("insert into arqusuarios (codusu, nomusu, senusu, usubloq, acessomobile, ususuper)"
                " values (13, 'GIL', 'Gil-9876', 'N', 'S', 'S')")
    app.sign_in(user, password, "5", "1234")
    app.click("mesa-3")
    app.find("tela-mesa")
    app.wait_text("total-mesa", "R$ 34,90")
    app.wait_text("item-2", "✓ Impresso")

    # A reprint needs a manager too; "Cancelar" gives up and nothing is printed
    # (the caller checks the kitchen's capture).
    app.click("item-1", "button.item-topo")
    app.click("reimprimir")
    app.find("folha-gerente")
    app.click("cancelar-gerente")
    app.wait_text("aviso", "Reimprimir X-BURGUER: não foi feito. Sem a autorização de um gerente")
    app.wait_text("fila", "✗ recusado: Sem a autorização de um gerente")
    app.wait_gone("folha-gerente")

    # Cancelling the printed soda: refused for want of a manager, the dialog asks for one.
    app.click("item-2", "button.item-topo")
    app.click("cancelar-item")
    app.find("confirmar-cancelar")
    app.click("confirmar")
    app.find("folha-gerente")
    app.wait_text("folha-gerente", "Este item já foi para a cozinha. Um gerente precisa autorizar.")
    app.wait_text("fila", "Aguardando a autorização de um gerente.")
    app.check_layout("manager dialog")
    app.type("gerente-codigo", "13")
    app.type("gerente-senha", "Gil-9876")
    app.click("autorizar")
    app.wait_text("erro-gerente", "Diga o motivo do cancelamento.")
    reason = "Cliente desistiu, pão frio"
    app.type("gerente-motivo", reason)
    unchanged = "select sitlan || '|' || (select vrtotal from arqmesas where codmesa = 3) " \
                "from arqmesasitens where id = 2"
    # Refused: a wrong password, and a waiter who is no manager (with her own right password).
    for code, typed, what in (("13", "Gil-0000", "a wrong manager password"),
                              ("5", "1234", "a waiter who is no manager")):
        app.type("gerente-codigo", code)
        app.type("gerente-senha", typed)
        app.click("autorizar")
        app.wait_text("erro-gerente", "O servidor não aceitou esse gerente")
        if app.find("gerente-senha").get_attribute("value") != "":
            raise Failure(f"the manager's password stayed in its field after {what}")
        store.expect(unchanged, "V|34.9000", f"the soda and the table after {what}")
    app.find("folha-gerente")
    app.screenshot("app-gerente.png")
    held = app.driver.execute_script(
        "return [localStorage.length, JSON.stringify(sessionStorage), document.body.innerText];")
    if held[0] != 0 or any(secret in held[1] or secret in held[2] for secret in ("Gil-", "1234")):
        raise Failure("a manager's or waiter's password reached the tab's storage or the page")
    # The cancellation waits in the outbox, without the manager's approval.
    kept = app.kept_text()
    if "excluiritem" not in kept or any(s in kept for s in ("Gil-", '"senha"', "X-Gerente", "Basic ")):
        raise Failure(f"the outbox lacks the cancellation or holds a secret: {kept}")

    app.type("gerente-codigo", "13")
    app.type("gerente-senha", "Gil-9876")
    app.click("autorizar")
    app.wait_text("mensagem", "Cancelar REFRIGERANTE COLA LATA 350ML ✓")
    app.wait_gone("folha-gerente")
    app.wait_gone("item-2")
    store.expect(unchanged, "C|28.9000", "the soda and the table after the manager's approval")
    app.wait_text("total-mesa", "R$ 28,90")
    trail = Store(store.host, local, role="postgres")
    trail.expect("select string_agg(concat_ws('|', actor, detail, reason), E'\\n' order by id)"
                 " from dazavud.audit where action = 'cancelar_item' and codmesa = 3 and item = 2"
                 f" and store like '%/{store.db}'",
                 "5|recusado: sem aprovação de gerente\n"
                 f"5|recusado: sem aprovação de gerente|{reason}\n"
                 f"5|recusado: sem aprovação de gerente|{reason}\n"
                 f"5|aprovado pelo gerente 13|{reason}",
                 "the trail of the soda's cancellation")

    # Too many wrong waiter passwords from this phone: the server's 429, its wait in words.
    app.click("trocar-garcom")
    app.find("tela-garcom")
    said = ""
    for _ in range(8):
        app.click("garcom-5")
        app.type("senha-garcom", "0000")
        app.click("entrar")
        WebDriverWait(app.driver, WAIT, poll_frequency=0.1).until(
            lambda d: d.find_element(By.CSS_SELECTOR, '[data-testid="entrar"]').is_enabled())
        said = app.find("erro-garcom").text
        if "Tente de novo" in said:
            break
        if said != "Usuário ou senha inválidos.":
            raise Failure(f"a wrong waiter password says {said!r}")
    if said != "Muitas tentativas erradas de senha neste aparelho. Tente de novo em 10 minutos.":
        raise Failure(f"after many wrong passwords the sign-in says {said!r}")
    errors = app.console_errors(allowed=("status of 403", "status of 429"))
    if errors:
        raise Failure(f"the console logged errors: {errors}")


OFFLINE_ERRORS = ("net::ERR_INTERNET_DISCONNECTED", "Failed to fetch")
# Three items no demo table holds: the store tells each one's rows apart by name.
OFFLINE_ITEMS = (("suco", "produto-0001-000002", "SUCO DE LARANJA 500ML"),
                 ("agua", "produto-0001-000003", "AGUA MINERAL SEM GAS 500ML"),
                 ("misto", "produto-0002-000012", "MISTO QUENTE"))


def sem_rede(app, store, user, password, pid):
    app.sign_in(user, password, "5", "1234")
    # The service worker has kept the app's files once it controls the page.
    try:
        WebDriverWait(app.driver, WAIT, poll_frequency=0.1).until(lambda d: d.execute_script(
            "return navigator.serviceWorker.controller !== null;"))
    except TimeoutException:
        raise Failure("no service worker controls the app")
    # Installable: Chromium reads the manifest and finds nothing missing.
    manifest = app.driver.execute_cdp_cmd("Page.getAppManifest", {})
    if manifest.get("errors") or manifest.get("manifest", {}).get("name") != "Garçom" or \
            manifest["manifest"].get("scope") != app.url + "/app/":
        raise Failure(f"the manifest as Chromium reads it: {manifest}")
    installability = app.driver.execute_cdp_cmd("Page.getInstallabilityErrors", {})
    if installability.get("installabilityErrors"):
        raise Failure(f"the app cannot be installed: {installability}")
    app.click("mesa-3")
    app.find("tela-mesa")
    app.wait_text("total-mesa", "R$ 34,90")
    # The catalogue is read once, online.
    app.click("adicionar")
    app.find("grupo-0002")
    app.click("concluir")
    app.find("tela-mesa")
    app.wait_text("total-mesa", "R$ 34,90")
    before = store.value("select count(*) from arqmesasitens")

    # The network goes while the table is on show: its data stays, with its age.
    app.network(online=False)
    app.wait_text("dados-antigos", "Sem conexão — dados de ")
    if "R$ 34,90" not in app.find("total-mesa").text or app.absent("item-1"):
        raise Failure("the table's data went with the network")

    # Three items added without a network: in the outbox, shown as waiting for it.
    app.click("adicionar")
    app.find("tela-adicionar")
    for search, product, _ in OFFLINE_ITEMS:
        app.type("busca-produto", search)
        app.click(product)
        app.find("opcoes-sem-rede")
        app.click("confirmar-adicionar")
        app.wait_gone("folha-produto")
    app.wait_text("fila", "3 alterações aguardando rede")
    app.wait_text("fila-mesa", "3 na fila (aguardando rede)")
    app.click("concluir")
    app.find("tela-mesa")
    for _, _, name in OFFLINE_ITEMS:
        app.wait_text("pendentes-mesa", name)
    waiting = app.driver.execute_script("""
        return Array.from(document.querySelectorAll('[data-testid="pendentes-mesa"] li'), (e) => e.textContent);""")
    if len(waiting) != 3 or not all("aguardando rede" in w for w in waiting):
        raise Failure(f"the table's waiting items say {waiting!r}")
    if app.find("enviar-cozinha").is_enabled():
        raise Failure("the kitchen can be sent to while the table's items wait")
    app.wait_text("dados-antigos", "Sem conexão — dados de ")
    app.check_layout("outbox offline")
    app.screenshot("app-fila-sem-rede.png")
    kept = app.outbox()
    adds = [op["steps"][1] for op in kept]
    if [op["label"] for op in kept] != [f"1× {name}" for _, _, name in OFFLINE_ITEMS] or \
            not all(a["path"] == "/pedido/additem" and a.get("key") for a in adds):
        raise Failure(f"the outbox holds {kept!r}")
    store.expect("select count(*) from arqmesasitens", before, "items in the store while offline")

    # The tab is closed and another opened, still offline and with the server
    # unreachable (stopped): the service worker serves the app from its cache,
    # and the outbox is there, waiting for a waiter to sign in; no credential
    # survived the tab.
    first = app.driver.current_window_handle
    app.driver.switch_to.new_window("tab")
    second = app.driver.current_window_handle
    app.driver.switch_to.window(first)
    app.driver.close()
    app.driver.switch_to.window(second)
    app.network(online=False)
    os.kill(pid, signal.SIGSTOP)
    try:
        app.open()
        app.find("tela-aparelho")
        app.wait_text("fila", "3 alterações aguardando rede")
        app.wait_outbox(3)
        if [op["steps"][1]["key"] for op in app.outbox()] != [a["key"] for a in adds]:
            raise Failure("a key changed across the tabs")
        # What the service worker keeps: the app's own files, nothing of /api.
        cached = app.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            caches.keys().then((names) => Promise.all(names.map((n) => caches.open(n).then((c) => c.keys()))))
              .then((lists) => done(lists.flat().map((r) => new URL(r.url).pathname).sort()));""")
        expected = sorted(f"/app/{f}" for f in ("", "index.html", "app.css", "main.js", "api.js",
                                                "db.js", "eventos.js", "format.js",
                                                "manifest.webmanifest", "icone.svg"))
        if cached != expected:
            raise Failure(f"the service worker keeps {cached}")
    finally:
        os.kill(pid, signal.SIGCONT)
    store.expect("select count(*) from arqmesasitens", before, "items in the store while offline")

    # The network is back: the outbox waits for a waiter to sign in, then each
    # item lands once, in order.
    app.network(online=True)
    app.wait_text("fila", "Aguardando a entrada do garçom neste aparelho para enviar.")
    app.sign_in_device(user, password)
    app.find("tela-garcom")
    app.click("garcom-5")
    app.type("senha-garcom", "1234")
    app.click("entrar")
    app.wait_outbox(0)
    for _, _, name in OFFLINE_ITEMS:
        store.expect(f"select count(*) from arqmesasitens where codmesa = 3 and nompro = '{name}'",
                     "1", f"{name} rows on table 3")
    store.expect("select string_agg(nompro, ',' order by id) from arqmesasitens where codmesa = 3 "
                 f"and id > 2", ",".join(name for _, _, name in OFFLINE_ITEMS), "the items' order")
    store.expect("select vrtotal from arqmesas where codmesa = 3", "62.4000", "table 3 total")
    app.wait_text("mensagem", "MISTO QUENTE adicionado à mesa 3 ✓")
    done = app.driver.execute_script("""
        return Array.from(document.querySelectorAll('#fila li'), (e) => e.textContent);""")
    if len(done) != 3 or not all("✓ enviado" in d for d in done):
        raise Failure(f"the strip says {done!r} once the items landed")
    app.screenshot("app-fila-enviada.png")
    app.click("mesa-3")
    app.wait_text("total-mesa", "R$ 62,40")
    for _, _, name in OFFLINE_ITEMS:
        app.wait_text("lista-itens", name)
    if app.driver.execute_script(
            "return document.querySelector('[data-testid=\"dados-antigos\"]').textContent;"):
        raise Failure("the table still says its data is old")
    errors = app.console_errors(allowed=OFFLINE_ERRORS)
    if errors:
        raise Failure(f"the console logged errors: {errors}")


def settle(store, sql, expected, what):
    """Waits for the store to say `expected`: a write the server finishes on its own."""
    deadline = time.monotonic() + WAIT
    while store.value(sql) != expected and time.monotonic() < deadline:
        time.sleep(0.1)
    store.expect(sql, expected, what)


def die_while_writing(app, store, action):
    """Runs action (a click that writes to the items table) while the table is
    locked; once the write waits in the store, the browser is killed and the
    lock goes, so the write completes with nobody to hear its answer. Returns
    the outbox as the phone had stored it."""
    lock = TableLock(store)
    try:
        action()
        deadline = time.monotonic() + WAIT
        while store.value(f"select count(*) from pg_stat_activity where datname = '{store.db}' "
                          "and wait_event_type = 'Lock'") == "0":
            if time.monotonic() > deadline:
                raise Failure("the write never reached the store")
            time.sleep(0.1)
        kept = app.outbox()
        app.kill()
    finally:
        lock.release()
    return kept


def reinicio(app, store, user, password):
    app.sign_in(user, password, "5", "1234")
    # Plain HTTP on a LAN name: the outbox lives in IndexedDB and the sending
    # tab holds a lease there, with no service worker and no Web Locks.
    context = app.driver.execute_script(
        "return [window.isSecureContext, 'locks' in navigator, 'serviceWorker' in navigator];")
    if context != [False, False, False]:
        raise Failure(f"{app.url} is a secure context, or has locks or a service worker: {context}")
    app.click("mesa-3")
    app.find("tela-mesa")
    app.wait_text("total-mesa", "R$ 34,90")
    app.click("adicionar")
    app.click("grupo-0002")
    app.click("produto-0002-000012")
    app.find("folha-produto")
    # The add: its id drawn and stored, its request in the store when the browser dies.
    kept = die_while_writing(app, store, lambda: app.click("confirmar-adicionar"))
    if len(kept) != 1 or kept[0]["next"] != 1 or not kept[0]["steps"][1]["body"]["id"]:
        raise Failure(f"the outbox held {kept!r} when the browser died")
    misto = "select count(*) from arqmesasitens where nompro = 'MISTO QUENTE'"
    settle(store, misto, "1", "MISTO QUENTE rows once the unanswered add completed")
    # Started again on the same profile: the waiter signs in, the add goes
    # again under its key and id, and the server answers it from the first time.
    app.start()
    app.sign_in(user, password, "5", "1234")
    app.wait_text("mensagem", "MISTO QUENTE adicionado à mesa 3 ✓")
    app.wait_outbox(0)
    store.expect(misto, "1", "MISTO QUENTE rows after the add went again")
    store.expect(f"select id from arqmesasitens where nompro = 'MISTO QUENTE'",
                 str(kept[0]["steps"][1]["body"]["id"]), "the MISTO QUENTE's id")
    store.expect("select vrtotal from arqmesas where codmesa = 3", "48.9000", "table 3 total")

    # The kitchen, the same way: one ticket (the caller counts the capture).
    app.click("mesa-3")
    app.find("tela-mesa")
    app.wait_text("lista-itens", "MISTO QUENTE")
    send = app.find("enviar-cozinha")
    WebDriverWait(app.driver, WAIT, poll_frequency=0.1).until(lambda d: send.is_enabled())
    kept = die_while_writing(app, store, send.click)
    if [op["kind"] for op in kept] != ["cozinha"]:
        raise Failure(f"the outbox held {kept!r} when the browser died")
    unprinted = "select count(*) from arqmesasitens where codmesa = 3 and impresso <> 'S'"
    settle(store, unprinted, "0", "unprinted items on table 3 once the kitchen ticket completed")
    app.start()
    app.sign_in(user, password, "5", "1234")
    app.wait_text("mensagem", "Enviado para a cozinha ✓")
    app.wait_outbox(0)
    store.expect(misto, "1", "MISTO QUENTE rows at the end")
    errors = app.console_errors()
    if errors:
        raise Failure(f"the console logged errors: {errors}")


# The event reader's cases: the pieces a stream arrives in, then the events
# they complete ([event, data, id]), the id a reconnection sends and the retry.
READER_CASES = [
    ("one block", ["retry: 3000\nid: A.-\nevent: aberto\ndata: {\"recarregar\":false}\n\n"],
     [["aberto", '{"recarregar":false}', "A.-"]], "A.-", 3000),
    ("cut anywhere, a CRLF cut in two",
     ["id: B", ".C\r", "\nevent: mesa\r\ndata: {\"codmesa\"", ":3}\r", "\n\r", "\n"],
     [["mesa", '{"codmesa":3}', "B.C"]], "B.C", None),
    ("an id alone, heartbeats and a retry that is no number",
     [":\n\nid: D.-\n\n", ": hb\nretry: soon\n\n"], [], "D.-", None),
    ("a block cut before its blank line: its id is not taken",
     ["id: E.-\nevent: mesa\ndata: {}\n\nid: F.-\nevent: mesa\ndata: {\"codmesa\":4}\n"],
     [["mesa", "{}", "E.-"]], "E.-", None),
    ("data lines joined, no kind, no space after the colon",
     ["data:a\ndata: b\n\n"], [["message", "a\nb", "Z"]], "Z", None),
    ("lines ended by CR alone", ["event: recarregar\rdata: {}\r\r", ":\n"],
     [["recarregar", "{}", "Z"]], "Z", None),
]

# retryDelay(retry, failures[, at least]): [low, high] for each.
RETRY_CASES = [
    ([3000, 1], [2400, 3600]),
    ([3000, 3], [9600, 14400]),  # doubled for each failure in a row
    ([3000, 12], [24000, 36000]),  # bounded
    ([3000, 1, 5000], [5000, 5000]),  # a Retry-After longer than the back-off
]


def reader_cases(app):
    """Runs READER_CASES and RETRY_CASES against app/eventos.js in the page."""
    got = app.driver.execute_async_script("""
        const [cases, delays, done] = arguments;
        import('/app/eventos.js').then((m) => done({
          reader: cases.map(([, pieces]) => {
            const r = new m.EventReader('Z');
            const events = pieces.flatMap((p) => r.push(p)).map((e) => [e.event, e.data, e.id]);
            return [events, r.lastId, r.retry];
          }),
          delays: delays.map(([args]) => Array.from({ length: 40 }, () => m.retryDelay(...args))),
        }), (e) => done({ error: String(e) }));""", READER_CASES, RETRY_CASES)
    if "error" in got:
        raise Failure(f"app/eventos.js did not load: {got['error']}")
    for (name, _, events, last, retry), answer in zip(READER_CASES, got["reader"]):
        if answer != [events, last, retry]:
            raise Failure(f"event reader, {name}: expected {[events, last, retry]!r}, got {answer!r}")
    for (args, (low, high)), delays in zip(RETRY_CASES, got["delays"]):
        if not all(low <= d <= high for d in delays):
            raise Failure(f"retryDelay{tuple(args)} gave {sorted(delays)} outside [{low}, {high}]")


class Waiter:
    """Another waiter's phone: requests through the API, signed in on the server."""

    def __init__(self, url, user, password, codusu, waiter_password):
        self.url = url
        self.auth = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        self.token = self.call("/api/garcom/entrar", {"codusu": codusu, "senha": waiter_password})["token"]

    def call(self, path, body=None):
        headers = {"Authorization": self.auth, "Accept": "application/json"}
        if getattr(self, "token", None):
            headers["X-Garcom-Token"] = self.token
        data = None
        if body is not None:
            headers["Content-Type"] = "application/json"
            data = json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data=data, headers=headers,
                                         method="GET" if body is None else "POST")
        with urllib.request.urlopen(request, timeout=WAIT) as answer:
            return json.loads(answer.read().decode() or "null")

    def add(self, store, mesa, nompro):
        """Adds one of nompro to the table as the app does; returns the item's id."""
        codgru, codpro, unipro, numfab, preven = store.value(
            "select codgru, codpro, unipro, numfab, preven from arqest "
            f"where nompro = '{nompro}'").split("|")
        item = int(self.call("/api/pedido/gerarid/MESAS_ITENS")["id"])
        answer = self.call("/api/pedido/additem", {
            "id": item, "codmesa": mesa, "codgru": codgru, "codpro": codpro, "nompro": nompro,
            "unipro": unipro, "numfab": numfab, "qtdpro": 1, "preven": float(preven),
            "valbai": float(preven), "valtot": float(preven), "codven": "002", "nomven": "BRUNO",
            "obs": ""})
        if answer != {"mensagem": "SUCESSO"}:
            raise Failure(f"the other waiter's add answered {answer!r}")
        return item


def reads_of(app, path):
    """When the page read path (ms since it loaded), oldest first."""
    return app.driver.execute_script(
        "return performance.getEntriesByType('resource')"
        ".filter((e) => e.name.endsWith(arguments[0])).map((e) => e.startTime);", path)


def wait_state(app, state):
    try:
        WebDriverWait(app.driver, WAIT, poll_frequency=0.1).until(
            lambda d: d.execute_script("return document.body.dataset.aoVivo;") == state)
    except TimeoutException:
        raise Failure(f"the stream is not {state!r}: "
                      f"{app.driver.execute_script('return document.body.dataset.aoVivo;')!r}") from None


def note_shown(app):
    return app.driver.execute_script(
        "const e = document.querySelector('[data-testid=\"ao-vivo\"]');"
        "return e.getClientRects().length ? e.textContent : '';")


def ao_vivo(app, store, user, password, relay):
    app.sign_in(user, password, "5", "1234")
    # Once the service worker controls the page, the page again: what follows
    # goes through it, and it must leave the stream alone (sem-rede checks
    # that it keeps nothing of /api).
    WebDriverWait(app.driver, WAIT, poll_frequency=0.1).until(lambda d: d.execute_async_script(
        "const done = arguments[0]; navigator.serviceWorker.ready.then(() => "
        "done(navigator.serviceWorker.controller !== null));"))
    app.driver.refresh()
    app.find("tela-mesas")
    wait_state(app, "ao-vivo")
    if note_shown(app):
        raise Failure("the stream is up and the page says it is not")
    reader_cases(app)
    other = Waiter(relay.upstream_url, user, password, 6, "4321")

    # The table on screen: BRUNO's soda shows within a second, from the stream.
    app.click("mesa-3")
    app.find("tela-mesa")
    app.wait_text("total-mesa", "R$ 34,90")
    item = other.add(store, 3, "REFRIGERANTE COLA LATA 350ML")
    shown = time.monotonic()
    app.wait_text(f"item-{item}", "REFRIGERANTE COLA LATA 350ML", timeout=1)
    app.wait_text("total-mesa", "R$ 40,90", timeout=1)
    # Past the 5 s the table was polled at, nothing read it again but that event.
    time.sleep(max(0, 6 - (time.monotonic() - shown)))
    reads = reads_of(app, "/api/pedido/itensmesa/3")
    if len(reads) != 2:
        raise Failure(f"table 3's items were read {len(reads)} times in 6 s, at {reads} ms")
    # A preference changes neither the item's price nor its note: it shows all the same.
    answer = other.call("/api/pedido/incluirpreferencia", {
        "codmesa": 3, "iditemmesa": item, "idpreferenciaitem": 1, "descricao": "SEM GELO"})
    if answer != {"mensagem": "SUCESSO"}:
        raise Failure(f"the other waiter's preference answered {answer!r}")
    app.wait_text(f"item-{item}", "SEM GELO", timeout=1)

    # The tables list hears of every table.
    app.driver.back()
    app.find("tela-mesas")
    app.wait_text("mesa-3", "R$ 40,90")
    other.add(store, 3, "AGUA MINERAL SEM GAS 500ML")
    app.wait_text("mesa-3", "R$ 44,90", timeout=1)

    # The stream cut and refused: the note shows, and the table is polled again.
    app.click("mesa-3")
    app.wait_text("total-mesa", "R$ 44,90")
    app.driver.execute_cdp_cmd("Network.enable", {})
    app.driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*/api/eventos"]})
    relay.cut()
    wait_state(app, "caiu")
    if note_shown(app) != "Sem atualização ao vivo":
        raise Failure(f"the stream is down and the page says {note_shown(app)!r}")
    app.screenshot("app-sem-ao-vivo.png")
    item = other.add(store, 3, "SUCO DE LARANJA 500ML")
    app.wait_text(f"item-{item}", "SUCO DE LARANJA 500ML", timeout=7)
    app.driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": []})
    wait_state(app, "ao-vivo")
    if note_shown(app):
        raise Failure("the stream came back and the note stayed")

    errors = app.console_errors(allowed=("/api/eventos", "ERR_INTERNET_DISCONNECTED", "Failed to fetch"))
    if errors:
        raise Failure(f"the console logged errors: {errors}")


def self_text(driver):
    return driver.execute_script("return document.body ? document.body.innerText : '';")


SCENARIOS = {"flow": flow, "senhas": senhas, "queda": queda, "outro-site": outro_site,
             "gerente": gerente, "sem-rede": sem_rede, "reinicio": reinicio, "ao-vivo": ao_vivo}


def main(argv):
    if len(argv) not in (6, 7) or argv[1] not in SCENARIOS:
        print(__doc__, file=sys.stderr)
        return 2
    scenario, url, pghost, db, shots = argv[1:6]
    os.makedirs(shots, exist_ok=True)
    user = os.environ.get("DAZAVUD_HTTP_USER", "varentis")
    password = os.environ["DAZAVUD_HTTP_PASSWORD"]
    store = Store(pghost, db)
    # ao-vivo's browser reaches the server through a relay it can cut.
    relay = Relay(url) if scenario == "ao-vivo" else None
    app = App(relay.url if relay else url, shots, lan=scenario == "reinicio")
    try:
        if scenario == "ao-vivo":
            ao_vivo(app, store, user, password, relay)
        elif scenario in ("queda", "sem-rede"):
            SCENARIOS[scenario](app, store, user, password, int(argv[6]))
        elif scenario == "gerente":
            gerente(app, store, user, password, argv[6])
        else:
            SCENARIOS[scenario](app, store, user, password)
    except Failure as failure:
        try:
            said = app.text()
            app.screenshot(f"app-falha-{scenario}.png")
        except WebDriverException:
            said = "(no browser: it was killed)"
        print(f"web_app {scenario}: {failure}\nthe page says: {said!r}", file=sys.stderr)
        return 1
    finally:
        app.close()
        if relay:
            relay.close()
    print(f"web_app {scenario}: every check held; screenshots in {shots}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
