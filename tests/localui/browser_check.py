#!/usr/bin/python3
"""Drives Debian's headless Chromium through the boot address of a running
local UI server and reports what the page did, as one JSON object on stdout.

usage: browser_check.py BOOT_ADDRESS_WITHOUT_FRAGMENT TOKEN CONTROL_ROOT [SCREENSHOT]

BOOT_ADDRESS_WITHOUT_FRAGMENT is "<origin>/__kestrune_boot/<key>?ui_locale=en";
TOKEN a valid access token of the company server; CONTROL_ROOT the company
server's root, for its one-shot failure answers.
"""
import asyncio
import base64
import json
import os
import shutil
import sys
import tempfile

import aiohttp

# A stand-in for the desktop's page runtime: records the events the page
# emits. Installed only when the test asks for it.
FAKE_BRIDGE = """
if (localStorage.getItem('test:bridge') === '1') {
  window.kestrune = { emit: function (name) {
    var list = JSON.parse(localStorage.getItem('test:events') || '[]');
    list.push(name);
    localStorage.setItem('test:events', JSON.stringify(list));
  } };
}

// Stand-ins for the workspace and runtime bridges that the desktop injects
// after the page has loaded, announced the way the desktop announces them.
if (localStorage.getItem('test:bridges') === '1') {
  window.__testCalls = [];
  var record = function (name, arg) { window.__testCalls.push(arg === undefined ? [name] : [name, arg]); };
  var state = { state: 'unpaired', device_id: '', owner_user_id: 0, path: '', grant: null };
  var listeners = [];
  setTimeout(function () {
    window.kestruneDesktopWorkspace = Object.freeze({
      status: function () { record('status'); return Promise.resolve(state); },
      pair: function (code) {
        record('pair', code);
        state = Object.assign({}, state, { state: 'online', device_id: 'd'.repeat(32), owner_user_id: 1 });
        return Promise.resolve(state);
      },
      choose: function () {
        record('choose');
        state = Object.assign({}, state, { path: '/home/demo/kestrune Workspace', grant: { id: 'g'.repeat(32) } });
        return Promise.resolve(state);
      },
      clear: function () { record('clear'); return Promise.reject(new Error('busy')); },
      disconnect: function () { record('disconnect'); return Promise.resolve(state); }
    });
    window.__kestruneRuntime = Object.freeze({
      version: 1,
      status: function (p) { record('status', p); return Promise.resolve({ active_tasks: [] }); },
      refreshStatus: function () { record('refresh_status'); return Promise.resolve({ active_tasks: [], tools: { ffmpeg: '6.0' } }); },
      start: function (p) {
        record('start', p);
        var ids = { thread_id: p.thread_id, task_id: p.task_id };
        setTimeout(function () {
          listeners.forEach(function (l) {
            l(Object.assign({ event: 'chunk', data: 'working' }, ids));
            l(Object.assign({ event: 'done', status: 'completed',
                              artifacts: [{ path: '/w/out.png', sha256: 'a'.repeat(64) }] }, ids));
          });
        }, 20);
        return Promise.resolve({ accepted: true });
      },
      cancel: function (p) { record('cancel', p); return Promise.resolve(null); },
      steer: function () {}, removeSteer: function () {}, resumeHitl: function () {}, reconcile: function () {},
      reveal: function (p) { record('reveal', p); return Promise.resolve(null); },
      previewImage: function (p) {
        record('preview_image', p);
        return Promise.resolve({ data_url: 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', width: 1, height: 1 });
      },
      uploadArtifact: function (p) { record('upload_artifact', p); return Promise.resolve({ upload_id: 'u1', asset_id: 'a1' }); },
      importAttachment: function (p) { record('import_attachment', p); return Promise.resolve({ path: '/w/t/inbound/x' }); },
      subscribe: function (l) { listeners.push(l); return function () {}; }
    });
    window.dispatchEvent(new Event('kestrune:desktop-workspace-ready'));
  }, 200);
}
"""


def button(text):
    return ("Array.from(document.querySelectorAll('button'))"
            f".find(function (b) {{ return b.textContent === {json.dumps(text)}; }})")


class Cdp:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        await self.ws.send_json({"id": my_id, "method": method, "params": params})
        while True:
            msg = await self.ws.receive_json()
            if msg.get("id") == my_id:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg.get("result", {})

    async def value(self, expression):
        result = await self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return result.get("result", {}).get("value")

    async def wait_for(self, expression, timeout=20.0):
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            try:
                value = await self.value(expression)
            except RuntimeError:
                value = None
            if value:
                return value
            if asyncio.get_running_loop().time() > deadline:
                href = await self.value("location.href")
                raise TimeoutError(f"waiting for {expression!r} at {href}")
            await asyncio.sleep(0.1)


async def main():
    boot, token, control = sys.argv[1], sys.argv[2], sys.argv[3]
    screenshot = sys.argv[4] if len(sys.argv) > 4 else ""
    profile = tempfile.mkdtemp(prefix="kestrune-chromium-")
    proc = await asyncio.create_subprocess_exec(
        "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-dev-shm-usage", f"--user-data-dir={profile}", "--remote-debugging-port=0",
        "--window-size=1100,800", "about:blank",
        stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.DEVNULL)
    report = {}
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        for _ in range(600):
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            await asyncio.sleep(0.05)
        port = int(open(port_file).read().split()[0])
        async with aiohttp.ClientSession() as http:
            async with http.get(f"http://127.0.0.1:{port}/json/list") as res:
                targets = await res.json()
            page = next(t for t in targets if t.get("type") == "page")
            async with http.ws_connect(page["webSocketDebuggerUrl"], max_msg_size=0) as ws:
                cdp = Cdp(ws)
                await cdp.call("Page.enable")
                await cdp.call("Page.addScriptToEvaluateOnNewDocument", source=FAKE_BRIDGE)

                # A fresh sign-in: the boot page forwards to the hand-off page with the nonce.
                nonce = "ab" * 24
                await cdp.call("Page.navigate", url=boot + "#" + nonce)
                await cdp.wait_for("location.pathname === '/desktop-login.html' && document.readyState === 'complete'")
                report["nonce_href"] = await cdp.value("location.href")
                report["nonce_status"] = await cdp.value("document.getElementById('status').textContent")
                report["locale"] = await cdp.value("localStorage.getItem('kestrune:ui-locale')")
                report["cookie_visible"] = await cdp.value("document.cookie")

                # Resume without a stored token and without the desktop bridge: the web sign-in route.
                await cdp.call("Page.navigate", url=boot + "#resume")
                await cdp.wait_for("location.pathname === '/login' && !!document.querySelector('form')")
                report["no_token_href"] = await cdp.value("location.href")

                # Resume with a valid token, under the (stand-in) desktop bridge.
                await cdp.value(f"localStorage.setItem('auth_token', {json.dumps(token)});"
                                "localStorage.setItem('test:bridge', '1');"
                                "localStorage.setItem('test:events', '[]'); true")
                await cdp.call("Page.navigate", url=boot + "#resume")
                await cdp.wait_for("location.pathname === '/chat' && document.querySelector('header .muted') &&"
                                   " document.querySelector('header .muted').textContent.length > 0")
                report["valid_href"] = await cdp.value("location.href")
                report["valid_greeting"] = await cdp.value("document.querySelector('header .muted').textContent")
                report["valid_events"] = json.loads(await cdp.value("localStorage.getItem('test:events')"))
                report["valid_token"] = await cdp.value("localStorage.getItem('auth_token')")
                if screenshot:
                    shot = await cdp.call("Page.captureScreenshot", format="png")
                    with open(screenshot, "wb") as f:
                        f.write(base64.b64decode(shot["data"]))

                # A server failure shows the retry button, which then gets through.
                async with http.post(control + "/_control/next",
                                     json={"path": "/api/auth/me", "status": 503, "body": "{}"}) as res:
                    assert res.status == 200
                await cdp.value("localStorage.setItem('test:events', '[]'); true")
                await cdp.call("Page.navigate", url=boot + "#resume")
                await cdp.wait_for("location.pathname === '/desktop-login.html' &&"
                                   " !document.getElementById('retry').hidden")
                report["failure_error"] = await cdp.value("document.getElementById('error').textContent")
                await cdp.value("document.getElementById('retry').click(); true")
                await cdp.wait_for("location.pathname === '/chat'")
                report["retry_href"] = await cdp.value("location.href")

                # A refused token is forgotten and the desktop is asked for its sign-in page.
                await cdp.value("localStorage.setItem('auth_token', 'not-a-valid-token');"
                                "sessionStorage.setItem('auth_token', 'not-a-valid-token');"
                                "localStorage.setItem('test:events', '[]'); true")
                await cdp.call("Page.navigate", url=boot + "#resume")
                await cdp.wait_for("JSON.parse(localStorage.getItem('test:events') || '[]')"
                                   ".indexOf('desktop:show-login') >= 0")
                report["refused_events"] = json.loads(await cdp.value("localStorage.getItem('test:events')"))
                report["refused_token"] = await cdp.value("localStorage.getItem('auth_token')")
                report["refused_session_token"] = await cdp.value("sessionStorage.getItem('auth_token')")
                report["refused_href"] = await cdp.value("location.href")

                # The workspace page drives the desktop's bridges.
                origin = boot.split("/__kestrune_boot/")[0]
                await cdp.value(f"localStorage.setItem('auth_token', {json.dumps(token)});"
                                "localStorage.setItem('test:bridge', '0');"
                                "localStorage.setItem('test:bridges', '1'); true")
                await cdp.call("Page.navigate", url=origin + "/chat")
                await cdp.wait_for("!!document.querySelector('#device-pair')")
                await cdp.value("document.querySelector('#device-code').value = 'kestrune-pair.test'; true")
                await cdp.value("document.querySelector('#device-pair').click(); true")
                await cdp.wait_for("document.querySelector('#device-state').getAttribute('data-state') === 'online'")
                await cdp.wait_for("!document.querySelector('#device-choose').disabled")
                await cdp.value("document.querySelector('#device-choose').click(); true")
                await cdp.wait_for("document.querySelector('#device-folder').textContent.indexOf('kestrune Workspace') >= 0")
                await cdp.wait_for("!document.querySelector('#device-clear').disabled")
                await cdp.value("document.querySelector('#device-clear').click(); true")
                await cdp.wait_for("document.querySelector('#device-answer').classList.contains('bad')")
                report["bridge_error"] = await cdp.value("document.querySelector('#device-answer').textContent")
                report["bridge_state"] = await cdp.value(
                    "document.querySelector('#device-state').getAttribute('data-state') + ' '"
                    " + document.querySelector('#device-folder').textContent")
                await cdp.value("document.querySelector('#task-prompt').value = 'make a report'; true")
                await cdp.value("document.querySelector('#task-start').click(); true")
                await cdp.wait_for("!!document.querySelector('.tk-file')")
                await cdp.value("document.querySelector('.tk-preview-button').click(); true")
                await cdp.wait_for("!!document.querySelector('.tk-preview img')")
                await cdp.value("document.querySelector('.tk-upload').click(); true")
                await cdp.wait_for("document.querySelector('.tk-file-note').textContent === 'Uploaded'")
                report["bridge_artifact"] = await cdp.value("document.querySelector('.tk-file-name span').textContent")
                report["bridge_events"] = await cdp.value("document.querySelector('#task-list').textContent")
                report["bridge_calls"] = await cdp.value("window.__testCalls")
                if screenshot:
                    shot = await cdp.call("Page.captureScreenshot", format="png")
                    with open(screenshot.replace(".png", "-bridges.png"), "wb") as f:
                        f.write(base64.b64decode(shot["data"]))
    except Exception as e:  # reported, so the test shows what went wrong
        report["failure"] = f"{type(e).__name__}: {e}"
    finally:
        proc.kill()
        await proc.wait()
        shutil.rmtree(profile, ignore_errors=True)
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    asyncio.run(main())
