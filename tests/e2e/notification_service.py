#!/usr/bin/python3
"""A stand-in notification service for tests and the demo: owns
org.freedesktop.Notifications on the session bus named by
DBUS_SESSION_BUS_ADDRESS and appends one JSON line per Notify call to a log,
so a test can see what the desktop showed. A test clicks a notification's
button with org.kestrune.Test.Notifications.InvokeAction(id, key), which
emits ActionInvoked as a real service does.

usage: notification_service.py <log file> [capability,...]
(default capabilities: actions,body). Prints "ready" once the name is owned.
"""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
TEST = "org.kestrune.Test.Notifications"


class Notifications(dbus.service.Object):
    def __init__(self, bus, log, capabilities):
        super().__init__(bus, PATH)
        self.log = log
        self.capabilities = capabilities
        self.next_id = 0

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return self.capabilities

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("kestrune-test-notifications", "kestrune", "1", "1.2")

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        self.next_id += 1
        record = {
            "id": self.next_id, "app_name": str(app_name), "replaces_id": int(replaces_id),
            "app_icon": str(app_icon), "summary": str(summary), "body": str(body),
            "actions": [str(a) for a in actions], "hints": sorted(str(k) for k in hints.keys()),
            "timeout": int(timeout),
        }
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")
        return self.next_id

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.NotificationClosed(notification_id, 3)

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, notification_id, action_key):
        pass

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass

    @dbus.service.method(TEST, in_signature="us", out_signature="")
    def InvokeAction(self, notification_id, action_key):
        self.ActionInvoked(notification_id, action_key)
        # Servers close a notification once one of its buttons was clicked.
        self.NotificationClosed(notification_id, 2)


def main():
    capabilities = sys.argv[2].split(",") if len(sys.argv) > 2 else ["actions", "body"]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)  # noqa: F841 (kept while running)
    Notifications(bus, sys.argv[1], capabilities)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
