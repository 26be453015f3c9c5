#include "app-common/widgets/KXRolloverPopupCell.h"

#include <QAction>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QMenu>
#include <QMouseEvent>
#include <QPainterPath>
#include <QRegion>
#include <cmath>
#include <map>

#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXEffects.h"
#include "app-common/widgets/KXTextLayout.h"
#include "app-common/widgets/KXUnitFieldCore.h"

namespace {

// The colour `fraction` of the way from `colour` to white.
QColor blendedWithWhite(const QColor &colour, double fraction) {
  auto mix = [fraction](double c) { return c * (1 - fraction) + fraction; };
  return QColor::fromRgbF(static_cast<float>(mix(colour.redF())), static_cast<float>(mix(colour.greenF())),
                          static_cast<float>(mix(colour.blueF())), colour.alphaF());
}

QPainterPath rolloverPathForRect(const QRectF &rect) {
  float r = static_cast<float>(rect.height() / 2);
  double radius = r - 0.5;
  QPainterPath path;
  // The left cap from the top round to the bottom, the right cap from the
  // bottom round to the top (y grows downwards here).
  path.arcMoveTo(QRectF(rect.x() - radius, rect.y() + r - radius, 2 * radius, 2 * radius), 90);
  path.arcTo(QRectF(rect.x() - radius, rect.y() + r - radius, 2 * radius, 2 * radius), 90, 180);
  path.arcTo(QRectF(rect.right() - radius, rect.y() + r - radius, 2 * radius, 2 * radius), 270, 180);
  path.closeSubpath();
  return path;
}

} // namespace

double kxSystemFontSize(KXControlSize size) {
  switch (size) {
  case KXControlSize::Small:
    return kKXSmallSystemFontSize;
  case KXControlSize::Mini:
    return kKXMiniSystemFontSize;
  case KXControlSize::Regular:
    break;
  }
  return kKXSystemFontSize;
}

QImage kxPopupArrowImage(qreal devicePixelRatio) {
  static std::map<qreal, QImage> *rendered = new std::map<qreal, QImage>;
  auto found = rendered->find(devicePixelRatio);
  if (found == rendered->end())
    found = rendered->emplace(devicePixelRatio, KXPDFImage::imageNamed("PopupArrow", {}, devicePixelRatio)).first;
  return found->second;
}

QSizeF kxPopupArrowSize() {
  QImage image = kxPopupArrowImage(1);
  return image.isNull() ? QSizeF(0, 0) : image.deviceIndependentSize();
}

KXRolloverPopupCell::KXRolloverPopupCell(QObject *parent) : QObject(parent), font_(kxSystemFont()) {
  adoptMenu(new QMenu);
}

KXRolloverPopupCell::~KXRolloverPopupCell() { delete menu_; }

std::unique_ptr<KXRolloverPopupCell> KXRolloverPopupCell::copy() const {
  auto copy = std::make_unique<KXRolloverPopupCell>();
  copy->font_ = font_;
  copy->controlSize_ = controlSize_;
  copy->displayValue_ = displayValue_;
  auto *menu = new QMenu;
  menu->setStyle(menu_->style());
  for (QAction *item : menu_->actions()) {
    QAction *added = item->isSeparator() ? menu->addSeparator() : menu->addAction(item->text());
    added->setCheckable(item->isCheckable());
    added->setData(item->data());
  }
  copy->setMenu(menu);
  int index = selected_ ? static_cast<int>(menu_->actions().indexOf(selected_)) : -1;
  if (index >= 0)
    copy->selectItem(menu->actions().at(index));
  return copy;
}

void KXRolloverPopupCell::adoptMenu(QMenu *menu) {
  menu_ = menu;
  selected_ = nullptr;
  connect(menu_, &QMenu::triggered, this, &KXRolloverPopupCell::chose);
  connect(menu_, &QMenu::aboutToHide, this, [this] { setHighlighted(false); });
}

void KXRolloverPopupCell::setMenu(QMenu *menu) {
  if (menu == menu_)
    return;
  QMenu *old = menu_;
  disconnect(old, nullptr, this, nullptr);
  old->deleteLater();
  adoptMenu(menu ? menu : new QMenu);
  for (QAction *item : menu_->actions())
    if (!item->isSeparator()) {
      selectItem(item);
      break;
    }
  emit changed();
}

long KXRolloverPopupCell::tagOfItem(const QAction *item) {
  if (!item || item->isSeparator())
    return -1;
  bool ok = false;
  long tag = item->data().toLongLong(&ok);
  return ok ? tag : -1;
}

void KXRolloverPopupCell::setTagOfItem(QAction *item, long tag) { item->setData(QVariant::fromValue<qlonglong>(tag)); }

QAction *KXRolloverPopupCell::selectedItem() const {
  return selected_ && menu_->actions().contains(selected_) ? selected_ : nullptr;
}

long KXRolloverPopupCell::selectedTag() const { return tagOfItem(selectedItem()); }

void KXRolloverPopupCell::selectItemWithTag(long tag) {
  for (QAction *item : menu_->actions())
    if (!item->isSeparator() && tagOfItem(item) == tag) {
      selectItem(item);
      return;
    }
  selectItem(nullptr);
}

void KXRolloverPopupCell::selectItem(QAction *item) {
  selected_ = item;
  for (QAction *each : menu_->actions())
    if (each->isCheckable())
      each->setChecked(each == item);
  emit changed();
}

QString KXRolloverPopupCell::title() const {
  QAction *item = selectedItem();
  return item ? item->text() : QString();
}

void KXRolloverPopupCell::setDisplayValue(const std::optional<QString> &value) {
  if (value == displayValue_)
    return;
  displayValue_ = value;
  emit changed();
}

void KXRolloverPopupCell::setIsActive(bool active) {
  if (active == active_)
    return;
  active_ = active;
  emit changed();
}

void KXRolloverPopupCell::setHighlighted(bool highlighted) {
  if (highlighted == highlighted_)
    return;
  highlighted_ = highlighted;
  emit changed();
}

void KXRolloverPopupCell::setFont(const QFont &font) {
  font_ = font;
  emit changed();
}

void KXRolloverPopupCell::setControlSize(KXControlSize size) {
  controlSize_ = size;
  font_ = kxSystemFont(kxSystemFontSize(size));
  emit changed();
}

void KXRolloverPopupCell::chose(QAction *item) {
  if (!item || item->isSeparator())
    return;
  selectItem(item);
  if (action_)
    action_();
}

bool KXRolloverPopupCell::pointHitsCellWithFrame(const QPointF &point, const QRectF &cellFrame) const {
  return rolloverPointHitsCellWithFrame({point.x(), point.y()}, toKXRect(cellFrame));
}

QColor KXRolloverPopupCell::fillColour(const QColor &tint, bool active, bool highlighted) {
  if (highlighted)
    return tint;
  return blendedWithWhite(tint, active ? 0.6 : 0.8);
}

QColor KXRolloverPopupCell::strokeColour(const QColor &tint, bool active, bool highlighted) {
  if (highlighted)
    return tint;
  return blendedWithWhite(tint, active ? 0.2 : 0.4);
}

void KXRolloverPopupCell::drawWithFrame(QPainter &painter, const QRectF &cellFrame, const QWidget &view) const {
  const bool highlighted = highlighted_;
  const QRectF capsule = toQRectF(rolloverCapsuleRect(toKXRect(cellFrame)));
  const QColor tint = view.palette().color(QPalette::Highlight);

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path = rolloverPathForRect(capsule);
  painter.fillPath(path, fillColour(tint, active_, highlighted));
  painter.setPen(QPen(strokeColour(tint, active_, highlighted), 1.0));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(path);
  painter.restore();

  if (highlighted || active_) {
    QImage arrow = kxPopupArrowImage(view.devicePixelRatioF());
    if (!arrow.isNull()) {
      QSizeF size = arrow.deviceIndependentSize();
      QFontMetricsF metrics(font_);
      // The arrow's top sits the font's x-height above its descender line
      // below the capsule's bottom (y grows downwards).
      QPointF at(capsule.right() - size.width() / 2,
                 capsule.y() + capsule.height() + metrics.descent() - metrics.xHeight() - size.height());
      drawMaybeFlippedAtPoint(painter, arrow, at);
    }
  }
  drawInteriorWithFrame(painter, cellFrame, view);
}

void KXRolloverPopupCell::drawInteriorWithFrame(QPainter &painter, const QRectF &cellFrame,
                                                const QWidget &view) const {
  const QColor colour =
      view.palette().color(highlighted_ ? QPalette::HighlightedText : QPalette::ButtonText);
  QString value = drawnValue();
  std::u16string text = value.toStdU16String();
  AttributedText attributed{std::u16string(text)};
  if (std::optional<size_t> small = rolloverSmallDigitsStart(text)) {
    double size = QFontInfo(font_).pixelSize() * 0.8;
    TextAttributes smaller;
    smaller.font = TextFont::system(size);
    attributed.setAttributes(*small, text.size() - *small, smaller);
  }
  KXTextLayout layout(attributed, font_, colour);
  QSizeF textSize = layout.layOut(-1);
  QPointF offset((cellFrame.width() - textSize.width()) / 2, (cellFrame.height() - textSize.height()) / 2);
  painter.save();
  layout.draw(painter, cellFrame.topLeft() + offset);
  painter.restore();
}

QSizeF KXRolloverPopupCell::cellSize() const {
  QFontMetricsF metrics(font_);
  KXSize size = rolloverCellSize({metrics.horizontalAdvance(title()), metrics.height()}, kxPopupArrowSize().width());
  return {size.width, size.height};
}

void KXRolloverPopupCell::popUpMenu(QWidget &view, const QRectF &capsuleFrame) {
  setHighlighted(true);
  QPoint at = view.mapToGlobal(QPointF(capsuleFrame.x(), capsuleFrame.bottom()).toPoint());
  menu_->popup(at);
}

KXRolloverPopupView::KXRolloverPopupView(QWidget *parent)
    : QWidget(parent), ownCell_(std::make_unique<KXRolloverPopupCell>()), cell_(ownCell_.get()) {
  attach();
}

KXRolloverPopupView::KXRolloverPopupView(KXRolloverPopupCell *cell, QWidget *parent)
    : QWidget(parent), cell_(cell) {
  attach();
}

KXRolloverPopupView::~KXRolloverPopupView() { disconnect(changed_); }

void KXRolloverPopupView::attach() {
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_Hover, false);
  if (cell_)
    changed_ = connect(cell_, &KXRolloverPopupCell::changed, this, qOverload<>(&QWidget::update));
  if (ownCell_)
    connect(cell_, &KXRolloverPopupCell::changed, this, [this] {
      if (size() != preferredSize())
        resizeToPreferredSize();
    });
  updateMask();
}

void KXRolloverPopupView::setCell(KXRolloverPopupCell *cell) {
  disconnect(changed_);
  cell_ = cell;
  if (cell_)
    changed_ = connect(cell_, &KXRolloverPopupCell::changed, this, qOverload<>(&QWidget::update));
  update();
}

QSize KXRolloverPopupView::preferredSize() const {
  if (!cell_)
    return {};
  QSizeF size = cell_->cellSize();
  return QSize(static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height())));
}

void KXRolloverPopupView::resizeToPreferredSize() { resize(preferredSize()); }

bool KXRolloverPopupView::hitsCapsule(const QPointF &point) const {
  return cell_ && cell_->pointHitsCellWithFrame(point, QRectF(rect()));
}

void KXRolloverPopupView::updateMask() {
  // The logical pixels whose centres lie inside the capsule.
  QRegion region;
  const QRectF frame(rect());
  for (int y = 0; y < height(); ++y) {
    int from = -1;
    for (int x = 0; x <= width(); ++x) {
      bool inside = x < width() && rolloverPointHitsCellWithFrame({x + 0.5, y + 0.5}, toKXRect(frame));
      if (inside && from < 0)
        from = x;
      if (!inside && from >= 0) {
        region += QRect(from, y, x - from, 1);
        from = -1;
      }
    }
  }
  // An empty region would mean no mask at all: keep one pixel off-widget.
  if (region.isEmpty())
    region = QRegion(-1, -1, 1, 1);
  setMask(region);
}

void KXRolloverPopupView::paintEvent(QPaintEvent *) {
  if (!cell_)
    return;
  QPainter painter(this);
  cell_->drawWithFrame(painter, QRectF(rect()), *this);
}

void KXRolloverPopupView::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  updateMask();
}

void KXRolloverPopupView::enterEvent(QEnterEvent *event) {
  QWidget::enterEvent(event);
  if (cell_)
    cell_->setIsActive(true);
}

void KXRolloverPopupView::leaveEvent(QEvent *event) {
  QWidget::leaveEvent(event);
  if (cell_)
    cell_->setIsActive(false);
}

void KXRolloverPopupView::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton || !cell_ || !hitsCapsule(event->position())) {
    event->ignore();
    return;
  }
  event->accept();
  if (willPopUp_)
    willPopUp_();
  cell_->popUpMenu(*this, QRectF(rect()));
}

void KXRolloverPopupView::mouseReleaseEvent(QMouseEvent *event) { event->accept(); }
