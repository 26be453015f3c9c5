// A commit of the map controller over the Linux disk service in a program
// of its own, installed as "Tamsel" beside the production helper and run by
// the test user: the disk's descriptors come from the main controller's
// open (a plain open, else the helper's auth_open), the service's
// privileged steps (holds, the kernel told of partitions) go through the
// helper.
//
//   commit_helper_client WHOLE
//
// On the GUID map of WHOLE (four partitions) it queues: a create in the
// free space after partition 4, an operation that declares a writable cache
// of the new partition and waits for the claim of its slice, a destroy of
// partition 4 and a wipe of partition 3; then it commits and prints
//   commit 1|0 REASON
//   claimed 1|0
// Log lines go to standard error.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "app-common/KXApp/helper/client/KXHelperTool.h"
#include "app-common/KXDiskArbitration/KXDiskArbitration.h"
#include "app-common/KXDiskArbitration/KXHelperDeviceOps.h"
#include "app-common/diskaccess/TMMainController.h"
#include "platform/diskarb/linux.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/controllers/PartMapController.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/operations/PartWipeOperation.h"
#include "tests/shared/operations/operation_test_support.h"

namespace {

// The main window's part: the controller's delegate, opening raw devices
// through the helper where the user may not.
class CommitDelegate : public PartMapControllerDelegate, public TMDiskAccessController {
protected:
  void flushPartitionMapsForDevice(const KXDiskRef &) override {}
};

[[noreturn]] void finish(int status) {
  KXHelperTool::sharedInstance().terminateHelper();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status); // the layer is immortal
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: commit_helper_client WHOLE\n");
    return 2;
  }
  const std::string whole = argv[1];
  diskarb::LinuxBackend::Options options;
  options.deviceOps = std::make_shared<KXHelperDeviceOps>();
  options.filter = [whole](const std::string &name) { return name.compare(0, whole.size(), whole) == 0; };
  KXDiskArbitration::installBackend(std::make_shared<diskarb::LinuxBackend>(options));
  KXDiskArbitration *arbitration = KXDiskArbitration::instance();

  auto delegate = std::make_shared<CommitDelegate>();
  TMDiskAccessController::setMainController(delegate);
  std::shared_ptr<PartMapController> controller = PartMapController::create();
  PartMapController::setSharedController(controller);
  controller->setDelegate(delegate);

  KXDiskRef device;
  controllertest::runMainLoopUntil([&] {
    device = arbitration->diskFromBSDName(whole);
    return device && device->visible();
  });
  FrozenPartitionMapRef map = device ? controller->partitionMapForDevice(device) : nullptr;
  if (!map || map->partitions().size() != 4) {
    std::printf("commit 0 no map of four partitions (%s): %s\n",
                map ? map->description().c_str() : device ? "none read" : "no disk",
                controller->failureReason().c_str());
    finish(0);
  }
  const int64_t destroyed = map->partitions()[3]->partitionID(), wiped = map->partitions()[2]->partitionID();
  const int64_t freeBase = map->partitions()[3]->base() + static_cast<int64_t>(map->partitions()[3]->size());

  auto ops = KXOperationController::create(controller);
  auto create = PartCreateOperation::createOperationForDevice(device, "new", "MS_Data_Partition", freeBase, 32768, -1);
  bool queued = ops->addOperation(create);
  const int64_t created = create->partition();
  std::atomic<int> claimed{-1};
  auto user = optest::TestOperation::make(device, created, [&](PartitionMap &m, KXOperationContext &context) {
    std::shared_ptr<PartitionObj> partition = m.partitionByID(created);
    if (!partition)
      return false;
    KXDiskCacheOptions cacheOptions;
    cacheOptions.setWritable(true);
    cacheOptions.setLock(KXDiskCacheLockExclusive);
    context.willRequireCacheForPartition(partition, &cacheOptions);
    if (context.shouldCommit()) {
      FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(device);
      std::shared_ptr<PartitionObj> present = onDisk ? onDisk->partitionByID(created) : nullptr;
      std::shared_ptr<KXErrorFuture> future = present ? controller->claimPartition(*present) : nullptr;
      claimed = future && future->succeeded();
    }
    return true;
  });
  user->writesMap = false;
  queued = queued && ops->addOperation(user);
  queued = queued && ops->addOperation(PartDestroyOperation::destroyOperationForDevice(device, destroyed));
  queued = queued && ops->addOperation(PartWipeOperation::wipeOperationForDevice(device, wiped));
  if (!queued) {
    std::printf("commit 0 not queued\n");
    finish(0);
  }

  std::atomic<bool> done{false};
  bool result = false;
  std::thread worker([&] {
    result = ops->commitAllOperations();
    done = true;
    RunLoop::main().wakeUp();
  });
  const bool inTime = controllertest::runMainLoopUntil([&] { return done.load(); });
  worker.join();
  RunLoop::main().runMode(kRunLoopDefaultMode, 0);
  std::printf("commit %d %s\n", result && inTime ? 1 : 0, result ? "" : controller->failureReason().c_str());
  std::printf("claimed %d\n", claimed.load());
  controller->releaseClaimedDisks();
  controller->closeEverything();
  // The kernel is told of the last map written before the program ends.
  arbitration->waitForPartitionRereads(device);
  finish(0);
}
