#!/usr/bin/python3
"""The desktop's own pages in the real engine: the sign-in page against the
substitute company server, and the device panel page.

usage: pages_test.py <kestrune executable> [offscreen|xvfb]
"""

import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Desktop, run  # noqa: E402
from company_server import CompanyServer  # noqa: E402

STATUS = "/api/setup/status"
CAPTCHA = "/api/auth/captcha"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class SignInPage:
    """The sign-in page, operated the way a person would: typing, clicking
    and dragging go through the engine's input events."""

    def __init__(self, page):
        self.page = page

    async def loaded(self):
        await self.page.wait_for("document.documentElement.getAttribute('data-loaded') === '1'")

    async def js(self, expression):
        return await self.page.evaluate(expression)

    async def text(self, element_id):
        return await self.js(f"document.getElementById({json.dumps(element_id)}).textContent")

    async def shown(self, element_id):
        return await self.js(f"!document.getElementById({json.dumps(element_id)}).hidden")

    async def verified(self, timeout=15):
        await self.page.wait_for("!document.getElementById('verification').hidden"
                                 " && document.getElementById('checking').hidden", timeout=timeout)

    async def error(self, timeout=15):
        await self.page.wait_for("!document.getElementById('error').hidden", timeout=timeout)
        return await self.text("error")

    async def submit_disabled(self):
        return await self.js("document.getElementById('submit').disabled")

    async def set_field(self, element_id, value):
        """Replaces a field's value at once (a paste)."""
        await self.js(f"""(() => {{
            const el = document.getElementById({json.dumps(element_id)});
            el.value = {json.dumps(value)};
            el.dispatchEvent(new Event('input', {{bubbles: true}}));
            el.dispatchEvent(new Event('change', {{bubbles: true}}));
            return true; }})()""")

    async def open_server_fields(self):
        if not await self.shown("serverFields"):
            await self.click("serverToggle")

    async def type(self, element_id, text):
        """Focuses a field and types text one key at a time, as fast as the
        protocol carries it."""
        await self.js(f"document.getElementById({json.dumps(element_id)}).focus(), true")
        for ch in text:
            await self.page.send("Input.insertText", {"text": ch})

    async def center(self, element_id):
        box = await self.js(f"""(() => {{
            const r = document.getElementById({json.dumps(element_id)}).getBoundingClientRect();
            return {{x: r.x, y: r.y, w: r.width, h: r.height}}; }})()""")
        return box["x"] + box["w"] / 2, box["y"] + box["h"] / 2, box

    async def mouse(self, kind, x, y, buttons):
        await self.page.send("Input.dispatchMouseEvent", {
            "type": kind, "x": x, "y": y, "button": "left", "buttons": buttons, "clickCount": 1})

    async def click(self, element_id):
        await self.js(f"document.getElementById({json.dumps(element_id)}).scrollIntoView({{block: 'center'}}), true")
        x, y, _ = await self.center(element_id)
        await self.mouse("mousePressed", x, y, 1)
        await self.mouse("mouseReleased", x, y, 0)

    async def drag_slider(self, fraction):
        """Drags the slider's thumb by a fraction of the bar's travel and lets go."""
        await self.js("document.getElementById('slider').scrollIntoView({block: 'center'}), true")
        # A person grabs the thumb once it has slid back to the start.
        await self.page.wait_for("""(() => {
            const slider = document.getElementById('slider');
            const start = slider.getBoundingClientRect().left + slider.clientLeft;
            return Math.abs(document.getElementById('sliderThumb').getBoundingClientRect().left - start) < 0.5;
        })()""")
        x, y, _ = await self.center("sliderThumb")
        _, _, bar = await self.center("slider")
        travel = bar["w"] - 40
        await self.mouse("mousePressed", x, y, 1)
        steps = 8
        for i in range(1, steps + 1):
            await self.mouse("mouseMoved", x + travel * fraction * i / steps, y, 1)
        await self.mouse("mouseReleased", x + travel * fraction, y, 0)


async def holds(page, expression, seconds):
    """Checks that a condition stays true for a while (used where the point
    is that a late answer must not change what the page shows)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        check(await page.evaluate(expression), f"no longer true: {expression}")
        await asyncio.sleep(0.1)


# ---- sign-in page --------------------------------------------------------------

async def debounced_check(server, ui):
    """Typing fast sends one server check, for what was typed last."""
    await ui.open_server_fields()
    await ui.set_field("address", "")
    check(not await ui.shown("checking"), "an empty address checks nothing")
    since = await server.next_event()
    # Only the port is typed: no partial address can name another host.
    host, port = server.root.rsplit(":", 1)
    await ui.set_field("address", host + ":")
    await ui.type("address", port)
    await ui.verified()
    checks = await server.events(since, kind="check", path=STATUS, step="received")
    check(len(checks) == 1, f"one check for fast typing, got {len(checks)}")
    # Trailing blanks change the field but not the address: every key
    # restarts the wait, so still a single check.
    since = await server.next_event()
    await ui.type("address", "   ")
    await ui.verified()
    checks = await server.events(since, kind="check", path=STATUS, step="received")
    check(len(checks) == 1, f"one check for three quick keys, got {len(checks)}")
    await ui.set_field("address", server.root)
    await ui.verified()
    # Leaving the field saves the address.
    await ui.js("document.getElementById('address').blur(), true")


async def newer_check_wins(server, ui):
    """A newer address cancels an older check still running: the older
    answer, arriving last, changes nothing."""
    since = await server.next_event()
    await server.control("POST", "/_control/slow-check", {"seconds": 5, "count": 1})
    await ui.set_field("address", server.root + "/")
    await server.events(since, count=1, kind="check", path=STATUS, step="received")
    await ui.set_field("address", server.root)
    await ui.verified(timeout=4)  # well before the older answer
    await server.events(since, count=2, timeout=15, kind="check", path=CAPTCHA, step="answered")
    await holds(ui.page, "!document.getElementById('verification').hidden"
                " && document.getElementById('error').hidden"
                f" && document.getElementById('address').value === {json.dumps(server.root)}", 1.0)


async def check_errors(server, ui, en):
    """Server-check failures the page words itself, in its own language."""
    cases = [
        ({"path": STATUS, "status": 404},
         "Cannot reach kestrune. Check the server address." if en else "无法连接 kestrune，请检查服务器地址"),
        ({"path": STATUS, "status": 200, "body": "{}"},
         "Invalid server address. Check it and try again." if en else "服务器地址无效，请检查后重试"),
        ({"path": CAPTCHA, "status": 503},
         "Server is not ready; contact your administrator" if en else "服务器尚未就绪，请联系管理员"),
    ]
    for i, (answer, shown) in enumerate(cases):
        await server.control("POST", "/_control/next", answer)
        await ui.set_field("address", server.root + ("/" if i % 2 == 0 else ""))
        text = await ui.error()
        check(text == shown, f"{answer}: shown {text!r}, expected {shown!r}")
        check(await ui.shown("verification") is False, f"{answer}: no verification after a failed check")
    await ui.set_field("address", server.root)
    await ui.verified()


async def slider_and_refused_password(server, ui, en):
    """The slider gates the button; a refused password is worded in the
    page's language and resets the slider."""
    await ui.set_field("username", "demo")
    await ui.set_field("password", "not-the-password")
    check(await ui.submit_disabled(), "the button waits for the slider")
    await ui.drag_slider(0.6)
    await ui.page.wait_for("document.getElementById('sliderThumb').getAttribute('aria-valuenow') === '0'")
    check(await ui.submit_disabled(), "a slider released short of the end is not verified")
    await ui.drag_slider(1.0)
    await ui.page.wait_for("!document.getElementById('submit').disabled")
    check(await ui.text("sliderText") == ("Verified" if en else "验证通过"), "the slider says it is done")
    since = await server.next_event()
    await ui.click("submit")
    text = await ui.error()
    check(text == ("Incorrect username or password" if en else "账号或密码错误"), f"refused password: {text!r}")
    sent = (await server.events(since, count=1, kind="login"))[0]
    body = json.loads(sent["body"])
    check(body == {"captcha_token": "", "password": "not-the-password", "username": "demo"},
          f"what the server got: {body}")
    check(await ui.submit_disabled(), "the slider is reset after a failure")
    check(await ui.text("sliderText") == ("Slide right to verify" if en else "向右滑动完成验证"),
          "the slider starts over")
    check(await ui.text("submitText") == ("Sign in" if en else "登录"), "the page left the submitting state")


async def switch_language(desktop, ui, locale):
    await ui.click("langEn" if locale == "en" else "langZh")
    await ui.page.wait_for(f"document.documentElement.lang === {json.dumps('en' if locale == 'en' else 'zh-CN')}")
    settings_file = os.path.join(desktop.data_dir, "desktop-settings.json")
    deadline = time.monotonic() + 10
    while True:
        try:
            with open(settings_file, encoding="utf-8") as f:
                if json.load(f).get("locale") == locale:
                    return
        except (OSError, ValueError):
            pass
        check(time.monotonic() < deadline, f"the locale {locale} was not saved")
        await asyncio.sleep(0.1)


# A stand-in for a verification provider's global, present before the page
# loads: it records how the page renders it and lets the test play the
# provider's callbacks.
STAND_IN = """
window.turnstile = {
  renders: [],
  render: function (el, options) { this.renders.push(options); el.setAttribute('data-stand-in', '1'); return 'w' + this.renders.length; },
  remove: function () {}
};
"""

# What the intercepted provider scripts answer with: a provider that
# announces itself through the page's onload callback, and one that defines
# nothing.
HCAPTCHA_BODY = """
window.hcaptcha = { renders: [], render: function (el, o) { this.renders.push(o); return 'h' + this.renders.length; }, remove: function () {} };
setTimeout(function () { window.__kestruneHcaptchaOnload && window.__kestruneHcaptchaOnload(); }, 0);
"""


async def reload_with(server, ui, provider, site_key="site-e2e"):
    await server.control("POST", "/_control/captcha", {"provider": provider, "site_key": site_key})
    await ui.page.send("Page.reload")
    await ui.page.wait_for("document.readyState === 'complete'")
    await ui.loaded()


async def provider_reused(server, ui, en):
    """A provider whose global is already there is rendered without loading
    its script; the widget's token gates the button and reaches the server."""
    await ui.page.send("Page.enable")
    added = await ui.page.send("Page.addScriptToEvaluateOnNewDocument", {"source": STAND_IN})
    try:
        await reload_with(server, ui, "turnstile")
        await ui.verified()
        await ui.page.wait_for("window.turnstile.renders.length === 1")
        options = await ui.js("({sitekey: turnstile.renders[0].sitekey, language: turnstile.renders[0].language,"
                              " scripts: document.querySelectorAll('script[data-kestrune-captcha]').length})")
        check(options == {"sitekey": "site-e2e", "language": "en" if en else "zh-CN", "scripts": 0},
              f"rendered with {options}")
        check(await ui.submit_disabled(), "no token yet")
        await ui.js("turnstile.renders[0].callback('token-1'), true")
        await ui.page.wait_for("!document.getElementById('submit').disabled")
        await ui.js("turnstile.renders[0]['expired-callback'](), true")
        await ui.page.wait_for("document.getElementById('submit').disabled")

        # The server refuses this token: the page words the 403 and renders
        # a fresh widget.
        await ui.js("turnstile.renders[0].callback('refused-captcha-token'), true")
        await ui.set_field("username", "demo")
        await ui.set_field("password", "demo-password")
        since = await server.next_event()
        await ui.click("submit")
        text = await ui.error()
        expected = "Login rejected; check your account and verification" if en else "登录未通过，请检查账号状态和验证结果"
        check(text == expected, f"refused token: {text!r}")
        sent = json.loads((await server.events(since, count=1, kind="login"))[0]["body"])
        check(sent["captcha_token"] == "refused-captcha-token", f"token sent: {sent}")
        await ui.page.wait_for("window.turnstile.renders.length === 2")
        check(await ui.submit_disabled(), "the new widget has no token yet")
    finally:
        await ui.page.send("Page.removeScriptToEvaluateOnNewDocument", {"identifier": added["identifier"]})


async def provider_scripts(server, ui):
    """Providers without a global load their published script once, marked
    and asynchronous; a script that fails or defines nothing is reported."""
    requests = []
    answers = {}

    async def paused(params):
        url = params["request"]["url"]
        requests.append(url)
        answer = next((a for prefix, a in answers.items() if url.startswith(prefix)), None)
        if answer is None:
            await ui.page.send("Fetch.failRequest", {"requestId": params["requestId"], "errorReason": "Failed"})
        else:
            import base64
            await ui.page.send("Fetch.fulfillRequest", {
                "requestId": params["requestId"], "responseCode": 200,
                "responseHeaders": [{"name": "Content-Type", "value": "text/javascript"}],
                "body": base64.b64encode(answer.encode()).decode()})

    ui.page.on("Fetch.requestPaused", paused)
    await ui.page.send("Fetch.enable", {"patterns": [{"urlPattern": "https://*"}]})
    try:
        answers["https://js.hcaptcha.com/1/api.js?"] = HCAPTCHA_BODY
        answers["https://static.geetest.com/v4/gt4.js"] = "/* defines nothing */"
        await reload_with(server, ui, "hcaptcha")
        await ui.verified()
        await ui.page.wait_for("window.hcaptcha && window.hcaptcha.renders.length === 1")
        script = await ui.js("""(() => {
            const s = [...document.querySelectorAll('script[data-kestrune-captcha]')];
            return s.map(e => ({provider: e.dataset.kestruneCaptcha, async: e.async, src: e.src})); })()""")
        check(len(script) == 1 and script[0]["provider"] == "hcaptcha" and script[0]["async"],
              f"one marked async script: {script}")
        check("render=explicit" in script[0]["src"] and "onload=__kestruneHcaptchaOnload" in script[0]["src"],
              f"explicit rendering with the page's onload: {script[0]['src']}")
        check(await ui.js("hcaptcha.renders[0].sitekey") == "site-e2e", "site key handed to the widget")
        # Another address and back: the widget is rendered again, the script is not loaded again.
        await ui.set_field("address", server.root + "/")
        await ui.verified()
        await ui.page.wait_for("window.hcaptcha.renders.length === 2")
        check(await ui.js("document.querySelectorAll('script[data-kestrune-captcha]').length") == 1,
              "the script is loaded once")

        failures = [
            ("recaptcha", "https://www.google.com/recaptcha/api.js?", "captcha script failed"),
            ("geetest-v4", "https://static.geetest.com/v4/gt4.js", "captcha global missing"),
        ]
        for provider, prefix, message in failures:
            await reload_with(server, ui, provider)
            text = await ui.error()
            check(text == message, f"{provider}: {text!r}")
            check(any(u.startswith(prefix) for u in requests), f"{provider}: asked for {requests}")
    finally:
        await ui.page.send("Fetch.disable")


# Stand-ins for the providers that verify at submit: each passes at once
# and notes what the page asked of it.
POP_UP_STAND_INS = """
window.TencentCaptcha = function (appId, callback, options) {
  window.__asked = {key: appId, language: options.userLanguage};
  this.show = function () { setTimeout(function () { callback({ret: 0, ticket: 'tk', randstr: 'rs'}); }, 0); };
};
window.initGeetest4 = function (config, ready) {
  window.__asked = {key: config.captchaId, language: config.language, product: config.product};
  var on = {}, captcha = {
    onReady: function (f) { on.ready = f; return captcha; }, onSuccess: function (f) { on.success = f; return captcha; },
    onError: function (f) { on.error = f; return captcha; }, onClose: function (f) { on.close = f; return captcha; },
    showCaptcha: function () { setTimeout(on.success, 0); },
    getValidate: function () { return {lot_number: 'ln', captcha_output: 'co', pass_token: 'pt', gen_time: 'gt'}; }
  };
  ready(captcha);
  setTimeout(on.ready, 0);
};
window.grecaptcha = {
  ready: function (f) { f(); },
  execute: function (key, options) { window.__asked = {key: key, action: options.action}; return Promise.resolve('v3-token'); }
};
"""


async def pop_up_providers(server, ui):
    """Invisible and pop-up verifications are ready at once and hand their
    token over in the provider's own form when the employee signs in."""
    await ui.page.send("Page.enable")
    added = await ui.page.send("Page.addScriptToEvaluateOnNewDocument", {"source": POP_UP_STAND_INS})
    cases = [
        ("recaptcha-v3", "v3-token", {"key": "site-e2e", "action": "login"}),
        ("tencent", "tk:rs", {"key": "site-e2e", "language": "en"}),
        ("geetest-v4", json.dumps({"lot_number": "ln", "captcha_output": "co", "pass_token": "pt", "gen_time": "gt"},
                                  separators=(",", ":")),
         {"key": "site-e2e", "language": "eng", "product": "bind"}),
    ]
    try:
        for provider, token, asked in cases:
            await reload_with(server, ui, provider)
            await ui.verified()
            await ui.set_field("username", "demo")
            await ui.set_field("password", "not-the-password")
            check(not await ui.submit_disabled(), f"{provider}: ready at once")
            since = await server.next_event()
            await ui.click("submit")
            check(await ui.error() == "Incorrect username or password", f"{provider}: the sign-in was tried")
            sent = json.loads((await server.events(since, count=1, kind="login"))[0]["body"])
            check(sent["captcha_token"] == token, f"{provider}: token {sent['captcha_token']!r}")
            check(await ui.js("window.__asked") == asked, f"{provider}: asked {await ui.js('window.__asked')}")
            check(await ui.js("document.querySelectorAll('script[data-kestrune-captcha]').length") == 0,
                  f"{provider}: the existing global is used")
    finally:
        await ui.page.send("Page.removeScriptToEvaluateOnNewDocument", {"identifier": added["identifier"]})


async def unsupported_provider(server, ui, en):
    await reload_with(server, ui, "puzzle-of-the-day")
    await ui.verified()
    check(await ui.shown("unsupported"), "the unsupported text is shown")
    expected = "Unsupported verification; contact your administrator" if en else "不支持的验证方式，请联系管理员"
    check(await ui.text("unsupported") == expected, "unsupported text")
    await ui.set_field("username", "demo")
    await ui.set_field("password", "demo-password")
    check(await ui.submit_disabled(), "an unknown provider is never ready")


# ---- device panel page --------------------------------------------------------

PANEL_TEXTS = {
    "zh": {
        "title": "本机文件授权",
        "intro": "先在主窗口登录，再在这里连接设备并选择允许访问的目录。",
        "device-title": "本机文件与设备授权",
        "code-label": "一次性配对码",
        "pair": "连接设备",
        "disconnect": "断开设备",
        "folders-title": "本机目录授权",
        "writable-label": "允许创建新文件（不会覆盖已有文件）",
        "add-folder": "选择目录并授权",
        "results-title": "本机写入记录",
        "results-note": "断线或取消后仍可检查最终状态；“待核对”不代表未写入。",
    },
    "en": {
        "title": "Local file permissions",
        "intro": "Sign in in the main window, then connect this device and authorize a directory here.",
        "device-title": "Local files and device permissions",
        "code-label": "Single-use pairing code",
        "pair": "Connect device",
        "disconnect": "Disconnect device",
        "folders-title": "Local directory permissions",
        "writable-label": "Allow creating new files (never overwrite existing files)",
        "add-folder": "Choose and authorize directory",
        "results-title": "Local write receipts",
        "results-note": "Check final status after disconnect or cancellation. Uncertain does not mean nothing was written.",
    },
}
PANEL_CSP = ("default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; object-src 'none';"
             " base-uri 'none'; form-action 'none'")


async def device_panel(server, panel, locale):
    await panel.send("Page.reload")
    await panel.wait_for("document.readyState === 'complete'"
                         " && document.documentElement.getAttribute('data-ready') === '1'")
    # The first refresh has answered once the server line or the error line shows.
    await panel.wait_for("!document.getElementById('server').hidden || !document.getElementById('error').hidden")
    page = await panel.evaluate("""(() => ({
        title: document.title,
        lang: document.documentElement.lang,
        kicker: document.querySelector('.kicker').textContent,
        csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
        texts: Object.fromEntries([...document.querySelectorAll('[id]')].map(e => [e.id, e.textContent])),
        server: document.getElementById('server').textContent,
        local: !document.getElementById('local').hidden,
        device: !document.getElementById('device').hidden,
        placeholder: document.getElementById('code').placeholder,
        codeType: document.getElementById('code').type,
    }))()""")
    check(page["title"] == "kestrune company device", f"title {page['title']!r}")
    check(page["kicker"] == "KESTRUNE · COMPANY", f"kicker {page['kicker']!r}")
    check(page["csp"] == PANEL_CSP, f"policy {page['csp']!r}")
    check(page["lang"] == ("en" if locale == "en" else "zh-CN"), f"lang {page['lang']}")
    for key, text in PANEL_TEXTS[locale].items():
        check(page["texts"].get(key) == text, f"{locale} {key}: {page['texts'].get(key)!r}")
    prefix = "Current server" if locale == "en" else "当前服务器"
    check(page["server"] == prefix + "：" + server.root, f"server line {page['server']!r}")
    check(page["device"], "the device section shows while a server is set")
    check(not page["local"], "this edition has no local mode")
    check(page["placeholder"] == "kestrune-pair.…" and page["codeType"] == "password", "pairing code field")

    # Until the desktop offers the device operations the panel says it is
    # unavailable; once it does, it shows the device's state instead.
    operations = await panel.evaluate(
        "window.kestrune.call('main.App.CompanyStatus').then(() => true, () => false)")
    if operations:
        status = {"en": "Not connected", "zh": "尚未连接"}[locale]
        await panel.wait_for(f"document.getElementById('status').textContent === {json.dumps(status)}")
    else:
        unavailable = {"en": "Native device panel unavailable", "zh": "原生设备面板不可用"}[locale]
        await panel.wait_for(f"document.getElementById('error').textContent === {json.dumps(unavailable)}")


async def window_chrome(ui):
    """Without the native title bar the page draws its own controls and a
    draggable title row; the flag coming back hides them again."""
    probe = """(() => {
        const root = document.documentElement, bar = document.getElementById('titlebar');
        return {chrome: root.dataset.chrome,
                inset: getComputedStyle(root).getPropertyValue('--window-controls-inset-end').trim(),
                bar: getComputedStyle(bar).display !== 'none',
                drag: getComputedStyle(bar).getPropertyValue('--kestrune-draggable').trim(),
                controls: [...document.querySelectorAll('#windowControls button')].map(b => b.dataset.action)};
    })()"""
    announce = "window.dispatchEvent(new Event('kestrune:native-titlebar-ready')), true"
    await ui.js("window.kestrune.flags.kestruneNativeTitlebar = false, " + announce)
    drawn = await ui.js(probe)
    check(drawn == {"chrome": "windows", "inset": "138px", "bar": True, "drag": "drag",
                    "controls": ["minimise", "toggle-maximise", "close"]}, f"page-drawn chrome: {drawn}")
    await ui.js("window.kestrune.flags.kestruneNativeTitlebar = true, " + announce)
    native = await ui.js(probe)
    check(native["chrome"] == "native" and native["inset"] == "0px" and not native["bar"], f"native: {native}")


async def sign_in(server, ui):
    """The right account reaches the web workspace, which holds a session
    that the server accepts."""
    await reload_with(server, ui, "slider")
    await ui.verified()
    await ui.set_field("username", "demo")
    await ui.set_field("password", "demo-password")
    await ui.drag_slider(1.0)
    await ui.page.wait_for("!document.getElementById('submit').disabled")
    await ui.click("submit")
    await ui.page.wait_for("location.protocol === 'http:' && location.pathname === '/chat'", timeout=40)
    answers = await ui.js("""(async () => {
        const token = sessionStorage.getItem('auth_token') || localStorage.getItem('auth_token');
        const ask = t => fetch('/api/auth/me', {headers: {Authorization: 'Bearer ' + t}}).then(r => r.status);
        return {stored: await ask(token), other: await ask('not-a-token')};
    })()""")
    check(answers == {"stored": 200, "other": 401}, f"the server checks the stored token: {answers}")


async def main():
    executable = sys.argv[1]
    platform = sys.argv[2] if len(sys.argv) > 2 else "offscreen"
    server = await CompanyServer().start()
    try:
        async with Desktop(executable, platform=platform, env={"KESTRUNE_COMPANY_URL": server.root}) as desktop:
            page = await desktop.page(lambda u: u.startswith("kestrune://app/login.html"))
            ui = SignInPage(page)
            await ui.loaded()
            # The address comes from the desktop and is checked at once.
            check(await ui.js("document.getElementById('address').value") == server.root, "address from the desktop")
            await ui.verified()
            check(await ui.js("document.title") == "kestrune", "document title")

            await debounced_check(server, ui)
            await newer_check_wins(server, ui)
            await check_errors(server, ui, en=False)
            await slider_and_refused_password(server, ui, en=False)

            await switch_language(desktop, ui, "en")
            check(await ui.text("heading") == "Employee sign in", "English texts")
            check(await ui.text("error") == "Incorrect username or password", "the shown error follows the language")
            await slider_and_refused_password(server, ui, en=True)
            await check_errors(server, ui, en=True)

            await provider_reused(server, ui, en=True)
            await provider_scripts(server, ui)
            await pop_up_providers(server, ui)
            await unsupported_provider(server, ui, en=True)

            panel = await desktop.device_panel(page)
            await device_panel(server, panel, "en")
            await switch_language(desktop, ui, "zh")
            await device_panel(server, panel, "zh")

            await window_chrome(ui)
            await sign_in(server, ui)
    except Exception:
        sys.stderr.write(server.log()[-2000:] + "\n")
        raise
    finally:
        await server.stop()
    print("desktop pages: ok")


if __name__ == "__main__":
    run(main)
