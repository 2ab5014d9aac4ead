#!/usr/bin/python3
"""A peer that owns many MPRIS names and never answers.

Usage: mpris_hung_peer.py COUNT PREFIX [signals]. Owns org.mpris.MediaPlayer2.<PREFIX><i> for
every i below COUNT on the session bus, with an MPRIS object whose properties say Playing, and
prints "ready". From then on it answers nothing: the calls to its object are dispatched on a main
context that never runs, so each one waits for ever (as the bus sees it, the peer is there and
busy). It prints "asked" when the first call reaches it. With "signals" it says every half second
that its track changed (PropertiesChanged of its Player interface), as a player whose calls hang
behind a busy main loop still may. Ends when its standard input closes or it is asked to end.
"""
import itertools
import sys
import threading
import time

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


def say_when_asked(connection):
    """Returns what prints "ready": "asked" always comes after it, also when a call came while
    the names were still being taken (a watcher asks a name as soon as it is owned)."""
    lock = threading.Lock()
    state = {"ready": False, "asked": False}

    def on_message(_connection, message, incoming):
        if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
            with lock:
                if not state["asked"]:
                    state["asked"] = True
                    if state["ready"]:
                        print("asked", flush=True)
        return message

    def say_ready():
        with lock:
            state["ready"] = True
            print("ready", flush=True)
            if state["asked"]:
                print("asked", flush=True)

    connection.add_filter(on_message)
    return say_ready


def keep_signalling(connection):
    for track in itertools.count():
        time.sleep(0.5)
        metadata = GLib.Variant("a{sv}", {"xesam:title": GLib.Variant("s", f"Track {track}")})
        connection.emit_signal(None, PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                               GLib.Variant("(sa{sv}as)", (ROOT + ".Player", {"Metadata": metadata},
                                                           [])))


def main():
    count = int(sys.argv[1])
    prefix = sys.argv[2]
    signals = sys.argv[3:] == ["signals"]
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    say_ready = say_when_asked(connection)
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
    say_ready()
    if signals:
        threading.Thread(target=keep_signalling, args=(connection,), daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
