// The wipe operation on images whose bytes are a seeded pattern: exactly the
// partition's bytes become zero (cmp against /dev/zero), the progress steps,
// a FAT volume that blkid no longer finds, the refreshed partition the next
// operation of the commit sees, a partition of size 0, a flush and a zero
// write that fail (a fault-injecting disk), and the texts and order.
#include <gtest/gtest.h>

#include "shared/model/PartitionSupportCapabilities.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/operations/PartWipeOperation.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/shared/operations/edit_operations_support.h"
#include "tests/support/judges.h"

using namespace controllertest;
using namespace edittest;
using namespace optest;
using namespace storagefixtures;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// Sixteen MiB are 32768 blocks of 512 bytes. The second partition ends at block 16384 + 4096 =
// 20480, so patterned bytes lie behind it as well, and a write that runs too far shows there.
constexpr uint64_t kImageBytes = 16 * kMiB;
// The type the analysis double is bound to (PC type 0x0c).
const char *const kAnalysedType = "Windows_FAT_32";

// ---------------------------------------------------------------- the analysis double

// The image the double reads its partitions from.
struct AnalysisScript {
  // Guards `raw`. Readers get a copy made under the lock, so a support object can go on reading
  // its file while a test sets another path.
  std::mutex m;
  std::string raw;
  static AnalysisScript &shared() {
    static AnalysisScript s;
    return s;
  }
  std::string image() {
    std::lock_guard<std::mutex> lock(m);
    return raw;
  }
  // An empty path switches the double off: updateFileSystemData then returns before it touches the
  // partition.
  void setImage(const std::string &path) {
    std::lock_guard<std::mutex> lock(m);
    raw = path;
  }
};

// Names the filesystem after the partition's first block as the image file
// holds it: "zeroed" or "data".
class AnalysisSupportObject : public PartitionSupportObject {
public:
  explicit AnalysisSupportObject(PartitionObj &partition) : partition_(partition) {}
  // Reads the image file directly and not through the disk's caches, so the name it sets tells
  // what has reached the file. That is how a test can see whether a refresh happened before or
  // after the zeros were written.
  void updateFileSystemData() override {
    const std::string raw = AnalysisScript::shared().image();
    if (raw.empty() || !partition_.partitionMap())
      return;
    const std::string block = testsupport::read_file_range(raw, uint64_t(partition_.baseInBytes()), 512);
    // The length is tested too, because find_first_not_of also answers npos for an empty string; a
    // read that came back short would otherwise count as zeroed.
    const bool zeroed = block.size() == 512 && block.find_first_not_of('\0') == std::string::npos;
    partition_.setFilesystemName(std::string(zeroed ? "zeroed" : "data"));
    partition_.setFilesystemValidity(kFilesystemValidityValid);
  }

private:
  PartitionObj &partition_;
};

class AnalysisSupportClass : public PartitionSupportClass {
public:
  std::string className() const override { return "AnalysisSupportClass"; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &partition) const override {
    return std::make_unique<AnalysisSupportObject>(partition);
  }
  // Every SetUp calls this, but the type map is shared by the whole process, so the registration
  // runs once. The class object is static because the map is given its address.
  static void install() {
    static AnalysisSupportClass cls;
    static std::once_flag once;
    std::call_once(once, [] { PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType(kAnalysedType, &cls); });
  }
};

// ---------------------------------------------------------------- a disk over a fault cache

class FaultDisk : public KXDisk {
public:
  // The disk holds `image`'s bytes in a fault cache.
  static std::shared_ptr<FaultDisk> make(const std::string &image) {
    // The constructor is private, which rules out make_shared. The image is only read here: later
    // writes stay in the fault cache and the file keeps its first contents.
    auto d = std::shared_ptr<FaultDisk>(new FaultDisk);
    const std::string bytes = testsupport::read_file(image);
    d->raw = fault_cache_create(bytes.size());
    fault_cache_fill(d->raw, 0, bytes);
    return d;
  }
  ~FaultDisk() override { cache_release(raw); }

  uint64_t mediaSize() const override { return fault_cache_length(raw); }
  std::string mediaName() const override { return "fault disk"; }
  std::string bestName() const override { return "fault disk"; }
  std::string identifier() const override { return "faultdisk"; }
  KXImage mediaIcon() const override { return KXImage{{"drive-harddisk"}, {}, 0, 0}; }
  bool mediaIsEjectable() const override { return false; }
  // Mount, unmount and eject answer success at once, since there is no real device behind the
  // disk. A null callback is allowed and means that nobody is told.
  void mountWithCallback(const std::shared_ptr<KXDiskMountCallback> &cb) override {
    if (cb)
      cb->mountSucceededForDisk(self());
  }
  void unmountWithOptions(uint32_t, const std::shared_ptr<KXDiskUnmountCallback> &cb) override {
    if (cb)
      cb->unmountSucceededForDisk(self());
  }
  using KXDisk::unmountWithOptions;
  void ejectWithCallback(const std::shared_ptr<KXDiskEjectCallback> &cb) override {
    if (cb)
      cb->ejectSucceededForDisk(self());
  }
  bool answersDiskCacheWithOptions() const override { return true; }
  // Ignores the options and hands out the same cache for every request, so a fault rule or the log
  // covers all access to the disk, whichever code opened it.
  std::shared_ptr<DiskCache> diskCacheWithOptions(const KXDiskCacheOptions *) override {
    return DiskCache::diskCacheWithCache(raw);
  }

  // Public so that tests can add rules and read the contents. The disk owns the reference from
  // fault_cache_create and gives it up in its destructor.
  cache *raw = nullptr;

private:
  FaultDisk() = default;
};

// ---------------------------------------------------------------- the fixture

// The expected progress of a wipe of `total` bytes: 0, then the position
// before every step, then 1.
std::vector<float> expectedProgress(uint64_t total) {
  // For a total of two and a half steps this gives 0, 0, 0.4, 0.8, 1: the first 0 is the start
  // report and the second is the position before the first step. A total of 0 skips the loop, so
  // nothing is divided by zero and only 0 and 1 remain.
  std::vector<float> v{0.0f};
  for (uint64_t at = 0; at < total; at += PartWipeOperation::kWipeStepBytes)
    v.push_back(float(at) / float(total));
  v.push_back(1.0f);
  return v;
}

class WipeTest : public EditTest {
protected:
  void SetUp() override {
    EditTest::SetUp();
    AnalysisSupportClass::install();
  }
  void TearDown() override {
    // Cleared before the base class tears down, so an analysis that still runs then finds no image
    // to read.
    AnalysisScript::shared().setImage({});
    EditTest::TearDown();
  }
  // A PC image: the partition to wipe at 2048 (`blocks` long, the analysed
  // type) and one of 4096 blocks at 16384.  Everything but the MBR holds a
  // pattern.
  KXDiskRef pcDisk(const std::string &name, uint64_t blocks, uint32_t seed) {
    // sfdiskImage also stores the path of the flat image in `raw`, so the pattern and the script
    // below can be set only after this call.
    KXDiskRef disk = ImageDisk::make(
        sfdiskImage(dir, name, kImageBytes,
                    "label: dos\nstart=2048, size=" + std::to_string(blocks) + ", type=c\nstart=16384, size=4096, type=83\n",
                    &raw));
    // Starts at byte 512 to keep the MBR and its partition table. The gaps around the partitions
    // are filled too, which makes stray writes outside the partition visible.
    testsupport::fillPattern(raw, 512, kImageBytes - 512, seed);
    AnalysisScript::shared().setImage(raw);
    return disk;
  }
  // Whether [offset, offset + length) of the image is all zero (cmp against
  // /dev/zero).
  bool zeroedByCmp(uint64_t offset, uint64_t length) {
    // The two numbers of -i are the bytes to skip in each file: `offset` in the image and none in
    // /dev/zero. -n ends the comparison after `length` bytes, without which /dev/zero would never
    // end.
    TaskResult r = testsupport::run_tool(
        {"cmp", "-i", std::to_string(offset) + ":0", "-n", std::to_string(length), raw, "/dev/zero"});
    // cmp exits with 0 for equal and 1 for different bytes. Any other status means that it could
    // not compare, which must fail the test and not pass for "not zero".
    EXPECT_TRUE(r.exitStatus == 0 || r.exitStatus == 1) << r.output << r.error;
    return r.exitStatus == 0;
  }
  std::string raw;
};

// ---------------------------------------------------------------- the commit

TEST_F(WipeTest, ExactlyThePartitionsBytesBecomeZero) {
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("cmp");
  struct Case {
    const char *what;
    uint64_t blocks;
  } cases[] = {
      {"a multiple of the step", 4096},
      {"not a multiple of the step", 4099},
      {"shorter than one step", 77},
  };
  // Raised for each case, so every image has its own name and its own pattern, and bytes of an
  // earlier case could not satisfy the checks of a later one.
  uint32_t seed = 30;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    recorder.clear();
    KXDiskRef disk = pcDisk("zero" + std::to_string(seed), c.blocks, seed);
    std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048), other = partitionAt(disk, 16384);
    ASSERT_TRUE(p && other);
    // Shows that the double is at work before the wipe: the patterned first block reads as "data",
    // so the later "zeroed" can come only from a new read.
    EXPECT_EQ(p->filesystemName(), std::optional<std::string>("data"));
    const std::string mbr = testsupport::sha256OfRange(raw, 0, 512);

    auto wipe = PartWipeOperation::wipeOperationForDevice(disk, p->partitionID());
    ASSERT_TRUE(ops->addOperation(wipe)) << failure();
    endOfAction();
    // The preview: the filesystem is no longer known.
    std::shared_ptr<PartitionObj> previewed = partitionAt(disk, 2048);
    ASSERT_TRUE(previewed);
    EXPECT_EQ(previewed->filesystemValidity(), kFilesystemValidityInvalid);
    EXPECT_FALSE(previewed->filesystemProperties());

    // An operation after the wipe, in the same commit, sees the partition
    // as its support object reads it after the zeros.
    std::optional<std::string> seenAfterWipe;
    const int64_t wipedID = p->partitionID();
    // The callback runs for the preview as well as for the commit. Only the commit may set
    // `seenAfterWipe`, since the image still holds its pattern during the preview. The partition
    // is looked up by ID in the map passed in, which is the one the wipe has left behind.
    auto after = TestOperation::make(disk, other->partitionID(), [&](PartitionMap &map, KXOperationContext &context) {
      if (context.shouldCommit())
        if (auto q = map.partitionByID(wipedID))
          seenAfterWipe = q->filesystemName();
      return true;
    });
    after->writesMap = false;
    ASSERT_TRUE(ops->addOperation(after)) << failure();
    endOfAction();

    ASSERT_TRUE(commit()) << failure();
    EXPECT_EQ(seenAfterWipe, std::optional<std::string>("zeroed"));
    EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"will PartWipeOperation", "done PartWipeOperation",
                                                          "will TestOperation", "done TestOperation"}));
    // The third case has 77 blocks: it starts at 2048 * 512 = 1048576 and is 39424 bytes long, so
    // the pattern must resume at byte 1088000. The two checks after the cmp cover everything on
    // either side of the partition except the MBR, which is compared by its hash.
    const uint64_t start = uint64_t(p->base()) * 512, length = c.blocks * 512;
    // The floats can be compared exactly because the expected list is built from the same
    // positions and the same total. The operation queued after the wipe must not add a report of
    // its own.
    EXPECT_EQ(recorder.progress(), expectedProgress(length));
    EXPECT_TRUE(zeroedByCmp(start, length));
    std::string why;
    EXPECT_TRUE(testsupport::holdsPattern(raw, 512, start - 512, seed, 512, &why)) << why;
    EXPECT_TRUE(testsupport::holdsPattern(raw, start + length, kImageBytes - start - length, seed, start + length, &why))
        << why;
    EXPECT_EQ(testsupport::sha256OfRange(raw, 0, 512), mbr);
    testsupport::JudgeResult sf = testsupport::sfdiskJudge(raw);
    EXPECT_TRUE(sf) << sf.why << "\n" << sf.output;
    seed++;
  }
}

TEST_F(WipeTest, AFATVolumeIsGoneAfterward) {
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("blkid");
  KXDiskRef disk = pcDisk("fat", 8192, 50);
  // The tools count in different units: --offset takes 512-byte sectors and the last argument
  // blocks of 1024 bytes. 4096 of those are 4 MiB, the same as the partition's 8192 sectors.
  testsupport::run_tool_ok({"mkfs.fat", "--offset", "2048", raw, "4096"});
  const std::string offset = std::to_string(2048 * 512);
  // -p probes the image itself and leaves blkid's cache aside, so the second call cannot repeat
  // the answer of the first. -O wants bytes, here 2048 * 512 = 1048576.
  TaskResult found = testsupport::run_tool({"blkid", "-p", "-O", offset, raw});
  ASSERT_EQ(found.exitStatus, 0) << found.output << found.error;
  EXPECT_NE(found.output.find("TYPE=\"vfat\""), std::string::npos) << found.output;

  std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048);
  ASSERT_TRUE(p);
  ASSERT_TRUE(ops->addOperation(PartWipeOperation::wipeOperationForDevice(disk, p->partitionID()))) << failure();
  endOfAction();
  ASSERT_TRUE(commit()) << failure();
  TaskResult gone = testsupport::run_tool({"blkid", "-p", "-O", offset, raw});
  // blkid exits with 2 when it finds no known signature at the offset.
  EXPECT_EQ(gone.exitStatus, 2) << gone.output << gone.error;
  // The partition that follows keeps its pattern.
  EXPECT_TRUE(testsupport::holdsPattern(raw, 16384 * 512, 4096 * 512, 50, 16384 * 512));
}

TEST_F(WipeTest, APartitionOfSizeZeroReportsTheEndsAndWritesNothing) {
  REQUIRE_TOOL("sfdisk");
  KXDiskRef disk = pcDisk("empty", 4096, 60);
  const std::string whole = testsupport::sha256OfRange(raw, 0, kImageBytes);
  // A map whose partition has no blocks.
  FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(disk);
  // The controller's map is frozen, so the size is changed in a copy that is then frozen again.
  // The image keeps its real partition of 4096 blocks, which makes any write by the wipe show up
  // in the hash.
  PartitionMapRef scripted = onDisk->copy();
  std::shared_ptr<PartitionObj> p = scripted->partitionAt(2048);
  ASSERT_TRUE(p);
  p->setSize(0);
  FrozenPartitionMapRef map = PartitionMap::freeze(scripted);

  auto wipe = PartWipeOperation::wipeOperationForDevice(disk, p->partitionID());
  RecordingOperationDelegate progress;
  // This wipe is performed alone and not through the queue, so the delegate is set on the
  // operation itself.
  wipe->setDelegate(&progress);
  ASSERT_TRUE(perform(disk, wipe, true, map)) << failure();
  EXPECT_EQ(progress.calls(), (std::vector<std::string>{"progress 0.000000", "progress 1.000000"}));
  EXPECT_EQ(testsupport::sha256OfRange(raw, 0, kImageBytes), whole);
}

// ---------------------------------------------------------------- failures

TEST_F(WipeTest, FailuresOfTheFlushAndOfTheZeros) {
  REQUIRE_TOOL("sfdisk");
  struct Case {
    const char *what;
    FaultOpKind kind;
    // In the second case the fault lies 4096 bytes into the fourth step. That step fails as a
    // whole, so only the three steps before it count as zeroed.
    uint64_t failAt; // bytes into the partition
    int error;
    std::string reason;
    uint64_t zeroedBytes; // from the partition's start
  } cases[] = {
      {"the flush", FaultOpKind::FlushRegion, 0, EIO, "Unable to flush cache for wipe operation.", 0},
      {"a zero write", FaultOpKind::Write, 3 * PartWipeOperation::kWipeStepBytes + 4096, EIO,
       "Wipe failed. " + Error::posix(EIO).localizedDescription() + " (code " + std::to_string(EIO) + ").",
       3 * PartWipeOperation::kWipeStepBytes},
      {"a zero write, another error", FaultOpKind::Write, 0, ENOSPC,
       "Wipe failed. " + Error::posix(ENOSPC).localizedDescription() + " (code " + std::to_string(ENOSPC) + ").", 0},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Called for the image it leaves in `raw`; the disk it returns is not used. The fault disk
    // then takes its own copy of those bytes.
    pcDisk("fault" + std::to_string(n++), 8192, 70);
    auto disk = FaultDisk::make(raw);
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
    ASSERT_TRUE(map);
    std::shared_ptr<PartitionObj> p = map->partitionAt(2048);
    ASSERT_TRUE(p && p->base() == 2048);
    const uint64_t start = 2048 * 512, length = p->sizeInBytes();
    const std::string before = fault_cache_contents(disk->raw, 0, fault_cache_length(disk->raw));

    FaultRule rule;
    rule.kind = c.kind;
    rule.error = c.error;
    // Only a write fault is tied to a place, 512 bytes at `failAt` within the partition. The flush
    // rule keeps the default range of a new FaultRule.
    if (c.kind == FaultOpKind::Write) {
      rule.offset = start + c.failAt;
      rule.length = 512;
    }
    fault_cache_add_rule(disk->raw, rule);
    // Empties the log after the map has been read, so the write count further down covers the wipe
    // alone. The stored error is cleared for the same reason: it must come from this case.
    fault_cache_clear_log(disk->raw);
    controller->setFailureError(std::nullopt);
    EXPECT_FALSE(perform(disk, PartWipeOperation::wipeOperationForDevice(disk, p->partitionID()), true));
    ASSERT_TRUE(controller->failureError());
    EXPECT_EQ(controller->failureError()->localizedDescription(), c.reason);

    const std::string after = fault_cache_contents(disk->raw, 0, fault_cache_length(disk->raw));
    // A flush that fails has to stop the wipe before its first write, otherwise the user would
    // lose data in an operation reported as failed at the start.
    if (c.kind != FaultOpKind::Write) {
      EXPECT_EQ(fault_cache_count(disk->raw, FaultOpKind::Write), 0u);
    }
    // The zeros written so far stay; nothing else changed.
    EXPECT_EQ(after.substr(start, c.zeroedBytes), std::string(c.zeroedBytes, '\0'));
    EXPECT_EQ(after.substr(0, start), before.substr(0, start));
    // The first 4096 bytes of the failing step are left out, because the part in front of the
    // fault may or may not have been written. In the second case the comparison resumes exactly at
    // the block that failed.
    EXPECT_EQ(after.substr(start + c.zeroedBytes + 4096), before.substr(start + c.zeroedBytes + 4096));
    EXPECT_LT(c.zeroedBytes, length);
    controller->closeEverything();
    controller->releaseClaimedDisks();
  }
}

// ---------------------------------------------------------------- texts and order

TEST_F(WipeTest, TextsAndOrder) {
  REQUIRE_TOOL("sfdisk");
  KXDiskRef disk = pcDisk("texts", 4096, 80), other = ImageDisk::make(flatImage(dir, "other", kMiB));
  std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048);
  ASSERT_TRUE(p);
  const int64_t id = p->partitionID();
  auto wipe = PartWipeOperation::wipeOperationForDevice(disk, id);
  EXPECT_EQ(wipe->descriptiveName(), "Wipe");
  EXPECT_EQ(wipe->warnings(), std::vector<std::string>{"Partition will be wiped."});
  // Without a map before it the operation cannot look up an index and prints 0. Once the map is
  // set, the number is the index that belongs to the partition's ID.
  EXPECT_EQ(wipe->command(), "wipe " + disk->identifier() + " 0");
  wipe->setPartitionMapBefore(controller->partitionMapForDevice(disk));
  EXPECT_EQ(wipe->command(), "wipe " + disk->identifier() + " " +
                                 std::to_string(wipe->partitionMapBefore()->indexFromID(id)));
  auto affected = wipe->affectedPartitions();
  ASSERT_TRUE(affected && affected->size() == 1);
  EXPECT_EQ(affected->front()->changes(), 12u);
  EXPECT_TRUE(affected->front()->partition()->isEqual(*wipe->partitionRef()));

  // The wipe goes first only before a destroy of the same partition on the same disk. Each of the
  // three other cases changes one of these: the partition, the disk, or the kind of operation.
  struct Case {
    const char *what;
    PartOperationRef other;
    bool precedes;
  } cases[] = {
      {"a destroy of the partition", PartDestroyOperation::destroyOperationForDevice(disk, id), true},
      {"a destroy of another", PartDestroyOperation::destroyOperationForDevice(disk, id + 1), false},
      {"a destroy on another disk", PartDestroyOperation::destroyOperationForDevice(other, id), false},
      {"another operation", PartWipeOperation::wipeOperationForDevice(disk, id), false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(wipe->shouldPrecede(*c.other), c.precedes) << c.what;

  // Queued after a destroy of its partition, it goes before it.
  auto destroy = PartDestroyOperation::destroyOperationForDevice(disk, id);
  // The destroy is queued first on purpose. The wipe needs its partition to be in the map still,
  // so the queue has to put it in front although it came later.
  ASSERT_TRUE(ops->addOperation(destroy)) << failure();
  endOfAction();
  ASSERT_TRUE(ops->addOperation(wipe)) << failure();
  endOfAction();
  std::vector<PartOperationRef> queue = ops->operations();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0], wipe);
  EXPECT_EQ(queue[1], destroy);
}

} // namespace
