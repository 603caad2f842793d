"""The installed shell as a user meets it: first start, the three storage choices, quitting, a
second launch. Runs on X11 under the X server and session bus of the test command, or with
VORBLIN_E2E_DISPLAY=wayland under a headless Wayland compositor that each test starts."""

import http.server
import json
import os
import re
import signal
import subprocess
import tempfile
import threading
import unittest
from pathlib import Path

import desktop_driver as d
from atspi import STATE_FOCUSED

SOURCE_DIR = Path(__file__).resolve().parents[2]
LOCAL_STORAGE = "Auf diesem Computer"
SAVE = "Speichern & starten"
CHECK = "Verbindung prüfen"
DEV_SERVER_HEADING = "Vorblin-Entwicklungsserver"


def setUpModule():
    if d.BACKEND == "wayland" and not d.have("mutter"):
        raise unittest.SkipTest("mutter is not installed (scripts/test installs it)")
    d.become_subreaper()
    d.installed_prefix()


class DesktopTest(unittest.TestCase):
    """One fresh account and display per test (a window manager on X11, a compositor on
    Wayland); whatever the test leaves running is killed afterwards, so that a failure does not
    spill into the next test."""

    def setUp(self):
        self.account = d.Account(self.id().split(".")[-1])
        self.addCleanup(self.account.close)
        self.display = self.account.display = d.start_display(self.account)
        self.addCleanup(self.display.close)
        self.desktop = d.Desktop(self.display)

    def known_children(self):
        return {shell.pid for shell in self.account.shells} | self.display.pids()

    def wait_setup_ready(self):
        """The setup view once the page has read the settings: the data directory is shown and
        the buttons are usable again."""
        self.desktop.wait_element("the data directory under the form", role="paragraph",
                                  text_prefix="Lokales Datenverzeichnis: /")
        return self.desktop.wait_element("an enabled save button", role="push button", name=SAVE,
                                         enabled=True)

    def choose(self, card_title):
        card = self.desktop.wait_element(f"the card {card_title!r}", role="radio button",
                                         name_prefix=card_title + " ")
        card.activate()
        d.eventually(lambda: self.desktop.launcher().find(role="radio button",
                                                          name_prefix=card_title + " ").checked,
                     f"the card {card_title!r} to be checked")

    def press(self, button):
        self.desktop.wait_element(f"the button {button!r}", role="push button", name=button,
                                  enabled=True).activate()

    def wait_message(self, condition, what):
        """Waits until the message line holds a text that satisfies `condition`; returns it."""
        def probe():
            text = self.desktop.message()
            return text if text and condition(text) else None
        return d.eventually(probe, what)

    def wait_local_workspace(self, storage="SQLite-Datenbank"):
        """The setup view has given way to the workspace frame, which shows the local server's
        page. (The header's storage label is not exposed to accessibility on this WebKit, so the
        screenshots show it instead.)"""
        self.desktop.wait_launcher(
            lambda tree: tree.find(role="push button", name="Verbindungs-Einstellungen")
            and tree.find(name="Vorblin Finanzübersicht"), "the workspace")
        page = d.eventually(lambda: self.desktop.page_with(DEV_SERVER_HEADING), "the server's page")
        self.assertIsNone(self.desktop.launcher().find(role="push button", name=SAVE),
                          "the setup view is still shown")
        self.assertTrue(page.has_text(f"Verwendeter Speicher: {storage} {self.account.data_dir}/"),
                        page.texts())

    def main_window(self):
        return d.eventually(lambda: self.display.windows("Vorblin"), "the main window")[0]

    def quit_with_keys(self):
        """Ctrl+Q as the user presses it, in the main window."""
        self.display.press("ctrl+q", window=self.main_window())

    def assert_ended_cleanly(self, shell, servers):
        """The shell ended with status 0, stopped its server itself, and left nothing running."""
        self.assertEqual(shell.wait(), 0, shell.stderr())
        log = (self.account.data_dir / "backend.log").read_text()
        for pid in servers:
            # The shell collects its server: no zombie of it is handed on to this subreaper.
            self.assertFalse(d.exists(pid), f"server {pid} outlived the shell")
        self.assertTrue(log.rstrip().endswith("Signal zum Beenden erhalten, der Server wird beendet."),
                        "the server was not ended by the shell's SIGTERM:\n" + log[-600:])
        known = self.known_children()
        d.eventually(lambda: not [pid for pid in d.orphans(known) if d.running(pid)],
                     "the shell's helper processes to end")
        d.reap_orphans(known)

    def serve(self, handler):
        """An HTTP server on a free loopback port for this test; returns its base URL."""
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return f"http://127.0.0.1:{server.server_address[1]}"

    def configure(self, record):
        done = self.account.backend("save", json.dumps(record))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


def mysql_record(**mysql):
    fields = {"host": "", "port": 3306, "database": "", "user": "", "password": "",
              "keep_password": False, "tls": True}
    fields.update(mysql)
    return fields


class LocalStorage(DesktopTest):
    def test_first_start_save_quit_and_configured_restart(self):
        shell = self.account.launch()
        save = self.wait_setup_ready()
        tree = self.desktop.launcher()
        self.assertIsNotNone(tree.find(role="heading", name="Wie möchtest du Vorblin nutzen?"))
        self.assertTrue(tree.find(role="radio button", name_prefix=LOCAL_STORAGE + " ").checked)
        self.assertIsNotNone(tree.find(text=f"Lokales Datenverzeichnis: {self.account.data_dir}"))
        self.account.screenshot("setup")

        self.choose(LOCAL_STORAGE)
        save.activate()
        self.wait_local_workspace()
        self.account.screenshot("workspace")
        settings = json.loads((self.account.data_dir / "settings.json").read_text())
        self.assertEqual((settings["kind"], settings["configured"]), ("sqlite", True))
        self.assertTrue((self.account.data_dir / "backend.log").is_file())
        servers = shell.server_pids()
        self.assertEqual(len(servers), 1, "exactly one local server runs")

        self.quit_with_keys()
        self.assert_ended_cleanly(shell, servers)

        # Configured now: the next start goes to the workspace without the user's help.
        again = self.account.launch("again")
        self.wait_local_workspace()
        self.account.screenshot("restart")
        servers = again.server_pids()
        self.assertEqual(len(servers), 1)
        log_before = (self.account.data_dir / "backend.log").read_text()
        self.assertEqual(log_before.count("Bereit auf http://127.0.0.1:"), 2, "the log keeps both runs")

        again.process.send_signal(signal.SIGTERM)
        self.assert_ended_cleanly(again, servers)

    def test_second_launch_hands_over_to_the_running_shell(self):
        self.configure({"kind": "sqlite", "server_url": None, "mysql": mysql_record()})
        # On Wayland the compositor matches the app id against the desktop entry's name; the
        # protocol log shows the id the shell really sends.
        wayland = self.display.name == "wayland"
        first = self.account.launch(**({"WAYLAND_DEBUG": "client"} if wayland else {}))
        self.wait_local_workspace()
        window = self.main_window()
        servers = first.server_pids()

        second = self.account.launch("second")
        self.assertEqual(second.wait(), 0, second.stderr())
        self.assertIsNone(first.process.poll(), "the running shell ended")
        self.assertEqual(self.display.windows("Vorblin"), [window], "a second main window appeared")
        self.assertEqual(first.server_pids(), servers, "the second launch touched the server")
        self.account.screenshot("after-second-launch")

        if self.display.name == "x11":
            # The desktop entry names the window class that the shell's windows really carry,
            # and the window has the program's own icon, from a prefix outside XDG_DATA_DIRS.
            entry = (SOURCE_DIR / "packaging/de.vorblin.vorblin.desktop").read_text()
            wm_class = next(line.split("=", 1)[1] for line in entry.splitlines()
                            if line.startswith("StartupWMClass="))
            self.assertIn(wm_class, d.wm_class(window))
            self.assertTrue(d.has_window_icon(window), "the main window has no icon of its own")
        else:
            app_ids = set(re.findall(r'xdg_toplevel@\d+\.set_app_id\("([^"]*)"\)', first.stderr()))
            entries = {path.name.removesuffix(".desktop")
                       for path in (d.installed_prefix() / "share/applications").glob("*.desktop")}
            self.assertEqual(app_ids, {d.APP_ID})
            self.assertEqual(entries, {d.APP_ID})

        first.process.send_signal(signal.SIGTERM)
        self.assert_ended_cleanly(first, servers)


class LoginPage(http.server.BaseHTTPRequestHandler):
    paths = []
    # A link to another site, which leaves the app for the user's default browser.
    elsewhere = "https://bank.example/ueberweisung?betrag=10&an=%C3%96"

    def do_GET(self):
        LoginPage.paths.append(self.path)
        body = ("<!doctype html><html lang='de'><head><meta charset='utf-8'><title>Testserver</title>"
                "</head><body><h1>Anmeldung beim Testserver</h1><p>Bitte anmelden.</p>"
                f"<p><a href='{LoginPage.elsewhere}'>Zur Bank</a></p></body></html>")
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def stand_in_browser(account):
    """A default browser for http and https in the account's own XDG directories that writes each
    address it is given as a line of a file; returns that file."""
    log = account.root / "browser.log"
    program = account.root / "browser"
    program.write_text(f"#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '{log}'; done\n")
    program.chmod(0o700)
    applications = account.home / ".local/share/applications"
    applications.mkdir(parents=True, exist_ok=True)
    (applications / "vorblin-test-browser.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Testbrowser\nNoDisplay=true\n"
        f"Exec={program} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    config = account.home / ".config"
    config.mkdir(parents=True, exist_ok=True)
    (config / "mimeapps.list").write_text("[Default Applications]\n"
                                          "x-scheme-handler/http=vorblin-test-browser.desktop\n"
                                          "x-scheme-handler/https=vorblin-test-browser.desktop\n")
    return log


class RemoteServer(DesktopTest):
    def setUp(self):
        super().setUp()
        LoginPage.paths = []
        self.url = self.serve(LoginPage) + "/anmelden"

    def test_server_window_shows_the_server_and_the_main_window_its_status(self):
        shell = self.account.launch()
        self.wait_setup_ready()
        self.choose("Vorblin-Server")
        self.desktop.fill("Server-Adresse", self.url)
        self.press(SAVE)

        server_window = d.eventually(lambda: self.display.windows("Vorblin · Server"), "the server window")
        self.assertEqual(len(server_window), 1)
        d.eventually(lambda: self.desktop.page_with("Anmeldung beim Testserver"), "the server's page")
        self.assertIn("/anmelden", LoginPage.paths)
        tree = self.desktop.wait_launcher(lambda tree: tree.find(role="push button",
                                                                 name="Serverfenster öffnen"),
                                          "the server status view")
        self.assertIsNotNone(tree.find(text=self.url), "the status view does not show the address")
        self.assertIsNotNone(tree.find(role="heading", name="Vorblin-Server"))
        self.assertIsNone(tree.find(role="push button", name=SAVE))
        self.assertEqual(shell.server_pids(), [], "a local server runs for a remote configuration")
        self.account.screenshot("server-window")
        settings = json.loads((self.account.data_dir / "settings.json").read_text())
        self.assertEqual((settings["kind"], settings["server_url"]), ("server", self.url))

        self.quit_with_keys()
        self.assertEqual(shell.wait(), 0, shell.stderr())
        self.assertEqual(self.display.windows("Vorblin · Server"), [])

    def test_a_link_to_another_site_opens_in_the_default_browser_and_the_server_page_stays(self):
        browser_log = stand_in_browser(self.account)
        self.configure({"kind": "server", "server_url": self.url, "mysql": mysql_record()})
        shell = self.account.launch()
        server_window = d.eventually(lambda: self.display.windows("Vorblin · Server"), "the server window")[0]
        page = d.eventually(lambda: self.desktop.page_with("Anmeldung beim Testserver"), "the server's page")
        if d.BACKEND == "wayland":
            # A headless compositor has a keyboard only once one has typed.
            self.display.press("shift")
        # The user's key press on the link: its focus, then Return in the server window.
        d.eventually(lambda: page.find(role="link", name="Zur Bank"), "the link").grab_focus()
        d.eventually(lambda: STATE_FOCUSED in self.desktop.page_with("Anmeldung beim Testserver")
                     .find(role="link", name="Zur Bank").states(), "the focus on the link")
        self.display.press("Return", window=server_window)
        d.eventually(lambda: browser_log.exists() and browser_log.read_text(), "the default browser")
        self.assertEqual(browser_log.read_text().splitlines(), [LoginPage.elsewhere])
        self.assertEqual(LoginPage.paths, ["/anmelden"])
        self.assertIsNotNone(self.desktop.page_with("Anmeldung beim Testserver"), self.desktop.describe())
        self.assertEqual(len(self.display.windows("Vorblin · Server")), 1)

        self.quit_with_keys()
        self.assertEqual(shell.wait(), 0, shell.stderr())


class StandInProxy(http.server.BaseHTTPRequestHandler):
    """An HTTP proxy on loopback that records every request that reaches it, whatever its host,
    and forwards none: a remote server (https only) is asked for with CONNECT, which is all the
    test needs to see."""
    requests = []

    def do_GET(self):
        StandInProxy.requests.append(f"{self.command} {self.path}")
        self.send_error(502, "this proxy forwards nothing")

    do_CONNECT = do_POST = do_HEAD = do_GET

    def log_message(self, *args):
        pass


class ThroughProxy(DesktopTest):
    """The user's proxy from the environment, with an empty ignore list: the remote server
    window goes through it; the launcher page, its health requests and the local workspace
    never do."""

    def setUp(self):
        super().setUp()
        StandInProxy.requests = []
        address = self.serve(StandInProxy)
        self.proxy_env = {"http_proxy": address, "https_proxy": address, "HTTP_PROXY": address,
                          "HTTPS_PROXY": address, "no_proxy": "", "NO_PROXY": ""}

    def test_the_local_server_and_its_health_requests_go_direct(self):
        shell = self.account.launch(**self.proxy_env)
        self.wait_setup_ready().activate()
        self.wait_local_workspace()
        servers = shell.server_pids()
        self.assertEqual(StandInProxy.requests, [])
        shell.process.send_signal(signal.SIGTERM)
        self.assert_ended_cleanly(shell, servers)

    def test_the_remote_server_window_goes_through_the_proxy(self):
        host = "vorblin-test.invalid"
        self.configure({"kind": "server", "server_url": f"https://{host}/anmelden", "mysql": mysql_record()})
        shell = self.account.launch(**self.proxy_env)
        d.eventually(lambda: self.display.windows("Vorblin · Server"), "the server window")
        self.desktop.wait_launcher(lambda tree: tree.find(role="push button", name="Serverfenster öffnen"),
                                   "the server status view")
        # A name that resolves nowhere: only the proxy can have been asked for it.
        d.eventually(lambda: f"CONNECT {host}:443" in StandInProxy.requests, "the proxy to be asked")
        self.assertEqual([request for request in StandInProxy.requests if host not in request], [])
        self.account.screenshot("through-proxy")
        shell.process.send_signal(signal.SIGTERM)
        self.assertEqual(shell.wait(), 0, shell.stderr())


MARIADBD = "/usr/sbin/mariadbd"
INSTALL_DB = "/usr/bin/mariadb-install-db"
CLIENT = "/usr/bin/mariadb"
RIGHT_PASSWORD = "richtig-4711"


@unittest.skipUnless(os.access(MARIADBD, os.X_OK), "mariadbd is not installed")
class ExternalDatabase(DesktopTest):
    """A MariaDB server of its own on a free loopback port, run from a temporary data directory."""

    @classmethod
    def setUpClass(cls):
        cls.db_root = Path(tempfile.mkdtemp(prefix="vorblin-e2e-mariadb-"))
        cls.server = None
        data = cls.db_root / "data"
        subprocess.run([INSTALL_DB, "--no-defaults", f"--datadir={data}", "--user=root",
                        "--auth-root-authentication-method=socket", "--skip-test-db"],
                       check=True, capture_output=True, timeout=300)
        (cls.db_root / "init.sql").write_text(
            "CREATE DATABASE IF NOT EXISTS vorblin;\n"
            f"CREATE USER IF NOT EXISTS 'anna'@'127.0.0.1' IDENTIFIED BY '{RIGHT_PASSWORD}';\n"
            "GRANT ALL ON vorblin.* TO 'anna'@'127.0.0.1';\n")
        cls.port = d.free_port()
        cls.server = subprocess.Popen(
            [MARIADBD, "--no-defaults", f"--datadir={data}", f"--socket={cls.db_root / 'sock'}",
             f"--port={cls.port}", "--bind-address=127.0.0.1", "--user=root", "--skip-name-resolve",
             "--skip-log-bin", "--innodb-buffer-pool-size=16M", f"--init-file={cls.db_root / 'init.sql'}",
             f"--pid-file={cls.db_root / 'pid'}", f"--log-error={cls.db_root / 'err.log'}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def can_log_in():
            if cls.server.poll() is not None:
                raise AssertionError("mariadbd ended: " + (cls.db_root / "err.log").read_text()[-2000:])
            return subprocess.run([CLIENT, "--no-defaults", "-h", "127.0.0.1", "-P", str(cls.port), "-u",
                                   "anna", f"-p{RIGHT_PASSWORD}", "-e", "SELECT 1", "vorblin"],
                                  capture_output=True, timeout=30).returncode == 0
        d.eventually(can_log_in, "the MariaDB server", timeout=120, interval=0.2)

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None and cls.server.poll() is None:
            cls.server.terminate()
            try:
                cls.server.wait(timeout=60)
            except subprocess.TimeoutExpired:
                cls.server.kill()
                cls.server.wait()
        subprocess.run(["rm", "-rf", str(cls.db_root)], check=False)

    def known_children(self):
        return super().known_children() | {self.server.pid}

    def test_check_succeeds_with_the_right_password_and_shows_the_refusal_of_a_wrong_one(self):
        shell = self.account.launch()
        self.wait_setup_ready()
        self.choose("Externe Datenbank")
        self.desktop.fill("Server", "127.0.0.1")
        self.desktop.fill("Port", str(self.port))
        self.desktop.fill("Datenbank", "vorblin")
        self.desktop.fill("Benutzer", "anna")
        # This server offers no TLS, so the check has to go without it.
        tls = self.desktop.wait_element("the TLS box", role="check box",
                                        name_prefix="TLS mit Zertifikatsprüfung")
        if tls.checked:
            tls.activate()
        d.eventually(lambda: not self.desktop.launcher().find(role="check box",
                                                              name_prefix="TLS mit").checked,
                     "the TLS box to be cleared")

        self.desktop.fill("Passwort", RIGHT_PASSWORD)
        self.press(CHECK)
        self.wait_message(lambda text: text == "Verbindung erfolgreich.", "the check to succeed")
        self.account.screenshot("check-succeeded")

        self.desktop.fill("Passwort", "falsch")
        self.press(CHECK)
        refusal = self.wait_message(lambda text: text.startswith("MySQL-Verbindung fehlgeschlagen"),
                                    "the check to fail")
        self.assertIn("Access denied for user 'anna'", refusal)
        self.account.screenshot("check-refused")
        # Checking changes nothing: the setup view stays and nothing is stored or started.
        self.assertIsNotNone(self.desktop.launcher().find(role="push button", name=SAVE))
        self.assertFalse((self.account.data_dir / "settings.json").exists())
        self.assertEqual(shell.server_pids(), [])

        shell.process.send_signal(signal.SIGTERM)
        self.assertEqual(shell.wait(), 0, shell.stderr())


if __name__ == "__main__":
    unittest.main()
