// The stand-in services of tests/e2e run for a C++ test on the session bus
// that DBUS_SESSION_BUS_ADDRESS names (a PrivateBus): the notification
// service, which records every Notify call and clicks buttons when asked,
// and the file manager (Linux).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"

extern char** environ;

namespace kestrune::test {

// A Python stand-in that prints "ready" once it owns its bus name.
class StandInService {
 public:
  StandInService(const std::string& script, std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(KESTRUNE_SOURCE_DIR) + "/tests/e2e/" + script};
    for (auto& a : args) argv.push_back(std::move(a));
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    int spawned = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    ready_ = line == "ready";
  }
  ~StandInService() { stop(); }
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  bool ready() const { return ready_; }
  // Ends the service; its bus name goes away with it.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// tests/e2e/notification_service.py with a log in dir.
class NotificationRecorder {
 public:
  explicit NotificationRecorder(const std::filesystem::path& dir,
                                const std::string& capabilities = "actions,body")
      : log_(dir / "notifications.jsonl"),
        service_("notification_service.py", {log_.string(), capabilities}) {}

  bool ready() const { return service_.ready(); }
  void stop() { service_.stop(); }

  // Every Notify call so far, oldest first.
  std::vector<json::object> calls() const {
    std::vector<json::object> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto v = parseJson(line);
      if (v && v->is_object()) out.push_back(v->get_object());
    }
    return out;
  }

  // Clicks a button of a notification, as the person would.
  bool invoke(std::uint32_t id, const std::string& key) const {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus, "org.freedesktop.Notifications",
                               "/org/freedesktop/Notifications", "org.kestrune.Test.Notifications",
                               "InvokeAction", &err, nullptr, "us", id, key.c_str());
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(bus);
    return r >= 0;
  }

 private:
  std::filesystem::path log_;
  StandInService service_;
};

}  // namespace kestrune::test
