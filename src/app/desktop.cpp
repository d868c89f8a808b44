#include "app/app.h"
#include "platform/paths.h"
#include "platform/process_tree.h"
#include "platform/sleep_inhibitor.h"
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
  App app(std::move(config));
  return app.run();
}

}  // namespace kestrune::app
