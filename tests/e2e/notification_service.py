#!/usr/bin/python3
"""A stand-in notification service for tests and the demo: owns
org.freedesktop.Notifications on the session bus named by
DBUS_SESSION_BUS_ADDRESS and appends one JSON line per Notify call to a log,
so a test can see what the desktop showed. A test clicks a notification's
button with org.kestrune.Test.Notifications.InvokeAction(id, key), which
emits ActionInvoked as a real service does.

usage: notification_service.py <log file> [capability,...] [--draw]
(default capabilities: actions,body). Prints "ready" once the name is owned.
With --draw it also shows each notification as a small window in the top
right corner of the display (the demo's screenshots), its buttons working.
"""

import json
import queue
import sys
import threading

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
TEST = "org.kestrune.Test.Notifications"


class Notifications(dbus.service.Object):
    def __init__(self, bus, log, capabilities, shown=None):
        super().__init__(bus, PATH)
        self.log = log
        self.capabilities = capabilities
        self.next_id = 0
        self.shown = shown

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
        if self.shown is not None:
            self.shown.put(record)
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


def draw(shown, service):
    """Shows notifications as windows until the process ends (main thread)."""
    import tkinter

    root = tkinter.Tk()
    root.withdraw()
    font = ("WenQuanYi Zen Hei", 11)
    stack = []

    def show(record):
        win = tkinter.Toplevel(root, bg="#fbfbfd", highlightthickness=1, highlightbackground="#c9ccd3")
        win.overrideredirect(True)
        tkinter.Label(win, text=record["app_name"], font=(font[0], 9), fg="#6b7280", bg="#fbfbfd",
                      anchor="w").pack(fill="x", padx=14, pady=(10, 0))
        tkinter.Label(win, text=record["summary"], font=(font[0], 12, "bold"), bg="#fbfbfd", anchor="w",
                      justify="left", wraplength=380).pack(fill="x", padx=14, pady=(2, 4))
        if record["body"]:
            tkinter.Label(win, text=record["body"], font=font, fg="#374151", bg="#fbfbfd", anchor="w",
                          justify="left", wraplength=380).pack(fill="x", padx=14)
        actions = record["actions"]
        if actions:
            row = tkinter.Frame(win, bg="#fbfbfd")
            row.pack(fill="x", padx=14, pady=(8, 12))
            for key, label in zip(actions[0::2], actions[1::2]):
                def clicked(k=key, w=win):
                    GLib.idle_add(service.InvokeAction, record["id"], k)
                    w.destroy()
                tkinter.Button(row, text=label, font=font, command=clicked).pack(side="left", padx=(0, 8))
        else:
            tkinter.Frame(win, height=12, bg="#fbfbfd").pack()
        win.update_idletasks()
        top = 12 + sum(w.winfo_height() + 10 for w in stack if w.winfo_exists())
        win.geometry(f"420x{win.winfo_reqheight()}+{root.winfo_screenwidth() - 432}+{top}")
        stack.append(win)

    def poll():
        try:
            while True:
                show(shown.get_nowait())
        except queue.Empty:
            pass
        root.after(100, poll)

    poll()
    root.mainloop()


def main():
    args = [a for a in sys.argv[1:] if a != "--draw"]
    capabilities = args[1].split(",") if len(args) > 1 else ["actions", "body"]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)  # noqa: F841 (kept while running)
    shown = queue.Queue() if "--draw" in sys.argv else None
    service = Notifications(bus, args[0], capabilities, shown)
    print("ready", flush=True)
    if shown is None:
        GLib.MainLoop().run()
        return
    threading.Thread(target=GLib.MainLoop().run, daemon=True).start()
    draw(shown, service)


if __name__ == "__main__":
    main()
