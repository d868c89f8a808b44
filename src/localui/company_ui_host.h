// The application's one local UI server and the entry address into it.
// Keeps a server per company server root: the same root reuses the running
// server (same key, cookie and port), another root replaces it, and a failed
// start leaves the running one alone.
//
// Not locked on its own: the application calls every member while holding
// its company lock, which also orders entries against pairing, workspace and
// runtime changes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "localui/server.h"

namespace kestrune::localui {

class CompanyUIHost {
 public:
  CompanyUIHost() = default;
  ~CompanyUIHost();
  CompanyUIHost(const CompanyUIHost&) = delete;
  CompanyUIHost& operator=(const CompanyUIHost&) = delete;

  // The boot address for root: "<origin>/__kestrune_boot/<key>?ui_locale=<locale>#<fragment>".
  // readArchive is asked for the dashboard archive only when a server must
  // be started; its failure, and start's, are returned unchanged.
  Result<std::string> entry(std::string_view root, std::string_view fragment, std::string_view locale,
                            const std::function<Result<std::string>()>& readArchive,
                            const std::filesystem::path& recordsDir, const StartOptions& options = {});

  // The running server, or null.
  Server* current() const { return server_.get(); }

  // Closes and forgets the running server, if any.
  void close();

 private:
  std::unique_ptr<Server> server_;
};

// The records directory under the data directory.
std::filesystem::path companyUIRecordsDir(const std::filesystem::path& dataDir);

}  // namespace kestrune::localui
