// A page whose main frame goes only where the navigation policy allows, and
// which never opens a window of its own. Links, form posts, script-driven
// changes of location, server redirects, reloads and history steps of the
// main frame all reach acceptNavigationRequest; requests for new windows
// (window.open, target=_blank, middle clicks, the context menu) reach the
// policy with newWindow set and are never given a page.
#pragma once

#include <QWebEnginePage>
#include <functional>
#include <string>

#include "shell/shell.h"

namespace kestrune::shell_qt {

class PolicyPage : public QWebEnginePage {
 public:
  using Decide = std::function<shell::Navigation(const std::string& url, bool newWindow)>;
  using Open = std::function<void(const std::string& url)>;

  // decide and open are called on the UI thread; open must not block.
  PolicyPage(QWebEngineProfile* profile, QObject* parent, std::string window, Decide decide,
             Open open);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  void handleNewWindow(const QUrl& url);

  const std::string window_;
  Decide decide_;
  Open open_;
};

}  // namespace kestrune::shell_qt
