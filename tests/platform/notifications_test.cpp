// Desktop notifications: what the session's notification service is sent,
// the clicks it reports back (only from the service that showed the
// notification), and a failure when there is no service. The bus is a
// private dbus-daemon; the service is the stand-in of tests/e2e (Linux). On
// Windows the facility says that it is not available.
#include "platform/notifications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <systemd/sd-bus.h>

#include "notification_recorder.h"
#include "private_bus.h"
#include "test_support/temp_dir.h"
#endif

namespace kestrune::platform {
namespace {

#ifdef _WIN32
TEST(Notifications, SayTheyAreNotAvailable) {
  // Opening already fails here, so a caller never holds a service that cannot show anything.
  auto service = openNotificationService({});
  ASSERT_FALSE(service);
  EXPECT_NE(service.error().message().find("not available"), std::string::npos);
}
#else

using namespace std::chrono_literals;

// Clicks as the handler receives them.
struct Clicks {
  // Guards seen: the test thread blocks in waitFor() while the handler adds clicks from another
  // thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::uint32_t, std::string> > seen;

  // The handler keeps a pointer to this object, so Clicks must outlive the service that calls it.
  // The tests declare clicks before service for that reason: locals are destroyed in reverse
  // order.
  NotificationActionHandler handler() {
    return [this](std::uint32_t id, const std::string& key) {
      std::lock_guard lock(mu);
      seen.emplace_back(id, key);
      cv.notify_all();
    };
  }
  // Waits for n clicks in total, not n more: after waitFor(1), waitFor(2) needs just one further
  // click. Clicks that came before the call count, and false means the limit passed first.
  bool waitFor(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return seen.size() >= n; });
  }
};

class NotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus must run and its address be in the environment before a test starts a recorder or
    // opens a service. The recorder's process inherits the variable, and sd_bus_open_user() reads
    // it. If the assertion fails, googletest skips the test body.
    bus_ = std::make_unique<test::PrivateBus>(tmp_.path(), "session");
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The test body's locals are already destroyed, so the recorder and the service have left the
    // bus before its daemon is ended.
    bus_.reset();
  }

  // Holds the bus configuration, its socket and the recorder's log, so it is declared before bus_
  // and outlives it.
  test::TempDir tmp_;
  std::unique_ptr<test::PrivateBus> bus_;
};

TEST_F(NotificationsTest, TheServiceIsSentTheTitleBodyAndButtons) {
  test::NotificationRecorder recorder(tmp_.path());
  ASSERT_TRUE(recorder.ready());
  auto service = openNotificationService({});
  ASSERT_TRUE(service) << service.error().message();
  Notification n{.title = "公司智能体在「报告」中创建了 2 个文件",
                 .body = "a<b>.txt\nc&d.csv",
                 .actions = {{"reveal", "在文件夹中显示"}, {"records", "查看记录"}}};
  auto id = (*service)->notify(n);
  ASSERT_TRUE(id) << id.error().message();
  auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& c = calls[0];
  EXPECT_EQ(c.at("id").to_number<std::int64_t>(), *id);
  EXPECT_EQ(c.at("app_name"), json::value("kestrune"));
  EXPECT_EQ(c.at("summary"), json::value(n.title));
  // Without "body-markup" the body is plain text and goes as it is.
  EXPECT_EQ(c.at("body"), json::value(n.body));
  // Buttons travel as one flat list of key, label, key, label: two actions become four strings, in
  // the order given.
  EXPECT_EQ(toJson(c.at("actions")), R"(["reveal","在文件夹中显示","records","查看记录"])");
  EXPECT_EQ(c.at("timeout"), json::value(-1));
}

TEST_F(NotificationsTest, MarkupServersGetTheBodyEscaped) {
  // The added "body-markup" is the only difference from the recorder's default capabilities, and
  // it alone must switch escaping on.
  test::NotificationRecorder recorder(tmp_.path(), "actions,body,body-markup");
  ASSERT_TRUE(recorder.ready());
  auto service = openNotificationService({});
  ASSERT_TRUE(service) << service.error().message();
  ASSERT_TRUE((*service)->notify({.title = "t", .body = "a<b>&c.txt", .actions = {}}));
  auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Each character is escaped exactly once. Replacing & after < would turn "<" into "&amp;lt;"
  // instead of "&lt;".
  EXPECT_EQ(calls[0].at("body"), json::value("a&lt;b&gt;&amp;c.txt"));
}

TEST_F(NotificationsTest, ClicksOfItsOwnNotificationsReachTheHandler) {
  test::NotificationRecorder recorder(tmp_.path());
  ASSERT_TRUE(recorder.ready());
  Clicks clicks;
  auto service = openNotificationService(clicks.handler());
  ASSERT_TRUE(service) << service.error().message();
  // The two notifications carry different keys, so a click delivered with the wrong id or key
  // would show in the comparison.
  auto first = (*service)->notify({.title = "one", .body = "", .actions = {{"reveal", "Show"}}});
  auto second =
      (*service)->notify({.title = "two", .body = "", .actions = {{"records", "Records"}}});
  ASSERT_TRUE(first && second);

  // Clicked in the opposite order to showing, and each click is awaited before the next, so the
  // order in seen is certain.
  ASSERT_TRUE(recorder.invoke(*second, "records"));
  ASSERT_TRUE(clicks.waitFor(1));
  ASSERT_TRUE(recorder.invoke(*first, "reveal"));
  ASSERT_TRUE(clicks.waitFor(2));
  std::lock_guard lock(clicks.mu);
  using Seen = std::vector<std::pair<std::uint32_t, std::string> >;
  EXPECT_EQ(clicks.seen, (Seen{{*second, "records"}, {*first, "reveal"}}));
}

TEST_F(NotificationsTest, ClicksClaimedByAnyoneElseAreIgnored) {
  test::NotificationRecorder recorder(tmp_.path());
  ASSERT_TRUE(recorder.ready());
  Clicks clicks;
  auto service = openNotificationService(clicks.handler());
  ASSERT_TRUE(service) << service.error().message();
  auto id = (*service)->notify({.title = "one", .body = "", .actions = {{"reveal", "Show"}}});
  ASSERT_TRUE(id);

  // Another program on the bus sends the same signal for the same id, and
  // the service reports an id that was never shown.
  sd_bus* other = nullptr;
  ASSERT_GE(sd_bus_open_user(&other), 0);
  // Path, interface, member and arguments match a real click; only the sending connection differs,
  // so the sender is what must give it away.
  ASSERT_GE(
      sd_bus_emit_signal(other, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                         "ActionInvoked", "us", *id, "reveal"),
      0);
  // Writes out the queued signal before closing; without the flush it might never reach the bus
  // and the test would prove nothing.
  sd_bus_flush_close_unref(other);
  // Only one notification was shown, so this id belongs to none, although the signal comes from
  // the right service.
  ASSERT_TRUE(recorder.invoke(*id + 100, "reveal"));
  // The real click comes last; only it arrives.
  ASSERT_TRUE(recorder.invoke(*id, "records"));
  // The false clicks say "reveal" and the real one "records", so the key shows which arrived. The
  // second wait is meant to run its full 300 ms, giving a stray click time to come in.
  ASSERT_TRUE(clicks.waitFor(1));
  EXPECT_FALSE(clicks.waitFor(2, 300ms));
  std::lock_guard lock(clicks.mu);
  ASSERT_EQ(clicks.seen.size(), 1u);
  EXPECT_EQ(clicks.seen[0], (std::pair<std::uint32_t, std::string>{*id, "records"}));
}

TEST_F(NotificationsTest, NoServiceIsAnError) {
  // No recorder is started, and the private bus has no services it could activate, so nobody owns
  // the notification name.
  auto service = openNotificationService({});
  ASSERT_FALSE(service);
  EXPECT_NE(service.error().message().find("desktop notifications"), std::string::npos)
      << service.error().message();
}

TEST_F(NotificationsTest, AServiceThatWentAwayFailsTheNextNotification) {
  test::NotificationRecorder recorder(tmp_.path());
  ASSERT_TRUE(recorder.ready());
  auto service = openNotificationService({});
  ASSERT_TRUE(service) << service.error().message();
  // stop() returns after the process has ended, while the service opened before stays in use. The
  // failure therefore has to come from notify() itself.
  recorder.stop();
  auto id = (*service)->notify({.title = "t", .body = "", .actions = {}});
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().message().find("desktop notification"), std::string::npos)
      << id.error().message();
}

#endif

}  // namespace
}  // namespace kestrune::platform
