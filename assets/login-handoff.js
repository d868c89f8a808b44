// Hands a signed-in session to the web workspace. The desktop runs it as
// "(script)(session)" for ten seconds after each navigation while a hand-off
// is pending; it acts only on the hand-off page of the one origin, with the
// one nonce in its fragment, so repeated runs elsewhere do nothing.
function (session) {
  "use strict";
  if (!session || location.origin !== session.origin || self.origin !== location.origin) return;
  if (location.pathname !== "/desktop-login.html" || location.hash !== "#" + session.nonce) return;
  if (!window.kestrune || typeof window.kestrune.emit !== "function") return;
  try {
    window.localStorage.removeItem("auth_token");
    window.sessionStorage.removeItem("auth_token");
    window.localStorage.removeItem("kestrune:active-agent");
    (session.remember ? window.localStorage : window.sessionStorage).setItem("auth_token", session.token);
    window.kestrune.emit("desktop:login-complete:" + session.nonce);
    location.replace("/chat");
  } catch (e) {
    if (document.body) document.body.textContent = "无法保存登录状态，请重新打开客户端 / Could not save the login session";
  }
}
