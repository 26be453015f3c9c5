// The commit: the log of an empty and of a real queue, a queue of creates
// and destroys on three image disks at once judged by the tools, a disk
// changed behind the preview's back, abort requests, operations that fail
// with and without a reason, requirements that cannot be met, operations
// that throw, the progress messages, and the queue as other threads see it
// while a commit runs.  Every commit runs on a thread of its own while the
// test's thread runs the main run loop, as the main window does.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/maps/pc/PCPartition.h"
#include "shared/model/DiskRegion.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartDestroyOperation.h"
#include "tests/shared/controllers/claim_test_support.h"
#include "tests/shared/operations/operation_test_support.h"
#include "tests/support/judges.h"

using namespace controllertest;
using namespace optest;
using testsupport::JudgedPartition;
using testsupport::JudgeResult;

namespace {

// The tests give positions and lengths in 512-byte blocks, so a 32 MiB image has 32 * 1024 * 1024
// / 512 = 65536 of them. The highest range used, 49152 with 4096 blocks, ends at 53248 and leaves
// room for the backup GPT at the end of the disk.
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kImageBytes = 32 * kMiB;

// Compared in full with the description of the commit's error, so a change to the wording of the
// message must be made here too.
const char *const kDiskChangedText =
    "The disk has changed since reading it to such an extent that Tamsel would be unable to commit all your queued "
    "operations. Please check to see what you now have queued and then you can try again.";

// The main window's side: pending changes, progress and the operations'
// delegate, each call noted with the operation's command.
class RecordingWindow : public KXOperationControllerPendingOperationsDidChange,
                        public KXOperationControllerProgress,
                        public PartOperationDelegate {
public:
  // Not noted, so calls() holds nothing but the "will" and "complete" entries and can be compared
  // as a whole list.
  void pendingOperationsDidChange() override {}
  void willCommitOperation(const PartOperationRef &operation) override { note("will " + operation->command()); }
  void operationComplete(const PartOperationRef &operation) override { note("complete " + operation->command()); }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    calls_.clear();
  }

private:
  void note(const std::string &call) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back(call);
  }
  // The commit's worker thread may add calls while the test's thread reads them. It is mutable so
  // that the const calls() can lock it.
  mutable std::mutex m_;
  std::vector<std::string> calls_;
};

// The partitions the tools list of a map, by position: every partition but
// free space and the PC map's boot records (the Apple map's own entry
// included, which parted lists).
std::vector<JudgedPartition> listed(const PartitionMap &map, bool mapEntry) {
  std::vector<JudgedPartition> v;
  for (const auto &zone : map.orderedZones()) {
    auto p = std::dynamic_pointer_cast<PartitionObj>(zone);
    // A zone that is not a partition fails the cast and gives null, so this test must come before
    // any use of p.
    if (!p || p->isFree() || p->isTemporary())
      continue;
    auto pc = std::dynamic_pointer_cast<PCPartitionObj>(p);
    if (pc && pc->isBootRecord())
      continue;
    if (p->type() == "Apple_partition_map" && !mapEntry)
      continue;
    // Both numbers are in blocks, the unit the judges report. An 8 MiB partition at 1 MiB becomes
    // {2048, 16384}.
    v.push_back({uint64_t(p->base()), p->size()});
  }
  return v;
}

// A partition of the user's, not free space or one of the map's own.
bool holdsData(const PartitionObj &p) {
  // The pointer form of the cast gives null for a partition of another map kind, which then passes
  // the boot record test. Unlike listed(), this leaves out the Apple map's own entry in every
  // case, so the tests never fill it with a pattern.
  auto pc = dynamic_cast<const PCPartitionObj *>(&p);
  return !p.isFree() && !p.isTemporary() && !(pc && pc->isBootRecord()) && p.type() != "Apple_partition_map";
}

// For failure messages. The optional may be empty, as it is after a commit that returned false for
// no recorded error, so that case has a text of its own.
std::string errorText(const std::optional<Error> &e) {
  return e ? e->domain() + " " + std::to_string(e->code()) + ": " + e->localizedDescription() : "(none)";
}

// Offsets of each needle in turn, each found after the one before;
// npos from the first one missing on.
bool inOrder(const std::string &text, const std::vector<std::string> &needles, std::string *missing) {
  // The result is true when all needles occur in the given order. *missing is written only on
  // failure, with the first needle not found.
  size_t at = 0;
  for (const std::string &needle : needles) {
    size_t found = text.find(needle, at);
    if (found == std::string::npos) {
      *missing = needle;
      return false;
    }
    // The search goes on behind the match, so a needle given twice needs two separate occurrences.
    // The log test relies on this, since each command is expected once in the listing and once
    // more when it runs.
    at = found + needle.size();
  }
  return true;
}

// The zero time limit lets the main loop handle what is already due without waiting for more. The
// tests call it after queuing, to close one user action before the next step.
void endOfAction() { RunLoop::main().runMode(kRunLoopDefaultMode, 0); }

class CommitTest : public ControllerTest {
protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // The controller may ask for the visible disks from the commit's worker, so the list is read
    // under the mutex and returned as a copy.
    controller->setVisibleDisksSource([this] {
      std::lock_guard<std::mutex> lock(presentMutex);
      return present;
    });
    // The callback is dropped and a dummy token returned, so no disk peek reaches the controller
    // during these tests.
    controller->setDiskPeekRegistrar([](PMCDiskPeekCallback) { return std::make_shared<int>(0); });
    ops = KXOperationController::create(controller);
    ops->setDelegate(&window);
  }
  // The order matters: work still due on the main loop runs while ops exists, then the delegate
  // pointer to window is cleared, and ops is let go before the base class tears down the
  // controller it was created with.
  void TearDown() override {
    endOfAction();
    ops->setDelegate(nullptr);
    ops.reset();
    controller->releaseClaimedDisks();
    ControllerTest::TearDown();
  }

  // The queue committed on a worker while the main loop runs.
  bool commit() { return optest::commitOnWorker(*ops); }

  // Leaves the image's path in raw, replacing that of an earlier image, so a test with several
  // images must copy raw after each call. The partitions take blocks 2048 to 18431 and 20480 to
  // 28671; everything from 28672 up to the backup GPT is free.
  KXDiskRef gptImage(const std::string &name) {
    return ImageDisk::make(sgdiskImage(dir, name, kImageBytes,
                                       {"-n", "1:2048:+8M", "-t", "1:0700", "-n", "2:20480:+4M", "-t", "2:8300"}, &raw));
  }
  // A scripted whole disk over an sgdisk image, with a slice per partition.
  std::shared_ptr<ScriptedDisk> slicedImage(const std::string &name) {
    // The same layout as gptImage, but built from scripted disks whose claims can be made to fail
    // and whose requests are noted in log.
    sgdiskImage(dir, name, kImageBytes, {"-n", "1:2048:+8M", "-n", "2:20480:+4M"}, &raw);
    auto whole = ScriptedDisk::make(raw, log);
    whole->size = kImageBytes;
    std::vector<KXDiskRef> disks{whole};
    uint32_t number = 1;
    // These bases must match the start sectors passed to sgdisk above. They are blocks, while the
    // slice's base is in bytes: 2048 * 512 = 1048576.
    for (int64_t base : {2048, 20480}) {
      auto slice = ScriptedDisk::make(raw + std::to_string(number), log);
      slice->base = base * 512;
      slice->number = number;
      // sgdisk chose the GUID when it made the image, so it is read back from there to make the
      // slice agree with the map's entry.
      slice->uuid = KXUUID::uuidFromString(sgdiskUniqueGUID(raw, number));
      number++;
      whole->adopt(slice);
      disks.push_back(slice);
    }
    // Disks are added and never removed, so a test that calls this several times keeps its earlier
    // disks visible as well.
    std::lock_guard<std::mutex> lock(presentMutex);
    present.insert(present.end(), disks.begin(), disks.end());
    return whole;
  }
  // Looks in the controller's map, not in the preview that ops builds from the queue. Null when
  // there is no map.
  std::shared_ptr<PartitionObj> partitionAt(const KXDiskRef &disk, int64_t base) {
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
    std::shared_ptr<PartitionObj> p = map ? map->partitionAt(base) : nullptr;
    // The partition found must also start at the block asked for. A block in the middle of one,
    // such as 4096 in the partition at 2048, gives null.
    return p && p->base() == base ? p : nullptr;
  }
  std::vector<std::string> queuedCommands() {
    std::vector<std::string> v;
    for (const auto &op : ops->operations())
      v.push_back(op->command());
    return v;
  }
  // A copy of the image, for cmp after the commit.
  std::string snapshot() {
    // Taken again for the same image, it overwrites the earlier copy, so take it after the last
    // change the test itself makes.
    std::string copy = raw + ".before";
    testsupport::run_tool_ok({"cp", "--sparse=always", raw, copy});
    return copy;
  }
  // An operation that changes nothing and writes no map; `onCommit` runs
  // when it is committed (false fails it).
  std::shared_ptr<TestOperation> quiet(const KXDiskRef &disk, const std::string &label,
                                       std::function<bool(KXOperationContext &)> onCommit = nullptr) {
    auto op = TestOperation::make(disk, -1, [onCommit](PartitionMap &, KXOperationContext &context) {
      // The change function runs for the preview as well as for the commit. Outside a commit it
      // returns true at once, so an operation made to fail can still be queued and previewed.
      return !context.shouldCommit() || !onCommit || onCommit(context);
    });
    op->writesMap = false;
    op->label = label;
    return op;
  }

  std::shared_ptr<KXOperationController> ops;
  RecordingWindow window;
  std::string raw;
  std::shared_ptr<RequestLog> log = std::make_shared<RequestLog>();
  std::mutex presentMutex;
  std::vector<KXDiskRef> present;
};

// ---------------------------------------------------------------- the log

TEST_F(CommitTest, AnEmptyQueueCommitsAndSaysSo) {
  // The log is read from stderr here, and the capture must end before the expectations so that
  // their own messages are not swallowed.
  testing::internal::CaptureStderr();
  const bool committed = commit();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(committed) << errorText(controller->failureError());
  std::string missing;
  EXPECT_TRUE(inOrder(err, {"== COMMITTING 0 OPERATIONS ==\n", "----\n", "Finished committing operations\n"}, &missing))
      << missing << " in\n" << err;
  EXPECT_FALSE(ops->committing());
  EXPECT_FALSE(controller->failureError());
}

// ---------------------------------------------------------------- end to end

enum class Scheme { GPT, PC, APM };

TEST_F(CommitTest, CreatesAndDestroysOnThreeDisksAtOnce) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("parted");
  // What is expected of one disk, gathered before the commit and checked after it. destroyAt must
  // be the base of a partition on the image, and createAt must have 8192 free blocks behind it.
  struct Disk {
    Scheme scheme;
    KXDiskRef disk;
    std::string raw;
    int64_t destroyAt;
    int64_t createAt;
    std::string type;
    // parted lists the Apple map's own entry and the preview can be had either way, so both forms
    // are kept.
    std::vector<JudgedPartition> preview, previewWithEntry;
    std::map<int64_t, std::string> hashes; // untouched partitions by base
  };
  std::vector<Disk> disks;
  {
    // The members of a braced list are initialised from left to right, so raw already holds this
    // image's path when it is copied into the next member. The same order is needed for the two
    // disks below.
    Disk gpt{Scheme::GPT, gptImage("gpt"), raw, 2048, 32768, "MS_Data_Partition", {}, {}, {}};
    disks.push_back(gpt);
    Disk pc{Scheme::PC,
            ImageDisk::make(sfdiskImage(dir, "pc", kImageBytes,
                                        "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=4096, type=7\n",
                                        &raw)),
            raw, 2048, 20480, "Windows_FAT_32", {}, {}, {}};
    disks.push_back(pc);
    Disk apm{Scheme::APM,
             ImageDisk::make(partedImage(dir, "apm", kImageBytes,
                                         {"mklabel", "mac", "mkpart", "one", "hfs+", "1MiB", "9MiB", "mkpart", "two",
                                          "hfs+", "10MiB", "14MiB"},
                                         &raw)),
             raw, 2048, 32768, "Apple_HFS", {}, {}, {}};
    disks.push_back(apm);
  }

  // Every partition holds a pattern of its own; the queue holds a create
  // and a destroy on each disk.
  uint32_t seed = 7;
  // The seed goes up with every partition on every disk, so data that was moved or swapped would
  // give another hash.
  for (Disk &d : disks) {
    // Read before anything is queued. The loops below therefore see the partitions as they are on
    // the disk, without the new one.
    FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(d.disk);
    ASSERT_TRUE(onDisk);
    for (const auto &p : onDisk->partitions())
      if (holdsData(*p))
        testsupport::fillPattern(d.raw, uint64_t(p->base()) * 512, p->sizeInBytes(), seed++);
    ASSERT_TRUE(ops->addOperation(
        PartCreateOperation::createOperationForDevice(d.disk, "new", d.type, d.createAt, 8192, -1)))
        << errorText(controller->failureError());
    endOfAction();
    std::shared_ptr<PartitionObj> victim = partitionAt(d.disk, d.destroyAt);
    ASSERT_TRUE(victim);
    ASSERT_TRUE(ops->addOperation(PartDestroyOperation::destroyOperationForDevice(d.disk, victim->partitionID())))
        << errorText(controller->failureError());
    endOfAction();
    // The partition to be destroyed is left out, as its contents need not survive. The hashes are
    // taken after the patterns are written and before the commit.
    for (const auto &p : onDisk->partitions())
      if (holdsData(*p) && p->base() != d.destroyAt)
        d.hashes[p->base()] = testsupport::sha256OfRange(d.raw, uint64_t(p->base()) * 512, p->sizeInBytes());
  }
  // Both operations of each disk are queued by now, so this is the final layout. The tools are
  // later compared with this preview, which tests that the commit writes what was shown.
  for (Disk &d : disks) {
    FrozenPartitionMapRef previewed = ops->partitionMapForDevice(d.disk);
    ASSERT_TRUE(previewed);
    d.preview = listed(*previewed, false);
    d.previewWithEntry = listed(*previewed, true);
    EXPECT_TRUE(std::any_of(d.preview.begin(), d.preview.end(),
                            [&](const JudgedPartition &p) { return p.start == uint64_t(d.createAt); }));
  }
  // The commands are copied now because a successful commit empties the queue. Three disks with a
  // create and a destroy each make 6.
  const std::vector<std::string> commands = queuedCommands();
  ASSERT_EQ(commands.size(), 6u);
  ASSERT_TRUE(ops->undoManager()->canUndo());

  testing::internal::CaptureStderr();
  const bool committed = commit();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(committed) << errorText(controller->failureError()) << "\n" << err;

  // The log: the count, the maps as read afresh, the queue, then each
  // operation's command as it runs.
  std::vector<std::string> expected{"== COMMITTING 6 OPERATIONS ==\n", "-- "};
  for (size_t i = 0; i < commands.size(); i++)
    expected.push_back(std::to_string(i) + ": " + commands[i] + "\n");
  expected.push_back("----\n");
  for (const std::string &command : commands)
    expected.push_back(command + "\n");
  expected.push_back("Finished committing operations\n");
  std::string missing;
  EXPECT_TRUE(inOrder(err, expected, &missing)) << missing << " in\n" << err;

  for (Disk &d : disks) {
    SCOPED_TRACE(d.raw);
    // Compared with the list that includes the map entry. On the GPT and PC disks that entry does
    // not occur, so both lists are the same there.
    JudgeResult pa = testsupport::partedJudge(d.raw);
    EXPECT_TRUE(pa) << pa.why << "\n" << pa.output;
    EXPECT_EQ(pa.layout, d.previewWithEntry) << testsupport::layoutText(pa.layout);
    if (d.scheme == Scheme::GPT) {
      JudgeResult sg = testsupport::sgdiskJudge(d.raw);
      EXPECT_TRUE(sg) << sg.why << "\n" << sg.output;
      EXPECT_EQ(sg.layout, d.preview) << testsupport::layoutText(sg.layout);
    }
    if (d.scheme == Scheme::PC) {
      JudgeResult sf = testsupport::sfdiskJudge(d.raw);
      EXPECT_TRUE(sf) << sf.why << "\n" << sf.output;
      EXPECT_EQ(sf.layout, d.preview) << testsupport::layoutText(sf.layout);
    }
    for (const auto &[base, hash] : d.hashes) {
      auto p = std::find_if(d.preview.begin(), d.preview.end(),
                            [&](const JudgedPartition &j) { return j.start == uint64_t(base); });
      // Must stop the test here, as the next line reads through p.
      ASSERT_NE(p, d.preview.end()) << base;
      // The length comes from the preview, while the stored hash used the length on the old map.
      // Equal hashes show that neither the data nor the extent changed.
      EXPECT_EQ(testsupport::sha256OfRange(d.raw, uint64_t(base) * 512, p->size * 512), hash) << base;
    }
  }

  // Nothing is held afterwards; the next reader reads the disks again.
  EXPECT_TRUE(ops->operations().empty());
  EXPECT_TRUE(controller->cachedDevices().empty());
  for (Disk &d : disks)
    EXPECT_FALSE(ops->cachedPartitionMapForDevice(d.disk));
  EXPECT_FALSE(ops->undoManager()->canUndo());
  // Taken before the map is asked for, so a higher count afterwards proves that the map came from
  // the disk and not from a cache.
  const uint32_t reads = controller->readCounter();
  FrozenPartitionMapRef reread = ops->partitionMapForDevice(disks[0].disk);
  ASSERT_TRUE(reread);
  EXPECT_GT(controller->readCounter(), reads);
  // The queue is empty now, so the map shows the disk alone, and it must equal the earlier preview
  // with its create and destroy applied.
  EXPECT_EQ(listed(*reread, false), disks[0].preview);
}

// ---------------------------------------------------------------- before the first write

TEST_F(CommitTest, ADiskChangedSinceThePreviewStopsTheCommitBeforeAnyWrite) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("cmp");
  KXDiskRef disk = gptImage("changed");
  ASSERT_TRUE(ops->addOperation(PartCreateOperation::createOperationForDevice(disk, "new", "MS_Data_Partition", 32768,
                                                                              8192, -1)));
  endOfAction();
  // Makes sure a preview was built from the old state before the image is changed.
  ASSERT_TRUE(ops->partitionMapForDevice(disk));
  // Another program takes the space the create wants.
  testsupport::run_tool_ok({"sgdisk", "-n", "3:32768:+4M", raw});
  const std::string before = snapshot();

  EXPECT_FALSE(commit());
  ASSERT_TRUE(controller->failureError());
  EXPECT_EQ(controller->failureError()->domain(), kPartMapControllerErrorDomain);
  EXPECT_EQ(controller->failureError()->code(), 3);
  EXPECT_EQ(controller->failureError()->localizedDescription(), kDiskChangedText);
  // The queue is dropped here, unlike after a claim that fails, where the operation stays queued.
  EXPECT_TRUE(ops->operations().empty());
  testsupport::run_tool_ok({"cmp", before, raw});
}

TEST_F(CommitTest, ARequirementThatCannotBeMetStopsTheCommitBeforeAnyWrite) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("cmp");
  std::shared_ptr<ScriptedDisk> disk = slicedImage("claimfails");
  ASSERT_TRUE(ops->addOperation(PartCreateOperation::createOperationForDevice(disk, "new", "MS_Data_Partition", 32768,
                                                                              8192, -1)));
  endOfAction();
  const std::string before = snapshot();
  // The claim is answered with exclusive access held elsewhere. This is set only once the
  // operation is queued, so that it is the commit that meets it.
  disk->claimScript = {{kDAReturnExclusiveAccess, std::nullopt}};

  LogCapture capture;
  EXPECT_FALSE(commit());
  const std::optional<Error> error = controller->failureError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), KXOperationContextErrorDomain);
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(), KXOperationContext::diskWriteAccessError(*disk).localizedDescription());
  // The refusal comes before even the first line of the commit's log, and the operation stays
  // queued for another try.
  EXPECT_FALSE(capture.contains("== COMMITTING"));
  EXPECT_EQ(queuedCommands().size(), 1u);
  testsupport::run_tool_ok({"cmp", before, raw});
}

// ---------------------------------------------------------------- during the run

TEST_F(CommitTest, AnAbortStopsAfterTheRunningOperation) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptImage("abort");
  // The function is stored in an operation that the controller holds in its queue. A shared
  // pointer in it would make the two keep each other alive, so a plain one is used.
  KXOperationController *controllerOfOps = ops.get();
  auto first = quiet(disk, "first");
  auto second = quiet(disk, "second", [controllerOfOps](KXOperationContext &) {
    controllerOfOps->abortAfterCurrentOperation();
    return true;
  });
  auto third = quiet(disk, "third");
  for (auto &op : {first, second, third})
    ASSERT_TRUE(ops->addOperation(op));
  endOfAction();

  LogCapture capture;
  // An abort is not a failure: the commit returns true, and the operation that asked for it still
  // completes and leaves the queue.
  EXPECT_TRUE(commit()) << errorText(controller->failureError());
  EXPECT_EQ(first->commits, 1);
  EXPECT_EQ(second->commits, 1);
  EXPECT_EQ(third->commits, 0);
  EXPECT_EQ(queuedCommands(), std::vector<std::string>{"third"});
  // The request is used up by the commit it stopped. If it stayed set, the commits after it would
  // stop too.
  EXPECT_FALSE(ops->abortRequested());
  EXPECT_TRUE(capture.contains("Finished committing operations"));

  // Requested while no commit runs: the next commit stops before its first
  // operation, and the one after runs it.
  ops->abortAfterCurrentOperation();
  EXPECT_TRUE(commit());
  EXPECT_EQ(third->commits, 0);
  EXPECT_EQ(queuedCommands(), std::vector<std::string>{"third"});
  EXPECT_FALSE(ops->abortRequested());
  EXPECT_TRUE(commit());
  EXPECT_EQ(third->commits, 1);
  EXPECT_TRUE(ops->operations().empty());
}

TEST_F(CommitTest, AnOperationThatFailsWithoutAReasonStopsTheRunWithCodeTwo) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptImage("fails");
  // The two creates take 32768 to 40959 and 49152 to 53247, so neither depends on the other, and
  // the judge can tell which of them was written.
  auto before = PartCreateOperation::createOperationForDevice(disk, "before", "MS_Data_Partition", 32768, 8192, -1);
  auto failing = quiet(disk, "failing", [](KXOperationContext &) { return false; });
  auto after = PartCreateOperation::createOperationForDevice(disk, "after", "MS_Data_Partition", 49152, 4096, -1);
  // The element type is spelled out because the operations have different classes and a braced
  // list needs one common type.
  for (PartOperationRef op : {PartOperationRef(before), PartOperationRef(failing), PartOperationRef(after)})
    ASSERT_TRUE(ops->addOperation(op));
  endOfAction();
  const std::vector<std::string> commands = queuedCommands();
  ASSERT_EQ(commands, (std::vector<std::string>{before->command(), "failing", after->command()}));

  LogCapture capture;
  EXPECT_FALSE(commit());
  const std::optional<Error> error = controller->failureError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kPartMapControllerErrorDomain);
  EXPECT_EQ(error->code(), 2);
  EXPECT_EQ(error->localizedDescription(), "The Test operation failed.");
  EXPECT_TRUE(capture.contains("failed with unspecified error!"));
  // The finished create has left the queue. The failing operation stays at its head, with those
  // behind it in their order.
  EXPECT_EQ(queuedCommands(), (std::vector<std::string>{"failing", after->command()}));

  // The first create is on the disk, the last is not.
  JudgeResult sg = testsupport::sgdiskJudge(raw);
  EXPECT_TRUE(sg) << sg.why << "\n" << sg.output;
  // The sizes are in blocks: 8 MiB is 16384 and 4 MiB is 8192. An entry at 49152 would mean that
  // the run went on after the failure.
  EXPECT_EQ(sg.layout, (std::vector<JudgedPartition>{{2048, 16384}, {20480, 8192}, {32768, 8192}}))
      << testsupport::layoutText(sg.layout);
}

TEST_F(CommitTest, AnOperationThatThrowsEndsTheCommitWithEverythingReleased) {
  REQUIRE_TOOL("sgdisk");
  enum class Kind { Model, Assertion, Other };
  struct Case {
    const char *what;
    Kind kind;
    // Whether the operation records a reason before it throws. A recorded reason is reported as it
    // is; without one the general text with code 2 is used.
    bool ownReason;
  } cases[] = {
      {"map model exception", Kind::Model, false},
      {"failed assertion", Kind::Assertion, false},
      {"other exception, reason recorded first", Kind::Other, true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<ScriptedDisk> disk = slicedImage("throws" + std::to_string(n++));
    std::shared_ptr<DiskCache> held;
    std::shared_ptr<TestOperation> op;
    // op is declared before this and captured by reference, because the function calls
    // setFailureReason on the very operation it belongs to. It runs only while op is in scope.
    op = TestOperation::make(disk, -1, [&](PartitionMap &, KXOperationContext &context) {
      if (!context.shouldCommit())
        return true;
      const KXDiskCacheOptions readOnly{0};
      // The test keeps its own reference to the cache. When it is found closed later, the commit
      // must have closed it, since dropping the last reference cannot have done so.
      held = context.cacheForDisk(disk, &readOnly);
      if (c.ownReason)
        op->setFailureReason(std::string("own reason"));
      // Each case leaves by an exception, so none falls into the next and the return below is not
      // reached during a commit.
      switch (c.kind) {
      case Kind::Model:
        throw TMException("TMRegionException", "regions overlap");
      case Kind::Assertion:
        assertion_failed("a broken invariant");
      case Kind::Other:
        throw std::runtime_error("something else");
      }
      return true;
    });
    ASSERT_TRUE(ops->addOperation(op));
    endOfAction();
    // Drops the requests made while queuing, so the counts of 1 below speak of the commit alone.
    log->clear();

    LogCapture capture;
    EXPECT_FALSE(commit());
    const std::optional<Error> error = controller->failureError();
    ASSERT_TRUE(error);
    if (c.ownReason) {
      EXPECT_EQ(error->localizedDescription(), "own reason");
    } else {
      EXPECT_EQ(error->domain(), kPartMapControllerErrorDomain);
      EXPECT_EQ(error->code(), 2);
      EXPECT_EQ(error->localizedDescription(), "The Test operation failed.");
    }
    EXPECT_TRUE(capture.contains("while committing " + op->command())) << c.what;
    // The claim made for the map write is given back and the disk mounted
    // again; every cache is closed and no map is kept.
    const std::vector<std::string> requests = log->requests();
    EXPECT_EQ(log->count("claim " + raw), 1);
    EXPECT_EQ(log->count("unclaim " + raw), 1);
    EXPECT_EQ(log->count("mount " + raw), 1);
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->isOpen());
    EXPECT_TRUE(controller->registeredCaches().empty());
    EXPECT_TRUE(controller->cachedDevices().empty());
    EXPECT_FALSE(ops->committing());
    // The operation stays queued, and the owner lock is free.
    EXPECT_EQ(queuedCommands(), std::vector<std::string>{op->command()});
    // Tried from a further thread, since a lock may let its own holder in again. The time limit
    // makes a lock that was never given back show up as a failed expectation.
    auto locker = std::async(std::launch::async, [&] {
      ops->lock();
      ops->unlock();
    });
    EXPECT_EQ(locker.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // All cases share one controller, so the operation left over must go before the next case
    // compares the queue.
    ops->cancelAllOperations();
    endOfAction();
  }
}

TEST_F(CommitTest, ProgressReachesTheWindowAndTheDelegateOnlyWhileAVisibleOperationRuns) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptImage("progress");
  std::vector<std::pair<std::string, PartOperationDelegate *>> seen;
  std::vector<std::shared_ptr<TestOperation>> queue;
  for (const char *label : {"shown", "hidden", "last"}) {
    auto op = quiet(disk, label);
    // A plain pointer, because the function is stored in the operation itself and a shared one
    // would keep it alive for good.
    TestOperation *self = op.get();
    op->change = [&seen, self](PartitionMap &, KXOperationContext &context) {
      if (context.shouldCommit())
        seen.emplace_back(self->command(), self->delegate());
      return true;
    };
    op->visible = std::string(label) != "hidden";
    ASSERT_TRUE(ops->addOperation(op));
    queue.push_back(op);
  }
  endOfAction();

  EXPECT_TRUE(commit());
  // The hidden operation is not announced, but its completion is still reported, so it has one
  // entry where the others have two.
  EXPECT_EQ(window.calls(), (std::vector<std::string>{"will shown", "complete shown", "complete hidden", "will last",
                                                      "complete last"}));
  PartOperationDelegate *const mine = &window;
  // The delegate as seen from inside each running operation. It is set for the visible ones, null
  // for the hidden one between them, and null again for all once the commit is over.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, PartOperationDelegate *>>{
                      {"shown", mine}, {"hidden", nullptr}, {"last", mine}}));
  for (const auto &op : queue)
    EXPECT_EQ(op->delegate(), nullptr);
}

TEST_F(CommitTest, WhileACommitRunsReadersSeeNoQueueAndAddsWaitForItsEnd) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptImage("running");
  // Holds the operation in the middle of its commit until the test has looked at the queue from
  // its own thread.
  Gate gate;
  std::atomic<bool> reached{false};
  ASSERT_TRUE(ops->addOperation(quiet(disk, "held", [&](KXOperationContext &) {
    reached = true;
    gate.pass();
    return true;
  })));
  endOfAction();

  std::atomic<bool> done{false};
  bool result = false;
  // The thread is started by hand because the test has to act while the commit is still running.
  // result is a plain bool and is read only after the join.
  std::thread worker([&] {
    result = ops->commitAllOperations();
    done = true;
    // done is set before the wake-up, so the main loop finds the condition true when it checks
    // again.
    RunLoop::main().wakeUp();
  });
  ASSERT_TRUE(runMainLoopUntil([&] { return reached.load(); }));
  EXPECT_TRUE(ops->committing());
  EXPECT_TRUE(ops->operations().empty());
  EXPECT_EQ(ops->numVisibleOperations(), 0u);

  // An add from this thread waits for the commit: its replay never sees
  // one running.
  std::vector<bool> replayedWhileCommitting;
  auto added = quiet(disk, "added");
  KXOperationController *controllerOfOps = ops.get();
  added->change = [&](PartitionMap &, KXOperationContext &) {
    replayedWhileCommitting.push_back(controllerOfOps->committing());
    return true;
  };
  // addOperation blocks this thread until the commit ends, and the commit waits at the gate, so
  // the gate has to be opened from another thread.
  std::thread opener([&] { gate.open(); });
  EXPECT_TRUE(ops->addOperation(added));
  opener.join();
  ASSERT_TRUE(runMainLoopUntil([&] { return done.load(); }));
  worker.join();
  endOfAction();
  EXPECT_TRUE(result);
  // Without a replay the count below would be 0 for the wrong reason, so at least one must have
  // been recorded.
  EXPECT_FALSE(replayedWhileCommitting.empty());
  EXPECT_EQ(std::count(replayedWhileCommitting.begin(), replayedWhileCommitting.end(), true), 0);
  // The held operation was committed and is gone. The one added meanwhile was not taken into that
  // run and waits for the next.
  EXPECT_EQ(queuedCommands(), std::vector<std::string>{"added"});
}

} // namespace
