// Telling the kernel of a disk's partitions, through the layer on the
// simulated backend: the blocking request and its answers, where it refuses
// to wait, and the re-read that closing a writable whole-disk descriptor
// asks for.
#include <fcntl.h>
#include <unistd.h>

#include <future>

#include "libfsutils/kxreadwrite.h"
#include "shared/disk/DescriptorHolder.h"
#include "tests/app-common/KXDiskArbitration/da_test_support.h"
#include "tests/shared/disk/disk_test_support.h"
#include "tests/support/fixtures.h"

using namespace datest;
using diskarb::RequestKind;

namespace {

class PartitionRereadRequests : public DiskArbitrationTest {
protected:
  void SetUp() override {
    DiskArbitrationTest::SetUp();
    if (IsSkipped())
      return;
    sim->appear("sdb");
    sim->appear("sdb1", "sdb");
    sim->waitIdle();
  }

  // A holder of `disk` whose descriptor is open on a file, for writing or
  // not; `registered` puts it in the registry (holderForDevice) as well.
  DescriptorHolderRef openHolder(const KXDiskRef &disk, bool writable, bool registered = true) {
    DescriptorHolderRef holder = registered ? DescriptorHolder::holderForDevice(disk, true)
                                            : std::make_shared<DescriptorHolder>(disk);
    const int fd = open(file.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    ::cache *descriptor = kx_fd_create(fd);
    holder->setFd(descriptor);
    cache_release(descriptor);
    return holder;
  }
  // Lets the caller's use go and closes at once.
  static void closeHolder(const DescriptorHolderRef &holder) {
    holder->close();
    holder->decrementUseCount();
    EXPECT_EQ(holder->state(), DescriptorHolder::kStateClosed);
  }

  int rereads() const { return sim->requests(RequestKind::RereadPartitions); }

  testsupport::TempDir dir;
  std::string file = [this] {
    testsupport::make_sparse_image(dir.file("disk"), 1 << 20);
    return dir.file("disk");
  }();
};

TEST_F(PartitionRereadRequests, TheAnswerIsTheServicesAndOnlyServiceDisksAsk) {
  std::shared_ptr<KXDADisk> whole = daDisk("sdb");
  ASSERT_TRUE(whole);
  std::optional<std::string> reason;
  EXPECT_EQ(arbitration->rereadPartitions(whole, &reason), kDAReturnSuccess);
  EXPECT_EQ(rereads(), 1);
  ASSERT_TRUE(sim->lastRequest(RequestKind::RereadPartitions));
  EXPECT_EQ(sim->lastRequest(RequestKind::RereadPartitions)->disk, "sdb");

  sim->setOutcome(RequestKind::RereadPartitions, "sdb", {kDAReturnBusy, "sdb2 stays: Device or resource busy", 0});
  EXPECT_EQ(arbitration->rereadPartitions(whole, &reason), kDAReturnBusy);
  EXPECT_EQ(reason, std::optional<std::string>("sdb2 stays: Device or resource busy"));
  sim->setOutcome(RequestKind::RereadPartitions, "sdb", {kDAReturnNotPrivileged, std::nullopt, 0});
  EXPECT_EQ(arbitration->rereadPartitions(whole), kDAReturnNotPrivileged);

  // A disk image opened as a file has no kernel slices; no disk is an error.
  EXPECT_EQ(arbitration->rereadPartitions(disktest::TestDisk::make("image")), kDAReturnSuccess);
  EXPECT_EQ(arbitration->rereadPartitions(nullptr), kDAReturnBadArgument);
  EXPECT_EQ(rereads(), 3);
}

TEST_F(PartitionRereadRequests, ItRefusesToWaitWhereTheAnswerCouldNeverCome) {
  std::shared_ptr<KXDADisk> whole = daDisk("sdb");
  ASSERT_TRUE(whole);
  std::promise<int32_t> onThread;
  arbitration->performOnDiskArbitrationThread([&] { onThread.set_value(arbitration->rereadPartitions(whole)); });
  EXPECT_EQ(onThread.get_future().get(), kDAReturnBadArgument);
  {
    KXDiskArbitration::GlobalLockGuard held(*arbitration);
    std::optional<std::string> reason;
    EXPECT_EQ(arbitration->rereadPartitions(whole, &reason), kDAReturnBadArgument);
    EXPECT_TRUE(reason);
  }
  EXPECT_EQ(rereads(), 0);
}

TEST_F(PartitionRereadRequests, ClosingAWritableWholeDiskDescriptorAsksForARereadWithoutWaiting) {
  std::shared_ptr<KXDADisk> whole = daDisk("sdb"), slice = daDisk("sdb1");
  ASSERT_TRUE(whole && slice);
  struct Case {
    const char *what;
    KXDiskRef disk;
    bool writable;
    int rereads;
  };
  const std::vector<Case> cases = {
      {"read-only whole disk", whole, false, 0},
      {"writable slice", slice, true, 0},
      {"writable whole disk", whole, true, 1},
      {"another kind of disk", disktest::TestDisk::make("image"), true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int before = rereads();
    closeHolder(openHolder(c.disk, c.writable));
    EXPECT_EQ(rereads() - before, c.rereads);
  }

  // A writer that opened the disk again asks when it lets go, not before.
  DescriptorHolderRef again = openHolder(whole, true);
  DescriptorHolderRef old = openHolder(whole, true, false);
  const int before = rereads();
  closeHolder(old);
  EXPECT_EQ(rereads(), before);
  closeHolder(again);
  EXPECT_EQ(rereads(), before + 1);

  // Closing on the Disk Arbitration thread, lock held, does not wait for it.
  std::promise<void> closed;
  arbitration->performOnDiskArbitrationThread([&] {
    closeHolder(openHolder(whole, true));
    closed.set_value();
  });
  closed.get_future().get();
  EXPECT_EQ(rereads(), before + 2);
  sim->waitIdle();
}

} // namespace
