// Revealing a file: the session's file manager over D-Bus, else the folder
// opener, and a failure when neither takes the request. The bus is a private
// dbus-daemon started here; the file manager is a stand-in served from this
// process; the opener is a stand-in script first on PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/open_url.h"
#include "private_bus.h"
#include "test_support/temp_dir.h"

extern char** environ;

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readText(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A file manager on the bus that records what it was asked to show, and
// answers either normally or with an error.
class StandInFileManager {
 public:
  // Needs DBUS_SESSION_BUS_ADDRESS to be set already, since the connection goes to the bus named
  // there. The name is requested before the thread starts, so a test can call the service as soon
  // as the object exists. From then on the thread drives the connection until the destructor joins
  // it.
  explicit StandInFileManager(bool refuse) : refuse_(refuse) {
    EXPECT_GE(sd_bus_open_user(&bus_), 0);
    // Static because sd-bus keeps using the table after registration. The signature "ass" is an
    // array of strings followed by one string, and the empty one means a reply without values.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("ShowItems", "ass", "", &StandInFileManager::showItems,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/FileManager1",
                                       "org.freedesktop.FileManager1", vtable, this),
              0);
    EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.FileManager1", 0), 0);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        // Zero means nothing was pending, so wait at most 50000 microseconds (50 ms); the limit
        // lets the loop notice stop_ even when no message arrives.
        if (r == 0) sd_bus_wait(bus_, 50000);
      }
    });
  }
  // The thread must be joined before the connection is closed, because it uses bus_ until its loop
  // ends.
  ~StandInFileManager() {
    stop_.store(true);
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  // Returns a copy taken under the lock, as the bus thread may be adding to the list.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Runs on the bus thread, with self being the pointer given at registration. The URIs are
  // recorded before refuse_ is looked at, so a refused request still shows up in calls().
  static int showItems(sd_bus_message* m, void* self, sd_bus_error* error) {
    auto* fm = static_cast<StandInFileManager*>(self);
    char** uris = nullptr;
    const char* startup = nullptr;
    // On success the array and each string in it belong to this method, which frees them below.
    int r = sd_bus_message_read_strv(m, &uris);
    if (r < 0) return r;
    // The result is checked only after the URIs are freed, so a failed read here does not leak
    // them.
    r = sd_bus_message_read(m, "s", &startup);
    {
      std::lock_guard lock(fm->mu_);
      // The array ends with a null pointer; testing u as well covers a null array.
      for (char** u = uris; u && *u; ++u) {
        fm->calls_.push_back(*u);
        free(*u);
      }
      free(uris);
    }
    if (r < 0) return r;
    if (fm->refuse_)
      return sd_bus_error_set(error, "org.freedesktop.DBus.Error.Failed", "cannot show it");
    return sd_bus_reply_method_return(m, "");
  }

  bool refuse_;
  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Each test gets its own bus, opener script and file to reveal. All three are found through
// process-wide environment variables, so SetUp must finish before a test calls revealFile or
// creates a StandInFileManager.
class Reveal : public ::testing::Test {
 protected:
  void SetUp() override {
    // A bus with no activatable services, so no real file manager answers.
    bus_ = std::make_unique<test::PrivateBus>(tmp_.path(), "session");
    const std::string& address = bus_->address();
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // The folder opener: records its arguments, exits as told.
    fs::create_directories(tmp_.path() / "bin");
    fs::path opener = tmp_.path() / "bin" / "xdg-open";
    // The script writes one argument per line and appends, so a second run or an extra argument
    // would show in the record. It reads OPENER_EXIT when it runs, so a test can change the exit
    // code without rewriting it.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$OPENER_RECORD\"\nexit "
                             "\"$OPENER_EXIT\"\n";
    fs::permissions(opener, fs::perms::owner_all);
    // Copied into a string before PATH is replaced, because setenv may invalidate the pointer
    // getenv returned.
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((tmp_.path() / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("OPENER_RECORD", record().c_str(), 1);
    openerExits(0);

    fs::create_directories(tmp_.path() / "my files");
    // The name holds a space, '#', '%' and non-ASCII letters, all of which must be escaped in a
    // file URL.
    file_ = tmp_.path() / "my files" / "报告 #1 100%.txt";
    std::ofstream(file_) << "x";
  }

  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    bus_.reset();
  }

  void openerExits(int code) { ::setenv("OPENER_EXIT", std::to_string(code).c_str(), 1); }
  fs::path record() const { return tmp_.path() / "opener.log"; }
  // Empty when the opener never ran, since the record does not exist then.
  std::string opened() const { return readText(record()); }

  // What the file manager must be asked for: the path percent-encoded.
  std::string expectedUrl() const {
    // 报告 is E6 8A A5 E5 91 8A in UTF-8, the space becomes %20, '#' becomes %23 and '%' becomes
    // %25. The temporary directory is inserted unescaped.
    return "file://" + tmp_.path().string() + "/my%20files/%E6%8A%A5%E5%91%8A%20%231%20100%25.txt";
  }

  kestrune::test::TempDir tmp_;
  std::unique_ptr<test::PrivateBus> bus_;
  std::string oldPath_;
  fs::path file_;
};

TEST_F(Reveal, FileManagerShowsTheEncodedFile) {
  // expectedUrl() does not escape the temporary directory, so the comparison would be wrong if
  // that path held one of these characters.
  ASSERT_EQ(tmp_.path().string().find_first_of(" #%"), std::string::npos);
  StandInFileManager fm(false);
  auto r = revealFile(file_.string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(fm.calls(), std::vector<std::string>{expectedUrl()});
  EXPECT_EQ(opened(), "") << "the folder was opened although the file manager answered";
}

TEST_F(Reveal, RefusalFallsBackToOpeningTheFolder) {
  StandInFileManager fm(true);
  auto r = revealFile(file_.string());
  ASSERT_TRUE(r) << r.error().message();
  // The file manager was asked once before the folder was opened, so the fallback did not skip it.
  EXPECT_EQ(fm.calls().size(), 1u);
  EXPECT_EQ(opened(), (tmp_.path() / "my files").string() + "\n");
}

TEST_F(Reveal, WithoutAFileManager) {
  struct Case {
    int openerExit;
    bool ok;
  } cases[] = {{0, true}, {3, false}};
  for (const auto& c : cases) {
    // The script appends, so without this the second case would also read the first case's line.
    fs::remove(record());
    openerExits(c.openerExit);
    auto r = revealFile(file_.string());
    EXPECT_EQ(r.has_value(), c.ok) << "opener exit " << c.openerExit;
    EXPECT_EQ(opened(), (tmp_.path() / "my files").string() + "\n");
    // Reached with exit code 3, where the error has to mention both the file manager and the
    // opener's exit code.
    if (!r) {
      EXPECT_NE(r.error().message().find("file manager"), std::string::npos) << r.error().message();
      EXPECT_NE(r.error().message().find("xdg-open exited with 3"), std::string::npos)
          << r.error().message();
    }
  }
}

TEST_F(Reveal, NoBusAndNoOpenerIsAFailure) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp_.path() / "nobus").string()).c_str(),
           1);
  ::setenv("PATH", (tmp_.path() / "empty").c_str(), 1);
  auto r = revealFile(file_.string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("reveal file"), std::string::npos) << r.error().message();
  EXPECT_EQ(opened(), "");
}

TEST_F(Reveal, RelativePathIsRefused) { EXPECT_FALSE(revealFile("my files/a.txt")); }

}  // namespace
}  // namespace kestrune::platform
