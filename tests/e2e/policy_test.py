#!/usr/bin/python3
"""The desktop with an organisation's policy in force, end to end: the
`--policy` report, the sign-in page with the fixed server and no remember-me,
a managed preference, a grant outside grantRoots refused in the real folder
dialog, and local tasks refused.

The executable is a test build that reads its policy from the path given
(never /etc, where every other desktop on the machine would see it). The
policy counts only when root owns it and every directory above it, so the
test needs root and a build tree that root owns; otherwise it skips (77).
It removes the policy on every way out.

usage: policy_test.py <kestrune-policy-test executable> <its policy path>
"""

import asyncio
import json
import os
import shutil
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Desktop, call_login, run  # noqa: E402
from demo_screenshots import start_xvfb  # noqa: E402
from devserver import DevServer  # noqa: E402

SKIP = 77
MANAGED = "由组织管理 / Managed by your organization"
LOCAL_TASKS_OFF = "组织策略已停用本机任务；如需使用请联系管理员。"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def untrusted_parent(path):
    """The first directory above path that root does not own or others may
    write, or None."""
    d = os.path.dirname(path)
    while True:
        if os.path.exists(d):
            st = os.lstat(d)
            if stat.S_ISLNK(st.st_mode) or st.st_uid != 0 or st.st_mode & 0o022:
                return d
        parent = os.path.dirname(d)
        if parent == d:
            return None
        d = parent


async def wait_until(predicate, timeout=20, what="condition"):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if loop.time() > deadline:
            raise TimeoutError(what)
        await asyncio.sleep(0.1)


def xdotool(display, *args):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), check=True,
                          capture_output=True, text=True).stdout


async def choose_in_dialog(display, title, path):
    found = await wait_until(
        lambda: subprocess.run(["xdotool", "search", "--name", title], capture_output=True, text=True,
                               env=dict(os.environ, DISPLAY=display)).stdout.split(), 20, "the folder dialog")
    xdotool(display, "windowfocus", "--sync", found[0])
    await asyncio.sleep(0.5)
    xdotool(display, "key", "--clearmodifiers", "ctrl+a")
    xdotool(display, "type", "--delay", "20", path)
    xdotool(display, "key", "Return")


async def grant(panel, display, path):
    """Chooses path in the device panel's real folder dialog; "ok:" and the
    grant's name, or the error's text."""
    await panel.evaluate(
        "window.__grant = null; window.kestrune.call('main.App.AddCompanyDirectory', false, false)"
        ".then(g => { window.__grant = 'ok:' + g.name; }, e => { window.__grant = String(e.message || e); }); true")
    await choose_in_dialog(display, "选择目录并授权", path)
    return await panel.wait_for("window.__grant", timeout=20)


async def scenario(executable, policy_path, display):
    with DevServer() as server:
        desktop = Desktop(executable, platform="display",
                          env={"DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": "disabled:"},
                          show_preferences=True)
        allowed = os.path.join(desktop.home, "Allowed")
        outside = os.path.join(desktop.home, "Elsewhere")
        policy = {
            "companyUrl": server.root,
            "allowRemember": False,
            "grantRoots": ["~/Allowed"],
            "localTasks": False,
            "autostart": False,
            "journalRetentionDays": 90,
        }
        with open(policy_path, "w") as f:
            json.dump(policy, f)
        os.chmod(policy_path, 0o644)

        # What IT sees, without a display.
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env["HOME"] = desktop.home
        report = subprocess.run([executable, "--policy"], env=env, capture_output=True, text=True, timeout=30)
        check(report.returncode == 0, f"--policy exit status {report.returncode}: {report.stderr}")
        expected = (f"source: {policy_path}\nstate: in force\n"
                    f"companyUrl: {json.dumps(server.root)}\nallowRemember: false\n"
                    f"grantRoots: {json.dumps([allowed], separators=(',', ':'))}\nlocalTasks: false\n"
                    "journalRetentionDays: 90\nautostart: false\n")
        check(report.stdout == expected, f"--policy printed:\n{report.stdout}\nexpected:\n{expected}")

        async with desktop:
            os.makedirs(os.path.join(allowed, "Reports"))
            os.makedirs(outside)
            login = await desktop.page(lambda u: u.startswith("kestrune://app/login.html"))
            await login.wait_for("document.documentElement.getAttribute('data-loaded') === '1'")
            shown = await login.evaluate("""(() => ({
                managed: !document.getElementById('serverManaged').hidden,
                managedText: document.getElementById('serverManaged').textContent,
                toggle: document.getElementById('serverToggle').hidden,
                summary: document.getElementById('serverSummary').textContent,
                remember: document.getElementById('rememberRow').hidden,
                address: document.getElementById('address').readOnly}))()""")
            check(shown == {"managed": True, "managedText": "由组织管理", "toggle": True,
                            "summary": server.root, "remember": True, "address": True},
                  f"sign-in page with the fixed server: {shown}")

            # Another server is refused by the desktop, whatever the page sends.
            other = await call_login(login, {"address": "https://127.0.0.2:9", "username": "demo",
                                             "password": "demo-password", "captcha_token": "",
                                             "remember": False})
            check(MANAGED in other, f"sign-in to another server: {other}")

            # A managed preference shows so and does not switch.
            prefs = await desktop.preferences()
            await prefs.wait_for("document.documentElement.getAttribute('data-ready') === '1'")
            auto = await prefs.evaluate("""(() => { const el = document.getElementById('autostart');
                const note = el.closest('.row').querySelector('.managed');
                return {disabled: el.disabled, note: note && note.textContent}; })()""")
            check(auto == {"disabled": True, "note": "由组织管理"}, f"managed start at login: {auto}")
            refused = await prefs.evaluate(
                "window.kestrune.call('main.App.GetSettingsStatus').then(s => window.kestrune.call("
                "'main.App.SaveSettings', Object.assign({}, s, {autostart: true}))).then(() => 'saved',"
                " e => String(e.message || e))")
            check(refused == MANAGED, f"switching a managed preference: {refused}")

            # The fixed server signs in; the token is not remembered.
            result = await call_login(login, {"address": server.root, "username": "demo",
                                              "password": "demo-password", "captcha_token": "",
                                              "remember": True})
            check(result == "ok", f"sign-in: {result}")
            page = await desktop.page(lambda u: u.startswith("http://127.0.0.1:") and u.endswith("/chat"),
                                      timeout=40)
            await page.wait_for("!!(window.__kestruneRuntime && window.kestruneDesktopWorkspace)", timeout=30)
            storage = await page.evaluate(
                "({local: localStorage.getItem('auth_token'), session: !!sessionStorage.getItem('auth_token')})")
            check(storage == {"local": None, "session": True}, f"token storage: {storage}")

            # Local tasks are off: the runtime is never started.
            answer = await page.evaluate(
                "window.__kestruneRuntime.status({}).then(() => 'ok', e => String(e.message || e))")
            check(answer == LOCAL_TASKS_OFF, f"a runtime call: {answer}")
            check("company-runtime" not in os.listdir(desktop.data_dir) or not os.path.exists(
                os.path.join(desktop.data_dir, "company-runtime", "roots")), "the runtime was prepared")

            # Grants keep to grantRoots, in the device panel's real dialog.
            panel = await desktop.device_panel(page)
            await panel.wait_for("!!window.kestrune && document.readyState === 'complete'")
            paired = await panel.evaluate(
                f"window.kestrune.call('main.App.PairCompany', {json.dumps(server.pairing_code())})"
                ".then(() => 'ok', e => String(e.message || e))", timeout=30)
            check(paired == "ok", f"pairing: {paired}")
            await panel.wait_for(
                "window.kestrune.call('main.App.CompanyStatus').then(s => s.state === 'online')", timeout=20)
            refused = await grant(panel, display, outside)
            check(refused == f"由组织管理：只能授权以下位置中的目录：{allowed} / Managed by your organization: "
                             f"only directories within {allowed} can be granted", f"grant outside: {refused}")
            granted = await grant(panel, display, os.path.join(allowed, "Reports"))
            check(granted == "ok:Reports", f"grant inside: {granted}")
            grants = await panel.evaluate("window.kestrune.call('main.App.CompanyGrants')")
            check([g["name"] for g in grants] == ["Reports"], f"grants: {grants}")
    print("policy e2e: ok")


async def main():
    executable, policy_path = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0:
        print("SKIP: the policy counts only when root owns it; run as root")
        sys.exit(SKIP)
    folder = os.path.dirname(policy_path)
    top = os.path.dirname(folder)
    made = not os.path.exists(top)
    os.makedirs(folder, exist_ok=True)
    try:
        for d in (top, folder):
            os.chmod(d, 0o755)
        bad = untrusted_parent(policy_path)
        if bad:
            print(f"SKIP: {bad} is not root's or is writable by others, so no policy below it counts")
            sys.exit(SKIP)
        if not shutil.which("xdotool") or not shutil.which("Xvfb"):
            print("SKIP: needs Xvfb and xdotool for the folder dialog")
            sys.exit(SKIP)
        xvfb, display = start_xvfb()
        try:
            await scenario(executable, policy_path, display)
        finally:
            xvfb.terminate()
            xvfb.wait()
    finally:
        if os.path.exists(policy_path) or os.path.islink(policy_path):
            os.remove(policy_path)
        if made:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    run(main)
