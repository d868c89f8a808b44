// The system tray icon. Creating it never fails: without a system tray (a
// bare X server, the offscreen platform) the icon simply stays invisible.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include <QImage>
#include <QString>

#include "shell/shell.h"
#include "shell_qt/shell_context.h"

class QSystemTrayIcon;

namespace kestrune::shell_qt {

class QtWindow;

class QtTray : public shell::Tray {
 public:
  explicit QtTray(ShellContext& shell);  // UI thread
  ~QtTray() override;                    // UI thread

  void setIcon(std::string_view png) override;
  void setTooltip(const std::string& text) override;
  void setBadge(shell::TrayBadge badge) override;
  void attachWindow(shell::Window* window, int offset) override;
  void showAttachedWindow() override;
  void onLeftClick(std::function<void()> handler) override;
  void onRightClick(std::function<void()> handler) override;

  // What the icon shows now, as the system tray is given it (UI thread).
  QString toolTipShown() const;
  QImage imageShown() const;

 private:
  void clicked(bool left);
  void placeAndShow();  // UI thread
  void showImage();     // UI thread: the base image with the badge

  ShellContext& shell_;
  QSystemTrayIcon* icon_ = nullptr;
  // UI thread only.
  QImage base_;
  shell::TrayBadge badge_ = shell::TrayBadge::None;
  std::mutex mu_;  // guards the fields below
  std::function<void()> left_;
  std::function<void()> right_;
  QtWindow* attached_ = nullptr;
  int offset_ = 0;
};

}  // namespace kestrune::shell_qt
