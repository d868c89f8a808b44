// The substitute runtime from runtime-kit, packed by runtime-kit/pack,
// prepared like the desktop prepares it and spoken to through Process.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/file_io.h"
#include "base/json.h"
#include "base/sha256.h"
#include "runtime/platform_names.h"
#include "runtime/portable.h"
#include "runtime/process.h"
#include "runtime/tool_check.h"
#include "test_support/temp_dir.h"

namespace kestrune::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build's platform name picks the archive, so the test covers the package made for the machine
// it runs on.
const fs::path kPackage = fs::path(KESTRUNE_BINARY_DIR) / "runtime-package" /
                          (std::string("kestrune-") + kPackagePlatform + ".zip");

// Keeps the messages the runtime sends, in order of arrival. The process delivers them through
// handler() while the test body reads, so mu_ guards the queue on both sides.
class EventLog {
 public:
  // The returned function holds a bare pointer to this log, so the log must outlive whatever calls
  // it. The fixture declares events before process for that reason: members are destroyed in
  // reverse order.
  EventHandler handler() {
    return [this](const Message& m) {
      std::lock_guard lock(mu_);
      events_.push_back(m);
      cv_.notify_all();
    };
  }
  // The first event with this name (and task, when given), waiting for it.
  std::optional<Message> await(const std::string& name, const std::string& task = "") {
    std::unique_lock lock(mu_);
    std::optional<Message> found;
    // The predicate runs once before any waiting and scans from the oldest message, so an event
    // that arrived before the call is found at once. After 30 seconds without a match the result
    // is an empty optional.
    cv_.wait_for(lock, 30s, [&] {
      for (auto& m : events_)
        if (m.event == name && (task.empty() || m.taskId == task)) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<Message> all(const std::string& task) {
    std::lock_guard lock(mu_);
    std::vector<Message> out;
    for (auto& m : events_)
      if (m.taskId == task) out.push_back(m);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> events_;
};

class SubstituteRuntime : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this method early with process still null, which is why TearDown tests
  // the pointer before closing.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kPackage)) << "build the kestrune_runtime_package target first";
    home = dir.path() / "home";
    workspace = dir.path() / "workspace";
    fs::create_directories(workspace);
    // Unpacks and checks the archive under the temporary home, and the path it yields is the root
    // that the interpreter and launcher are started from.
    auto prepared = ensureCompanyPortable(PortableSetting{home, dir.path(), kPackage.string()});
    ASSERT_TRUE(prepared) << prepared.error().message();
    root = *prepared;
    auto env = environment({"HOME=" + dir.path().string(), "LANG=C.UTF-8"},
                           (home / "state").string(), root, "/usr/bin:/bin", "");
    auto p = Process::start(root / kInterpreterPath, root / kLauncherName, workspace, env,
                            events.handler());
    ASSERT_TRUE(p) << p.error().message();
    process = *p;
  }
  void TearDown() override {
    if (!process) return;
    process->close();
    // Closing alone does not prove that the child ended, so the wait turns a runtime that hangs on
    // shutdown into a test failure.
    EXPECT_TRUE(process->waitEnded(Context::background().withTimeout(30s)));
  }

  boost::json::value call(const std::string& method, boost::json::object params) {
    auto r = process->request(Context::background().withTimeout(30s), method, params);
    // The tail of the child's stderr goes into the failure text, since the error message alone
    // seldom shows what went wrong inside the runtime.
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message())
                   << "\nstderr: " << process->diagnosticTail();
    if (!r) return nullptr;
    return *parseJson(*r);
  }
  // An unexpected success comes back as the text "no error", so a comparison with an error code
  // fails readably instead of reading an absent error.
  std::string callError(const std::string& method, boost::json::object params) {
    auto r = process->request(Context::background().withTimeout(30s), method, params);
    return r ? "no error" : r.error().message();
  }

  kestrune::test::TempDir dir;
  fs::path home, workspace, root;
  EventLog events;
  std::shared_ptr<Process> process;
};

TEST_F(SubstituteRuntime, PackageVerifiesInFull) {
  EXPECT_TRUE(validateCompanyRuntime(root));
  EXPECT_TRUE(launchReady(root));
}

TEST_F(SubstituteRuntime, InitializeStatusStartAndArtifacts) {
  auto init = call("initialize", {{"workspace", workspace.string()}});
  EXPECT_EQ(init.at("protocol_version"), 1);
  // Equal process ids show that the answer comes from the very child that was started, not from a
  // further process behind it.
  EXPECT_EQ(init.at("pid").as_int64(), process->pid());

  auto status = call("status", {{"verify_tools", true}});
  EXPECT_TRUE(status.at("active_tasks").as_array().empty());
  EXPECT_TRUE(status.at("tools").as_object().contains("python"));

  auto started = call("start", {{"task_id", "task-1"},
                                {"thread_id", "thread-1"},
                                {"agent_id", "agent"},
                                {"text", "整理 <报告>"}});
  EXPECT_EQ(started.at("accepted"), true);
  // The task id is new but the thread is the one task-1 uses, so the refusal must come from the
  // thread.
  EXPECT_EQ(callError("start", {{"task_id", "task-2"}, {"thread_id", "thread-1"}, {"text", "x"}}),
            "thread_already_running");

  auto done = events.await("done", "task-1");
  ASSERT_TRUE(done) << process->diagnosticTail();
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(done->threadId, "thread-1");

  bool sawChunk = false, sawOutput = false;
  for (const auto& m : events.all("task-1")) {
    EXPECT_EQ(m.threadId, "thread-1");
    if (m.event == "chunk") sawChunk = !m.data.empty();
    if (m.event == "process_output") sawOutput = !m.toolCallId.empty() && !m.stream.empty();
  }
  EXPECT_TRUE(sawChunk);
  EXPECT_TRUE(sawOutput);

  // The artifacts travel as JSON text inside the message, so they need a parse of their own.
  auto artifacts = parseJson(done->artifacts)->as_array();
  ASSERT_EQ(artifacts.size(), 2u);
  bool sawPng = false;
  for (const auto& a : artifacts) {
    fs::path path(std::string(a.at("path").as_string()));
    EXPECT_TRUE(path.is_absolute());
    // Both sides are made canonical because the temporary folder may itself be reached through a
    // link, which would make equal places compare unequal.
    EXPECT_EQ(fs::canonical(path).parent_path(), fs::canonical(workspace));
    // The digest is computed again from the file on disk, so a reported value that does not match
    // the written bytes is caught.
    EXPECT_EQ(std::string(a.at("sha256").as_string()), *sha256FileHex(path));
    if (path.extension() == ".png") {
      sawPng = true;
      // The eight signature bytes contain no zero, so comparing against a C string covers them
      // all.
      EXPECT_TRUE(readFile(path)->starts_with("\x89PNG\r\n\x1a\n"));
    }
  }
  EXPECT_TRUE(sawPng);

  status = call("status", {});
  EXPECT_TRUE(status.at("active_tasks").as_array().empty());
}

TEST_F(SubstituteRuntime, CancelAndErrorCodes) {
  call("initialize", {});
  EXPECT_EQ(callError("cancel", {{"thread_id", "never-seen"}}), "task_not_found");
  EXPECT_EQ(callError("steer", {{"thread_id", "never-seen"}, {"text", "x"}}), "task_not_found");

  // Waiting for approval holds the task, so the cancel surely finds it running.
  call("start", {{"task_id", "task-9"},
                 {"thread_id", "thread-9"},
                 {"text", "needs approval"},
                 {"hitl_policy", "always"}});
  // The request for approval marks the point where the task is held, so the status and the cancel
  // below do not race with its start.
  auto ask = events.await("hitl_request", "task-9");
  ASSERT_TRUE(ask);
  auto status = call("status", {});
  auto active = status.at("active_tasks").as_array();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].at("task_id"), "task-9");
  EXPECT_EQ(active[0].at("status"), "awaiting_approval");

  // A wrong pending id must be refused without releasing the task: the cancel further down still
  // has to find it waiting.
  EXPECT_EQ(callError("hitl_resume", {{"thread_id", "thread-9"}, {"pending_id", "wrong"}}),
            "task_selection_changed");
  EXPECT_EQ(callError("reconcile", {{"thread_id", "thread-9"},
                                    {"task_id", "task-9"},
                                    {"resolution", "completed"}}),
            "task_selection_changed");

  auto cancelled = call("cancel", {{"thread_id", "thread-9"}});
  EXPECT_EQ(cancelled.at("cancelled"), true);
  auto done = events.await("done", "task-9");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "cancelled");
  EXPECT_TRUE(call("status", {}).at("active_tasks").as_array().empty());
  // The approval never came, so the work behind it must not have left its file in the workspace.
  EXPECT_FALSE(fs::exists(workspace / "task-9-summary.txt"));
}

}  // namespace
}  // namespace kestrune::runtime
