#include "shared/support/PartitionSupportJob.h"

#include <utility>

int partitionSupportJobContinue(uint64_t, uint64_t, void *controller) {
  return controller && !static_cast<PartMapController *>(controller)->currentJobCanceled() ? 1 : 0;
}

namespace {

void runJob(PartMapController *controller, const PartitionSupportJobArgument &argument, int64_t partitionID,
            const std::string &key, const PartitionSupportJobWork &work) {
  if (controller && !controller->currentJobCanceled() && work) {
    std::any value = work(argument, *controller);
    // A value stored by a job cancelled meanwhile is dropped by the
    // controller.
    if (value.has_value())
      controller->setValue(value, key, partitionID, argument.device);
  }
  if (argument.volume)
    argument.volume->releaseResource();
  if (argument.cache)
    argument.cache->close();
}

} // namespace

void schedulePartitionSupportJob(const std::shared_ptr<PartMapController> &controller,
                                 PartitionSupportJobArgument argument, int64_t partitionID, std::string key,
                                 PartitionSupportJobWork work) {
  if (!controller) {
    runJob(nullptr, argument, partitionID, key, work);
    return;
  }
  const KXDiskRef device = argument.device;
  // The job holds the controller weakly: the queue it sits in is the
  // controller's own.
  std::weak_ptr<PartMapController> weak = controller;
  controller->scheduleJobOnTarget(
      [weak, argument = std::move(argument), partitionID, key = std::move(key), work = std::move(work)] {
        std::shared_ptr<PartMapController> c = weak.lock();
        runJob(c.get(), argument, partitionID, key, work);
      },
      device);
}
