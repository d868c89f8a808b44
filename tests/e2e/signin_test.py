#!/usr/bin/python3
"""Sign-in end to end with the real desktop and devserver: the session
hand-off to the workspace origin, the injected page scripts, signing out,
and a remembered session resumed at the next start.

usage: signin_test.py <kestrune executable> [offscreen|xvfb]
"""

import asyncio
import json
import os
import signal
import stat
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Desktop, call_login, run  # noqa: E402
from devserver import DevServer  # noqa: E402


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


async def wait_until(predicate, timeout=15):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not predicate():
        if loop.time() > deadline:
            raise TimeoutError("condition not met")
        await asyncio.sleep(0.1)


LOGIN_PAGE = "kestrune://app/login.html"


async def sign_in(login, root, remember):
    args = {"address": root, "username": "demo", "password": "demo-password",
            "captcha_token": "", "remember": remember}
    return await call_login(login, args)


async def main():
    executable = sys.argv[1]
    platform = sys.argv[2] if len(sys.argv) > 2 else "offscreen"
    tools = tempfile.mkdtemp(prefix="kestrune-e2e-bin-")
    opened_log = recording_opener(tools)
    env = {"PATH": tools + os.pathsep + os.environ.get("PATH", "")}
    with DevServer() as server:
        desktop = Desktop(executable, platform=platform, env=env, show_preferences=True)
        try:
            await desktop.start()
            main_page = await desktop.page(lambda u: u.startswith(LOGIN_PAGE))
            await main_page.wait_for("document.readyState === 'complete' && !!window.kestrune")

            # A refused password comes back as the server's text; the page stays.
            wrong = await main_page.evaluate(
                "window.kestrune.call('main.App.LoginCompany', {address: %s, username: 'demo',"
                " password: 'nope', captcha_token: '', remember: false}).then(() => 'ok', e => String(e))"
                % json.dumps(server.root))
            check("账号或密码错误" in wrong, f"refused password: {wrong!r}")

            # Sign in without remember-me: the token lands in session storage of
            # the workspace origin and the page reaches /chat.
            check(await sign_in(main_page, server.root, False) == "ok", "sign-in failed")
            await main_page.wait_for("location.pathname === '/chat' && location.protocol === 'http:'", 30)
            origin = await main_page.evaluate("location.origin")
            check(origin.startswith("http://127.0.0.1:"), f"workspace origin: {origin}")
            stored = await main_page.evaluate(
                "({s: sessionStorage.getItem('auth_token'), l: localStorage.getItem('auth_token')})")
            check(stored["s"] and not stored["l"], f"token storage without remember-me: {stored}")

            # The connection panel is installed on the workspace origin.
            await main_page.wait_for(
                "typeof window.kestruneDesktopWorkspace === 'object' && window.__kestruneRuntime"
                " && window.__kestruneRuntime.version === 1", 15)
            frozen = await main_page.evaluate(
                "Object.isFrozen(window.kestruneDesktopWorkspace) && Object.isFrozen(window.__kestruneRuntime)")
            check(frozen, "the bridge objects are frozen")

            # The link catcher sends one event per click, and the desktop opens it outside.
            await main_page.evaluate(
                "(() => { const a = document.createElement('a'); a.id = 'ext'; a.href = 'https://example.com/docs?q=a+b';"
                " a.target = '_blank'; a.textContent = 'docs'; document.body.appendChild(a);"
                " a.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true, button: 0}));"
                " a.click(); return true; })()")
            await wait_until(lambda: read_lines(opened_log))
            await asyncio.sleep(1)
            opened = read_lines(opened_log)
            check(opened == ["https://example.com/docs?q=a+b"], f"one open per click: {opened}")
            check(await main_page.evaluate("location.pathname") == "/chat", "the window stays")

            # The connection script does nothing for another origin.
            script = open(os.path.join(os.path.dirname(__file__), "..", "..", "assets",
                                       "connection-panel.js")).read()
            result = await main_page.evaluate(
                "(() => { const before = window.kestruneDesktopWorkspace; delete window.__kestruneTest;"
                f" ({script})({{address: 'http://127.0.0.1:1', nonce: 'x'}});"
                " return window.kestruneDesktopWorkspace === before; })()")
            check(result, "another origin's configuration changes nothing")

            # A runtime request that gets no reply times out with its text
            # (a page clock a thousand times faster; a nonce the desktop ignores).
            # (The page's own bridge is replaced by this one; the page signs out next.)
            text = await main_page.evaluate(
                "(() => { delete window.kestruneDesktopWorkspace;"
                " window.__kestruneBridgeClock = {setTimeout: (f, ms) => setTimeout(f, ms / 1000),"
                "                                 clearTimeout: id => clearTimeout(id)};"
                f" ({script})({{address: location.origin, nonce: 'z'}});"
                " return window.__kestruneRuntime.start({}).then(() => 'resolved', e => e.message); })()",
                timeout=30)
            check(text == "本地运行时响应超时；请核对任务状态后重试", f"time-out text: {text!r}")

            # Signing out in the workspace returns to the sign-in page with the server fields open.
            await main_page.evaluate("history.pushState(null, '', '/login'); document.body.appendChild(document.createElement('div')); true")
            await main_page.wait_for(f"location.href === '{LOGIN_PAGE}?server=1'", 20)

            # Sign in with remember-me: the token goes to local storage; the
            # next start resumes into the workspace.
            await main_page.wait_for("!!window.kestrune && document.readyState === 'complete'")
            check(await sign_in(main_page, server.root, True) == "ok", "second sign-in failed")
            await main_page.wait_for("location.pathname === '/chat' && location.protocol === 'http:'", 30)
            stored = await main_page.evaluate(
                "({s: sessionStorage.getItem('auth_token'), l: localStorage.getItem('auth_token')})")
            check(stored["l"] and not stored["s"], f"token storage with remember-me: {stored}")

            # Quit as a person does, so that the web engine writes its storage.
            prefs = await desktop.preferences()
            await prefs.evaluate("setTimeout(() => window.kestrune.call('main.App.Quit'), 0), true")
            check(await desktop.wait_exit(30) == 0, "quit")
        except Exception:
            sys.stderr.write(desktop.stderr()[-4000:] + "\n")
            raise
        finally:
            await desktop.stop()

        resumed = Desktop(executable, platform=platform, env=env, keep_home=desktop.root)
        try:
            await resumed.start()
            page = await resumed.page(lambda u: u.startswith(LOGIN_PAGE) or "/__kestrune_boot/" in u
                                      or u.endswith("/chat"))
            await page.wait_for("location.pathname === '/chat' && location.protocol === 'http:'", 30)
            await asyncio.sleep(9)  # past the resume check: the acknowledged resume stays
            check(await page.evaluate("location.pathname") == "/chat", "the resume was acknowledged")

            # The session ending (SIGTERM) quits in order, like the quit button.
            os.kill(resumed.process.pid, signal.SIGTERM)
            check(await resumed.wait_exit(30) == 0, "exit status after SIGTERM")
            check("desktop service shut down" in resumed.stderr(), "orderly shut-down after SIGTERM")
        except Exception:
            sys.stderr.write(resumed.stderr()[-4000:] + "\n")
            raise
        finally:
            await resumed.stop()
            resumed.cleanup()
    print("sign-in end-to-end: ok")


if __name__ == "__main__":
    run(main)
