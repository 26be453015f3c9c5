// The set-property operation: changes committed to images made by sfdisk and
// sgdisk and judged by the tools, changes that leave the entry as it was
// (hidden, announced only as complete, nothing written), the map's refusal
// with its error, the GUID map's tie-downs from a real map, and the texts,
// names, ordering and copies.
#include <gtest/gtest.h>

#include <sstream>

#include "shared/maps/gpt/GPTPartitionObj.h"
#include "shared/maps/pc/PCPartition.h"
#include "shared/operations/PartSetPropertyOperation.h"
#include "tests/shared/operations/edit_operations_support.h"
#include "tests/support/judges.h"

using namespace controllertest;
using namespace edittest;
using namespace optest;
using testsupport::JudgeResult;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kImageBytes = 32 * kMiB;

// The property of `key` as the partition lists it.
TMPropertyRef listedProperty(const PartitionObj &p, const std::string &key) {
  // The list is held in a local variable so that it stays alive while find() goes through it by
  // raw pointer.
  auto list = p.properties();
  return TMProperty::find(list.get(), key);
}

// A disk operation of a chosen kind, for the ordering rows.
class KindOperation : public PartDiskOperation {
public:
  // Like its namesake in the resize tests this class sits in an unnamed namespace, so the two can
  // be linked into one program without clashing.
  static std::shared_ptr<KindOperation> make(const KXDiskRef &device, int64_t id, PartOperationKind kind) {
    auto op = std::shared_ptr<KindOperation>(new KindOperation(device, id));
    op->kind = kind;
    return op;
  }
  PartOperationRef clone() const override { return std::shared_ptr<KindOperation>(new KindOperation(*this)); }
  // Says yes for the chosen kind on top of what the base class recognises; the ordering rows
  // depend on it to pass for a group move or a destroy.
  bool isKindOf(PartOperationKind k) const override { return k == kind || PartDiskOperation::isKindOf(k); }
  std::string descriptiveName() const override { return "Kind"; }
  std::string command() const override { return "kind"; }
  // Needs the map before to be set, and hands back an unchanged copy of it.
  PartitionMapRef applyWithContext(KXOperationContext &) override { return partitionMapBefore()->copy(); }
  PartOperationKind kind = PartOperationKind::Disk;

private:
  KindOperation(const KXDiskRef &device, int64_t id) : PartDiskOperation(device, id) {}
  KindOperation(const KindOperation &) = default;
};

class SetPropertyTest : public EditTest {
protected:
  // Two partitions of 8192 blocks, 2048 to 10239 and 12288 to 20479, neither marked bootable. raw
  // holds the path of the image made last.
  KXDiskRef pcDisk(const std::string &name) {
    return ImageDisk::make(sfdiskImage(dir, name, kImageBytes,
                                       "label: dos\nstart=2048, size=8192, type=83\nstart=12288, size=8192, type=7\n",
                                       &raw));
  }
  // The same bases and sizes as on the PC image, as 4 MiB are 8192 blocks, so a test can use one
  // set of bases for both schemes.
  KXDiskRef gptDisk(const std::string &name) {
    return ImageDisk::make(sgdiskImage(dir, name, kImageBytes,
                                       {"-n", "1:2048:+4M", "-t", "1:0700", "-n", "2:12288:+4M", "-t", "2:8300"}, &raw));
  }
  std::string raw;
};

// ---------------------------------------------------------------- committed changes

TEST_F(SetPropertyTest, ChangesCommittedToImagesAreWhatTheToolsShow) {
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("fdisk");
  // The PC row changes the second partition and the GUID row the first; the other one is there to
  // show that it keeps its contents and, on the PC image, its flag.
  struct Case {
    const char *what;
    bool gpt;
    const char *key;
    int64_t changed, untouched; // bases
  } cases[] = {
      {"PC active flag", false, kPCPmapPropActive, 12288, 2048},
      {"GUID visible in Windows", true, kGPTPropVisibleInWindows, 2048, 12288},
  };
  // A row uses two seeds and then moves on by two, so the four fills have different patterns.
  uint32_t seed = 7;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The recorder gathers calls across rows, so it is emptied before the exact list is compared.
    recorder.clear();
    KXDiskRef disk = c.gpt ? gptDisk("commit-gpt") : pcDisk("commit-pc");
    std::shared_ptr<PartitionObj> p = partitionAt(disk, c.changed), other = partitionAt(disk, c.untouched);
    ASSERT_TRUE(p && other);
    TMPropertyRef property = listedProperty(*p, c.key);
    ASSERT_TRUE(property) << c.key;
    // The flag has to start out false, or setting it to true would change nothing and the row
    // would prove nothing.
    EXPECT_FALSE(property->value().boolValue());
    testsupport::fillPattern(raw, uint64_t(other->base()) * 512, other->sizeInBytes(), seed);
    testsupport::fillPattern(raw, uint64_t(p->base()) * 512, p->sizeInBytes(), seed + 1);
    const std::string hashOther = testsupport::sha256OfRange(raw, uint64_t(other->base()) * 512, other->sizeInBytes());
    const std::string hashChanged = testsupport::sha256OfRange(raw, uint64_t(p->base()) * 512, p->sizeInBytes());

    auto op = PartSetPropertyOperation::setPropertyOperationForDevice(disk, p->partitionID(), property, true);
    ASSERT_TRUE(ops->addOperation(op)) << failure();
    endOfAction();
    EXPECT_TRUE(op->shouldBeVisible());
    // A value that differs from the entry's makes the operation visible and asks for the map to be
    // written; the test after this one covers the equal value.
    EXPECT_TRUE(op->needsToWritePartitionMap());
    EXPECT_EQ(ops->numVisibleOperations(), 1u);
    FrozenPartitionMapRef previewed = ops->partitionMapForDevice(disk);
    ASSERT_TRUE(previewed);
    EXPECT_TRUE(listedProperty(*previewed->partitionAt(c.changed), c.key)->value().boolValue());

    ASSERT_TRUE(commit()) << failure();
    EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"will PartSetPropertyOperation", "done PartSetPropertyOperation"}));
    if (c.gpt) {
      JudgeResult sg = testsupport::sgdiskJudge(raw);
      EXPECT_TRUE(sg) << sg.why << "\n" << sg.output;
      // The hybrid MBR lists the partition beside the protective entry.
      const std::string fdisk = testsupport::run_tool_ok({"fdisk", "-t", "dos", "-l", raw});
      // fdisk was told to read the dos label, so these lines show the MBR entries and not the GUID
      // ones. The entry looked for starts at 2048 and ends at 2048 + 8192 - 1 = 10239.
      std::istringstream lines(fdisk);
      bool listed = false;
      for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string device, start, end;
        fields >> device >> start >> end;
        // Headings drop out because the first field has to begin with the image's path. An earlier
        // match is kept while the remaining lines are read.
        listed = listed || (device.rfind(raw, 0) == 0 && start == "2048" && end == "10239");
      }
      EXPECT_TRUE(listed) << fdisk;
    } else {
      JudgeResult sf = testsupport::sfdiskJudge(raw);
      EXPECT_TRUE(sf) << sf.why << "\n" << sf.output;
      const std::string dump = testsupport::run_tool_ok({"sfdisk", "-d", raw});
      std::istringstream lines(dump);
      for (std::string line; std::getline(lines, line);) {
        // The dump opens with lines about the label, which have no start field and are passed
        // over.
        if (line.find("start=") == std::string::npos)
          continue;
        // The start is accepted with or without the padding that sfdisk puts before the number.
        const bool isChanged = line.find("start=       12288") != std::string::npos ||
                               line.find("start=12288") != std::string::npos;
        // Comparing the two truths checks both ways: the changed partition is bootable and the
        // other one is not.
        EXPECT_EQ(line.find("bootable") != std::string::npos, isChanged) << line;
      }
    }
    JudgeResult pa = testsupport::partedJudge(raw);
    EXPECT_TRUE(pa) << pa.why << "\n" << pa.output;
    // Both partitions must hash as before, since setting a property rewrites the map and not the
    // contents.
    EXPECT_EQ(testsupport::sha256OfRange(raw, uint64_t(other->base()) * 512, other->sizeInBytes()), hashOther);
    EXPECT_EQ(testsupport::sha256OfRange(raw, uint64_t(p->base()) * 512, p->sizeInBytes()), hashChanged);

    // Read back, the entry has the new value.
    controller->flushPartitionMapsForDevice(disk);
    // Comes after the cached maps were dropped, so it checks what was written to the image and not
    // the map the commit worked on.
    std::shared_ptr<PartitionObj> reread = partitionAt(disk, c.changed);
    ASSERT_TRUE(reread);
    EXPECT_TRUE(listedProperty(*reread, c.key)->value().boolValue());
    seed += 2;
  }
}

TEST_F(SetPropertyTest, AValueTheEntryHasAlreadyIsHiddenAndWritesNothing) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("cmp");
  struct Case {
    const char *what;
    bool gpt;
    const char *key;
    int64_t base;
    bool visible; // the PC active flag always asks for a write
  } cases[] = {
      {"GUID visible in Windows, to its value", true, kGPTPropVisibleInWindows, 2048, false},
      {"PC active flag, to its value", false, kPCPmapPropActive, 2048, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    recorder.clear();
    KXDiskRef disk = c.gpt ? gptDisk("same-gpt") : pcDisk("same-pc");
    std::shared_ptr<PartitionObj> p = partitionAt(disk, c.base);
    ASSERT_TRUE(p);
    TMPropertyRef property = listedProperty(*p, c.key);
    ASSERT_TRUE(property);
    // Copied before the operation is added, for the byte comparison after the commit.
    const std::string before = raw + ".before";
    testsupport::run_tool_ok({"cp", "--sparse=always", raw, before});

    // Passes the property's own present value, so the entry has nothing to change.
    auto op = PartSetPropertyOperation::setPropertyOperationForDevice(disk, p->partitionID(), property,
                                                                     property->value());
    ASSERT_TRUE(ops->addOperation(op)) << failure();
    endOfAction();
    // The operation is queued even if it changes nothing; being hidden takes it out of the visible
    // count, not out of the queue.
    EXPECT_EQ(ops->operations().size(), 1u);
    EXPECT_EQ(op->shouldBeVisible(), c.visible);
    EXPECT_EQ(op->needsToWritePartitionMap(), c.visible);
    EXPECT_EQ(ops->numVisibleOperations(), c.visible ? 1u : 0u);
    ASSERT_TRUE(commit()) << failure();
    // A hidden operation is announced as done without a "will" before it, while the visible one
    // gets both calls.
    if (c.visible)
      EXPECT_EQ(recorder.calls(),
                (std::vector<std::string>{"will PartSetPropertyOperation", "done PartSetPropertyOperation"}));
    else
      EXPECT_EQ(recorder.calls(), std::vector<std::string>{"done PartSetPropertyOperation"});
    // The bytes are compared only for the hidden operation. The active flag asks for a write even
    // with an equal value, so its image is not held to the copy.
    if (!c.visible) {
      TaskResult same = testsupport::run_tool({"cmp", before, raw});
      EXPECT_EQ(same.exitStatus, 0) << same.output;
    }
  }
}

TEST_F(SetPropertyTest, TheMapsRefusalIsTheFailureErrorAndChangesNothing) {
  REQUIRE_TOOL("sgdisk");
  // Four partitions Windows could see; the hybrid MBR shows three.
  KXDiskRef disk = ImageDisk::make(sgdiskImage(dir, "hybrid", kImageBytes,
                                               {"-n", "1:2048:+4M", "-t", "1:0700", "-n", "2:12288:+4M", "-t", "2:0700",
                                                "-n", "3:22528:+4M", "-t", "3:0700", "-n", "4:32768:+4M", "-t",
                                                "4:0700", "-h", "1:2:3"},
                                               &raw));
  // The hybrid MBR already holds partitions 1 to 3 beside the protective entry. An MBR has four
  // slots, so none is left for this one.
  std::shared_ptr<PartitionObj> fourth = partitionAt(disk, 32768);
  ASSERT_TRUE(fourth);
  TMPropertyRef property = listedProperty(*fourth, kGPTPropVisibleInWindows);
  ASSERT_TRUE(property);
  ASSERT_FALSE(property->value().boolValue());
  // The preview's text from before the add, to show afterwards that the refusal left the map
  // alone.
  const std::string previewedBefore = ops->partitionMapForDevice(disk)->description();

  auto op = PartSetPropertyOperation::setPropertyOperationForDevice(disk, fourth->partitionID(), property, true);
  EXPECT_FALSE(ops->addOperation(op));
  endOfAction();
  ASSERT_TRUE(controller->failureError());
  // The error comes from the GUID map itself and reaches the controller unchanged, with the map's
  // own domain.
  EXPECT_EQ(controller->failureError()->domain(), kGPTErrorDomain);
  EXPECT_EQ(controller->failureError()->code(), 1);
  EXPECT_TRUE(ops->operations().empty());
  EXPECT_EQ(ops->partitionMapForDevice(disk)->description(), previewedBefore);
}

// ---------------------------------------------------------------- tie-downs

TEST_F(SetPropertyTest, TheGUIDMapsTieDownsAreHiddenOperationsThatWriteNothing) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("cmp");
  // An EFI System Partition 6 blocks after the usable start (34).
  KXDiskRef disk = ImageDisk::make(sgdiskImage(dir, "esp", kImageBytes, {"-a", "1", "-n", "1:40:+8M", "-t", "1:ef00"}, &raw));
  const std::string before = raw + ".before";
  testsupport::run_tool_ok({"cp", "--sparse=always", raw, before});
  FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(onDisk);
  // The usable blocks start at 34, so a partition at 40 leaves 34 to 39 free; the alignment of 1
  // lets sgdisk put it there.
  std::shared_ptr<PartitionObj> esp = onDisk->partitionAt(40);
  ASSERT_TRUE(esp && esp->type() == "EFI_System_Partition");
  // The reader leaves the reserve undecided.
  TMPropertyRef undecided = listedProperty(*esp, kGPTPropReserveSpaceBefore);
  // Nil differs from false here: it marks a question still open, which the first replay settles
  // with an operation.
  ASSERT_TRUE(undecided);
  EXPECT_TRUE(undecided->value().isNil());

  // The first replay queues one hidden operation.
  FrozenPartitionMapRef previewed = ops->partitionMapForDevice(disk);
  // Asking the queue controller for the map sets off the replay that adds the tie-down, so this
  // has to come before the queue is read.
  ASSERT_TRUE(previewed);
  endOfAction();
  std::vector<PartOperationRef> queue = ops->operations();
  // Stops the test on an empty queue, as front() below may not be called on one.
  ASSERT_EQ(queue.size(), 1u);
  auto tieDown = std::dynamic_pointer_cast<PartSetPropertyOperation>(queue.front());
  ASSERT_TRUE(tieDown);
  EXPECT_EQ(tieDown->property()->key(), kGPTPropReserveSpaceBefore);
  EXPECT_EQ(tieDown->value(), TMValue(true));
  // The ID matches the partition from the controller's on-disk map, so the tie-down refers to the
  // same partition as the disk's entry.
  EXPECT_EQ(tieDown->partition(), esp->partitionID());
  EXPECT_FALSE(tieDown->shouldBeVisible());
  EXPECT_EQ(ops->numVisibleOperations(), 0u);
  // Its map holds the reserved gap before the partition.
  previewed = ops->partitionMapForDevice(disk);
  bool gap = false;
  // Looks for an entry of 6 blocks at the usable start that is not free space: blocks 34 to 39,
  // directly before the partition.
  for (const auto &p : previewed->partitions())
    gap = gap || (p->base() == int64_t(previewed->usableStart()) && p->size() == 6 && !p->isFree());
  EXPECT_TRUE(gap) << previewed->description();
  EXPECT_TRUE(listedProperty(*previewed->partitionAt(40), kGPTPropReserveSpaceBefore)->value().boolValue());

  // Nothing is left to settle in the next round.
  EXPECT_TRUE(ops->recomputeAllPartitionMaps());
  endOfAction();
  // The reserve is now decided, so a second round finds nothing open and the queue does not grow.
  EXPECT_EQ(ops->operations().size(), 1u);

  // A commit of that queue writes nothing.
  ASSERT_TRUE(commit()) << failure();
  // With "done" alone and no "will", the commit treated the operation as hidden; the comparison
  // with the copy shows that no byte changed.
  EXPECT_EQ(recorder.calls(), std::vector<std::string>{"done PartSetPropertyOperation"});
  TaskResult same = testsupport::run_tool({"cmp", before, raw});
  EXPECT_EQ(same.exitStatus, 0) << same.output;
}

// ---------------------------------------------------------------- texts, names, order, copies

TEST_F(SetPropertyTest, TextsAndParameters) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptDisk("texts");
  std::shared_ptr<PartitionObj> second = partitionAt(disk, 12288);
  ASSERT_TRUE(second);
  // The key is made up and not one the map lists, which is enough because the texts come from the
  // property object itself.
  auto property = TMProperty::boolPropertyWithKey("Some Key", "Some Name", false);
  auto op = PartSetPropertyOperation::setPropertyOperationForDevice(disk, second->partitionID(), property, TMValue());
  EXPECT_EQ(op->descriptiveName(), "Set Property");
  // Without a map before.
  EXPECT_EQ(op->statusString(), "Set “Some Name” for partition on " + disk->shortDisplayName());
  // Without a map before, 0 stands where the partition's index would be, and the nil value is
  // written as "(null)".
  EXPECT_EQ(op->command(), "set " + disk->identifier() + " 0 \"" + property->description() + "\" \"(null)\"");
  plist::Dictionary parameters = op->parameters();
  EXPECT_EQ(parameters.at("Value"), PartSetPropertyOperation::nullParameterValue());
  const plist::Dictionary *described = parameters.at("Property").dictionary();
  ASSERT_TRUE(described);
  EXPECT_EQ(described->at("Key"), plist::Value("Some Key"));
  EXPECT_EQ(described->at("Name"), plist::Value("Some Name"));
  EXPECT_EQ(described->at("Value"), plist::Value(false));
  EXPECT_EQ(PartSetPropertyOperation::setPropertyOperationForDevice(disk, 1, property, "text")->parameters().at("Value"),
            plist::Value("text"));

  // With one: the partition's index there and its names.
  op->setPartitionMapBefore(controller->partitionMapForDevice(disk));
  // Takes the partition's names from the map, which the status text below needs in order to name
  // the partition.
  op->cacheDescriptiveDetails(*op->partitionMapBefore());
  // The command shows the position in the map before and not the partition ID, so the expected
  // number is looked up there.
  const size_t index = op->partitionMapBefore()->indexFromID(second->partitionID());
  EXPECT_EQ(op->command(), "set " + disk->identifier() + " " + std::to_string(index) + " \"" + property->description() +
                               "\" \"(null)\"");
  EXPECT_EQ(op->statusString(),
            "Set “Some Name” for partition " + op->partitionNames() + " on " + disk->shortDisplayName());
}

TEST_F(SetPropertyTest, NamesAndOrder) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptDisk("order"), other = gptDisk("order-other");
  auto bootable = TMProperty::boolPropertyWithKey(kGPTPropBootable, "Bootable", false);
  auto active = TMProperty::boolPropertyWithKey(kPCPmapPropActive, "Active", false);
  // The three values of the same property give two names: false and nil both count as clearing
  // bootable, true as setting it. The active flag has no names of its own and keeps the general
  // one.
  auto unset = PartSetPropertyOperation::setPropertyOperationForDevice(disk, 1, bootable, false);
  auto set = PartSetPropertyOperation::setPropertyOperationForDevice(disk, 1, bootable, true);
  auto none = PartSetPropertyOperation::setPropertyOperationForDevice(disk, 1, bootable, TMValue());
  auto activate = PartSetPropertyOperation::setPropertyOperationForDevice(disk, 1, active, false);
  EXPECT_EQ(unset->operationName(), "PartUnsetBootableOperation");
  EXPECT_EQ(set->operationName(), "PartSetBootableOperation");
  EXPECT_EQ(none->operationName(), "PartUnsetBootableOperation");
  EXPECT_EQ(activate->operationName(), "PartSetPropertyOperation");

  auto groupMove = KindOperation::make(disk, -1, PartOperationKind::GroupMove);
  // Clearing bootable is the one change here that goes before a group move, and then only on the
  // same disk.
  struct Case {
    const char *what;
    PartOperationRef receiver, other;
    bool precedes;
  } cases[] = {
      {"clearing bootable before a group move", unset, groupMove, true},
      {"setting bootable not", set, groupMove, false},
      {"another property not", activate, groupMove, false},
      {"not across disks", unset, KindOperation::make(other, -1, PartOperationKind::GroupMove), false},
      {"not before other operations", unset, KindOperation::make(disk, 1, PartOperationKind::Destroy), false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.receiver->shouldPrecede(*c.other), c.precedes) << c.what;
}

TEST_F(SetPropertyTest, ACopyAppliesTheSameChange) {
  REQUIRE_TOOL("sfdisk");
  KXDiskRef disk = pcDisk("copy");
  std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048);
  ASSERT_TRUE(p);
  // The listed property still holds the old value; the new one is the separate last argument, so
  // the operation carries both.
  auto op = PartSetPropertyOperation::setPropertyOperationForDevice(disk, p->partitionID(),
                                                                   listedProperty(*p, kPCPmapPropActive), true);
  ASSERT_TRUE(perform(disk, op, false)) << failure();
  auto copy = std::dynamic_pointer_cast<PartSetPropertyOperation>(op->clone());
  ASSERT_TRUE(copy);
  // The copy is compared by its property and value before it has run itself.
  EXPECT_EQ(copy->property(), op->property());
  EXPECT_EQ(copy->value(), op->value());
  EXPECT_TRUE(copy->shouldBeVisible());
  // perform() is run anew for the copy on the same disk. Both runs were previews, so the copy
  // meets the same starting map as the original did.
  ASSERT_TRUE(perform(disk, copy, false)) << failure();
  // Reads the flag from the entry in the operation's own result, cast to the PC type that has it.
  auto activeOf = [&](const PartDiskOperation &o) {
    return std::dynamic_pointer_cast<PCPartitionObj>(o.partitionMapAfter()->partitionByID(p->partitionID()))->isActive();
  };
  EXPECT_TRUE(activeOf(*op));
  EXPECT_TRUE(activeOf(*copy));
  EXPECT_EQ(copy->partitionMapAfter()->description(), op->partitionMapAfter()->description());
}

TEST_F(SetPropertyTest, APartitionThatIsGoneIsRefusedSilently) {
  REQUIRE_TOOL("sfdisk");
  KXDiskRef disk = pcDisk("gone");
  // No partition has the ID 999999, so the operation refers to one that is not in the map.
  auto op = PartSetPropertyOperation::setPropertyOperationForDevice(
      disk, 999999, TMProperty::boolPropertyWithKey(kPCPmapPropActive, "Active", false), true);
  EXPECT_FALSE(perform(disk, op, false));
  // The run fails but sets no error, so the refusal shows in the return value alone.
  EXPECT_FALSE(controller->failureError()) << failure();
}

} // namespace
