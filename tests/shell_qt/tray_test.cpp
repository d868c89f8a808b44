// The real tray icon of the Qt framework (offscreen): the badge drawn over
// the icon it was given, and the tooltip, as the system tray is handed them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QObject>

#include "shell_qt/qt_tray.h"
#include "shell_qt/shell_context.h"
#include "shell_qt/tray_badge.h"
#include "shell_qt/ui_dispatcher.h"

namespace kestrune::shell_qt {
namespace {

const QColor kBase(90, 90, 90);

QImage plainIcon() {
  QImage image(32, 32, QImage::Format_ARGB32);
  image.fill(kBase);
  return image;
}

// The colour in the middle of the badge's place, and in the opposite corner.
QColor badgeSpot(const QImage& image) {
  return image.pixelColor(image.width() * 3 / 4 + 2, image.height() * 3 / 4 + 2);
}
QColor farSpot(const QImage& image) { return image.pixelColor(2, 2); }

bool bluish(const QColor& c) { return c.blue() > 180 && c.red() < 100; }
bool orange(const QColor& c) {
  return c.red() > 200 && c.green() > 90 && c.green() < 160 && c.blue() < 60;
}

TEST(TrayBadge, AMarkInTheLowerRightAndNothingElseChanges) {
  QImage base = plainIcon();
  EXPECT_EQ(badgedTrayImage(base, shell::TrayBadge::None), base);
  QImage activity = badgedTrayImage(base, shell::TrayBadge::Activity);
  QImage attention = badgedTrayImage(base, shell::TrayBadge::Attention);
  EXPECT_TRUE(bluish(badgeSpot(activity))) << badgeSpot(activity).name().toStdString();
  EXPECT_TRUE(orange(badgeSpot(attention))) << badgeSpot(attention).name().toStdString();
  EXPECT_EQ(farSpot(activity), kBase);
  EXPECT_EQ(farSpot(attention), kBase);
  EXPECT_EQ(activity.size(), base.size());
}

TEST(QtTrayIcon, ShowsTheBadgeAndTooltipItIsGiven) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "tray_test";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  QObject receiver;
  UiDispatcher ui(&receiver);
  ShellContext context;
  context.ui = &ui;
  QtTray tray(context);

  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(plainIcon().save(&buffer, "PNG"));
  tray.setIcon(std::string_view(png.constData(), size_t(png.size())));
  tray.setTooltip("kestrune · https://corp.example · 设备已连接");
  EXPECT_EQ(tray.toolTipShown().toStdString(), "kestrune · https://corp.example · 设备已连接");
  EXPECT_EQ(badgeSpot(tray.imageShown()), kBase);

  struct Case {
    shell::TrayBadge badge;
    bool (*looks)(const QColor&);
  } cases[] = {{shell::TrayBadge::Activity, bluish},
               {shell::TrayBadge::Attention, orange},
               {shell::TrayBadge::None, [](const QColor& c) { return c == kBase; }}};
  for (const auto& c : cases) {
    tray.setBadge(c.badge);
    QImage shown = tray.imageShown();
    EXPECT_TRUE(c.looks(badgeSpot(shown)))
        << int(c.badge) << " " << badgeSpot(shown).name().toStdString();
    EXPECT_EQ(farSpot(shown), kBase);
  }
  // A new icon keeps the badge.
  tray.setBadge(shell::TrayBadge::Attention);
  tray.setIcon(std::string_view(png.constData(), size_t(png.size())));
  EXPECT_TRUE(orange(badgeSpot(tray.imageShown())));
  ui.stop();
}

}  // namespace
}  // namespace kestrune::shell_qt
