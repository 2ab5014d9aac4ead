#!/usr/bin/python3
"""A StatusNotifierWatcher for tests.

Owns org.kde.StatusNotifierWatcher on the session bus (DBUS_SESSION_BUS_ADDRESS) and prints
"ready" once it does. Items register with their bus name (or an object path on the caller's
connection); an item is known as "<bus name><object path>", as desktop watchers list it. An item
or a host whose owner leaves the bus is dropped. Every change is also printed on standard output,
one line each: "registered <item>", "unregistered <item>", "host <name>".

Run it with Debian's Python (python3-dbus, python3-gi): /usr/bin/python3.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
PROPERTIES = "org.freedesktop.DBus.Properties"
ITEM_PATH = "/StatusNotifierItem"


def say(line):
    print(line, flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.items = {}  # item -> unique name of its owner
        self.hosts = {}  # host name -> unique name of its owner
        bus.add_signal_receiver(
            self.owner_changed, signal_name="NameOwnerChanged",
            dbus_interface="org.freedesktop.DBus", bus_name="org.freedesktop.DBus",
            path="/org/freedesktop/DBus")

    def owner_of(self, name):
        if name.startswith(":"):
            return str(name)
        try:
            return str(self.bus.get_name_owner(name))
        except dbus.exceptions.DBusException:
            raise dbus.exceptions.DBusException(
                f"nobody owns {name}", name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(NAME, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender):
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, ITEM_PATH
        item = name + path
        owner = self.owner_of(name)
        if item in self.items:
            return
        self.items[item] = owner
        say(f"registered {item}")
        self.StatusNotifierItemRegistered(item)

    @dbus.service.method(NAME, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierHost(self, service, sender):
        first = not self.hosts
        self.hosts[str(service)] = str(sender)
        say(f"host {service}")
        self.StatusNotifierHostRegistered()
        if first:
            self.PropertiesChanged(NAME, {"IsStatusNotifierHostRegistered": True}, [])

    @dbus.service.signal(NAME, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(NAME, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(NAME, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.signal(NAME, signature="")
    def StatusNotifierHostUnregistered(self):
        pass

    def table(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(sorted(self.items), signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(bool(self.hosts)),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        table = self.table()
        if interface != NAME or prop not in table:
            raise dbus.exceptions.DBusException(
                f"no property {prop}", name="org.freedesktop.DBus.Error.InvalidArgs")
        return table[prop]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != NAME:
            return dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary(self.table(), signature="sv")

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def owner_changed(self, name, old_owner, new_owner):
        if new_owner:
            return
        name = str(name)
        # A unique name that goes is a connection that closed: everything it owned goes with it.
        # A well-known name that goes takes only what was registered under it.
        def gone(key, owner):
            return owner == name if name.startswith(":") else key.split("/")[0] == name

        for item, owner in list(self.items.items()):
            if gone(item, owner):
                del self.items[item]
                say(f"unregistered {item}")
                self.StatusNotifierItemUnregistered(item)
        had_hosts = bool(self.hosts)
        for host, owner in list(self.hosts.items()):
            if gone(host, owner):
                del self.hosts[host]
                self.StatusNotifierHostUnregistered()
        if had_hosts and not self.hosts:
            self.PropertiesChanged(NAME, {"IsStatusNotifierHostRegistered": False}, [])


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    say("ready")
    loop = GLib.MainLoop()
    try:
        loop.run()
    except KeyboardInterrupt:
        pass
    del name, watcher
    return 0


if __name__ == "__main__":
    sys.exit(main())
