"""The shell's accessibility trees, read over AT-SPI's D-Bus interfaces as an assistive
technology reads them.

On GTK 4.8 the web content is not linked below the window's accessible: each web process
publishes its own tree under /org/a11y/webkit/accessible/<id> on the accessibility bus, so the
trees are looked up there directly. The web process runs in a sandbox and sends no events, which
is why every wait polls a condition until a generous deadline (`eventually`).

Used by the end-to-end driver (tests/e2e/desktop_driver.py) and the launcher page's probe
(tests/page/a11y_probe.py); both put this folder on their import path.
"""

import time

import gi

gi.require_version("Atspi", "2.0")
gi.require_version("Gio", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

ACCESSIBLE = "org.a11y.atspi.Accessible"
WEB_ROOT = "/org/a11y/webkit/accessible"
STATE_CHECKED = int(Atspi.StateType.CHECKED)
STATE_ENABLED = int(Atspi.StateType.ENABLED)
STATE_FOCUSED = int(Atspi.StateType.FOCUSED)
STATE_SENSITIVE = int(Atspi.StateType.SENSITIVE)
STATE_VISIBLE = int(Atspi.StateType.VISIBLE)


class Timeout(AssertionError):
    pass


def eventually(probe, what, timeout, interval=0.1):
    """Polls `probe` until it returns something true and returns that; raises Timeout at the
    deadline. A tree that changes under the walk (a GLib.Error) is looked at again."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = probe()
            if value:
                return value
        except GLib.Error as error:
            last_error = error
        if time.monotonic() >= deadline:
            detail = f" (last error: {last_error})" if last_error else ""
            raise Timeout(f"timed out after {timeout:.0f} s waiting for {what}{detail}")
        time.sleep(interval)


def descends_from(pid, ancestor):
    """Whether process `pid` is `ancestor` or one of its descendants (None: any process is)."""
    if ancestor is None:
        return True
    while pid > 1:
        if pid == ancestor:
            return True
        try:
            with open(f"/proc/{pid}/stat") as stat:
                pid = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError):
            return False
    return False


class Bus:
    """The accessibility bus of the session."""

    def __init__(self):
        session = Gio.bus_get_sync(Gio.BusType.SESSION)
        address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                    None, GLib.VariantType("(s)"), 0, 10000, None).unpack()[0]
        self.connection = Gio.DBusConnection.new_for_address_sync(
            address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

    def call(self, name, path, interface, method, args=None, timeout=5000):
        reply = self.connection.call_sync(name, path, interface, method, args, None, 0, timeout, None)
        return reply.unpack() if reply is not None else ()

    def _bus(self, method, args=None):
        return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args)

    def pid_of(self, name):
        """The process behind a connection, or None when it has left the bus."""
        try:
            return self._bus("GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)))[0]
        except GLib.Error:
            return None

    def web_trees(self, ancestor=None, owners=None):
        """The tree of every web page on the bus, one per page: a web process can hold several
        (the shell's hidden view that starts the launcher's web process early shows about:blank
        beside the launcher page until that page has loaded). With `ancestor`, only those of web
        processes that it started (others may belong to tests beside this one); with `owners`,
        only those of these bus peers."""
        trees = []
        for name in self._bus("ListNames")[0] if owners is None else owners:
            # Whose a peer is, the bus itself answers at once; only our own peers are asked for
            # their pages, since a busy program of another test may take its time to answer.
            # The owner is the sandbox's bus proxy, which the shell started.
            if not name.startswith(":") or not self.ours(name, ancestor):
                continue
            try:
                xml = self.call(name, WEB_ROOT, "org.freedesktop.DBus.Introspectable", "Introspect",
                                timeout=2000)[0]
            except GLib.Error:
                continue
            for node in Gio.DBusNodeInfo.new_for_xml(xml).nodes:
                try:
                    trees.append(Tree(Node(self, name, f"{WEB_ROOT}/{node.path}")))
                except GLib.Error:
                    continue  # a page being torn down
        return trees

    def ours(self, name, ancestor):
        """Whether the peer `name` is `ancestor` or a process it started (None: every peer is)."""
        if ancestor is None:
            return True
        pid = self.pid_of(name)
        return pid is not None and descends_from(pid, ancestor)

    def app_frames(self, ancestor=None):
        """The top-level windows of every application on the bus (the toolkit's own tree); with
        `ancestor`, only those of applications that it started."""
        frames = []
        for owner, path in self.call("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                     ACCESSIBLE, "GetChildren")[0]:
            if not self.ours(owner, ancestor):
                continue
            try:
                frames += [child for child in Node(self, owner, path).children() if child.role == "frame"]
            except GLib.Error:
                continue  # an application on its way out
        return frames


class Node:
    """One accessible object; its role (AT-SPI's role name), name and text are read once, when
    it is found."""

    def __init__(self, bus, owner, path):
        self.bus, self.owner, self.path = bus, owner, path
        self.role = Atspi.role_get_name(Atspi.Role(self._call(ACCESSIBLE, "GetRole")[0]))
        self.name = self._property(ACCESSIBLE, "Name")
        self.interfaces = self._call(ACCESSIBLE, "GetInterfaces")[0]
        self.text = self.read_text() if "org.a11y.atspi.Text" in self.interfaces else ""

    def _call(self, interface, method, args=None):
        return self.bus.call(self.owner, self.path, interface, method, args)

    def _property(self, interface, prop):
        return self.bus.call(self.owner, self.path, "org.freedesktop.DBus.Properties", "Get",
                             GLib.Variant("(ss)", (interface, prop)))[0]

    def read_text(self):
        """The text as it is now (`text` is the text when the node was found)."""
        return self._call("org.a11y.atspi.Text", "GetText", GLib.Variant("(ii)", (0, -1)))[0]

    def attributes(self):
        return self._call(ACCESSIBLE, "GetAttributes")[0]

    def attribute(self, name):
        return self.attributes().get(name)

    def safe_attribute(self, name):
        """The attribute, or None also when the node has gone away meanwhile."""
        try:
            return self.attribute(name)
        except GLib.Error:
            return None

    @property
    def description(self):
        return self._property(ACCESSIBLE, "Description")

    def children(self):
        return [Node(self.bus, owner, path) for owner, path in self._call(ACCESSIBLE, "GetChildren")[0]]

    def states(self):
        low, high = self._call(ACCESSIBLE, "GetState")[0]
        return {bit for bit in range(64) if ((high << 32) | low) >> bit & 1}

    # Each reads the node's states afresh.
    enabled = property(lambda self: STATE_ENABLED in self.states())
    sensitive = property(lambda self: STATE_SENSITIVE in self.states())
    focused = property(lambda self: STATE_FOCUSED in self.states())
    checked = property(lambda self: STATE_CHECKED in self.states())

    def activate(self):
        """Presses a button, selects a radio button, toggles a check box: the node's first action."""
        if self._property("org.a11y.atspi.Action", "NActions") < 1:
            raise AssertionError(f"no action on {self!r}")
        self._call("org.a11y.atspi.Action", "DoAction", GLib.Variant("(i)", (0,)))

    def grab_focus(self):
        self._call("org.a11y.atspi.Component", "GrabFocus")

    def __repr__(self):
        return f"<{self.role} {self.name!r} {self.text[:60]!r}>"


class Tree:
    """A snapshot of one page's accessibility tree, flattened in document order. Nodes that go
    away while it is read are left out."""

    def __init__(self, root):
        self.elements = []
        stack = [root]
        while stack:
            node = stack.pop()
            self.elements.append(node)
            try:
                stack.extend(reversed(node.children()))
            except GLib.Error:
                continue

    def find_all(self, role=None, name=None, name_prefix=None, text=None, text_prefix=None, id=None):
        def matches(node):
            return ((role is None or node.role == role)
                    and (name is None or node.name == name)
                    and (name_prefix is None or node.name.startswith(name_prefix))
                    and (text is None or node.text == text)
                    and (text_prefix is None or node.text.startswith(text_prefix))
                    and (id is None or node.safe_attribute("id") == id))
        return [node for node in self.elements if matches(node)]

    def find(self, **query):
        found = self.find_all(**query)
        return found[0] if found else None

    def names(self, role):
        return sorted(node.name for node in self.find_all(role=role))

    def has_text(self, fragment):
        return any(fragment in node.text or fragment in node.name for node in self.elements)

    def texts(self):
        return [node.text or node.name for node in self.elements if node.text or node.name]
