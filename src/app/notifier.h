// What happens in the background, shown to the employee: desktop
// notifications when company agents create files (gathered per directory
// into bursts), when the device loses its connection for a while, comes
// back or is ended by the server, and when a local task ends while the main
// window is hidden; and the tray icon's badge and tooltip, which follow the
// device state and flash after each file call.
//
// Everything runs on the notifier's own thread. The device channel and the
// runtime only hand it an event (one short lock), so a file call never
// waits on the notification service, and a missing or failing service costs
// one log line.
#pragma once

#include <memory>
#include <string>

namespace kestrune::company {
class Client;
}

namespace kestrune::app {

class App;

// The action keys of the notifications' buttons.
inline constexpr const char* kActionReveal = "reveal";
inline constexpr const char* kActionRecords = "records";

class Notifier {
 public:
  explicit Notifier(App& app);
  // stop()
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Watches the device channel of a company client (every client the App makes).
  void watch(const std::shared_ptr<company::Client>& client);
  // A local task's "done" event: its status and error code.
  void taskDone(const std::string& status, const std::string& error);
  // The company server refused the web workspace's sign-in.
  void sessionExpired();
  // Shows the tray's state again (after start-up, or when the language changed).
  void refreshTray();
  // Ends the thread and the service connection; later events are dropped.
  void stop();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kestrune::app
