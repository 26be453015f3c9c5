// The change-type operation: gives one partition a new partition type.  The
// map decides whether its scheme has the type; only the map is written (the
// base flow).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shared/operations/PartOperation.h"

class PartChangeTypeOperation : public PartDiskOperation {
public:
  static std::shared_ptr<PartChangeTypeOperation> changeTypeOperationForDevice(const KXDiskRef &device,
                                                                              int64_t partitionID,
                                                                              const std::string &targetType);

  PartOperationRef clone() const override;
  std::string className() const override { return "PartChangeTypeOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::ChangeType || PartDiskOperation::isKindOf(kind);
  }

  std::string descriptiveName() const override;
  // change-type DEVICE INDEX "TYPE": the partition's entry index in the map
  // it starts from.
  std::string command() const override;
  std::string statusString() const override;
  const std::string &targetType() const { return opType_; }
  // {"New type": the type}.
  plist::Dictionary parameters() const override;
  std::vector<std::string> warnings() const override;
  // "New type: %@" with the map's display name of the type.
  std::optional<std::string> formattedParameters() const override;
  PartitionMapRef applyWithContext(KXOperationContext &context) override;

protected:
  PartChangeTypeOperation(const KXDiskRef &device, int64_t partitionID, std::string targetType)
      : PartDiskOperation(device, partitionID), opType_(std::move(targetType)) {}
  PartChangeTypeOperation(const PartChangeTypeOperation &source) = default;

private:
  std::string opType_;
};
