#!/usr/bin/python3
"""Runtime events through the real desktop: from the substitute runtime's
standard output to a listener in the web workspace page.

usage: desktop_events.py <kestrune executable> <runtime package zip> [events]

Signs in, pairs the device from the page (the workspace flow gives the
account its default folder), then in the page: times "start" to the first
chunk of a short task, and floods chunk events, each stamped by the runtime
with the wall-clock time it was written; the page's listener notes when each
arrives. Prints events per second and p50/p99 latency. Needs a desktop that
answers workspace pairing.
"""

import asyncio
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from cdp import Desktop  # noqa: E402
from devserver import DevServer  # noqa: E402
from runtime_tasks_test import open_workspace  # noqa: E402

MEASURE = """
(async function (count) {
  const rt = window.__kestruneRuntime;
  const hex = () => Array.from(crypto.getRandomValues(new Uint8Array(16)), b => b.toString(16).padStart(2, "0")).join("");
  const now = () => performance.timeOrigin + performance.now();

  // start -> first chunk of an ordinary task
  const first = hex();
  let sent = 0, firstChunk = 0;
  const gotFirst = new Promise(resolve => {
    const off = rt.subscribe(e => {
      if (e.task_id === first && e.event === "chunk") { firstChunk = now(); off(); resolve(); }
    });
  });
  sent = now();
  await rt.start({task_id: first, thread_id: "bench-" + first, agent_id: "bench", text: "hello"});
  await gotFirst;

  // A flood (as fast as the runtime writes) gives the rate; a steady stream
  // well below it gives the latency of one event that does not queue.
  async function stream(marker) {
    const task = hex();
    const lat = [];
    let begin = 0, end = 0;
    const finished = new Promise(resolve => {
      const off = rt.subscribe(e => {
        if (e.task_id !== task) return;
        const at = now();
        if (e.event === "chunk") {
          if (!begin) begin = at;
          end = at;
          lat.push(at - e.data.w);
        } else if (e.event === "done") { off(); resolve(); }
      });
    });
    await rt.start({task_id: task, thread_id: "bench-" + task, agent_id: "bench", text: marker});
    await finished;
    lat.sort((a, b) => a - b);
    const pct = p => lat[Math.floor(p * (lat.length - 1))];
    return {events: lat.length, perSecond: lat.length / ((end - begin) / 1000), p50: pct(0.5), p99: pct(0.99),
            max: lat[lat.length - 1]};
  }
  const flood = await stream("[flood:" + count + "]");
  const steady = await stream("[flood:2000:500]");
  return Object.assign(flood, {firstChunk: firstChunk - sent, steady: steady});
})(%d)
"""


async def main():
    executable, package = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
    server = DevServer()
    desktop = Desktop(executable, env={"KESTRUNE_COMPANY_URL": server.root, "KESTRUNE_DESKTOP_PORTABLE_ZIP": package})
    try:
        await desktop.start()
        page = await open_workspace(desktop, server)
        code = server.pairing_code()
        await page.evaluate("window.kestruneDesktopWorkspace.pair(%s).then(() => true)" % json.dumps(code), timeout=40)
        if os.environ.get("BENCH_DETACH"):
            await page.evaluate("document.getElementById('runtime').remove(), true")
        r = await page.evaluate(MEASURE % count, timeout=600)
        print(json.dumps(r))
        print(f"chunk events delivered:   {r['events']}")
        print(f"events per second:        {r['perSecond']:.0f}")
        print(f"latency write->listener:  p50 {r['p50']:.2f} ms, p99 {r['p99']:.2f} ms, max {r['max']:.2f} ms")
        print(f"start -> first chunk:     {r['firstChunk']:.1f} ms")
        s = r["steady"]
        print(f"steady 500/s, {s['events']} events: p50 {s['p50']:.2f} ms, p99 {s['p99']:.2f} ms, max {s['max']:.2f} ms")
        print(f"ROW\truntime events to the page, flood of {r['events']}\t{r['perSecond']:.0f}/s\t-\t-\t-")
        print(f"ROW\truntime event to the page, steady 500/s\tp50 {s['p50']:.2f} ms, p99 {s['p99']:.2f} ms\t-\t-\t-")
    finally:
        await desktop.stop()
        desktop.cleanup()
        server.stop()


if __name__ == "__main__":
    asyncio.run(main())
