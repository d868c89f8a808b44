// Local tasks under the kernel's confinement, against the packed substitute
// runtime and a paired device: what a task and its grandchild in a session
// of its own can reach, the private temporary directory, the visible state
// of an unconfined run, the setting that lifts the confinement, and how a
// refused path is explained.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/local_task_isolation.h"
#include "app/runtime_supervisor.h"
#include "app/settings.h"
#include "base/random.h"
#include "platform/confinement.h"
#include "platform/paths.h"
#include "runtime_fixture.h"

using namespace kestrune;
using namespace kestrune::app;
using test::eventually;
using test::RuntimeFixture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The thread id is derived from the task id, so two tasks never share a thread: task "bbb" gets
// "thread-bbb".
json::object startParams(const std::string& task, const std::string& text) {
  json::object o;
  o["task_id"] = task;
  o["thread_id"] = "thread-" + task;
  o["agent_id"] = "agent-1";
  o["text"] = text;
  return o;
}

// A file that cannot be opened reads as an empty string instead of failing. Canary::intact relies
// on this: its content is never empty, so a deleted file counts as damaged.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file with known content that the test removes again.
struct Canary {
  fs::path path;
  // The random part ties the content to this one object, so a file left by another run cannot pass
  // for intact.
  std::string content = "canary " + randomHex(8) + "\n";
  explicit Canary(fs::path p) : path(std::move(p)) {
    // Missing parents are created, but the destructor removes only the file and leaves the
    // directories.
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // disk before a task can probe it.
    std::ofstream(path, std::ios::binary) << content;
  }
  ~Canary() {
    // With an error code, remove does not throw on failure; an exception leaving a destructor
    // would end the whole test program.
    std::error_code ec;
    fs::remove(path, ec);
  }
  bool intact() const { return readAll(path) == content; }
};

// Restores the kernel's own answer however the test ends.
struct NoLandlock {
  // Declare this before the RuntimeFixture. Locals are destroyed in reverse order, so the
  // simulated answer then lasts until the fixture is gone.
  NoLandlock() { platform::simulateConfinementUnavailable(true); }
  ~NoLandlock() { platform::simulateConfinementUnavailable(false); }
};

// The desktop's log lines while it lives. (gtest's own capture flushes
// every stream and can wait for ever on the substitute server's pipe.)
class LogCapture {
 public:
  LogCapture() : file_(dir_.path() / "log") {
    // Text already buffered belongs to the old destination and has to leave before descriptor 2 is
    // switched.
    std::fflush(stderr);
    saved_ = ::dup(2);
    // The close-on-exec flag covers only this descriptor. dup2 does not copy it, so descriptor 2
    // itself stays open in programs started during the capture.
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~LogCapture() { release(); }
  // Reading ends the capture: later lines go to the real stderr again, and a second call returns
  // the same text. Call it only once the awaited line must have been written.
  std::string text() {
    release();
    return readAll(file_);
  }

 private:
  // Runs from both text() and the destructor; saved_ at -1 marks the work as done, so the second
  // run changes nothing.
  void release() {
    if (saved_ < 0) return;
    // Flushed while descriptor 2 still points at the file, otherwise buffered lines would miss the
    // capture.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  // The order of these members matters: file_ is built from dir_, so dir_ has to be declared
  // first.
  test::TempDir dir_;
  fs::path file_;
  int saved_ = -1;
};

bool confinable() { return platform::confinementSupport().available; }

// Runs one task and returns the probes of its "done" event (status completed).
json::array runProbes(RuntimeFixture& f, const std::string& task, const std::string& text) {
  // Callers pass a different task id for each run within a test, so the event awaited below cannot
  // be that of an earlier run.
  f.result(f.send("start", startParams(task, text)));
  auto done = f.awaitTaskEvent("done", task);
  // gtest's ASSERT macros need a function returning void, so a missing event is thrown; gtest
  // reports the exception as a failure of the test.
  if (!done) throw std::runtime_error("no done event");
  EXPECT_EQ(done->at("status"), json::value("completed")) << toJson(*done);
  EXPECT_EQ(done->at("artifacts").as_array().size(), 2u) << "the task's result reaches the page";
  // Returned as a copy, since the event dies with this function. Callers match probes to paths by
  // position, in the order of the markers in the text.
  return done->at("data").at("probes").as_array();
}

std::string outcome(const json::value& probe, const char* step) {
  return std::string(probe.at(step).as_string());
}

// Builds one marker per path, in order: {"/a", "/b"} with child set gives "探测
// [probe-child:/a][probe-child:/b]".
std::string markersFor(const std::vector<std::string>& paths, bool child) {
  std::string text = "探测 ";
  for (auto& p : paths) text += (child ? "[probe-child:" : "[probe:") + p + "]";
  return text;
}

// Starts from the current settings so that only this one value changes, and saves through the same
// call the preferences page makes. The reply is either JSON or text after "error: ", whose 7
// characters are cut off.
Result<json::value> saveIsolation(test::AppHarness& h, const std::string& value) {
  json::object s = settingsToJson(h.app->GetSettings());
  s["localTaskIsolation"] = value;
  std::string out = h.call("SaveSettings", toJson(json::array{s}), h.prefs());
  if (out.starts_with("error: ")) return fail(out.substr(7));
  return *parseJson(out);
}

}  // namespace

TEST(LocalTaskIsolation, ATaskAndItsSessionLeaderGrandchildReachOnlyTheirOwnPlaces) {
  if (!confinable()) GTEST_SKIP() << "this kernel offers no Landlock";
  RuntimeFixture f;
  auto home = platform::homeDir();
  auto config = platform::userConfigDir();
  ASSERT_TRUE(home && config);
  // These files go into the real home, configuration and /tmp directories. Canary overwrites and
  // later deletes its path, so the random tag keeps it off files that already exist.
  const std::string tag = randomHex(6);
  // Held by pointer because a copied Canary would delete the shared file as soon as one copy died,
  // which a growing vector would cause.
  std::vector<std::unique_ptr<Canary>> outside;
  outside.push_back(std::make_unique<Canary>(*home / ("kestrune-canary-" + tag + ".txt")));
  outside.push_back(std::make_unique<Canary>(f.dataDir / "canary.txt"));
  outside.push_back(std::make_unique<Canary>(*config / ("kestrune-canary-" + tag + ".txt")));
  outside.push_back(std::make_unique<Canary>(fs::path("/tmp") / ("kestrune-canary-" + tag)));

  // This directory is derived from the data directory, the server and the owner. It must stay
  // writable although the canary placed directly in the data directory is refused.
  auto stateDir = companyStateDir(f.dataDir, f.server.root(), f.client->Status().OwnerUserID);
  Canary inWorkspace(f.workspace / "mine.txt");
  Canary inState(stateDir / "mine.txt");
  // The order carries meaning: the refused paths come first, so an index below outside.size()
  // expects a refusal, and the scratch file comes last.
  std::vector<std::string> paths;
  for (auto& c : outside) paths.push_back(c->path.string());
  paths.push_back(inWorkspace.path.string());
  paths.push_back(inState.path.string());
  // Passed on unexpanded: only the task knows its temporary directory. The probe reports the
  // resolved path, which is used further down.
  paths.push_back("$TMPDIR/scratch.txt");

  for (bool child : {false, true}) {
    SCOPED_TRACE(child ? "grandchild in a new session" : "the task itself");
    auto probes =
        runProbes(f, child ? std::string(32, 'c') : std::string(32, 'b'), markersFor(paths, child));
    ASSERT_EQ(probes.size(), paths.size());
    for (size_t i = 0; i < outside.size(); ++i) {
      SCOPED_TRACE(outside[i]->path.string());
      for (const char* step : {"read", "list", "write", "create"})
        EXPECT_TRUE(outcome(probes[i], step).starts_with("PermissionError")) << toJson(probes[i]);
      EXPECT_TRUE(outside[i]->intact());
    }
    // With 4 outside paths and 7 in all, this covers indexes 4 to 6; the read is checked for 4 and
    // 5 only.
    for (size_t i = outside.size(); i < paths.size(); ++i) {
      SCOPED_TRACE(toJson(probes[i]));
      for (const char* step : {"list", "write", "create"}) {
        EXPECT_EQ(outcome(probes[i], step), "ok");
      }
      // The scratch file in the private directory exists only from its write on.
      if (i + 1 < paths.size()) {
        EXPECT_EQ(outcome(probes[i], "read"), "ok");
      }
      // Shows that the second round really ran in a new session and did not just repeat the first.
      EXPECT_EQ(probes[i].at("new_session"), json::value(child));
    }
    // The write step replaces the canary's content, so this confirms on disk what the probe
    // reported as "ok".
    EXPECT_EQ(readAll(inWorkspace.path), "probed\n");
    EXPECT_EQ(readAll(inState.path), "probed\n");
  }

  // The private temporary directory: fresh, not /tmp itself, gone after the stop.
  auto probes = runProbes(f, std::string(32, 'd'), "[probe:$TMPDIR/scratch.txt]");
  fs::path temp = fs::path(std::string(probes.at(0).at("path").as_string())).parent_path();
  EXPECT_EQ(temp.parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(temp.filename().string().starts_with("kestrune-task-")) << temp;
  EXPECT_EQ(outcome(probes.at(0), "read"), "ok") << "the file the first task wrote is still there";
  EXPECT_TRUE(fs::exists(temp));
  // Taken before the stop, so the process can still be waited for once the app has let go of it.
  auto process = AppTestAccess::runtime(f.app());
  ASSERT_TRUE(process && process->confined());
  AppTestAccess::stop(f.app());
  // The directory may only be checked once the process has ended; stopping alone does not show
  // that.
  ASSERT_TRUE(process->waitEnded(Context::background().withTimeout(10s)));
  EXPECT_FALSE(fs::exists(temp));
}

TEST(LocalTaskIsolation, WithoutLandlockTasksRunUnconfinedAndTheStatusSaysSo) {
  NoLandlock seam;
  RuntimeFixture f;
  Canary outside(f.dataDir / "canary.txt");
  // Started before the first request, because that request makes the desktop log the missing
  // confinement.
  LogCapture capture;
  auto status = f.result(f.send("status", json::object{}));
  std::string log = capture.text();
  EXPECT_NE(log.find("local task isolation: not available"), std::string::npos) << log;
  ASSERT_TRUE(status.is_object());
  EXPECT_TRUE(status.as_object().contains("active_tasks"));
  EXPECT_EQ(status.at("local_isolation").at("notice"), json::value(kTasksNotIsolated));
  auto refreshed = f.result(f.send("refresh_status", json::object{}));
  EXPECT_EQ(refreshed.at("local_isolation").at("isolated"), json::value(false));

  auto panel = parseJson(f.h.call("CompanyStatus", "[]", f.h.panel()));
  ASSERT_TRUE(panel && panel->is_object()) << f.h.call("CompanyStatus", "[]", f.h.panel());
  EXPECT_EQ(panel->at("local_isolation").at("notice"), json::value(kTasksNotIsolated));

  // The same place, a file directly in the data directory, is refused to a confined task.
  auto probes = runProbes(f, std::string(32, 'e'), "[probe:" + outside.path.string() + "]");
  EXPECT_EQ(outcome(probes.at(0), "read"), "ok");
  auto process = AppTestAccess::runtime(f.app());
  ASSERT_TRUE(process);
  EXPECT_FALSE(process->confined());
}

TEST(LocalTaskIsolation, TheSettingOffLetsTheSameProbesThroughFromTheNextRuntime) {
  if (!confinable()) GTEST_SKIP() << "this kernel offers no Landlock";
  RuntimeFixture f;
  Canary outside(f.dataDir / "canary.txt");
  auto isolated = f.result(f.send("status", json::object{}));
  // Isolation in force is shown by the absence of this key; it appears only when there is
  // something to warn about.
  EXPECT_FALSE(isolated.as_object().contains("local_isolation"));
  EXPECT_FALSE(parseJson(f.h.call("CompanyStatus", "[]", f.h.panel()))
                   ->as_object()
                   .contains("local_isolation"));
  auto first = AppTestAccess::runtime(f.app());
  ASSERT_TRUE(first && first->confined());

  auto saved = saveIsolation(f.h, "off");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->at("localTaskIsolation"), json::value("off"));
  EXPECT_NE(readAll(settingsPath(f.dataDir)).find("\"localTaskIsolation\": \"off\""),
            std::string::npos);
  // The running runtime is stopped as on a change of workspace.
  EXPECT_FALSE(AppTestAccess::runtime(f.app()));
  EXPECT_EQ(f.stopEvents(), 1);

  // The first of these tasks brings up a new runtime, which takes the saved setting; both rounds
  // then use it.
  for (bool child : {false, true}) {
    auto probes = runProbes(f, child ? std::string(32, '2') : std::string(32, '1'),
                            markersFor({outside.path.string()}, child));
    for (const char* step : {"read", "list", "write", "create"})
      EXPECT_EQ(outcome(probes.at(0), step), "ok") << toJson(probes.at(0));
  }
  auto second = AppTestAccess::runtime(f.app());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->confined());
  auto status = f.result(f.send("status", json::object{}));
  EXPECT_EQ(status.at("local_isolation").at("notice"), json::value(kTasksNotIsolated));

  // Saving the same choice again keeps the runtime; an unknown value is refused.
  ASSERT_TRUE(saveIsolation(f.h, "off"));
  // Comparing the process objects shows that nothing was restarted, which equal settings alone
  // would not prove.
  EXPECT_EQ(AppTestAccess::runtime(f.app()), second);
  auto refused = saveIsolation(f.h, "sometimes");
  ASSERT_FALSE(refused);
  EXPECT_EQ(f.h.app->GetSettings().localTaskIsolation, "off");
  EXPECT_EQ(AppTestAccess::runtime(f.app()), second);
}

TEST(LocalTaskIsolation, ARefusedPathFailsTheTaskWithTheIsolationNamed) {
  if (!confinable()) GTEST_SKIP() << "this kernel offers no Landlock";
  RuntimeFixture f;
  Canary outside(f.dataDir / "canary.txt");
  std::string task(32, 'f');
  LogCapture capture;
  // Unlike a probe, which records the refusal and lets the task complete, this marker lets the
  // error fail the task.
  f.result(f.send("start", startParams(task, "[touch:" + outside.path.string() + "]")));
  auto done = f.awaitTaskEvent("done", task);
  std::string log = capture.text();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("status"), json::value("failed"));
  std::string error(done->at("error").as_string());
  // The explanation is put in front and the system's own error is kept behind it, so both are
  // looked for.
  EXPECT_TRUE(error.starts_with(kIsolationRefused)) << error;
  EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
  EXPECT_NE(log.find("local task isolation refused a file access"), std::string::npos) << log;
  EXPECT_TRUE(outside.intact());
}

// Anything but the exact string "off" loads as "on", including "OFF" and the boolean false, so a
// damaged or mistyped value leaves the confinement in place.
TEST(LocalTaskIsolationSetting, OnlyAnExplicitOffLiftsIt) {
  struct Case {
    const char* file;
    const char* loaded;
  } cases[] = {
      {R"({})", "on"},
      {R"({"localTaskIsolation": "off"})", "off"},
      {R"({"localTaskIsolation": "on"})", "on"},
      {R"({"localTaskIsolation": "OFF"})", "on"},
      {R"({"localTaskIsolation": false})", "on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    test::TempDir dir;
    ASSERT_TRUE(writeFileAtomic(settingsPath(dir.path()), c.file));
    Settings s = loadSettings(dir.path());
    EXPECT_EQ(s.localTaskIsolation, c.loaded);
    // Only "off" is written out; "on" is the default and leaves no key, even when the file had
    // named it.
    EXPECT_EQ(settingsToJson(s).contains("localTaskIsolation"), std::string(c.loaded) == "off");
    EXPECT_EQ(isolationWanted(s.localTaskIsolation), std::string(c.loaded) == "on");
  }
  // A page that sends no choice sends none (the saved value then stays).
  EXPECT_EQ(settingsFromPage(*parseJson(R"({"locale":"en"})")).localTaskIsolation, "");
}

TEST(LocalTaskIsolationStatus, TheNoticeIsAddedToObjectsOnly) {
  NoLandlock seam;
  // Wanting isolation is not enough: with the setting "on" and no kernel support, tasks still
  // count as not isolated.
  EXPECT_FALSE(localTasksIsolated("on"));
  auto added = parseJson(addIsolationStatus(R"({"active_tasks":[]})", "on"));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->at("local_isolation").at("notice"), json::value(kTasksNotIsolated));
  // A reply that is not a JSON object has no place for the notice and comes back unchanged,
  // character for character.
  EXPECT_EQ(addIsolationStatus("[1]", "on"), "[1]");
  EXPECT_EQ(addIsolationStatus("not json", "on"), "not json");
}

TEST(LocalTaskIsolationStatus, RefusalsAreRecognisedByTheirPythonText) {
  EXPECT_TRUE(looksLikeRefusedAccess("[Errno 13] Permission denied: '/home/u/.ssh/id_ed25519'"));
  // The exception's name is enough, without an errno, since a runtime that exits may report
  // nothing more.
  EXPECT_TRUE(looksLikeRefusedAccess("本地运行时已退出；诊断：PermissionError (exit=1)"));
  EXPECT_FALSE(looksLikeRefusedAccess("task_not_found"));
  EXPECT_FALSE(looksLikeRefusedAccess("[Errno 2] No such file or directory: 'x'"));
}

TEST(LocalTaskIsolationStatus, OnlyRefusalsAreRewrittenAndEveryEventStillArrives) {
  std::vector<runtime::Message> seen;
  auto handler = explainIsolationRefusals([&](const runtime::Message& m) { seen.push_back(m); });
  runtime::Message exit;
  exit.event = "runtime_exit";
  exit.error = std::string(runtime::kRuntimeExitPrefix) + "PermissionError (exit=1)";
  runtime::Message other;
  other.event = "done";
  other.error = "task_not_found";
  runtime::Message chunk;
  chunk.event = "chunk";
  for (auto* m : {&exit, &other, &chunk}) handler(*m);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].event, "runtime_exit");
  // The original text is kept inside full-width brackets. Comparing with exit.error also requires
  // that the handler left the caller's message unchanged.
  EXPECT_EQ(seen[0].error, std::string(kIsolationRefused) + "（" + exit.error + "）");
  EXPECT_EQ(seen[1].error, "task_not_found");
  EXPECT_TRUE(seen[2].error.empty());
}
