#!/usr/bin/python3
"""Soak: the real desktop signed in and paired against devserver under a
steady load, sampled every 10 s, failing when anything grows past its bound.

usage: soak.py <kestrune executable> <runtime package zip> [--minutes N]
               [--out samples.jsonl] [--plot soak.png] [--platform offscreen]
               [--bounds-only]

Load, all at once for N minutes (default 10):
  - agent file calls at 50 a second through the device channel (one in five
    a write of a new file, then reads, listings and status look-ups of those
    writes), each answer checked;
  - runtime events at 500 a second: flood tasks of the substitute runtime,
    counted by a listener in the web workspace page;
  - a reconnection every 30 s: devserver drops the channel's TCP connection;
  - the device panel open, refreshing every 2 s as it does for the employee.

Every 10 s it records, for the desktop's whole process tree (the desktop,
its browser-engine helpers and the runtime): RSS, PSS, threads, open
descriptors and processes; the journal's size and receipts on disk; and how
long the device panel's receipt listing (served from the receipts index)
takes. After the first minute (start-up and the engine's caches settle) the
samples must stay within BOUNDS of the first sample past that minute.
Written outputs older than the newest 500 are deleted, as an employee
tidying up would, so the granted folder stays small; receipts stay (the
journal keeps every receipt until its retention age).
"""

import argparse
import asyncio
import http.client
import json
import os
import random
import signal
import sys
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from cdp import Desktop  # noqa: E402
from devserver import DevServer  # noqa: E402
from runtime_tasks_test import open_workspace  # noqa: E402

SAMPLE_SECONDS = 10
SETTLE_SECONDS = 60
CALLS_PER_SECOND = 50
EVENTS_PER_SECOND = 500
RECONNECT_SECONDS = 30
KEEP_OUTPUTS = 500

MiB = 1024 * 1024
# Growth allowed after the first minute, against the first sample past it.
# Memory: the engine's and the allocator's caches move by some megabytes
# between samples; a leak of one allocation per call (50/s) or per event
# (500/s) exceeds these within minutes.
BOUNDS = {
    "tree_rss": 96 * MiB,
    "tree_pss": 96 * MiB,
    "main_rss": 48 * MiB,
    "threads": 8,
    "fds": 16,
    "processes": 1,
    "tmp_files": 0,  # absolute: no stray temporary receipt, ever
}
RECEIPT_BYTES = 1024  # journal bytes per receipt on disk, at most
RESULTS_MS = 50  # the device panel's listing, median past the first minute
# Calls refused while the channel reconnects: about one second (the first
# backoff) in every 30, so some 3.3%.
MAX_FAILED_SHARE = 0.06

PAGE_LOAD = """
(function () {
  if (window.__soak) return true;
  const rt = window.__kestruneRuntime;
  const hex = () => Array.from(crypto.getRandomValues(new Uint8Array(16)),
                               b => b.toString(16).padStart(2, "0")).join("");
  const s = window.__soak = {events: 0, tasks: 0, errors: 0, exits: 0, lastError: "", stop: false};
  rt.subscribe(e => {
    if (e.event === "chunk" && String(e.thread_id || "").startsWith("soak-")) s.events++;
    if (e.event === "runtime_exit") s.exits++;
  });
  (async () => {
    while (!s.stop) {
      const task = hex();
      let off = null;
      const ended = new Promise(resolve => {
        off = rt.subscribe(e => {
          if (e.task_id === task && e.event === "done" || e.event === "runtime_exit") { off(); resolve(); }
        });
      });
      try {
        await rt.start({task_id: task, thread_id: "soak-" + task, agent_id: "soak",
                        text: "[flood:%d:%d]"});
        await ended;
        s.tasks++;
      } catch (err) {
        off();
        s.errors++;
        s.lastError = String(err && err.message || err);
        await new Promise(r => setTimeout(r, 1000));
      }
    }
  })();
  return true;
})()
"""

RESULTS_TIMING = """
(async () => {
  const t0 = performance.now();
  const r = await window.kestrune.call('main.App.CompanyResults');
  return {ms: performance.now() - t0, count: Array.isArray(r) ? r.length : -1};
})()
"""


class Control:
    """devserver's control API from worker threads (urllib, no event loop)."""

    def __init__(self, root):
        self.root = root

    def post(self, path, body, timeout=15):
        data = json.dumps(body).encode()
        req = urllib.request.Request(self.root + path, data=data, method="POST",
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def get(self, path, timeout=15):
        with urllib.request.urlopen(self.root + path, timeout=timeout) as r:
            return json.loads(r.read())


class Agent:
    """Plays the company agent: file tool calls at a steady rate."""

    def __init__(self, control, grant, folder, deadline):
        self.c = control
        self.grant = grant
        self.folder = folder
        self.deadline = deadline
        self.lock = threading.Lock()
        self.counts = {"calls": 0, "ok": 0, "offline": 0, "busy": 0, "wrong": 0, "writes": 0,
                       "control_errors": 0}
        self.wrong = []
        self.written = []  # (call id, relative path, content)
        self.stop = threading.Event()

    def call(self, tool, arguments, call_id=None):
        body = {"tool": tool, "arguments": arguments, "grant_id": self.grant["id"],
                "grant_version": self.grant["version"], "agent_id": "soak-agent",
                "thread_id": "soak-thread", "wait": True, "timeout": 5}
        if call_id:
            body["call_id"] = call_id
        status, answer = self.c.post("/_control/devices/current/call", body)
        return status, answer

    def one(self, n):
        kind = n % 5
        with self.lock:
            written = list(self.written[-50:])
        if kind == 0 or not written:
            call_id = os.urandom(16).hex()
            rel = f"soak/w-{n:08d}.txt"
            content = f"soak write {n} " + "x" * 200
            status, answer = self.call("local_write_file", {"path": rel, "content": content}, call_id)
            ok = status == 200 and answer["result"].get("status") == "completed"
            if ok:
                with self.lock:
                    self.written.append((call_id, rel, content))
                    self.counts["writes"] += 1
        elif kind == 1:
            call_id, rel, _ = random.choice(written)
            status, answer = self.call("local_operation_status", {"operation_id": call_id})
            ok = status == 200 and answer["result"].get("status") == "completed" \
                and answer["result"].get("path") == rel
        elif kind in (2, 3):
            _, rel, content = random.choice(written)
            status, answer = self.call("local_read_file", {"path": rel})
            ok = status == 200 and answer["result"].get("text") == content
        else:
            status, answer = self.call("local_list_directory", {"path": "listed"})
            ok = status == 200 and len(answer["result"].get("entries") or []) == 20
        with self.lock:
            self.counts["calls"] += 1
            if ok:
                self.counts["ok"] += 1
            elif status == 200 and answer["result"].get("error") == "device_busy":
                self.counts["busy"] += 1
            elif status in (409, 504):  # not connected, or the answer lost to a drop
                self.counts["offline"] += 1
            else:
                self.counts["wrong"] += 1
                if len(self.wrong) < 10:
                    self.wrong.append({"status": status, "answer": answer})

    def run(self, worker, workers):
        period = workers / CALLS_PER_SECOND
        start = time.monotonic()
        n = worker
        while not self.stop.is_set() and time.monotonic() < self.deadline:
            try:
                self.one(n)
            except (OSError, ValueError, http.client.HTTPException) as e:
                # The control request itself failed (timed out while the
                # device was away): a call without answer, not a dead worker.
                with self.lock:
                    self.counts["calls"] += 1
                    self.counts["offline"] += 1
                    self.counts["control_errors"] += 1
                    if len(self.wrong) < 10:
                        self.wrong.append({"control": f"{type(e).__name__}: {e}"})
            n += workers
            due = start + (n - worker) / workers * period
            pause = due - time.monotonic()
            if pause > 0:
                self.stop.wait(pause)

    def tidy(self):
        """Deletes outputs beyond the newest KEEP_OUTPUTS (receipts stay)."""
        with self.lock:
            old, self.written = self.written[:-KEEP_OUTPUTS], self.written[-KEEP_OUTPUTS:]
        for _, rel, _ in old:
            try:
                os.unlink(os.path.join(self.folder, rel))
            except OSError:
                pass


def process_tree(session):
    """Processes of the desktop's session (it starts one of its own)."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] not in ("Z", "X") and int(fields[3]) == session:
            pids.append(int(name))
    return pids


def status_field(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def measure_tree(main_pid):
    out = {"tree_rss": 0, "tree_pss": 0, "threads": 0, "fds": 0, "processes": 0}
    for pid in process_tree(main_pid):
        try:
            rss = status_field(pid, "VmRSS") * 1024
            pss = pss_kib(pid) * 1024
            threads = status_field(pid, "Threads")
            fds = len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            continue
        out["tree_rss"] += rss
        out["tree_pss"] += pss
        out["threads"] += threads
        out["fds"] += fds
        out["processes"] += 1
        if pid == main_pid:
            out["main_rss"] = rss
            out["main_threads"] = threads
            out["main_fds"] = fds
    return out


def measure_journal(journal):
    """Bytes and receipts of the journal, and its stray temporary files: a
    receipt being replaced has one for a moment, so only those older than
    five seconds count."""
    out = {"journal_bytes": 0, "receipts": 0, "tmp_files": 0}
    now = time.time()
    for dirpath, _, names in os.walk(journal):
        for name in names:
            try:
                st = os.stat(os.path.join(dirpath, name))
            except OSError:
                continue
            out["journal_bytes"] += st.st_size
            if name.endswith(".json"):
                out["receipts"] += 1
            elif name.endswith(".tmp") and now - st.st_mtime > 5:
                out["tmp_files"] += 1
    return out


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else 0


def check_bounds(samples, counts, timed=True):
    """The failures, as texts; empty when every bound holds."""
    failures = []
    settled = [s for s in samples if s["t"] >= SETTLE_SECONDS]
    if len(settled) < 2:
        return [f"too few samples past the first minute: {len(settled)}"]
    base = settled[0]
    for key, allowed in BOUNDS.items():
        worst = max(settled, key=lambda s: s[key])
        grown = worst[key] - (0 if key == "tmp_files" else base[key])
        if grown > allowed:
            failures.append(f"{key} grew by {grown} (bound {allowed}): {base[key]} at {base['t']:.0f} s, "
                            f"{worst[key]} at {worst['t']:.0f} s")
    last = samples[-1]
    if last["receipts"] and last["journal_bytes"] > RECEIPT_BYTES * last["receipts"]:
        failures.append(f"journal {last['journal_bytes']} bytes for {last['receipts']} receipts "
                        f"(bound {RECEIPT_BYTES} a receipt)")
    if last["receipts"] < counts["writes"]:
        failures.append(f"{counts['writes']} writes completed but {last['receipts']} receipts on disk")
    # The listing waits for the file service's lock, which a write holds
    # through its flushes to disk, so single samples spike with the disk;
    # the medians show whether the listing itself grows with the journal.
    times = [s["results_ms"] for s in settled]
    half = len(times) // 2
    early, late = median(times[:max(half, 1)]), median(times[half:])
    # Times are judged only in the benchmark's own runs: beside other tests
    # they measure the machine's load, not the listing.
    if timed and median(times) > RESULTS_MS:
        failures.append(f"device panel receipt listing: median {median(times):.1f} ms (bound {RESULTS_MS} ms)")
    if timed and late > 3 * early + 5:
        failures.append(f"device panel receipt listing grew: median {early:.1f} ms, then {late:.1f} ms")
    if any(s["results_count"] != 20 for s in settled):
        failures.append("device panel listing did not hold the 20 newest receipts: "
                        f"{[s['results_count'] for s in settled]}")
    return failures


def plot(samples, path, title):
    """The curves as a PNG, drawn by gnuplot from a data file beside it."""
    import subprocess
    data = path + ".dat"
    with open(data, "w") as f:
        for s in samples:
            f.write(" ".join(str(v) for v in (
                s["t"] / 60, s["tree_rss"] / MiB, s["tree_pss"] / MiB, s.get("main_rss", 0) / MiB,
                s["threads"], s["fds"], s["receipts"], s["journal_bytes"] / 1024, s["results_ms"],
                s["calls_rate"], s["events_rate"])) + "\n")
    script = f"""
set terminal png size 1100,900 font ",9"
set output "{path}"
set multiplot layout 3,2 title "{title}"
set grid
set key top left
set xlabel "minutes"
set arrow from {SETTLE_SECONDS / 60},graph 0 to {SETTLE_SECONDS / 60},graph 1 nohead dt 3 lc "grey"
set title "memory of the process tree (MiB)"
plot "{data}" u 1:2 w l t "RSS", "" u 1:3 w l t "PSS", "" u 1:4 w l t "desktop process RSS"
set title "threads and descriptors (whole tree)"
plot "{data}" u 1:5 w l t "threads", "" u 1:6 w l t "descriptors"
set title "journal"
plot "{data}" u 1:7 w l t "receipts", "" u 1:8 w l t "KiB on disk"
set title "device panel receipt listing (ms)"
plot "{data}" u 1:9 w lp pt 7 ps 0.4 t "CompanyResults"
set title "file calls answered per second"
plot "{data}" u 1:10 w l t "calls/s"
set title "runtime events reaching the page per second"
plot "{data}" u 1:11 w l t "events/s"
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


async def soak(args):
    # A stopped soak still ends the desktop and the server it started.
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, asyncio.current_task().cancel)
    server = DevServer()
    control = Control(server.root)
    desktop = Desktop(args.executable, platform=args.platform, env={
        "KESTRUNE_COMPANY_URL": server.root, "KESTRUNE_DESKTOP_PORTABLE_ZIP": args.package})
    samples = []
    agent = None
    out = open(args.out, "w") if args.out else None
    try:
        await desktop.start()
        page = await open_workspace(desktop, server)
        code = server.pairing_code()
        paired = await page.evaluate(
            "window.kestruneDesktopWorkspace.pair(%s).then(s => s, e => ({error: String(e)}))" % json.dumps(code),
            timeout=40)
        folder = paired.get("path")
        if not folder:
            raise RuntimeError(f"pairing gave no workspace: {paired}")
        deadline = time.monotonic() + 20
        grant = None
        while grant is None and time.monotonic() < deadline:
            for d in control.get("/_control/state")["devices"]:
                for g in d.get("grants") or []:
                    if g.get("writable") and g.get("allow_k9r"):
                        grant = g
            await asyncio.sleep(0.2)
        if grant is None:
            raise RuntimeError("the device published no writable grant with consent")
        os.makedirs(os.path.join(folder, "soak"), exist_ok=True)
        os.makedirs(os.path.join(folder, "listed"), exist_ok=True)
        for i in range(20):
            with open(os.path.join(folder, "listed", f"entry-{i:02d}.txt"), "w") as f:
                f.write("listed\n")
        # The page's task console keeps every chunk it shows, and the
        # end-to-end helper's listener keeps every event it sees; the soak is
        # about the desktop, so the events go to the soak's counting listener.
        await page.evaluate("(e => (e && e.remove(), true))(document.getElementById('runtime'))")
        await page.evaluate("window.__seen = {push() {}}, true")
        panel = await desktop.device_panel(page)
        await panel.wait_for("typeof window.kestrune === 'object'")
        journal = os.path.join(desktop.config_dir, "kestrune", "company-operations")

        start = time.monotonic()
        end = start + args.minutes * 60
        agent = Agent(control, grant, folder, end)
        # Seed one write so that reads and status look-ups have something.
        agent.one(10 ** 7)
        # Four at a time: the device has four call slots and answers a fifth call busy.
        workers = [threading.Thread(target=agent.run, args=(i, 4), daemon=True) for i in range(4)]
        for w in workers:
            w.start()
        chunk = EVENTS_PER_SECOND * 30
        await page.evaluate(PAGE_LOAD % (chunk, EVENTS_PER_SECOND))

        next_sample = start
        next_drop = start + RECONNECT_SECONDS
        reconnects = []
        last = {"calls": 0, "events": 0, "t": 0.0}
        while True:
            now = time.monotonic()
            if now >= next_drop and now < end:
                next_drop += RECONNECT_SECONDS
                before = control.get("/_control/events?kind=none&timeout=0")["next"]
                dropped = time.time()
                control.post("/_control/devices/current/drop", {})
                got = await asyncio.to_thread(
                    control.get, f"/_control/events?kind=connected&since={before}&count=1&timeout=20", 30)
                reconnects.append(round(got["events"][0]["at"] - dropped, 2) if got["events"] else None)
            if now >= next_sample:
                next_sample += SAMPLE_SECONDS
                t = now - start
                s = {"t": round(t, 1)}
                s.update(measure_tree(desktop.process.pid))
                s.update(measure_journal(journal))
                r = await panel.evaluate(RESULTS_TIMING)
                s["results_ms"], s["results_count"] = round(r["ms"], 2), r["count"]
                soak_state = await page.evaluate("window.__soak")
                with agent.lock:
                    counts = dict(agent.counts)
                dt = max(t - last["t"], 1e-9)
                s["calls_rate"] = round((counts["ok"] - last["calls"]) / dt, 1) if samples else 0
                s["events_rate"] = round((soak_state["events"] - last["events"]) / dt, 1) if samples else 0
                last = {"calls": counts["ok"], "events": soak_state["events"], "t": t}
                s.update({"calls": counts, "page": soak_state, "reconnects": len(reconnects)})
                samples.append(s)
                if out:
                    out.write(json.dumps(s) + "\n")
                    out.flush()
                print(f"{t:7.0f}s rss {s['tree_rss'] / MiB:7.1f} MiB pss {s['tree_pss'] / MiB:7.1f} MiB "
                      f"main {s.get('main_rss', 0) / MiB:6.1f} MiB thr {s['threads']:4d} fds {s['fds']:4d} "
                      f"procs {s['processes']} receipts {s['receipts']:6d} ({s['journal_bytes'] / 1024:.0f} KiB) "
                      f"list {s['results_ms']:.1f} ms calls/s {s['calls_rate']} events/s {s['events_rate']}",
                      flush=True)
                agent.tidy()
                if desktop.process.poll() is not None:
                    raise RuntimeError(f"the desktop exited with {desktop.process.returncode}")
            if now >= end:
                break
            await asyncio.sleep(0.2)
        agent.stop.set()
        for w in workers:
            w.join(10)
        await page.evaluate("window.__soak.stop = true")
        counts = dict(agent.counts)
        failures = check_bounds(samples, counts, timed=not args.bounds_only)
        if counts["wrong"]:
            failures.append(f"{counts['wrong']} calls answered wrongly: {agent.wrong}")
        if args.bounds_only:
            # The short form in the test suite shares the machine with other
            # tests: the load may fall short of its rate there, and only the
            # growth bounds and the answers' correctness are judged.
            pass
        elif counts["offline"] > MAX_FAILED_SHARE * counts["calls"]:
            failures.append(f"{counts['offline']} of {counts['calls']} calls unanswered (bound "
                            f"{MAX_FAILED_SHARE:.0%})")
        if any(r is None for r in reconnects):
            failures.append(f"a reconnection did not come within 20 s: {reconnects}")
        final = samples[-1]
        events = final["page"]["events"]
        wanted = EVENTS_PER_SECOND * args.minutes * 60
        if args.bounds_only:
            pass
        elif events < 0.8 * wanted:
            failures.append(f"{events} runtime events reached the page, fewer than 80% of {wanted}")
        if not args.bounds_only and counts["ok"] < 0.8 * CALLS_PER_SECOND * args.minutes * 60:
            failures.append(f"{counts['ok']} calls answered, fewer than 80% of the rate")
        summary = {"minutes": args.minutes, "calls": counts, "events": events, "page": final["page"],
                   "reconnects": reconnects, "failures": failures}
        print(json.dumps(summary, indent=1))
        if args.plot:
            plot(samples, args.plot, f"soak, {args.minutes} minutes")
        if failures:
            print("soak: FAILED\n  " + "\n  ".join(failures))
            sys.stderr.write(desktop.stderr()[-3000:] + "\n")
            return 1
        print("soak: ok, every bound held")
        return 0
    finally:
        if agent:
            agent.stop.set()
        if out:
            out.close()
        await desktop.stop()
        desktop.cleanup()
        server.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("executable")
    p.add_argument("package")
    p.add_argument("--minutes", type=float, default=10)
    p.add_argument("--out")
    p.add_argument("--plot")
    p.add_argument("--platform", default="offscreen")
    p.add_argument("--bounds-only", action="store_true",
                   help="judge the growth bounds and the answers, not the load's rate or the listing's times")
    args = p.parse_args()
    sys.exit(asyncio.run(soak(args)))


if __name__ == "__main__":
    main()
