// Keep-awake through logind: Inhibit("sleep:idle") hands back a file
// descriptor; the inhibition lasts until it is closed.
#include "platform/sleep_inhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>

namespace kestrune::platform {

// The returned function holds only the descriptor's number, which its copies share, so it must be
// called once; dropping it uncalled leaves the inhibition in force until the process ends.
Result<std::function<void()>> startSleepInhibitor() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return fail(Error(std::strerror(-r)).wrap("prevent sleep on Linux"));
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Inhibit", &err, &reply, "ssss",
                         "sleep:idle", "kestrune", "kestrune keeps the computer awake", "block");
  if (r < 0) {
    // Copied before the error is freed, because message belongs to it; r is a negative errno.
    std::string text = err.message ? err.message : std::strerror(-r);
    sd_bus_error_free(&err);
    sd_bus_unref(bus);
    return fail(Error(text).wrap("prevent sleep on Linux"));
  }
  int fd = -1;
  r = sd_bus_message_read(reply, "h", &fd);
  // The reply owns the descriptor it yields and closes it when released, so the duplicate is taken
  // before the unref; 3 keeps it above the standard streams.
  int owned = r >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
  sd_bus_message_unref(reply);
  sd_bus_unref(bus);
  if (owned < 0) return fail("prevent sleep on Linux: no inhibitor handle");
  return std::function<void()>([owned] { ::close(owned); });
}

}  // namespace kestrune::platform
