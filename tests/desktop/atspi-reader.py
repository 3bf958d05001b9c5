#!/usr/bin/python3
# What a screen reader is given: reads the accessibility tree of one process over AT-SPI, as a reader does, from a
# process of its own (the application answers on its own event loop, so the test cannot ask it directly).
#
#   atspi-reader.py tree <pid>               every showing window of the process, one JSON object a line
#   atspi-reader.py listen <pid> <sentinel>  prints "ready", then each event a reader speaks from, one JSON object
#                                            a line, until a notification named <sentinel> appears
#
# Exits 2 when the process is not on the accessibility bus.
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def role_name(role):
    return Atspi.role_get_name(Atspi.Role(role))


def state_names(bits):
    names = []
    for word, value in enumerate(bits):
        for bit in range(32):
            if value & (1 << bit):
                try:
                    names.append(Atspi.StateType(word * 32 + bit).value_nick)
                except ValueError:
                    pass
    return sorted(names)


def call(connection, bus, path, interface, method, arguments=None, reply=None):
    return connection.call_sync(bus, path, interface, method, arguments,
                                GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, 120000,
                                None).unpack()


def accessibility_bus():
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    address = call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None, "(s)")[0]
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


def tree(pid):
    # Plain D-Bus questions, five an element: the application answers each on its own event loop.
    connection = accessibility_bus()
    applications = call(connection, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                        "org.a11y.atspi.Accessible", "GetChildren", None, "(a(so))")[0]
    bus = None
    for name, _ in applications:
        owner = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)")[0]
        if owner == pid:
            bus = name
    if bus is None:
        return 2
    accessible = "org.a11y.atspi.Accessible"

    def text(path, name):
        return call(connection, bus, path, "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", (accessible, name)), "(v)")[0]

    def node(path):
        return {
            "role": role_name(call(connection, bus, path, accessible, "GetRole", None, "(u)")[0]),
            "name": text(path, "Name"),
            "description": text(path, "Description"),
            "states": state_names(call(connection, bus, path, accessible, "GetState", None, "(au)")[0]),
        }

    def walk(path, at, out):
        element = node(path)
        element["path"] = at
        out.append(element)
        # A reader does not go below what is not showing.
        if "showing" not in element["states"] and at:
            return
        children = call(connection, bus, path, accessible, "GetChildren", None, "(a(so))")[0]
        for i, (_, child) in enumerate(children):
            walk(child, at + [i], out)

    root = "/org/a11y/atspi/accessible/root"
    for _, window in call(connection, bus, root, accessible, "GetChildren", None, "(a(so))")[0]:
        out = []
        walk(window, [], out)
        if "showing" in out[0]["states"]:
            print(json.dumps({"window": out[0]["name"], "role": out[0]["role"], "nodes": out}))
    return 0


def listen(pid, sentinel):
    if application(pid) is None:
        return 2

    def heard(event):
        try:
            source = event.source
            if source is None or source.get_process_id() != pid:
                return
            record = {
                "type": event.type,
                "detail1": event.detail1,
                "role": source.get_role_name(),
                "name": source.get_name() or "",
            }
            if event.type.startswith("object:property-change:accessible-name"):
                record["value"] = str(event.any_data) if event.any_data is not None else ""
            print(json.dumps(record), flush=True)
            if record["role"] == "notification" and record["name"] == sentinel and event.detail1:
                Atspi.event_quit()
        except Exception as error:  # an object gone before it is asked
            print(json.dumps({"type": "error", "message": str(error)}), flush=True)

    listener = Atspi.EventListener.new(heard)
    for kind in ("object:state-changed:showing", "object:state-changed:focused", "object:state-changed:checked",
                 "object:state-changed:selected", "object:property-change:accessible-name"):
        listener.register(kind)
    print("ready", flush=True)
    Atspi.event_main()
    return 0


def main(arguments):
    if len(arguments) >= 2 and arguments[0] == "tree":
        return tree(int(arguments[1]))
    if len(arguments) >= 3 and arguments[0] == "listen":
        return listen(int(arguments[1]), arguments[2])
    print(__doc__ if __doc__ else "atspi-reader.py tree|listen <pid> [sentinel]", file=sys.stderr)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
