#!/usr/bin/python3
"""A stand-in file manager for end-to-end tests: owns
org.freedesktop.FileManager1 on the session bus named by
DBUS_SESSION_BUS_ADDRESS and appends one JSON line per call to a log, so a
test can see what the desktop asked to show.

usage: file_manager.py <log file>
Prints "ready" once the name is owned.
"""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.FileManager1"
PATH = "/org/freedesktop/FileManager1"


class FileManager(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, PATH)
        self.log = log

    def note(self, method, uris, startup_id):
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": method, "uris": [str(u) for u in uris],
                                "startup_id": str(startup_id)}) + "\n")

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        self.note("ShowItems", uris, startup_id)

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowFolders(self, uris, startup_id):
        self.note("ShowFolders", uris, startup_id)

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowItemProperties(self, uris, startup_id):
        self.note("ShowItemProperties", uris, startup_id)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)  # noqa: F841 (kept while running)
    FileManager(bus, sys.argv[1])
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
