"""Error codes the runtime reports to the desktop in a reply's "error"."""

TASK_NOT_FOUND = "task_not_found"
THREAD_ALREADY_RUNNING = "thread_already_running"
TASK_SELECTION_CHANGED = "task_selection_changed"
EDIT_MESSAGE_NOT_FOUND = "edit_message_not_found"
RUNTIME_DATA_INSIDE_PROJECT = "runtime_data_must_be_outside_project"


class RuntimeFailure(Exception):
    """A request that fails with an error code or a text for the employee."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code
