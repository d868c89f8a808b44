"""Task records of the runtime, kept in its state directory across restarts.

Tasks that were still running when a previous runtime process ended are
loaded as status "unknown" with sync state "needs_reconcile": their outcome
must be confirmed through "reconcile" before the thread takes a new task.
"""
import json
import os
import tempfile
import threading

FINAL = ("completed", "failed", "cancelled")


class TaskStore:
    def __init__(self, state_dir):
        self._lock = threading.Lock()
        self._path = os.path.join(state_dir, "substitute-runtime", "tasks.json") if state_dir else ""
        self.tasks = {}
        self._load()

    def _load(self):
        if not self._path:
            return
        try:
            with open(self._path, encoding="utf-8") as f:
                records = json.load(f)
        except (OSError, ValueError):
            return
        for rec in records if isinstance(records, list) else []:
            if not isinstance(rec, dict) or not rec.get("task_id"):
                continue
            if rec.get("status") not in FINAL:
                rec["status"] = "unknown"
                rec["sync_state"] = "needs_reconcile"
            self.tasks[rec["task_id"]] = rec

    def save(self):
        if not self._path:
            return
        with self._lock:
            records = [
                {k: t[k] for k in ("task_id", "thread_id", "agent_id", "status", "sync_state", "artifacts") if k in t}
                for t in list(self.tasks.values())
            ]
            os.makedirs(os.path.dirname(self._path), mode=0o700, exist_ok=True)
            fd, tmp = tempfile.mkstemp(prefix=".tasks-", dir=os.path.dirname(self._path))
            try:
                with os.fdopen(fd, "w", encoding="utf-8") as f:
                    json.dump(records, f, ensure_ascii=False)
                    f.flush()
                    os.fsync(f.fileno())
                os.replace(tmp, self._path)
            finally:
                if os.path.exists(tmp):
                    os.unlink(tmp)

    def for_thread(self, thread_id):
        return [t for t in self.tasks.values() if t.get("thread_id") == thread_id]

    def active_for_thread(self, thread_id):
        for t in self.for_thread(thread_id):
            if t.get("status") not in FINAL:
                return t
        return None
