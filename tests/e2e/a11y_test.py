#!/usr/bin/python3
"""Accessibility of the desktop's own pages, checked by axe-core inside the
real pages: the sign-in page, the preferences and the device panel, in
Chinese and English, in the light and the dark theme. No critical and no
serious violation may remain.

usage: a11y_test.py <kestrune executable> <axe.min.js> [offscreen|xvfb]
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Desktop, run  # noqa: E402
from devserver import DevServer  # noqa: E402

LOGIN_PAGE = "kestrune://app/login.html"
BLOCKING = ("critical", "serious")


def check(condition, message):
    if not condition:
        raise AssertionError(message)


async def axe_violations(page, axe_source):
    """Runs axe-core in the page; its violations as (impact, rule, targets)."""
    if not await page.evaluate("typeof window.axe === 'object'"):
        await page.evaluate(axe_source + ";true", timeout=30)
    found = await page.evaluate(
        "axe.run(document, {resultTypes: ['violations']}).then(r => r.violations.map(v =>"
        " ({impact: v.impact, id: v.id, help: v.help,"
        "   targets: v.nodes.slice(0, 5).map(n => n.target.join(' ') + ': ' + (n.failureSummary || '').split('\\n').slice(1, 2).join(''))})))",
        timeout=60)
    return found


async def set_scheme(page, scheme):
    await page.send("Emulation.setEmulatedMedia",
                    {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
    # Styles recomputed (a hidden window draws no frames to wait for).
    await page.evaluate("new Promise(r => setTimeout(() => r(!!getComputedStyle(document.body).color), 50))")


async def main():
    executable, axe_path = sys.argv[1], sys.argv[2]
    platform = sys.argv[3] if len(sys.argv) > 3 else "offscreen"
    with open(axe_path, encoding="utf-8") as f:
        axe_source = f.read()
    server = DevServer()
    figures = {}
    blocking = []
    try:
        async with Desktop(executable, platform=platform, show_preferences=True,
                           env={"KESTRUNE_COMPANY_URL": server.root}) as desktop:
            login = await desktop.page(lambda u: u.startswith(LOGIN_PAGE))
            await login.wait_for("document.readyState === 'complete' && typeof window.kestrune === 'object'")
            prefs = await desktop.preferences()
            await prefs.wait_for("document.documentElement.getAttribute('data-ready') === '1'")
            panel = await desktop.device_panel(login)
            await panel.wait_for("document.readyState === 'complete'")
            pages = {"sign-in": login, "preferences": prefs, "device panel": panel}
            for locale in ("zh", "en"):
                lang = "zh-CN" if locale == "zh" else "en"
                await login.evaluate("document.getElementById(%s).click(), true"
                                     % json.dumps("langZh" if locale == "zh" else "langEn"))
                await login.wait_for(f"document.documentElement.lang === {json.dumps(lang)}")
                # The other pages read the stored language when they load.
                for page in (prefs, panel):
                    await page.send("Page.reload")
                    await page.wait_for(f"document.readyState === 'complete' &&"
                                        f" document.documentElement.lang === {json.dumps(lang)}")
                await prefs.wait_for("document.documentElement.getAttribute('data-ready') === '1'"
                                     " && !!document.getElementById('aboutVersion').textContent")
                for scheme in ("light", "dark"):
                    for name, page in pages.items():
                        await set_scheme(page, scheme)
                        violations = await axe_violations(page, axe_source)
                        key = f"{name} {locale} {scheme}"
                        counts = {impact: sum(1 for v in violations if v["impact"] == impact)
                                  for impact in ("critical", "serious", "moderate", "minor")}
                        figures[key] = counts
                        for v in violations:
                            if v["impact"] not in BLOCKING:
                                print(f"axe {key}: {v['impact']} {v['id']}: {v['targets']}")
                        blocking += [(key, v) for v in violations if v["impact"] in BLOCKING]
    finally:
        server.stop()
    for key, counts in figures.items():
        print(f"axe {key}: " + ", ".join(f"{n} {impact}" for impact, n in counts.items()))
    check(len(figures) == 12, f"every page in both languages and themes: {sorted(figures)}")
    check(not blocking, "critical or serious violations:\n" + "\n".join(
        f"{key}: {v['impact']} {v['id']} ({v['help']}): {v['targets']}" for key, v in blocking))
    print("accessibility: ok")


if __name__ == "__main__":
    run(main)
