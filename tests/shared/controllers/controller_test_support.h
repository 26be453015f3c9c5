// Fixtures of the map controller tests, shared with the operation tests:
// image disks (raw images made by sgdisk, sfdisk or parted behind flat VMDK
// descriptors), a disk wrapper with settable facts, a fresh controller
// installed as the shared one, a delegate and a notice recorder that note
// each call and its thread, a gate for holding jobs, and a test filesystem
// support class whose analysis runs as a background job.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/kxreadwrite.h"
#include "libfsutils/vmdk-cache.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/runloop.h"
#include "shared/controllers/PMCDiskCache.h"
#include "shared/controllers/PartMapController.h"
#include "shared/disk/VMDKDisk.h"
#include "shared/model/Partition.h"
#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionTypeMap.h"
#include "tests/support/fixtures.h"

namespace controllertest {

// ---------------------------------------------------------------- images

// A raw image of `bytes` bytes and its flat VMDK descriptor; answers the
// descriptor's path.
inline std::string flatImage(const testsupport::TempDir &dir, const std::string &name, uint64_t bytes,
                             std::string *rawPath = nullptr) {
  std::string raw = dir.file(name + ".raw"), descriptor = dir.file(name + ".vmdk");
  testsupport::make_sparse_image(raw, bytes);
  EXPECT_EQ(vmdk_write_flat_descriptor(descriptor.c_str(), raw.c_str()), 0) << strerror(errno);
  if (rawPath)
    *rawPath = raw;
  return descriptor;
}

// sgdisk run with `args` on a fresh image.
inline std::string sgdiskImage(const testsupport::TempDir &dir, const std::string &name, uint64_t bytes,
                               const std::vector<std::string> &args, std::string *rawPath = nullptr) {
  std::string raw;
  std::string descriptor = flatImage(dir, name, bytes, &raw);
  std::vector<std::string> argv{"sgdisk"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(raw);
  testsupport::run_tool_ok(argv);
  if (rawPath)
    *rawPath = raw;
  return descriptor;
}

// sfdisk fed `script` on a fresh image.
inline std::string sfdiskImage(const testsupport::TempDir &dir, const std::string &name, uint64_t bytes,
                               const std::string &script, std::string *rawPath = nullptr) {
  std::string raw;
  std::string descriptor = flatImage(dir, name, bytes, &raw);
  testsupport::run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", raw}, script);
  if (rawPath)
    *rawPath = raw;
  return descriptor;
}

// parted in script mode with `commands` on a fresh image.
inline std::string partedImage(const testsupport::TempDir &dir, const std::string &name, uint64_t bytes,
                               const std::vector<std::string> &commands, std::string *rawPath = nullptr) {
  std::string raw;
  std::string descriptor = flatImage(dir, name, bytes, &raw);
  std::vector<std::string> argv{"parted", "-s", raw};
  argv.insert(argv.end(), commands.begin(), commands.end());
  testsupport::run_tool_ok(argv);
  if (rawPath)
    *rawPath = raw;
  return descriptor;
}

// The unique GUID `sgdisk -i N` prints for partition N.
inline std::string sgdiskUniqueGUID(const std::string &raw, unsigned number) {
  std::string info = testsupport::run_tool_ok({"sgdisk", "-i", std::to_string(number), raw});
  const std::string key = "Partition unique GUID: ";
  size_t at = info.find(key);
  if (at == std::string::npos)
    return {};
  return info.substr(at + key.size(), 36);
}

// ---------------------------------------------------------------- disks

// An image disk with facts a test sets: root device, visibility, a gate its
// disk caches wait on, a failure to answer, and a count of the caches asked.
class ImageDisk : public KXDisk {
public:
  static std::shared_ptr<ImageDisk> make(const std::string &vmdkPath) {
    auto d = std::shared_ptr<ImageDisk>(new ImageDisk);
    d->image = VMDKDisk::diskWithPath(vmdkPath);
    return d;
  }
  using KXDisk::claimWithOptions;
  using KXDisk::unmountWithOptions;

  uint64_t mediaSize() const override { return image->mediaSize(); }
  std::string mediaName() const override { return image->mediaName(); }
  std::string bestName() const override { return image->bestName(); }
  std::string identifier() const override { return image->identifier(); }
  KXImage mediaIcon() const override { return image->mediaIcon(); }
  bool mediaIsEjectable() const override { return true; }
  void mountWithCallback(const std::shared_ptr<KXDiskMountCallback> &cb) override { image->mountWithCallback(cb); }
  void unmountWithOptions(uint32_t o, const std::shared_ptr<KXDiskUnmountCallback> &cb) override {
    image->unmountWithOptions(o, cb);
  }
  void ejectWithCallback(const std::shared_ptr<KXDiskEjectCallback> &cb) override { image->ejectWithCallback(cb); }
  bool isRootDevice() const override { return root; }
  bool visible() const override { return isVisible; }
  bool answersDiskCacheWithOptions() const override { return true; }
  std::shared_ptr<DiskCache> diskCacheWithOptions(const KXDiskCacheOptions *options) override {
    cachesAsked++;
    if (holdCaches) {
      std::unique_lock<std::mutex> lock(gateMutex);
      gateCondition.wait(lock, [&] { return !holdCaches; });
    }
    if (failWith != 0) {
      errno = failWith;
      return nullptr;
    }
    if (unreadable) {
      // A descriptor open only for writing: every read fails.
      int fd = ::open(unreadablePath.c_str(), O_WRONLY | O_CLOEXEC);
      cache *kxfd = kx_fd_create(fd);
      auto dc = DiskCache::diskCacheWithCache(kxfd);
      cache_release(kxfd);
      return dc;
    }
    return image->diskCacheWithOptions(options);
  }
  std::string description() const override { return "ImageDisk " + image->vmdkPath(); }

  void releaseCaches() {
    {
      std::lock_guard<std::mutex> lock(gateMutex);
      holdCaches = false;
    }
    gateCondition.notify_all();
  }

  std::shared_ptr<VMDKDisk> image;
  std::atomic<bool> root{false};
  std::atomic<bool> isVisible{true};
  std::atomic<int> failWith{0};
  std::atomic<bool> unreadable{false};
  std::string unreadablePath;
  std::atomic<int> cachesAsked{0};
  std::mutex gateMutex;
  std::condition_variable gateCondition;
  bool holdCaches = false;

private:
  ImageDisk() = default;
};

// ---------------------------------------------------------------- waiting

// Runs the main run loop (the tests' thread) until `done` holds; gives up
// after a minute so that a fault fails the test instead of hanging it.
inline bool runMainLoopUntil(const std::function<bool()> &done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp)
      return false;
    RunLoop::main().runMode(kRunLoopDefaultMode, 0.02);
  }
  return true;
}

// A gate jobs wait at until the test opens it.
class Gate {
public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(m_);
    waiting_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Waits until `n` jobs stand at the gate (a minute at most).
  bool waitForWaiting(int n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_ >= n; });
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// ---------------------------------------------------------------- recorders

struct DelegateCall {
  std::string what;
  KXDiskRef device;
  bool onMainThread = false;
};

class RecordingDelegate : public PartMapControllerDelegate {
public:
  void backgroundJobsRunning() override { note("running", nullptr); }
  void backgroundJobsFinished() override { note("finished", nullptr); }
  void didUpdateWarningsForDevice(const KXDiskRef &device) override { note("warnings", device); }

  std::vector<DelegateCall> calls() const {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }
  int count(const std::string &what) const {
    std::lock_guard<std::mutex> lock(m_);
    int n = 0;
    for (auto &c : calls_)
      n += c.what == what;
    return n;
  }

private:
  void note(const std::string &what, const KXDiskRef &device) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back({what, device, RunLoop::isMainThread()});
  }
  mutable std::mutex m_;
  std::vector<DelegateCall> calls_;
};

struct Notice {
  bool hasDevices = false;
  KXDiskSet devices;
  std::thread::id thread;
  const void *object = nullptr;
};

// Records every "PMCMapDidChangeNotification".
class NoticeRecorder {
public:
  NoticeRecorder() {
    observation_ = ScopedObservation(
        NotificationCenter::defaultCenter(),
        NotificationCenter::defaultCenter().addObserver(this, PMCMapDidChangeNotification, nullptr,
                                                        [this](const Notification &n) {
                                                          Notice notice;
                                                          if (auto set = n.userInfoValue<KXDiskSet>(kPMCDevicesKey)) {
                                                            notice.hasDevices = true;
                                                            notice.devices = *set;
                                                          }
                                                          notice.thread = std::this_thread::get_id();
                                                          notice.object = n.object();
                                                          if (onNotice)
                                                            onNotice(n);
                                                          std::lock_guard<std::mutex> lock(m_);
                                                          notices_.push_back(notice);
                                                        }));
  }
  std::vector<Notice> notices() const {
    std::lock_guard<std::mutex> lock(m_);
    return notices_;
  }
  // Notices naming the device.
  int countFor(const KXDiskRef &device) const {
    std::lock_guard<std::mutex> lock(m_);
    int n = 0;
    for (auto &x : notices_)
      n += x.hasDevices && x.devices.count(device);
    return n;
  }
  std::function<void(const Notification &)> onNotice;

private:
  mutable std::mutex m_;
  std::vector<Notice> notices_;
  ScopedObservation observation_;
};

// ---------------------------------------------------------------- the test filesystem

// Keys and texts of the test filesystem's analysis.
inline constexpr const char *kTestDetailKey = "TestDetail";
inline constexpr const char *kTestDetailValue = "analysed";
inline constexpr const char *kTestWarning = "test filesystem warning";
// The partition type the test support class is bound to.
inline constexpr const char *kTestPartitionType = "Linux_Ext2FS";

// What the test filesystem's jobs do; a test may hold them at a gate.
struct TestAnalysis {
  std::mutex m;
  std::shared_ptr<Gate> gate;
  std::atomic<int> jobsRun{0};
  std::atomic<int> analyses{0};
  static TestAnalysis &shared() {
    static TestAnalysis a;
    return a;
  }
  std::shared_ptr<Gate> currentGate() {
    std::lock_guard<std::mutex> lock(m);
    return gate;
  }
  void setGate(std::shared_ptr<Gate> g) {
    std::lock_guard<std::mutex> lock(m);
    gate = std::move(g);
  }
};

// A partition's analysis: a stored detail names the filesystem; without one
// a job is scheduled that stores it and adds a warning.
class TestSupportObject : public PartitionSupportObject {
public:
  explicit TestSupportObject(PartitionObj &partition) : partition_(partition) {}
  void updateFileSystemData() override {
    auto controller = PartMapController::sharedController();
    TestAnalysis::shared().analyses++;
    KXDiskRef device = partition_.partitionMap() ? kxDiskFromMapDevice(partition_.partitionMap()->device()) : nullptr;
    if (!device)
      return;
    std::any detail = controller->valueForKey(kTestDetailKey, partition_, device);
    if (detail.has_value()) {
      partition_.setFilesystemName(std::any_cast<std::string>(detail));
      return;
    }
    const int64_t id = partition_.partitionID();
    controller->scheduleJobOnTarget(
        [device, id] {
          auto c = PartMapController::sharedController();
          if (auto gate = TestAnalysis::shared().currentGate())
            gate->pass();
          TestAnalysis::shared().jobsRun++;
          c->setValue(std::string(kTestDetailValue), kTestDetailKey, id, device);
          c->addWarning(kTestWarning, device);
        },
        device);
  }

private:
  PartitionObj &partition_;
};

class TestSupportClass : public PartitionSupportClass {
public:
  std::string className() const override { return "TestSupportClass"; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &partition) const override {
    return std::make_unique<TestSupportObject>(partition);
  }
  // Binds the test type to the class (once per process).
  static void install() {
    static TestSupportClass cls;
    static std::once_flag once;
    std::call_once(once, [] { PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType(kTestPartitionType, &cls); });
  }
};

// ---------------------------------------------------------------- the fixture

// A fresh controller installed as the shared one for each test; at the end
// everything it holds is closed and it is removed.
class ControllerTest : public ::testing::Test {
protected:
  void SetUp() override {
    TestSupportClass::install();
    TestAnalysis::shared().setGate(nullptr);
    controller = PartMapController::create();
    PartMapController::setSharedController(controller);
    delegate = std::make_shared<RecordingDelegate>();
    controller->setDelegate(delegate);
  }
  void TearDown() override {
    TestAnalysis::shared().setGate(nullptr);
    controller->closeEverything();
    // Posted status updates and warning notices run before the next test.
    RunLoop::main().runMode(kRunLoopDefaultMode, 0);
    PartMapController::setSharedController(nullptr);
    controller.reset();
  }

  testsupport::TempDir dir;
  std::shared_ptr<PartMapController> controller;
  std::shared_ptr<RecordingDelegate> delegate;
};

} // namespace controllertest
