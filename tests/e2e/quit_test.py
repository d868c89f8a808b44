#!/usr/bin/python3
"""Quitting the real desktop while work is in flight: SIGTERM and the Quit
button during a device-panel pairing that the server holds, with hundreds of
the panel's status calls waiting for answers, and SIGTERM during the first
preparation of the runtime package. Every round must end with exit status 0
and the shut-down line, within the framework's bounds.

usage: quit_test.py <kestrune executable> [runtime package zip] [rounds]
"""

import asyncio
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Desktop, call_login, run  # noqa: E402
from devserver import DevServer  # noqa: E402

LOGIN_PAGE = "kestrune://app/login.html"
CALLS_IN_FLIGHT = 300


def check(condition, message):
    if not condition:
        raise AssertionError(message)


async def sign_in(desktop, server):
    login = await desktop.page(lambda u: u.startswith(LOGIN_PAGE))
    await login.wait_for("document.readyState === 'complete' && !!window.kestrune")
    args = {"address": server.root, "username": "demo", "password": "demo-password",
            "captcha_token": "", "remember": False}
    result = await call_login(login, args)
    check(result == "ok", f"sign-in: {result}")
    return await desktop.page(lambda u: u.startswith("http://127.0.0.1:") and "/chat" in u, timeout=30)


async def ended_cleanly(desktop, what, started):
    status = await desktop.wait_exit(75)
    log = desktop.stderr()
    check(status == 0, f"{what}: exit status {status}\n{log[-3000:]}")
    check("desktop service shut down" in log, f"{what}: no shut-down line\n{log[-3000:]}")
    return time.monotonic() - started


async def quit_during_pairing(executable, server, how):
    async with Desktop(executable, show_preferences=(how == "button")) as desktop:
        main = await sign_in(desktop, server)
        panel = await desktop.device_panel(main)
        await panel.wait_for("document.readyState === 'complete' && !!window.kestrune")
        prefs = await desktop.preferences() if how == "button" else None
        since = server.control("GET", "/_control/events?kind=none&timeout=0")["next"]
        server.control("POST", "/_control/ready", {"delay": 8})
        code = server.pairing_code()
        # Each status call that returns is asked again at once: as many stay
        # in flight until the page goes.
        await panel.evaluate(
            f"(window.kestrune.call('main.App.PairCompany', {code!r}).catch(() => {{}}),"
            f" (() => {{ for (let i = 0; i < {CALLS_IN_FLIGHT}; i++) (function again() {{"
            "   window.kestrune.call('main.App.CompanyStatus').then(again, again); })(); })(), true)")
        # The server holds the handshake; the panel's calls are in flight.
        server.events(f"kind=hello&since={since}", 1)
        started = time.monotonic()
        if how == "sigterm":
            os.kill(desktop.process.pid, signal.SIGTERM)
        else:
            await prefs.evaluate("document.getElementById('quit').click(), true")
        return await ended_cleanly(desktop, f"quit ({how}) during pairing", started)


async def quit_during_preparation(executable, package):
    env = {"KESTRUNE_DESKTOP_PORTABLE_ZIP": package}
    async with Desktop(executable, env=env) as desktop:
        await desktop.page(lambda u: u.startswith(LOGIN_PAGE))
        tools = os.path.join(desktop.data_dir, "company-runtime", "tools")
        # The first start unpacks the package: quit once that has begun.
        deadline = time.monotonic() + 30
        while not (os.path.isdir(tools) and os.listdir(tools)):
            check(time.monotonic() < deadline, "the runtime preparation never began")
            await asyncio.sleep(0.02)
        started = time.monotonic()
        os.kill(desktop.process.pid, signal.SIGTERM)
        return await ended_cleanly(desktop, "SIGTERM during the runtime preparation", started)


async def main():
    executable = sys.argv[1]
    package = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else None
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    with DevServer() as server:
        for i in range(rounds):
            for how in ("sigterm", "button"):
                took = await quit_during_pairing(executable, server, how)
                print(f"round {i + 1}: quit ({how}) during pairing: exit 0 in {took:.1f}s")
            if package:
                took = await quit_during_preparation(executable, package)
                print(f"round {i + 1}: SIGTERM during runtime preparation: exit 0 in {took:.1f}s")
    print("quit end-to-end: ok")


if __name__ == "__main__":
    run(main)
