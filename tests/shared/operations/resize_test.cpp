// The resize operation: the kind each preview decides and a commit keeps,
// the support object's volume resize and the map-only fallback, bounds,
// rounding, names and ordering, the parameters line, and map-only resizes
// committed to GUID, PC and Apple images made by the tools.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/foundation/log.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/model/PartitionSupportCapabilities.h"
#include "shared/model/PartitionTypeMap.h"
#include "shared/operations/PartResizeOperation.h"
#include "tests/shared/operations/operation_test_support.h"
#include "tests/support/judges.h"

using namespace controllertest;
using namespace optest;
using testsupport::JudgedPartition;
using testsupport::JudgeResult;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// 32 MiB is 65536 blocks of 512 bytes; partition bases and sizes below are given in such blocks.
constexpr uint64_t kImageBytes = 32 * kMiB;
const char *const kDestructiveWarning = "Partition will be destructively resized.";
// The type the resizing support double is bound to (PC type 7).
const char *const kResizableType = "Windows_NTFS";

// ---------------------------------------------------------------- the support double

// What the double answers, and what it was asked.
struct ResizeScript {
  // Guards the script inside the double's methods, which run on the committing worker in the queue
  // tests. The tests set the switches between operations, while nothing is running.
  std::mutex m;
  // The double picks one of the two by the context's shouldCommit(), so a script can agree in the
  // preview and still refuse the commit.
  bool agreesInPreview = true, agreesAtCommit = true;
  // Handed to the caller on a refusal. The tests recognise the double's refusal by this domain and
  // the code 9; reset() leaves it alone.
  Error error = Error("ResizeDoubleDomain", 9, {{kErrorLocalizedDescriptionKey, std::string("the double refuses")}});
  // The minimum and maximum are copied into the partition when it is analysed, so a test sets them
  // before it reads the map. The granularity must not be 0, since the support class uses it in a
  // modulo.
  uint64_t minimum = 1, maximum = kPartitionNoMaximumSize, granularity = 1; // blocks
  // Copied into the partition along with the limits. The test of a filesystem not yet known sets
  // 2; the other tests run with 1.
  int32_t validity = 1;
  // Counts the runs of updateFileSystemData(), so a test can tell that a commit analysed the
  // partition again.
  int analyses = 0;
  // One record per resizeVolumeToSize() call, made before the double decides, so refused calls are
  // listed too. The size is in blocks.
  struct Call {
    uint64_t size;
    uint32_t options;
    bool committing;
  };
  std::vector<Call> calls;

  // One script for the whole process: the support objects are made by the support class, out of
  // the tests' reach, so both sides meet here. Its state lasts from one test to the next unless
  // reset() runs.
  static ResizeScript &shared() {
    static ResizeScript s;
    return s;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(m);
    agreesInPreview = agreesAtCommit = true;
    minimum = 1;
    maximum = kPartitionNoMaximumSize;
    granularity = 1;
    validity = 1;
    analyses = 0;
    calls.clear();
  }
  // Returns a copy taken under the lock, so a test can walk the calls without holding the mutex.
  std::vector<Call> seen() {
    std::lock_guard<std::mutex> lock(m);
    return calls;
  }
  // Drops the recorded calls but keeps the switches and limits, so the calls of a commit can be
  // checked apart from those of the preview before it.
  void forget() {
    std::lock_guard<std::mutex> lock(m);
    calls.clear();
  }
};

// Plays back the script in place of a real filesystem, and resizes nothing but the map entry. The
// script is read anew on each call, so a changed switch also reaches objects that already exist.
class ResizeSupportObject : public PartitionSupportObject, public PartitionSupportResizing {
public:
  explicit ResizeSupportObject(PartitionObj &partition) : partition_(partition) {}
  // Writes the script's limits and validity into the partition itself. A later change of those
  // values reaches a partition only when this runs on it again.
  void updateFileSystemData() override {
    ResizeScript &s = ResizeScript::shared();
    std::lock_guard<std::mutex> lock(s.m);
    s.analyses++;
    partition_.setMinimumSize(s.minimum);
    partition_.setMaximumSize(s.maximum);
    partition_.setFilesystemValidity(s.validity);
  }
  // Records the call, states its requirements if this is a preview, then refuses or resizes. The
  // refusal comes after the requirements, so a refused preview has already asked for them.
  bool resizeVolumeToSize(uint64_t size, KXOperationContext &context, PartOperationDelegate *, uint32_t options,
                          Error *error) override {
    ResizeScript &s = ResizeScript::shared();
    bool agrees;
    {
      // The lock ends with this block. The refusal branch below takes the same mutex again, and
      // std::mutex is not recursive, so holding on to it would deadlock there.
      std::lock_guard<std::mutex> lock(s.m);
      s.calls.push_back({size, options, context.shouldCommit()});
      agrees = context.shouldCommit() ? s.agreesAtCommit : s.agreesInPreview;
    }
    // A partition that belongs to no map cannot be resized; the call then returns false without
    // filling in the error.
    PartitionMap *map = partition_.partitionMap();
    if (!map)
      return false;
    if (!context.shouldCommit()) {
      // What the volume resize will need.
      std::shared_ptr<PartitionObj> self = map->partitionByID(partition_.partitionID());
      // Through the partition's cache the need is stated for the partition; otherwise it is the
      // whole disk plus a claim of the partition. A safe resize, with options 1, takes the second
      // branch, which is what the test of the requirements looks for.
      if (options & kPartitionSupportResizeThroughPartitionCache) {
        context.willRequireCacheForPartition(self, &kPartitionSupportWindowWriteOptionsForTests);
      } else {
        context.willRequireCacheForDisk(kxDiskFromMapDevice(map->device()), &kResizeDiskOptions);
        context.claimPartition(self);
      }
    }
    if (!agrees) {
      std::lock_guard<std::mutex> lock(s.m);
      if (error)
        *error = s.error;
      return false;
    }
    // The map's own answer is passed on, so a size the map rejects also fails the volume resize.
    // No partition contents are touched here.
    return map->resizePartitionWithID(partition_.partitionID(), size);
  }
  // Handed over by address. As static members the two option sets outlive the call, so the pointer
  // given to the context stays valid.
  static constexpr KXDiskCacheOptions kResizeDiskOptions{0x09};
  static constexpr KXDiskCacheOptions kPartitionSupportWindowWriteOptionsForTests{0x11};

private:
  PartitionObj &partition_;
};

// Leads from the registered partition type to the double: it rounds sizes for partitions of that
// type and makes their support objects.
class ResizeSupportClass : public PartitionSupportClass {
public:
  std::string className() const override { return "ResizeSupportClass"; }
  bool implementsRoundSizeInBytes() const override { return true; }
  uint64_t roundSizeInBytes(uint64_t bytes, const PartitionObj *) const override {
    ResizeScript &s = ResizeScript::shared();
    std::lock_guard<std::mutex> lock(s.m);
    // Rounds down to a whole number of granules. With granularity 8 a granule is 4096 bytes: 3001
    // blocks are 1536512 bytes, 512 too many, so 1536000 bytes or 3000 blocks come back.
    return bytes - bytes % (s.granularity * 512);
  }
  // The new object refers to the partition without owning it, so it must not outlive the
  // partition.
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &partition) const override {
    return std::make_unique<ResizeSupportObject>(partition);
  }
  // SetUp() calls this for each test, but the type map is shared by the process, so call_once
  // keeps it to one registration. The type map gets a plain pointer, which the static class object
  // keeps valid.
  static void install() {
    static ResizeSupportClass cls;
    static std::once_flag once;
    std::call_once(once, [] { PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType(kResizableType, &cls); });
  }
};

// A disk operation of a chosen kind (a format, a wrap, a group move) on a
// partition, for the ordering rows.
class KindOperation : public PartDiskOperation {
public:
  // The constructors are private, which rules out std::make_shared, so the shared pointer wraps a
  // plain new. The group moves below pass -1 as the ID, as they belong to no single partition.
  static std::shared_ptr<KindOperation> make(const KXDiskRef &device, int64_t id, PartOperationKind kind) {
    auto op = std::shared_ptr<KindOperation>(new KindOperation(device, id));
    op->kind = kind;
    return op;
  }
  PartOperationRef clone() const override { return std::shared_ptr<KindOperation>(new KindOperation(*this)); }
  // Answers yes for the chosen kind as well as for what the base class recognises, so one class
  // can play a format, a wrap or a group move when shouldPrecede() asks.
  bool isKindOf(PartOperationKind k) const override { return k == kind || PartDiskOperation::isKindOf(k); }
  std::string descriptiveName() const override { return "Kind"; }
  std::string command() const override { return "kind"; }
  // Leaves the map as it was. The map before has to be set by then, since it is dereferenced here.
  PartitionMapRef applyWithContext(KXOperationContext &) override { return partitionMapBefore()->copy(); }
  PartOperationKind kind = PartOperationKind::Disk;

private:
  KindOperation(const KXDiskRef &device, int64_t id) : PartDiskOperation(device, id) {}
  KindOperation(const KindOperation &) = default;
};

// Text for failure messages. An empty optional gives "(none)", so this can be streamed whether or
// not an error was set.
std::string errorText(const std::optional<Error> &e) {
  return e ? e->domain() + " " + std::to_string(e->code()) + ": " + e->localizedDescription() : "(none)";
}

// The queue tests call this after adding or cancelling operations, so that work the main loop
// holds for the end of an action is done before the next step.
void endOfAction() { RunLoop::main().runMode(kRunLoopDefaultMode, 0); }

// Runs single operations straight through a context, without the queue controller. Between two
// calls of perform() the preview's decision is carried by the operation object itself.
class ResizeTest : public ControllerTest {
protected:
  void SetUp() override {
    ControllerTest::SetUp();
    ResizeSupportClass::install();
    // The script outlives a test, so it is reset here as well as in TearDown(); a test can then
    // change single switches and rely on the rest.
    ResizeScript::shared().reset();
    table = std::make_shared<TableOperationController>(controller);
  }
  void TearDown() override {
    ResizeScript::shared().reset();
    // Claims are released before the base class tears down, while the controller can still be
    // used.
    controller->releaseClaimedDisks();
    ControllerTest::TearDown();
  }

  // A PC image: a resizable partition at 2048 (4096 blocks) and one without
  // a support class at 8192 (4096 blocks), free space after each.
  KXDiskRef pcImage(const std::string &name) {
    // The first partition covers blocks 2048 to 6143 and can grow in place to 6144 blocks, up to
    // the second one, which ends at 12287. raw receives the path of the image and loses that of an
    // earlier one.
    return ImageDisk::make(sfdiskImage(dir, name, kImageBytes,
                                       "label: dos\nstart=2048, size=4096, type=7\nstart=8192, size=4096, type=c\n",
                                       &raw));
  }
  // Reads the controller's on-disk map, not a preview. The result is null when there is no map or
  // no partition starts exactly at base: the base is compared again, so a partition that merely
  // covers the block does not pass.
  std::shared_ptr<PartitionObj> partitionAt(const KXDiskRef &disk, int64_t base) {
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
    std::shared_ptr<PartitionObj> p = map ? map->partitionAt(base) : nullptr;
    return p && p->base() == base ? p : nullptr;
  }
  // One perform of `op` against the disk's on-disk map.
  bool perform(const KXDiskRef &disk, const PartOperationRef &op, bool commit,
               std::shared_ptr<KXOperationContext> *used = nullptr) {
    // The table gets the disk's own map before each run, so a commit does not start from the
    // result of the preview.
    table->setEntry(disk, controller->partitionMapForDevice(disk));
    auto context = KXOperationContext::contextWithOperationController(table);
    // Has to be set before the operation runs, because the double chooses its answer, and whether
    // to state requirements, by it.
    context->setShouldCommit(commit);
    const bool done = context->performOperation(op);
    if (used)
      *used = context;
    return done;
  }

  // Gives an operation the map it starts from and, through its queue, the operations that come
  // after it.
  std::shared_ptr<TableOperationController> table;
  std::string raw;
};

// ---------------------------------------------------------------- the kind

TEST_F(ResizeTest, TheKindEachPreviewDecidesAndACommitKeeps) {
  REQUIRE_TOOL("sfdisk");
  // Absent picks the partition of type c, which has no support class. The other two use the type 7
  // partition and differ only in the script.
  enum Support { Absent, Agrees, Refuses };
  struct Case {
    const char *what;
    bool forced, overwritten;
    Support support;
    bool refusesAtCommit;
    // Kind 2 is a safe resize and 1 a destructive one; an operation that has decided nothing shows
    // 0.
    int32_t kind;                          // after the preview
    // A destructive resize passes 3 and a safe one 1. In the row where the support object refuses,
    // the preview asks with 1, is refused and settles on kind 1, so the commit asks with 3.
    // Refused once more, it still succeeds by changing the map alone.
    std::vector<uint32_t> previewOptions;  // passed to the double
    std::vector<uint32_t> commitOptions;
    bool commits;
  } cases[] = {
      {"safe", false, false, Agrees, false, 2, {1}, {1}, true},
      {"support object refuses", false, false, Refuses, false, 1, {1}, {3}, true},
      {"no support object", false, false, Absent, false, 1, {}, {}, true},
      {"forced", true, false, Agrees, false, 1, {3}, {3}, true},
      {"overwritten later", false, true, Agrees, false, 1, {3}, {3}, true},
      {"safe, refused at commit", false, false, Agrees, true, 2, {1}, {1}, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ResizeScript::shared().reset();
    ResizeScript::shared().agreesInPreview = c.support != Refuses;
    // The double refuses a commit in two rows with opposite results: after a refused preview the
    // map-only resize goes on, after an agreed one the commit fails.
    ResizeScript::shared().agreesAtCommit = c.support != Refuses && !c.refusesAtCommit;
    KXDiskRef disk = pcImage("kind" + std::to_string(n++));
    std::shared_ptr<PartitionObj> p = partitionAt(disk, c.support == Absent ? 8192 : 2048);
    ASSERT_TRUE(p);
    auto op = PartResizeOperation::resizeOperationForDevice(disk, *p, 2048);
    ASSERT_TRUE(op);
    if (c.forced)
      op->setForceUnsafe(true);
    // The resize learns of later operations from this queue. In the overwritten row the one behind
    // it overwrites the partition, which makes the resize destructive without being forced.
    table->queue = {op};
    if (c.overwritten) {
      auto overwriter = TestOperation::make(disk, p->partitionID());
      overwriter->affected = KXAffectedPartitions{KXAffectedPartition::affectedPartitionWithPartition(
          PartitionRef::partitionRefWithPartition(*p), KXOverwritesPartition)};
      table->queue.push_back(overwriter);
    }

    ASSERT_TRUE(perform(disk, op, false)) << errorText(controller->failureError());
    EXPECT_EQ(op->cachedKind(), c.kind);
    std::vector<uint32_t> options;
    for (const auto &call : ResizeScript::shared().seen())
      options.push_back(call.options);
    EXPECT_EQ(options, c.previewOptions);
    const bool destructive = c.kind == 1;
    EXPECT_EQ(op->warnings(), destructive ? std::vector<std::string>{kDestructiveWarning} : std::vector<std::string>{});
    const std::string suffix = " (DESTRUCTIVE)";
    const std::string command = op->command();
    // Compares the end of the command with the suffix; the length test comes first, as the
    // subtraction would wrap on a shorter command. Comparing the result with destructive also
    // checks that a safe command lacks the suffix.
    EXPECT_EQ(command.size() > suffix.size() && command.compare(command.size() - suffix.size(), suffix.size(), suffix) == 0,
              destructive)
        << command;
    // rfind() from position 0 can match only at the start, so this tests a prefix and leaves the
    // rest of the command open.
    EXPECT_EQ(command.rfind("resize " + disk->identifier() + " " + std::to_string(p->partitionID()) + " 2048 blocks", 0),
              0u)
        << command;
    auto affected = op->affectedPartitions();
    ASSERT_TRUE(affected && affected->size() == 1);
    // A destructive resize adds 4 to the change bits of a safe one, turning 3 into 7.
    EXPECT_EQ(affected->front()->changes(), destructive ? 7u : 3u);
    FrozenPartitionMapRef previewed = op->partitionMapAfter();
    ASSERT_TRUE(previewed);
    EXPECT_EQ(previewed->partitionByID(p->partitionID())->size(), 2048u);

    // The commit keeps the preview's kind.
    ResizeScript::shared().forget();
    // Clears what the preview may have left, so that an error found after the commit comes from
    // the commit.
    controller->setFailureError(std::nullopt);
    EXPECT_EQ(perform(disk, op, true), c.commits) << errorText(controller->failureError());
    options.clear();
    for (const auto &call : ResizeScript::shared().seen())
      options.push_back(call.options);
    EXPECT_EQ(options, c.commitOptions);
    if (c.commits) {
      // Handles are closed and cached maps dropped before the partition is looked up again, so the
      // size checked is the one in the image, not one in memory.
      controller->closeEverything();
      controller->flushPartitionMapsForDevice(disk);
      std::shared_ptr<PartitionObj> after = partitionAt(disk, p->base());
      ASSERT_TRUE(after);
      EXPECT_EQ(after->size(), 2048u);
    } else {
      // The support object's own error stops the commit.
      ASSERT_TRUE(controller->failureError());
      EXPECT_EQ(controller->failureError()->domain(), "ResizeDoubleDomain");
      EXPECT_EQ(controller->failureError()->code(), 9);
    }
    // The rows share one controller, so handles and claims are dropped before the next image is
    // made.
    controller->closeEverything();
    controller->releaseClaimedDisks();
  }
}

TEST_F(ResizeTest, TheDoubleDeclaresItsNeedsOnlyWhenThereIsAResize) {
  REQUIRE_TOOL("sfdisk");
  KXDiskRef disk = pcImage("declares");
  std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048);
  ASSERT_TRUE(p);
  // Finds a claim by its dynamic type, since the context lists requirements of different types
  // together.
  auto hasClaim = [](const KXOperationContext &context) {
    auto list = context.requirements();
    return std::any_of(list.begin(), list.end(), [](const KXRequirementRef &r) {
      return std::dynamic_pointer_cast<KXPartitionClaimRequirement>(r) != nullptr;
    });
  };
  // A resize: the whole disk (0x09) and a claim of the partition.
  std::shared_ptr<KXOperationContext> context;
  auto op = PartResizeOperation::resizeOperationForDevice(disk, *p, 2048);
  ASSERT_TRUE(perform(disk, op, false, &context));
  EXPECT_TRUE(hasClaim(*context));
  bool wholeDisk = false;
  // One disk requirement with a shared lock is enough; others may stand beside it in the list.
  for (const auto &r : context->requirements())
    if (auto d = std::dynamic_pointer_cast<KXDiskRequirement>(r))
      wholeDisk = wholeDisk || d->options().lock() == KXDiskCacheLockShared;
  EXPECT_TRUE(wholeDisk);

  // To the current size: the map as it was, nothing asked of the double.
  ResizeScript::shared().forget();
  // The size asked for equals the present 4096 blocks. The preview succeeds without calling the
  // double's resize, and the kind stays 0.
  auto same = PartResizeOperation::resizeOperationForDevice(disk, *p, p->size());
  ASSERT_TRUE(perform(disk, same, false, &context));
  EXPECT_TRUE(ResizeScript::shared().seen().empty());
  EXPECT_FALSE(hasClaim(*context));
  EXPECT_EQ(same->partitionMapAfter()->partitionByID(p->partitionID())->size(), p->size());
  EXPECT_EQ(same->cachedKind(), 0);
}

TEST_F(ResizeTest, ACommitRefreshesTheFilesystemDetailsWithoutChangingTheLastReplaysMap) {
  REQUIRE_TOOL("sfdisk");
  KXDiskRef disk = pcImage("refresh");
  std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048);
  ASSERT_TRUE(p);
  auto op = PartResizeOperation::resizeOperationForDevice(disk, *p, 2048);
  ASSERT_TRUE(perform(disk, op, false));
  // Held from before the commit, so the comparison at the end is made on the preview's map even if
  // the commit gives the operation a new one.
  FrozenPartitionMapRef lastReplay = op->partitionMapAfter();
  ASSERT_TRUE(lastReplay);
  const std::string text = lastReplay->description();
  // The preview may have analysed the partition already, so the commit is measured against this
  // count and not against 0.
  const int analyses = ResizeScript::shared().analyses;
  ASSERT_TRUE(perform(disk, op, true)) << errorText(controller->failureError());
  EXPECT_GT(ResizeScript::shared().analyses, analyses);
  EXPECT_EQ(lastReplay->description(), text);
}

// ---------------------------------------------------------------- with the queue

class ResizeQueueTest : public ResizeTest {
protected:
  void SetUp() override {
    ResizeTest::SetUp();
    ops = KXOperationController::create(controller);
  }
  // Pending main loop work runs while the queue still exists, and the queue goes before the
  // controller it was created on.
  void TearDown() override {
    endOfAction();
    ops.reset();
    ResizeTest::TearDown();
  }
  // The queue committed on a worker while the main loop runs.
  bool commit() { return optest::commitOnWorker(*ops); }
  std::shared_ptr<KXOperationController> ops;
};

TEST_F(ResizeQueueTest, ASafeShrinkBelowTheMinimumIsNotQueued) {
  REQUIRE_TOOL("sfdisk");
  // Set before the map is read, because the partition takes its minimum when it is analysed. The
  // sizes tried are 2048, below the minimum, and 3000, exactly on it; both are shrinks from 4096.
  ResizeScript::shared().minimum = 3000;
  KXDiskRef disk = pcImage("minimum");
  FrozenPartitionMapRef before = ops->partitionMapForDevice(disk);
  ASSERT_TRUE(before);
  std::shared_ptr<PartitionObj> p = before->partitionAt(2048);
  ASSERT_TRUE(p);
  LogCapture capture;
  // Made by ID, so the size stays as asked. Made from the partition object, 2048 would be raised
  // to the minimum of 3000 and the refusal would not be reached.
  EXPECT_FALSE(ops->addOperation(PartResizeOperation::resizeOperationForDevice(disk, p->partitionID(), 2048, false)));
  endOfAction();
  EXPECT_TRUE(ops->operations().empty());
  FrozenPartitionMapRef after = ops->partitionMapForDevice(disk);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->description(), before->description());
  // At the minimum it goes.
  EXPECT_TRUE(ops->addOperation(PartResizeOperation::resizeOperationForDevice(disk, p->partitionID(), 3000, false)));
  endOfAction();
  EXPECT_EQ(ops->operations().size(), 1u);
}

TEST_F(ResizeQueueTest, ASafeResizeWhoseFilesystemIsNotYetKnownFailsTheCommitByName) {
  REQUIRE_TOOL("sfdisk");
  ResizeScript::shared().validity = 2;
  // The name expected in the error follows from the size: 2048 is below the partition's 4096
  // blocks and 6144 above.
  struct Case {
    uint64_t size;
    const char *name;
  } cases[] = {{2048, "Shrink"}, {6144, "Grow"}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KXDiskRef disk = pcImage("validity" + std::to_string(n++));
    std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048);
    ASSERT_TRUE(p);
    auto op = PartResizeOperation::resizeOperationForDevice(disk, *p, c.size);
    ASSERT_TRUE(ops->addOperation(op)) << errorText(controller->failureError());
    endOfAction();
    // The preview still settles on a safe resize; the unknown filesystem state stops the commit,
    // not the add.
    EXPECT_EQ(op->cachedKind(), 2);
    // Drops the calls of the first preview. The check after the commit looks at the committing
    // flag and not for an empty list, so further preview calls are allowed.
    ResizeScript::shared().forget();
    EXPECT_FALSE(commit());
    ASSERT_TRUE(controller->failureError());
    EXPECT_EQ(controller->failureError()->code(), 2);
    EXPECT_EQ(controller->failureError()->localizedDescription(), std::string("The ") + c.name + " operation failed.");
    // The double was not asked to resize a volume of unknown state.
    for (const auto &call : ResizeScript::shared().seen())
      EXPECT_FALSE(call.committing);
    // The rows share one queue, so the operation whose commit failed is cancelled before the next
    // one is added.
    ops->cancelAllOperations();
    endOfAction();
  }
}

TEST_F(ResizeQueueTest, ASafeResizeTheSupportObjectRefusesAtCommitStopsTheCommitWithItsError) {
  REQUIRE_TOOL("sfdisk");
  KXDiskRef disk = pcImage("refused");
  std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048);
  ASSERT_TRUE(p);
  auto op = PartResizeOperation::resizeOperationForDevice(disk, *p, 2048);
  ASSERT_TRUE(ops->addOperation(op));
  endOfAction();
  // The double reads this switch in a commit only. The preview was agreed to, so the operation is
  // fixed as safe, and a refusal now is an error instead of a fall back to the map alone.
  ResizeScript::shared().agreesAtCommit = false;
  EXPECT_FALSE(commit());
  ASSERT_TRUE(controller->failureError());
  EXPECT_EQ(controller->failureError()->domain(), "ResizeDoubleDomain");
  EXPECT_EQ(controller->failureError()->localizedDescription(), "the double refuses");
  // A failed commit leaves the operation in the queue.
  EXPECT_EQ(ops->operations().size(), 1u);
  // Nothing was written: the disk still has the old size.
  controller->flushPartitionMapsForDevice(disk);
  std::shared_ptr<PartitionObj> after = partitionAt(disk, 2048);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 4096u);
}

// ---------------------------------------------------------------- sizes and names

TEST_F(ResizeTest, SizesAreRoundedThroughThePartition) {
  REQUIRE_TOOL("sfdisk");
  ResizeScript::shared().granularity = 8;
  ResizeScript::shared().minimum = 1000;
  KXDiskRef disk = pcImage("rounding");
  std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048);
  ASSERT_TRUE(p);
  // With granularity 8, 3001 and 3007 both drop to 375 * 8 = 3000, while 3008 is 376 * 8 and
  // stays. 10 lies below the minimum and becomes 1000, itself a multiple of 8.
  struct Case {
    uint64_t asked, made;
  } cases[] = {{3001, 3000}, {3007, 3000}, {3008, 3008}, {10, 1000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.asked);
    auto op = PartResizeOperation::resizeOperationForDevice(disk, *p, c.asked);
    ASSERT_TRUE(op);
    EXPECT_EQ(op->size(), c.made);
    EXPECT_EQ(op->origSize(), 4096u);
    EXPECT_EQ(op->descriptiveName(), "Shrink");
  }
  // A partition without a support class: only the map's block size.
  std::shared_ptr<PartitionObj> plain = partitionAt(disk, 8192);
  ASSERT_TRUE(plain);
  // The script still has granularity 8, but the type c partition has no support class to apply it,
  // so 3001 stays.
  EXPECT_EQ(PartResizeOperation::resizeOperationForDevice(disk, *plain, 3001)->size(), 3001u);
  EXPECT_EQ(PartResizeOperation::resizeOperationForDevice(disk, *plain, 5000)->descriptiveName(), "Grow");

  // By ID: the size as given, no starting size, the kind undecided.
  auto byID = PartResizeOperation::resizeOperationForDevice(disk, p->partitionID(), 9001, false);
  EXPECT_EQ(byID->size(), 9001u);
  EXPECT_EQ(byID->origSize(), PartResizeOperation::kUnsetSize);
  // Without a starting size the operation reads as a shrink, although 9001 is more than the 4096
  // blocks the partition has.
  EXPECT_EQ(byID->descriptiveName(), "Shrink");
  // A kind not yet decided already warns as a destructive one would.
  EXPECT_EQ(byID->warnings(), std::vector<std::string>{kDestructiveWarning});
  EXPECT_EQ(byID->parameters().at("Size"), plist::Value(int64_t(9001)));
  // A copy carries size, starting size, kind and force.
  byID->setOrigSize(100);
  byID->setForceUnsafe(true);
  // clone() returns the general operation type, so the copy is cast back before the resize's own
  // fields are compared.
  auto copy = std::dynamic_pointer_cast<PartResizeOperation>(byID->clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->size(), 9001u);
  EXPECT_EQ(copy->origSize(), 100u);
  EXPECT_TRUE(copy->forceUnsafe());
  EXPECT_EQ(copy->cachedKind(), 1);
}

TEST_F(ResizeTest, TheParametersLine) {
  // The text needs no disk, so a null device will do. The word is singular for 1 and plural for 0.
  struct Case {
    uint64_t size;
    const char *line;
  } cases[] = {{1, "New size 1 (1 block)"}, {2, "New size 2 (2 blocks)"}, {0, "New size 0 (0 blocks)"}};
  for (const Case &c : cases)
    EXPECT_EQ(PartResizeOperation::resizeOperationForDevice(nullptr, 1, c.size, false)->formattedParameters(),
              std::string(c.line));
}

TEST_F(ResizeTest, NamesAndOrder) {
  REQUIRE_TOOL("sfdisk");
  KXDiskRef disk = pcImage("order");
  // Serves the row across disks, and supplies a map in which the first image's partition ID does
  // not occur.
  KXDiskRef other = pcImage("other");
  std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048);
  ASSERT_TRUE(p);
  const int64_t id = p->partitionID();

  // The name takes the starting size from a recognised map before.
  auto byID = PartResizeOperation::resizeOperationForDevice(disk, id, 5000, false);
  EXPECT_EQ(byID->operationName(), "PartShrinkOperation"); // unset starting size
  // The run gives the operation its map before, where the partition has 4096 blocks. That is less
  // than 5000, so the name changes from shrink to grow.
  ASSERT_TRUE(perform(disk, byID, false));
  EXPECT_EQ(byID->operationName(), "PartGrowOperation");
  EXPECT_EQ(byID->origSize(), 4096u);
  // An ID that the map lacks reads as a grow, the opposite of having no map at all.
  auto missing = PartResizeOperation::resizeOperationForDevice(disk, 999999, 10, false);
  missing->setPartitionMapBefore(controller->partitionMapForDevice(disk));
  EXPECT_EQ(missing->operationName(), "PartGrowOperation");

  auto shrink = PartResizeOperation::resizeOperationForDevice(disk, *p, 2048);
  auto grow = PartResizeOperation::resizeOperationForDevice(disk, *p, 6144);
  auto unset = PartResizeOperation::resizeOperationForDevice(disk, id, 2048, false);
  auto groupMove = KindOperation::make(disk, -1, PartOperationKind::GroupMove);
  auto movedWithoutIt = KindOperation::make(disk, -1, PartOperationKind::GroupMove);
  // The two group moves differ only in this map. In the first the partition has 4096 blocks, so a
  // resize to 2048 without a starting size counts as a shrink; the second map lacks the ID, so
  // nothing can be told from it.
  groupMove->setPartitionMapBefore(controller->partitionMapForDevice(disk));
  movedWithoutIt->setPartitionMapBefore(controller->partitionMapForDevice(other));
  // A row asks whether the receiver must run before the other operation. A shrink frees blocks and
  // goes before a group move; a grow takes blocks and does not.
  struct Case {
    const char *what;
    PartOperationRef receiver, other;
    bool precedes;
  } cases[] = {
      {"before a format of its partition", grow, KindOperation::make(disk, id, PartOperationKind::Format), true},
      {"before a wrap of its partition", shrink, KindOperation::make(disk, id, PartOperationKind::Wrap), true},
      {"not before a format of another partition", grow, KindOperation::make(disk, id + 1, PartOperationKind::Format),
       false},
      {"not across disks", grow, KindOperation::make(other, id, PartOperationKind::Format), false},
      {"a shrink before a group move", shrink, groupMove, true},
      {"a grow not before a group move", grow, groupMove, false},
      {"an unset start: the group move's map says shrink", unset, groupMove, true},
      {"an unset start: not in the group move's map", unset, movedWithoutIt, false},
      {"nothing else", shrink, KindOperation::make(disk, id, PartOperationKind::Disk), false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.receiver->shouldPrecede(*c.other), c.precedes) << c.what;
  EXPECT_TRUE(grow->isGrow());
  EXPECT_FALSE(shrink->isGrow());
  EXPECT_FALSE(PartResizeOperation::resizeOperationForDevice(disk, id, 9999, false)->isGrow());
}

// ---------------------------------------------------------------- end to end

enum class Scheme { GPT, PC, APM };

TEST_F(ResizeQueueTest, MapOnlyShrinksAndGrowsOnImageDisks) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("parted");
  // In blocks, the GUID and Apple rows shrink 16384 to 8192 and grow 8192 to 16384; the PC row
  // goes from 4096 to 2048 and from 4096 to 8192. The growing partition has free space behind it:
  // 20480 + 16384 = 36864, well inside the 65536 of the image.
  struct Case {
    const char *what;
    Scheme scheme;
    int64_t shrinkAt;
    uint64_t shrinkTo;
    int64_t growAt;
    uint64_t growTo;
  } cases[] = {
      {"GUID", Scheme::GPT, 2048, 8192, 20480, 16384},
      {"PC", Scheme::PC, 2048, 2048, 8192, 8192},
      {"Apple", Scheme::APM, 2048, 8192, 20480, 16384},
  };
  // Goes up with each fill, so the two partitions hold different patterns and the data of one
  // cannot pass for that of the other.
  uint32_t seed = 40;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KXDiskRef disk;
    if (c.scheme == Scheme::GPT)
      disk = ImageDisk::make(sgdiskImage(dir, "e2e-gpt", kImageBytes,
                                         {"-n", "1:2048:+8M", "-t", "1:0700", "-n", "2:20480:+4M", "-t", "2:0700"}, &raw));
    else if (c.scheme == Scheme::PC)
      disk = ImageDisk::make(sfdiskImage(dir, "e2e-pc", kImageBytes,
                                         "label: dos\nstart=2048, size=4096, type=c\nstart=8192, size=4096, type=c\n",
                                         &raw));
    else
      disk = ImageDisk::make(partedImage(dir, "e2e-apm", kImageBytes,
                                         {"mklabel", "mac", "mkpart", "one", "hfs+", "1MiB", "9MiB", "mkpart", "two",
                                          "hfs+", "10MiB", "14MiB"},
                                         &raw));
    FrozenPartitionMapRef onDisk = ops->partitionMapForDevice(disk);
    ASSERT_TRUE(onDisk);
    std::shared_ptr<PartitionObj> shrunk = onDisk->partitionAt(c.shrinkAt), grown = onDisk->partitionAt(c.growAt);
    ASSERT_TRUE(shrunk && grown);
    // Kept because a grow has to preserve only the blocks the partition held before; the added
    // ones have no known contents.
    const uint64_t grownSize = grown->size();
    // Patterns in both partitions; what must survive is hashed.
    testsupport::fillPattern(raw, uint64_t(c.shrinkAt) * 512, shrunk->sizeInBytes(), seed++);
    testsupport::fillPattern(raw, uint64_t(c.growAt) * 512, grown->sizeInBytes(), seed++);
    // The whole old partition was filled, but the hash covers its first shrinkTo blocks, since the
    // rest is given up.
    const std::string keptOfShrunk = testsupport::sha256OfRange(raw, uint64_t(c.shrinkAt) * 512, c.shrinkTo * 512);
    const std::string keptOfGrown = testsupport::sha256OfRange(raw, uint64_t(c.growAt) * 512, grownSize * 512);

    auto shrink = PartResizeOperation::resizeOperationForDevice(disk, *shrunk, c.shrinkTo);
    auto grow = PartResizeOperation::resizeOperationForDevice(disk, *grown, c.growTo);
    ASSERT_TRUE(ops->addOperation(shrink)) << errorText(controller->failureError());
    endOfAction();
    ASSERT_TRUE(ops->addOperation(grow)) << errorText(controller->failureError());
    endOfAction();
    // No support object resizes a volume here, so both operations count as destructive even though
    // the hashed blocks must come through unchanged.
    EXPECT_TRUE(shrink->isDestructive());
    EXPECT_TRUE(grow->isDestructive());
    FrozenPartitionMapRef previewed = ops->partitionMapForDevice(disk);
    ASSERT_TRUE(previewed);
    EXPECT_EQ(previewed->partitionAt(c.shrinkAt)->size(), c.shrinkTo);
    EXPECT_EQ(previewed->partitionAt(c.growAt)->size(), c.growTo);

    ASSERT_TRUE(commit()) << errorText(controller->failureError());
    EXPECT_TRUE(ops->operations().empty());

    // The tools see the new sizes.
    auto hasPartition = [](const std::vector<JudgedPartition> &layout, int64_t base, uint64_t size) {
      // Looks for the exact start and size anywhere in the list, so further entries reported by
      // parted do no harm. The sgdisk and sfdisk checks below compare the whole list instead.
      return std::find(layout.begin(), layout.end(), JudgedPartition{uint64_t(base), size}) != layout.end();
    };
    JudgeResult pa = testsupport::partedJudge(raw);
    EXPECT_TRUE(pa) << pa.why << "\n" << pa.output;
    EXPECT_TRUE(hasPartition(pa.layout, c.shrinkAt, c.shrinkTo)) << testsupport::layoutText(pa.layout);
    EXPECT_TRUE(hasPartition(pa.layout, c.growAt, c.growTo)) << testsupport::layoutText(pa.layout);
    if (c.scheme == Scheme::GPT) {
      JudgeResult sg = testsupport::sgdiskJudge(raw);
      EXPECT_TRUE(sg) << sg.why << "\n" << sg.output;
      EXPECT_EQ(sg.layout, (std::vector<JudgedPartition>{{uint64_t(c.shrinkAt), c.shrinkTo}, {uint64_t(c.growAt), c.growTo}}))
          << testsupport::layoutText(sg.layout);
      // Reads the size of partition 1, the shrunk one, from sgdisk's own text as well as from the
      // parsed layout.
      const std::string info = testsupport::run_tool_ok({"sgdisk", "-i", "1", raw});
      EXPECT_NE(info.find("Partition size: " + std::to_string(c.shrinkTo) + " sectors"), std::string::npos) << info;
    }
    if (c.scheme == Scheme::PC) {
      JudgeResult sf = testsupport::sfdiskJudge(raw);
      EXPECT_TRUE(sf) << sf.why << "\n" << sf.output;
      EXPECT_EQ(sf.layout, (std::vector<JudgedPartition>{{uint64_t(c.shrinkAt), c.shrinkTo}, {uint64_t(c.growAt), c.growTo}}))
          << testsupport::layoutText(sf.layout);
      // Looks for the grown size in sfdisk's JSON, so the check does not rest on the parsed layout
      // alone.
      const std::string json = testsupport::run_tool_ok({"sfdisk", "-J", raw});
      EXPECT_NE(json.find("\"size\": " + std::to_string(c.growTo)), std::string::npos) << json;
    }
    // A map-only resize moves nothing.
    EXPECT_EQ(testsupport::sha256OfRange(raw, uint64_t(c.shrinkAt) * 512, c.shrinkTo * 512), keptOfShrunk);
    EXPECT_EQ(testsupport::sha256OfRange(raw, uint64_t(c.growAt) * 512, grownSize * 512), keptOfGrown);
  }
}

// A grow into the next partition is made by moving that one out of the way
// when there is room on the disk; with none anywhere the move solver finds
// no arrangement, and the grow is refused with its error.
TEST_F(ResizeQueueTest, AGrowNoArrangementMakesRoomForIsRefusedWithTheSolversError) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("cmp");
  // The first partition ends where the second starts; the second fills the
  // rest of the disk.
  KXDiskRef disk = ImageDisk::make(sgdiskImage(
      dir, "nofree", kImageBytes, {"-n", "1:2048:+8M", "-t", "1:0700", "-n", "2:18432:0", "-t", "2:0700"}, &raw));
  // From 2048, 8 MiB are 16384 blocks, so this partition ends at 18431, directly before the second
  // one at 18432.
  std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048);
  ASSERT_TRUE(p);
  FrozenPartitionMapRef previewed = ops->partitionMapForDevice(disk);
  ASSERT_TRUE(previewed);
  const std::string before = raw + ".before";
  testsupport::run_tool_ok({"cp", "--sparse=always", raw, before});
  {
    LogCapture quiet; // the replay after the refusal names the grow it drops
    // Asks for 20480 blocks, 4096 more than the partition has, with no free block behind it or
    // elsewhere to take them from.
    EXPECT_FALSE(ops->addOperation(PartResizeOperation::resizeOperationForDevice(disk, *p, 20480)));
  }
  endOfAction();
  ASSERT_TRUE(controller->failureError());
  EXPECT_EQ(controller->failureError()->domain(), kPartMapControllerErrorDomain);
  EXPECT_EQ(controller->failureError()->code(), 4);
  EXPECT_TRUE(ops->operations().empty());
  // The refused add must not leave an undo step behind, since there is nothing to take back.
  EXPECT_FALSE(ops->undoManager()->canUndo());
  FrozenPartitionMapRef now = ops->partitionMapForDevice(disk);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->isEqual(*previewed));
  // Committing the empty queue succeeds, and cmp then shows that the image is still byte for byte
  // the copy made before the add.
  EXPECT_TRUE(commit());
  testsupport::run_tool_ok({"cmp", before, raw});
}

} // namespace
