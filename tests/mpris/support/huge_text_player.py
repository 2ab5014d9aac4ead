#!/usr/bin/python3
"""An MPRIS player that publishes a title of any size, for tests of what a peer may send.

Usage: huge_text_player.py SUFFIX. Owns org.mpris.MediaPlayer2.<SUFFIX>, plays the track "Short"
and prints "ready"; a line "title N" on its standard input makes the title "Huge " followed by N
characters "x" (signalled as changed). It prints "read" each time its Metadata is read. Built on
GIO, which sends a value it holds as it is: the test player in Python's dbus module takes seconds
to send megabytes, so that the program would find it not answering rather than huge.
"""
import sys

from gi.repository import Gio, GLib

PATH = "/org/mpris/MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"
XML = """<node>
  <interface name="org.mpris.MediaPlayer2">
    <property name="Identity" type="s" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="PlayPause"/><method name="Next"/><method name="Previous"/>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Position" type="x" access="read"/>
  </interface>
</node>"""


def metadata(title):
    return GLib.Variant("a{sv}", {
        "mpris:trackid": GLib.Variant("o", "/org/orvelle/track"),
        "xesam:title": GLib.Variant("s", title),
        "xesam:artist": GLib.Variant("as", ["Band"]),
    })


def main():
    state = {"metadata": metadata("Short")}
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(XML)

    def get_property(_connection, _sender, _path, interface, name):
        if name == "Identity":
            return GLib.Variant("s", "Huge Text Player")
        if name == "PlaybackStatus":
            return GLib.Variant("s", "Playing")
        if name == "Position":
            return GLib.Variant("x", 0)
        print("read", flush=True)
        return state["metadata"]

    def call(_connection, _sender, _path, _interface, _method, _parameters, invocation):
        invocation.return_value(None)

    for interface in node.interfaces:
        connection.register_object(PATH, interface, call, get_property, None)

    def on_line(channel, _condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        command, _, count = line.strip().partition(" ")
        if command == "title":
            state["metadata"] = metadata("Huge " + "x" * int(count))
            connection.emit_signal(
                None, PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                GLib.Variant("(sa{sv}as)", (PLAYER, {"Metadata": state["metadata"]}, [])))
        return True

    loop = GLib.MainLoop()
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_line)
    reply = connection.call_sync(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        GLib.Variant("(su)", ("org.mpris.MediaPlayer2." + sys.argv[1], 4)), None,
        Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        sys.exit("could not own the name")
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
