// What the employee is told about background work: desktop notifications
// through a recording notification service on a private session bus (agent
// writes in bursts, their buttons, the preference, a missing service;
// connection losses and their end; local tasks that end while the window is
// hidden), and the tray's badge and tooltip through the fake framework.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/device_panel.h"
#include "app/notifier.h"
#include "company_session.h"
#include "platform/notification_recorder.h"
#include "platform/open_url.h"
#include "platform/private_bus.h"
#include "runtime_fixture.h"

using namespace kestrune;
using namespace kestrune::app;
using namespace std::chrono_literals;
using test::CompanyFixture;
using test::eventually;
namespace fs = std::filesystem;

namespace {

// A private session bus for the test and the App, with the recorder on it
// unless a test wants no notification service at all.
class SessionBus {
 public:
  // Must be constructed before the fixture, so that the App finds this bus in its environment. The
  // variable belongs to the whole process, so only one such object may live at a time.
  explicit SessionBus(bool withService = true) : bus_(dir.path(), "session") {
    if (bus_.address().empty()) throw std::runtime_error("dbus-daemon did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    if (withService) {
      recorder = std::make_unique<test::NotificationRecorder>(dir.path());
      if (!recorder->ready()) throw std::runtime_error("notification service did not start");
    }
  }
  ~SessionBus() {
    // Members are destroyed in reverse order, which would end bus_ before the recorder. The
    // explicit reset takes the recorder off while its bus still runs.
    recorder.reset();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  std::vector<json::object> calls() {
    return recorder ? recorder->calls() : std::vector<json::object>{};
  }
  // Tests compare this whole list, which checks the number and order of notifications along with
  // their texts.
  std::vector<std::string> summaries() {
    std::vector<std::string> out;
    for (auto& c : calls()) out.emplace_back(c.at("summary").as_string());
    return out;
  }

  // Declared first because the recorder and the bus are both given its path, and so it is removed
  // last.
  test::TempDir dir;
  std::unique_ptr<test::NotificationRecorder> recorder;

 private:
  test::PrivateBus bus_;
};

void shortTimings(AppConfig& c) {
  c.timings.notifyBurst = 1500ms;
  c.timings.trayActivity = 300ms;
}

// Needs a signed-in fixture. "null" is the answer of a pairing that worked; any other is reported,
// but the test goes on.
std::string pair(CompanyFixture& s) {
  EXPECT_EQ(s.h.call("PairCompany", toJson(json::array{json::value(s.server.pairingCode())}),
                     s.h.panel()),
            "null");
  return s.client()->Status().DeviceID;
}

// Grants a folder with both boxes ticked: the demo agent starts its work.
void grantFolder(CompanyFixture& s, const fs::path& folder) {
  // The fake supplies this folder to AddCompanyDirectory, so it has to be set before the call.
  s.h.fake->folder = folder.string();
  auto grant = parseJson(s.h.call("AddCompanyDirectory", "[true,true]", s.h.panel()));
  // A failed ASSERT_TRUE leaves only this helper; the calling test continues.
  ASSERT_TRUE(grant && grant->is_object());
}

// The demo agent's run once it has ended.
json::object demoRun(CompanyFixture& s) {
  // Stays empty if no run ends within 30 s, which the failed expectation reports.
  json::object run;
  EXPECT_TRUE(eventually(
      [&] {
        auto runs = s.server.control("GET", "/_control/agent/runs").at("runs").as_array();
        // Looks only at the newest run. If an earlier run has ended and a second has not been
        // listed yet, this returns the earlier one, so a test with two runs must check their
        // number itself.
        if (runs.empty() || runs.back().at("status") == json::value("running")) return false;
        run = runs.back().as_object();
        return true;
      },
      30s));
  return run;
}

// The paths the demo agent wrote, in order.
std::vector<std::string> writtenPaths(const json::object& run) {
  // Steps with other tools are skipped. The paths are relative to the granted folder, so callers
  // join them to it.
  std::vector<std::string> out;
  for (auto& step : run.at("steps").as_array())
    if (step.at("tool") == json::value("local_write_file"))
      out.emplace_back(step.at("path").as_string());
  return out;
}

// Standard error into a file for a while. (gtest's capture flushes every
// stream first, which waits forever on the substitute server's output pipe.)
class StderrToFile {
 public:
  // Redirects descriptor 2 itself, so text written past the C++ streams is caught as well.
  // Flushing first sends what is already buffered to the old target.
  explicit StderrToFile(const fs::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() { restore(); }
  // Can be called more than once: the first call puts the old descriptor back, later ones, such as
  // the destructor's, only read the file. An unreadable file gives an empty string.
  std::string restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      // Marks the descriptor as given back, so it is not closed a second time.
      saved_ = -1;
    }
    return readFile(file_).value_or("");
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

// Percent-encoded as file URLs write paths.
std::string fileUrl(const fs::path& path) {
  std::string out = "file://";
  // The bytes must be unsigned: isalnum is undefined for negative values, and %02X would print a
  // sign-extended number. For example 季, the UTF-8 bytes E5 AD A3, becomes %E5%AD%A3, while
  // slashes stay as they are.
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two digits and the terminating zero.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A request of the web workspace to the company server through the local
// UI server, with the page's cookie and a sign-in token; the status code.
int pageRequest(CompanyFixture& s, const std::string& path, const std::string& token) {
  // The main window's address carries the key that the cookie below needs; without the boot path
  // there is no key and the result is -1.
  std::string entry = s.h.main()->url();
  auto at = entry.find("/__kestrune_boot/");
  if (at == std::string::npos) return -1;
  // The marker is 17 characters long, and the key runs from there to the first ? or #. With
  // neither, the count becomes huge and substr stops at the end of the string.
  std::string key = entry.substr(at + 17, entry.find_first_of("?#", at + 17) - at - 17);
  std::string origin = s.h.app->companyUIOrigin();
  std::string host = origin.substr(origin.find("://") + 3);
  int port = std::stoi(host.substr(host.find(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Connection: close makes the server end the connection after its answer, and that is what ends
  // the read loop below. With a connection kept alive, the loop would go on waiting.
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nCookie: kestrune_ui_" +
                        std::to_string(port) + "=" + key + "\r\nAuthorization: Bearer " + token +
                        "\r\nConnection: close\r\n\r\n";
  [[maybe_unused]] auto sent = ::write(fd, request.data(), request.size());
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, size_t(n));
  ::close(fd);
  if (!answer.starts_with("HTTP/1.1 ")) return -1;
  // "HTTP/1.1 " takes 9 characters, so the status is at 9 to 11: "HTTP/1.1 401 Unauthorized" gives
  // 401.
  return std::stoi(answer.substr(9, 3));
}

// Puts newlines between the lines and none at the end: "a" and "b" give "a\nb", the form of the
// notification's body.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

}  // namespace

TEST(AgentWriteNotifications, TheDemoAgentsFourWritesGiveOneNotificationWhoseButtonsWork) {
  SessionBus bus;
  // Started after the bus, which it needs, and before the App can ask for it. It logs the calls it
  // receives to fm.jsonl.
  test::StandInService fileManager("file_manager.py", {(bus.dir.path() / "fm.jsonl").string()});
  ASSERT_TRUE(fileManager.ready());
  CompanyFixture s({"--agent-demo"}, [](AppConfig& c) {
    shortTimings(c);
    c.revealFile = platform::revealFile;
  });
  s.signIn();
  pair(s);
  test::TempDir root;
  // A name outside ASCII also tests the percent-encoding of the file URL checked below.
  fs::path folder = root.path() / "季度报告";
  fs::create_directories(folder);
  grantFolder(s, folder);
  auto run = demoRun(s);
  ASSERT_EQ(run.at("status"), json::value("completed")) << toJson(run);
  auto paths = writtenPaths(run);
  // The notification's count of 4 and its list of paths are checked against this run.
  ASSERT_EQ(paths.size(), 4u);

  ASSERT_TRUE(eventually([&] { return !bus.calls().empty(); }, 10s));
  // Nothing more arrives once the burst is over.
  std::this_thread::sleep_for(2s);
  auto calls = bus.calls();
  // Read after the pause, so one entry shows that the four writes were merged and not merely that
  // the first has arrived.
  ASSERT_EQ(calls.size(), 1u);
  const auto& n = calls[0];
  EXPECT_EQ(n.at("summary"), json::value("公司智能体在「季度报告」中创建了 4 个文件"));
  EXPECT_EQ(n.at("body"), json::value(joined(paths)));
  EXPECT_EQ(toJson(n.at("actions")), R"(["reveal","在文件夹中显示","records","查看记录"])");

  // "Show in folder" shows the newest file in the file manager.
  auto id = static_cast<std::uint32_t>(n.at("id").to_number<std::int64_t>());
  ASSERT_TRUE(bus.recorder->invoke(id, kActionReveal));
  fs::path shownLog = bus.dir.path() / "fm.jsonl";
  // The log appears only once the file manager has been called, so its existence is the signal to
  // read it.
  ASSERT_TRUE(eventually([&] { return readFile(shownLog).has_value(); }, 10s));
  auto shown = parseJson(*readFile(shownLog));
  ASSERT_TRUE(shown && shown->is_object());
  EXPECT_EQ(shown->at("method"), json::value("ShowItems"));
  EXPECT_EQ(shown->at("uris"),
            json::value(json::array{json::value(fileUrl(folder / paths.back()))}));
  // The device panel belongs to the other button, "records", and must stay hidden here.
  EXPECT_FALSE(s.h.panel()->isVisible());
}

TEST(AgentWriteNotifications, EnglishTextsNameTheCountAndTheDirectory) {
  SessionBus bus;
  // Runs without --agent-demo, so the grant starts no agent and the single write below is the only
  // activity.
  CompanyFixture s({}, shortTimings);
  s.signIn();
  // The language is changed before any write, so the notification is composed in English.
  ASSERT_EQ(s.h.call("SaveLoginLocale", R"(["en"])", s.h.main()).find("error"), std::string::npos);
  std::string deviceID = pair(s);
  test::TempDir root;
  fs::path folder = root.path() / "reports";
  fs::create_directories(folder);
  grantFolder(s, folder);
  auto grantID = s.client()->Grants().at(0).ID;
  // One direct write gives the singular "1 file", where the demo agent's four give a plural.
  json::object call;
  call["tool"] = "local_write_file";
  call["grant_id"] = grantID;
  call["arguments"] = json::object{{"path", "a.txt"}, {"content", "x"}};
  call["wait"] = true;
  auto written = s.server.control("POST", "/_control/devices/" + deviceID + "/call", call);
  ASSERT_EQ(written.at("result").at("status"), json::value("completed")) << toJson(written);
  ASSERT_TRUE(eventually([&] { return !bus.calls().empty(); }, 10s));
  EXPECT_EQ(bus.summaries(),
            std::vector<std::string>{"Company agents created 1 file in “reports”"});
  EXPECT_EQ(toJson(bus.calls()[0].at("actions")),
            R"(["reveal","Show in folder","records","Show records"])");

  // "Show records" opens the device panel.
  EXPECT_FALSE(s.h.panel()->isVisible());
  auto id = static_cast<std::uint32_t>(bus.calls()[0].at("id").to_number<std::int64_t>());
  ASSERT_TRUE(bus.recorder->invoke(id, kActionRecords));
  EXPECT_TRUE(eventually([&] { return s.h.panel()->isVisible(); }));
}

TEST(AgentWriteNotifications, TurnedOffThereAreNoneButTheTrayStillShowsTheActivity) {
  SessionBus bus;
  CompanyFixture s({"--agent-demo"}, shortTimings);
  s.signIn();
  auto before = parseJson(s.h.call("GetSettingsStatus", "[]", s.h.prefs()));
  ASSERT_TRUE(before && before->is_object());
  // The status leaves the field out while notifications are on, so its absence means the default.
  EXPECT_EQ(before->as_object().contains("notifyAgentWrites"), false) << "on is the default";
  json::object off = before->as_object();
  // The whole status object is sent back with one field changed, which leaves the other settings
  // as they were.
  off["notifyAgentWrites"] = false;
  auto saved = parseJson(s.h.call("SaveSettings", toJson(json::array{off}), s.h.prefs()));
  ASSERT_TRUE(saved && saved->is_object()) << toJson(off);
  EXPECT_EQ(saved->at("notifyAgentWrites"), json::value(false));
  // Reads the file afresh, because the answer to SaveSettings alone would not prove that the
  // choice was stored.
  EXPECT_FALSE(loadSettings(s.h.dir.path()).notifyAgentWrites) << "kept in the settings file";

  pair(s);
  test::TempDir folder;
  grantFolder(s, folder.path());
  ASSERT_EQ(demoRun(s).at("status"), json::value("completed"));
  // Longer than the 1.5 s burst, so a notification sent by mistake would have arrived by now.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(bus.calls().empty());
  // The activity mark lasts about 300 ms and is gone after the pause, so the history is searched
  // and not the current badge.
  auto badges = s.h.fake->trays.at(0)->badgeHistory();
  EXPECT_NE(std::find(badges.begin(), badges.end(), shell::TrayBadge::Activity), badges.end());
}

TEST(AgentWriteNotifications, WithoutAServiceFileCallsAnswerAsBeforeAndOneLineSaysWhy) {
  SessionBus bus(false);
  CompanyFixture s({"--agent-demo"}, shortTimings);
  s.signIn();
  pair(s);
  test::TempDir folder;
  // Declared after bus, so standard error is restored before the directory holding the log is
  // removed. It starts before the first grant, to catch the first failure.
  StderrToFile captured(bus.dir.path() / "stderr.log");
  grantFolder(s, folder.path());
  auto run = demoRun(s);
  // A second burst (another directory) meets the same missing service.
  std::this_thread::sleep_for(2s);
  test::TempDir second;
  grantFolder(s, second.path());
  std::this_thread::sleep_for(500ms);
  auto runs = s.server.control("GET", "/_control/agent/runs").at("runs").as_array();
  EXPECT_TRUE(eventually(
      [&] {
        runs = s.server.control("GET", "/_control/agent/runs").at("runs").as_array();
        // demoRun would not do here: until the second run is listed, it would return the first,
        // already completed one. Requiring two runs rules that out.
        return runs.size() == 2 && runs.back().at("status") != json::value("running");
      },
      30s));
  // Lets the second burst run out, so its failed notification would also have reached the log.
  std::this_thread::sleep_for(2s);
  std::string log = captured.restore();
  EXPECT_EQ(run.at("status"), json::value("completed")) << toJson(run);
  EXPECT_EQ(runs.back().at("status"), json::value("completed"));
  // Counts each occurrence of the message. Two bursts have met the missing service by now, and
  // exactly one line is allowed.
  size_t lines = 0;
  for (size_t at = log.find("show notification: "); at != std::string::npos;
       at = log.find("show notification: ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("org.freedesktop.Notifications"), std::string::npos) << log;
}

TEST(ConnectionNotifications, ALongLossAndItsEndAreToldOnceAShortOneNotAtAll) {
  // told is the full list expected. A loss shorter than the threshold must bring neither the loss
  // nor the reconnection, as news of an end makes no sense without the loss.
  struct Case {
    const char* name;
    std::chrono::milliseconds threshold;
    std::vector<std::string> told;
  } cases[] = {
      {"longer than the threshold", 200ms, {"与公司服务器的连接已中断", "已重新连接公司服务器"}},
      {"back before the threshold", 10s, {}},
  };
  // Each case gets its own bus and fixture, so no notification carries over from the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBus bus;
    CompanyFixture s({},
                     [&](AppConfig& config) { config.timings.connectionLostNotice = c.threshold; });
    s.signIn();
    std::string deviceID = pair(s);
    s.server.control("POST", "/_control/devices/" + deviceID + "/drop", json::object{});
    // Waits for the loss first. Otherwise the next check could see the "online" from before the
    // drop and pass at once.
    ASSERT_TRUE(eventually([&] { return s.client()->Status().State == "reconnecting"; }));
    ASSERT_TRUE(eventually([&] { return s.client()->Status().State == "online"; }, 10s));
    // Time for a late or surplus notification to arrive before the list is compared.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(bus.summaries(), c.told);
  }
}

TEST(ConnectionNotifications, TheServerEndingTheSessionIsTold) {
  SessionBus bus;
  CompanyFixture s;
  s.signIn();
  std::string deviceID = pair(s);
  s.server.control("POST", "/_control/devices/" + deviceID + "/close",
                   json::object{{"code", 4403}, {"reason", "revoked"}});
  // This close ends in "disconnected", unlike the plain drop of the test above, which goes to
  // "reconnecting".
  ASSERT_TRUE(eventually([&] { return s.client()->Status().State == "disconnected"; }));
  ASSERT_TRUE(eventually([&] { return !bus.calls().empty(); }));
  EXPECT_EQ(bus.summaries(), std::vector<std::string>{"公司服务器已断开此设备"});
  EXPECT_EQ(bus.calls()[0].at("body"), json::value("请在设备面板中重新连接此设备。"));

  // Disconnecting in the device panel is the employee's own doing: nothing.
  pair(s);
  ASSERT_EQ(s.h.call("DisconnectCompany", "[]", s.h.panel()), "null");
  std::this_thread::sleep_for(300ms);
  // Still the one from the server's close: neither pairing again nor the employee's own disconnect
  // added to it.
  EXPECT_EQ(bus.calls().size(), 1u);
}

TEST(TaskNotifications, OnlyWhileTheMainWindowIsHidden) {
  SessionBus bus;
  test::RuntimeFixture f;
  auto runTask = [&](int n, const std::string& text) {
    // The prefix has 31 characters, so one digit makes an id of 32. n must stay between 0 and 9 to
    // keep that length.
    std::string task = "0123456789abcdef0123456789abcde" + std::to_string(n);
    json::object params{{"task_id", task},
                        {"thread_id", "thread-" + task},
                        {"agent_id", "agent-1"},
                        {"text", text}};
    f.result(f.send("start", params));
    // A task that fails is awaited through "done" as well, so this helper serves both outcomes.
    ASSERT_TRUE(f.awaitTaskEvent("done", task));
  };
  runTask(1, "shown");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(bus.calls().empty()) << "the page shows it to the employee";

  f.h.main()->hide();
  runTask(2, "hidden");
  // Waiting for each notification before the next task starts fixes the order that calls[0] and
  // calls[1] rely on below.
  ASSERT_TRUE(eventually([&] { return bus.calls().size() == 1; }));
  // The text makes the task fail with the code in it, and the notification must carry
  // runtimeErrorText's wording for that code.
  runTask(3, "[fail:task_not_found]");
  ASSERT_TRUE(eventually([&] { return bus.calls().size() == 2; }));
  auto calls = bus.calls();
  EXPECT_EQ(calls[0].at("summary"), json::value("本地任务已完成"));
  EXPECT_EQ(calls[1].at("summary"), json::value("本地任务失败"));
  EXPECT_EQ(calls[1].at("body"), json::value(runtimeErrorText("task_not_found")));
}

TEST(TrayState, TheBadgeAndTooltipFollowTheDeviceAndItsFileCalls) {
  // Without a notification service, which shows that the tray does not depend on one.
  SessionBus bus(false);
  CompanyFixture s({}, [](AppConfig& c) {
    shortTimings(c);
    c.timings.connectionLostNotice = 10s;
  });
  s.signIn();
  // Owned by the fake framework inside s, so the pointer is good only while the fixture lives.
  auto* tray = s.h.fake->trays.at(0).get();
  const std::string server = s.server.root();
  // Polls, because the tooltip follows a change of state with some delay.
  auto tooltipIs = [&](const std::string& want) {
    return eventually([&] { return tray->currentTooltip() == want; });
  };
  EXPECT_TRUE(tooltipIs("kestrune · " + server + " · 尚未连接")) << tray->currentTooltip();
  EXPECT_EQ(tray->currentBadge(), shell::TrayBadge::None);

  std::string deviceID = pair(s);
  EXPECT_TRUE(tooltipIs("kestrune · " + server + " · 设备已连接")) << tray->currentTooltip();
  EXPECT_EQ(tray->currentBadge(), shell::TrayBadge::None);

  // A file call: the activity mark, briefly.
  test::TempDir folder;
  // No demo agent runs in this fixture, so granting a folder causes no file calls of its own.
  grantFolder(s, folder.path());
  json::object call;
  call["tool"] = "local_write_file";
  call["grant_id"] = s.client()->Grants().at(0).ID;
  call["arguments"] = json::object{{"path", "a.txt"}, {"content", "x"}};
  call["wait"] = true;
  s.server.control("POST", "/_control/devices/" + deviceID + "/call", call);
  // The mark lasts only about 300 ms, so it is polled for, and the tooltip is read straight
  // afterwards while it still shows.
  EXPECT_TRUE(eventually([&] { return tray->currentBadge() == shell::TrayBadge::Activity; }));
  EXPECT_EQ(tray->currentTooltip(), "kestrune · " + server + " · 公司智能体正在处理你的文件");
  // The badge has to clear before the next call, or the check for reading would be met by the mark
  // left from writing.
  EXPECT_TRUE(eventually([&] { return tray->currentBadge() == shell::TrayBadge::None; }));
  // Reading is activity too.
  call["tool"] = "local_read_file";
  // Reads the file the write above created; the grant and wait fields of call are reused
  // unchanged.
  call["arguments"] = json::object{{"path", "a.txt"}};
  s.server.control("POST", "/_control/devices/" + deviceID + "/call", call);
  EXPECT_TRUE(eventually([&] { return tray->currentBadge() == shell::TrayBadge::Activity; }));
  EXPECT_TRUE(eventually([&] { return tray->currentBadge() == shell::TrayBadge::None; }));

  // In English after a change of language.
  ASSERT_EQ(s.h.call("SaveLoginLocale", R"(["en"])", s.h.main()).find("error"), std::string::npos);
  // The connection has not changed, so the change of language alone must rewrite the tooltip.
  EXPECT_TRUE(tooltipIs("kestrune · " + server + " · Connected")) << tray->currentTooltip();

  // A lost connection: the attention mark while it reconnects.
  s.server.control("POST", "/_control/devices/" + deviceID + "/drop", json::object{});
  EXPECT_TRUE(eventually([&] { return tray->currentBadge() == shell::TrayBadge::Attention; }));
  EXPECT_EQ(tray->currentTooltip(), "kestrune · " + server + " · Waiting for company server");
  EXPECT_TRUE(eventually([&] { return s.client()->Status().State == "online"; }, 10s));
  // The attention mark clears by itself once the device is online again, unlike after the close
  // below.
  EXPECT_TRUE(eventually([&] { return tray->currentBadge() == shell::TrayBadge::None; }));

  // Ended by the server: the mark stays, and says to pair again.
  s.server.control("POST", "/_control/devices/" + deviceID + "/close",
                   json::object{{"code", 4403}, {"reason", "revoked"}});
  EXPECT_TRUE(tooltipIs("kestrune · " + server + " · Disconnected — pair again"))
      << tray->currentTooltip();
  EXPECT_EQ(tray->currentBadge(), shell::TrayBadge::Attention);
}

TEST(SessionNotifications, ARefusedSignInIsToldOnceWhileTheWindowIsHidden) {
  SessionBus bus;
  CompanyFixture s;
  s.signIn();
  // In front of the employee the workspace shows its own sign-in page.
  ASSERT_EQ(pageRequest(s, "/api/auth/me", "expired-token"), 401);
  // Gives a wrongly sent notification time to arrive, since its absence cannot be waited for.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(bus.calls().empty());

  s.h.main()->hide();
  ASSERT_EQ(pageRequest(s, "/api/auth/me", "expired-token"), 401);
  // The first notification must be there before the page asks again, so the second refusal meets
  // an expiry already told.
  ASSERT_TRUE(eventually([&] { return !bus.calls().empty(); }));
  // The page keeps asking; that is the same expiry.
  ASSERT_EQ(pageRequest(s, "/api/auth/me", "expired-token"), 401);
  std::this_thread::sleep_for(300ms);
  // One entry for three refusals: none for the one in the visible window, and one for the two
  // after it was hidden.
  EXPECT_EQ(bus.summaries(), std::vector<std::string>{"登录已过期"});
  EXPECT_EQ(bus.calls()[0].at("body"), json::value("请重新登录公司服务器以继续使用。"));

  // A click on it brings the main window back.
  auto id = static_cast<std::uint32_t>(bus.calls()[0].at("id").to_number<std::int64_t>());
  // "default" is the action key that the desktop notification standard gives to a click on the
  // notification itself.
  ASSERT_TRUE(bus.recorder->invoke(id, "default"));
  EXPECT_TRUE(eventually([&] { return s.h.main()->isVisible(); }));
}
