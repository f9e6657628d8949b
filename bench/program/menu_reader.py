#!/usr/bin/python3
"""Reads a tray menu the way a desktop shell does: on every com.canonical.dbusmenu
LayoutUpdated it fetches the layout again, on every ItemsPropertiesUpdated it takes
the properties from the signal. Prints one line per signal received:
    [menu-reader] ready
    [menu-reader] LayoutUpdated <sender>
    [menu-reader] ItemsPropertiesUpdated <sender>
on the session bus named by DBUS_SESSION_BUS_ADDRESS; ends on SIGTERM."""
import sys

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBUSMENU = "com.canonical.dbusmenu"


def say(text):
    print("[menu-reader] " + text, flush=True)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    def layout_updated(revision, parent, sender=None, path=None):
        say("LayoutUpdated " + sender)
        menu = bus.get_object(sender, path, introspect=False)
        menu.GetLayout(dbus.Int32(parent), dbus.Int32(-1), dbus.Array([], "s"),
                       dbus_interface=DBUSMENU, reply_handler=lambda *a: None,
                       error_handler=lambda *a: None)

    def properties_updated(updated, removed, sender=None, path=None):
        say("ItemsPropertiesUpdated " + sender)

    bus.add_signal_receiver(layout_updated, "LayoutUpdated", DBUSMENU, sender_keyword="sender",
                            path_keyword="path")
    bus.add_signal_receiver(properties_updated, "ItemsPropertiesUpdated", DBUSMENU,
                            sender_keyword="sender", path_keyword="path")
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    # A round trip to the bus: the match rules are in place once it has answered.
    bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").GetId(
        dbus_interface="org.freedesktop.DBus")
    say("ready")
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
