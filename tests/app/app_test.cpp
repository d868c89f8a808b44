/*
 * Drives a real App against an in-memory framework and checks what reaches the fake windows, tray,
 * autostart entry and settings file. Harness builds the App with replaced factories and short
 * timings. A test then calls start(), which also waits for background tasks, and acts through
 * window events, key presses or service calls. Most of the state is read back from the fake, so
 * those checks need start() first. Work that finishes on other threads is polled with eventually()
 * instead of being checked at once.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "app/app.h"
#include "app/page_scripts.h"
#include "base/file_io.h"
#include "fake_shell.h"
#include "platform/process_tree.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"

extern char** environ;

using namespace kestrune;
using namespace kestrune::app;
using test::eventually;
using test::FakeApplication;
using test::FakeWindow;

namespace {

// Owns one App and all that its callbacks touch. app is declared last and so destroyed first,
// while the folder, the counters and the flags that the callbacks reach through this still exist.
struct Harness {
  test::TempDir dir;
  FakeApplication* fake = nullptr;
  std::atomic<FakeApplication*> made = nullptr;  // fake, published to other threads
  std::atomic<int> sleepStarts = 0, sleepReleases = 0;
  std::atomic<bool> sleepFails = false;
  std::unique_ptr<App> app;

  explicit Harness(std::function<void(FakeApplication&)> setup = {},
                   std::optional<std::string> settingsFile = std::nullopt) {
    // Cleared so that the outcome does not depend on the environment the tests are run from.
    unsetenv("KESTRUNE_COMPANY_URL");
    if (settingsFile) {
      EXPECT_TRUE(writeFileAtomic(settingsPath(dir.path()), *settingsFile));
    }
    AppConfig c;
    c.dataDir = dir.path();
    // fake stays null until the App calls this factory, so main(), prefs() and panel() can be used
    // only after that. The App owns the application; fake is a plain pointer into it and must not
    // be used once the App is gone.
    c.makeApplication = [this, setup](const shell::ApplicationOptions& o) {
      auto a = std::make_unique<FakeApplication>(o);
      fake = a.get();
      if (setup) setup(*a);
      // Stored after setup has run, so a thread that reads a non-null made also sees the prepared
      // fake and the fake member written before it.
      made = a.get();
      return a;
    };
    // sleepFails is read at each request, so a test can make the starter refuse after the App has
    // been built. On success the App receives a release function, and the two counters let a test
    // match starts with releases.
    c.sleepStarter = [this]() -> Result<std::function<void()>> {
      if (sleepFails) return fail("prevent sleep on Linux: refused");
      ++sleepStarts;
      return std::function<void()>([this] { ++sleepReleases; });
    };
    // Only the tray icon exists here, with a recognisable text as its bytes, so a test can tell
    // that this asset reached the tray.
    c.assets = [](std::string_view p) -> std::optional<std::string_view> {
      if (p == "tray-icon.png") return std::string_view("PNGBYTES");
      return std::nullopt;
    };
    c.timings.injectionCycles = 2;
    c.timings.injectionPeriod = std::chrono::milliseconds(5);
    c.timings.dashboardPrefs = std::chrono::milliseconds(5);
    app = std::make_unique<App>(std::move(c));
  }
  // Start-up hands the stored autostart and sleep choices to a task; the
  // tests look at their outcome once it is done.
  void start() {
    ASSERT_TRUE(app->start());
    settle();
  }
  // Polls for at most 1000 rounds of 5 ms, about five seconds, and then returns without failing. A
  // task that hangs therefore shows up in the expectations that follow, not here.
  void settle() {
    for (int i = 0; i < 1000 && app->tasks().running() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The indexes follow the order in which the App creates its windows: main, preferences, device
  // panel. Changing that order means changing these three methods.
  FakeWindow* main() { return fake->window(0); }
  FakeWindow* prefs() { return fake->window(1); }
  FakeWindow* panel() { return fake->window(2); }
  // Flattens result and failure into one string so a test can compare either directly. With from
  // left null the call names no window, and the tests rely on SaveSettings, ShowMain and Quit
  // being accepted that way.
  std::string call(const std::string& op, const std::string& args = "[]",
                   shell::Window* from = nullptr) {
    auto r = app->callOperation(op, args, shell::CallContext{from});
    return r ? *r : "error: " + r.error().message();
  }
};

}  // namespace

TEST(AppStart, CreatesTheWindowsAndTrayOfTheTable) {
  // The setup callback runs before the App receives the application, so the dark theme is already
  // in place when the main window's background is chosen. The expected 14, 14, 14 depends on it;
  // the next test leaves it unset and expects 245, 246, 248.
  Harness h([](FakeApplication& a) { a.dark = true; });
  h.start();
  EXPECT_EQ(h.fake->options.name, "kestrune");
  EXPECT_EQ(h.fake->options.description, "kestrune desktop");
  EXPECT_EQ(h.fake->options.service, h.app.get());
  EXPECT_FALSE(h.fake->options.quitOnLastWindowClosed);
  EXPECT_EQ(h.fake->options.flagsJson, R"({"kestruneNativeTitlebar":true})");
  ASSERT_EQ(h.fake->windows.size(), 3u);

  auto& m = h.main()->options;
  EXPECT_EQ(m.name, "main");
  EXPECT_EQ(m.title, "kestrune");
  EXPECT_EQ(m.url, "/login.html");
  EXPECT_EQ(std::pair(m.width, m.height), std::pair(1200, 800));
  EXPECT_FALSE(m.frameless);
  EXPECT_FALSE(m.hidden);
  EXPECT_TRUE(m.acceptSimpleEvents);
  EXPECT_EQ(m.background, (shell::Rgba{14, 14, 14, 255}));

  // No settings file was given, so the titles of this window and the device panel are the Chinese
  // ones of the default locale.
  auto& p = h.prefs()->options;
  EXPECT_EQ(p.title, "kestrune设置");
  EXPECT_EQ(p.url, "/?settings=1");
  EXPECT_EQ(std::pair(p.width, p.height), std::pair(400, 484));
  EXPECT_TRUE(p.frameless && p.hidden && p.alwaysOnTop && p.skipTaskbar);
  EXPECT_FALSE(p.resizable);
  EXPECT_EQ(p.background, (shell::Rgba{255, 255, 255, 255}));

  auto& d = h.panel()->options;
  EXPECT_EQ(d.title, "kestrune — 本机文件授权");
  EXPECT_EQ(d.url, "/company.html");
  EXPECT_EQ(std::pair(d.width, d.height), std::pair(580, 760));
  EXPECT_TRUE(d.hidden);
  EXPECT_FALSE(d.frameless);

  auto& tray = *h.fake->trays.at(0);
  EXPECT_EQ(tray.currentTooltip(), "kestrune");
  EXPECT_EQ(tray.icon, "PNGBYTES");
  EXPECT_EQ(tray.attached, h.prefs());
  EXPECT_EQ(tray.offset, 6);
  // A right click must both show the preferences and focus them, exactly once.
  tray.right();
  EXPECT_TRUE(h.prefs()->visible);
  EXPECT_EQ(h.prefs()->focuses, 1);
}

// The stored file supplies the language before the windows are made, while autostart and sleep
// prevention are applied by a task. The last two checks hold only because start() waits for that
// task.
TEST(AppStart, EnglishTitlesAndLightThemeAndStoredChoicesApplied) {
  Harness h({}, std::string(R"({"locale":"en","autostart":true,"preventSleep":true})"));
  h.start();
  EXPECT_EQ(h.main()->options.background, (shell::Rgba{245, 246, 248, 255}));
  EXPECT_EQ(h.prefs()->options.title, "kestrune Settings");
  EXPECT_EQ(h.panel()->options.title, "kestrune — Local file permissions");
  EXPECT_TRUE(h.fake->autostart);
  EXPECT_EQ(h.sleepStarts, 1);
}

TEST(AppStart, FirstStartRemovesAnAutostartEntryAndSurvivesFailures) {
  // Without a settings file the stored choice is autostart off. The system entry that already
  // exists is brought into line with it, in a single call.
  Harness h([](FakeApplication& a) { a.autostart = true; });
  h.sleepFails = true;
  h.start();
  EXPECT_FALSE(h.fake->autostart);
  EXPECT_EQ(h.fake->autostartCalls, 1);
  // A second App meets a failure on each side, autostart and sleep prevention, and must still come
  // up with its three windows.
  Harness broken([](FakeApplication& a) { a.autostartError = "registry locked"; },
                 std::string(R"({"preventSleep":true})"));
  broken.sleepFails = true;
  broken.start();  // both failures are only logged
  EXPECT_EQ(broken.fake->windows.size(), 3u);
}

TEST(AppEvents, SenderRulesOfTheWindowActions) {
  Harness h;
  h.start();
  // Showing the device panel depends on the sender: the event is ignored from settings and obeyed
  // from main. Minimise, toggle-maximise and close below act on the main window even for invented
  // sender names.
  h.fake->emitFromPage("desktop:show-device", "settings");
  EXPECT_FALSE(h.panel()->visible);
  h.fake->emitFromPage("desktop:show-device", "main");
  EXPECT_TRUE(h.panel()->visible);
  h.fake->emitFromPage("desktop:minimise", "some-other-window");
  EXPECT_TRUE(h.main()->minimised);
  h.fake->emitFromPage("desktop:toggle-maximise", "x");
  EXPECT_TRUE(h.main()->maximised);
  h.fake->emitFromPage("desktop:toggle-maximise", "main");
  EXPECT_FALSE(h.main()->maximised);
  h.fake->emitFromPage("desktop:close", "y");
  EXPECT_FALSE(h.main()->visible);
}

TEST(AppWindows, ClosingHidesUntilAQuitIsRequested) {
  Harness h;
  h.start();
  // A close by the user is turned into hiding, so the window object survives and can be shown
  // again. The same is checked for the preferences and the device panel.
  h.main()->userClose();
  EXPECT_FALSE(h.main()->closed);
  EXPECT_FALSE(h.main()->visible);
  h.prefs()->show();
  h.prefs()->userClose();
  EXPECT_FALSE(h.prefs()->closed);
  EXPECT_FALSE(h.prefs()->visible);
  h.panel()->show();
  h.panel()->userClose();
  EXPECT_FALSE(h.panel()->closed);
  EXPECT_FALSE(h.panel()->visible);
  h.prefs()->show();
  // The preferences also hide when they lose focus, with no close involved.
  h.prefs()->fire(shell::WindowEvent::LostFocus);
  EXPECT_FALSE(h.prefs()->visible);

  h.app->requestQuit();
  EXPECT_TRUE(h.fake->quitRequested);
  // After requestQuit() the same user action really closes the window. It is shown again first
  // because the earlier close left it hidden.
  h.main()->show();
  h.main()->userClose();
  EXPECT_TRUE(h.main()->closed);
}

// press() tells whether the window has a binding for the key. That is why Esc must give true in
// the preferences and false in the main window, where the key is left to the page.
TEST(AppWindows, KeyboardOpensThePreferencesClosesThemAndQuits) {
  Harness h;
  h.start();
  // Ctrl+, from the main window or the device panel: the preferences, as a
  // right click on the tray icon shows them.
  EXPECT_FALSE(h.prefs()->visible);
  EXPECT_TRUE(h.main()->press("Ctrl+,"));
  EXPECT_TRUE(h.prefs()->visible);
  EXPECT_TRUE(h.prefs()->press("Esc"));
  EXPECT_FALSE(h.prefs()->visible);
  EXPECT_TRUE(h.panel()->press("Ctrl+,"));
  EXPECT_TRUE(h.prefs()->visible);
  EXPECT_FALSE(h.main()->press("Esc")) << "Esc belongs to the pages of the main window";

  EXPECT_FALSE(h.fake->quitRequested);
  EXPECT_TRUE(h.main()->press("Ctrl+Q"));
  EXPECT_TRUE(h.fake->quitRequested);
  EXPECT_TRUE(h.app->quitting()) << "the quit button's own request";
  // The shortcut stays bound in the other two windows, and asking again while already quitting is
  // accepted.
  EXPECT_TRUE(h.prefs()->press("Ctrl+Q") && h.panel()->press("Ctrl+Q"));
}

TEST(AppWindows, MinimiseHidesOnlyWithMinimizeToTray) {
  for (bool toTray : {true, false}) {
    Harness h({}, std::string(R"({"locale":"zh","minimizeToTray":)") +
                      (toTray ? "true" : "false") + "}");
    h.start();
    // The event is fired separately after the fake's state changes, as the App reacts to the
    // event. With minimizeToTray true the window ends up hidden; with false it stays visible,
    // merely minimised.
    h.main()->minimise();
    h.main()->fire(shell::WindowEvent::Minimised);
    EXPECT_EQ(h.main()->visible, !toTray) << toTray;
  }
}

TEST(AppWindows, ShowAndToggleMainWindow) {
  Harness h;
  h.start();
  h.main()->minimise();
  h.app->toggleMainWindow();  // minimised counts as not shown
  EXPECT_FALSE(h.main()->minimised);
  EXPECT_TRUE(h.main()->visible);
  h.app->toggleMainWindow();
  EXPECT_FALSE(h.main()->visible);
  h.app->showWindow();
  EXPECT_TRUE(h.main()->visible);
  // The toggle from the minimised state and showWindow() each bring the window forward, which
  // makes two. The check is a lower bound, so further focus calls do not break it.
  EXPECT_GE(h.main()->focuses, 2);
  h.prefs()->show();
  // Without a dock hook this does nothing, and the next check then fails because the preferences
  // have just been shown.
  h.fake->dock ? h.fake->dock(*std::make_unique<shell::HookEvent>()) : void();
  EXPECT_FALSE(h.prefs()->visible);
}

TEST(AppBoot, RunsOnceAfterTheFirstNavigation) {
  Harness h;
  h.start();
  EXPECT_EQ(h.app->bootCount(), 0u);
  h.main()->fire(shell::WindowEvent::NavigationCompleted);
  EXPECT_TRUE(eventually([&] { return h.app->bootCount() == 1; }));
  h.main()->fire(shell::WindowEvent::NavigationCompleted);
  h.main()->fire(shell::WindowEvent::NavigationCompleted);
  // That something does not happen cannot be polled for, so the test gives a wrong second boot 50
  // ms to appear before counting again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(h.app->bootCount(), 1u);
  EXPECT_EQ(h.main()->url(), "/login.html");  // nothing remembered: the sign-in page stays
}

TEST(AppSettings, SaveSettingsRollsBackAutostartWhenSleepPreventionFails) {
  Harness h;
  h.start();
  // Set after start() so that only the save meets the refusal. The save is all or nothing: one
  // refused part leaves the system's autostart, the language and minimizeToTray at their former
  // values.
  h.sleepFails = true;
  std::string got = h.call("SaveSettings", R"([{"locale":"en","autostart":true,"minimizeToTray":false,"preventSleep":true}])");
  EXPECT_EQ(got, "error: prevent sleep on Linux: refused");
  EXPECT_FALSE(h.fake->autostart);  // restored
  EXPECT_EQ(h.app->GetSettings().Locale, "zh");
  EXPECT_TRUE(h.app->GetSettings().MinimizeToTray);
}

TEST(AppSettings, AutostartThatDoesNotTakeReturnsThePreviousSettings) {
  // The fake's autostart state stays off whatever is requested, so the App can notice only by
  // comparing the state with the request. The result then carries both an error and a value, and
  // the value holds the previous settings, not the requested ones.
  Harness h([](FakeApplication& a) { a.autostartIgnoresRequests = true; });
  h.start();
  auto r = h.app->SaveSettings([] {
    Settings s;
    s.Locale = "en";
    s.Autostart = true;
    return s;
  }());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "autostart state did not update");
  EXPECT_FALSE(r.value.Autostart);
  EXPECT_EQ(r.value.Locale, "zh");
  EXPECT_EQ(h.sleepStarts, 0);
}

TEST(AppSettings, SaveSettingsStoresAndAppliesThePreferences) {
  Harness h;
  h.start();
  std::string got = h.call("SaveSettings", R"([{"locale":"en","autostart":true,"minimizeToTray":false,"preventSleep":true,"companyUrl":"https://evil.example"}])");
  // The answer holds port and connectionMode, which the page did not send, and leaves out the
  // companyUrl that it did send.
  EXPECT_EQ(got, R"({"locale":"en","autostart":true,"minimizeToTray":false,"preventSleep":true,"port":8088,"connectionMode":"company"})");
  EXPECT_TRUE(h.fake->autostart);
  EXPECT_EQ(h.sleepStarts, 1);
  EXPECT_EQ(h.prefs()->title, "kestrune Settings");
  EXPECT_EQ(h.main()->title, "kestrune");
  // Must be an ASSERT, since back() on an empty vector is undefined. The script passes the new
  // language to the main window's page through its local storage.
  ASSERT_FALSE(h.main()->scripts.empty());
  EXPECT_EQ(h.main()->scripts.back(),
            "(function(){try{localStorage.setItem('kestrune:ui-locale',\"en\");}catch(e){}})();");
  EXPECT_EQ(loadSettings(h.dir.path()).Locale, "en");
  // Turning sleep prevention off releases it.
  h.call("SaveSettings", R"([{"locale":"en","autostart":true,"minimizeToTray":false,"preventSleep":false}])");
  EXPECT_EQ(h.sleepReleases, 1);
}

TEST(AppSettings, FailedWriteReportsAndKeepsTheOldValues) {
  Harness h;
  h.start();
  // A directory in the file's place makes the write fail even when the tests run as root, where
  // read-only permissions would not.
  std::filesystem::create_directory(settingsPath(h.dir.path()));
  std::string got = h.call("SaveSettings", R"([{"locale":"en","minimizeToTray":true}])");
  EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
  // The values in memory must not run ahead of the file: after the failed write the locale is
  // still zh.
  EXPECT_EQ(h.call("GetSettings"), R"({"locale":"zh","autostart":false,"minimizeToTray":true,"preventSleep":false,"port":8088,"connectionMode":"company"})");
}

TEST(AppSettings, GetSettingsStatusFollowsTheSystem) {
  Harness h;
  h.start();
  h.fake->autostart = true;  // changed outside the client
  auto r = h.app->GetSettingsStatus();
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.value.Autostart);
  // Reading the status also writes the system's state back to the settings file, which is why this
  // check loads the file again.
  EXPECT_TRUE(loadSettings(h.dir.path()).Autostart);
  h.fake->statusError = "no registry";
  EXPECT_EQ(h.call("GetSettingsStatus"), "error: read autostart status: no registry");
}

TEST(AppSettings, BeforeTheApplicationExists) {
  // start() is left out on purpose, so no application exists and fake is null. Setting autostart
  // reports an error, while asking for the status still succeeds.
  Harness h;
  EXPECT_EQ(h.app->setAutostart(true).error->message(),
            "autostart is unavailable before the application starts");
  EXPECT_FALSE(h.app->GetSettingsStatus().error);
}

TEST(AppSettings, LoginLocale) {
  Harness h;
  h.start();
  // An unsupported language must change neither memory nor disk. The file check also relies on
  // start() writing no settings file by itself.
  EXPECT_EQ(h.call("SaveLoginLocale", R"(["fr"])"), "error: unsupported locale");
  EXPECT_EQ(h.app->GetSettings().Locale, "zh");
  EXPECT_FALSE(std::filesystem::exists(settingsPath(h.dir.path())));
  std::string got = h.call("SaveLoginLocale", R"(["en"])");
  EXPECT_NE(got.find(R"("locale":"en")"), std::string::npos);
  EXPECT_EQ(h.prefs()->title, "kestrune Settings");
  EXPECT_EQ(h.panel()->title, "kestrune — Local file permissions");
  // The page's own locale is not touched.
  for (const auto& script : h.main()->scripts) EXPECT_EQ(script.find("kestrune:ui-locale"), std::string::npos);
}

TEST(AppOperations, UnknownAndMalformedCalls) {
  Harness h;
  h.start();
  EXPECT_EQ(h.call("NoSuchThing"), "error: unknown operation NoSuchThing");
  EXPECT_EQ(h.call("GetSettings", "{"), "error: invalid arguments");
  EXPECT_EQ(h.call("SupportsLocalMode"), "false");
  EXPECT_EQ(h.call("UseLocalMode", "[]", h.panel()),
            "error: 企业客户端请连接公司服务器 / Connect this company client to your server");
  h.call("ShowMain");
  EXPECT_TRUE(h.main()->visible);
  h.prefs()->show();
  h.call("HideSettings");
  EXPECT_FALSE(h.prefs()->visible);
}

TEST(AppShutdown, QuitEndsTheLoopAndShutsDownInOrder) {
  Harness h({}, std::string(R"({"preventSleep":true})"));
  // A child process tree owned by the desktop: a shell that starts a grandchild.
  platform::becomeChildSubreaper();
  pid_t pid = 0;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Together with group 0 below, this makes the shell the leader of a new process group whose id
  // is its own pid. Signalling -pid then reaches the shell and its sleep together, without
  // touching the test process.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // The wait keeps the shell alive as the parent of the background sleep, so there are two
  // generations to end. Sixty seconds is far longer than shutdown should take, so the group does
  // not vanish by itself.
  const char* argv[] = {"/bin/sh", "-c", "sleep 60 & wait", nullptr};
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ), 0);
  posix_spawnattr_destroy(&attr);
  h.app->setChildProcess({pid});

  // Starts at -1 so that the final 0 can only come from run(). It is read after join(), which
  // makes the other thread's write visible.
  int status = -1;
  std::thread runner([&] { status = h.app->run(); });
  // The loop runs once start() has made every window.
  ASSERT_TRUE(eventually([&] {
    // Polls the atomic made, because fake is a plain pointer that the runner thread may be writing
    // at this moment. The running flag is read under the fake's own mutex for the same reason.
    FakeApplication* fake = h.made.load();
    if (!fake) return false;
    std::lock_guard l(fake->mu);
    return fake->running;
  }));
  EXPECT_EQ(h.fake->windows.size(), 3u);
  // The stored choices are applied from a background task, not the interface thread.
  EXPECT_TRUE(eventually([&] { return h.sleepStarts == 1; }));
  // Quit is called from the test thread while run() still blocks the runner; join() returns only
  // if the loop really ends.
  EXPECT_EQ(h.call("Quit"), "null");
  runner.join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(h.app->quitting());
  EXPECT_EQ(h.sleepReleases, 1);
  // The child's process group is gone: signal 0 to the group fails.
  EXPECT_EQ(kill(-pid, 0), -1);
}

// Each page may call what it needs: a script in the sign-in page (the
// verification providers' widgets run there) cannot quit the desktop or
// change its preferences, and nothing but the preferences page can.
TEST(AppOperations, EachWindowCallsOnlyItsOwnOperations) {
  Harness h;
  h.start();
  struct Case {
    const char* op;
    const char* args;
    int window;  // 0 main, 1 preferences, 2 device panel
    bool allowed;
  };
  const Case cases[] = {
      {"Quit", "[]", 0, false},
      {"Quit", "[]", 2, false},
      {"SaveSettings", R"([{"locale":"en"}])", 0, false},
      {"SaveSettings", R"([{"locale":"en"}])", 2, false},
      {"ShowCompany", "[]", 0, false},
      {"OpenExternal", R"(["https://example.com"])", 0, false},
      {"OpenExternal", R"(["https://example.com"])", 1, false},
      {"ShowDevicePanel", "[]", 0, false},
      {"SaveLoginLocale", R"(["en"])", 1, false},
      {"SaveLoginLocale", R"(["en"])", 2, false},
      {"SupportsLocalMode", "[]", 0, false},
      {"GetSettingsStatus", "[]", 0, false},
      {"GetSettings", "[]", 0, true},
      {"GetSettings", "[]", 1, true},
      {"GetSettings", "[]", 2, true},
      {"GetCompanyMode", "[]", 0, true},
      {"GetCompanyMode", "[]", 2, true},
      {"SupportsLocalMode", "[]", 2, true},
      {"GetSettingsStatus", "[]", 1, true},
  };
  shell::Window* windows[] = {h.main(), h.prefs(), h.panel()};
  for (const auto& c : cases) {
    std::string got = h.call(c.op, c.args, windows[c.window]);
    std::string refused = "error: " + std::string(c.op) + " is not available to this page";
    // Allowed means only that the page refusal is absent. The operation may still fail for another
    // reason, and this test does not look at that.
    if (c.allowed) EXPECT_NE(got, refused) << c.op << " from window " << c.window;
    else EXPECT_EQ(got, refused) << c.op << " from window " << c.window;
  }
  // A refusal must come before any effect: after all the calls the App is not quitting, the
  // language is unchanged and no address was opened.
  EXPECT_FALSE(h.app->quitting());
  EXPECT_EQ(h.app->GetSettings().Locale, "zh");
  EXPECT_TRUE(h.fake->opened.empty());
  // Operations with a gate of their own keep its text.
  EXPECT_EQ(h.call("PairCompany", R"(["kestrune-pair.x"])", h.main()),
            "error: company device controls require the native device panel");
  EXPECT_EQ(h.call("LoginCompany", "[{}]", h.prefs()),
            "error: login requires the bundled employee login page");
}

TEST(AppPageScripts, NavigationsRestartTheOneRefreshInsteadOfAddingLoops) {
  Harness h([](FakeApplication&) {});
  h.start();
  // Lets a refresh left over from start-up run out first, so that the task count taken next is a
  // fair base.
  ASSERT_TRUE(eventually([&] { return !h.app->pageScripts().refreshing(); }));
  size_t before = h.app->tasks().running();
  // Fifty navigations in a row may add one task at most. A loop for each call would push the count
  // far past before + 1.
  for (int i = 0; i < 50; ++i) h.app->pageScripts().scheduleDragOverlay();
  EXPECT_TRUE(h.app->pageScripts().refreshing());
  EXPECT_LE(h.app->tasks().running(), before + 1);
  // It ends once the restarted count has run out, and a later navigation
  // starts it again.
  ASSERT_TRUE(eventually([&] { return !h.app->pageScripts().refreshing(); }));
  h.app->pageScripts().scheduleDragOverlay();
  EXPECT_TRUE(h.app->pageScripts().refreshing());
}
