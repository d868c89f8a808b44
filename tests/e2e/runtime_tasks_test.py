#!/usr/bin/python3
"""Local agent tasks end to end: the real desktop, the substitute company
server and the packed substitute runtime, driven from the demo web workspace.

usage: runtime_tasks_test.py <kestrune executable> <runtime package zip> [offscreen|xvfb]

Signs in from the sign-in page, pairs the device from the workspace page
(which gives the account its default workspace folder), then starts a task
from the local tasks console and follows it: chunks in order, "done" with
absolute paths and digests, cancel of a slow task, and disconnecting the
device stopping the runtime.
"""

import asyncio
import hashlib
import json
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Desktop, call_login  # noqa: E402
from devserver import DevServer  # noqa: E402


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def landlock_abi():
    """The kernel's Landlock ABI version, 0 without Landlock."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    abi = libc.syscall(444, None, ctypes.c_size_t(0), ctypes.c_uint32(1))  # landlock_create_ruleset
    return abi if abi > 0 else 0


def runtime_processes(data_dir):
    """Live processes started from this desktop's prepared runtime."""
    found = []
    marker = os.path.join(data_dir, "company-runtime").encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read()
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if marker in cmd and b"company-runtime" in cmd and state not in ("Z", "X"):
            found.append(int(pid))
    return found


FILE_CONTENT = "private note 9f3e: only the file holds this"


def check_log_story(desktop, code, grant):
    """The log file tells the session's story and holds no secret."""
    with open(os.path.join(desktop.data_dir, "logs", "kestrune.log"), encoding="utf-8") as f:
        story = f.read()
    for line in ("starting; data directory", "signed in to http://127.0.0.1:", 'as account "demo"',
                 "device paired with", "grant added: ", "file call local_write_file grant ",
                 'path "log-check-notes.txt"', "file call local_read_file grant ",
                 "local runtime: preparing", "local runtime: started from ", "local runtime: stopping",
                 "device channel: closing and revoking this device"):
        check(line in story, f"the log tells {line!r}:\n{story}")
    check(f'grant "{grant["name"]}"' in story, f"file calls name their grant:\n{story}")
    # Never a password, pairing code, access token or device credential (both
    # 48 hexadecimal digits at the substitute server), nor a file's content.
    for secret in ("demo-password", code, FILE_CONTENT, "private note"):
        check(secret not in story, f"{secret!r} reached the log:\n{story}")
    check(not re.search(r"(?<![0-9a-f])[0-9a-f]{48}(?![0-9a-f])", story), f"a token or credential reached the log:\n{story}")
    mode = os.stat(os.path.join(desktop.data_dir, "logs", "kestrune.log")).st_mode & 0o777
    check(mode == 0o600, f"the log file is private: {oct(mode)}")


async def open_workspace(desktop, server):
    """Signs in and returns the workspace page with both bridges installed."""
    login = await desktop.page(lambda u: u == "kestrune://app/login.html")
    await login.wait_for("document.readyState === 'complete' && typeof window.kestrune === 'object'")
    result = await call_login(login, {"address": server.root, "username": "demo", "password": "demo-password",
                                      "captcha_token": "", "remember": False})
    check(result == "ok", f"sign-in: {result}")
    page = await desktop.page(lambda u: u.startswith("http://127.0.0.1:") and u.endswith("/chat"), timeout=40)
    await page.wait_for("!!(window.__kestruneRuntime && window.kestruneDesktopWorkspace"
                        " && window.kestruneTasks && document.getElementById('task-start'))", timeout=30)
    await page.evaluate("window.__seen = []; window.__kestruneRuntime.subscribe(function (e) {"
                        " window.__seen.push(e); }); true")
    return page


async def start_from_console(page, text):
    """Types a task into the console and starts it; its task id."""
    before = await page.evaluate("[...document.querySelectorAll('[data-task-id]')].map(n => n.dataset.taskId)")
    await page.evaluate("(() => { const p = document.getElementById('task-prompt'); p.value = %s;"
                        " document.getElementById('task-start').click(); return true; })()" % json.dumps(text))
    ids = await page.wait_for("(() => { const ids = [...document.querySelectorAll('[data-task-id]')]"
                              ".map(n => n.dataset.taskId).filter(id => !%s.includes(id));"
                              " return ids.length ? ids : null; })()" % json.dumps(before))
    return ids[0]


async def main():
    executable, package = sys.argv[1], sys.argv[2]
    platform = sys.argv[3] if len(sys.argv) > 3 else "offscreen"
    server = DevServer()
    desktop = Desktop(executable, platform=platform, env={
        "KESTRUNE_COMPANY_URL": server.root, "KESTRUNE_DESKTOP_PORTABLE_ZIP": package})
    try:
        async with desktop:
            page = await open_workspace(desktop, server)

            code = server.pairing_code()
            paired = await page.evaluate(
                "Promise.race([window.kestruneDesktopWorkspace.pair(%s).then(s => ({state: s})),"
                " new Promise(r => setTimeout(() => r({unanswered: true}), 25000))])"
                ".catch(e => ({error: String(e.message || e)}))" % json.dumps(code), timeout=40)
            check("state" in paired and paired["state"].get("path") and paired["state"].get("grant"),
                  f"pairing gives a granted workspace: {paired}")
            workspace = paired["state"]["path"]

            # A company agent writes and reads a file in the workspace grant.
            device = [d for d in server.control("GET", "/_control/state")["devices"] if d["connected"]][-1]
            grant = device["grants"][0]
            for tool, arguments in (("local_write_file", {"path": "log-check-notes.txt", "content": FILE_CONTENT}),
                                    ("local_read_file", {"path": "log-check-notes.txt"})):
                answer = server.control("POST", f"/_control/devices/{device['device_id']}/call", {
                    "tool": tool, "grant_id": grant["id"], "grant_version": grant["version"],
                    "arguments": arguments, "wait": True})
                check(answer.get("result", {}).get("status") in ("completed", "succeeded", "ok")
                      or not answer.get("result", {}).get("error"), f"{tool}: {answer}")

            # A task from the console: chunks in order, then its files.
            task = await start_from_console(page, "整理季度报告")
            await page.wait_for("document.querySelector('[data-task-id=\"%s\"]').dataset.status === 'completed'" % task,
                                timeout=60)
            seen = await page.evaluate("window.__seen.filter(e => e.task_id === %s)" % json.dumps(task))
            streamed = "".join(e["data"]["text"] for e in seen if e["event"] == "chunk")
            check(streamed == "已收到任务：整理季度报告。正在整理结果文件。", f"chunks in order: {streamed!r}")
            done = [e for e in seen if e["event"] == "done"]
            check(len(done) == 1 and done[0]["status"] == "completed", f"one done event: {done}")
            artifacts = done[0]["artifacts"]
            check(len(artifacts) == 2, f"two files: {artifacts}")
            for a in artifacts:
                check(os.path.isabs(a["path"]) and os.path.dirname(a["path"]) == os.path.realpath(workspace),
                      f"absolute path in the workspace: {a}")
                with open(a["path"], "rb") as f:
                    check(hashlib.sha256(f.read()).hexdigest() == a["sha256"], f"digest of {a['path']}")
            shown = await page.evaluate("document.querySelectorAll('[data-task-id=\"%s\"] .tk-file .tk-reveal').length" % task)
            check(shown == 2, f"each file has a reveal button: {shown}")

            # A long stream: the console shows its newest text and says that
            # the earlier text is not shown, and the page does not keep it.
            long_task = await start_from_console(page, "[flood:6000]")
            root = "document.querySelector('[data-task-id=\"%s\"]')" % long_task
            await page.wait_for(root + ".dataset.status === 'completed'", timeout=60)
            stream = await page.evaluate("(s => ({text: s.textContent, parts: s.querySelectorAll('.tk-stream-part').length,"
                                         " note: (s.querySelector('.tk-stream-trimmed') || {}).textContent || ''}))"
                                         "(%s.querySelector('.tk-stream'))" % root)
            shown_text = stream["text"][len(stream["note"]):]
            check(stream["note"] in ("（较早的输出已省略）", "(earlier output not shown)") and stream["text"].startswith(stream["note"]),
                  f"the trimmed stream says so first: {stream['note']!r}")
            check(0 < len(shown_text) <= 262144 + 131072, f"the stream keeps a bounded tail: {len(shown_text)} characters")
            check('"seq":5999,' in shown_text and '"seq":0,' not in shown_text,
                  f"the newest chunk is shown, the first is not: {shown_text[-120:]!r}")

            # The image file: a preview in the page, then an upload into the chat.
            chart = "[data-task-id=\"%s\"] .tk-file[data-path$=\"-chart.png\"]" % task
            await page.evaluate("document.querySelector('%s .tk-preview-button').click(), true" % chart)
            src = await page.wait_for("(document.querySelector('%s .tk-preview img') || {}).src" % chart, timeout=30)
            check(src.startswith("data:image/png;base64,"), f"preview: {src[:40]!r}")
            since = server.control("GET", "/_control/events?kind=none&timeout=0")["next"]
            await page.evaluate("document.querySelector('%s .tk-upload').click(), true" % chart)
            note = await page.wait_for("(t => t && t !== '' ? t : null)(document.querySelector('%s .tk-file-note').textContent)"
                                       % chart, timeout=60)
            check(note in ("已上传", "Uploaded"), f"upload answered: {note!r}")
            uploads = server.events(f"kind=upload&since={since}", 1, 10)
            check(any(e.get("content_type") == "image/png" or "chart" in json.dumps(e) for e in uploads),
                  f"devserver received the image: {uploads}")

            # A chat attachment brought into the thread's inbound folder.
            server.put_bytes("/_control/assets/asset-1?filename=brief.txt", "季度简报\n".encode(), "text/plain")
            await page.evaluate("(() => { const i = document.querySelectorAll('#files input');"
                                " i[0].value = 'asset-1'; i[1].value = 'fallback.txt';"
                                " document.querySelector('#files button').click(); return true; })()")
            saved_text = await page.wait_for("(t => t.indexOf('/inbound/') >= 0 ? t : null)"
                                             "(document.querySelector('#files .muted').textContent)", timeout=60)
            saved = saved_text.split(": ", 1)[1]
            check(saved.startswith(os.path.realpath(workspace)) and saved.endswith("-brief.txt"),
                  f"saved in the workspace under the server's name: {saved}")
            with open(saved, encoding="utf-8") as f:
                check(f.read() == "季度简报\n", "the attachment's bytes")

            # The task ran confined: the console shows no notice, and a task that
            # probes the employee's other places is refused there, itself and in
            # a grandchild of its own session.
            if landlock_abi():
                check(await page.evaluate("document.getElementById('tasks-isolation').hidden") is True,
                      "no unconfined notice while tasks are isolated")
                canaries = []
                for folder in (desktop.home, desktop.data_dir, desktop.config_dir, "/tmp"):
                    os.makedirs(folder, exist_ok=True)
                    fd, path = tempfile.mkstemp(prefix="kestrune-canary-", dir=folder)
                    os.write(fd, b"canary\n")
                    os.close(fd)
                    canaries.append(path)
                try:
                    text = "".join("[probe:%s][probe-child:%s]" % (c, c) for c in canaries)
                    probe_task = await start_from_console(page, text)
                    await page.wait_for("document.querySelector('[data-task-id=\"%s\"]').dataset.status"
                                        " === 'completed'" % probe_task, timeout=60)
                    done = await page.evaluate("window.__seen.filter(e => e.task_id === %s && e.event === 'done')"
                                               % json.dumps(probe_task))
                    probes = done[0]["data"]["probes"]
                    check(len(probes) == 2 * len(canaries), f"every probe reported: {probes}")
                    for p in probes:
                        for step in ("read", "list", "write", "create"):
                            check(p[step].startswith("PermissionError"), f"{step} refused: {p}")
                    for c in canaries:
                        with open(c, "rb") as f:
                            check(f.read() == b"canary\n", f"{c} untouched")
                finally:
                    for c in canaries:
                        os.remove(c)
                check("local task isolation: Landlock ABI" in desktop.stderr(), "the start names the isolation")

            # A slow task ends on cancel.
            slow = await start_from_console(page, "[slow] 长时间任务")
            await page.wait_for("window.__seen.some(e => e.task_id === %s && e.event === 'chunk')" % json.dumps(slow))
            await page.evaluate("document.querySelector('[data-task-id=\"%s\"] .tk-cancel').click(), true" % slow)
            await page.wait_for("document.querySelector('[data-task-id=\"%s\"]').dataset.status === 'cancelled'" % slow,
                                timeout=20)

            # Disconnecting the device stops the runtime and tells the page.
            third = await start_from_console(page, "[slow] 断开前的任务")
            await page.wait_for("window.__seen.some(e => e.task_id === %s && e.event === 'chunk')" % json.dumps(third))
            check(len(runtime_processes(desktop.data_dir)) == 1, "one runtime runs")
            await page.evaluate("window.kestruneDesktopWorkspace.disconnect().then(() => true)", timeout=30)
            await page.wait_for("window.__seen.some(e => e.event === 'runtime_exit'"
                                " && e.error === '工作目录或账号已切换，本地任务已停止；请核对已生成文件。')", timeout=10)
            deadline = time.monotonic() + 10
            while runtime_processes(desktop.data_dir) and time.monotonic() < deadline:
                await asyncio.sleep(0.1)
            check(not runtime_processes(desktop.data_dir), "the runtime ended with the disconnect")
            await page.wait_for("!document.getElementById('tasks-banner').hidden")
            # The killed process's own exit never reaches the page.
            exits = await page.evaluate("window.__seen.filter(e => e.event === 'runtime_exit').length")
            check(exits == 1, f"one runtime_exit: {exits}")
            check_log_story(desktop, code, grant)
    finally:
        server.stop()
    print("runtime tasks end-to-end: ok")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(asyncio.run(main()))
    except Exception:
        import traceback
        traceback.print_exc()
        sys.exit(1)
