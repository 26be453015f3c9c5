#include "app-common/widgets/KXDrawing.h"

#include <QIcon>
#include <QWidget>
#include <cmath>

#include "shared/disk/KXDisk.h"

void appendTangentArc(QPainterPath &path, const QPointF &corner, const QPointF &target, double radius) {
  QPointF current = path.currentPosition();
  KXTangentArc arc = tangentArc({current.x(), current.y()}, {corner.x(), corner.y()}, {target.x(), target.y()},
                                radius);
  if (arc.isLine) {
    path.lineTo(corner);
    return;
  }
  path.lineTo(toQPointF(arc.start));
  QRectF circle(arc.centre.x - radius, arc.centre.y - radius, 2 * radius, 2 * radius);
  // Qt's arc angles are degrees counter-clockwise on screen; ours are
  // atan2 angles in y-down coordinates, which turn the other way.
  path.arcTo(circle, -arc.startAngle * 180 / M_PI, -arc.sweep * 180 / M_PI);
}

QPainterPath bezierPathWithRoundedRect(const QRectF &rect, float radius) {
  double x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height(), r = radius;
  QPainterPath path;
  path.moveTo(x + r, y + h);
  appendTangentArc(path, {x + w, y + h}, {x + w, y + h - r}, r);
  appendTangentArc(path, {x + w, y}, {x + w - r, y}, r);
  appendTangentArc(path, {x, y}, {x, y + r}, r);
  appendTangentArc(path, {x, y + h}, {x + r, y + h}, r);
  path.closeSubpath();
  return path;
}

void drawMaybeFlippedAtPoint(QPainter &painter, const QPixmap &image, const QPointF &point,
                             QPainter::CompositionMode operation) {
  painter.save();
  painter.setOpacity(1);
  painter.setCompositionMode(operation);
  painter.drawPixmap(QRectF(point, image.deviceIndependentSize()), image, QRectF(image.rect()));
  painter.restore();
}

void drawMaybeFlippedAtPoint(QPainter &painter, const QImage &image, const QPointF &point,
                             QPainter::CompositionMode operation) {
  painter.save();
  painter.setOpacity(1);
  painter.setCompositionMode(operation);
  painter.drawImage(QRectF(point, image.deviceIndependentSize()), image, QRectF(image.rect()));
  painter.restore();
}

QRectF pixelAlignRect(const QWidget &view, const QRectF &rect) {
  return toQRectF(pixelAlignRect(toKXRect(rect), view.devicePixelRatioF()));
}

QPointF pixelAlignPoint(const QWidget &view, const QPointF &point) {
  return toQPointF(pixelAlignPoint({point.x(), point.y()}, view.devicePixelRatioF()));
}

QColor toQColor(const KXColor &color) { return QColor::fromRgbF(color.red, color.green, color.blue, color.alpha); }

KXColor fromQColor(const QColor &color) {
  QColor rgb = color.toRgb();
  return KXColor::fromRGBA(rgb.redF(), rgb.greenF(), rgb.blueF(), rgb.alphaF());
}

KXRect toKXRect(const QRectF &rect) { return {rect.x(), rect.y(), rect.width(), rect.height()}; }
QRectF toQRectF(const KXRect &rect) { return {rect.x, rect.y, rect.width, rect.height}; }
QPointF toQPointF(const KXPoint &point) { return {point.x, point.y}; }

QPixmap pixmapForImage(const KXImage &image, const QSizeF &size, qreal devicePixelRatio) {
  QIcon icon;
  if (!image.filePath.empty()) {
    icon = QIcon(QString::fromStdString(image.filePath));
  } else {
    for (const std::string &name : image.iconNames) {
      icon = QIcon::fromTheme(QString::fromStdString(name));
      if (!icon.isNull())
        break;
    }
  }
  if (icon.isNull())
    return {};
  QSize logical = size.toSize();
  QPixmap pixmap = icon.pixmap(logical, devicePixelRatio);
  if (pixmap.isNull())
    return pixmap;
  // Icons smaller than asked for are drawn at the asked size.
  QSize device = (size * devicePixelRatio).toSize();
  if (pixmap.size() != device)
    pixmap = pixmap.scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}
