// The loopback HTTP server of the company web workspace: serves the
// workspace archive from memory on a local origin of its own (one stable
// port per company server root) and forwards the page's "/api/" calls to the
// company server. Only the desktop's own window gets in: the key is handed
// out once through the boot address, and every later request must carry it
// as a cookie.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::localui {

struct StartOptions {
  // Port to ask the system for on each listen attempt when the root has no
  // saved port (0 lets the system choose). Tests use it to force collisions.
  std::function<int(int attempt)> portForAttempt;
  // Serving threads; 0 picks a small number from the machine.
  int threads = 0;
  // Time allowed for a request's header, counted from its first byte, and
  // for the silence between two requests on one connection.
  std::chrono::milliseconds headerReadLimit{10'000};
  std::chrono::milliseconds idleLimit{90'000};
  // The company server refused the sign-in that a request of the page
  // carried (401 to a request with credentials): the session has expired.
  // Runs on a serving thread; it must return at once.
  std::function<void()> onSessionRejected;
};

class Server {
 public:
  // Validates the root and the archive, takes the root's saved port or a new
  // one that no other root has, records it, and starts serving.
  static Result<std::unique_ptr<Server>> start(std::string_view root, std::string_view archive,
                                               const std::filesystem::path& recordsDir,
                                               const StartOptions& options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>"
  const std::string& origin() const;
  // The company server root, as passed to start.
  const std::string& base() const;
  const std::string& key() const;
  // "kestrune_ui_<port>"
  const std::string& cookieName() const;
  int port() const;

  // "<origin>/__kestrune_boot/<key>#<fragment>"
  std::string entry(std::string_view fragment) const;

  // Stops listening, ends every connection and stream in progress at once,
  // and drops idle upstream connections. Idempotent; must not be called from
  // one of the server's own threads.
  void close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::localui
