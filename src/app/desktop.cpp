#include <mutex>

#include "app/app.h"
#include "app/desktop_start.h"
#include "base/log.h"
#include "platform/confinement.h"
#include "platform/paths.h"
#include "platform/process_tree.h"
#include "platform/sleep_inhibitor.h"
#include "platform/termination.h"
#include "runtime/portable.h"
#include "shell/assets.h"

namespace kestrune::app {

int runDesktop(shell::ApplicationFactory makeApplication) {
  return runDesktop(std::move(makeApplication), DesktopStart{});
}

int runDesktop(shell::ApplicationFactory makeApplication, DesktopStart start) {
  // Orphans of a killed child process group are re-parented to us and reaped.
  platform::becomeChildSubreaper();
  AppConfig config;
  config.dataDir = platform::kestruneHome();
  config.makeApplication = std::move(makeApplication);
  config.sleepStarter = platform::startSleepInhibitor;
  config.assets = findAsset;
  auto policy = std::make_shared<PolicyState>(loadPolicy(start.policyLocation));
  if (policy->invalid())
    logLine("organization policy: " + policy->errorText() + "; sign-in is refused");
  else if (policy->present)
    logLine("organization policy in force from " + policy->source);
  config.policy = policy;
  // Asked each time, so a test's stand-in for a kernel without Landlock counts.
  config.canIsolateLocalTasks = [] { return platform::confinementSupport().available; };
  if (policy->localTasksAllowed()) {
    // Preparing the runtime package can take minutes on a first start; the
    // windows do not wait for it, and local tasks ask for it again when needed.
    config.startupTask = [](const Context& ctx) {
      if (auto root = runtime::ensureCompanyPortable(ctx); !root)
        logError("prepare company runtime", root.error());
      else
        logLine("company runtime prepared: " + root->string());
    };
  } else {
    // Never prepared, never started.
    config.runtimePackage = []() -> Result<std::filesystem::path> {
      return fail(kLocalTasksDisabled);
    };
  }
  // Logging out or a terminal's interrupt quits like the quit button does.
  // The App is reached through a guarded pointer because a request may come
  // before it exists or after it is gone.
  static std::mutex running;
  static App* current = nullptr;
  platform::handleTerminationRequests([] {
    std::lock_guard lock(running);
    if (current) current->requestQuit();
  });
  App app(std::move(config));
  {
    std::lock_guard lock(running);
    current = &app;
  }
  // A later start on the same data directory asks for the main window.
  if (start.instance)
    start.instance->serve([](std::string_view request) {
      if (request != kShowRequest) return;
      logLine("another start on this data directory: showing the main window");
      std::lock_guard lock(running);
      if (current) current->showWindow();
    });
  int status = app.run();
  std::lock_guard lock(running);
  current = nullptr;
  return status;
}

}  // namespace kestrune::app
