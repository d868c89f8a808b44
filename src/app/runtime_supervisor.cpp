#include "app/runtime_supervisor.h"

#include "app/app.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/sha256.h"
#include "runtime/process.h"

namespace kestrune::app {

namespace {

constexpr std::string_view kStoppedEvent =
    R"({event:"runtime_exit",status:"unknown",error:"工作目录或账号已切换，本地任务已停止；请核对已生成文件。"})";

}  // namespace

std::filesystem::path companyStateDir(const std::filesystem::path& dataDir,
                                      std::string_view address, std::int64_t ownerUserID) {
  std::string key(address);
  key += '\0';
  key += std::to_string(ownerUserID);
  return dataDir / "company-runtime" / "accounts" / sha256Hex(key);
}

void RuntimeSupervisor::stopCompanyRuntimeLocked() {
  if (app_.companyRuntime_ && app_.window_ && !app_.workspaceNonce_.empty()) {
    std::string origin = app_.pageOriginLocked();
    std::string script =
        "(function(origin,nonce){if(location.origin===origin)window.__kestruneRuntimeEvent?.(nonce,";
    script += kStoppedEvent;
    script += ");})(";
    script += jsonQuote(origin);
    script += ',';
    script += jsonQuote(app_.workspaceNonce_);
    script += ')';
    app_.executeInMain(origin, script);
  }
  ++app_.runtimeEpoch_;
  if (app_.companyRuntime_) {
    app_.companyRuntime_->close();
    app_.companyRuntime_.reset();
  }
  app_.runtimeArtifacts_.clear();
}

}  // namespace kestrune::app
