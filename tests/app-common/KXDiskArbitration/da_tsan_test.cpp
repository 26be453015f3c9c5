// Threads against the Disk Arbitration layer: look-ups, proxies coming and
// going, appear and disappear storms, and replays that call look-ups while
// other threads change approval delegates.  Run under ThreadSanitizer as
// well; a watchdog turns a deadlock into a failure.
#include <random>

#include "tests/app-common/KXDiskArbitration/da_test_support.h"

using namespace datest;
using D = KXDiskArbitrationDelegate;

namespace {

// Replays call a look-up for every disk they are told of.
class LookingDelegate : public KXDiskArbitrationDelegate {
public:
  unsigned answers() const override { return kAnswersDiskAppeared | kAnswersDiskDisappeared; }
  void diskArbitrationDiskAppeared(KXDiskArbitration *arbitration, const KXDiskRef &disk) override {
    if (arbitration->diskFromBSDName(disk->mediaBSDName()))
      ++found;
  }
  std::atomic<int> found{0};
};

class ApprovingDelegate : public KXDiskArbitrationDelegate {
public:
  unsigned answers() const override { return kAnswersShouldMount | kAnswersShouldEject; }
};

} // namespace

// A replay holds its proxy's lock while its delegate waits for the global
// lock; updating the approval registrations must not wait for that proxy's
// lock while it holds the global lock.
TEST_F(DiskArbitrationTest, ReplayLookUpsWhileApprovalDelegatesChange) {
  for (int i = 0; i < 40; ++i)
    sim->appear("sd" + std::to_string(i));
  sim->waitIdle();

  std::atomic<bool> stop{false};
  std::thread changer([&] {
    auto approving = std::make_shared<ApprovingDelegate>();
    while (!stop) {
      auto other = KXDiskArbitration::init();
      other->setDelegate(approving);
      other->setDelegate(nullptr);
      other->setDelegate(approving);
    }
  });
  for (int round = 0; round < 30; ++round) {
    auto replaying = std::make_shared<LookingDelegate>();
    auto own = KXDiskArbitration::init();
    own->setDelegate(replaying);
    EXPECT_GE(replaying->found.load(), 40);
  }
  stop = true;
  changer.join();
  EXPECT_FALSE(sim->approvalRegistered(diskarb::ApprovalKind::Mount));
}

// Two threads setting delegates on one proxy, each replay calling look-ups.
TEST_F(DiskArbitrationTest, ConcurrentDelegatesOnOneProxy) {
  for (int i = 0; i < 20; ++i)
    sim->appear("sd" + std::to_string(i));
  sim->waitIdle();
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 40; ++round) {
        auto delegate = std::make_shared<LookingDelegate>();
        proxy->setDelegate(delegate);
        EXPECT_GE(delegate->found.load(), 20);
        proxy->setDelegate(nullptr);
      }
    });
  for (auto &thread : threads)
    thread.join();
  EXPECT_EQ(proxy->delegate(), nullptr);
}

TEST_F(DiskArbitrationTest, Storms) {
  constexpr int names = 12;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  threads.emplace_back([&] { // appear and disappear storms
    std::mt19937 random(1);
    for (int i = 0; i < 1500; ++i) {
      const std::string name = "sd" + std::to_string(random() % names);
      if (sim->refForName(name))
        sim->disappear(name);
      else
        sim->appear(name);
    }
  });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] { // look-ups
      std::mt19937 random(10 + t);
      while (!stop) {
        const std::string name = "sd" + std::to_string(random() % names);
        if (auto disk = arbitration->diskFromBSDNameInUTF8String(name.c_str())) {
          EXPECT_EQ(disk->mediaBSDName(), name);
          (void)disk->properties();
        }
        (void)arbitration->visibleDisks();
      }
    });
  threads.emplace_back([&] { // proxies coming and going
    while (!stop) {
      auto delegate = std::make_shared<LookingDelegate>();
      auto own = KXDiskArbitration::delegateProxy();
      own->setDelegate(delegate);
    }
  });
  auto watcher = std::make_shared<Recorder>(D::kAnswersDiskAppeared | D::kAnswersDiskDisappeared);
  proxy->setDelegate(watcher);

  threads.front().join();
  sim->waitIdle();
  stop = true;
  for (size_t i = 1; i < threads.size(); ++i)
    threads[i].join();
  sim->waitIdle();

  // The registry agrees with the service in the end.
  std::set<std::string> present, visible;
  for (int i = 0; i < names; ++i)
    if (sim->refForName("sd" + std::to_string(i)))
      present.insert("sd" + std::to_string(i));
  if (auto disks = arbitration->visibleDisks()) {
    for (auto &disk : *disks) {
      EXPECT_TRUE(visible.insert(disk->mediaBSDName()).second) << "one object per disk";
    }
  }
  EXPECT_EQ(visible, present);
  for (const auto &name : present) {
    auto disk = arbitration->diskFromBSDName(name);
    EXPECT_TRUE(disk->visible());
    EXPECT_EQ(disk, arbitration->diskFromBSDName(name));
  }
}
