// Nothing the pages ask waits on a slow server or a slow disk: while a
// pairing waits for the server's handshake, or a file call of an agent is
// held inside the file service, the device panel's and the workspace's status
// calls, the grant list and its changes, and the runtime's status answer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include "company_session.h"
#include "test_support/sanitizer.h"

using namespace kestrune;
using namespace kestrune::app;
using test::CompanyFixture;
using test::args;
using test::eventually;
using namespace std::chrono_literals;

namespace {

// Runs f on the calling thread and returns how long it took. steady_clock keeps a change of the
// system time out of the result, and duration_cast drops the fraction, so 199.9 ms counts as 199.
template <class F>
std::chrono::milliseconds timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// The runtime bridge's answer to a request of the page, waited for.
bool runtimeReply(CompanyFixture& s, const std::string& id, const std::string& action) {
  // The page's parameters travel percent-encoded: %7B%7D is the empty object {}.
  s.h.emit("desktop:runtime:" + s.nonce + ":" + id + ":" + action + ":%7B%7D", s.h.main());
  // The id ties a reply to its request. A script still listed from an earlier request with the
  // same id would match too, so use each id once per fixture.
  std::string marker = "\"id\":\"" + id + "\"";
  return eventually(
      [&] {
        for (const auto& script : s.h.scripts(s.h.main()))
          if (script.find("__kestruneRuntimeReply") != std::string::npos &&
              script.find(marker) != std::string::npos)
            return true;
        // Returning false makes eventually look again, for at most 5 s. The tight limit is not
        // enforced here but by the caller's timing.
        return false;
      },
      5s);
}

// What the pages keep asking while something slow runs, each with the most
// it may take.
void expectAnswersWithin(CompanyFixture& s, std::chrono::milliseconds limit,
                         const std::vector<std::pair<std::string, std::function<void()>>>& extra) {
  // The calls run one after another on the test's thread, so the limit holds for each call and not
  // for their sum.
  std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"CompanyStatus",
       [&] { EXPECT_TRUE(s.h.call("CompanyStatus", "[]", s.h.panel()).starts_with("{")); }},
      {"GetCompanyMode",
       [&] {
         EXPECT_EQ(s.h.call("GetCompanyMode", "[]", s.h.panel()),
                   toJson(json::value(s.server.root())));
       }},
      {"CompanyGrants",
       [&] { EXPECT_TRUE(s.h.call("CompanyGrants", "[]", s.h.panel()).starts_with("[")); }},
      {"CompanyResults",
       [&] { EXPECT_TRUE(s.h.call("CompanyResults", "[]", s.h.panel()).starts_with("[")); }},
      {"workspace status", [&] { EXPECT_TRUE(s.ask("900", "status").contains("state")); }},
      {"runtime refresh_status", [&] { EXPECT_TRUE(runtimeReply(s, "901", "refresh_status")); }},
      {"runtime status", [&] { EXPECT_TRUE(runtimeReply(s, "902", "status")); }},
  };
  // The extra calls go last and keep their order, which matters when one uses what another stored.
  calls.insert(calls.end(), extra.begin(), extra.end());
  // EXPECT_LT does not stop the loop, so one slow call still leaves the others measured, each
  // reported by name.
  for (const auto& [name, fn] : calls) EXPECT_LT(timed(fn), limit) << name;
}

}  // namespace

TEST(NothingWaits, PageCallsAnswerWhileThePanelsPairingWaitsOnTheServer) {
  CompanyFixture s;
  s.signIn();
  // The delay must be in place before the pairing starts, or the handshake would be answered at
  // once.
  s.server.control("POST", "/_control/ready", json::object{{"delay", 8}});
  // Taken before the pairing, so the hello awaited below can be neither missed nor mistaken for an
  // earlier one.
  auto since = s.server.nextEvent();
  std::string code = s.server.pairingCode();
  auto start = std::chrono::steady_clock::now();
  // launch::async forces a second thread. A deferred task would not start before pairing.get(),
  // and nothing would be waiting during the calls.
  auto pairing = std::async(std::launch::async, [&] {
    return s.h.call("PairCompany", args({json::value(code)}), s.h.panel());
  });
  // The server has the pairing request and holds its answer.
  ASSERT_EQ(s.server.events("kind=hello&since=" + std::to_string(since), 1).size(), 1u);
  EXPECT_EQ(s.client()->Status().State, "connecting");
  // With kSlowdown at 1, seven calls under 200 ms each end within about 1.4 s, well inside the 8 s
  // the server holds its answer.
  expectAnswersWithin(s, 200ms * test::kSlowdown, {});
  EXPECT_EQ(pairing.get(), "null");
  // Proves the server really held the handshake. Without this check the test would also pass if
  // the delay had no effect.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(s.client()->Status().State, "online");
}

TEST(NothingWaits, PageCallsAndGrantChangesAnswerWhileAFileCallIsHeld) {
  CompanyFixture s;
  s.signIn();
  ASSERT_EQ(s.h.call("PairCompany", args({json::value(s.server.pairingCode())}), s.h.panel()),
            "null");
  std::string deviceID = s.client()->Status().DeviceID;
  test::TempDir folder, second;
  s.h.fake->folder = folder.path().string();
  auto grant = parseJson(s.h.call("AddCompanyDirectory", "[true,true]", s.h.panel()));
  ASSERT_TRUE(grant && grant->is_object());
  { std::ofstream(folder.path() / "note.txt") << "hello"; }

  // Both flags are guarded by mu. The file call sets inside and the test sets open; one condition
  // variable serves both directions, so each side waits with its own predicate.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, open = false;
  };
  // The hook holds its own reference, because the client in s is destroyed after this local
  // pointer.
  auto gate = std::make_shared<Gate>();
  s.client()->Files().setCallHook([gate](const files::Frame&) {
    std::unique_lock lock(gate->mu);
    gate->inside = true;
    gate->cv.notify_all();
    // Waiting releases mu, so the test can take it to set open. open is never reset, so later file
    // calls pass straight through.
    gate->cv.wait(lock, [&] { return gate->open; });
  });
  json::object call;
  call["tool"] = "local_read_file";
  call["grant_id"] = grant->at("id");
  call["arguments"] = json::object{{"path", "note.txt"}};
  call["wait"] = true;
  auto answered = std::async(std::launch::async, [&] {
    return s.server.control("POST", "/_control/devices/" + deviceID + "/call", call);
  });
  {
    std::unique_lock lock(gate->mu);
    // The predicate also covers a hook that got here first, whose notification would otherwise be
    // lost.
    ASSERT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->inside; }));
  }

  // Carries the new grant's id from the add to the revoke, which therefore has to come second.
  std::string added;
  expectAnswersWithin(
      s, 100ms * test::kSlowdown,
      {{"AddCompanyDirectory",
        [&] {
          // Another directory, so the grant added and revoked here is not the one the held call is
          // using.
          s.h.fake->folder = second.path().string();
          auto g = parseJson(s.h.call("AddCompanyDirectory", "[false,true]", s.h.panel()));
          ASSERT_TRUE(g && g->is_object());
          added = std::string(g->at("id").as_string());
        }},
       {"RevokeCompanyDirectory", [&] {
          EXPECT_EQ(s.h.call("RevokeCompanyDirectory", args({json::value(added)}), s.h.panel()),
                    "null");
        }}});

  {
    // Opened only after the timed calls, so the file call was held during every one of them.
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
  auto result = answered.get();
  // The held call must still finish normally although grants were added and revoked meanwhile.
  EXPECT_EQ(result.at("result").at("status"), json::value("completed")) << toJson(result);
}
