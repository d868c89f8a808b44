// The local agent runtime as the desktop supervises it: started on demand
// for the signed-in employee, the current company server and workspace;
// its events carried to the web workspace; stopped the moment the account,
// the workspace or the device identity changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::runtime {
class Process;
struct Message;
}  // namespace kestrune::runtime

namespace kestrune::app {

class App;

// The message the employee sees for a runtime error code or text.
std::string runtimeErrorText(std::string_view text);

// The per-account state directory of an employee of a company server.
std::filesystem::path companyStateDir(const std::filesystem::path& dataDir,
                                      std::string_view address, std::int64_t ownerUserID);

class RuntimeSupervisor {
 public:
  using PackageSource = std::function<Result<std::filesystem::path>()>;

  explicit RuntimeSupervisor(App& app) : app_(app) {}

  // Stops the runtime: tells the page, raises the epoch, ends the process
  // tree and forgets the reported artifacts. Caller holds companyMu.
  void stopCompanyRuntimeLocked();

  // A running runtime process for this page connection and server, started
  // when needed (never for "cancel" and "hitl_resume").
  Result<std::shared_ptr<runtime::Process>> ensureRuntimeProcess(const std::string& nonce,
                                                                 const std::string& address,
                                                                 const std::string& action,
                                                                 const PackageSource& package);
  void deliverRuntimeEvent(const std::string& nonce, const std::string& address,
                           std::uint64_t epoch, const runtime::Message& message);
  void watchRuntimeIdentity(const std::string& nonce, const std::string& address,
                            std::uint64_t epoch, std::int64_t expiresAt);

 private:
  App& app_;
};

}  // namespace kestrune::app
