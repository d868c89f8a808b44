// The web workspace's "desktop:workspace:" requests: the event grammar, and
// the actions against devserver with their answers, records and grants.
#include <gtest/gtest.h>

#include <future>

#include "app/device_panel.h"
#include "app/workspace.h"
#include "app/workspace_records.h"
#include "base/file_io.h"
#include "company_session.h"

using namespace kestrune;
using namespace kestrune::app;
using test::CompanyFixture;
using test::eventually;
namespace fs = std::filesystem;

namespace {

const std::string kNonce(48, 'a');

// Reads one member of the answer's state as text. Strings come back without quotes and everything
// else as JSON, so owner 1 reads "1" and a null grant reads "null".
std::string state(const json::object& answer, const char* key) {
  const auto& s = answer.at("state").as_object();
  return s.at(key).is_string() ? std::string(s.at(key).as_string()) : toJson(s.at(key));
}

// A folder dialog that stays open until the test closes it with its answer.
class HeldDialog {
 public:
  // The hook that plays the folder dialog runs on another thread than the test, which goes on
  // sending events while wait() blocks. It holds its own copies of the answer and the shared
  // future but reaches open_ through this, so no dialog may start once this object is gone.
  HeldDialog(test::FakeApplication& app, std::string answer)
      : closed_(close_.get_future().share()) {
    app.folderHook = [this, answer, closed = closed_](const std::string&,
                                                      shell::Window*) -> Result<std::string> {
      // A promise can be set once, so a HeldDialog serves a single dialog; a second call would
      // throw std::future_error here.
      open_.set_value();
      // Returns after close(), and also when close_ is destroyed unset, which makes the shared
      // state ready. A test that stops early at an ASSERT therefore does not leave the hook
      // waiting.
      closed.wait();
      return answer;
    };
  }
  // Returns once the hook has been entered. get_future() may be called once per promise, so this
  // may be too.
  void waitOpen() { open_.get_future().wait(); }
  void close() { close_.set_value(); }

 private:
  // Declared before closed_ because the constructor initialises closed_ from close_, and members
  // are built in declaration order.
  std::promise<void> open_, close_;
  std::shared_future<void> closed_;
};

// The error of the request itself, or "" when there is none. The state has an error member of its
// own, which reports a folder problem after a pairing that succeeded; state() reads that one.
std::string errorOf(const json::object& answer) {
  return answer.contains("error") ? std::string(answer.at("error").as_string()) : "";
}

}  // namespace

// After the fixed prefix an event is split at its colons into nonce, id, action and code, and the
// code is decoded after the split. That is why %3A may put a colon into the code, while a raw one
// makes a fifth field and spoils the event.
TEST(WorkspaceEvent, Grammar) {
  const std::string p = "desktop:workspace:" + kNonce + ":";
  struct Case {
    std::string name;
    std::optional<WorkspaceEvent> want;
  };
  const std::string longCode = "kestrune-pair." + std::string(114, 'x');  // 128 bytes
  // Escapes follow form encoding: + becomes a space and %2B a plus, so a+b%2Bc is read as "a b+c".
  // The kestrune-pair. prefix is looked for in the decoded text, which lets kestrune%2Dpair.x
  // through. An id is 1 to 32 decimal digits and is kept as text, because 32 nines do not fit in
  // 64 bits.
  const Case cases[] = {
      {p + "1:status:", WorkspaceEvent{"1", "status", ""}},
      {p + "7:choose:", WorkspaceEvent{"7", "choose", ""}},
      {p + "8:clear:", WorkspaceEvent{"8", "clear", ""}},
      {p + "9:disconnect:", WorkspaceEvent{"9", "disconnect", ""}},
      {p + "2:pair:kestrune-pair.abc", WorkspaceEvent{"2", "pair", "kestrune-pair.abc"}},
      {p + "2:pair:kestrune-pair.a%3Ab", WorkspaceEvent{"2", "pair", "kestrune-pair.a:b"}},
      {p + "2:pair:kestrune-pair.a+b%2Bc", WorkspaceEvent{"2", "pair", "kestrune-pair.a b+c"}},
      {p + "2:pair:kestrune%2Dpair.x", WorkspaceEvent{"2", "pair", "kestrune-pair.x"}},
      {p + "2:pair:" + longCode, WorkspaceEvent{"2", "pair", longCode}},
      {p + std::string(32, '9') + ":status:", WorkspaceEvent{std::string(32, '9'), "status", ""}},
      // Invalid: each breaks one rule and gets no reply at all.
      {p + "2:pair:" + longCode + "x", std::nullopt},  // code of 129 bytes
      {p + "2:pair:other-pair.abc", std::nullopt},     // prefix
      {p + "2:pair:", std::nullopt},                   // no code
      {p + "2:pair:kestrune-pair.%zz", std::nullopt},  // malformed escape
      {p + "2:pair:kestrune-pair.a:b", std::nullopt},  // raw colon: five fields
      {p + "1:status:x", std::nullopt},                // code with status
      {p + "1:choose:x", std::nullopt},
      {p + "1:clear:%20", std::nullopt},
      {p + "1:disconnect:x", std::nullopt},
      {p + "1:reset:", std::nullopt},  // unknown action
      {p + "1:Status:", std::nullopt},
      {p + "1a:status:", std::nullopt},  // id with a letter
      {p + "-1:status:", std::nullopt},
      {p + ":status:", std::nullopt},                                              // empty id
      {p + std::string(33, '1') + ":status:", std::nullopt},                       // 33 digits
      {p + "1:status", std::nullopt},                                              // three fields
      {"desktop:workspace:" + std::string(48, 'b') + ":1:status:", std::nullopt},  // another nonce
      {"desktop:workspace:" + kNonce.substr(1) + ":1:status:", std::nullopt},
      {"desktop:runtime:" + kNonce + ":1:status:", std::nullopt},
      {p + "1:pair:kestrune-pair." + std::string(512, 'x'), std::nullopt},  // over 512 bytes
  };
  for (const auto& c : cases) {
    auto event = parseWorkspaceEvent(c.name, kNonce);
    ASSERT_EQ(event.has_value(), c.want.has_value()) << c.name;
    if (!c.want) continue;
    EXPECT_EQ(event->id, c.want->id) << c.name;
    EXPECT_EQ(event->action, c.want->action) << c.name;
    EXPECT_EQ(event->code, c.want->code) << c.name;
  }
  // Without a nonce nothing is valid.
  EXPECT_FALSE(parseWorkspaceEvent("desktop:workspace::1:status:", ""));
}

// The two kinds of absence are encoded differently: a null grant stays as "grant":null, while an
// empty error drops its member altogether.
TEST(WorkspaceState, EncodesMembersInOrderAndLeavesOutAnEmptyError) {
  WorkspaceState s{"online",
                   "d1",
                   7,
                   "/w",
                   std::make_shared<files::Grant>(files::Grant{"g", "w", 1, true, true}),
                   ""};
  EXPECT_EQ(toJson(workspaceStateToJson(s)),
            R"({"state":"online","device_id":"d1","owner_user_id":7,"path":"/w",)"
            R"("grant":{"id":"g","name":"w","version":1,"writable":true,"allow_company":true}})");
  s.Grant.reset();
  s.Error = "save_failed";
  EXPECT_EQ(
      toJson(workspaceStateToJson(s)),
      R"({"state":"online","device_id":"d1","owner_user_id":7,"path":"/w","grant":null,"error":"save_failed"})");
}

TEST(WorkspaceActions, StatusAnswersWithTheStateAndOnlyOnTheWorkspaceOrigin) {
  CompanyFixture s;
  s.signIn();
  auto answer = s.ask("1", "status");
  EXPECT_EQ(
      toJson(answer),
      R"({"id":"1","state":{"state":"unpaired","device_id":"","owner_user_id":0,"path":"","grant":null}})");
  // Invalid requests get no reply at all.
  s.send("2", "status", "x");
  s.h.emit("desktop:workspace:" + std::string(48, 'b') + ":3:status:", s.h.main());
  s.send("4", "pair", "not-a-code");
  // A dropped event gives nothing to wait for. The reply to this later, valid request shows that
  // the earlier ones have been dealt with, so the empty reply lists below mean refused and not
  // merely late.
  s.ask("5", "status");  // answered after the ones above were dropped
  EXPECT_TRUE(s.replies("2").empty());
  EXPECT_TRUE(s.replies("3").empty());
  EXPECT_TRUE(s.replies("4").empty());
  // From another window the event is not the web workspace's.
  s.h.emit("desktop:workspace:" + s.nonce + ":6:status:", s.h.panel());
  s.ask("7", "status");
  EXPECT_TRUE(s.replies("6").empty());
}

// Follows a first pairing from end to end: the code is accepted, the device comes online, the
// missing record leads to a default folder, and that folder is recorded and granted. User 1 is
// both the owner in the answer and part of the record's key.
TEST(WorkspaceActions, FirstPairCreatesTheDefaultFolderRecordsAndGrantsIt) {
  CompanyFixture s;
  s.signIn();
  auto answer = s.ask("1", "pair", s.server.pairingCode());
  EXPECT_EQ(errorOf(answer), "");
  EXPECT_EQ(state(answer, "state"), "online");
  EXPECT_FALSE(answer.at("state").as_object().contains("error")) << toJson(answer);
  std::string deviceID = state(answer, "device_id");
  ASSERT_EQ(deviceID.size(), 32u);
  EXPECT_EQ(state(answer, "owner_user_id"), "1");

  // The folder: under the home directory, named by the record, recorded as authorised.
  std::string path = state(answer, "path");
  fs::path record = workspaceSettingsPath(s.h.app->config().dataDir, s.server.root(), 1);
  // The record's stem is a digest of server root and user id. Its first twelve characters name the
  // folder, which keeps users and servers apart.
  EXPECT_EQ(path,
            (s.home.path() / "kestrune Workspace" / record.stem().string().substr(0, 12)).string());
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(readWorkspace(s.h.app->config().dataDir, s.server.root(), 1), path);
  EXPECT_TRUE(workspaceRuntimeAuthorized(s.h.app->config().dataDir, s.server.root(), 1));

  // Granted writable with consent, and devserver was told.
  const auto& grant = answer.at("state").as_object().at("grant").as_object();
  EXPECT_EQ(grant.at("writable"), json::value(true));
  EXPECT_EQ(grant.at("allow_company"), json::value(true));
  EXPECT_EQ(s.serverGrantIDs(deviceID),
            std::vector<std::string>{std::string(grant.at("id").as_string())});

  // The device carries the host name and the platform the server knows.
  auto d = s.device(deviceID);
  EXPECT_EQ(d.at("name").as_string(), "kestrune-test-host");
  EXPECT_EQ(d.at("platform").as_string(), "windows");

  // An agent can write there through the grant: the folder is really the workspace.
  json::object call;
  // The path is relative and is resolved inside the granted folder, as the file read back below
  // shows. With wait set, the answer carries the finished result.
  call["tool"] = "local_write_file";
  call["grant_id"] = grant.at("id");
  call["arguments"] = json::object{{"path", "hello.txt"}, {"content", "hi"}};
  call["wait"] = true;
  auto result = s.server.control("POST", "/_control/devices/" + deviceID + "/call", call);
  EXPECT_EQ(result.at("result").at("status").as_string(), "completed") << toJson(result);
  EXPECT_EQ(*readFile(fs::path(path) / "hello.txt"), "hi");
}

// The second pairing finds the record that the first one wrote, so it grants the recorded path and
// makes no new default. The device itself is replaced, not reused.
TEST(WorkspaceActions, PairingAgainKeepsTheRecordedFolderAndRevokesTheOldDevice) {
  CompanyFixture s;
  s.signIn();
  auto first = s.ask("1", "pair", s.server.pairingCode());
  std::string firstDevice = state(first, "device_id");
  std::string path = state(first, "path");
  auto second = s.ask("2", "pair", s.server.pairingCode());
  EXPECT_EQ(errorOf(second), "");
  EXPECT_EQ(state(second, "path"), path);
  EXPECT_NE(state(second, "device_id"), firstDevice);
  EXPECT_TRUE(eventually([&] { return s.device(firstDevice).at("revoked") == json::value(true); }));
  // Only one folder was ever made.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.home.path() / "kestrune Workspace"), {}), 1);
}

TEST(WorkspaceActions, RefusedOrExpiredCodesAnswerConnectionFailed) {
  CompanyFixture s;
  s.signIn();
  // This code has the right prefix and passes the grammar, so it is answered with an error. A code
  // without the prefix, such as not-a-code, would get no reply.
  auto refused = s.ask("1", "pair", "kestrune-pair.never-issued");
  EXPECT_EQ(errorOf(refused), "connection_failed");
  EXPECT_EQ(state(refused, "state"), "unpaired");
  EXPECT_EQ(state(refused, "path"), "");

  auto expired =
      s.server.control("POST", "/_control/pairing-code", json::object{{"expires_in", -1}});
  auto answer = s.ask("2", "pair", std::string(expired.at("code").as_string()));
  EXPECT_EQ(errorOf(answer), "connection_failed");
  EXPECT_EQ(state(answer, "state"), "unpaired");

  // A code is single-use: the second pairing with it is refused.
  std::string code = s.server.pairingCode();
  EXPECT_EQ(errorOf(s.ask("3", "pair", code)), "");
  EXPECT_EQ(errorOf(s.ask("4", "pair", code)), "connection_failed");
  // Nothing was created for the refused pairings beyond the one folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.home.path() / "kestrune Workspace"), {}), 1);
}

// Pairing and granting are separate steps: the device comes online although the record forbids the
// grant, so the request has no error and the reason stands in the state.
TEST(WorkspaceActions, AnUnauthorisedRecordPairsWithoutAGrant) {
  CompanyFixture s;
  s.signIn();
  fs::path record = workspaceSettingsPath(s.h.app->config().dataDir, s.server.root(), 1);
  ASSERT_TRUE(makeDirs(record.parent_path()));
  // Written by hand because saveWorkspace stores true with a path and false with an empty one, so
  // it cannot produce this combination.
  ASSERT_TRUE(writeFileAtomic(record, R"({"path":"/srv/shared","runtime_authorized":false})"));
  auto answer = s.ask("1", "pair", s.server.pairingCode());
  EXPECT_EQ(errorOf(answer), "");
  EXPECT_EQ(state(answer, "state"), "online");
  EXPECT_EQ(state(answer, "path"), "/srv/shared");
  EXPECT_EQ(state(answer, "grant"), "null");
  EXPECT_EQ(state(answer, "error"), "runtime_authorization_required");
  EXPECT_TRUE(s.serverGrantIDs(state(answer, "device_id")).empty());
}

TEST(WorkspaceActions, AFolderThatCannotBeGrantedIsReportedInTheState) {
  CompanyFixture s;
  s.signIn();
  fs::path record = workspaceSettingsPath(s.h.app->config().dataDir, s.server.root(), 1);
  ASSERT_TRUE(saveWorkspace(s.h.app->config().dataDir, s.server.root(), 1,
                            (s.home.path() / "gone").string()));
  auto answer = s.ask("1", "pair", s.server.pairingCode());
  EXPECT_EQ(errorOf(answer), "");
  EXPECT_EQ(state(answer, "error"), "directory_unavailable");
  EXPECT_EQ(state(answer, "grant"), "null");
  EXPECT_FALSE(fs::exists(s.home.path() / "gone"))
      << "a recorded folder is never created behind the employee";
}

TEST(WorkspaceActions, ChooseGrantsTheNewFolderRecordsItAndRevokesThePrevious) {
  CompanyFixture s;
  s.signIn();
  auto paired = s.ask("1", "pair", s.server.pairingCode());
  std::string deviceID = state(paired, "device_id");
  std::string firstGrant = std::string(paired.at("state").at("grant").at("id").as_string());

  test::TempDir chosen;
  s.h.fake->folder = chosen.path().string();
  auto answer = s.ask("2", "choose");
  EXPECT_EQ(errorOf(answer), "");
  EXPECT_EQ(state(answer, "path"), chosen.path().string());
  std::string grant = std::string(answer.at("state").at("grant").at("id").as_string());
  EXPECT_NE(grant, firstGrant);
  EXPECT_EQ(s.serverGrantIDs(deviceID), std::vector<std::string>{grant});
  EXPECT_EQ(readWorkspace(s.h.app->config().dataDir, s.server.root(), 1), chosen.path().string());
  // The dialog: attached to the main window, titled in the page's language.
  EXPECT_EQ(s.h.fake->folderParent, s.h.main());
  EXPECT_EQ(s.h.fake->folderTitle, kChooseWorkspaceTitleZh);

  // The same folder again: a new grant, the previous one revoked.
  auto again = s.ask("3", "choose");
  // Grants are not matched by path: choosing the folder already in use still yields a new id, and
  // the old one goes.
  std::string third = std::string(again.at("state").at("grant").at("id").as_string());
  EXPECT_NE(third, grant);
  EXPECT_EQ(s.serverGrantIDs(deviceID), std::vector<std::string>{third});
  EXPECT_EQ(s.client()->Grants().size(), 1u);
}

// Covers three ways to end without a new folder. Cancelling is no error, while a failing dialog
// and a folder that cannot be granted both answer directory_unavailable.
TEST(WorkspaceActions, ChooseCancelledOrFailedLeavesEverythingAsItWas) {
  CompanyFixture s;
  s.signIn();
  auto paired = s.ask("1", "pair", s.server.pairingCode());
  s.h.app->SaveLoginLocale("en");

  s.h.fake->folder = "";  // cancelled
  auto cancelled = s.ask("2", "choose");
  EXPECT_EQ(errorOf(cancelled), "");
  EXPECT_EQ(cancelled.at("state"), paired.at("state"));
  EXPECT_EQ(s.h.fake->folderTitle, kChooseWorkspaceTitleEn);

  s.h.fake->folderHook = [](const std::string&, shell::Window*) -> Result<std::string> {
    return fail("folder dialog: unavailable");
  };
  auto failed = s.ask("3", "choose");
  EXPECT_EQ(errorOf(failed), "directory_unavailable");
  EXPECT_EQ(failed.at("state"), paired.at("state"));

  // A folder that cannot be granted.
  s.h.fake->folderHook = nullptr;
  s.h.fake->folder = (s.home.path() / "missing").string();
  auto refused = s.ask("4", "choose");
  EXPECT_EQ(errorOf(refused), "directory_unavailable");
  EXPECT_EQ(refused.at("state"), paired.at("state"));
  EXPECT_EQ(readWorkspace(s.h.app->config().dataDir, s.server.root(), 1), state(paired, "path"));
}

TEST(WorkspaceActions, ChooseFailsToSaveWithoutKeepingTheNewGrant) {
  CompanyFixture s;
  s.signIn();
  auto paired = s.ask("1", "pair", s.server.pairingCode());
  std::string deviceID = state(paired, "device_id");
  // The record's folder turns into a file: the record cannot be written.
  fs::path records = s.h.app->config().dataDir / "workspaces";
  fs::remove_all(records);
  ASSERT_TRUE(writeFileAtomic(records, "not a folder"));
  test::TempDir chosen;
  s.h.fake->folder = chosen.path().string();
  auto answer = s.ask("2", "choose");
  EXPECT_EQ(errorOf(answer), "save_failed");
  EXPECT_EQ(answer.at("state"), paired.at("state"));
  // The list holds the old grant alone. The old one may therefore be revoked only after the record
  // is saved, and the new one must not outlive a failed save.
  EXPECT_EQ(
      s.serverGrantIDs(deviceID),
      std::vector<std::string>{std::string(paired.at("state").at("grant").at("id").as_string())});
}

// Clearing keeps the record file, with an empty path. That file separates "the employee wants no
// folder" from "no folder was ever recorded", where pairing makes a default.
TEST(WorkspaceActions, ClearRecordsNoFolderRevokesTheGrantAndALaterPairKeepsItCleared) {
  CompanyFixture s;
  s.signIn();
  auto paired = s.ask("1", "pair", s.server.pairingCode());
  std::string folder = state(paired, "path");
  auto cleared = s.ask("2", "clear");
  EXPECT_EQ(errorOf(cleared), "");
  EXPECT_EQ(state(cleared, "path"), "");
  EXPECT_EQ(state(cleared, "grant"), "null");
  EXPECT_TRUE(s.serverGrantIDs(state(paired, "device_id")).empty());
  auto record = readFile(workspaceSettingsPath(s.h.app->config().dataDir, s.server.root(), 1));
  EXPECT_EQ(*record, R"({"path":"","runtime_authorized":false})");
  EXPECT_EQ(s.h.fake->folderDialogs, 0);

  fs::remove_all(folder);
  auto again = s.ask("3", "pair", s.server.pairingCode());
  EXPECT_EQ(errorOf(again), "");
  EXPECT_EQ(state(again, "state"), "online");
  EXPECT_EQ(state(again, "path"), "");
  // The record also says runtime_authorized false here, yet with an empty path there is nothing to
  // authorise, so runtime_authorization_required does not appear as it does for /srv/shared.
  EXPECT_FALSE(again.at("state").as_object().contains("error"));
  EXPECT_FALSE(fs::exists(folder));
}

// Signed in but not paired. The check comes before the dialog, so the employee is not asked for a
// folder that could not be granted.
TEST(WorkspaceActions, ChooseAndClearNeedAnOnlineDevice) {
  CompanyFixture s;
  s.signIn();
  EXPECT_EQ(errorOf(s.ask("1", "choose")), "device_offline");
  EXPECT_EQ(errorOf(s.ask("2", "clear")), "device_offline");
  EXPECT_EQ(s.h.fake->folderDialogs, 0);
}

// Disconnecting empties the state shown to the page but leaves the record on disk, from which a
// later pairing can take the folder again.
TEST(WorkspaceActions, DisconnectRevokesTheDeviceAndForgetsTheFolderButNotTheRecord) {
  CompanyFixture s;
  s.signIn();
  auto paired = s.ask("1", "pair", s.server.pairingCode());
  std::string deviceID = state(paired, "device_id");
  auto answer = s.ask("2", "disconnect");
  EXPECT_EQ(errorOf(answer), "");
  EXPECT_EQ(toJson(answer.at("state")),
            R"({"state":"unpaired","device_id":"","owner_user_id":0,"path":"","grant":null})");
  EXPECT_TRUE(eventually([&] { return s.device(deviceID).at("revoked") == json::value(true); }));
  EXPECT_EQ(readWorkspace(s.h.app->config().dataDir, s.server.root(), 1), state(paired, "path"));
  // Disconnecting again is no error.
  EXPECT_EQ(errorOf(s.ask("3", "disconnect")), "");
}

// One action at a time holds the busy flag. HeldDialog keeps choose inside the dialog, so the
// refusals below do not depend on timing.
TEST(WorkspaceActions, ASecondActionWhileOneRunsAnswersBusyAtOnce) {
  CompanyFixture s;
  s.signIn();
  auto paired = s.ask("1", "pair", s.server.pairingCode());
  test::TempDir chosen;
  HeldDialog dialog(*s.h.fake, chosen.path().string());
  s.send("2", "choose");
  dialog.waitOpen();

  auto busy = s.ask("3", "choose");
  EXPECT_EQ(errorOf(busy), "busy");
  EXPECT_EQ(busy.at("state"), paired.at("state"));
  // No such code was issued, yet the answer is busy and not connection_failed: the flag is tested
  // before the code is used.
  EXPECT_EQ(errorOf(s.ask("4", "pair", "kestrune-pair.x")), "busy");
  EXPECT_EQ(errorOf(s.ask("5", "disconnect")), "busy");
  EXPECT_EQ(state(s.ask("6", "status"), "state"), "online") << "status is always answered";
  EXPECT_TRUE(s.replies("2").empty());
  EXPECT_EQ(s.h.fake->folderDialogs, 1);

  dialog.close();
  // The next action follows this reply at once and must not be refused, so the flag has to be free
  // by the time the reply is out.
  auto first = s.reply("2");
  EXPECT_EQ(errorOf(first), "");
  EXPECT_EQ(state(first, "path"), chosen.path().string());
  // The flag is free again.
  EXPECT_EQ(errorOf(s.ask("7", "clear")), "");
}

// An answer belongs to the page connection, that is the nonce, under which its request came. Here
// the connection and the client both change while choose waits in the dialog, and the action has
// to notice this when it resumes: no reply, no grant and no new record.
TEST(WorkspaceActions, NoAnswerReachesANewPageConnectionAndTheActionSeesTheChange) {
  CompanyFixture s;
  s.signIn();
  auto paired = s.ask("1", "pair", s.server.pairingCode());
  std::string deviceID = state(paired, "device_id");
  test::TempDir chosen;
  HeldDialog dialog(*s.h.fake, chosen.path().string());
  s.send("2", "choose");
  dialog.waitOpen();
  // The workspace signs out while the dialog is open: the sign-in page comes
  // back, the device is revoked and the page connection is renewed.
  s.h.emit("desktop:show-login", s.h.main());
  // Cleared, and possibly already drawn anew by a page-script cycle.
  ASSERT_TRUE(eventually([&] { return s.h.app->workspaceNonce() != s.nonce; }));
  // The employee signs in again and the workspace page comes back on the
  // same origin with a new connection: an answer for the old one must not reach it.
  s.h.main()->navigate(s.origin + "/chat");
  // Makes sure the page has a new nonce before the dialog closes. Under the old nonce, a missing
  // reply would prove nothing about a new connection.
  s.h.app->pageScripts().installConnectionPanel();
  ASSERT_NE(s.h.app->workspaceNonce(), s.nonce);
  dialog.close();
  // No reply will come to wait for, so the busy flag going down tells that the action is over.
  // Looking for replies earlier would pass even if one were still to come.
  ASSERT_TRUE(eventually([&] { return !s.h.app->workspace().busy(); }));
  EXPECT_TRUE(s.replies("2").empty());
  // The chosen folder was granted to no one: the old device was revoked with
  // only its first grant, and the new client has none.
  EXPECT_EQ(s.device(deviceID).at("revoked"), json::value(true));
  EXPECT_EQ(
      s.serverGrantIDs(deviceID),
      std::vector<std::string>{std::string(paired.at("state").at("grant").at("id").as_string())});
  EXPECT_TRUE(s.client()->Grants().empty());
  EXPECT_EQ(readWorkspace(s.h.app->config().dataDir, s.server.root(), 1), state(paired, "path"));
}

TEST(WorkspaceActions, DevserverAgentWorksInTheFolderGrantedAtPairing) {
  // With this option devserver runs an agent against the device by itself; the test only pairs and
  // then looks at what the run left.
  CompanyFixture s({"--agent-demo"});
  s.signIn();
  auto paired = s.ask("1", "pair", s.server.pairingCode());
  ASSERT_EQ(errorOf(paired), "");
  // The run's status is read once below, without polling, so the test first needs the agent event.
  auto events = s.server.events("kind=agent", 1, 60);
  ASSERT_EQ(events.size(), 1u);
  auto runs = s.server.control("GET", "/_control/agent/runs").at("runs").as_array();
  ASSERT_EQ(runs.size(), 1u);
  const auto& run = runs[0].as_object();
  EXPECT_EQ(run.at("status"), json::value("completed")) << toJson(run);
  EXPECT_EQ(run.at("grant_id"), paired.at("state").at("grant").at("id"));

  // Four reports landed in the workspace, and each is a receipt of the device.
  fs::path folder = state(paired, "path");
  std::vector<std::string> written;
  for (const auto& step : run.at("steps").as_array())
    if (step.at("tool") == json::value("local_write_file"))
      written.push_back(std::string(step.at("path").as_string()));
  ASSERT_EQ(written.size(), 4u);
  for (const auto& name : written) EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
  EXPECT_EQ(s.client()->Results().size(), 4u);
}
