#include "app-common/widgets/KXStatusBarTextField.h"

#include <QDesktopServices>
#include <QEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QTextLine>
#include <QUrl>

#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXStatusTextFitting.h"
#include "platform/foundation/log.h"

namespace {

// Wide enough for one line of any status text (a text layout given no
// line width lays out no characters).
constexpr double kOneLineWidth = 1e6;

// The text's room right of the icon, and left of a text without one.
constexpr double kIconIndent = 4;
constexpr double kIconGap = 8;
constexpr double kTextIndent = 4;

QSizeF iconSize(const QPixmap &icon) { return icon.isNull() ? QSizeF() : icon.deviceIndependentSize(); }

} // namespace

void KXStatusBarTextFieldCell::setAttributedStringValue(const AttributedText &value) {
  textThatWillFit_.reset();
  value_ = value;
}

void KXStatusBarTextFieldCell::setTitle(const std::string &title) { setAttributedStringValue(AttributedText(title)); }

void KXStatusBarTextFieldCell::setIcon(const QPixmap &icon) {
  if (icon.cacheKey() == icon_.cacheKey())
    return;
  icon_ = icon;
  textThatWillFit_.reset();
}

void KXStatusBarTextFieldCell::setFont(const QFont &font) {
  font_ = font;
  textThatWillFit_.reset();
}

QRectF KXStatusBarTextFieldCell::iconRectForBounds(const QRectF &bounds) const {
  if (icon_.isNull())
    return {};
  return QRectF(bounds.x(), bounds.y(), iconSize(icon_).width(), bounds.height());
}

QRectF KXStatusBarTextFieldCell::titleRectForBounds(const QRectF &bounds) const {
  if (icon_.isNull())
    return bounds;
  float inset = static_cast<float>(iconSize(icon_).width()) + 8.0f;
  QRectF rect = bounds.adjusted(inset, 0, 0, 0);
  if (rect.width() < 0)
    return {};
  return rect;
}

double KXStatusBarTextFieldCell::containerWidth(const QRectF &frame) const {
  if (!icon_.isNull())
    return frame.width() - (iconSize(icon_).width() + kIconGap);
  return frame.width() - kTextIndent;
}

void KXStatusBarTextFieldCell::fitTextWithLayoutManager(const QRectF &fitRect) {
  textSize_ = QSizeF();
  double width = containerWidth(fitRect);
  double height = fitRect.height();
  QSizeF size;
  // The text fits when its first line holds every glyph within the
  // container.
  auto fits = [&](const AttributedText &text) {
    if (text.empty()) {
      size = QSizeF();
      return true;
    }
    if (width <= 0)
      return false;
    KXTextLayout layout(text, font_);
    layout.layOut(width);
    if (layout.layout().lineCount() != 1)
      return false;
    QTextLine line = layout.layout().lineAt(0);
    if (line.textLength() != static_cast<int>(text.length()) || line.naturalTextWidth() > width ||
        line.height() > height)
      return false;
    size = QSizeF(line.naturalTextWidth(), line.height());
    return true;
  };
  KXFittedStatusText fitted = fitStatusText(value_, fits);
  if (fitted.fits) {
    textSize_ = size;
    textThatWillFit_ = fitted.text;
    fittedRect_ = fitRect;
  } else {
    textThatWillFit_ = AttributedText();
  }
}

KXStatusBarTextFieldCell::Layout KXStatusBarTextFieldCell::layoutFor(const QRectF &frame, QWidget &view,
                                                                     const QColor &color) {
  Layout result;
  double originX = frame.x() + kTextIndent;
  if (!icon_.isNull()) {
    QSizeF size = iconSize(icon_);
    QPointF at = pixelAlignPoint(view, QPointF(frame.x() + kIconIndent, frame.y() + (frame.height() - size.height()) / 2));
    result.iconRect = QRectF(at, size);
    originX = frame.x() + size.width() + kIconGap;
  }
  if (!textThatWillFit_)
    fitTextWithLayoutManager(frame);
  if (!textThatWillFit_->empty()) {
    result.text = std::make_unique<KXTextLayout>(*textThatWillFit_, font_, color);
    result.text->layOut(containerWidth(frame));
  }
  double originY = frame.y() + (frame.height() - textSize_.height()) / 2;
  result.origin = pixelAlignPoint(view, QPointF(originX, originY));
  return result;
}

void KXStatusBarTextFieldCell::drawInteriorWithFrame(QPainter &painter, const QRectF &frame, QWidget &view,
                                                     const QColor &color) {
  if (frame != fittedRect_)
    textThatWillFit_.reset();
  Layout layout = layoutFor(frame, view, color);
  if (!icon_.isNull())
    drawMaybeFlippedAtPoint(painter, icon_, layout.iconRect.topLeft());
  if (layout.text)
    layout.text->draw(painter, layout.origin);
}

std::vector<KXStatusBarTextFieldCell::LinkRect> KXStatusBarTextFieldCell::linkRects(const QRectF &frame,
                                                                                      QWidget &view) {
  if (frame != fittedRect_)
    textThatWillFit_.reset();
  Layout layout = layoutFor(frame, view, Qt::black);
  std::vector<LinkRect> rects;
  if (!layout.text || layout.text->layout().lineCount() == 0)
    return rects;
  for (const AttributedText::Run &run : textThatWillFit_->runs()) {
    if (!run.attributes.link)
      continue;
    for (int i = 0; i < layout.text->layout().lineCount(); ++i) {
      QTextLine line = layout.text->layout().lineAt(i);
      int start = std::max(line.textStart(), static_cast<int>(run.location));
      int end = std::min(line.textStart() + line.textLength(), static_cast<int>(run.location + run.length));
      if (start >= end)
        continue;
      double x1 = line.cursorToX(start), x2 = line.cursorToX(end);
      rects.push_back({QRectF(layout.origin.x() + std::min(x1, x2), layout.origin.y() + line.y(), std::abs(x2 - x1),
                              line.height()),
                       *run.attributes.link});
    }
  }
  return rects;
}

KXStatusBarTextField::KXStatusBarTextField(QWidget *parent) : QWidget(parent) {
  setMouseTracking(true);
  setFocusPolicy(Qt::NoFocus);
}

void KXStatusBarTextField::setIcon(const QPixmap &icon) {
  cell_.setIcon(icon);
  update();
}

void KXStatusBarTextField::setAttributedStringValue(const AttributedText &value) {
  cell_.setAttributedStringValue(value);
  update();
}

void KXStatusBarTextField::setStringValue(const std::string &text) { setAttributedStringValue(AttributedText(text)); }

std::vector<KXStatusBarTextFieldCell::LinkRect> KXStatusBarTextField::linkRects() {
  return cell_.linkRects(QRectF(rect()), *this);
}

void KXStatusBarTextField::statusBarTextFieldCell(KXStatusBarTextFieldCell &, const TextLink &link) {
  if (delegate_) {
    delegate_->statusBarTextField(this, link);
  } else if (!link.url.empty()) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(link.url)));
  } else if (link.invocation) {
    if (*link.invocation)
      (*link.invocation)();
  } else {
    log_printf("Clicked on link: %p", link.value.get());
  }
}

QSize KXStatusBarTextField::sizeHint() const {
  KXTextLayout layout(cell_.attributedStringValue(), cell_.font());
  QSizeF size = layout.layOut(kOneLineWidth);
  double iconWidth = cell_.icon().isNull() ? 0 : cell_.icon().deviceIndependentSize().width() + kIconGap;
  return QSize(static_cast<int>(std::ceil(size.width() + iconWidth + kTextIndent + 1)),
               static_cast<int>(std::ceil(std::max(size.height(), 16.0))));
}

void KXStatusBarTextField::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  cell_.drawInteriorWithFrame(painter, QRectF(rect()), *this, palette().color(QPalette::WindowText));
}

void KXStatusBarTextField::mousePressEvent(QMouseEvent *event) {
  // Handled at once: the mouse is not tracked beyond the press.
  event->accept();
  if (event->button() != Qt::LeftButton)
    return;
  QPointF point = event->position();
  for (const KXStatusBarTextFieldCell::LinkRect &r : linkRects())
    if (r.rect.contains(point))
      statusBarTextFieldCell(cell_, r.link);
}

void KXStatusBarTextField::mouseMoveEvent(QMouseEvent *event) { updateCursor(event->position()); }

void KXStatusBarTextField::leaveEvent(QEvent *) { unsetCursor(); }

void KXStatusBarTextField::changeEvent(QEvent *event) {
  if (event->type() == QEvent::FontChange)
    cell_.setFont(font());
  QWidget::changeEvent(event);
}

void KXStatusBarTextField::updateCursor(const QPointF &point) {
  for (const KXStatusBarTextFieldCell::LinkRect &r : linkRects())
    if (r.rect.contains(point)) {
      setCursor(Qt::PointingHandCursor);
      return;
    }
  setCursor(Qt::ArrowCursor);
}
