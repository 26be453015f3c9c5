// The set-property operation: a new value for one property of one
// partition-map entry.  The map decides whether the change is allowed and
// whether it changes the entry on disk; a change that leaves the entry as it
// was keeps the operation out of the list and writes no map.  The inspector's
// property editors make these operations, and the GUID map makes hidden
// ones that settle values it did not know yet (its tie-downs).
//
// For ordering and display a change of "GPT Bootable" answers the virtual
// names "PartSetBootableOperation" (to YES) and "PartUnsetBootableOperation".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shared/model/TMProperty.h"
#include "shared/operations/PartOperation.h"

class PartSetPropertyOperation : public PartDiskOperation {
public:
  static std::shared_ptr<PartSetPropertyOperation> setPropertyOperationForDevice(const KXDiskRef &device,
                                                                                int64_t partitionID,
                                                                                const TMPropertyRef &property,
                                                                                const TMValue &value);
  // Makes these operations the GUID map's tie-downs, unless another factory
  // is installed already.
  static void installGPTSetPropertyOperationFactory();
  // The "Value" of the parameters for a value of none: plist has no null
  // object, so it is an empty data value, which no property value becomes.
  static plist::Value nullParameterValue();

  PartOperationRef clone() const override;
  std::string className() const override { return "PartSetPropertyOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::SetProperty || PartDiskOperation::isKindOf(kind);
  }

  std::string descriptiveName() const override;
  // "Set “NAME” for partition NAMES on DISK"; without a map before, without
  // the partition's names.
  std::string statusString() const override;
  // set DISK INDEX "PROPERTY" "VALUE": the partition's entry index in the
  // map it starts from, the descriptions of property and value.
  std::string command() const override;
  // {"Property": the property (its key, name, type and value), "Value": the
  // value, or nullParameterValue() for none}.
  plist::Dictionary parameters() const override;
  std::string operationName() const override;
  // Clearing "GPT Bootable", which gives back the space kept free after a
  // bootable partition, comes before every group move of the disk.
  bool shouldPrecede(const PartOperation &other) const override;

  PartitionMapRef applyWithContext(KXOperationContext &context) override;
  // Both answer what the last apply learnt from the map: whether the entry
  // on disk changes.
  bool shouldBeVisible() const override { return shouldBeVisible_; }
  bool needsToWritePartitionMap() const override { return shouldBeVisible_; }

  const TMPropertyRef &property() const { return opProperty_; }
  const TMValue &value() const { return opValue_; }

protected:
  PartSetPropertyOperation(const KXDiskRef &device, int64_t partitionID, TMPropertyRef property, TMValue value);
  // initFromOperation: property, value and visibility.
  PartSetPropertyOperation(const PartSetPropertyOperation &source) = default;

private:
  // Whether the operation clears "GPT Bootable".
  bool clearsBootable() const;

  TMPropertyRef opProperty_;
  TMValue opValue_;
  bool shouldBeVisible_ = false;
};
