#include "app/device_panel.h"

#include "app/app.h"
#include "app/login_flow.h"

namespace kestrune::app {

DevicePanel::DevicePanel(App& app) : app_(app) {
  app_.addOperation("GetCompanyMode", [this](const json::array&, const shell::CallContext&) {
    return Result<json::value>(json::value(GetCompanyMode()));
  });
  app_.addOperation("SupportsLocalMode", [](const json::array&, const shell::CallContext&) {
    return Result<json::value>(json::value(false));
  });
  app_.addOperation("UseLocalMode",
                    [](const json::array&, const shell::CallContext&) -> Result<json::value> {
                      return fail("企业客户端请连接公司服务器 / Connect this company client to your server");
                    });
  app_.addOperation("ShowCompany", [this](const json::array&, const shell::CallContext&) {
    ShowCompany();
    return Result<json::value>(json::value(nullptr));
  });
  app_.addOperation("ShowDevicePanel", [this](const json::array&, const shell::CallContext&) {
    ShowDevicePanel();
    return Result<json::value>(json::value(nullptr));
  });
}

std::string DevicePanel::GetCompanyMode() { return app_.companyURL(); }

void DevicePanel::ShowCompany() {
  app_.showWindow();
  app_.HideSettings();
  app_.login().showLogin(true);
}

void DevicePanel::ShowDevicePanel() {
  shell::Window* panel = app_.devicePanelWindow();
  if (!panel) return;
  panel->show();
  panel->focus();
}

}  // namespace kestrune::app
