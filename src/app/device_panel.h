// The device panel's company-mode operations: pairing this computer as a
// device of the company server, directory grants and write receipts. Only
// the device panel window may use them.
#pragma once

#include <string>

#include "base/error.h"
#include "shell/shell.h"

namespace kestrune::app {

class App;

class DevicePanel {
 public:
  explicit DevicePanel(App& app);

  std::string GetCompanyMode();
  void ShowCompany();
  void ShowDevicePanel();

 private:
  App& app_;
};

}  // namespace kestrune::app
