// The case-sensitive conversion of an HFS Plus volume holding 100,000 files
// (by default) in a partition of a GUID image: the operation's commit
// (the catalog rebuilt in the binary order, the folder-count pass, the map
// written) against sleuthkit's fls -r over the same image, which reads
// every catalog record.  Each run starts from the pristine image and a
// dropped page cache; prints records per second of both and the ratio.
//
//   hfs_case_bench [files [folder]]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "bench/common/bench_compare.h"
#include "bench/common/bench_util.h"
#include "libfsutils/kxreadwrite.h"
#include "libfsutils/vmdk-cache.h"
#include "libhfs/hfs.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/disk/VMDKDisk.h"
#include "shared/operations/PartMakeCaseSensOperation.h"
#include "shared/support/PartitionSupportClass.h"

namespace {

constexpr uint64_t kBase = 2048; // blocks
constexpr uint64_t kGiB = 1ull << 30;

// The queue's services over the maps the operation leaves.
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

// Formats the partition and fills it with `files` empty files, a thousand
// to a folder; the catalog's leaf records, or 0.
uint32_t makeVolume(const std::string &raw, uint64_t length, uint64_t files) {
  int fd = ::open(raw.c_str(), O_RDWR);
  if (fd < 0)
    return 0;
  cache *c = kx_fd_create(fd);
  hfs_format_parameters p{};
  p.volume_name = "Bench";
  p.partition_block_size = 512;
  HFSVolume *v = hfs_fs_create(c, kBase * 512, length, &p);
  uint32_t leaf = 0;
  if (v) {
    uint32_t folder = kHFSRootFolderID;
    bool ok = true;
    for (uint64_t i = 0; ok && i < files; i++) {
      if (i % 1000 == 0 && hfs_mkdir(v, kHFSRootFolderID, ("folder " + std::to_string(i / 1000)).c_str(), &folder) < 0)
        ok = false;
      HFSFile *f = ok ? hfs_open_in_folder(v, folder, ("File With A Name " + std::to_string(i)).c_str(), "w", 0u, 0u, 0)
                      : nullptr;
      if (!f)
        ok = false;
      else
        hfs_close(f);
    }
    if (ok)
      leaf = bt_header(hfs_fs_catalog_btree(v))->leafRecords;
    hfs_fs_close(v);
  }
  cache_sync(c);
  cache_release(c);
  return leaf;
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
  const uint64_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::string folder = bench::folder_argument(argc, argv, 2);
  const std::string raw = folder + "/hfs-case.raw", vmdk = folder + "/hfs-case.vmdk";
  const std::string pristine = raw + ".pristine";
  const uint64_t length = kGiB;

  bench::make_sparse(raw, length + 4 * 1024 * 1024);
  bench::command_output("sgdisk -n 1:" + std::to_string(kBase) + ":+" + std::to_string(length / (1 << 20)) +
                        "M -t 1:af00 -c 1:Cases '" + raw + "' >/dev/null");
  const uint32_t leaf = makeVolume(raw, length, files);
  if (!leaf || vmdk_write_flat_descriptor(vmdk.c_str(), raw.c_str()) != 0 || !bench::copy_sparse(raw, pristine)) {
    std::fprintf(stderr, "cannot make the image in %s\n", folder.c_str());
    return 1;
  }

  registerFilesystemSupportClasses();
  auto mapController = PartMapController::create();
  PartMapController::setSharedController(mapController);
  auto maps = std::make_shared<Maps>(mapController);
  KXDiskRef disk = VMDKDisk::diskWithPath(vmdk);

  // Pristine image, maps read again, the conversion previewed (untimed).
  std::shared_ptr<PartMakeCaseSensOperation> op;
  auto restore = [&] {
    mapController->closeEverything();
    if (!bench::copy_sparse(pristine, raw))
      return false;
    mapController->flushPartitionMapsForDevice(disk, true);
    maps->forget();
    return true;
  };
  bench::Side ours{"make-csens", [&] {
                     auto context = KXOperationContext::contextWithOperationController(maps);
                     context->setShouldCommit(true);
                     return context->performOperation(op) && fsyncFile(raw);
                   }};
  ours.prepare = [&] {
    if (!restore())
      return false;
    FrozenPartitionMapRef map = maps->partitionMapForDevice(disk, 1);
    std::shared_ptr<PartitionObj> p = map ? map->partitionAt(int64_t(kBase)) : nullptr;
    if (!p)
      return false;
    op = PartMakeCaseSensOperation::makeCaseSensitiveOperationForDevice(disk, p->partitionID());
    if (!KXOperationContext::contextWithOperationController(maps)->performOperation(op)) {
      std::fprintf(stderr, "the conversion does not apply\n");
      return false;
    }
    maps->forget();
    return true;
  };
  ours.check = [&](int runIndex) {
    if (runIndex != 0)
      return true;
    // The header says 'HX' 5.
    char bytes[4] = {};
    int fd = ::open(raw.c_str(), O_RDONLY);
    const bool read = fd >= 0 && ::pread(fd, bytes, 4, off_t(kBase * 512 + 1024)) == 4;
    if (fd >= 0)
      ::close(fd);
    if (read && std::string(bytes, 4) == std::string("HX\0\5", 4))
      return true;
    std::fprintf(stderr, "the volume is not HFSX afterwards\n");
    return false;
  };
  const std::string fls = "fls -r -o " + std::to_string(kBase) + " '" + raw + "' > /dev/null";
  bench::Side reference{"fls -r", [&] { return std::system(fls.c_str()) == 0; }};
  reference.prepare = restore;

  bench::CompareOptions options;
  options.files = {raw};
  bench::Comparison result = bench::compare("case-sensitive conversion of a catalog of " + std::to_string(leaf) +
                                                " leaf records (" + std::to_string(files) + " files) against fls -r",
                                            {ours, reference}, options);
  std::printf("   median: make-csens %.0f records/s, fls -r %.0f records/s\n", leaf / result.sides[0].median,
              leaf / result.sides[1].median);

  mapController->closeEverything();
  PartMapController::setSharedController(nullptr);
  for (const std::string &f : {raw, vmdk, pristine})
    std::remove(f.c_str());
  return 0;
}
