// The background jobs of the support classes: answers that need a scan of
// the volume (the HFS last used block, the FAT minimum size, the NTFS
// check) run on the map controller's jobs thread and leave their result in
// its detail cache, where the next updateFileSystemData finds it.
//
// A job asks currentJobCanceled first and does nothing more when it was
// cancelled; it hands the engine a continue callback that answers NO as
// soon as the job is cancelled; it stores its result under its key; and it
// always ends by releasing the volume through its holder and closing the
// cache.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app-common/KXApp/KXResourceHolder.h"
#include "shared/controllers/PartMapController.h"
#include "shared/disk/DiskCache.h"
#include "shared/disk/KXDisk.h"

// What a job works on: the open engine volume (owned by its holder, which
// knows the engine's release function), the disk cache it was opened on,
// and the device.
struct PartitionSupportJobArgument {
  std::shared_ptr<KXResourceHolder> volume;
  std::shared_ptr<DiskCache> cache;
  KXDiskRef device;
};

// The work of a job: the value to store (empty: nothing).  The continue
// callback's context for the engine is the controller.
using PartitionSupportJobWork =
    std::function<std::any(const PartitionSupportJobArgument &argument, PartMapController &controller)>;

// The engines' continue callback in a job (done, total, context: the map
// controller): 1 to go on, 0 once the running job is cancelled.
int partitionSupportJobContinue(uint64_t done, uint64_t total, void *controller);

// Queues the work as a job on the controller's jobs thread; its result goes
// under `key` for the partition of that ID on the argument's device.
void schedulePartitionSupportJob(const std::shared_ptr<PartMapController> &controller,
                                 PartitionSupportJobArgument argument, int64_t partitionID, std::string key,
                                 PartitionSupportJobWork work);

// The detail marker a class stores under its key before scheduling, so that
// a later read does not schedule the job again: a value, unlike an absent
// key, that stands for nothing.
struct PartitionSupportNullDetail {};
inline std::any partitionSupportNullDetail() { return PartitionSupportNullDetail{}; }
inline bool isPartitionSupportNullDetail(const std::any &detail) {
  return std::any_cast<PartitionSupportNullDetail>(&detail) != nullptr;
}
