/*
 * Runs real Python children through Process and checks the line-based JSON exchange, the exit
 * report and the clean-up of descendants. Replies come back from request calls, while events
 * arrive on a reader thread and are gathered by Events, which tests wait on by name. The fixture
 * remembers the children it started and ends them before the collector is destroyed. When a child
 * ends, a runtime_exit event tells why, and waitEnded returns once the exit sequence is over. Two
 * further tests check the environment builder and a failed start without a running child.
 */
#include "runtime/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/file_io.h"
#include "base/json.h"
#include "platform/process_tree.h"
#include "test_support/proc_stat.h"
#include "test_support/temp_dir.h"

namespace kestrune::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kPython = "/usr/bin/python3";
// Built from the source folder, so the tests do not depend on the directory they are run from.
const fs::path kChild = fs::path(KESTRUNE_SOURCE_DIR) / "tests/runtime/child.py";

// Collects events from the reader thread and lets the test await them.
class Events {
 public:
  // The handler keeps a pointer to this object, so the collector must outlive the exit sequence of
  // the process it is given to. Each message is copied under the lock before waiters are woken.
  EventHandler handler() {
    return [this](const Message& m) {
      std::lock_guard lock(mu_);
      events_.push_back(m);
      cv_.notify_all();
    };
  }
  // Waits (bounded, never in a passing run) for an event with this name.
  std::optional<Message> await(const std::string& name) {
    std::unique_lock lock(mu_);
    std::optional<Message> found;
    // The predicate runs before the first sleep, so an event that arrived before the call is found
    // too. Events are not removed: awaiting the same name twice gives the first match again. After
    // 30 seconds without a match the result is empty.
    cv_.wait_for(lock, 30s, [&] {
      for (auto& m : events_)
        if (m.event == name) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }
  // Returns a copy in order of arrival, taken under the lock because the reader may still be
  // adding events.
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& m : events_) out.push_back(m.event);
    return out;
  }

 private:
  // Guards events_, which the reader thread fills while the test thread reads it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> events_;
};

class ProcessTest : public ::testing::Test {
 protected:
  // A subreaper becomes the parent of orphaned descendants in place of init, so processes whose
  // own parent died stay below the test process. It is set before the first child starts.
  static void SetUpTestSuite() { platform::becomeChildSubreaper(); }

  // The base environment holds only HOME; the rest is added by environment(). Fatal assertions
  // need a function returning void, so a failed start is recorded with EXPECT and gives a null
  // pointer.
  std::shared_ptr<Process> start(const fs::path& script = kChild) {
    auto env = environment({"HOME=" + dir.path().string()}, (dir.path() / "state").string(),
                           dir.path() / "root", "/usr/bin:/bin", "");
    auto p = Process::start(kPython, script, dir.path(), env, events.handler());
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
    if (p) started.push_back(*p);
    return p ? *p : nullptr;
  }

  // The reader calls the handler until its exit sequence is over, so every
  // child is ended before the fixture's event collector goes away.
  void TearDown() override {
    // Many tests have closed their process already. Closing again does no harm, since a second
    // close does not kill again.
    for (auto& p : started) {
      p->close();
      EXPECT_TRUE(p->waitEnded(timeout()));
    }
  }

  // Each call starts a new deadline, so consecutive waits do not share one budget. The 20 seconds
  // only bound a hanging test.
  static Context timeout(std::chrono::milliseconds d = 20s) {
    return Context::background().withTimeout(d);
  }

  static boost::json::value parse(const std::string& text) {
    auto v = parseJson(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : boost::json::value();
  }

  test::TempDir dir;
  Events events;
  std::vector<std::shared_ptr<Process>> started;
};

// Ids are JSON strings counted per process: three requests to the first child leave the second
// one's counter at its start, so its first request is again "1".
TEST_F(ProcessTest, RequestIdsCountFromOnePerProcess) {
  auto a = start();
  auto b = start();
  for (const char* want : {"1", "2", "3"}) {
    auto r = a->request(timeout(), "echo", boost::json::object{});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(parse(*r).at("id"), want);
  }
  // A null pointer as parameters is sent as JSON null and is not left out of the request.
  auto r = b->request(timeout(), "echo", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(parse(*r).at("id"), "1");
  EXPECT_EQ(parse(*r).at("params"), nullptr);
  a->close();
  b->close();
}

TEST_F(ProcessTest, RequestLineIsCompactWithHtmlCharactersEscaped) {
  auto p = start();
  auto r = p->request(timeout(), "echo", boost::json::object{{"t", "<a & b>"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(parse(*r).at("line"),
            R"({"id":"1","method":"echo","params":{"t":"\u003ca \u0026 b\u003e"}})");
  // Raw parameters lose their whitespace and get the same escapes, but numbers keep their
  // spelling: 2.50 would become 2.5 if it went through a double.
  r = p->requestRaw(timeout(), "echo", "{ \"x\" : [1, 2.50, \"<\"] ,\n \"y\": {} }");
  ASSERT_TRUE(r);
  EXPECT_EQ(parse(*r).at("line"),
            R"({"id":"2","method":"echo","params":{"x":[1,2.50,"\u003c"],"y":{}}})");
  // Parameters that are not valid JSON make the call fail.
  EXPECT_FALSE(p->requestRaw(timeout(), "echo", "{not json"));
  p->close();
}

TEST_F(ProcessTest, RawResultIsKeptByteForByte) {
  auto p = start();
  auto r = p->requestRaw(
      timeout(), "raw",
      R"({"text":"{\"id\":\"1\",\"result\": {\"a\" : 1.50, \"b\":[ 1 ,2], \"c\":\"\\u00e9\"} }\n"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"a" : 1.50, "b":[ 1 ,2], "c":"\u00e9"})");
  p->close();
}

TEST_F(ProcessTest, ReplyErrorIsReturnedAsItsText) {
  auto p = start();
  auto r = p->request(timeout(), "fail", boost::json::object{{"text", "task_not_found"}});
  ASSERT_FALSE(r);
  // The error text arrives without a prefix, so callers can compare it directly.
  EXPECT_EQ(r.error().message(), "task_not_found");
  p->close();
}

TEST_F(ProcessTest, UnknownIdsNullsAndEmptyMessagesAreIgnored) {
  auto p = start();
  // A reply for nobody, null, an empty object, a message with both id and
  // event (a reply, never an event), then a plain event and the real reply.
  std::string text =
      "{\"id\":\"77\",\"result\":\"stray\"}\nnull\n{}\n  \n"
      "{\"id\":\"1\",\"event\":\"chunk\",\"result\":\"mine\"}\n"
      "{\"event\":\"after\",\"thread_id\":\"t\",\"unknown_key\":5}\n";
  // This request has id "1", so the reply for "77" matches nobody and the second-to-last line
  // answers it. The result is returned as raw JSON, hence the quotes around mine.
  auto r = p->request(timeout(), "raw", boost::json::object{{"text", text}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "\"mine\"");
  // The event follows the reply in the output, so the request can return before the reader has
  // handed the event over.
  auto after = events.await("after");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->threadId, "t");
  // The reply that also carries an event name must not show up here.
  EXPECT_EQ(events.names(), std::vector<std::string>{"after"});
  EXPECT_TRUE(p->alive());
  auto again = p->request(timeout(), "echo", nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(parse(*again).at("id"), "2");
  p->close();
}

TEST_F(ProcessTest, MalformedOutputEndsTheConnection) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"numeric id", "{\"id\":5,\"result\":1}\n"},
      {"string pid", "{\"event\":\"x\",\"pid\":\"12\"}\n"},
      {"top-level array", "[1,2]\n"},
      {"not json", "hello\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own collector; a shared one would return the runtime_exit of the first
    // case again. The waitEnded call at the end of the loop body keeps the reader from using it
    // after its scope ends.
    Events ev;
    auto env = environment({}, "", dir.path(), "/usr/bin:/bin", "");
    auto p = Process::start(kPython, kChild, dir.path(), env, ev.handler());
    ASSERT_TRUE(p);
    auto r = (*p)->request(timeout(), "raw", boost::json::object{{"text", c.text}});
    ASSERT_FALSE(r);
    // The waiting request is told only that the process ended; the decode error is named in the
    // runtime_exit event.
    EXPECT_EQ(r.error().message(), kRequestProcessEnded);
    auto exit = ev.await("runtime_exit");
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, "unknown");
    // Killed, normally; a child that saw its input close first may exit by itself.
    EXPECT_TRUE(
        exit->error.starts_with(std::string(kRuntimeExitPrefix) + "ipc_decode_error (exit="))
        << exit->error;
    EXPECT_TRUE((*p)->waitEnded(timeout()));
  }
}

TEST_F(ProcessTest, TruncatedLastLineIsADecodeError) {
  auto p = start();
  // The output stops in the middle of a line and the child exits with 0. The unfinished line must
  // count as a protocol failure, not as a clean exit.
  auto r = p->request(timeout(), "raw",
                      boost::json::object{{"text", "{\"id\":\"1\",\"res"}, {"exit", 0}});
  ASSERT_FALSE(r);
  auto exit = events.await("runtime_exit");
  ASSERT_TRUE(exit);
  // The child may have exited by itself or been killed; either way the text
  // names the protocol failure.
  EXPECT_TRUE(exit->error.starts_with(std::string(kRuntimeExitPrefix) + "ipc_decode_error (exit="))
      << exit->error;
}

TEST_F(ProcessTest, CleanExitNamesTheLastPythonErrorOrRuntimeExit) {
  // The last unindented error line of standard error names the exit, without its message:
  // ImportError is followed by OSError: disk, so the report says OSError. An indented line does
  // not count, and without a match the name falls back to runtime_exit.
  struct Case {
    const char* stderrText;
    int code;
    const char* want;
  } cases[] = {
      {"Traceback:\nImportError: x\n  during handling\nOSError: disk\n", 3, "OSError (exit=3)"},
      {"  OSError: indented does not count\n", 0, "runtime_exit (exit=0)"},
      {"", 7, "runtime_exit (exit=7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Events ev;
    auto env = environment({}, "", dir.path(), "/usr/bin:/bin", "");
    auto p = Process::start(kPython, kChild, dir.path(), env, ev.handler());
    ASSERT_TRUE(p);
    auto r = (*p)->request(timeout(), "exit",
                           boost::json::object{{"code", c.code}, {"stderr", c.stderrText}});
    // The child leaves without replying, so the request itself fails in each case.
    EXPECT_FALSE(r);
    auto exit = ev.await("runtime_exit");
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->error, std::string(kRuntimeExitPrefix) + c.want);
    EXPECT_TRUE((*p)->waitEnded(timeout()));
  }
}

TEST_F(ProcessTest, MissingModuleIsNamedWithItsExitCode) {
  auto script = dir.path() / "launch.py";
  // This script replaces the usual child and dies on its import. Python ends with code 1 after an
  // uncaught exception, and no request is needed for the exit to be reported.
  ASSERT_TRUE(writeFileAtomic(script, "import kestrune_module_that_is_not_there\n"));
  auto p = start(script);
  auto exit = events.await("runtime_exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->error, std::string(kRuntimeExitPrefix) + "ModuleNotFoundError (exit=1)");
  EXPECT_FALSE(p->alive());
}

TEST_F(ProcessTest, StandardErrorKeepsTheLast4096Bytes) {
  auto p = start();
  std::string text;
  // The repeating alphabet makes a shifted window visible: the kept part starts at offset 5904,
  // and 5904 % 26 is 2, so its first letter must be 'c'.
  for (int i = 0; i < 10000; ++i) text.push_back(static_cast<char>('a' + i % 26));
  ASSERT_TRUE(p->request(timeout(), "stderr", boost::json::object{{"text", text}}));
  // The reply does not prove that standard error has been read to its end, so the tail is compared
  // only after the exit sequence.
  p->close();
  ASSERT_TRUE(p->waitEnded(timeout()));
  EXPECT_EQ(p->diagnosticTail(), text.substr(10000 - 4096));
}

TEST_F(ProcessTest, CloseTwiceKillsOnceAndLaterRequestsFailAtOnce) {
  auto p = start();
  p->close();
  p->close();
  EXPECT_EQ(p->killCount(), 1);
  // No deadline: a request must not wait when the end is already known.
  auto r = p->request(Context::background(), "echo", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kRequestWriteFailed);
  ASSERT_TRUE(p->waitEnded(timeout()));
  r = p->request(Context::background(), "echo", nullptr);
  ASSERT_FALSE(r);
  // Once the exit sequence is over, either message is accepted; what counts is that the call
  // returns without a deadline.
  EXPECT_TRUE(r.error().message() == kRequestWriteFailed ||
              r.error().message() == kRequestProcessEnded);
  EXPECT_EQ(p->killCount(), 1);
}

// Unlike the test before, the child ends by itself and close is not called until TearDown. The
// later request has no deadline and would hang if the known end were not noticed.
TEST_F(ProcessTest, RequestAfterTheChildDiedFailsAtOnce) {
  auto p = start();
  EXPECT_FALSE(p->request(timeout(), "exit", boost::json::object{{"code", 0}}));
  ASSERT_TRUE(p->waitEnded(timeout()));
  auto r = p->request(Context::background(), "echo", nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message() == kRequestWriteFailed ||
              r.error().message() == kRequestProcessEnded);
}

TEST_F(ProcessTest, TimeoutAndCancelEndTheWaitAndLateRepliesAreDropped) {
  auto p = start();
  // The child holds this request without answering, so the 50 ms are sure to run out.
  auto r = p->request(timeout(50ms), "hold", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kRequestTimedOut);

  auto ctx = Context::background().withCancel();
  std::thread canceller([&] {
    // Cancel once the request is surely waiting: the child holds it for good.
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  r = p->request(ctx, "hold", nullptr);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(r);
  // A cancelled wait reports the same message as an expired deadline.
  EXPECT_EQ(r.error().message(), kRequestTimedOut);

  // The held requests are answered now; nobody waits for them any more.
  r = p->request(timeout(), "release", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "\"released\"");
  EXPECT_TRUE(p->alive());
  p->close();
}

TEST_F(ProcessTest, GrandchildIsGoneAfterClose) {
  auto p = start();
  auto r = p->request(timeout(), "spawn", nullptr);
  ASSERT_TRUE(r);
  int grandchild = static_cast<int>(parse(*r).as_int64());
  // Signal 0 sends nothing and only checks that the process exists, which shows the grandchild was
  // there before the close.
  ASSERT_EQ(::kill(grandchild, 0), 0);
  p->close();
  ASSERT_TRUE(p->waitEnded(timeout()));
  // A zombie still answers signal 0, so ESRCH means that the grandchild was not only killed but
  // also reaped.
  EXPECT_EQ(::kill(grandchild, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(::kill(p->pid(), 0), -1);
}

bool running(int pid) { return test::processRunning(pid); }

// Polls every 10 ms. The process is looked at before the clock, so one that has already ended
// gives true even with a limit of zero.
bool endsWithin(int pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (running(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(ProcessTest, CloseEndsDescendantsThatLeftTheGroupAndHoldTheOutput) {
  auto p = start();
  auto r = p->request(timeout(), "escape", nullptr);
  ASSERT_TRUE(r) << r.error().message();
  auto pids = parse(*r);
  std::vector<int> escaped;
  for (const auto& v : pids.as_array()) escaped.push_back(static_cast<int>(v.to_number<int>()));
  ASSERT_EQ(escaped.size(), 2u);
  for (int pid : escaped) {
    ASSERT_TRUE(running(pid));
    // The group is compared with the runtime's pid. A signal sent to that group would miss these
    // processes, so close has to find them in another way.
    ASSERT_NE(::getpgid(pid), p->pid()) << "it did not leave the group";
  }

  auto closed = std::chrono::steady_clock::now();
  p->close();
  ASSERT_TRUE(p->waitEnded(timeout(10s))) << "the exit sequence never completed";
  auto exit = events.await("runtime_exit");
  ASSERT_TRUE(exit);
  // Everything died with the tree, so the streams closed at once; the bound
  // leaves room for a loaded machine but not for two graces of 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 4s);
  EXPECT_FALSE(p->alive());
  // A killed process closes its descendants' ends of the streams before it
  // turns into a zombie, so the streams can close an instant before /proc
  // shows it dead.
  for (int pid : escaped) EXPECT_TRUE(endsWithin(pid, 5s)) << pid;
}

TEST_F(ProcessTest, ExitEndsWithinTheGraceWhileADescendantHoldsTheOutput) {
  auto p = start();
  auto r = p->request(timeout(), "escape", nullptr);
  ASSERT_TRUE(r) << r.error().message();
  auto pids = parse(*r);
  std::vector<int> escaped;
  for (const auto& v : pids.as_array()) escaped.push_back(static_cast<int>(v.to_number<int>()));
  // The child ends by itself; its descendants keep the output open.
  auto exited = std::chrono::steady_clock::now();
  EXPECT_FALSE(p->request(timeout(), "exit", boost::json::object{{"code", 0}}));
  bool ended = p->waitEnded(timeout(10s));
  auto took = std::chrono::steady_clock::now() - exited;
  // Killed before the assertions so that a failing test leaves no processes behind.
  for (int pid : escaped) ::kill(pid, SIGKILL);
  ASSERT_TRUE(ended) << "the exit sequence waited for the descendants";
  EXPECT_LT(took, 4s);  // one grace of 2 s, not one per stream
  auto exit = events.await("runtime_exit");
  ASSERT_TRUE(exit);
  // The held output must not change the report: the child's own code 0 is still named.
  EXPECT_NE(exit->error.find("(exit=0)"), std::string::npos) << exit->error;
}

// The runtime ends by itself after starting descendants that left its group
// (a session of their own, a daemon whose parent is gone): they end with it,
// and the runtime's own exit code is what the exit sequence reports.
TEST_F(ProcessTest, ExitByItselfEndsEverythingItStartedWhereverItWent) {
  auto p = start();
  auto r = p->request(timeout(), "escape", nullptr);
  ASSERT_TRUE(r) << r.error().message();
  auto pids = parse(*r);
  std::vector<int> escaped;
  for (const auto& v : pids.as_array()) escaped.push_back(static_cast<int>(v.to_number<int>()));
  ASSERT_EQ(escaped.size(), 2u);
  for (int pid : escaped) {
    ASSERT_TRUE(running(pid));
    // A process whose session id equals its own pid leads that session, so neither the group nor
    // the session of the runtime contains it.
    ASSERT_EQ(::getsid(pid), pid) << "it did not start a session of its own";
  }
  EXPECT_FALSE(p->request(timeout(), "exit", boost::json::object{{"code", 3}}));
  ASSERT_TRUE(p->waitEnded(timeout(10s)));
  auto exit = events.await("runtime_exit");
  ASSERT_TRUE(exit);
  EXPECT_NE(exit->error.find("(exit=3)"), std::string::npos) << exit->error;
  // The loop uses EXPECT and goes on after a failure, so each survivor is reported and killed
  // before the test ends.
  bool allEnded = true;
  for (int pid : escaped) {
    bool ended = endsWithin(pid, 5s);
    EXPECT_TRUE(ended) << pid << " outlived the runtime";
    allEnded = allEnded && ended;
    if (!ended) ::kill(pid, SIGKILL);
  }
  EXPECT_TRUE(allEnded);
  EXPECT_FALSE(running(p->pid()));
}

// The holder between the desktop and the runtime passes the way the runtime
// ended through unchanged: a signal stays a signal.
TEST_F(ProcessTest, EndedBySignalReportsNoExitCode) {
  auto p = start();
  // An answered request shows that the child is up and serving before it is made to end by a
  // signal.
  auto r = p->request(timeout(), "env", nullptr);
  ASSERT_TRUE(r);
  EXPECT_FALSE(p->request(timeout(), "raw", boost::json::object{{"text", ""}, {"signal", 9}}));
  ASSERT_TRUE(p->waitEnded(timeout(10s)));
  auto exit = events.await("runtime_exit");
  ASSERT_TRUE(exit);
  // The signal shows as -1 and not as 137, the 128 + 9 a shell would give.
  EXPECT_NE(exit->error.find("(exit=-1)"), std::string::npos) << exit->error;
}

TEST_F(ProcessTest, ChildGetsExactlyTheGivenEnvironmentAndDirectory) {
  auto p = start();
  auto r = p->request(timeout(), "env", nullptr);
  ASSERT_TRUE(r);
  auto v = parse(*r);
  // The child reports its directory with links resolved, so the temporary path is made canonical
  // before comparing.
  EXPECT_EQ(fs::path(std::string(v.at("cwd").as_string())), fs::canonical(dir.path()));
  auto& env = v.at("env").as_object();
  EXPECT_EQ(env.at("HOME"), dir.path().c_str());
  EXPECT_EQ(env.at("KESTRUNE_HOME"), (dir.path() / "state").c_str());
  // The fixture passes an empty cache folder, and in that case writing bytecode is turned off.
  EXPECT_EQ(env.at("PYTHONDONTWRITEBYTECODE"), "1");
  EXPECT_EQ(env.at("KESTRUNE_COMPANY_PACKAGES"), (dir.path() / "root/packages").c_str());
  // Python adds LC_CTYPE in UTF-8 mode on some systems; nothing else appears.
  for (auto& kv : env)
    EXPECT_TRUE(kv.key() == "LC_CTYPE" || kv.key() == "HOME" || kv.key().starts_with("PYTHON") ||
                kv.key().starts_with("KESTRUNE_") || kv.key() == "PATH")
        << kv.key();
  p->close();
}

// Names are compared without regard to case, so both Path and path go, as do the PYTHON and
// KESTRUNE settings listed. Four of the twelve entries remain in their order; "=C:=C:\work", whose
// name is empty up to the first sign, and NOEQUALS, which has none, pass through untouched.
TEST(RuntimeEnvironment, RemovesInheritedSettingsInAnyCaseAndAppendsItsOwn) {
  std::vector<std::string> base = {"HOME=/home/a",
                                   "Path=C:\\x",
                                   "=C:=C:\\work",
                                   "pythonhome=/py",
                                   "PythonPath=/pp",
                                   "NOEQUALS",
                                   "kestrune_home=/k",
                                   "PYTHONPYCACHEPREFIX=/c",
                                   "PYTHONDONTWRITEBYTECODE=",
                                   "LANG=C.UTF-8",
                                   "KESTRUNE_COMPANY_TOOL_BIN=/t",
                                   "path=/second"};
  auto env = environment(base, "/state", "/root", "/usr/bin", "");
  // Whole vectors are compared, so the order of the appended settings is checked as well.
  std::vector<std::string> want = {"HOME=/home/a",
                                   "=C:=C:\\work",
                                   "NOEQUALS",
                                   "LANG=C.UTF-8",
                                   "PYTHONDONTWRITEBYTECODE=1",
                                   "KESTRUNE_HOME=/state",
                                   "PYTHONNOUSERSITE=1",
                                   "PYTHONUTF8=1",
                                   "PYTHONIOENCODING=utf-8",
                                   "PYTHONPATH=",
                                   "PATH=/usr/bin",
                                   "KESTRUNE_COMPANY_PACKAGES=/root/packages",
                                   "KESTRUNE_COMPANY_TOOL_BIN=/root/tools"};
  EXPECT_EQ(env, want);

  // With a cache folder the bytecode prefix takes the place of the switch that turns bytecode off.
  // It comes first here because the base is empty.
  auto cached = environment({}, "/state", "/root", "/usr/bin", "/cache");
  EXPECT_EQ(cached.front(), "PYTHONPYCACHEPREFIX=/cache");
  EXPECT_EQ(std::count_if(cached.begin(), cached.end(),
                          [](auto& e) { return e.starts_with("PYTHONDONTWRITEBYTECODE"); }),
            0);
}

TEST(RuntimeProcessStart, MissingInterpreterFailsWithThePlatformError) {
  test::TempDir dir;
  // The failure is expected as the result of start itself and not as a later runtime_exit event,
  // so no handler is given.
  auto p = Process::start(dir.path() / "no-python", kChild, dir.path(), {}, nullptr);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("No such file or directory"), std::string::npos)
      << p.error().message();
}

}  // namespace
}  // namespace kestrune::runtime
