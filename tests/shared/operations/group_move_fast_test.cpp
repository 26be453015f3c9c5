// Fast group moves: with the user default on, a partition whose support
// object answers a used bitmap has only its used blocks copied; one without
// a bitmap moves whole and is logged; a bitmap whose free count does not
// add up stops the move before anything is written, as "GPMErrorDomain"
// code 1.  Its own program: the bitmap double binds a partition type and
// the default is registered for the whole process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "libfsutils/bitmap.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/log.h"
#include "shared/operations/GroupPartMoveOperation.h"
#include "shared/support/bitmaps/KXUsedBitmap.h"
#include "tests/shared/operations/operation_test_support.h"
#include "tests/support/judges.h"

using namespace controllertest;
using namespace optest;

namespace {

// Bases and sizes in this program are in blocks of this size, and the judges read the raw image by
// byte, so each block number is multiplied by it: base 2048 is byte 1048576.
constexpr uint64_t kBlock = 512;
constexpr uint32_t kSeed = 0x66617374;
// The bitmap double: 8 blocks a bit over a 4096-block partition, the first
// half used.
constexpr uint64_t kBlocksPerBit = 8;
// This has to equal the size of the partition image() makes at 2048 (2048 to 6143 is 4096 blocks).
// At 8 blocks a bit that gives 512 bits in 64 bytes, of which the first 256 are set.
constexpr uint64_t kPartitionBlocks = 4096;
constexpr uint64_t kUsedBlocks = 2048;

// Lets a test steer the bitmap double without holding the support object, which is made through
// BitmapSupportClass. The one instance lasts for the whole process, so a test that sets the flag
// must clear it again; m guards each access.
struct BitmapScript {
  std::mutex m;
  bool wrongFreeCount = false;
  static BitmapScript &shared() {
    static BitmapScript s;
    return s;
  }
};

class BitmapSupportObject : public PartitionSupportObject, public PartitionSupportUsedBitmap {
public:
  std::shared_ptr<KXUsedBitmap> usedBitmapWithContext(KXOperationContext *, uint32_t) override {
    auto bm = KXUsedBitmap::create();
    used_bitmap *rec = bm->usedBitmap();
    rec->offset = 0;
    rec->sectorSize = 512;
    rec->blockSize = kBlocksPerBit * kBlock;
    rec->length = kPartitionBlocks / kBlocksPerBit;
    rec->bitmap_bytes = (rec->length + 7) / 8;
    // The zeros from calloc mean free, so the loop below only has to set the bits of the used
    // half.
    rec->bitmap = static_cast<uint8_t *>(calloc(rec->bitmap_bytes, 1));
    // The highest bit of a byte stands for the lowest blocks: i = 10 sets 0x20 in byte 1. The 256
    // rounds fill bytes 0 to 31 and leave 32 to 63 clear.
    for (uint64_t i = 0; i < kUsedBlocks / kBlocksPerBit; i++)
      rec->bitmap[i / 8] |= uint8_t(0x80u >> (i % 8));
    // Agrees with the clear bits: 512 - 256 = 256.
    rec->free = rec->length - kUsedBlocks / kBlocksPerBit;
    std::lock_guard<std::mutex> lock(BitmapScript::shared().m);
    // The bitmap itself stays as it is, so 253 is claimed against 256 clear bits.
    if (BitmapScript::shared().wrongFreeCount)
      rec->free -= 3;
    return bm;
  }
};

class BitmapSupportClass : public PartitionSupportClass {
public:
  std::string className() const override { return "BitmapSupportClass"; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &) const override {
    return std::make_unique<BitmapSupportObject>();
  }
};

class GroupMoveFastTest : public ControllerTest {
protected:
  void SetUp() override {
    ControllerTest::SetUp();
    UserDefaults::standard().registerDefaults({{GroupPartMoveOperation::kUseFastPartitionMovementKey, true}});
    table = std::make_shared<TableOperationController>(controller);
  }
  void TearDown() override {
    controller->releaseClaimedDisks();
    ControllerTest::TearDown();
  }
  // "fast" (Linux filesystem type) at 2048, "whole" (another type) at
  // 8192, 4096 blocks each; the double is bound to the first one's type.
  KXDiskRef image(const std::string &name) {
    // 32 MiB is 65536 blocks, so the destinations at 20480 and 40960, and the untouched stretch at
    // 60000 used for comparison, all lie inside the image and clear of both partitions.
    KXDiskRef disk = ImageDisk::make(sgdiskImage(dir, name, 32 * 1024 * 1024,
                                                 {"-n", "1:2048:6143", "-c", "1:fast", "-t", "1:8300", "-n",
                                                  "2:8192:12287", "-c", "2:whole", "-t", "2:0700"},
                                                 &raw));
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
    auto p = map ? map->partitionAt(2048) : nullptr;
    if (p) {
      // Registration takes a bare pointer, so the object is static to outlive this call; later
      // calls register the same one.
      static BitmapSupportClass cls;
      PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType(p->type(), &cls);
    }
    return disk;
  }
  // Answers -100 unless a partition starts exactly at base; a partition found there that begins
  // elsewhere does not count.
  int64_t idAt(const KXDiskRef &disk, int64_t base) {
    auto p = controller->partitionMapForDevice(disk)->partitionAt(base);
    return p && p->base() == base ? p->partitionID() : -100;
  }
  // Runs one operation directly, without a queue: the table gets the disk's present map, and a
  // context made on that table performs the operation with committing turned on. The context is
  // handed back on failure too, since the callers read failureError() from it.
  bool commit(const KXDiskRef &disk, const PartOperationRef &op, std::shared_ptr<KXOperationContext> *used) {
    table->setEntry(disk, controller->partitionMapForDevice(disk));
    auto context = KXOperationContext::contextWithOperationController(table);
    context->setShouldCommit(true);
    const bool done = context->performOperation(op);
    *used = context;
    controller->releaseClaimedDisks();
    return done;
  }
  std::shared_ptr<TableOperationController> table;
  std::string raw;
};

TEST_F(GroupMoveFastTest, OnlyUsedBlocksAreCopiedAndAPartitionWithoutABitmapMovesWhole) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = image("fast");
  // Both partitions are filled to the end, the half the bitmap calls free included. A move that
  // copied too much would therefore carry the pattern along and show up at the destination.
  for (uint64_t base : {2048u, 8192u})
    testsupport::fillPattern(raw, base * kBlock, kPartitionBlocks * kBlock, kSeed);
  // The IDs are taken before the commit, while the partitions still start at these bases.
  const int64_t fast = idAt(disk, 2048), whole = idAt(disk, 8192);
  auto op = GroupPartMoveOperation::groupMoveOperationForDevice(
      disk, GroupPartMoveOperation::Moves{{fast, 20480}, {whole, 40960}}, std::nullopt);
  LogCapture log;
  std::shared_ptr<KXOperationContext> context;
  ASSERT_TRUE(commit(disk, op, &context))
      << (context->failureError() ? context->failureError()->localizedDescription() : "");
  EXPECT_TRUE(log.contains("No bitmap data for whole (" + std::to_string(whole) + ")"));
  EXPECT_FALSE(log.contains("No bitmap data for fast"));

  testsupport::JudgeResult judged = testsupport::sgdiskJudge(raw);
  EXPECT_TRUE(judged) << judged.why << judged.output;
  EXPECT_EQ(testsupport::layoutText(judged.layout), "20480+4096 40960+4096");
  std::string why;
  // The last offset is where the data was filled, since the pattern is checked against its old
  // place: 2048 blocks from 20480 must match those once at 2048.
  EXPECT_TRUE(testsupport::holdsPattern(raw, 20480 * kBlock, kUsedBlocks * kBlock, kSeed, 2048 * kBlock, &why))
      << why;
  // The unused half was not copied: the destination there is as it was
  // (never written, zeros).
  EXPECT_EQ(testsupport::sha256OfRange(raw, (20480 + kUsedBlocks) * kBlock, (kPartitionBlocks - kUsedBlocks) * kBlock),
            testsupport::sha256OfRange(raw, 60000 * kBlock, (kPartitionBlocks - kUsedBlocks) * kBlock));
  EXPECT_TRUE(testsupport::holdsPattern(raw, 40960 * kBlock, kPartitionBlocks * kBlock, kSeed, 8192 * kBlock, &why))
      << why;
}

TEST_F(GroupMoveFastTest, AFreeCountMismatchStopsTheMoveWithTheMoversReason) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = image("mismatch");
  testsupport::fillPattern(raw, 2048 * kBlock, kPartitionBlocks * kBlock, kSeed);
  // The hash spans the whole image, so a changed partition table would show as well as moved data.
  const std::string before = testsupport::sha256OfRange(raw, 0, 32 * 1024 * 1024);
  {
    // The inner scope drops the lock before commit(); usedBitmapWithContext() takes the same
    // mutex, which is not recursive, and would block if it were still held.
    std::lock_guard<std::mutex> lock(BitmapScript::shared().m);
    BitmapScript::shared().wrongFreeCount = true;
  }
  auto op = GroupPartMoveOperation::groupMoveOperationForDevice(
      disk, GroupPartMoveOperation::Moves{{idAt(disk, 2048), 20480}}, std::nullopt);
  std::shared_ptr<KXOperationContext> context;
  const bool done = commit(disk, op, &context);
  {
    // Cleared before the first assertion, because a failing ASSERT leaves the test at once and the
    // flag would stay set for later tests.
    std::lock_guard<std::mutex> lock(BitmapScript::shared().m);
    BitmapScript::shared().wrongFreeCount = false;
  }
  EXPECT_FALSE(done);
  // An ASSERT, as the checks after it dereference the error.
  ASSERT_TRUE(context->failureError());
  EXPECT_EQ(context->failureError()->domain(), "GPMErrorDomain");
  EXPECT_EQ(context->failureError()->code(), 1);
  EXPECT_EQ(context->failureError()->localizedDescription(),
            "Tamsel detected inconsistencies on your disk. Please check and repair all volumes before proceeding.");
  EXPECT_FALSE(op->mover());
  EXPECT_EQ(testsupport::sha256OfRange(raw, 0, 32 * 1024 * 1024), before);
}

} // namespace
