// What the map model asks of the operation engine's map controller.  The
// operation engine installs its controller here; without one the model finds
// no disks for partitions and opens no caches.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "shared/model/MapDevice.h"

class PartitionObj;

class PartitionMapServices {
public:
  virtual ~PartitionMapServices() = default;

  // The disk object of the partition's own device, waiting at most until the
  // deadline for it to appear; null when it does not.
  virtual MapDeviceRef getDiskForPartition(const PartitionObj &partition,
                                           std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // A disk cache on a whole device (options: the KXDiskCacheOptions word).
  virtual std::shared_ptr<MapDiskCache> diskCacheForDevice(const MapDeviceRef &device, uint32_t options) = 0;
  // The partition with that UUID in the controller's current maps, or null.
  virtual std::shared_ptr<PartitionObj> partitionFromUUID(const std::string &uuid) = 0;

  // The installed controller, or null.
  static std::shared_ptr<PartitionMapServices> shared();
  static void setShared(std::shared_ptr<PartitionMapServices> services);
};
