#include "net/io.h"

#include "net/websocket.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <mutex>
#include <thread>

namespace kestrune::net::detail {

namespace {

// The pool's threads at start, and the fewest it keeps serving I/O while
// others run blocking work. Every extra thread adds wake-ups between threads
// to each operation, so the pool stays small.
constexpr int kStartThreads = 2;
constexpr int kServingThreads = 1;

// Thrown from a handler to end the thread that runs it: Asio lets the
// exception out of that thread's run() alone, the others serve on.
struct Retire {};

// Created once and never destroyed: the threads serve until the process ends.
struct Pool {
  asio::io_context context{kStartThreads};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::atomic<int> threads{0};
  std::atomic<int> blocking{0};  // threads inside runBlocking jobs
  std::mutex growMu;

  void addThread() {
    ++threads;
    std::thread([this] {
      try {
        context.run();
      } catch (const Retire&) {
      }
    }).detach();
  }
};

Pool& pool() {
  static Pool* p = [] {
    auto* created = new Pool;
    for (int i = 0; i < kStartThreads; ++i) created->addThread();
    return created;
  }();
  return *p;
}

}  // namespace

asio::io_context& ioContext() { return pool().context; }

int poolThreads() { return pool().threads.load(); }

Strand makeStrand() { return asio::make_strand(ioContext()); }

}  // namespace kestrune::net::detail

namespace kestrune::net {

void runBlocking(std::function<void()> job) {
  detail::Pool& p = detail::pool();
  // defer: from a handler, the job goes to this thread's own queue and runs
  // here once the handler returns, with no other thread woken for it.
  boost::asio::defer(p.context.get_executor(), [&p, job = std::move(job)] {
    {
      struct Leave {
        detail::Pool& p;
        ~Leave() { --p.blocking; }
      } leave{p};
      // The pool grows when blocking work would leave no thread serving.
      if (p.threads.load() - (++p.blocking) < detail::kServingThreads) {
        std::lock_guard lock(p.growMu);
        if (p.threads.load() - p.blocking.load() < detail::kServingThreads) p.addThread();
      }
      job();
    }
    // And shrinks back once the blocking work is over: a thread beyond the
    // base that no blocking job needs ends here, after its job.
    std::lock_guard lock(p.growMu);
    if (p.threads.load() - p.blocking.load() > detail::kStartThreads) {
      --p.threads;
      throw detail::Retire{};
    }
  });
}

}  // namespace kestrune::net
