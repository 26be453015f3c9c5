// Basic data partitions of GUID maps (sgdisk type 0700): the probe that hands
// them to the FAT or NTFS class, judged by blkid; how often it opens the
// disk; the format attribute and the stored answer; a basic data partition
// read and resized as its filesystem; what the class can format and its
// generic format sheet; the types PC and Apple maps give such a partition.
#include <gtest/gtest.h>

#include "shared/maps/apm/ApplePartitionMap.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "shared/operations/PartResizeOperation.h"
#include "shared/support/FATPartitionSupportClass.h"
#include "shared/support/HFSPartitionSupportClass.h"
#include "shared/support/MSDataPartitionSupportClass.h"
#include "tests/shared/support/ntfs_support_test_support.h"
#include "tests/shared/support/support_test_classes.h"
#include "tests/support/judges.h"

using namespace ntfssupporttest;

namespace {

// What the partition is filled with. The first three carry a filesystem the probe must recognise,
// the dirty volume included; the last two carry none, so the basic data class has to answer for
// itself.
enum class Content { FAT, NTFS, DirtyNTFS, Zeros, RandomBytes };

// One image seen from two sides: `disk` is what the controller opens, through the VMDK descriptor,
// and `raw` is the path of the image file that blkid, sgdisk and the extraction read directly.
// `blocks` is the partition's length in 512-byte blocks.
struct BasicDataDisk {
  std::shared_ptr<controllertest::ImageDisk> disk;
  std::string raw;
  uint64_t blocks = 0;
};

class MSDataSupportTest : public NTFSSupportTest {
protected:
  // The recorder takes the place of the format sheets, so a test can see which sheet was asked for
  // without any window. TearDown takes it out again before the base fixture goes down, so that it
  // does not outlast the test.
  void SetUp() override {
    NTFSSupportTest::SetUp();
    sheets = std::make_shared<supporttest::RecordingFormatSheets>();
    setPartitionSupportFormatSheets(sheets);
  }
  void TearDown() override {
    setPartitionSupportFormatSheets(nullptr);
    NTFSSupportTest::TearDown();
  }

  // A 64 MiB sgdisk image whose one basic data partition, at block 2048 and
  // of `bytes`, holds `content`; its disk counts the caches asked of it.
  BasicDataDisk basicDataDisk(const std::string &name, Content content, uint64_t bytes = 32 * kMiB,
                              const std::vector<PutFile> &files = {}) {
    BasicDataDisk d;
    // sgdisk's -n takes the first and the last block, both inclusive, hence the minus one below.
    // The default 32 MiB is 65536 blocks, which from block 2048 gives 1:2048:67583.
    d.blocks = bytes / 512;
    const std::string vmdk = controllertest::sgdiskImage(
        dir, name, 64 * kMiB,
        {"-n", "1:" + std::to_string(kBase) + ":" + std::to_string(kBase + int64_t(d.blocks) - 1), "-t", "1:0700"},
        &d.raw);
    const uint64_t offset = uint64_t(kBase) * 512;
    switch (content) {
    case Content::FAT:
      // mkfs.fat mixes units here: --offset counts 512-byte sectors, while the closing size counts
      // 1024-byte blocks, so 32 MiB is passed as 32768. Without that size the volume could run
      // past the partition's end.
      testsupport::run_tool_ok({"mkfs.fat", "-F", "16", "-n", "BASICFAT", "--offset", std::to_string(kBase), d.raw,
                                std::to_string(bytes / 1024)});
      break;
    case Content::NTFS:
    // Both NTFS contents are built in a file of their own, because the tools work on a whole
    // volume. The files go in first and the dirty mark last, and the finished volume is then
    // copied to the partition's byte offset, 2048 * 512 = 1048576.
    case Content::DirtyNTFS: {
      ntfsfixtures::FormatOptions o;
      o.size = bytes;
      o.label = "Basic NTFS";
      const std::string volume = dir.file(name + ".ntfs");
      EXPECT_TRUE(ntfsfixtures::make_volume(volume, o));
      for (const PutFile &f : files)
        EXPECT_TRUE(ntfsfixtures::put_file(volume, f.path, seededBytes(f.bytes, f.seed)));
      if (content == Content::DirtyNTFS)
        markDirty(volume);
      ddCopy(volume, 0, d.raw, offset, bytes);
      break;
    }
    case Content::Zeros:
      break;
    case Content::RandomBytes:
      // The fixed seed gives the same bytes on each run, so a chance match with some filesystem's
      // signature cannot come and go between runs.
      testsupport::write_file_range(d.raw, offset, seededBytes(bytes, 104));
      break;
    }
    // Made last, when the image has its final content, so no cache of this disk can hold the
    // partition as it was before it was filled.
    d.disk = controllertest::ImageDisk::make(vmdk);
    return d;
  }

  // What `blkid -p` finds at the partition ("" for nothing).
  static std::string blkidType(const BasicDataDisk &d) {
    // -p probes the bytes themselves instead of blkid's saved results, and -O and -S, both in
    // bytes, confine it to the partition. blkid exits with an error status when it finds nothing,
    // which is an expected answer here, so the result is not required to succeed.
    TaskResult r = testsupport::run_tool({"blkid", "-p", "-O", std::to_string(uint64_t(kBase) * 512), "-S",
                                          std::to_string(d.blocks * 512), "-o", "value", "-s", "TYPE", d.raw});
    std::string type = r.output;
    while (!type.empty() && (type.back() == '\n' || type.back() == ' '))
      type.pop_back();
    return type;
  }

  std::string storedAnswer(const PartitionObj &p, const KXDiskRef &disk) {
    const std::any stored = controller->valueForKey(kSupportClass, p, disk);
    // The pointer form of any_cast gives null instead of throwing, both for an empty value and for
    // one of another type, so either reads as "(none)".
    const std::string *name = std::any_cast<std::string>(&stored);
    return name ? *name : "(none)";
  }

  std::shared_ptr<supporttest::RecordingFormatSheets> sheets;
};

// ---------------------------------------------------------------- the probe

TEST_F(MSDataSupportTest, TheProbeAnswersTheVolumesClassAsBlkidSeesIt) {
  for (const char *tool : {"sgdisk", "mkfs.fat", "mkntfs", "blkid"})
    REQUIRE_TOOL(tool);
  const PartitionSupportClass &fat = FATPartitionSupportClass::shared();
  const PartitionSupportClass &ntfs = NTFSPartitionSupportClass::shared();
  const PartitionSupportClass &basic = MSDataPartitionSupportClass::shared();
  // For zeros and random bytes the expected answer is the basic data class itself. Without a
  // filesystem to go by, the mapped type is Windows_FAT_32, whereas the FAT volume gives
  // Windows_FAT_16 because it was made with -F 16.
  struct Case {
    const char *what;
    Content content;
    const PartitionSupportClass *answer;
    const char *blkid;
    // The type a PC or Apple map gives the partition.
    const char *mapped;
  } cases[] = {
      {"a FAT volume", Content::FAT, &fat, "vfat", "Windows_FAT_16"},
      {"an NTFS volume", Content::NTFS, &ntfs, "ntfs", "Windows_NTFS"},
      {"a dirty NTFS volume", Content::DirtyNTFS, &ntfs, "ntfs", "Windows_NTFS"},
      {"zeros", Content::Zeros, &basic, "", "Windows_FAT_32"},
      {"random bytes", Content::RandomBytes, &basic, "", "Windows_FAT_32"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    BasicDataDisk d = basicDataDisk("probe" + std::to_string(n++), c.content);
    EXPECT_EQ(blkidType(d), c.blkid);
    std::shared_ptr<PartitionObj> p = partitionAt(controller->partitionMapForDevice(d.disk), kBase);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type(), "MS_Data_Partition");
    // The same answer is asked for by three routes: through the partition, from the class
    // directly, and as the class name the controller has stored for this partition and disk.
    EXPECT_EQ(p->supportClass(), c.answer) << (p->supportClass() ? p->supportClass()->className() : "none");
    EXPECT_EQ(basic.supportClassForPartition(*p), c.answer);
    EXPECT_EQ(storedAnswer(*p, d.disk), c.answer->className());
    // The casts give both schemes one pointer type, which the braced list needs for its element
    // type to be deduced.
    for (const PartitionMapScheme *scheme :
         {static_cast<const PartitionMapScheme *>(&PCPartitionMapScheme::shared()),
          static_cast<const PartitionMapScheme *>(&ApplePartitionMapScheme::shared())})
      EXPECT_EQ(scheme->mapPartitionTypeForPartition(p.get(), p->type(), GPTPartitionMapScheme::shared()), c.mapped)
          << scheme->className();

    std::unique_ptr<PartitionSupportObject> object = p->supportObject();
    ASSERT_TRUE(object);
    // A recognised volume gets the support object of its own filesystem, which can resize. The
    // checks after this branch hold just for the basic data class.
    if (c.answer != &basic) {
      EXPECT_TRUE(resizingSupport(object.get()));
      continue;
    }
    // No filesystem data, no resize, no format but through the generic
    // sheet with no filesystem chosen.
    EXPECT_TRUE(dynamic_cast<MSDataPartitionSupportObject *>(object.get()));
    EXPECT_FALSE(p->filesystemProperties());
    EXPECT_FALSE(p->filesystemName());
    EXPECT_EQ(p->filesystemValidity(), kFilesystemValidityInvalid);
    EXPECT_FALSE(resizingSupport(object.get()));
    EXPECT_FALSE(formattingSupport(object.get()));
    EXPECT_FALSE(usedBitmapSupport(object.get()));
    // The recorder keeps its calls from one case to the next, so the count is taken first and
    // exactly one more is expected.
    const size_t before = sheets->calls().size();
    FilesystemSupportClass::runFormatUIForController(nullptr, *p);
    auto calls = sheets->calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().sheet, "generic");
    EXPECT_EQ(calls.back().partition, p.get());
    EXPECT_EQ(calls.back().chosen, nullptr);
  }
}

// The steps build on one another: each starts from the stored answer the one before it left, and
// `asked` is read again whenever a new count begins. Reordering them changes the expected number
// of opens.
TEST_F(MSDataSupportTest, TheProbeRunsOncePerPartitionAndDeviceAndTheAttributeDecides) {
  for (const char *tool : {"sgdisk", "mkntfs"})
    REQUIRE_TOOL(tool);
  BasicDataDisk d = basicDataDisk("once", Content::NTFS);
  FrozenPartitionMapRef map = controller->partitionMapForDevice(d.disk);
  std::shared_ptr<PartitionObj> p = partitionAt(map, kBase);
  ASSERT_TRUE(p);
  // A job still running could ask the disk for a cache between two readings of the counter, and
  // the exact counts below would then fail by chance.
  controller->waitForBackgroundJobsToFinish();
  const MSDataPartitionSupportClass &basic = MSDataPartitionSupportClass::shared();
  const PartitionSupportClass *ntfs = &NTFSPartitionSupportClass::shared();
  const PartitionSupportClass *fat = &FATPartitionSupportClass::shared();

  // Answered from the detail: nothing is opened.
  int asked = d.disk->cachesAsked.load();
  EXPECT_EQ(basic.supportClassForPartition(*p), ntfs);
  EXPECT_EQ(p->supportClass(), ntfs);
  EXPECT_EQ(d.disk->cachesAsked.load(), asked);

  // Flushed: the probe opens one cache, once.
  controller->flushAllCachedDetailsForDevice(d.disk);
  // The flush drops the stored answer but leaves `p` usable. The first question after it must
  // therefore probe and store, and the second must find that answer, so the count stays at one
  // more than before.
  EXPECT_EQ(storedAnswer(*p, d.disk), "(none)");
  EXPECT_EQ(basic.supportClassForPartition(*p), ntfs);
  EXPECT_EQ(d.disk->cachesAsked.load(), asked + 1);
  EXPECT_EQ(basic.supportClassForPartition(*p), ntfs);
  EXPECT_EQ(d.disk->cachesAsked.load(), asked + 1);
  EXPECT_TRUE(controller->registeredCaches().empty()) << "the probe closes its cache";

  // The same partition of an editable copy, as a format leaves it.
  PartitionMapRef copy = map->copy();
  std::shared_ptr<PartitionObj> q = copy->partitionAt(kBase);
  ASSERT_TRUE(q);
  // `opens` is the number of caches for both questions asked in the loop together, so 1 also
  // proves that the second was served from the stored answer. The rows run in order: the last does
  // not flush and relies on what the third stored.
  struct Case {
    const char *what;
    TMValue attribute;
    bool flushFirst;
    const PartitionSupportClass *answer;
    int opens;
  } cases[] = {
      {"an attribute naming FAT decides for an NTFS volume", FilesystemSupportClass::classValue(fat), true, fat, 0},
      {"an attribute naming a class outside the set is ignored",
       FilesystemSupportClass::classValue(&HFSPartitionSupportClass::shared()), true, ntfs, 1},
      {"an attribute naming no class is ignored", TMValue("NoSuchSupportClass"), true, ntfs, 1},
      {"then the stored answer serves again", TMValue("NoSuchSupportClass"), false, ntfs, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    q->setAttributeValue(c.attribute, kSupportClass);
    if (c.flushFirst)
      controller->flushAllCachedDetailsForDevice(d.disk);
    asked = d.disk->cachesAsked.load();
    EXPECT_EQ(basic.supportClassForPartition(*q), c.answer);
    EXPECT_EQ(q->supportClass(), c.answer);
    EXPECT_EQ(d.disk->cachesAsked.load(), asked + c.opens);
  }

  // A stored answer outside the set counts as none: the probe runs and
  // replaces it.
  q->setAttributeValue(TMValue(), kSupportClass);
  // With the attribute cleared above, just the stored answer is under test. HFS is a real class,
  // so it has to be turned down for being outside the set and not for being unknown. It is stored
  // as a std::string, the type storedAnswer() casts to.
  controller->setValue(std::string(HFSPartitionSupportClass::shared().className()), kSupportClass, *q, d.disk);
  asked = d.disk->cachesAsked.load();
  EXPECT_EQ(basic.supportClassForPartition(*q), ntfs);
  EXPECT_EQ(d.disk->cachesAsked.load(), asked + 1);
  EXPECT_EQ(storedAnswer(*q, d.disk), ntfs->className());
}

// ---------------------------------------------------------------- as its filesystem

TEST_F(MSDataSupportTest, ABasicDataPartitionReadsAsItsFilesystem) {
  for (const char *tool : {"sgdisk", "mkfs.fat", "mkntfs", "ntfscp"})
    REQUIRE_TOOL(tool);
  BasicDataDisk f = basicDataDisk("fat", Content::FAT);
  std::shared_ptr<PartitionObj> p = partitionAt(controller->partitionMapForDevice(f.disk), kBase);
  ASSERT_TRUE(p);
  ASSERT_TRUE(fsProperty(*p, kPropFSType));
  EXPECT_EQ(fsProperty(*p, kPropFSType)->value().stringValue(), "FAT16");
  EXPECT_EQ(p->filesystemName(), "BASICFAT");
  EXPECT_EQ(p->filesystemValidity(), kFilesystemValidityValid);

  BasicDataDisk n = basicDataDisk("ntfs", Content::NTFS, 32 * kMiB, {{"/data.bin", 3 * kMiB, 5}});
  p = checkedPartition(n.disk);
  ASSERT_TRUE(p);
  ASSERT_TRUE(fsProperty(*p, kPropFSType));
  EXPECT_EQ(fsProperty(*p, kPropFSType)->value().stringValue(), "NTFS");
  EXPECT_EQ(p->filesystemName(), "Basic NTFS");
  EXPECT_EQ(p->filesystemValidity(), kFilesystemValidityValid);
  EXPECT_TRUE(fsProperty(*p, kPropFreeCount));
  // 0xFFFFFFFF clusters of 4096 bytes and one block of 512 come to 34359738361 blocks. The ull
  // suffix matters: in 32-bit unsigned arithmetic the product would wrap.
  EXPECT_EQ(p->realMaximumSize(), (512 + 4096 * 0xFFFFFFFFull) / 512);
}

TEST_F(MSDataSupportTest, AnNTFSBasicDataPartitionResizesThroughTheQueue) {
  for (const char *tool : {"sgdisk", "mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsresize"})
    REQUIRE_TOOL(tool);
  const std::vector<PutFile> files{{"/a.bin", 5 * kMiB, 31}, {"/b.bin", 4 * kMiB, 32}};
  int n = 0;
  // One shrink and one growth from 32 MiB, to 49152 and 81920 blocks, each on a fresh disk so that
  // neither starts from the other's result. Both leave room for the 9 MiB of files, and the larger
  // still ends inside the 64 MiB image.
  for (uint64_t newBytes : {24 * kMiB, 40 * kMiB}) {
    SCOPED_TRACE(newBytes / kMiB);
    BasicDataDisk d = basicDataDisk("resize" + std::to_string(n++), Content::NTFS, 32 * kMiB, files);
    std::shared_ptr<PartitionObj> p = checkedPartition(d.disk);
    ASSERT_TRUE(p);
    // Guards the premise: the resize below tests the filesystem's path only if the probe has
    // handed this partition to the NTFS class.
    ASSERT_EQ(p->supportClass(), &NTFSPartitionSupportClass::shared());
    ASSERT_EQ(p->filesystemValidity(), kFilesystemValidityValid);
    auto ops = KXOperationController::create(controller);
    const uint64_t newBlocks = newBytes / 512;
    // This only queues the resize; the image is judged after commit() has carried it out. Both
    // steps print the controller's failure if they are refused.
    ASSERT_TRUE(ops->addOperation(PartResizeOperation::resizeOperationForDevice(d.disk, p->partitionID(), newBlocks,
                                                                                false)))
        << errorText(controller->failureError().value_or(Error()));
    ASSERT_TRUE(commit(ops)) << errorText(controller->failureError().value_or(Error()));

    auto judged = testsupport::sgdiskJudge(d.raw);
    EXPECT_TRUE(judged) << judged.why << "\n" << judged.output;
    EXPECT_EQ(judged.layout, (std::vector<testsupport::JudgedPartition>{{uint64_t(kBase), newBlocks}}))
        << testsupport::layoutText(judged.layout);
    // The volume is cut out at exactly the new length, so a filesystem that still claimed more
    // than its partition would reach the NTFS tools truncated.
    const std::string volume = extract(dir, "after" + std::to_string(n), d.raw, kBase, newBlocks);
    EXPECT_TRUE(ntfsfixClean(volume));
    std::string out;
    EXPECT_EQ(ntfsresizeInfo(volume, &out), 0) << out;
    // No copy of the files was kept: the same size and seed produce the same bytes again, and
    // their hash is compared with what ntfscat reads.
    for (const PutFile &f : files)
      EXPECT_EQ(ntfscatSHA(volume, f.path), ntfsfixtures::sha256(seededBytes(f.bytes, f.seed))) << f.path;
  }
}

// ---------------------------------------------------------------- formatting

TEST_F(MSDataSupportTest, NTFSFormatsWhenItCanElseFAT) {
  REQUIRE_TOOL("sgdisk");
  // Blank basic data partitions of 16 MiB, 6 MiB (below NTFS's 8 MiB and a
  // block) and one block.
  std::string raw;
  // The ranges are inclusive: 2048 to 34815 is 32768 blocks, 34816 to 47103 is 12288, and the
  // third is a single block. The starts are multiples of 2048, so sgdisk's default alignment
  // leaves them where they are.
  const std::string vmdk =
      controllertest::sgdiskImage(dir, "format", 64 * kMiB,
                                  {"-n", "1:2048:34815", "-t", "1:0700", "-n", "2:34816:47103", "-t", "2:0700", "-n",
                                   "3:49152:49152", "-t", "3:0700"},
                                  &raw);
  KXDiskRef disk = VMDKDisk::diskWithPath(vmdk);
  FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(map);
  const MSDataPartitionSupportClass &basic = MSDataPartitionSupportClass::shared();
  // NTFS needs 16385 blocks here, so 12288 leaves just FAT and one block leaves neither. The basic
  // data class is expected to say yes whenever at least one of the two does.
  struct Case {
    int64_t base;
    uint64_t blocks;
    bool ntfs, fat;
  } cases[] = {{2048, 32768, true, true}, {34816, 12288, false, true}, {49152, 1, false, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.blocks);
    std::shared_ptr<PartitionObj> p = partitionAt(map, c.base);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), c.blocks);
    // The partitions are blank, so the probe finds nothing and the basic data class stays in
    // charge. The base class's answer further down depends on this, since it passes the question
    // to the partition's own class.
    ASSERT_EQ(p->supportClass(), &basic);
    EXPECT_EQ(NTFSPartitionSupportClass::shared().canFormatPartition(*p), c.ntfs);
    EXPECT_EQ(FATPartitionSupportClass::shared().canFormatPartition(*p), c.fat);
    EXPECT_EQ(basic.canFormatPartition(*p), c.ntfs || c.fat);
    // The base class asks the partition's own class.
    EXPECT_EQ(FilesystemSupportClass::base().canFormatPartition(*p), c.ntfs || c.fat);
  }
}

} // namespace
