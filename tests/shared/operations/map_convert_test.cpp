// The scheme conversion on image disks made by independent tools: every
// partition kept at its place with its bytes, types as the target scheme
// translates them, the tools' view of the new map and of the signatures
// left; the queue's rules for conversions; the refusals (an untranslatable
// type, an old scheme that cannot be wiped, a new map that cannot be built
// at commit); the entry table built again at the size it needs; space
// reserved until the commit; a partition in the new map's reserved area
// moved first.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "platform/foundation/log.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/maps/apm/ApplePartitionMap.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/maps/gpt/GPTPartitionObj.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "shared/operations/GroupPartMoveOperation.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartMakeMapOperation.h"
#include "shared/operations/PartMapConvertOperation.h"
#include "shared/operations/PartResizeOperation.h"
#include "shared/operations/PartSetPropertyOperation.h"
#include "tests/shared/operations/map_operation_test_support.h"

using namespace mapoptest;
using testsupport::JudgedPartition;

namespace {

// Drives scheme conversions both as single operations and through the operation queue. The
// committing tests build an image with an independent tool, preview the conversion, commit it and
// then judge the raw image with the target scheme's own tools. Layouts are compared as lists of
// base and size without free and system zones, since those belong to the scheme and change with
// it. The tests that expect a refusal compare the image with what it held before. The queue
// belongs to the fixture and lasts for a whole test, so loops over several disks empty it after
// each round.
constexpr const char *kMSDataGUID = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
// sgdisk prints type GUIDs in upper case and the check is a plain text search, so these constants
// have to stay in upper case.
constexpr const char *kHFSGUID = "48465300-0000-11AA-AA11-00306543ECAC";
// The image is 0x2000000 bytes long and its last sector begins 0x200 bytes before that, at
// 0x1fffe00.
const std::string kGPTEnd = "0x1fffe00"; // the backup header of a 32 MiB image

// Gives the main run loop one pass without waiting. The rules test uses it to separate the steps
// of its setup from the add under test, so that one undo takes back that add alone.
void endOfAction() { RunLoop::main().runMode(kRunLoopDefaultMode, 0); }

// Schemes are compared by address throughout these tests, so the three helpers hand out references
// to the shared instances and not copies.
const PartitionMapScheme &gpt() { return GPTPartitionMapScheme::shared(); }
const PartitionMapScheme &pc() { return PCPartitionMapScheme::shared(); }
const PartitionMapScheme &apple() { return ApplePartitionMapScheme::shared(); }

std::shared_ptr<PartMapConvertOperation> convert(const KXDiskRef &disk, const PartitionMapScheme &scheme) {
  return PartMapConvertOperation::partMapConvertOperationForDevice(disk, scheme);
}

// The data partitions of a map (no free or system zones), by base.
std::vector<JudgedPartition> dataLayout(const PartitionMap &map) {
  // Gives the tests one form for a layout, so the map before, the preview, the map read back and
  // the tools' lists can be compared directly.
  std::vector<JudgedPartition> layout;
  for (const auto &zone : map.orderedZones()) {
    auto p = std::dynamic_pointer_cast<PartitionObj>(zone);
    // Zones that are not partitions fail the cast and are passed over. Partitions under 512 blocks
    // are left out too; the hundred partitions of the entry table test have exactly 512 and are
    // just kept.
    if (p && !p->isFree() && !p->isSystem() && p->size() >= 512)
      layout.push_back({uint64_t(p->base()), p->size()});
  }
  return layout;
}

// The entries mmls lists for an Apple map, less its own and the free ones:
// base+size and type.
std::vector<std::pair<JudgedPartition, std::string>> mmlsAppleEntries(const std::string &output) {
  std::vector<std::pair<JudgedPartition, std::string>> entries;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index, slot, type;
    uint64_t start = 0, end = 0, length = 0;
    // Headings fail to parse and are skipped. mmls pads its numbers with zeros, and the stream
    // reads them as decimal, so 0000002048 becomes 2048.
    if (!(fields >> index >> slot >> start >> end >> length >> type))
      continue;
    // Rows for the table itself or for unallocated space have a slot that does not begin with a
    // digit. The cast is needed because isdigit() is undefined for negative char values.
    if (slot.empty() || !std::isdigit(static_cast<unsigned char>(slot[0])) || type == "Apple_Free" ||
        type == "Apple_partition_map")
      continue;
    // The end is read only to get to the length behind it; start and length describe the
    // partition.
    entries.push_back({{start, length}, type});
  }
  return entries;
}

// The -p option makes blkid probe the image itself and not go by its cache. With no table found
// the output is empty, and so is the answer.
std::string blkidTableType(const std::string &image) {
  TaskResult r = testsupport::run_tool({"blkid", "-p", "-o", "value", "-s", "PTTYPE", image});
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}

class MapConvertTest : public MapOperationTest {
protected:
  void SetUp() override {
    MapOperationTest::SetUp();
    // The queue sits on the base fixture's controller, so an operation applied directly and a
    // queued one see the same disks.
    ops = KXOperationController::create(controller);
  }
  void TearDown() override {
    // The order matters: pending work on the main loop gets its pass while the queue still exists,
    // then the claims go, and the queue goes before the base fixture takes down the controller it
    // was made on.
    endOfAction();
    controller->releaseClaimedDisks();
    ops.reset();
    MapOperationTest::TearDown();
  }

  // The queue committed on a worker while the main loop runs.
  bool commitQueue() { return optest::commitOnWorker(*ops); }
  // Answers the first conversion in the queue, or null. Tests ask again after a replay and do not
  // keep the pointer from before it.
  std::shared_ptr<PartMapConvertOperation> queuedConversion() {
    for (const auto &op : ops->operations())
      if (auto c = std::dynamic_pointer_cast<PartMapConvertOperation>(op))
        return c;
    return nullptr;
  }
  // Used for the messages of failed checks, to show what the queue held.
  std::vector<std::string> queueText() {
    std::vector<std::string> v;
    for (const auto &op : ops->operations())
      v.push_back(op->command());
    return v;
  }

  std::shared_ptr<KXOperationController> ops;
};

// ---------------------------------------------------------------- committed conversions

TEST_F(MapConvertTest, ConversionsKeepEveryPartitionAndItsBytes) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("parted");
  REQUIRE_TOOL("mmls");
  REQUIRE_TOOL("wipefs");
  REQUIRE_TOOL("blkid");
  using Make = std::function<std::string(const testsupport::TempDir &, const std::string &, std::string *)>;
  // One conversion: how its source image is made, and what each judge must report afterwards. The
  // length of `types` is also the number of data partitions the source must have.
  struct Case {
    const char *what;
    Make make;
    const PartitionMapScheme &target;
    // What the target's tool must say of each partition, in base order:
    // GUIDs (sgdisk -i), type codes (sfdisk -d) or Apple types (mmls).
    std::vector<std::string> types;
    // Plain string order: "PMBR" comes before "gpt" because capitals sort first, and
    // "gpt@0x1fffe00" before "gpt@0x200" because 1 sorts before 2.
    std::vector<std::string> signatures; // wipefs, sorted
    std::string blkid;
    // What hasSystemPartitions() must answer. It is true for the PC and Apple sources and false
    // for the two GUID sources.
    bool dropsSystem;
  } cases[] = {
      {"PC made by sfdisk to GPT",
       [](const testsupport::TempDir &dir, const std::string &n, std::string *raw) {
         // Three different PC types, 83, 7 and c, that are all expected to end up with the same
         // GUID.
         return sfdiskImage(dir, n, kImageBytes,
                            "label: dos\nstart=2048, size=8192, type=83\nstart=12288, size=8192, type=7\n"
                            "start=22528, size=4096, type=c\n",
                            raw);
       },
       gpt(),
       {kMSDataGUID, kMSDataGUID, kMSDataGUID},
       {"PMBR@0x1fe", "gpt@" + kGPTEnd, "gpt@0x200"},
       "gpt",
       true},
      {"GPT made by sgdisk to PC",
       [](const testsupport::TempDir &dir, const std::string &n, std::string *raw) {
         // With 512-byte sectors +4M is 8192 blocks, so the partitions end at 10240, 20480 and
         // 26624 and do not touch each other. The middle one has another type, so types given to
         // the wrong entry would show.
         return sgdiskImage(dir, n, kImageBytes,
                            {"-n", "1:2048:+4M", "-t", "1:0700", "-n", "2:12288:+4M", "-t", "2:AF00", "-n",
                             "3:22528:+2M", "-t", "3:0700"},
                            raw);
       },
       pc(),
       {"c", "af", "c"},
       {"dos@0x1fe"},
       "dos",
       false},
      {"Apple made by parted to GPT",
       [](const testsupport::TempDir &dir, const std::string &n, std::string *raw) {
         // From 1MiB to 5MiB is base 2048 and 8192 blocks. The Apple map also has an entry for
         // itself, which the conversion drops as a system partition.
         return partedImage(dir, n, kImageBytes,
                            {"mklabel", "mac", "mkpart", "one", "hfs+", "1MiB", "5MiB", "mkpart", "two", "hfs+",
                             "6MiB", "10MiB"},
                            raw);
       },
       gpt(),
       {kHFSGUID, kHFSGUID},
       {"PMBR@0x1fe", "gpt@" + kGPTEnd, "gpt@0x200"},
       "gpt",
       true},
      {"GPT made by sgdisk to Apple",
       [](const testsupport::TempDir &dir, const std::string &n, std::string *raw) {
         // The two types translate differently, so a conversion that gave one type to all entries
         // would fail.
         return sgdiskImage(dir, n, kImageBytes,
                            {"-n", "1:2048:+4M", "-t", "1:AF00", "-n", "2:12288:+4M", "-t", "2:0700"}, raw);
       },
       apple(),
       {"Apple_HFS", "Windows_FAT_32"},
       {"mac@0x0"},
       "mac",
       false},
  };
  // Counted up for each partition and not reset between cases, so no two partitions carry the same
  // data and swapped contents change the sums.
  uint32_t seed = 0x636f6e76;
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string raw;
    KXDiskRef disk = ImageDisk::make(c.make(dir, "convert" + std::to_string(n++), &raw));
    FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(disk);
    ASSERT_TRUE(onDisk && onDisk->isRecognised());
    // Taken before anything is queued. The preview, the tools' lists and the map read back are all
    // held against this one list.
    const std::vector<JudgedPartition> layout = dataLayout(*onDisk);
    // The types are matched to partitions by index further down, so a differing count has to stop
    // the case here.
    ASSERT_EQ(layout.size(), c.types.size()) << zonesText(*onDisk);
    std::vector<std::string> sums;
    for (const JudgedPartition &p : layout) {
      testsupport::fillPattern(raw, p.start * 512, p.size * 512, seed++);
      sums.push_back(testsupport::sha256OfRange(raw, p.start * 512, p.size * 512));
    }

    // The preview: the new scheme, the same partitions; nothing written.
    const std::string whole = testsupport::sha256OfRange(raw, 0, kImageBytes);
    // Adding the operation applies it to the preview as well, so the map asked for below is
    // already the converted one.
    ASSERT_TRUE(ops->addOperation(convert(disk, c.target))) << failureText();
    auto queued = queuedConversion();
    ASSERT_TRUE(queued);
    // Just the conversion: none of these layouts needs a group move in front of it to clear the
    // new map's reserved area.
    ASSERT_EQ(ops->operations().size(), 1u) << testing::PrintToString(queueText());
    FrozenPartitionMapRef previewed = ops->partitionMapForDevice(disk);
    ASSERT_TRUE(previewed);
    EXPECT_EQ(&previewed->scheme(), &c.target);
    EXPECT_EQ(dataLayout(*previewed), layout) << zonesText(*previewed);
    EXPECT_EQ(queued->hasSystemPartitions(), c.dropsSystem);
    // The sum covers the whole image and was taken after the patterns were written, so it shows
    // any write the preview made.
    EXPECT_EQ(testsupport::sha256OfRange(raw, 0, kImageBytes), whole);

    ASSERT_TRUE(commitQueue()) << failureText();

    // Every partition at its old place with its bytes.
    for (size_t i = 0; i < layout.size(); i++)
      EXPECT_EQ(testsupport::sha256OfRange(raw, layout[i].start * 512, layout[i].size * 512), sums[i]) << i;
    // The new scheme's tools list exactly the old partitions, with the
    // translated types; no other scheme's signature is left.
    if (&c.target == &gpt()) {
      testsupport::JudgeResult sg = testsupport::sgdiskJudge(raw);
      EXPECT_TRUE(sg) << sg.why << "\n" << sg.output;
      EXPECT_EQ(sg.layout, layout) << testsupport::layoutText(sg.layout);
      for (size_t i = 0; i < c.types.size(); i++) {
        // sgdisk counts partitions from 1, and index i stands for entry i + 1 because the entries
        // are expected in base order.
        TaskResult info = testsupport::run_tool({"sgdisk", "-i", std::to_string(i + 1), raw});
        EXPECT_NE(info.output.find("Partition GUID code: " + c.types[i]), std::string::npos) << info.output;
      }
    } else if (&c.target == &pc()) {
      testsupport::JudgeResult sf = testsupport::sfdiskJudge(raw);
      EXPECT_TRUE(sf) << sf.why << "\n" << sf.output;
      EXPECT_EQ(sf.layout, layout) << testsupport::layoutText(sf.layout);
      TaskResult dump = testsupport::run_tool({"sfdisk", "-d", raw});
      std::istringstream lines(dump.output);
      std::string line;
      std::vector<std::string> types;
      // Takes partition lines only, by their "start=" field, and cuts the type off at the next
      // comma or space: "type=af, bootable" gives "af". When the type ends the line, the search
      // gives npos and substr() stops at the end of the line.
      while (std::getline(lines, line))
        if (auto at = line.find("type="); at != std::string::npos && line.find("start=") != std::string::npos)
          types.push_back(line.substr(at + 5, line.find_first_of(", ", at + 5) - at - 5));
      EXPECT_EQ(types, c.types) << dump.output;
    } else {
      testsupport::JudgeResult mm = testsupport::mmlsJudge(raw, "mac");
      EXPECT_TRUE(mm) << mm.why << "\n" << mm.output;
      std::vector<JudgedPartition> listed;
      std::vector<std::string> types;
      for (const auto &[p, type] : mmlsAppleEntries(mm.output)) {
        listed.push_back(p);
        types.push_back(type);
      }
      EXPECT_EQ(listed, layout) << mm.output;
      EXPECT_EQ(types, c.types) << mm.output;
      // parted reads the finished Apple map as a second, independent opinion.
      testsupport::JudgeResult pa = testsupport::partedJudge(raw);
      EXPECT_TRUE(pa) << pa.why << "\n" << pa.output;
    }
    EXPECT_EQ(wipefsSignatures(raw), c.signatures);
    // A second tool must name the same scheme; a leftover of the old map could make the two
    // disagree.
    EXPECT_EQ(blkidTableType(raw), c.blkid);

    // Reads the map from the disk again, so the comparison is with what was written and not with
    // the preview.
    FrozenPartitionMapRef back = reread(disk);
    ASSERT_TRUE(back);
    EXPECT_EQ(&back->scheme(), &c.target);
    EXPECT_EQ(dataLayout(*back), layout) << zonesText(*back);
    // Empties the queue for the next disk; the check for exactly one queued operation depends on
    // it.
    ops->cancelAllOperations();
  }
}

// ---------------------------------------------------------------- reserved space

TEST_F(MapConvertTest, DroppedSystemSpaceIsReservedUntilTheCommit) {
  REQUIRE_TOOL("parted");
  REQUIRE_TOOL("sgdisk");
  std::string raw;
  KXDiskRef disk = ImageDisk::make(partedImage(
      dir, "reserve", kImageBytes, {"mklabel", "mac", "mkpart", "one", "hfs+", "1MiB", "5MiB"}, &raw));
  ASSERT_TRUE(controller->partitionMapForDevice(disk));
  // A driver partition, written by our Apple map writer.
  ASSERT_TRUE(ops->addOperation(PartCreateOperation::createOperationForDevice(
      disk, std::string("patches"), std::string("Apple_Patches"), 12288, 2048, -1)))
      << failureText();
  // This first commit only puts the driver partition on the disk, so that the conversion later
  // finds it in a map read from there.
  ASSERT_TRUE(commitQueue()) << failureText();
  ops->cancelAllOperations();
  FrozenPartitionMapRef onDisk = reread(disk);
  ASSERT_TRUE(onDisk);
  std::shared_ptr<PartitionObj> mapEntry, driver;
  // The two entries that the conversion will drop are found by type; their place and size give the
  // expected reservation.
  for (const auto &p : onDisk->partitions()) {
    if (p->type() == "Apple_partition_map")
      mapEntry = p;
    if (p->type() == "Apple_Patches")
      driver = p;
  }
  ASSERT_TRUE(mapEntry) << zonesText(*onDisk);
  // Only a system partition is dropped, so the numbers below hold only if the driver counts as
  // one.
  ASSERT_TRUE(driver && driver->isSystem()) << zonesText(*onDisk);

  ASSERT_TRUE(ops->addOperation(convert(disk, gpt()))) << failureText();
  auto queued = queuedConversion();
  ASSERT_TRUE(queued);
  // The first warning is for the dropped map entry and driver, the second for the room they leave,
  // which cannot be used yet.
  EXPECT_EQ(queued->warnings(),
            (std::vector<std::string>{"System partitions will be deleted.",
                                      "Some space has been temporarily reserved that will not be usable until after "
                                      "you have committed your operations."}));
  FrozenPartitionMapRef previewed = ops->partitionMapForDevice(disk);
  ASSERT_TRUE(previewed);
  // The Apple map's blocks past the GUID map's own structures and the
  // driver partition are free in the new map, and reserved.
  const uint64_t expected = uint64_t(mapEntry->end()) - previewed->usableStart() + driver->size();
  // For instance, a map entry that ends at block 64 against a usable start of 34 would give 30
  // blocks, and with the driver's 2048 a reservation of 2078.
  EXPECT_EQ(previewed->temporarilyReservedSpace(), expected) << zonesText(*previewed);
  // Looks at the first usable block and at the driver's old base, one block in each of the two
  // freed areas.
  for (int64_t block : {int64_t(previewed->usableStart()), driver->base()}) {
    DiskRegionRef freed = previewed->zoneAtOrAfter(block);
    ASSERT_TRUE(freed);
    EXPECT_TRUE(freed->isFree()) << block << "\n" << zonesText(*previewed);
  }
  // Only the data partition is carried over.
  EXPECT_EQ(dataLayout(*previewed), (std::vector<JudgedPartition>{{2048, 8192}})) << zonesText(*previewed);
  // A resizable partition may grow by the free space less what is
  // reserved.
  std::shared_ptr<PartitionObj> one = previewed->partitionAt(2048);
  ASSERT_TRUE(one);
  // A copy that differs in the reservation alone serves as the control, so any difference in the
  // growth limit comes from the reservation.
  PartitionMapRef unreserved = previewed->copy();
  unreserved->setTemporarilyReservedSpace(0);
  std::shared_ptr<PartitionObj> oneUnreserved = unreserved->partitionAt(2048);
  ASSERT_TRUE(oneUnreserved);
  // The limit depends on the map a partition belongs to, so make sure `one` belongs to the preview
  // and not to the copy.
  EXPECT_EQ(one->partitionMap(), previewed.get());
  // Says that the reservation lowers the limit by exactly its own size.
  EXPECT_EQ(one->maximumSize() + expected, oneUnreserved->maximumSize())
      << one->size() << " " << previewed->freeSpace() << " " << one->couldMove();

  // After the commit the space is usable.
  ASSERT_TRUE(commitQueue()) << failureText();
  FrozenPartitionMapRef back = reread(disk);
  ASSERT_TRUE(back);
  EXPECT_EQ(&back->scheme(), &gpt());
  EXPECT_EQ(back->temporarilyReservedSpace(), 0u);
  std::shared_ptr<PartitionObj> after = back->partitionAt(2048);
  ASSERT_TRUE(after);
  // With the reservation gone, the limit read from the disk is the one the unreserved copy
  // predicted.
  EXPECT_EQ(after->maximumSize(), oneUnreserved->maximumSize());
}

// ---------------------------------------------------------------- refusals

TEST_F(MapConvertTest, APartitionWhoseTypeHasNoCounterpartRefusesTheConversion) {
  // The first partition has a type the Apple scheme knows, so the refusal must come from the
  // second one, and the error must name that one.
  REQUIRE_TOOL("sgdisk");
  std::string raw;
  KXDiskRef disk = ImageDisk::make(sgdiskImage(
      dir, "linux", kImageBytes,
      {"-n", "1:2048:+4M", "-t", "1:AF00", "-n", "2:12288:+4M", "-t", "2:8300", "-c", "2:penguin"}, &raw));
  ASSERT_TRUE(controller->partitionMapForDevice(disk));
  // Neither the direct try nor the queued one may write, so one sum taken before both serves for
  // the check at the end.
  const std::string whole = testsupport::sha256OfRange(raw, 0, kImageBytes);

  // Applied alone: error 3 naming the partition.
  auto op = convert(disk, apple());
  EXPECT_FALSE(preview(op, disk));
  auto e = controller->failureError();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->domain(), "com.osgrove-systems.Tamsel.PartMapConvertOperation");
  EXPECT_EQ(e->code(), 3);
  // The expected text is built from the name the map gives the partition, so it does not depend on
  // how that name is formed.
  std::shared_ptr<PartitionObj> linux = controller->partitionMapForDevice(disk)->partitionAt(12288);
  ASSERT_TRUE(linux);
  EXPECT_EQ(e->localizedDescription(), "Unable to map partition type for partition " + linux->name() + ".");

  // Queued: the replay removes it.
  LogCapture capture;
  // Adding replays the queue. The conversion fails there, is taken out again and logged, and so
  // the add answers false and the queue is empty.
  EXPECT_FALSE(ops->addOperation(convert(disk, apple())));
  EXPECT_TRUE(ops->operations().empty()) << testing::PrintToString(queueText());
  EXPECT_TRUE(capture.contains("Removing operation ")) << testing::PrintToString(capture.lines());
  EXPECT_TRUE(capture.contains("as it will not work.")) << testing::PrintToString(capture.lines());
  EXPECT_EQ(testsupport::sha256OfRange(raw, 0, kImageBytes), whole);
}

TEST_F(MapConvertTest, AnOldSchemeThatCannotBeWipedStopsTheCommit) {
  REQUIRE_TOOL("sgdisk");
  std::string image;
  // Only the path of the image is needed, since FaultDisk makes its own disk from it.
  sgdiskImage(dir, "nowipe", kImageBytes, {"-n", "1:2048:+4M", "-t", "1:0700"}, &image);
  FaultDisk d(image, "nowipe");
  ASSERT_TRUE(controller->partitionMapForDevice(d.disk));
  // Taken before the fault is set, as the state that the final comparison goes by.
  const std::string before = d.contents();
  // The backup GUID header cannot be written.
  storagefixtures::fault_cache_fail_writes_at(d.faults, kImageBytes - 512, 512);
  auto op = convert(d.disk, pc());
  // The fault concerns writes alone, so a preview still succeeds, and the failure below belongs to
  // the commit.
  ASSERT_TRUE(preview(op->clone(), d.disk)) << failureText();
  // The original is committed, not a clone, because its map after is looked at below.
  EXPECT_FALSE(commit(op, d.disk));
  auto e = controller->failureError();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->domain(), "com.osgrove-systems.Tamsel.PartMapConvertOperation");
  // Code 1 is the failed wipe; a type that cannot be translated gives code 3 in the same domain.
  EXPECT_EQ(e->code(), 1);
  EXPECT_EQ(e->localizedDescription(), "Tamsel could not remove the old partition scheme, so the new partition "
                                       "scheme was not written. The old scheme may be partly erased.");
  // A failed commit must leave no map after, or the operation would look as if it had been
  // applied.
  EXPECT_FALSE(op->partitionMapAfter());
  // The disk is closed before its contents are compared, so they are read after the controller has
  // finished with it.
  controller->closeEverything();
  // No PC map was written: the MBR's entries are the protective one (what
  // the wipe did elsewhere stays).
  const std::string after = d.contents();
  // The 64 bytes from 446 are the four partition entries of 16 bytes each. A written PC map would
  // have replaced the protective entry.
  EXPECT_TRUE(after.substr(446, 64) == before.substr(446, 64));
  // The write to the last sector was refused, so the backup header must still be there byte for
  // byte.
  EXPECT_TRUE(after.substr(kImageBytes - 512, 512) == before.substr(kImageBytes - 512, 512));
}

// A PC scheme whose new maps cannot make their system partitions while
// `refuse` is set.
std::atomic<bool> refuseSystemPartitions{false};
// Behaves as a PC map until the flag is set. The flag is read on every call, so one scheme can
// pass a preview and then fail the commit.
class RefusingPCMap : public PCPartitionMap {
public:
  // Starts from a finished PC map, whose state it takes over by copying.
  explicit RefusingPCMap(const PCPartitionMap &source) : PCPartitionMap(source) {}
  bool recomputeSystemPartitions() override {
    // While refusing, the base class is not called at all.
    return !refuseSystemPartitions.load() && PCPartitionMap::recomputeSystemPartitions();
  }

protected:
  // Copies have to be of this class too; a plain PC map made by copying would no longer refuse.
  std::shared_ptr<PartitionMap> clone() const override { return std::make_shared<RefusingPCMap>(*this); }
};
// The override would hide any other makeMap() overloads of the base class, which the
// using-declaration keeps visible.
class RefusingPCScheme : public PCPartitionMapScheme {
public:
  using PCPartitionMapScheme::makeMap;
  // Lets the real scheme build the map and wraps the result; a map that could not be made stays
  // null.
  std::shared_ptr<PartitionMap> makeMap(const MapDeviceRef &device, size_t requiredSize) const override {
    auto made = PCPartitionMap::make(device, requiredSize);
    return made ? std::make_shared<RefusingPCMap>(*made) : nullptr;
  }
};

TEST_F(MapConvertTest, ANewMapThatCannotBeBuiltAtCommitLeavesTheOldSchemeIntact) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("wipefs");
  std::string raw;
  KXDiskRef disk = ImageDisk::make(sgdiskImage(dir, "refusing", kImageBytes,
                                               {"-n", "1:2048:+4M", "-t", "1:0700"}, &raw));
  ASSERT_TRUE(controller->partitionMapForDevice(disk));
  const std::string whole = testsupport::sha256OfRange(raw, 0, kImageBytes);
  // Static, so that it outlives the operations and maps that refer to it.
  static const RefusingPCScheme scheme;
  auto op = convert(disk, scheme);
  // Runs with the flag clear, which shows that the conversion is acceptable and that the failure
  // below comes from the commit alone.
  ASSERT_TRUE(preview(op->clone(), disk)) << failureText();
  refuseSystemPartitions = true;
  const bool committed = commit(op, disk);
  // Cleared before the first check, so that a failing one cannot leave the refusal on for later
  // work.
  refuseSystemPartitions = false;
  EXPECT_FALSE(committed);
  controller->closeEverything();
  // The whole image is unchanged, so the new map has to be built before the old scheme is wiped.
  // Wiping first would lose the only map when the build fails.
  EXPECT_EQ(testsupport::sha256OfRange(raw, 0, kImageBytes), whole);
  EXPECT_EQ(wipefsSignatures(raw), (std::vector<std::string>{"PMBR@0x1fe", "gpt@" + kGPTEnd, "gpt@0x200"}));
  testsupport::JudgeResult sg = testsupport::sgdiskJudge(raw);
  EXPECT_TRUE(sg) << sg.why << "\n" << sg.output;
}

// ---------------------------------------------------------------- the entry table's size

TEST_F(MapConvertTest, AnAppleMapTooSmallForItsEntriesIsBuiltAgainLarger) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("parted");
  REQUIRE_TOOL("mmls");
  // An alignment of one sector keeps sgdisk from shifting the starts: the bases are 512 blocks
  // apart, and the second one, 2560, is no multiple of sgdisk's usual 2048.
  std::vector<std::string> args{"-a", "1"};
  std::vector<JudgedPartition> layout;
  for (int i = 0; i < 100; i++) {
    // Partition 100 begins at 2048 + 99 * 512 = 52736 and ends at 53247, well inside the 65536
    // blocks of the image.
    const uint64_t base = 2048 + uint64_t(i) * 512;
    const std::string k = std::to_string(i + 1);
    // Four arguments for each partition. The end is inclusive, so base + 511 makes 512 blocks.
    for (const std::string &a :
         {std::string("-n"), k + ":" + std::to_string(base) + ":" + std::to_string(base + 511), std::string("-t"),
          k + ":AF00"})
      args.push_back(a);
    layout.push_back({base, 512});
  }
  std::string raw;
  KXDiskRef disk = ImageDisk::make(sgdiskImage(dir, "hundred", kImageBytes, args, &raw));
  FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(onDisk);
  ASSERT_EQ(dataLayout(*onDisk).size(), 100u);

  ASSERT_TRUE(ops->addOperation(convert(disk, apple()))) << failureText();
  auto queued = queuedConversion();
  ASSERT_TRUE(queued);
  // The default 63 slots were too few: the map was built again, and the
  // size it needs is kept for later replays.
  EXPECT_GT(queued->newMapRequiredSize(), 63u);
  ASSERT_TRUE(queued->partitionMapAfter());
  // One hundred partitions and the map's own entry already take 101 slots, more than 63 and within
  // 127.
  EXPECT_EQ(queued->partitionMapAfter()->actualSize(), 127u);
  // A replay must come out at the same size: neither back at the default nor larger each time.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(ops->recomputeAllPartitionMaps()) << failureText();
    // Asked for again, since the check is about the operation the queue holds after the replay.
    queued = queuedConversion();
    ASSERT_TRUE(queued && queued->partitionMapAfter());
    EXPECT_EQ(queued->partitionMapAfter()->actualSize(), 127u);
  }
  FrozenPartitionMapRef previewed = ops->partitionMapForDevice(disk);
  ASSERT_TRUE(previewed);
  EXPECT_EQ(dataLayout(*previewed), layout);

  ASSERT_TRUE(commitQueue()) << failureText();
  testsupport::JudgeResult mm = testsupport::mmlsJudge(raw, "mac");
  EXPECT_TRUE(mm) << mm.why << "\n" << mm.output;
  std::vector<JudgedPartition> listed;
  for (const auto &[p, type] : mmlsAppleEntries(mm.output)) {
    listed.push_back(p);
    // Every source entry was AF00, so one type is right for all of them.
    EXPECT_EQ(type, "Apple_HFS");
  }
  EXPECT_EQ(listed, layout) << mm.output;
  testsupport::JudgeResult pa = testsupport::partedJudge(raw);
  EXPECT_TRUE(pa) << pa.why;
  size_t rows = 0;
  std::istringstream lines(pa.output);
  std::string line;
  // Counts the rows for partitions: they begin with a number and hold positions in sectors, as in
  // "1:2048s:".
  while (std::getline(lines, line))
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) && line.find("s:") != std::string::npos)
      rows++;
  // At least a hundred and not exactly, because an entry for the map itself can be counted too.
  EXPECT_GE(rows, 100u) << pa.output;
}

// ---------------------------------------------------------------- a partition in the new reserved area

TEST_F(MapConvertTest, APartitionInTheNewMapsReservedAreaIsMovedFirst) {
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("sgdisk");
  std::string raw;
  // The last partition ends at the disk's last sector, where the GUID map
  // keeps its backup; free space below it.
  const uint64_t lastBase = kImageBlocks - 8192;
  // The second partition begins at 65536 - 8192 = 57344 and runs through block 65535, the very
  // sector a GUID backup header needs.
  KXDiskRef disk = ImageDisk::make(sfdiskImage(
      dir, "tail", kImageBytes,
      "label: dos\nstart=2048, size=8192, type=c\nstart=" + std::to_string(lastBase) + ", size=8192, type=c\n",
      &raw));
  FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(onDisk);
  ASSERT_EQ(dataLayout(*onDisk).size(), 2u) << zonesText(*onDisk);
  // The two partitions get different seeds, so the moved one cannot be taken for the other.
  testsupport::fillPattern(raw, 2048 * 512, 8192 * 512, 11);
  testsupport::fillPattern(raw, lastBase * 512, 8192 * 512, 12);

  // One conversion is added, but two operations are expected: the queue puts in the move that
  // clears the reserved area.
  ASSERT_TRUE(ops->addOperation(convert(disk, gpt()))) << failureText();
  std::vector<PartOperationRef> queue = ops->operations();
  ASSERT_EQ(queue.size(), 2u) << testing::PrintToString(queueText());
  // The move must be first, because the conversion needs the tail of the disk to be free by then.
  auto group = std::dynamic_pointer_cast<GroupPartMoveOperation>(queue[0]);
  ASSERT_TRUE(group) << testing::PrintToString(queueText());
  EXPECT_TRUE(std::dynamic_pointer_cast<PartMapConvertOperation>(queue[1]));
  EXPECT_TRUE(group->ignoreReservedSpaces());
  // The move was worked out by the program, so it is stored under "Moves" and not under "Manual
  // Moves".
  EXPECT_EQ(group->parameters().count("Moves"), 1u);

  ASSERT_TRUE(commitQueue()) << failureText();
  testsupport::JudgeResult sg = testsupport::sgdiskJudge(raw);
  EXPECT_TRUE(sg) << sg.why << "\n" << sg.output;
  // The entries are read by index below, so a wrong count has to end the test here.
  ASSERT_EQ(sg.layout.size(), 2u) << testsupport::layoutText(sg.layout);
  EXPECT_EQ(sg.layout[0], (JudgedPartition{2048, 8192}));
  // The size must stay as it was, while the new place is only required to be lower; the test does
  // not fix where the move puts the partition.
  EXPECT_EQ(sg.layout[1].size, 8192u);
  EXPECT_LT(sg.layout[1].start, lastBase);
  std::string why;
  EXPECT_TRUE(testsupport::holdsPattern(raw, 2048 * 512, 8192 * 512, 11, 2048 * 512, &why)) << why;
  // Reads wherever sgdisk found the partition, but expects the pattern that was written at its old
  // base.
  EXPECT_TRUE(testsupport::holdsPattern(raw, sg.layout[1].start * 512, 8192 * 512, 12, lastBase * 512, &why)) << why;
}

// ---------------------------------------------------------------- the queue's rules

TEST_F(MapConvertTest, TheQueuesRulesForConversions) {
  REQUIRE_TOOL("sgdisk");
  auto gptDisk = [&](const std::string &name) {
    return ImageDisk::make(sgdiskImage(dir, name, kImageBytes,
                                       {"-n", "1:2048:+4M", "-t", "1:0700", "-n", "2:12288:+4M", "-t", "2:0700"}));
  };
  auto pcDisk = [&](const std::string &name) {
    return ImageDisk::make(sfdiskImage(dir, name, kImageBytes,
                                       "label: dos\nstart=2048, size=8192, type=c\nstart=12288, size=8192, type=c\n"));
  };
  // Asks the queue's map and not the disk's, so after a queued conversion it gives the ID of the
  // partition in the converted map. Answers -100 if there is none.
  auto idAt = [&](const KXDiskRef &disk, int64_t base) {
    FrozenPartitionMapRef map = ops->partitionMapForDevice(disk);
    auto p = map ? map->partitionAt(base) : nullptr;
    return p ? p->partitionID() : int64_t(-100);
  };
  // The property starts with the opposite value, so the operation asks for a real change whichever
  // value is wanted.
  auto bootable = [](const KXDiskRef &disk, int64_t id, bool value) {
    return PartSetPropertyOperation::setPropertyOperationForDevice(
        disk, id, TMProperty::boolPropertyWithKey(kGPTPropBootable, kGPTPropBootable, !value), TMValue(value));
  };
  // One rule: what is queued first, the operation then added, and the commands that must remain.
  struct Row {
    const char *what;
    bool pcDisk;
    // Queues the operations before the new one (each accepted), answers
    // the new one.
    std::function<PartOperationRef(const KXDiskRef &)> setUp;
    // What addOperation() must answer. It is true as well where the new operation is absorbed by a
    // queued one or has nothing to do.
    bool answer;
    std::vector<std::string> after; // commands, with DISK for the disk's identifier
  };
  const Row rows[] = {
      {"a second conversion replaces the first", false,
       [&](const KXDiskRef &d) {
         // Replaced by the later conversion, so in the end the disk goes straight from GUID to
         // Apple.
         EXPECT_TRUE(ops->addOperation(convert(d, pc()))) << failureText();
         return convert(d, apple());
       },
       true, {"convert DISK to ApplePartitionMap"}},
      {"a conversion after a new map gives the new map its scheme and is not queued", false,
       [&](const KXDiskRef &d) {
         // The map is new and empty anyway, so changing its scheme does the same as converting it
         // would.
         EXPECT_TRUE(ops->addOperation(PartMakeMapOperation::createNewPartitionMapOfType(gpt(), d))) << failureText();
         return convert(d, apple());
       },
       true, {"makemap DISK Apple"}},
      {"a conversion to the scheme the disk has queues nothing", false,
       [&](const KXDiskRef &d) { return convert(d, gpt()); }, true, {}},
      {"a conversion comes before a grow and a create of its disk", false,
       [&](const KXDiskRef &d) {
         FrozenPartitionMapRef map = ops->partitionMapForDevice(d);
         auto two = map ? map->partitionAt(12288) : nullptr;
         EXPECT_TRUE(two);
         // A failed EXPECT does not stop the lambda, so the pointer is tested before it is used.
         if (two) {
           // Grows the partition from 8192 to 12288 blocks. It then ends at 24576, still short of
           // the create at 40960.
           EXPECT_TRUE(ops->addOperation(PartResizeOperation::resizeOperationForDevice(d, *two, 12288)))
               << failureText();
         }
         EXPECT_TRUE(ops->addOperation(PartCreateOperation::createOperationForDevice(
             d, std::string("new"), std::string("MS_Data_Partition"), 40960, 4096, -1)))
             << failureText();
         // Added last but expected first in the queue, while the grow and the create keep their
         // order behind it.
         return convert(d, pc());
       },
       true, {"convert DISK to PCPartitionMap", "resize", "create"}},
      {"GPT Bootable set on a carried-over partition goes into the conversion", true,
       [&](const KXDiskRef &d) {
         EXPECT_TRUE(ops->addOperation(convert(d, gpt()))) << failureText();
         // The ID is looked up after the conversion was queued, so it is one that the converted
         // map knows.
         return bootable(d, idAt(d, 2048), true);
       },
       true, {"convert DISK to GPTPartitionMap"}},
  };
  int n = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    KXDiskRef disk = row.pcDisk ? pcDisk("rules" + std::to_string(n++)) : gptDisk("rules" + std::to_string(n++));
    ASSERT_TRUE(ops->partitionMapForDevice(disk));
    auto commands = [&] {
      std::vector<std::string> got;
      for (const auto &op : ops->operations()) {
        std::string c = op->command();
        // Identifiers differ from image to image, so each occurrence is replaced to let one
        // expected text serve.
        for (size_t at = c.find(disk->identifier()); at != std::string::npos; at = c.find(disk->identifier()))
          c.replace(at, disk->identifier().size(), "DISK");
        // Resizes and creates by their verb only.
        if (op->isKindOf(PartOperationKind::Resize))
          c = "resize";
        else if (op->isKindOf(PartOperationKind::Create))
          c = "create";
        got.push_back(c);
      }
      return got;
    };
    // Drops the undo history of the row before, which an undo could otherwise reach.
    ops->undoManager()->removeAllActions();
    PartOperationRef added = row.setUp(disk);
    // Closes the setup as a step of its own; without this pass, the undo below could take the
    // setup's operations away too.
    endOfAction();
    // What the queue held before the add, and so what one undo has to bring back, including
    // operations the add replaced or reordered.
    const std::vector<std::string> before = commands();
    EXPECT_EQ(ops->addOperation(added), row.answer) << failureText();
    endOfAction();
    EXPECT_EQ(commands(), row.after);
    // One undo takes the add back, one redo brings it again.
    ops->undoManager()->undo();
    EXPECT_EQ(commands(), before);
    ops->undoManager()->redo();
    EXPECT_EQ(commands(), row.after);
    // The next row uses another disk but the same queue, so that queue has to be empty again.
    ops->cancelAllOperations();
    endOfAction();
  }

  // The bootable flag reaches the new entry as its boot state.
  KXDiskRef disk = pcDisk("boot");
  ASSERT_TRUE(ops->partitionMapForDevice(disk));
  ASSERT_TRUE(ops->addOperation(convert(disk, gpt())));
  // Both IDs come from the converted map, in which the flags are to be set.
  const int64_t one = idAt(disk, 2048), two = idAt(disk, 12288);
  ASSERT_TRUE(ops->addOperation(bootable(disk, one, true)));
  ASSERT_TRUE(ops->addOperation(bootable(disk, two, false)));
  auto queued = queuedConversion();
  ASSERT_TRUE(queued);
  // Both flags went into the conversion, the cleared one included.
  ASSERT_EQ(queued->properties().size(), 2u);
  FrozenPartitionMapRef previewed = ops->partitionMapForDevice(disk);
  ASSERT_TRUE(previewed);
  auto g1 = std::dynamic_pointer_cast<GPTPartitionObj>(previewed->partitionByID(one));
  auto g2 = std::dynamic_pointer_cast<GPTPartitionObj>(previewed->partitionByID(two));
  ASSERT_TRUE(g1 && g2) << zonesText(*previewed, true);
  // True reaches the entry as 1 and false as -1.
  EXPECT_EQ(g1->storedBootState(), 1);
  EXPECT_EQ(g2->storedBootState(), -1);
  ops->cancelAllOperations();
}

TEST_F(MapConvertTest, PropertiesForTheNewEntries) {
  REQUIRE_TOOL("sfdisk");
  KXDiskRef disk = ImageDisk::make(
      sfdiskImage(dir, "props", kImageBytes, "label: dos\nstart=2048, size=8192, type=c\n"));
  FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(onDisk);
  auto p = onDisk->partitionAt(2048);
  ASSERT_TRUE(p);
  auto op = convert(disk, gpt());
  // The operation itself is previewed, not a clone, because addProperty() checks partition IDs
  // against its map before.
  ASSERT_TRUE(preview(op, disk)) << failureText();
  auto prop = [](const std::string &key, bool value) {
    auto property = TMProperty::boolPropertyWithKey(key, key, value);
    property->setValue(TMValue(value));
    return property;
  };
  // Only what the GUID map takes at creation.
  EXPECT_FALSE(op->addProperty(prop(kGPTPropVisibleInWindows, false), p->partitionID()));
  // A partition the map before lacks.
  EXPECT_FALSE(op->addProperty(prop(kGPTPropBootable, true), 987654321));
  // A second value of one property for one partition replaces the first.
  EXPECT_TRUE(op->addProperty(prop(kGPTPropBootable, true), p->partitionID()));
  // The same property and partition as the line before, so the list must stay at one element, now
  // false.
  EXPECT_TRUE(op->addProperty(prop(kGPTPropBootable, false), p->partitionID()));
  ASSERT_EQ(op->properties().size(), 1u);
  EXPECT_FALSE(op->properties()[0].property->value().boolValue());
  // Copies keep them.
  auto copy = std::static_pointer_cast<PartMapConvertOperation>(op->clone());
  // A conversion is previewed and committed through clones, so a copy without its properties would
  // lose the flags.
  ASSERT_EQ(copy->properties().size(), 1u);
  EXPECT_EQ(copy->scheme(), &gpt());

  EXPECT_EQ(op->descriptiveName(), "Change Partition Scheme");
  EXPECT_EQ(op->command(), "convert " + disk->identifier() + " to GPTPartitionMap");
  EXPECT_EQ(op->formattedParameters(), std::optional<std::string>("New scheme GUID"));
  plist::Dictionary parameters = op->parameters();
  ASSERT_EQ(parameters.count("Scheme"), 1u);
}

TEST_F(MapConvertTest, ASetPropertyAfterTheConversionKeepsItsPartitionAcrossReplays) {
  REQUIRE_TOOL("sfdisk");
  KXDiskRef disk = ImageDisk::make(
      sfdiskImage(dir, "stable", kImageBytes, "label: dos\nstart=2048, size=8192, type=c\n"));
  ASSERT_TRUE(ops->partitionMapForDevice(disk));
  ASSERT_TRUE(ops->addOperation(convert(disk, gpt()))) << failureText();
  FrozenPartitionMapRef previewed = ops->partitionMapForDevice(disk);
  ASSERT_TRUE(previewed);
  auto p = previewed->partitionAt(2048);
  ASSERT_TRUE(p);
  auto carried = std::dynamic_pointer_cast<GPTPartitionObj>(p);
  ASSERT_TRUE(carried);
  // The flag has to start out false, or the check after each replay would prove nothing.
  ASSERT_FALSE(carried->visibleInWindows());
  // A property the new map does not take at creation: queued after the
  // conversion.
  auto set = PartSetPropertyOperation::setPropertyOperationForDevice(
      disk, p->partitionID(),
      TMProperty::boolPropertyWithKey(kGPTPropVisibleInWindows, kGPTPropVisibleInWindows, false), TMValue(true));
  ASSERT_TRUE(ops->addOperation(set)) << failureText();
  // Two operations, so the property was not absorbed by the conversion the way the bootable flag
  // is.
  ASSERT_EQ(ops->operations().size(), 2u) << testing::PrintToString(queueText());
  // The text includes the partition IDs, so a replay that numbers the zones differently shows up.
  const std::string first = zonesText(*ops->partitionMapForDevice(disk), true);
  for (int i = 0; i < 3; i++) {
    // Uses up an ID between replays. A conversion that drew fresh IDs each time would then give
    // others, and the queued property would lose its partition.
    PartitionMap::getAndIncrementNextPartitionID();
    ASSERT_TRUE(ops->recomputeAllPartitionMaps()) << failureText();
    ASSERT_EQ(ops->operations().size(), 2u) << testing::PrintToString(queueText());
    FrozenPartitionMapRef again = ops->partitionMapForDevice(disk);
    ASSERT_TRUE(again);
    EXPECT_EQ(zonesText(*again, true), first);
    // Looked up by the ID from the first preview, which is the one the queued property holds.
    auto changed = std::dynamic_pointer_cast<GPTPartitionObj>(again->partitionByID(p->partitionID()));
    ASSERT_TRUE(changed) << zonesText(*again, true);
    EXPECT_TRUE(changed->visibleInWindows());
  }
  ops->cancelAllOperations();
}

// ---------------------------------------------------------------- ordering

// An operation of a given kind (a wrap, a clone) on a disk.
class KindDouble : public PartDiskOperation {
public:
  // The kind is set right after construction, so callers get an operation that already answers as
  // the wanted one.
  static std::shared_ptr<KindDouble> make(const KXDiskRef &device, PartOperationKind kind) {
    auto op = std::shared_ptr<KindDouble>(new KindDouble(device));
    op->kind_ = kind;
    return op;
  }
  PartOperationRef clone() const override { return nullptr; }
  bool isKindOf(PartOperationKind kind) const override {
    // A clone answers as a create as well, so rules written for creates apply to it.
    return kind == kind_ || (kind_ == PartOperationKind::Clone && kind == PartOperationKind::Create) ||
           PartDiskOperation::isKindOf(kind);
  }
  std::string descriptiveName() const override { return "double"; }
  std::string command() const override { return "double"; }
  // Not needed: the ordering is worked out from the kind and the disk, and nothing is performed.
  PartitionMapRef applyWithContext(KXOperationContext &) override { return nullptr; }

private:
  explicit KindDouble(const KXDiskRef &device) : PartDiskOperation(device, 1) {}
  PartOperationKind kind_ = PartOperationKind::Disk;
};

TEST(MapConvertOrdering, AConversionComesBeforeGrowsWrapsAndCreatesOfItsDisk) {
  // Scripted disks do here, since no map is read and no tool is run.
  auto a = controllertest::ScriptedDisk::make("a");
  auto b = controllertest::ScriptedDisk::make("b");
  auto conversion = convert(a, gpt());
  auto grow = PartResizeOperation::resizeOperationForDevice(a, 1, 4096, false);
  // The original sizes are given by hand: 2048 to 4096 is a grow, which needs the new map's room,
  // and 2048 to 1024 is a shrink.
  grow->setOrigSize(2048);
  auto shrink = PartResizeOperation::resizeOperationForDevice(a, 1, 1024, false);
  shrink->setOrigSize(2048);
  // Each operation that takes up space on the disk must wait for the conversion. The same kinds on
  // disk b are left alone.
  struct Row {
    const char *what;
    PartOperationRef other;
    bool precedes;
  } rows[] = {
      {"a grow", grow, true},
      {"a shrink", shrink, false},
      {"a wrap", KindDouble::make(a, PartOperationKind::Wrap), true},
      {"a clone", KindDouble::make(a, PartOperationKind::Clone), true},
      {"a wrap of another disk", KindDouble::make(b, PartOperationKind::Wrap), false},
      {"a create", PartCreateOperation::createOperationForDevice(a, std::string("n"), std::string("MS_Data_Partition"),
                                                                 2048, 2048, -1),
       true},
      {"a create of another disk",
       PartCreateOperation::createOperationForDevice(b, std::string("n"), std::string("MS_Data_Partition"), 2048, 2048,
                                                     -1),
       false},
      {"a set-property", PartSetPropertyOperation::setPropertyOperationForDevice(
                             a, 1, TMProperty::boolPropertyWithKey(kGPTPropBootable, kGPTPropBootable, false),
                             TMValue(true)),
       false},
      {"a group move", GroupPartMoveOperation::groupMoveOperationForDevice(a), false},
  };
  // The group move row and the check after this loop cover both directions of one pair, so the
  // order between the two is never a tie.
  for (const Row &row : rows)
    EXPECT_EQ(conversion->shouldPrecede(*row.other), row.precedes) << row.what;
  // The group move of the disk comes before the conversion.
  EXPECT_TRUE(GroupPartMoveOperation::groupMoveOperationForDevice(a)->shouldPrecede(*conversion));
}

} // namespace
