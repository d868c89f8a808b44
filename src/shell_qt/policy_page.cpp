#include "shell_qt/policy_page.h"

#include <QWebEngineNewWindowRequest>

#include "base/log.h"
#include "shell_qt/web_origin.h"

namespace kestrune::shell_qt {

namespace {

std::string addressOf(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

// Addresses may carry tokens in their query: the log names the origin only.
std::string shownAs(const std::string& url) {
  std::string origin = webOrigin(url);
  return origin.empty() ? std::string("an address without origin") : origin;
}

}  // namespace

PolicyPage::PolicyPage(QWebEngineProfile* profile, QObject* parent, std::string window,
                       Decide decide, Open open)
    : QWebEnginePage(profile, parent),
      window_(std::move(window)),
      decide_(std::move(decide)),
      open_(std::move(open)) {
  QObject::connect(
      this, &QWebEnginePage::newWindowRequested, this,
      [this](QWebEngineNewWindowRequest& request) { handleNewWindow(request.requestedUrl()); });
}

bool PolicyPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  // Frames inside a page get no bridge to the desktop; only what the window
  // itself shows is the desktop's business.
  if (!isMainFrame) return true;
  std::string address = addressOf(url);
  switch (decide_(address, false)) {
    case shell::Navigation::Allow:
      return true;
    case shell::Navigation::OpenExternally:
      // A typed address is the desktop's own navigate call or a window's
      // first page; reloads and history steps revisit a page. None of them is
      // the employee following a link somewhere new: refused, not opened.
      if (type == NavigationTypeTyped || type == NavigationTypeReload ||
          type == NavigationTypeBackForward) {
        logLine("window " + window_ + ": navigation to " + shownAs(address) + " refused");
        return false;
      }
      open_(address);
      return false;
    case shell::Navigation::Refuse:
      logLine("window " + window_ + ": navigation to " + shownAs(address) + " refused");
      return false;
  }
  return false;
}

QWebEnginePage* PolicyPage::createWindow(WebWindowType) {
  // No page for a new window: newWindowRequested follows with the address,
  // and without a page the request fails, so nothing ever loads inside.
  return nullptr;
}

void PolicyPage::handleNewWindow(const QUrl& url) {
  std::string address = addressOf(url);
  if (decide_(address, true) == shell::Navigation::OpenExternally) {
    open_(address);
    return;
  }
  logLine("window " + window_ + ": new window for " + shownAs(address) + " refused");
}

}  // namespace kestrune::shell_qt
