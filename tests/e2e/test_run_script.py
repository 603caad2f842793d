"""scripts/run as a newcomer meets it: no display and no session bus, so the script starts an X
server and a session bus of its own, installs the build, starts the shell, and saves a screenshot
of the launcher page once the page is ready.

The run takes the build as it is (--no-build: the ctest that runs this has built it already and
may be using it) and installs into a folder of its own; HOME is a fresh one, so the user's data
is never touched. The screenshot is the whole virtual screen; the launcher page is recognised by
its colours."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import desktop_driver as d

SCRIPT = d.SOURCE_DIR / "scripts/run"
# The launcher page's colours (ui/desktop.css): the page background, the cards and the form, the
# coin in the header.
PAGE_BACKGROUND = "F4F6F8"
WHITE = "FFFFFF"
COIN = "E9BF4E"
# Lines that the session's helper services print; none of them belongs on the terminal.
HELPER_NOISE = re.compile(r"dbus-daemon|xdg-desktop-portal|PipeWire|SpiRegistry|Activating service"
                          r"|Ignoring invalid max threads|org\.freedesktop\.portal")


def histogram(png):
    """Pixel count per colour (upper-case hex RGB) of the picture."""
    out = subprocess.run(["convert", str(png), "-alpha", "off", "-format", "%c", "histogram:info:-"],
                         capture_output=True, text=True, timeout=120, check=True).stdout
    counts = {}
    for line in out.splitlines():
        match = re.match(r"\s*(\d+):.*#([0-9A-Fa-f]{6})\b", line)
        if match:
            counts[match.group(2).upper()] = counts.get(match.group(2).upper(), 0) + int(match.group(1))
    return counts


@unittest.skipUnless(all(map(d.have, ("xvfb-run", "dbus-run-session", "import", "identify", "convert"))),
                     "needs Xvfb, dbus-run-session and ImageMagick")
class RunScript(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="vb-run-"))
        self.addCleanup(shutil.rmtree, self.root, True)
        (self.root / "home").mkdir()
        self.out = self.root / "out"

    def run_script(self):
        # A runtime directory stays, as a login has one (the test command makes a private one).
        env = {key: value for key, value in os.environ.items()
               if not (key.startswith("XDG_") and key != "XDG_RUNTIME_DIR")
               and key not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "HOME")}
        env["HOME"] = str(self.root / "home")
        env["VORBLIN_BUILD"] = str(d.BUILD_DIR)
        return subprocess.run(["bash", str(SCRIPT), "--no-build", "--out", str(self.out), "--screenshot-only"],
                              env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=400)

    def test_shows_the_launcher_page_and_keeps_the_helpers_quiet(self):
        run = self.run_script()
        terminal = run.stdout + run.stderr
        log = self.out / "vorblin-run-session.log"
        details = f"terminal:\n{terminal}\nlog:\n{log.read_text(errors='replace')[-4000:] if log.exists() else '-'}"
        self.assertEqual(run.returncode, 0, details)

        shot = self.out / "vorblin-run.png"
        self.assertIn(f"Bildschirmfoto: {shot}", terminal)
        self.assertIn(str(log), terminal, "the terminal names the helpers' log")
        noise = [line for line in terminal.splitlines() if HELPER_NOISE.search(line)]
        self.assertEqual(noise, [], details)
        # The session bus says what it starts (the accessibility bus at least): into the log.
        self.assertIn("Activating service", log.read_text(errors="replace"))
        self.assertTrue((self.root / "home/.local/share" / d.APP_ID).is_dir(), "the shell ran with this HOME")

        size = subprocess.run(["identify", "-format", "%w %h", str(shot)], capture_output=True, text=True,
                              timeout=60, check=True).stdout
        self.assertEqual(size, "1920 1200")
        counts = histogram(shot)
        pixels = 1920 * 1200
        self.assertGreater(len(counts), 1000, "a painted page has many colours (anti-aliased text)")
        # The window (1280x860 at least) is mostly the page's background and its white form.
        self.assertGreater(counts.get(PAGE_BACKGROUND, 0), pixels // 10, sorted(counts.items(), key=lambda c: -c[1])[:8])
        self.assertGreater(counts.get(WHITE, 0), pixels // 50)
        self.assertGreater(counts.get(COIN, 0), 200, "the coin in the header")
        self.assertEqual(sorted(self.out.iterdir()), sorted([self.out / "install", shot, log]),
                         "nothing else is left in the output folder")
        # The shell and its local server have ended with the script.
        left = [pid for pid in d.all_pids() if any(str(self.out) in arg.decode(errors="replace")
                                                   for arg in d.cmdline(pid)[:1])]
        self.assertEqual(left, [], "processes of the run are still there")


if __name__ == "__main__":
    unittest.main()
