#include "app-common/widgets/KXStatusBarButton.h"

#include <QAction>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXTextLayout.h"
#include "platform/foundation/log.h"
#include "platform/ui/window_updates.h"

namespace {

constexpr double kTitleIndent = 4;

QColor pressedFill(const QWidget &widget) {
  QColor tint = widget.palette().color(QPalette::Highlight);
  tint.setAlphaF(0.5);
  return tint;
}

QColor textColour(const QWidget &widget) {
  return widget.palette().color(widget.isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText);
}

double fontSize(KXControlSize size) {
  switch (size) {
  case KXControlSize::Small:
    return kKXSmallSystemFontSize;
  case KXControlSize::Mini:
    return kKXMiniSystemFontSize;
  default:
    return kKXSystemFontSize;
  }
}

// The image centred in `frame`, fully opaque.
void drawCentred(QPainter &painter, const QWidget &view, const QPixmap &image, const QRectF &frame) {
  if (image.isNull())
    return;
  QSizeF size = image.deviceIndependentSize();
  QPointF at(frame.x() + (frame.width() - size.width()) / 2, frame.y() + (frame.height() - size.height()) / 2);
  drawMaybeFlippedAtPoint(painter, image, pixelAlignPoint(view, at));
}

// A filled triangle s wide, pointing up or down, centred in `rect`.
void drawArrow(QPainter &painter, const QRectF &rect, int s, bool up, const QColor &colour) {
  double height = std::ceil(s / 2.0);
  QPointF centre = rect.center();
  double top = centre.y() - height / 2, bottom = centre.y() + height / 2;
  QPainterPath path;
  if (up) {
    path.moveTo(centre.x() - s / 2.0, bottom);
    path.lineTo(centre.x() + s / 2.0, bottom);
    path.lineTo(centre.x(), top);
  } else {
    path.moveTo(centre.x() - s / 2.0, top);
    path.lineTo(centre.x() + s / 2.0, top);
    path.lineTo(centre.x(), bottom);
  }
  path.closeSubpath();
  painter.fillPath(path, colour);
}

} // namespace

KXStatusBarButton::KXStatusBarButton(const QString &title, std::string action, QWidget *parent)
    : QAbstractButton(parent), action_(std::move(action)) {
  setText(title);
  ui::observeWindowUpdates(this, [this] { updateEnabledState(); });
  connect(this, &QAbstractButton::clicked, this, [this] { ui::perform(*this); });
}

void KXStatusBarButton::updateEnabledState() { setEnabled(ui::validate(*this)); }

QSize KXStatusBarButton::sizeHint() const {
  QSizeF image = icon().isNull() ? QSizeF() : QSizeF(iconSize());
  double textWidth = text().isEmpty() ? 0 : QFontMetricsF(kxSystemFont()).horizontalAdvance(text()) + 2 * kTitleIndent;
  return QSize(static_cast<int>(std::ceil(std::max(image.width() + 8, textWidth + image.width()))), 22);
}

void KXStatusBarButton::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  QRectF frame(rect());
  if (isDown())
    painter.fillRect(frame, pressedFill(*this));
  // The interior only: image, then title.
  QPixmap image = icon().isNull() ? QPixmap() : icon().pixmap(iconSize(), devicePixelRatioF(),
                                                               isEnabled() ? QIcon::Normal : QIcon::Disabled);
  if (text().isEmpty()) {
    drawCentred(painter, *this, image, frame);
    return;
  }
  double x = kTitleIndent;
  if (!image.isNull()) {
    QSizeF size = image.deviceIndependentSize();
    drawMaybeFlippedAtPoint(painter, image, pixelAlignPoint(*this, QPointF(x, (frame.height() - size.height()) / 2)));
    x += size.width() + 2;
  }
  painter.setFont(kxSystemFont());
  painter.setPen(textColour(*this));
  painter.drawText(QRectF(x, 0, frame.width() - x, frame.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

int statusBarPopUpArrowSize(KXControlSize size, bool pullsDown) {
  switch (size) {
  case KXControlSize::Regular:
    return pullsDown ? 9 : 7;
  case KXControlSize::Small:
    return pullsDown ? 7 : 5;
  case KXControlSize::Mini:
    return pullsDown ? 5 : 3;
  }
  return 0;
}

QRectF statusBarPopUpArrowRect(const QRectF &frame, int s) {
  return QRectF(frame.x() + frame.width() - frame.height() / 2 - s, (frame.height() - s) / 2, 2.0 * s, s);
}

KXStatusBarPopUpButton::KXStatusBarPopUpButton(const QString &title, std::string action, bool pullsDown,
                                               QWidget *parent)
    : QAbstractButton(parent), action_(std::move(action)), pullsDown_(pullsDown), menu_(new QMenu(this)) {
  setText(title);
  ui::observeWindowUpdates(this, [this] { updateEnabledState(); });
  connect(menu_, &QMenu::aboutToHide, this, [this] { setDown(false); });
  connect(menu_, &QMenu::triggered, this, [this](QAction *chosen) {
    // A pop-up shows the chosen item; a pull-down keeps its title and the
    // items' states (Qt has toggled a checkable item already).
    if (pullsDown_) {
      if (chosen->isCheckable())
        chosen->setChecked(!chosen->isChecked());
    } else {
      for (QAction *item : menu_->actions())
        if (item->isCheckable())
          item->setChecked(item == chosen);
      setText(chosen->text());
    }
    ui::perform(*this);
  });
}

KXStatusBarPopUpButton::~KXStatusBarPopUpButton() = default;

void KXStatusBarPopUpButton::updateEnabledState() { setEnabled(ui::validate(*this)); }

void KXStatusBarPopUpButton::setControlSize(KXControlSize size) {
  controlSize_ = size;
  update();
}

void KXStatusBarPopUpButton::setImage(const QPixmap &image) {
  theImage_ = image;
  setIcon(QIcon(image));
  update();
}

QSize KXStatusBarPopUpButton::sizeHint() const {
  if (text().isEmpty())
    return QSize(static_cast<int>(std::ceil(theImage_.deviceIndependentSize().width())) + 8, 22);
  double textWidth = QFontMetricsF(kxSystemFont(fontSize(controlSize_))).horizontalAdvance(text());
  return QSize(static_cast<int>(std::ceil(textWidth + 2 * kTitleIndent + 11 + 18)), 22);
}

void KXStatusBarPopUpButton::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  QRectF frame(rect());
  int s = statusBarPopUpArrowSize(controlSize_, pullsDown_);
  if (s == 0) {
    log_printf("unexpected control size");
    return;
  }
  if (pullsDown_ && isDown())
    painter.fillRect(frame, pressedFill(*this));
  if (!text().isEmpty()) {
    painter.setRenderHint(QPainter::Antialiasing);
    QColor colour = textColour(*this);
    QRectF arrow = pixelAlignRect(*this, statusBarPopUpArrowRect(frame, s));
    if (pullsDown_) {
      drawArrow(painter, arrow, s, false, colour);
    } else {
      QRectF down = arrow.translated(0, 0.6 * s);
      drawArrow(painter, down, s, false, colour);
      drawArrow(painter, pixelAlignRect(*this, down.translated(0, -1.2 * s)), s, true, colour);
    }
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setFont(kxSystemFont(fontSize(controlSize_)));
    painter.setPen(colour);
    double right = statusBarPopUpArrowRect(frame, s).left();
    painter.drawText(QRectF(kTitleIndent, 0, right - kTitleIndent, frame.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     text());
  } else {
    drawCentred(painter, *this, theImage_, frame);
  }
}

void KXStatusBarPopUpButton::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton || !isEnabled()) {
    QAbstractButton::mousePressEvent(event);
    return;
  }
  event->accept();
  setDown(true);
  showMenu();
}

void KXStatusBarPopUpButton::mouseReleaseEvent(QMouseEvent *event) { event->accept(); }

void KXStatusBarPopUpButton::showMenu() {
  QSize size = menu_->sizeHint();
  QPoint at = pullsDown_ ? mapToGlobal(QPoint(0, -size.height())) : mapToGlobal(QPoint(0, height()));
  menu_->popup(at);
}
