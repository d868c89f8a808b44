// An App on the in-memory framework with a paired, online device of the
// substitute company server, a granted workspace and the packed substitute
// runtime as its package: what the workspace flow would leave behind, set
// directly. Page requests go in as "desktop:runtime:" events from the main
// window; replies and events are read back from the scripts it ran.
#pragma once

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime_supervisor.h"
#include "app_harness.h"
#include "base/json.h"
#include "base/url_text.h"
#include "company/client.h"
#include "company/devserver.h"
#include "files/files.h"
#include "runtime/platform_names.h"
#include "runtime/portable.h"
#include "runtime/process.h"
#include "test_support/proc_stat.h"

namespace kestrune::app {

// The one door of tests into the App's guarded fields.
struct AppTestAccess {
  static void connect(App& app, std::shared_ptr<company::Client> client, const std::string& url,
                      const std::string& nonce, const std::string& workspace) {
    app.session().update([&](SessionState& s) {
      s.client = std::move(client);
      s.url = url;
      s.nonce = nonce;
      s.workspacePath = workspace;
      s.grant = std::make_shared<files::Grant>(
          files::Grant{"0123456789abcdef0123456789abcdef", "workspace", 1, true, true});
    });
  }
  static void setWorkspace(App& app, const std::string& path, bool granted) {
    app.session().update([&](SessionState& s) {
      s.workspacePath = path;
      if (!granted) s.grant.reset();
    });
  }
  static void setNonce(App& app, const std::string& nonce) {
    app.session().update([&](SessionState& s) { s.nonce = nonce; });
  }
  static std::shared_ptr<runtime::Process> runtime(App& app) {
    return app.session().snapshot().runtime;
  }
  static std::uint64_t epoch(App& app) { return app.session().snapshot().epoch; }
  static std::set<std::string> artifacts(App& app) {
    return app.session().update([](SessionState& s) { return s.artifacts; });
  }
  static void stop(App& app) {
    app.session().update(
        [&](SessionState& s) { app.runtimeSupervisor().stopCompanyRuntimeLocked(s); });
  }
  // Takes and releases the session's lock (returns once it could be taken).
  struct Taken {
    ~Taken() {}
  };
  static Taken lockCompany(App& app) {
    app.session().update([](SessionState&) {});
    return {};
  }
};

}  // namespace kestrune::app

namespace kestrune::test {

namespace fs = std::filesystem;

inline const fs::path kRuntimePackage =
    fs::path(KESTRUNE_BINARY_DIR) / "runtime-package" /
    (std::string("kestrune-") + runtime::kPackagePlatform + ".zip");

inline constexpr std::string_view kReplyPrefix =
    "(function(origin,nonce,result){if(location.origin===origin)window.__kestruneRuntimeReply?.("
    "nonce,result);})(";
inline constexpr std::string_view kEventPrefix =
    "(function(origin,nonce,event){if(location.origin===origin)window.__kestruneRuntimeEvent?.("
    "nonce,event);})(";
inline constexpr std::string_view kStopPrefix =
    "(function(origin,nonce){if(location.origin===origin)window.__kestruneRuntimeEvent?.(nonce,";

// The arguments of a reply or event script: [origin, nonce, object].
inline std::optional<json::array> scriptArguments(std::string_view script,
                                                  std::string_view prefix) {
  if (!script.starts_with(prefix) || !script.ends_with(")")) return std::nullopt;
  std::string_view args = script.substr(prefix.size(), script.size() - prefix.size() - 1);
  auto parsed = parseJson("[" + std::string(args) + "]");
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return parsed->get_array();
}

struct RuntimeFixtureOptions {
  std::vector<std::string> serverArgs = {};
  std::chrono::milliseconds identityTick{1'000};
  std::chrono::milliseconds request{45'000};
  std::chrono::milliseconds initialize{30'000};
  // Runs before every preparation of the package (a test may hold it up).
  std::function<void()> beforePackage = {};
  // Shows a file in the file manager; unset: the platform's.
  std::function<Result<void>(const std::string&)> revealFile = {};
  // Any other change of the configuration (an organisation's policy).
  std::function<void(app::AppConfig&)> adjust = {};
};

class RuntimeFixture {
 public:
  explicit RuntimeFixture(RuntimeFixtureOptions options = {})
      : server(options.serverArgs), h([&](app::AppConfig& c) {
          c.runtimePackage = [data = c.dataDir, before = options.beforePackage] {
            if (before) before();
            return runtime::ensureCompanyPortable(
                runtime::PortableSetting{data, data, kRuntimePackage.string()});
          };
          if (options.revealFile) c.revealFile = options.revealFile;
          c.timings.identityTick = options.identityTick;
          c.timings.runtimeRequest = options.request;
          c.timings.runtimeInitialize = options.initialize;
          if (options.adjust) options.adjust(c);
        }) {
    if (!fs::exists(kRuntimePackage))
      throw std::runtime_error("build kestrune_runtime_package first");
    h.start();
    dataDir = h.dir.path();
    workspace = h.dir.path() / "workspace";
    fs::create_directories(workspace);
    company::ClientOptions o;
    o.journal = h.dir.path() / "journal";
    client = company::NewClient(o);
    auto paired = client->Pair(Context::background().withTimeout(std::chrono::seconds(20)),
                               server.root(), server.pairingCode(), "runtime-test", "windows");
    if (!paired) throw std::runtime_error("pair: " + paired.error().message());
    if (!eventually([&] { return client->Status().State == "online"; }))
      throw std::runtime_error("device never came online");
    nonce = std::string(48, 'a');
    app::AppTestAccess::connect(*h.app, client, server.root(), nonce, workspace.string());
    // The web workspace is open at the page origin.
    h.main()->navigate(server.root() + "/");
  }

  app::App& app() { return *h.app; }

  // Sends a request from the page; its request id.
  std::string send(const std::string& action, const json::value& params) {
    std::string id = std::to_string(++counter_);
    sendRaw(id, action, toJson(params));
    return id;
  }
  void sendRaw(const std::string& id, const std::string& action, const std::string& payload) {
    h.emit("desktop:runtime:" + nonce + ":" + id + ":" + action + ":" + uriComponentEscape(payload),
           h.main());
  }

  std::vector<json::object> replies() { return objects(kReplyPrefix); }
  std::vector<json::object> events() { return objects(kEventPrefix); }
  // How many "stopped" events the desktop itself sent the page.
  int stopEvents() {
    int n = 0;
    for (auto& s : h.scripts(h.main()))
      if (s.starts_with(kStopPrefix)) ++n;
    return n;
  }

  // The reply to a request, waiting for it.
  std::optional<json::object> reply(const std::string& id,
                                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::optional<json::object> found;
    eventually(
        [&] {
          for (auto& r : replies())
            if (r.at("id") == json::value(id)) {
              found = r;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  // The result of a request that must succeed.
  json::value result(const std::string& id) {
    auto r = reply(id);
    if (!r) throw std::runtime_error("no reply to request " + id);
    if (r->contains("error")) throw std::runtime_error("request " + id + " failed: " + toJson(*r));
    return r->at("result");
  }
  // The first event matching the predicate, waiting for it.
  template <class Pred>
  std::optional<json::object> awaitEvent(
      Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::optional<json::object> found;
    eventually(
        [&] {
          for (auto& e : events())
            if (pred(e)) {
              found = e;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  std::optional<json::object> awaitTaskEvent(const std::string& name, const std::string& task) {
    return awaitEvent([&](const json::object& e) {
      return e.at("event") == json::value(name) && e.contains("task_id") &&
             e.at("task_id") == json::value(task);
    });
  }

  // Live processes (not zombies) of this test's prepared runtime.
  int liveRuntimeProcesses() {
    int n = 0;
    std::string marker = (dataDir / "company-runtime").string();
    for (auto& entry : fs::directory_iterator("/proc")) {
      std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string line = test::readProcFile(entry.path() / "cmdline");
      if (line.find(marker) == std::string::npos ||
          line.find("company-runtime") == std::string::npos)
        continue;
      if (!processAlive(std::stoi(pid))) continue;
      ++n;
    }
    return n;
  }
  static bool processAlive(int pid) { return test::processRunning(pid); }

  DevServer server;
  AppHarness h;
  fs::path dataDir;
  fs::path workspace;
  std::shared_ptr<company::Client> client;
  std::string nonce;

 private:
  std::vector<json::object> objects(std::string_view prefix) {
    std::vector<json::object> out;
    for (auto& s : h.scripts(h.main()))
      if (auto args = scriptArguments(s, prefix);
          args && args->size() == 3 && args->at(2).is_object())
        out.push_back(args->at(2).as_object());
    return out;
  }
  std::atomic<int> counter_ = 0;
};

}  // namespace kestrune::test
