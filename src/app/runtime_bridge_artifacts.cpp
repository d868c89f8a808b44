/*
 * Connects the bridge to the artifact functions and repackages their values and errors as the
 * bridge's own types. A transfer first fixes the session it belongs to, then passes that session
 * object along, so that work given to whileCurrent runs only while page, workspace, epoch and
 * grant are those of the start. Checks and previews take no session and work on their arguments
 * alone.
 */
#include "app/runtime_bridge_artifacts.h"

#include "app/app.h"
#include "app/company_session.h"
#include "artifacts/artifact_check.h"
#include "artifacts/image_preview.h"
#include "artifacts/transfer.h"

namespace kestrune::app {

// The transfer's session: the page connection, server, workspace and
// runtime epoch it began with, and a workspace grant.
class AppTransferSession : public artifacts::TransferSession {
 public:
  AppTransferSession(CompanySession& session, std::string nonce, std::string address)
      : session_(session), nonce_(std::move(nonce)), address_(std::move(address)) {}

  // Reads the workspace and epoch the action starts with.
  std::string begin() {
    // The nonce and address of the action replace those just read. If the page has already
    // changed, later checks then fail instead of adopting the new page.
    snap_ = session_.snapshot(kBindPage | kBindPath | kBindEpoch | kBindGranted);
    snap_.nonce = nonce_;
    snap_.url = address_;
    return snap_.workspacePath;
  }

  bool whileCurrent(const std::function<void()>& fn) override {
    return session_.ifCurrent(snap_, [&](SessionState&) { fn(); });
  }

 private:
  CompanySession& session_;
  const std::string nonce_;
  const std::string address_;
  SessionSnapshot snap_;
};

Result<std::string> checkRuntimeArtifact(const std::string& workspace, const std::string& path,
                                         const std::string& sha256, bool reported) {
  return artifacts::checkedRuntimeArtifact(workspace, path, sha256, reported);
}

Result<RuntimePreview> previewRuntimeArtifact(const std::string& workspace, const std::string& path,
                                              const std::string& sha256) {
  auto preview = artifacts::previewRuntimeImage(workspace, path, sha256);
  if (!preview) return fail(preview.error());
  return RuntimePreview{preview->dataUrl, preview->width, preview->height};
}

RuntimeOutcome transferRuntimeFile(App& app, const std::string& nonce, const std::string& address,
                                   const std::string& action, const std::string& payload) {
  AppTransferSession session(app.session(), nonce, address);
  artifacts::TransferRequest request;
  request.address = address;
  request.action = action;
  request.paramsJson = payload;
  request.workspacePath = session.begin();
  auto reply = artifacts::transferRuntimeArtifact(request, session);
  RuntimeOutcome outcome;
  // A null result stays an empty string, not the text "null"; the error is carried over
  // independently, so a reply can hold both.
  if (!reply.result.is_null()) outcome.result = toJson(reply.result);
  outcome.error = std::move(reply.error);
  return outcome;
}

}  // namespace kestrune::app
