#!/usr/bin/python3
"""Headless demo: runs the desktop on a private Xvfb display and saves
screenshots of the main window (sign-in page) and the preferences window,
then of the sign-in page and the device panel in both languages, light and
dark, and of the sign-in page in a small window.

usage: demo_screenshots.py <kestrune executable> <output folder>
The environment (KESTRUNE_COMPANY_URL, ...) is passed on to the desktop.
"""

import asyncio
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Desktop, run  # noqa: E402


def start_xvfb():
    for number in range(90, 190):
        if os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
            continue
        xvfb = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if os.path.exists(f"/tmp/.X11-unix/X{number}"):
                return xvfb, f":{number}"
            if xvfb.poll() is not None:
                break
            time.sleep(0.05)
        xvfb.kill()
    raise RuntimeError("no free X display for Xvfb")


SIGN_IN_READY = ("document.documentElement.getAttribute('data-loaded') === '1'"
                 " && document.getElementById('checking').hidden")
PANEL_READY = "document.documentElement.getAttribute('data-ready') === '1'"


async def capture_pages(desktop, main_page, out):
    """The desktop's own pages in each language and colour scheme."""
    await main_page.evaluate("window.kestrune.call('main.App.ShowDevicePanel')")
    panel = await desktop.page(lambda u: u == "kestrune://app/company.html")
    names = []
    for locale in ("zh", "en"):
        await main_page.evaluate(f"window.kestrune.call('main.App.SaveLoginLocale', '{locale}')")
        for page, ready in ((main_page, SIGN_IN_READY), (panel, PANEL_READY)):
            await page.send("Page.reload")
            await page.wait_for("document.readyState === 'complete' && " + ready, timeout=30)
        for scheme in ("light", "dark"):
            for page in (main_page, panel):
                await page.send("Emulation.setEmulatedMedia",
                                {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
            await asyncio.sleep(0.4)  # let the new colours paint
            for page, name in ((main_page, "sign-in"), (panel, "device-panel")):
                names.append(f"{name}-{locale}-{scheme}.png")
                await page.screenshot(os.path.join(out, names[-1]))
    # A small window: the card scrolls instead of being cut.
    await main_page.send("Emulation.setDeviceMetricsOverride",
                         {"width": 480, "height": 640, "deviceScaleFactor": 1, "mobile": False})
    await asyncio.sleep(0.4)
    names.append("sign-in-small.png")
    await main_page.screenshot(os.path.join(out, names[-1]))
    await main_page.send("Emulation.clearDeviceMetricsOverride")
    return names


async def main():
    executable, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    xvfb, display = start_xvfb()
    os.environ["DISPLAY"] = display
    desktop = Desktop(executable, platform="display", env={"KESTRUNE_SHOW_TRAY_WINDOW": "1"})
    try:
        await desktop.start()
        main_page = await desktop.page(lambda u: u.startswith("kestrune://app/login.html"))
        await main_page.wait_for("document.readyState === 'complete' && document.images.length >= 0"
                                 " && [...document.images].every(i => i.complete)", timeout=60)
        prefs = await desktop.page(lambda u: u == "kestrune://app/?settings=1")
        await prefs.wait_for("document.documentElement.getAttribute('data-ready') === '1'"
                             " && document.visibilityState === 'visible'", timeout=60)
        await asyncio.sleep(0.5)  # let both windows paint their first frames
        await main_page.screenshot(os.path.join(out, "main-window.png"))
        await prefs.screenshot(os.path.join(out, "preferences-window.png"))
        subprocess.run(["import", "-display", display, "-window", "root", os.path.join(out, "screen.png")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        lang = await prefs.evaluate("document.documentElement.lang")
        print(f"preferences page language: {lang}")
        pages = await capture_pages(desktop, main_page, out)
    except Exception:
        sys.stderr.write(desktop.stderr()[-4000:] + "\n")
        raise
    finally:
        await desktop.stop()
        desktop.cleanup()
        xvfb.terminate()
        xvfb.wait()
    for name in ["main-window.png", "preferences-window.png", "screen.png"] + pages:
        print(os.path.join(out, name))


if __name__ == "__main__":
    run(main)
