// An App on the in-memory framework, with short timings, for tests of the
// App's flows. The real company client, local UI server and embedded assets
// are used unless a test replaces them.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/app.h"
#include "base/file_io.h"

#include "base/json.h"
#include "fake_shell.h"
#include "shell/assets.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"

namespace kestrune::test {

// The arguments of a page call, as the page sends them.
inline std::string args(std::initializer_list<json::value> values) {
  json::array a;
  for (const auto& v : values) a.push_back(v);
  return toJson(a);
}

struct AppHarness {
  TempDir dir;
  FakeApplication* fake = nullptr;
  std::unique_ptr<app::App> app;

  // adjust may change the configuration before the App is made.
  explicit AppHarness(std::function<void(app::AppConfig&)> adjust = {},
                      std::optional<std::string> settingsFile = std::nullopt) {
    unsetenv("KESTRUNE_COMPANY_URL");
    if (settingsFile) writeFileAtomic(app::settingsPath(dir.path()), *settingsFile);
    app::AppConfig c;
    c.dataDir = dir.path();
    c.makeApplication = [this](const shell::ApplicationOptions& o) {
      auto a = std::make_unique<FakeApplication>(o);
      fake = a.get();
      return a;
    };
    c.sleepStarter = []() -> Result<std::function<void()>> { return std::function<void()>([] {}); };
    c.assets = findAsset;
    c.timings.injectionCycles = 2;
    c.timings.injectionPeriod = std::chrono::milliseconds(5);
    c.timings.dashboardPrefs = std::chrono::milliseconds(5);
    c.timings.handoff = std::chrono::milliseconds(400);
    c.timings.resumeCheck = std::chrono::milliseconds(400);
    if (adjust) adjust(c);
    app = std::make_unique<app::App>(std::move(c));
  }

  void start() {
    if (!app->start()) throw std::runtime_error("App::start failed");
  }

  FakeWindow* main() { return fake->window(0); }
  FakeWindow* prefs() { return fake->window(1); }
  FakeWindow* panel() { return fake->window(2); }

  // A service operation called from a window; its JSON result or "error: " + text.
  std::string call(const std::string& op, const std::string& args, shell::Window* from) {
    auto r = app->callOperation(op, args, shell::CallContext{from});
    return r ? *r : "error: " + r.error().message();
  }

  // A custom event from a page of a window, as the framework delivers it.
  void emit(const std::string& name, shell::Window* from) {
    fake->emitFromPage(name, from ? from->name() : std::string());
  }

  std::vector<std::string> scripts(FakeWindow* w) {
    std::lock_guard l(w->mu);
    return w->scripts;
  }
};

}  // namespace kestrune::test
