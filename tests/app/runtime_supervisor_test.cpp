// Runtime supervision against the packed substitute runtime and a paired
// device of the substitute company server: one process per start, the
// identity watcher, stopping, a crash while starting, and event delivery.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "app/runtime_supervisor.h"
#include "base/sha256.h"
#include "runtime/message.h"
#include "runtime/tool_check.h"
#include "runtime_fixture.h"

using namespace kestrune;
using namespace kestrune::app;
using test::eventually;
using test::RuntimeFixture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Keys are assigned one by one, so a key given twice keeps its last value.
json::object params(std::initializer_list<std::pair<std::string_view, json::value>> fields) {
  json::object o;
  for (auto& [k, v] : fields) o[k] = v;
  return o;
}

// The thread id is derived from the task id: task "k" runs on thread "thread-k". A test that later
// steers the task has to build the same string.
json::object startParams(const std::string& task, const std::string& text) {
  return params({{"task_id", json::value(task)},
                 {"thread_id", json::value("thread-" + task)},
                 {"agent_id", json::value("agent-1")},
                 {"text", json::value(text)}});
}

// Serves both as a predicate for awaitEvent() and as a direct check. It reads "event" with at(),
// so it expects that key to be present.
bool isRuntimeExit(const json::object& e) { return e.at("event") == json::value("runtime_exit"); }

}  // namespace

TEST(CompanyStateDir, OneDirectoryPerServerAndUser) {
  fs::path data = "/data";
  auto a = companyStateDir(data, "https://a.example", 7);
  // The hashed text is the server URL, a zero byte and the user id. The length is passed because a
  // plain C string would end at the zero byte: 17 characters of URL, 1 zero byte and 1 digit make
  // 19. The literal is split because "\07" would be read as a single octal escape.
  EXPECT_EQ(a, data / "company-runtime" / "accounts" /
                   sha256Hex(std::string("https://a.example\0"
                                         "7",
                                         19)));
  EXPECT_NE(a, companyStateDir(data, "https://a.example", 8));
  EXPECT_NE(a, companyStateDir(data, "https://b.example", 7));
  // The zero byte keeps "host1" + "23" apart from "host12" + "3".
  EXPECT_NE(companyStateDir(data, "https://h1", 23), companyStateDir(data, "https://h12", 3));
}

// An empty list and no value mean different things here. Entries that are null or lack a path are
// skipped and relative paths are left out, but a path that isn't a string, or an entry that is
// itself a string, makes the whole list unreadable.
TEST(ArtifactPaths, OnlyAbsolutePathsOfAReadableListCount) {
  struct Case {
    std::string json;
    std::optional<std::vector<std::string>> paths;
  };
  const std::vector<Case> cases = {
      {R"([{"path":"/w/a.txt","sha256":"x"},{"path":"b.txt"}])",
       std::vector<std::string>{"/w/a.txt"}},
      {R"([{"path":"/w/a.txt","extra":[1,2]},null,{}])", std::vector<std::string>{"/w/a.txt"}},
      {R"([])", std::vector<std::string>{}},
      {R"({"path":"/w/a.txt"})", std::nullopt},
      {R"([{"path":5}])", std::nullopt},
      {R"(["/w/a.txt"])", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(absoluteArtifactPaths(c.json), c.paths) << c.json;
}

TEST(RuntimeEventObject, KeysInOrderEmptyOnesLeftOutRawValuesCompact) {
  runtime::Message m;
  m.event = "done";
  m.threadId = "t";
  m.taskId = "k";
  m.error = "boom";
  m.data = "{ \"text\" : \"</script>\" }";
  m.status = "failed";
  m.pid = 12;
  m.artifacts = "[ ]";
  EXPECT_EQ(
      runtimeEventObject(m),
      R"({"event":"done","thread_id":"t","task_id":"k","error":"boom","data":{"text":"\u003c/script\u003e"},)"
      R"("status":"failed","pid":12,"artifacts":[]})");
}

// Calls deliverRuntimeEvent() directly, with no process running. Its return value tells the caller
// whether to go on: a wrong nonce drops one event and still gives true, an old epoch gives false.
TEST(RuntimeSupervision, DeliveryMapsErrorsRecordsAbsoluteArtifactsAndDropsOldEpochs) {
  RuntimeFixture f;
  std::uint64_t epoch = AppTestAccess::epoch(f.app());
  runtime::Message done;
  done.event = "done";
  done.taskId = "t1";
  done.error = "task_not_found";
  done.artifacts = R"([{"path":"/abs/out.txt","sha256":"aa"},{"path":"rel.txt"}])";
  EXPECT_TRUE(
      f.app().runtimeSupervisor().deliverRuntimeEvent(f.nonce, f.server.root(), epoch, done));
  // Read without waiting: the script must have reached the page by the time the delivery returns.
  auto e = f.events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].at("error"), json::value(runtimeErrorText("task_not_found")));
  // The page still gets both entries. The filter for absolute paths applies to what the session
  // records, not to what is shown.
  EXPECT_EQ(e[0].at("artifacts").as_array().size(), 2u);
  EXPECT_EQ(AppTestAccess::artifacts(f.app()), (std::set<std::string>{"/abs/out.txt"}));

  // Another page connection or server: dropped, the process's events go on.
  EXPECT_TRUE(
      f.app().runtimeSupervisor().deliverRuntimeEvent("other", f.server.root(), epoch, done));
  // An older epoch: dropped, and nothing of that process will ever reach the page.
  AppTestAccess::stop(f.app());
  // The same arguments as in the first, accepted call. Just the session's epoch has moved on, from
  // 0 to 1, through the stop.
  EXPECT_FALSE(
      f.app().runtimeSupervisor().deliverRuntimeEvent(f.nonce, f.server.root(), epoch, done));
  // Still the one event from the start, which covers both dropped deliveries.
  EXPECT_EQ(f.events().size(), 1u);
  // The stop emptied the recorded set, and the late delivery must not fill it again.
  EXPECT_TRUE(AppTestAccess::artifacts(f.app()).empty());
}

// The epoch rises by one per stop, with or without a process, and a start leaves it alone. The
// five stops here therefore give 2, 4 and 5 at the three checks.
TEST(RuntimeSupervision, StoppingRaisesTheEpochAndTellsThePageOnlyWhileAProcessRuns) {
  RuntimeFixture f;
  AppTestAccess::stop(f.app());
  AppTestAccess::stop(f.app());
  EXPECT_EQ(AppTestAccess::epoch(f.app()), 2u);
  EXPECT_EQ(f.stopEvents(), 0);

  // A status request starts the runtime if none is running. result() throws on a missing reply or
  // an error, so not throwing means the start succeeded.
  ASSERT_NO_THROW(f.result(f.send("status", json::object{})));
  // Keeps its own reference, because the session drops its one on stopping and the end of the
  // process is awaited afterwards.
  auto process = AppTestAccess::runtime(f.app());
  ASSERT_TRUE(process);
  AppTestAccess::stop(f.app());
  AppTestAccess::stop(f.app());
  EXPECT_EQ(AppTestAccess::epoch(f.app()), 4u);
  EXPECT_EQ(f.stopEvents(), 1);
  EXPECT_FALSE(AppTestAccess::runtime(f.app()));
  EXPECT_TRUE(process->waitEnded(Context::background().withTimeout(10s)));

  // Without a page connection: no script, the rest all the same.
  ASSERT_NO_THROW(f.result(f.send("status", json::object{})));
  AppTestAccess::setNonce(f.app(), "");
  AppTestAccess::stop(f.app());
  EXPECT_EQ(f.stopEvents(), 1);
  EXPECT_FALSE(AppTestAccess::runtime(f.app()));
  EXPECT_EQ(AppTestAccess::epoch(f.app()), 5u);
}

TEST(RuntimeSupervision, TwoConcurrentStartsGiveOneProcess) {
  RuntimeFixture f;
  std::string a, b;
  // The other thread writes a, so a may be read only after the join. send() returns the request id
  // without looking for the reply, which lets both requests be under way together.
  std::thread other([&] { a = f.send("status", json::object{}); });
  b = f.send("status", json::object{});
  other.join();
  EXPECT_EQ(f.result(a), f.result(b));
  EXPECT_EQ(f.liveRuntimeProcesses(), 1);
  EXPECT_EQ(AppTestAccess::epoch(f.app()), 0u);
  // A third action finds it running.
  auto process = AppTestAccess::runtime(f.app());
  ASSERT_NO_THROW(f.result(f.send("status", json::object{})));
  // Compares the process objects: a restart would also leave one live process and pass the count
  // below.
  EXPECT_EQ(AppTestAccess::runtime(f.app()), process);
  EXPECT_EQ(f.liveRuntimeProcesses(), 1);
}

TEST(RuntimeSupervision, CancelAndHitlResumeNeverStartOneAndRefreshAnswersEmpty) {
  RuntimeFixture f;
  auto cancel = f.reply(f.send("cancel", params({{"thread_id", json::value("t")}})));
  auto resume = f.reply(f.send(
      "hitl_resume", params({{"thread_id", json::value("t")}, {"pending_id", json::value("p")}})));
  ASSERT_TRUE(cancel && resume);
  EXPECT_EQ(cancel->at("error"), json::value(kRuntimeGone));
  EXPECT_EQ(resume->at("error"), json::value(kRuntimeGone));
  // A failed reply carries a null "result" next to its "error", so success has to be judged by the
  // absence of "error".
  EXPECT_TRUE(cancel->at("result").is_null());
  EXPECT_EQ(toJson(f.result(f.send("refresh_status", json::object{}))), R"({"active_tasks":[]})");
  EXPECT_FALSE(AppTestAccess::runtime(f.app()));
  EXPECT_EQ(f.liveRuntimeProcesses(), 0);
}

TEST(RuntimeSupervision, StartRefusalsNameTheirCause) {
  RuntimeFixture f;
  // The path stays set and just the grant is taken away, so the refusal must come from the missing
  // grant.
  AppTestAccess::setWorkspace(f.app(), f.workspace.string(), false);
  auto noGrant = f.reply(f.send("status", json::object{}));
  ASSERT_TRUE(noGrant);
  EXPECT_EQ(noGrant->at("error"), json::value(kWorkspaceRequired));

  // The grant is still missing at this point. The changed error shows that the device is checked
  // before the workspace.
  f.client->Close(false);
  auto offline = f.reply(f.send("status", json::object{}));
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->at("error"), json::value(company::kDeviceNotConnected));
  EXPECT_EQ(f.liveRuntimeProcesses(), 0);
}

TEST(RuntimeSupervision, DisconnectingTheDeviceStopsTheRuntimeWithinAboutASecond) {
  RuntimeFixture f;
  ASSERT_NO_THROW(f.result(f.send("status", json::object{})));
  auto process = AppTestAccess::runtime(f.app());
  ASSERT_TRUE(process);

  auto before = std::chrono::steady_clock::now();
  f.client->Close(true);
  // Waits longer than the limit checked next, so a slow stop fails with its measured time. The
  // fixture's watcher ticks once a second, which leaves 1.5 seconds for the stop itself.
  ASSERT_TRUE(eventually([&] { return !AppTestAccess::runtime(f.app()); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2500ms);
  EXPECT_EQ(f.stopEvents(), 1);
  ASSERT_TRUE(process->waitEnded(Context::background().withTimeout(10s)));
  // The killed process's own runtime_exit belongs to the old epoch.
  ASSERT_TRUE(eventually([&] { return f.app().tasks().running() == 0; }, 5s));
  for (auto& e : f.events()) EXPECT_FALSE(isRuntimeExit(e)) << toJson(e);
}

// The session lasts 6 seconds and the watcher ticks every 200 ms. The slow task keeps the runtime
// busy, so the expiry has to end a process at work.
TEST(RuntimeSupervision, ExpiryStopsTheRuntimeAtTheNextTick) {
  RuntimeFixture f({.serverArgs = {"--session-seconds", "6"}, .identityTick = 200ms});
  auto expires = f.client->Status().ExpiresAt;
  std::string task = "0123456789abcdef0123456789abcdef";
  ASSERT_NO_THROW(f.result(f.send("start", startParams(task, "[slow] 长任务"))));
  ASSERT_TRUE(eventually([&] { return !AppTestAccess::runtime(f.app()); }, 10s));
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Both sides are whole seconds, with now rounded down. For an expiry at 100, the values 100 to
  // 102 pass.
  EXPECT_GE(now, expires);
  EXPECT_LE(now, expires + 2);
  EXPECT_EQ(f.stopEvents(), 1);
  // The slow task never finished.
  EXPECT_FALSE(f.awaitEvent([](auto& e) { return e.at("event") == json::value("done"); }, 300ms));
}

TEST(RuntimeSupervision, ACrashDuringInitializeMakesTheNextStartVerifyThePackage) {
  RuntimeFixture f;
  // In the workspace: the runtime may reach nothing of the data directory
  // outside its state directory.
  auto marker = f.workspace / "crash-once";
  { std::ofstream(marker) << "1"; }
  // Set before the first request, since that request starts the runtime.
  setenv("KESTRUNE_SUBSTITUTE_CRASH_ONCE", marker.c_str(), 1);
  auto archive = runtime::absoluteClean(test::kRuntimePackage);
  ASSERT_TRUE(archive);
  auto record = runtime::companyCheckPath(f.dataDir, archive->string());

  auto crashed = f.reply(f.send("status", json::object{}));
  ASSERT_TRUE(crashed);
  EXPECT_EQ(crashed->at("error"), json::value(runtime::kRequestProcessEnded));
  // The crash used up the marker, which is why the second start can succeed with the variable
  // still set.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(record)) << "the package's verification was kept";
  EXPECT_FALSE(AppTestAccess::runtime(f.app()));

  ASSERT_NO_THROW(f.result(f.send("status", json::object{})));
  // The successful start verified the package again and wrote the record anew.
  EXPECT_TRUE(fs::exists(record));
  unsetenv("KESTRUNE_SUBSTITUTE_CRASH_ONCE");
}

TEST(RuntimeSupervision, AFloodOfEventsArrivesInOrderThroughABoundedQueue) {
  RuntimeFixture f;
  constexpr int kCount = 3000;
  ASSERT_NO_THROW(f.result(f.send("status", json::object{})));
  std::string task = "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0";
  {
    // A page that does not keep up: the reader waits instead of piling up events.
    // (The request goes out first: the desktop posts page scripts under the
    // session's lock, so the page must not hold its own while it sends.)
    f.send("start", startParams(task, "[flood:" + std::to_string(kCount) + "]"));
    std::unique_lock slowPage(f.h.main()->mu);
    // The high-water mark must reach the queue's size exactly, and the check at the end shows that
    // it never went past it.
    ASSERT_TRUE(eventually(
        [&] { return f.app().runtimeSupervisor().eventQueueHighWater() == kRuntimeEventQueueSize; },
        10s));
  }
  ASSERT_TRUE(f.awaitTaskEvent("done", task));
  int next = 0;
  for (auto& e : f.events()) {
    // Other kinds of events lie between the chunks and carry no number to compare.
    if (e.at("event") != json::value("chunk")) continue;
    EXPECT_EQ(e.at("data").at("seq"), json::value(next)) << "out of order";
    ++next;
  }
  // Finds chunks lost at the end, which the loop can't notice. One lost earlier shows up there:
  // without number 5, chunk 6 is compared with 5.
  EXPECT_EQ(next, kCount);
  EXPECT_EQ(f.app().runtimeSupervisor().eventQueueHighWater(), kRuntimeEventQueueSize);
}

TEST(RuntimeSupervision, AMessageOverTheCapEndsTheProcessWithADiagnostic) {
  RuntimeFixture f;
  std::string task = "b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1";
  // The start itself is answered normally. The failure comes later, as an event and not as the
  // reply.
  ASSERT_NO_THROW(f.result(f.send("start", startParams(task, "[big:17000000]"))));
  auto exit = f.awaitEvent(isRuntimeExit);
  ASSERT_TRUE(exit);
  EXPECT_NE(std::string(exit->at("error").as_string()).find("ipc_decode_error"), std::string::npos);
  // Looks through all events so far, so a chunk delivered before the exit would be found too.
  EXPECT_FALSE(f.awaitEvent([](auto& e) { return e.at("event") == json::value("chunk"); }, 100ms));
}

TEST(RuntimeSupervision, AHungRuntimeNeverHoldsUpTheLockOrTheShutDown) {
  // The short request deadline applies to the steer below, whose reply is awaited for up to 10
  // seconds.
  RuntimeFixture f({.request = 1s});
  std::string task = "d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0";
  std::string thread = "thread-" + task;
  ASSERT_NO_THROW(f.result(f.send("start", startParams(task, "[deaf][slow]"))));
  // A request the runtime takes in but never answers ends at its deadline.
  auto timedOut = f.reply(
      f.send("steer", params({{"thread_id", json::value(thread)}, {"text", json::value("hi")}})),
      10s);
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(timedOut->at("error"), json::value(runtime::kRequestTimedOut));
  // Requests it does not even read leave their tasks stuck writing.
  std::string text(1'500'000, 's');
  for (int i = 0; i < 3; ++i)
    f.send("steer", params({{"thread_id", json::value(thread)}, {"text", json::value(text)}}));
  ASSERT_TRUE(eventually([&] { return f.app().tasks().running() >= 3; }));
  // None of them holds the company lock, and shutting down ends them.
  { auto lock = AppTestAccess::lockCompany(f.app()); }
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.app().serviceShutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  // Checked without polling: serviceShutdown() must have waited for the tasks before it returned.
  EXPECT_EQ(f.app().tasks().running(), 0u);
  EXPECT_FALSE(AppTestAccess::runtime(f.app()));
}

TEST(RuntimeSupervision, NoChildOfTheRuntimeOutlivesAStop) {
  RuntimeFixture f;
  std::string task = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0";
  ASSERT_NO_THROW(f.result(f.send("start", startParams(task, "[spawn][slow]"))));
  auto helper = f.awaitEvent([&](auto& e) {
    return e.contains("content") && e.at("content").as_string().starts_with("helper pid ");
  });
  ASSERT_TRUE(helper);
  // The prefix "helper pid " has 11 characters, so "helper pid 4711" gives 4711.
  int pid = std::stoi(std::string(helper->at("content").as_string()).substr(11));
  // Without this check, a helper that had already ended by itself would let the last expectation
  // pass.
  ASSERT_TRUE(RuntimeFixture::processAlive(pid));
  AppTestAccess::stop(f.app());
  EXPECT_TRUE(eventually([&] { return !RuntimeFixture::processAlive(pid); }, 5s));
}
