// Where a tray-attached window goes: next to the tray icon, on the side of
// the screen's middle, offset pixels away, inside the available area.
#pragma once

#include <QRect>
#include <QSize>

namespace kestrune::shell_qt {

// anchor: the tray icon's rectangle (or a 1x1 point standing in for it);
// area: the available geometry of the screen that holds it.
QPoint placeBesideAnchor(const QRect& anchor, const QSize& window, const QRect& area, int offset);

}  // namespace kestrune::shell_qt
