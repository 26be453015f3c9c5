// The make-map operation: replaces whatever is on a disk with a new, empty
// map of a chosen scheme.  The preview shows the empty map; at commit the
// signatures of every other registered scheme are wiped from the disk first,
// then the base flow writes the new map.  It runs on disks whose map is not
// recognised or records an interrupted group move, since it throws the old
// map away.
//
// The new map's zones get fresh partition IDs the first time it is made;
// each later replay hands out the same IDs again, so that operations queued
// after this one keep finding their partitions.
#pragma once

#include <memory>
#include <optional>

#include "shared/model/PartitionIDSet.h"
#include "shared/operations/PartOperation.h"

class PartitionMapScheme;

class PartMakeMapOperation : public PartDiskOperation {
public:
  static std::shared_ptr<PartMakeMapOperation> createNewPartitionMapOfType(const PartitionMapScheme &scheme,
                                                                          const KXDiskRef &device);

  PartOperationRef clone() const override;
  std::string className() const override { return "PartMakeMapOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::MakeMap || PartDiskOperation::isKindOf(kind);
  }

  // "Partition map type "%@"" with the scheme's name for the user.
  std::optional<std::string> formattedParameters() const override;
  std::string descriptiveName() const override;
  // "Create partition map on %@".
  std::string statusString() const override;
  // "makemap DEVICE SCHEME".
  std::string command() const override;
  std::vector<std::string> warnings() const override;
  // {"Scheme": the scheme's class name}.
  plist::Dictionary parameters() const override;
  bool worksOnDiskThatNeedsRepairing() const override { return true; }

  const PartitionMapScheme *type() const { return partitionTableType_; }
  void setType(const PartitionMapScheme &scheme) { partitionTableType_ = &scheme; }
  // The IDs the last apply handed out to the new map (none before the
  // first apply).
  const std::optional<PartitionIDSet> &partitionIDs() const { return partitionIDs_; }

  PartitionMapRef applyWithContext(KXOperationContext &context) override;

protected:
  PartMakeMapOperation(const KXDiskRef &device, const PartitionMapScheme &scheme)
      : PartDiskOperation(device, -1), partitionTableType_(&scheme) {}
  PartMakeMapOperation(const PartMakeMapOperation &source) = default;

private:
  const PartitionMapScheme *partitionTableType_ = nullptr;
  std::optional<PartitionIDSet> partitionIDs_;
};
