// The extra view a running operation shows inside the commit progress
// sheet, and the operations that have one.
#pragma once

#include <memory>

#include "shared/operations/PartOperation.h"

class QWidget;

namespace gui {

class OperationGUI {
public:
  virtual ~OperationGUI() = default;
  // The view to show; null when there is none.
  virtual QWidget *view() const = 0;
};

// The operation's `gui`: a new view object for an operation that has one
// (the group move), else null.
std::unique_ptr<OperationGUI> guiForOperation(const PartOperationRef &operation);

} // namespace gui
