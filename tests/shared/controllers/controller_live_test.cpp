// The map controller on this machine's loop devices, as root, through the
// Linux disk service: exclusive requests for slices that another process
// holds or that this process has claimed, and a slice descriptor that sees
// what was written through the whole disk once the controller let go.  As
// the other live tests, each test runs in its own process, attaches its own
// images, deletes the slices it told the kernel of and detaches.
#include <fcntl.h>
#include <sys/wait.h>

#include <cstring>

#include "shared/controllers/KXOperationController.h"
#include "shared/controllers/PMCDiskCache.h"
#include "shared/controllers/PartMapController.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/operations/PartWipeOperation.h"
#include "tests/platform/diskarb/live_fixture.h"
#include "tests/shared/controllers/live_slices.h"
#include "tests/shared/operations/operation_test_support.h"
#include "tests/support/judges.h"

namespace {

constexpr const char *kBusyText =
    "Unable to get access to device “%@” because it is in use by something else. Please quit all other "
    "applications and try again.";

// Deletes the kernel's slices of the device however the test ends; declared
// after the loop device, so that it runs before the detach.
class SlicesDeleted {
public:
  explicit SlicesDeleted(const testsupport::LoopDevice &loop) : path_(loop.path()) {}
  ~SlicesDeleted() {
    if (!path_.empty())
      run_tool({"partx", "-d", path_});
  }
  SlicesDeleted(const SlicesDeleted &) = delete;
  SlicesDeleted &operator=(const SlicesDeleted &) = delete;

private:
  std::string path_;
};

// Another process that holds a device open with O_EXCL until it goes.
class ExclusiveHolder {
public:
  explicit ExclusiveHolder(const std::string &path) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      const int fd = open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
      const char answer = fd >= 0 ? 'h' : 'x';
      if (write(up[1], &answer, 1) != 1)
        _exit(2);
      char ignored;
      (void)!read(down[0], &ignored, 1); // until the parent closes its end
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    release_ = down[1];
    char answer = 0;
    held_ = pid_ > 0 && read(up[0], &answer, 1) == 1 && answer == 'h';
    close(up[0]);
  }
  ~ExclusiveHolder() {
    if (release_ >= 0)
      close(release_);
    if (pid_ > 0)
      waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

class MapControllerLive : public LinuxDiskArbitration {
protected:
  void SetUp() override {
    LinuxDiskArbitration::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    REQUIRE_TOOL("sgdisk");
    REQUIRE_TOOL("partx");
    controller = PartMapController::create();
    PartMapController::setSharedController(controller);
  }
  void TearDown() override {
    if (controller) {
      controller->releaseClaimedDisks();
      controller->closeEverything();
      PartMapController::setSharedController(nullptr);
      controller.reset();
    }
  }

  static KXDiskCacheOptions exclusiveWritable() {
    KXDiskCacheOptions options;
    options.setWritable(true);
    options.setLock(KXDiskCacheLockExclusive);
    return options;
  }

  std::shared_ptr<PartMapController> controller;
};

TEST_F(MapControllerLive, AnExclusiveRequestForASliceHeldElsewhereFailsBusyAndOneClaimedHereSucceeds) {
  testsupport::LoopDevice loop(gptImage("busy.img"), 512, true);
  ASSERT_TRUE(loop.attached()) << loop.error();
  SlicesDeleted deleted(loop);
  ASSERT_TRUE(told("appeared", kernelName(loop)));
  addSlices(loop, 2);
  const std::string first = kernelName(loop) + "p1", second = kernelName(loop) + "p2";

  ExclusiveHolder holder("/dev/" + first);
  ASSERT_TRUE(holder.held());
  std::atomic<int> sleeps{0};
  controller->setSleeper([&](double seconds) {
    EXPECT_EQ(seconds, 1.0);
    sleeps++;
  });
  const KXDiskCacheOptions options = exclusiveWritable();
  EXPECT_FALSE(controller->diskCacheForDevice(disk(first), &options));
  EXPECT_EQ(sleeps.load(), 2) << "three attempts, one second apart";
  EXPECT_EQ(controller->lastErrorForDevice(disk(first)), EBUSY);
  std::optional<Error> failure = controller->failureError();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->domain(), kPartMapControllerErrorDomain);
  EXPECT_EQ(failure->code(), kPMCErrorDeviceAccess);
  std::string expected = kBusyText;
  expected.replace(expected.find("%@"), 2, "/dev/" + first);
  EXPECT_EQ(failure->localizedDescription(), expected);

  // Claimed by this process (an O_EXCL hold of the service), the same
  // request is served with flock alone.
  Error claimError;
  ASSERT_TRUE(controller->claimDisk(disk(second), 0, &claimError)) << claimError.localizedDescription();
  sleeps = 0;
  std::shared_ptr<PMCDiskCache> cache = controller->diskCacheForDevice(disk(second), &options);
  ASSERT_TRUE(cache) << controller->failureReason();
  EXPECT_EQ(sleeps.load(), 0);
  // Nobody else opens it exclusively meanwhile.
  EXPECT_LT(open(("/dev/" + second).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC), 0);
  EXPECT_EQ(errno, EBUSY);
  cache->close();
  controller->closeEverything();
  controller->releaseClaimedDisks();
  // Given back: an outside exclusive open works again.
  EXPECT_TRUE(eventually([&] {
    const int fd = open(("/dev/" + second).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0)
      close(fd);
    return fd >= 0;
  }));
}

TEST_F(MapControllerLive, ASliceDescriptorSeesWhatTheWholeDiskWroteOnceTheControllerLetGo) {
  testsupport::LoopDevice loop(gptImage("pages.img"), 512, true);
  ASSERT_TRUE(loop.attached()) << loop.error();
  SlicesDeleted deleted(loop);
  ASSERT_TRUE(told("appeared", kernelName(loop)));
  addSlices(loop, 2);
  const std::string slice = "/dev/" + kernelName(loop) + "p1";

  // The test's own descriptor of the slice reads its first sector, which
  // puts that page in the slice's cache.
  const int fd = open(slice.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::vector<uint8_t> before(4096), after(4096), pattern(4096, 0x5A);
  ASSERT_EQ(pread(fd, before.data(), before.size(), 0), 4096);
  ASSERT_NE(before, pattern);

  // The controller writes it through a writable cache of the partition
  // (whose data goes through the whole disk's descriptor) and lets go.
  FrozenPartitionMapRef map = controller->partitionMapForDevice(disk(kernelName(loop)));
  ASSERT_TRUE(map);
  std::shared_ptr<PartitionObj> partition = map->partitions().at(0);
  KXDiskCacheOptions options;
  options.setWritable(true);
  options.setLock(KXDiskCacheLockShared);
  std::shared_ptr<PMCDiskCache> cache = controller->diskCacheForPartition(*partition, &options);
  ASSERT_TRUE(cache) << controller->failureReason();
  ASSERT_TRUE(cache->writeTo(0, pattern.data(), pattern.size()));
  ASSERT_TRUE(cache->flush());
  cache.reset();
  controller->closeEverything();

  ASSERT_EQ(pread(fd, after.data(), after.size(), 0), 4096);
  close(fd);
  EXPECT_EQ(after, pattern) << "the slice's cached page was not dropped";
}

// A commit on a GUID loop device with 512-byte or 4096-byte sectors.
class MapControllerCommitLive : public MapControllerLive, public ::testing::WithParamInterface<unsigned> {};

TEST_P(MapControllerCommitLive, ACommitOnAGUIDLoopDevice) {
  const unsigned sectorSize = GetParam();
  for (const char *tool : {"mkfs.ext4", "findmnt", "sfdisk", "sha256sum", "cmp"})
    REQUIRE_TOOL(tool);
  const std::string image = dir.file("commit.img");
  testsupport::make_sparse_image(image, 96 << 20);
  // 1 mounted, stays; 2 untouched; 3 wiped; 4 mounted, destroyed (the last
  // entry: the map then numbers no other partition anew).  sgdisk has no
  // sector size option for image files: with 4096-byte sectors it writes
  // the map on the device itself (it tells this kernel nothing).
  const std::vector<std::string> layout{"sgdisk", "-n1:0:+16M", "-n2:0:+16M", "-n3:0:+16M", "-n4:0:+16M"};
  if (sectorSize == 512) {
    std::vector<std::string> argv = layout;
    argv.push_back(image);
    run_tool_ok(argv);
  }
  testsupport::LoopDevice loop(image, sectorSize, true);
  ASSERT_TRUE(loop.attached()) << loop.error();
  SlicesDeleted deleted(loop);
  const std::string whole = kernelName(loop);
  ASSERT_TRUE(told("appeared", whole));
  if (sectorSize != 512) {
    std::vector<std::string> argv = layout;
    argv.push_back(loop.path());
    run_tool_ok(argv);
  }
  addSlices(loop, 4);
  auto node = [&](int n) { return "/dev/" + whole + "p" + std::to_string(n); };
  for (int n = 1; n <= 4; ++n)
    run_tool_ok({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", node(n)});
  const std::string untouchedHash = sha256Of(node(2));
  Mounted first({"mount", node(1), dir.path() + "/m1"}, dir.path() + "/m1");
  Mounted fourth({"mount", node(4), dir.path() + "/m4"}, dir.path() + "/m4");
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(fourth.ok()) << fourth.error();

  auto ops = KXOperationController::create(controller);
  KXDiskRef device = disk(whole);
  FrozenPartitionMapRef map = controller->partitionMapForDevice(device);
  ASSERT_TRUE(map);
  ASSERT_EQ(map->partitions().size(), 4u);
  const int64_t destroyed = map->partitions()[3]->partitionID(), wiped = map->partitions()[2]->partitionID();

  const int64_t freeBase = map->partitions()[3]->base() + static_cast<int64_t>(map->partitions()[3]->size());
  auto create = PartCreateOperation::createOperationForDevice(device, "new", "MS_Data_Partition", freeBase, 32768, -1);
  ASSERT_TRUE(ops->addOperation(create));
  const int64_t created = create->partition();
  // As a format will: a writable cache of the new partition.  Performed,
  // it waits for the claim its requirement recorded and tries an outside
  // exclusive open of the slice.
  std::atomic<int> claimed{-1}, outsideOpen{-1};
  auto user = optest::TestOperation::make(device, created, [&](PartitionMap &m, KXOperationContext &context) {
    std::shared_ptr<PartitionObj> partition = m.partitionByID(created);
    if (!partition)
      return false;
    KXDiskCacheOptions options;
    options.setWritable(true);
    options.setLock(KXDiskCacheLockExclusive);
    context.willRequireCacheForPartition(partition, &options);
    if (context.shouldCommit()) {
      FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(device);
      std::shared_ptr<PartitionObj> present = onDisk ? onDisk->partitionByID(created) : nullptr;
      std::shared_ptr<KXErrorFuture> future = present ? controller->claimPartition(*present) : nullptr;
      claimed = future && future->succeeded();
      const int fd = open(node(4).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
      outsideOpen = fd >= 0 ? 0 : errno;
      if (fd >= 0)
        close(fd);
    }
    return true;
  });
  user->writesMap = false;
  ASSERT_TRUE(ops->addOperation(user));
  ASSERT_TRUE(ops->addOperation(PartDestroyOperation::destroyOperationForDevice(device, destroyed)));
  ASSERT_TRUE(ops->addOperation(PartWipeOperation::wipeOperationForDevice(device, wiped)));

  std::atomic<bool> done{false};
  bool result = false;
  std::thread worker([&] {
    result = ops->commitAllOperations();
    done = true;
    RunLoop::main().wakeUp();
  });
  EXPECT_TRUE(controllertest::runMainLoopUntil([&] { return done.load(); }));
  worker.join();
  RunLoop::main().runMode(kRunLoopDefaultMode, 0);
  ASSERT_TRUE(result) << controller->failureReason();

  EXPECT_EQ(claimed.load(), 1) << "the new slice's claim";
  EXPECT_EQ(outsideOpen.load(), EBUSY) << "an outside exclusive open of the new slice while claimed";
  EXPECT_TRUE(mounted(node(1))) << "the other mounted partition stays mounted";
  EXPECT_FALSE(run_tool({"findmnt", "-n", dir.path() + "/m4"}).succeeded()) << "the destroyed partition was unmounted";
  controller->closeEverything();
  // The kernel's slices equal the map's.
  EXPECT_TRUE(eventually([&] { return kernelSlices(whole) == sfdiskSlices(loop.path(), whole, sectorSize); }));
  EXPECT_EQ(kernelSlices(whole), sfdiskSlices(loop.path(), whole, sectorSize));
  testsupport::JudgeResult judged = testsupport::sgdiskJudge(loop.path());
  EXPECT_TRUE(judged) << judged.why << judged.output;
  EXPECT_EQ(sha256Of(node(2)), untouchedHash);
  // The wiped partition holds zeros only.
  EXPECT_TRUE(run_tool({"cmp", "-n", std::to_string(16 << 20), node(3), "/dev/zero"}).succeeded());
  // Every claim given back.
  EXPECT_TRUE(eventually([&] {
    const int fd = open(node(4).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0)
      close(fd);
    return fd >= 0;
  }));
}

// The same on a PC map as sfdisk makes it: two primaries, and an extended
// partition in the third entry with three logical ones; the mounted second
// logical partition is destroyed, the first one wiped, and a new partition
// made in the free space of the extended one.  The map rebuilds its boot
// records as ever (the first three partitions primary, then the extended
// entry, each logical partition's boot record in the sector before it), so
// the first write already numbers every logical partition anew, and the
// wipe finds its partition under a new number (3) while the kernel is told
// of it; the extended partition's slice is then its first boot record, one
// sector, short of the logical partition right behind it.
TEST_F(MapControllerLive, ACommitOnAPCLoopDeviceWithLogicalPartitions) {
  for (const char *tool : {"mkfs.ext4", "findmnt", "sfdisk", "sha256sum", "cmp"})
    REQUIRE_TOOL(tool);
  const std::string image = dir.file("pc.img");
  testsupport::make_sparse_image(image, 128 << 20);
  run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", image},
              "label: dos\nstart=2048, size=32768, type=83\nstart=34816, size=32768, type=83\n"
              "start=67584, size=194560, type=5\nstart=69632, size=32768, type=83\n"
              "start=104448, size=32768, type=83\nstart=139264, size=32768, type=83\n");
  testsupport::LoopDevice loop(image, 512, true);
  ASSERT_TRUE(loop.attached()) << loop.error();
  SlicesDeleted deleted(loop);
  const std::string whole = kernelName(loop);
  ASSERT_TRUE(told("appeared", whole));
  run_tool_ok({"partx", "-a", loop.path()});
  auto node = [&](int n) { return "/dev/" + whole + "p" + std::to_string(n); };
  for (int n : {1, 2, 3, 5, 6, 7})
    ASSERT_TRUE(told("appeared", whole + "p" + std::to_string(n))) << n;
  for (int n : {1, 2, 5, 6, 7})
    run_tool_ok({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", node(n)});
  const std::string untouchedHash = sha256Of(node(2)), untouchedLogicalHash = sha256Of(node(7));
  Mounted first({"mount", node(1), dir.path() + "/m1"}, dir.path() + "/m1");
  Mounted sixth({"mount", node(6), dir.path() + "/m6"}, dir.path() + "/m6");
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(sixth.ok()) << sixth.error();

  auto ops = KXOperationController::create(controller);
  KXDiskRef device = disk(whole);
  FrozenPartitionMapRef map = controller->partitionMapForDevice(device);
  ASSERT_TRUE(map);
  std::shared_ptr<PartitionObj> wipedPartition, destroyedPartition;
  for (const auto &p : map->partitions()) {
    if (p->base() == 69632)
      wipedPartition = p;
    if (p->base() == 104448)
      destroyedPartition = p;
  }
  ASSERT_TRUE(wipedPartition && destroyedPartition);
  auto create = PartCreateOperation::createOperationForDevice(device, "new", "Windows_NTFS", 174080, 32768, -1);
  ASSERT_TRUE(ops->addOperation(create));
  ASSERT_TRUE(ops->addOperation(PartDestroyOperation::destroyOperationForDevice(device, destroyedPartition->partitionID())));
  ASSERT_TRUE(ops->addOperation(PartWipeOperation::wipeOperationForDevice(device, wipedPartition->partitionID())));

  std::atomic<bool> done{false};
  bool result = false;
  std::thread worker([&] {
    result = ops->commitAllOperations();
    done = true;
    RunLoop::main().wakeUp();
  });
  EXPECT_TRUE(controllertest::runMainLoopUntil([&] { return done.load(); }));
  worker.join();
  RunLoop::main().runMode(kRunLoopDefaultMode, 0);
  ASSERT_TRUE(result) << controller->failureReason();

  EXPECT_TRUE(mounted(node(1))) << "the other mounted partition stays mounted";
  EXPECT_FALSE(run_tool({"findmnt", "-n", dir.path() + "/m6"}).succeeded()) << "the destroyed partition was unmounted";
  controller->closeEverything();
  // The map: 1 and 2 as they were, the wiped partition primary (3), the
  // extended entry (4), the untouched logical partition (5) and the new one
  // (6).
  const std::map<int, std::pair<uint64_t, uint64_t>> mapped = sfdiskSlices(loop.path(), whole, 512);
  ASSERT_EQ(mapped.size(), 6u) << run_tool({"sfdisk", "-d", loop.path()}).output;
  EXPECT_EQ(mapped.at(3), (std::pair<uint64_t, uint64_t>(69632, 32768)));
  EXPECT_EQ(mapped.at(4).first, 139263u) << "the extended partition begins with the boot record before 5";
  EXPECT_EQ(mapped.at(5), (std::pair<uint64_t, uint64_t>(139264, 32768)));
  EXPECT_EQ(mapped.at(6), (std::pair<uint64_t, uint64_t>(174080, 32768)));
  // The kernel's slices equal the map's; the extended partition's slice is
  // its first sector only.
  auto extendedAsTheKernelHasIt = [](std::map<int, std::pair<uint64_t, uint64_t>> slices) {
    if (slices.count(4))
      slices[4].second = 1;
    return slices;
  };
  EXPECT_TRUE(eventually([&] { return kernelSlices(whole) == extendedAsTheKernelHasIt(mapped); }));
  EXPECT_EQ(kernelSlices(whole), extendedAsTheKernelHasIt(mapped));
  testsupport::JudgeResult judged = testsupport::sfdiskJudge(loop.path());
  EXPECT_TRUE(judged) << judged.why << judged.output;
  EXPECT_EQ(sha256Of(node(2)), untouchedHash);
  EXPECT_EQ(sha256Of(node(5)), untouchedLogicalHash) << "the untouched logical partition, numbered anew";
  EXPECT_TRUE(run_tool({"cmp", "-n", std::to_string(16 << 20), node(3), "/dev/zero"}).succeeded());
  // Every claim given back: the new logical partition opens exclusively.
  EXPECT_TRUE(eventually([&] {
    const int fd = open(node(6).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0)
      close(fd);
    return fd >= 0;
  }));
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, MapControllerCommitLive, ::testing::Values(512u, 4096u),
                         [](const ::testing::TestParamInfo<unsigned> &info) {
                           return "Sectors" + std::to_string(info.param);
                         });

} // namespace
