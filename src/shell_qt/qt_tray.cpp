/*
 * Keeps one system tray icon, with its image, badge and tooltip, and shows an attached window next
 * to it. The setters for those three post their work to the UI thread, where the icon is changed.
 * Clicks travel the other way: Qt's signal picks a handler, which then runs on a worker thread.
 * mu_ guards the attached window, its offset and both click handlers; the image and badge are
 * written only in posted work and need no lock.
 */
#include "shell_qt/qt_tray.h"

#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>

#include "base/log.h"
#include "shell_qt/qt_window.h"
#include "shell_qt/tray_badge.h"
#include "shell_qt/tray_placement.h"
#include "shell_qt/ui_dispatcher.h"

namespace kestrune::shell_qt {

QtTray::QtTray(ShellContext& shell) : shell_(shell) {
  icon_ = new QSystemTrayIcon();
  // The icon is also the connection's context, so deleting it ends the connection. A double click
  // thus yields two left clicks: Trigger, then DoubleClick.
  QObject::connect(icon_, &QSystemTrayIcon::activated, icon_,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     switch (reason) {
                       case QSystemTrayIcon::Trigger:
                       // The second press of a double click arrives as a double
                       // click; the application pairs clicks itself, so it is
                       // one more left click.
                       case QSystemTrayIcon::DoubleClick:
                         clicked(true);
                         break;
                       case QSystemTrayIcon::Context:
                         clicked(false);
                         break;
                       default:
                         break;
                     }
                   });
}

QtTray::~QtTray() { delete icon_; }

void QtTray::setIcon(std::string_view png) {
  // Copies the bytes, since the caller's view may be gone when the posted work runs.
  QByteArray bytes(png.data(), qsizetype(png.size()));
  shell_.ui->post([this, bytes] {
    QImage image;
    if (!image.loadFromData(bytes)) {
      logLine("tray icon: the image cannot be read");
      return;
    }
    base_ = image;
    showImage();
    // The icon stays hidden until a first image has loaded; a later unreadable one leaves the
    // current image in place.
    if (!icon_->isVisible()) icon_->show();
  });
}

void QtTray::setBadge(shell::TrayBadge badge) {
  shell_.ui->post([this, badge] {
    if (badge == badge_) return;
    badge_ = badge;
    showImage();
  });
}

void QtTray::showImage() {
  // A badge set before any image is kept in badge_ and drawn once setIcon supplies the base.
  if (base_.isNull()) return;
  icon_->setIcon(QIcon(QPixmap::fromImage(badgedTrayImage(base_, badge_))));
}

void QtTray::setTooltip(const std::string& text) {
  QString tip = QString::fromStdString(text);
  shell_.ui->post([this, tip] { icon_->setToolTip(tip); });
}

QString QtTray::toolTipShown() const { return icon_->toolTip(); }

QImage QtTray::imageShown() const {
  QIcon icon = icon_->icon();
  if (icon.isNull() || base_.isNull()) return {};
  return icon.pixmap(base_.size()).toImage();
}

void QtTray::attachWindow(shell::Window* window, int offset) {
  std::lock_guard lock(mu_);
  // Null, or a window of another type, becomes null here and placeAndShow then does nothing. The
  // pointer is not owned.
  attached_ = dynamic_cast<QtWindow*>(window);
  offset_ = offset;
}

void QtTray::showAttachedWindow() {
  shell_.ui->post([this] { placeAndShow(); });
}

void QtTray::placeAndShow() {
  QtWindow* window;
  int offset;
  {
    std::lock_guard lock(mu_);
    window = attached_;
    offset = offset_;
  }
  if (!window) return;
  QWidget* widget = window->widget();
  QRect anchor = icon_->geometry();
  QScreen* screen = nullptr;
  if (anchor.isValid() && !anchor.isEmpty()) {
    screen = QGuiApplication::screenAt(anchor.center());
  } else {
    // The tray does not say where it is: the pointer that just clicked it is
    // the best guess, the screen's bottom-right corner the last resort.
    QPoint pointer = QCursor::pos();
    screen = QGuiApplication::screenAt(pointer);
    // A pointer at exactly (0,0) counts as unknown.
    if (screen && !pointer.isNull()) {
      anchor = QRect(pointer, QSize(1, 1));
    } else {
      screen = QGuiApplication::primaryScreen();
      // With an available area of 1920x1040 at (0,0), the anchor is the single pixel (1919,1039).
      if (screen) anchor = QRect(screen->availableGeometry().bottomRight(), QSize(1, 1));
    }
  }
  // Reached without a screen when the icon's rectangle lies on none; the anchor is kept.
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (screen) {
    QSize size = widget->frameGeometry().size();
    if (size.isEmpty()) size = widget->size();
    widget->move(placeBesideAnchor(anchor, size, screen->availableGeometry(), offset));
  }
  window->showAndFocusNow();
}

void QtTray::onLeftClick(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  left_ = std::move(handler);
}

void QtTray::onRightClick(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  right_ = std::move(handler);
}

void QtTray::clicked(bool left) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock but run outside it, so a handler may itself call attachWindow or
    // replace handlers.
    handler = left ? left_ : right_;
  }
  if (handler) shell_.runWorker(std::move(handler));
}

}  // namespace kestrune::shell_qt
