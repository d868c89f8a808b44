/*
 * Holds the boot page as one constant string whose script does its work in the browser.
 */
#include "localui/boot_page.h"

namespace kestrune::localui {

std::string_view bootPageHtml() {
  // Static storage keeps the returned view valid for the whole run. In the script, blocked storage
  // is caught so that the move still happens, and location.replace keeps the boot address out of
  // the browser's history.
  static constexpr std::string_view page = R"html(<!doctype html>
<html lang="zh">
<head>
<meta charset="utf-8">
<meta name="color-scheme" content="light dark">
<title>kestrune</title>
</head>
<body>
<p id="status">正在进入工作界面…</p>
<script>
(function () {
  var locale = "";
  try { locale = new URLSearchParams(window.location.search).get("ui_locale") || ""; } catch (e) {}
  if (locale === "zh" || locale === "en") {
    try { window.localStorage.setItem("kestrune:ui-locale", locale); } catch (e) {}
    document.title = "kestrune";
    document.documentElement.lang = locale === "en" ? "en" : "zh-CN";
    if (locale === "en") document.getElementById("status").textContent = "Opening your workspace…";
  }
  window.location.replace("/desktop-login.html" + window.location.hash);
})();
</script>
</body>
</html>
)html";
  return page;
}

}  // namespace kestrune::localui
