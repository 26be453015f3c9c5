// The expand-map operation: extends the map's usable area to the end of the
// disk (a disk image that has grown, a disk copied to a larger one).  The
// map decides how; only the map is written.  It goes before the disk's
// creates and group moves, which may then use the new space.
#pragma once

#include <memory>

#include "shared/operations/PartOperation.h"

class PartExpandMapOperation : public PartDiskOperation {
public:
  static std::shared_ptr<PartExpandMapOperation> expandMapOperationForDevice(const KXDiskRef &device);

  PartOperationRef clone() const override;
  std::string className() const override { return "PartExpandMapOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::ExpandMap || PartDiskOperation::isKindOf(kind);
  }

  std::string descriptiveName() const override;
  // "expand-pmap DEVICE".
  std::string command() const override;
  PartitionMapRef applyWithContext(KXOperationContext &context) override;
  // Before every create (clones included) and group move of the same disk.
  bool shouldPrecede(const PartOperation &other) const override;

protected:
  explicit PartExpandMapOperation(const KXDiskRef &device) : PartDiskOperation(device, -1) {}
  PartExpandMapOperation(const PartExpandMapOperation &source) = default;
};
