// The device panel's company-mode operations: pairing this computer as a
// device of the company server, directory grants and write receipts. Only
// the device panel window may use them.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "shell/shell.h"

namespace kestrune::company {
class Client;
struct Status;
}  // namespace kestrune::company
namespace kestrune::files {
struct Grant;
struct FileResult;
}  // namespace kestrune::files

namespace kestrune::app {

class App;
class CompanySession;

inline constexpr const char* kDevicePanelRequired =
    "company device controls require the native device panel";
inline constexpr const char* kLocalModeUnavailable =
    "企业客户端请连接公司服务器 / Connect this company client to your server";
inline constexpr const char* kServerChangedSelectAgain =
    "服务器已切换，请重新选择目录 / Server changed; select the directory again";
// Titles of the device panel's folder dialog.
inline constexpr const char* kAddDirectoryTitleZh = "选择目录并授权";
inline constexpr const char* kAddDirectoryTitleEn = "Choose and authorize directory";

class DevicePanel {
 public:
  DevicePanel(App& app, CompanySession& session);

  // Succeeds only for calls from the device panel window.
  Result<void> requireCompanyPanel(const shell::CallContext& call);

  std::string GetCompanyMode();
  Result<std::string> ConfigureCompany(const shell::CallContext& call, const std::string& address);
  // Adopts a checked server (its current client stays when it is the same
  // server) and shows the sign-in page.
  Result<void> selectCompany(const std::string& root, std::shared_ptr<company::Client> client);
  void ShowCompany();
  void ShowDevicePanel();

  Result<void> PairCompany(const shell::CallContext& call, const std::string& code);
  Result<company::Status> CompanyStatus(const shell::CallContext& call);
  Result<void> DisconnectCompany(const shell::CallContext& call);
  Result<std::vector<files::Grant>> CompanyGrants(const shell::CallContext& call);
  // An empty grant (no id) when the employee cancelled the dialog.
  Result<files::Grant> AddCompanyDirectory(const shell::CallContext& call, bool writable,
                                           bool allowCompany);
  Result<void> RevokeCompanyDirectory(const shell::CallContext& call, const std::string& id);
  Result<std::vector<files::FileResult>> CompanyResults(const shell::CallContext& call);
  Result<void> RevealCompanyResult(const shell::CallContext& call, const std::string& operationID);

 private:
  void registerOperations();

  App& app_;
  CompanySession& session_;
};

}  // namespace kestrune::app
