#include "app-common/widgets/KXCells.h"

#include <QPaintDevice>
#include <QPolygonF>
#include <QWidget>

#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXGeometry.h"

namespace {

qreal ratioOf(QPainter &painter, QWidget *view) {
  if (view)
    return view->devicePixelRatioF();
  return painter.device() ? painter.device()->devicePixelRatioF() : 1;
}

} // namespace

void KXCell::drawWithFrame(QPainter &painter, const QRectF &frame, QWidget *view) {
  drawInteriorWithFrame(painter, frame, view);
}

// ---- text

void KXTextFieldCell::drawInteriorWithFrame(QPainter &painter, const QRectF &frame, QWidget *) {
  drawAttributedText(painter, text_, frame, font_, color_);
}

void KXVCTextCell::setAttributedStringValue(const AttributedText &text) {
  KXTextFieldCell::setAttributedStringValue(text);
  textChanged_ = true;
}

void KXVCTextCell::drawInteriorWithFrame(QPainter &painter, const QRectF &frame, QWidget *) {
  KXTextLayout layout(text_, font_, color_);
  QSizeF size = layout.layOut(frame.width());
  if (textChanged_ || frame.size() != containerSize_) {
    layoutSize_ = size;
    containerSize_ = frame.size();
    textChanged_ = false;
  }
  KXPoint origin = verticallyCentredOrigin(toKXRect(frame), layoutSize_.height());
  painter.save();
  painter.setClipRect(frame, Qt::IntersectClip);
  layout.draw(painter, toQPointF(origin));
  painter.restore();
}

// ---- colour swatch

KXColorCell::KXColorCell(const KXColorCell &other) : KXCell(other), color_(other.color_) {}

KXColorCell &KXColorCell::operator=(const KXColorCell &other) {
  if (this != &other) {
    KXCell::operator=(other);
    color_ = other.color_;
    shading_.reset();
  }
  return *this;
}

void KXColorCell::setObjectValue(const std::any &value) {
  const KXColor *color = std::any_cast<KXColor>(&value);
  color_ = color ? std::optional<KXColor>(*color) : std::nullopt;
  shading_.reset();
}

void KXColorCell::setColor(const std::optional<KXColor> &color) {
  setObjectValue(color ? std::any(*color) : std::any());
}

std::optional<KXColor> KXColorCell::lightColor() const {
  return color_ ? std::optional<KXColor>(kxLightColor(*color_)) : std::nullopt;
}

std::optional<KXColor> KXColorCell::darkColor() const {
  return color_ ? std::optional<KXColor>(kxDarkColor(*color_)) : std::nullopt;
}

void KXColorCell::drawWithFrame(QPainter &painter, const QRectF &frame, QWidget *view) {
  KXCell::drawWithFrame(painter, toQRectF(colorSwatchFrame(toKXRect(frame))), view);
}

void KXColorCell::drawInteriorWithFrame(QPainter &painter, const QRectF &frame, QWidget *) {
  if (!color_ || frame.isEmpty())
    return;
  if (!shading_) {
    // From the dark centre at the bottom middle to the light colour on the
    // circle of 0.8 and beyond.
    QRadialGradient shading(QPointF(0.5, 1.0), 0.8);
    shading.setColorAt(0, toQColor(*darkColor()));
    shading.setColorAt(1, toQColor(*lightColor()));
    shading.setSpread(QGradient::PadSpread);
    shading_ = shading;
  }
  static const QLinearGradient gloss = [] {
    QLinearGradient g(QPointF(0, 0.1), QPointF(0, 0.9));
    g.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.6));
    g.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0));
    return g;
  }();
  painter.save();
  painter.setClipRect(frame, Qt::IntersectClip);
  painter.translate(frame.topLeft());
  painter.scale(frame.width(), frame.height());
  painter.setPen(Qt::NoPen);
  painter.fillRect(QRectF(0, 0, 1, 1), *shading_);
  QPolygonF band({QPointF(0, 1), QPointF(0.1, 0.9), QPointF(0.9, 0.9), QPointF(1, 1)});
  painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.2));
  painter.drawPolygon(band);
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  if (!isHighlighted())
    painter.fillRect(QRectF(0, 0, 1, 1), QColor::fromRgbF(0, 0, 0, 0.7));
  // The gloss is not extended: it covers only 0.1 to 0.9, the clip.
  painter.setClipRect(QRectF(0.1, 0.1, 0.8, 0.8), Qt::IntersectClip);
  painter.fillRect(QRectF(0.1, 0.1, 0.8, 0.8), gloss);
  painter.restore();
}

QAccessible::State KXColorCell::accessibleState() const {
  QAccessible::State state;
  state.disabled = true;
  return state;
}

QString KXColorCell::accessibleValue() const {
  return color_ ? QString::fromStdString(kxAccessibleColorValue(*color_)) : QString();
}

// ---- padded image

void KXPaddedImageCell::drawInteriorWithFrame(QPainter &painter, const QRectF &frame, QWidget *) {
  if (image_.isNull())
    return;
  QRectF inner = toQRectF(paddedImageFrame(toKXRect(frame)));
  if (inner.width() <= 0 || inner.height() <= 0)
    return;
  QSizeF natural = image_.deviceIndependentSize();
  QSizeF size = natural;
  if (size.width() > inner.width() || size.height() > inner.height())
    size = natural.scaled(inner.size(), Qt::KeepAspectRatio);
  QRectF target(inner.x() + (inner.width() - size.width()) / 2, inner.y() + (inner.height() - size.height()) / 2,
                size.width(), size.height());
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, image_);
  painter.restore();
}

// ---- icon and text

void KXIconTextField::setObjectValue(const KXStringWithIcon &value) {
  value_ = value;
  KXTextFieldCell::setAttributedStringValue(value_.attributedStringValue());
}

void KXIconTextField::drawInteriorWithFrame(QPainter &painter, const QRectF &frame, QWidget *view) {
  KXRect kxFrame = toKXRect(frame);
  if (value_.icon()) {
    QPixmap icon = pixmapForImage(*value_.icon(), QSizeF(kKXIconSize, kKXIconSize), ratioOf(painter, view));
    if (!icon.isNull())
      drawMaybeFlippedAtPoint(painter, icon, toQPointF(iconOrigin(kxFrame)), QPainter::CompositionMode_SourceOver);
  }
  KXTextFieldCell::drawInteriorWithFrame(painter, toQRectF(iconTextFrame(kxFrame)), view);
}
