// Moving files between the local workspace and the company server:
// "upload_artifact" forwards a local artifact into the company chat;
// any other action ("import_attachment") saves a chat attachment, a company
// agent's workspace file or another local artifact into a local agent
// thread's inbound directory.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::net {
class HttpClient;
}

namespace kestrune::artifacts {

// What the application lends a transfer: the session check, evaluated under
// its company lock.
class TransferSession {
 public:
  virtual ~TransferSession() = default;
  // Runs fn while the application's company lock is held, if the session
  // (nonce, address, workspace path, runtime epoch, grant present) is still
  // what it was when the action started; false (fn not run) otherwise.
  virtual bool whileCurrent(const std::function<void()>& fn) = 0;
};

struct TransferRequest {
  std::string address;        // company server root the page belongs to
  std::string action;         // "upload_artifact", or an import
  std::string paramsJson;     // the action's parameters
  std::string workspacePath;  // the workspace path read when the action started
};

// The reply record (upload: {"upload_id","asset_id"}; import:
// {"path","size","sha256"}) or the error; a failed save returns the empty
// file record together with the error, every other failure null.
struct TransferReply {
  json::value result;
  std::optional<Error> error;
};

struct TransferOptions {
  // Shared by all requests of one action.
  std::chrono::milliseconds deadline{std::chrono::seconds(50)};
  // The client to send with; a process-wide one when null.
  const net::HttpClient* client = nullptr;
};

inline constexpr size_t kUploadAsFileAbove = 10'485'760;  // bytes
inline constexpr size_t kUploadResponseLimit = 65'536;    // bytes
inline constexpr size_t kTokenLimit = 16'384;             // bytes

TransferReply transferRuntimeArtifact(const TransferRequest& request, TransferSession& session,
                                      const TransferOptions& options = {});

}  // namespace kestrune::artifacts
