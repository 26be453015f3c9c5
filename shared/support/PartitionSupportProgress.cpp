#include "shared/support/PartitionSupportProgress.h"

#include "shared/operations/PartOperation.h"

void PartitionSupportProgress::report(uint32_t phase, uint32_t value) {
  if (phase_.change(phase) && delegate_)
    delegate_->willPerformSubOperation(namer_ ? namer_(phase) : std::string());
  if (!delegate_)
    return;
  if (value == kPartitionSupportIndeterminateProgress)
    delegate_->operationProgressIsIndeterminate();
  else
    delegate_->operationProgress(float(value) / 10000.0f);
}

void PartitionSupportProgress::engineProgress(uint32_t phase, uint32_t value, void *context) {
  if (context)
    static_cast<PartitionSupportProgress *>(context)->report(phase, value);
}

void PartitionSupportProgress::formatWillStart(PartOperationDelegate *delegate) {
  if (delegate)
    delegate->operationProgressIsIndeterminate();
}

void PartitionSupportProgress::formatDidFinish(PartOperationDelegate *delegate) {
  if (delegate)
    delegate->operationProgress(1.0f);
}
