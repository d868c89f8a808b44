// Quitting while work is in flight: the framework ends its context and calls
// the shut-down while page calls keep coming; everything in flight finishes
// or is cancelled before the units go, what comes later is turned away, and
// the App is destroyed cleanly (the sanitizer builds check the "cleanly").
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "company_session.h"

using namespace kestrune;
using namespace kestrune::app;
using test::CompanyFixture;
using test::args;
using test::eventually;
using namespace std::chrono_literals;

namespace {

// Page calls from every window, without pause, as pages that poll do.
class Callers {
 public:
  Callers(CompanyFixture& s, Context ctx, int threads) : s_(s) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this, ctx, i] {
        App* app = s_.h.app.get();
        for (int n = 0; !stop_.load(); ++n) {
          shell::CallContext call{s_.h.panel(), ctx.withCancel()};
          static const char* kOps[] = {"CompanyStatus", "CompanyGrants", "GetCompanyMode",
                                       "CompanyResults"};
          auto r = app->callOperation(kOps[(n + i) % 4], "[]", call);
          call.ctx.cancel();
          if (!r && r.error().message() == "the desktop is shutting down") ++refused_;
          ++calls_;
          if (n % 8 == 0) {
            s_.send(std::to_string(1000 + n), "status");
            s_.h.emit("desktop:runtime:" + s_.nonce + ":" + std::to_string(5000 + n) +
                          ":refresh_status:%7B%7D",
                      s_.h.main());
          }
        }
      });
  }
  ~Callers() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  long calls() const { return calls_.load(); }
  long refused() const { return refused_.load(); }

 private:
  CompanyFixture& s_;
  std::atomic<bool> stop_{false};
  std::atomic<long> calls_{0}, refused_{0};
  std::vector<std::thread> threads_;
};

}  // namespace

TEST(Shutdown, QuitDuringAPanelPairingWithCallsInFlight) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    CompanyFixture s;
    s.signIn();
    s.server.control("POST", "/_control/ready", json::object{{"delay", 5}});
    Context framework = Context::background().withCancel();
    std::string code = s.server.pairingCode();
    auto pairing = std::async(std::launch::async, [&] {
      shell::CallContext call{s.h.panel(), framework.withCancel()};
      return s.h.app->callOperation("PairCompany", args({json::value(code)}), call);
    });
    Callers callers(s, framework, 48);
    ASSERT_TRUE(eventually([&] { return s.client()->Status().State == "connecting"; }));
    ASSERT_TRUE(eventually([&] { return callers.calls() > 300; }));

    // The framework quits: its context ends, then it shuts the service down.
    auto start = std::chrono::steady_clock::now();
    framework.cancel();
    ASSERT_TRUE(s.h.app->serviceShutdown());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    // The pairing was given up, not waited for.
    auto paired = pairing.get();
    EXPECT_FALSE(paired);
    // From now on every page call is turned away.
    auto late = s.h.app->callOperation("CompanyStatus", "[]", shell::CallContext{s.h.panel()});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "the desktop is shutting down");
    ASSERT_TRUE(eventually([&] { return callers.refused() > 0; }));
    callers.stop();
    s.h.app.reset();
  }
}

TEST(Shutdown, QuitDuringTheFirstRuntimePreparation) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> preparing{false}, cancelled{false}, finished{false};
    test::AppHarness h([&](AppConfig& c) {
      // A preparation that would take an hour, unless its context ends.
      c.startupTask = [&](const Context& ctx) {
        preparing = true;
        cancelled = ctx.waitFor(std::chrono::hours(1));
        finished = true;
      };
    });
    h.start();
    h.main()->fire(shell::WindowEvent::NavigationCompleted);
    ASSERT_TRUE(eventually([&] { return preparing.load(); }));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.app->serviceShutdown());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Shut-down ended the preparation and waited for it.
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(finished);
    h.app.reset();
  }
}

TEST(Shutdown, QuitDuringAFileCall) {
  CompanyFixture s;
  s.signIn();
  ASSERT_EQ(s.h.call("PairCompany", args({json::value(s.server.pairingCode())}), s.h.panel()),
            "null");
  std::string deviceID = s.client()->Status().DeviceID;
  test::TempDir folder;
  s.h.fake->folder = folder.path().string();
  auto grant = parseJson(s.h.call("AddCompanyDirectory", "[true,true]", s.h.panel()));
  ASSERT_TRUE(grant && grant->is_object());
  std::ofstream(folder.path() / "note.txt") << "hello";

  // The call is held in the file service, as a slow disk would hold it.
  std::promise<void> inside, release;
  auto released = release.get_future().share();
  std::atomic<bool> once{false};
  s.client()->Files().setCallHook([&](const files::Frame&) {
    if (once.exchange(true)) return;
    inside.set_value();
    released.wait();
  });
  json::object call;
  call["tool"] = "local_read_file";
  call["grant_id"] = grant->at("id");
  call["arguments"] = json::object{{"path", "note.txt"}};
  auto sent = s.server.control("POST", "/_control/devices/" + deviceID + "/call", call);
  ASSERT_EQ(inside.get_future().wait_for(10s), std::future_status::ready);

  // The disk answers a little later; shut-down waits for the call, not longer.
  std::thread disk([&] {
    std::this_thread::sleep_for(500ms);
    release.set_value();
  });
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.h.app->serviceShutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  disk.join();
  EXPECT_EQ(s.client()->Status().State, "unpaired");
  s.h.app.reset();
}
