#include <mutex>

#include "app/app.h"
#include "base/log.h"
#include "platform/paths.h"
#include "platform/process_tree.h"
#include "platform/sleep_inhibitor.h"
#include "platform/termination.h"
#include "runtime/portable.h"
#include "shell/assets.h"

namespace kestrune::app {

int runDesktop(shell::ApplicationFactory makeApplication) {
  // Orphans of a killed child process group are re-parented to us and reaped.
  platform::becomeChildSubreaper();
  AppConfig config;
  config.dataDir = platform::kestruneHome();
  config.makeApplication = std::move(makeApplication);
  config.sleepStarter = platform::startSleepInhibitor;
  config.assets = findAsset;
  // Preparing the runtime package can take minutes on a first start; the
  // windows do not wait for it, and local tasks ask for it again when needed.
  config.startupTask = [](const Context& ctx) {
    if (auto root = runtime::ensureCompanyPortable(ctx); !root)
      logError("prepare company runtime", root.error());
  };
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
  int status = app.run();
  std::lock_guard lock(running);
  current = nullptr;
  return status;
}

}  // namespace kestrune::app
