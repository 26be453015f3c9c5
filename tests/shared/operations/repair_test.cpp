// The repair operation through the operation controller, on the crash
// tests' disk: a group move stopped by a failing write after a number of
// durable steps leaves the disk marked; read again it is in repair state 1,
// takes no other operation first, takes the repair and what follows it, and
// the committed repair (the hidden group move, announced to the delegate)
// finishes the layout the move was making.  A move stopped before its first
// durable step keeps the old layout.  A fast move's repair copies whole
// partitions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "libfsutils/kxreadwrite.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/log.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/operations/GroupPartMoveOperation.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/RepairOperation.h"
#include "shared/support/bitmaps/KXUsedBitmap.h"
#include "tests/shared/operations/crash/crash_fixture.h"
#include "tests/shared/operations/operation_test_support.h"

using namespace controllertest;
using namespace crashtest;

namespace {

// Fails every write of the image from the first one after the n-th counter
// write (the marked primary header with a counter of n); n = 0 fails the
// first write after the marks.
struct WriteFailer {
  std::string path;
  uint64_t afterCounter = 0;
  std::atomic<uint64_t> counters{0};
  std::atomic<int> syncsSeen{0};
  std::atomic<bool> failing{false};
  std::atomic<bool> armed{true};

  static int observe(const kx_io_event *e, bool after, long, void *context) {
    auto *self = static_cast<WriteFailer *>(context);
    if (after || !e->path || self->path != e->path || !self->armed)
      return 0;
    if (e->kind == KX_IO_SYNC) {
      // The marks end with their third sync.
      if (++self->syncsSeen == 3 && self->afterCounter == 0)
        self->failing = true;
      return self->failing ? EIO : 0;
    }
    if (self->failing)
      return EIO;
    const char *bytes = static_cast<const char *>(e->buffer);
    if (e->offset == kBlock && e->length == kBlock && std::memcmp(bytes, "TamselGM", 8) == 0) {
      uint64_t counter;
      std::memcpy(&counter, bytes + 24, 8);
      if (counter > 0 && ++self->counters == self->afterCounter)
        self->failing = true;
    }
    return 0;
  }
};

class Observing {
public:
  explicit Observing(WriteFailer &f) { kx_set_io_observer(&WriteFailer::observe, &f); }
  ~Observing() { kx_set_io_observer(nullptr, nullptr); }
};

// The controller's delegate, which the visible operations report to.
class CommitDelegate : public KXOperationControllerDelegate, public optest::RecordingOperationDelegate {};

class RepairTest : public ControllerTest {
protected:
  void SetUp() override {
    ControllerTest::SetUp();
    ops = KXOperationController::create(controller);
    ops->setDelegate(&commitDelegate);
  }
  void TearDown() override {
    endOfAction();
    controller->releaseClaimedDisks();
    ops.reset();
    ControllerTest::TearDown();
  }
  static void endOfAction() { RunLoop::main().runMode(kRunLoopDefaultMode, 0); }

  void makeDisk(const std::string &name) {
    const std::string descriptor = makeFixture(dir, name, &raw);
    original = readOriginal(raw);
    disk = ImageDisk::make(descriptor);
  }
  FrozenPartitionMapRef previewed() { return ops->partitionMapForDevice(disk); }
  // The disk read with its marks: its GUID map in repair state 1 (null,
  // with a failure, otherwise).
  std::shared_ptr<const GPTPartitionMap> markedMap() {
    FrozenPartitionMapRef marked = previewed();
    auto gpt = std::dynamic_pointer_cast<const GPTPartitionMap>(marked);
    if (!gpt || gpt->repairState() != 1) {
      ADD_FAILURE() << "no marked GUID map; repair state " << (marked ? marked->repairState() : -1);
      return nullptr;
    }
    return gpt;
  }
  int64_t idAt(int64_t base) {
    auto map = previewed();
    auto p = map ? map->partitionAt(base) : nullptr;
    return p && p->base() == base ? p->partitionID() : -100;
  }
  bool queueTheMove() {
    std::map<int64_t, int64_t> moves;
    for (const auto &p : fixtureParts())
      moves[idAt(int64_t(p.base))] = int64_t(p.dest);
    return ops->addMoveOperationForDevice(disk, moves);
  }
  // The queue committed on a worker while the main loop runs.
  bool commit() { return optest::commitOnWorker(*ops); }
  // The move, stopped by failing writes after `counter` durable steps; then
  // the disk is read afresh.
  void interruptedMove(uint64_t counter) {
    ASSERT_TRUE(queueTheMove()) << failureText();
    endOfAction();
    WriteFailer failer;
    failer.path = raw;
    failer.afterCounter = counter;
    {
      LogCapture quiet;
      Observing observing(failer);
      const bool committed = commit();
      moveLog = quiet.lines();
      ASSERT_FALSE(committed) << "the move was not stopped";
    }
    controller->releaseClaimedDisks();
    ops->cancelAllOperations();
    endOfAction();
  }
  std::string failureText() const {
    auto e = controller->failureError();
    return e ? e->domain() + " " + std::to_string(e->code()) + ": " + e->localizedDescription() : "(none)";
  }
  std::string layout(const PartitionMap &map) {
    std::string text;
    std::vector<std::pair<int64_t, uint64_t>> v;
    for (const auto &p : map.partitions())
      if (!p->isFree() && !p->isReserved() && !p->isTemporary())
        v.push_back({p->base(), p->size()});
    std::sort(v.begin(), v.end());
    for (const auto &[b, s] : v)
      text += (text.empty() ? "" : " ") + std::to_string(b) + "+" + std::to_string(s);
    return text;
  }

  std::shared_ptr<KXOperationController> ops;
  CommitDelegate commitDelegate;
  KXDiskRef disk;
  std::string raw;
  Original original;
  std::vector<std::string> moveLog; // the interrupted move's
};

TEST_F(RepairTest, NamesAndTexts) {
  REQUIRE_TOOL("sgdisk");
  makeDisk("texts");
  auto op = RepairOperation::repairOperationForDevice(disk);
  EXPECT_EQ(op->descriptiveName(), "Repair");
  EXPECT_EQ(op->command(), "repair " + disk->identifier());
  EXPECT_EQ(op->statusString(), "Repair " + disk->shortDisplayName());
  EXPECT_EQ(op->partition(), -1);
  EXPECT_TRUE(op->worksOnDiskThatNeedsRepairing());
  EXPECT_TRUE(op->isKindOf(PartOperationKind::Repair));
  EXPECT_TRUE(op->isKindOf(PartOperationKind::Disk));
  auto copy = op->clone();
  ASSERT_TRUE(std::dynamic_pointer_cast<RepairOperation>(copy));
  EXPECT_EQ(copy->command(), op->command());
}

TEST_F(RepairTest, AMarkedDiskTakesTheRepairFirstAndTheRepairFinishesTheMove) {
  REQUIRE_TOOL("sgdisk");
  for (uint64_t counter : {1u, 3u}) {
    SCOPED_TRACE("stopped after counter " + std::to_string(counter));
    makeDisk("marked" + std::to_string(counter));
    interruptedMove(counter);
    if (HasFatalFailure())
      return;

    // Read with its marks: repair state 1, the old layout, the moves.
    auto gpt = markedMap();
    ASSERT_TRUE(gpt);
    EXPECT_EQ(gpt->repairCounter(), counter);
    ASSERT_TRUE(gpt->repairMoves());
    EXPECT_EQ(gpt->repairMoves()->size(), 3u);
    EXPECT_EQ(layout(*gpt), "2048+2048 4096+2048 6144+3072");

    // Nothing else first: a create and a move are refused.
    auto createFirst =
        PartCreateOperation::createOperationForDevice(disk, std::string("early"), std::string("MS_Data_Partition"),
                                                      12288, 1024, -1);
    EXPECT_FALSE(ops->addOperation(createFirst));
    EXPECT_FALSE(queueTheMove());
    EXPECT_TRUE(ops->operations().empty());
    // The repair, then a create after it.
    ASSERT_TRUE(ops->addOperation(RepairOperation::repairOperationForDevice(disk))) << failureText();
    endOfAction();
    ASSERT_TRUE(previewed());
    EXPECT_EQ(previewed()->repairState(), 2);
    auto createAfter =
        PartCreateOperation::createOperationForDevice(disk, std::string("late"), std::string("MS_Data_Partition"),
                                                      12288, 1024, -1);
    ASSERT_TRUE(ops->addOperation(createAfter)) << failureText();
    endOfAction();
    ASSERT_EQ(ops->operations().size(), 2u);
    EXPECT_TRUE(ops->operations()[0]->isKindOf(PartOperationKind::Repair));

    LogCapture log;
    ASSERT_TRUE(commit()) << failureText();
    controller->releaseClaimedDisks();
    EXPECT_TRUE(log.contains("repair " + disk->identifier()));
    const auto calls = commitDelegate.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "hidden GroupPartMoveOperation"), calls.end())
        << "the delegate did not hear of the hidden group move";

    // The finished layout, and the create after it.
    ops->cancelAllOperations();
    endOfAction();
    FrozenPartitionMapRef reread = previewed();
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->repairState(), 0);
    EXPECT_EQ(layout(*reread), "2048+2048 4096+2048 7168+3072 12288+1024");
    // F, and the created partition in the fourth entry.
    auto judged = testsupport::sgdiskJudge(raw);
    EXPECT_TRUE(judged) << judged.why << judged.output;
    EXPECT_EQ(testsupport::layoutText(judged.layout), "2048+2048 4096+2048 7168+3072 12288+1024");
    for (const auto &p : fixtureParts()) {
      std::string why;
      EXPECT_TRUE(testsupport::holdsPattern(raw, p.dest * kBlock, p.size * kBlock, p.seed, p.base * kBlock, &why))
          << p.name << ": " << why;
    }
    const std::string image = testsupport::read_file(raw);
    EXPECT_EQ(headerProblem(image, 1, 512, "primary"), "");
    EXPECT_EQ(headerProblem(image, image.size() / 512 - 1, 512, "alternate"), "");
  }
}

TEST_F(RepairTest, AMoveStoppedBeforeItsFirstDurableStepKeepsTheOldLayout) {
  REQUIRE_TOOL("sgdisk");
  makeDisk("counter0");
  const std::string before = testsupport::read_file(raw);
  interruptedMove(0);
  if (HasFatalFailure())
    return;
  auto gpt = markedMap();
  ASSERT_TRUE(gpt && gpt->repairMoves());
  EXPECT_TRUE(gpt->repairMoves()->empty());
  EXPECT_EQ(gpt->repairCounter(), 0u);

  ASSERT_TRUE(ops->addOperation(RepairOperation::repairOperationForDevice(disk))) << failureText();
  endOfAction();
  LogCapture log;
  ASSERT_TRUE(commit()) << failureText();
  controller->releaseClaimedDisks();
  EXPECT_TRUE(log.contains("repair: the interrupted move made no durable step; the old layout is kept"));
  ops->cancelAllOperations();
  endOfAction();
  FrozenPartitionMapRef reread = previewed();
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->repairState(), 0);
  EXPECT_EQ(layout(*reread), "2048+2048 4096+2048 6144+3072");
  // No mark left, and every partition's blocks where they were.
  const std::string image = testsupport::read_file(raw);
  EXPECT_EQ(headerProblem(image, 1, 512, "primary"), "");
  EXPECT_EQ(headerProblem(image, image.size() / 512 - 1, 512, "alternate"), "");
  EXPECT_EQ(image.substr(510, 2), "\x55\xaa");
  for (const auto &p : fixtureParts()) {
    std::string why;
    EXPECT_TRUE(testsupport::holdsPattern(raw, p.base * kBlock, p.size * kBlock, p.seed, p.base * kBlock, &why))
        << p.name << ": " << why;
  }
  auto judged = testsupport::sgdiskJudge(raw);
  EXPECT_TRUE(judged) << judged.why << judged.output;
  // The move can be queued again.
  EXPECT_TRUE(queueTheMove()) << failureText();
}

// ---------------------------------------------------------------- fast move

TEST_F(RepairTest, TheRepairOfAFastMoveCopiesWholePartitions) {
  REQUIRE_TOOL("sgdisk");
  makeDisk("fast");
  // The Linux filesystem partitions ("one" and "three") answer bitmaps;
  // their free runs hold a pattern of their own that a fast move leaves
  // behind and a whole copy carries along.
  static HalfFreeBitmapClass bitmaps;
  PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType("Linux_Ext2FS", &bitmaps);
  UserDefaults::standard().registerDefaults({{GroupPartMoveOperation::kUseFastPartitionMovementKey, true}});
  struct Restore {
    ~Restore() {
      UserDefaults::standard().registerDefaults({{GroupPartMoveOperation::kUseFastPartitionMovementKey, false}});
    }
  } restore;

  interruptedMove(2);
  if (HasFatalFailure())
    return;
  // The interrupted move was a fast one: bitmaps for "one" and "three".
  auto logged = [&](const std::string &text) {
    return std::any_of(moveLog.begin(), moveLog.end(), [&](const std::string &l) { return l.find(text) != l.npos; });
  };
  EXPECT_TRUE(logged("No bitmap data for two ("));
  EXPECT_FALSE(logged("No bitmap data for one"));
  FrozenPartitionMapRef marked = previewed();
  ASSERT_TRUE(marked);
  ASSERT_EQ(marked->repairState(), 1);
  ASSERT_TRUE(ops->addOperation(RepairOperation::repairOperationForDevice(disk))) << failureText();
  endOfAction();
  LogCapture log;
  ASSERT_TRUE(commit()) << failureText();
  controller->releaseClaimedDisks();
  EXPECT_FALSE(log.contains("No bitmap data")) << "the repair asked for bitmaps";
  // The layout is F; every used block is in place, and "two" (no bitmap)
  // whole.  Free runs of "one" and "three" copied after the interruption
  // hold their pattern too: the repair moved them whole.
  auto judged = testsupport::sgdiskJudge(raw);
  EXPECT_TRUE(judged) << judged.why << judged.output;
  EXPECT_EQ(testsupport::layoutText(judged.layout), "2048+2048 4096+2048 7168+3072");
  size_t freeRunsCopied = 0;
  for (const auto &p : fixtureParts()) {
    const bool withBitmap = std::string(p.type) == "8300";
    for (uint64_t run = 0; run * 64 < p.size; run++) {
      const uint64_t at = run * 64, n = std::min<uint64_t>(64, p.size - at);
      std::string why;
      const bool held =
          testsupport::holdsPattern(raw, (p.dest + at) * kBlock, n * kBlock, p.seed, (p.base + at) * kBlock, &why);
      if (!withBitmap || run % 2 == 0)
        EXPECT_TRUE(held) << p.name << " run " << run << ": " << why;
      else
        freeRunsCopied += held;
    }
  }
  EXPECT_GT(freeRunsCopied, 0u) << "the repair copied no free run";
}

} // namespace