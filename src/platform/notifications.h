// Desktop notifications: a short message shown by the system outside the
// desktop's windows, with buttons (actions) that report back when clicked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrune::platform {

struct NotificationAction {
  std::string key;    // reported back when the button is clicked
  std::string label;  // what the button shows
};

struct Notification {
  std::string title;
  std::string body;  // plain text; line breaks separate lines
  std::vector<NotificationAction> actions;
};

// A connection to the system's notification service.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // Shows a notification and returns the service's identifier for it. Waits
  // for the service's answer (a few seconds at most); call it off any path
  // that must not wait.
  virtual Result<std::uint32_t> notify(const Notification& notification) = 0;
};

// Receives the identifier of a notification shown through this connection
// and the key of the action clicked on it. Runs on a thread of the
// connection's own; it must return quickly and must not destroy the service.
using NotificationActionHandler = std::function<void(std::uint32_t id, const std::string& key)>;

// Connects to the notification service (Linux: org.freedesktop.Notifications
// on the session bus). Fails when there is none; destroying the service ends
// the connection and its thread.
Result<std::unique_ptr<NotificationService>> openNotificationService(
    NotificationActionHandler onAction);

}  // namespace kestrune::platform
