// The page half of the desktop's workspace and runtime bridges, run in the
// company web workspace as "(script)(config)" with {address, nonce}. Requests
// go out as custom events whose names carry the whole request; the desktop
// answers by calling __kestruneWorkspaceReply / __kestruneRuntimeReply with
// the same nonce and request id, and streams runtime events through
// __kestruneRuntimeEvent.
function (config) {
  "use strict";
  if (!document.body || !window.kestrune || typeof window.kestrune.emit !== "function") return;
  // A sandboxed document keeps the address but not the origin: it gets nothing.
  if (!config || !config.address || config.address !== location.origin || self.origin !== location.origin) return;
  if (location.pathname === "/desktop-login.html") return;
  if (location.pathname === "/login") {
    window.kestrune.emit("desktop:show-login");
    return;
  }
  if (window.kestruneDesktopWorkspace !== undefined) return;

  var nonce = String(config.nonce || "");
  var emit = function (name) { window.kestrune.emit(name); };
  var pending = Object.create(null);
  var counter = 0;
  var listeners = [];

  // Test pages may shorten the clock; the desktop never sets it.
  var clock = window.__kestruneBridgeClock || { setTimeout: window.setTimeout.bind(window), clearTimeout: window.clearTimeout.bind(window) };

  function request(prefix, action, data, timeout, timeoutText) {
    counter += 1;
    var id = String(counter);
    return new Promise(function (resolve, reject) {
      var timer = clock.setTimeout(function () {
        if (!pending[id]) return;
        delete pending[id];
        reject(new Error(timeoutText));
      }, timeout);
      pending[id] = { resolve: resolve, reject: reject, timer: timer };
      emit(prefix + nonce + ":" + id + ":" + action + ":" + encodeURIComponent(data));
    });
  }

  function settle(replyNonce, result, key) {
    if (replyNonce !== nonce || !result) return;
    var id = String(result.id);
    var entry = pending[id];
    if (!entry) return;
    delete pending[id];
    clock.clearTimeout(entry.timer);
    if (result.error) entry.reject(new Error(String(result.error)));
    else entry.resolve(result[key]);
  }

  function workspace(action, code) {
    return request("desktop:workspace:", action, code || "", action === "choose" ? 300000 : 30000, "timeout");
  }

  function runtime(method, params) {
    return request("desktop:runtime:", method, JSON.stringify(params || {}), 60000,
                   "本地运行时响应超时；请核对任务状态后重试");
  }

  window.__kestruneWorkspaceReply = function (replyNonce, result) { settle(replyNonce, result, "state"); };
  window.__kestruneRuntimeReply = function (replyNonce, result) { settle(replyNonce, result, "result"); };
  window.__kestruneRuntimeEvent = function (eventNonce, event) {
    if (eventNonce !== nonce) return;
    listeners.slice().forEach(function (listener) {
      try { listener(event); } catch (e) { if (window.console) console.error(e); }
    });
  };

  window.kestruneDesktopWorkspace = Object.freeze({
    status: function () { return workspace("status"); },
    pair: function (code) { return workspace("pair", code); },
    choose: function () { return workspace("choose"); },
    clear: function () { return workspace("clear"); },
    disconnect: function () { return workspace("disconnect"); },
  });

  function call(method) { return function (params) { return runtime(method, params); }; }
  window.__kestruneRuntime = Object.freeze({
    version: 1,
    status: function (options) { return runtime("status", options || {}); },
    refreshStatus: function () { return runtime("refresh_status", {}); },
    start: call("start"),
    cancel: call("cancel"),
    steer: call("steer"),
    removeSteer: call("steer_remove"),
    resumeHitl: call("hitl_resume"),
    reveal: call("reveal"),
    previewImage: call("preview_image"),
    uploadArtifact: call("upload_artifact"),
    importAttachment: call("import_attachment"),
    reconcile: call("reconcile"),
    subscribe: function (listener) {
      if (typeof listener !== "function") return function () {};
      listeners.push(listener);
      return function () {
        var at = listeners.indexOf(listener);
        if (at >= 0) listeners.splice(at, 1);
      };
    },
  });

  window.dispatchEvent(new Event("kestrune:desktop-workspace-ready"));
  runtime("status", {}).catch(function () {});

  var signedOut = new MutationObserver(function () {
    if (location.pathname !== "/login") return;
    signedOut.disconnect();
    emit("desktop:show-login");
  });
  signedOut.observe(document.body, { childList: true, subtree: true });
}
