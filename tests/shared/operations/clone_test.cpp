// The clone: whole partitions copied between image disks made by sgdisk and
// sfdisk and within one disk, judged by the tools and by hashes; only the
// used blocks when the filesystem gives a bitmap, with short gaps copied and
// long ones left alone, also with 4096-byte blocks on one side; read errors
// and bad blocks, write errors, an empty bitmap, a source whose filesystem
// is not clean or stops being clean, progress, the texts and the queue
// order.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <set>

#include "shared/controllers/KXOperationController.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/operations/PartResizeOperation.h"
#include "tests/shared/operations/clone_test_support.h"

using namespace clonetest;
using testsupport::JudgedPartition;
using testsupport::JudgeResult;

namespace {

constexpr uint32_t kSourceSeed = 11, kTargetSeed = 22;

// Block ranges [from, to) where two files of the same size differ.
std::vector<std::pair<uint64_t, uint64_t>> differingBlocks(const std::string &a, const std::string &b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  uint64_t block = 0;
  for (;;) {
    fa.read(ba.data(), std::streamsize(ba.size()));
    fb.read(bb.data(), std::streamsize(bb.size()));
    const auto n = std::min(fa.gcount(), fb.gcount());
    if (n <= 0)
      break;
    for (std::streamsize at = 0; at < n; at += 512, block++)
      if (std::memcmp(ba.data() + at, bb.data() + at, size_t(std::min<std::streamsize>(512, n - at))) != 0) {
        if (!ranges.empty() && ranges.back().second == block)
          ranges.back().second++;
        else
          ranges.push_back({block, block + 1});
      }
  }
  return ranges;
}

std::string rangesText(const std::vector<std::pair<uint64_t, uint64_t>> &ranges) {
  std::string s;
  for (const auto &[from, to] : ranges)
    s += std::to_string(from) + "-" + std::to_string(to) + " ";
  return s;
}

// Whether every range lies inside one of `allowed`.
bool inside(const std::vector<std::pair<uint64_t, uint64_t>> &ranges,
            const std::vector<std::pair<uint64_t, uint64_t>> &allowed) {
  for (const auto &[from, to] : ranges) {
    bool ok = false;
    for (const auto &[a, b] : allowed)
      ok = ok || (from >= a && to <= b);
    if (!ok)
      return false;
  }
  return true;
}

std::string snapshot(const std::string &raw) {
  std::string copy = raw + ".before";
  testsupport::run_tool_ok({"cp", "--sparse=always", raw, copy});
  return copy;
}

// `sgdisk -i N` of the entry whose first sector is `first`, or "".
std::string sgdiskEntryAt(const std::string &raw, uint64_t first) {
  for (unsigned n = 1; n <= 8; n++) {
    TaskResult r = testsupport::run_tool({"sgdisk", "-i", std::to_string(n), raw});
    if (r.output.find("First sector: " + std::to_string(first) + " ") != std::string::npos)
      return r.output;
  }
  return {};
}
std::string line(const std::string &text, const std::string &key) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(key + "[^\n]*")) ? m[0].str() : std::string();
}

class CloneImages : public CloneTest {
protected:
  // A: 192 MiB GUID disk, "data" (HFS type, no support class, 73 MiB: more
  // than the ring holds, not a multiple of a slot) and "fsys" (basic data,
  // the double, 16 MiB).  B: 96 MiB GUID disk with "keep" before and
  // "after" after the free space the clones go to.  C: the same as a PC disk.
  void makeDisks() {
    diskA = ImageDisk::make(sgdiskImage(dir, "a", 192 * kMiB,
                                        {"-n", "1:2048:+73M", "-t", "1:af00", "-c", "1:data", "-n", "2:153600:+16M",
                                         "-t", "2:0700", "-c", "2:fsys"},
                                        &rawA));
    diskB = ImageDisk::make(sgdiskImage(dir, "b", 96 * kMiB,
                                        {"-n", "1:2048:+4M", "-c", "1:keep", "-n", "2:163840:+8M", "-c", "2:after"},
                                        &rawB));
    diskC = ImageDisk::make(sfdiskImage(dir, "c", 96 * kMiB,
                                        "label: dos\nstart=2048, size=8192, type=83\n"
                                        "start=163840, size=16384, type=83\n",
                                        &rawC));
    // Sources carry one pattern, every block of the targets past their
    // maps' sectors another.
    testsupport::fillPattern(rawA, 2048 * 512, 149504 * 512, kSourceSeed);
    testsupport::fillPattern(rawA, 153600 * 512, 32768 * 512, kSourceSeed);
    testsupport::fillPattern(rawA, 188416 * 512, 160000ull * 512, kTargetSeed);
    for (const std::string &raw : {rawB, rawC})
      testsupport::fillPattern(raw, 2048 * 512, (196608 - 2048 - 64) * 512ull, kTargetSeed);
  }
  KXDiskRef diskA, diskB, diskC;
  std::string rawA, rawB, rawC;
};

// ---------------------------------------------------------------- whole partitions

TEST_F(CloneImages, WholePartitionsAreCopiedByteForByte) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  makeDisks();
  struct Case {
    const char *what;
    int64_t sourceBase;
    uint64_t size;
    int target; // 0 A, 1 B, 2 C
    int64_t targetBase;
    bool pc;
  } cases[] = {
      {"GUID to another GUID disk", 2048, 149504, 1, 12288, false},
      {"within the same disk", 2048, 149504, 0, 188416, false},
      {"GUID basic data to a PC disk", 153600, 32768, 2, 12288, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KXDiskRef target = c.target == 0 ? diskA : c.target == 1 ? diskB : diskC;
    const std::string &targetRaw = c.target == 0 ? rawA : c.target == 1 ? rawB : rawC;
    const std::string sourceHash = testsupport::sha256OfRange(rawA, uint64_t(c.sourceBase) * 512, c.size * 512);
    const std::string sourceBefore = snapshot(rawA), targetBefore = snapshot(targetRaw);

    auto op = cloneOf(diskA, c.sourceBase, target, c.targetBase);
    ASSERT_TRUE(op);
    bool previewed = false;
    CloneDelegate delegate;
    ASSERT_TRUE(previewAndCommit(op, diskA, target, &previewed, &delegate)) << previewed << " " << failureText();

    // The copy, and nothing else changed (the target map's own sectors
    // aside; GUID: the first 34 and the last 33 blocks; PC: the MBR).
    EXPECT_EQ(testsupport::sha256OfRange(targetRaw, uint64_t(c.targetBase) * 512, c.size * 512), sourceHash);
    const uint64_t blocks = (c.target == 0 ? 192 : 96) * kMiB / 512;
    std::vector<std::pair<uint64_t, uint64_t>> allowed{{uint64_t(c.targetBase), uint64_t(c.targetBase) + c.size}};
    if (c.pc)
      allowed.push_back({0, 1});
    else
      allowed.insert(allowed.end(), {{0, 34}, {blocks - 33, blocks}});
    auto changed = differingBlocks(targetBefore, targetRaw);
    EXPECT_TRUE(inside(changed, allowed)) << rangesText(changed);
    if (c.target != 0) {
      EXPECT_TRUE(differingBlocks(sourceBefore, rawA).empty());
    }

    // The tools read the new entry, typed and named as the scheme keeps it.
    if (c.pc) {
      JudgeResult sf = testsupport::sfdiskJudge(targetRaw);
      EXPECT_TRUE(sf) << sf.why << "\n" << sf.output;
      EXPECT_EQ(sf.layout, (std::vector<JudgedPartition>{{2048, 8192}, {12288, 32768}, {163840, 16384}}))
          << testsupport::layoutText(sf.layout);
      // Basic data becomes FAT32 (LBA) on a PC disk.
      std::string dump = testsupport::run_tool_ok({"sfdisk", "-d", targetRaw});
      EXPECT_TRUE(std::regex_search(dump, std::regex("start= *12288, size= *32768, type=c\\b"))) << dump;
    } else {
      JudgeResult sg = testsupport::sgdiskJudge(targetRaw);
      EXPECT_TRUE(sg) << sg.why << "\n" << sg.output;
      std::string made = sgdiskEntryAt(targetRaw, uint64_t(c.targetBase));
      std::string source = sgdiskEntryAt(rawA, uint64_t(c.sourceBase));
      EXPECT_EQ(line(made, "Partition name: "), "Partition name: 'data Clone'") << made;
      EXPECT_EQ(line(made, "Partition GUID code: "), line(source, "Partition GUID code: ")) << made;
      EXPECT_EQ(line(made, "Partition size: "), line(source, "Partition size: ")) << made;
    }

    // A source without a support class is not known to be clean: warned
    // about, cloned all the same.  The double is clean and finishes.
    const bool unknown = c.sourceBase == 2048;
    EXPECT_EQ(op->warnings().size(), unknown ? 1u : 0u);
    EXPECT_EQ(op->safeClone(), !unknown);
    EXPECT_EQ(op->sourcePartitionName(), unknown ? "data" : "fsys");

    // Progress: monotone, reaching 1.0.
    std::vector<float> progress = delegate.progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0.0f);
    EXPECT_EQ(progress.back(), 1.0f);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    // The map on the disk is the one the preview gave.
    FrozenPartitionMapRef reread = this->reread(target);
    ASSERT_TRUE(reread);
    EXPECT_EQ(zonesText(*reread), zonesText(*op->partitionMapAfter()));
    DoubleState::shared().finishes = 0;
  }
}

// ---------------------------------------------------------------- used blocks

TEST_F(CloneImages, OnlyUsedBlocksAndShortGapsAreCopied) {
  REQUIRE_TOOL("sgdisk");
  makeDisks();
  // 512-byte blocks of "fsys" (32768 of them).  Gaps of 16 blocks (8192
  // bytes) are copied, gaps of 17 are not; a run longer than a slot is cut.
  const std::vector<std::pair<uint64_t, uint64_t>> used{
      {0, 100}, {116, 300}, {317, 318}, {1000, 1001}, {1017, 1018}, {4000, 4000 + 20000}, {32767, 32768}};
  std::set<uint64_t> copied;
  for (size_t i = 0; i < used.size(); i++) {
    for (uint64_t b = used[i].first; b < used[i].second; b++)
      copied.insert(b);
    if (i + 1 < used.size() && used[i + 1].first - used[i].second <= 16)
      for (uint64_t b = used[i].second; b < used[i + 1].first; b++)
        copied.insert(b);
  }
  {
    std::lock_guard<std::mutex> lock(DoubleState::shared().m);
    DoubleState::shared().answersBitmap = true;
    DoubleState::shared().bitmap = makeBitmap(32768, 512, used);
  }
  // Metadata only (option bit 0) is handed to the bitmap.
  const std::string source = testsupport::read_file_range(rawA, 153600 * 512, 32768 * 512);
  const std::string before = testsupport::read_file_range(rawB, 12288 * 512, 32768 * 512);
  auto op = cloneOf(diskA, 153600, diskB, 12288, PartCloneOperation::kCloneMetadataOnly);
  ASSERT_TRUE(op);
  ASSERT_TRUE(previewAndCommit(op, diskA, diskB)) << failureText();
  const std::string after = testsupport::read_file_range(rawB, 12288 * 512, 32768 * 512);
  ASSERT_EQ(after.size(), source.size());
  for (uint64_t b = 0; b < 32768; b++) {
    const std::string &want = copied.count(b) ? source : before;
    ASSERT_EQ(after.compare(b * 512, 512, want, b * 512, 512), 0)
        << "block " << b << (copied.count(b) ? " should be copied" : " should be left alone");
  }
  std::lock_guard<std::mutex> lock(DoubleState::shared().m);
  EXPECT_EQ(DoubleState::shared().bitmapOptions, std::vector<uint32_t>{PartCloneOperation::kCloneMetadataOnly});
  EXPECT_EQ(DoubleState::shared().finishes, 1);
}

TEST_F(CloneImages, AnEmptyBitmapFinishesAtOnce) {
  REQUIRE_TOOL("sgdisk");
  makeDisks();
  {
    std::lock_guard<std::mutex> lock(DoubleState::shared().m);
    DoubleState::shared().answersBitmap = true;
    DoubleState::shared().bitmap = makeBitmap(32768, 512, {});
  }
  auto op = cloneOf(diskA, 153600, diskB, 12288);
  ASSERT_TRUE(op);
  CloneDelegate delegate;
  ASSERT_TRUE(previewAndCommit(op, diskA, diskB, nullptr, &delegate)) << failureText();
  EXPECT_TRUE(testsupport::holdsPattern(rawB, 12288 * 512, 32768 * 512, kTargetSeed, 12288 * 512));
  EXPECT_EQ(delegate.progress(), std::vector<float>{0.0f});
  EXPECT_EQ(threadsNamed("Clone Reader"), 0);
}

TEST_F(CloneImages, ProgressIsReportedAboutAThousandTimesAtMost) {
  REQUIRE_TOOL("sgdisk");
  makeDisks();
  // 1820 used blocks 18 blocks apart: as many separate writes.
  std::vector<std::pair<uint64_t, uint64_t>> used;
  for (uint64_t b = 0; b + 1 <= 32768; b += 18)
    used.push_back({b, b + 1});
  {
    std::lock_guard<std::mutex> lock(DoubleState::shared().m);
    DoubleState::shared().answersBitmap = true;
    DoubleState::shared().bitmap = makeBitmap(32768, 512, used);
  }
  auto op = cloneOf(diskA, 153600, diskB, 12288);
  ASSERT_TRUE(op);
  CloneDelegate delegate;
  ASSERT_TRUE(previewAndCommit(op, diskA, diskB, nullptr, &delegate)) << failureText();
  std::vector<float> progress = delegate.progress();
  EXPECT_GT(progress.size(), 100u);
  EXPECT_LE(progress.size(), 1002u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 1.0f);
  EXPECT_TRUE(testsupport::holdsPattern(rawB, (12288 + 18) * 512, 512, kSourceSeed, (153600 + 18) * 512));
  EXPECT_TRUE(testsupport::holdsPattern(rawB, (12288 + 19) * 512, 512, kTargetSeed, (12288 + 19) * 512));
}

// ---------------------------------------------------------------- validity

TEST_F(CloneImages, ASourceThatStopsBeingCleanIsNotCopied) {
  REQUIRE_TOOL("sgdisk");
  makeDisks();
  auto op = cloneOf(diskA, 153600, diskB, 12288);
  ASSERT_TRUE(op);
  setEntries(diskA, diskB);
  ASSERT_TRUE(context(false)->performOperation(op));
  EXPECT_TRUE(op->safeClone());
  EXPECT_TRUE(op->warnings().empty());
  const std::string before = testsupport::sha256OfRange(rawB, 0, 96 * kMiB);
  // At commit the source is no longer known to be clean.
  setEntries(diskA, diskB);
  FrozenPartitionMapRef a = controller->partitionMapForDevice(diskA);
  table->setEntry(diskA, withValidity(a, partitionAt(diskA, 153600)->partitionID(), 2));
  EXPECT_FALSE(context(true)->performOperation(op));
  EXPECT_EQ(testsupport::sha256OfRange(rawB, 0, 96 * kMiB), before);
  // A copy made for the queue decides again at its preview.
  auto copy = std::dynamic_pointer_cast<PartCloneOperation>(op->clone());
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->safeClone());
  EXPECT_EQ(copy->sourcePartitionID(), op->sourcePartitionID());
  EXPECT_EQ(copy->sourcePartitionName(), op->sourcePartitionName());
  EXPECT_EQ(copy->partition(), op->partition());
  EXPECT_EQ(copy->warnings(),
            std::vector<std::string>{"Source partition does not appear to be have a clean file system that Tamsel "
                                     "understands, which can lead to a bad clone."});
}

// ---------------------------------------------------------------- texts and order

TEST_F(CloneImages, TextsAndQueueOrder) {
  REQUIRE_TOOL("sgdisk");
  makeDisks();
  auto op = cloneOf(diskA, 153600, diskB, 12288);
  ASSERT_TRUE(op);
  setEntries(diskA, diskB);
  ASSERT_TRUE(context(false)->performOperation(op));
  const int64_t sourceID = partitionAt(diskA, 153600)->partitionID();
  const std::string texts[][2] = {
      {op->descriptiveName(), "Clone"},
      {op->statusString(), "Clone partition fsys Clone to " + diskB->shortDisplayName()},
      {op->command(), "clone " + diskA->identifier() + " " + std::to_string(sourceID) + " to " + diskB->identifier()},
      {op->formattedParameters().value_or("(none)"), "Source: fsys"},
      {op->partitionNames(), "fsys Clone"},
  };
  for (const auto &[got, want] : texts)
    EXPECT_EQ(got, want);
  EXPECT_TRUE(op->isKindOf(PartOperationKind::Create));
  EXPECT_TRUE(op->isKindOf(PartOperationKind::Clone));

  // Work on the new partition comes after the clone; work elsewhere does not.
  auto onClone = TestOperation::make(diskB, op->partition());
  auto elsewhere = TestOperation::make(diskB, op->partition() + 1000);
  auto otherDisk = TestOperation::make(diskA, op->partition());
  EXPECT_TRUE(op->shouldPrecede(*onClone));
  EXPECT_FALSE(op->shouldPrecede(*elsewhere));
  EXPECT_FALSE(op->shouldPrecede(*otherDisk));
  EXPECT_FALSE(onClone->shouldPrecede(*op));
}

// ---------------------------------------------------------------- faults

class CloneFaults : public CloneTest {
protected:
  // A GUID disk in memory over a fault cache: "fsys" (basic data, 12 MiB,
  // at 2048), room for its clone at 26624 and "after" behind it at 53248.
  // With 4096-byte sectors the map is made by sgdisk on a loop device of
  // that sector size (the same layout in 4096-byte units).
  void makeDisk(uint32_t blockSize = 512) {
    const std::string name = "f" + std::to_string(made++);
    if (blockSize == 512) {
      sgdiskImage(dir, name, 64 * kMiB,
                  {"-n", "1:2048:+12M", "-t", "1:0700", "-c", "1:fsys", "-n", "2:53248:+4M", "-c", "2:after"}, &raw);
    } else {
      raw = dir.file(name + ".raw");
      testsupport::make_sparse_image(raw, 64 * kMiB);
      testsupport::LoopDevice loop(raw, blockSize);
      ASSERT_TRUE(loop.attached()) << loop.error();
      const uint32_t scale = blockSize / 512;
      testsupport::run_tool_ok({"sgdisk", "-o", "-n", "1:" + std::to_string(2048 / scale) + ":+12M", "-t", "1:0700",
                                "-c", "1:fsys", "-n", "2:" + std::to_string(53248 / scale) + ":+4M", "-c", "2:after",
                                loop.path()});
    }
    testsupport::fillPattern(raw, 2048 * 512, 24576 * 512, kSourceSeed);
    testsupport::fillPattern(raw, 26624 * 512, (53248 - 26624 + 8192) * 512, kTargetSeed);
    disk = std::make_unique<FaultDisk>(raw, "fault-disk");
    disk->disk->blockSize = blockSize;
    // Straight to the fault cache, as the clone's uncached caches go to a
    // device: every transfer reaches it when it is made.
    cache *faults = disk->faults;
    disk->disk->ownCaches = [faults](const KXDiskCacheOptions *) { return DiskCache::diskCacheWithCache(faults); };
  }
  std::shared_ptr<PartCloneOperation> cloneOp() { return cloneOf(disk->disk, 2048, disk->disk, 26624); }
  std::string bytes(uint64_t offset, uint64_t length) {
    return storagefixtures::fault_cache_contents(disk->faults, offset, length);
  }
  std::string sourceBytes() { return bytes(2048 * 512, 24576 * 512); }
  std::string targetBytes() { return bytes(26624 * 512, 24576 * 512); }

  std::string raw;
  std::unique_ptr<FaultDisk> disk;
  int made = 0;
};

TEST_F(CloneFaults, ReadErrorsAndBadBlocksGoThroughTheDelegate) {
  REQUIRE_TOOL("sgdisk");
  struct Case {
    const char *what;
    int answer;    // the delegate's answer to a bad block
    bool commits;
  } cases[] = {
      {"abort", 2, false},
      {"retry", 3, true}, // the bad area heals when the delegate is asked
      {"skip", 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    makeDisk();
    // A bad area in the source's fourth megabyte.
    storagefixtures::FaultRule rule;
    rule.kind = storagefixtures::FaultOpKind::Read;
    rule.offset = (2048 + 3 * 2048 + 5) * 512;
    rule.length = 512;
    storagefixtures::fault_cache_add_rule(disk->faults, rule);
    const std::string source = sourceBytes();
    auto op = cloneOp();
    ASSERT_TRUE(op);
    CloneDelegate delegate;
    delegate.answer = c.answer;
    cache *faults = disk->faults;
    if (c.answer == 3)
      delegate.onAsk = [faults] { storagefixtures::fault_cache_clear_rules(faults); };
    LogCapture log;
    controller->setFailureError(std::nullopt);
    EXPECT_EQ(previewAndCommit(op, disk->disk, disk->disk, nullptr, &delegate), c.commits) << failureText();
    // The reader asked, from its own thread, and has ended.
    std::vector<std::string> askers = delegate.askers();
    ASSERT_FALSE(askers.empty());
    for (const std::string &asker : askers)
      EXPECT_EQ(asker, "Clone Reader");
    EXPECT_EQ(threadsNamed("Clone Reader"), 0);
    if (!c.commits) {
      EXPECT_TRUE(log.contains("Clone read error: 5"));
      // No reason of its own: the commit loop gives the general one.
      EXPECT_FALSE(controller->failureError()) << failureText();
    } else if (c.answer == 3) {
      EXPECT_EQ(targetBytes(), source);
    } else {
      // Skipped: everything but the bad area arrived.
      std::string target = targetBytes();
      const uint64_t bad = (3 * 2048 + 5) * 512;
      EXPECT_EQ(target.substr(0, bad), source.substr(0, bad));
      EXPECT_EQ(target.substr(bad + 512), source.substr(bad + 512));
    }
    controller->closeEverything();
    disk.reset();
  }
}

TEST_F(CloneFaults, WriteErrors) {
  REQUIRE_TOOL("sgdisk");
  for (int error : {EIO, ENOSPC}) {
    SCOPED_TRACE(error);
    makeDisk();
    storagefixtures::fault_cache_fail_writes_at(disk->faults, (26624 + 9000) * 512, 512, error);
    auto op = cloneOp();
    ASSERT_TRUE(op);
    LogCapture log;
    controller->setFailureError(std::nullopt);
    EXPECT_FALSE(previewAndCommit(op, disk->disk, disk->disk));
    EXPECT_EQ(threadsNamed("Clone Reader"), 0);
    std::optional<Error> failure = controller->failureError();
    if (error == EIO) {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->domain(), "com.osgrove-systems.Tamsel.PartOperation");
      EXPECT_EQ(failure->code(), 2);
      EXPECT_FALSE(log.contains("Clone write error"));
    } else {
      EXPECT_FALSE(failure) << failureText();
      EXPECT_TRUE(log.contains("Clone write error: 28"));
    }
    controller->closeEverything();
    disk.reset();
  }
}

TEST_F(CloneFaults, UnalignedExtentsWith4096ByteBlocksStayInsideBothPartitions) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_LOOP_DEVICES();
  makeDisk(4096);
  ASSERT_FALSE(HasFatalFailure());
  // Extents in 512-byte blocks that do not start or end on 4096 bytes; the
  // last one reaches the partition's end.
  const std::vector<std::pair<uint64_t, uint64_t>> used{{3, 5}, {100, 16500}, {16520, 16521}, {24575, 24576}};
  {
    std::lock_guard<std::mutex> lock(DoubleState::shared().m);
    DoubleState::shared().answersBitmap = true;
    DoubleState::shared().bitmap = makeBitmap(24576, 512, used);
  }
  const std::string source = sourceBytes();
  const std::string after = bytes(53248 * 512, 8192 * 512);
  auto op = cloneOp();
  ASSERT_TRUE(op);
  storagefixtures::fault_cache_clear_log(disk->faults);
  ASSERT_TRUE(previewAndCommit(op, disk->disk, disk->disk)) << failureText();
  // Every used block arrived, widened to whole 4096-byte units.
  std::string target = targetBytes();
  for (const auto &[from, to] : used) {
    const uint64_t a = from / 8 * 8 * 512, b = std::min<uint64_t>((to + 7) / 8 * 8, 24576) * 512;
    EXPECT_EQ(target.substr(a, b - a), source.substr(a, b - a)) << from << "-" << to;
  }
  // No transfer of the copy left the source (reads) or the target (writes),
  // and the neighbour is as it was.
  for (const storagefixtures::FaultOp &o : storagefixtures::fault_cache_log(disk->faults)) {
    if (o.kind == storagefixtures::FaultOpKind::Write && o.offset >= 2048 * 512 && o.offset < 53248 * 512) {
      EXPECT_GE(o.offset, 26624u * 512);
      EXPECT_LE(o.offset + o.length, (26624u + 24576) * 512);
    }
  }
  EXPECT_EQ(bytes(53248 * 512, 8192 * 512), after);
}

// ---------------------------------------------------------------- through the queue

// The main window's side of a commit: progress and the operations' delegate
// (aborting on bad blocks).
class Window : public KXOperationControllerPendingOperationsDidChange,
               public KXOperationControllerProgress,
               public CloneDelegate {
public:
  void pendingOperationsDidChange() override {}
  void willCommitOperation(const PartOperationRef &) override {}
  void operationComplete(const PartOperationRef &) override {}
};

class CloneQueue : public CloneFaults {
protected:
  void SetUp() override {
    CloneFaults::SetUp();
    controller->setVisibleDisksSource([this] { return present; });
    controller->setDiskPeekRegistrar([](PMCDiskPeekCallback) { return std::make_shared<int>(0); });
    ops = KXOperationController::create(controller);
    ops->setDelegate(&window);
  }
  void TearDown() override {
    RunLoop::main().runMode(kRunLoopDefaultMode, 0);
    ops->setDelegate(nullptr);
    ops.reset();
    CloneFaults::TearDown();
  }
  // The queue committed on a worker while the main loop runs.
  bool commit() { return optest::commitOnWorker(*ops); }
  std::vector<std::string> queued() {
    std::vector<std::string> v;
    for (const auto &op : ops->operations())
      v.push_back(op->className());
    return v;
  }

  std::vector<KXDiskRef> present;
  std::shared_ptr<KXOperationController> ops;
  Window window;
};

TEST_F(CloneQueue, QueuedClonesCommitAndReadErrorsFailTheCommit) {
  REQUIRE_TOOL("sgdisk");
  for (bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "read error" : "clean");
    makeDisk();
    present = {disk->disk};
    if (fault)
      storagefixtures::fault_cache_fail_reads_at(disk->faults, (2048 + 9 * 2048) * 512, 512);
    const std::string source = sourceBytes();
    auto op = cloneOp();
    ASSERT_TRUE(op);
    ASSERT_TRUE(ops->addOperation(op)) << failureText();
    // Work on the new partition is queued after the clone.
    ASSERT_TRUE(ops->addOperation(TestOperation::make(disk->disk, op->partition(), [](PartitionMap &, KXOperationContext &) {
      return true;
    })));
    EXPECT_EQ(queued(), (std::vector<std::string>{"PartCloneOperation", "TestOperation"}));
    LogCapture log;
    const bool committed = commit();
    EXPECT_EQ(threadsNamed("Clone Reader"), 0);
    if (!fault) {
      EXPECT_TRUE(committed) << failureText();
      EXPECT_EQ(targetBytes(), source);
    } else {
      // The clone gives no reason of its own: the commit loop records its
      // general one (code 2, "The Clone operation failed.").  The replay
      // after the failed commit then drops the clone, whose partition is
      // on the disk by now; the create's reason it gives for that does not
      // replace the commit's.
      EXPECT_FALSE(committed);
      EXPECT_TRUE(log.contains("Operation Type: PartCloneOperation"));
      EXPECT_TRUE(log.contains("failed with unspecified error!"));
      EXPECT_TRUE(log.contains("Clone read error: 5"));
      ASSERT_TRUE(controller->failureError());
      EXPECT_EQ(controller->failureError()->code(), 2);
      EXPECT_EQ(controller->failureError()->localizedDescription(), "The Clone operation failed.");
      EXPECT_EQ(window.askers(), std::vector<std::string>{"Clone Reader"});
    }
    ops->cancelAllOperations();
    controller->releaseClaimedDisks();
    controller->closeEverything();
    disk.reset();
  }
}

// A resize of the clone's partition is queued on its own (a resize folds
// into a queued create, not into a clone); a delete of it cancels the clone.
TEST_F(CloneQueue, AResizeOfTheCloneIsQueuedAndADeleteCancelsIt) {
  REQUIRE_TOOL("sgdisk");
  makeDisk();
  present = {disk->disk};
  auto op = cloneOp();
  ASSERT_TRUE(op);
  ASSERT_TRUE(ops->addOperation(op)) << failureText();
  const uint64_t size = op->size();
  ASSERT_TRUE(ops->addOperation(PartResizeOperation::resizeOperationForDevice(disk->disk, op->partition(), size / 2,
                                                                              false)))
      << failureText();
  EXPECT_EQ(queued(), (std::vector<std::string>{"PartCloneOperation", "PartResizeOperation"}));
  auto queuedClone = std::dynamic_pointer_cast<PartCloneOperation>(ops->operations().front());
  ASSERT_TRUE(queuedClone);
  EXPECT_EQ(queuedClone->size(), size);

  ASSERT_TRUE(ops->addOperation(PartDestroyOperation::destroyOperationForDevice(disk->disk, op->partition())))
      << failureText();
  EXPECT_TRUE(queued().empty()) << testing::PrintToString(queued());
}

} // namespace
