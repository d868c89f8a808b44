/*
 * Paints the badge onto a converted copy of the icon as two concentric discs, white first and the
 * state colour over it.
 */
#include "shell_qt/tray_badge.h"

#include <QPainter>

namespace kestrune::shell_qt {

QImage badgedTrayImage(const QImage& base, shell::TrayBadge badge) {
  if (badge == shell::TrayBadge::None || base.isNull()) return base;
  // QPainter cannot draw on indexed images; this format takes painting and keeps the transparency.
  QImage out = base.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const QColor fill =
      badge == shell::TrayBadge::Activity ? QColor(37, 118, 235) : QColor(236, 124, 22);
  // A white ring keeps the mark apart from any icon colour under it.
  const int size = std::max(4, std::min(out.width(), out.height()) * 9 / 20);
  const QRectF mark(out.width() - size, out.height() - size, size, size);
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(mark);
  p.setBrush(fill);
  // A 64-pixel square icon gets a 28-pixel mark with a 3.5-pixel ring; the ring never gets thinner
  // than one pixel.
  const qreal ring = std::max<qreal>(1.0, size / 8.0);
  p.drawEllipse(mark.adjusted(ring, ring, -ring, -ring));
  return out;
}

}  // namespace kestrune::shell_qt
