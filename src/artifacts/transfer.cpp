/*
 * Carries out one transfer between the local workspace and the server: an upload of an artifact,
 * or an import into a thread's inbound directory from a local path, an agent's workspace or a
 * stored asset. transferRuntimeArtifact decodes and checks the parameters, then builds an Action
 * that holds the token and the deadline. Requests go through Action::send, which first asks
 * whether the session is still current. An import writes its file inside whileCurrent, so that the
 * check and the write belong together. A reply carries a result, an error, or both when saving
 * fails.
 */
#include "artifacts/transfer.h"

#include "base/url_text.h"

#include <boost/json/stream_parser.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <filesystem>

#include "artifacts/containment.h"
#include "artifacts/content_disposition.h"
#include "artifacts/forward_files.h"
#include "artifacts/media_types.h"
#include "artifacts/texts.h"
#include "base/context.h"
#include "net/http_client.h"
#include "platform/confined_root.h"

namespace kestrune::artifacts {
namespace {

struct Params {
  std::string path, sha256, token, assetId, filename, threadId, agentId, workspacePath;
};

// Absent and null keys stay empty; a key of another type fails the decoding.
std::optional<Params> decodeParams(std::string_view text) {
  // Only the shape of the JSON is checked here; whether an empty member is acceptable is judged
  // later by the step that needs it.
  auto value = parseJson(text);
  if (!value) return std::nullopt;
  Params params;
  if (value->is_null()) return params;
  if (!value->is_object()) return std::nullopt;
  // Pairs each JSON key with the member it fills, so a new parameter needs a member and a row
  // here. Keys not listed are ignored.
  static constexpr std::pair<const char*, std::string Params::*> kFields[] = {
      {"path", &Params::path},         {"sha256", &Params::sha256},
      {"token", &Params::token},       {"asset_id", &Params::assetId},
      {"filename", &Params::filename}, {"thread_id", &Params::threadId},
      {"agent_id", &Params::agentId},  {"workspace_path", &Params::workspacePath},
  };
  for (const auto& [key, field] : kFields) {
    const json::value* found = findField(value->as_object(), key);
    if (!found || found->is_null()) continue;
    if (!found->is_string()) return std::nullopt;
    params.*field = std::string(found->as_string());
  }
  return params;
}

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

std::string lastElement(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

const net::HttpClient& sharedClient() {
  // Made on first use and kept until the process ends, so actions without a client of their own
  // share it.
  static net::HttpClient client;
  return client;
}

std::string refusedText(int status) {
  // In UTF-8 the text takes 50 bytes without the number and an int adds at most 11, so it fits.
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, text::kTransferRefused, status);
  return buffer;
}

// One action: its session, its token and the deadline all its requests share.
class Action {
 public:
  // Keeps references to the request, the session and the client, so all three must outlive the
  // action. The deadline is set here, not at the first request.
  Action(const TransferRequest& request, TransferSession& session, const TransferOptions& options,
         std::string token)
      : request_(request),
        session_(session),
        client_(options.client ? *options.client : sharedClient()),
        token_(std::move(token)),
        ctx_(Context::background().withTimeout(options.deadline)) {}

  bool current() {
    // The empty callback only asks the question. The answer can be out of date once this returns,
    // which is why saving puts its work into the callback instead.
    return session_.whileCurrent([] {});
  }

  // Every request of the action goes through here.
  Result<net::HttpResponse> send(std::string method, std::string_view path, std::string body,
                                 std::string_view contentType, size_t bodyLimit) {
    if (!current()) return fail(text::kTransferSessionChanged);
    net::HttpRequest http;
    http.method = std::move(method);
    http.url = request_.address + std::string(path);
    // Checked on the joined text, so a malformed address or path fails before anything is sent.
    if (!boost::urls::parse_absolute_uri(http.url)) return fail(text::kTransferRequestInvalid);
    http.headers.push_back({"Authorization", "Bearer " + token_});
    if (!contentType.empty()) http.headers.push_back({"Content-Type", std::string(contentType)});
    http.body = std::move(body);
    auto response = client_.send(ctx_, http, bodyLimit);
    if (!response) return fail(text::kTransferFailed);
    // Callers see only 2xx responses; a redirect status that arrives here counts as refused.
    if (response->status < 200 || response->status > 299)
      return fail(refusedText(response->status));
    return response;
  }

  const TransferRequest& request() const { return request_; }
  TransferSession& session() { return session_; }

 private:
  const TransferRequest& request_;
  TransferSession& session_;
  const net::HttpClient& client_;
  std::string token_;
  Context ctx_;
};

// The first JSON value of a body (what follows it is ignored).
std::optional<json::value> firstJsonValue(std::string_view body) {
  json::stream_parser parser;
  boost::system::error_code ec;
  // Stops after one complete value, so {"a":1} followed by other text still parses.
  parser.write_some(body.data(), body.size(), ec);
  // A bare number such as 12 is complete only once the input is known to end, which finish tells
  // the parser; for a truncated value it sets ec.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec || !parser.done()) return std::nullopt;
  return parser.release();
}

TransferReply failed(std::string message) { return {nullptr, Error(std::move(message))}; }
TransferReply failed(const Error& error) { return {nullptr, error}; }

// Works in three requests: create the upload and get its ids, send the bytes, then mark it
// complete. The artifact is read and verified before the first, so a file that fails its checks
// causes no traffic.
TransferReply upload(Action& action, const Params& params) {
  auto bytes = readForwardArtifact(action.request().workspacePath, params.path, params.sha256);
  if (!bytes) return failed(bytes.error());

  std::string mime = mediaTypeForPath(params.path);
  if (mime.empty()) mime = "application/octet-stream";
  std::string purpose = "chat_file";
  // The limit is inclusive: an image of exactly kUploadAsFileAbove bytes still goes as chat_image,
  // one byte more makes it chat_file.
  if (bytes->size() <= kUploadAsFileAbove &&
      (mime == "image/png" || mime == "image/jpeg" || mime == "image/webp" || mime == "image/gif"))
    purpose = "chat_image";

  json::object meta;  // keys in sorted order
  meta["filename"] = lastElement(params.path);
  meta["mime"] = mime;
  meta["purpose"] = purpose;
  meta["sha256"] = params.sha256;
  meta["size_bytes"] = static_cast<std::int64_t>(bytes->size());
  auto created = action.send("POST", "/api/im/media/uploads", toJson(meta, {.escapeHtml = true}),
                             "application/json", kUploadResponseLimit);
  if (!created) return failed(created.error());
  // Both stay empty unless the answer holds both as strings under "data", and an empty id fails
  // the check that follows.
  std::string uploadId, assetId;
  if (auto answer = firstJsonValue(created->body); answer && answer->is_object()) {
    if (const auto* data = findField(answer->as_object(), "data"); data && data->is_object()) {
      auto id = stringField(data->as_object(), "upload_id");
      auto asset = stringField(data->as_object(), "asset_id");
      if (id && asset) uploadId = *id, assetId = *asset;
    }
  }
  // Has to come before the ids are used, since uploadId goes into the URLs unescaped.
  if (!validTransferId(uploadId) || !validTransferId(assetId))
    return failed(text::kUploadInfoInvalid);

  // From here on an unfinished upload is withdrawn when the action ends.
  std::string base = "/api/im/media/uploads/" + uploadId;
  bool complete = false;
  // Refers to objects that are declared before it and so outlive it. Its destructor runs on each
  // return below and does nothing once complete is true.
  struct Withdraw {
    Action& action;
    const std::string& base;
    const bool& complete;
    ~Withdraw() {
      if (!complete) (void)action.send("DELETE", base, {}, {}, 0);
    }
  } withdraw{action, base, complete};

  // The bytes are moved out, so they must not be used after this; the metadata took their size
  // earlier.
  auto sent =
      action.send("PUT", base + "/content", std::move(*bytes), "application/octet-stream", 0);
  if (!sent) return failed(sent.error());
  auto done = action.send("POST", base + "/complete", {}, "application/json", 0);
  if (!done) return failed(done.error());
  if (!action.current()) return failed(text::kTransferSessionChanged);
  complete = true;
  json::object result;
  result["upload_id"] = uploadId;
  result["asset_id"] = assetId;
  return {std::move(result), std::nullopt};
}

// Saves under the company lock, so that a change of account or workspace
// cannot interleave with writing into the workspace.
TransferReply saveWhileCurrent(Action& action, const platform::ConfinedRoot& root,
                               const Params& params, std::string_view name, std::string_view bytes,
                               const char* changedText) {
  std::optional<Result<RuntimeForwardFile>> saved;
  bool ran = action.session().whileCurrent([&] {
    saved =
        saveForwardAttachment(root, action.request().workspacePath, params.threadId, name, bytes);
  });
  // saved stays empty when the callback did not run, which tells a changed session from a failed
  // save.
  if (!ran || !saved) return failed(changedText);
  // Unlike failed(), which gives a null result, this sends an object with an empty path, size 0
  // and an empty sha256 beside the error.
  if (!*saved) return {runtimeForwardFileJson(RuntimeForwardFile{}), saved->error()};
  return {runtimeForwardFileJson(**saved), std::nullopt};
}

// Picks one source in a fixed order: a local path, then an agent's file, then an asset id. The
// thread id and the root are checked first, so that a bad target ends the action before any
// download.
TransferReply import(Action& action, const Params& params) {
  if (!validTransferId(params.threadId)) return failed(text::kThreadIdInvalid);
  auto root = platform::ConfinedRoot::open(action.request().workspacePath);
  if (!root) return failed(text::kWorkspaceUnavailable);

  if (!params.path.empty()) {
    auto bytes = readForwardArtifact(action.request().workspacePath, params.path, params.sha256);
    if (!bytes) return failed(bytes.error());
    return saveWhileCurrent(action, *root, params, lastElement(params.path), *bytes,
                            text::kCopySessionChanged);
  }

  std::string path;
  if (!params.agentId.empty()) {
    if (!validTransferId(params.agentId) || params.workspacePath.empty() ||
        params.workspacePath.size() > 4096 || hasLineBreak(params.workspacePath))
      return failed(text::kAgentPathInvalid);
    // The agent id has passed validTransferId and needs no escaping; the workspace path is free
    // text and does.
    path = "/api/agents/" + params.agentId +
           "/workspace/download?path=" + queryEscape(params.workspacePath);
  } else {
    if (!validTransferId(params.assetId)) return failed(text::kAssetIdInvalid);
    path = "/api/im/media/" + params.assetId + "?kind=original";
  }
  auto response = action.send("GET", path, {}, {}, kForwardLimit);
  if (!response) return failed(response.error());
  // Tested before the body flags, so that a declared length over the limit gets the more exact
  // message.
  if (response->contentLength && *response->contentLength > kForwardLimit)
    return failed(text::kAttachmentTooLarge);
  if (response->bodyTooLarge || response->bodyError || response->body.empty())
    return failed(text::kDownloadFailed);

  // A name in the response header wins over the filename parameter; with neither, a response of
  // type application/pdf is saved as attachment.pdf. saveForwardAttachment cleans whichever is
  // chosen.
  std::string name = params.filename;
  if (auto given = dispositionFilename(response->header("Content-Disposition"))) name = *given;
  if (name.empty()) name = "attachment" + extensionForMediaType(response->header("Content-Type"));
  return saveWhileCurrent(action, *root, params, name, response->body, text::kSaveSessionChanged);
}

}  // namespace


TransferReply transferRuntimeArtifact(const TransferRequest& request, TransferSession& session,
                                      const TransferOptions& options) {
  auto params = decodeParams(request.paramsJson);
  // The token goes into a header line, where a line break could end that header and begin another.
  if (!params || params->token.empty() || params->token.size() > kTokenLimit ||
      hasLineBreak(params->token))
    return failed(text::kTransferParamsInvalid);
  Action action(request, session, options, params->token);
  if (!action.current() || request.workspacePath.empty())
    return failed(text::kTransferNeedsWorkspace);
  // An action value other than this one runs the import.
  if (request.action == "upload_artifact") return upload(action, *params);
  return import(action, *params);
}

}  // namespace kestrune::artifacts
