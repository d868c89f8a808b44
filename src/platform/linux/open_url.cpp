#include "platform/open_url.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/own_children.h"

extern char** environ;

namespace kestrune::platform {

namespace {

using namespace std::chrono_literals;

// How long a file manager may take to answer, D-Bus activation included.
constexpr auto kFileManagerTimeout = 10s;
// How long the folder opener may run before it counts as showing the folder:
// some openers stay in the foreground for as long as the window they opened.
constexpr auto kOpenerBound = 10s;

// Starts a helper program with its arguments, never through a shell, in a
// process group of its own: whatever it leaves behind when it exits is then
// recognisably adopted and reaped (platform/process_tree.h). The returned
// future gives its wait status once it has ended; it is reaped in the
// background, so a slow helper never blocks the caller.
Result<std::future<int>> startHelper(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int r;
  {
    auto claim = linux_impl::lockOwnChildren();
    r = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
    if (r == 0) linux_impl::claimChild(pid);
  }
  posix_spawnattr_destroy(&attr);
  if (r != 0) return fail(systemError("start " + argv[0], r));
  auto done = std::make_shared<std::promise<int>>();
  auto status = done->get_future();
  std::thread([pid, done] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    linux_impl::releaseChild(pid);
    done->set_value(st);
  }).detach();
  return status;
}

// The file URL of an absolute path: every byte but the unreserved ones and
// "/" percent-encoded, so spaces, "#", "?", "%" and non-ASCII names survive.
std::string fileUrl(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Asks the session's file manager to show the item selected; succeeds only
// when the call returned without an error.
Result<void> showItem(const std::string& url) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) return fail(Error(std::strerror(-r)).wrap("session bus"));
  std::unique_ptr<sd_bus, sd_bus* (*)(sd_bus*)> busGuard(bus, sd_bus_flush_close_unref);
  sd_bus_set_method_call_timeout(
      bus, std::chrono::duration_cast<std::chrono::microseconds>(kFileManagerTimeout).count());
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", &err, &reply, "ass", 1,
                         url.c_str(), "");
  sd_bus_message_unref(reply);
  if (r < 0) {
    std::string text = err.message ? err.message : std::strerror(-r);
    sd_bus_error_free(&err);
    return fail(Error(text).wrap("file manager"));
  }
  return {};
}

// Opens the folder with the desktop's default handler; succeeds when the
// opener exits with 0, or is still running after a while (it is showing it).
Result<void> openFolder(const std::string& folder) {
  auto opener = startHelper({"xdg-open", folder});
  if (!opener) return fail(opener.error());
  if (opener->wait_for(kOpenerBound) != std::future_status::ready) return {};
  int st = opener->get();
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  if (WIFEXITED(st)) return fail("xdg-open exited with " + std::to_string(WEXITSTATUS(st)));
  return fail("xdg-open ended by signal " + std::to_string(WTERMSIG(st)));
}

}  // namespace

Result<void> openAddress(const std::string& url) {
  if (url.empty() || url[0] == '-') return fail("invalid address");
  auto opener = startHelper({"xdg-open", url});
  if (!opener) return fail(opener.error());
  return {};
}

Result<void> revealFile(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) return fail("invalid path");
  auto shown = showItem(fileUrl(p.string()));
  if (shown) return {};
  auto opened = openFolder(p.parent_path().string());
  if (opened) return {};
  return fail(Error(shown.error().message() + "; open folder: " + opened.error().message())
                  .wrap("reveal file"));
}

}  // namespace kestrune::platform
