// Cloning a 512 MiB partition of one sparse image file into the free space
// of another (the clone operation's commit: the target map written, then
// the whole partition copied through the reader thread's ring), timed to
// the commit's end plus an fsync of the target image; beside it dd copying
// the same byte range (bs=8M, conv=notrunc,fsync).  Each run starts from a
// fresh target image and a dropped page cache; the first result of each
// side must hold the source's bytes.
//
//   bench_clone [folder [MiB]]
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/common/bench_compare.h"
#include "bench/common/bench_util.h"
#include "libfsutils/vmdk-cache.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/disk/VMDKDisk.h"
#include "shared/operations/PartCloneOperation.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kSourceBase = 2048, kTargetBase = 4096; // blocks

// The queue's services over the maps the operations leave.
class Maps : public KXOperationControllerServices {
public:
  explicit Maps(std::shared_ptr<PartMapController> mc) : mc_(std::move(mc)) {}
  std::shared_ptr<PartMapController> mapController() const override { return mc_; }
  FrozenPartitionMapRef partitionMapForDevice(const KXDiskRef &device, uint32_t options) override {
    std::lock_guard<std::mutex> lock(m_);
    auto at = maps_.find(device);
    if (at != maps_.end())
      return at->second;
    return maps_[device] = mc_->partitionMapForDevice(device, int(options));
  }
  void setPartitionMap(const FrozenPartitionMapRef &map, const KXDiskRef &device) override {
    std::lock_guard<std::mutex> lock(m_);
    maps_[device] = map;
  }
  std::optional<std::vector<std::shared_ptr<PartOperation>>> operationsFollowing(
      const std::shared_ptr<PartOperation> &) override {
    return std::vector<std::shared_ptr<PartOperation>>{};
  }
  bool willOverwritePartition(const PartitionObj &, const std::shared_ptr<PartOperation> &) override { return false; }
  void forget() {
    std::lock_guard<std::mutex> lock(m_);
    maps_.clear();
  }

private:
  std::shared_ptr<PartMapController> mc_;
  std::mutex m_;
  std::map<KXDiskRef, FrozenPartitionMapRef> maps_;
};

bool writeDescriptor(const std::string &raw, const std::string &descriptor) {
  if (vmdk_write_flat_descriptor(descriptor.c_str(), raw.c_str()) == 0)
    return true;
  std::fprintf(stderr, "cannot write %s\n", descriptor.c_str());
  return false;
}

// Non-zero bytes that differ from block to block.
bool fillSource(const std::string &raw, uint64_t offset, uint64_t bytes) {
  int fd = ::open(raw.c_str(), O_WRONLY);
  if (fd < 0)
    return false;
  std::vector<uint64_t> buffer(8 * kMiB / 8);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  bool ok = true;
  for (uint64_t done = 0; ok && done < bytes; done += 8 * kMiB) {
    for (uint64_t &word : buffer) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      word = x;
    }
    const size_t n = size_t(std::min<uint64_t>(8 * kMiB, bytes - done));
    ok = ::pwrite(fd, buffer.data(), n, off_t(offset + done)) == ssize_t(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  return ok;
}

bool fsyncFile(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0)
    return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  const std::string folder = bench::folder_argument(argc, argv, 1);
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 512;
  const uint64_t bytes = mib * kMiB, blocks = bytes / 512;
  const uint64_t imageBytes = bytes + 64 * kMiB;
  const std::string source = folder + "/clone-source.raw", sourceVMDK = folder + "/clone-source.vmdk";
  const std::string target = folder + "/clone-target.raw", targetVMDK = folder + "/clone-target.vmdk";
  const std::string blank = folder + "/clone-target-blank.raw";

  bench::make_sparse(source, imageBytes);
  bench::command_output("sgdisk -n 1:" + std::to_string(kSourceBase) + ":+" + std::to_string(mib) +
                        "M -c 1:data '" + source + "' >/dev/null");
  bench::make_sparse(blank, imageBytes);
  bench::command_output("sgdisk -o '" + blank + "' >/dev/null");
  if (!fillSource(source, kSourceBase * 512, bytes) || !bench::copy_sparse(blank, target) ||
      !writeDescriptor(source, sourceVMDK) || !writeDescriptor(target, targetVMDK)) {
    std::fprintf(stderr, "cannot make the images in %s\n", folder.c_str());
    return 1;
  }

  auto mapController = PartMapController::create();
  PartMapController::setSharedController(mapController);
  auto maps = std::make_shared<Maps>(mapController);
  KXDiskRef sourceDisk = VMDKDisk::diskWithPath(sourceVMDK), targetDisk = VMDKDisk::diskWithPath(targetVMDK);

  // Fresh target, maps read again, the clone previewed (untimed).
  std::shared_ptr<PartCloneOperation> op;
  auto restoreTarget = [&] {
    mapController->closeEverything();
    if (!bench::copy_sparse(blank, target))
      return false;
    mapController->flushPartitionMapsForDevice(sourceDisk);
    mapController->flushPartitionMapsForDevice(targetDisk);
    maps->forget();
    return true;
  };
  bench::Side ours{"clone", [&] {
                     auto context = KXOperationContext::contextWithOperationController(maps);
                     context->setShouldCommit(true);
                     return context->performOperation(op) && fsyncFile(target);
                   }};
  ours.prepare = [&] {
    if (!restoreTarget())
      return false;
    FrozenPartitionMapRef from = maps->partitionMapForDevice(sourceDisk, 1), to = maps->partitionMapForDevice(targetDisk, 1);
    std::shared_ptr<PartitionObj> p = from ? from->partitionAt(int64_t(kSourceBase)) : nullptr;
    if (!p || !to || p->size() != blocks)
      return false;
    op = PartCloneOperation::cloneOperationWithSourcePartition(*p, *to, 0);
    op->setBase(int64_t(kTargetBase));
    if (!KXOperationContext::contextWithOperationController(maps)->performOperation(op))
      return false;
    maps->forget();
    return true;
  };
  const std::string dd = "dd if='" + source + "' of='" + target + "' bs=8M iflag=skip_bytes,count_bytes " +
                         "oflag=seek_bytes conv=notrunc,fsync status=none skip=" + std::to_string(kSourceBase * 512) +
                         " seek=" + std::to_string(kTargetBase * 512) + " count=" + std::to_string(bytes);
  bench::Side reference{"dd", [&] { return std::system(dd.c_str()) == 0; }};
  reference.prepare = restoreTarget;
  auto same = [&](int runIndex) {
    if (runIndex != 0)
      return true;
    const std::string cmp = "cmp -s -i " + std::to_string(kSourceBase * 512) + ":" +
                            std::to_string(kTargetBase * 512) + " -n " + std::to_string(bytes) + " '" + source +
                            "' '" + target + "'";
    if (std::system(cmp.c_str()) == 0)
      return true;
    std::fprintf(stderr, "the target does not hold the source's bytes\n");
    return false;
  };
  ours.check = same;
  reference.check = same;

  bench::CompareOptions options;
  options.files = {source, target};
  options.units_per_run = double(mib);
  options.unit = "MiB";
  bench::compare("clone of a " + std::to_string(mib) + " MiB partition", {ours, reference}, options);

  mapController->closeEverything();
  PartMapController::setSharedController(nullptr);
  for (const std::string &f : {source, sourceVMDK, target, targetVMDK, blank})
    std::remove(f.c_str());
  return 0;
}
