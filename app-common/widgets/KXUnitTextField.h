// A size field: the number, then a unit capsule (a KXRolloverPopupView
// child placed after the text, moved on every text change and resize).
//
// While the field has the focus it is being edited: it shows the editing
// text ("1234567.89 MB") and no capsule.  Entering it maps the selection
// made in the shown text (all of it after Tab, a caret after a click) into
// the editing text, so that selecting everything selects the number and
// leaves the unit name out.  Return, or leaving the field, takes the typed
// text through the formatter; text it refuses stays, and the value with
// it.  A click on the capsule opens the unit menu and never starts editing.
//
// The accessible value of the field is the editing text (valueWithUnit).
#pragma once

#include <QLineEdit>
#include <QVariant>
#include <memory>
#include <optional>

#include "app-common/widgets/KXEditing.h"
#include "app-common/widgets/KXUnitTextFieldCell.h"

class KXUnitTextField : public QLineEdit, public KXEditingField {
  Q_OBJECT
public:
  explicit KXUnitTextField(QWidget *parent = nullptr);
  // A field that uses `cell` (its settings, value and unit).
  explicit KXUnitTextField(std::unique_ptr<KXUnitTextFieldCell> cell, QWidget *parent = nullptr);
  ~KXUnitTextField() override;

  KXUnitTextFieldCell &cell() { return *cell_; }
  const KXUnitTextFieldCell &cell() const { return *cell_; }
  KXRolloverPopupView *popupView() const { return popup_; }

  const ObjectValue &objectValue() const { return cell_->objectValue(); }
  // Sets the value and shows it (ending an edit without taking its text).
  void setObjectValue(const ObjectValue &value);

  int64_t unit() const { return cell_->unit(); }
  void setUnit(int64_t unit);
  QMenu *unitMenu() const { return cell_->unitMenu(); }
  void setUnitMenu(QMenu *menu);
  const std::string &unitChangedAction() const { return cell_->unitChangedAction(); }
  void setUnitChangedAction(std::string action) { cell_->setUnitChangedAction(std::move(action)); }
  void setTarget(ui::Responder *target) { cell_->setTarget(target); }
  const UnitInformationRef &unitInformation() const { return cell_->unitInformation(); }
  void setUnitInformation(UnitInformationRef info);
  uint32_t decimalPlaces() const { return cell_->decimalPlaces(); }
  void setDecimalPlaces(uint32_t places);
  uint64_t roundingMultiple() const { return cell_->roundingMultiple(); }
  void setRoundingMultiple(uint64_t multiple);
  bool dividesByRoundingMultiple() const { return cell_->dividesByRoundingMultiple(); }
  void setDividesByRoundingMultiple(bool divides);
  void setControlSize(KXControlSize size);

  // The number and its unit name ("1234567.89 MB").
  std::string valueWithUnit() { return cell_->valueWithUnit(); }
  // The frame the text and capsule are laid out in (the text's area).
  QRectF cellFrame() const;
  // Whether the field shows its editing text (it has the focus, or kept
  // text its formatter refused).
  bool isBeingEdited() const { return session_; }

  bool isEditing() const override;
  bool commitEditing() override;
  void abandonEditing() override;
  // A QVariant holding an ObjectValue, or a null one when the typed text
  // does not parse.
  QVariant liveObjectValue() const override;
  std::optional<ObjectValue> liveValue() const;

signals:
  // After typed text became the value.
  void objectValueChanged();

protected:
  void focusInEvent(QFocusEvent *event) override;
  void focusOutEvent(QFocusEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void changeEvent(QEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void setUp();
  // Shows the value (outside an edit) and places the capsule.
  void refresh();
  void placePopup();
  // Shows the editing text with the displayed selection mapped into it.
  void beginEditing(const KXTextRange &displayed);
  void endEditing();

  std::unique_ptr<KXUnitTextFieldCell> cell_;
  KXRolloverPopupView *popup_ = nullptr;
  bool session_ = false;
  bool pendingClick_ = false;
  bool placing_ = false;
  // The focus policy put aside while the pointer is over the capsule.
  std::optional<Qt::FocusPolicy> policyAside_;
};
