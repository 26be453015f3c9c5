// The small operations that edit the map itself (change type, reorder,
// sort, expand the map) and the boot-code operation, on image disks made by
// independent tools: what the tools read afterwards, the bytes and the data
// that stay, the maps that refuse them, a boot-code write that never reaches
// the disk, and the texts of each operation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/foundation/log.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/maps/PartitionMapDetector.h"
#include "shared/maps/apm/ApplePartitionMap.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/model/PartitionTypeMap.h"
#include "shared/operations/PartChangeTypeOperation.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartExpandMapOperation.h"
#include "shared/operations/PartMakeMapOperation.h"
#include "shared/operations/PartReorderOperation.h"
#include "shared/operations/PartSortOperation.h"
#include "shared/operations/PartWriteMBRBootCodeOperation.h"
#include "tests/shared/operations/map_operation_test_support.h"

using namespace mapoptest;

namespace {

// The value `sgdisk -i N` prints after "KEY: ", up to the next blank.
std::string sgdiskInfo(const std::string &raw, unsigned number, const std::string &key) {
  // The text is cut at the first blank after the value, so a type line with a description behind
  // the GUID gives just the GUID. Without a blank after it the value runs to the end of the
  // output, because substr clamps the huge count.
  std::string info = testsupport::run_tool_ok({"sgdisk", "-i", std::to_string(number), raw});
  size_t at = info.find(key + ": ");
  // An absent key gives an empty string, so a caller that compares two results should first make
  // sure they are not empty; two missing values would compare equal.
  if (at == std::string::npos)
    return {};
  at += key.size() + 2;
  return info.substr(at, info.find_first_of(" \n", at) - at);
}

// (entry number, start sector) of every partition `parted -s -m` lists, in
// its order.
std::vector<std::pair<int, uint64_t>> partedEntries(const std::string &raw) {
  // With -m parted prints colon-separated records and with unit s each position carries an s, as
  // in "2:32768s:...". The number is the entry's place in the map, while the order of the lines
  // follows the position on the disk, so the two can differ.
  std::string out = testsupport::run_tool_ok({"parted", "-s", "-m", raw, "unit", "s", "print"});
  std::vector<std::pair<int, uint64_t>> v;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    int number = 0;
    unsigned long long start = 0;
    // sscanf counts conversions, so 2 means that both the number and the start were read. Header
    // lines that do not begin with a number followed by a colon fail here and are dropped.
    if (std::sscanf(line.c_str(), "%d:%llus:", &number, &start) == 2)
      v.push_back({number, start});
  }
  return v;
}

// (slot, start, end, description) of every row of `mmls -t mac` with a slot
// number.
struct MmlsRow {
  int slot;
  uint64_t start, end;
  std::string description;
};
// The rows keep the order in which mmls prints them, which is by start sector. Both start and end
// are inclusive sector numbers.
std::vector<MmlsRow> mmlsMacRows(const std::string &raw) {
  std::string out = testsupport::run_tool_ok({"mmls", "-t", "mac", raw});
  std::vector<MmlsRow> v;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string row, slot, description;
    unsigned long long start = 0, end = 0, length = 0;
    // Reading by blanks drops the headings, whose words do not convert to numbers. The zero-padded
    // columns are read as decimal, and description takes just the first word, which is enough for
    // names such as Apple_HFSX.
    if (!(fields >> row >> slot >> start >> end >> length >> description))
      continue;
    // Rows for metadata and unallocated space have a word or dashes in the slot column. They must
    // go before std::stoi, which would throw on them; a slot like 002 becomes 2.
    if (slot.find_first_not_of("0123456789") != std::string::npos)
      continue;
    v.push_back({std::stoi(slot), start, end, description});
  }
  return v;
}

// An Apple map whose sort fails.
class UnsortableAppleMap : public ApplePartitionMap {
public:
  // The source must be an Apple map, since the cast to a reference throws std::bad_cast on another
  // kind. The constructor is protected, so std::make_shared could not reach it and the object is
  // made with new inside a member.
  static PartitionMapRef from(const PartitionMap &source) {
    return std::shared_ptr<UnsortableAppleMap>(
        new UnsortableAppleMap(dynamic_cast<const ApplePartitionMap &>(source)));
  }
  bool sortPartitions() override { return false; }

protected:
  explicit UnsortableAppleMap(const ApplePartitionMap &source) : ApplePartitionMap(source) {}
  // A clone has this class again, so the failing sortPartitions survives when the map is copied
  // before it is changed. Without this override the copy would depend on the base class's clone.
  std::shared_ptr<PartitionMap> clone() const override {
    return std::shared_ptr<UnsortableAppleMap>(new UnsortableAppleMap(*this));
  }
};

class MapEditOperationsTest : public MapOperationTest {
protected:
  // Partition one covers sectors 2048 to 18431 (8 MiB is 16384 sectors) and two covers 20480 to
  // 28671, with a gap of 2048 sectors between them. The PC and Apple helpers below use the same
  // starts, so tests can look up 2048 or 20480 under each scheme.
  KXDiskRef gptDisk(const std::string &name) {
    return ImageDisk::make(sgdiskImage(dir, name, kImageBytes,
                                       {"-n", "1:2048:+8M", "-t", "1:0700", "-c", "1:one", "-n", "2:20480:+4M", "-t",
                                        "2:8300", "-c", "2:two"},
                                       &raw));
  }
  // The label ID is the 32-bit disk signature in the boot record. The default of zero stands for a
  // disk without one, which the boot-code test relies on. sfdisk reads the type codes as
  // hexadecimal.
  KXDiskRef pcDisk(const std::string &name, const std::string &labelID = "0x00000000") {
    return ImageDisk::make(sfdiskImage(dir, name, kImageBytes,
                                       "label: dos\nlabel-id: " + labelID +
                                           "\nstart=2048, size=16384, type=7\nstart=20480, size=8192, type=83\n",
                                       &raw));
  }
  // In 512-byte sectors 1 MiB is 2048 and 10 MiB is 20480, which gives the two starts shared with
  // the other helpers. parted also writes an entry for the map itself at block 1, so the first
  // partition made here is not the first entry.
  KXDiskRef appleDisk(const std::string &name) {
    return ImageDisk::make(partedImage(dir, name, kImageBytes,
                                       {"mklabel", "mac", "mkpart", "one", "hfs+", "1MiB", "9MiB", "mkpart", "two",
                                        "hfs+", "10MiB", "14MiB"},
                                       &raw));
  }
  // The ID comes from the map the controller gives at this moment. The base is compared again, so
  // a partition that is found for the sector but starts elsewhere yields -1, as do a missing map
  // and an empty place.
  int64_t idAt(const KXDiskRef &disk, int64_t base) {
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
    auto p = map ? map->partitionAt(base) : nullptr;
    return p && p->base() == base ? p->partitionID() : -1;
  }
  // The image grown to `bytes`, its descriptor rewritten for the new size,
  // and a disk over it.
  KXDiskRef grown(const std::string &name, uint64_t bytes) {
    // The name must be the one given to the helper that made the image, and that helper must be
    // the last one called, because raw still has to point at the same image. Extending the file
    // adds zero bytes at its end, so a GUID backup header stays where the old end was.
    const std::string descriptor = dir.file(name + ".vmdk");
    EXPECT_EQ(::truncate(raw.c_str(), off_t(bytes)), 0);
    std::remove(descriptor.c_str());
    EXPECT_EQ(vmdk_write_flat_descriptor(descriptor.c_str(), raw.c_str()), 0) << strerror(errno);
    return ImageDisk::make(descriptor);
  }

  // Path of the raw image that was made last. Each disk helper overwrites it, so checks on one
  // disk have to be finished before the next disk is made.
  std::string raw;
};

// ---------------------------------------------------------------- change type

TEST_F(MapEditOperationsTest, ChangeTypeWritesTheSchemesCodeForTheType) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("parted");
  REQUIRE_TOOL("mmls");
  enum Scheme { GPT, PC, APM };
  struct Case {
    const char *what;
    Scheme scheme;
    std::string type;    // the new type of the first partition
    std::string shown;   // what the tool shows of it
    std::string lacking; // a type the scheme has no code for
  } cases[] = {
      {"GUID", GPT, "Linux_Ext2FS", "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Windows_NTFS"},
      {"PC", PC, "Linux_Ext2FS", "83", "Apple_HFSX"},
      {"Apple", APM, "Apple_HFSX", "Apple_HFSX", "Apple_Free"},
  };
  // Raised for each case, so a pattern left over from one case cannot satisfy the check of
  // another.
  uint32_t seed = 500;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("type-") + c.what;
    KXDiskRef disk = c.scheme == GPT ? gptDisk(name) : c.scheme == PC ? pcDisk(name) : appleDisk(name);
    // The operation addresses a partition by its ID and not by its entry number. The ID is looked
    // up by start sector because the Apple map has its own entry ahead of the partitions.
    const int64_t id = idAt(disk, 2048);
    ASSERT_NE(id, -1);
    FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(disk);

    // A type the scheme lacks is refused.
    auto refused = PartChangeTypeOperation::changeTypeOperationForDevice(disk, id, c.lacking);
    EXPECT_FALSE(preview(refused, disk));

    // The new type reaches the disk; both partitions' data stays.
    seed++;
    std::map<int64_t, uint64_t> data; // base -> blocks
    // The lower bound leaves out the Apple map's own entry at block 1, and isFree leaves out the
    // gaps. What remains are the partitions at 2048 and 20480, hence the expected count of two.
    for (const auto &p : onDisk->partitions())
      if (!p->isFree() && p->base() >= 2048)
        data[p->base()] = p->size();
    ASSERT_EQ(data.size(), 2u);
    // Bases and sizes are in 512-byte blocks while the pattern helpers take bytes: base 2048
    // becomes offset 1048576, and 16384 blocks become 8388608 bytes.
    for (const auto &[base, size] : data)
      testsupport::fillPattern(raw, uint64_t(base) * 512, size * 512, seed);
    auto op = PartChangeTypeOperation::changeTypeOperationForDevice(disk, id, c.type);
    ASSERT_TRUE(commit(op, disk)) << failureText();
    ASSERT_TRUE(op->partitionMapAfter());
    // The partition is found under the ID it had before, so the change must keep the ID as well as
    // set the type.
    EXPECT_EQ(op->partitionMapAfter()->partitionByID(id)->type(), c.type);
    if (c.scheme == GPT) {
      EXPECT_EQ(sgdiskInfo(raw, 1, "Partition GUID code"), c.shown);
      testsupport::JudgeResult sg = testsupport::sgdiskJudge(raw);
      EXPECT_TRUE(sg) << sg.why << "\n" << sg.output;
    } else if (c.scheme == PC) {
      std::string code = testsupport::run_tool_ok({"sfdisk", "--part-type", raw, "1"});
      // Leading blanks of sfdisk's output are skipped, but the newline stays in the comparison, so
      // a longer code that merely begins with 83 does not pass.
      EXPECT_EQ(code.substr(code.find_first_not_of(' ')), c.shown + "\n");
      testsupport::JudgeResult sf = testsupport::sfdiskJudge(raw);
      EXPECT_TRUE(sf) << sf.why << "\n" << sf.output;
    } else {
      std::vector<MmlsRow> rows = mmlsMacRows(raw);
      // The row is found by its start sector, since slot numbers also count the map's own entry.
      auto row = std::find_if(rows.begin(), rows.end(), [](const MmlsRow &r) { return r.start == 2048; });
      ASSERT_NE(row, rows.end());
      EXPECT_EQ(row->description, c.shown);
      testsupport::JudgeResult mm = testsupport::mmlsJudge(raw, "mac");
      EXPECT_TRUE(mm) << mm.why << "\n" << mm.output;
    }
    std::string why;
    for (const auto &[base, size] : data)
      EXPECT_TRUE(testsupport::holdsPattern(raw, uint64_t(base) * 512, size * 512, seed, uint64_t(base) * 512, &why))
          << why;
    // This check goes through the program's own reader on the written disk, so it does not depend
    // on the map that the operation keeps in memory.
    FrozenPartitionMapRef back = reread(disk);
    ASSERT_TRUE(back && back->partitionAt(2048));
    EXPECT_EQ(back->partitionAt(2048)->type(), c.type);
  }
}

// ---------------------------------------------------------------- reorder

TEST_F(MapEditOperationsTest, ReorderMovesTheEntryWithItsGUIDAndRange) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = ImageDisk::make(sgdiskImage(dir, "reorder", kImageBytes,
                                               {"-n", "1:2048:+8M", "-c", "1:one", "-n", "2:20480:+4M", "-c",
                                                "2:two", "-n", "3:30720:+4M", "-c", "3:three"},
                                               &raw));
  // Slot 0 stays unused so that the index equals sgdisk's partition number, which starts at 1.
  std::string guid[4];
  for (unsigned n = 1; n <= 3; n++)
    guid[n] = sgdiskInfo(raw, n, "Partition unique GUID");
  // sgdiskInfo returns an empty string for a key it does not find, and comparisons of empty
  // strings later on would prove nothing.
  ASSERT_FALSE(guid[3].empty());

  // To its own entry: the order stays.
  auto same = PartReorderOperation::reorderOperationForDevice(disk, idAt(disk, 20480), 1);
  // The operation counts entries from 0 and sgdisk from 1, so index 1 is sgdisk's partition 2,
  // where the one at 20480 already is. A move that changes nothing must still commit successfully.
  ASSERT_TRUE(commit(same, disk)) << failureText();
  for (unsigned n = 1; n <= 3; n++)
    EXPECT_EQ(sgdiskInfo(raw, n, "Partition unique GUID"), guid[n]) << n;

  // The third to entry 1 (sgdisk's partition 2); the second moves up one.
  // (Entry 0 belongs to the first partition on a disk without an EFI system
  // partition, and the writer closes the gaps of a hand-set order.)
  controller->closeEverything();
  controller->flushPartitionMapsForDevice(disk);
  const int64_t bases[] = {2048, 20480, 30720};
  const uint64_t sizes[] = {16384, 8192, 8192};
  for (int i = 0; i < 3; i++)
    testsupport::fillPattern(raw, uint64_t(bases[i]) * 512, sizes[i] * 512, 81);
  // The entries go from 2048, 20480, 30720 to 2048, 30720, 20480. Only their places in the table
  // change; the sectors they describe stay, which is why the patterns are checked at the old bases
  // afterwards.
  auto op = PartReorderOperation::reorderOperationForDevice(disk, idAt(disk, 30720), 1);
  ASSERT_TRUE(commit(op, disk)) << failureText();
  std::string why;
  for (int i = 0; i < 3; i++)
    EXPECT_TRUE(testsupport::holdsPattern(raw, uint64_t(bases[i]) * 512, sizes[i] * 512, 81, uint64_t(bases[i]) * 512,
                                          &why))
        << why;
  testsupport::JudgeResult sg = testsupport::sgdiskJudge(raw);
  EXPECT_TRUE(sg) << sg.why << "\n" << sg.output;
  EXPECT_EQ(sgdiskInfo(raw, 2, "Partition unique GUID"), guid[3]);
  EXPECT_EQ(sgdiskInfo(raw, 2, "First sector"), "30720");
  // The last sector is inclusive: 30720 + 8192 - 1 = 38911.
  EXPECT_EQ(sgdiskInfo(raw, 2, "Last sector"), "38911");
  // The single quotes are part of what sgdisk prints around the name.
  EXPECT_EQ(sgdiskInfo(raw, 2, "Partition name"), "'three'");
  EXPECT_EQ(sgdiskInfo(raw, 3, "Partition unique GUID"), guid[2]);
  EXPECT_EQ(sgdiskInfo(raw, 3, "First sector"), "20480");
  EXPECT_EQ(sgdiskInfo(raw, 1, "Partition unique GUID"), guid[1]);

  // A partition that is not in the map is refused.
  auto gone = PartReorderOperation::reorderOperationForDevice(disk, 999999, 2);
  EXPECT_FALSE(preview(gone, disk));
}

// ---------------------------------------------------------------- sort

TEST_F(MapEditOperationsTest, SortPutsAppleEntriesInTheOrderOfTheirBases) {
  // The map is made with its entries out of order on purpose: a is created first at 16 MiB (sector
  // 32768) and b second at 2 MiB (sector 4096). A sort has to exchange entries 2 and 3 without
  // moving any data.
  REQUIRE_TOOL("parted");
  REQUIRE_TOOL("mmls");
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  KXDiskRef disk = ImageDisk::make(partedImage(
      dir, "sort", kImageBytes, {"mklabel", "mac", "mkpart", "a", "hfs+", "16MiB", "20MiB", "mkpart", "b", "hfs+", "2MiB", "6MiB"},
      &raw));
  // parted numbers the later one before the earlier one.
  ASSERT_EQ(partedEntries(raw), (std::vector<std::pair<int, uint64_t>>{{1, 1}, {3, 4096}, {2, 32768}}));
  // The two partitions have the same size, so they get different seeds; if the sort exchanged
  // their contents, both checks at the end would fail.
  testsupport::fillPattern(raw, 4096 * 512, 8192 * 512, 61);
  testsupport::fillPattern(raw, 32768 * 512, 8192 * 512, 62);

  auto op = PartSortOperation::sortOperationForDevice(disk);
  ASSERT_TRUE(commit(op, disk)) << failureText();
  std::vector<std::pair<int, uint64_t>> entries = partedEntries(raw);
  // parted lists by position, which would rise whether or not the sort worked. Sorting the pairs
  // puts them in order of entry number, so the loop below really tests that starts rise with the
  // numbers: 1, 4096, 32768.
  std::sort(entries.begin(), entries.end());
  ASSERT_EQ(entries.size(), 3u);
  for (size_t i = 1; i < entries.size(); i++)
    EXPECT_LT(entries[i - 1].second, entries[i].second) << entries[i].first;
  // This is the same test from the other side: mmls lists by start sector, so here the slot
  // numbers have to rise.
  std::vector<MmlsRow> rows = mmlsMacRows(raw);
  for (size_t i = 1; i < rows.size(); i++)
    EXPECT_LT(rows[i - 1].slot, rows[i].slot) << rows[i].start;
  testsupport::JudgeResult mm = testsupport::mmlsJudge(raw, "mac");
  EXPECT_TRUE(mm) << mm.why << "\n" << mm.output;
  std::string why;
  EXPECT_TRUE(testsupport::holdsPattern(raw, 4096 * 512, 8192 * 512, 61, 4096 * 512, &why)) << why;
  EXPECT_TRUE(testsupport::holdsPattern(raw, 32768 * 512, 8192 * 512, 62, 32768 * 512, &why)) << why;

  // PC and GUID maps have nothing to sort: refused without a reason.
  for (KXDiskRef other : {pcDisk("sort-pc"), gptDisk("sort-gpt")}) {
    // An error left by an earlier operation would look like a reason for this refusal, so it is
    // cleared before the preview.
    controller->setFailureError(std::nullopt);
    EXPECT_FALSE(preview(PartSortOperation::sortOperationForDevice(other), other));
    EXPECT_FALSE(controller->failureError()) << failureText();
  }

  // An Apple map whose sort fails says so.
  FrozenPartitionMapRef onDisk = reread(disk);
  ASSERT_TRUE(onDisk);
  // The controller's table now holds the map that cannot be sorted in place of the one read from
  // the disk, so the next operation on this disk starts from it. The disk itself is not touched.
  table->setEntry(disk, PartitionMap::freeze(UnsortableAppleMap::from(*onDisk)));
  controller->setFailureError(std::nullopt);
  EXPECT_FALSE(context(false)->performOperation(PartSortOperation::sortOperationForDevice(disk)));
  ASSERT_TRUE(controller->failureError());
  EXPECT_EQ(controller->failureError()->localizedDescription(), "Unexpected error trying to sort partitions.");
}

// ---------------------------------------------------------------- expand

TEST_F(MapEditOperationsTest, ExpandTakesTheMapToTheEndOfAGrownDisk) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("parted");
  REQUIRE_TOOL("mmls");
  // 48 MiB is 50331648 bytes, or 98304 blocks of 512 bytes, so the last block is 98303.
  constexpr uint64_t kGrownBytes = 48 * kMiB, kGrownBlocks = kGrownBytes / 512;
  // GUID: the backup header moves to the new end.
  {
    gptDisk("expand-gpt");
    KXDiskRef disk = grown("expand-gpt", kGrownBytes);
    testsupport::fillPattern(raw, 2048 * 512, 16384 * 512, 71);
    // sgdisk must find fault with the grown image first, as its backup header is no longer at the
    // end. Otherwise the clean result after the commit would not show that the operation did
    // anything.
    testsupport::JudgeResult before = testsupport::sgdiskJudge(raw);
    EXPECT_FALSE(before) << before.output;
    auto op = PartExpandMapOperation::expandMapOperationForDevice(disk);
    ASSERT_TRUE(commit(op, disk)) << failureText();
    testsupport::JudgeResult sg = testsupport::sgdiskJudge(raw);
    EXPECT_TRUE(sg) << sg.why << "\n" << sg.output;
    // The backup header takes block 98303 and its 32 blocks of entries 98271 to 98302, which
    // leaves 98270 = 98304 - 34 as the last usable sector. The newline in the search keeps a
    // longer number with the same beginning from matching.
    EXPECT_NE(testsupport::run_tool_ok({"sgdisk", "-p", raw})
                  .find("last usable sector is " + std::to_string(kGrownBlocks - 34) + "\n"),
              std::string::npos);
    std::string why;
    EXPECT_TRUE(testsupport::holdsPattern(raw, 2048 * 512, 16384 * 512, 71, 2048 * 512, &why)) << why;
  }
  // Apple: free space to the new end.
  {
    appleDisk("expand-apple");
    KXDiskRef disk = grown("expand-apple", kGrownBytes);
    testsupport::fillPattern(raw, 2048 * 512, 16384 * 512, 72);
    auto op = PartExpandMapOperation::expandMapOperationForDevice(disk);
    ASSERT_TRUE(commit(op, disk)) << failureText();
    std::string why;
    EXPECT_TRUE(testsupport::holdsPattern(raw, 2048 * 512, 16384 * 512, 72, 2048 * 512, &why)) << why;
    testsupport::JudgeResult mm = testsupport::mmlsJudge(raw, "mac");
    EXPECT_TRUE(mm) << mm.why << "\n" << mm.output;
    std::vector<MmlsRow> rows = mmlsMacRows(raw);
    ASSERT_FALSE(rows.empty());
    // The row with the greatest end is taken instead of the last one printed, so the check does
    // not rest on the order of the listing. Ends are inclusive, so it has to reach block 98303.
    auto last = std::max_element(rows.begin(), rows.end(),
                                 [](const MmlsRow &a, const MmlsRow &b) { return a.end < b.end; });
    EXPECT_EQ(last->description, "Apple_Free");
    EXPECT_EQ(last->end, kGrownBlocks - 1) << mm.output;
  }
  // Nothing recognised: nothing to expand.
  {
    auto blank = ImageDisk::make(flatImage(dir, "expand-blank", kImageBytes));
    EXPECT_FALSE(preview(PartExpandMapOperation::expandMapOperationForDevice(blank), blank));
  }
  // Queued after a create of the disk, it goes before it.
  {
    gptDisk("expand-order");
    KXDiskRef disk = grown("expand-order", kGrownBytes);
    ASSERT_TRUE(controller->partitionMapForDevice(disk));
    auto ops = KXOperationController::create(controller);
    auto create = PartCreateOperation::createOperationForDevice(disk, std::string("new"), std::string("Apple_HFS"),
                                                                40960, 8192, -1);
    ASSERT_TRUE(ops->addOperation(create)) << failureText();
    // The expansion is added second but must stand first in the queue, so that the map already
    // covers the grown disk when the create is applied.
    ASSERT_TRUE(ops->addOperation(PartExpandMapOperation::expandMapOperationForDevice(disk))) << failureText();
    std::vector<PartOperationRef> queue = ops->operations();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0]->className(), "PartExpandMapOperation");
    EXPECT_EQ(queue[1], create);
    // This case is about the order alone; the queue is dropped without a commit.
    ops->cancelAllOperations();
  }
}

// ---------------------------------------------------------------- boot code

TEST_F(MapEditOperationsTest, BootCodeReplacesTheFirst440BytesOnly) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("cmp");
  const std::string loader = PartitionTypeMap::resourceFile("mbr");
  // The boot code must fill exactly the bytes before the disk signature at offset 440. A longer
  // file would run into the signature and a shorter one would make the cmp below fail.
  ASSERT_EQ(testsupport::read_file(loader).size(), 440u) << loader;
  struct Case {
    const char *what;
    bool gpt;
    std::string labelID;
    uint32_t signature; // 0: a new one is made
  } cases[] = {
      {"PC without a disk signature", false, "0x00000000", 0},
      {"PC with a disk signature", false, "0x12345678", 0x12345678},
      {"GUID (a protective record without a signature)", true, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The label ID is part of the name so that the two PC cases get separate image files.
    const std::string name = c.gpt ? "boot-gpt" : "boot-pc-" + c.labelID;
    KXDiskRef disk = c.gpt ? gptDisk(name) : pcDisk(name, c.labelID);
    const std::string before = testsupport::read_file(raw);
    uint32_t signature = 0;
    // The signature is the four bytes at offset 440, stored little-endian: 0x12345678 lies on the
    // disk as 78 56 34 12. The assertion that follows confirms that the image starts in the state
    // the case describes.
    std::memcpy(&signature, before.data() + 440, 4);
    ASSERT_EQ(signature, c.signature);

    auto op = PartWriteMBRBootCodeOperation::writeMBRBootCodeOperationForDevice(disk);
    ASSERT_TRUE(commit(op, disk)) << failureText();
    // Boot code is an extra interface that some maps implement. The cast gives null for a map
    // without it, so it is checked before use.
    auto marked = dynamic_cast<const PartitionMapHasMBRBootCode *>(op->partitionMapAfter().get());
    ASSERT_TRUE(marked);
    EXPECT_TRUE(marked->hasMBRBootCode());

    TaskResult same = testsupport::run_tool({"cmp", "-n", "440", raw, loader});
    EXPECT_EQ(same.exitStatus, 0) << same.output << same.error;
    const std::string after = testsupport::read_file(raw);
    ASSERT_EQ(after.size(), before.size());
    uint32_t written = 0;
    std::memcpy(&written, after.data() + 440, 4);
    // A zero signature has to be replaced by some other value, which cannot be predicted, while an
    // existing one has to survive, because systems identify the disk by it.
    if (c.signature == 0)
      EXPECT_NE(written, 0u);
    else
      EXPECT_EQ(written, c.signature);
    // Everything from byte 444 on (the MBR's entries, the GUID tables and
    // every partition) is as it was.
    EXPECT_TRUE(after.compare(444, std::string::npos, before, 444, std::string::npos) == 0);
    FrozenPartitionMapRef back = reread(disk);
    auto readBack = dynamic_cast<const PartitionMapHasMBRBootCode *>(back.get());
    ASSERT_TRUE(readBack);
    EXPECT_TRUE(readBack->hasMBRBootCode());
  }

  // An Apple map keeps no boot code.
  KXDiskRef apple = appleDisk("boot-apple");
  EXPECT_FALSE(preview(PartWriteMBRBootCodeOperation::writeMBRBootCodeOperationForDevice(apple), apple));
}

TEST_F(MapEditOperationsTest, ABootCodeWriteThatNeverReachesTheDiskFails) {
  REQUIRE_TOOL("sfdisk");
  std::string image;
  sfdiskImage(dir, "boot-fault", kImageBytes, "label: dos\nstart=2048, size=16384, type=7\n", &image);
  FaultDisk d(image, "boot-fault");
  FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(d.disk);
  ASSERT_TRUE(onDisk);
  const std::string before = d.contents();
  // Block 0 cannot be written: the block cache takes the loader, and its
  // write-back fails.
  storagefixtures::fault_cache_fail_writes_at(d.faults, 0, 512, EIO);
  auto op = PartWriteMBRBootCodeOperation::writeMBRBootCodeOperationForDevice(d.disk);
  // The capture has to exist before the commit, since the log line it looks for is written while
  // the commit fails.
  LogCapture capture;
  EXPECT_FALSE(commit(op, d.disk));
  ASSERT_TRUE(controller->failureError());
  EXPECT_EQ(controller->failureError()->localizedDescription(),
            "Could not write MBR boot code to disk (error " + std::to_string(EIO) + ")");
  EXPECT_TRUE(capture.contains("-[PartWriteMBRBootCode commitWithDiskCache]: write failed " + std::to_string(EIO)));
  // This compares the map reference itself: the table must still hold the very map read before the
  // commit, not an equal copy or the operation's result.
  EXPECT_EQ(table->entry(d.disk), onDisk); // nothing published
  // Everything is closed while the fault is still in force. With the rules cleared first, a block
  // still waiting in the cache could reach the disk at closing and spoil the comparison below.
  controller->closeEverything();
  storagefixtures::fault_cache_clear_rules(d.faults);
  // Compared as a plain condition so that a failure does not print two whole disk images.
  EXPECT_TRUE(d.contents() == before);
}

// ---------------------------------------------------------------- texts

TEST_F(MapEditOperationsTest, TheTextsOfEachOperation) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptDisk("texts");
  const std::string id = disk->identifier(), shortName = disk->shortDisplayName();
  const int64_t first = idAt(disk, 2048);
  const std::string gptName = GPTPartitionMapScheme::shared().userVisibleName();
  struct Case {
    PartOperationRef op;
    std::string descriptiveName, command, status, parameters;
    // Empty for operations that have no text for their parameters; that is different from an empty
    // string.
    std::optional<std::string> formatted;
    std::vector<std::string> warnings;
  } cases[] = {
      {PartMakeMapOperation::createNewPartitionMapOfType(GPTPartitionMapScheme::shared(), disk), "Make Map",
       "makemap " + id + " " + gptName, "Create partition map on " + shortName, "{Scheme = GPTPartitionMap; }",
       "Partition map type \"" + gptName + "\"", {"All data on this device will be lost."}},
      {PartChangeTypeOperation::changeTypeOperationForDevice(disk, first, "Linux_Ext2FS"), "Change Type",
       "change-type " + id + " 0 \"Linux_Ext2FS\"", "Change type of partition one on " + shortName,
       "{New type = Linux_Ext2FS; }", "New type: Linux",
       {"Changing partition types can lead to data loss."}},
      {PartReorderOperation::reorderOperationForDevice(disk, first, 4), "Reorder", "reorder " + id + " 0 4",
       "Reorder partition(s) one on " + shortName, "{Index = 4; }", std::nullopt, {}},
      {PartSortOperation::sortOperationForDevice(disk), "Sort", "sort " + id, "Sort partition map on " + shortName,
       "{}", std::nullopt, {}},
      {PartExpandMapOperation::expandMapOperationForDevice(disk), "Expand P/map", "expand-pmap " + id,
       "Expand P/map partition(s) n/a on " + shortName, "{}", std::nullopt, {}},
      {PartWriteMBRBootCodeOperation::writeMBRBootCodeOperationForDevice(disk), "Write MBR Boot Code",
       "write-mbr-boot-code " + id, "Write MBR Boot Code partition(s) n/a on " + shortName, "{}", std::nullopt, {}},
  };
  // Before the first apply the change of type names no partition.
  EXPECT_EQ(cases[1].op->statusString(), "Change type of partition on " + shortName);
  // The expected texts name partition one, which the change of type learns only when it is
  // applied, so each operation is previewed before its texts are read.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.descriptiveName);
    preview(c.op, disk); // the sort refuses a GUID map; its texts stand
    EXPECT_EQ(c.op->descriptiveName(), c.descriptiveName);
    EXPECT_EQ(c.op->command(), c.command);
    EXPECT_EQ(c.op->statusString(), c.status);
    EXPECT_EQ(describePlistDictionary(c.op->parameters()), c.parameters);
    EXPECT_EQ(c.op->formattedParameters(), c.formatted);
    EXPECT_EQ(c.op->warnings(), c.warnings);
  }
}

} // namespace
