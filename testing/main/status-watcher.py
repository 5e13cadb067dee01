#!/usr/bin/env python3
"""A stand-in for the desktop tray's status-notifier watcher on the session bus.

Owns org.kde.StatusNotifierWatcher; when an item registers, reads its title,
icon and menu path, prints "item <title> icon <name>", reads the menu's
layout and prints "menu <label>, <label>, ..." (submenus as label[...]),
then clicks the item labelled by the first argument ("clicked <label>") and
ends. Prints "ready" once it owns the name; ends at a deadline otherwise.
"""

import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>
"""

CHOICE = sys.argv[1]
loop = GLib.MainLoop()


def labels(node, found):
    ident, properties, children = node
    out = []
    for child in children:
        cid, cprops, grand = child
        label = cprops.get("label", "-" if cprops.get("type") == "separator" else "")
        found[label] = cid
        inner = labels(child, found)
        out.append(label + ("[" + inner + "]" if grand else ""))
    return ", ".join(out)


def read_item(connection, service):
    def get(path, interface, name):
        reply = connection.call_sync(service, path, "org.freedesktop.DBus.Properties", "Get",
                                     GLib.Variant("(ss)", (interface, name)), None, Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    title = get("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Title")
    icon = get("/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconName")
    menu = get("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu")
    print("item %s icon %s" % (title, icon), flush=True)
    reply = connection.call_sync(service, menu, "com.canonical.dbusmenu", "GetLayout",
                                 GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
    revision, layout = reply.unpack()
    found = {}
    print("menu " + labels(layout, found), flush=True)
    if CHOICE in found:
        connection.call_sync(service, menu, "com.canonical.dbusmenu", "Event",
                             GLib.Variant("(isvu)", (found[CHOICE], "clicked", GLib.Variant("i", 0), 0)),
                             None, Gio.DBusCallFlags.NONE, 5000, None)
        print("clicked " + CHOICE, flush=True)
    loop.quit()
    return False


def call(connection, sender, path, interface, method, parameters, invocation):
    invocation.return_value(None)
    if method == "RegisterStatusNotifierItem":
        service = parameters.unpack()[0]
        if service.startswith("/"):
            service = sender
        GLib.idle_add(read_item, connection, service)


def get_property(connection, sender, path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [])
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def bus_acquired(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    connection.register_object("/StatusNotifierWatcher", info, call, get_property, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                 bus_acquired, lambda *_: print("ready", flush=True), lambda *_: loop.quit())
GLib.timeout_add_seconds(30, loop.quit)
loop.run()
