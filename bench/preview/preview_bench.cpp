// One replay of the operation queue (the preview the main window shows after
// every edit): 200 creates and destroys queued on a 128-entry GUID image
// with 8 and with 100 partitions, replayed by the operation controller;
// beside it the same edits made directly on map copies (copy, edit,
// freeze), which is the least a replay must do.  Prints the time per replay
// and its share of one 60 Hz frame (16.7 ms).  In memory after the first
// read: the page cache is not dropped.
//
//   bench_preview [folder]
#include <cstdio>
#include <string>
#include <vector>

#include "bench/common/bench_compare.h"
#include "bench/common/bench_util.h"
#include "libfsutils/vmdk-cache.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/disk/VMDKDisk.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartDestroyOperation.h"

namespace {

constexpr uint64_t kMiBBlocks = 2048;
constexpr int kPairs = 100; // a create and a destroy each
constexpr double kFrameSeconds = 1.0 / 60;

int run(const std::string &folder, int partitions) {
  const std::string raw = folder + "/preview-" + std::to_string(partitions) + ".raw";
  const std::string descriptor = folder + "/preview-" + std::to_string(partitions) + ".vmdk";
  bench::make_sparse(raw, 512ull << 20);
  std::string args;
  for (int i = 1; i <= partitions; i++)
    args += " -n " + std::to_string(i) + ":" + std::to_string(kMiBBlocks * uint64_t(i)) + ":+1M";
  bench::command_output("sgdisk" + args + " '" + raw + "' >/dev/null");
  if (vmdk_write_flat_descriptor(descriptor.c_str(), raw.c_str()) != 0) {
    std::fprintf(stderr, "cannot write %s\n", descriptor.c_str());
    return 1;
  }

  auto mapController = PartMapController::create();
  PartMapController::setSharedController(mapController);
  KXDiskRef disk = VMDKDisk::diskWithPath(descriptor);
  FrozenPartitionMapRef onDisk = mapController->partitionMapForDevice(disk);
  if (!onDisk || onDisk->partitions().size() < size_t(partitions)) {
    std::fprintf(stderr, "the image of %d partitions was not read\n", partitions);
    return 1;
  }
  auto controller = KXOperationController::create(mapController);

  // Pairs in the free space past the partitions: create one, destroy it.
  struct Pair {
    int64_t base, id;
  };
  std::vector<Pair> pairs;
  controller->lock();
  for (int i = 0; i < kPairs; i++) {
    const int64_t base = int64_t(kMiBBlocks) * (256 + 2 * i);
    auto create = PartCreateOperation::createOperationForDevice(disk, "p" + std::to_string(i), "Linux_Ext2FS", base,
                                                                kMiBBlocks, -1);
    pairs.push_back({base, create->partition()});
    controller->addOp(create);
    controller->addOp(PartDestroyOperation::destroyOperationForDevice(disk, create->partition()));
  }
  controller->unlock();
  if (!controller->recomputeAllPartitionMaps() || controller->operations().size() != 2 * kPairs) {
    std::fprintf(stderr, "the queue does not replay\n");
    return 1;
  }

  bench::Side replay{"replay", [&] { return controller->recomputeAllPartitionMaps(); }};
  bench::Side copies{"map copies", [&] {
                       FrozenPartitionMapRef map = onDisk;
                       for (const Pair &p : pairs) {
                         PartitionMapRef created = map->copy();
                         if (!created->createPartitionOfType("Linux_Ext2FS", p.base, kMiBBlocks,
                                                             std::string("p"), p.id, nullptr))
                           return false;
                         map = PartitionMap::freeze(created);
                         PartitionMapRef destroyed = map->copy();
                         if (!destroyed->destroyPartitionWithID(p.id))
                           return false;
                         map = PartitionMap::freeze(destroyed);
                       }
                       return true;
                     }};
  bench::CompareOptions memory;
  memory.drop_cache = false;
  char title[128];
  std::snprintf(title, sizeof title, "one replay of %d operations, %d partitions", 2 * kPairs, partitions);
  bench::Comparison result = bench::compare(title, {replay, copies}, memory);
  const double perReplay = result.sides[0].median;
  std::printf("%d partitions: %.2f ms per replay, %.2f frames of 60 Hz; the map copies alone %.2f ms\n", partitions,
              perReplay * 1000, perReplay / kFrameSeconds, result.sides[1].median * 1000);

  controller->cancelAllOperations();
  controller.reset();
  mapController->closeEverything();
  PartMapController::setSharedController(nullptr);
  std::remove(raw.c_str());
  std::remove(descriptor.c_str());
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  const std::string folder = bench::folder_argument(argc, argv, 1);
  for (int partitions : {8, 100})
    if (int status = run(folder, partitions))
      return status;
  return 0;
}
