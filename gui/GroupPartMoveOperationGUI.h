// The group move's panel in the commit progress sheet: one button that
// switches off the crash-safe progress marks of the move that is running.
// Safety goes off once and never comes back on.
//
// Main thread only; the mover on the commit's worker reads the flag as it
// goes.
#pragma once

#include <QPointer>
#include <functional>
#include <memory>

#include "gui/TMOperationGUI.h"

class GroupPartMoveOperation;
class QPushButton;
class QWidget;

namespace gui {

class GroupPartMoveOperationGUI : public OperationGUI {
public:
  // Where the button's press goes: the operation's setSafetyDisabled.
  using SafetySwitch = std::function<void(bool disabled)>;

  explicit GroupPartMoveOperationGUI(std::shared_ptr<GroupPartMoveOperation> operation);
  // The same with the press going to `safetySwitch` (tests).
  GroupPartMoveOperationGUI(std::shared_ptr<GroupPartMoveOperation> operation, SafetySwitch safetySwitch);
  ~GroupPartMoveOperationGUI() override;

  QWidget *view() const override { return view_; }
  QPushButton *disableSafetyButton() const { return disableSafetyButton_; }
  const std::shared_ptr<GroupPartMoveOperation> &operation() const { return operation_; }

  // The button's action.
  void disableSafety();

private:
  void loadView();

  QPointer<QWidget> view_;
  std::shared_ptr<GroupPartMoveOperation> operation_;
  QPushButton *disableSafetyButton_ = nullptr;
  SafetySwitch safetySwitch_;
};

} // namespace gui
