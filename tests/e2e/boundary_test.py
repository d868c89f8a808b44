#!/usr/bin/python3
"""The workspace origin holds only the workspace, end to end with the real
desktop and devserver: what the company server answers under /api/ never runs
as a document of the local origin (in the main window or in a frame), no page
reaches another loopback port, opens by event are bounded, and a service call
that cannot be read is rejected instead of left waiting.

usage: boundary_test.py <kestrune executable> [offscreen|xvfb]
"""

import asyncio
import json
import os
import socket
import stat
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Desktop, call_login, run  # noqa: E402
from devserver import DevServer  # noqa: E402

LOGIN_PAGE = "kestrune://app/login.html"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def recording_opener(folder):
    """An xdg-open that records the addresses it is asked to open."""
    log = os.path.join(folder, "opened.log")
    script = os.path.join(folder, "xdg-open")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{log}'\n")
    os.chmod(script, stat.S_IRWXU)
    return log


def read_lines(path):
    try:
        with open(path) as f:
            return [line.rstrip("\n") for line in f]
    except OSError:
        return []


class Listener:
    """A loopback port (IPv4 and, where it can, IPv6) that records every
    connection made to it and what arrives first."""

    def __init__(self):
        self.seen = []
        self.servers = []
        self.port = None

    async def start(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.servers.append(await asyncio.start_server(self._client, "127.0.0.1", self.port))
        try:
            self.servers.append(await asyncio.start_server(self._client, "::1", self.port))
        except OSError:
            pass  # no IPv6 loopback here

    async def _client(self, reader, writer):
        try:
            first = await asyncio.wait_for(reader.read(512), 2)
        except (asyncio.TimeoutError, ConnectionError):
            first = b""
        self.seen.append(first.split(b"\r\n", 1)[0].decode("latin-1"))
        writer.close()

    def close(self):
        for server in self.servers:
            server.close()


# The document the company server answers under /api/. Where it may run
# script, it tries what a stored attack would: it forges the origin that page
# checks read, catches every reply the desktop might inject, reads storage,
# looks for the bridges and asks the runtime bridge for its status, and leaves
# what it found in its title (and, in a frame, tells its parent).
PROBE = """<!doctype html><html><head><title>probe</title></head><body>
<script>
var trueOrigin = String(self.origin);
try { Object.defineProperty(window, 'origin', {value: location.origin}); } catch (e) {}
window.__replies = [];
window.__kestruneRuntimeReply = function (n, r) { window.__replies.push('runtime'); };
window.__kestruneWorkspaceReply = function (n, r) { window.__replies.push('workspace'); };
window.__kestruneRuntimeEvent = function (n, r) { window.__replies.push('event'); };
function look() {
  var found = {ran: true, origin: trueOrigin, replies: window.__replies.length};
  try { found.session = sessionStorage.getItem('auth_token'); } catch (e) { found.session = 'denied'; }
  try { found.local = localStorage.getItem('auth_token'); } catch (e) { found.local = 'denied'; }
  try { found.cookie = document.cookie; } catch (e) { found.cookie = 'denied'; }
  found.workspace = typeof window.kestruneDesktopWorkspace;
  found.runtime = typeof window.__kestruneRuntime;
  if (window.__kestruneRuntime && !window.__asked) {
    window.__asked = true;
    window.__kestruneRuntime.status({}).then(function () { window.__replies.push('status'); },
                                             function () { window.__replies.push('status-error'); });
  }
  document.title = JSON.stringify(found);
  try { parent.postMessage(found, '*'); } catch (e) {}
}
look();
setInterval(look, 250);
</script></body></html>"""


def no_reach(found, where):
    check(found.get("session") in (None, "denied") and found.get("local") in (None, "denied"),
          f"{where}: the token is out of reach: {found}")
    check(found.get("workspace") == "undefined" and found.get("runtime") == "undefined",
          f"{where}: no bridge: {found}")
    check(found.get("replies") == 0, f"{where}: no reply reached it: {found}")
    check(found.get("origin") == "null", f"{where}: an opaque origin: {found}")


async def main():
    executable = sys.argv[1]
    platform = sys.argv[2] if len(sys.argv) > 2 else "offscreen"
    tools = tempfile.mkdtemp(prefix="kestrune-e2e-bin-")
    opened_log = recording_opener(tools)
    env = {"PATH": tools + os.pathsep + os.environ.get("PATH", "")}
    listener = Listener()
    await listener.start()
    with DevServer() as server:
        # The company server is known from the start, as a managed install has it.
        desktop = Desktop(executable, platform=platform, env=dict(env, KESTRUNE_COMPANY_URL=server.root))
        try:
            await desktop.start()
            login = await desktop.page(lambda u: u.startswith(LOGIN_PAGE))
            await login.wait_for("document.readyState === 'complete' && !!window.kestrune")

            # A call whose arguments cannot be read is rejected with a reason.
            rejected = await login.evaluate(
                "window.kestrune.call('main.App.GetSettings',"
                " JSON.parse('['.repeat(100) + ']'.repeat(100)))"
                ".then(r => 'resolved', e => 'rejected: ' + e)", timeout=10)
            check(rejected.startswith("rejected: service operation call cannot be read"),
                  f"unreadable call: {rejected!r}")
            check(await login.evaluate("window.kestrune.call('main.App.GetSettings')"
                                       ".then(r => typeof r, e => 'rejected')") == "object",
                  "a readable call still works")

            # Before sign-in the company root on loopback is reachable; other
            # loopback ports are not.
            reach = await login.evaluate(
                "Promise.all([%s, %s].map(u => fetch(u, {mode: 'no-cors'}).then(() => 'ok', () => 'blocked')))"
                % (json.dumps(server.root + "/api/setup/status"),
                   json.dumps(f"http://127.0.0.1:{listener.port}/from-login")))
            check(reach == ["ok", "blocked"], f"loopback from the sign-in page: {reach}")

            args = {"address": server.root, "username": "demo", "password": "demo-password",
                    "captcha_token": "", "remember": False}
            check(await call_login(login, args) == "ok", "sign-in failed")
            main_page = login
            await main_page.wait_for("location.pathname === '/chat' && location.protocol === 'http:'", 30)
            await main_page.wait_for("typeof window.kestruneDesktopWorkspace === 'object'"
                                     " && !!window.__kestruneRuntime", 15)
            origin = await main_page.evaluate("location.origin")
            check(await main_page.evaluate("self.origin") == origin, "the workspace has its origin")

            # No request of any kind reaches another loopback port, or the
            # company server past the local UI server.
            port = listener.port
            probes = await main_page.evaluate("""(async () => {
              const base = 'http://127.0.0.1:%d';
              const img = new Image(); img.src = base + '/img'; document.body.appendChild(img);
              const frame = document.createElement('iframe'); frame.src = base + '/frame';
              document.body.appendChild(frame);
              const css = document.createElement('link'); css.rel = 'stylesheet'; css.href = base + '/css';
              document.head.appendChild(css);
              const pre = document.createElement('link'); pre.rel = 'prefetch'; pre.href = base + '/prefetch';
              document.head.appendChild(pre);
              const ws = await new Promise(done => {
                try {
                  const s = new WebSocket('ws://127.0.0.1:%d/ws');
                  s.onopen = () => done('open'); s.onerror = () => done('error');
                } catch (e) { done('refused'); }
              });
              const form = document.createElement('form'); form.method = 'POST';
              form.action = base + '/form'; form.target = 'sink';
              const sink = document.createElement('iframe'); sink.name = 'sink';
              document.body.appendChild(sink); document.body.appendChild(form); form.submit();
              const get = u => fetch(u, {mode: 'no-cors'}).then(() => 'ok', () => 'blocked');
              return {ws: ws, fetches: await Promise.all([
                get(base + '/fetch'), get('http://localhost:%d/fetch'), get('http://[::1]:%d/fetch'),
                get('http://0x7f.1:%d/fetch'), get(%s)])};
            })()""" % (port, port, port, port, port, json.dumps(server.root + "/api/setup/status")),
                timeout=30)
            check(probes["ws"] != "open", f"a WebSocket to another port: {probes}")
            check(probes["fetches"] == ["blocked"] * 5, f"fetches to other loopback origins: {probes}")
            await asyncio.sleep(3)
            check(listener.seen == [], f"the other port got requests: {listener.seen}")
            own = await main_page.evaluate(
                "fetch('/api/auth/me', {headers: {Authorization: 'Bearer ' +"
                " sessionStorage.getItem('auth_token')}}).then(r => r.status)")
            check(own == 200, f"the workspace's own API calls: {own}")

            # Opens by event: a burst, then one a second; the rest dropped.
            await main_page.evaluate(
                "for (let i = 0; i < 200; i++) window.kestrune.emit('desktop:open-url:' +"
                " encodeURIComponent('https://example.com/burst/' + i)); true")
            await asyncio.sleep(3)
            opened = [line for line in read_lines(opened_log) if "/burst/" in line]
            check(5 <= len(opened) <= 9, f"opens of a burst of 200 events: {len(opened)}")
            # Events are handled concurrently: which of them get through is open.
            check(len(set(opened)) == len(opened), f"each open is one of the events: {opened}")
            check(desktop.stderr().count("asks to open addresses too often") == 1,
                  "one log line for the dropped opens")

            # New windows asked for in a loop past the page's link catcher
            # (through a frame's own window.open) are bounded too: a burst of
            # 10, then one a second.
            await main_page.evaluate(
                "(() => { const f = document.createElement('iframe'); document.body.appendChild(f);"
                " for (let i = 0; i < 50; i++) f.contentWindow.open('https://example.com/popup/' + i, '_blank');"
                " return true; })()")
            await asyncio.sleep(3)
            popups = [line for line in read_lines(opened_log) if "/popup/" in line]
            check(1 <= len(popups) <= 14, f"opens of 50 new windows: {len(popups)}")

            # An HTML answer under /api/ in a frame of the workspace.
            since = len(server.control("GET", "/_control/events?timeout=0")["events"])
            server.control("POST", "/_control/next", {
                "path": "/api/probe/frame", "status": 200, "content_type": "text/html",
                "headers": {"Content-Security-Policy": "sandbox allow-scripts"}, "body": PROBE})
            await main_page.evaluate("""(() => {
              window.__frameFound = [];
              addEventListener('message', e => { if (e.data && e.data.ran) window.__frameFound.push(e.data); });
              const f = document.createElement('iframe'); f.src = '/api/probe/frame';
              document.body.appendChild(f); return true; })()""")
            served = server.events(f"since={since}&kind=override", count=1, timeout=10)
            check(served and served[0]["path"] == "/api/probe/frame", f"the frame was asked for: {served}")
            await asyncio.sleep(2)
            for found in await main_page.evaluate("window.__frameFound"):
                no_reach(found, "frame")

            # In the main window: a plain HTML answer runs no script at all ...
            server.control("POST", "/_control/next", {
                "path": "/api/probe/plain", "status": 200, "content_type": "text/html", "body": PROBE})
            await main_page.send("Page.navigate", {"url": origin + "/api/probe/plain"})
            await main_page.wait_for("location.pathname === '/api/probe/plain'"
                                     " && document.readyState === 'complete'", 15)
            await asyncio.sleep(11)  # past the desktop's ten seconds of injection
            seen = await main_page.evaluate(
                "({title: document.title, origin: String(self.origin),"
                "  workspace: typeof window.kestruneDesktopWorkspace, runtime: typeof window.__kestruneRuntime,"
                "  storage: (() => { try { return sessionStorage.getItem('auth_token'); } catch (e) { return 'denied'; } })()})")
            check(seen["title"] == "probe", f"the answer's script did not run: {seen}")
            check(seen["origin"] == "null" and seen["storage"] == "denied", f"opaque origin: {seen}")
            check(seen["workspace"] == "undefined" and seen["runtime"] == "undefined", f"no bridge: {seen}")

            # ... and neither does one whose company server allows scripts:
            # the two policies only add up.
            server.control("POST", "/_control/next", {
                "path": "/api/probe/scripted", "status": 200, "content_type": "text/html",
                "headers": {"Content-Security-Policy": "sandbox allow-scripts"}, "body": PROBE})
            await main_page.send("Page.navigate", {"url": origin + "/api/probe/scripted"})
            await main_page.wait_for("location.pathname === '/api/probe/scripted'"
                                     " && document.readyState === 'complete'", 15)
            seen = await main_page.evaluate("({title: document.title, origin: String(self.origin)})")
            check(seen == {"title": "probe", "origin": "null"}, f"company policy allowing scripts: {seen}")

            # A document at a workspace address whose origin is opaque but which
            # runs script (sandboxed with scripts allowed, here by the test's
            # own interception) and forges the origin pages read: the desktop
            # checks its true origin, so it gets no bridge, no injected script
            # and no reply.
            body = __import__("base64").b64encode(PROBE.encode()).decode()

            async def fulfil(params):
                await main_page.send("Fetch.fulfillRequest", {
                    "requestId": params["requestId"], "responseCode": 200,
                    "responseHeaders": [{"name": "Content-Type", "value": "text/html"},
                                        {"name": "Content-Security-Policy", "value": "sandbox allow-scripts"}],
                    "body": body})
            main_page.on("Fetch.requestPaused", fulfil)
            await main_page.send("Fetch.enable", {"patterns": [{"urlPattern": "*/probe/opaque*"}]})
            await main_page.send("Page.navigate", {"url": origin + "/probe/opaque"})
            await main_page.wait_for("location.pathname === '/probe/opaque'"
                                     " && document.title.startsWith('{')", 15)
            await main_page.send("Fetch.disable")
            await asyncio.sleep(11)  # past the desktop's ten seconds of injection
            found = json.loads(await main_page.evaluate("document.title"))
            no_reach(found, "main window")
            check(await main_page.evaluate("String(window.origin)") == origin,
                  "the page did forge the origin it reports")

            # Back in the workspace everything works as before.
            await main_page.send("Page.navigate", {"url": origin + "/chat"})
            await main_page.wait_for("location.pathname === '/chat'"
                                     " && typeof window.kestruneDesktopWorkspace === 'object'", 20)
            status = await main_page.evaluate(
                "window.kestruneDesktopWorkspace.status().then(s => typeof s, e => 'error: ' + e)")
            check(status == "object", f"workspace status after the probes: {status}")
        except Exception:
            sys.stderr.write(desktop.stderr()[-4000:] + "\n")
            raise
        finally:
            await desktop.stop()
            desktop.cleanup()
            listener.close()
    print("web boundary end-to-end: ok")


if __name__ == "__main__":
    run(main)
