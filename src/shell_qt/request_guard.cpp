#include "shell_qt/request_guard.h"

#include <QUrl>

#include "base/log.h"
#include "shell_qt/loopback_rule.h"
#include "shell_qt/web_origin.h"

namespace kestrune::shell_qt {

namespace {
// Distinct origins named in the log; a page probing ports fills no more.
constexpr size_t kLoggedOrigins = 32;
}  // namespace

void RequestGuard::interceptRequest(QWebEngineUrlRequestInfo& info) {
  std::string url = info.requestUrl().toString(QUrl::FullyEncoded).toStdString();
  if (requestAllowed(url, reachable_)) return;
  info.block(true);
  // The address may carry a token in its query: the log names the origin.
  std::string origin = webOrigin(url);
  std::lock_guard lock(mu_);
  if (logged_.size() < kLoggedOrigins && logged_.insert(origin).second)
    logLine("request to " + (origin.empty() ? std::string("an address without origin") : origin) +
            " refused: a loopback address other than the desktop's own");
}

}  // namespace kestrune::shell_qt
