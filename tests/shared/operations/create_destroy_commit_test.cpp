// Creates and destroys committed one at a time to image disks made by
// independent tools (sgdisk, sfdisk with a logical partition in an extended
// one, parted's Apple maps): the tools accept each written map and list
// exactly the previewed layout, our reader reads it back, and no byte
// outside the map's own sectors changes.
#include <gtest/gtest.h>

#include <sstream>

#include "shared/maps/pc/PCPartition.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartDestroyOperation.h"
#include "tests/shared/operations/operation_test_support.h"
#include "tests/support/judges.h"

using namespace controllertest;
using namespace optest;
using testsupport::JudgedPartition;
using testsupport::JudgeResult;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kImageBytes = 32 * kMiB;

enum class Scheme { GPT, PC, APM };

// One committed operation: a create of a type at a base with a size, or a
// destroy of the partition that starts at `base`.
struct Step {
  bool create;
  int64_t base;
  uint64_t size = 0;
  std::string type, name;
};

struct Case {
  const char *what;
  Scheme scheme;
  std::vector<Step> steps;
};

const char *mmlsType(Scheme s) { return s == Scheme::GPT ? "gpt" : s == Scheme::PC ? "dos" : "mac"; }

// The blocks a map keeps for itself: everything outside its usable area,
// the PC map's boot records and the Apple map's own entry.
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>; // [from, to) in blocks
Ranges ownSectors(const PartitionMap &map) {
  Ranges v{{0, map.usableStart()}, {map.usableEnd() + 1, map.diskBlocks()}};
  for (const auto &p : map.partitions()) {
    auto pc = std::dynamic_pointer_cast<PCPartitionObj>(p);
    if ((pc && pc->isBootRecord()) || p->type() == "Apple_partition_map")
      v.push_back({uint64_t(p->base()), uint64_t(p->end())});
  }
  return v;
}

// The blocks of [0, blocks) outside every range of `own`.
Ranges outside(Ranges own, uint64_t blocks) {
  std::sort(own.begin(), own.end());
  Ranges free;
  uint64_t at = 0;
  for (const auto &[from, to] : own) {
    if (from > at)
      free.push_back({at, std::min(from, blocks)});
    at = std::max(at, to);
  }
  if (at < blocks)
    free.push_back({at, blocks});
  return free;
}

// The partitions a tool lists of a map, by position: every partition but
// free space and boot records; the Apple map's own entry, its free entries
// and the PC map's extended container (from its first extended boot record
// to the end of the last logical partition) for the tools that list them.
std::vector<JudgedPartition> listed(const PartitionMap &map, bool mapEntry, bool container, bool appleFree) {
  std::vector<JudgedPartition> v;
  int64_t firstEBR = -1, lastEnd = 0;
  for (const auto &zone : map.orderedZones()) {
    auto p = std::dynamic_pointer_cast<PartitionObj>(zone);
    if (!p)
      continue;
    auto pc = std::dynamic_pointer_cast<PCPartitionObj>(p);
    if (pc && pc->isBootRecord()) {
      if (p->base() != 0 && firstEBR < 0)
        firstEBR = p->base();
      continue;
    }
    if (p->isTemporary())
      continue;
    if (p->isFree()) {
      if (appleFree && p->type() == "Apple_Free")
        v.push_back({uint64_t(p->base()), p->size()});
      continue;
    }
    if (p->type() == "Apple_partition_map" && !mapEntry)
      continue;
    v.push_back({uint64_t(p->base()), p->size()});
    if (firstEBR >= 0)
      lastEnd = std::max(lastEnd, p->end());
  }
  if (container && firstEBR >= 0) {
    v.push_back({uint64_t(firstEBR), uint64_t(lastEnd - firstEBR)});
    std::sort(v.begin(), v.end(), [](const JudgedPartition &a, const JudgedPartition &b) { return a.start < b.start; });
  }
  return v;
}

std::string zonesText(const PartitionMap &map) {
  std::ostringstream out;
  for (const auto &zone : map.orderedZones()) {
    auto p = std::dynamic_pointer_cast<PartitionObj>(zone);
    out << zone->base() << "+" << zone->size() << (zone->isFree() ? " free" : "");
    if (p)
      out << " " << p->type();
    out << "\n";
  }
  return out.str();
}

class CreateDestroyCommitTest : public ControllerTest {
protected:
  void SetUp() override {
    ControllerTest::SetUp();
    table = std::make_shared<TableOperationController>(controller);
  }

  KXDiskRef makeDisk(Scheme s, const std::string &name) {
    if (s == Scheme::GPT)
      return ImageDisk::make(sgdiskImage(dir, name, kImageBytes,
                                         {"-n", "1:2048:+8M", "-t", "1:0700", "-c", "1:one", "-n", "2:20480:+4M",
                                          "-t", "2:8300", "-c", "2:two"},
                                         &raw));
    if (s == Scheme::PC)
      return ImageDisk::make(sfdiskImage(dir, name, kImageBytes,
                                         "label: dos\nstart=2048, size=4096, type=83\n"
                                         "start=8192, size=4096, type=7\nstart=14336, size=4096, type=c\n"
                                         "start=20480, size=40960, type=5\n"
                                         "start=22528, size=4096, type=83\nstart=28672, size=4096, type=7\n",
                                         &raw));
    return ImageDisk::make(partedImage(dir, name, kImageBytes,
                                       {"mklabel", "mac", "mkpart", "one", "hfs+", "1MiB", "9MiB", "mkpart", "two",
                                        "hfs+", "10MiB", "14MiB"},
                                       &raw));
  }
  std::string failureText() const {
    auto e = controller->failureError();
    return e ? e->domain() + " " + std::to_string(e->code()) + ": " + e->localizedDescription() : "(none)";
  }

  std::shared_ptr<TableOperationController> table;
  std::string raw;
};

TEST_F(CreateDestroyCommitTest, CreatesAndDestroysOnImageDisks) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("parted");
  REQUIRE_TOOL("mmls");
  const Case cases[] = {
      {"GUID", Scheme::GPT,
       {{true, 32768, 8192, "MS_Data_Partition", "new"}, {false, 2048, 0, "", ""}, {true, 2048, 4096, "Apple_HFS", "again"},
        {false, 20480, 0, "", ""}}},
      // Three primaries and two logical partitions; the map keeps three
      // primaries and makes the rest logical, and none when four remain.
      {"PC with logical partitions", Scheme::PC,
       {{true, 34816, 4096, "Windows_FAT_32", "logical"}, {false, 2048, 0, "", ""}, {false, 28672, 0, "", ""},
        {true, 2048, 4096, "Windows_NTFS", "first"}}},
      {"Apple", Scheme::APM,
       {{true, 32768, 8192, "Apple_HFS", "new"}, {false, 2048, 0, "", ""}, {true, 4096, 4096, "Apple_HFS", "again"}}},
  };
  uint32_t seed = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KXDiskRef disk = makeDisk(c.scheme, std::string("commit-") + mmlsType(c.scheme));
    for (const Step &step : c.steps) {
      SCOPED_TRACE(testing::Message() << (step.create ? "create at " : "destroy at ") << step.base);
      FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(disk);
      ASSERT_TRUE(onDisk);
      PartOperationRef op;
      if (step.create) {
        op = PartCreateOperation::createOperationForDevice(disk, step.name, step.type, step.base, step.size, -1);
      } else {
        std::shared_ptr<PartitionObj> victim = onDisk->partitionAt(step.base);
        ASSERT_TRUE(victim && victim->base() == step.base) << zonesText(*onDisk);
        op = PartDestroyOperation::destroyOperationForDevice(disk, victim->partitionID());
      }

      // The preview.
      table->setEntry(disk, onDisk);
      PartOperationRef previewed = op->clone();
      ASSERT_TRUE(KXOperationContext::contextWithOperationController(table)->performOperation(previewed))
          << failureText() << "\n" << zonesText(*onDisk);
      FrozenPartitionMapRef expected = std::dynamic_pointer_cast<PartDiskOperation>(previewed)->partitionMapAfter();
      ASSERT_TRUE(expected);
      // The previewed map holds the change, and nothing else changed.
      std::vector<JudgedPartition> layoutBefore = listed(*onDisk, false, false, false);
      if (step.create) {
        layoutBefore.push_back({uint64_t(step.base), step.size});
        std::sort(layoutBefore.begin(), layoutBefore.end(),
                  [](const JudgedPartition &a, const JudgedPartition &b) { return a.start < b.start; });
        auto create = std::dynamic_pointer_cast<PartCreateOperation>(op);
        std::shared_ptr<PartitionObj> made = expected->partitionByID(create->partition());
        ASSERT_TRUE(made);
        EXPECT_EQ(made->type(), step.type);
      } else {
        std::erase_if(layoutBefore, [&](const JudgedPartition &p) { return p.start == uint64_t(step.base); });
      }
      EXPECT_EQ(listed(*expected, false, false, false), layoutBefore) << zonesText(*expected);

      // Every block the map does not keep for itself holds a pattern.
      seed++;
      const uint64_t blocks = onDisk->diskBlocks();
      for (const auto &[from, to] : outside(ownSectors(*onDisk), blocks))
        testsupport::fillPattern(raw, from * 512, (to - from) * 512, seed);
      std::map<std::pair<int64_t, uint64_t>, std::string> hashes;
      const Ranges keptByMap = ownSectors(*expected);
      for (const auto &p : expected->partitions())
        if (!p->isFree() && std::find(keptByMap.begin(), keptByMap.end(),
                                      std::make_pair(uint64_t(p->base()), uint64_t(p->end()))) == keptByMap.end())
          hashes[{p->base(), p->size()}] = testsupport::sha256OfRange(raw, uint64_t(p->base()) * 512, p->sizeInBytes());

      // The commit.
      table->setEntry(disk, onDisk);
      auto committing = KXOperationContext::contextWithOperationController(table);
      committing->setShouldCommit(true);
      ASSERT_TRUE(committing->performOperation(op)) << failureText();

      // The tools.
      EXPECT_FALSE(hashes.empty());
      JudgeResult pa = testsupport::partedJudge(raw);
      EXPECT_TRUE(pa) << pa.why << "\n" << pa.output;
      EXPECT_EQ(pa.layout, listed(*expected, true, true, false))
          << testsupport::layoutText(pa.layout) << "\n" << zonesText(*expected);
      JudgeResult mm = testsupport::mmlsJudge(raw, mmlsType(c.scheme));
      EXPECT_TRUE(mm) << mm.why << "\n" << mm.output;
      EXPECT_EQ(mm.layout, listed(*expected, true, false, true))
          << testsupport::layoutText(mm.layout) << "\n" << mm.output << zonesText(*expected);
      if (c.scheme != Scheme::APM) {
        JudgeResult sf = testsupport::sfdiskJudge(raw);
        EXPECT_TRUE(sf) << sf.why << "\n" << sf.output;
        EXPECT_EQ(sf.layout, listed(*expected, false, true, false))
            << testsupport::layoutText(sf.layout) << "\n" << zonesText(*expected);
      }
      if (c.scheme == Scheme::GPT) {
        JudgeResult sg = testsupport::sgdiskJudge(raw);
        EXPECT_TRUE(sg) << sg.why << "\n" << sg.output;
        EXPECT_EQ(sg.layout, listed(*expected, false, false, false)) << testsupport::layoutText(sg.layout);
      }

      // No byte outside the map's own sectors, before or after, changed;
      // the partitions that stay, and the new one's space, hash as before.
      Ranges own = ownSectors(*onDisk), ownAfter = ownSectors(*expected);
      own.insert(own.end(), ownAfter.begin(), ownAfter.end());
      std::string why;
      for (const auto &[from, to] : outside(own, blocks))
        EXPECT_TRUE(testsupport::holdsPattern(raw, from * 512, (to - from) * 512, seed, from * 512, &why)) << why;
      for (const auto &[where, hash] : hashes)
        EXPECT_EQ(testsupport::sha256OfRange(raw, uint64_t(where.first) * 512, where.second * 512), hash)
            << where.first << "+" << where.second;

      // Read back from the disk, the map is the previewed one.
      controller->closeEverything();
      controller->flushPartitionMapsForDevice(disk);
      FrozenPartitionMapRef reread = controller->partitionMapForDevice(disk);
      ASSERT_TRUE(reread);
      EXPECT_EQ(zonesText(*reread), zonesText(*expected));
    }
  }
}

} // namespace
