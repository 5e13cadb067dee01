#!/usr/bin/env python3
"""A stand-in for the desktop's notification server on the session bus.

Owns org.freedesktop.Notifications, prints each Notify call as
"notify <app> | <summary> | <body> | <actions joined by ,>" and answers it
with the number 7; then a client that does not own the name sends a forged
ActionInvoked (7, "action"), and the server reports the person's click on it
with ActionInvoked (7, ACTION), ACTION being the first argument. Prints "ready" once it owns
the name and ends after its click, or at a deadline.
"""

import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""

ACTION = sys.argv[1]
loop = GLib.MainLoop()


def forge():
    address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
    other = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    other.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                      "ActionInvoked", GLib.Variant("(us)", (7, "action")))
    other.flush_sync(None)
    print("forged", flush=True)
    return False


def click(connection):
    connection.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                           "ActionInvoked", GLib.Variant("(us)", (7, ACTION)))
    connection.flush_sync(None)
    GLib.timeout_add(200, loop.quit)
    return False


def call(connection, sender, path, interface, method, parameters, invocation):
    if method == "Notify":
        app, _, _, summary, body, actions, _, _ = parameters.unpack()
        print("notify %s | %s | %s | %s" % (app, summary, body, ",".join(actions)), flush=True)
        invocation.return_value(GLib.Variant("(u)", (7,)))
        GLib.timeout_add(50, forge)
        GLib.timeout_add(300, click, connection)
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    else:
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "test", "1", "1.2")))


def acquired(connection, name):
    print("ready", flush=True)


def bus_acquired(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    connection.register_object("/org/freedesktop/Notifications", info, call, None, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                 bus_acquired, acquired, lambda *_: loop.quit())
GLib.timeout_add_seconds(30, loop.quit)
loop.run()
