// Notifications through org.freedesktop.Notifications on the session bus.
// One bus connection per service object; a thread of its own listens for
// ActionInvoked while other threads send Notify calls, both under one lock
// (sd-bus objects are not thread-safe), the listener waiting outside it.
#include "platform/notifications.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace kestrune::platform {

namespace {

using namespace std::chrono_literals;

// The same text serves as bus name and as interface name, which are separate arguments in the
// calls below.
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// How long the service may take to answer, D-Bus activation included.
constexpr auto kCallTimeout = 5s;
// Notifications whose actions are still answered; older ones are forgotten.
constexpr size_t kRemembered = 64;

// r is a negative errno value, used only when the bus error carries no message of its own.
Error busError(const sd_bus_error& err, int r) {
  return Error(err.message ? err.message : std::strerror(-r));
}

// Servers that announce "body-markup" read the body as a small subset of
// HTML; a file name with "<" or "&" must show as itself.
std::string escapeMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Takes ownership of the bus and the eventfd. Signal callbacks run inside sd_bus_process on the
// listener thread with mu_ held, so they only queue clicks in fired_; run() hands these on after
// releasing the lock.
class BusNotifications final : public NotificationService {
 public:
  BusNotifications(sd_bus* bus, int wake, bool markup, NotificationActionHandler onAction)
      : bus_(bus), wake_(wake), markup_(markup), onAction_(std::move(onAction)) {}

  Result<void> listen() {
    // No sender is given, so a signal from any connection matches and ours() has to filter it. The
    // callbacks receive this, which stays valid because the destructor closes the bus. No lock is
    // needed here, as the thread starts only after both matches are in place.
    int r = sd_bus_match_signal(bus_, nullptr, nullptr, kPath, kInterface, "ActionInvoked",
                                &BusNotifications::actionInvoked, this);
    if (r < 0) return fail(Error(std::strerror(-r)).wrap("listen for notification actions"));
    r = sd_bus_match_signal(bus_, nullptr, nullptr, kPath, kInterface, "NotificationClosed",
                            &BusNotifications::closed, this);
    if (r < 0) return fail(Error(std::strerror(-r)).wrap("listen for closed notifications"));
    loop_ = std::thread([this] { run(); });
    return {};
  }

  ~BusNotifications() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    // The order matters: stop_ is set before the wake-up so that the listener sees it, and the
    // thread is joined before the bus and eventfd it uses are released.
    wakeUp();
    if (loop_.joinable()) loop_.join();
    sd_bus_flush_close_unref(bus_);
    ::close(wake_);
  }

  Result<std::uint32_t> notify(const Notification& n) override {
    std::unique_lock lock(mu_);
    if (broken_) return fail("desktop notifications: the session bus connection was lost");
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, kName, kPath, kInterface, "Notify");
    std::unique_ptr<sd_bus_message, sd_bus_message* (*)(sd_bus_message*)> call(
        m, sd_bus_message_unref);
    std::string body = markup_ ? escapeMarkup(n.body) : n.body;
    // Each step runs only while r is not negative, so the first failure survives to the single
    // check below. The appends must follow the argument order of Notify. The 0 asks for a new
    // notification rather than replacing an earlier one.
    if (r >= 0)
      r = sd_bus_message_append(m, "susss", "kestrune", 0u, "", n.title.c_str(), body.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
    for (const auto& a : n.actions) {
      // Actions travel as one flat string array, key then label, so two actions make four strings.
      if (r >= 0) r = sd_bus_message_append(m, "ss", a.key.c_str(), a.label.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 1, "desktop-entry", "s", "kestrune");
    // -1 leaves the expiry time to the server.
    if (r >= 0) r = sd_bus_message_append(m, "i", -1);
    if (r < 0) return fail(Error(std::strerror(-r)).wrap("desktop notification"));

    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // mu_ stays held while waiting, so the listener and other callers of notify may be delayed by
    // up to kCallTimeout. Signals arriving meanwhile are queued, not dispatched, by this call.
    r = sd_bus_call(bus_, m,
                    std::chrono::duration_cast<std::chrono::microseconds>(kCallTimeout).count(),
                    &err, &reply);
    std::unique_ptr<sd_bus_message, sd_bus_message* (*)(sd_bus_message*)> answer(
        reply, sd_bus_message_unref);
    if (r < 0) {
      Error e = busError(err, r);
      sd_bus_error_free(&err);
      // Unlocking first lets the woken listener take mu_ at once. It is woken after a failure too,
      // since the call may still have queued signals.
      lock.unlock();
      wakeUp();
      return fail(e.wrap("desktop notification"));
    }
    std::uint32_t id = 0;
    r = sd_bus_message_read(reply, "u", &id);
    if (r < 0) return fail(Error(std::strerror(-r)).wrap("desktop notification"));
    // Only the connection that issued an id may report clicks on it.
    const char* sender = sd_bus_message_get_sender(reply);
    // Recorded before mu_ is released, so even a click that arrived during the call finds its id
    // when the listener processes it.
    shown_.emplace_back(id, sender ? sender : "");
    // The 65th entry pushes out the oldest, whose later clicks ours() then rejects.
    if (shown_.size() > kRemembered) shown_.pop_front();
    lock.unlock();
    // The call may have read signals that the listener has not seen yet.
    wakeUp();
    return id;
  }

 private:
  // Caller holds mu_.
  bool ours(std::uint32_t id, const char* sender) const {
    if (!sender) return false;
    for (const auto& [shownID, owner] : shown_)
      if (shownID == id && owner == sender) return true;
    return false;
  }

  static int actionInvoked(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<BusNotifications*>(self);
    std::uint32_t id = 0;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "us", &id, &key) < 0 || !key) return 0;
    // Copies the key, since the pointer refers to memory of the message. A click already queued
    // here is still delivered if the notification closes right afterwards.
    if (s->ours(id, sd_bus_message_get_sender(m))) s->fired_.emplace_back(id, key);
    return 0;
  }

  static int closed(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<BusNotifications*>(self);
    std::uint32_t id = 0, reason = 0;
    if (sd_bus_message_read(m, "uu", &id, &reason) < 0) return 0;
    const char* sender = sd_bus_message_get_sender(m);
    if (!s->ours(id, sender)) return 0;
    // Id and sender must both match, because a restarted service may reuse ids under a new unique
    // name.
    std::erase_if(s->shown_, [&](const auto& e) { return e.first == id && e.second == sender; });
    return 0;
  }

  void wakeUp() {
    std::uint64_t one = 1;
    // The result can be ignored: if the counter is too full to add to, the eventfd is readable
    // already and the listener wakes anyway.
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void run() {
    for (;;) {
      std::vector<std::pair<std::uint32_t, std::string>> fired;
      // poll skips a negative descriptor; the bus descriptor and its events are filled in under
      // the lock below.
      pollfd fds[2] = {{-1, 0, 0}, {wake_, POLLIN, 0}};
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        int r;
        // Each call handles at most one step, so it repeats until 0 says nothing is left. Polling
        // earlier could sleep on messages already read into the queue.
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (r < 0) {
          // From here on notify fails at once, and the listener ends because the connection cannot
          // be used again.
          broken_ = true;
          return;
        }
        // Moving the clicks out lets the handler run without mu_, so it may itself call notify
        // without deadlock.
        fired.swap(fired_);
        fds[0].fd = sd_bus_get_fd(bus_);
        int events = sd_bus_get_events(bus_);
        fds[0].events = static_cast<short>(events > 0 ? events : POLLIN);
      }
      for (const auto& [id, key] : fired) {
        if (onAction_) onAction_(id, key);
      }
      // The handlers may have taken a while, so the bus is processed again before waiting.
      if (!fired.empty()) continue;
      ::poll(fds, 2, 1000);
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        // Reading resets the counter, so several wake-ups collapse into one; otherwise poll would
        // return immediately every time.
        [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
      }
    }
  }

  sd_bus* bus_;
  int wake_;
  const bool markup_;
  NotificationActionHandler onAction_;
  std::mutex mu_;  // the bus and every field below
  bool stop_ = false;
  bool broken_ = false;
  std::deque<std::pair<std::uint32_t, std::string>> shown_;   // id, sender's unique name
  std::vector<std::pair<std::uint32_t, std::string>> fired_;  // clicks not yet handed on
  // Not joinable if listen() failed before starting it, which the destructor checks.
  std::thread loop_;
};

}  // namespace

Result<std::unique_ptr<NotificationService>> openNotificationService(
    NotificationActionHandler onAction) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) return fail(Error(std::strerror(-r)).wrap("desktop notifications: session bus"));
  // Closes the connection on the early returns below, until release() hands it to the service
  // object.
  std::unique_ptr<sd_bus, sd_bus* (*)(sd_bus*)> busGuard(bus, sd_bus_flush_close_unref);
  sd_bus_set_method_call_timeout(
      bus, std::chrono::duration_cast<std::chrono::microseconds>(kCallTimeout).count());

  // Asking for the capabilities finds out whether there is a service at all
  // (and starts it where the bus activates one).
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, kName, kPath, kInterface, "GetCapabilities", &err, &reply, "");
  if (r < 0) {
    Error e = busError(err, r);
    sd_bus_error_free(&err);
    return fail(e.wrap("desktop notifications"));
  }
  bool markup = false;
  char** caps = nullptr;
  if (sd_bus_message_read_strv(reply, &caps) >= 0 && caps) {
    for (char** c = caps; *c; ++c) {
      // No break here, as every string in the list must still be freed.
      if (std::strcmp(*c, "body-markup") == 0) markup = true;
      free(*c);
    }
    free(caps);
  }
  sd_bus_message_unref(reply);

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(systemError("desktop notifications", errno));
  auto service =
      std::make_unique<BusNotifications>(busGuard.release(), wake, markup, std::move(onAction));
  // On failure the service's destructor closes both the bus and the eventfd.
  if (auto listening = service->listen(); !listening) return fail(listening.error());
  return std::unique_ptr<NotificationService>(std::move(service));
}

}  // namespace kestrune::platform
