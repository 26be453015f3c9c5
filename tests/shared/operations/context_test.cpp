// The operation context: merging of requirements, serving caches and claims
// in a preview and in a commit, checking the requirements, and the current
// operation.
#include <gtest/gtest.h>

#include "platform/foundation/log.h"
#include "shared/maps/gpt/GPTPartitionObj.h"
#include "tests/shared/controllers/claim_test_support.h"
#include "tests/shared/operations/operation_test_support.h"

using namespace controllertest;
using namespace optest;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// A whole disk over an sgdisk image with a scripted slice per partition
// (at 2048 and 20480), all of them present.
struct Sliced {
  std::shared_ptr<ScriptedDisk> whole;
  std::vector<std::shared_ptr<ScriptedDisk>> slices;
  std::string raw;
};

class ContextTest : public ControllerTest {
protected:
  void SetUp() override {
    ControllerTest::SetUp();
    controller->setVisibleDisksSource([this] {
      std::lock_guard<std::mutex> lock(presentMutex);
      return present;
    });
    controller->setDiskPeekRegistrar([](PMCDiskPeekCallback) { return std::make_shared<int>(0); });
    table = std::make_shared<TableOperationController>(controller);
    context = KXOperationContext::contextWithOperationController(table);
  }
  void TearDown() override {
    controller->releaseClaimedDisks();
    context.reset();
    ControllerTest::TearDown();
  }

  Sliced sliced(const std::string &name) {
    Sliced d;
    sgdiskImage(dir, name, 32 * kMiB, {"-n", "1:2048:+8M", "-n", "2:20480:+4M"}, &d.raw);
    d.whole = ScriptedDisk::make(d.raw, log);
    d.whole->size = 32 * kMiB;
    uint32_t number = 1;
    for (int64_t base : {2048, 20480}) {
      auto slice = ScriptedDisk::make(d.raw + std::to_string(number), log);
      slice->base = base * 512;
      slice->number = number;
      slice->uuid = KXUUID::uuidFromString(sgdiskUniqueGUID(d.raw, number));
      number++;
      d.whole->adopt(slice);
      d.slices.push_back(slice);
    }
    std::lock_guard<std::mutex> lock(presentMutex);
    present.push_back(d.whole);
    present.insert(present.end(), d.slices.begin(), d.slices.end());
    return d;
  }
  KXDiskRef imageDisk(const std::string &name) {
    return ImageDisk::make(sgdiskImage(dir, name, 32 * kMiB, {"-n", "1:2048:+8M", "-n", "2:20480:+4M"}));
  }
  std::shared_ptr<PartitionObj> partitionAt(const KXDiskRef &disk, int64_t base) {
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
    if (map)
      for (auto &p : map->partitions())
        if (p->base() == base)
          return p;
    return nullptr;
  }

  std::shared_ptr<TableOperationController> table;
  std::shared_ptr<KXOperationContext> context;
  std::shared_ptr<RequestLog> log = std::make_shared<RequestLog>();
  std::mutex presentMutex;
  std::vector<KXDiskRef> present;
};

// ---------------------------------------------------------------- merging

TEST_F(ContextTest, RequestsMergeIntoTheRecordedList) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disks[] = {imageDisk("d1"), imageDisk("d2")};
  std::shared_ptr<PartitionObj> partitions[] = {partitionAt(disks[0], 2048), partitionAt(disks[0], 20480)};
  ASSERT_TRUE(partitions[0] && partitions[1]);

  // One request: D (disk), P (partition cache) or C (claim) of target 1 or
  // 2, with an option word or none (-1).
  struct Request {
    char kind;
    int target;
    int64_t word;
  };
  struct Case {
    const char *what;
    std::vector<Request> requests;
    const char *recorded;
  } cases[] = {
      {"shared, non-shared, exclusive, shared", {{'P', 1, 0x09}, {'P', 1, 0x01}, {'P', 1, 0x11}, {'P', 1, 0x09}}, "P1:15"},
      {"shared then non-shared", {{'P', 1, 0x09}, {'P', 1, 0x01}}, "P1:05"},
      {"read-only after writable", {{'P', 1, 0x09}, {'P', 1, -1}, {'P', 1, 0x10}}, "P1:0D"},
      {"writable after read-only replaces every bit", {{'P', 1, 0x10}, {'P', 1, 0x09}}, "P1:0D"},
      {"claim after writable is absorbed", {{'P', 1, 0x09}, {'C', 1, -1}}, "P1:0D"},
      {"claim first is replaced in its place", {{'C', 1, -1}, {'D', 1, 0x09}, {'P', 1, 0x09}}, "P1:0D D1:0F"},
      {"claim and read-only stay apart", {{'C', 1, -1}, {'P', 1, -1}}, "C1 P1:04"},
      {"claims of one partition", {{'C', 1, -1}, {'C', 1, -1}}, "C1"},
      {"claims of two partitions", {{'C', 1, -1}, {'C', 2, -1}}, "C1 C2"},
      {"partitions never merge", {{'P', 1, 0x09}, {'P', 2, 0x09}}, "P1:0D P2:0D"},
      {"disks never merge", {{'D', 1, 0x09}, {'D', 2, 0x01}}, "D1:0F D2:07"},
      {"one disk: shared then non-shared", {{'D', 1, 0x09}, {'D', 1, 0x01}}, "D1:07"},
      {"disk word 0x01", {{'D', 1, 0x01}}, "D1:07"},
      {"disk without a word", {{'D', 1, -1}}, "D1:06"},
      {"partition word 0x11", {{'P', 1, 0x11}}, "P1:15"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto ctx = KXOperationContext::contextWithOperationController(table);
    for (const Request &r : c.requests) {
      KXDiskCacheOptions options{uint32_t(r.word)};
      const KXDiskCacheOptions *given = r.word < 0 ? nullptr : &options;
      if (r.kind == 'D')
        ctx->willRequireCacheForDisk(disks[r.target - 1], given);
      else if (r.kind == 'P')
        ctx->willRequireCacheForPartition(partitions[r.target - 1], given);
      else
        EXPECT_TRUE(ctx->claimPartition(partitions[r.target - 1]));
    }
    std::string text;
    for (const KXRequirementRef &requirement : ctx->requirements()) {
      char entry[32];
      if (auto d = std::dynamic_pointer_cast<KXDiskRequirement>(requirement))
        std::snprintf(entry, sizeof entry, "D%d:%02X", d->disk() == disks[0] ? 1 : 2, d->options().word);
      else if (auto p = std::dynamic_pointer_cast<KXPartitionRequirement>(requirement))
        std::snprintf(entry, sizeof entry, "P%d:%02X", p->partition() == partitions[0] ? 1 : 2, p->options().word);
      else if (auto cl = std::dynamic_pointer_cast<KXPartitionClaimRequirement>(requirement))
        std::snprintf(entry, sizeof entry, "C%d", cl->partition() == partitions[0] ? 1 : 2);
      text += (text.empty() ? "" : " ") + std::string(entry);
    }
    EXPECT_EQ(text, c.recorded);
  }
}

// ---------------------------------------------------------------- serving

TEST_F(ContextTest, APreviewServesReadOnlyCachesOnly) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = imageDisk("preview");
  auto p = partitionAt(disk, 2048);
  ASSERT_TRUE(p);
  EXPECT_TRUE(context->cacheForDisk(disk, nullptr));
  const KXDiskCacheOptions shared = kKXDiskCacheOptionsWritableShared;
  EXPECT_FALSE(context->cacheForDisk(disk, &shared));
  const KXDiskCacheOptions exclusive = kKXDiskCacheOptionsWritableExclusive;
  EXPECT_FALSE(context->cacheForPartition(p, &exclusive));
  EXPECT_TRUE(context->cacheForPartition(p, nullptr));
  EXPECT_EQ(context->requirements().size(), 2u); // one disk, one partition
}

TEST_F(ContextTest, ACommitClaimsTheDiskAsTheLockSays) {
  REQUIRE_TOOL("sgdisk");
  Sliced d = sliced("serve");
  const std::string w = d.raw, s1 = d.slices[0]->bsdName, s2 = d.slices[1]->bsdName;
  struct Case {
    uint32_t word;
    std::vector<std::string> requests;
  } cases[] = {
      {0x01, {"claim " + w, "unmount " + w, "unmount " + s1, "unmount " + s2}},
      {0x11, {"claim " + w, "unmount " + w, "unmount " + s1, "unmount " + s2}},
      {0x09, {"claim " + w, "unmount " + w}},
  };
  context->setShouldCommit(true);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.word);
    log->clear();
    const KXDiskCacheOptions options{c.word};
    std::shared_ptr<DiskCache> cache = context->cacheForDisk(d.whole, &options);
    EXPECT_TRUE(cache);
    EXPECT_EQ(log->requests(), c.requests);
    if (cache)
      cache->close();
    controller->closeEverything();
    controller->releaseClaimedDisks();
  }

  // A claim that fails: no cache, the claim's error recorded.
  log->clear();
  d.whole->claimScript = {{kDAReturnExclusiveAccess, std::nullopt}};
  const KXDiskCacheOptions options = kKXDiskCacheOptionsWritable;
  EXPECT_FALSE(context->cacheForDisk(d.whole, &options));
  ASSERT_TRUE(controller->failureError());
  EXPECT_EQ(controller->failureError()->domain(), kPartMapControllerErrorDomain);
  EXPECT_EQ(controller->failureError()->code(), 7);
}

TEST_F(ContextTest, ClaimingPartitions) {
  REQUIRE_TOOL("sgdisk");
  Sliced d = sliced("claims");
  auto p1 = partitionAt(d.whole, 2048), p2 = partitionAt(d.whole, 20480);
  ASSERT_TRUE(p1 && p2);

  // Nothing for no partition.
  EXPECT_FALSE(context->claimPartition(nullptr));
  EXPECT_TRUE(context->requirements().empty());
  // A preview records the claim and claims nothing.
  EXPECT_TRUE(context->claimPartition(p1));
  EXPECT_EQ(context->requirements().size(), 1u);
  EXPECT_TRUE(log->requests().empty());

  context->setShouldCommit(true);
  // A claim under way (of a partition whose slice is still to come) counts
  // as success.
  FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(d.whole);
  ASSERT_TRUE(onDisk);
  PartitionMapRef edited = onDisk->copy();
  auto created = edited->createPartitionOfType("Linux_Ext2FS", 40960, 8192, std::nullopt, -1, nullptr);
  ASSERT_TRUE(created);
  if (auto gpt = std::dynamic_pointer_cast<GPTPartitionObj>(created); gpt && created->uuid().empty())
    gpt->setUUID(KXUUID::uuid());
  FrozenPartitionMapRef frozen = PartitionMap::freeze(edited);
  auto toCome = frozen->partitionByID(created->partitionID());
  EXPECT_TRUE(context->claimPartition(toCome));
  auto pending = controller->claimPartition(*toCome);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->valid());

  // A failed claim is logged and recorded with code 2.
  d.slices[1]->claimScript = {{kDAReturnExclusiveAccess, std::nullopt}};
  LogCapture capture;
  EXPECT_FALSE(context->claimPartition(p2));
  EXPECT_TRUE(capture.contains("Claim failed for partition "));
  std::optional<Error> error = controller->failureError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "KXOperationContextErrorDomain");
  EXPECT_EQ(error->code(), 2);
  EXPECT_EQ(error->localizedDescription(),
            "Tamsel could not gain exclusive access to a partition that it needed to work on. Please review all "
            "other running applications and if necessary, please contact our support team for more help.");
  ASSERT_TRUE(error->underlyingError());
  EXPECT_EQ(error->underlyingError()->code(), 7);
}

// A partition whose claim fails gets no writable cache when committing, and
// nothing is written through it.
TEST_F(ContextTest, NoWritableCacheOverAPartitionWhoseClaimFailed) {
  REQUIRE_TOOL("sgdisk");
  Sliced d = sliced("refused");
  auto p2 = partitionAt(d.whole, 20480);
  ASSERT_TRUE(p2);
  const std::string before = testsupport::read_file(d.raw);
  d.slices[1]->claimScript = {{kDAReturnExclusiveAccess, std::nullopt}, {kDAReturnExclusiveAccess, std::nullopt}};
  context->setShouldCommit(true);
  const KXDiskCacheOptions options = kKXDiskCacheOptionsWritableExclusive;
  {
    LogCapture capture;
    EXPECT_FALSE(context->cacheForPartition(p2, &options));
    EXPECT_TRUE(capture.contains("Claim failed for partition "));
  }
  ASSERT_TRUE(controller->failureError());
  EXPECT_EQ(controller->failureError()->code(), 2);
  EXPECT_EQ(controller->failureError()->domain(), "KXOperationContextErrorDomain");

  // The check of the requirement: code 1 with the claim's error underneath.
  auto fresh = KXOperationContext::contextWithOperationController(table);
  fresh->willRequireCacheForPartition(p2, &options);
  fresh->claimPartition(p2); // absorbed by the writable request
  ASSERT_EQ(fresh->requirements().size(), 1u);
  EXPECT_FALSE(fresh->checkRequirements());
  std::optional<Error> error = controller->failureError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "KXOperationContextErrorDomain");
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(),
            "Tamsel was unable to get write access to the device " + p2->bsdName() +
                ".  This may mean the device is write protected, that you do not have permission to access it, or "
                "that it is in use by something else.");
  ASSERT_TRUE(error->underlyingError());
  EXPECT_EQ(error->underlyingError()->code(), 7);
  EXPECT_FALSE(std::dynamic_pointer_cast<KXPartitionRequirement>(fresh->requirements()[0])->diskCache());
  EXPECT_EQ(testsupport::read_file(d.raw), before);
}

// ---------------------------------------------------------------- checking

// A requirement that records another while it is checked.
class RecordingRequirement : public KXBaseRequirement {
public:
  explicit RecordingRequirement(KXDiskRef disk) : disk_(std::move(disk)) {}
  KXRequirementRef mergeWith(const KXRequirementRef &) override { return nullptr; }
  bool checkRequirementWithContext(KXOperationContext &context) override {
    sawCommit = context.shouldCommit();
    context.willRequireCacheForDisk(disk_, nullptr);
    return true;
  }
  std::string description() const override { return "recording"; }
  bool sawCommit = false;

private:
  KXDiskRef disk_;
};

TEST_F(ContextTest, CheckingSatisfiesTheListInOrderUpToTheFirstFailure) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef good = imageDisk("good"), last = imageDisk("last");
  auto refusing = ImageDisk::make(sgdiskImage(dir, "refusing", 32 * kMiB, {"-n", "1:2048:+8M"}));
  refusing->failWith = EACCES;
  const KXDiskCacheOptions options = kKXDiskCacheOptionsWritableShared;
  context->willRequireCacheForDisk(good, &options);
  context->willRequireCacheForDisk(refusing, &options);
  context->willRequireCacheForDisk(last, &options);
  auto list = context->requirements();
  ASSERT_EQ(list.size(), 3u);

  EXPECT_FALSE(context->checkRequirements());
  EXPECT_FALSE(context->shouldCommit());
  EXPECT_TRUE(std::dynamic_pointer_cast<KXDiskRequirement>(list[0])->diskCache());
  EXPECT_FALSE(std::dynamic_pointer_cast<KXDiskRequirement>(list[1])->diskCache());
  EXPECT_FALSE(std::dynamic_pointer_cast<KXDiskRequirement>(list[2])->diskCache()); // never tried
  std::optional<Error> error = controller->failureError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "KXOperationContextErrorDomain");
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(),
            "Tamsel was unable to get write access to the device \xE2\x80\x9C" + refusing->bestName() +
                "\xE2\x80\x9D (" + refusing->mediaBSDName() +
                ").  This may mean the device is write protected, that you do not have permission to access it, "
                "or that it is in use by something else.");
  // The list stays as it was: checking records nothing new.
  EXPECT_EQ(context->requirements(), list);

  // Once the disk opens, the rest is satisfied; held caches are kept.
  refusing->failWith = 0;
  auto held = std::dynamic_pointer_cast<KXDiskRequirement>(list[0])->diskCache();
  EXPECT_TRUE(context->checkRequirements());
  EXPECT_EQ(std::dynamic_pointer_cast<KXDiskRequirement>(list[0])->diskCache(), held);
  EXPECT_TRUE(std::dynamic_pointer_cast<KXDiskRequirement>(list[2])->diskCache());
}

TEST_F(ContextTest, AClaimRequirementThatFailsRecordsCodeTwoForTheDisk) {
  REQUIRE_TOOL("sgdisk");
  Sliced d = sliced("claimcheck");
  auto p1 = partitionAt(d.whole, 2048);
  ASSERT_TRUE(p1);
  EXPECT_TRUE(context->claimPartition(p1));
  d.slices[0]->claimScript = {{kDAReturnExclusiveAccess, std::nullopt}};
  EXPECT_FALSE(context->checkRequirements());
  std::optional<Error> error = controller->failureError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 2);
  EXPECT_EQ(error->localizedDescription(),
            "Tamsel could not gain exclusive access to disk " + d.slices[0]->shortDisplayName() +
                ". Please close all other applications, including any other background disk utilities that you "
                "might have installed, and try again.");
  ASSERT_TRUE(error->underlyingError());
  EXPECT_EQ(error->underlyingError()->code(), 7);
}

TEST_F(ContextTest, ACheckThatRecordsARequirementSaysSo) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = imageDisk("changing");
  auto recording = std::make_shared<RecordingRequirement>(disk);
  context->addRequirement(recording);
  LogCapture capture;
  EXPECT_TRUE(context->checkRequirements());
  EXPECT_TRUE(recording->sawCommit);
  EXPECT_FALSE(context->shouldCommit());
  EXPECT_TRUE(capture.contains("Requirements changed during checking!"));
  ASSERT_EQ(context->requirements().size(), 2u);
  // Not satisfied in this pass.
  EXPECT_FALSE(std::dynamic_pointer_cast<KXDiskRequirement>(context->requirements()[1])->diskCache());

  // A committing context stays committing.
  context->setShouldCommit(true);
  EXPECT_TRUE(context->checkRequirements());
  EXPECT_TRUE(context->shouldCommit());
}

// ---------------------------------------------------------------- performing

TEST_F(ContextTest, PerformSetsTheCurrentOperationAndClosesOnlyAfterTheOutermost) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = imageDisk("perform");
  std::shared_ptr<DiskCache> innerCache;
  size_t openAfterInner = 0;
  PartOperationRef seenInner, seenOuterAfter;

  auto inner = TestOperation::make(disk, -1, [&](PartitionMap &, KXOperationContext &c) {
    seenInner = c.currentOperation();
    innerCache = c.cacheForDisk(disk, nullptr);
    return true;
  });
  inner->writesMap = false;
  auto outer = TestOperation::make(disk, -1, [&](PartitionMap &, KXOperationContext &c) {
    if (c.shouldCommit()) {
      EXPECT_TRUE(c.performOperation(inner));
      openAfterInner = controller->registeredCaches().size();
      seenOuterAfter = c.currentOperation();
    }
    return true;
  });
  outer->writesMap = false;

  context->setShouldCommit(true);
  EXPECT_TRUE(context->performOperation(outer));
  EXPECT_EQ(seenInner, inner);
  EXPECT_EQ(seenOuterAfter, outer); // restored after the nested one
  EXPECT_GE(openAfterInner, 1u);    // the nested one closed nothing
  EXPECT_TRUE(controller->registeredCaches().empty());
  EXPECT_FALSE(context->currentOperation());
  innerCache.reset();

  // A preview, or a failure, closes nothing.
  std::shared_ptr<DiskCache> kept;
  auto reader = TestOperation::make(disk, -1, [&](PartitionMap &, KXOperationContext &c) {
    kept = c.cacheForDisk(disk, nullptr);
    return !c.shouldCommit();
  });
  reader->writesMap = false;
  context->setShouldCommit(false);
  EXPECT_TRUE(context->performOperation(reader));
  EXPECT_FALSE(controller->registeredCaches().empty());
  context->setShouldCommit(true);
  EXPECT_FALSE(context->performOperation(reader));
  EXPECT_FALSE(controller->registeredCaches().empty());
  kept.reset();
}

TEST_F(ContextTest, FollowingOperationsComeFromTheQueue) {
  auto a = TestOperation::make(nullptr, 1), b = TestOperation::make(nullptr, 2), c = TestOperation::make(nullptr, 3);
  table->queue = {a, b, c};
  context->setCurrentOperation(a);
  auto following = context->followingOperations();
  ASSERT_TRUE(following);
  EXPECT_EQ(*following, (std::vector<PartOperationRef>{b, c}));
  context->setCurrentOperation(a->clone()); // an equal copy is not queued
  EXPECT_FALSE(context->followingOperations());
}

} // namespace
