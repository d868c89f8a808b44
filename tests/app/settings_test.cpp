/*
 * Checks how desktop settings are loaded, migrated, saved and read from a page, and how a sleep
 * guard takes and gives back its hold. The load cases put raw JSON in a temporary directory, call
 * loadSettings and compare the whole struct. The store tests go through SettingsStore and look at
 * its in-memory copy, the file or both. KESTRUNE_COMPANY_URL is shared by the whole process and
 * feeds the choice of connection mode, so EnvGuard must fix it before a load that depends on it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "app/settings.h"
#include "base/file_io.h"
#include "test_support/temp_dir.h"

using namespace kestrune;
using namespace kestrune::app;

namespace {

// Null removes the variable while "" sets it to an empty value; the two are different states and
// the cases use both. The destructor removes it rather than restoring an earlier value, so the
// next test starts without it.
struct EnvGuard {
  explicit EnvGuard(const char* value) {
    // The final 1 overwrites an existing value, so one inherited from the shell cannot decide a
    // case.
    if (value) setenv("KESTRUNE_COMPANY_URL", value, 1);
    else unsetenv("KESTRUNE_COMPANY_URL");
  }
  ~EnvGuard() { unsetenv("KESTRUNE_COMPANY_URL"); }
};

// The exact-file test below shows these values: locale zh, port 8088, tray on, company mode. A
// case expecting one of them need not set it.
Settings defaults() { return Settings{}; }

// Starts from the defaults, so a case names just the fields that differ and still checks the
// others.
Settings with(std::function<void(Settings&)> f) {
  Settings s;
  f(s);
  return s;
}

}  // namespace

TEST(LoadSettings, StoredFilesAndMigrations) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    const char* env;                  // KESTRUNE_COMPANY_URL
    Settings want;
  };
  // No file and a file without keys are different starting points. The first gives zh and company;
  // the second gives en and a mode worked out from whether a server address is known.
  const Case cases[] = {
      {"missing file gives defaults", std::nullopt, nullptr, defaults()},
      {"legacy mac sleep key, no server",
       R"({"preventSleepMac": true})", nullptr, with([](Settings& s) {
         // The file exists but has no locale, so en is expected, not the zh of a first start.
         s.Locale = "en";
         s.PreventSleep = true;
         s.ConnectionMode = "local";
       })},
      {"legacy mac sleep key, server from environment",
       R"({"preventSleepMac": true})", "https://corp.example", with([](Settings& s) {
         s.Locale = "en";
         s.PreventSleep = true;
         // The address in the environment decides the mode but is not copied into CompanyURL,
         // which stays at its default.
         s.ConnectionMode = "company";
       })},
      {"environment set to empty still counts as no server", R"({"locale":"zh"})", "",
       with([](Settings& s) { s.ConnectionMode = "local"; })},
      {"unknown locale becomes en, port 0 becomes 8088",
       R"({"locale":"fr","port":0,"connectionMode":"company"})", nullptr,
       with([](Settings& s) { s.Locale = "en"; })},
      {"present empty mode is kept", R"({"locale":"zh","connectionMode":""})", nullptr,
       with([](Settings& s) { s.ConnectionMode = ""; })},
      {"stored server without mode key is company mode",
       R"({"locale":"zh","companyUrl":"https://a.example","companyRemember":true})", nullptr,
       with([](Settings& s) {
         // The migrated mode is company, which is also the default, so it is not set here.
         s.CompanyURL = "https://a.example";
         s.CompanyRemember = true;
       })},
      {"explicit preventSleep wins over the legacy key",
       R"({"locale":"zh","preventSleep":true,"preventSleepMac":false,"connectionMode":"company"})",
       nullptr, with([](Settings& s) { s.PreventSleep = true; })},
      {"damaged file gives the defaults with the mode migration", R"({"locale":"zh", "autos)",
       nullptr, with([](Settings& s) {
         // Damaged text is dropped as a whole: even the complete "zh" before the cut is lost, and
         // the result is that of a file with no keys.
         s.Locale = "en";
         s.ConnectionMode = "local";
       })},
      {"a mistyped value costs only itself",
       R"({"locale":"zh","autostart":"yes","minimizeToTray":false,"port":"x","connectionMode":"company"})",
       nullptr, with([](Settings& s) { s.MinimizeToTray = false; })},
      {"keys differing in case are accepted",
       R"({"Locale":"zh","PreventSleep":true,"connectionMode":"company"})", nullptr,
       with([](Settings& s) { s.PreventSleep = true; })},
      {"zero journal retention keeps every receipt",
       R"({"locale":"zh","journalRetentionDays":0,"connectionMode":"company"})", nullptr,
       with([](Settings& s) { s.JournalRetentionDays = 0; })},
      {"negative journal retention keeps the default",
       R"({"locale":"zh","journalRetentionDays":-5,"connectionMode":"company"})", nullptr,
       defaults()},
      {"not an object", "[1,2]", nullptr, with([](Settings& s) {
         // Valid JSON of the wrong shape counts as a file without keys, not as a missing file.
         s.Locale = "en";
         s.ConnectionMode = "local";
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // Must come before loadSettings; it is undone at the end of the iteration, so cases do not
    // affect each other.
    EnvGuard env(c.env);
    // With nullopt nothing is written, which is how a first start looks.
    if (c.file) {
      ASSERT_TRUE(writeFileAtomic(settingsPath(dir.path()), *c.file, 0644));
    }
    Settings got = loadSettings(dir.path());
    EXPECT_EQ(got, c.want) << "locale=" << got.Locale << " mode=" << got.ConnectionMode
                           << " sleep=" << got.PreventSleep << " tray=" << got.MinimizeToTray;
  }
}

// Two missing directory levels must be created by the save. The text is compared byte for byte, so
// key order, the two-space indent and the missing final newline are fixed. Server address,
// remember flag, journal retention and write notifications are absent because they hold their
// defaults.
TEST(SettingsStore, FirstSaveWritesTheExactFile) {
  test::TempDir dir;
  EnvGuard env(nullptr);
  auto home = dir.path() / "nested" / ".kestrune";
  SettingsStore store(home, loadSettings(home));
  ASSERT_TRUE(store.save(store.get()));
  auto bytes = readFile(settingsPath(home));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            "{\n  \"locale\": \"zh\",\n  \"autostart\": false,\n  \"minimizeToTray\": true,\n"
            "  \"preventSleep\": false,\n  \"port\": 8088,\n  \"connectionMode\": \"company\"\n}");
  struct stat st {};
  ASSERT_EQ(stat(settingsPath(home).c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// An empty mode is written by leaving its key out, and a false companyRemember in the old file is
// not carried into the new one.
TEST(SettingsStore, EmptyModeAndZeroPortAreWrittenAsTheRulesSay) {
  test::TempDir dir;
  EnvGuard env(nullptr);
  ASSERT_TRUE(writeFileAtomic(settingsPath(dir.path()),
                              R"({"locale":"en","connectionMode":"","companyRemember":false})"));
  SettingsStore store(dir.path(), loadSettings(dir.path()));
  Settings next = store.get();
  next.Port = 0;
  ASSERT_TRUE(store.save(next));
  EXPECT_EQ(*readFile(settingsPath(dir.path())),
            "{\n  \"locale\": \"en\",\n  \"autostart\": false,\n  \"minimizeToTray\": true,\n"
            "  \"preventSleep\": false,\n  \"port\": 8088\n}");
  // Port 0 is replaced before it is stored as well as before it is written, so memory and file
  // agree on 8088.
  EXPECT_EQ(store.get().Port, 8088);
}

// A page may change the locale through save, but the mode, address, remember flag and journal
// retention it sends are ignored in favour of what the store holds. The first three change through
// saveConnection and saveCompanyRemember.
TEST(SettingsStore, SaveKeepsTheConnectionFields) {
  test::TempDir dir;
  SettingsStore store(dir.path(), Settings{});
  ASSERT_TRUE(store.saveConnection("company", "https://a.example"));
  ASSERT_TRUE(store.saveCompanyRemember(true));
  Settings page;
  page.Locale = "en";
  page.ConnectionMode = "local";
  page.CompanyURL = "https://evil.example";
  page.CompanyRemember = false;
  page.JournalRetentionDays = 1;
  ASSERT_TRUE(store.save(page));
  Settings got = store.get();
  EXPECT_EQ(got.Locale, "en");
  EXPECT_EQ(got.ConnectionMode, "company");
  EXPECT_EQ(got.CompanyURL, "https://a.example");
  EXPECT_TRUE(got.CompanyRemember);
  EXPECT_EQ(got.JournalRetentionDays, kDefaultJournalRetentionDays);
  // A fresh load must equal the in-memory copy, so the kept fields also reached the disk.
  EXPECT_EQ(loadSettings(dir.path()), got);
}

// Remembering belongs to one address: saving a.example again keeps the flag, and switching to
// b.example clears it.
TEST(SettingsStore, SaveConnectionKeepsRememberOnlyForTheSameAddress) {
  test::TempDir dir;
  SettingsStore store(dir.path(), Settings{});
  ASSERT_TRUE(store.saveConnection("company", "https://a.example"));
  ASSERT_TRUE(store.saveCompanyRemember(true));
  ASSERT_TRUE(store.saveConnection("company", "https://a.example"));
  EXPECT_TRUE(store.get().CompanyRemember);
  ASSERT_TRUE(store.saveConnection("company", "https://b.example"));
  EXPECT_FALSE(store.get().CompanyRemember);
  EXPECT_EQ(store.get().CompanyURL, "https://b.example");
}

TEST(SettingsStore, FailedWriteKeepsTheOldValues) {
  test::TempDir dir;
  SettingsStore store(dir.path(), Settings{});
  // Creates the file and gives the store a value that differs from the later "zh", so a change
  // made before the write succeeded would show.
  ASSERT_TRUE(store.saveLocale("en"));
  // A directory where the file should be makes the rename fail, even for root.
  std::filesystem::remove(settingsPath(dir.path()));
  std::filesystem::create_directory(settingsPath(dir.path()));
  auto r = store.saveLocale("zh");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("desktop-settings.json"), std::string::npos);
  EXPECT_EQ(store.get().Locale, "en");
  // Nothing half-written is left beside it.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "desktop-settings.json");
}

// The parent of the settings file is itself a regular file, so the write cannot work and the
// default locale must stay.
TEST(SettingsStore, DataDirectoryThatIsAFileFails) {
  test::TempDir dir;
  ASSERT_TRUE(writeFileAtomic(dir.path() / "home", "x"));
  SettingsStore store(dir.path() / "home", Settings{});
  EXPECT_FALSE(store.saveLocale("en"));
  EXPECT_EQ(store.get().Locale, "zh");
}

// The starter returns the function that ends the hold. Switching off an idle guard succeeds
// without a release, and repeating set(true) or set(false) adds no second start or release.
TEST(SleepGuardTest, StartsOnceAndReleasesOnce) {
  int starts = 0, releases = 0;
  SleepGuard guard([&]() -> Result<std::function<void()>> {
    ++starts;
    return std::function<void()>([&] { ++releases; });
  });
  ASSERT_TRUE(guard.set(false));
  EXPECT_EQ(releases, 0);
  ASSERT_TRUE(guard.set(true));
  ASSERT_TRUE(guard.set(true));
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(guard.active());
  ASSERT_TRUE(guard.set(false));
  ASSERT_TRUE(guard.set(false));
  EXPECT_EQ(releases, 1);
  EXPECT_FALSE(guard.active());
}

// The starter's error comes back unchanged, and the guard must not count itself as active without
// a release function to call.
TEST(SleepGuardTest, FailedStartStaysInactive) {
  SleepGuard guard([]() -> Result<std::function<void()>> { return fail("prevent sleep on Linux: no bus"); });
  auto r = guard.set(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "prevent sleep on Linux: no bus");
  EXPECT_FALSE(guard.active());
}

// Unlike journal retention, this field is taken from the settings passed to save.
TEST(SettingsStore, AgentWriteNotificationsAreOnUnlessTurnedOff) {
  test::TempDir dir;
  EnvGuard env(nullptr);
  EXPECT_TRUE(loadSettings(dir.path()).notifyAgentWrites) << "first start";
  SettingsStore store(dir.path(), loadSettings(dir.path()));
  Settings off = store.get();
  off.notifyAgentWrites = false;
  ASSERT_TRUE(store.save(off));
  auto bytes = readFile(settingsPath(dir.path()));
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("\"notifyAgentWrites\": false"), std::string::npos) << *bytes;
  EXPECT_FALSE(loadSettings(dir.path()).notifyAgentWrites);
  Settings on = store.get();
  on.notifyAgentWrites = true;
  ASSERT_TRUE(store.save(on));
  // On is expressed by leaving the key out, so a missing key has to load as true.
  EXPECT_EQ(readFile(settingsPath(dir.path()))->find("notifyAgentWrites"), std::string::npos);
  EXPECT_TRUE(loadSettings(dir.path()).notifyAgentWrites);

  // A page that does not send the key leaves it on; one that sends false turns it off.
  EXPECT_TRUE(settingsFromPage(*parseJson(R"({"locale":"en"})")).notifyAgentWrites);
  // A value of the wrong type counts as not sent, so the string "no" does not turn notifications
  // off.
  EXPECT_TRUE(settingsFromPage(*parseJson(R"({"notifyAgentWrites":"no"})")).notifyAgentWrites);
  EXPECT_FALSE(settingsFromPage(*parseJson(R"({"notifyAgentWrites":false})")).notifyAgentWrites);
}
