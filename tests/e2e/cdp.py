"""A small Chrome DevTools Protocol client that drives the real desktop.

Desktop starts an executable with a temporary data directory, HOME and
XDG_CONFIG_HOME, KESTRUNE_DEVTOOLS_PORT on a free port, on the offscreen
platform (or under Xvfb), and lets a test attach to its pages by URL,
evaluate JavaScript in them and wait for conditions with bounded deadlines.

Run with /usr/bin/python3 (Debian's aiohttp).
"""

import asyncio
import itertools
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import aiohttp


class CdpError(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Page:
    """One page target, attached over its own WebSocket."""

    def __init__(self, session, ws, target):
        self._session = session
        self._ws = ws
        self.target = target
        self._ids = itertools.count(1)
        self._waiters = {}
        self._listeners = {}
        self._reader = asyncio.ensure_future(self._read())

    @property
    def url(self):
        return self.target.get("url", "")

    async def _read(self):
        try:
            async for msg in self._ws:
                if msg.type != aiohttp.WSMsgType.TEXT:
                    continue
                data = json.loads(msg.data)
                if "id" not in data and "method" in data:
                    for listener in list(self._listeners.get(data["method"], ())):
                        listener(data.get("params", {}))
                    continue
                waiter = self._waiters.pop(data.get("id"), None)
                if waiter and not waiter.done():
                    waiter.set_result(data)
        finally:
            for waiter in self._waiters.values():
                if not waiter.done():
                    waiter.set_exception(CdpError("page connection closed"))

    def on(self, method, listener):
        """Calls listener(params) for every protocol event of that method
        (enable its domain first); a coroutine function runs as a task."""
        def dispatch(params):
            result = listener(params)
            if asyncio.iscoroutine(result):
                asyncio.ensure_future(result)
        self._listeners.setdefault(method, []).append(dispatch)

    async def send(self, method, params=None, timeout=15):
        msg_id = next(self._ids)
        waiter = asyncio.get_running_loop().create_future()
        self._waiters[msg_id] = waiter
        await self._ws.send_str(json.dumps({"id": msg_id, "method": method, "params": params or {}}))
        reply = await asyncio.wait_for(waiter, timeout)
        if "error" in reply:
            raise CdpError(f"{method}: {reply['error']}")
        return reply.get("result", {})

    async def evaluate(self, expression, timeout=15):
        """Evaluates in the page's own world, awaiting promises; returns the value."""
        result = await self.send("Runtime.evaluate", {
            "expression": expression,
            "awaitPromise": True,
            "returnByValue": True,
        }, timeout=timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("value")
            if text is None:
                text = details.get("exception", {}).get("description") or details.get("text")
            raise CdpError(f"script failed: {text}")
        return result.get("result", {}).get("value")

    async def wait_for(self, expression, timeout=20, interval=0.1):
        """Polls until the expression is truthy; returns its value."""
        deadline = time.monotonic() + timeout
        last_error = None
        while True:
            try:
                value = await self.evaluate(expression, timeout=max(1, deadline - time.monotonic()))
                if value:
                    return value
            except (CdpError, asyncio.TimeoutError) as e:
                last_error = e
            if time.monotonic() >= deadline:
                raise TimeoutError(f"condition not met in {timeout}s: {expression}"
                                   + (f" (last error: {last_error})" if last_error else ""))
            await asyncio.sleep(interval)

    async def screenshot(self, path):
        import base64
        result = await self.send("Page.captureScreenshot", {"format": "png"}, timeout=30)
        with open(path, "wb") as f:
            f.write(base64.b64decode(result["data"]))

    async def close(self):
        await self._ws.close()
        self._reader.cancel()


PREFERENCES_PAGE = "kestrune://app/?settings=1"
DEVICE_PANEL_PAGE = "kestrune://app/company.html"


class Desktop:
    """The desktop executable under test, in a temporary home of its own.
    env adds to its environment; a value of None removes the variable.

    The preferences window and the device panel get their pages when they
    are first shown. Only the tray shows the preferences window, and the
    test sessions have none: show_preferences starts the desktop with the
    tray's window shown once, as KESTRUNE_SHOW_TRAY_WINDOW does for desktops
    without a tray. device_panel() opens the panel from the main window."""

    def __init__(self, executable, platform="offscreen", env=None, keep_home=None,
                 show_preferences=False):
        self.executable = executable
        self.platform = platform
        self.extra_env = dict(env or {})
        if show_preferences:
            self.extra_env["KESTRUNE_SHOW_TRAY_WINDOW"] = "1"
        self.keep = keep_home is not None
        self.root = keep_home or tempfile.mkdtemp(prefix="kestrune-e2e-")
        self.home = os.path.join(self.root, "home")
        self.data_dir = os.path.join(self.root, "data")
        self.config_dir = os.path.join(self.root, "config")
        self.port = free_port()
        self.process = None
        self.stderr_path = os.path.join(self.root, "stderr.log")
        self._session = None
        self._pages = []

    async def __aenter__(self):
        await self.start()
        return self

    async def __aexit__(self, kind, value, traceback):
        # A failing test shows what the desktop said; a home the caller
        # brought (or will reuse) stays, a temporary one goes.
        if kind is not None and issubclass(kind, Exception):
            sys.stderr.write(self.stderr()[-4000:] + "\n")
        await self.stop()
        if not self.keep:
            self.cleanup()

    async def start(self):
        for d in (self.home, self.data_dir, self.config_dir):
            os.makedirs(d, mode=0o700, exist_ok=True)
        env = dict(os.environ)
        env.update({
            "KESTRUNE_HOME": self.data_dir,
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config_dir,
            "XDG_RUNTIME_DIR": self.root,
            "KESTRUNE_DEVTOOLS_PORT": str(self.port),
        })
        env.pop("QTWEBENGINE_REMOTE_DEBUGGING", None)
        for name, value in self.extra_env.items():
            if value is None:  # asked to be absent
                env.pop(name, None)
            else:
                env[name] = value
        command = [self.executable]
        if self.platform == "offscreen":
            env["QT_QPA_PLATFORM"] = "offscreen"
        elif self.platform == "display":
            env.pop("QT_QPA_PLATFORM", None)  # the DISPLAY of the caller's environment
        elif self.platform == "xvfb":
            env.pop("QT_QPA_PLATFORM", None)
            env.pop("DISPLAY", None)
            command = ["xvfb-run", "-a", "-s", "-screen 0 1400x900x24"] + command
        # Qt asks D-Bus for a tray and a theme; a missing session bus is fine.
        env.setdefault("DBUS_SESSION_BUS_ADDRESS", "disabled:")
        self._stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(command, env=env, stdout=self._stderr, stderr=self._stderr,
                                        start_new_session=True)
        self._session = aiohttp.ClientSession()

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    async def targets(self):
        async with self._session.get(f"http://127.0.0.1:{self.port}/json/list",
                                     timeout=aiohttp.ClientTimeout(total=5)) as r:
            return await r.json(content_type=None)

    async def page(self, match, timeout=30, exclude=()):
        """Attaches to the first page target whose URL satisfies match (a
        predicate or a substring), waiting for it to appear; targets whose
        id is in exclude are passed over."""
        predicate = match if callable(match) else (lambda url: match in url)
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                raise CdpError(f"desktop exited with {self.process.returncode}:\n{self.stderr()}")
            try:
                for target in await self.targets():
                    if target.get("id") in exclude:
                        continue
                    if target.get("type") == "page" and predicate(target.get("url", "")):
                        ws = await self._session.ws_connect(target["webSocketDebuggerUrl"],
                                                            max_msg_size=0)
                        page = Page(self._session, ws, target)
                        self._pages.append(page)
                        return page
            except (aiohttp.ClientError, asyncio.TimeoutError, OSError):
                pass
            if time.monotonic() >= deadline:
                raise TimeoutError(f"no page matching {match!r} within {timeout}s")
            await asyncio.sleep(0.2)

    async def preferences(self, timeout=30):
        """The preferences window's page (the desktop was started with
        show_preferences)."""
        return await self.page(lambda u: u == PREFERENCES_PAGE, timeout=timeout)

    async def device_panel(self, main_page, timeout=30):
        """Opens the device panel as the main window's pages do (the
        "desktop:show-device" event) and attaches to its page."""
        await main_page.evaluate("window.kestrune.emit('desktop:show-device'), true")
        return await self.page(lambda u: u == DEVICE_PANEL_PAGE, timeout=timeout)

    async def wait_exit(self, timeout=30):
        deadline = time.monotonic() + timeout
        while self.process.poll() is None:
            if time.monotonic() >= deadline:
                raise TimeoutError(f"desktop still running after {timeout}s")
            await asyncio.sleep(0.1)
        return self.process.returncode

    async def stop(self):
        for page in self._pages:
            try:
                await page.close()
            except Exception:
                pass
        self._pages.clear()
        if self._session:
            await self._session.close()
            self._session = None
        if self.process and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        if getattr(self, "_stderr", None):
            self._stderr.close()

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


async def call_login(page, args, timeout=30):
    """Signs in through the sign-in page's service operation with a LoginInput
    record; "ok" or the error's text. A successful sign-in moves the window
    on, sometimes before the answer reaches the page that asked."""
    try:
        return await page.evaluate(
            f"window.kestrune.call('main.App.LoginCompany', {json.dumps(args)})"
            ".then(() => 'ok', e => String(e))", timeout=timeout)
    except CdpError as e:
        if "navigated" in str(e):
            return "ok"
        raise


def run(main):
    """Runs an async test body; prints the failure and exits 1 on error."""
    import sys
    import traceback
    try:
        asyncio.run(main())
    except Exception:
        traceback.print_exc()
        sys.exit(1)
