// Process entry: the desktop on the Qt framework.
#include <cstring>
#include <iostream>

#include "app/app.h"
#include "app/policy.h"
#include "shell_qt/qt_application.h"

// Where the organisation's policy is read. Empty is the installed program's
// fixed place; only a test build of the executable names another.
#ifndef KESTRUNE_POLICY_PATH
#define KESTRUNE_POLICY_PATH ""
#endif

int main(int argc, char** argv) {
  // Before any framework object: IT checks a rollout without a display.
  if (argc == 2 && std::strcmp(argv[1], "--policy") == 0)
    return kestrune::app::printPolicy(std::cout, KESTRUNE_POLICY_PATH);
  // Before anything starts a thread: it changes the environment.
  kestrune::prepareQtProcess();
  return kestrune::app::runDesktop(
      [&](const kestrune::shell::ApplicationOptions& options) {
        return kestrune::createQtApplication(options, argc, argv);
      },
      KESTRUNE_POLICY_PATH);
}
