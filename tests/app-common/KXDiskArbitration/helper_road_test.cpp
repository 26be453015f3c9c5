// Mounting and unmounting through the root helper (the useHelperToMount
// road and its mount delegate), and the helper-backed device steps, against
// a fake helper in python that logs every request line and answers from a
// table (fake_mount_helper.py).  The layer and the helper client are
// singletons: CTest runs each test in its own process.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app-common/KXApp/helper/client/KXHelperTool.h"
#include "app-common/KXDiskArbitration/KXHelperDeviceOps.h"
#include "app-common/KXDiskArbitration/KXMountDelegate.h"
#include "platform/foundation/runloop.h"
#include "tests/app-common/KXDiskArbitration/da_test_support.h"

using datest::Recorder;
using diskarb::RequestKind;

namespace {

std::vector<std::string> fileLines(const std::string &path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Points the helper client at the fake helper with a table of replies.
class FakeHelper {
public:
  explicit FakeHelper(const std::string &replies) {
    log = dir.file("requests.log");
    const std::string table = dir.file("replies");
    std::ofstream(table) << replies;
    setenv("FAKE_HELPER_LOG", log.c_str(), 1);
    setenv("FAKE_HELPER_REPLIES", table.c_str(), 1);
    KXHelperTool::sharedInstance().setHelperPath(std::string(getenv("TAMSEL_SOURCE_DIR")) +
                                                 "/tests/app-common/KXDiskArbitration/fake_mount_helper.py");
  }
  ~FakeHelper() { KXHelperTool::sharedInstance().terminateHelper(); }
  std::vector<std::string> requests() const { return fileLines(log); }

  testsupport::TempDir dir;
  std::string log;
};

class HelperRoad : public datest::DiskArbitrationTest {
protected:
  void SetUp() override {
    REQUIRE_TOOL("python3");
    DiskArbitrationTest::SetUp();
    sim->appear("disk3s2", "disk3", {{diskarb::kDescriptionVolumeNameKey, "OLD"}});
    sim->waitIdle();
    disk = daDisk("disk3s2");
    ASSERT_TRUE(disk);
    ASSERT_EQ(disk->properties()->at(diskarb::kDescriptionVolumeNameKey), plist::Value("OLD"));
  }
  std::shared_ptr<KXDADisk> disk;
};

constexpr int32_t kBusyStatus = -119930878; // 0xF8DA0002

TEST_F(HelperRoad, CommandLinesAndResultsArriveLikeCompletions) {
  FakeHelper helper("mount " + std::to_string(kBusyStatus) + " device busy\n");
  arbitration->setUseHelperToMount(true);
  // The description changes silently: only a flush shows the new name.
  sim->setDescription("disk3s2", plist::Dictionary{{diskarb::kDescriptionVolumeNameKey, "NEW"}});
  auto recorder = std::make_shared<Recorder>(0);
  const int mounts = sim->requests(RequestKind::Mount);
  const int unmounts = sim->requests(RequestKind::Unmount);

  // The request returns at once, also with the global lock held.
  arbitration->acquireGlobalLock();
  disk->mountWithCallback(recorder);
  EXPECT_TRUE(recorder->calls().empty());
  arbitration->releaseGlobalLock();
  recorder->waitFor("mount failed");
  disk->unmountWithOptions(0x80000, recorder);
  recorder->waitFor("unmount ok");

  EXPECT_EQ(helper.requests(), (std::vector<std::string>{"mount 1 disk3s2 0", "unmount 1 disk3s2 524288"}));
  auto failed = recorder->callsOf("mount failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].status, kBusyStatus);
  EXPECT_EQ(failed[0].reason, std::optional<std::string>("device busy"));
  for (const auto &call : {failed[0], recorder->callsOf("unmount ok").at(0)}) {
    SCOPED_TRACE(call.what);
    EXPECT_EQ(call.disk, "disk3s2");
    EXPECT_TRUE(call.onThread);
    EXPECT_TRUE(call.lockHeld);
    EXPECT_EQ(call.properties->at(diskarb::kDescriptionVolumeNameKey), plist::Value("NEW"))
        << "the cached information was flushed first";
  }
  EXPECT_EQ(recorder->calls().size(), 2u);
  EXPECT_EQ(sim->requests(RequestKind::Mount), mounts) << "the service itself was not asked";
  EXPECT_EQ(sim->requests(RequestKind::Unmount), unmounts);

  // With the switch off the service mounts, and the helper hears nothing.
  arbitration->setUseHelperToMount(false);
  disk->mountWithCallback(recorder);
  recorder->waitFor("mount ok");
  EXPECT_EQ(sim->requests(RequestKind::Mount), mounts + 1);
  EXPECT_EQ(helper.requests().size(), 2u);
}

TEST_F(HelperRoad, ACommandThatCannotBeIssuedFailsOnce) {
  testsupport::TempDir dir;
  KXHelperTool::sharedInstance().setHelperPath(dir.file("no such helper"));
  arbitration->setUseHelperToMount(true);
  auto recorder = std::make_shared<Recorder>(0);
  disk->mountWithCallback(recorder);
  disk->unmountWithCallback(recorder);
  recorder->waitFor("mount failed");
  recorder->waitFor("unmount failed");
  sim->waitIdle();
  for (const char *what : {"mount failed", "unmount failed"}) {
    SCOPED_TRACE(what);
    auto calls = recorder->callsOf(what);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, 10002);
    EXPECT_FALSE(calls[0].reason.has_value());
    EXPECT_TRUE(calls[0].onThread);
    EXPECT_TRUE(calls[0].lockHeld);
  }
  EXPECT_EQ(recorder->calls().size(), 2u);
}

// The blocking forms wait on the calling thread: the main thread must not
// be the one the result needs.
TEST_F(HelperRoad, BlockingFormsReturnOnTheMainThread) {
  ASSERT_TRUE(RunLoop::isMainThread());
  FakeHelper helper("mount " + std::to_string(kBusyStatus) + " device busy\n");
  arbitration->setUseHelperToMount(true);
  Error error;
  EXPECT_TRUE(disk->unmountWithOptions(0, &error));
  EXPECT_FALSE(disk->mountWithOptions(0, &error));
  EXPECT_EQ(error.code(), kBusyStatus);
  EXPECT_EQ(helper.requests(), (std::vector<std::string>{"unmount 1 disk3s2 0", "mount 1 disk3s2 0"}));
}

// The helper-backed steps: their command lines, and the helper's replies
// as statuses and errno values.
TEST(HelperDeviceOps, CommandLinesAndReplies) {
  REQUIRE_TOOL("python3");
  FakeHelper helper("mount " + std::to_string(kBusyStatus) +
                    " device busy\n"
                    "unmount 1\n"
                    "blkpg -60005\n");
  KXHelperDeviceOps ops;
  EXPECT_TRUE(ops.privileged());
  diskarb::DAResult mounted = ops.mount("loop7p1", 0);
  EXPECT_EQ(mounted.status, kBusyStatus);
  EXPECT_EQ(mounted.reason, "device busy");
  diskarb::DAResult unmounted = ops.unmount("loop7p1", 0x80000);
  EXPECT_EQ(unmounted.status, diskarb::kMountStatusNotFound);
  EXPECT_EQ(unmounted.reason, KXDiskArbitrationErrors::stringForErrorCode(diskarb::kMountStatusNotFound));
  EXPECT_EQ(ops.addPartition("loop7", 1, 1048576, 2097152), EACCES);
  EXPECT_EQ(ops.resizePartition("loop7", 2, 512, 4096), EACCES);
  EXPECT_EQ(ops.deletePartition("loop7", 3), EACCES);
  // Names that are no kernel names never reach the helper.
  EXPECT_EQ(ops.addPartition("../sda", 1, 0, 512), ENOENT);
  EXPECT_EQ(ops.deletePartition("loop7", 0), ENOENT);
  EXPECT_EQ(helper.requests(), (std::vector<std::string>{
                                   "mount 1 loop7p1 0",
                                   "unmount 1 loop7p1 524288",
                                   "blkpg add /dev/loop7 1 1048576 2097152 1",
                                   "blkpg resize /dev/loop7 2 512 4096 1",
                                   "blkpg delete /dev/loop7 3 0 0 1",
                               }));

  struct Case {
    int32_t reply;
    int32_t status; // of a mount
    int error;      // of a blkpg
  };
  const Case cases[] = {
      {0, 0, 0},
      {kBusyStatus, kBusyStatus, EIO},
      {static_cast<int32_t>(0xF8DA000C), static_cast<int32_t>(0xF8DA000C), EIO},
      {1, diskarb::kMountStatusNotFound, 1},
      {-60005, diskarb::kMountStatusNotPermitted, EACCES},
      {-60006, diskarb::kMountStatusNotPermitted, EACCES},
      {-60008, diskarb::kMountStatusNotPermitted, EACCES},
      {10002, diskarb::kMountStatusNotPrivileged, ENOTCONN},
      {EBUSY, diskarb::statusForErrno(EBUSY), EBUSY},
      {ENOENT, diskarb::kMountStatusNotFound, ENOENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(KXHelperDeviceOps::statusForReply(c.reply), c.status);
    EXPECT_EQ(KXHelperDeviceOps::errnoForReply(c.reply), c.error);
  }
}

TEST(HelperDeviceOps, WithoutAHelperEveryStepFailsClearly) {
  testsupport::TempDir dir;
  KXHelperTool::sharedInstance().setHelperPath(dir.file("no such helper"));
  KXHelperDeviceOps ops;
  diskarb::DAResult mounted = ops.mount("loop7p1", 0);
  EXPECT_EQ(mounted.status, diskarb::kMountStatusNotPrivileged);
  EXPECT_FALSE(mounted.reason.empty());
  EXPECT_EQ(ops.addPartition("loop7", 1, 0, 512), ENOTCONN);
  // A hold the helper would make fails with ENOTCONN, which a claim
  // answers as the mount does: not privileged, never a general error.
  EXPECT_EQ(diskarb::statusForErrno(KXHelperDeviceOps::errnoForReply(10002), true), mounted.status);
}

} // namespace
