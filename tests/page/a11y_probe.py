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
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import atspi  # noqa: E402
from gi.repository import Atspi, GLib  # noqa: E402

DEADLINE_S = 60
# The launcher page's header line: what tells its tree from the shell's other pages.
HEADER = "Desktop · Vorschau"


def role(value):
    return Atspi.role_get_name(value)


RADIO = role(Atspi.Role.RADIO_BUTTON)
BUTTON = role(Atspi.Role.PUSH_BUTTON)
ENTRY = role(Atspi.Role.ENTRY)
STATUS = role(Atspi.Role.STATUS_BAR)


def fail(text):
    print("RESULT " + json.dumps({"error": text}, ensure_ascii=False), flush=True)
    sys.exit(1)


def poll(what, probe):
    try:
        return atspi.eventually(probe, what, DEADLINE_S)
    except atspi.Timeout as timeout:
        fail(str(timeout))


class Page:
    """The launcher page's tree, looked up and read afresh for every question: the page changes
    under it, and the shell's other pages come and go beside it (the hidden view that starts the
    web process early shows about:blank until the launcher page has loaded, so the first tree to
    appear need not be the launcher's)."""

    def __init__(self, bus, shell_pid):
        self.bus, self.shell_pid = bus, shell_pid
        # The bus peer that publishes the launcher page, once known: asked alone from then on.
        self.owner = None

    def launcher(self):
        # Only web processes that this shell started: others on the bus belong to tests beside it.
        for owners in ([self.owner], None) if self.owner else (None,):
            for tree in self.bus.web_trees(ancestor=self.shell_pid, owners=owners):
                if tree.has_text(HEADER):
                    self.owner = tree.elements[0].owner
                    return tree
        return None

    def found(self):
        return self.launcher() is not None

    def tree(self):
        return poll("the launcher page's tree", self.launcher)

    def named(self, node_role, prefix):
        return self.tree().find(role=node_role, name_prefix=prefix)

    def names(self, node_role):
        return self.tree().names(node_role)

    def by_id(self, element_id):
        return self.tree().find(id=element_id)


def safe_text(node):
    try:
        return node.read_text()
    except GLib.Error:
        return None


def main():
    page = Page(atspi.Bus(), int(sys.argv[1]))
    poll("the launcher page's tree", page.found)
    # The start-up read has ended once the check button is enabled; until then it is insensitive.
    poll("the enabled check button",
         lambda: (lambda button: button is not None and button.sensitive)(page.named(BUTTON, "Verbindung prüfen")))

    result = {}
    result["radios"] = page.names(RADIO)
    label = page.by_id("backend-label")
    if label:
        result["backend_label"] = {"role": label.role, "xml_roles": label.attribute("xml-roles")}
    result["buttons"] = page.names(BUTTON)

    message = page.by_id("message")
    if message:
        attributes = message.attributes()
        result["message"] = {"role": message.role, "status_role": STATUS, "live": attributes.get("live"),
                             "xml_roles": attributes.get("xml-roles")}

    # Choosing a card by its name reveals its fields.
    poll("the MySQL card", lambda: page.named(RADIO, "Externe Datenbank")).activate()
    poll("the MySQL fields", lambda: page.named(ENTRY, "Benutzer"))
    result["mysql_entries"] = page.names(ENTRY)
    result["mysql_passwords"] = page.names(role(Atspi.Role.PASSWORD_TEXT))
    result["mysql_boxes"] = page.names(role(Atspi.Role.CHECK_BOX))
    poll("the server card", lambda: page.named(RADIO, "Vorblin-Server")).activate()
    poll("the address field", lambda: page.named(ENTRY, "Server-Adresse"))
    result["server_entries"] = page.names(ENTRY)
    result["server_descriptions"] = {node.name: node.description for node in page.tree().find_all(role=ENTRY)}

    # Back to the local card, then the check: the answer arrives in the status line.
    poll("the local card", lambda: page.named(RADIO, "Auf diesem Computer")).activate()
    poll("the hidden address field", lambda: page.named(ENTRY, "Server-Adresse") is None)
    poll("the check button", lambda: page.named(BUTTON, "Verbindung prüfen")).activate()
    if message:
        result["message_after_check"] = poll(
            "the check's answer", lambda: (lambda text: text if text and "…" not in text else None)(safe_text(message)))

    # Saving starts the local server of the development backend; the header then says where
    # Vorblin runs, in a node that a screen reader reaches.
    poll("the save button", lambda: page.named(BUTTON, "Speichern")).activate()
    result["backend_label_text"] = poll(
        "the storage label", lambda: (lambda node: safe_text(node) if node else None)(page.by_id("backend-label")))
    print("RESULT " + json.dumps(result, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
