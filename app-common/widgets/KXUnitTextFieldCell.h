// The cell of a size field: the number formatted by its KXUnitFormatter
// (without the unit) followed by a unit capsule (KXRolloverPopupCell) whose
// menu lists the units of the formatter's unit information.  The field
// (KXUnitTextField) holds one, and a size column (KXSizeTableColumn) one per
// row, so each row keeps its own unit.
//
// The unit is the formatter's.  Picking another unit in the capsule changes
// only the unit the same size is shown in, and then sends the cell's
// unitChangedAction, with the cell as sender, to its target when the target
// handles it.
#pragma once

#include <QFont>
#include <QMetaType>
#include <QPainter>
#include <QProxyStyle>
#include <QRectF>
#include <functional>
#include <memory>
#include <string>

#include "app-common/units/KXUnitFormatter.h"
#include "app-common/widgets/KXRolloverPopupCell.h"
#include "app-common/widgets/KXUnitFieldCore.h"
#include "platform/ui/responder.h"

Q_DECLARE_METATYPE(ObjectValue)
Q_DECLARE_METATYPE(AttributedText)

class QMenu;

// The style of unit menus: an item whose action carries an attributed
// title (kKXAttributedTitleProperty) is drawn with it, so "KB10" shows its
// "10" smaller.
inline constexpr const char *kKXAttributedTitleProperty = "kxAttributedTitle";
class KXAttributedMenuStyle : public QProxyStyle {
  Q_OBJECT
public:
  using QProxyStyle::QProxyStyle;
  void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                   const QWidget *widget = nullptr) const override;
  // The one style every unit menu uses.
  static KXAttributedMenuStyle *shared();
};

class KXUnitTextFieldCell : public ui::ValidatedItem {
public:
  KXUnitTextFieldCell();
  ~KXUnitTextFieldCell() override;
  KXUnitTextFieldCell(const KXUnitTextFieldCell &) = delete;
  KXUnitTextFieldCell &operator=(const KXUnitTextFieldCell &) = delete;

  // A cell of its own with the same settings: a copy of the formatter (its
  // editing cache empty), a copy of the capsule with its menu, the same
  // value, action, target, font and control size.
  std::unique_ptr<KXUnitTextFieldCell> copy() const;

  const KXUnitFormatter &formatter() const { return formatter_; }
  KXUnitFormatter &formatter() { return formatter_; }
  void setFormatter(const KXUnitFormatter &formatter);

  const ObjectValue &objectValue() const { return value_; }
  // A number with a unit other than the formatter's makes that unit the
  // formatter's and selects it in the capsule; the menu is rebuilt before
  // the next drawing (its titles are singular or plural by the value).
  void setObjectValue(const ObjectValue &value);

  int64_t unit() const { return formatter_.unit(); }
  // The value becomes a number with that unit (see setObjectValue).
  void setUnit(int64_t unit);

  // The capsule's menu.  A menu of the owner's (taken over) is never
  // rebuilt; null returns to the menu built from the unit information.
  QMenu *unitMenu() const;
  void setUnitMenu(QMenu *menu);
  bool usingCustomMenu() const { return usingCustomMenu_; }

  const UnitInformationRef &unitInformation() const { return formatter_.unitInformation(); }
  void setUnitInformation(UnitInformationRef info);
  uint32_t decimalPlaces() const { return formatter_.decimalPlaces(); }
  void setDecimalPlaces(uint32_t places);
  uint64_t roundingMultiple() const { return formatter_.roundingMultiple(); }
  void setRoundingMultiple(uint64_t multiple);
  bool dividesByRoundingMultiple() const { return formatter_.dividesByRoundingMultiple(); }
  void setDividesByRoundingMultiple(bool divides);

  const std::string &unitChangedAction() const { return unitChangedAction_; }
  void setUnitChangedAction(std::string action) { unitChangedAction_ = std::move(action); }
  void setTarget(ui::Responder *target) { target_ = target; }

  KXControlSize controlSize() const { return controlSize_; }
  void setControlSize(KXControlSize size);
  const QFont &font() const { return font_; }
  void setFont(const QFont &font);

  // The widget the cell is shown in (for the sender's window).
  void setControlView(QWidget *view) { view_ = view; }

  // The text shown: the number with grouping and decimals, no unit.
  std::string stringValue() const { return formatter_.stringForObjectValue(value_); }
  // The number and its unit name for editing ("1234567.89 MB").
  std::string valueWithUnit();

  // The capsule's frame for a cell frame (the empty rectangle when the text
  // is empty or the capsule does not fit), and whether a point hits it.
  QRectF popupCellFrameFromFrame(const QRectF &cellFrame) const;
  bool hitsPopupCell(const QPointF &point, const QRectF &cellFrame) const;
  KXRolloverPopupCell *popupCell() const { return popup_.get(); }
  // Whether a cell that is not being edited shows its capsule: the text is
  // not empty and the value is a number.
  bool showsPopupCell() const;

  // Before drawing: the menu rebuilt when it needs it, and the capsule's
  // display value.
  void prepareForDrawing();
  // The text in `colour`, centred vertically from the frame's left, then,
  // unless `editing`, the capsule after it.
  void drawInteriorWithFrame(QPainter &painter, const QRectF &cellFrame, QWidget &view, bool editing,
                             const QColor &colour);
  // The text's size widened by the capsule's width plus 6.
  QSizeF cellSize() const;

  // The capsule's action: see the file comment.
  void unitChanged();
  void rebuildUnitMenu();
  bool menuNeedsRebuilding() const { return menuNeedsRebuilding_; }
  // An automatic unit shows the chosen unit's title ("MB"), not "Auto".
  void updatePopupDisplayValue();

  // The selection of the shown text (grouped) mapped into the editing text.
  KXTextRange editingSelectionFromDisplayed(const KXTextRange &displayed) const;

  // Called whenever what the cell shows changed.
  void setChanged(std::function<void()> changed) { changed_ = std::move(changed); }

  // As the sender of unitChangedAction: the unit menu's item.
  ui::ItemKind itemKind() const override { return ui::ItemKind::MenuItem; }
  std::string action() const override { return unitChangedAction_; }
  long tag() const override { return static_cast<long>(unit()); }
  std::string title() const override;
  void setTitle(const std::string &) override {}
  ui::Responder *target() const override { return target_; }
  QWidget *itemWindow() const override;

private:
  void makePopup();
  void notify();
  std::optional<uint64_t> currentNumber() const;

  KXUnitFormatter formatter_;
  ObjectValue value_;
  std::unique_ptr<KXRolloverPopupCell> popup_;
  bool usingCustomMenu_ = false;
  bool menuNeedsRebuilding_ = false;
  std::string unitChangedAction_;
  ui::Responder *target_ = nullptr;
  KXControlSize controlSize_ = KXControlSize::Regular;
  QFont font_;
  QWidget *view_ = nullptr;
  std::function<void()> changed_;
};
