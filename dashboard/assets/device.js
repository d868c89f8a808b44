// This computer as a device of the company: pairing with a one-time code,
// the local workspace folder that company agents and local tasks use, and
// disconnecting — all through window.kestruneDesktopWorkspace, which the
// desktop installs into this page. app.js mounts it into its device card.
(function () {
  "use strict";
  var el = window.kestruneDom.el;

  var TEXTS = {
    zh: {
      title: "本机设备与工作目录",
      intro: "连接后，公司智能体可以在你授权的工作目录中读取和创建文件（不会覆盖已有文件）。",
      states: {
        online: "设备已连接", connecting: "正在连接", reconnecting: "等待公司服务恢复",
        disconnected: "连接已断开，请重新配对", unpaired: "尚未连接"
      },
      deviceId: "设备 ID", folder: "工作目录", access: "公司智能体", none: "未设置",
      granted: "可读取，可创建新文件", notGranted: "未授权",
      codeLabel: "一次性配对码", codePlaceholder: "kestrune-pair.…", getCode: "获取配对码",
      pair: "连接设备", repair: "重新连接", choose: "选择目录…", clear: "清除目录", disconnect: "断开设备",
      refresh: "刷新", panel: "本机文件授权…",
      working: { pair: "正在连接设备…", choose: "请在弹出的窗口中选择目录…", clear: "正在清除…", disconnect: "正在断开…", status: "正在刷新…", code: "正在获取配对码…" },
      done: { pair: "设备已连接", choose: "工作目录已更新", chooseSame: "工作目录未更改", clear: "已清除工作目录", disconnect: "设备已断开", code: "已获取新的配对码，点击“连接设备”完成连接" },
      errors: {
        busy: "另一项操作正在进行，请稍候再试",
        session_changed: "账号或服务器已变更，请刷新页面后重试",
        connection_failed: "连接失败：配对码无效、已使用或已过期",
        device_offline: "设备未连接，请先连接设备",
        directory_unavailable: "无法使用该目录，请选择其他目录",
        save_failed: "无法保存工作目录设置",
        timeout: "桌面客户端没有响应，请稍后重试",
        code_failed: "无法获取配对码"
      },
      stateErrors: {
        runtime_authorization_required: "该目录尚未授权本地任务，请重新选择目录",
        directory_unavailable: "工作目录不可用，请选择其他目录",
        save_failed: "无法保存工作目录设置"
      },
      bridgeMissing: "请在 kestrune 桌面客户端中打开此页面以连接本机设备。"
    },
    en: {
      title: "This computer and workspace folder",
      intro: "Once connected, company agents can read and create files in the folder you authorize (existing files are never overwritten).",
      states: {
        online: "Connected", connecting: "Connecting", reconnecting: "Waiting for company server",
        disconnected: "Disconnected — pair again", unpaired: "Not connected"
      },
      deviceId: "Device ID", folder: "Workspace folder", access: "Company agents", none: "Not set",
      granted: "Can read and create new files", notGranted: "Not authorized",
      codeLabel: "Single-use pairing code", codePlaceholder: "kestrune-pair.…", getCode: "Get a code",
      pair: "Connect device", repair: "Reconnect", choose: "Choose folder…", clear: "Clear folder", disconnect: "Disconnect device",
      refresh: "Refresh", panel: "Local file permissions…",
      working: { pair: "Connecting the device…", choose: "Choose a folder in the dialog…", clear: "Clearing…", disconnect: "Disconnecting…", status: "Refreshing…", code: "Getting a pairing code…" },
      done: { pair: "Device connected", choose: "Workspace folder updated", chooseSame: "Workspace folder unchanged", clear: "Workspace folder cleared", disconnect: "Device disconnected", code: "New pairing code ready — select Connect device to finish" },
      errors: {
        busy: "Another action is in progress; try again in a moment",
        session_changed: "Your account or server changed; reload the page and try again",
        connection_failed: "Connection failed: the pairing code is invalid, used or expired",
        device_offline: "The device is not connected; connect it first",
        directory_unavailable: "That folder cannot be used; choose another one",
        save_failed: "Could not save the workspace setting",
        timeout: "The desktop app did not answer; try again later",
        code_failed: "Could not get a pairing code"
      },
      stateErrors: {
        runtime_authorization_required: "Local tasks are not authorized in this folder; choose it again",
        directory_unavailable: "The workspace folder is unavailable; choose another one",
        save_failed: "Could not save the workspace setting"
      },
      bridgeMissing: "Open this page in the kestrune desktop app to connect this computer."
    }
  };

  var POLL_MS = 5000;
  var poller = null;

  function message(table, error) {
    var text = String((error && error.message) || error || "");
    return table[text] || text;
  }

  // options: {workspace, api(method, path, body) → Promise, locale: "zh" | "en"}
  function mount(container, options) {
    var t = TEXTS[options.locale === "en" ? "en" : "zh"];
    var workspace = options.workspace;
    if (poller) clearInterval(poller);
    poller = null;
    container.textContent = "";
    container.classList.add("device-card");

    var pill = el("span", { class: "device-pill", "data-state": "unknown", id: "device-state" }, [
      el("span", { class: "device-dot" }), el("span", { class: "device-pill-text", text: "…" })
    ]);
    container.appendChild(el("div", { class: "device-head" }, [el("h2", { text: t.title }), pill]));
    container.appendChild(el("p", { class: "muted device-intro", text: t.intro }));
    if (!workspace) {
      container.appendChild(el("p", { class: "device-note", text: t.bridgeMissing }));
      return;
    }

    var deviceIdValue = el("dd", { id: "device-id" });
    var folderValue = el("dd", { id: "device-folder" });
    var accessValue = el("dd", { id: "device-access" });
    container.appendChild(el("dl", { class: "device-facts" }, [
      el("dt", { text: t.deviceId }), deviceIdValue,
      el("dt", { text: t.folder }), folderValue,
      el("dt", { text: t.access }), accessValue
    ]));
    var stateError = el("p", { class: "device-alert", id: "device-state-error", hidden: true });
    container.appendChild(stateError);

    var code = el("input", { id: "device-code", type: "password", autocomplete: "off", spellcheck: "false",
                             placeholder: t.codePlaceholder, "aria-label": t.codeLabel });
    var getCode = el("button", { type: "button", id: "device-get-code", text: t.getCode });
    var pairButton = el("button", { type: "button", class: "primary", id: "device-pair", text: t.pair });
    container.appendChild(el("label", { class: "device-label", for: "device-code", text: t.codeLabel }));
    container.appendChild(el("div", { class: "row device-pairing" }, [code, getCode, pairButton]));

    var choose = el("button", { type: "button", id: "device-choose", text: t.choose });
    var clear = el("button", { type: "button", id: "device-clear", text: t.clear });
    var disconnect = el("button", { type: "button", class: "danger", id: "device-disconnect", text: t.disconnect });
    var refresh = el("button", { type: "button", class: "quiet", id: "device-refresh", text: t.refresh });
    // The desktop's own device panel: receipts of the agents' writes and further folders.
    var openPanel = el("button", { type: "button", class: "quiet", id: "device-open-panel", text: t.panel });
    openPanel.addEventListener("click", function () {
      if (window.kestrune && typeof window.kestrune.emit === "function") window.kestrune.emit("desktop:show-device");
    });
    container.appendChild(el("div", { class: "row device-actions" },
      [choose, clear, disconnect, el("span", { class: "spacer" }), openPanel, refresh]));

    var answer = el("p", { class: "device-answer", id: "device-answer", role: "status", "aria-live": "polite" });
    container.appendChild(answer);

    var current = null;
    var busy = false;

    function show(state) {
      current = state || null;
      var name = (state && state.state) || "unknown";
      pill.setAttribute("data-state", name);
      pill.lastChild.textContent = t.states[name] || name;
      deviceIdValue.textContent = (state && state.device_id) || "—";
      folderValue.textContent = (state && state.path) || t.none;
      folderValue.title = (state && state.path) || "";
      folderValue.className = state && state.path ? "device-path" : "muted";
      var grant = state && state.grant;
      accessValue.textContent = grant && grant.id ? t.granted : t.notGranted;
      accessValue.className = grant && grant.id ? "device-ok" : "";
      stateError.hidden = !(state && state.error);
      stateError.textContent = state && state.error ? message(t.stateErrors, state.error) : "";
      update();
    }

    function update() {
      var online = !!current && current.state === "online";
      var paired = !!current && current.state && current.state !== "unpaired";
      pairButton.textContent = online ? t.repair : t.pair;
      // The next step a person takes is the one that stands out.
      pairButton.className = online ? "" : "primary";
      choose.className = online && !(current && current.path) ? "primary" : "";
      [getCode, pairButton, refresh].forEach(function (b) { b.disabled = busy; });
      choose.disabled = busy || !online;
      clear.disabled = busy || !online || !(current && current.path);
      disconnect.disabled = busy || !paired;
      code.disabled = busy;
      container.setAttribute("aria-busy", busy ? "true" : "false");
    }

    function say(kind, text) {
      answer.className = "device-answer" + (kind ? " " + kind : "");
      answer.textContent = text || "";
    }

    // One action at a time from this page; the desktop refuses a second one too ("busy").
    function run(action, work, doneText) {
      if (busy) return Promise.resolve();
      busy = true;
      update();
      say("working", t.working[action]);
      var before = current;
      return work().then(function (state) {
        show(state);
        var text = typeof doneText === "function" ? doneText(before, state) : doneText;
        say("ok", text);
      }, function (err) {
        say("bad", message(t.errors, err));
        return workspace.status().then(show, function () {});
      }).then(function () {
        busy = false;
        update();
      });
    }

    function fetchCode() {
      return options.api("POST", "/api/devices/pairing-codes", {}).then(function (data) {
        if (!data || typeof data.code !== "string" || !data.code) throw new Error("code_failed");
        return data.code;
      }, function () { throw new Error("code_failed"); });
    }

    getCode.addEventListener("click", function () {
      if (busy) return;
      busy = true;
      update();
      say("working", t.working.code);
      fetchCode().then(function (value) {
        code.value = value;
        say("ok", t.done.code);
      }, function (err) {
        say("bad", message(t.errors, err));
      }).then(function () {
        busy = false;
        update();
      });
    });

    pairButton.addEventListener("click", function () {
      var typed = code.value.trim();
      code.value = "";
      run("pair", function () {
        return (typed ? Promise.resolve(typed) : fetchCode()).then(function (value) {
          return workspace.pair(value);
        });
      }, t.done.pair);
    });
    choose.addEventListener("click", function () {
      run("choose", function () { return workspace.choose(); }, function (before, after) {
        return before && after && before.path === after.path && JSON.stringify(before.grant) === JSON.stringify(after.grant)
          ? t.done.chooseSame : t.done.choose;
      });
    });
    clear.addEventListener("click", function () { run("clear", function () { return workspace.clear(); }, t.done.clear); });
    disconnect.addEventListener("click", function () {
      run("disconnect", function () { return workspace.disconnect(); }, t.done.disconnect);
    });
    refresh.addEventListener("click", function () { run("status", function () { return workspace.status(); }, ""); });

    update();
    workspace.status().then(show, function (err) { say("bad", message(t.errors, err)); });
    // The device can go offline or reconnect by itself; keep the card current
    // while the page is visible.
    poller = setInterval(function () {
      if (!document.body.contains(container)) {
        clearInterval(poller);
        poller = null;
        return;
      }
      if (busy || document.visibilityState === "hidden") return;
      workspace.status().then(function (state) {
        if (busy) return;
        // A note about the last action goes stale once the device moves on.
        if (current && state && current.state !== state.state && /\bok\b/.test(answer.className)) say("", "");
        show(state);
      }, function () {});
    }, POLL_MS);
  }

  window.kestruneDeviceSection = Object.freeze({ mount: mount });
})();
