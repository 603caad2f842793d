"""Drives the installed Vorblin desktop shell from outside, the way a user does.

The shell is installed from the build tree into a temporary prefix and started from there with a
HOME and XDG_RUNTIME_DIR of its own, under the X server and session bus of the test command. The
page is read through the accessibility tree and operated with AT-SPI actions and key input:
xdotool on X11, mutter's remote-desktop interface on Wayland (VORBLIN_E2E_DISPLAY=wayland, where
each test starts a headless mutter of its own).

On GTK 4.8 the web content is not linked below the window's accessible: each web process
publishes its own tree under /org/a11y/webkit/accessible/<uuid> on the accessibility bus, so the
driver looks those trees up directly. The web process runs in a sandbox and sends no events,
which is why every wait here polls a condition until a generous deadline.
"""

import atexit
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
import atspi  # noqa: E402
from atspi import STATE_VISIBLE, Timeout  # noqa: E402,F401

BUILD_DIR = Path(os.environ.get("VORBLIN_BUILD_DIR", SOURCE_DIR / "build"))
ARTIFACTS = Path(os.environ.get("VORBLIN_E2E_ARTIFACTS", BUILD_DIR / "e2e-screenshots"))
APP_ID = "de.vorblin.vorblin.desktop"
# Generous on purpose: the first page load under Xvfb renders with software GL.
DEADLINE = 90.0

PR_SET_CHILD_SUBREAPER = 36


def eventually(probe, what, timeout=DEADLINE, interval=0.1):
    """Polls `probe` until it returns something true and returns that; fails at the deadline."""
    return atspi.eventually(probe, what, timeout, interval)


def have(program):
    return shutil.which(program) is not None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        return listener.getsockname()[1]


# ---------------------------------------------------------------------------------------------
# Processes


def become_subreaper():
    """Orphans of the shell (its server, its web processes) then become children of this test,
    so that "nothing is left running" can be checked rather than assumed."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def _stat(pid):
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return None
    # The command name is in parentheses and may itself hold spaces or parentheses.
    fields = text[text.rindex(")") + 2:].split()
    return {"state": fields[0], "ppid": int(fields[1])}


def running(pid):
    """True while `pid` exists and has not ended (a zombie has ended)."""
    stat = _stat(pid)
    return stat is not None and stat["state"] not in ("Z", "X")


def exists(pid):
    return _stat(pid) is not None


def cmdline(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]
    except (FileNotFoundError, ProcessLookupError):
        return []


def all_pids():
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def children_of(parent):
    return [pid for pid in all_pids() if (_stat(pid) or {}).get("ppid") == parent]


def descendants(root):
    found, frontier = [], [root]
    while frontier:
        kids = children_of(frontier.pop())
        found += kids
        frontier += kids
    return found


def orphans(known):
    """Processes handed to this test as their subreaper, other than the ones it started itself."""
    return [pid for pid in children_of(os.getpid()) if pid not in known]


def reap_orphans(known):
    for pid in orphans(known):
        if not running(pid):
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass


def save_screenshot(target, capture=None):
    """Saves the whole screen: the X screen, or what `capture(target)` takes. The accessibility
    tree is complete before the page has been painted; a painted page has many colours
    (anti-aliased text), the bare window frame a few hundred. The picture is a record for people
    only, so after the deadline the last one stays."""
    if not have("identify"):
        return
    if capture is None:
        if not have("import"):
            return

        def capture(target):
            subprocess.run(["import", "-window", "root", str(target)], check=False, timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def painted():
        capture(target)
        colours = subprocess.run(["identify", "-format", "%k", str(target)], capture_output=True,
                                 text=True, timeout=60).stdout
        return colours.isdigit() and int(colours) > 1000
    try:
        eventually(painted, "a painted screen", timeout=15, interval=0.3)
    except Timeout:
        pass


# ---------------------------------------------------------------------------------------------
# Installation and accounts


_install_root = None


def installed_prefix():
    """Installs the build once per test process into a temporary prefix, as a user installs it."""
    global _install_root
    if _install_root is None:
        _install_root = Path(tempfile.mkdtemp(prefix="vorblin-e2e-prefix-"))
        atexit.register(shutil.rmtree, _install_root, True)
        subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(_install_root)],
                       check=True, stdout=subprocess.DEVNULL)
        # A real backend put into binaries/ is what gets installed; these tests know the
        # development backend's pages and log lines, so they run the shell with that one.
        dev_backend = os.environ.get("VORBLIN_DEV_BACKEND")
        if dev_backend and (SOURCE_DIR / "binaries/vorblin-backend").exists():
            shutil.copy2(dev_backend, _install_root / "lib/vorblin/vorblin-backend")
    return _install_root


class Account:
    """A fresh user for one test: HOME, a 0700 runtime directory, and the shells started for it."""

    def __init__(self, name):
        self.name = name
        # Short on purpose: the web process's sandbox puts Unix sockets under XDG_RUNTIME_DIR,
        # and a socket path longer than 107 bytes silently cuts the page off the bus.
        self.root = Path(tempfile.mkdtemp(prefix="vb-"))
        self.home = self.root / "home"
        self.runtime = self.root / "run"
        self.home.mkdir()
        self.runtime.mkdir(mode=0o700)
        self.shells = []
        self.screenshot_count = 0
        # The display server the shells of this account show their windows on.
        self.display = None

    @property
    def data_dir(self):
        return self.home / ".local/share" / APP_ID

    def environment(self):
        env = {key: value for key, value in os.environ.items()
               if not key.startswith("XDG_") and key not in ("HOME", "WAYLAND_DISPLAY")}
        env["HOME"] = str(self.home)
        env["XDG_RUNTIME_DIR"] = str(self.runtime)
        return self.display.environment(env) if self.display else env

    def launch(self, tag="shell", **extra_env):
        program = installed_prefix() / "bin" / "vorblin"
        errors = open(self.root / f"{tag}.stderr", "wb")
        process = subprocess.Popen([str(program)], env={**self.environment(), **extra_env},
                                   stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=errors)
        errors.close()
        shell = Shell(self, process, tag)
        self.shells.append(shell)
        return shell

    def backend(self, action, payload=None):
        """Runs an action of the installed backend for this account, as the shell would."""
        program = installed_prefix() / "lib/vorblin/vorblin-backend"
        return subprocess.run([str(program), action, "--data-dir", str(self.data_dir)],
                              input=payload, capture_output=True, text=True, env=self.environment(),
                              timeout=DEADLINE)

    def screenshot(self, step):
        """Saves the whole screen under the build tree where the display server allows it."""
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        self.screenshot_count += 1
        target = ARTIFACTS / f"{self.display.name}-{self.name}-{self.screenshot_count:02d}-{step}.png"
        self.display.screenshot(target)
        return target

    def close(self):
        for shell in self.shells:
            shell.kill()
        shutil.rmtree(self.root, ignore_errors=True)


class Shell:
    def __init__(self, account, process, tag):
        self.account = account
        self.process = process
        self.tag = tag

    @property
    def pid(self):
        return self.process.pid

    def stderr(self):
        try:
            return (self.account.root / f"{self.tag}.stderr").read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait(self, timeout=DEADLINE):
        return self.process.wait(timeout=timeout)

    def server_pids(self):
        """The local server processes among the shell's descendants."""
        def is_server(argv):
            return len(argv) >= 2 and Path(argv[0].decode()).name == "vorblin-backend" and argv[1] == b"serve"
        return [pid for pid in descendants(self.pid) if is_server(cmdline(pid))]

    def kill(self):
        if self.process.poll() is None:
            for pid in self.server_pids():
                os.kill(pid, signal.SIGKILL)
            self.process.kill()
            self.process.wait()


# ---------------------------------------------------------------------------------------------
# Display servers: X11 (the test command's Xvfb) and Wayland (a headless mutter per test)

# The display server the tests run on: "x11" or "wayland".
BACKEND = os.environ.get("VORBLIN_E2E_DISPLAY", "x11")


def xdotool(*args, check=True):
    result = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=60)
    if check and result.returncode != 0:
        raise AssertionError(f"xdotool {' '.join(args)} failed: {result.stderr.strip()}")
    return result.stdout


def wm_class(window):
    out = subprocess.run(["xprop", "-id", window, "WM_CLASS"], capture_output=True, text=True,
                         timeout=60).stdout
    # WM_CLASS(STRING) = "instance", "class"
    return [part.strip().strip('"') for part in out.partition("=")[2].split(",")]


def has_window_icon(window):
    """Whether the X window carries pixels of its own in _NET_WM_ICON (a generic icon has none)."""
    out = subprocess.run(["xprop", "-id", window, "-notype", "32c", "_NET_WM_ICON"], capture_output=True,
                         text=True, timeout=60).stdout
    values = out.partition("=")[2].replace(",", " ").split()
    return len(values) > 2 and int(values[0], 0) > 0 and int(values[1], 0) > 0


class X11Display:
    """The X server of the test command, with openbox so that focus and activation behave as on
    a desktop (absent is tolerated). Input goes through xdotool."""

    name = "x11"

    def __init__(self, account):
        self.process = None
        if not have("openbox"):
            return
        self.process = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        eventually(lambda: "window id" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True).stdout,
            "the window manager", timeout=30)

    def pids(self):
        return {self.process.pid} if self.process else set()

    def environment(self, env):
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def windows(self, title):
        """Mapped X windows titled exactly `title` (a name search alone also finds the 1x1 leader).

        xdotool walks every window of the display and, when any of them goes away meanwhile,
        ends with BadWindow (exit 1, as when nothing matched) and prints none of what it found:
        such a look is taken again, not read as "no window"."""
        def look():
            result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                                    capture_output=True, text=True, timeout=60)
            if result.returncode not in (0, 1) or "X Error" in result.stderr:
                return None
            # In a tuple: an empty list is an answer too.
            return ([line for line in result.stdout.split() if line],)
        return eventually(look, f"a complete look for the windows titled {title!r}")[0]

    def press(self, keys, window=None):
        """Presses a key combination ("ctrl+q"), in `window` if one is given."""
        if window is not None:
            xdotool("windowfocus", window)
        xdotool("key", "--clearmodifiers", keys)

    def type(self, text):
        xdotool("type", "--delay", "30", text)

    def screenshot(self, target):
        save_screenshot(target)

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)


# X keysyms of the keys the tests press by name; a printable character is its own keysym.
KEYSYMS = {"ctrl": 0xFFE3, "shift": 0xFFE1, "BackSpace": 0xFF08, "Return": 0xFF0D, "Tab": 0xFF09}


def keysym(key):
    if key in KEYSYMS:
        return KEYSYMS[key]
    code = ord(key)
    return code if code < 0x100 else 0x1000000 + code


class WaylandDisplay:
    """A headless GNOME compositor of the test's own, in the account's runtime directory and on
    the test's session bus, as a Wayland session has it. There is no xdotool here: keys are sent
    through mutter's remote-desktop interface, the route a remote-desktop client takes, and
    windows are found in the shell's accessibility tree. Screenshots come from mutter's screen
    cast over PipeWire, when PipeWire, WirePlumber and GStreamer's PipeWire source are there."""

    name = "wayland"
    socket_name = "wayland-0"

    def __init__(self, account):
        self.runtime = account.runtime
        env = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["XDG_RUNTIME_DIR"] = str(self.runtime)
        self.env = env
        self.log = open(account.root / "mutter.log", "wb")
        self.media = []
        if all(map(have, ("pipewire", "wireplumber", "gst-launch-1.0"))):
            self.media.append(subprocess.Popen(["pipewire"], env=env, stdin=subprocess.DEVNULL,
                                               stdout=self.log, stderr=subprocess.STDOUT))
            eventually(lambda: (self.runtime / "pipewire-0").exists(), "PipeWire", timeout=30)
            self.media.append(subprocess.Popen(["wireplumber"], env=env, stdin=subprocess.DEVNULL,
                                               stdout=self.log, stderr=subprocess.STDOUT))
        self.cast_node = None
        self.process = subprocess.Popen(
            ["mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1600x1200",
             "--wayland-display", self.socket_name],
            env=env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        eventually(self._ready, "the Wayland compositor", timeout=60)
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        # The session lives as long as this connection; keys go to the focused window.
        self.session = self._call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
                                  "CreateSession")[0]
        self._call(self.session, "org.gnome.Mutter.RemoteDesktop.Session", "Start")

    def _ready(self):
        if self.process.poll() is not None:
            raise AssertionError("mutter ended:\n" + (self.runtime.parent / "mutter.log").read_text()[-2000:])
        if not (self.runtime / self.socket_name).exists():
            return False
        names = Gio.bus_get_sync(Gio.BusType.SESSION).call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", None, None,
            0, -1, None).unpack()[0]
        return "org.gnome.Mutter.RemoteDesktop" in names

    def _call(self, path, interface, method, args=None):
        reply = self.bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, interface, method, args, None, 0,
                                   10000, None)
        return reply.unpack() if reply is not None else ()

    def pids(self):
        return {self.process.pid} | {process.pid for process in self.media}

    def environment(self, env):
        env.pop("DISPLAY", None)
        env["WAYLAND_DISPLAY"] = self.socket_name
        env["GDK_BACKEND"] = "wayland"
        return env

    def windows(self, title):
        """The shell's visible windows titled exactly `title`, as its accessibility tree shows them."""
        return [f"{frame.owner}{frame.path}" for frame in A11yBus().app_frames()
                if frame.name == title and STATE_VISIBLE in frame.states()]

    def _key(self, key, pressed):
        # As a person types: a few milliseconds between events.
        time.sleep(0.02)
        self._call(self.session, "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeysym",
                   GLib.Variant("(ub)", (keysym(key), pressed)))

    def press(self, keys, window=None):
        """Presses a key combination ("ctrl+q") in the focused window; the compositor decides
        which that is, as it does for a real keyboard."""
        parts = keys.split("+")
        for key in parts:
            self._key(key, True)
        for key in reversed(parts):
            self._key(key, False)

    def type(self, text):
        for char in text:
            self._key(char, True)
            self._key(char, False)

    def _screen_cast(self):
        """The PipeWire node of a screen cast of the whole monitor, started once."""
        if self.cast_node is None:
            def cast(path, method, args=None):
                reply = self.bus.call_sync("org.gnome.Mutter.ScreenCast", path, "org.gnome.Mutter.ScreenCast"
                                           + method.rpartition(".")[0], method.rpartition(".")[2], args,
                                           None, 0, 10000, None)
                return reply.unpack() if reply is not None else ()
            session = cast("/org/gnome/Mutter/ScreenCast", ".CreateSession",
                           GLib.Variant("(a{sv})", ({},)))[0]
            stream = cast(session, ".Session.RecordMonitor", GLib.Variant("(sa{sv})", ("", {})))[0]
            nodes = []
            self.bus.signal_subscribe("org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.ScreenCast.Stream",
                                      "PipeWireStreamAdded", stream, None, 0,
                                      lambda *args: nodes.append(args[5].unpack()[0]))
            cast(session, ".Session.Start")
            context = GLib.MainContext.default()

            def added():
                while context.iteration(False):
                    pass
                return nodes
            self.cast_node = eventually(added, "the screen cast", timeout=30, interval=0.05)[0]
        return self.cast_node

    def screenshot(self, target):
        """The whole monitor, from one frame of mutter's screen cast; mutter alone has no
        screenshot call (gnome-shell has). Without PipeWire the accessibility tree is the only
        check."""
        if not self.media:
            return

        def capture(target):
            subprocess.run(["gst-launch-1.0", "-q", "pipewiresrc", f"path={self._screen_cast()}",
                            "num-buffers=1", "!", "videoconvert", "!", "pngenc", "!", "filesink",
                            f"location={target}"], env=self.env, check=False, timeout=60,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        save_screenshot(target, capture)

    def close(self):
        try:
            self._call(self.session, "org.gnome.Mutter.RemoteDesktop.Session", "Stop")
        except GLib.Error:
            pass
        for process in [self.process, *reversed(self.media)]:
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.log.close()


def start_display(account):
    return WaylandDisplay(account) if BACKEND == "wayland" else X11Display(account)


# ---------------------------------------------------------------------------------------------
# The accessibility tree


class A11yBus(atspi.Bus):
    """The accessibility bus, showing only what `ancestor` started (by default this test): a bus
    that other sessions reach as well shows nothing of theirs."""

    def __init__(self, ancestor=None):
        super().__init__()
        self.ancestor = os.getpid() if ancestor is None else ancestor

    def web_trees(self):
        return super().web_trees(ancestor=self.ancestor)

    def app_frames(self):
        return super().app_frames(ancestor=self.ancestor)


class Desktop:
    """What the user sees of the running shell: the launcher page and the other web pages. A
    shell that this process did not start itself (scripts/run starts it from bash) is found by
    its process id, `ancestor`."""

    def __init__(self, display=None, ancestor=None):
        self.bus = A11yBus(ancestor)
        self.display = display

    def trees(self):
        return self.bus.web_trees()

    def launcher(self):
        """The launcher page's tree: the page whose header carries the product's subtitle."""
        for tree in self.trees():
            if tree.has_text("Desktop · Vorschau"):
                return tree
        return None

    def page_with(self, fragment):
        for tree in self.trees():
            if tree.has_text(fragment):
                return tree
        return None

    def wait_launcher(self, condition, what, timeout=DEADLINE):
        """Waits until the launcher page satisfies `condition(tree)`; returns the tree."""
        def probe():
            tree = self.launcher()
            return tree if tree is not None and condition(tree) else None
        try:
            return eventually(probe, what, timeout)
        except Timeout as timeout_error:
            raise Timeout(f"{timeout_error}; the pages show: {self.describe()}") from None

    def describe(self):
        """What the pages show, for failure messages."""
        try:
            return " | ".join("; ".join(text[:80] for text in tree.texts()) for tree in self.trees())
        except GLib.Error as error:
            return f"(unreadable: {error})"

    def wait_element(self, what, timeout=DEADLINE, enabled=False, **query):
        """Waits for an element of the launcher page (an enabled one, if asked) and returns it."""
        def probe():
            tree = self.launcher()
            element = tree.find(**query) if tree else None
            if element is not None and (not enabled or element.enabled):
                return element
            return None
        try:
            return eventually(probe, what, timeout)
        except Timeout as timeout_error:
            raise Timeout(f"{timeout_error}; the pages show: {self.describe()}") from None

    def message(self):
        """The launcher page's message line (role status, like the header's storage label)."""
        tree = self.launcher()
        lines = [line for line in tree.find_all(role="status bar") if line.attribute("id") == "message"] if tree else []
        line = lines[0] if lines else None
        if line is None:
            return None
        return line.text or "".join(child.text for child in line.children())

    def entry(self, label):
        """The text field labelled `label`: fields are named by their label alone."""
        tree = self.launcher()
        if tree is None:
            return None
        for element in tree.elements:
            if element.role in ("entry", "password text") and element.name == label:
                return element
        return None

    def fill(self, label, value, timeout=DEADLINE):
        """Types `value` into the field labelled `label`, replacing what it held, and waits until
        the field holds it, so that no later action overtakes the typed keys."""
        eventually(lambda: self.entry(label), f"the field {label!r}", timeout).grab_focus()
        eventually(lambda: (self.entry(label) or _Unfocused).focused, f"focus in {label!r}", timeout)
        self.display.press("ctrl+a")
        self.display.press("BackSpace")
        if value:
            self.display.type(value)
        eventually(lambda: self.holds(label, value), f"{label!r} to hold {value!r}", timeout)

    def holds(self, label, value):
        entry = self.entry(label)
        if entry is None:
            return False
        if entry.role == "password text":  # shown as one bullet per character
            return len(entry.text) == len(value)
        return entry.text == value


class _Unfocused:
    focused = False
