// The demo web workspace: web sign-in, then a workspace page that shows the
// desktop's device and workspace state and drives local tasks and files
// through the bridges the desktop installs into this page.
(function () {
  "use strict";
  var el = window.kestruneDom.el;
  var randomHex = window.kestruneDom.randomHex;

  var TEXTS = {
    zh: {
      title: "kestrune 工作台", signIn: "登录", account: "账号", password: "密码", remember: "记住登录状态",
      signingIn: "正在登录…", signOut: "退出登录", loginFailed: "登录失败，请检查账号和密码",
      device: "设备与工作目录", state: "设备状态", deviceId: "设备 ID", owner: "所属用户", path: "工作目录",
      grant: "授权", none: "无", pair: "配对设备", choose: "选择目录", clear: "清除目录", disconnect: "断开连接",
      refresh: "刷新", bridgeMissing: "桌面客户端连接尚未就绪", runtime: "本地任务", prompt: "任务内容",
      start: "开始任务", cancel: "取消任务", tools: "工具", activeTasks: "进行中的任务", events: "任务事件",
      artifacts: "输出文件", preview: "预览", reveal: "在文件夹中显示", upload: "上传到对话", importLocal: "导入到当前对话",
      importAsset: "导入附件", assetId: "附件 ID", filename: "文件名", uploaded: "已上传", imported: "已导入",
      welcome: "你好，", taskDone: "任务结束", language: "English"
    },
    en: {
      title: "kestrune workspace", signIn: "Sign in", account: "Account", password: "Password", remember: "Remember me",
      signingIn: "Signing in…", signOut: "Sign out", loginFailed: "Sign-in failed. Check your account and password.",
      device: "Device and workspace", state: "Device state", deviceId: "Device ID", owner: "Owner", path: "Workspace folder",
      grant: "Grant", none: "none", pair: "Pair device", choose: "Choose folder", clear: "Clear folder", disconnect: "Disconnect",
      refresh: "Refresh", bridgeMissing: "The desktop connection is not ready yet", runtime: "Local tasks", prompt: "Task",
      start: "Start task", cancel: "Cancel task", tools: "Tools", activeTasks: "Active tasks", events: "Task events",
      artifacts: "Output files", preview: "Preview", reveal: "Show in folder", upload: "Upload to chat", importLocal: "Import into this thread",
      importAsset: "Import attachment", assetId: "Attachment ID", filename: "File name", uploaded: "Uploaded", imported: "Imported",
      welcome: "Hello, ", taskDone: "Task finished", language: "中文"
    }
  };

  function readLocale() {
    try { return window.localStorage.getItem("kestrune:ui-locale") === "en" ? "en" : "zh"; } catch (e) { return "zh"; }
  }
  var locale = readLocale();
  var t = TEXTS[locale];

  function emit(name) {
    if (window.kestrune && typeof window.kestrune.emit === "function") window.kestrune.emit(name);
  }

  // ---- session ---------------------------------------------------------

  function token() {
    try { return window.sessionStorage.getItem("auth_token") || window.localStorage.getItem("auth_token"); } catch (e) { return null; }
  }
  function forgetToken() {
    try { window.localStorage.removeItem("auth_token"); } catch (e) {}
    try { window.sessionStorage.removeItem("auth_token"); } catch (e) {}
  }

  // Every server call goes to this page's own origin under /api/.
  function api(method, path, body) {
    var headers = { Accept: "application/json" };
    var current = token();
    if (current) headers.Authorization = "Bearer " + current;
    if (body !== undefined) headers["Content-Type"] = "application/json";
    return fetch(path, { method: method, headers: headers, body: body === undefined ? undefined : JSON.stringify(body), cache: "no-store" })
      .then(function (res) {
        var renewed = res.headers.get("X-kestrune-Access-Token");
        if (renewed) {
          try {
            if (window.localStorage.getItem("auth_token")) window.localStorage.setItem("auth_token", renewed);
            else window.sessionStorage.setItem("auth_token", renewed);
          } catch (e) {}
        }
        if (res.status === 401 && path !== "/api/auth/login") {
          forgetToken();
          navigate("/login");
          throw new Error("unauthorized");
        }
        return res.text().then(function (text) {
          var data = null;
          try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
          if (!res.ok) throw new Error((data && (data.error || data.message)) || ("HTTP " + res.status));
          return data;
        });
      });
  }

  // ---- routing ---------------------------------------------------------

  var root = document.getElementById("app");

  function navigate(path) {
    if (window.location.pathname !== path) window.history.pushState(null, "", path);
    render();
  }
  window.addEventListener("popstate", render);

  function render() {
    document.documentElement.lang = locale === "en" ? "en" : "zh-CN";
    document.title = "kestrune";
    root.textContent = "";
    var path = window.location.pathname;
    if (path === "/login") return renderLogin();
    if (!token()) return navigate("/login");
    if (path !== "/chat") return navigate("/chat");
    renderWorkspace();
  }

  // ---- web sign-in (outside the desktop) --------------------------------

  function renderLogin() {
    var user = el("input", { name: "username", autocomplete: "username", required: true });
    var pass = el("input", { name: "password", type: "password", autocomplete: "current-password", required: true });
    var remember = el("input", { type: "checkbox", checked: true, style: "width:auto" });
    var error = el("p", { class: "error", hidden: true });
    var submit = el("button", { class: "primary", type: "submit", text: t.signIn });
    var form = el("form", { class: "card narrow", on: { submit: function (ev) {
      ev.preventDefault();
      submit.disabled = true;
      submit.textContent = t.signingIn;
      error.hidden = true;
      api("POST", "/api/auth/login", { username: user.value, password: pass.value, captcha_token: "" })
        .then(function (data) {
          forgetToken();
          (remember.checked ? window.localStorage : window.sessionStorage).setItem("auth_token", data.access_token);
          navigate("/chat");
        })
        .catch(function () {
          error.textContent = t.loginFailed;
          error.hidden = false;
          submit.disabled = false;
          submit.textContent = t.signIn;
        });
    } } }, [
      el("h1", { class: "brand", text: "kestrune" }),
      el("label", { text: t.account }, [user]),
      el("label", { text: t.password }, [pass]),
      el("label", {}, [remember, document.createTextNode(" " + t.remember)]),
      error, submit
    ]);
    document.body.className = "center";
    root.appendChild(form);
  }

  // ---- workspace page ----------------------------------------------------

  function renderWorkspace() {
    document.body.className = "";
    var greeting = el("span", { class: "muted" });
    var header = el("header", {}, [
      el("strong", { text: t.title }), greeting, el("span", { class: "spacer" }),
      el("button", { type: "button", text: t.language, on: { click: function () {
        locale = locale === "en" ? "zh" : "en";
        t = TEXTS[locale];
        try { window.localStorage.setItem("kestrune:ui-locale", locale); } catch (e) {}
        emit("desktop:locale:" + locale);
        render();
      } } }),
      el("button", { type: "button", text: t.signOut, on: { click: function () { forgetToken(); navigate("/login"); } } })
    ]);
    var main = el("main", { class: "workspace" });
    root.appendChild(header);
    root.appendChild(main);

    api("GET", "/api/auth/me").then(function (data) {
      var user = (data && data.user) || {};
      greeting.textContent = t.welcome + (user.display_name || user.username || "");
    }).catch(function () {});

    var devicePanel = el("section", { class: "card", id: "device" });
    var runtimePanel = el("section", { class: "card", id: "runtime" });
    var filesPanel = el("section", { class: "card", id: "files" });
    // Tasks and files need the desktop; until it is there only the notice shows.
    runtimePanel.hidden = true;
    filesPanel.hidden = true;
    main.appendChild(devicePanel);
    main.appendChild(runtimePanel);
    main.appendChild(filesPanel);

    function bridgesReady() {
      return !!(window.kestruneDesktopWorkspace && window.__kestruneRuntime && window.__kestruneRuntime.version === 1);
    }
    if (bridgesReady()) startBridges();
    else {
      devicePanel.appendChild(el("p", { class: "muted", text: t.bridgeMissing }));
      window.addEventListener("kestrune:desktop-workspace-ready", function onReady() {
        window.removeEventListener("kestrune:desktop-workspace-ready", onReady);
        if (window.location.pathname === "/chat") startBridges();
      });
    }

    function startBridges() {
      runtimePanel.hidden = false;
      filesPanel.hidden = false;
      var workspace = window.kestruneDesktopWorkspace;
      var runtime = window.__kestruneRuntime;
      var threadId = sessionStorage.getItem("kestrune:demo-thread") || randomHex(16);
      sessionStorage.setItem("kestrune:demo-thread", threadId);

      // Device and workspace folder (device.js).
      window.kestruneDeviceSection.mount(devicePanel, { workspace: workspace, api: api, locale: locale });

      // Local tasks and their output files (tasks.js).
      // Transfers carry the employee's session token (the desktop uses it only as
      // the bearer credential of those requests).
      window.kestruneTasks.mount(runtimePanel, { locale: locale, token: token });

      // Attachments of the company server brought into this computer's workspace.
      var assetInput = el("input", { placeholder: t.assetId, style: "max-width:220px" });
      var fileInput = el("input", { placeholder: t.filename, style: "max-width:220px" });
      var importResult = el("span", { class: "muted" });
      filesPanel.textContent = "";
      filesPanel.appendChild(el("h2", { text: t.importAsset }));
      filesPanel.appendChild(el("div", { class: "row" }, [
        assetInput, fileInput,
        el("button", { type: "button", text: t.importAsset, on: { click: function () {
          runtime.importAttachment({ asset_id: assetInput.value.trim(), filename: fileInput.value.trim(), thread_id: threadId, token: token() || "" })
            .then(function (saved) { importResult.textContent = t.imported + ": " + ((saved && saved.path) || ""); })
            .catch(function (err) { importResult.textContent = String(err && err.message || err); });
        } } }),
        importResult
      ]));
    }
  }

  render();
})();
