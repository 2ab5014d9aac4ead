#!/usr/bin/python3
"""A peer that owns many MPRIS names and never answers.

Usage: mpris_hung_peer.py COUNT PREFIX. Owns org.mpris.MediaPlayer2.<PREFIX><i> for every i below
COUNT on the session bus, with an MPRIS object whose properties say Playing, and prints "ready".
From then on it answers nothing: the calls to its object are dispatched on a main context that
never runs, so each one waits for ever (as the bus sees it, the peer is there and busy). Ends when
its standard input closes or it is asked to end.
"""
import sys

from gi.repository import Gio, GLib

PATH = "/org/mpris/MediaPlayer2"
ROOT = "org.mpris.MediaPlayer2"
INTERFACES = """
<node>
  <interface name="org.mpris.MediaPlayer2">
    <property name="Identity" type="s" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="PlayPause"/>
    <method name="Next"/>
    <method name="Previous"/>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Position" type="x" access="read"/>
  </interface>
</node>
"""


def never_called(*_):
    # The main context these would run on is never iterated.
    raise AssertionError("the hung peer answered")


def main():
    count = int(sys.argv[1])
    prefix = sys.argv[2]
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACES)
    for interface in node.interfaces:
        connection.register_object(PATH, interface, never_called, never_called, never_called)
    for i in range(count):
        name = f"{ROOT}.{prefix}{i}"
        reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "RequestName",
                                     GLib.Variant("(su)", (name, 4)),  # do not queue
                                     GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
        if reply.unpack()[0] != 1:
            sys.exit(f"could not own {name}")
    print("ready", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
