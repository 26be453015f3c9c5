#include "app-common/widgets/KXSplitTitle.h"

#include <QFontMetricsF>
#include <QPainter>

#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXSplitViewCore.h"

namespace {

QColor gray(double v) { return QColor::fromRgbF(float(v), float(v), float(v)); }

constexpr double kTextX = 4;

} // namespace

KXSplitTitle::KXSplitTitle(const QString &text, QWidget *parent) : QLabel(text, parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void KXSplitTitle::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  QRectF aligned = pixelAlignRect(*this, QRectF(rect()));
  if (!shading_ || float(aligned.y()) != shadingOrigin_ || float(aligned.height()) != shadingHeight_) {
    // Lightened by 0.6 - t down to 0.6 of the height, then the base grey;
    // extended at both ends.
    QLinearGradient g(QPointF(0, aligned.y()), QPointF(0, aligned.y() + aligned.height()));
    g.setSpread(QGradient::PadSpread);
    g.setColorAt(0, gray(splitTitleGray(0)));
    g.setColorAt(0.6, gray(splitTitleGray(0.6)));
    g.setColorAt(1, gray(splitTitleGray(1)));
    shading_ = g;
    shadingOrigin_ = float(aligned.y());
    shadingHeight_ = float(aligned.height());
  }
  painter.fillRect(rect(), *shading_);
  painter.fillRect(QRectF(0, height() - 1, width(), 1), gray(0.75));
  QFontMetricsF metrics(font());
  double y = (height() - metrics.height()) / 2;
  painter.setFont(font());
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(QPointF(kTextX, y + metrics.ascent()), text());
}
