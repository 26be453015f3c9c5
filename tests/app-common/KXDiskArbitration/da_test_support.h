// What the Disk Arbitration tests share: a fixture that installs a fresh
// simulated backend (the singleton is immortal, so every test needs its own
// process, as CTest runs them), a watchdog against deadlocks, and a
// recording double that is delegate and callback object at once and notes
// for every call the thread and whether the global lock was held.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app-common/KXDiskArbitration/KXDiskArbitration.h"
#include "platform/diskarb/simulated.h"
#include "tests/support/fixtures.h"

namespace datest {

// Ends the process when a test hangs (a deadlock is a failure, not a wait).
class Watchdog {
public:
  explicit Watchdog(int seconds = 120) {
    thread_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> lock(m_);
      if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
        std::fprintf(stderr, "watchdog: the test hung (deadlock?)\n");
        std::abort();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

struct Call {
  std::string what;
  std::string disk;
  bool onThread = false;
  bool lockHeld = false;
  bool proxyLockHeld = false;
  std::optional<int32_t> status;
  std::optional<std::string> reason;
  std::vector<std::string> keys;
  std::optional<plist::Dictionary> properties;
};

class Recorder : public KXDiskArbitrationDelegate,
                 public KXDiskMountCallback,
                 public KXDiskUnmountCallback,
                 public KXDiskEjectCallback,
                 public KXDiskRenameCallback,
                 public KXDiskClaimCallback,
                 public KXDiskClaimReleaseCallback {
public:
  explicit Recorder(unsigned answers = 0x7F) : answers_(answers) {}

  // Answers of the approval questions and the release question.
  bool approves = true;
  std::optional<std::string> refusal;
  bool releases = true;
  std::string keepReason;
  // The proxy whose own lock the replay is expected to hold.
  std::shared_ptr<KXDiskArbitrationProxy> proxy;
  // Called inside diskAppeared (for tests that act during a replay).
  std::function<void(const KXDiskRef &)> onAppeared;

  unsigned answers() const override { return answers_; }

  void diskArbitrationDiskAppeared(KXDiskArbitration *, const KXDiskRef &disk) override {
    record("appeared", disk);
    if (onAppeared)
      onAppeared(disk);
  }
  void diskArbitrationDiskDisappeared(KXDiskArbitration *, const KXDiskRef &disk) override {
    record("disappeared", disk);
  }
  void diskArbitrationDiskPropertiesChanged(KXDiskArbitration *, const KXDiskRef &disk,
                                            const std::vector<std::string> &keys) override {
    record("changed", disk, std::nullopt, std::nullopt, keys);
  }
  bool diskArbitrationShouldMountDisk(KXDiskArbitration *, const KXDiskRef &disk,
                                      std::optional<std::string> *reason) override {
    return question("should mount", disk, reason);
  }
  bool diskArbitrationShouldUnmountDisk(KXDiskArbitration *, const KXDiskRef &disk,
                                        std::optional<std::string> *reason) override {
    return question("should unmount", disk, reason);
  }
  bool diskArbitrationShouldEjectDisk(KXDiskArbitration *, const KXDiskRef &disk,
                                      std::optional<std::string> *reason) override {
    return question("should eject", disk, reason);
  }
  void diskArbitrationMightEjectDisk(KXDiskArbitration *, const KXDiskRef &disk) override {
    record("might eject", disk);
  }

  void mountSucceededForDisk(const KXDiskRef &disk) override { record("mount ok", disk); }
  void mountFailedForDisk(const KXDiskRef &disk, int32_t status, const std::optional<std::string> &reason) override {
    record("mount failed", disk, status, reason);
  }
  void unmountSucceededForDisk(const KXDiskRef &disk) override { record("unmount ok", disk); }
  void unmountFailedForDisk(const KXDiskRef &disk, int32_t status,
                            const std::optional<std::string> &reason) override {
    record("unmount failed", disk, status, reason);
  }
  void ejectSucceededForDisk(const KXDiskRef &disk) override { record("eject ok", disk); }
  void ejectFailedForDisk(const KXDiskRef &disk, int32_t status, const std::optional<std::string> &reason) override {
    record("eject failed", disk, status, reason);
  }
  void renameSucceededForDisk(const KXDiskRef &disk) override { record("rename ok", disk); }
  void renameFailedForDisk(const KXDiskRef &disk, int32_t status, const std::optional<std::string> &reason) override {
    record("rename failed", disk, status, reason);
  }
  void claimSucceededForDisk(const KXDiskRef &disk) override { record("claim ok", disk); }
  void claimFailedForDisk(const KXDiskRef &disk, int32_t status, const std::optional<std::string> &reason) override {
    record("claim failed", disk, status, reason);
  }
  bool shouldReleaseDisk(const KXDiskRef &disk, std::string *reason) override {
    record("should release", disk);
    if (!releases)
      *reason = keepReason;
    return releases;
  }

  void record(const std::string &what, const KXDiskRef &disk, std::optional<int32_t> status = std::nullopt,
              std::optional<std::string> reason = std::nullopt, std::vector<std::string> keys = {}) {
    Call call;
    call.what = what;
    call.disk = disk ? disk->mediaBSDName() : std::string();
    KXDiskArbitration *arbitration = KXDiskArbitration::instanceIfExists();
    call.onThread = arbitration && arbitration->isThread();
    call.lockHeld = arbitration && arbitration->globalLockHeldByCurrentThread();
    call.proxyLockHeld = proxy && proxy->ownLockHeldByCurrentThread();
    call.status = status;
    call.reason = std::move(reason);
    call.keys = std::move(keys);
    if (disk)
      call.properties = disk->properties();
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }
  std::vector<Call> callsOf(const std::string &what) const {
    std::vector<Call> found;
    for (auto &call : calls())
      if (call.what == what)
        found.push_back(call);
    return found;
  }
  int count(const std::string &what) const { return static_cast<int>(callsOf(what).size()); }
  void waitFor(const std::string &what, int n = 1) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] {
      int seen = 0;
      for (auto &call : calls_)
        seen += call.what == what;
      return seen >= n;
    });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    calls_.clear();
  }

private:
  bool question(const std::string &what, const KXDiskRef &disk, std::optional<std::string> *reason) {
    EXPECT_FALSE(reason->has_value()) << "a reason starts empty";
    record(what, disk);
    if (!approves)
      *reason = refusal;
    return approves;
  }

  const unsigned answers_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// A fresh simulated backend behind a new singleton.
class DiskArbitrationTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (KXDiskArbitration::instanceIfExists())
      TAMSEL_SKIP("the Disk Arbitration object lives as long as the process: run each test in its own "
                  "process (as CTest does)");
    sim = std::make_shared<diskarb::SimulatedBackend>();
    KXDiskArbitration::installBackend(sim);
    proxy = KXDiskArbitration::init();
    arbitration = KXDiskArbitration::instance();
  }

  // A delegate recorder set on a proxy of its own.
  std::shared_ptr<Recorder> delegateOn(const std::shared_ptr<KXDiskArbitrationProxy> &on, unsigned answers = 0x7F) {
    auto recorder = std::make_shared<Recorder>(answers);
    recorder->proxy = on;
    on->setDelegate(recorder);
    return recorder;
  }

  std::shared_ptr<KXDADisk> daDisk(const std::string &name) {
    return std::dynamic_pointer_cast<KXDADisk>(arbitration->diskFromBSDName(name));
  }

  Watchdog watchdog;
  std::shared_ptr<diskarb::SimulatedBackend> sim;
  std::shared_ptr<KXDiskArbitrationProxy> proxy;
  KXDiskArbitration *arbitration = nullptr;
};

} // namespace datest
