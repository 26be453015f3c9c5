// Drawing helpers of the Qt widgets: rounded rectangles from tangent arcs,
// images drawn upright at a point, device-pixel alignment in a widget, and
// the conversions between our colours, geometry and icon references and
// Qt's.
#pragma once

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointF>
#include <QRectF>

#include "app-common/widgets/KXColor.h"
#include "app-common/widgets/KXGeometry.h"

struct KXImage;
class QWidget;

// The closed path of a rectangle with corners rounded by `radius`: from
// (x + r, y + h) a tangent arc at each corner in turn, (x + w, y + h),
// (x + w, y), (x, y), (x, y + h), then closed.  Radius 0 is the rectangle.
QPainterPath bezierPathWithRoundedRect(const QRectF &rect, float radius);

// Adds the tangent arc from the path's current point towards `corner` and
// on towards `target` (a line to the corner when there is no arc).
void appendTangentArc(QPainterPath &path, const QPointF &corner, const QPointF &target, double radius);

// Draws the whole image at its natural (device-independent) size with its
// top-left corner at `point`, fully opaque, with `operation`.  Qt draws
// every image upright.
void drawMaybeFlippedAtPoint(QPainter &painter, const QPixmap &image, const QPointF &point,
                             QPainter::CompositionMode operation = QPainter::CompositionMode_SourceOver);
void drawMaybeFlippedAtPoint(QPainter &painter, const QImage &image, const QPointF &point,
                             QPainter::CompositionMode operation = QPainter::CompositionMode_SourceOver);

// Device-pixel alignment in `view`'s coordinates, by its device pixel ratio.
QRectF pixelAlignRect(const QWidget &view, const QRectF &rect);
QPointF pixelAlignPoint(const QWidget &view, const QPointF &point);

QColor toQColor(const KXColor &color);
KXColor fromQColor(const QColor &color);
KXRect toKXRect(const QRectF &rect);
QRectF toQRectF(const KXRect &rect);
QPointF toQPointF(const KXPoint &point);

// An icon reference as a pixmap of `size` logical pixels at `devicePixelRatio`:
// its file when it names one, else the first of its theme names the icon
// theme has.  A null pixmap when neither gives an image.
QPixmap pixmapForImage(const KXImage &image, const QSizeF &size, qreal devicePixelRatio);
