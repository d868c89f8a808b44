#!/usr/bin/python3
"""Start of the desktop against a bare one-window Qt WebEngine program.

usage: measure.py <kestrune> <bare_webengine> <assets dir> <runtime package> [pairs] [minimal_webengine]

With the minimal program (one view, one static page from a file, nothing
else) the rounds rotate among the three programs, and the desktop's PSS is
compared with the minimal one's too; each run prints the PSS of every
process of the tree by its kind (main, zygote, gpu, renderer, utility).

Each run starts the program offscreen with a DevTools port and a fresh data
directory (and, for the desktop, the portable runtime package that an
installed desktop finds beside itself, so that its preparation is part of
the start as it is on a first start), times from the exec to the sign-in page's document being complete
(its load event, read through the DevTools protocol), and at that moment sums
the proportional set size (PSS) of the program's whole process tree. Runs
alternate bare, desktop, bare, ... after one discarded warm-up of each;
ratios are taken per adjacent pair and their median reported, because this
machine's speed drifts between runs. Prints one line per run and the ROW
lines of the benchmark contract.
"""

import asyncio
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import aiohttp

LOAD_COMPLETE = """new Promise(resolve => {
  const done = () => resolve(location.href);
  if (document.readyState === 'complete') done();
  else addEventListener('load', done, {once: true});
})"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def engine_processes():
    """PIDs of web engine helpers alive anywhere on the machine."""
    out = subprocess.run(["pgrep", "-f", "QtWebEngineProcess"], capture_output=True, text=True)
    return [int(p) for p in out.stdout.split()]


def tree(root):
    """root and all its descendants."""
    pids, todo = [], [root]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return pids


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def kind_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            # Chromium rewrites its helpers' argv into one spaced string.
            args = f.read().replace(b"\0", b" ").split()
    except OSError:
        return "gone"
    for a in args:
        if a.startswith(b"--type="):
            return a[7:].decode().replace("-process", "")
    return "main"


async def wait_complete(session, port, page_suffix, deadline):
    """Attaches to the page once its target exists and waits for its load
    event; returns when the document is complete."""
    while True:
        if time.monotonic() > deadline:
            raise TimeoutError("no complete sign-in page")
        try:
            async with session.get(f"http://127.0.0.1:{port}/json/list",
                                   timeout=aiohttp.ClientTimeout(total=2)) as r:
                targets = await r.json(content_type=None)
        except (aiohttp.ClientError, asyncio.TimeoutError, OSError):
            await asyncio.sleep(0.005)
            continue
        target = next((t for t in targets if t.get("type") == "page"
                       and t.get("url", "").endswith(page_suffix)), None)
        if not target:
            await asyncio.sleep(0.005)
            continue
        async with session.ws_connect(target["webSocketDebuggerUrl"], max_msg_size=0) as ws:
            ident = 0
            while time.monotonic() < deadline:
                ident += 1
                await ws.send_json({"id": ident, "method": "Runtime.evaluate",
                                    "params": {"expression": LOAD_COMPLETE, "awaitPromise": True,
                                               "returnByValue": True}})
                while True:
                    msg = await ws.receive(timeout=max(0.1, deadline - time.monotonic()))
                    if msg.type != aiohttp.WSMsgType.TEXT:
                        raise RuntimeError(f"devtools connection ended: {msg}")
                    reply = json.loads(msg.data)
                    if reply.get("id") == ident:
                        break
                href = reply.get("result", {}).get("result", {}).get("value")
                # The evaluation may have run in the document before the
                # navigation committed: only the sign-in page's own counts.
                if isinstance(href, str) and href.endswith(page_suffix):
                    return
                await asyncio.sleep(0.005)
        raise TimeoutError("the page never completed")


async def one_run(kind, command, env_extra, page_suffix):
    port = free_port()
    home = tempfile.mkdtemp(prefix=f"kestrune-start-{kind}-")
    env = dict(os.environ)
    for name in ("KESTRUNE_DEVTOOLS_PORT", "QTWEBENGINE_CHROMIUM_FLAGS", "QTWEBENGINE_REMOTE_DEBUGGING",
                 "KESTRUNE_SHOW_TRAY_WINDOW", "KESTRUNE_DESKTOP_PORTABLE_ZIP", "DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    env.update({"QT_QPA_PLATFORM": "offscreen", "DBUS_SESSION_BUS_ADDRESS": "disabled:",
                "HOME": home, "KESTRUNE_HOME": os.path.join(home, "data"),
                "XDG_CONFIG_HOME": os.path.join(home, "config"),
                "XDG_CACHE_HOME": os.path.join(home, "cache"),
                "XDG_DATA_HOME": os.path.join(home, "share")})
    env.update({k: v.replace("{port}", str(port)) for k, v in env_extra.items()})
    if os.geteuid() == 0:
        # As the desktop does for itself: Chromium's sandbox refuses root.
        env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
    log = open(os.path.join(home, "stderr.log"), "wb")
    proc = None
    try:
        async with aiohttp.ClientSession() as session:
            start = time.monotonic()
            proc = subprocess.Popen(command, env=env, stdout=log, stderr=log, start_new_session=True)
            await wait_complete(session, port, page_suffix, start + 60)
            elapsed = time.monotonic() - start
            pids = tree(proc.pid)
            each = [(kind_of(p), pss_kib(p)) for p in pids]
            pss = sum(k for _, k in each)
        return elapsed, pss, len(pids), each
    except Exception:
        log.flush()
        with open(os.path.join(home, "stderr.log"), "rb") as f:
            sys.stderr.write(f.read().decode("utf-8", "replace")[-3000:])
        raise
    finally:
        if proc and proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        # Helpers that outlived their parent would count against the next run.
        for _ in range(100):
            if not engine_processes():
                break
            time.sleep(0.05)
        log.close()
        shutil.rmtree(home, ignore_errors=True)


async def main():
    kestrune, bare, assets, package = sys.argv[1:5]
    pairs = int(sys.argv[5]) if len(sys.argv) > 5 else 7
    minimal = sys.argv[6] if len(sys.argv) > 6 else None
    # Other web engine programs share library pages with ours and change
    # both the PSS and the timing: wait for them to end.
    waited = time.monotonic()
    # KESTRUNE_BENCH_SHARED_ENGINES=1 measures all the same, for a machine
    # where other programs keep a web engine running: the three programs
    # then share the library pages with them too, and the rows say so.
    shared = os.environ.get("KESTRUNE_BENCH_SHARED_ENGINES") == "1" and engine_processes()
    while engine_processes() and not shared:
        if time.monotonic() - waited > 300:
            print("another web engine program keeps running; not measured", file=sys.stderr)
            return 1
        time.sleep(2)
    runs = {
        "bare": ([bare, assets, "login.html"],
                 {"QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu --remote-debugging-port={port}"},
                 "bare://app/login.html"),
        "desktop": ([kestrune], {"KESTRUNE_DEVTOOLS_PORT": "{port}",
                                 "KESTRUNE_DESKTOP_PORTABLE_ZIP": os.path.abspath(package)},
                    "kestrune://app/login.html"),
    }
    if minimal:
        page = os.path.join(os.path.abspath(assets), "login.html")
        runs["minimal"] = ([minimal, page],
                           {"QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu --remote-debugging-port={port}"},
                           "/login.html")
    kinds = list(runs)
    for kind in kinds:  # warm-up, discarded
        await one_run(kind, *runs[kind])
    results = {k: [] for k in kinds}
    for i in range(pairs):
        order = kinds[i % len(kinds):] + kinds[:i % len(kinds)]
        for kind in order:
            elapsed, pss, count, each = await one_run(kind, *runs[kind])
            results[kind].append((elapsed, pss, count))
            per = ", ".join(f"{k} {v / 1024:.1f}" for k, v in sorted(each, key=lambda x: -x[1]))
            print(f"run {i + 1} {kind}: {elapsed * 1000:.0f} ms, PSS {pss / 1024:.1f} MiB, "
                  f"{count} processes ({per} MiB)", flush=True)
    b, d = results["bare"], results["desktop"]
    time_ratios = [dd[0] / bb[0] for bb, dd in zip(b, d)]
    pss_ratios = [dd[1] / bb[1] for bb, dd in zip(b, d)]
    med = statistics.median
    bt, dt = med(x[0] for x in b) * 1000, med(x[0] for x in d) * 1000
    bp, dp = med(x[1] for x in b) / 1024, med(x[1] for x in d) / 1024
    bc, dc = med(x[2] for x in b), med(x[2] for x in d)
    print(f"time ratios per pair: {' '.join(f'{r:.2f}' for r in time_ratios)}")
    print(f"PSS ratios per pair: {' '.join(f'{r:.3f}' for r in pss_ratios)}")
    print(f"ROW\tdesktop start to a complete sign-in page, offscreen, warm (median of {pairs})\t"
          f"{dt:.0f} ms\t{bt:.0f} ms (bare one-window Qt WebEngine program)\t"
          f"{med(time_ratios):.2f}x (median of adjacent pairs)\t<= 1.1x")
    print(f"ROW\tPSS of the desktop's process tree at that moment (median of {pairs})\t"
          f"{dp:.1f} MiB, {dc:g} processes\t{bp:.1f} MiB, {bc:g} processes (bare program)\t"
          f"{med(pss_ratios):.3f}x (median of adjacent pairs)\t-")
    if minimal:
        m = results["minimal"]
        mp, mc = med(x[1] for x in m) / 1024, med(x[2] for x in m)
        ratios = [dd[1] / mm[1] for mm, dd in zip(m, d)]
        print(f"PSS ratios desktop/minimal per round: {' '.join(f'{r:.3f}' for r in ratios)}")
        note = ", beside other web engine programs" if shared else ""
        print(f"ROW\tPSS of the desktop's process tree vs a minimal one-window program (median of {pairs}{note})\t"
              f"{dp:.1f} MiB, {dc:g} processes\t{mp:.1f} MiB, {mc:g} processes (minimal: one view, one static page)\t"
              f"{med(ratios):.3f}x (median of rounds)\t<= 1.05x")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
