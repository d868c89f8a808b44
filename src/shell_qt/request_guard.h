// The request interceptor of the web profile: every request of every page
// (documents, frames, subresources, fetches, WebSockets, prefetches, workers)
// passes requestAllowed before it goes out.
#pragma once

#include <QWebEngineUrlRequestInterceptor>
#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace kestrune::shell_qt {

class RequestGuard : public QWebEngineUrlRequestInterceptor {
 public:
  using Reachable = std::function<bool(const std::string& origin)>;
  RequestGuard(Reachable reachable, QObject* parent)
      : QWebEngineUrlRequestInterceptor(parent), reachable_(std::move(reachable)) {}

  void interceptRequest(QWebEngineUrlRequestInfo& info) override;

 private:
  Reachable reachable_;
  std::mutex mu_;  // guards logged_
  std::set<std::string> logged_;
};

}  // namespace kestrune::shell_qt
