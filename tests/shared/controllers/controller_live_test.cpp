// The map controller on this machine's loop devices, as root, through the
// Linux disk service: exclusive requests for slices that another process
// holds or that this process has claimed, and a slice descriptor that sees
// what was written through the whole disk once the controller let go.  As
// the other live tests, each test runs in its own process, attaches its own
// images, deletes the slices it told the kernel of and detaches.
#include <fcntl.h>
#include <sys/wait.h>

#include <cstring>

#include "shared/controllers/PMCDiskCache.h"
#include "shared/controllers/PartMapController.h"
#include "tests/platform/diskarb/live_fixture.h"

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

} // namespace
