// The reorder operation: moves one partition's entry to another slot of the
// map's entry table (its data stays where it is).  The map decides whether
// the partition can move and to which slots; only the map is written.
#pragma once

#include <cstdint>
#include <memory>

#include "shared/operations/PartOperation.h"

class PartReorderOperation : public PartDiskOperation {
public:
  static std::shared_ptr<PartReorderOperation> reorderOperationForDevice(const KXDiskRef &device, int64_t partitionID,
                                                                        uint64_t newIndex);

  PartOperationRef clone() const override;
  std::string className() const override { return "PartReorderOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::Reorder || PartDiskOperation::isKindOf(kind);
  }

  std::string descriptiveName() const override;
  // reorder DEVICE INDEX NEWINDEX.
  std::string command() const override;
  // {"Index": the new index}.
  plist::Dictionary parameters() const override;
  uint64_t newIndex() const { return opIndex_; }
  void setNewIndex(uint64_t index) { opIndex_ = index; }
  PartitionMapRef applyWithContext(KXOperationContext &context) override;

protected:
  PartReorderOperation(const KXDiskRef &device, int64_t partitionID, uint64_t newIndex)
      : PartDiskOperation(device, partitionID), opIndex_(newIndex) {}
  PartReorderOperation(const PartReorderOperation &source) = default;

private:
  uint64_t opIndex_ = 0;
};
