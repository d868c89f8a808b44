// Reports the page's background colour so that the native window around it
// matches the page's theme (no white flash around a dark page).
(function () {
  "use strict";
  if (!document.body || !window.kestrune || typeof window.kestrune.emit !== "function") return;
  if (window.__kestruneWindowThemeInstalled) return;
  window.__kestruneWindowThemeInstalled = true;

  var last = "";
  var opaque = /^rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*(?:,\s*(1|1\.0+)\s*)?\)$/;

  function colourOf(element) {
    if (!element) return null;
    var match = opaque.exec(getComputedStyle(element).backgroundColor || "");
    return match ? match[1] + ":" + match[2] + ":" + match[3] : null;
  }

  function update() {
    var value = colourOf(document.body) || colourOf(document.documentElement);
    if (!value || value === last) return;
    last = value;
    window.kestrune.emit("desktop:background:" + value);
  }

  new MutationObserver(update).observe(document.documentElement, {
    attributes: true,
    attributeFilter: ["data-theme", "class", "style"],
  });
  if (window.matchMedia) {
    var dark = window.matchMedia("(prefers-color-scheme: dark)");
    if (dark.addEventListener) dark.addEventListener("change", update);
  }
  window.addEventListener("load", update);
  update();
})();
