#!/usr/bin/python3
"""Company agents reach granted files, end to end: the real desktop on a
private X display and session bus, devserver acting as the company agent.

Sign in; pair from the web workspace's device card with a code devserver
issues; the default workspace folder is created and granted; devserver's
agent lists it, writes text, CSV, Word and Excel reports and reads each back
through the device; the receipts reach the device panel, and "show in
folder" reaches the file manager (a stand-in on the private bus); choose a
folder in the real folder dialog, a second action meanwhile answers busy;
clear; disconnect; a refused code and a lost server show their texts;
signing out revokes the device.

usage: workspace_test.py <kestrune executable> [screenshot folder]
With a screenshot folder, the workspace page is saved there at each step.
"""

import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Desktop, call_login, run  # noqa: E402
from demo_screenshots import start_xvfb  # noqa: E402
from devserver import DevServer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LOGIN_PAGE = "kestrune://app/login.html"
XLSX_HEADER = "XLSX stored cell values (formulas are cached, not recalculated; formatting is omitted).\n"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class SessionBus:
    """A private D-Bus session bus with the stand-in file manager and the
    recording notification service on it."""

    def __init__(self, folder):
        self.log = os.path.join(folder, "file-manager.log")
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.daemon.stdout.readline().strip()
        check(self.address.startswith("unix:"), f"no bus address: {self.address!r}")
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.manager = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "file_manager.py"), self.log],
                                        stdout=subprocess.PIPE, text=True, env=env)
        check(self.manager.stdout.readline().strip() == "ready", "the stand-in file manager did not start")
        self.notifications_log = os.path.join(folder, "notifications.log")
        self.notifier = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "notification_service.py"), self.notifications_log],
            stdout=subprocess.PIPE, text=True, env=env)
        check(self.notifier.stdout.readline().strip() == "ready", "the stand-in notification service did not start")

    def notifications(self):
        try:
            with open(self.notifications_log, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def click(self, notification_id, key):
        """Clicks a button of a notification, as the employee would."""
        subprocess.run(["dbus-send", "--session", "--type=method_call", "--print-reply",
                        "--dest=org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                        "org.kestrune.Test.Notifications.InvokeAction",
                        f"uint32:{notification_id}", f"string:{key}"],
                       check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address))

    def calls(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def stop(self):
        for p in (self.notifier, self.manager, self.daemon):
            if p.poll() is None:
                p.terminate()
                p.wait(10)


async def wait_until(predicate, timeout=20, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} not met in {timeout}s")
        await asyncio.sleep(0.1)


async def sign_in(desktop, server):
    login = await desktop.page(lambda u: u.startswith(LOGIN_PAGE))
    await login.wait_for("document.readyState === 'complete' && !!window.kestrune")
    args = {"address": server.root, "username": "demo", "password": "demo-password",
            "captcha_token": "", "remember": False}
    result = await call_login(login, args)
    check(result == "ok", f"sign-in: {result}")
    page = await desktop.page(lambda u: u.endswith("/chat") and u.startswith("http://127.0.0.1:"), timeout=30)
    await page.wait_for("location.pathname === '/chat' && !!document.getElementById('device-pair')"
                        " && !document.getElementById('device-pair').disabled", 30)
    return page


async def card(page):
    return await page.evaluate(
        "({state: document.getElementById('device-state').getAttribute('data-state'),"
        " stateText: document.getElementById('device-state').textContent,"
        " folder: document.getElementById('device-folder').textContent,"
        " access: document.getElementById('device-access').textContent,"
        " answer: document.getElementById('device-answer').textContent,"
        " answerKind: document.getElementById('device-answer').className,"
        " busy: document.querySelector('.device-card').getAttribute('aria-busy')})")


async def click(page, element_id):
    await page.evaluate(f"document.getElementById({json.dumps(element_id)}).click(), true")


async def wait_card(page, expression, timeout=30):
    """Waits until the card is idle and the expression (over `c`, the card) holds."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = await card(page)
        if last["busy"] == "false" and eval(expression, {}, {"c": last}):
            return last
        await asyncio.sleep(0.1)
    raise TimeoutError(f"card never satisfied {expression}: {last}")


async def pair_refused(page, code):
    """Connects with a code the server will not take; the card as it answers."""
    await page.evaluate(f"document.getElementById('device-code').value = {json.dumps(code)}, true")
    await click(page, "device-pair")
    shown = await wait_card(page, "'bad' in c['answerKind']")
    check(shown["answer"] == "连接失败：配对码无效、已使用或已过期" and shown["state"] == "unpaired",
          f"refused pairing: {shown}")
    return shown


async def pair_from_card(page, server):
    """Asks devserver for a code through the page, then connects."""
    await click(page, "device-get-code")
    await page.wait_for("document.getElementById('device-code').value.startsWith('kestrune-pair.')", 15)
    await click(page, "device-pair")
    return await wait_card(page, "c['state'] == 'online'")


def device(server, device_id):
    for d in server.control("GET", "/_control/state")["devices"]:
        if d["device_id"] == device_id:
            return d
    return None


def current_device(server):
    state = server.control("GET", "/_control/state")
    return device(server, state["current"])


def xdotool(display, *args):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), check=True,
                          capture_output=True, text=True, timeout=30).stdout


def check_reports(run_record, folder):
    """The agent's own check (it read back through the device what it wrote)
    and an outside one: the files on disk opened with python-docx, openpyxl."""
    import docx
    import openpyxl
    writes = [s for s in run_record["steps"] if s["tool"] == "local_write_file"]
    check(sorted(os.path.splitext(s["path"])[1] for s in writes) == [".csv", ".docx", ".txt", ".xlsx"],
          f"reports written: {[s['path'] for s in writes]}")
    for step in writes:
        check(step["result"]["status"] == "completed", f"write: {step}")
        check(step["matches"] is True, f"read back differs: {step}")
        path = os.path.join(folder, step["path"])
        content = step["content"]
        if step["path"].endswith((".txt", ".csv")):
            with open(path, encoding="utf-8") as f:
                check(f.read() == content, f"bytes of {path}")
        elif step["path"].endswith(".docx"):
            paragraphs = [p.text for p in docx.Document(path).paragraphs]
            check(paragraphs == content.split("\n"), f"paragraphs of {path}: {paragraphs}")
        else:
            sheet = openpyxl.load_workbook(path).active
            rows = [[c.value for c in row] for row in sheet.iter_rows()]
            expected = [line.split(",") if '"' not in line else None for line in content.strip("\n").split("\n")]
            for got, want in zip(rows, expected):
                if want is not None:
                    check(got == want, f"cells of {path}: {got} != {want}")
            check(len(rows) == len(expected), f"rows of {path}: {rows}")
            check(step["read"]["text"].startswith(XLSX_HEADER), "the device read the workbook's cells")
        check(os.stat(path).st_mode & 0o777 == 0o600, f"mode of {path}")
    return writes


async def main():
    executable = sys.argv[1]
    shots = sys.argv[2] if len(sys.argv) > 2 else None

    async def snap(page, name):
        if shots:
            os.makedirs(shots, exist_ok=True)
            await page.screenshot(os.path.join(shots, name + ".png"))
    work = tempfile.mkdtemp(prefix="kestrune-e2e-ws-")
    xvfb, display = start_xvfb()
    bus = SessionBus(work)
    server = DevServer("--agent-demo")
    desktop = Desktop(executable, platform="display",
                      env={"DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": bus.address},
                      show_preferences=True)
    try:
        await desktop.start()
        page = await sign_in(desktop, server)
        # The card shows the device once the desktop has answered its first status request.
        await page.wait_for("document.getElementById('device-state').getAttribute('data-state') !== 'unknown'")
        shown = await card(page)
        check(shown["state"] == "unpaired" and shown["stateText"] == "尚未连接", f"before pairing: {shown}")
        await snap(page, "1-signed-in")

        # A refused code: the page says so; nothing is paired.
        await pair_refused(page, "kestrune-pair.not-issued")
        await snap(page, "2-refused-code")

        # Pair with a code devserver issues to the signed-in employee.
        shown = await pair_from_card(page, server)
        check(shown["stateText"] == "设备已连接" and shown["answer"] == "设备已连接", f"paired: {shown}")
        workspace_state = await page.evaluate("window.kestruneDesktopWorkspace.status()")
        folder = workspace_state["path"]
        check(folder.startswith(os.path.join(desktop.home, "kestrune Workspace") + "/") and os.path.isdir(folder),
              f"default folder: {workspace_state}")
        check(shown["folder"] == folder and shown["access"] == "可读取，可创建新文件", f"card: {shown}")
        await snap(page, "3-paired")
        grant = workspace_state["grant"]
        check(grant["writable"] and grant["allow_company"], f"grant: {grant}")
        device_id = workspace_state["device_id"]
        d = device(server, device_id)
        check([g["id"] for g in d["grants"]] == [grant["id"]] and d["grants"][0]["allow_k9r"],
              f"devserver sees the grant: {d}")
        records = os.listdir(os.path.join(desktop.data_dir, "workspaces"))
        check(len(records) == 1 and os.path.basename(folder) == records[0][:12], f"record: {records}")

        # devserver's agent works in the granted folder.
        events = server.events(f"kind=agent&device_id={device_id}", 1, 60)
        check(events and events[0]["status"] == "completed", f"agent run: {events}")
        runs = [r for r in server.control("GET", "/_control/agent/runs")["runs"] if r["device_id"] == device_id]
        writes = check_reports(runs[0], folder)
        listing = runs[0]["steps"][0]["result"]
        check(listing["kind"] == "local_directory" and listing["status"] == "completed", f"listing: {listing}")

        # The employee is told, once, what the agent created and where.
        told = await wait_until(bus.notifications, 15, "a notification of the agent's writes")
        await asyncio.sleep(3)  # nothing more follows the burst
        told = bus.notifications()
        name = os.path.basename(folder)
        check(len(told) == 1 and told[0]["summary"] == f"公司智能体在「{name}」中创建了 4 个文件"
              and told[0]["body"] == "\n".join(s["path"] for s in writes)
              and told[0]["actions"] == ["reveal", "在文件夹中显示", "records", "查看记录"],
              f"notifications: {told}")

        # The receipts reach the device panel, and "show in folder" the file manager.
        panel = await desktop.device_panel(page)
        await panel.wait_for("!!window.kestrune && document.readyState === 'complete'")
        results = await panel.evaluate("window.kestrune.call('main.App.CompanyResults')")
        check(sorted(r["path"] for r in results) == sorted(s["path"] for s in writes)
              and all(r["kind"] == "local_file" and r["status"] == "completed" for r in results),
              f"receipts: {results}")
        csv = next(s for s in writes if s["path"].endswith(".csv"))
        revealed = await panel.evaluate(
            f"window.kestrune.call('main.App.RevealCompanyResult', {json.dumps(csv['operation_id'])})"
            ".then(() => 'ok', e => String(e))")
        check(revealed == "ok", f"reveal: {revealed}")
        calls = await wait_until(bus.calls, 15, "a file manager call")
        # "Show in folder" on the notification shows the newest file.
        bus.click(told[0]["id"], "reveal")
        calls = await wait_until(lambda: bus.calls() if len(bus.calls()) == 2 else None, 15,
                                 "the notification's reveal")
        newest = urllib.parse.unquote(calls[1]["uris"][0][len("file://"):])
        check(calls[1]["method"] == "ShowItems" and newest == os.path.join(folder, writes[-1]["path"]),
              f"file manager after the notification: {calls}")
        uris = calls[0]["uris"]
        check(calls[0]["method"] == "ShowItems" and len(uris) == 1 and uris[0].startswith("file://")
              and urllib.parse.unquote(uris[0][len("file://"):]) == os.path.join(folder, csv["path"]),
              f"file manager: {calls}")
        # The main window's pages cannot reach the panel's operations.
        blocked = await page.evaluate("typeof (window.kestrune && window.kestrune.call)")
        check(blocked != "function" or await page.evaluate(
            "window.kestrune.call('main.App.CompanyResults').then(() => 'ok', e => 'refused')") == "refused",
            "the workspace page cannot call the device panel's operations")

        # Choose a folder in the real dialog; a second action meanwhile is busy.
        chosen = os.path.join(desktop.home, "Projects", "Quarterly")
        os.makedirs(chosen)
        await click(page, "device-choose")
        dialog = await wait_until(
            lambda: subprocess.run(["xdotool", "search", "--name", "授权本地任务"], capture_output=True, text=True,
                                   env=dict(os.environ, DISPLAY=display)).stdout.split(), 20, "the folder dialog")
        busy = await page.evaluate("window.kestruneDesktopWorkspace.clear().then(() => 'ok', e => e.message)")
        check(busy == "busy", f"second action while the dialog is open: {busy}")
        if shots:
            subprocess.run(["import", "-display", display, "-window", "root", os.path.join(shots, "4-dialog.png")],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        status = await page.evaluate("window.kestruneDesktopWorkspace.status()")
        check(status["path"] == folder, "status is answered meanwhile")
        xdotool(display, "windowfocus", "--sync", dialog[0])
        await asyncio.sleep(0.5)
        xdotool(display, "key", "--clearmodifiers", "ctrl+a")
        xdotool(display, "type", "--delay", "20", chosen)
        xdotool(display, "key", "Return")
        shown = await wait_card(page, f"c['folder'] == {chosen!r}")
        check(shown["answer"] == "工作目录已更新", f"chosen: {shown}")
        await snap(page, "5-chosen")
        new_grant = (await page.evaluate("window.kestruneDesktopWorkspace.status()"))["grant"]
        check(new_grant["id"] != grant["id"] and new_grant["name"] == "Quarterly", f"new grant: {new_grant}")
        await wait_until(lambda: [g["id"] for g in device(server, device_id)["grants"]] == [new_grant["id"]], 15,
                         "devserver sees only the new grant")

        # Clear: no folder, no grant, the record says so.
        await click(page, "device-clear")
        shown = await wait_card(page, "c['folder'] == '未设置'")
        check(shown["access"] == "未授权" and shown["answer"] == "已清除工作目录", f"cleared: {shown}")
        await wait_until(lambda: device(server, device_id)["grants"] == [], 15, "grants revoked")
        with open(os.path.join(desktop.data_dir, "workspaces", records[0])) as f:
            check(json.load(f) == {"path": "", "runtime_authorized": False}, "cleared record")

        # Disconnect: the device is revoked at the server.
        await click(page, "device-disconnect")
        shown = await wait_card(page, "c['state'] == 'unpaired'")
        check(shown["answer"] == "设备已断开", f"disconnected: {shown}")
        await wait_until(lambda: device(server, device_id)["revoked"], 15, "revocation")

        # Pair again (the cleared folder stays cleared), then sign out: the device is revoked.
        shown = await pair_from_card(page, server)
        check(shown["folder"] == "未设置", f"a cleared workspace stays cleared: {shown}")
        second = current_device(server)["device_id"]
        check(second != device_id, "a new device")
        await page.evaluate("[...document.querySelectorAll('header button')].pop().click(), true")
        await wait_until(lambda: device(server, second)["revoked"], 20, "revocation at sign-out")
        login = await desktop.page(lambda u: u.startswith(LOGIN_PAGE + "?server=1"), timeout=20)
        await login.wait_for("document.readyState === 'complete'")

        # Signed in again and paired, the server goes away: the card shows it
        # waiting, and a new pairing fails with its text.
        page = await sign_in(desktop, server)
        await pair_from_card(page, server)
        server.stop()
        shown = await wait_card(page, "c['state'] == 'reconnecting'", 40)
        check(shown["stateText"] == "等待公司服务恢复", f"lost server: {shown}")
        await snap(page, "6-lost-server")
        await pair_refused(page, "kestrune-pair.any")

        prefs = await desktop.preferences()
        await prefs.evaluate("setTimeout(() => window.kestrune.call('main.App.Quit'), 0), true")
        check(await desktop.wait_exit(30) == 0, "quit")
    except Exception:
        sys.stderr.write(desktop.stderr()[-6000:] + "\n")
        sys.stderr.write("".join(server.lines[-40:]) + "\n")
        raise
    finally:
        await desktop.stop()
        desktop.cleanup()
        server.stop()
        bus.stop()
        xvfb.terminate()
        xvfb.wait()
    print("workspace end-to-end: ok")


if __name__ == "__main__":
    run(main)
