#include "platform/open_url.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrune::platform {

namespace {

// Starts a helper program with its arguments, never through a shell, and reaps
// it in the background so that a slow helper never blocks the caller.
Result<void> spawnDetached(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int r = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (r != 0) return fail(systemError("start " + argv[0], r));
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

Result<void> openAddress(const std::string& url) {
  if (url.empty() || url[0] == '-') return fail("invalid address");
  return spawnDetached({"xdg-open", url});
}

Result<void> revealFile(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) return fail("invalid path");
  // The file manager's ShowItems selects the file; without a session bus, open the folder.
  std::string uri = "file://" + p.string();
  auto r = spawnDetached({"dbus-send", "--session", "--dest=org.freedesktop.FileManager1",
                          "--type=method_call", "/org/freedesktop/FileManager1",
                          "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri,
                          "string:"});
  if (r) return r;
  return spawnDetached({"xdg-open", p.parent_path().string()});
}

}  // namespace kestrune::platform
