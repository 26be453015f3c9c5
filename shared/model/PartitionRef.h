// An interned, hashable reference to partition n of disk d that survives
// map replacement, and the registry that finds a partition by its UUID.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "shared/model/MapDevice.h"

class PartitionObj;

class PartitionRef final : public std::enable_shared_from_this<PartitionRef> {
public:
  // A new reference; not interned.  A null disk is an assertion.
  static std::shared_ptr<PartitionRef> partitionRefWithDisk(const MapDeviceRef &disk, int64_t partitionID);
  // The interned reference for the partition (same disk and ID: same object
  // while somebody holds it).
  static std::shared_ptr<PartitionRef> partitionRefWithPartition(const PartitionObj &partition);

  static void registerPartition(const PartitionObj &partition);
  static void registerPartition(const PartitionObj &partition, const std::string &uuid);
  // The registered reference, or null (also for an empty UUID).
  static std::shared_ptr<PartitionRef> partitionRefFromUUID(const std::string &uuid);

  ~PartitionRef();
  PartitionRef(const PartitionRef &) = delete;
  PartitionRef &operator=(const PartitionRef &) = delete;

  virtual bool isEqual(const PartitionRef &other) const;
  size_t hash() const;
  bool isEqualToPartition(const PartitionObj &partition) const;
  std::string description() const;

  const MapDeviceRef &disk() const { return disk_; }
  int64_t partitionID() const { return partitionID_; }
  std::string uuid() const;
  void setUuid(const std::string &uuid);
  const std::string &partitionName() const { return partitionName_; }

protected:
  PartitionRef(MapDeviceRef disk, int64_t partitionID);

private:
  // partitionRefWithPartition with the partition's UUID already known.
  static std::shared_ptr<PartitionRef> internedRef(const PartitionObj &partition, const std::string &uuid);

  MapDeviceRef disk_;
  int64_t partitionID_;
  mutable std::mutex uuidLock_;
  std::string uuid_;
  std::string partitionName_;
  bool interned_ = false;
};
