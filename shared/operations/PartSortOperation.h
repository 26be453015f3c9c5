// The sort operation: puts the entries of an Apple map in the order of the
// partitions' positions on the disk.  Other maps have no such order to
// restore and refuse it; only the map is written.
#pragma once

#include <memory>

#include "shared/operations/PartOperation.h"

class PartSortOperation : public PartDiskOperation {
public:
  static std::shared_ptr<PartSortOperation> sortOperationForDevice(const KXDiskRef &device);

  PartOperationRef clone() const override;
  std::string className() const override { return "PartSortOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::Sort || PartDiskOperation::isKindOf(kind);
  }

  std::string descriptiveName() const override;
  // "Sort partition map on %@".
  std::string statusString() const override;
  // "sort DEVICE".
  std::string command() const override;
  PartitionMapRef applyWithContext(KXOperationContext &context) override;

protected:
  explicit PartSortOperation(const KXDiskRef &device) : PartDiskOperation(device, -1) {}
  PartSortOperation(const PartSortOperation &source) = default;
};
