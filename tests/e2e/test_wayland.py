"""What only a Wayland session shows: a second launch from a program that has the focus brings
the running shell to the front, and a shell whose compositor is lost still quits on a signal.
Each test starts a headless mutter of its own (VORBLIN_E2E_DISPLAY=wayland)."""

import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

import desktop_driver as d
from test_desktop import DesktopTest, mysql_record


def setUpModule():
    if d.BACKEND != "wayland":
        raise unittest.SkipTest("Wayland only (VORBLIN_E2E_DISPLAY=wayland)")
    if not d.have("mutter"):
        raise unittest.SkipTest("mutter is not installed (scripts/test installs it)")
    d.become_subreaper()
    d.installed_prefix()


class Starter:
    """The program the user starts Vorblin from (tests/support/wayland_starter.cpp): a window that
    takes the focus and asks the compositor for an activation token for the program it starts,
    as a terminal or a launcher does."""

    def __init__(self, account):
        program = os.environ.get("VORBLIN_WAYLAND_STARTER", str(d.BUILD_DIR / "tests/support/vorblin_wayland_starter"))
        self.process = subprocess.Popen([program], env=account.environment(), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))

    def wait_for(self, prefix, timeout=d.DEADLINE):
        """The next line that starts with `prefix` (the ones before it are kept in `seen`)."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise d.Timeout(f"the starter never said {prefix!r}; it said {self.seen}")
            try:
                line = self.lines.get(timeout=remaining)
            except queue.Empty:
                continue
            self.seen.append(line)
            if line.startswith(prefix):
                return line

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


def keyboard_entered(log):
    """How often the compositor gave a surface of the program the keyboard focus, from its
    WAYLAND_DEBUG protocol log."""
    return len(re.findall(r"wl_keyboard@\d+\.enter\(", log))


class Activation(DesktopTest):
    def test_second_launch_from_a_focused_program_brings_the_main_window_to_the_front(self):
        self.configure({"kind": "sqlite", "server_url": None, "mysql": mysql_record()})
        first = self.account.launch(WAYLAND_DEBUG="client")
        self.wait_local_workspace()
        servers = first.server_pids()
        # A headless compositor has a keyboard only once one has typed.
        self.display.press("shift")

        starter = Starter(self.account)
        self.addCleanup(starter.close)
        starter.wait_for("focus")
        token = starter.wait_for("token ").split(" ", 1)[1]
        entered = keyboard_entered(first.stderr())

        second = self.account.launch("second", XDG_ACTIVATION_TOKEN=token)
        self.assertEqual(second.wait(), 0, second.stderr())
        starter.wait_for("leave")
        d.eventually(lambda: keyboard_entered(first.stderr()) > entered, "the keyboard focus in the shell")
        self.account.screenshot("raised-by-second-launch")
        # The compositor got the launcher's own token for the window, not one the shell made up.
        self.assertIn(f'.activate("{token}", ', first.stderr())

        # The keys go to the main window now: Ctrl+Q there quits the shell.
        self.display.press("ctrl+q")
        self.assertEqual(first.wait(), 0, first.stderr()[-2000:])
        starter.close()
        self.assert_ended_cleanly(first, servers)


RESCUED = "Vorblin reagiert nicht mehr auf das Beenden"
# The watchdog's limit for a quit signal that the loop never takes, the server's grace after
# SIGTERM, and room for a loaded machine.
QUIT_BOUND = 3 + 5 + 10


class CompositorLost(DesktopTest):
    def wait_in_log(self, shell, fragment, after=0):
        d.eventually(lambda: fragment in shell.stderr()[after:], f"{fragment!r} in the protocol log",
                     interval=0.002)

    def lose_compositor(self):
        os.kill(self.display.process.pid, signal.SIGKILL)
        self.display.process.wait()

    def assert_quits_within_bound(self, shell, servers, must_rescue=True):
        """SIGTERM ends the shell within the bound, its server first, and nothing is left. With
        `must_rescue`, the loop was known not to come back, so the watchdog must have ended it."""
        started = time.monotonic()
        shell.process.send_signal(signal.SIGTERM)
        status = shell.wait(timeout=QUIT_BOUND)
        took = time.monotonic() - started
        print(f"\n{self.id()}: the shell ended {took:.2f} s after SIGTERM", file=sys.stderr)
        self.assertLess(took, QUIT_BOUND)
        if must_rescue:
            self.assertIn(RESCUED, shell.stderr())
        self.assertEqual(status, 1, shell.stderr()[-2000:])
        for pid in servers:
            self.assertFalse(d.exists(pid), f"server {pid} outlived the shell")
        if servers:
            log = (self.account.data_dir / "backend.log").read_text()
            self.assertTrue(log.rstrip().endswith("Signal zum Beenden erhalten, der Server wird beendet."),
                            "the server was not ended by the shell's SIGTERM:\n" + log[-600:])
        known = self.known_children()
        d.eventually(lambda: not [pid for pid in d.orphans(known) if d.running(pid)],
                     "the shell's helper processes to end")
        d.reap_orphans(known)
        return took

    def test_lost_during_the_first_present_a_signal_still_ends_the_shell(self):
        first = self.account.launch(WAYLAND_DEBUG="client")
        # The first window's role is set as it is presented: GTK then waits on the compositor.
        self.wait_in_log(first, "xdg_toplevel@")
        self.lose_compositor()
        # Mostly GTK is inside a call then and never comes back to the loop; when the loss
        # reaches its loop first, GTK ends the process itself (status 1 as well).
        self.assert_quits_within_bound(first, [], must_rescue=False)

    def test_lost_while_a_second_launch_presents_the_window_the_server_is_stopped(self):
        self.configure({"kind": "sqlite", "server_url": None, "mysql": mysql_record()})
        first = self.account.launch(WAYLAND_DEBUG="client")
        self.wait_local_workspace()
        servers = first.server_pids()
        self.assertEqual(len(servers), 1)
        # The compositor stops answering: the present of the second launch waits inside GTK for
        # an activation token, and the loop does not come back from it.
        os.kill(self.display.process.pid, signal.SIGSTOP)
        self.addCleanup(lambda: self.display.process.poll() is None
                        and os.kill(self.display.process.pid, signal.SIGCONT))
        before = len(first.stderr())
        second = self.account.launch("second")
        self.assertEqual(second.wait(), 0, second.stderr())
        self.wait_in_log(first, "get_activation_token", after=before)
        self.lose_compositor()
        self.assert_quits_within_bound(first, servers)
