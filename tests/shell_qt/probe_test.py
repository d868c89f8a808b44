#!/usr/bin/python3
"""The Qt desktop framework end to end, through the probe desktop.

usage: probe_test.py <probe executable> [offscreen|xvfb]
"""

import asyncio
import json
import os
import socket
import sys
import tempfile
import time

from aiohttp import web

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from cdp import CdpError, Desktop, free_port, run  # noqa: E402

FOREIGN_PAGE = "<!doctype html><meta charset=utf-8><title>foreign</title><body>foreign</body>"
LINKS_PAGE = """<!doctype html><meta charset=utf-8><title>links</title><body>
<p><a id=link href="{b}/link">link</a></p>
<p><a id=redirect href="/redirect?to={b}/redirected">redirect</a></p>
<p><a id=blank target=_blank href="{b}/blank">blank</a></p>
<p><a id=middle href="{b}/middle">middle</a></p>
<form id=form method=post action="{b}/form"><input name=x value=1></form>
</body>"""
MIB = 1024 * 1024


class Servers:
    """The web pages of the test: an origin the probe's policy lets into its
    windows (reached as 127.0.0.1 and as localhost, two origins), and another
    loopback port that must never be loaded in a window."""

    def __init__(self):
        self.released = {}
        self.beacons = []
        self.other_port_requests = []

    def release(self, key):
        self.released.setdefault(key, asyncio.Event()).set()

    async def start(self):
        self.other_port = free_port()
        self.other = f"http://127.0.0.1:{self.other_port}"
        self.port = free_port()
        self.origin = f"http://127.0.0.1:{self.port}"
        self.localhost = f"http://localhost:{self.port}"

        async def slow(request):
            # Answers once the test releases its key: a page that is still loading.
            await self.released.setdefault(request.query["key"], asyncio.Event()).wait()
            raise web.HTTPFound(request.query["to"])

        async def beacon(request):
            self.beacons.append(request.query_string)
            return web.Response(text="")

        async def other(request):
            self.other_port_requests.append(request.path)
            return web.Response(text=FOREIGN_PAGE, content_type="text/html")

        allowed = web.Application()
        allowed.router.add_get("/", lambda r: web.Response(text=FOREIGN_PAGE, content_type="text/html"))
        allowed.router.add_get("/links", lambda r: web.Response(
            text=LINKS_PAGE.format(b=self.other), content_type="text/html"))
        allowed.router.add_get("/redirect", lambda r: web.HTTPFound(r.query["to"]))
        allowed.router.add_get("/slow", slow)
        allowed.router.add_post("/beacon", beacon)
        other_app = web.Application()
        other_app.router.add_route("*", "/{path:.*}", other)
        self.runners = []
        for app, port in ((allowed, self.port), (other_app, self.other_port)):
            runner = web.AppRunner(app)
            await runner.setup()
            await web.TCPSite(runner, "127.0.0.1", port).start()
            self.runners.append(runner)

    async def stop(self):
        for runner in self.runners:
            await runner.cleanup()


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


async def call(page, operation, *args):
    """A service operation of the probe, called from one of its own pages."""
    return await page.evaluate(f"window.kestrune.call({json.dumps('main.App.' + operation)}"
                               + "".join(", " + json.dumps(a) for a in args) + ")")


async def wait_until(condition, what, timeout=20):
    """Polls a plain function until it is truthy."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            raise TimeoutError(what)
        await asyncio.sleep(0.05)


async def wait_log(desktop, text, count=1, timeout=20):
    await wait_until(lambda: desktop.stderr().count(text) >= count,
                     f"the log never had {count} x {text!r}", timeout)


def port_open(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def listening_addresses(port):
    """Local addresses with a socket listening on the port."""
    found = []
    for table, family in (("/proc/net/tcp", socket.AF_INET), ("/proc/net/tcp6", socket.AF_INET6)):
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except FileNotFoundError:
            continue
        for line in lines:
            local, state = line.split()[1], line.split()[3]
            address, hex_port = local.split(":")
            if state == "0A" and int(hex_port, 16) == port:
                raw = bytes.fromhex(address)
                # The kernel writes each 32-bit word in host (little-endian) order.
                raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
                found.append(socket.inet_ntop(family, raw))
    return found


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


async def element_centre(page, selector):
    box = await page.evaluate(
        f"(() => {{ const r = document.querySelector({json.dumps(selector)}).getBoundingClientRect();"
        " return {x: r.x + r.width / 2, y: r.y + r.height / 2}; })()")
    return box["x"], box["y"]


async def mouse_click(page, selector, button):
    x, y = await element_centre(page, selector)
    buttons = {"left": 1, "middle": 4}[button]
    for kind in ("mousePressed", "mouseReleased"):
        await page.send("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": button,
                                                     "buttons": buttons, "clickCount": 1})


async def default_policy(desktop, main_page, third, servers):
    """Until a policy is installed only the desktop's own pages load."""
    await call(third, "Navigate", "main", servers.origin + "/?early")
    await wait_log(desktop, f"window main: navigation to {servers.origin} refused")
    await main_page.evaluate(f"void window.open({json.dumps(servers.origin + '/?early-popup')})")
    await wait_log(desktop, f"window main: new window for {servers.origin} refused")
    check(await call(third, "Opened") == [], "nothing was opened outside")
    await call(third, "InstallPolicy")
    await call(third, "Allow", servers.origin)
    await call(third, "Allow", servers.localhost)


async def simple_event_limits(desktop, foreign_main, third):
    """Pages of other origins send names of up to 2 MiB and nothing larger;
    the desktop's own pages keep their larger limit."""
    await foreign_main.evaluate(f"window.kestrune.emit('big:' + 'a'.repeat({2 * MIB - 4}))")
    await foreign_main.evaluate(f"window.kestrune.emit('over:' + 'a'.repeat({2 * MIB - 4}))")
    await foreign_main.evaluate(f"window.kestrune.emit('huge:' + 'a'.repeat({3 * MIB}))")
    # Few UTF-16 code units but more UTF-8 bytes than a message may have:
    # past the page's own check, refused where the bytes are counted.
    await foreign_main.evaluate(f"window.kestrune.emit('wide:' + '中'.repeat({710000}))")
    await foreign_main.evaluate("window.kestrune.emit('after:big')")
    await third.evaluate(f"window.kestrune.emit('own:big', 'x'.repeat({3 * MIB}))")
    got = await third.wait_for(
        "window.kestrune.call('main.App.Events').then(e => ['after:big', 'big:aaaa', 'own:big'].every("
        "n => e.some(x => x.name.startsWith(n))) && e)")
    names = [e["name"] for e in got]
    big = next(e for e in got if e["name"].startswith("big:"))
    check(big.get("nameSize") == 2 * MIB and big["sender"] == "main", f"a 2 MiB name arrives: {big}")
    for dropped in ("over:", "huge:", "wide:"):
        check(not any(n.startswith(dropped) for n in names), f"{dropped} is dropped")
    own = next(e for e in got if e["name"] == "own:big")
    check(own.get("dataSize") == 3 * MIB + 2, f"own pages send more: {own}")
    check("page message from window main: too large, dropped" in desktop.stderr(),
          "the oversized envelope is refused by its byte count")


async def origin_bound_scripts(desktop, main, third, servers):
    """A script bound to an origin runs only in a page of that origin."""
    await call(third, "ScriptFor", "main", ["kestrune://app"], "window.__bad = 1")
    await call(third, "ScriptFor", "main", [servers.other], "window.__bad = 2")
    await call(third, "ScriptFor", "main", [servers.origin.upper() + "/any/path"], "window.__good = 1")
    await main.wait_for("window.__good === 1")
    check(await main.evaluate("window.__bad === undefined"), "scripts of other origins did not run")

    # Scripts asked for together each run on their own: one that does not even
    # parse costs only itself.
    await call(third, "ScriptBatch", "main", [servers.origin],
               ["window.__batch = [1]", "window.__batch.push(", "window.__batch.push(3)"])
    await main.wait_for("window.__batch && window.__batch.length === 2 && window.__batch[1] === 3")

    # While the next page of another origin is still loading, the old page is
    # the one that would run the script: only scripts bound to its own origin
    # may run there.
    await call(third, "Navigate", "main", f"{servers.localhost}/slow?key=pending&to=/")
    await third.wait_for(
        "window.kestrune.call('main.App.State', 'main')"
        f".then(s => s.url.startsWith({json.dumps(servers.localhost)}))")
    await call(third, "ScriptFor", "main", [servers.localhost], "navigator.sendBeacon('/beacon?next')")
    await call(third, "ScriptFor", "main", [servers.origin, servers.localhost],
               "navigator.sendBeacon('/beacon?both')")
    await wait_until(lambda: servers.beacons, "the control beacon arrives")
    check(servers.beacons == ["both"], f"beacons: {servers.beacons}")
    servers.release("pending")
    await desktop.page(lambda u: u == servers.localhost + "/")

    # Scripts asked for before a window's first page has loaded are decided on
    # the page that loads, here after a redirect to another origin.
    await call(third, "OpenWindow", "late", f"{servers.origin}/slow?key=late&to={servers.localhost}/?late",
               {servers.origin: "window.__bad = 1", servers.localhost: "window.__good = 1"})
    servers.release("late")
    late = await desktop.page(lambda u: u == servers.localhost + "/?late")
    await late.wait_for("window.__good === 1")
    check(await late.evaluate("window.__bad === undefined"), "the held script of the first origin did not run")


async def navigation_policy(desktop, third, servers):
    """Whatever the page does, it stays where it is; the policy's outside
    addresses reach the opener, and the other loopback port is never loaded."""
    links_url = servers.origin + "/links"
    await call(third, "Navigate", "main", links_url)
    links = await desktop.page(lambda u: u == links_url)
    await links.wait_for("document.title === 'links'")
    await links.evaluate("window.__mark = 'still here'")
    other, localhost_other = servers.other, f"http://localhost:{servers.other_port}"
    cases = [
        # (what, action, address the opener gets, new window)
        ("link", "document.getElementById('link').click()", f"{other}/link", False),
        ("server redirect", "document.getElementById('redirect').click()", f"{other}/redirected", False),
        ("location", f"location.href = '{other}/location'", f"{other}/location", False),
        ("form post", "document.getElementById('form').submit()", f"{other}/form", False),
        ("window.open, another origin", f"void window.open('{localhost_other}/open')",
         f"{localhost_other}/open", True),
        ("window.open, another loopback port", f"void window.open('{other}/open')", f"{other}/open", True),
        ("target=_blank click", ("#blank", "left"), f"{other}/blank", True),
        ("middle click", ("#middle", "middle"), f"{other}/middle", True),
    ]
    for what, action, expected, new_window in cases:
        if isinstance(action, tuple):
            await mouse_click(links, *action)
        else:
            await links.evaluate(action)
        await third.wait_for(f"window.kestrune.call('main.App.Opened').then(o => o.includes({json.dumps(expected)}))")
        check(await links.evaluate("location.href") == links_url and
              await links.evaluate("window.__mark") == "still here", f"{what}: the window stayed")
        decisions = [d for d in await call(third, "Decisions") if d["url"] == expected]
        check(decisions and all(d["newWindow"] == new_window and d["window"] == "main" for d in decisions),
              f"{what}: asked as {'a new window' if new_window else 'a navigation'}: {decisions}")
    opened = await call(third, "Opened")
    check(len(opened) == len(cases), f"each address opened once: {opened}")
    check(servers.other_port_requests == [], f"the other port was never loaded: {servers.other_port_requests}")


async def desktop_navigations(desktop, third, servers):
    """The desktop's own navigations, a window's first page, reloads and
    history steps obey the policy too, and are never opened outside."""
    refused_other = f"navigation to {servers.other} refused"
    await call(third, "Navigate", "main", servers.other + "/navigate")
    await wait_log(desktop, "window main: " + refused_other)
    await call(third, "OpenWindow", "stray", servers.other + "/first", {})
    await wait_log(desktop, "window stray: " + refused_other)

    await call(third, "Navigate", "main", "/probe.html?history")
    own = await ready(desktop, lambda u: u.endswith("?history"))
    refused_allowed = f"window main: navigation to {servers.origin} refused"
    before = desktop.stderr().count(refused_allowed)
    await call(third, "Disallow", servers.origin)
    await own.evaluate("history.back(), true")
    await wait_log(desktop, refused_allowed, before + 1)
    await call(third, "Allow", servers.origin)
    links_url = servers.origin + "/links"
    await own.evaluate("history.back(), true")
    links = await ready(desktop, lambda u: u == links_url)
    await links.evaluate("window.__mark = 'before reload'")
    await call(third, "Disallow", servers.origin)
    asked = len([d for d in await call(third, "Decisions") if d["url"] == links_url])
    await links.evaluate("location.reload(), true")
    await third.wait_for(f"window.kestrune.call('main.App.Decisions').then(d => d.filter("
                         f"x => x.url === {json.dumps(links_url)}).length > {asked})")
    await call(third, "Allow", servers.origin)
    check(await links.evaluate("window.__mark") == "before reload", "a reload the policy refuses does not happen")
    state = await call(third, "State", "main")
    check(state["url"] == links_url, f"still on the page: {state}")
    check(all(not u.endswith(("/navigate", "/first")) for u in await call(third, "Opened")),
          "the desktop's own navigations are not opened outside")
    check(servers.other_port_requests == [], f"the other port was never loaded: {servers.other_port_requests}")


async def folder_dialog(third):
    """The folder dialog belongs to its window, is modal to it, and answers
    with the chosen directory or, cancelled, with nothing."""
    with tempfile.TemporaryDirectory() as chosen:
        for answer, expected in ((chosen, chosen), ("-", "")):
            await third.evaluate("window.__pick = window.kestrune.call('main.App.ChooseFolder', 'main', '选择目录')"
                                 "; true")
            dialog = await third.wait_for("window.kestrune.call('main.App.FolderDialog', '')")
            check(dialog == {"title": "选择目录", "parent": "probe main", "windowModal": True,
                             "directories": True, "dirsOnly": True, "readOnly": False,
                             "resolvesLinks": True}, f"dialog: {dialog}")
            await call(third, "FolderDialog", answer)
            check(await third.evaluate("window.__pick") == expected, f"answer {answer!r}")


async def devtools_and_environment(desktop, third, flag_ports):
    """Only KESTRUNE_DEVTOOLS_PORT opens DevTools, on 127.0.0.1; no child
    process sees the variables that could open it."""
    check(listening_addresses(desktop.port) == ["127.0.0.1"],
          f"DevTools listens on loopback only: {listening_addresses(desktop.port)}")
    for port in flag_ports:
        check(not port_open(port), f"port {port} from the engine's flags stays closed")
    check("remote debugging switches in QTWEBENGINE_CHROMIUM_FLAGS are ignored" in desktop.stderr(),
          "the stripped switches are reported")
    environment = await call(third, "ChildEnvironment")
    check("PATH=" in environment, f"the child ran: {environment[:200]}")
    for name in ("KESTRUNE_DEVTOOLS_PORT", "QTWEBENGINE_REMOTE_DEBUGGING", "QTWEBENGINE_CHROMIUM_FLAGS"):
        check(name not in environment, f"{name} reaches no child")
    helpers = descendants(desktop.process.pid)
    check(helpers, "the engine runs helper processes")
    for pid in helpers:
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                check(b"KESTRUNE_DEVTOOLS_PORT" not in f.read(), f"helper {pid} has no port variable")
        except FileNotFoundError:
            pass


async def flags_alone(executable, platform):
    """Without KESTRUNE_DEVTOOLS_PORT no switch or variable opens DevTools."""
    flag_port, variable_port = free_port(), free_port()
    async with Desktop(executable, platform=platform, env={
        "KESTRUNE_DEVTOOLS_PORT": None,
        "QTWEBENGINE_CHROMIUM_FLAGS": f"--remote-debugging-port={flag_port}",
        "QTWEBENGINE_REMOTE_DEBUGGING": f"127.0.0.1:{variable_port}",
    }) as desktop:
        await wait_log(desktop, "probe: main window loaded", timeout=60)
        for port in (desktop.port, flag_port, variable_port):
            check(not port_open(port), f"port {port} stays closed")


async def main():
    executable = sys.argv[1]
    platform = sys.argv[2] if len(sys.argv) > 2 else "offscreen"

    servers = Servers()
    await servers.start()
    foreign_url = servers.origin + "/"
    flag_ports = [free_port(), free_port(), free_port()]

    desktop = Desktop(executable, platform=platform, env={
        "QTWEBENGINE_CHROMIUM_FLAGS": f"--remote-debugging-port={flag_ports[0]} "
                                      f"-remote-debugging-port={flag_ports[1]} "
                                      "--remote-debugging-address=0.0.0.0 --disable-gpu",
        "QTWEBENGINE_REMOTE_DEBUGGING": f"127.0.0.1:{flag_ports[2]}",
    })
    try:
        async with desktop:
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
            await main_page.evaluate("window.kestrune.call('main.App.ScriptFor', 'main', ['kestrune://app'],"
                                     " 'window.__ran = (window.__ran || 0) + 1')")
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

            # A window whose page is made when it is first shown: until then no
            # page, no navigation, events to pages pass it by; once shown it has
            # its page, the script asked for early and the calling window's name.
            await main_page.evaluate("window.kestrune.call('main.App.Emit', 'probe:to-pages', 3)")
            targets = [t.get("url", "") for t in await desktop.targets()]
            check(not any(u.endswith("?w=4") for u in targets), f"no page before the first show: {targets}")
            state = await main_page.evaluate("window.kestrune.call('main.App.State', 'lazy')")
            check(state == {"visible": False, "minimised": False, "url": "kestrune://app/probe.html?w=4"},
                  f"lazy window before its first show: {state}")
            counters = await main_page.evaluate("window.kestrune.call('main.App.Counters')")
            check("lazy-navigated" not in counters, f"no navigation before the first show: {counters}")
            await main_page.evaluate("window.kestrune.call('main.App.Show', 'lazy')")
            check((await main_page.evaluate("window.kestrune.call('main.App.State', 'lazy')"))["visible"] is True,
                  "a window waiting for its first page counts as shown")
            lazy = await ready(desktop, lambda u: u.endswith("?w=4"))
            await lazy.wait_for("window.__early === 1")
            check(await lazy.evaluate("window.kestrune.call('main.App.Caller')") == "lazy", "caller lazy")
            await main_page.wait_for(
                "window.kestrune.call('main.App.Counters').then(c => c['lazy-navigated'] === 1)")
            await main_page.wait_for(
                "window.kestrune.call('main.App.State', 'lazy').then(s => s.visible)")
            await main_page.evaluate("window.kestrune.call('main.App.Hide', 'lazy')")
            await main_page.wait_for(
                "window.kestrune.call('main.App.State', 'lazy').then(s => !s.visible)")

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

            await default_policy(desktop, main_page, third, servers)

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

            await simple_event_limits(desktop, foreign_main, third)
            await origin_bound_scripts(desktop, foreign_main, third, servers)
            await navigation_policy(desktop, third, servers)
            await desktop_navigations(desktop, third, servers)
            await folder_dialog(third)
            await devtools_and_environment(desktop, third, flag_ports)

            # Quit from a page: the loop ends, ServiceShutdown runs, status 0.
            await third.evaluate("window.kestrune.call('main.App.Quit'), true")
            status = await desktop.wait_exit(30)
            log = desktop.stderr()
            check(status == 0, f"exit status {status}\n{log}")
            check("probe service started" in log, log)
            check("probe service shut down; main visible: yes" in log, log)
    finally:
        await servers.stop()
    await flags_alone(executable, platform)
    print("probe end-to-end: ok")


if __name__ == "__main__":
    run(main)
