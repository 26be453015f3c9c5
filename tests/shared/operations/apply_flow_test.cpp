// The apply flow of disk operations on image disks: what a preview records
// and publishes, what a commit writes (judged by independent tools), which
// maps refuse which operations, and failed writes.
#include <gtest/gtest.h>

#include "platform/foundation/log.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/shared/controllers/claim_test_support.h"
#include "tests/shared/operations/operation_test_support.h"
#include "tests/support/judges.h"

using namespace controllertest;
using namespace optest;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kImageBytes = 32 * kMiB;

// Partition 1 at 2048 (8 MiB), partition 2 at 20480 (4 MiB); the change
// shrinks partition 2 to 2 MiB.
constexpr int64_t kBase1 = 2048, kBase2 = 20480;
constexpr uint64_t kSize1 = 16384, kSize2 = 8192, kNewSize2 = 4096;

class ApplyFlowTest : public ControllerTest {
protected:
  void SetUp() override {
    ControllerTest::SetUp();
    table = std::make_shared<TableOperationController>(controller);
  }

  KXDiskRef gptDisk(const std::string &name) {
    return ImageDisk::make(sgdiskImage(dir, name, kImageBytes,
                                       {"-n", "1:2048:+8M", "-t", "1:0700", "-n", "2:20480:+4M", "-t", "2:0700"},
                                       &raw));
  }
  std::shared_ptr<PartitionObj> partitionAt(const KXDiskRef &disk, int64_t base) {
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
    if (map)
      for (auto &p : map->partitions())
        if (p->base() == base)
          return p;
    return nullptr;
  }
  // The operation that shrinks the partition at 20480.
  std::shared_ptr<TestOperation> shrink(const KXDiskRef &disk) {
    auto p = partitionAt(disk, kBase2);
    EXPECT_TRUE(p);
    const int64_t id = p ? p->partitionID() : 0;
    return TestOperation::make(disk, id, [id](PartitionMap &map, KXOperationContext &) {
      return map.resizePartitionWithID(id, kNewSize2);
    });
  }
  std::shared_ptr<KXOperationContext> context(bool commit) {
    auto c = KXOperationContext::contextWithOperationController(table);
    c->setShouldCommit(commit);
    return c;
  }

  std::shared_ptr<TableOperationController> table;
  std::string raw;
};

TEST_F(ApplyFlowTest, APreviewRecordsTheMapWriteAndPublishesAFrozenMap) {
  REQUIRE_TOOL("sgdisk");
  struct Case {
    bool exclusive;
    uint32_t recorded;
  } cases[] = {{false, 0x0F}, {true, 0x07}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.exclusive);
    KXDiskRef disk = gptDisk(c.exclusive ? "exclusive" : "shared");
    FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(disk);
    ASSERT_TRUE(onDisk);
    const std::string hash = testsupport::sha256OfRange(raw, 0, kImageBytes);
    auto op = shrink(disk);
    op->exclusive = c.exclusive;
    RecordingOperationDelegate delegate;
    op->setDelegate(&delegate);
    auto ctx = context(false);
    ASSERT_TRUE(ctx->performOperation(op));

    EXPECT_EQ(delegate.calls(), std::vector<std::string>{"indeterminate"});
    EXPECT_EQ(table->readOptions.back(), 1u); // no user interaction
    EXPECT_EQ(op->partitionMapBefore(), onDisk);
    ASSERT_EQ(ctx->requirements().size(), 1u);
    auto requirement = std::dynamic_pointer_cast<KXDiskRequirement>(ctx->requirements()[0]);
    ASSERT_TRUE(requirement);
    EXPECT_EQ(requirement->disk(), disk);
    EXPECT_EQ(requirement->options().word, c.recorded);

    FrozenPartitionMapRef after = op->partitionMapAfter();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->immutable());
    EXPECT_EQ(table->entry(disk), after);
    EXPECT_EQ(after->partitionByID(op->partition())->size(), kNewSize2);
    // Nothing reached the disk or the on-disk map.
    EXPECT_EQ(controller->cachedPartitionMapForDevice(disk), onDisk);
    EXPECT_EQ(testsupport::sha256OfRange(raw, 0, kImageBytes), hash);
  }
}

TEST_F(ApplyFlowTest, ACommitWritesTheMapAndReplacesTheOnDiskMap) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("parted");
  KXDiskRef disk = gptDisk("commit");
  testsupport::fillPattern(raw, kBase1 * 512, kSize1 * 512, 11);
  testsupport::fillPattern(raw, kBase2 * 512, kSize2 * 512, 12);
  FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(onDisk);
  auto op = shrink(disk);
  NoticeRecorder notices;

  auto ctx = context(true);
  ASSERT_TRUE(ctx->performOperation(op)) << (controller->failureError() ? controller->failureError()->localizedDescription() : "");
  FrozenPartitionMapRef after = op->partitionMapAfter();
  ASSERT_TRUE(after);
  EXPECT_EQ(controller->cachedPartitionMapForDevice(disk), after);
  EXPECT_EQ(table->entry(disk), after);
  EXPECT_GE(notices.countFor(disk), 1);
  EXPECT_TRUE(controller->registeredCaches().empty()); // closed after the outermost operation

  testsupport::JudgeResult sg = testsupport::sgdiskJudge(raw);
  EXPECT_TRUE(sg) << sg.why << "\n" << sg.output;
  const std::vector<testsupport::JudgedPartition> expected{{kBase1, kSize1}, {kBase2, kNewSize2}};
  EXPECT_EQ(sg.layout, expected) << testsupport::layoutText(sg.layout);
  testsupport::JudgeResult pa = testsupport::partedJudge(raw);
  EXPECT_TRUE(pa) << pa.why << "\n" << pa.output;
  EXPECT_EQ(pa.layout, expected) << testsupport::layoutText(pa.layout);
  testsupport::JudgeResult sf = testsupport::sfdiskJudge(raw);
  EXPECT_TRUE(sf) << sf.why << "\n" << sf.output;
  // The data of both partitions is untouched.
  std::string why;
  EXPECT_TRUE(testsupport::holdsPattern(raw, kBase1 * 512, kSize1 * 512, 11, kBase1 * 512, &why)) << why;
  EXPECT_TRUE(testsupport::holdsPattern(raw, kBase2 * 512, kSize2 * 512, 12, kBase2 * 512, &why)) << why;
}

TEST_F(ApplyFlowTest, MapsThatRefuseOperations) {
  REQUIRE_TOOL("sgdisk");
  // Nothing recognised on the disk: only the whole disk's operations run.
  {
    std::string blankRaw;
    auto blank = ImageDisk::make(flatImage(dir, "blank", kImageBytes, &blankRaw));
    FrozenPartitionMapRef map = controller->partitionMapForDevice(blank);
    ASSERT_TRUE(map);
    ASSERT_FALSE(map->isRecognised());
    auto always = [](PartitionMap &, KXOperationContext &) { return true; };
    auto wholeDisk = TestOperation::make(blank, -1, always);
    wholeDisk->writesMap = false;
    auto onePartition = TestOperation::make(blank, 5, always);
    onePartition->writesMap = false;
    EXPECT_TRUE(context(false)->performOperation(wholeDisk));
    EXPECT_FALSE(context(false)->performOperation(onePartition));
    EXPECT_EQ(wholeDisk->applies, 1);
    EXPECT_EQ(onePartition->applies, 0);
  }
  // An interrupted group move recorded in the map: only the operations
  // that work on such a disk run.
  {
    KXDiskRef disk = gptDisk("repair");
    FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(disk);
    ASSERT_TRUE(onDisk);
    PartitionMapRef interrupted = onDisk->copy();
    interrupted->setRepairStateTo(1);
    table->setEntry(disk, PartitionMap::freeze(interrupted));
    auto plain = shrink(disk);
    EXPECT_FALSE(context(false)->performOperation(plain));
    EXPECT_EQ(plain->applies, 0);
    auto repairing = shrink(disk);
    repairing->repairs = true;
    EXPECT_TRUE(context(false)->performOperation(repairing));
    EXPECT_EQ(repairing->applies, 1);
  }
  // No map at all.
  {
    auto invisible = ImageDisk::make(flatImage(dir, "invisible", kImageBytes));
    invisible->isVisible = false;
    auto op = TestOperation::make(invisible, -1, [](PartitionMap &, KXOperationContext &) { return true; });
    EXPECT_FALSE(context(false)->performOperation(op));
    EXPECT_EQ(op->applies, 0);
  }
}

TEST_F(ApplyFlowTest, ARefusedApplyLeavesNoMapAfter) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptDisk("refuse");
  auto op = shrink(disk);
  ASSERT_TRUE(context(false)->performOperation(op));
  ASSERT_TRUE(op->partitionMapAfter());
  FrozenPartitionMapRef published = table->entry(disk);
  op->change = [](PartitionMap &, KXOperationContext &) { return false; };
  auto ctx = context(false);
  EXPECT_FALSE(ctx->performOperation(op));
  EXPECT_FALSE(op->partitionMapAfter());
  EXPECT_TRUE(ctx->requirements().empty()); // nothing recorded
  EXPECT_EQ(table->entry(disk), published); // nothing published
}

// ---------------------------------------------------------------- failed writes

// A disk in memory whose own caches are block caches over a fault cache
// holding an sgdisk image.
struct FaultDisk {
  std::shared_ptr<ScriptedDisk> disk;
  cache *faults = nullptr;
  ~FaultDisk() {
    if (faults)
      cache_release(faults);
  }
};

std::unique_ptr<FaultDisk> faultDisk(const testsupport::TempDir &dir, const std::string &name) {
  auto d = std::make_unique<FaultDisk>();
  std::string image;
  sgdiskImage(dir, name, kImageBytes, {"-n", "1:2048:+8M", "-t", "1:0700", "-n", "2:20480:+4M", "-t", "2:0700"},
              &image);
  d->faults = storagefixtures::fault_cache_create(kImageBytes);
  storagefixtures::fault_cache_fill(d->faults, 0, testsupport::read_file(image));
  d->disk = ScriptedDisk::make(name);
  d->disk->size = kImageBytes;
  cache *faults = d->faults;
  d->disk->ownCaches = [faults](const KXDiskCacheOptions *) {
    plist::Dictionary parameters{{kDCMaxChunkCount, int64_t(kPMCMaxChunkCount)}};
    return DiskCache::diskCacheWithFileDescriptor(faults, &parameters);
  };
  return d;
}

TEST_F(ApplyFlowTest, AMapWriteThatNeverReachesTheDiskFails) {
  REQUIRE_TOOL("sgdisk");
  // First without faults: the commit's map is on the disk when it answers.
  {
    auto d = faultDisk(dir, "reaches");
    ASSERT_TRUE(controller->partitionMapForDevice(d->disk));
    auto op = shrink(d->disk);
    ASSERT_TRUE(context(true)->performOperation(op));
    const std::string dumped = dir.file("reaches.dump");
    testsupport::make_sparse_image(dumped, kImageBytes);
    testsupport::write_file_range(dumped, 0,
                                  storagefixtures::fault_cache_contents(d->faults, 0, kImageBytes));
    testsupport::JudgeResult sg = testsupport::sgdiskJudge(dumped);
    EXPECT_TRUE(sg) << sg.why << "\n" << sg.output;
    EXPECT_EQ(sg.layout, (std::vector<testsupport::JudgedPartition>{{kBase1, kSize1}, {kBase2, kNewSize2}}));
  }
  // Writes to the primary entry array fail: they reach the fault cache only
  // when the block cache is flushed.
  {
    auto d = faultDisk(dir, "fails");
    FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(d->disk);
    ASSERT_TRUE(onDisk);
    const std::string before = storagefixtures::fault_cache_contents(d->faults, 0, kImageBytes);
    storagefixtures::fault_cache_fail_writes_at(d->faults, 2 * 512, 32 * 512);
    auto op = shrink(d->disk);
    LogCapture capture; // the failed write-back is logged
    EXPECT_FALSE(context(true)->performOperation(op));
    std::optional<Error> error = controller->failureError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "Tamsel encountered an error whilst trying to access the disk.");
    EXPECT_EQ(controller->cachedPartitionMapForDevice(d->disk), onDisk);
    EXPECT_EQ(table->entry(d->disk), onDisk);
    controller->closeEverything();
    storagefixtures::fault_cache_clear_rules(d->faults);
    // The entry array never changed.
    EXPECT_EQ(storagefixtures::fault_cache_contents(d->faults, 2 * 512, 32 * 512), before.substr(2 * 512, 32 * 512));
  }
}

} // namespace
