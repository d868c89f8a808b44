// Process entry: the desktop on the Qt framework.
#include "app/app.h"
#include "shell_qt/qt_application.h"

int main(int argc, char** argv) {
  // Before anything starts a thread: it changes the environment.
  kestrune::prepareQtProcess();
  return kestrune::app::runDesktop([&](const kestrune::shell::ApplicationOptions& options) {
    return kestrune::createQtApplication(options, argc, argv);
  });
}
