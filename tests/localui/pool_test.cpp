// The upstream connection pool of one worker: what a request gets when none
// rests, and how connections handed back are shared out.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <vector>

#include "localui/upstream_pool.h"

using namespace kestrune::localui;
namespace asio = boost::asio;

namespace {

struct PoolFixture : ::testing::Test {
  asio::io_context ioc{1};
  // poll() may run out of work between steps; that must not stop the loop.
  asio::executor_work_guard<asio::io_context::executor_type> busy{ioc.get_executor()};
  UpstreamSettings settings;
  UpstreamPool pool{settings, ioc.get_executor()};

  std::unique_ptr<UpstreamConn> newConn() {
    auto conn = std::make_unique<UpstreamConn>(ioc.get_executor());
    pool.lend(*conn);
    return conn;
  }

  // One connection rests and one carries a request; the first request
  // takes the resting one and the second is left waiting.
  std::unique_ptr<UpstreamConn> oneTakenOneWaiting(
      std::optional<std::unique_ptr<UpstreamConn>>& resting,
      std::optional<std::unique_ptr<UpstreamConn>>& waiting) {
    auto first = newConn();
    auto second = newConn();
    pool.put(std::move(first));  // rests; connections are coming back
    startAcquire(resting);
    startAcquire(waiting);
    return second;
  }

  // Starts acquire(); the result lands in `out` once it has run.
  void startAcquire(std::optional<std::unique_ptr<UpstreamConn>>& out) {
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { out = co_await pool.acquire(); }, asio::detached);
  }
};

}  // namespace

TEST_F(PoolFixture, AConnectionHandedBackGoesToTheWaitingRequest) {
  auto first = newConn();
  auto second = newConn();
  pool.put(std::move(first));  // rests; connections are coming back

  std::optional<std::unique_ptr<UpstreamConn>> resting, waiting;
  startAcquire(resting);
  ioc.poll();
  ASSERT_TRUE(resting && *resting) << "the resting connection is taken first";
  EXPECT_EQ(settings.idleCount.load(), 0u);

  startAcquire(waiting);
  ioc.poll();
  EXPECT_FALSE(waiting) << "none rests, one is carrying a request: the request waits";

  UpstreamConn* handed = second.get();
  pool.put(std::move(second));
  ioc.poll();
  ASSERT_TRUE(waiting && *waiting);
  EXPECT_EQ(waiting->get(), handed);
  EXPECT_EQ(settings.idleCount.load(), 0u) << "handed over, never rested";
}

TEST_F(PoolFixture, TheWaitRunsOutIntoANewConnection) {
  std::optional<std::unique_ptr<UpstreamConn>> resting, waiting;
  auto carrying = oneTakenOneWaiting(resting, waiting);
  for (int i = 0; i < 5000 && !waiting; ++i) ioc.run_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(resting && *resting);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, nullptr) << "nothing came back in time: make a new one";
}

TEST_F(PoolFixture, WhileConnectionsKeepComingBackTheQueueKeepsWaitingPastTheShortWait) {
  // One connection goes round a queue of requests, handed back every
  // millisecond: the last of them waits far longer than kWaitForReturn, yet
  // gets it rather than opening a connection the next return makes needless.
  std::optional<std::unique_ptr<UpstreamConn>> resting;
  std::vector<std::optional<std::unique_ptr<UpstreamConn>>> queue(8);
  auto carrying = oneTakenOneWaiting(resting, queue[0]);
  for (size_t i = 1; i < queue.size(); ++i) startAcquire(queue[i]);
  ioc.poll();
  const auto start = std::chrono::steady_clock::now();
  for (auto& waiting : queue) {
    ioc.run_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(waiting) << "still waiting its turn";
    pool.put(std::move(carrying));
    ioc.poll();
    ASSERT_TRUE(waiting && *waiting) << "the connection handed back goes to the next in the queue";
    carrying = std::move(*waiting);
  }
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2 * UpstreamPool::kWaitForReturn);
}

TEST_F(PoolFixture, NoWaitWhenNothingCarriesARequestOrNothingCameBackLately) {
  std::optional<std::unique_ptr<UpstreamConn>> none;
  startAcquire(none);
  ioc.poll();
  ASSERT_TRUE(none) << "nothing carries a request: no wait";
  EXPECT_EQ(*none, nullptr);

  auto carrying = newConn();  // carries a request, but none has come back yet
  std::optional<std::unique_ptr<UpstreamConn>> burst;
  startAcquire(burst);
  ioc.poll();
  ASSERT_TRUE(burst) << "a first burst opens connections at once";
  EXPECT_EQ(*burst, nullptr);
}

TEST_F(PoolFixture, ClosingSendsTheWaitingRequestsOn) {
  std::optional<std::unique_ptr<UpstreamConn>> resting, waiting;
  auto carrying = oneTakenOneWaiting(resting, waiting);
  ioc.poll();
  ASSERT_FALSE(waiting);
  pool.clear();
  ioc.poll();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, nullptr);
}

TEST_F(PoolFixture, AtMostSixteenRestAndTheRestAreClosed) {
  std::vector<std::unique_ptr<UpstreamConn>> conns;
  for (int i = 0; i < 20; ++i) conns.push_back(newConn());
  for (auto& c : conns) pool.put(std::move(c));
  EXPECT_EQ(settings.idleCount.load(), UpstreamSettings::kMaxIdle);
}
