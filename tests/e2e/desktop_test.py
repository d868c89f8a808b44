#!/usr/bin/python3
"""The real desktop end to end: start, sign-in page, preferences, quit.

usage: desktop_test.py <kestrune executable> [offscreen|xvfb]
"""

import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Desktop, run  # noqa: E402


def check(condition, message):
    if not condition:
        raise AssertionError(message)


async def wait_for_file(path, predicate, timeout=20):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            with open(path, encoding="utf-8") as f:
                last = json.load(f)
            if predicate(last):
                return last
        except (OSError, ValueError):
            pass
        await asyncio.sleep(0.1)
    raise TimeoutError(f"{path} never matched; last content: {last!r}")


async def main():
    executable = sys.argv[1]
    platform = sys.argv[2] if len(sys.argv) > 2 else "offscreen"
    async with Desktop(executable, platform=platform, show_preferences=True) as desktop:
        # The main window starts on the sign-in page of the desktop's own origin.
        login = await desktop.page(lambda u: u == "kestrune://app/login.html")
        await login.wait_for("document.readyState === 'complete' && typeof window.kestrune === 'object'")
        check(await login.evaluate("window.kestrune.flags.kestruneNativeTitlebar") is True,
              "the page flag reaches the page")

        # The preferences window: a first start shows Chinese and minimise-to-tray on.
        prefs = await desktop.preferences()
        await prefs.wait_for("document.documentElement.getAttribute('data-ready') === '1'")
        shown = await prefs.evaluate(
            "({locale: locale.value, tray: minimizeToTray.checked, lang: document.documentElement.lang})")
        check(shown == {"locale": "zh", "tray": True, "lang": "zh-CN"}, f"first start: {shown}")
        notify = await prefs.evaluate(
            "({on: notifyAgentWrites.checked,"
            " label: document.querySelector('[data-text=notify]').textContent})")
        check(notify == {"on": True, "label": "代理写入文件时通知我"}, f"agent write notifications: {notify}")

        # Change the language and a switch through the page's own controls.
        await prefs.evaluate(
            "(() => { const s = document.getElementById('locale'); s.value = 'en';"
            " s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()")
        await prefs.wait_for("document.documentElement.lang === 'en'")
        await prefs.evaluate("document.getElementById('minimizeToTray').click(), true")
        settings_file = os.path.join(desktop.data_dir, "desktop-settings.json")
        saved = await wait_for_file(
            settings_file, lambda s: s.get("locale") == "en" and s.get("minimizeToTray") is False)
        check(saved.get("autostart") is False, f"other settings kept: {saved}")
        check(await prefs.evaluate("document.getElementById('quit').textContent") == "Quit",
              "the page speaks English now")
        await prefs.evaluate("document.getElementById('notifyAgentWrites').click(), true")
        saved = await wait_for_file(settings_file, lambda s: s.get("notifyAgentWrites") is False)
        check(saved.get("locale") == "en" and saved.get("minimizeToTray") is False,
              f"the other choices stay: {saved}")
        check(await prefs.evaluate("document.querySelector('[data-text=notify]').textContent")
              == "Notify me when agents create files", "the switch speaks English")
        stored = await login.evaluate("window.kestrune.call('main.App.GetSettings')")
        check(stored.get("locale") == "en" and stored.get("minimizeToTray") is False,
              f"the desktop holds the change: {stored}")

        # Quit from the preferences page ends the process after its shut-down.
        await prefs.evaluate("document.getElementById('quit').click(), true")
        status = await desktop.wait_exit(30)
        log = desktop.stderr()
        check(status == 0, f"exit status {status}\n{log}")
        check("desktop service shut down" in log, f"no shut-down line:\n{log}")
    print("desktop end-to-end: ok")


if __name__ == "__main__":
    run(main)
