// Local tasks of the demo web workspace: start a task on this computer,
// follow its streamed reply and tool output, steer it, answer its approval
// requests, cancel it, settle tasks an earlier runtime left open, and open
// the files it wrote. Everything goes through window.__kestruneRuntime, the
// bridge the desktop installs into this page.
(function () {
  "use strict";
  var el = window.kestruneDom.el;
  var randomHex = window.kestruneDom.randomHex;

  var TEXTS = {
    zh: {
      title: "本地任务", subtitle: "在本机工作目录中运行的专家任务", prompt: "描述要在本机完成的任务…",
      approval: "写入文件前征求我的确认", start: "开始任务", starting: "正在启动…", refresh: "刷新",
      idle: "空闲", active: "个任务进行中", stopped: "本地运行时已停止", empty: "还没有本地任务。输入任务内容后点击“开始任务”。",
      running: "进行中", awaiting_approval: "等待确认", completed: "已完成", failed: "失败", cancelled: "已取消",
      unknown: "状态未知", needs_reconcile: "待核对", cancel: "取消", steer: "补充说明", steerHint: "在任务进行中补充要求…",
      send: "发送", queued: "已排队", applied: "已采纳", removed: "已撤回", remove: "撤回",
      approve: "允许", reject: "拒绝", approvalAsk: "任务请求写入以下文件：", output: "工具输出",
      files: "输出文件", reveal: "在文件夹中显示", preview: "预览", upload: "上传到对话", uploaded: "已上传",
      reconcile: "核对结果", reconcileAsk: "上次运行中断，请确认该任务的实际结果：", markCompleted: "已完成",
      markFailed: "失败", markCancelled: "已取消", discard: "丢弃记录", unnamed: "（无标题任务）",
      notIsolated: "本地任务未受系统隔离", trimmed: "（较早的输出已省略）"
    },
    en: {
      title: "Local tasks", subtitle: "Expert tasks that run in this computer's workspace folder", prompt: "Describe what to do on this computer…",
      approval: "Ask me before writing files", start: "Start task", starting: "Starting…", refresh: "Refresh",
      idle: "Idle", active: "active", stopped: "The local runtime stopped", empty: "No local tasks yet. Describe one and press “Start task”.",
      running: "Running", awaiting_approval: "Awaiting approval", completed: "Completed", failed: "Failed", cancelled: "Cancelled",
      unknown: "Unknown", needs_reconcile: "Needs review", cancel: "Cancel", steer: "Add instructions", steerHint: "Add to the running task…",
      send: "Send", queued: "Queued", applied: "Applied", removed: "Withdrawn", remove: "Withdraw",
      approve: "Allow", reject: "Reject", approvalAsk: "The task asks to write these files:", output: "Tool output",
      files: "Output files", reveal: "Show in folder", preview: "Preview", upload: "Upload to chat", uploaded: "Uploaded",
      reconcile: "Review", reconcileAsk: "The last run was interrupted. What happened to this task?", markCompleted: "Completed",
      markFailed: "Failed", markCancelled: "Cancelled", discard: "Discard", unnamed: "(untitled task)",
      notIsolated: "Local tasks are not isolated on this computer", trimmed: "(earlier output not shown)"
    }
  };

  // What a task view keeps on screen: the newest streamed text and tool
  // output lines. A task may stream for hours; the page must not grow with it.
  var STREAM_KEEP = 262144; // characters
  var OUTPUT_KEEP = 1000; // lines of tool output

  function message(err) { return String((err && err.message) || err); }

  function chunkText(data) {
    if (typeof data === "string") return data;
    if (data && typeof data.text === "string") return data.text;
    return data == null ? "" : JSON.stringify(data);
  }

  // Mounts the task console into section; options.locale is "zh" or "en",
  // options.token() the employee's session token (for uploads).
  function mount(section, options) {
    var runtime = window.__kestruneRuntime;
    var t = TEXTS[(options && options.locale) === "en" ? "en" : "zh"];
    var tasks = Object.create(null); // task_id -> view
    var order = [];

    var pill = el("span", { class: "tk-pill", id: "tasks-state", text: t.idle });
    var banner = el("div", { class: "tk-banner", id: "tasks-banner", hidden: true });
    // The desktop adds "local_isolation" to the status while local tasks run
    // without the kernel's confinement.
    var isolation = el("p", { class: "tk-isolation", id: "tasks-isolation", text: t.notIsolated, hidden: true });
    var prompt = el("textarea", { id: "task-prompt", rows: 3, placeholder: t.prompt });
    var approval = el("input", { type: "checkbox", id: "task-approval" });
    var startButton = el("button", { class: "primary", type: "button", id: "task-start", text: t.start });
    var formError = el("p", { class: "error", id: "task-error", hidden: true });
    var list = el("div", { class: "tk-list", id: "task-list" });
    var empty = el("p", { class: "muted tk-empty", text: t.empty });

    section.textContent = "";
    section.classList.add("tk");
    section.appendChild(el("div", { class: "tk-head" }, [
      el("div", {}, [el("h2", { text: t.title }), el("p", { class: "muted tk-sub", text: t.subtitle })]),
      el("span", { class: "spacer" }), pill,
      el("button", { type: "button", text: t.refresh, on: { click: function () { refresh(); } } })
    ]));
    section.appendChild(isolation);
    section.appendChild(banner);
    section.appendChild(el("div", { class: "tk-composer" }, [
      prompt,
      el("div", { class: "row" }, [
        el("label", { class: "tk-check" }, [approval, document.createTextNode(" " + t.approval)]),
        el("span", { class: "spacer" }), startButton
      ]),
      formError
    ]));
    section.appendChild(list);
    list.appendChild(empty);

    function showError(err) {
      formError.textContent = message(err);
      formError.hidden = false;
    }

    function setPill(activeCount) {
      pill.textContent = activeCount ? activeCount + " " + t.active : t.idle;
      pill.className = "tk-pill" + (activeCount ? " tk-busy" : "");
    }

    function refresh() {
      return runtime.refreshStatus().then(function (result) {
        var active = (result && result.active_tasks) || [];
        isolation.hidden = !(result && result.local_isolation && result.local_isolation.isolated === false);
        setPill(active.filter(function (a) { return a.status !== "unknown"; }).length);
        active.forEach(function (a) {
          var view = ensureView(a.task_id, a.thread_id, "");
          if (a.sync_state === "needs_reconcile") view.needsReconcile();
          else view.setStatus(a.status);
        });
      }).catch(showError);
    }

    function ensureView(taskId, threadId, text) {
      if (tasks[taskId]) return tasks[taskId];
      var view = taskView(taskId, threadId, text);
      tasks[taskId] = view;
      order.push(taskId);
      if (empty.parentNode) empty.remove();
      list.insertBefore(view.node, list.firstChild);
      return view;
    }

    function taskView(taskId, threadId, text) {
      var status = el("span", { class: "tk-status", text: t.running });
      var stream = el("div", { class: "tk-stream" });
      var output = el("pre", { class: "tk-output" });
      var outputBox = el("details", { class: "tk-output-box", hidden: true }, [el("summary", { text: t.output }), output]);
      var steers = el("div", { class: "tk-steers" });
      var steerInput = el("input", { class: "tk-steer-input", placeholder: t.steerHint });
      var steerBox = el("div", { class: "row tk-steer" }, [
        steerInput,
        el("button", { type: "button", class: "tk-steer-send", text: t.send, on: { click: function () {
          var words = steerInput.value.trim();
          if (!words) return;
          var clientId = randomHex(8);
          runtime.steer({ thread_id: threadId, text: words, expected_turn_id: turnId || "", client_pending_id: clientId })
            .then(function () { steerInput.value = ""; })
            .catch(fail);
        } } })
      ]);
      var approvalBox = el("div", { class: "tk-approval", hidden: true });
      var reconcileBox = el("div", { class: "tk-reconcile", hidden: true });
      var files = el("ul", { class: "tk-files" });
      var filesBox = el("div", { class: "tk-files-box", hidden: true }, [el("h3", { text: t.files }), files]);
      var error = el("p", { class: "error tk-task-error", hidden: true });
      var cancelButton = el("button", { type: "button", class: "tk-cancel", text: t.cancel, on: { click: function () {
        runtime.cancel({ thread_id: threadId }).catch(fail);
      } } });
      var node = el("article", { class: "tk-task", "data-task-id": taskId }, [
        el("div", { class: "tk-task-head" }, [
          el("strong", { class: "tk-task-title", text: text || t.unnamed }), el("span", { class: "spacer" }), status, cancelButton
        ]),
        stream, outputBox, approvalBox, reconcileBox, steers, steerBox, filesBox, error
      ]);
      var turnId = "";
      var steerChips = Object.create(null);

      // Chunks arrive far faster than a screen refreshes. Text is gathered and
      // written once a frame, so a busy task costs one layout a frame rather
      // than one per event. The timer covers a hidden window, where the engine
      // holds animation frames back.
      var pendingText = "";
      var pendingOutput = [];
      var streamText = null;
      var streamLength = 0; // characters in the stream's parts
      var trimmedNote = null;
      var flushQueued = false;
      function flush() {
        if (!flushQueued) return;
        flushQueued = false;
        if (pendingText) {
          // Each part is its own paragraph to lay out, so a long answer costs
          // the last part's layout, not the whole text's. A part ends at a line
          // break once it is long, or anywhere once it is very long.
          var length = streamText ? streamText.length : 0;
          if (!streamText || length >= 16384 || (length >= 2048 && streamText.data.endsWith("\n"))) {
            var part = stream.appendChild(el("div", { class: "tk-stream-part" }));
            streamText = part.appendChild(document.createTextNode(""));
          }
          streamText.appendData(pendingText);
          streamLength += pendingText.length;
          pendingText = "";
          // Whole parts go from the front, the part being written stays.
          while (streamLength > STREAM_KEEP) {
            var oldest = trimmedNote ? trimmedNote.nextSibling : stream.firstChild;
            if (!oldest || oldest === streamText.parentNode) break;
            if (!trimmedNote) {
              trimmedNote = el("div", { class: "muted tk-stream-trimmed", text: t.trimmed });
              stream.insertBefore(trimmedNote, stream.firstChild);
            }
            streamLength -= oldest.textContent.length;
            oldest.remove();
          }
        }
        if (pendingOutput.length) {
          var batch = document.createDocumentFragment();
          pendingOutput.slice(-OUTPUT_KEEP).forEach(function (o) { batch.appendChild(el("span", { class: o.cls, text: o.text })); });
          pendingOutput = [];
          outputBox.hidden = false;
          output.appendChild(batch);
          while (output.childNodes.length > OUTPUT_KEEP) output.firstChild.remove();
        }
      }
      function queueFlush() {
        if (flushQueued) return;
        flushQueued = true;
        requestAnimationFrame(flush);
        setTimeout(flush, 100);
      }

      function fail(err) {
        error.textContent = message(err);
        error.hidden = false;
      }
      function setStatus(value) {
        status.textContent = t[value] || value || t.unknown;
        status.className = "tk-status tk-" + (value || "unknown");
        var live = value === "running" || value === "awaiting_approval";
        cancelButton.hidden = !live;
        steerBox.hidden = value !== "running";
        node.setAttribute("data-status", value || "unknown");
      }
      function addFile(artifact) {
        var name = String(artifact.name || artifact.path || "").split(/[\\/]/).pop();
        var note = el("span", { class: "muted tk-file-note" });
        var preview = el("div", { class: "tk-preview" });
        function act(promise, done) {
          note.textContent = "";
          return promise.then(function (value) { if (done) note.textContent = done; return value; })
            .catch(function (err) { note.textContent = message(err); });
        }
        var buttons = [
          el("button", { type: "button", class: "tk-reveal", text: t.reveal, on: { click: function () {
            act(runtime.reveal({ path: artifact.path, sha256: artifact.sha256 }));
          } } }),
          el("button", { type: "button", class: "tk-upload", text: t.upload, on: { click: function () {
            act(runtime.uploadArtifact({ path: artifact.path, sha256: artifact.sha256, thread_id: threadId,
                                        token: (options && options.token && options.token()) || "" }), t.uploaded);
          } } })
        ];
        if (/\.(png|jpe?g|gif|webp)$/i.test(name)) {
          buttons.unshift(el("button", { type: "button", class: "tk-preview-button", text: t.preview, on: { click: function () {
            act(runtime.previewImage({ path: artifact.path, sha256: artifact.sha256 })).then(function (img) {
              preview.textContent = "";
              if (img && /^data:image\//.test(img.data_url)) preview.appendChild(el("img", { src: img.data_url, alt: name }));
            });
          } } }));
        }
        files.appendChild(el("li", { class: "tk-file", "data-path": artifact.path, "data-sha256": artifact.sha256 || "" }, [
          el("div", { class: "tk-file-name" }, [
            el("span", { text: name }),
            el("span", { class: "muted tk-file-path", text: artifact.path })
          ]),
          el("div", { class: "row" }, buttons.concat([note])),
          preview
        ]));
        filesBox.hidden = false;
      }
      function askApproval(event) {
        var data = event.data || {};
        approvalBox.textContent = "";
        approvalBox.hidden = false;
        function decide(decision) {
          approvalBox.hidden = true;
          runtime.resumeHitl({ thread_id: threadId, pending_id: data.pending_id, decisions: [{ decision: decision }] })
            .catch(function (err) { approvalBox.hidden = false; fail(err); });
        }
        approvalBox.appendChild(el("p", { text: t.approvalAsk }));
        approvalBox.appendChild(el("ul", {}, (data.files || []).map(function (f) { return el("li", { text: String(f) }); })));
        approvalBox.appendChild(el("div", { class: "row" }, [
          el("button", { type: "button", class: "primary tk-approve", text: t.approve, on: { click: function () { decide("approve"); } } }),
          el("button", { type: "button", class: "tk-reject", text: t.reject, on: { click: function () { decide("reject"); } } })
        ]));
      }
      function steerFrame(frame) {
        if (!frame || typeof frame !== "object") return;
        if (frame.turn_id) turnId = frame.turn_id;
        var key = frame.pending_id || frame.client_pending_id;
        var chip = steerChips[key];
        if (!chip) {
          chip = el("div", { class: "tk-chip" });
          steerChips[key] = chip;
          steers.appendChild(chip);
        }
        chip.textContent = "";
        chip.appendChild(el("span", { text: (t[frame.type] || frame.type) + " · " + (frame.text || "") }));
        if (frame.type === "queued") {
          chip.appendChild(el("button", { type: "button", class: "tk-link", text: t.remove, on: { click: function () {
            runtime.removeSteer({ thread_id: threadId, turn_id: turnId, pending_id: frame.pending_id,
                                  client_pending_id: frame.client_pending_id }).catch(fail);
          } } }));
        }
        chip.className = "tk-chip tk-chip-" + frame.type;
      }
      function needsReconcile() {
        setStatus("needs_reconcile");
        reconcileBox.textContent = "";
        reconcileBox.hidden = false;
        reconcileBox.appendChild(el("p", { text: t.reconcileAsk }));
        var choices = [["completed", t.markCompleted], ["failed", t.markFailed], ["cancelled", t.markCancelled], ["discard", t.discard]];
        reconcileBox.appendChild(el("div", { class: "row" }, choices.map(function (c) {
          return el("button", { type: "button", "data-resolution": c[0], text: c[1], on: { click: function () {
            runtime.reconcile({ thread_id: threadId, task_id: taskId, resolution: c[0] }).then(function (r) {
              reconcileBox.hidden = true;
              setStatus((r && r.status) || c[0]);
              refresh();
            }).catch(fail);
          } } });
        })));
      }
      setStatus("running");
      return {
        node: node,
        setStatus: setStatus,
        needsReconcile: needsReconcile,
        handle: function (event) {
          switch (event.event) {
            case "chunk":
              pendingText += chunkText(event.data);
              queueFlush();
              if (event.data && event.data.turn_id) turnId = event.data.turn_id;
              break;
            case "process_output":
              pendingOutput.push({ cls: event.stream === "stderr" ? "tk-stderr" : "tk-stdout", text: event.content || "" });
              queueFlush();
              break;
            case "steer":
              steerFrame(event.frame);
              break;
            case "hitl_request":
              setStatus("awaiting_approval");
              askApproval(event);
              break;
            case "done":
              flush();
              approvalBox.hidden = true;
              setStatus(event.status || "unknown");
              if (event.error) fail(event.error);
              (Array.isArray(event.artifacts) ? event.artifacts : []).forEach(addFile);
              refresh();
              break;
            default:
              if (event.status) setStatus(event.status);
          }
        }
      };
    }

    runtime.subscribe(function (event) {
      if (!event || typeof event !== "object") return;
      if (event.event === "runtime_exit") {
        banner.textContent = t.stopped + (event.error ? "：" + event.error : "");
        banner.hidden = false;
        order.forEach(function (id) {
          var node = tasks[id].node;
          var s = node.getAttribute("data-status");
          if (s === "running" || s === "awaiting_approval") tasks[id].setStatus("unknown");
        });
        setPill(0);
        return;
      }
      if (!event.task_id) return;
      ensureView(event.task_id, event.thread_id || "", "").handle(event);
    });

    startButton.addEventListener("click", function () {
      var text = prompt.value.trim();
      if (!text) { prompt.focus(); return; }
      formError.hidden = true;
      banner.hidden = true;
      var threadId = (options && options.threadId) || randomHex(16);
      var params = { task_id: randomHex(16), thread_id: threadId, agent_id: (options && options.agentId) || "demo-agent", text: text };
      if (approval.checked) params.hitl_policy = "always";
      var view = ensureView(params.task_id, threadId, text);
      startButton.disabled = true;
      startButton.textContent = t.starting;
      runtime.start(params).then(function () {
        prompt.value = "";
        refresh();
      }).catch(function (err) {
        view.setStatus("failed");
        showError(err);
      }).then(function () {
        startButton.disabled = false;
        startButton.textContent = t.start;
      });
    });

    refresh();
    return { refresh: refresh };
  }

  window.kestruneTasks = Object.freeze({ mount: mount });
})();
