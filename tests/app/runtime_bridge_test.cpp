// The runtime bridge: the event grammar, the error texts, the reply object,
// and the page's actions carried out against the packed substitute runtime.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/runtime_bridge.h"
#include "app/runtime_bridge_artifacts.h"
#include "base/file_io.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "runtime/tool_check.h"
#include "runtime_fixture.h"

using namespace kestrune;
using namespace kestrune::app;
using test::eventually;
using test::RuntimeFixture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Follows a page's request from the event name through the parser and the bridge to the packed
// substitute runtime, and the answer back as a JSON reply. The grammar, the error texts and the
// reply format are tested first as plain functions. In the fixture tests, send() emits an event
// and gives back what reply() and result() need to find its answer. For a task that reply merely
// confirms the start; progress and outcome arrive later as events, ending with "done". Markers in
// a task's text, such as [slow], make the substitute behave in a certain way. The last tests cover
// files and a start that is interrupted.
const std::string kNonce = std::string(48, 'a');

// Nothing is escaped here, so a test decides itself whether the payload is raw or percent-encoded.
// The payload comes last because it may contain ":" itself.
std::string eventName(std::string_view nonce, std::string_view id, std::string_view action,
                      std::string_view payload) {
  return "desktop:runtime:" + std::string(nonce) + ":" + std::string(id) + ":" +
         std::string(action) + ":" + std::string(payload);
}

// Without a thread the task gets one of its own, "thread-" and its id, so tasks do not meet by
// accident. A test that wants two tasks on one thread names it.
json::object startParams(const std::string& task, const std::string& text,
                         const std::string& thread = "") {
  json::object o;
  o["task_id"] = task;
  o["thread_id"] = thread.empty() ? "thread-" + task : thread;
  o["agent_id"] = "agent-1";
  o["text"] = text;
  return o;
}

// Writes the number over the first digits and keeps 32 characters: 20 gives "2023456789abcdef...".
// Numbers used within one test need the same count of digits, because 1 and 11 both give
// "1123456789abcdef...".
std::string taskId(int n) {
  std::string hex = "0123456789abcdef0123456789abcdef";
  hex.replace(0, std::to_string(n).size(), std::to_string(n));
  return hex;
}

}  // namespace

TEST(ParseRuntimeEvent, AcceptsOnlyTheGrammar) {
  // The last three members are empty by default, as refused cases have nothing to compare.
  struct Case {
    std::string name;
    bool ok;
    std::string id = {}, action = {}, payload = {};
  };
  // Accepted and refused cases come in neighbouring pairs: 32 digits pass as an id and 33 do not.
  // The payload is judged after decoding, so "%5B%5D" fails as an array and "%20%7B%7D" for its
  // leading space, although the object after the space would be valid. One malformed escape such
  // as "%zz" spoils the whole payload.
  const std::vector<Case> cases = {
      {eventName(kNonce, "1", "status", "%7B%7D"), true, "1", "status", "{}"},
      {eventName(kNonce, "12345678901234567890123456789012", "start", "%7B%22a%22%3A1%7D"), true,
       "12345678901234567890123456789012", "start", R"({"a":1})"},
      // ":" raw or encoded stays in the payload; "+" reads as a space.
      {eventName(kNonce, "7", "steer", R"({"text":"a:b:c"})"), true, "7", "steer",
       R"({"text":"a:b:c"})"},
      {eventName(kNonce, "7", "steer", "%7B%22text%22%3A%22a%3Ab%22%7D"), true, "7", "steer",
       R"({"text":"a:b"})"},
      {eventName(kNonce, "8", "steer", "%7B%22text%22:%22a+b%22%7D"), true, "8", "steer",
       R"({"text":"a b"})"},
      {eventName(kNonce, "9", "refresh_status", "{}"), true, "9", "refresh_status", "{}"},
      // Refused: another nonce, ids with a letter, empty or 33 digits, an unknown action.
      {eventName(std::string(48, 'b'), "1", "status", "{}"), false},
      {eventName(kNonce, "1a", "status", "{}"), false},
      {eventName(kNonce, "", "status", "{}"), false},
      {eventName(kNonce, std::string(33, '1'), "status", "{}"), false},
      {eventName(kNonce, "1", "stop", "{}"), false},
      {eventName(kNonce, "1", "Status", "{}"), false},
      // Payloads that are not a JSON object text starting with "{".
      {eventName(kNonce, "1", "status", "%5B%5D"), false},
      {eventName(kNonce, "1", "status", "%20%7B%7D"), false},
      {eventName(kNonce, "1", "status", "%7B"), false},
      {eventName(kNonce, "1", "status", "%7B%7D%zz"), false},
      {eventName(kNonce, "1", "status", ""), false},
      // Too few parts, another prefix.
      {"desktop:runtime:" + kNonce + ":1:status", false},
      {"desktop:workspace:" + kNonce + ":1:status:{}", false},
  };
  for (const auto& c : cases) {
    auto parsed = parseRuntimeEvent(c.name, kNonce);
    // Fatal, since the lines below dereference the result; the message shows the event that went
    // wrong.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->id, c.id);
    EXPECT_EQ(parsed->action, c.action);
    EXPECT_EQ(parsed->payload, c.payload);
  }
  EXPECT_FALSE(parseRuntimeEvent(eventName(kNonce, "1", "status", "{}"), ""));
  // The actions of the grammar, spelled exactly; "stop" and "Status" above are refused. A new
  // action belongs in this list as well.
  for (std::string_view action :
       {"status", "refresh_status", "start", "cancel", "steer", "steer_remove", "hitl_resume",
        "reveal", "preview_image", "upload_artifact", "import_attachment", "reconcile"})
    EXPECT_TRUE(parseRuntimeEvent(eventName(kNonce, "1", action, "{}"), kNonce)) << action;
}

TEST(ParseRuntimeEvent, TwoMebibytesAtMost) {
  std::string head = eventName(kNonce, "1", "steer", R"({"text":")");
  // Builds an event of exactly the given length: the head, filler, and two characters that close
  // the string and the object.
  auto sized = [&](size_t total) {
    return head + std::string(total - head.size() - 2, 'x') + "\"}";
  };
  // The limit counts the whole event name, prefix and nonce included: 2,097,152 bytes pass and one
  // more is refused.
  EXPECT_TRUE(parseRuntimeEvent(sized(2 * 1024 * 1024), kNonce));
  EXPECT_FALSE(parseRuntimeEvent(sized(2 * 1024 * 1024 + 1), kNonce));
}

TEST(RuntimeErrorText, CodesMessagesAndTheGenericWrapper) {
  // Three outcomes are covered. A code in the table gets its own message, a text with Chinese
  // characters passes unchanged, and the rest is wrapped in a general message that quotes it. The
  // lookup is exact, so "agent_failed" and " task_not_found" with its leading space end up in the
  // wrapper.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AGENT_FAILED", "服务端专家实例启动失败，请联系管理员检查运行状态。"},
      {"agent_failed", "本地任务暂不可用，请检查公司连接和客户端工具包（agent_failed）。"},
      {"task_not_found",
       "服务器上的原会话已不存在，本地成果文件仍保留；请安装新版客户端以结束这条提示。"},
      {"MODEL_NOT_ASSIGNED", "管理员尚未分配此模型，请联系管理员在员工设置中配置可用模型。"},
      {"company_image_provider_unavailable", "公司生图服务暂时无法连接，请稍后再试。"},
      {"本地运行时已退出，请重新连接", "本地运行时已退出，请重新连接"},
      {"mixed 文本 text", "mixed 文本 text"},
      {"open /x/y: no such file or directory",
       "本地任务暂不可用，请检查公司连接和客户端工具包（open /x/y: no such file or directory）。"},
      // Kana and Hangul are not CJK unified ideographs.
      {"エラー", "本地任务暂不可用，请检查公司连接和客户端工具包（エラー）。"},
      {"", "本地任务暂不可用，请检查公司连接和客户端工具包（）。"},
      {" task_not_found", "本地任务暂不可用，请检查公司连接和客户端工具包（ task_not_found）。"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(runtimeErrorText(in), out) << in;
  // Every code of the table has a Chinese message of its own.
  for (std::string_view code : {"company_runtime_disabled",
                                "company_protocol_incompatible",
                                "device_session_expired",
                                "legacy_thread_read_only",
                                "project_on_another_device",
                                "task_selection_changed",
                                "recovery_not_owned",
                                "previous_device_still_active",
                                "thread_already_running",
                                "edit_history_changed",
                                "edit_message_not_found",
                                "runtime_data_must_be_outside_project",
                                "expert_not_owned",
                                "thread_not_owned",
                                "model_not_available",
                                "company_capability_not_assigned",
                                "company_video_generation_not_assigned",
                                "company_speech_to_text_not_assigned",
                                "company_text_to_speech_not_assigned",
                                "company_web_search_not_assigned",
                                "company_video_service_unavailable",
                                "company_video_download_failed",
                                "company_video_provider_timeout",
                                "company_video_provider_unavailable",
                                "company_web_search_service_unavailable",
                                "company_web_search_failed",
                                "company_text_to_speech_failed",
                                "company_image_service_unavailable",
                                "company_image_generation_not_assigned",
                                "AGENT_NOT_RUNNING",
                                "employee_resources_changed",
                                "company_image_download_failed",
                                "company_image_provider_timeout"}) {
    // Compares no wording, but catches a code that dropped out of the table: the wrapper would
    // quote the code and start with the general phrase.
    std::string text = runtimeErrorText(code);
    EXPECT_EQ(text.find(code), std::string::npos) << code;
    EXPECT_FALSE(text.starts_with("本地任务暂不可用")) << code;
  }
}

TEST(RuntimeReply, ErrorIdResultInThisOrder) {
  // The runtime's result is parsed and written anew, which is why its spaces are gone. On success
  // the error key is left out and not set to null.
  EXPECT_EQ(runtimeReplyObject("3", {R"({ "active_tasks" : [ ] })", std::nullopt}),
            R"({"id":"3","result":{"active_tasks":[]}})");
  EXPECT_EQ(
      runtimeReplyObject("4", {"", Error("AGENT_FAILED")}),
      R"({"error":"服务端专家实例启动失败，请联系管理员检查运行状态。","id":"4","result":null})");
  EXPECT_EQ(
      runtimeReplyObject("5", {R"({"name":"</script>"})", Error("x")}),
      R"({"error":"本地任务暂不可用，请检查公司连接和客户端工具包（x）。","id":"5","result":{"name":"\u003c/script\u003e"}})");
}

TEST(RuntimeBridge, EventsThatDoNotParseGetNoReplyAndStartNothing) {
  RuntimeFixture f;
  // The start-up's own background work (boot, the stored choices) settles
  // first, so that the count below is the events' alone.
  ASSERT_TRUE(eventually([&] { return f.app().tasks().running() == 0; }));
  // The events below break one rule each: the nonce, the digits and length of the id, the action,
  // the kind of payload, its first character and its encoding.
  f.h.emit(eventName(std::string(48, 'b'), "1", "status", "%7B%7D"), f.h.main());
  f.sendRaw("1a", "status", "{}");
  f.sendRaw(std::string(33, '1'), "status", "{}");
  f.h.emit(eventName(f.nonce, "2", "launch", "%7B%7D"), f.h.main());
  f.sendRaw("3", "status", "[]");
  f.sendRaw("4", "status", " {}");
  f.h.emit(eventName(f.nonce, "5", "status", "%7B%zz"), f.h.main());
  // From another window: not the web workspace.
  f.h.emit(eventName(f.nonce, "6", "status", "%7B%7D"), f.h.prefs());
  // Parsing happens while the event is handed over; only valid events start a task.
  EXPECT_EQ(f.app().tasks().running(), 0u);
  EXPECT_TRUE(f.replies().empty());
  // Not even the runtime was created, so an event that does not parse costs nothing beyond the
  // parsing.
  EXPECT_FALSE(AppTestAccess::runtime(f.app()));
}

TEST(RuntimeBridge, AStaleNonceOrServerIsRefused) {
  RuntimeFixture f;
  // Calls the bridge directly, past the event parser, because the nonce can also go stale between
  // parsing and carrying out an action.
  auto r = f.app().runtimeBridge().performRuntimeAction("stale", f.server.root(), "status", "{}");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), kAccountSwitched);
  // The nonce is right this time and the server is not. Both must match the current connection,
  // otherwise an action meant for one company could run under another.
  r = f.app().runtimeBridge().performRuntimeAction(f.nonce, "http://127.0.0.1:1", "refresh_status",
                                                   "{}");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), kAccountSwitched);
}

TEST(RuntimeBridge, ATaskStreamsInOrderAndEndsWithItsFiles) {
  RuntimeFixture f;
  std::string task = taskId(1);
  // The angle brackets and Chinese characters have to come through the event encoding and the
  // runtime unharmed; the streamed text below repeats them.
  auto accepted = f.result(f.send("start", startParams(task, "整理 <季度> 报告")));
  EXPECT_EQ(accepted.at("accepted"), json::value(true));
  // Waiting for "done" first makes the list below complete, since it is the task's last event.
  auto done = f.awaitTaskEvent("done", task);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("status"), json::value("completed"));

  std::string streamed;
  std::vector<std::string> order;
  for (auto& e : f.events()) {
    // Events without a task_id or of another task share the same stream and must not enter the
    // order.
    if (!e.contains("task_id") || e.at("task_id") != json::value(task)) continue;
    order.push_back(std::string(e.at("event").as_string()));
    if (e.at("event") == json::value("chunk")) streamed += e.at("data").at("text").as_string();
  }
  // Joining the chunks in order of arrival has to give the full sentence, so a lost, doubled or
  // swapped chunk shows.
  EXPECT_EQ(streamed, "已收到任务：整理 <季度> 报告。正在整理结果文件。");
  EXPECT_EQ(order.front(), "chunk");
  EXPECT_EQ(order.back(), "done");
  // Its place between the first chunk and "done" is left open; it merely has to occur.
  EXPECT_NE(std::find(order.begin(), order.end(), "process_output"), order.end());

  auto& artifacts = done->at("artifacts").as_array();
  ASSERT_EQ(artifacts.size(), 2u);
  std::set<std::string> paths;
  for (auto& a : artifacts) {
    std::string path(a.at("path").as_string());
    EXPECT_TRUE(fs::path(path).is_absolute()) << path;
    // Compared with the resolved workspace, because the temporary folder may itself be reached
    // through a link.
    EXPECT_EQ(fs::path(path).parent_path(), fs::canonical(f.workspace));
    auto bytes = readFile(path);
    ASSERT_TRUE(bytes);
    // The digest is computed again from the file on disk, so the event must describe the bytes
    // that were really left there.
    EXPECT_EQ(a.at("sha256"), json::value(sha256Hex(*bytes)));
    paths.insert(path);
  }
  // The app keeps the paths it was told about; the set must equal the event's files, with none
  // missing and none added.
  EXPECT_EQ(AppTestAccess::artifacts(f.app()), paths);

  // The task is over: status shows nothing active.
  auto status = f.result(f.send("refresh_status", json::object{}));
  EXPECT_TRUE(status.at("active_tasks").as_array().empty());
}

TEST(RuntimeBridge, CancelEndsASlowTaskAndSteeringReachesIt) {
  RuntimeFixture f;
  std::string task = taskId(2);
  std::string thread = "thread-" + task;
  f.result(f.send("start", startParams(task, "[slow] 慢任务")));
  // Waits until the task has produced output, so that the status, the steering and the cancelling
  // below meet a running task.
  ASSERT_TRUE(f.awaitTaskEvent("chunk", task));
  auto active = f.result(f.send("refresh_status", json::object{}));
  ASSERT_EQ(active.at("active_tasks").as_array().size(), 1u);
  EXPECT_EQ(active.at("active_tasks").at(0).at("status"), json::value("running"));

  json::object steer{{"thread_id", thread}, {"text", "加上图表"}};
  auto queued = f.result(f.send("steer", steer));
  EXPECT_EQ(queued.at("status"), json::value("queued"));
  // "queued" says that the text was accepted. The event of type "applied" arrives separately and
  // shows that the task took it up.
  ASSERT_TRUE(f.awaitEvent([&](auto& e) {
    return e.at("event") == json::value("steer") &&
           e.at("frame").at("type") == json::value("applied");
  }));

  // Steering and cancelling address the thread, not the task id.
  auto cancelled = f.result(f.send("cancel", json::object{{"thread_id", thread}}));
  EXPECT_EQ(cancelled.at("cancelled"), json::value(true));
  auto done = f.awaitTaskEvent("done", task);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("status"), json::value("cancelled"));
  // A cancelled task still ends with "done", but with an empty list of files, so the page needs no
  // special case.
  EXPECT_TRUE(done->at("artifacts").as_array().empty());
}

TEST(RuntimeBridge, ATaskWaitsForApprovalAndResumes) {
  RuntimeFixture f;
  std::string task = taskId(3);
  std::string thread = "thread-" + task;
  f.result(f.send("start", startParams(task, "[hitl] 需要确认")));
  auto asked = f.awaitTaskEvent("hitl_request", task);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->at("status"), json::value("awaiting_approval"));
  // The resume must carry this id, which ties the decision to the question that was asked.
  std::string pending(asked->at("data").at("pending_id").as_string());

  // A wrong id is refused and leaves the question open: the correct resume below still succeeds.
  json::object wrong{{"thread_id", thread}, {"pending_id", "nope"}, {"decisions", json::array{}}};
  auto refused = f.reply(f.send("hitl_resume", wrong));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("error"), json::value(runtimeErrorText("task_selection_changed")));

  json::object resume{{"thread_id", thread},
                      {"pending_id", pending},
                      {"decisions", json::array{json::object{{"decision", "approve"}}}}};
  EXPECT_EQ(f.result(f.send("hitl_resume", resume)).at("resumed"), json::value(true));
  auto done = f.awaitTaskEvent("done", task);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("status"), json::value("completed"));
  // The same two files as a task that ran without a question, so the pause cost nothing.
  EXPECT_EQ(done->at("artifacts").as_array().size(), 2u);
}

TEST(RuntimeBridge, FailuresReachThePageAsTheEmployeesText) {
  RuntimeFixture f;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"task_not_found", runtimeErrorText("task_not_found")},
      {"AGENT_FAILED", runtimeErrorText("AGENT_FAILED")},
      {"agent_failed", "本地任务暂不可用，请检查公司连接和客户端工具包（agent_failed）。"},
      {"模型调用失败，请稍后再试", "模型调用失败，请稍后再试"},
  };
  // Incremented before use, so the four cases run as tasks 11 to 14 and stay clear of 20 to 22
  // below.
  int n = 10;
  for (const auto& [raised, shown] : cases) {
    std::string task = taskId(++n);
    // The substitute fails the task with the text after "fail:". The start itself is accepted, so
    // the error arrives with "done" and not in the reply.
    f.result(f.send("start", startParams(task, "[fail:" + raised + "]")));
    auto done = f.awaitTaskEvent("done", task);
    ASSERT_TRUE(done) << raised;
    EXPECT_EQ(done->at("status"), json::value("failed"));
    EXPECT_EQ(done->at("error"), json::value(shown)) << raised;
  }
  // A refused request: its code as the employee's text, the reply's result null.
  std::string slow = taskId(20);
  // Keeps "busy-thread" occupied. The second start has another task id, so the thread is what they
  // collide on.
  f.result(f.send("start", startParams(slow, "[slow]", "busy-thread")));
  auto busy = f.reply(f.send("start", startParams(taskId(21), "again", "busy-thread")));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->at("error"), json::value(runtimeErrorText("thread_already_running")));
  EXPECT_TRUE(busy->at("result").is_null());
  // Well formed, but the task was not started in this test, so the refusal comes from the
  // runtime's lookup.
  auto unknown = f.reply(f.send(
      "reconcile",
      json::object{{"thread_id", "x"}, {"task_id", taskId(22)}, {"resolution", "completed"}}));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->at("error"), json::value(runtimeErrorText("task_not_found")));
}

TEST(RuntimeBridge, VerifyingToolsCatchesAnAlteredFileAndTheNextCallPreparesAgain) {
  RuntimeFixture f;
  // The folder of the prepared package, whose file is altered in place.
  auto root = f.app().config().runtimePackage();
  ASSERT_TRUE(root);
  {
    // The inner block closes the stream, which puts the bytes on disk before the check reads them.
    std::ofstream altered(*root / "launch.py", std::ios::app);
    altered << "# altered\n";
  }
  auto r = f.reply(f.send("status", json::object{{"verify_tools", true}}));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->contains("error"));
  EXPECT_TRUE(std::string(r->at("error").as_string()).starts_with(runtime::kDigestMismatchPrefix))
      << toJson(*r);
  // After the mismatch no runtime is kept, so an altered package cannot go on serving later calls.
  EXPECT_FALSE(AppTestAccess::runtime(f.app()));

  // The identical request succeeds although the test did not repair the file, so the package was
  // prepared again.
  auto checked = f.result(f.send("status", json::object{{"verify_tools", true}}));
  EXPECT_TRUE(checked.at("tools").as_object().contains("python"));
  EXPECT_TRUE(checked.at("active_tasks").is_array());
}

TEST(RuntimeBridge, FileActionsCheckTheirPayloadAndTheGrant) {
  RuntimeFixture f;
  // The path is a number and the digest is missing; a badly typed payload gets a fixed text and no
  // parser message.
  auto invalid = f.reply(f.send("preview_image", json::object{{"path", 5}}));
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->at("error"), json::value(kPreviewInvalid));

  // The folder is set, but with false as the last argument both actions ask for a grant. The
  // made-up path and digest do not matter, because the grant is the first obstacle reported.
  AppTestAccess::setWorkspace(f.app(), f.workspace.string(), false);
  for (std::string action : {"preview_image", "reveal"}) {
    auto r = f.reply(f.send(action, json::object{{"path", "/x.png"}, {"sha256", "00"}}));
    ASSERT_TRUE(r) << action;
    EXPECT_EQ(r->at("error"), json::value(kGrantRequired)) << action;
  }
}

// Reveal, preview and upload of an output file reach the artifact checks and
// the company server, and answer the page in its reply shape.
TEST(RuntimeBridge, FileActionsPreviewRevealAndUploadAnOutputFile) {
  // Declared before the fixture, along with the list, so that both outlive the callback that
  // refers to them. The lock is there because the callback may run on another thread than the
  // test.
  std::mutex mu;
  std::vector<std::string> revealed;
  test::RuntimeFixtureOptions options;
  // Takes the place of showing the file on the desktop and records the path it was given.
  options.revealFile = [&](const std::string& path) -> Result<void> {
    std::lock_guard l(mu);
    revealed.push_back(path);
    return {};
  };
  RuntimeFixture f(options);
  // A 1 x 1 PNG in the workspace, as a task would have left it.
  auto png = *hexDecode(
      "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63fc"
      "cfc0500f000485018084a98c210000000049454e44ae426082");
  auto image = f.workspace / "out.png";
  ASSERT_TRUE(writeFileAtomic(image, png));
  std::string digest = sha256Hex(png);
  // Path and digest together name one version of a file; the same reference serves preview, reveal
  // and upload.
  json::object ref{{"path", image.string()}, {"sha256", digest}};

  auto preview = f.result(f.send("preview_image", ref));
  EXPECT_TRUE(std::string(preview.at("data_url").as_string()).starts_with("data:image/png;base64,"));
  EXPECT_EQ(preview.at("width"), json::value(1));
  EXPECT_EQ(preview.at("height"), json::value(1));

  // Reveal has nothing to return, so success is a null result without an error.
  EXPECT_TRUE(f.result(f.send("reveal", ref)).is_null());
  {
    std::lock_guard l(mu);
    ASSERT_EQ(revealed.size(), 1u);
    // The path handed on is the resolved one, not the spelling the page sent.
    EXPECT_EQ(revealed[0], fs::canonical(image).string());
  }
  // Another digest: the file is not the recorded version and is not shown.
  json::object stale{{"path", image.string()}, {"sha256", std::string(64, '0')}};
  auto refused = f.reply(f.send("reveal", stale));
  ASSERT_TRUE(refused && refused->contains("error"));
  EXPECT_EQ(refused->at("error"), json::value("本机文件与会话中的成果版本不同，请在工作目录中核对"));

  std::string token(f.server.control("POST", "/_control/token").at("access_token").as_string());
  json::object upload = ref;
  upload["token"] = token;
  auto uploaded = f.result(f.send("upload_artifact", upload));
  EXPECT_FALSE(uploaded.at("upload_id").as_string().empty());
  EXPECT_FALSE(uploaded.at("asset_id").as_string().empty());
  // Asks the server itself, so the upload is confirmed on the receiving side and not just by the
  // reply.
  EXPECT_EQ(f.server.events("kind=upload", 0, 0).size() > 0, true);

  // A token with a line break is refused before anything is read or sent.
  upload["token"] = token + "\nX-Other: 1";
  auto bad = f.reply(f.send("upload_artifact", upload));
  ASSERT_TRUE(bad && bad->contains("error"));
  EXPECT_EQ(bad->at("error"), json::value("文件转发请求无效，请重新登录后重试"));
}

// Holds up the preparation of the runtime package once armed.
class PackageGate {
 public:
  // Clears the marks of the previous round; otherwise awaitEntered() would return at once and
  // pass() would not hold.
  void arm() {
    std::lock_guard l(mu_);
    armed_ = true;
    entered_ = released_ = false;
  }
  // Runs on the thread that prepares the package. Unarmed it returns immediately, and it disarms
  // itself on entry, so one arm() holds one caller.
  void pass() {
    std::unique_lock l(mu_);
    if (!armed_) return;
    armed_ = false;
    entered_ = true;
    cv_.notify_all();
    // The wait gives up the lock, which lets release() set the flag. The condition covers spurious
    // wake-ups and a release() that came before the wait.
    cv_.wait(l, [&] { return released_; });
  }
  // Returns when a caller stands in pass(). Without arm() and work that gets there it would wait
  // for good.
  void awaitEntered() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return entered_; });
  }
  // The flag is set under the lock, so a waiter cannot check it, miss the change and then sleep
  // through the notification.
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // One mutex guards the three flags, and one condition variable serves both directions, so the
  // notifications go to all waiters.
  bool armed_ = false, entered_ = false, released_ = false;
};

TEST(RuntimeBridge, AStartReplyOutlivesAStopButNotAChangeOfAccount) {
  // Declared before the fixture, so it is destroyed after it, and work still running in the app
  // finds the gate intact.
  PackageGate gate;
  RuntimeFixture f({.beforePackage = [&] { gate.pass(); }});
  // Armed after the fixture is built, so a preparation during its start-up is not held.
  gate.arm();
  std::string first = f.send("start", startParams(taskId(30), "first"));
  // Makes sure that the stop falls into the preparation and not before it.
  gate.awaitEntered();
  AppTestAccess::stop(f.app());  // the epoch moves while the runtime is being prepared
  gate.release();
  // The page is still the same one and waits for an answer, so the stop turns into an error reply
  // and not into silence.
  auto r = f.reply(first);
  ASSERT_TRUE(r) << "the start's reply was dropped";
  EXPECT_EQ(r->at("error"), json::value(kStartCancelled));

  // The page connection changes while a start is under way: no reply at all.
  gate.arm();
  // A status request is enough this time: the stop left no runtime, so it has to prepare the
  // package and reaches the gate.
  std::string stale = f.send("status", json::object{});
  gate.awaitEntered();
  // The request still carries the old nonce. Its answer belongs to the previous connection and
  // must not reach the page of the new one.
  AppTestAccess::setNonce(f.app(), std::string(48, 'c'));
  gate.release();
  // An absent reply proves something once the work has ended. After this wait the check below
  // needs no time of its own.
  EXPECT_TRUE(eventually([&] { return f.app().tasks().running() == 0; }));
  EXPECT_FALSE(f.reply(stale, 0ms));
  // The runtime prepared for the old connection is not kept for the new one either.
  EXPECT_FALSE(AppTestAccess::runtime(f.app()));
}
