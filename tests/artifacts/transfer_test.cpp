// Transfers against the substitute company server (devserver/).
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>

#include "artifacts/containment.h"
#include "base/url_text.h"
#include "artifacts/forward_files.h"
#include "artifacts/texts.h"
#include "artifacts/transfer.h"
#include "base/file_io.h"
#include "company/devserver.h"
#include "workspace.h"

namespace kestrune::artifacts {
namespace {

namespace fs = std::filesystem;
using test::Workspace;

// The application's side of a transfer: current until told otherwise, or
// until a given number of checks has passed.
class Session : public TransferSession {
 public:
  // Runs fn with the lock held, so end() cannot fall in the middle of it: either fn completes
  // first or it does not run. For the same reason fn must not call back into this session, as the
  // mutex is not recursive.
  bool whileCurrent(const std::function<void()>& fn) override {
    std::lock_guard lock(mu_);
    ++checks_;
    // After endAfter(2) on a new session the limit is 2: checks 1 and 2 pass, and the third finds
    // 3 > 2 and fails. current_ is not set back to true, so later checks fail as well.
    if (currentChecks_ >= 0 && checks_ > currentChecks_) current_ = false;
    if (!current_) return false;
    fn();
    return true;
  }
  void end() {
    std::lock_guard lock(mu_);
    current_ = false;
  }
  // Checks after the next n fail.
  void endAfter(int n) {
    // The limit counts from now, so checks made by earlier transfers in the same test do not use
    // it up.
    std::lock_guard lock(mu_);
    currentChecks_ = checks_ + n;
  }

 private:
  std::mutex mu_;
  bool current_ = true;
  int checks_ = 0;
  // A negative value means that there is no limit.
  int currentChecks_ = -1;
};

// Each test gets its own workspace, session and token, while the server and its event log are
// shared. Tests that count events for several transfers move since forward before each one.
class TransferTest : public ::testing::Test {
 protected:
  // One server for the suite: each test reads only the events after its own start.
  static void SetUpTestSuite() { shared = std::make_unique<test::DevServer>(); }
  static void TearDownTestSuite() { shared.reset(); }
  void SetUp() override {
    token = std::string(server.control("POST", "/_control/token").at("access_token").as_string());
    since = server.nextEvent();
  }

  // Adds the valid token only when the caller gave none, so a test can send a wrong one. Tests
  // that need broken JSON, another session or another workspace call transferRuntimeArtifact
  // directly.
  TransferReply run(const std::string& action, json::object params, TransferOptions options = {}) {
    if (!params.contains("token")) params["token"] = token;
    return transferRuntimeArtifact({server.root(), action, toJson(params), ws.root()}, session,
                                   options);
  }
  // Sends the true digest of the bytes just written, so an upload made this way does not fail on
  // its digest.
  TransferReply upload(const std::string& relative, const std::string& bytes) {
    std::string digest = ws.put(relative, bytes);
    return run("upload_artifact", {{"path", ws.at(relative)}, {"sha256", digest}});
  }

  // Raw control requests (stored assets and agent files).
  void store(const std::string& path, const std::string& bytes, const std::string& type) {
    net::HttpRequest request{"PUT", server.root() + path, {{"Content-Type", type}}, bytes};
    auto answer =
        client.send(Context::background().withTimeout(std::chrono::seconds(30)), request, 4096);
    // A failed ASSERT leaves this helper but not the calling test, which runs on with the failure
    // recorded.
    ASSERT_TRUE(answer && answer->status == 200);
  }
  // Prepares the server's answer to a coming request for the given path. It is used up by one
  // request, so loops call this again for each case.
  void next(json::object answer) { server.control("POST", "/_control/next", answer); }

  json::array uploadEvents(const std::string& step) {
    return server.events("kind=upload&step=" + step + "&since=" + std::to_string(since), 0, 0);
  }
  std::vector<fs::path> inbound(const std::string& thread = "th_1") {
    std::vector<fs::path> files;
    // With an error_code, a missing directory gives an empty list instead of an exception.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(ws.at(thread + "/inbound"), ec))
      files.push_back(e.path());
    return files;
  }
  std::string message(const TransferReply& reply) {
    return reply.error ? reply.error->message() : "(no error)";
  }

  static inline std::unique_ptr<test::DevServer> shared;
  // Binds when the fixture object is built, which GoogleTest does after SetUpTestSuite has created
  // the server.
  test::DevServer& server = *shared;
  net::HttpClient client;
  Workspace ws;
  Session session;
  std::string token;
  std::int64_t since = 0;
};

TEST_F(TransferTest, BadParametersAreRefusedBeforeAnythingIsReadOrSent) {
  std::string digest = ws.put("a.txt", "abc");
  // In the raw strings \n and \r are JSON escapes, so the token holds a real line break only once
  // it has been parsed. The remaining cases are an empty, missing, overlong or numeric token, a
  // path that is not a string, an array in place of the object, and text that is no JSON.
  std::string cases[] = {
      R"({"token":"abc\ndef"})",
      R"({"token":"abc\r"})",
      R"({"token":""})",
      R"({})",
      "{\"token\":\"" + std::string(kTokenLimit + 1, 't') + "\"}",
      R"({"token":7})",
      R"({"token":"t","path":["x"]})",
      R"(["token"])",
      "not json",
  };
  std::int64_t before = server.nextEvent();
  for (const auto& params : cases) {
    for (const char* action : {"upload_artifact", "import_attachment"}) {
      auto reply = transferRuntimeArtifact({server.root(), action, params, ws.root()}, session, {});
      EXPECT_EQ(message(reply), text::kTransferParamsInvalid) << params;
      EXPECT_TRUE(reply.result.is_null());
    }
  }
  // An unchanged event number shows that none of these calls reached the server.
  EXPECT_EQ(server.nextEvent(), before);
}

// Two causes share one message and are tested apart: first an ended session with a good workspace,
// then a current session with an empty workspace.
TEST_F(TransferTest, NeedsACurrentSessionAndAWorkspace) {
  session.end();
  EXPECT_EQ(message(run("upload_artifact", {})), text::kTransferNeedsWorkspace);
  Session fresh;
  auto reply = transferRuntimeArtifact(
      {server.root(), "import_attachment", toJson(json::object{{"token", token}}), ""}, fresh, {});
  EXPECT_EQ(message(reply), text::kTransferNeedsWorkspace);
}

// The bytes are all 'p', so the media type comes from the name, whatever the case of its
// extension. PNG, GIF, JPEG and WebP go as chat_image up to and including kUploadAsFileAbove; the
// 12 MiB PNG is past it and goes as chat_file. SVG is sent as a file at any size tried here, and a
// name without extension becomes application/octet-stream.
TEST_F(TransferTest, UploadChoosesPurposeAndMediaType) {
  struct Case {
    std::string name;
    size_t size;
    std::string purpose, mime;
  } cases[] = {
      {"big.png", 12 << 20, "chat_file", "image/png"},
      {"shot.png", 2 << 20, "chat_image", "image/png"},
      {"limit.gif", kUploadAsFileAbove, "chat_image", "image/gif"},
      {"photo.JPEG", 1000, "chat_image", "image/jpeg"},
      {"p.webp", 1000, "chat_image", "image/webp"},
      {"vector.svg", 2 << 20, "chat_file", "image/svg+xml"},
      {"notes", 10, "chat_file", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Moving the start for each case lets the counts below be exactly one.
    since = server.nextEvent();
    std::string bytes(c.size, 'p');
    auto reply = upload("out/" + c.name, bytes);
    ASSERT_FALSE(reply.error) << reply.error->message();
    auto created = uploadEvents("create");
    ASSERT_EQ(created.size(), 1u);
    const auto& meta = created[0].at("meta").as_object();
    EXPECT_EQ(meta.at("purpose"), json::value(c.purpose));
    EXPECT_EQ(meta.at("mime"), json::value(c.mime));
    EXPECT_EQ(meta.at("filename"), json::value(c.name));
    EXPECT_EQ(meta.at("size_bytes").as_int64(), static_cast<std::int64_t>(c.size));
    EXPECT_EQ(meta.at("sha256"), json::value(sha256Hex(bytes)));
    EXPECT_EQ(created[0].at("content_type"), json::value("application/json"));

    std::string uploadId(created[0].at("upload_id").as_string());
    EXPECT_EQ(reply.result.at("upload_id"), json::value(uploadId));
    EXPECT_TRUE(validTransferId(reply.result.at("asset_id").as_string()));
    auto content = uploadEvents("content");
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0].at("size").as_int64(), static_cast<std::int64_t>(c.size));
    // The content request carries this type for each case; the real media type travels in the JSON
    // of the creation request.
    EXPECT_EQ(content[0].at("content_type"), json::value("application/octet-stream"));
    EXPECT_EQ(uploadEvents("complete").size(), 1u);
    EXPECT_EQ(uploadEvents("delete").size(), 0u);  // completed uploads are kept
  }
}

// Both ids must be valid strings inside "data". Even where upload_id is good, as with up_1 and no
// asset_id, the answer is refused as a whole and no clean-up request follows.
TEST_F(TransferTest, InvalidCreationAnswersAreRefusedWithoutDelete) {
  std::string cases[] = {
      R"({"data":{"upload_id":"a/b","asset_id":"as_1"}})",
      R"({"data":{"upload_id":"up_1","asset_id":""}})",
      R"({"data":{"upload_id":"up_1"}})",
      R"({"data":{"upload_id":"up_1","asset_id":5}})",
      "{\"data\":{\"upload_id\":\"" + std::string(161, 'u') + "\",\"asset_id\":\"as_1\"}}",
      R"({"upload_id":"up_1","asset_id":"as_1"})",
      "[]",
      "not json",
  };
  for (const auto& body : cases) {
    since = server.nextEvent();
    // The prepared answer replaces the server's own handling, so the creation request is logged as
    // an override and not as an upload.
    next({{"path", "/api/im/media/uploads"}, {"status", 200}, {"body", body}});
    auto reply = upload("a.txt", "artifact");
    EXPECT_EQ(message(reply), text::kUploadInfoInvalid) << body;
    EXPECT_EQ(server.events("since=" + std::to_string(since) + "&kind=override", 0, 0).size(), 1u);
    EXPECT_EQ(server.events("since=" + std::to_string(since) + "&kind=upload", 0, 0).size(), 0u)
        << "nothing after the creation, no DELETE";
  }
  // Whatever follows the first JSON value is not read.
  since = server.nextEvent();
  next({{"path", "/api/im/media/uploads"},
        {"status", 201},
        {"body", R"({"data":{"upload_id":"up_x","asset_id":"as_x"}} trailing)"}});
  auto reply = upload("a.txt", "artifact");
  EXPECT_EQ(message(reply), "文件传输未获授权或暂不可用（HTTP 404）");  // PUT of an unknown upload
  // This creation answer was accepted, so the failed PUT does lead to a clean-up, and the reply
  // still reports the 404 of the PUT.
  EXPECT_EQ(uploadEvents("delete").size(), 1u);
}

TEST_F(TransferTest, AFailingPutDeletesTheUploadOnce) {
  since = server.nextEvent();
  // The pattern covers paths below uploads/, so the creation request is handled normally and the
  // PUT of the content takes the 500. The DELETE that follows finds the prepared answer used up
  // and is handled and logged as usual.
  next({{"path", "/api/im/media/uploads/*"}, {"status", 500}, {"body", "{}"}});
  auto reply = upload("a.txt", "artifact");
  EXPECT_EQ(message(reply), "文件传输未获授权或暂不可用（HTTP 500）");
  EXPECT_TRUE(reply.result.is_null());
  auto created = uploadEvents("create");
  auto deleted = uploadEvents("delete");
  ASSERT_EQ(created.size(), 1u);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].at("upload_id"), created[0].at("upload_id"));
  EXPECT_EQ(uploadEvents("complete").size(), 0u);
}

TEST_F(TransferTest, RedirectsAreRefusedNotFollowed) {
  for (const char* path : {"/api/im/media/uploads", "/api/im/media/as_r"}) {
    since = server.nextEvent();
    // The target is the creation address on the same server, so a redirected creation request that
    // was followed could show up as an upload event.
    next({{"path", path}, {"status", 302}, {"location", server.root() + "/api/im/media/uploads"}});
    auto reply = std::string(path).ends_with("uploads")
                     ? upload("a.txt", "artifact")
                     : run("import_attachment", {{"asset_id", "as_r"}, {"thread_id", "th_1"}});
    EXPECT_EQ(message(reply), "文件传输未获授权或暂不可用（HTTP 302）");
    EXPECT_EQ(uploadEvents("create").size(), 0u);
  }
}

// Had the answer been waited for, the message would name HTTP 503. The general failure text shows
// that the 300 ms deadline ended the request first.
TEST_F(TransferTest, ASlowServerRunsIntoTheDeadline) {
  // The answer comes after the deadline, and never creates an upload.
  next({{"path", "/api/im/media/uploads"}, {"delay", 5}, {"status", 503}});
  std::string digest = ws.put("a.txt", "artifact");
  auto reply = run("upload_artifact", {{"path", ws.at("a.txt")}, {"sha256", digest}},
                   {.deadline = std::chrono::milliseconds(300)});
  EXPECT_EQ(message(reply), text::kTransferFailed);
}

// The token is well formed, so it passes the parameter check and the refusal comes from the
// server.
TEST_F(TransferTest, AWrongTokenIsNotAuthorised) {
  std::string digest = ws.put("a.txt", "artifact");
  auto reply = run("upload_artifact",
                   {{"path", ws.at("a.txt")}, {"sha256", digest}, {"token", "not-a-token"}});
  EXPECT_EQ(message(reply), "文件传输未获授权或暂不可用（HTTP 401）");
}

TEST_F(TransferTest, ASessionChangeAfterCreationCancelsWithoutSendingMore) {
  since = server.nextEvent();
  session.endAfter(2);  // the start and the creation request pass; the PUT does not
  auto reply = upload("a.txt", "artifact");
  EXPECT_EQ(message(reply), text::kTransferSessionChanged);
  EXPECT_EQ(uploadEvents("create").size(), 1u);
  EXPECT_EQ(uploadEvents("content").size(), 0u);
  // Unlike after a failed PUT, the upload that was created is left as it is: once the session has
  // changed, no clean-up request goes out either.
  EXPECT_EQ(uploadEvents("delete").size(), 0u);
}

// Both the server and the page offer a name here. The server's report.pdf wins over page.txt.
TEST_F(TransferTest, AnAttachmentIsNamedByTheServer) {
  store("/_control/assets/as_1?filename=report.pdf", "%PDF-1.7 body", "application/pdf");
  auto reply = run("import_attachment",
                   {{"asset_id", "as_1"}, {"thread_id", "th_1"}, {"filename", "page.txt"}});
  ASSERT_FALSE(reply.error) << reply.error->message();
  std::string path(reply.result.at("path").as_string());
  EXPECT_TRUE(
      std::regex_match(path, std::regex(ws.at("th_1/inbound/") + "[0-9a-f]{32}-report\\.pdf")))
      << path;
  EXPECT_EQ(*readFile(path), "%PDF-1.7 body");
  EXPECT_EQ(reply.result.at("size").as_int64(), 13);
  EXPECT_EQ(reply.result.at("sha256"), json::value(sha256Hex("%PDF-1.7 body")));
}

// These assets are stored without a file name, so the name given by the page comes next, and it
// keeps its .png although the type is WebP. Without either, the name is "attachment" plus an
// extension taken from the media type, whose charset parameter is ignored. An unknown type adds no
// extension.
TEST_F(TransferTest, NamesFromThePageAndFromTheMediaType) {
  store("/_control/assets/as_w", "RIFF....WEBP", "image/webp");
  store("/_control/assets/as_t", "text", "text/plain; charset=utf-8");
  store("/_control/assets/as_u", "??", "application/x-unknown");
  struct Case {
    std::string asset, pageName, suffix;
  } cases[] = {
      {"as_w", "", "-attachment.webp"},
      {"as_w", "given.png", "-given.png"},
      {"as_t", "", "-attachment.txt"},
      {"as_u", "", "-attachment"},
  };
  for (const auto& c : cases) {
    auto reply = run("import_attachment",
                     {{"asset_id", c.asset}, {"thread_id", "th_1"}, {"filename", c.pageName}});
    ASSERT_FALSE(reply.error) << reply.error->message();
    EXPECT_TRUE(std::string(reply.result.at("path").as_string()).ends_with(c.suffix))
        << reply.result.at("path");
  }
}

// Both kinds of slash count as separators, so just the last part of a path survives. A name of
// dots and spaces leaves nothing and falls back to "attachment". In the encoded name %3F decodes
// to a question mark, which is replaced by an underscore.
TEST_F(TransferTest, ServerFileNamesAreCleanedAndStayInTheInbox) {
  struct Case {
    std::string disposition, suffix;
  } cases[] = {
      {R"(attachment; filename="..\..\evil.exe")", "-evil.exe"},
      {R"(attachment; filename="../../../etc/cron.d/x")", "-x"},
      {R"(attachment; filename=". . ..")", "-attachment"},
      {"attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A%3F.pdf", "-报告_.pdf"},
  };
  for (const auto& c : cases) {
    next({{"path", "/api/im/media/as_n"},
          {"status", 200},
          {"body", "data"},
          {"content_type", "application/octet-stream"},
          {"headers", {{"Content-Disposition", c.disposition}}}});
    auto reply = run("import_attachment", {{"asset_id", "as_n"}, {"thread_id", "th_1"}});
    ASSERT_FALSE(reply.error) << reply.error->message();
    std::string path(reply.result.at("path").as_string());
    EXPECT_TRUE(path.ends_with(c.suffix)) << path;
    // The suffix alone would also match a file saved in another directory, so the parent is
    // compared too.
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(ws.at("th_1/inbound")));
  }
  EXPECT_TRUE(fs::is_empty(ws.outside()));
}

TEST_F(TransferTest, AnAgentWorkspaceFileIsDownloaded) {
  // The path holds a space and a plus sign, which must be escaped in a query. The saved name below
  // keeps both characters, and only the last component of the path.
  store("/_control/agents/agent_7/file?path=" + queryEscape("reports/q 3+4.txt"), "quarter",
        "text/plain");
  auto reply = run(
      "import_attachment",
      {{"agent_id", "agent_7"}, {"workspace_path", "reports/q 3+4.txt"}, {"thread_id", "th_1"}});
  ASSERT_FALSE(reply.error) << reply.error->message();
  std::string path(reply.result.at("path").as_string());
  EXPECT_TRUE(path.ends_with("-q 3+4.txt")) << path;
  EXPECT_EQ(*readFile(path), "quarter");
}

// The first row has a usable asset id and a bad thread id and reports the thread. With neither an
// agent nor an asset the message is about the asset id. The last row meets the local rules, so its
// 404 is the server's answer.
TEST_F(TransferTest, ImportParameterRules) {
  struct Case {
    json::object params;
    std::string message;
  } cases[] = {
      {{{"asset_id", "as_1"}, {"thread_id", "../x"}}, text::kThreadIdInvalid},
      {{{"asset_id", "as_1"}}, text::kThreadIdInvalid},
      {{{"agent_id", "a/b"}, {"workspace_path", "x"}, {"thread_id", "t"}}, text::kAgentPathInvalid},
      {{{"agent_id", "a"}, {"workspace_path", ""}, {"thread_id", "t"}}, text::kAgentPathInvalid},
      {{{"agent_id", "a"}, {"workspace_path", "x\ny"}, {"thread_id", "t"}},
       text::kAgentPathInvalid},
      {{{"agent_id", "a"}, {"workspace_path", std::string(4097, 'p')}, {"thread_id", "t"}},
       text::kAgentPathInvalid},
      {{{"asset_id", "a/b"}, {"thread_id", "t"}}, text::kAssetIdInvalid},
      {{{"thread_id", "t"}}, text::kAssetIdInvalid},
      {{{"asset_id", "as_missing"}, {"thread_id", "t"}}, "文件传输未获授权或暂不可用（HTTP 404）"},
  };
  for (auto& c : cases) EXPECT_EQ(message(run("import_attachment", c.params)), c.message);

  // A workspace that is named but does not exist has its own message, unlike the empty one, which
  // counts as having no workspace.
  auto reply = transferRuntimeArtifact(
      {server.root(), "import_attachment",
       toJson(json::object{{"token", token}, {"asset_id", "as_1"}, {"thread_id", "t"}}),
       ws.root() + "/gone"},
      session, {});
  EXPECT_EQ(message(reply), text::kWorkspaceUnavailable);
}

// An announced length is refused as too large. With chunked encoding no length is announced, so
// the excess shows up while reading and counts as a failed download, as do an empty body and one
// that ends before its announced length.
TEST_F(TransferTest, DownloadSizeLimits) {
  struct Case {
    const char* name;
    json::object answer;
    std::string message;
  } cases[] = {
      {"announced 60 MiB", {{"status", 200}, {"body_size", 60 << 20}}, text::kAttachmentTooLarge},
      {"unannounced 60 MiB",
       {{"status", 200}, {"body_size", 60 << 20}, {"chunked", true}},
       text::kDownloadFailed},
      {"empty", {{"status", 200}, {"body", ""}}, text::kDownloadFailed},
      {"cut off",
       {{"status", 200}, {"body_size", 100000}, {"truncate", 1000}},
       text::kDownloadFailed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.answer["path"] = "/api/im/media/as_big";
    next(c.answer);
    auto reply = run("import_attachment", {{"asset_id", "as_big"}, {"thread_id", "th_1"}});
    EXPECT_EQ(message(reply), c.message);
    EXPECT_TRUE(reply.result.is_null());
    // The thread directory must not appear either, so nothing may be created before the download
    // has succeeded.
    EXPECT_FALSE(fs::exists(ws.at("th_1")));
  }
  // Exactly kForwardLimit bytes are accepted, even without an announced length.
  next({{"path", "/api/im/media/as_big"},
        {"status", 200},
        {"body_size", kForwardLimit},
        {"chunked", true}});
  auto reply = run("import_attachment", {{"asset_id", "as_big"}, {"thread_id", "th_1"}});
  ASSERT_FALSE(reply.error) << reply.error->message();
  EXPECT_EQ(reply.result.at("size").as_int64(), static_cast<std::int64_t>(kForwardLimit));
}

TEST_F(TransferTest, ASessionChangeDuringADownloadSavesNothing) {
  store("/_control/assets/as_s?filename=s.txt", "slow", "text/plain");
  since = server.nextEvent();
  next({{"path", "/api/im/media/as_s"}, {"delay", 2}});
  // The transfer runs on its own thread because this one has to end the session while the answer
  // is still held back.
  auto running = std::async(std::launch::async, [&] {
    return run("import_attachment", {{"asset_id", "as_s"}, {"thread_id", "th_1"}});
  });
  // The server has the request and holds its answer back: change the session now.
  auto held = server.events("kind=override&since=" + std::to_string(since), 1, 10);
  // If this fails and the test returns early, the destructor of the future from std::async still
  // waits for the transfer, so the fixture is not destroyed under it.
  ASSERT_EQ(held.size(), 1u);
  session.end();
  auto reply = running.get();
  // The session was current when the transfer started, so it is the check made before saving that
  // refuses.
  EXPECT_EQ(message(reply), text::kSaveSessionChanged);
  EXPECT_TRUE(reply.result.is_null());
  EXPECT_FALSE(fs::exists(ws.at("th_1")));
}

// A path with a digest and no asset id selects a copy from the workspace instead of a download.
TEST_F(TransferTest, ALocalArtifactIsCopiedIntoTheThread) {
  std::string digest = ws.put("out/chart.png", "png bytes");
  json::object params{{"path", ws.at("out/chart.png")}, {"sha256", digest}, {"thread_id", "th_1"}};
  auto reply = run("import_attachment", params);
  ASSERT_FALSE(reply.error) << reply.error->message();
  std::string path(reply.result.at("path").as_string());
  EXPECT_TRUE(path.ends_with("-chart.png")) << path;
  EXPECT_EQ(*readFile(path), "png bytes");

  session.endAfter(1);  // the start passes, the save does not
  EXPECT_EQ(message(run("import_attachment", params)), text::kCopySessionChanged);
  // The one file is the copy from the first import; the refused second import added none.
  EXPECT_EQ(inbound().size(), 1u);

  // session stays ended after the step above, so another one is needed to get as far as the digest
  // check.
  Session other;
  // Well formed but the digest of different content, so the file counts as changed since it was
  // offered.
  params["sha256"] = sha256Hex("other");
  params["token"] = token;
  auto changed = transferRuntimeArtifact(
      {server.root(), "import_attachment", toJson(params), ws.root()}, other, {});
  EXPECT_EQ(message(changed), text::kForwardChanged);
}

// The id th_link passes the identifier rule, and the link is found when the file is to be saved. A
// failure at that stage replies with a record of empty fields, while the failed downloads above
// reply with null.
TEST_F(TransferTest, AFailedSaveRepliesWithAnEmptyRecord) {
  store("/_control/assets/as_l?filename=l.txt", "link", "text/plain");
  fs::create_symlink(ws.outside(), ws.at("th_link"));
  auto reply = run("import_attachment", {{"asset_id", "as_l"}, {"thread_id", "th_link"}});
  EXPECT_EQ(message(reply), text::kThreadDirIsLink);
  EXPECT_EQ(toJson(reply.result), R"({"path":"","size":0,"sha256":""})");
  // Writing through the link would have left a file or directory here.
  EXPECT_TRUE(fs::is_empty(ws.outside()));
}

}  // namespace
}  // namespace kestrune::artifacts
