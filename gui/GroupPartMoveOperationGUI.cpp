#include "gui/GroupPartMoveOperationGUI.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/operations/GroupPartMoveOperation.h"

namespace gui {

GroupPartMoveOperationGUI::GroupPartMoveOperationGUI(std::shared_ptr<GroupPartMoveOperation> operation)
    : GroupPartMoveOperationGUI(operation, nullptr) {}

GroupPartMoveOperationGUI::GroupPartMoveOperationGUI(std::shared_ptr<GroupPartMoveOperation> operation,
                                                     SafetySwitch safetySwitch)
    : operation_(std::move(operation)), safetySwitch_(std::move(safetySwitch)) {
  if (!safetySwitch_ && operation_) {
    std::weak_ptr<GroupPartMoveOperation> weak = operation_;
    safetySwitch_ = [weak](bool disabled) {
      if (auto op = weak.lock())
        op->setSafetyDisabled(disabled);
    };
  }
  loadView();
}

GroupPartMoveOperationGUI::~GroupPartMoveOperationGUI() { delete view_.data(); }

// The interface file "GroupPartMoveOperation", as code.
void GroupPartMoveOperationGUI::loadView() {
  auto *view = new QWidget;
  view->setObjectName("groupPartMoveOperationView");
  auto *layout = new QHBoxLayout(view);
  layout->setContentsMargins(12, 6, 12, 6);
  auto *text = new QLabel(QString::fromStdString(KXLocalizedString(
                              "Tamsel is moving partitions with safety on: an interrupted move can be resumed. "
                              "Turning safety off makes the move faster, but an interrupted move cannot then be "
                              "resumed.")),
                          view);
  text->setWordWrap(true);
  layout->addWidget(text, 1);
  disableSafetyButton_ = new QPushButton(QString::fromStdString(KXLocalizedString("Turn Off Safety")), view);
  disableSafetyButton_->setObjectName("disableSafetyButton");
  layout->addWidget(disableSafetyButton_, 0, Qt::AlignVCenter);
  QObject::connect(disableSafetyButton_, &QPushButton::clicked, view, [this] { disableSafety(); });
  view->setFixedHeight(std::max(view->sizeHint().height(), 64));
  view_ = view;
  if (!view_)
    log_printf("Failed to load GroupPartMoveOperation NIB file");
}

void GroupPartMoveOperationGUI::disableSafety() {
  if (!disableSafetyButton_ || !disableSafetyButton_->isEnabled())
    return;
  disableSafetyButton_->setEnabled(false);
  if (safetySwitch_)
    safetySwitch_(true);
}

std::unique_ptr<OperationGUI> guiForOperation(const PartOperationRef &operation) {
  if (auto move = std::dynamic_pointer_cast<GroupPartMoveOperation>(operation))
    return std::make_unique<GroupPartMoveOperationGUI>(move);
  return nullptr;
}

} // namespace gui
