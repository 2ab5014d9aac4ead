#!/usr/bin/python3
"""A scriptable MPRIS player for tests.

Usage: mpris_test_player.py SUFFIX [--take-over] [NAME=VALUE ...]. Owns
org.mpris.MediaPlayer2.<SUFFIX> on the session bus and prints "ready" once it does; with
--take-over it takes the name from a player that owns it already, as a restarted player does
(every test player lets its name be taken). Each NAME=VALUE sets a text property first:
Identity and DesktopEntry of the root interface, PlaybackStatus, or Title (the track's title).
Its Player properties hold whatever the test sets, wrong types included, and every change is
signalled with PropertiesChanged (Position excepted, as real players do). PlayPause toggles
between Playing and Paused; Next and Previous step through the tracks set with SetTracks. The
control interface org.orvelle.TestPlayer sets and removes properties, emits Seeked, lists the
transport requests and property reads received, freezes the player (it answers nothing until a
line arrives on its standard input) and makes it leave the bus.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PATH = "/org/mpris/MediaPlayer2"
ROOT = "org.mpris.MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"
CONTROL = "org.orvelle.TestPlayer"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Player(dbus.service.Object):
    def __init__(self, bus, name, loop):
        super().__init__(bus, PATH)
        self.bus = bus
        self.name = name
        self.loop = loop
        self.tables = {
            ROOT: {
                "CanQuit": dbus.Boolean(False),
                "CanRaise": dbus.Boolean(False),
                "HasTrackList": dbus.Boolean(False),
                "SupportedUriSchemes": dbus.Array([], signature="s"),
                "SupportedMimeTypes": dbus.Array([], signature="s"),
            },
            PLAYER: {
                "PlaybackStatus": dbus.String("Stopped"),
                "Metadata": dbus.Dictionary({}, signature="sv"),
                "Position": dbus.Int64(0),
                "CanGoNext": dbus.Boolean(True),
                "CanGoPrevious": dbus.Boolean(True),
                "CanPlay": dbus.Boolean(True),
                "CanPause": dbus.Boolean(True),
                "CanControl": dbus.Boolean(True),
            },
        }
        self.tracks = []
        self.track = 0
        self.requests = []
        self.reads = []

    def table(self, interface):
        if interface not in self.tables:
            raise dbus.exceptions.DBusException(
                f"no interface {interface}", name="org.freedesktop.DBus.Error.UnknownInterface")
        return self.tables[interface]

    # org.freedesktop.DBus.Properties, written out so that values of any type are answered.
    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        self.reads.append(f"Get {interface} {prop}")
        table = self.table(interface)
        if prop not in table:
            raise dbus.exceptions.DBusException(
                f"no property {prop}", name="org.freedesktop.DBus.Error.InvalidArgs")
        return table[prop]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        self.reads.append(f"GetAll {interface}")
        return dbus.Dictionary(self.table(interface), signature="sv")

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    @dbus.service.signal(PLAYER, signature="x")
    def Seeked(self, position):
        pass

    def set(self, prop, value, interface=PLAYER):
        self.tables[interface][prop] = value
        if prop != "Position":
            self.PropertiesChanged(interface, dbus.Dictionary({prop: value}, signature="sv"),
                                   dbus.Array([], signature="s"))

    def show_track(self, index):
        if not self.tracks:
            return
        self.track = max(0, min(index, len(self.tracks) - 1))
        self.set("Position", dbus.Int64(0))
        self.set("Metadata", self.tracks[self.track])

    @dbus.service.method(PLAYER)
    def PlayPause(self):
        self.requests.append("PlayPause")
        playing = self.tables[PLAYER].get("PlaybackStatus") == "Playing"
        self.set("PlaybackStatus", dbus.String("Paused" if playing else "Playing"))

    @dbus.service.method(PLAYER)
    def Next(self):
        self.requests.append("Next")
        self.show_track(self.track + 1)

    @dbus.service.method(PLAYER)
    def Previous(self):
        self.requests.append("Previous")
        self.show_track(self.track - 1)

    @dbus.service.method(CONTROL, in_signature="sv")
    def Set(self, prop, value):
        self.set(prop, value)

    @dbus.service.method(CONTROL, in_signature="sv")
    def SetRoot(self, prop, value):
        self.set(prop, value, ROOT)

    @dbus.service.method(CONTROL, in_signature="x")
    def EmitSeeked(self, position):
        self.tables[PLAYER]["Position"] = dbus.Int64(position)
        self.Seeked(position)

    @dbus.service.method(CONTROL, out_signature="as")
    def Reads(self):
        reads, self.reads = self.reads, []
        return dbus.Array(reads, signature="s")

    @dbus.service.method(CONTROL, in_signature="s")
    def Unset(self, prop):
        self.tables[PLAYER].pop(prop, None)
        if prop != "Position":
            self.PropertiesChanged(PLAYER, dbus.Dictionary({}, signature="sv"),
                                   dbus.Array([prop], signature="s"))

    @dbus.service.method(CONTROL, in_signature="av")
    def SetTracks(self, tracks):
        self.tracks = list(tracks)
        self.show_track(0)

    @dbus.service.method(CONTROL, out_signature="as")
    def Requests(self):
        return dbus.Array(self.requests, signature="s")

    @dbus.service.method(CONTROL, async_callbacks=("reply", "error"))
    def Freeze(self, reply, error):
        # Answers, then blocks the main loop, so that nothing more is answered, until the test
        # writes a line.
        reply()
        self.bus.flush()
        sys.stdin.readline()

    @dbus.service.method(CONTROL, async_callbacks=("reply", "error"))
    def Leave(self, reply, error):
        # The bus has told everyone that the name is gone before the test hears back.
        self.bus.release_name(self.name)
        reply()
        self.bus.flush()
        self.loop.quit()


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    name = ROOT + "." + sys.argv[1]
    loop = GLib.MainLoop()
    bus = dbus.SessionBus()
    player = Player(bus, name, loop)
    flags = dbus.bus.NAME_FLAG_DO_NOT_QUEUE | dbus.bus.NAME_FLAG_ALLOW_REPLACEMENT
    for setting in sys.argv[2:]:
        if setting == "--take-over":
            flags |= dbus.bus.NAME_FLAG_REPLACE_EXISTING
            continue
        key, _, value = setting.partition("=")
        if key in ("Identity", "DesktopEntry"):
            player.tables[ROOT][key] = dbus.String(value)
        elif key == "Title":
            player.tables[PLAYER]["Metadata"] = dbus.Dictionary(
                {"mpris:trackid": dbus.ObjectPath("/org/orvelle/track"),
                 "xesam:title": dbus.String(value)}, signature="sv")
        else:
            player.tables[PLAYER][key] = dbus.String(value)
    if bus.request_name(name, flags) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        sys.exit(f"could not own {name}")
    print("ready", flush=True)
    loop.run()
    del player


if __name__ == "__main__":
    main()
