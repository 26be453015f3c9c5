#include "app-common/widgets/KXStatusField.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <cmath>

#include "app-common/widgets/KXTextLayout.h"

namespace {

// Wide enough for one line of any status text (a text layout given no
// line width lays out no characters).
constexpr double kOneLineWidth = 1e6;

double systemSize(KXControlSize size) {
  switch (size) {
  case KXControlSize::Small:
    return kKXSmallSystemFontSize;
  case KXControlSize::Mini:
    return kKXMiniSystemFontSize;
  default:
    return kKXSystemFontSize;
  }
}

} // namespace

KXStatusField::KXStatusField(QWidget *parent) : QWidget(parent) {
  setMouseTracking(true);
  setFocusPolicy(Qt::NoFocus);
  KXSFconfigureCell(false);
}

void KXStatusField::setObjectValue(const QString &text) {
  text_ = text;
  KXSFconfigureCell(false);
  update();
}

void KXStatusField::setIsLink(bool isLink) {
  isLink_ = isLink;
  KXSFconfigureCell(false);
  inside_ = false;
  unsetCursor();
  update();
}

void KXStatusField::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

void KXStatusField::setControlSize(KXControlSize size) {
  controlSize_ = size;
  KXSFconfigureCell(false);
  update();
}

void KXStatusField::KXSFconfigureCell(bool underline) {
  TextAttributes attributes;
  attributes.font = TextFont::system(std::floor(systemSize(controlSize_)));
  attributes.baselineOffset = 0.5;
  if (isLink_) {
    attributes.foregroundColor = TextColor{0, 0, 1, 1};
    attributes.underline = underline;
  }
  value_ = AttributedText(text_.toStdString(), attributes);
}

double KXStatusField::textWidth() const {
  KXTextLayout layout(value_);
  return layout.layOut(kOneLineWidth).width();
}

QRectF KXStatusField::linkRect() const { return QRectF(0, 0, textWidth() + 3, height()); }

QSize KXStatusField::sizeHint() const {
  KXTextLayout layout(value_);
  QSizeF size = layout.layOut(kOneLineWidth);
  return QSize(static_cast<int>(std::ceil(size.width() + 3)), static_cast<int>(std::ceil(size.height() + 2)));
}

void KXStatusField::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  KXTextLayout layout(value_, kxSystemFont(systemSize(controlSize_)), palette().color(QPalette::WindowText));
  QSizeF size = layout.layOut(kOneLineWidth);
  double x = 0;
  if (alignment_ & Qt::AlignRight)
    x = width() - size.width();
  else if (alignment_ & Qt::AlignHCenter)
    x = (width() - size.width()) / 2;
  layout.draw(painter, QPointF(x, (height() - size.height()) / 2));
}

void KXStatusField::mousePressEvent(QMouseEvent *event) {
  event->accept();
  if (event->button() == Qt::LeftButton && !action_.empty())
    ui::sendAction(action_, target_);
}

void KXStatusField::hover(bool inside) {
  if (!isLink_ || inside == inside_)
    return;
  inside_ = inside;
  KXSFconfigureCell(inside);
  if (inside)
    setCursor(Qt::PointingHandCursor);
  else
    unsetCursor();
  update();
}

void KXStatusField::mouseMoveEvent(QMouseEvent *event) { hover(linkRect().contains(event->position())); }

void KXStatusField::leaveEvent(QEvent *) { hover(false); }
