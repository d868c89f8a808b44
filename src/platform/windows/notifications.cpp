#include "platform/notifications.h"

namespace kestrune::platform {

// Toast notifications need an application identity registered with the
// shell (a start menu shortcut with an AppUserModelID); until the installer
// provides one, the desktop says plainly that there are none.
Result<std::unique_ptr<NotificationService>> openNotificationService(NotificationActionHandler) {
  return fail("desktop notifications are not available on Windows yet");
}

}  // namespace kestrune::platform
