// The wipe operation committed on a 1 GiB partition of a sparse image file
// (a flat VMDK over the raw image), against dd writing zeros over the same
// byte range in the same 512 KiB blocks.  Both sides end with the data on
// the disk (ours: a synchronisation of the image after the commit; dd:
// conv=fsync), and before every run the range is punched out again, so
// both write into a hole.
//
//   bench_wipe [folder [MiB]]
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "bench/common/bench_compare.h"
#include "bench/common/bench_util.h"
#include "libfsutils/vmdk-cache.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/disk/VMDKDisk.h"
#include "shared/operations/PartWipeOperation.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kBase = 2048; // blocks

} // namespace

int main(int argc, char **argv) {
  const std::string folder = bench::folder_argument(argc, argv, 1);
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const uint64_t bytes = mib * kMiB, offset = kBase * 512;
  const std::string raw = folder + "/wipe.raw", descriptor = folder + "/wipe.vmdk";
  bench::make_sparse(raw, offset + bytes + 2 * kMiB);
  bench::command_output("printf 'label: dos\\nstart=" + std::to_string(kBase) + ", size=" + std::to_string(bytes / 512) +
                        ", type=83\\n' | sfdisk --no-reread --no-tell-kernel '" + raw + "' >/dev/null");
  if (vmdk_write_flat_descriptor(descriptor.c_str(), raw.c_str()) != 0) {
    std::fprintf(stderr, "cannot write %s\n", descriptor.c_str());
    return 1;
  }

  auto mapController = PartMapController::create();
  PartMapController::setSharedController(mapController);
  auto controller = KXOperationController::create(mapController);
  KXDiskRef disk = VMDKDisk::diskWithPath(descriptor);
  FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(disk);
  std::shared_ptr<PartitionObj> partition = onDisk ? onDisk->partitionAt(int64_t(kBase)) : nullptr;
  if (!partition || partition->sizeInBytes() != bytes) {
    std::fprintf(stderr, "the image's partition was not read\n");
    return 1;
  }
  const int64_t id = partition->partitionID();

  const auto zeroed = [&](int) {
    const std::string cmp = bench::command_output("cmp -i " + std::to_string(offset) + ":0 -n " +
                                                  std::to_string(bytes) + " '" + raw + "' /dev/zero && echo same");
    if (cmp.find("same") == std::string::npos) {
      std::fprintf(stderr, "the range is not zero: %s\n", cmp.c_str());
      return false;
    }
    return true;
  };
  const auto punched = [&] { return bench::punch_hole(raw, offset, bytes); };

  bench::Side ours{"wipe operation",
                   [&] {
                     if (!controller->addOperation(PartWipeOperation::wipeOperationForDevice(disk, id)))
                       return false;
                     return controller->commitAllOperations() && bench::synchronise(raw);
                   },
                   punched, zeroed};
  bench::Side dd{"dd bs=512K",
                 [&] {
                   const std::string out = bench::command_output(
                       "dd if=/dev/zero of='" + raw + "' bs=512K seek=" + std::to_string(offset / (512 * 1024)) +
                       " count=" + std::to_string(bytes / (512 * 1024)) + " conv=notrunc,fsync status=none && echo ok");
                   return out.find("ok") != std::string::npos;
                 },
                 punched, zeroed};
  bench::CompareOptions options;
  options.files = {raw};
  options.units_per_run = double(mib);
  options.unit = "MiB";
  bench::compare("wiping a " + std::to_string(mib) + " MiB partition", {ours, dd}, options);

  controller.reset();
  mapController->closeEverything();
  PartMapController::setSharedController(nullptr);
  std::remove(raw.c_str());
  std::remove(descriptor.c_str());
  return 0;
}
