// The crash tests' driver: one process that opens a disk (a GUID or Apple
// map on a raw image behind a VMDK descriptor, or on a block device such as
// a loop device) through the map controller and the operation controller,
// and either reads its map, commits a group move or commits a repair.  Its options stop it with SIGKILL just before or
// just after its k-th write, or just before its j-th sync, of the disk's
// data file, or log every write (offset, length, bytes) and sync to a file.
// A test program, never installed.
//
//   group_move_crash_driver [options] DISK COMMAND
//     --data PATH             the file whose writes and syncs count (default DISK)
//     --stop before-write:K | after-write:K | before-sync:J    (1 = the first)
//     --log FILE              every write and sync of the data file, in order
//     --fast                  fast move on; partitions of type "Linux_Ext2FS"
//                             answer a used bitmap whose every other run of
//                             64 blocks is free
//   COMMAND
//     read                    prints the map (below)
//     move FROM:TO ...        one group move of the partitions at FROM to TO
//     repair [--create-first] queues a create first (it must be refused),
//                             then the repair, and commits
//
// `read` prints "state S", "counter C", "moves FROM:TO ..." (bases, sorted),
// "partitions BASE+SIZE ..." (sorted); every command that wrote ends with
// "writes W syncs S".  Exit 0 on success, 1 on a refusal or failure (the
// reason on standard error), 2 on bad arguments.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libfsutils/bitmap.h"
#include "libfsutils/kxreadwrite.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/runloop.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/controllers/PartMapController.h"
#include "shared/disk/DiskCache.h"
#include "shared/disk/VMDKDisk.h"
#include "shared/maps/apm/ApplePartitionMap.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionTypeMap.h"
#include "shared/operations/GroupPartMoveOperation.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/RepairOperation.h"
#include "shared/support/bitmaps/KXUsedBitmap.h"
#include "tests/shared/operations/crash/half_free_bitmap.h"

namespace {

// ---------------------------------------------------------------- the observer

enum class Stop { None, BeforeWrite, AfterWrite, BeforeSync };

struct Observer {
  std::string path;
  Stop stop = Stop::None;
  uint64_t at = 0;
  FILE *log = nullptr;
  // Writes are numbered as they start (a write-back thread may write while
  // another thread does), syncs likewise; `writes` counts finished ones.
  std::atomic<uint64_t> started{0}, writes{0}, syncs{0};
};
Observer observer;

int observe(const kx_io_event *e, bool after, long result, void *) {
  if (!e->path || observer.path != e->path)
    return 0;
  if (e->kind == KX_IO_SYNC) {
    if (after)
      return 0;
    const uint64_t j = ++observer.syncs;
    if (observer.stop == Stop::BeforeSync && j == observer.at)
      kill(getpid(), SIGKILL);
    if (observer.log) {
      std::fputs("S\n", observer.log);
      std::fflush(observer.log);
    }
    return 0;
  }
  if (!after) {
    const uint64_t k = ++observer.started;
    if (observer.stop == Stop::BeforeWrite && k == observer.at)
      kill(getpid(), SIGKILL);
    return 0;
  }
  const uint64_t k = ++observer.writes;
  if (observer.log && result == long(e->length)) {
    std::fprintf(observer.log, "W %llu %llu\n", (unsigned long long)e->offset, (unsigned long long)e->length);
    std::fwrite(e->buffer, 1, size_t(e->length), observer.log);
    std::fflush(observer.log);
  }
  if (observer.stop == Stop::AfterWrite && k == observer.at)
    kill(getpid(), SIGKILL);
  return 0;
}

// ---------------------------------------------------------------- disks

// A disk over a VMDK descriptor, or over a block device.
class DriverDisk : public KXDisk {
public:
  explicit DriverDisk(const std::string &path) : path_(path) {
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".vmdk") == 0) {
      image_ = VMDKDisk::diskWithPath(path);
      return;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return;
    uint64_t bytes = 0;
    int sector = 512;
    if (ioctl(fd, BLKGETSIZE64, &bytes) == 0 && ioctl(fd, BLKSSZGET, &sector) == 0) {
      size_ = bytes;
      blockSize_ = uint32_t(sector);
    }
    ::close(fd);
  }
  bool usable() const { return image_ || size_ > 0; }
  using KXDisk::unmountWithOptions;
  uint64_t mediaSize() const override { return image_ ? image_->mediaSize() : size_; }
  uint32_t mediaBlockSize() const override { return image_ ? image_->mediaBlockSize() : blockSize_; }
  std::string mediaName() const override { return "crash disk"; }
  std::string bestName() const override { return "crash disk"; }
  std::string identifier() const override { return image_ ? image_->identifier() : path_; }
  KXImage mediaIcon() const override { return image_ ? image_->mediaIcon() : KXImage(); }
  bool mediaIsEjectable() const override { return true; }
  void mountWithCallback(const std::shared_ptr<KXDiskMountCallback> &) override {}
  void unmountWithOptions(uint32_t o, const std::shared_ptr<KXDiskUnmountCallback> &cb) override {
    if (image_)
      image_->unmountWithOptions(o, cb);
    else if (cb)
      cb->unmountSucceededForDisk(self()); // nothing of the test's device is mounted
  }
  void ejectWithCallback(const std::shared_ptr<KXDiskEjectCallback> &) override {}
  bool answersDiskCacheWithOptions() const override { return true; }
  std::shared_ptr<DiskCache> diskCacheWithOptions(const KXDiskCacheOptions *options) override {
    if (image_)
      return image_->diskCacheWithOptions(options);
    const bool writable = options && options->writable();
    cache *fd = kx_open(nullptr, path_.c_str(), writable ? O_RDWR : O_RDONLY);
    if (!fd)
      return nullptr;
    std::shared_ptr<DiskCache> dc = DiskCache::diskCacheWithFileDescriptor(fd);
    cache_release(fd);
    return dc;
  }
  std::string description() const override { return "DriverDisk " + path_; }

private:
  std::string path_;
  std::shared_ptr<VMDKDisk> image_;
  uint64_t size_ = 0;
  uint32_t blockSize_ = 512;
};

// ---------------------------------------------------------------- fast move

using crashtest::HalfFreeBitmapClass;

// ---------------------------------------------------------------- running

int fail(const std::string &why) {
  std::fprintf(stderr, "group_move_crash_driver: %s\n", why.c_str());
  return 1;
}

// Runs `work` on a worker thread while the main run loop turns.
bool onWorker(const std::function<bool()> &work) {
  std::atomic<bool> done{false};
  bool result = false;
  std::thread worker([&] {
    result = work();
    done = true;
    RunLoop::main().wakeUp();
  });
  while (!done.load())
    RunLoop::main().runMode(kRunLoopDefaultMode, 0.02);
  worker.join();
  RunLoop::main().runMode(kRunLoopDefaultMode, 0);
  return result;
}

std::vector<std::shared_ptr<PartitionObj>> realPartitions(const PartitionMap &map) {
  std::vector<std::shared_ptr<PartitionObj>> v;
  for (const auto &p : map.partitions())
    if (!p->isFree() && !p->isReserved() && !p->isTemporary() && p->type() != "Apple_partition_map")
      v.push_back(p);
  std::sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a->base() < b->base(); });
  return v;
}

void printMap(const PartitionMap &map) {
  std::printf("state %d\n", map.repairState());
  uint64_t counter = 0;
  std::map<int64_t, uint64_t> moves;
  if (auto gpt = dynamic_cast<const GPTPartitionMap *>(&map)) {
    counter = gpt->repairCounter();
    if (gpt->repairMoves())
      for (const auto &[id, dest] : *gpt->repairMoves())
        if (auto p = map.partitionByID(id))
          moves[p->base()] = dest;
  } else if (auto apm = dynamic_cast<const ApplePartitionMap *>(&map)) {
    counter = apm->repairCounter();
    if (apm->repairMoves())
      for (const auto &[id, dest] : *apm->repairMoves())
        if (auto p = map.partitionByID(id))
          moves[p->base()] = uint64_t(dest);
  }
  std::printf("counter %llu\n", (unsigned long long)counter);
  std::printf("moves");
  for (const auto &[from, to] : moves)
    std::printf(" %lld:%llu", (long long)from, (unsigned long long)to);
  std::printf("\npartitions");
  for (const auto &p : realPartitions(map))
    std::printf(" %lld+%llu", (long long)p->base(), (unsigned long long)p->size());
  std::printf("\n");
}

std::string failureText(const PartMapController &controller) {
  auto e = controller.failureError();
  return e ? e->domain() + " " + std::to_string(e->code()) + ": " + e->localizedDescription() : "(no error)";
}

int usage() {
  std::fprintf(stderr, "usage: group_move_crash_driver [--data PATH] [--stop before-write:K|after-write:K|"
                       "before-sync:J] [--log FILE] [--fast] DISK read|move FROM:TO...|repair [--create-first]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string data, logPath;
  bool fast = false;
  size_t i = 0;
  for (; i < args.size() && args[i].rfind("--", 0) == 0; i++) {
    const std::string &a = args[i];
    if (a == "--fast") {
      fast = true;
      continue;
    }
    if (i + 1 >= args.size())
      return usage();
    const std::string &v = args[++i];
    if (a == "--data") {
      data = v;
    } else if (a == "--log") {
      logPath = v;
    } else if (a == "--stop") {
      const size_t colon = v.find(':');
      if (colon == std::string::npos)
        return usage();
      const std::string kind = v.substr(0, colon);
      observer.at = std::strtoull(v.c_str() + colon + 1, nullptr, 10);
      observer.stop = kind == "before-write" ? Stop::BeforeWrite
                      : kind == "after-write" ? Stop::AfterWrite
                      : kind == "before-sync" ? Stop::BeforeSync
                                              : Stop::None;
      if (observer.stop == Stop::None || observer.at == 0)
        return usage();
    } else {
      return usage();
    }
  }
  if (i + 2 > args.size())
    return usage();
  const std::string diskPath = args[i++];
  const std::string command = args[i++];
  std::vector<std::string> rest(args.begin() + long(i), args.end());

  observer.path = data.empty() ? diskPath : data;
  if (!logPath.empty() && !(observer.log = std::fopen(logPath.c_str(), "wb")))
    return fail("cannot open the log " + logPath);
  kx_set_io_observer(&observe, nullptr);

  auto disk = std::make_shared<DriverDisk>(diskPath);
  if (!disk->usable())
    return fail("cannot open " + diskPath);
  static HalfFreeBitmapClass fastClass;
  if (fast) {
    UserDefaults::standard().registerDefaults({{GroupPartMoveOperation::kUseFastPartitionMovementKey, true}});
    PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType("Linux_Ext2FS", &fastClass);
  }
  auto mapController = PartMapController::create();
  PartMapController::setSharedController(mapController);
  int status = 0;
  {
    auto ops = KXOperationController::create(mapController);
    FrozenPartitionMapRef map = ops->partitionMapForDevice(disk);
    if (!map) {
      status = fail("no map: " + failureText(*mapController));
    } else if (command == "read") {
      printMap(*map);
    } else if (command == "move") {
      std::map<int64_t, int64_t> moves;
      for (const std::string &m : rest) {
        const size_t colon = m.find(':');
        const int64_t from = std::strtoll(m.c_str(), nullptr, 10);
        const int64_t to = colon == std::string::npos ? -1 : std::strtoll(m.c_str() + colon + 1, nullptr, 10);
        auto p = map->partitionAt(from);
        if (!p || p->base() != from || to < 0) {
          status = fail("no partition at " + m);
          break;
        }
        moves[p->partitionID()] = to;
      }
      if (status == 0 && !ops->addMoveOperationForDevice(disk, moves))
        status = fail("move refused: " + failureText(*mapController));
      if (status == 0 && !onWorker([&] { return ops->commitAllOperations(); }))
        status = fail("commit failed: " + failureText(*mapController));
    } else if (command == "repair") {
      if (!rest.empty() && rest[0] == "--create-first") {
        uint64_t end = 0;
        for (const auto &p : realPartitions(*map))
          end = std::max<uint64_t>(end, uint64_t(p->end()));
        auto create = PartCreateOperation::createOperationForDevice(disk, std::string("new"),
                                                                    std::string("MS_Data_Partition"),
                                                                    int64_t(end + 2048), 1024, -1);
        if (ops->addOperation(create))
          status = fail("a create queued before the repair was accepted");
        else if (!ops->operations().empty())
          status = fail("the refused create left operations queued");
      }
      if (status == 0 && !ops->addOperation(RepairOperation::repairOperationForDevice(disk)))
        status = fail("repair refused: " + failureText(*mapController));
      if (status == 0 && !onWorker([&] { return ops->commitAllOperations(); }))
        status = fail("commit failed: " + failureText(*mapController));
    } else {
      status = usage();
    }
    if (status == 0 && command != "read")
      std::printf("writes %llu syncs %llu\n", (unsigned long long)observer.writes.load(),
                  (unsigned long long)observer.syncs.load());
    mapController->releaseClaimedDisks();
  }
  mapController->closeEverything();
  RunLoop::main().runMode(kRunLoopDefaultMode, 0);
  PartMapController::setSharedController(nullptr);
  kx_set_io_observer(nullptr, nullptr);
  if (observer.log)
    std::fclose(observer.log);
  std::fflush(stdout);
  return status;
}
