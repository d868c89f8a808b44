#!/usr/bin/python3
"""Memory of the desktop's process tree per runtime event: the real desktop
signed in and paired against devserver, the demo workspace's task console in
place (as the employee sees it), the substitute runtime streaming chunk
events in tasks of 10,000 at a steady rate (the soak's driver).

usage: runtime_memory.py <kestrune executable> <runtime package zip>
                         [--events 100000] [--rate 500] [--platform offscreen]
                         [--without-console] [--per-task 10000] [--heap]

After each task it weighs the tree (PSS, as the soak does) and the renderer
on its own; the figure is the growth from 10,000 events to the last sample.
Before each weighing the page is left idle for a moment, so that what is
measured is what the tree keeps, not what is in flight.
"""

import argparse
import asyncio
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "soak"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from cdp import Desktop  # noqa: E402
from devserver import DevServer  # noqa: E402
from runtime_tasks_test import open_workspace  # noqa: E402
from soak import pss_kib, process_tree  # noqa: E402

MiB = 1024 * 1024
PER_TASK = 10000

# One task of the flood; resolves with the chunks the page's console was handed.
TASK = """
(async function (count, rate) {
  const rt = window.__kestruneRuntime;
  const task = Array.from(crypto.getRandomValues(new Uint8Array(16)),
                          b => b.toString(16).padStart(2, "0")).join("");
  let chunks = 0, off = null;
  const ended = new Promise(resolve => {
    off = rt.subscribe(e => {
      if (e.task_id !== task) return;
      if (e.event === "chunk") chunks++;
      if (e.event === "done") { off(); resolve(); }
    });
  });
  await rt.start({task_id: task, thread_id: "mem-" + task, agent_id: "bench",
                  text: "[flood:" + count + ":" + rate + "]"});
  await ended;
  return chunks;
})(%d, %d)
"""


def renderer_pids(pids):
    out = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"--type=renderer" in f.read():
                    out.append(pid)
        except OSError:
            pass
    return out


def weigh(session):
    pids = process_tree(session)
    total = renderer = 0
    renderers = set(renderer_pids(pids))
    for pid in pids:
        try:
            pss = pss_kib(pid) * 1024
        except OSError:
            continue
        total += pss
        if pid in renderers:
            renderer += pss
    return total, renderer


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("executable")
    parser.add_argument("package")
    parser.add_argument("--events", type=int, default=100000)
    parser.add_argument("--rate", type=int, default=500)
    parser.add_argument("--platform", default="offscreen")
    parser.add_argument("--without-console", action="store_true",
                        help="remove the task console first: what the bridge alone keeps")
    parser.add_argument("--per-task", type=int, default=PER_TASK,
                        help="events per task after the first 10,000 (the console keeps a bounded tail of each task)")
    parser.add_argument("--heap", action="store_true",
                        help="after each weighing, collect the page's garbage and show its JS heap and elements")
    args = parser.parse_args()

    server = DevServer()
    desktop = Desktop(args.executable, platform=args.platform, env={
        "KESTRUNE_COMPANY_URL": server.root, "KESTRUNE_DESKTOP_PORTABLE_ZIP": args.package})
    try:
        await desktop.start()
        page = await open_workspace(desktop, server)
        code = server.pairing_code()
        paired = await page.evaluate(
            "window.kestruneDesktopWorkspace.pair(%s).then(s => s, e => ({error: String(e)}))" % json.dumps(code),
            timeout=40)
        if not paired.get("path"):
            raise RuntimeError(f"pairing gave no workspace: {paired}")
        # The end-to-end helper's listener keeps every event it sees; the
        # console stays, it is what is measured.
        await page.evaluate("window.__seen = {push() {}}, true")
        if args.without_console:
            await page.evaluate("(e => (e && e.remove(), true))(document.getElementById('runtime'))")
        session = desktop.process.pid
        await asyncio.sleep(3)
        base = weigh(session)
        print(f"{0:7d} events  tree {base[0] / MiB:7.1f} MiB  renderer {base[1] / MiB:7.1f} MiB", flush=True)
        samples = {}
        delivered = 0
        while delivered < args.events:
            count = min(PER_TASK if not delivered else args.per_task, args.events - delivered)
            got = await page.evaluate(TASK % (count, args.rate), timeout=count / args.rate * 4 + 60)
            delivered += got
            await asyncio.sleep(2)
            samples[delivered] = weigh(session)
            tree, renderer = samples[delivered]
            # What the page itself holds, after a full collection, is told
            # apart from what the engine's heaps and caches keep around it;
            # the collection comes after the weighing (and only when asked:
            # it lowers the samples that follow).
            held = ""
            if args.heap:
                await page.send("HeapProfiler.collectGarbage")
                heap = await page.send("Runtime.getHeapUsage")
                nodes = await page.evaluate("document.getElementsByTagName('*').length")
                held = f"  page JS heap {heap['usedSize'] / MiB:5.1f} MiB  elements {nodes}"
            print(f"{delivered:7d} events  tree {tree / MiB:7.1f} MiB  renderer {renderer / MiB:7.1f} MiB{held}",
                  flush=True)
        first = min(samples)
        last = max(samples)
        growth = (samples[last][0] - samples[first][0]) / MiB
        rgrowth = (samples[last][1] - samples[first][1]) / MiB
        # One sample moves by some MiB with the engine's garbage collection;
        # the highest one past the first shows growth that one sample hides.
        peak = max(samples[n][0] for n in samples if n > first) if len(samples) > 1 else samples[first][0]
        print(f"highest tree PSS past {first:,} events: {peak / MiB:.1f} MiB ({(peak - samples[first][0]) / MiB:+.1f} MiB)")
        what = "bridge alone" if args.without_console else "task console shown"
        print(f"ROW\ttree PSS per runtime event ({what}), {first:,} to {last:,} events at {args.rate}/s"
              f"\t{samples[first][0] / MiB:.0f} -> {samples[last][0] / MiB:.0f} MiB ({growth:+.1f} MiB;"
              f" renderer {rgrowth:+.1f} MiB; highest {(peak - samples[first][0]) / MiB:+.1f} MiB)\t-\t-\twithin 20 MiB")
    finally:
        await desktop.stop()
        desktop.cleanup()
        server.stop()


if __name__ == "__main__":
    asyncio.run(main())
