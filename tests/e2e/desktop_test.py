#!/usr/bin/python3
"""The real desktop end to end: start, sign-in page, preferences, quit.

usage: desktop_test.py <kestrune executable> [offscreen|xvfb]
"""

import asyncio
import json
import os
import shutil
import sys
import tempfile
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


def recording_opener(folder):
    """An xdg-open that records what it is asked to open."""
    log = os.path.join(folder, "opened.log")
    script = os.path.join(folder, "xdg-open")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{log}'\n")
    os.chmod(script, 0o700)
    return log


def read_lines(path):
    try:
        with open(path) as f:
            return [line.rstrip("\n") for line in f]
    except OSError:
        return []


async def wait_for_line(path, predicate, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = [line for line in read_lines(path) if predicate(line)]
        if lines:
            return lines[0]
        await asyncio.sleep(0.1)
    raise TimeoutError(f"nothing matching in {path}: {read_lines(path)}")


async def about_and_log_folder(desktop, prefs, opened):
    """The About section names this build; its buttons open the licence
    notices and the log folder with the system's handler."""
    version = await prefs.wait_for("(t => t.indexOf('0.0.7') >= 0 ? t : null)"
                                   "(document.getElementById('aboutVersion').textContent)")
    check(version.startswith("版本 0.0.7（修订 ") and version.endswith("）"), f"version line: {version!r}")
    await prefs.evaluate("document.getElementById('openLogs').click(), true")
    logs = await wait_for_line(opened, lambda line: line.endswith("/logs"))
    check(os.path.samefile(logs, os.path.join(desktop.data_dir, "logs")), f"the log folder: {logs}")
    check(os.path.isfile(os.path.join(logs, "kestrune.log")), "the log file is in it")
    await prefs.evaluate("document.getElementById('licences').click(), true")
    notices = await wait_for_line(opened, lambda line: line.endswith("licences.txt"))
    with open(notices, encoding="utf-8") as f:
        text = f.read()
    for name in ("Qt 6", "Chromium", "Boost", "OpenSSL", "libzip", "Expat", "libpng", "libjpeg-turbo",
                 "giflib", "libwebp"):
        check(name in text, f"the notices name {name}")
    # Every control has an accessible name.
    unnamed = await prefs.evaluate(
        "[...document.querySelectorAll('#settings input, #settings select, #settings button')]"
        ".filter(e => !(e.labels && [...e.labels].some(l => l.textContent.trim()))"
        " && !(e.getAttribute('aria-labelledby') || '').split(' ').some(id => (document.getElementById(id)"
        " || {}).textContent) && !e.textContent.trim() && !e.getAttribute('aria-label')).map(e => e.id)")
    check(unnamed == [], f"controls without a name: {unnamed}")
    # The dark theme reaches the preferences like the other pages.
    await prefs.send("Emulation.setEmulatedMedia",
                     {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
    dark = await prefs.evaluate("getComputedStyle(document.body).backgroundColor")
    check(dark == "rgb(22, 26, 34)", f"dark background: {dark}")
    await prefs.send("Emulation.setEmulatedMedia", {"features": []})


async def main():
    executable = sys.argv[1]
    platform = sys.argv[2] if len(sys.argv) > 2 else "offscreen"
    bin_dir = tempfile.mkdtemp(prefix="kestrune-opener-")
    opened = recording_opener(bin_dir)
    env = {"PATH": bin_dir + os.pathsep + os.environ.get("PATH", "")}
    async with Desktop(executable, platform=platform, show_preferences=True, env=env) as desktop:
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
        await about_and_log_folder(desktop, prefs, opened)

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

        # Local task isolation: on by default, explained in the page's language,
        # and switched off through its switch into the settings file.
        isolation = await prefs.evaluate(
            "({on: localTaskIsolation.checked, hint: document.querySelector('[data-text=isolateH]').textContent})")
        check(isolation["on"] is True and "workspace" in isolation["hint"], f"isolation switch: {isolation}")
        await prefs.evaluate("document.getElementById('localTaskIsolation').click(), true")
        saved = await wait_for_file(settings_file, lambda s: s.get("localTaskIsolation") == "off")
        check(saved.get("locale") == "en" and saved.get("minimizeToTray") is False,
              f"other settings kept: {saved}")

        # Quit from the preferences page ends the process after its shut-down.
        await prefs.evaluate("document.getElementById('quit').click(), true")
        status = await desktop.wait_exit(30)
        log = desktop.stderr()
        check(status == 0, f"exit status {status}\n{log}")
        check("desktop service shut down" in log, f"no shut-down line:\n{log}")
    shutil.rmtree(bin_dir, ignore_errors=True)
    print("desktop end-to-end: ok")


if __name__ == "__main__":
    run(main)
