// The scheme conversion: a disk's map becomes a map of another scheme with
// every partition kept where it is.  Each partition of the old map is
// carried over into a new, empty map of the target scheme with its type
// translated by that scheme; system partitions the target has no
// counterpart for are dropped, any other partition that cannot be
// translated refuses the operation.  Properties the user sets on the
// converted partitions before the commit are collected here and handed to
// the new entries.
//
// In a preview the blocks that the old map's structures and dropped
// partitions still hold are reserved in the new map until the commit.  At
// commit the new map is built first; only then are the old scheme's
// signatures wiped, and the base flow writes the new map.
//
// Every replay hands the new map's zones the IDs of the last one, so that
// operations queued after this one keep finding their partitions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "shared/model/PartitionIDSet.h"
#include "shared/model/TMProperty.h"
#include "shared/operations/PartOperation.h"

class PartitionMapScheme;

// The conversion's error domain and its codes.
extern const char *const kPartMapConvertOperationErrorDomain; // "com.osgrove-systems.Tamsel.PartMapConvertOperation"
enum PartMapConvertOperationErrorCode : long {
  kPartMapConvertErrorInvalidation = 1, // the old scheme could not be wiped
  kPartMapConvertErrorUnmappableType = 3, // a partition's type has no counterpart
};

class PartMapConvertOperation : public PartDiskOperation {
public:
  // One property the user set on a carried-over partition.
  struct PropertyRecord {
    int64_t partition = -1;
    TMPropertyRef property; // carries the value
  };

  static std::shared_ptr<PartMapConvertOperation> partMapConvertOperationForDevice(const KXDiskRef &device,
                                                                                  const PartitionMapScheme &scheme);

  PartOperationRef clone() const override;
  std::string className() const override { return "PartMapConvertOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::MapConvert || PartDiskOperation::isKindOf(kind);
  }

  std::string descriptiveName() const override;
  // "convert DISK SCHEMECLASS".
  std::string command() const override;
  // {"Scheme": the target's class name}.
  plist::Dictionary parameters() const override;
  // "New scheme NAME" with the target's name for the user.
  std::optional<std::string> formattedParameters() const override;
  // Partitions dropped; space reserved until the commit.
  std::vector<std::string> warnings() const override;
  // A growing resize, a wrap or a create (clones included) of the same
  // disk comes after the conversion.
  bool shouldPrecede(const PartOperation &other) const override;

  const PartitionMapScheme *scheme() const { return scheme_; }
  // A property for the new entry of a carried-over partition: replaces one
  // of the same key for that partition; NO when the target scheme does not
  // take the property at creation or the map before lacks the partition.
  bool addProperty(const TMPropertyRef &property, int64_t partitionID);
  const std::vector<PropertyRecord> &properties() const { return properties_; }

  // What the last apply learnt.
  bool hasSystemPartitions() const { return hasSystemPartitions_; }
  bool haveReserved() const { return haveReserved_; }
  uint64_t newMapRequiredSize() const { return newMapRequiredSize_; }
  const std::optional<PartitionIDSet> &partitionIDs() const { return partitionIDs_; }

  PartitionMapRef applyWithContext(KXOperationContext &context) override;

protected:
  PartMapConvertOperation(const KXDiskRef &device, const PartitionMapScheme &scheme)
      : PartDiskOperation(device, -1), scheme_(&scheme) {}
  // initFromOperation: scheme, flags, required size, properties and IDs.
  PartMapConvertOperation(const PartMapConvertOperation &source) = default;

private:
  // Steps 3 and 4 of the apply: the new map with every partition carried
  // over and its system partitions made; null when it cannot be built.
  PartitionMapRef buildNewMap(const PartitionMap &before);
  // The blocks of the old map's structures and dropped partitions that are
  // free in the new map.
  static uint64_t spaceToReserve(const PartitionMap &before, const PartitionMap &after);

  const PartitionMapScheme *scheme_ = nullptr;
  bool hasSystemPartitions_ = false;
  bool haveReserved_ = false;
  uint64_t newMapRequiredSize_ = 0;
  std::vector<PropertyRecord> properties_;
  std::optional<PartitionIDSet> partitionIDs_;
};
