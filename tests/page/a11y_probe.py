#!/usr/bin/python3
"""Usage: a11y_probe.py SHELL_PID

Reads the launcher page's accessibility tree from the accessibility bus and acts on it as an
assistive technology does: it finds the web content's own tree, collects the controls by role and
name, selects choice cards and presses a button through the Action interface, and reads the
message line. It prints one line "RESULT <json>" for the test to judge, and exits 0 unless the
tree could not be reached at all.

The web process publishes its tree beside the window's, under /org/a11y/webkit/accessible/<id>,
and sends no events from inside its sandbox, so everything here polls with a deadline.
"""

import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

DEADLINE_S = 60
ROOT = "/org/a11y/webkit/accessible"
ACCESSIBLE = "org.a11y.atspi.Accessible"


def fail(text):
    print("RESULT " + json.dumps({"error": text}, ensure_ascii=False), flush=True)
    sys.exit(1)


def poll(what, probe):
    end = time.monotonic() + DEADLINE_S
    while time.monotonic() < end:
        value = probe()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def accessibility_bus():
    session = Gio.bus_get_sync(Gio.BusType.SESSION)
    address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                GLib.VariantType("(s)"), 0, 10000).unpack()[0]
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    return Gio.DBusConnection.new_for_address_sync(address, flags)


class Tree:
    def __init__(self, bus):
        self.bus = bus
        self.owner = None
        self.root = None

    def call(self, path, interface, method, args=None, reply=None, owner=None):
        return self.bus.call_sync(owner or self.owner, path, interface, method, args,
                                  GLib.VariantType(reply) if reply else None, 0, 5000).unpack()

    def prop(self, path, interface, name):
        arguments = GLib.Variant("(ss)", (interface, name))
        return self.call(path, "org.freedesktop.DBus.Properties", "Get", arguments)[0]

    def descends_from(self, name, ancestor):
        # The owner is the sandbox's bus proxy, which the shell started; other web processes on
        # the same bus (of tests running before or beside this one) have other ancestors.
        # A name can leave the bus between the listing and this question when a test beside this
        # one ends; a name that is gone is not ours.
        try:
            pid = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), None, 0,
                                     5000).unpack()[0]
        except GLib.Error:
            return False
        while pid > 1:
            if pid == ancestor:
                return True
            try:
                with open("/proc/%d/stat" % pid) as stat:
                    pid = int(stat.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError):
                return False
        return False

    def find_root(self, shell_pid):
        names = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "ListNames", None, None, 0, 5000).unpack()[0]
        for name in names:
            if not name.startswith(":"):
                continue
            try:
                xml = self.call(ROOT, "org.freedesktop.DBus.Introspectable", "Introspect", reply="(s)",
                                owner=name)[0]
            except GLib.Error:
                continue
            nodes = Gio.DBusNodeInfo.new_for_xml(xml).nodes
            if nodes and self.descends_from(name, shell_pid):
                self.owner = name
                self.root = ROOT + "/" + nodes[0].path
                return True
        return False

    def nodes(self):
        """Every node under the root: (path, role, name, attributes)."""
        found = []
        pending = [self.root]
        while pending:
            path = pending.pop()
            try:
                children = self.call(path, ACCESSIBLE, "GetChildren")[0]
            except GLib.Error:
                continue  # a node that went away while the page changed
            for _, child in children:
                try:
                    role = self.call(child, ACCESSIBLE, "GetRole")[0]
                    name = self.prop(child, ACCESSIBLE, "Name")
                    attributes = self.call(child, ACCESSIBLE, "GetAttributes")[0]
                except GLib.Error:
                    continue
                found.append((child, role, name, attributes))
                pending.append(child)
        return found

    def named(self, role, prefix):
        for path, node_role, name, _ in self.nodes():
            if node_role == role and name.startswith(prefix):
                return path
        return None

    def names(self, role):
        return sorted(name for _, node_role, name, _ in self.nodes() if node_role == role)

    def descriptions(self, role):
        """name -> description of every node of `role`."""
        found = {}
        for path, node_role, name, _ in self.nodes():
            if node_role == role:
                try:
                    found[name] = self.prop(path, ACCESSIBLE, "Description")
                except GLib.Error:
                    continue
        return found

    def by_id(self, element_id):
        for path, role, _, attributes in self.nodes():
            if attributes.get("id") == element_id:
                return path, role, attributes
        return None

    def press(self, path):
        count = self.prop(path, "org.a11y.atspi.Action", "NActions")
        if count < 1:
            fail("no action on " + path)
        self.call(path, "org.a11y.atspi.Action", "DoAction", GLib.Variant("(i)", (0,)))

    def text(self, path):
        return self.call(path, "org.a11y.atspi.Text", "GetText", GLib.Variant("(ii)", (0, -1)))[0]


def main():
    shell_pid = int(sys.argv[1])
    tree = Tree(accessibility_bus())
    poll("the web content's tree", lambda: tree.find_root(shell_pid))
    # The start-up read has ended once the check button is enabled; until then it is insensitive.
    poll("the enabled check button", lambda: check_enabled(tree))

    result = {}
    result["radios"] = tree.names(int(Atspi.Role.RADIO_BUTTON))
    label = tree.by_id("backend-label")
    if label:
        result["backend_label"] = {"role": label[1], "xml_roles": label[2].get("xml-roles")}
    result["buttons"] = tree.names(int(Atspi.Role.PUSH_BUTTON))

    status = [(path, role, attributes) for path, role, name, attributes in tree.nodes()
              if attributes.get("id") == "message"]
    if status:
        path, role, attributes = status[0]
        result["message"] = {"role": role, "status_role": int(Atspi.Role.STATUS_BAR),
                             "live": attributes.get("live"), "xml_roles": attributes.get("xml-roles")}
        message_path = path
    else:
        message_path = None

    entry = int(Atspi.Role.ENTRY)
    radio = int(Atspi.Role.RADIO_BUTTON)
    # Choosing a card by its name reveals its fields.
    tree.press(poll("the MySQL card", lambda: tree.named(radio, "Externe Datenbank")))
    poll("the MySQL fields", lambda: tree.named(entry, "Benutzer"))
    result["mysql_entries"] = tree.names(entry)
    result["mysql_passwords"] = tree.names(int(Atspi.Role.PASSWORD_TEXT))
    result["mysql_boxes"] = tree.names(int(Atspi.Role.CHECK_BOX))
    tree.press(poll("the server card", lambda: tree.named(radio, "Vorblin-Server")))
    poll("the address field", lambda: tree.named(entry, "Server-Adresse"))
    result["server_entries"] = tree.names(entry)
    result["server_descriptions"] = tree.descriptions(entry)

    # Back to the local card, then the check: the answer arrives in the status line.
    tree.press(poll("the local card", lambda: tree.named(radio, "Auf diesem Computer")))
    poll("the hidden address field", lambda: tree.named(entry, "Server-Adresse") is None)
    tree.press(poll("the check button", lambda: tree.named(int(Atspi.Role.PUSH_BUTTON), "Verbindung prüfen")))
    if message_path:
        result["message_after_check"] = poll(
            "the check's answer",
            lambda: (lambda text: text if text and "…" not in text else None)(safe_text(tree, message_path)))

    # Saving starts the local server of the development backend; the header then says where
    # Vorblin runs, in a node that a screen reader reaches.
    tree.press(poll("the save button", lambda: tree.named(int(Atspi.Role.PUSH_BUTTON), "Speichern")))
    result["backend_label_text"] = poll("the storage label", lambda: label_text(tree))
    print("RESULT " + json.dumps(result, ensure_ascii=False), flush=True)


def label_text(tree):
    found = tree.by_id("backend-label")
    return safe_text(tree, found[0]) if found else None


def check_enabled(tree):
    path = tree.named(int(Atspi.Role.PUSH_BUTTON), "Verbindung prüfen")
    if not path:
        return False
    try:
        states = tree.call(path, ACCESSIBLE, "GetState")[0]
    except GLib.Error:
        return False  # the node was replaced while the page changed: look again
    sensitive = int(Atspi.StateType.SENSITIVE)
    return bool(states[sensitive // 32] & (1 << (sensitive % 32)))


def safe_text(tree, path):
    try:
        return tree.text(path)
    except GLib.Error:
        return None


if __name__ == "__main__":
    main()
