// The preferences' About section and their way to the log: what this build
// is, where its licence notices are, and the folder of the log file.
#include <system_error>

#include "app/app.h"
#include "app/build_info.h"
#include "app/desktop_start.h"
#include "base/log.h"
#include "platform/open_url.h"
#include "platform/paths.h"

namespace kestrune::app {

namespace {

namespace fs = std::filesystem;

// Installed as share/kestrune/licences.txt under the prefix of the
// executable's lib/kestrune/; a build tree has it beside the executable.
fs::path findLicenceNotices() {
  // An empty path means not found, whether the executable's directory is unknown or neither
  // candidate exists; OpenLicenceNotices turns it into an error.
  auto dir = platform::executableDir();
  if (!dir) return {};
  std::error_code ec;
  // The installed place is tried first: from /opt/k/lib/kestrune the two ".." lead to
  // /opt/k/share/kestrune/licences.txt.
  for (const fs::path& candidate :
       {*dir / ".." / ".." / "share" / "kestrune" / "licences.txt", *dir / "licences.txt"}) {
    // With an error code passed, a missing candidate gives false instead of throwing, and the loop
    // goes on to the next.
    if (fs::is_regular_file(candidate, ec)) return fs::weakly_canonical(candidate, ec);
  }
  return {};
}

}  // namespace

// Runs in the constructor. An operation added here also needs an entry in pageMayCall, or
// callOperation refuses it to every page; these three are open to the settings window only.
void App::registerAboutOperations() {
  // The handlers read config_.openPath when called, so an opener supplied in the configuration is
  // kept and used.
  if (!config_.openPath) config_.openPath = platform::openAddress;
  addOperation("GetAbout",
               [](const json::array&, const shell::CallContext&) -> Result<json::value> {
                 return json::value(json::object{{"product", std::string(productName())},
                                                 {"version", std::string(productVersion())},
                                                 {"revision", std::string(sourceRevision())}});
               });
  addOperation("OpenLogFolder",
               [this](const json::array&, const shell::CallContext&) -> Result<json::value> {
                 fs::path folder = desktopLogPath(config_.dataDir).parent_path();
                 std::error_code ec;
                 fs::create_directories(folder, ec);
                 // A relative data directory is resolved against the working directory, so the
                 // opener gets a full path.
                 fs::path absolute = fs::absolute(folder, ec);
                 if (ec) return fail(Error("open log folder: " + ec.message()));
                 if (auto opened = config_.openPath(absolute.string()); !opened)
                   return wrapped("open log folder", opened.error());
                 return json::value(nullptr);
               });
  addOperation("OpenLicenceNotices",
               [this](const json::array&, const shell::CallContext&) -> Result<json::value> {
                 // A configured path wins without a check that it exists; otherwise the lookup
                 // runs anew on each call.
                 fs::path notices =
                     config_.licenceNotices.empty() ? findLicenceNotices() : config_.licenceNotices;
                 if (notices.empty())
                   return fail("open licence notices: the notices are not installed");
                 if (auto opened = config_.openPath(notices.string()); !opened)
                   return wrapped("open licence notices", opened.error());
                 return json::value(nullptr);
               });
}

}  // namespace kestrune::app
