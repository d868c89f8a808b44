#include "shell_qt/tray_placement.h"

#include <algorithm>

namespace kestrune::shell_qt {

QPoint placeBesideAnchor(const QRect& anchor, const QSize& window, const QRect& area, int offset) {
  const QPoint centre = anchor.center();
  // Panels sit on an edge; open away from it, towards the screen's middle,
  // centred on the icon and then kept inside the area.
  const bool panelAtTop = centre.y() < area.center().y();
  int x = centre.x() - window.width() / 2;
  int y = panelAtTop ? anchor.bottom() + 1 + offset : anchor.top() - offset - window.height();
  const int minX = area.left() + offset;
  const int maxX = area.right() + 1 - offset - window.width();
  const int minY = area.top() + offset;
  const int maxY = area.bottom() + 1 - offset - window.height();
  x = maxX < minX ? area.left() : std::clamp(x, minX, maxX);
  y = maxY < minY ? area.top() : std::clamp(y, minY, maxY);
  return {x, y};
}

}  // namespace kestrune::shell_qt
