#include "app-common/widgets/KXUnitTextFieldCell.h"

#include <QAction>
#include <QFontMetricsF>
#include <QMenu>
#include <QStyleOptionMenuItem>
#include <cmath>

#include "app-common/units/number_separators.h"
#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXTextLayout.h"

namespace {

// Where the base style begins an item's text: after the check column.
double menuTextIndent(const QStyleOptionMenuItem &item) { return 3 + std::max(item.maxIconWidth, 20) + 3; }

} // namespace

KXAttributedMenuStyle *KXAttributedMenuStyle::shared() {
  static KXAttributedMenuStyle *style = new KXAttributedMenuStyle;
  return style;
}

void KXAttributedMenuStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                                        const QWidget *widget) const {
  const auto *item = qstyleoption_cast<const QStyleOptionMenuItem *>(option);
  const auto *menu = qobject_cast<const QMenu *>(widget);
  if (element != CE_MenuItem || !item || !menu || item->menuItemType == QStyleOptionMenuItem::Separator) {
    QProxyStyle::drawControl(element, option, painter, widget);
    return;
  }
  QAction *action = menu->actionAt(item->rect.center());
  QVariant attributed = action ? action->property(kKXAttributedTitleProperty) : QVariant();
  if (!attributed.canConvert<AttributedText>()) {
    QProxyStyle::drawControl(element, option, painter, widget);
    return;
  }
  QStyleOptionMenuItem bare(*item);
  bare.text.clear();
  // Only the chosen unit shows a mark, as in a pop-up button's menu.
  if (!bare.checked)
    bare.checkType = QStyleOptionMenuItem::NotCheckable;
  QProxyStyle::drawControl(element, &bare, painter, widget);
  bool selected = item->state & State_Selected;
  bool enabled = item->state & State_Enabled;
  QColor colour = item->palette.color(enabled ? QPalette::Normal : QPalette::Disabled,
                                      selected ? QPalette::HighlightedText : QPalette::Text);
  KXTextLayout layout(attributed.value<AttributedText>(), item->font, colour);
  QSizeF size = layout.layOut(-1);
  QPointF origin(item->rect.x() + menuTextIndent(*item), item->rect.y() + (item->rect.height() - size.height()) / 2);
  painter->save();
  layout.draw(*painter, origin);
  painter->restore();
}

KXUnitTextFieldCell::KXUnitTextFieldCell() : font_(kxSystemFont()) {
  formatter_.setDisplaysUnit(false);
  makePopup();
}

KXUnitTextFieldCell::~KXUnitTextFieldCell() = default;

void KXUnitTextFieldCell::makePopup() {
  if (!popup_)
    popup_ = std::make_unique<KXRolloverPopupCell>();
  popup_->setFont(font_);
  popup_->menu()->setStyle(KXAttributedMenuStyle::shared());
  popup_->setAction([this] { unitChanged(); });
  QObject::connect(popup_.get(), &KXRolloverPopupCell::changed, [this] {
    if (changed_)
      changed_();
  });
}

std::unique_ptr<KXUnitTextFieldCell> KXUnitTextFieldCell::copy() const {
  auto copy = std::make_unique<KXUnitTextFieldCell>();
  copy->formatter_ = formatter_;
  copy->value_ = value_;
  copy->popup_ = popup_->copy();
  copy->makePopup();
  copy->usingCustomMenu_ = usingCustomMenu_;
  copy->menuNeedsRebuilding_ = menuNeedsRebuilding_;
  copy->unitChangedAction_ = unitChangedAction_;
  copy->target_ = target_;
  copy->controlSize_ = controlSize_;
  copy->font_ = font_;
  copy->view_ = view_;
  return copy;
}

void KXUnitTextFieldCell::notify() {
  if (changed_)
    changed_();
}

void KXUnitTextFieldCell::setFormatter(const KXUnitFormatter &formatter) {
  formatter_ = formatter;
  if (!usingCustomMenu_)
    menuNeedsRebuilding_ = true;
  notify();
}

std::optional<uint64_t> KXUnitTextFieldCell::currentNumber() const {
  if (const KXNumberWithUnit *withUnit = value_.numberWithUnit())
    return withUnit->number();
  if (value_.isNumber())
    return value_.unsignedLongLongValue();
  return std::nullopt;
}

void KXUnitTextFieldCell::setObjectValue(const ObjectValue &value) {
  if (const KXNumberWithUnit *withUnit = value.numberWithUnit()) {
    if (withUnit->unit() != formatter_.unit()) {
      formatter_.setUnit(withUnit->unit());
      popup_->selectItemWithTag(static_cast<long>(withUnit->unit()));
    }
  }
  value_ = value;
  if (!usingCustomMenu_)
    menuNeedsRebuilding_ = true;
  notify();
}

void KXUnitTextFieldCell::setUnit(int64_t unit) { setObjectValue(KXNumberWithUnit(currentNumber(), unit)); }

QMenu *KXUnitTextFieldCell::unitMenu() const { return popup_->menu(); }

void KXUnitTextFieldCell::setUnitMenu(QMenu *menu) {
  if (menu) {
    usingCustomMenu_ = true;
    popup_->setMenu(menu);
    popup_->selectItemWithTag(static_cast<long>(unit()));
  } else {
    usingCustomMenu_ = false;
    popup_->setMenu(nullptr);
    popup_->menu()->setStyle(KXAttributedMenuStyle::shared());
    rebuildUnitMenu();
  }
  notify();
}

void KXUnitTextFieldCell::setUnitInformation(UnitInformationRef info) {
  formatter_.setUnitInformation(std::move(info));
  if (!usingCustomMenu_)
    rebuildUnitMenu();
  notify();
}

void KXUnitTextFieldCell::setDecimalPlaces(uint32_t places) {
  formatter_.setDecimalPlaces(places);
  notify();
}

void KXUnitTextFieldCell::setRoundingMultiple(uint64_t multiple) {
  formatter_.setRoundingMultiple(multiple);
  notify();
}

void KXUnitTextFieldCell::setDividesByRoundingMultiple(bool divides) {
  formatter_.setDividesByRoundingMultiple(divides);
  notify();
}

void KXUnitTextFieldCell::setControlSize(KXControlSize size) {
  controlSize_ = size;
  font_ = kxSystemFont(kxSystemFontSize(size));
  popup_->setControlSize(size);
  notify();
}

void KXUnitTextFieldCell::setFont(const QFont &font) {
  font_ = font;
  popup_->setFont(font);
  notify();
}

std::string KXUnitTextFieldCell::valueWithUnit() {
  if (!value_.isNumber())
    return {};
  return formatter_.editingStringForObjectValue(value_);
}

QRectF KXUnitTextFieldCell::popupCellFrameFromFrame(const QRectF &cellFrame) const {
  QString text = QString::fromStdString(stringValue());
  float width = static_cast<float>(QFontMetricsF(font_).horizontalAdvance(text));
  QSizeF size = popup_->cellSize();
  return toQRectF(::popupCellFrameFromFrame(toKXRect(cellFrame), text.isEmpty(), width,
                                            {size.width(), size.height()}));
}

bool KXUnitTextFieldCell::hitsPopupCell(const QPointF &point, const QRectF &cellFrame) const {
  return popup_->pointHitsCellWithFrame(point, popupCellFrameFromFrame(cellFrame));
}

bool KXUnitTextFieldCell::showsPopupCell() const { return value_.isNumber() && !stringValue().empty(); }

void KXUnitTextFieldCell::prepareForDrawing() {
  if (menuNeedsRebuilding_) {
    menuNeedsRebuilding_ = false;
    rebuildUnitMenu();
  }
  if (showsPopupCell())
    updatePopupDisplayValue();
}

void KXUnitTextFieldCell::drawInteriorWithFrame(QPainter &painter, const QRectF &cellFrame, QWidget &view,
                                                bool editing, const QColor &colour) {
  prepareForDrawing();
  QString text = QString::fromStdString(stringValue());
  painter.save();
  painter.setFont(font_);
  painter.setPen(colour);
  painter.drawText(cellFrame, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
  painter.restore();
  if (editing || !showsPopupCell())
    return;
  QRectF frame = popupCellFrameFromFrame(cellFrame);
  if (frame.width() != 0)
    popup_->drawWithFrame(painter, frame, view);
}

QSizeF KXUnitTextFieldCell::cellSize() const {
  QFontMetricsF metrics(font_);
  QString text = QString::fromStdString(stringValue());
  QSizeF popup = popup_->cellSize();
  return {metrics.horizontalAdvance(text) + popup.width() + 6, std::max(metrics.height(), popup.height())};
}

void KXUnitTextFieldCell::unitChanged() {
  long chosen = popup_->selectedTag();
  if (chosen < 0) {
    popup_->selectItemWithTag(static_cast<long>(unit()));
    return;
  }
  if (chosen == unit())
    return;
  setObjectValue(KXNumberWithUnit(currentNumber(), chosen));
  if (!unitChangedAction_.empty() && target_ && target_->respondsToAction(unitChangedAction_))
    target_->performAction(unitChangedAction_, this);
}

void KXUnitTextFieldCell::rebuildUnitMenu() {
  QMenu *menu = popup_->menu();
  TextAttributes attributes;
  attributes.font = TextFont::system(kKXSystemFontSize);
  std::vector<KXUnitMenuEntry> entries = unitMenuEntries(formatter_, value_, attributes);
  int j = 0;
  for (const KXUnitMenuEntry &entry : entries) {
    QList<QAction *> items = menu->actions();
    QAction *item = j < items.size() ? items.at(j) : nullptr;
    QAction *before = j + 1 < items.size() ? items.at(j + 1) : nullptr;
    if (entry.separator) {
      if (!item || !item->isSeparator()) {
        if (item) {
          menu->removeAction(item);
          delete item;
        }
        item = new QAction(menu);
        item->setSeparator(true);
        menu->insertAction(before, item);
      }
      KXRolloverPopupCell::setTagOfItem(item, -1);
    } else {
      if (!item || item->isSeparator()) {
        if (item) {
          menu->removeAction(item);
          delete item;
        }
        item = new QAction(menu);
        menu->insertAction(before, item);
      }
      item->setText(QString::fromStdString(entry.title));
      item->setCheckable(true);
      KXRolloverPopupCell::setTagOfItem(item, static_cast<long>(entry.tag));
      item->setProperty(kKXAttributedTitleProperty, QVariant::fromValue(entry.attributedTitle));
    }
    ++j;
  }
  QList<QAction *> items = menu->actions();
  for (int i = static_cast<int>(items.size()) - 1; i >= j; --i) {
    menu->removeAction(items.at(i));
    delete items.at(i);
  }
  popup_->selectItemWithTag(static_cast<long>(unit()));
}

void KXUnitTextFieldCell::updatePopupDisplayValue() {
  bool mapped = false;
  UnitDescriptionRef info = formatter_.mappedInfoForUnit(formatter_.unit(), value_, &mapped);
  if (mapped && info) {
    for (QAction *item : popup_->menu()->actions())
      if (!item->isSeparator() && KXRolloverPopupCell::tagOfItem(item) == info->UnitTag) {
        popup_->setDisplayValue(item->text());
        return;
      }
  }
  popup_->setDisplayValue(std::nullopt);
}

KXTextRange KXUnitTextFieldCell::editingSelectionFromDisplayed(const KXTextRange &displayed) const {
  size_t separator = utf8ToUtf16(currentNumberSeparators().grouping).size();
  return ::editingSelectionFromDisplayed(displayed, integerDigitCount(formatter_, value_), separator);
}

std::string KXUnitTextFieldCell::title() const { return popup_->title().toStdString(); }

QWidget *KXUnitTextFieldCell::itemWindow() const { return view_ ? view_->window() : nullptr; }
