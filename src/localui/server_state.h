// What the local UI server's threads share: the fields fixed at start and
// one worker per serving thread. Internal to the local UI server.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "localui/archive.h"
#include "localui/proxy_rules.h"
#include "localui/server.h"
#include "localui/upstream_pool.h"

namespace kestrune::localui {

class Session;

// One serving thread with its own event loop; a session lives on the worker
// that accepted it.
struct Worker {
  explicit Worker(UpstreamSettings& upstream) : idle(upstream, ioc.get_executor()) {}
  boost::asio::io_context ioc{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::thread thread;
  std::unordered_set<Session*> sessions;  // touched only on this worker's thread
  UpstreamPool idle;                      // likewise
  // Enforces the header and idle limits of every session of this worker,
  // so that requests themselves never arm a timer.
  std::optional<boost::asio::steady_timer> sweep;
};

struct Server::Impl {
  Root root;
  Archive archive;
  std::string originText;
  std::string listenHost;  // "127.0.0.1:<port>"
  std::string keyText;
  std::string cookie;
  std::string bootPath;
  int portNumber = 0;
  UpstreamSettings upstream;
  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::atomic<size_t> nextWorker{0};
  std::atomic<bool> closed{false};
  std::chrono::milliseconds headerReadLimit{10'000};
  std::chrono::milliseconds idleLimit{90'000};
  std::function<void()> onSessionRejected;

  boost::asio::awaitable<void> acceptLoop();
};

}  // namespace kestrune::localui
