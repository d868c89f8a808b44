#!/usr/bin/python3
"""Headless demo: runs the desktop on a private Xvfb display and saves
screenshots of the main window (sign-in page) and the preferences window,
then of the sign-in page and the device panel in both languages, light and
dark, and of the sign-in page in a small window. Then it does what an
employee does: signs in with the demo account through the sign-in page,
pairs the computer from the web workspace (the company's demo agent then
writes and reads reports in the granted folder), looks at the receipts in
the device panel, runs a local task and previews and uploads its chart.
The desktop's session bus is a private one with a notification service that
draws what it is sent on the display, so the screen shows the notification
of the agent's writes.

usage: demo_screenshots.py <kestrune executable> <output folder>
The environment (KESTRUNE_COMPANY_URL, KESTRUNE_DESKTOP_PORTABLE_ZIP, ...)
is passed on to the desktop; KESTRUNE_COMPANY_URL names the substitute
company server started with --agent-demo.
"""

import asyncio
import json
import os
import select
import subprocess
import urllib.request
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Desktop, run  # noqa: E402
from pages_test import SignInPage  # noqa: E402


def start_xvfb():
    """A private Xvfb display; (process, ":N").

    Xvfb picks the display itself (-displayfd): it takes the first number
    whose lock it wins and names it once it accepts clients. Choosing a
    number here by looking for free lock files raced with tests starting
    alongside, and two of them could end up on one display."""
    read_end, write_end = os.pipe()
    try:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24",
                                 "-nolisten", "tcp"], pass_fds=(write_end,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        os.close(write_end)
    with os.fdopen(read_end, "rb") as announced:
        ready, _, _ = select.select([announced], [], [], 30)
        number = announced.readline().strip() if ready else b""
    if not number.isdigit():
        xvfb.kill()
        xvfb.wait()
        raise RuntimeError("Xvfb did not start a display")
    return xvfb, f":{number.decode()}"


SIGN_IN_READY = ("document.documentElement.getAttribute('data-loaded') === '1'"
                 " && document.getElementById('checking').hidden")
PANEL_READY = "document.documentElement.getAttribute('data-ready') === '1'"


async def capture_pages(desktop, main_page, out):
    """The desktop's own pages in each language and colour scheme."""
    await main_page.evaluate("window.kestrune.emit('desktop:show-device'), true")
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


def start_notifications(display, folder):
    """A private session bus with a notification service that draws."""
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = daemon.stdout.readline().strip()
    log = os.path.join(folder, "notifications.log")
    service = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "notification_service.py"),
         log, "actions,body", "--draw"],
        stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address, DISPLAY=display))
    if service.stdout.readline().strip() != "ready":
        raise RuntimeError("the notification service did not start")
    return address, log, [service, daemon]


def notifications(log):
    try:
        with open(log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except OSError:
        return []


def agent_runs(root):
    with urllib.request.urlopen(root + "/_control/agent/runs", timeout=10) as r:
        return json.load(r)["runs"]


async def settle(page, expression, timeout=60):
    await page.wait_for(expression, timeout=timeout)
    await asyncio.sleep(0.5)  # let it paint


async def employee_session(desktop, main_page, out, display, notification_log):
    """Sign in, pair, let the company agent work, run a local task."""
    root = os.environ["KESTRUNE_COMPANY_URL"]
    names = []
    await main_page.evaluate("window.kestrune.call('main.App.SaveLoginLocale', 'zh')")
    await main_page.send("Emulation.setEmulatedMedia",
                         {"features": [{"name": "prefers-color-scheme", "value": "light"}]})
    await main_page.send("Page.reload")
    await main_page.wait_for("document.readyState === 'complete' && " + SIGN_IN_READY, timeout=30)
    ui = SignInPage(main_page)
    await ui.verified()
    await ui.set_field("username", "demo")
    await ui.set_field("password", os.environ.get("DEVSERVER_PASSWORD", "demo-password"))
    await ui.drag_slider(1.0)
    await main_page.wait_for("!document.getElementById('submit').disabled")
    names.append("sign-in-filled.png")
    await main_page.screenshot(os.path.join(out, names[-1]))
    await ui.click("submit")
    await settle(main_page, "location.pathname === '/chat' && !!document.getElementById('device-pair')")
    names.append("workspace-signed-in.png")
    await main_page.screenshot(os.path.join(out, names[-1]))

    # Pair with a code the company server issues; the default folder is granted.
    await main_page.evaluate("document.getElementById('device-get-code').click(), true")
    await main_page.wait_for("document.getElementById('device-code').value.startsWith('kestrune-pair.')")
    await main_page.evaluate("document.getElementById('device-pair').click(), true")
    await main_page.wait_for("document.getElementById('device-state').getAttribute('data-state') === 'online'"
                             " && document.getElementById('device-folder').textContent.indexOf('kestrune Workspace') >= 0",
                             timeout=60)
    deadline = time.monotonic() + 60
    while not any(r.get("status") == "completed" for r in agent_runs(root)):
        if time.monotonic() > deadline:
            raise TimeoutError(f"the demo agent did not finish: {agent_runs(root)}")
        await asyncio.sleep(0.3)
    await asyncio.sleep(0.5)
    names.append("workspace-paired.png")
    await main_page.screenshot(os.path.join(out, names[-1]))

    # The employee is told what the agent created: the whole screen shows it.
    deadline = time.monotonic() + 20
    while not notifications(notification_log):
        if time.monotonic() > deadline:
            raise TimeoutError("no notification of the agent's writes")
        await asyncio.sleep(0.3)
    await asyncio.sleep(1)  # let it paint
    names.append("notification-agent-writes.png")
    subprocess.run(["import", "-display", display, "-window", "root", os.path.join(out, names[-1])],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print(f"notification: {notifications(notification_log)[0]['summary']}")

    # The device panel lists the agent's writes as receipts.
    await main_page.evaluate("document.getElementById('device-open-panel').click(), true")
    panel = await desktop.page(lambda u: u == "kestrune://app/company.html")
    await panel.send("Emulation.setEmulatedMedia",
                     {"features": [{"name": "prefers-color-scheme", "value": "light"}]})
    await panel.send("Page.reload")
    await settle(panel, "document.getElementById('result-list').textContent.indexOf('kestrune-report-') >= 0",
                 timeout=30)
    await panel.evaluate("document.getElementById('results').scrollIntoView(), true")
    await asyncio.sleep(0.3)
    names.append("device-panel-receipts.png")
    await panel.screenshot(os.path.join(out, names[-1]))

    # A local task: streamed reply, its files, the chart previewed and uploaded.
    await main_page.evaluate("(() => { document.getElementById('task-prompt').value = '整理本季度销售数据并画图';"
                             " document.getElementById('task-start').click(); return true; })()")
    await main_page.wait_for("!!document.querySelector('[data-task-id][data-status=\"completed\"]')", timeout=120)
    chart = "[data-task-id] .tk-file[data-path$=\"-chart.png\"]"
    await main_page.evaluate("document.querySelector('%s .tk-preview-button').click(), true" % chart)
    await main_page.wait_for("!!document.querySelector('%s .tk-preview img')" % chart, timeout=60)
    await main_page.evaluate("document.querySelector('%s .tk-upload').click(), true" % chart)
    await main_page.wait_for("document.querySelector('%s .tk-file-note').textContent !== ''" % chart, timeout=60)
    await main_page.evaluate("document.getElementById('runtime').scrollIntoView(), true")
    await asyncio.sleep(0.5)
    names.append("workspace-local-task.png")
    await main_page.screenshot(os.path.join(out, names[-1]))
    note = await main_page.evaluate("document.querySelector('%s .tk-file-note').textContent" % chart)
    print(f"chart upload: {note}")
    return names


async def main():
    executable, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    xvfb, display = start_xvfb()
    os.environ["DISPLAY"] = display
    helpers = []
    try:
        bus, notification_log, helpers = start_notifications(display, out)
        async with Desktop(executable, platform="display",
                           env={"KESTRUNE_SHOW_TRAY_WINDOW": "1", "DBUS_SESSION_BUS_ADDRESS": bus}) as desktop:
            main_page = await desktop.page(lambda u: u.startswith("kestrune://app/login.html"))
            await main_page.wait_for("document.readyState === 'complete' && document.images.length >= 0"
                                     " && [...document.images].every(i => i.complete)", timeout=60)
            prefs = await desktop.page(lambda u: u == "kestrune://app/?settings=1")
            await prefs.wait_for("document.documentElement.getAttribute('data-ready') === '1'"
                                 " && document.visibilityState === 'visible'", timeout=60)
            await asyncio.sleep(0.5)  # let both windows paint their first frames
            await main_page.screenshot(os.path.join(out, "main-window.png"))
            await prefs.screenshot(os.path.join(out, "preferences-window.png"))
            # The About section (below the switches) and the dark theme.
            await prefs.wait_for("!!document.getElementById('aboutVersion').textContent")
            await prefs.evaluate("document.getElementById('shortcuts').scrollIntoView(false), true")
            await prefs.screenshot(os.path.join(out, "preferences-about.png"))
            await prefs.send("Emulation.setEmulatedMedia",
                             {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
            await prefs.screenshot(os.path.join(out, "preferences-about-dark.png"))
            await prefs.evaluate("window.scrollTo(0, 0), true")
            await prefs.screenshot(os.path.join(out, "preferences-dark.png"))
            await prefs.send("Emulation.setEmulatedMedia", {"features": []})
            subprocess.run(["import", "-display", display, "-window", "root", os.path.join(out, "screen.png")],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            lang = await prefs.evaluate("document.documentElement.lang")
            print(f"preferences page language: {lang}")
            pages = await capture_pages(desktop, main_page, out)
            pages += await employee_session(desktop, main_page, out, display, notification_log)
    finally:
        for helper in helpers:
            helper.terminate()
            helper.wait(10)
        xvfb.terminate()
        xvfb.wait()
    for name in ["main-window.png", "preferences-window.png", "preferences-about.png",
                 "preferences-dark.png", "preferences-about-dark.png", "screen.png"] + pages:
        print(os.path.join(out, name))


if __name__ == "__main__":
    run(main)
