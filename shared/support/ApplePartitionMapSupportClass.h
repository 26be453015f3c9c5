// The support class of an Apple map's own entry ("Apple_partition_map"): the
// entry holds the map, so its size bounds follow from the number of entries
// and a resize changes the entry alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionSupportCapabilities.h"
#include "shared/support/PartitionSupportClass.h"

class ApplePartitionMapSupportClass final : public FilesystemSupportClass {
public:
  static const ApplePartitionMapSupportClass &shared();

  std::string className() const override { return "ApplePartitionMapSupportClass"; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &partition) const override;
  // "Apple Partition Map", localised.
  std::optional<std::string> displayName() const override;

  // The partition types bound to the class.
  static std::vector<std::string> partitionTypes() { return {"Apple_partition_map"}; }
};

class ApplePartitionMapSupportObject : public FilesystemSupportObject, public PartitionSupportResizing {
public:
  using FilesystemSupportObject::FilesystemSupportObject;

  // With R the map's real block size and B its block size: the minimum is
  // the map's real partition count, plus one when no free space follows the
  // entry (shrinking it then needs a free entry of its own), times R / B,
  // but never more than the entry's size; the maximum is R x 1024 blocks;
  // validity 1; no property tree.
  void updateFileSystemData() override;

  // Below the entry's minimum: NO, code 4 with no description.  Otherwise
  // the map's resize of the entry (in map blocks); nothing is read or
  // written but the map model.
  bool resizeVolumeToSize(uint64_t size, KXOperationContext &context, PartOperationDelegate *delegate,
                          uint32_t options, Error *error) override;
};
