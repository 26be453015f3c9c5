// The controllers wired to the Disk Arbitration layer over the simulated
// disk service: both are delegates of proxies of their own, the map
// controller refuses mounts and ejects of what it holds, claims the slices
// of partitions still to come before anybody hears of them, finds slices
// among the layer's present disks and forgets disks that go away.  The
// whole disks read their maps from images sgdisk made (the raw opener
// serves the image in place of the device).
#include <gtest/gtest.h>

#include <fcntl.h>

#include <future>
#include <map>

#include "controller_test_support.h"
#include "platform/diskarb/simulated.h"
#include "shared/controllers/KXOperationController.h"
#include "tests/app-common/KXDiskArbitration/da_test_support.h"

using namespace controllertest;
namespace dk = diskarb;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr const char *kInUse = "Disk is being used by Tamsel";

class DiskArbitrationWiring : public ::testing::Test {
protected:
  void SetUp() override {
    if (KXDiskArbitration::instanceIfExists())
      TAMSEL_SKIP("the Disk Arbitration object lives as long as the process: run each test in its own "
                  "process (as CTest does)");
    TestSupportClass::install();
    sim = std::make_shared<dk::SimulatedBackend>();
    KXDiskArbitration::installBackend(sim);
    arbitration = KXDiskArbitration::instance();

    // sda: a GUID disk of two partitions; only the first one's slice is
    // present, the second's comes when a test says.
    sgdiskImage(dir, "sda", 32 * kMiB, {"-n1:2048:+8M", "-n2:0:+8M"}, &raw["/dev/sda"]);
    guid1 = sgdiskUniqueGUID(raw["/dev/sda"], 1);
    guid2 = sgdiskUniqueGUID(raw["/dev/sda"], 2);
    // sda1 carries a map of its own (so that a map is held for the slice).
    sgdiskImage(dir, "sda1", 8 * kMiB, {"-n1:2048:+2M"}, &raw["/dev/sda1"]);
    sim->appear("sda", {}, sizeOf(32 * kMiB), 8, 0);
    sim->setPlacement("sda1", 2048 * 512, 1);
    sim->appear("sda1", "sda", withUUID(sizeOf(8 * kMiB), guid1), 8, 1);
    sim->waitIdle();

    controller = PartMapController::create();
    PartMapController::setSharedController(controller);
    controller->setRawOpener([this](const std::string &path, int flags) {
      auto it = raw.find(path);
      if (it == raw.end()) {
        errno = ENOENT;
        return -1;
      }
      return ::open(it->second.c_str(), (flags & O_ACCMODE) | O_CLOEXEC);
    });
  }
  void TearDown() override {
    if (!controller)
      return;
    controller->closeEverything();
    RunLoop::main().runMode(kRunLoopDefaultMode, 0);
    PartMapController::setSharedController(nullptr);
  }

  static plist::Dictionary sizeOf(uint64_t bytes) {
    plist::Dictionary d;
    d[dk::kDescriptionMediaSizeKey] = bytes;
    d[dk::kDescriptionMediaBlockSizeKey] = uint64_t(512);
    return d;
  }
  static plist::Dictionary withUUID(plist::Dictionary d, const std::string &uuid) {
    d[dk::kDescriptionMediaUUIDKey] = uuid;
    return d;
  }
  KXDiskRef disk(const std::string &name) { return arbitration->diskFromBSDName(name); }

  // Partition `number` of sda as its on-disk map has it.
  std::shared_ptr<PartitionObj> partition(int number) {
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk("sda"));
    EXPECT_TRUE(map);
    if (!map)
      return nullptr;
    std::vector<std::shared_ptr<PartitionObj>> partitions = map->partitions();
    EXPECT_GE(partitions.size(), static_cast<size_t>(number));
    return partitions.size() >= static_cast<size_t>(number) ? partitions[number - 1] : nullptr;
  }
  // The second partition's slice arrives.
  void secondSliceAppears(const plist::Dictionary &extra = {}) {
    plist::Dictionary d = withUUID(sizeOf(8 * kMiB), guid2);
    for (const auto &[key, value] : extra)
      d[key] = value;
    sim->setPlacement("sda2", 18432 * 512, 2);
    sim->appear("sda2", "sda", d, 8, 2);
  }

  datest::Watchdog watchdog;
  testsupport::TempDir dir;
  std::map<std::string, std::string> raw;
  std::string guid1, guid2;
  std::shared_ptr<dk::SimulatedBackend> sim;
  KXDiskArbitration *arbitration = nullptr;
  std::shared_ptr<PartMapController> controller;
};

TEST_F(DiskArbitrationWiring, BothControllersAreDelegatesOfProxiesOfTheirOwn) {
  auto operations = KXOperationController::create(controller);
  std::shared_ptr<KXDiskArbitrationProxy> mapProxy = controller->diskArbitrationProxy();
  std::shared_ptr<KXDiskArbitrationProxy> queueProxy = operations->diskArbitrationProxy();
  ASSERT_TRUE(mapProxy);
  ASSERT_TRUE(queueProxy);
  EXPECT_NE(mapProxy, queueProxy);
  EXPECT_EQ(mapProxy->delegate().get(), static_cast<KXDiskArbitrationDelegate *>(controller.get()));
  EXPECT_EQ(queueProxy->delegate().get(), static_cast<KXDiskArbitrationDelegate *>(operations.get()));
  const std::vector<std::shared_ptr<KXDiskArbitrationProxy>> all = arbitration->proxies();
  EXPECT_NE(std::find(all.begin(), all.end(), mapProxy), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), queueProxy), all.end());
  // The operation controller answers nothing; the map controller answers
  // appearances and the mount and eject questions, so the layer asks the
  // service for those approvals (and for no unmount approval).
  EXPECT_EQ(queueProxy->answers(), 0u);
  EXPECT_EQ(mapProxy->answers(), KXDiskArbitrationDelegate::kAnswersDiskAppeared |
                                     KXDiskArbitrationDelegate::kAnswersShouldMount |
                                     KXDiskArbitrationDelegate::kAnswersShouldEject);
  EXPECT_TRUE(sim->approvalRegistered(dk::ApprovalKind::Mount));
  EXPECT_TRUE(sim->approvalRegistered(dk::ApprovalKind::Eject));
  EXPECT_FALSE(sim->approvalRegistered(dk::ApprovalKind::Unmount));
}

TEST_F(DiskArbitrationWiring, TheReplayOfPresentDisksReachesTheMapControllersAppearance) {
  std::shared_ptr<PartitionObj> second = partition(2);
  ASSERT_TRUE(second);
  // sda2 appears while the controller is nobody's delegate, and the waiter
  // sees no present disk: only the replay of the present disks, when the
  // controller becomes the proxy's delegate again, can answer it.
  std::shared_ptr<KXDiskArbitrationProxy> proxy = controller->diskArbitrationProxy();
  proxy->setDelegate(nullptr);
  secondSliceAppears();
  sim->waitIdle();
  controller->setVisibleDisksSource([] { return std::vector<KXDiskRef>{}; });
  auto waiting = std::async(std::launch::async, [&] {
    return controller->getDiskForPartition(*second, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  });
  // Replayed until the waiter, once it waits, has its disk.
  do
    proxy->setDelegate(controller);
  while (waiting.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
  MapDeviceRef found = waiting.get();
  ASSERT_TRUE(found);
  EXPECT_EQ(kxDiskFromMapDevice(found)->mediaBSDName(), "sda2");
}

TEST_F(DiskArbitrationWiring, MountsOfClaimedDisksAndEjectsUnderAClaimedWholeDiskDissent) {
  sim->appear("sdb", {}, sizeOf(32 * kMiB), 8, 16);
  sim->appear("sdb1", "sdb", sizeOf(8 * kMiB), 8, 17);
  sim->waitIdle();
  EXPECT_EQ(controller->claimDiskAsync(disk("sda1"))->error(), nullptr);
  EXPECT_EQ(controller->claimDiskAsync(disk("sdb"))->error(), nullptr);

  struct Case {
    dk::RequestKind kind;
    const char *name;
    bool refused;
  } cases[] = {
      {dk::RequestKind::Mount, "sda1", true},  // claimed
      {dk::RequestKind::Eject, "sda1", true},  // claimed
      {dk::RequestKind::Eject, "sdb1", true},  // its whole disk is claimed
      {dk::RequestKind::Mount, "sdb1", false}, // only the whole disk is
      {dk::RequestKind::Mount, "sda", false},
  };
  for (const Case &c : cases) {
    std::optional<dk::Dissenter> result = sim->otherResult(sim->requestFromOtherProcess(c.kind, c.name));
    if (c.refused) {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(result->text, std::optional<std::string>(kInUse)) << c.name;
    } else {
      EXPECT_FALSE(result && result->text == std::optional<std::string>(kInUse)) << c.name;
    }
  }
}

TEST_F(DiskArbitrationWiring, AnAwaitedSliceIsClaimedByThePeekBeforeAnyDelegateHearsOfIt) {
  std::shared_ptr<PartitionObj> second = partition(2);
  ASSERT_TRUE(second);
  // A recording delegate notes, when sda2 appears, whether the controller
  // had claimed it by then.
  auto recorder = std::make_shared<datest::Recorder>(KXDiskArbitrationDelegate::kAnswersDiskAppeared);
  auto proxy = KXDiskArbitration::delegateProxy();
  proxy->setDelegate(recorder);
  std::atomic<int> claimedWhenHeard{-1};
  recorder->onAppeared = [&](const KXDiskRef &d) {
    if (d && d->mediaBSDName() == "sda2") {
      const std::vector<KXDiskRef> under = controller->claimingDisks();
      const bool claimed = controller->isDiskClaimed(d) ||
                           std::any_of(under.begin(), under.end(), [&](const KXDiskRef &x) { return x && x->isEqual(*d); });
      claimedWhenHeard = claimed && sim->lastRequest(dk::RequestKind::Claim) &&
                         sim->lastRequest(dk::RequestKind::Claim)->disk == "sda2";
    }
  };

  std::shared_ptr<KXErrorFuture> future = controller->claimPartition(*second);
  ASSERT_TRUE(future);
  EXPECT_FALSE(future->valid());
  // One registration, of order 0, whatever the number of awaited partitions.
  EXPECT_EQ(controller->claimPartition(*second), future);
  ASSERT_EQ(sim->peekContexts().size(), 1u);
  const std::array<KXDiskArbitrationRegistrationPrivate, 16> *table = arbitration->peekTable();
  ASSERT_TRUE(table);
  int used = 0;
  for (const auto &slot : *table)
    used += slot.target != nullptr;
  EXPECT_EQ(used, 1);

  secondSliceAppears();
  EXPECT_EQ(future->error(), nullptr);
  recorder->waitFor("appeared");
  sim->waitIdle();
  EXPECT_EQ(claimedWhenHeard.load(), 1);
  EXPECT_TRUE(controller->isDiskClaimed(disk("sda2")));
  EXPECT_TRUE(sim->claimedHere("sda2"));
  // A mount of the new slice is refused now.
  std::optional<dk::Dissenter> mount =
      sim->otherResult(sim->requestFromOtherProcess(dk::RequestKind::Mount, "sda2"));
  ASSERT_TRUE(mount);
  EXPECT_EQ(mount->text, std::optional<std::string>(kInUse));

  controller->releaseClaimedDisks();
  EXPECT_FALSE(sim->claimedHere("sda2"));
  EXPECT_EQ(controller->claimedPartitionCount(), 0u);
}

TEST_F(DiskArbitrationWiring, TheAwaitedPartitionsFutureTakesAFailedClaimsError) {
  std::shared_ptr<PartitionObj> second = partition(2);
  ASSERT_TRUE(second);
  sim->setOutcome(dk::RequestKind::Claim, "sda2", {kDAReturnBusy, std::string("held elsewhere")});
  std::shared_ptr<KXErrorFuture> future = controller->claimPartition(*second);
  ASSERT_TRUE(future);
  secondSliceAppears();
  std::shared_ptr<const Error> error = future->error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), KXDiskArbitrationErrorDomain);
  EXPECT_EQ(error->code(), kDAReturnBusy);
  EXPECT_FALSE(controller->isDiskClaimed(disk("sda2")));
}

TEST_F(DiskArbitrationWiring, SlicesAreFoundAmongThePresentDisksAndWaitedFor) {
  std::shared_ptr<PartitionObj> first = partition(1), second = partition(2);
  ASSERT_TRUE(first && second);
  // Present: at once, without a deadline.
  MapDeviceRef one = controller->getDiskForPartition(*first, std::nullopt);
  ASSERT_TRUE(one);
  EXPECT_EQ(kxDiskFromMapDevice(one)->mediaBSDName(), "sda1");
  // Absent, with a deadline past: nothing, at once.
  EXPECT_FALSE(controller->getDiskForPartition(*second, std::chrono::steady_clock::now()));
  // Added before the deadline: that disk.
  auto waiting = std::async(std::launch::async, [&] {
    return controller->getDiskForPartition(*second, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  });
  secondSliceAppears();
  MapDeviceRef two = waiting.get();
  ASSERT_TRUE(two);
  EXPECT_EQ(kxDiskFromMapDevice(two)->mediaBSDName(), "sda2");
  EXPECT_EQ(kxDiskFromMapDevice(two), disk("sda2"));
}

// A slice the service could not read (only root may open it) carries no
// UUID: the GUID partition's slice is then the one at its place on its disk.
TEST_F(DiskArbitrationWiring, ASliceWithoutAUUIDIsFoundByItsPlace) {
  std::shared_ptr<PartitionObj> second = partition(2);
  ASSERT_TRUE(second);
  ASSERT_FALSE(second->uuid().empty());
  sim->setPlacement("sda2", 18432 * 512, 2);
  sim->appear("sda2", "sda", sizeOf(8 * kMiB), 8, 2);
  sim->waitIdle();
  MapDeviceRef found = controller->getDiskForPartition(*second, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(kxDiskFromMapDevice(found), disk("sda2"));
  // The first partition's slice has a UUID: not the second's, by place or not.
  std::shared_ptr<PartitionObj> first = partition(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(kxDiskFromMapDevice(controller->getDiskForPartition(*first, std::nullopt)), disk("sda1"));
}

TEST_F(DiskArbitrationWiring, AClaimedSliceThatDisappearsLeavesTheClaimTablesAndItsMap) {
  KXDiskRef slice = disk("sda1");
  ASSERT_TRUE(slice);
  ASSERT_TRUE(controller->partitionMapForDevice(slice));
  ASSERT_TRUE(controller->partitionMapForDevice(disk("sda")));
  EXPECT_EQ(controller->claimDiskAsync(slice)->error(), nullptr);
  controller->mountDiskLater(slice);
  ASSERT_TRUE(controller->isDiskClaimed(slice));
  NoticeRecorder notices;

  sim->disappear("sda1");
  sim->waitIdle();
  EXPECT_FALSE(controller->isDiskClaimed(slice));
  EXPECT_TRUE(controller->unmountedDisks().empty());
  EXPECT_FALSE(controller->cachedPartitionMapForDevice(slice));
  EXPECT_EQ(notices.countFor(slice), 1);
  // The whole disk's map stays.
  EXPECT_TRUE(controller->cachedPartitionMapForDevice(disk("sda")));
}

} // namespace
