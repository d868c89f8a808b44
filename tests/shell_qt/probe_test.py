#!/usr/bin/python3
"""The Qt desktop framework end to end, through the probe desktop.

usage: probe_test.py <probe executable> [offscreen|xvfb]
"""

import asyncio
import json
import os
import sys

from aiohttp import web

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from cdp import CdpError, Desktop, free_port, run  # noqa: E402

FOREIGN_PAGE = "<!doctype html><meta charset=utf-8><title>foreign</title><body>foreign</body>"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


async def expect_rejection(page, expression, text):
    try:
        value = await page.evaluate(expression)
    except CdpError as e:
        check(text in str(e), f"{expression}: rejected with {e}, wanted {text!r}")
        return
    raise AssertionError(f"{expression}: resolved with {value!r}, wanted a rejection")


async def ready(desktop, match):
    page = await desktop.page(match)
    # The target's URL changes before its new document exists: wait until the
    # document itself is the one asked for.
    await page.wait_for("document.readyState === 'complete' && typeof window.kestrune === 'object'"
                        f" && document.title !== '' && location.href === {json.dumps(page.url)}")
    return page


async def events(page):
    return await page.evaluate("window.kestrune.call('main.App.Events')")


async def main():
    executable = sys.argv[1]
    platform = sys.argv[2] if len(sys.argv) > 2 else "offscreen"

    foreign = web.Application()
    foreign.router.add_get("/", lambda request: web.Response(text=FOREIGN_PAGE, content_type="text/html"))
    runner = web.AppRunner(foreign)
    await runner.setup()
    foreign_port = free_port()
    await web.TCPSite(runner, "127.0.0.1", foreign_port).start()
    foreign_url = f"http://127.0.0.1:{foreign_port}/"

    desktop = Desktop(executable, platform=platform)
    try:
        await desktop.start()
        main_page = await ready(desktop, lambda u: u.endswith("/probe.html"))
        second = await ready(desktop, lambda u: u.endswith("?w=2"))
        third = await ready(desktop, lambda u: u.endswith("?w=3"))

        # Pages of the desktop's origin are served from the table, "/" as index.html.
        check(main_page.url == "kestrune://app/probe.html", main_page.url)
        check(await main_page.evaluate("document.getElementById('h').textContent") == "探针 probe",
              "page text survives as UTF-8")
        image = ("(path) => new Promise(done => { const i = new Image();"
                 " i.onload = () => done('loaded'); i.onerror = () => done('failed'); i.src = path; })")
        check(await main_page.evaluate(f"({image})('/dot.png?v=1')") == "loaded", "assets load, query ignored")
        check(await main_page.evaluate(f"({image})('/missing.png')") == "failed", "a missing asset is not found")
        check(await main_page.evaluate(f"({image})('/../dot.png')") == "loaded", "dot segments are resolved by the URL")

        # Service operations: results, errors, the calling window, flags.
        echoed = await main_page.evaluate("window.kestrune.call('main.App.Echo', '中文', 2, {a: [true, null]}, undefined)")
        check(echoed == ["中文", 2, {"a": [True, None]}, None], f"echo: {echoed!r}")
        await expect_rejection(main_page, "window.kestrune.call('main.App.Fail')", "probe failure: 失败")
        await expect_rejection(main_page, "window.kestrune.call('Echo')", "unknown service operation: Echo")
        check(await main_page.evaluate("window.kestrune.call('main.App.Caller')") == "main", "caller main")
        check(await second.evaluate("window.kestrune.call('main.App.Caller')") == "second", "caller second")
        check(await third.evaluate("window.kestrune.call('main.App.Caller')") == "window-1",
              "an unnamed window gets a default name")
        flags = await main_page.evaluate("window.kestrune.flags")
        check(flags == {"probeFlag": True, "text": "</script>"}, f"flags: {flags!r}")
        check(await main_page.evaluate("(window.kestrune.flags.added = 1, window.kestrune.flags.added)") == 1,
              "pages may add flags")

        # Custom events from own pages carry data and the sender.
        await second.evaluate("window.kestrune.emit('probe:named', {n: 1})")
        await main_page.evaluate("window.kestrune.emit('probe:plain')")
        await main_page.evaluate("window.kestrune.emit('bad\\nname', 1)")
        await main_page.wait_for("window.kestrune.call('main.App.Events').then(e => e.length >= 2)")
        got = await events(main_page)
        check({"name": "probe:named", "data": '{"n":1}', "sender": "second"} in got, f"events: {got}")
        check({"name": "probe:plain", "data": "null", "sender": "main"} in got, f"events: {got}")
        check(all(e["name"] != "bad\nname" for e in got), "names with control characters are dropped")
        counters = await main_page.wait_for(
            "window.kestrune.call('main.App.Counters').then(c => c.named === 1 && c.started === 1 && c)")
        check(counters["named"] == 1, f"per-name handler: {counters}")

        # Events to pages; scripts run in the page's own world.
        await main_page.evaluate("window.__got = []; window.__off = window.kestrune.on('probe:to-pages', d => window.__got.push(d))")
        await second.evaluate("window.__got = []; window.kestrune.on('probe:to-pages', d => window.__got.push(d))")
        await main_page.evaluate("window.kestrune.call('main.App.Emit', 'probe:to-pages', {x: '数据'})")
        await main_page.wait_for("window.__got.length === 1")
        await second.wait_for("window.__got.length === 1")
        check(await second.evaluate("window.__got[0]") == {"x": "数据"}, "event data reaches pages")
        await main_page.evaluate("window.__off()")
        await main_page.evaluate("window.kestrune.call('main.App.Emit', 'probe:to-pages', 2)")
        await second.wait_for("window.__got.length === 2")
        check(await main_page.evaluate("window.__got.length") == 1, "unsubscribed listeners hear nothing")
        await main_page.evaluate("window.kestrune.call('main.App.ExecuteScript', 'window.__ran = (window.__ran || 0) + 1')")
        await main_page.wait_for("window.__ran === 1")

        # "/" is index.html.
        await main_page.evaluate("window.kestrune.call('main.App.Navigate', 'third', '/?from=test')")
        await third.wait_for("location.href === 'kestrune://app/?from=test' && document.title === 'index'")
        await third.wait_for("typeof window.kestrune === 'object'")

        # Window operations and queries from worker threads.
        state = await main_page.evaluate("window.kestrune.call('main.App.State', 'third')")
        check(state == {"visible": False, "minimised": False, "url": "kestrune://app/?from=test"}, f"{state}")
        await main_page.evaluate("window.kestrune.call('main.App.Show', 'third')")
        check((await main_page.evaluate("window.kestrune.call('main.App.State', 'third')"))["visible"] is True,
              "show then query sees the window shown")

        # Listeners: minimised; lost focus when another window takes it.
        await main_page.evaluate("window.kestrune.call('main.App.Focus', 'third')")
        await main_page.evaluate("window.kestrune.call('main.App.Focus', 'main')")
        await main_page.wait_for("window.kestrune.call('main.App.Counters').then(c => c['third-lost-focus'] >= 1)")
        await main_page.evaluate("window.kestrune.call('main.App.Minimise', 'third')")
        await main_page.wait_for("window.kestrune.call('main.App.Counters').then(c => c['third-minimised'] === 1)")
        check((await main_page.evaluate("window.kestrune.call('main.App.State', 'third')"))["minimised"] is True,
              "the window reports itself minimised")

        # Closing hook: cancelled, then let through; the hook may query the window.
        await main_page.evaluate("window.kestrune.call('main.App.CloseByUser', 'probe second')")
        await main_page.wait_for("window.kestrune.call('main.App.Counters').then(c => c['close-hook-visible'] === 1)")
        check((await main_page.evaluate("window.kestrune.call('main.App.State', 'second')"))["visible"] is True,
              "a cancelled close keeps the window")
        await main_page.evaluate("window.kestrune.call('main.App.CancelClose', false)")
        await main_page.evaluate("window.kestrune.call('main.App.CloseByUser', 'probe second')")
        await main_page.wait_for("window.kestrune.call('main.App.State', 'second').then(s => !s.visible)")

        # External addresses: only http, https and mailto.
        for url in ("file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/", "http://"):
            await expect_rejection(main_page, f"window.kestrune.call('main.App.OpenExternal', {json.dumps(url)})",
                                   "url is not allowed")

        # Another origin: no service operations, simple events only where accepted.
        foreign_main_url, foreign_second_url = foreign_url + "?w=main", foreign_url + "?w=second"
        await main_page.evaluate(
            f"window.kestrune.call('main.App.Navigate', 'second', {json.dumps(foreign_second_url)})")
        await main_page.evaluate(
            f"window.kestrune.call('main.App.Navigate', 'main', {json.dumps(foreign_main_url)})")
        foreign_main = await ready(desktop, lambda u: u == foreign_main_url)
        second_foreign = await ready(desktop, lambda u: u == foreign_second_url)
        await third.wait_for("window.kestrune.call('main.App.Counters').then(c => c['second-navigated'] >= 2)")
        await expect_rejection(foreign_main, "window.kestrune.call('main.App.Echo', 1)",
                               "service operations are not available to this page")
        await foreign_main.evaluate("window.kestrune.emit('simple:main', {secret: 1})")
        await foreign_main.evaluate("window.__got = []; window.kestrune.on('probe:to-pages', d => window.__got.push(d))")
        await second_foreign.wait_for("typeof window.kestrune === 'object'")
        await second_foreign.evaluate("window.kestrune.emit('simple:second')")
        await third.evaluate("window.__got = []; window.kestrune.on('probe:to-pages', d => window.__got.push(d))")
        await third.evaluate("window.kestrune.emit('own:after')")
        await third.wait_for("window.kestrune.call('main.App.Events').then(e => e.some(x => x.name === 'own:after'))")
        got = await events(third)
        check({"name": "simple:main", "data": "null", "sender": "main"} in got,
              f"the main window's simple event arrives without data: {got}")
        check(all(e["name"] != "simple:second" for e in got), "windows that do not accept simple events drop them")
        await third.evaluate("window.kestrune.call('main.App.Emit', 'probe:to-pages', 3)")
        await third.wait_for("window.__got.length === 1")
        check(await foreign_main.evaluate("window.__got.length") == 0, "pages of other origins get no events")

        # Quit from a page: the loop ends, ServiceShutdown runs, status 0.
        await third.evaluate("window.kestrune.call('main.App.Quit'), true")
        status = await desktop.wait_exit(30)
        log = desktop.stderr()
        check(status == 0, f"exit status {status}\n{log}")
        check("probe service started" in log, log)
        check("probe service shut down; main visible: yes" in log, log)
    except Exception:
        sys.stderr.write(desktop.stderr()[-4000:] + "\n")
        raise
    finally:
        await desktop.stop()
        desktop.cleanup()
        await runner.cleanup()
    print("probe end-to-end: ok")


if __name__ == "__main__":
    run(main)
