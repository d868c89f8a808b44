/*
 * Starts, runs and stops a loopback HTTP server on a few worker threads. start settles the root,
 * archive, upstream and port before a thread runs, then spawns acceptLoop on the first worker and
 * a sweepLoop on each. acceptLoop deals connections out in turn, and each becomes a Session on its
 * worker's event loop, so that worker's session set and pool need no lock. close sets the shared
 * closed flag, posts the teardown onto each loop and joins the threads, so Impl outlives what runs
 * on it.
 */
#include "localui/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/random.h"
#include "localui/origin_records.h"
#include "localui/server_state.h"
#include "localui/session.h"
#include "localui/texts.h"

namespace kestrune::localui {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using asio::awaitable;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr int kListenAttempts = 16;

// Stops the sessions of one worker that are waiting past their deadline. A session with waiting
// off is left alone, however long its request takes.
awaitable<void> sweepLoop(Worker& worker, const std::atomic<bool>& closed,
                          std::chrono::milliseconds sweepEvery) {
  for (;;) {
    worker.sweep->expires_after(sweepEvery);
    auto [ec] = co_await worker.sweep->async_wait(tuple);
    // close cancels the timer, which gives an error; the flag covers a timer that had already
    // fired by then.
    if (ec || closed) co_return;
    const auto now = std::chrono::steady_clock::now();
    // Collected first because stop may end a session and erase it from the set being walked. For
    // the same reason the second loop looks a pointer up again before using it.
    std::vector<Session*> late;
    for (Session* session : worker.sessions)
      if (session->waiting && now > session->deadline) late.push_back(session);
    for (Session* session : late)
      if (worker.sessions.count(session)) session->stop();
  }
}

}  // namespace

awaitable<void> Server::Impl::acceptLoop() {
  for (;;) {
    // With two workers, connections go 0, 1, 0, 1. The socket is accepted onto w.ioc, so its I/O
    // runs on that worker although this loop runs on the first.
    Worker& w = *workers[nextWorker++ % workers.size()];
    auto [ec, socket] = co_await acceptor->async_accept(w.ioc, tuple);
    if (closed) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: pause rather than spin.
      asio::steady_timer pause(acceptor->get_executor(), 100ms);
      co_await pause.async_wait(tuple);
      continue;
    }
    boost::system::error_code ignore;
    socket.set_option(tcp::no_delay(true), ignore);
    // The coroutine holds the shared pointer that keeps the session alive; the worker's set has
    // raw pointers.
    auto session = std::make_shared<Session>(*this, w, std::move(socket));
    asio::co_spawn(
        w.ioc, [session]() -> awaitable<void> { co_await session->run(); }, asio::detached);
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Joins the workers before impl_ is freed, so it must not run on one of their threads.
Server::~Server() { close(); }

const std::string& Server::origin() const { return impl_->originText; }
const std::string& Server::base() const { return impl_->root.text; }
const std::string& Server::key() const { return impl_->keyText; }
const std::string& Server::cookieName() const { return impl_->cookie; }
int Server::port() const { return impl_->portNumber; }

std::string Server::entry(std::string_view fragment) const {
  return impl_->originText + "/__kestrune_boot/" + impl_->keyText + "#" + std::string(fragment);
}

void Server::close() {
  // The exchange lets one caller through; a later one returns at once, without waiting for the
  // join.
  if (!impl_ || impl_->closed.exchange(true)) return;
  Impl& s = *impl_;
  for (size_t i = 0; i < s.workers.size(); ++i) {
    Worker& w = *s.workers[i];
    // Acceptor, sessions, pool and timer are touched on their worker's own thread, hence the post.
    // The acceptor belongs to worker 0.
    asio::post(w.ioc, [&s, &w, i] {
      if (i == 0 && s.acceptor) {
        boost::system::error_code ec;
        s.acceptor->close(ec);
      }
      // Copy first: stopping a session may end it and unregister it.
      std::vector<Session*> sessions(w.sessions.begin(), w.sessions.end());
      for (Session* session : sessions)
        if (w.sessions.count(session)) session->stop();
      w.idle.clear();
      if (w.sweep) w.sweep->cancel();
    });
    // The posted teardown still runs: run() returns once the guard is gone and no work is left.
    w.guard.reset();
  }
  // A separate loop, so that all workers wind down at the same time.
  for (auto& w : s.workers)
    if (w->thread.joinable()) w->thread.join();
}

Result<std::unique_ptr<Server>> Server::start(std::string_view rootText,
                                              std::string_view archiveBytes,
                                              const std::filesystem::path& recordsDir,
                                              const StartOptions& options) {
  auto root = parseRoot(rootText);
  if (!root) return fail(root.error());
  auto archive = Archive::open(archiveBytes);
  if (!archive) return fail(archive.error());
  if (!archive->file("index.html")) return fail("open index.html: file does not exist");

  auto saved = loadSavedOrigins(recordsDir, rootText);
  if (!saved) return fail(saved.error());

  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>();  // its TLS context can fail to be made
  } catch (const std::exception& e) {
    return fail(std::string("local ui server: ") + e.what());
  }
  // How the company server is reached is settled before anything listens,
  // so that a failure here leaves no listener and no record behind.
  auto target = net::parseTarget(root->origin);
  if (!target) return fail(kInvalidCompanyServer);
  impl->upstream.target = std::move(*target);
  if (auto proxy = net::proxyFor(net::ProxySettings::fromEnvironment(), impl->upstream.target))
    impl->upstream.proxy = std::move(*proxy);
  else
    impl->upstream.proxyError = proxy.error().message();
  if (impl->upstream.target.tls) {
    if (auto roots = net::useSystemRoots(impl->upstream.tls); !roots) return fail(roots.error());
  }

  // hardware_concurrency may return 0, which becomes 1; 8 cores give 2.
  int threads = options.threads > 0
                    ? options.threads
                    : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 2u));
  for (int i = 0; i < threads; ++i)
    impl->workers.push_back(std::make_unique<Worker>(impl->upstream));

  // The listener comes first: the port it gets decides the origin.
  std::optional<tcp::acceptor> acceptor;
  for (int attempt = 0; attempt < kListenAttempts; ++attempt) {
    // A saved port comes first, then portForAttempt; 0 lets the system choose.
    int wanted = saved->ownPort;
    if (!wanted && options.portForAttempt) wanted = options.portForAttempt(attempt);
    tcp::acceptor candidate(impl->workers[0]->ioc);
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                           static_cast<unsigned short>(wanted));
    candidate.open(endpoint.protocol(), ec);
    if (!ec) candidate.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) candidate.bind(endpoint, ec);
    if (!ec) candidate.listen(asio::socket_base::max_listen_connections, ec);
    // A listen error ends start at once. Another attempt is made just for a new port that belongs
    // to another root.
    if (ec) return fail(kPortOccupied);
    int got = candidate.local_endpoint(ec).port();
    if (ec) return fail(kPortOccupied);
    if (!saved->takenPorts.count(got)) {
      acceptor.emplace(std::move(candidate));
      impl->portNumber = got;
      break;
    }
    candidate.close(ec);
    if (saved->ownPort) break;
  }
  if (!acceptor) return fail(kOriginsMustRemainSeparate);
  // From here on an early return drops the acceptor, which closes it.
  if (auto written = saveOrigin(recordsDir, rootText, impl->portNumber); !written)
    return fail(written.error());

  impl->root = std::move(*root);
  impl->archive = std::move(*archive);
  impl->keyText = randomHex(32);
  impl->headerReadLimit = options.headerReadLimit;
  impl->onSessionRejected = options.onSessionRejected;
  impl->idleLimit = options.idleLimit;
  impl->listenHost = "127.0.0.1:" + std::to_string(impl->portNumber);
  impl->originText = "http://" + impl->listenHost;
  impl->cookie = "kestrune_ui_" + std::to_string(impl->portNumber);
  impl->bootPath = "/__kestrune_boot/" + impl->keyText;

  impl->acceptor.emplace(std::move(*acceptor));
  // Coroutines and threads keep this address; it stays valid when the unique_ptr moves into Server
  // below.
  Impl* raw = impl.get();
  asio::co_spawn(raw->workers[0]->ioc, raw->acceptLoop(), asio::detached);
  for (auto& w : raw->workers) {
    w->sweep.emplace(w->ioc);
    // Sweeps at a tenth of the header limit: 10 s gives 1 s, 200 ms gives 20 ms, raised to 50 ms.
    asio::co_spawn(
        w->ioc,
        sweepLoop(*w, raw->closed,
                  std::clamp<std::chrono::milliseconds>(raw->headerReadLimit / 10, 50ms, 1s)),
        asio::detached);
    w->guard.emplace(w->ioc.get_executor());
    Worker* worker = w.get();
    worker->thread = std::thread([worker] {
      // An exception from a handler leaves run(), so it is entered again; a normal return means
      // close has released the guard.
      for (;;) {
        try {
          worker->ioc.run();
          return;
        } catch (const std::exception& e) {
          logLine(std::string("local ui server: ") + e.what());
        }
      }
    });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace kestrune::localui
