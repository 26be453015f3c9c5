// The rename operation on GUID and Apple images: the entry's new name as
// sgdisk and parted read it; with a renaming support double, the volume
// renamed first, a refused volume rename and a volume left inconsistent
// (the entry unchanged), an invalid filesystem (the entry alone); an empty
// name; the volume decision taken by previews only; the texts.
#include <gtest/gtest.h>

#include <sstream>

#include "shared/model/PartitionSupportCapabilities.h"
#include "shared/operations/PartRenameOperation.h"
#include "tests/shared/operations/edit_operations_support.h"
#include "tests/support/judges.h"

using namespace controllertest;
using namespace edittest;
using namespace optest;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kImageBytes = 32 * kMiB;
// The type the renaming double is bound to (GUID af00, Apple "hfs+").
const char *const kRenamedType = "Apple_HFS";
const char *const kInconsistentText =
    "After attempting to rename the volume, an inconsistency was detected. Please check your volume for errors "
    "(using Disk Utility for example). As this is generally unexpected you should also contact our support team.";

// The entry names parted lists, by partition number.
std::map<int, std::string> partedNames(const std::string &raw) {
  // A partition line such as "1:2048s:18431s:16384s::old:;" splits at the colons so that field 0
  // is the number and field 5 the name. A name that itself held a colon would be cut short.
  std::map<int, std::string> names;
  std::istringstream lines(testsupport::run_tool_ok({"parted", "-s", "-m", raw, "unit", "s", "print"}));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ':');)
      fields.push_back(f);
    // The digit test skips parted's header and disk lines, which also hold colons. The cast keeps
    // isdigit defined for bytes above 127, which may be negative as plain char.
    if (fields.size() >= 6 && !fields[0].empty() && std::isdigit(static_cast<unsigned char>(fields[0][0])))
      names[std::stoi(fields[0])] = fields[5];
  }
  return names;
}

// ---------------------------------------------------------------- the renaming double

struct RenameScript {
  // Renames and LeavesInvalid both report success; they differ only in the validity left on the
  // partition. The operation therefore has to look at the validity again after a successful volume
  // rename, and LeavesInvalid tests that.
  enum Mode { Renames, Refuses, LeavesInvalid };
  std::mutex m;
  Mode mode = Renames;
  // Copied onto a partition at each filesystem data update, so a change reaches a partition that
  // was already read only when it is updated again.
  int32_t validity = kFilesystemValidityValid;
  // Run when the volume is renamed (what the disk's entry says then).
  std::function<std::string()> probe;
  struct Call {
    std::string name;
    bool committing;
    // Stays empty when no probe is set.
    std::string entryThen;
  };
  std::vector<Call> calls;

  static RenameScript &shared() {
    static RenameScript s;
    return s;
  }
  // Also drops the probe, which would otherwise go on reading the image of an earlier case.
  void reset() {
    std::lock_guard<std::mutex> lock(m);
    mode = Renames;
    validity = kFilesystemValidityValid;
    probe = nullptr;
    calls.clear();
  }
  // Returns a copy, so the caller can inspect the calls without holding the lock.
  std::vector<Call> seen() {
    std::lock_guard<std::mutex> lock(m);
    return calls;
  }
};

class RenameSupportObject : public PartitionSupportObject {
public:
  // Only a reference is kept, so the partition must outlive its support object.
  explicit RenameSupportObject(PartitionObj &partition) : partition_(partition) {}
  void updateFileSystemData() override {
    RenameScript &s = RenameScript::shared();
    std::lock_guard<std::mutex> lock(s.m);
    partition_.setFilesystemValidity(s.validity);
  }
  bool supportsRenaming() const override { return true; }
  bool setVolumeName(const std::string &name, KXOperationContext &context) override {
    RenameScript &s = RenameScript::shared();
    // The probe and mode are copied under the lock and the probe runs after it is released: it
    // starts parted, and a probe that used the script's locked methods would deadlock on this
    // non-recursive mutex.
    std::function<std::string()> probe;
    RenameScript::Mode mode;
    {
      std::lock_guard<std::mutex> lock(s.m);
      probe = s.probe;
      mode = s.mode;
    }
    const std::string entryThen = probe ? probe() : std::string();
    std::lock_guard<std::mutex> lock(s.m);
    // Recorded in every mode, refusals included, so a test can tell "asked and refused" from
    // "never asked".
    s.calls.push_back({name, context.shouldCommit(), entryThen});
    if (mode == RenameScript::LeavesInvalid)
      partition_.setFilesystemValidity(kFilesystemValidityInvalid);
    return mode != RenameScript::Refuses;
  }

private:
  PartitionObj &partition_;
};

class RenameSupportClass : public PartitionSupportClass {
public:
  std::string className() const override { return "RenameSupportClass"; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &partition) const override {
    return std::make_unique<RenameSupportObject>(partition);
  }
  static void install() {
    // The registration keeps a bare pointer to this object, so it is static and outlives every
    // test. The once flag lets each SetUp call this while registering a single time per process.
    static RenameSupportClass cls;
    static std::once_flag once;
    std::call_once(once, [] { PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType(kRenamedType, &cls); });
  }
};

class RenameTest : public EditTest {
protected:
  void SetUp() override {
    EditTest::SetUp();
    RenameSupportClass::install();
    RenameScript::shared().reset();
  }
  void TearDown() override {
    // Runs before the base teardown so that no probe outlives the test's fixture.
    RenameScript::shared().reset();
    EditTest::TearDown();
  }
  // Partition 1 of the double's type at 2048 (8 MiB) named "old", partition
  // 2 of type 8300 at 20480 (4 MiB) named "other".
  KXDiskRef gptDisk(const std::string &name) {
    // Also stores the image path in raw, replacing that of the previous disk. The first partition
    // covers sectors 2048 to 18431 (8 MiB is 16384 sectors), which leaves a gap before 20480.
    return ImageDisk::make(sgdiskImage(dir, name, kImageBytes,
                                       {"-n", "1:2048:+8M", "-t", "1:af00", "-c", "1:old", "-n", "2:20480:+4M", "-t",
                                        "2:8300", "-c", "2:other"},
                                       &raw));
  }
  // The map's own entry (1), then "old" of the double's type at 2048 (2),
  // "other" at 20480 (3).
  KXDiskRef apmDisk(const std::string &name) {
    // In 512-byte sectors 1 MiB is 2048 and 10 MiB is 20480, so both map kinds put their
    // partitions at the same bases and the cases can share offsets.
    return ImageDisk::make(partedImage(dir, name, kImageBytes,
                                       {"mklabel", "mac", "mkpart", "old", "hfs+", "1MiB", "9MiB", "mkpart", "other",
                                        "hfs+", "10MiB", "14MiB"},
                                       &raw));
  }
  std::string raw;
};

// ---------------------------------------------------------------- committed

TEST_F(RenameTest, TheEntryAndTheVolumeOnImages) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("parted");
  // Says which names a successful run changes; Neither also means that the commit must fail.
  enum Expect { Both, EntryOnly, Neither };
  struct Case {
    const char *what;
    bool apm;
    int64_t base;
    RenameScript::Mode mode;
    int32_t validity;
    Expect expect;
    bool volumeAsked;
    long errorCode; // of "PartRenameOperationErrorDomain", 0 for none
  } cases[] = {
      {"no renaming support (GUID)", false, 20480, RenameScript::Renames, 1, EntryOnly, false, 0},
      {"volume and entry (GUID)", false, 2048, RenameScript::Renames, 1, Both, true, 0},
      {"volume and entry (Apple)", true, 2048, RenameScript::Renames, 1, Both, true, 0},
      {"the volume refuses", false, 2048, RenameScript::Refuses, 1, Neither, true, 0},
      {"the volume is inconsistent afterwards", true, 2048, RenameScript::LeavesInvalid, 1, Neither, true, 1},
      // The support object is still asked; its answer is not looked at.
      {"an invalid filesystem", false, 2048, RenameScript::Refuses, 2, EntryOnly, true, 0},
  };
  int n = 0;
  uint32_t seed = 90;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RenameScript::shared().reset();
    RenameScript::shared().mode = c.mode;
    RenameScript::shared().validity = c.validity;
    recorder.clear();
    // Clears the error of the case before, so it cannot satisfy this case's error check.
    controller->setFailureError(std::nullopt);
    KXDiskRef disk = c.apm ? apmDisk("apm" + std::to_string(n)) : gptDisk("gpt" + std::to_string(n));
    n++;
    // The Apple map's own entry takes number 1 and shifts the others: base 2048 is number 2 there
    // (1 + 1) but number 1 on a GUID disk (0 + 1).
    const int number = (c.apm ? 1 : 0) + (c.base == 2048 ? 1 : 2);
    const std::string oldName = c.base == 2048 ? "old" : "other";
    // The probe captures this copy by value because raw changes with the next image.
    const std::string rawPath = raw;
    RenameScript::shared().probe = [rawPath, number] { return partedNames(rawPath)[number]; };
    std::shared_ptr<PartitionObj> p = partitionAt(disk, c.base);
    ASSERT_TRUE(p);
    if (c.base == 2048) {
      ASSERT_EQ(p->type(), kRenamedType);
      EXPECT_EQ(p->filesystemValidity(), c.validity);
    }
    // Both partitions are filled completely, with a different seed for each partition and case.
    // The hashes taken here are compared after the commit to show that renaming an entry leaves
    // the partitions' contents alone.
    testsupport::fillPattern(raw, 2048 * 512, 8 * kMiB, seed);
    testsupport::fillPattern(raw, 20480 * 512, 4 * kMiB, seed + 1);
    const std::string hashes = testsupport::sha256OfRange(raw, 2048 * 512, 8 * kMiB) +
                               testsupport::sha256OfRange(raw, 20480 * 512, 4 * kMiB);

    auto op = PartRenameOperation::renameOperationForDevice(disk, p->partitionID(), "Renamed");
    ASSERT_TRUE(ops->addOperation(op)) << failure();
    endOfAction();
    // Adding the operation previews it, and the decision needs both a support object that can
    // rename and a valid filesystem.
    EXPECT_EQ(op->renameFileSystem(), c.volumeAsked && c.validity == 1);
    // The planned map shows the new name even in the cases whose commit will fail.
    EXPECT_EQ(partitionAt(disk, c.base)->name(), std::optional<std::string>("Renamed"));
    EXPECT_TRUE(RenameScript::shared().seen().empty()); // previews rename no volume

    const bool committed = commit();
    EXPECT_EQ(committed, c.expect != Neither) << failure();
    std::vector<RenameScript::Call> calls = RenameScript::shared().seen();
    if (c.volumeAsked) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].name, "Renamed");
      EXPECT_TRUE(calls[0].committing);
      // The volume first: the entry on the disk still had its old name.
      EXPECT_EQ(calls[0].entryThen, oldName);
    } else {
      EXPECT_TRUE(calls.empty());
    }
    if (c.errorCode) {
      ASSERT_TRUE(controller->failureError());
      EXPECT_EQ(controller->failureError()->domain(), PartRenameOperationErrorDomain);
      EXPECT_EQ(controller->failureError()->code(), c.errorCode);
      EXPECT_EQ(controller->failureError()->localizedDescription(), kInconsistentText);
    }

    // The tools read the entry's name.
    const std::string expected = c.expect == Neither ? oldName : "Renamed";
    EXPECT_EQ(partedNames(raw)[number], expected);
    if (!c.apm) {
      const std::string info = testsupport::run_tool_ok({"sgdisk", "-i", std::to_string(number), raw});
      EXPECT_NE(info.find("Partition name: '" + expected + "'"), std::string::npos) << info;
      testsupport::JudgeResult sg = testsupport::sgdiskJudge(raw);
      EXPECT_TRUE(sg) << sg.why << "\n" << sg.output;
    }
    testsupport::JudgeResult pa = testsupport::partedJudge(raw);
    EXPECT_TRUE(pa) << pa.why << "\n" << pa.output;
    EXPECT_EQ(testsupport::sha256OfRange(raw, 2048 * 512, 8 * kMiB) +
                  testsupport::sha256OfRange(raw, 20480 * 512, 4 * kMiB),
              hashes);
    // Empties the queue after a failed commit, so that no leftover operation is carried into the
    // next case.
    if (!committed)
      ops->cancelAllOperations();
    endOfAction();
    seed += 2;
  }
}

// ---------------------------------------------------------------- refusals and decisions

TEST_F(RenameTest, AnEmptyNameIsRefused) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptDisk("empty");
  std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048);
  ASSERT_TRUE(p);
  EXPECT_FALSE(ops->addOperation(PartRenameOperation::renameOperationForDevice(disk, p->partitionID(), "")));
  endOfAction();
  EXPECT_TRUE(ops->operations().empty());
  // The refusal shows only in the return value; no failure error is set.
  EXPECT_FALSE(controller->failureError()) << failure();
  EXPECT_EQ(partitionAt(disk, 2048)->name(), std::optional<std::string>("old"));
  // A partition that is gone, too.
  EXPECT_FALSE(perform(disk, PartRenameOperation::renameOperationForDevice(disk, 999999, "x"), false));
}

TEST_F(RenameTest, OnlyPreviewsDecideWhetherTheVolumeIsRenamed) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptDisk("decide");
  std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048);
  ASSERT_TRUE(p);
  auto op = PartRenameOperation::renameOperationForDevice(disk, p->partitionID(), "Decided");
  // The decision starts as false and stays so until a preview has run.
  EXPECT_FALSE(op->renameFileSystem());
  ASSERT_TRUE(perform(disk, op, false));
  EXPECT_TRUE(op->renameFileSystem());
  // A copy starts undecided.
  auto copy = std::dynamic_pointer_cast<PartRenameOperation>(op->clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->targetName(), "Decided");
  EXPECT_FALSE(copy->renameFileSystem());

  // A commit without a preview keeps that: the volume's refusal is not
  // looked at, and the entry takes the name.
  RenameScript::shared().mode = RenameScript::Refuses;
  ASSERT_TRUE(perform(disk, copy, true)) << failure();
  EXPECT_FALSE(copy->renameFileSystem());
  // The one call comes from the commit: the volume is asked even though its answer does not count,
  // and the earlier preview added no call.
  ASSERT_EQ(RenameScript::shared().seen().size(), 1u);
  // The cached maps are dropped so that the name below is read from the disk and not from the
  // planned map.
  controller->closeEverything();
  controller->flushPartitionMapsForDevice(disk);
  EXPECT_EQ(partitionAt(disk, 2048)->name(), std::optional<std::string>("Decided"));
  // A preview of a filesystem that is not valid decides NO.
  RenameScript::shared().validity = kFilesystemValidityInvalid;
  // Without this flush the partition would keep the valid state it was read with, and the preview
  // would decide to rename.
  controller->flushPartitionMapsForDevice(disk);
  auto invalid = PartRenameOperation::renameOperationForDevice(disk, p->partitionID(), "Again");
  ASSERT_TRUE(perform(disk, invalid, false));
  EXPECT_FALSE(invalid->renameFileSystem());
}

TEST_F(RenameTest, Texts) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptDisk("texts");
  std::shared_ptr<PartitionObj> p = partitionAt(disk, 20480);
  ASSERT_TRUE(p);
  auto op = PartRenameOperation::renameOperationForDevice(disk, p->partitionID(), "New One");
  EXPECT_EQ(op->descriptiveName(), "Rename");
  EXPECT_EQ(op->targetName(), "New One");
  EXPECT_EQ(op->parameters(), (plist::Dictionary{{"New name", plist::Value("New One")}}));
  EXPECT_EQ(op->formattedParameters(), std::optional<std::string>("New name: New One"));
  EXPECT_EQ(op->statusString(), "Rename partition on " + disk->shortDisplayName());
  // Before a preview the operation has no map to look the partition up in, so the command shows
  // index 0 and the status text names no partition. The checks after the preview expect the real
  // index and name.
  EXPECT_EQ(op->command(), "rename " + disk->identifier() + " 0 \"New One\"");
  ASSERT_TRUE(perform(disk, op, false));
  const size_t index = op->partitionMapBefore()->indexFromID(p->partitionID());
  EXPECT_EQ(op->command(), "rename " + disk->identifier() + " " + std::to_string(index) + " \"New One\"");
  EXPECT_EQ(op->statusString(), "Rename partition " + op->partitionNames() + " on " + disk->shortDisplayName());
}

} // namespace
