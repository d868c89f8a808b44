"""The substitute local agent runtime's line protocol.

Standard input carries one request per line: {"id", "method", "params"}.
Standard output carries nothing but one JSON message per line: exactly one
reply per request (same "id", with "result" or a non-empty "error") and
events without "id", tied to a conversation and a task by "thread_id" and
"task_id". Standard error is free text for diagnostics.
"""
import json
import os
import platform
import subprocess
import sys
import threading

import kest_gateway as codes
from kest_gateway import RuntimeFailure
from kest_harness import Task
from kest_memory import FINAL, TaskStore

VERSION = "0.1.0"


class Runtime:
    def __init__(self, out):
        self._out = out
        self._out_lock = threading.Lock()
        self.initialized = False
        self.store = None
        self.running = {}  # task_id -> Task
        self.settings = {}
        self.deaf = False  # stops reading requests: a runtime that hangs

    # Output ---------------------------------------------------------------
    def send(self, message):
        line = json.dumps(message, ensure_ascii=False, separators=(",", ":")) + "\n"
        with self._out_lock:
            self._out.write(line.encode("utf-8"))
            self._out.flush()

    def save(self):
        try:
            self.store.save()
        except OSError as exc:
            sys.stderr.write("runtime: cannot save task records: %s\n" % exc)

    # Requests -------------------------------------------------------------
    def handle(self, request):
        rid = request.get("id")
        method = request.get("method")
        params = request.get("params")
        if not isinstance(rid, str) or not rid:
            sys.stderr.write("runtime: request without id ignored\n")
            return
        try:
            if params is None:
                params = {}
            if not isinstance(params, dict):
                raise RuntimeFailure("invalid_params")
            handler = getattr(self, "m_" + method, None) if isinstance(method, str) else None
            if handler is None:
                raise RuntimeFailure("unknown_method: %s" % method)
            if method != "initialize" and not self.initialized:
                raise RuntimeFailure("runtime_not_initialized")
            result = handler(params)
        except RuntimeFailure as failure:
            self.send({"id": rid, "error": failure.code})
            return
        except Exception as exc:  # a fault here must still answer the request
            sys.stderr.write("runtime: %s failed: %r\n" % (method, exc))
            self.send({"id": rid, "error": "internal_error: %s" % exc})
            return
        self.send({"id": rid, "result": result})

    def m_initialize(self, params):
        crash_marker = os.environ.get("KESTRUNE_SUBSTITUTE_CRASH_ONCE", "")
        if crash_marker and os.path.exists(crash_marker):
            # A test's way to make one start die while answering "initialize".
            os.remove(crash_marker)
            sys.stderr.write("OSError: simulated crash during initialize\n")
            sys.stderr.flush()
            os._exit(3)
        home = os.environ.get("KESTRUNE_HOME", "")
        if not home:
            raise RuntimeFailure("KESTRUNE_HOME is not set")
        work = os.path.realpath(os.getcwd())
        state = os.path.realpath(home)
        if state == work or state.startswith(work + os.sep):
            raise RuntimeFailure(codes.RUNTIME_DATA_INSIDE_PROJECT)
        self.settings = params
        if self.store is None:
            self.store = TaskStore(home)
        self.initialized = True
        return {
            "protocol_version": 1,
            "runtime": "kestrune-substitute-runtime",
            "version": VERSION,
            "pid": os.getpid(),
            "workspace": work,
            "reconcile_required": [t["task_id"] for t in self.store.tasks.values()
                                   if t.get("sync_state") == "needs_reconcile"],
        }

    def m_status(self, params):
        active = [
            {k: t.get(k, "") for k in ("thread_id", "task_id", "status", "sync_state")}
            for t in self.store.tasks.values()
            if t.get("status") not in FINAL
        ]
        result = {"active_tasks": active}
        if params.get("verify_tools"):
            result["tools"] = self.tool_versions()
        return result

    def tool_versions(self):
        tools = {"python": platform.python_version()}
        tool_bin = os.environ.get("KESTRUNE_COMPANY_TOOL_BIN", "")
        for name in ("ffmpeg", "ffprobe"):
            path = os.path.join(tool_bin, name + (".exe" if os.name == "nt" else ""))
            try:
                out = subprocess.run([path, "-version"], capture_output=True, text=True, timeout=10)
                first = out.stdout.splitlines()[0] if out.stdout else ""
                tools[name] = first if out.returncode == 0 and first else "unavailable"
            except (OSError, subprocess.SubprocessError):
                tools[name] = "unavailable"
        return tools

    def m_start(self, params):
        task_id = _text(params, "task_id", required=True)
        thread_id = _text(params, "thread_id", required=True)
        _text(params, "text")
        if self.store.active_for_thread(thread_id):
            raise RuntimeFailure(codes.THREAD_ALREADY_RUNNING)
        if task_id in self.store.tasks:
            raise RuntimeFailure(codes.TASK_SELECTION_CHANGED)
        edit = params.get("edit_message_id")
        if edit and edit not in [t["task_id"] for t in self.store.for_thread(thread_id)]:
            raise RuntimeFailure(codes.EDIT_MESSAGE_NOT_FOUND)
        record = {"task_id": task_id, "thread_id": thread_id, "agent_id": params.get("agent_id") or "",
                  "status": "running", "sync_state": "local"}
        self.store.tasks[task_id] = record
        self.save()
        task = Task(record, params, self.send, self.save)
        self.deaf = "deaf" in task.markers
        self.running[task_id] = task
        threading.Thread(target=self._run, args=(task,), daemon=True).start()
        return {"accepted": True, "task_id": task_id, "thread_id": thread_id, "status": "running",
                "turn_id": task.turn_id}

    def _run(self, task):
        try:
            task.run()
        finally:
            self.running.pop(task.record["task_id"], None)

    def _running_task(self, thread_id):
        """The live task of the thread; task_not_found for a thread never seen."""
        if not self.store.for_thread(thread_id):
            raise RuntimeFailure(codes.TASK_NOT_FOUND)
        record = self.store.active_for_thread(thread_id)
        return self.running.get(record["task_id"]) if record else None

    def m_steer(self, params):
        thread_id = _text(params, "thread_id", required=True)
        text = _text(params, "text", required=True)
        task = self._running_task(thread_id)
        if task is None:
            raise RuntimeFailure(codes.TASK_NOT_FOUND)
        expected = params.get("expected_turn_id")
        if expected and expected != task.turn_id:
            raise RuntimeFailure(codes.TASK_SELECTION_CHANGED)
        item = task.add_steer(text, params.get("client_pending_id"))
        return {"status": "queued", "pending_id": item["pending_id"], "turn_id": task.turn_id,
                "task_id": task.record["task_id"]}

    def m_steer_remove(self, params):
        thread_id = _text(params, "thread_id", required=True)
        task = self._running_task(thread_id)
        if task is None:
            raise RuntimeFailure(codes.TASK_NOT_FOUND)
        turn = params.get("turn_id")
        if turn and turn != task.turn_id:
            raise RuntimeFailure(codes.TASK_SELECTION_CHANGED)
        item = task.remove_steer(params.get("pending_id"), params.get("client_pending_id"))
        if item is None:
            raise RuntimeFailure(codes.TASK_SELECTION_CHANGED)
        return {"removed": True, "pending_id": item["pending_id"], "task_id": task.record["task_id"]}

    def m_cancel(self, params):
        thread_id = _text(params, "thread_id", required=True)
        task = self._running_task(thread_id)
        if task is None:
            last = self.store.for_thread(thread_id)[-1]
            return {"cancelled": False, "task_id": last["task_id"], "status": last.get("status", "")}
        task.cancel()
        return {"cancelled": True, "task_id": task.record["task_id"]}

    def m_hitl_resume(self, params):
        thread_id = _text(params, "thread_id", required=True)
        pending_id = _text(params, "pending_id", required=True)
        task = self._running_task(thread_id)
        if task is None or not task.resume(pending_id, params.get("decisions"), params.get("hitl_policy")):
            raise RuntimeFailure(codes.TASK_SELECTION_CHANGED)
        return {"resumed": True, "task_id": task.record["task_id"]}

    def m_reconcile(self, params):
        thread_id = _text(params, "thread_id", required=True)
        task_id = _text(params, "task_id", required=True)
        resolution = _text(params, "resolution", required=True)
        record = self.store.tasks.get(task_id)
        if record is None:
            raise RuntimeFailure(codes.TASK_NOT_FOUND)
        if record.get("thread_id") != thread_id or record.get("sync_state") != "needs_reconcile":
            raise RuntimeFailure(codes.TASK_SELECTION_CHANGED)
        if resolution in ("discard", "discarded"):
            del self.store.tasks[task_id]
            status = "discarded"
        elif resolution in FINAL:
            record["status"] = resolution
            record["sync_state"] = "synced"
            status = resolution
        else:
            raise RuntimeFailure("invalid_params: resolution")
        self.save()
        return {"task_id": task_id, "thread_id": thread_id, "status": status, "sync_state": "synced"}


def _text(params, key, required=False):
    value = params.get(key)
    if value is None and not required:
        return ""
    if not isinstance(value, str) or (required and not value):
        raise RuntimeFailure("invalid_params: %s" % key)
    return value


def main():
    out = sys.stdout.buffer
    # Standard output belongs to the protocol; stray prints go to standard error.
    sys.stdout = sys.stderr
    runtime = Runtime(out)
    for raw in sys.stdin.buffer:
        if not raw.strip():
            continue
        try:
            request = json.loads(raw)
        except ValueError as exc:
            sys.stderr.write("runtime: undecodable request: %s\n" % exc)
            continue
        if isinstance(request, dict):
            runtime.handle(request)
        if runtime.deaf:
            threading.Event().wait()
    for task in list(runtime.running.values()):
        task.cancel()
    return 0
