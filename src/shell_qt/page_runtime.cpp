#include "shell_qt/page_runtime.h"

#include "base/json.h"
#include "shell_qt/page_protocol.h"
#include "shell_qt/web_origin.h"

namespace kestrune::shell_qt {

namespace {

// Runs in its own script world: the page cannot reach the channel or change
// these functions. It tags what it sends with its document's true origin and
// keeps call ids unique per document so that answers meant for a previous
// document of the same window are ignored.
//
// The document's origin is self.origin, not location.origin: a sandboxed
// document keeps its address but has an opaque origin ("null"), and such a
// document gets no bridge at all, not even simple events. In this world the
// page cannot redefine self.origin.
constexpr std::string_view kBridge = R"JS(
(function () {
  'use strict';
  if (window.__kestruneBridge) return;
  window.__kestruneBridge = true;
  var OWN_ORIGIN = %ORIGIN%;
  var TAG = '__kestrune';
  var origin = String(self.origin);
  var opaque = origin === 'null' || location.origin === 'null';
  var trusted = !opaque && origin === OWN_ORIGIN && location.origin === OWN_ORIGIN;
  // The native side refuses larger messages anyway; stopping them here
  // spares the interface thread from reading them at all.
  var LIMIT = trusted ? %OWN_LIMIT% : %FOREIGN_LIMIT%;
  var doc = (function () {
    try {
      return Array.from(crypto.getRandomValues(new Uint32Array(4)), function (n) {
        return n.toString(16);
      }).join('');
    } catch (e) {
      return String(Math.random()).slice(2) + String(Date.now());
    }
  })();
  var bridge = null;
  var queue = [];

  function toNative(message) {
    message.origin = origin;
    var text = JSON.stringify(message);
    if (text.length > LIMIT) return;
    if (bridge) bridge.send(text); else queue.push(text);
  }
  function toPage(message) {
    message[TAG] = 'down';
    window.postMessage(message, '*');
  }
  function fromNative(text) {
    var message;
    try { message = JSON.parse(text); } catch (e) { return; }
    if (!message || typeof message !== 'object') return;
    if (message.t === 'reply') {
      if (typeof message.id !== 'string' || message.id.indexOf(doc + ':') !== 0) return;
      message.id = message.id.slice(doc.length + 1);
      toPage(message);
    } else if (message.t === 'event' && trusted) {
      toPage(message);
    }
  }
  function connect(tries) {
    if (typeof qt !== 'undefined' && qt.webChannelTransport) {
      new QWebChannel(qt.webChannelTransport, function (channel) {
        bridge = channel.objects.kestrune;
        bridge.deliver.connect(fromNative);
        queue.splice(0).forEach(function (text) { bridge.send(text); });
      });
    } else if (tries < 400) {
      setTimeout(function () { connect(tries + 1); }, 25);
    }
  }

  window.addEventListener('message', function (event) {
    var message = event.data;
    if (event.source !== window || !message || message[TAG] !== 'up') return;
    if (message.t === 'call') {
      var id = String(message.id);
      if (!trusted) {
        toPage({ t: 'reply', id: id, error: 'service operations are not available to this page' });
        return;
      }
      toNative({ t: 'call', id: doc + ':' + id, name: String(message.name), args: String(message.args) });
    } else if (message.t === 'emit') {
      if (opaque) return;
      var out = { t: 'emit', name: String(message.name) };
      if (trusted && typeof message.data === 'string') out.data = message.data;
      toNative(out);
    } else if (message.t === 'drag') {
      if (trusted) toNative({ t: 'drag' });
    }
  });
  connect(0);
})();
)JS";

// Runs in the page's world at document creation, before any script of the
// page: it records the document's origin where the page cannot change it, for
// the guard of originGuardedScript (self.origin itself a page can redefine).
constexpr std::string_view kFacade = R"JS(
(function () {
  'use strict';
  if (!Object.prototype.hasOwnProperty.call(window, '__kestruneDocumentOrigin')) {
    Object.defineProperty(window, '__kestruneDocumentOrigin', {
      value: String(self.origin), writable: false, configurable: false, enumerable: false
    });
  }
  if (window.kestrune && window.kestrune.__kestruneRuntime) return;
  var TAG = '__kestrune';
  var flags = %FLAGS%;
  var next = 0;
  var pending = new Map();
  var listeners = new Map();

  function up(message) {
    message[TAG] = 'up';
    window.postMessage(message, '*');
  }

  window.addEventListener('message', function (event) {
    var message = event.data;
    if (event.source !== window || !message || message[TAG] !== 'down') return;
    if (message.t === 'reply') {
      var waiter = pending.get(message.id);
      if (!waiter) return;
      pending.delete(message.id);
      if (typeof message.error === 'string') { waiter.reject(message.error); return; }
      var result;
      try { result = typeof message.result === 'string' ? JSON.parse(message.result) : null; }
      catch (e) { waiter.reject('invalid result: ' + e.message); return; }
      waiter.resolve(result);
    } else if (message.t === 'event') {
      var set = listeners.get(message.name);
      if (!set) return;
      var data = null;
      try { data = JSON.parse(message.data); } catch (e) { data = null; }
      Array.from(set).forEach(function (fn) {
        try { fn(data); } catch (e) { console.error(e); }
      });
    }
  });

  function call(name) {
    var args = Array.prototype.slice.call(arguments, 1).map(function (a) {
      return a === undefined ? null : a;
    });
    return new Promise(function (resolve, reject) {
      var text;
      try { text = JSON.stringify(args); } catch (e) { reject(String(e && e.message || e)); return; }
      var id = String(++next);
      pending.set(id, { resolve: resolve, reject: reject });
      up({ t: 'call', id: id, name: String(name), args: text });
    });
  }

  function emit(name, data) {
    var message = { t: 'emit', name: String(name) };
    if (data !== undefined) {
      try { message.data = JSON.stringify(data); } catch (e) { return; }
    }
    up(message);
  }

  function on(name, fn) {
    if (typeof fn !== 'function') throw new TypeError('listener must be a function');
    name = String(name);
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    var entry = function (data) { fn(data); };
    set.add(entry);
    return function () {
      set.delete(entry);
      if (set.size === 0 && listeners.get(name) === set) listeners.delete(name);
    };
  }

  function off(name) { listeners.delete(String(name)); }

  var NO_DRAG = 'input,textarea,select,option,button,a[href],label,[contenteditable]:not([contenteditable="false"])';
  document.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || event.detail > 1) return;
    var target = event.target;
    if (!(target instanceof Element)) return;
    if (getComputedStyle(target).getPropertyValue('--kestrune-draggable').trim() !== 'drag') return;
    if (target.closest(NO_DRAG)) return;
    event.preventDefault();
    up({ t: 'drag' });
  }, true);

  var api = { call: call, emit: emit, on: on, off: off, flags: flags };
  Object.defineProperty(api, '__kestruneRuntime', { value: 1 });
  Object.defineProperty(window, 'kestrune', {
    value: Object.freeze(api), writable: false, configurable: false, enumerable: true
  });
})();
)JS";

std::string replace(std::string_view text, std::string_view key, std::string_view value) {
  std::string out(text);
  std::size_t at = out.find(key);
  if (at != std::string::npos) out.replace(at, key.size(), value);
  return out;
}

}  // namespace

std::string bridgeWorldScript(std::string_view qwebchannelJs) {
  std::string out(qwebchannelJs);
  out += "\n";
  std::string bridge = replace(kBridge, "%ORIGIN%", jsonQuote(kPageOrigin));
  bridge = replace(bridge, "%OWN_LIMIT%", std::to_string(messageLimit(true)));
  out += replace(bridge, "%FOREIGN_LIMIT%", std::to_string(messageLimit(false)));
  return out;
}

std::string originGuardedScript(const std::vector<std::string>& origins, std::string_view script) {
  std::string condition;
  for (const std::string& listed : origins) {
    std::string origin = webOrigin(listed);
    if (origin.empty()) continue;
    if (!condition.empty()) condition += " || ";
    condition += "location.origin === " + jsonQuote(origin);
  }
  if (condition.empty()) return {};
  // The address alone would pass a sandboxed document of a listed address,
  // whose origin is opaque: the origin recorded at its creation must agree.
  condition = "window.__kestruneDocumentOrigin === location.origin && (" + condition + ")";
  // The line break keeps a trailing line comment in the script from
  // swallowing the closing brace.
  std::string out = "if (" + condition + ") {\n";
  out += script;
  out += "\n}";
  return out;
}

std::string pageFacadeScript(std::string_view flagsJson) {
  std::string flags = "{}";
  if (auto parsed = parseJson(flagsJson); parsed && parsed->is_object())
    flags = toJson(*parsed, JsonStyle{.indent = 0, .escapeHtml = true});
  return replace(kFacade, "%FLAGS%", flags);
}

}  // namespace kestrune::shell_qt
