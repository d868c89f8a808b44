// The device panel's company operations against devserver: the window gate,
// pairing with the host-name rule, grants, receipts and revealing a result.
#include <gtest/gtest.h>

#include <future>

#include "app/device_panel.h"
#include "base/file_io.h"
#include "company_session.h"

using namespace kestrune;
using namespace kestrune::app;
using test::CompanyFixture;
using test::args;
using test::eventually;
namespace fs = std::filesystem;

namespace {

// Drives the company operations through the harness's call(), which names the window each call
// comes from, and compares the JSON or "error: " text that comes back. The usual order is sign in,
// pair, then grant a folder, since a folder can only be added while the device is connected.
// Besides the reply, the tests look at the company client, the fake shell and devserver's own
// records, so an operation that answers well but leaves one side unchanged still fails.
const std::string kGateError = "error: " + std::string(kDevicePanelRequired);

// Pairs through the device panel with a fresh code; the device id.
std::string pair(CompanyFixture& s) {
  // EXPECT rather than ASSERT, because an ASSERT macro returns without a value and cannot stand in
  // a function that returns a string. After a failed pairing the test is marked failed and goes on
  // with whatever id the client holds.
  EXPECT_EQ(s.h.call("PairCompany", args({json::value(s.server.pairingCode())}), s.h.panel()),
            "null");
  return s.client()->Status().DeviceID;
}

// Grants a new folder through the panel's dialog; the grant's JSON.
json::value addDirectory(CompanyFixture& s, const test::TempDir& folder, const std::string& flags) {
  // The fake answers chooseFolder() with this path as long as no folderHook is set, so it has to
  // be in place before the call. The flags are the raw JSON arguments: "[false,true]" gives
  // writable false and allow_company true.
  s.h.fake->folder = folder.path().string();
  auto grant = parseJson(s.h.call("AddCompanyDirectory", flags, s.h.panel()));
  EXPECT_TRUE(grant && grant->is_object());
  // An "error: ..." reply does not parse as JSON, and the caller then gets a null value. Calling
  // at() on that throws, so assert is_object() before reading members of the grant.
  return grant ? *grant : json::value();
}

}  // namespace

TEST(DevicePanel, OtherWindowsAreRefusedAndChangeNothing) {
  CompanyFixture s;
  s.signIn();
  std::string deviceID = pair(s);
  test::TempDir folder;
  std::string grantID(addDirectory(s, folder, "[true,true]").at("id").as_string());
  // Taken after pairing and granting, so that the messages those two steps cause lie before the
  // mark and are not mistaken for effects of the refused calls.
  auto eventsBefore = s.server.nextEvent();

  // The arguments are ones that could work, such as a fresh pairing code and the id of the
  // existing grant. Without the gate, DisconnectCompany would unpair the device and
  // RevokeCompanyDirectory would drop the grant, which the checks after the loop would show.
  const std::pair<std::string, std::string> calls[] = {
      {"ConfigureCompany", args({json::value("http://127.0.0.1:9")})},
      {"UseLocalMode", "[]"},
      {"PairCompany", args({json::value(s.server.pairingCode())})},
      {"CompanyStatus", "[]"},
      {"DisconnectCompany", "[]"},
      {"CompanyGrants", "[]"},
      {"AddCompanyDirectory", "[true,true]"},
      {"RevokeCompanyDirectory", args({json::value(grantID)})},
      {"CompanyResults", "[]"},
      {"RevealCompanyResult", args({json::value(std::string(32, 'a'))})},
  };
  // The null pointer is a call that comes from no window. The casts give the braced list a single
  // element type, which a range-for needs to deduce it. Three senders times ten operations make
  // thirty refusals.
  for (shell::Window* from :
       {static_cast<shell::Window*>(s.h.main()), static_cast<shell::Window*>(s.h.prefs()),
        static_cast<shell::Window*>(nullptr)})
    for (const auto& [op, a] : calls) EXPECT_EQ(s.h.call(op, a, from), kGateError) << op;

  // Nothing moved: the same client, online with its one grant, no dialog,
  // nothing revealed, and devserver heard nothing new from the desktop.
  EXPECT_EQ(s.client()->Status().State, "online");
  EXPECT_EQ(s.client()->Status().DeviceID, deviceID);
  EXPECT_EQ(s.client()->Grants().size(), 1u);
  // The one dialog is the one addDirectory() opened during setup. A refused AddCompanyDirectory
  // must be turned away before it asks for a folder.
  EXPECT_EQ(s.h.fake->folderDialogs, 1);
  EXPECT_TRUE(s.revealed.empty());
  EXPECT_EQ(s.h.app->companyURL(), s.server.root());
  EXPECT_EQ(s.serverGrantIDs(deviceID), std::vector<std::string>{grantID});
  // The paired device stays connected and may send heartbeats at any moment, so they are let
  // through. Any other message type would mean that a refused call had reached the server.
  for (const auto& e :
       s.server.events("since=" + std::to_string(eventsBefore) + "&kind=message", 0, 0))
    EXPECT_EQ(e.at("message").at("type"), json::value("heartbeat")) << toJson(e);
  EXPECT_TRUE(
      s.server.events("since=" + std::to_string(eventsBefore) + "&kind=hello", 0, 0).empty());

  // The operations without a gate answer every window.
  EXPECT_EQ(s.h.call("GetCompanyMode", "[]", s.h.main()), jsonQuote(s.server.root()));
  EXPECT_EQ(s.h.call("SupportsLocalMode", "[]", nullptr), "false");
  // From the panel the call passes the gate and fails for its own reason, so this text must differ
  // from kGateError.
  EXPECT_EQ(s.h.call("UseLocalMode", "[]", s.h.panel()),
            "error: " + std::string(kLocalModeUnavailable));
}

TEST(DevicePanel, DeviceNameFollowsTheHostNameRule) {
  struct Case {
    std::string host;
    bool error;
    std::string sent;
  };
  // A name of 80 characters is still sent whole, while one of 81 is replaced by the fixed name,
  // not cut to 80. An empty name and a failed lookup end the same way, and in the last row the
  // host "unused" must not be sent.
  const Case cases[] = {
      {std::string(80, 'h'), false, std::string(80, 'h')},
      {"desk-7", false, "desk-7"},
      {std::string(81, 'h'), false, "kestrune desktop"},
      {"", false, "kestrune desktop"},
      {"unused", true, "kestrune desktop"},
  };
  for (const auto& c : cases) {
    // Each case has its own fixture, and the host name is in place before pairing, the step whose
    // record on the server is checked.
    CompanyFixture s;
    s.hostName = c.host;
    s.hostNameError = c.error;
    s.signIn();
    std::string deviceID = pair(s);
    // On failure the length is printed, which tells the 80 and 81 character rows apart better than
    // the names would.
    EXPECT_EQ(s.device(deviceID).at("name").as_string(), c.sent) << c.host.size();
    EXPECT_EQ(s.device(deviceID).at("platform").as_string(), "windows");
  }
}

TEST(DevicePanel, PairStatusGrantsRevokeAndDisconnect) {
  CompanyFixture s;
  s.signIn();
  // Comparing the whole text also fixes the order of the keys and the empty values: an unpaired
  // device has "" and 0, not null or absent fields.
  EXPECT_EQ(s.h.call("CompanyStatus", "[]", s.h.panel()),
            R"({"state":"unpaired","device_id":"","owner_user_id":0,"expires_at":0})");
  // Disconnecting while unpaired succeeds.
  EXPECT_EQ(s.h.call("DisconnectCompany", "[]", s.h.panel()), "null");
  // A refused code comes back with the client's own text.
  EXPECT_EQ(s.h.call("PairCompany", R"(["kestrune-pair.nope"])", s.h.panel()),
            "error: " + std::string(company::kPairingFailed));
  // A code without the "kestrune-pair." prefix gets a different text from one that has the prefix
  // but does not match a pairing.
  EXPECT_EQ(s.h.call("PairCompany", R"(["bad"])", s.h.panel()),
            "error: " + std::string(company::kInvalidPairingCode));

  std::string deviceID = pair(s);
  auto status = parseJson(s.h.call("CompanyStatus", "[]", s.h.panel()));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->at("state"), json::value("online"));
  EXPECT_EQ(status->at("device_id"), json::value(deviceID));

  test::TempDir folder;
  // The two flags differ on purpose: with equal values, a mix-up of writable and allow_company
  // would go unnoticed.
  auto grant = addDirectory(s, folder, "[false,true]");
  ASSERT_TRUE(grant.is_object());
  EXPECT_EQ(grant.at("name"), json::value(folder.path().filename().string()));
  EXPECT_EQ(grant.at("writable"), json::value(false));
  EXPECT_EQ(grant.at("allow_company"), json::value(true));
  EXPECT_EQ(s.h.fake->folderParent, s.h.panel());
  EXPECT_EQ(s.h.fake->folderTitle, kAddDirectoryTitleZh);
  std::string id(grant.at("id").as_string());
  // The list must repeat the grant byte for byte, so both operations have to write a grant with
  // the same fields in the same order.
  EXPECT_EQ(s.h.call("CompanyGrants", "[]", s.h.panel()), "[" + toJson(grant) + "]");
  EXPECT_EQ(s.serverGrantIDs(deviceID), std::vector<std::string>{id});

  EXPECT_EQ(s.h.call("RevokeCompanyDirectory", args({json::value(id)}), s.h.panel()), "null");
  EXPECT_EQ(s.h.call("CompanyGrants", "[]", s.h.panel()), "[]");
  EXPECT_TRUE(s.serverGrantIDs(deviceID).empty());

  EXPECT_EQ(s.h.call("DisconnectCompany", "[]", s.h.panel()), "null");
  EXPECT_EQ(s.client()->Status().State, "unpaired");
  // The client is unpaired as soon as the call returns, but the server may record the revocation a
  // little later, hence the polling.
  EXPECT_TRUE(eventually([&] { return s.device(deviceID).at("revoked") == json::value(true); }));
}

TEST(DevicePanel, CancellingTheFolderDialogGrantsNothingAndIsNoError) {
  CompanyFixture s;
  s.signIn();
  pair(s);
  // An empty path in a successful Result is how a cancelled dialog looks. The operation answers
  // with a blank grant instead of an error, and the empty id is what tells a caller that nothing
  // was granted.
  s.h.fake->folder = "";
  EXPECT_EQ(s.h.call("AddCompanyDirectory", "[true,true]", s.h.panel()),
            R"({"id":"","name":"","version":0,"writable":false,"allow_company":false})");
  EXPECT_TRUE(s.client()->Grants().empty());

  // A failing dialog returns its error; a grant while not online is refused.
  s.h.fake->folderHook = [](const std::string&, shell::Window*) -> Result<std::string> {
    // The dialog's own message reaches the page unchanged behind the "error: " prefix.
    return fail("folder dialog: unavailable");
  };
  EXPECT_EQ(s.h.call("AddCompanyDirectory", "[true,true]", s.h.panel()),
            "error: folder dialog: unavailable");
  // In the fake a hook takes precedence over the folder field, so it must be cleared before the
  // path set below can be the answer.
  s.h.fake->folderHook = nullptr;
  test::TempDir folder;
  s.h.fake->folder = folder.path().string();
  EXPECT_EQ(s.h.call("DisconnectCompany", "[]", s.h.panel()), "null");
  // The folder is a real one again, so only the missing connection can cause this refusal.
  EXPECT_EQ(s.h.call("AddCompanyDirectory", "[true,true]", s.h.panel()),
            "error: " + std::string(company::kConnectDeviceFirst));
}

TEST(DevicePanel, AServerChangeWhileTheDialogIsOpenGrantsNothing) {
  CompanyFixture s;
  test::DevServer other;
  s.signIn();
  std::string deviceID = pair(s);
  test::TempDir folder;
  std::string configured;
  // The hook runs inside AddCompanyDirectory, after the dialog opens and before it answers. The
  // nested call would hang if AddCompanyDirectory kept a non-recursive lock that ConfigureCompany
  // also takes while it waits for the folder.
  s.h.fake->folderHook = [&](const std::string&, shell::Window*) -> Result<std::string> {
    // The employee points the desktop at another server meanwhile.
    configured = s.h.call("ConfigureCompany", args({json::value(other.root())}), s.h.panel());
    return folder.path().string();
  };
  EXPECT_EQ(s.h.call("AddCompanyDirectory", "[true,true]", s.h.panel()),
            "error: " + std::string(kServerChangedSelectAgain));
  EXPECT_EQ(configured, jsonQuote(other.root()));
  EXPECT_EQ(s.h.app->companyURL(), other.root());
  EXPECT_TRUE(s.client()->Grants().empty());
  EXPECT_TRUE(s.serverGrantIDs(deviceID).empty());
  // Moving to another server also ends the pairing on the old one, which is the server asked here.
  EXPECT_TRUE(eventually([&] { return s.device(deviceID).at("revoked") == json::value(true); }));
}

TEST(DevicePanel, ConfigureCompanyChecksAdoptsAndShowsTheSignInPage) {
  CompanyFixture s;
  s.signIn();
  std::string deviceID = pair(s);
  std::string uiOrigin = s.h.app->companyUIOrigin();
  // The panel starts hidden. Unless it is shown first, the check that it hides at the end would
  // pass without anything having hidden it.
  s.h.panel()->show();

  // A server that does not answer like one: its error, nothing changes.
  auto refused = s.h.call("ConfigureCompany", R"(["http://127.0.0.1:9"])", s.h.panel());
  EXPECT_TRUE(refused.starts_with("error: ")) << refused;
  EXPECT_EQ(s.h.app->companyURL(), s.server.root());
  EXPECT_EQ(s.client()->Status().State, "online");

  // The same server: the local UI server stays, the sign-in page (which
  // revokes the paired device) is shown and the panel hides.
  EXPECT_EQ(s.h.call("ConfigureCompany", args({json::value(s.server.root())}), s.h.panel()),
            jsonQuote(s.server.root()));
  // The origin includes the port, so a local server that had been restarted on another port would
  // show up here.
  EXPECT_EQ(s.h.app->companyUIOrigin(), uiOrigin);
  EXPECT_EQ(s.h.main()->url(), "/login.html");
  EXPECT_TRUE(s.h.main()->isVisible());
  EXPECT_FALSE(s.h.panel()->isVisible());
  EXPECT_EQ(s.client()->Status().State, "unpaired");
  EXPECT_TRUE(eventually([&] { return s.device(deviceID).at("revoked") == json::value(true); }));
}

TEST(DevicePanel, ReceiptsAreListedAndTheirFilesRevealed) {
  CompanyFixture s;
  s.signIn();
  std::string deviceID = pair(s);
  test::TempDir folder;
  auto grant = addDirectory(s, folder, "[true,true]");
  ASSERT_TRUE(grant.is_object());

  // An agent writes a report through devserver.
  json::object call;
  // The tool writes inside a grant made with both flags true. With wait set, the reply already
  // holds the result, which the test reads at once without polling.
  call["tool"] = "local_write_file";
  call["grant_id"] = grant.at("id");
  call["arguments"] = json::object{{"path", "report.csv"}, {"content", "a,b\n1,2\n"}};
  call["wait"] = true;
  auto written = s.server.control("POST", "/_control/devices/" + deviceID + "/call", call);
  ASSERT_EQ(written.at("result").at("status"), json::value("completed")) << toJson(written);
  // The server's call_id comes back as the receipt's operation_id, and it is this id that
  // RevealCompanyResult takes.
  std::string operation(written.at("call_id").as_string());

  auto results = parseJson(s.h.call("CompanyResults", "[]", s.h.panel()));
  ASSERT_TRUE(results && results->is_array());
  ASSERT_EQ(results->as_array().size(), 1u);
  const auto& r = results->as_array()[0].as_object();
  EXPECT_EQ(r.at("kind"), json::value("local_file"));
  EXPECT_EQ(r.at("status"), json::value("completed"));
  EXPECT_EQ(r.at("path"), json::value("report.csv"));
  EXPECT_EQ(r.at("operation_id"), json::value(operation));

  EXPECT_EQ(s.h.call("RevealCompanyResult", args({json::value(operation)}), s.h.panel()), "null");
  {
    // The next operation adds to revealed and meets revealError, so the lock is held for this
    // block only and released before that call.
    std::lock_guard l(s.mu);
    EXPECT_EQ(s.revealed, std::vector<std::string>{(folder.path() / "report.csv").string()});
    s.revealError = "reveal file: no file manager";
  }
  // A failure to start the file manager and an unknown receipt come back as errors.
  EXPECT_EQ(s.h.call("RevealCompanyResult", args({json::value(operation)}), s.h.panel()),
            "error: reveal file: no file manager");
  EXPECT_EQ(s.h.call("RevealCompanyResult", args({json::value(std::string(32, 'b'))}), s.h.panel()),
            "error: receipt unavailable");
  // Text that is not shaped like an operation id is refused as invalid, while the 32 letters above
  // are well formed and merely unknown.
  EXPECT_EQ(s.h.call("RevealCompanyResult", R"(["../x"])", s.h.panel()),
            "error: invalid operation");
  std::lock_guard l(s.mu);
  // The two entries are the successful reveal and the one whose file manager failed. The unknown
  // and the malformed id never got as far as revealing a file.
  EXPECT_EQ(s.revealed.size(), 2u);
}

TEST(DevicePanel, ShowDevicePanelShowsAndFocusesIt) {
  CompanyFixture s;
  s.h.start();
  EXPECT_FALSE(s.h.panel()->isVisible());
  // The event comes from the main window, so opening the panel is not itself limited to the panel.
  s.h.emit("desktop:show-device", s.h.main());
  EXPECT_TRUE(s.h.panel()->isVisible());
  EXPECT_EQ(s.h.panel()->focuses, 1);
}
