#include "app/app.h"
#include "base/log.h"
#include "platform/paths.h"
#include "platform/process_tree.h"
#include "platform/sleep_inhibitor.h"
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
  config.startupTask = [] {
    if (auto root = runtime::ensureCompanyPortable(); !root)
      logError("prepare company runtime", root.error());
  };
  App app(std::move(config));
  return app.run();
}

}  // namespace kestrune::app
