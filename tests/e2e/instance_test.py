#!/usr/bin/python3
"""One desktop per data directory.

A second start on the data directory of a running desktop hands over to it:
it exits 0 at once, the running desktop brings its main window forward, and
no second desktop (window, tray icon, log story) appears. A desktop killed
without a chance to clean up leaves a lock file that does not block the next
start; another data directory is another desktop.

usage: instance_test.py <kestrune executable> [offscreen|xvfb]
"""

import asyncio
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Desktop, run  # noqa: E402


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def second_start(desktop, *args):
    """Starts the executable again on desktop's data directory, as a person
    would from a terminal; (status, output, seconds)."""
    env = dict(os.environ)
    env.update({
        "KESTRUNE_HOME": desktop.data_dir,
        "HOME": desktop.home,
        "XDG_CONFIG_HOME": desktop.config_dir,
        "XDG_RUNTIME_DIR": desktop.root,
        "QT_QPA_PLATFORM": "offscreen",
        "DBUS_SESSION_BUS_ADDRESS": "disabled:",
    })
    env.pop("KESTRUNE_DEVTOOLS_PORT", None)
    started = time.monotonic()
    done = subprocess.run([desktop.executable, *args], env=env, capture_output=True, timeout=20)
    return done.returncode, (done.stdout + done.stderr).decode("utf-8", "replace"), \
        time.monotonic() - started


def log_text(desktop):
    with open(os.path.join(desktop.data_dir, "logs", "kestrune.log"), encoding="utf-8") as f:
        return f.read()


async def main():
    executable = sys.argv[1]
    platform = sys.argv[2] if len(sys.argv) > 2 else "offscreen"
    async with Desktop(executable, platform=platform) as first:
        login = await first.page(lambda u: u == "kestrune://app/login.html")
        await login.wait_for("document.readyState === 'complete' && typeof window.kestrune === 'object'")
        # Hidden to the tray, as the window's close button does.
        await login.evaluate("window.kestrune.emit('desktop:close'), true")
        await login.wait_for("document.visibilityState === 'hidden'")

        status, output, seconds = second_start(first)
        check(status == 0, f"the second start exits 0, not {status}:\n{output}")
        check("already running" in output, f"the second start says why it ends:\n{output}")
        check("starting; data directory" not in output, f"no second desktop started:\n{output}")
        # The running desktop shows its main window, as a tray click does.
        await login.wait_for("document.visibilityState === 'visible'", timeout=10)
        check(first.process.poll() is None, "the first desktop keeps running")
        targets = [t for t in await first.targets() if t.get("type") == "page"]
        check(len([t for t in targets if t.get("url") == "kestrune://app/login.html"]) == 1,
              f"one main window: {targets}")
        story = log_text(first)
        check(story.count("starting; data directory") == 1, f"one desktop's story:\n{story}")
        check("another start on this data directory: showing the main window" in story, story)
        print(f"second start handed over in {seconds:.2f}s")

        # Another data directory is another desktop, running beside the first.
        async with Desktop(executable, platform=platform) as other:
            other_login = await other.page(lambda u: u == "kestrune://app/login.html")
            await other_login.wait_for("document.readyState === 'complete'")
            check(first.process.poll() is None and other.process.poll() is None,
                  "two data directories, two desktops")

        # A crash: nothing of the first desktop gets to clean up.
        os.killpg(first.process.pid, signal.SIGKILL)
        first.process.wait()
        lock = os.path.join(first.data_dir, "kestrune.lock")
        check(os.path.exists(lock), "the crashed desktop's lock file stays behind")
        check(os.stat(lock).st_mode & 0o777 == 0o600, "the lock file is private")
        await first.stop()
        async with Desktop(executable, platform=platform, keep_home=first.root) as after:
            page = await after.page(lambda u: u == "kestrune://app/login.html")
            await page.wait_for("document.readyState === 'complete'")
            check(after.process.poll() is None, "the next start runs despite the stale lock")
            status, output, _ = second_start(after)
            check(status == 0 and "already running" in output,
                  f"and it is the desktop later starts hand over to:\n{output}")
    print("one desktop per data directory: ok")


if __name__ == "__main__":
    run(main)
