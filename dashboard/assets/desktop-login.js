// The page the desktop opens after its boot address. With "#resume" it
// restores a remembered session on its own; with a sign-in nonce it waits
// for the desktop's hand-off script, which stores the token and moves on.
(function () {
  "use strict";

  var english = false;
  try { english = window.localStorage.getItem("kestrune:ui-locale") === "en"; } catch (e) {}
  var texts = english
    ? { signingIn: "Signing in…", resuming: "Restoring your session…", failed: "Could not reach the server.", retry: "Try again" }
    : { signingIn: "正在登录…", resuming: "正在恢复登录…", failed: "暂时无法连接服务器。", retry: "重试" };
  document.documentElement.lang = english ? "en" : "zh-CN";

  var status = document.getElementById("status");
  var error = document.getElementById("error");
  var retry = document.getElementById("retry");
  status.textContent = texts.signingIn;
  retry.textContent = texts.retry;

  function emit(name) {
    if (window.kestrune && typeof window.kestrune.emit === "function") {
      window.kestrune.emit(name);
      return true;
    }
    return false;
  }

  function showLogin() {
    if (!emit("desktop:show-login")) window.location.replace("/login");
  }

  // The desktop's page runtime may arrive a moment after the page.
  function announceResume() {
    var tries = 0;
    (function attempt() {
      if (emit("desktop:login-resumed")) return;
      tries += 1;
      if (tries < 80) window.setTimeout(attempt, 50);
    })();
  }

  function forgetToken() {
    try { window.localStorage.removeItem("auth_token"); } catch (e) {}
    try { window.sessionStorage.removeItem("auth_token"); } catch (e) {}
  }

  function pageReady() {
    if (window.kestrune && typeof window.kestrune.ready === "function") window.kestrune.ready();
  }

  function resume() {
    error.hidden = true;
    retry.hidden = true;
    status.textContent = texts.resuming;
    var token = null;
    try { token = window.localStorage.getItem("auth_token"); } catch (e) {}
    if (!token) {
      showLogin();
      return;
    }
    announceResume();
    fetch("/api/auth/me", { headers: { Authorization: "Bearer " + token }, cache: "no-store" })
      .then(function (res) {
        if (res.status === 401) {
          forgetToken();
          showLogin();
          return;
        }
        if (!res.ok) throw new Error("HTTP " + res.status);
        var renewed = res.headers.get("X-kestrune-Access-Token");
        if (renewed) {
          try { window.localStorage.setItem("auth_token", renewed); } catch (e) {}
        }
        pageReady();
        window.location.replace("/chat");
      })
      .catch(function () {
        status.textContent = "";
        error.textContent = texts.failed;
        error.hidden = false;
        retry.hidden = false;
      });
  }

  retry.addEventListener("click", resume);
  if (window.location.hash === "#resume") resume();
})();
