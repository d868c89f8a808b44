// State behind a Client, shared by its HTTP side, the device channel and
// grant publishing. Internal to src/company.
#pragma once

#include <mutex>
#include <thread>

#include "company/client.h"
#include "net/http_client.h"

namespace kestrune::company {

struct Session;

struct Client::Impl {
  explicit Impl(ClientOptions opts);

  const ClientOptions options;
  net::HttpClient httpClient;
  files::Files files;

  // mu guards status, credential, cancel, conn, runner and events.
  mutable std::mutex mu;
  company::Status status;
  std::string credential;
  std::optional<Context> cancel;  // the session context while a session pairs, runs or winds down
  std::shared_ptr<net::WebSocket> conn;
  std::thread runner;  // the connection task
  std::shared_ptr<const ChannelEvents> events;

  // Tells the watchers the state as it is now. Caller does not hold mu.
  void reportStatus(const std::string& reason = "");
  std::shared_ptr<const ChannelEvents> watchers() const;

  Result<json::value> authJSON(const Context& ctx, const std::string& root, std::string_view path,
                               const json::object* body) const;
  Result<void> publishGrants(const Context& ctx);
};

// One message of the channel: JSON with the escaping of the usual encoders and a line feed.
std::string channelMessage(const json::object& message);

}  // namespace kestrune::company
