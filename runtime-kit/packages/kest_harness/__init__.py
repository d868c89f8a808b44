"""Runs one local task: streams its reply, reports a tool's output, writes
its output files into the working directory and describes them.

A task waits for approval before it writes files when its HITL policy asks
for it, applies steering messages between steps and stops early on cancel.

Markers in the task's text select behaviours the desktop's tests need:

  [slow]          about ten seconds of chunks, a quarter second apart
  [hitl]          asks for approval before writing, as hitl_policy "always"
  [fail:TEXT]     ends with "done" status "failed" and error TEXT (a code or a text)
  [flood:N]       streams N numbered chunks as fast as the pipe takes them, each
                  stamped with when it was written (monotonic "t", wall-clock "w")
  [flood:N:R]     the same at a steady R chunks a second
  [big:N]         streams one chunk whose text is N bytes long
  [spawn]         starts a helper process that lives until the task ends and
                  reports its pid in "process_output"
  [deaf]          the runtime stops reading its standard input after
                  answering this start (see quilm.company_runtime)
  [probe:PATH]    tries to read, list, overwrite and create beside PATH and
                  reports each outcome ("ok" or the error) in "process_output"
                  and in the "done" event's data.probes
  [probe-child:PATH]  the same from a grandchild started in a new session
  [touch:PATH]    opens PATH for appending; a refusal fails the task with the
                  error's own text
PATH may name environment variables ($TMPDIR, $KESTRUNE_HOME); it ends at "]".
"""
import hashlib
import json
import os
import re
import subprocess
import sys
import struct
import threading
import time
import uuid
import zlib

STEP_SECONDS = 0.02
SLOW_STEP_SECONDS = 0.25
SLOW_CHUNKS = 40
APPROVAL_POLICIES = ("always", "ask", "require_approval", "manual")
MARKER = re.compile(
    r"\[(slow|hitl|spawn|deaf|fail:[^\]]*|flood:\d+(?::\d+)?|big:\d+|probe:[^\]]+|probe-child:[^\]]+"
    r"|touch:[^\]]+)\]")
# Markers that may appear more than once, each with its own argument.
REPEATED = ("probe", "probe-child")
PACKAGES = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def markers(text):
    """The behaviour markers of a task text: name -> argument ("" for none);
    for the repeated ones name -> list of arguments."""
    found = {}
    for m in MARKER.finditer(text or ""):
        name, _, arg = m.group(1).partition(":")
        if name in REPEATED:
            found.setdefault(name, []).append(arg)
        else:
            found[name] = arg
    return found


def probe(path):
    """What this process may do at path: read it (a file's bytes or a folder's
    names), list its folder, overwrite it and create a new file beside it.
    Each outcome is "ok" or the error's class and text."""
    path = os.path.expandvars(path)
    folder = path if os.path.isdir(path) else (os.path.dirname(path) or ".")
    out = {"path": path, "pid": os.getpid(), "new_session": os.getsid(0) == os.getpid()}

    def attempt(name, action):
        try:
            action()
            out[name] = "ok"
        except OSError as exc:
            out[name] = "%s: %s" % (type(exc).__name__, exc.strerror or exc)

    def read():
        if os.path.isdir(path):
            os.listdir(path)
        else:
            with open(path, "rb") as f:
                f.read()

    def overwrite():
        if os.path.isdir(path):
            raise IsADirectoryError(21, "a folder is not overwritten")
        with open(path, "wb") as f:
            f.write(b"probed\n")

    def create():
        name = os.path.join(folder, "probe-%s.tmp" % uuid.uuid4().hex[:12])
        with open(name, "wb") as f:
            f.write(b"probe\n")
        os.remove(name)

    attempt("read", read)
    attempt("list", lambda: os.listdir(folder))
    attempt("write", overwrite)
    attempt("create", create)
    return out


def probe_in_grandchild(path):
    """probe(path) from a new process in a session of its own (setsid)."""
    code = ("import json, sys\nsys.path.insert(0, sys.argv[1])\nimport kest_harness\n"
            "print(json.dumps(kest_harness.probe(sys.argv[2])))")
    done = subprocess.run([sys.executable, "-c", code, PACKAGES, path], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=30, start_new_session=True)
    try:
        result = json.loads(done.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        result = {"path": path, "error": "probe child failed (exit %d): %s" % (done.returncode, done.stderr[-300:])}
    result["child"] = True
    return result


def png_bytes(width=32, height=32):
    """A small RGB gradient as a PNG file."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows += bytes((x * 255 // (width - 1), y * 255 // (height - 1), 160))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b"")


def safe_stem(task_id):
    """A file name stem from the task id that cannot leave the directory."""
    if re.fullmatch(r"[A-Za-z0-9_-]{1,64}", task_id or ""):
        return task_id
    return hashlib.sha256((task_id or "").encode()).hexdigest()[:32]


def describe(path):
    with open(path, "rb") as f:
        data = f.read()
    return {"path": os.path.abspath(path), "sha256": hashlib.sha256(data).hexdigest(),
            "size": len(data), "name": os.path.basename(path)}


class Task:
    def __init__(self, record, params, emit, on_change):
        self.record = record
        self.params = params
        self.emit = emit
        self.on_change = on_change
        self.cancelled = threading.Event()
        self.wake = threading.Condition()
        self.steers = []  # pending steering messages
        self.applied = []
        self.turn = 1
        self.pending_hitl = None
        self.decision = None
        self.markers = markers(params.get("text"))
        self.policy = params.get("hitl_policy") or ("always" if "hitl" in self.markers else "")
        self.step_seconds = SLOW_STEP_SECONDS if "slow" in self.markers else STEP_SECONDS
        self.helper = None

    @property
    def turn_id(self):
        return "%s:%d" % (self.record["task_id"], self.turn)

    def event(self, name, **fields):
        self.emit(dict(event=name, thread_id=self.record["thread_id"], task_id=self.record["task_id"], **fields))

    def set_status(self, status, sync_state):
        self.record["status"] = status
        self.record["sync_state"] = sync_state
        self.on_change()

    # Requests from other threads ------------------------------------------------
    def add_steer(self, text, client_pending_id):
        with self.wake:
            item = {"pending_id": uuid.uuid4().hex, "client_pending_id": client_pending_id or "", "text": text}
            self.steers.append(item)
        self.event("steer", frame=dict(type="queued", turn_id=self.turn_id, **item))
        return item

    def remove_steer(self, pending_id, client_pending_id):
        with self.wake:
            for i, item in enumerate(self.steers):
                if (pending_id and item["pending_id"] == pending_id) or (
                        client_pending_id and item["client_pending_id"] == client_pending_id):
                    del self.steers[i]
                    break
            else:
                return None
        self.event("steer", frame=dict(type="removed", turn_id=self.turn_id, **item))
        return item

    def cancel(self):
        self.cancelled.set()
        with self.wake:
            self.wake.notify_all()

    def resume(self, pending_id, decisions, policy):
        with self.wake:
            if not self.pending_hitl or self.pending_hitl != pending_id:
                return False
            self.decision = decisions
            if policy:
                self.policy = policy
            self.pending_hitl = None
            self.wake.notify_all()
        return True

    # The task itself ----------------------------------------------------------------
    def _step(self):
        if self.cancelled.wait(self.step_seconds):
            raise _Cancelled()
        with self.wake:
            taken, self.steers = self.steers, []
        for item in taken:
            self.turn += 1
            self.applied.append(item["text"])
            self.event("steer", frame=dict(type="applied", turn_id=self.turn_id, **item))

    def _approved(self, files):
        if self.policy not in APPROVAL_POLICIES:
            return True
        pending = uuid.uuid4().hex
        with self.wake:
            self.pending_hitl = pending
        self.set_status("awaiting_approval", "awaiting_approval")
        self.event("hitl_request", status="awaiting_approval", sync_state="awaiting_approval",
                   data={"pending_id": pending, "action": "write_files", "files": files})
        with self.wake:
            while self.pending_hitl == pending and not self.cancelled.is_set():
                self.wake.wait()
        if self.cancelled.is_set():
            raise _Cancelled()
        self.set_status("running", "local")
        return _approves(self.decision)

    def run(self):
        try:
            self._run()
        except _Cancelled:
            self.set_status("cancelled", "synced")
            self.event("done", status="cancelled", sync_state="synced", artifacts=[])
        except Exception as exc:  # reported to the page as the task's failure
            self.set_status("failed", "synced")
            self.event("done", status="failed", sync_state="synced", error=str(exc), artifacts=[])
        finally:
            if self.helper is not None:
                self.helper.kill()
                self.helper.wait()

    def _run(self):
        text = self.params.get("text") or ""
        if "spawn" in self.markers:
            self.helper = subprocess.Popen([sys.executable, "-c", "import time\nwhile True: time.sleep(1)"],
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            self.event("process_output", tool_call_id="tc-helper", stream="stdout",
                       content="helper pid %d\n" % self.helper.pid)
        if "flood" in self.markers:
            count_text, _, rate_text = self.markers["flood"].partition(":")
            count, rate = int(count_text), int(rate_text or 0)
            began = time.monotonic()
            for i in range(count):
                if rate:
                    delay = began + i / rate - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                # When it was written: monotonic nanoseconds and wall-clock milliseconds,
                # for measuring the way to the page.
                self.event("chunk", data={"seq": i, "turn_id": self.turn_id,
                                          "t": time.monotonic_ns(), "w": time.time() * 1000})
            self.set_status("completed", "synced")
            self.event("done", status="completed", sync_state="synced", artifacts=[], data={"count": count})
            return
        if "big" in self.markers:
            self.event("chunk", data={"text": "x" * int(self.markers["big"]), "turn_id": self.turn_id})
        reply = "已收到任务：%s。正在整理结果文件。" % text
        pieces = [reply[i:i + 8] for i in range(0, len(reply), 8)]
        if "slow" in self.markers:
            pieces += ["…"] * (SLOW_CHUNKS - len(pieces))
        for piece in pieces:
            self._step()
            self.event("chunk", data={"text": piece, "turn_id": self.turn_id})
        if "fail" in self.markers:
            raise RuntimeError(self.markers["fail"] or "task_failed")
        if "touch" in self.markers:
            with open(os.path.expandvars(self.markers["touch"]), "a", encoding="utf-8"):
                pass
        probes = [probe(p) for p in self.markers.get("probe", [])]
        probes += [probe_in_grandchild(p) for p in self.markers.get("probe-child", [])]
        if probes:
            self.event("process_output", tool_call_id="tc-probe", stream="stdout",
                       content="".join(json.dumps(p, ensure_ascii=False) + "\n" for p in probes))
        stem = safe_stem(self.record["task_id"])
        names = [stem + "-summary.txt", stem + "-chart.png"]
        tool_call = "tc-" + uuid.uuid4().hex[:12]
        self.event("process_output", tool_call_id=tool_call, stream="stdout",
                   content="writing %s\n" % ", ".join(names))
        self._step()
        if not self._approved(names):
            self.set_status("completed", "synced")
            self.event("done", status="completed", sync_state="synced", artifacts=[],
                       data={"text": reply, "skipped": "rejected"})
            return
        summary = "task: %s\nthread: %s\nrequest: %s\n" % (self.record["task_id"], self.record["thread_id"], text)
        for steer in self.applied:
            summary += "steer: %s\n" % steer
        with open(names[0], "w", encoding="utf-8") as f:
            f.write(summary)
        with open(names[1], "wb") as f:
            f.write(png_bytes())
        self.event("process_output", tool_call_id=tool_call, stream="stderr", content="2 files written\n")
        self._step()
        artifacts = [describe(n) for n in names]
        self.record["artifacts"] = artifacts
        self.set_status("completed", "synced")
        data = {"text": reply}
        if probes:
            data["probes"] = probes
        self.event("done", status="completed", sync_state="synced", artifacts=artifacts, data=data)


class _Cancelled(Exception):
    pass


def _approves(decisions):
    """True unless the decisions reject the pending action."""
    items = decisions if isinstance(decisions, list) else [decisions]
    for d in items:
        value = d.get("decision") or d.get("type") if isinstance(d, dict) else d
        if str(value).lower() in ("reject", "rejected", "deny", "denied", "false"):
            return False
    return True
