#include "app/page_scripts.h"

#include "app/app.h"
#include "app/company_session.h"
#include "app/login_flow.h"
#include "base/random.h"

namespace kestrune::app {

namespace {

// Marks the page as shown with a native title bar, so that pages drop their
// own window controls.
constexpr std::string_view kNativeChromeScript = R"JS((function(){
  var root = document.documentElement;
  if (!root || !window.kestrune) return;
  if (root.getAttribute('data-kestrune-native-titlebar') === '1') return;
  if (!window.kestrune.flags || typeof window.kestrune.flags !== 'object') {
    try { window.kestrune.flags = {}; } catch (e) {}
  }
  try { window.kestrune.flags.kestruneNativeTitlebar = true; } catch (e) {}
  root.setAttribute('data-kestrune-native-titlebar', '1');
  root.setAttribute('data-chrome', 'native');
  root.style.setProperty('--window-controls-inset-end', '0px');
  window.dispatchEvent(new Event('kestrune:native-titlebar-ready'));
})();)JS";

// Opens target=_blank links and window.open calls in the system's browser;
// the page's own catcher uses the same flag, so only one is active.
constexpr std::string_view kExternalLinksScript = R"JS((function(){
  if (!window.kestrune || typeof window.kestrune.emit !== 'function') return;
  if (window.__KESTRUNE_EXTERNAL_LINKS_INSTALLED__) return;
  window.__KESTRUNE_EXTERNAL_LINKS_INSTALLED__ = true;
  var last = { url: '', at: 0 };
  function openable(raw) {
    var u;
    try { u = new URL(String(raw), location.href); } catch (e) { return null; }
    if (u.protocol === 'http:' || u.protocol === 'https:') return u.href;
    if (u.protocol === 'mailto:') {
      var rest = u.href.slice('mailto:'.length);
      if (u.pathname || rest) return u.href;
    }
    return null;
  }
  function open(raw) {
    var url = openable(raw);
    if (!url) return false;
    var now = Date.now();
    if (last.url === url && now - last.at < 800) return true;
    last = { url: url, at: now };
    window.kestrune.emit('desktop:open-url:' + encodeURIComponent(url));
    return true;
  }
  function onPress(event) {
    if (event.button !== undefined && event.button !== 0) return;
    var node = event.target;
    var link = node && node.closest ? node.closest('a[href]') : null;
    if (!link) return;
    var href = link.getAttribute('href');
    if (!href || (link.getAttribute('target') || '').toLowerCase() !== '_blank') return;
    if (link.hasAttribute('download')) return;
    if (open(link.href)) event.preventDefault();
  }
  document.addEventListener('pointerdown', onPress, true);
  document.addEventListener('click', onPress, true);
  var pageOpen = window.open;
  window.open = function(url, target) {
    if (url && (target === undefined || target === null || target === '' ||
                String(target).toLowerCase() === '_blank')) {
      if (openable(url)) { open(url); return null; }
    }
    return pageOpen.apply(window, arguments);
  };
})();)JS";

}  // namespace

json::object connectionPanelConfig(std::string_view address, std::string_view nonce) {
  json::object config;
  config["address"] = address;
  config["nonce"] = nonce;
  return config;
}

std::string callScript(std::string_view function, std::string_view argumentJson) {
  std::string out;
  out.reserve(function.size() + argumentJson.size() + 4);
  out += '(';
  out += function;
  out += ")(";
  out += argumentJson;
  out += ')';
  return out;
}

void PageScripts::scheduleDragOverlay() {
  const AppTimings timings = app_.config().timings;
  {
    std::lock_guard lock(mu_);
    cyclesLeft_ = timings.injectionCycles;
    if (refreshing_) return;
    refreshing_ = true;
  }
  bool spawned = app_.tasks().spawn([this, timings](const Context& ctx) {
    for (;;) {
      {
        // Checked and ended in one step, so that a restart in between is
        // never lost.
        std::lock_guard lock(mu_);
        if (cyclesLeft_ <= 0) {
          refreshing_ = false;
          return;
        }
        --cyclesLeft_;
      }
      if (ctx.waitFor(timings.injectionPeriod)) {
        std::lock_guard lock(mu_);
        refreshing_ = false;
        return;
      }
      installNativeWindowChrome();
      installWindowTheme();
      installExternalLinks();
      installConnectionPanel();
      app_.login().installLoginHandoff();
    }
  });
  if (!spawned) {
    std::lock_guard lock(mu_);
    refreshing_ = false;
  }
}

bool PageScripts::refreshing() {
  std::lock_guard lock(mu_);
  return refreshing_;
}

void PageScripts::installNativeWindowChrome() {
  shell::Window* main = app_.mainWindow();
  if (!main) return;
  main->executeScriptFor(app_.navigableOrigins(), std::string(kNativeChromeScript));
}

void PageScripts::installWindowTheme() {
  shell::Window* main = app_.mainWindow();
  if (!main) return;
  auto script = app_.readAsset("window-theme.js");
  if (!script) return;
  main->executeScriptFor(app_.navigableOrigins(), *script);
}

void PageScripts::installExternalLinks() {
  shell::Window* main = app_.mainWindow();
  if (!main) return;
  main->executeScriptFor(app_.navigableOrigins(), std::string(kExternalLinksScript));
}

void PageScripts::installConnectionPanel() {
  shell::Window* main = app_.mainWindow();
  if (!main) return;
  auto script = app_.readAsset("connection-panel.js");
  if (!script) return;
  std::string address, config;
  bool bound = session_.update([&](SessionState& s) {
    address = s.pageOrigin();
    // Nothing to bind the bridge to before a server is known; the script would
    // stop on its own, and the nonce must not reach another origin. Nor is a
    // nonce drawn then: the first draw starts the cryptographic library,
    // which a first start on the sign-in page has no other use for.
    if (address.empty()) return false;
    if (s.nonce.empty()) s.nonce = randomHex(24);
    config = toJson(connectionPanelConfig(address, s.nonce));
    return true;
  });
  if (!bound) return;
  main->executeScriptFor({address}, callScript(*script, config));
}

}  // namespace kestrune::app
