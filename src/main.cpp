// Process entry: the desktop on the Qt framework.
#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/desktop_start.h"
#include "app/policy.h"
#include "platform/paths.h"
#include "shell_qt/qt_application.h"

// Where the organisation's policy is read. Empty is the installed program's
// fixed place; only a test build of the executable names another.
#ifndef KESTRUNE_POLICY_PATH
#define KESTRUNE_POLICY_PATH ""
#endif

int main(int argc, char** argv) {
  using namespace kestrune;
  // The command line is answered before anything needs a display.
  app::DesktopStart start;
  start.commandLine =
      app::parseCommandLine(std::vector<std::string_view>(argv + (argc > 0 ? 1 : 0), argv + argc));
  // IT checks a rollout without a display.
  if (start.commandLine.action == app::CommandLine::Action::policy)
    return app::printPolicy(std::cout, KESTRUNE_POLICY_PATH);
  if (auto status = app::answerCommandLine(start.commandLine, stdout, stderr)) return *status;
  start.policyLocation = KESTRUNE_POLICY_PATH;
  // One desktop per data directory: a second start hands over and ends here.
  std::filesystem::path dataDir = platform::kestruneHome();
  auto instance = app::settleDesktopInstance(dataDir);
  if (!instance.lock) return instance.exitStatus;
  start.instance = std::move(instance.lock);
  app::startDesktopLog(dataDir);
  // Before anything starts a thread: it changes the environment.
  prepareQtProcess();
  return app::runDesktop(
      [&](const shell::ApplicationOptions& options) {
        return createQtApplication(options, argc, argv);
      },
      std::move(start));
}
