// The neighbours' doubles keep their contracts: the recovery-disk builder's
// list of destination disks follows appearances, and the main controller
// re-posts its work to the main thread without waiting, so it never blocks
// the Disk Arbitration thread while the main thread waits for the lock.
#include <algorithm>

#include "tests/app-common/KXDiskArbitration/da_test_support.h"

using namespace datest;
using D = KXDiskArbitrationDelegate;

namespace {

// Runs the main run loop until `done` holds.
template <class Pred> void runMainUntil(Pred done) {
  while (!done())
    RunLoop::main().runMode(kRunLoopDefaultMode, 0.01);
}

// The recovery-disk builder: appeared and disappeared disks, re-sent to the
// main thread, where its list of destination disks changes.
class BootDiskControllerDouble : public KXDiskArbitrationDelegate {
public:
  unsigned answers() const override { return kAnswersDiskAppeared | kAnswersDiskDisappeared; }
  void diskArbitrationDiskAppeared(KXDiskArbitration *, const KXDiskRef &disk) override {
    performOnMainThread([this, disk] {
      if (std::find(destinations.begin(), destinations.end(), disk) == destinations.end())
        destinations.push_back(disk);
    });
  }
  void diskArbitrationDiskDisappeared(KXDiskArbitration *, const KXDiskRef &disk) override {
    performOnMainThread([this, disk] { std::erase(destinations, disk); });
  }
  std::vector<KXDiskRef> destinations; // main thread only
  std::shared_ptr<KXDiskArbitrationProxy> proxy;
};

// The main controller: delegate for appearances and callback object for
// mount, unmount and eject results; everything is re-posted to the main
// thread without waiting.
class MainControllerDouble : public KXDiskArbitrationDelegate,
                             public KXDiskMountCallback,
                             public KXDiskUnmountCallback,
                             public KXDiskEjectCallback {
public:
  unsigned answers() const override {
    return kAnswersDiskAppeared | kAnswersDiskDisappeared | kAnswersPropertiesChanged;
  }
  void diskArbitrationDiskAppeared(KXDiskArbitration *, const KXDiskRef &disk) override {
    performOnMainThread([this, disk] {
      if (std::find(disks.begin(), disks.end(), disk) == disks.end())
        disks.push_back(disk);
      ++refreshes;
    });
  }
  void diskArbitrationDiskDisappeared(KXDiskArbitration *, const KXDiskRef &disk) override {
    // A named disk is matched by name, one without a name by identity.
    performOnMainThread([this, disk] {
      const std::string name = disk->mediaBSDName();
      std::erase_if(disks, [&](const KXDiskRef &d) { return name.empty() ? d == disk : d->mediaBSDName() == name; });
      ++refreshes;
    });
  }
  void diskArbitrationDiskPropertiesChanged(KXDiskArbitration *, const KXDiskRef &,
                                            const std::vector<std::string> &) override {
    performOnMainThread([this] { ++refreshes; });
  }
  void mountSucceededForDisk(const KXDiskRef &disk) override { post("mounted " + disk->mediaBSDName()); }
  void mountFailedForDisk(const KXDiskRef &disk, int32_t, const std::optional<std::string> &) override {
    post("Unable to mount disk " + disk->bestName());
  }
  void unmountSucceededForDisk(const KXDiskRef &disk) override { post("unmounted " + disk->mediaBSDName()); }
  void unmountFailedForDisk(const KXDiskRef &disk, int32_t, const std::optional<std::string> &) override {
    post("Unable to unmount disk " + disk->bestName());
  }
  void ejectSucceededForDisk(const KXDiskRef &disk) override { post("ejected " + disk->mediaBSDName()); }
  void ejectFailedForDisk(const KXDiskRef &disk, int32_t, const std::optional<std::string> &) override {
    post("Unable to eject disk " + disk->bestName());
  }

  std::vector<KXDiskRef> disks;     // main thread only
  std::vector<std::string> results; // main thread only
  int refreshes = 0;                // main thread only

private:
  void post(std::string text) {
    performOnMainThread([this, text = std::move(text)] { results.push_back(text); }, false);
  }
};

} // namespace

TEST_F(DiskArbitrationTest, BootDiskControllerListFollowsAppearances) {
  auto controller = std::make_shared<BootDiskControllerDouble>();
  controller->proxy = KXDiskArbitration::init();
  sim->appear("sdb");
  sim->waitIdle();
  controller->proxy->setDelegate(controller); // the replay re-sends sdb
  sim->appear("sdc");
  sim->appear("sdd");
  sim->disappear("sdb");
  sim->waitIdle();
  runMainUntil([&] { return controller->destinations.size() == 2; });
  std::vector<std::string> names;
  for (auto &disk : controller->destinations)
    names.push_back(disk->mediaBSDName());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"sdc", "sdd"}));
}

TEST_F(DiskArbitrationTest, MainControllerNeverBlocksTheThread) {
  auto controller = std::make_shared<MainControllerDouble>();
  proxy->setDelegate(controller);
  sim->appear("sdb", {}, {{diskarb::kDescriptionMediaNameKey, "Disk"}});
  sim->appear("sdb1", "sdb");
  sim->waitIdle();
  auto disk = arbitration->diskFromBSDName("sdb1");
  sim->setOutcome(diskarb::RequestKind::Eject, "sdb", {kDAReturnBusy, "busy", 0});

  // The main thread sits in look-ups (each waits for the global lock) while
  // the thread delivers results with the lock held: the double must not
  // wait for the main thread.
  constexpr int rounds = 50;
  for (int i = 0; i < rounds; ++i) {
    disk->mountWithCallback(controller);
    disk->unmountWithOptions(0, std::static_pointer_cast<KXDiskUnmountCallback>(controller));
    arbitration->diskFromBSDName("sdb")->ejectWithCallback(controller);
    for (int j = 0; j < 5; ++j)
      ASSERT_EQ(arbitration->diskFromBSDName("sdb1"), disk);
  }
  sim->waitIdle();
  runMainUntil([&] { return controller->results.size() == 3 * rounds; });
  EXPECT_EQ(std::count(controller->results.begin(), controller->results.end(), "mounted sdb1"), rounds);
  EXPECT_EQ(std::count(controller->results.begin(), controller->results.end(), "Unable to eject disk Disk"), rounds);

  sim->disappear("sdb1");
  sim->waitIdle();
  runMainUntil([&] { return controller->disks.size() == 1; });
  EXPECT_EQ(controller->disks[0]->mediaBSDName(), "sdb");
}
