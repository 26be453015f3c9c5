// The make-map operation on image disks made by independent tools: the
// signatures left afterwards (wipefs lists every one it finds), the tools'
// view of the new map, the data that stays, the IDs a replayed queue gives
// the new map, and the disks it runs on.
#include <gtest/gtest.h>

#include "shared/controllers/KXOperationController.h"
#include "shared/maps/PartitionMapDetector.h"
#include "shared/maps/apm/ApplePartitionMap.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartMakeMapOperation.h"
#include "tests/shared/operations/map_operation_test_support.h"

using namespace mapoptest;

namespace {

// Blocks of the images that no map of the tests keeps for itself.
constexpr uint64_t kDataFrom = 2048, kDataTo = kImageBlocks - 2048;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

enum class Build { AppleAndPC, GPT, PC, Apple };

class MakeMapTest : public MapOperationTest {
protected:
  // A 32 MiB image disk made by the tools; `raw` is its image.
  KXDiskRef makeDisk(Build build, const std::string &name) {
    switch (build) {
    case Build::AppleAndPC: {
      // An Apple map with a PC MBR over it: sfdisk writes its record without
      // wiping the Apple one.
      std::string descriptor = flatImage(dir, name, kImageBytes, &raw);
      testsupport::run_tool_ok({"parted", "-s", raw, "mklabel", "mac"});
      testsupport::run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", "--wipe", "never", raw},
                               "label: dos\nstart=4096, size=8192, type=83\n");
      return ImageDisk::make(descriptor);
    }
    case Build::GPT:
      return ImageDisk::make(sgdiskImage(dir, name, kImageBytes,
                                         {"-n", "1:2048:+8M", "-t", "1:0700", "-n", "2:20480:+4M", "-t", "2:8300"},
                                         &raw));
    case Build::PC:
      return ImageDisk::make(sfdiskImage(dir, name, kImageBytes,
                                         "label: dos\nstart=2048, size=16384, type=7\nstart=20480, size=8192, type=83\n",
                                         &raw));
    case Build::Apple:
      return ImageDisk::make(
          partedImage(dir, name, kImageBytes, {"mklabel", "mac", "mkpart", "one", "hfs+", "1MiB", "9MiB"}, &raw));
    }
    return nullptr;
  }
  std::string raw;
};

TEST_F(MakeMapTest, ANewMapReplacesEveryOtherSchemesSignatures) {
  REQUIRE_TOOL("wipefs");
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("parted");
  REQUIRE_TOOL("mmls");
  const std::string gptEnd = "0x1fffe00"; // the backup header of a 32 MiB image
  struct Case {
    const char *what;
    Build build;
    std::vector<std::string> signaturesBefore;
    const PartitionMapScheme &scheme;
    std::vector<std::string> signaturesAfter;
  } cases[] = {
      {"GPT over an Apple map and a PC record", Build::AppleAndPC, {"dos@0x1fe", "mac@0x0"},
       GPTPartitionMapScheme::shared(), {"PMBR@0x1fe", "gpt@0x200", "gpt@" + gptEnd}},
      {"PC over GPT", Build::GPT, {"PMBR@0x1fe", "gpt@0x200", "gpt@" + gptEnd}, PCPartitionMapScheme::shared(),
       {"dos@0x1fe"}},
      {"Apple over PC", Build::PC, {"dos@0x1fe"}, ApplePartitionMapScheme::shared(), {"mac@0x0"}},
      {"GPT over GPT", Build::GPT, {"PMBR@0x1fe", "gpt@0x200", "gpt@" + gptEnd}, GPTPartitionMapScheme::shared(),
       {"PMBR@0x1fe", "gpt@0x200", "gpt@" + gptEnd}},
      // A map-less disk: the old map's signatures go and nothing is written.
      {"no map over GPT", Build::GPT, {"PMBR@0x1fe", "gpt@0x200", "gpt@" + gptEnd},
       KXNoPartitionMapScheme::shared(), {}},
  };
  uint32_t seed = 300;
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KXDiskRef disk = makeDisk(c.build, "makemap" + std::to_string(n++));
    ASSERT_EQ(wipefsSignatures(raw), sorted(c.signaturesBefore));
    FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(disk);
    ASSERT_TRUE(onDisk);
    ASSERT_TRUE(onDisk->isRecognised());

    // The preview: an empty map of the scheme; the disk is not touched.
    const std::string hash = testsupport::sha256OfRange(raw, 0, kImageBytes);
    auto op = PartMakeMapOperation::createNewPartitionMapOfType(c.scheme, disk);
    ASSERT_TRUE(preview(op->clone(), disk)) << failureText();
    FrozenPartitionMapRef expected = table->entry(disk);
    ASSERT_TRUE(expected);
    EXPECT_EQ(&expected->scheme(), &c.scheme);
    for (const auto &p : expected->partitions())
      EXPECT_TRUE(p->isFree() || p->isSystem()) << zonesText(*expected);
    EXPECT_EQ(testsupport::sha256OfRange(raw, 0, kImageBytes), hash);

    // The commit.
    seed++;
    testsupport::fillPattern(raw, kDataFrom * 512, (kDataTo - kDataFrom) * 512, seed);
    ASSERT_TRUE(commit(op, disk)) << failureText();
    EXPECT_EQ(wipefsSignatures(raw), sorted(c.signaturesAfter));
    std::string why;
    EXPECT_TRUE(testsupport::holdsPattern(raw, kDataFrom * 512, (kDataTo - kDataFrom) * 512, seed, kDataFrom * 512,
                                          &why))
        << why;

    // The tools see the new map, and only it; so does our reader.
    TaskResult apple = testsupport::run_tool({"mmls", "-t", "mac", raw});
    if (&c.scheme == &ApplePartitionMapScheme::shared()) {
      testsupport::JudgeResult mm = testsupport::mmlsJudge(raw, "mac");
      EXPECT_TRUE(mm) << mm.why << "\n" << mm.output;
    } else {
      EXPECT_NE(apple.exitStatus, 0) << apple.output;
    }
    if (&c.scheme == &GPTPartitionMapScheme::shared()) {
      testsupport::JudgeResult sg = testsupport::sgdiskJudge(raw);
      EXPECT_TRUE(sg) << sg.why << "\n" << sg.output;
      EXPECT_TRUE(sg.layout.empty()) << testsupport::layoutText(sg.layout);
    }
    if (&c.scheme == &PCPartitionMapScheme::shared()) {
      testsupport::JudgeResult sf = testsupport::sfdiskJudge(raw);
      EXPECT_TRUE(sf) << sf.why << "\n" << sf.output;
      EXPECT_TRUE(sf.layout.empty()) << testsupport::layoutText(sf.layout);
    }
    FrozenPartitionMapRef back = reread(disk);
    ASSERT_TRUE(back);
    if (&c.scheme == &KXNoPartitionMapScheme::shared()) {
      EXPECT_FALSE(back->isRecognised()) << back->className();
    } else {
      EXPECT_EQ(&back->scheme(), &c.scheme);
      EXPECT_EQ(zonesText(*back), zonesText(*expected));
    }
  }
}

TEST_F(MakeMapTest, AReplayedQueueGivesTheNewMapTheSameIDs) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = makeDisk(Build::GPT, "replay");
  ASSERT_TRUE(controller->partitionMapForDevice(disk));
  auto ops = KXOperationController::create(controller);
  auto makeMap = PartMakeMapOperation::createNewPartitionMapOfType(ApplePartitionMapScheme::shared(), disk);
  auto first = PartCreateOperation::createOperationForDevice(disk, std::string("first"), std::string("Apple_HFS"),
                                                             2048, 8192, -1);
  auto second = PartCreateOperation::createOperationForDevice(disk, std::string("second"), std::string("Apple_HFS"),
                                                              20480, 8192, -1);
  ASSERT_TRUE(ops->addOperation(makeMap)) << failureText();
  ASSERT_TRUE(ops->addOperation(first)) << failureText();
  ASSERT_TRUE(ops->addOperation(second)) << failureText();

  // The new map's zones after each replay; other IDs are drawn between
  // them, so a replay that numbered the map afresh would differ.
  std::vector<std::string> replays;
  for (int i = 0; i < 3; i++) {
    if (i > 0) {
      PartitionMap::getAndIncrementNextPartitionID();
      ASSERT_TRUE(ops->recomputeAllPartitionMaps());
    }
    std::vector<PartOperationRef> queue = ops->operations();
    ASSERT_EQ(queue.size(), 3u);
    auto queued = std::dynamic_pointer_cast<PartMakeMapOperation>(queue[0]);
    ASSERT_TRUE(queued && queued->partitionMapAfter());
    replays.push_back(zonesText(*queued->partitionMapAfter(), true));
    EXPECT_NE(replays.back().find("Apple_partition_map"), std::string::npos) << replays.back();
    // The creates keep applying on the new map.
    FrozenPartitionMapRef previewed = ops->partitionMapForDevice(disk);
    ASSERT_TRUE(previewed);
    EXPECT_TRUE(previewed->partitionByID(first->partition())) << zonesText(*previewed, true);
    EXPECT_TRUE(previewed->partitionByID(second->partition())) << zonesText(*previewed, true);
    EXPECT_EQ(&previewed->scheme(), &ApplePartitionMapScheme::shared());
  }
  EXPECT_EQ(replays[1], replays[0]);
  EXPECT_EQ(replays[2], replays[0]);
  ops->cancelAllOperations();
}

TEST_F(MakeMapTest, TheDisksItRunsOn) {
  REQUIRE_TOOL("sgdisk");
  // A blank disk: nothing on it is recognised.
  {
    std::string blankRaw;
    auto blank = ImageDisk::make(flatImage(dir, "blank", kImageBytes, &blankRaw));
    FrozenPartitionMapRef map = controller->partitionMapForDevice(blank);
    ASSERT_TRUE(map);
    ASSERT_FALSE(map->isRecognised());
    auto op = PartMakeMapOperation::createNewPartitionMapOfType(GPTPartitionMapScheme::shared(), blank);
    EXPECT_TRUE(preview(op, blank)) << failureText();
    ASSERT_TRUE(op->partitionMapAfter());
    EXPECT_EQ(&op->partitionMapAfter()->scheme(), &GPTPartitionMapScheme::shared());
  }
  // A map that records an interrupted group move.
  {
    KXDiskRef disk = makeDisk(Build::GPT, "repair");
    FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(disk);
    ASSERT_TRUE(onDisk);
    PartitionMapRef interrupted = onDisk->copy();
    interrupted->setRepairStateTo(1);
    table->setEntry(disk, PartitionMap::freeze(interrupted));
    auto op = PartMakeMapOperation::createNewPartitionMapOfType(PCPartitionMapScheme::shared(), disk);
    EXPECT_TRUE(context(false)->performOperation(op)) << failureText();
    ASSERT_TRUE(op->partitionMapAfter());
    EXPECT_EQ(&op->partitionMapAfter()->scheme(), &PCPartitionMapScheme::shared());
  }
  // A commit on a disk that cannot be claimed: nothing is written.
  {
    std::string image;
    sgdiskImage(dir, "unclaimable", kImageBytes, {"-n", "1:2048:+8M"}, &image);
    FaultDisk d(image, "unclaimable");
    ASSERT_TRUE(controller->partitionMapForDevice(d.disk));
    const std::string before = d.contents();
    d.disk->claimScript = {{kDAReturnExclusiveAccess, std::string("held by another program")}};
    auto op = PartMakeMapOperation::createNewPartitionMapOfType(PCPartitionMapScheme::shared(), d.disk);
    EXPECT_FALSE(commit(op, d.disk));
    EXPECT_FALSE(op->partitionMapAfter());
    EXPECT_TRUE(controller->failureError());
    controller->closeEverything();
    EXPECT_TRUE(d.contents() == before);
  }
}

} // namespace
