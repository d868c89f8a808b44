#!/usr/bin/python3
"""Every window by keyboard, through the real key handling of the windows
on a private X display: Ctrl+, opens the preferences from the main window,
Esc closes them, Ctrl+Q quits as the quit button does.

usage: keyboard_test.py <kestrune executable>
"""

import asyncio
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Desktop, run  # noqa: E402
from demo_screenshots import start_xvfb  # noqa: E402


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def xdotool(display, *args):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display),
                          capture_output=True, text=True, timeout=30)


async def window_named(display, title, timeout=20):
    """The visible X window with exactly this title."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = xdotool(display, "search", "--onlyvisible", "--name", f"^{title}$").stdout.split()
        if found:
            return found[0]
        await asyncio.sleep(0.2)
    raise TimeoutError(f"no visible window named {title!r}")


async def press(display, window, keys):
    xdotool(display, "windowfocus", "--sync", window)
    await asyncio.sleep(0.2)
    done = xdotool(display, "key", "--clearmodifiers", keys)
    check(done.returncode == 0, f"xdotool key {keys}: {done.stderr}")


async def main():
    executable = sys.argv[1]
    xvfb, display = start_xvfb()
    try:
        async with Desktop(executable, platform="display", env={"DISPLAY": display}) as desktop:
            login = await desktop.page(lambda u: u.startswith("kestrune://app/login.html"))
            await login.wait_for("document.readyState === 'complete' && document.visibilityState === 'visible'")
            main_window = await window_named(display, "kestrune")

            # Ctrl+, in the main window: the preferences, which otherwise only
            # a right click on the tray icon shows.
            await press(display, main_window, "ctrl+comma")
            prefs = await desktop.preferences()
            await prefs.wait_for("document.documentElement.getAttribute('data-ready') === '1'"
                                 " && document.visibilityState === 'visible'")
            prefs_window = await window_named(display, "kestrune设置")

            # Esc closes them.
            await press(display, prefs_window, "Escape")
            await prefs.wait_for("document.visibilityState === 'hidden'")

            # Ctrl+Q quits, with the quit button's orderly shut-down.
            await press(display, main_window, "ctrl+q")
            status = await desktop.wait_exit(30)
            log = desktop.stderr()
            check(status == 0, f"exit status {status}\n{log}")
            check("desktop service shut down" in log, f"no orderly shut-down:\n{log}")
    finally:
        xvfb.terminate()
        xvfb.wait()
    print("keyboard: ok")


if __name__ == "__main__":
    run(main)
