// The map controller's claims: claim futures, claiming and unmounting a
// disk with the delegate's retries, claiming a partition's slice (present,
// or still to be created and claimed when it appears), finding a
// partition's slice among the present disks and waiting for it, refused
// mounts and ejects, releasing the claims and disappearing disks.  Disks
// are image disks and scripted test disks over images that sgdisk and
// sfdisk made.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "claim_test_support.h"
#include "controller_test_support.h"
#include "platform/foundation/log.h"
#include "shared/maps/gpt/GPTPartitionObj.h"

using namespace controllertest;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr const char *kInUse = "Disk is being used by Tamsel";

// A delegate that answers failed unmounts from a script (true: try again)
// and records what it is told.
class UnmountingDelegate : public RecordingDelegate, public PartMapControllerUnmounting {
public:
  bool controllerFailedToUnmountDisk(PartMapController &, const KXDiskRef &disk) override {
    std::lock_guard<std::mutex> lock(m);
    failed.push_back(disk);
    if (retries.empty())
      return false;
    bool again = retries.front();
    retries.pop_front();
    return again;
  }
  void controllerDidUnmountDisk(PartMapController &, const KXDiskRef &disk) override {
    std::lock_guard<std::mutex> lock(m);
    unmounted.push_back(disk);
  }
  std::mutex m;
  std::deque<bool> retries;
  std::vector<KXDiskRef> failed, unmounted;
};

// A whole disk over a raw image with a scripted slice per partition, named
// as the kernel names partitions; all of them are the present disks.
struct Sliced {
  std::shared_ptr<ScriptedDisk> whole;
  std::vector<std::shared_ptr<ScriptedDisk>> slices;
  std::string raw;
};

class ClaimTest : public ControllerTest {
protected:
  void SetUp() override {
    ControllerTest::SetUp();
    unmounting = std::make_shared<UnmountingDelegate>();
    controller->setDelegate(unmounting);
    controller->setVisibleDisksSource([this] {
      std::lock_guard<std::mutex> lock(presentMutex);
      return present;
    });
    controller->setDiskPeekRegistrar([this](PMCDiskPeekCallback callback) {
      std::lock_guard<std::mutex> lock(peekMutex);
      registrations++;
      peek = std::move(callback);
      return std::make_shared<int>(0);
    });
  }

  // A GUID disk (partitions at 2048 and 20480, of a type without jobs) or,
  // with `pc`, an MBR disk at the same places.
  Sliced sliced(const std::string &name, bool pc = false) {
    Sliced d;
    if (pc)
      sfdiskImage(dir, name, 32 * kMiB, "label: dos\nstart=2048, size=16384, type=7\nstart=20480, size=8192, type=7\n",
                  &d.raw);
    else
      sgdiskImage(dir, name, 32 * kMiB, {"-n", "1:2048:+8M", "-t", "1:0700", "-n", "2:20480:+4M", "-t", "2:0700"},
                  &d.raw);
    d.whole = ScriptedDisk::make(d.raw, log);
    d.whole->size = 32 * kMiB;
    uint32_t number = 1;
    for (int64_t base : {2048, 20480}) {
      auto slice = ScriptedDisk::make(d.raw + std::to_string(number), log);
      slice->base = base * 512;
      slice->number = number;
      if (!pc)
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
  std::shared_ptr<PartitionObj> partitionAt(const KXDiskRef &disk, int64_t base) {
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
    EXPECT_TRUE(map);
    if (map)
      for (auto &p : map->partitions())
        if (p->base() == base)
          return p;
    return nullptr;
  }
  void appear(const KXDiskRef &disk) {
    std::lock_guard<std::mutex> lock(presentMutex);
    present.push_back(disk);
  }
  PMCDiskPeekCallback peekCallback() {
    std::lock_guard<std::mutex> lock(peekMutex);
    return peek;
  }
  static std::chrono::steady_clock::time_point inAMinute() {
    return std::chrono::steady_clock::now() + std::chrono::minutes(1);
  }

  std::shared_ptr<UnmountingDelegate> unmounting;
  std::shared_ptr<RequestLog> log = std::make_shared<RequestLog>();
  AnswerThread answerThread;
  std::mutex presentMutex;
  std::vector<KXDiskRef> present;
  std::mutex peekMutex;
  int registrations = 0;
  PMCDiskPeekCallback peek;
};

// ---------------------------------------------------------------- claim futures

TEST_F(ClaimTest, AClaimUnderWayIsOneFutureAndAClaimedDiskAnswersSuccessAtOnce) {
  for (bool fromThread : {false, true}) {
    SCOPED_TRACE(fromThread ? "answered from a thread" : "answered at once");
    auto disk = ScriptedDisk::make(fromThread ? "sdt" : "sdn", log);
    disk->holdClaims = true;
    disk->answers = fromThread ? &answerThread : nullptr;
    LogCapture capture;

    auto first = controller->claimDiskAsync(disk);
    auto second = controller->claimDiskAsync(disk);
    EXPECT_EQ(first, second);
    EXPECT_FALSE(first->valid());
    EXPECT_EQ(controller->claimingDisks(), std::vector<KXDiskRef>{disk});
    EXPECT_FALSE(controller->isDiskClaimed(disk));
    EXPECT_TRUE(capture.contains("Claiming " + disk->description()));

    disk->answerHeldClaims();
    EXPECT_TRUE(first->succeeded());
    EXPECT_TRUE(controller->isDiskClaimed(disk));
    EXPECT_TRUE(controller->claimingDisks().empty());
    EXPECT_TRUE(capture.contains("Claim succeeded for " + disk->description()));

    auto later = controller->claimDiskAsync(disk);
    EXPECT_NE(later, first);
    EXPECT_TRUE(later->valid());
    EXPECT_TRUE(later->succeeded());
    EXPECT_EQ(log->count("claim " + disk->bsdName), 1);
  }
}

TEST_F(ClaimTest, AFailedClaimResolvesWithTheDiskArbitrationErrorAndIsAskedAgainNextTime) {
  for (bool fromThread : {false, true}) {
    SCOPED_TRACE(fromThread ? "answered from a thread" : "answered at once");
    auto disk = ScriptedDisk::make(fromThread ? "sdft" : "sdfn", log);
    disk->answers = fromThread ? &answerThread : nullptr;
    disk->claimScript = {{kDAReturnExclusiveAccess, std::string("held by another program")}};
    LogCapture capture;

    auto future = controller->claimDiskAsync(disk);
    std::shared_ptr<const Error> error = future->error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), KXDiskArbitrationErrorDomain);
    EXPECT_EQ(error->code(), kDAReturnExclusiveAccess);
    EXPECT_EQ(error->localizedDescription(), KXDiskArbitrationErrors::stringForErrorCode(kDAReturnExclusiveAccess));
    EXPECT_EQ(error->localizedFailureReason(), "held by another program");
    EXPECT_TRUE(capture.contains("Claim failed for " + disk->description() + " " +
                                 KXDiskArbitrationErrors::stringForErrorCode(kDAReturnExclusiveAccess) +
                                 " (f8da0004) held by another program"));
    EXPECT_FALSE(controller->isDiskClaimed(disk));
    EXPECT_TRUE(controller->claimingDisks().empty());

    EXPECT_TRUE(controller->claimDiskAsync(disk)->succeeded());
    EXPECT_EQ(log->count("claim " + disk->bsdName), 2);
  }
}

TEST_F(ClaimTest, AnImageDiskIsClaimedAndUnmountedAtOnce) {
  REQUIRE_TOOL("sgdisk");
  auto image = VMDKDisk::diskWithPath(sgdiskImage(dir, "image", 32 * kMiB, {"-n", "1:2048:+4M"}));
  LogCapture capture;
  auto future = controller->claimDiskAsync(image);
  EXPECT_TRUE(future->valid());
  EXPECT_TRUE(future->succeeded());
  EXPECT_TRUE(controller->isDiskClaimed(image));
  Error error;
  EXPECT_TRUE(controller->claimDisk(image, kPMCClaimUnmountDescendants, &error));
  EXPECT_TRUE(capture.contains("Unmounted " + image->description()));
  EXPECT_EQ(controller->unmountedDisks(), std::vector<KXDiskRef>{image});
}

// ---------------------------------------------------------------- claimDisk and unmounts

TEST_F(ClaimTest, ClaimingADiskClaimsAndUnmountsAsTheAnswersSay) {
  struct Case {
    const char *name;
    std::vector<Answer> claim, unmount;
    std::deque<bool> retries;
    bool ok;
    long code;          // of the error when not ok
    int32_t underlying; // the Disk Arbitration status under it
    int unmounts;       // attempts
    bool unmounted;     // recorded as unmounted, delegate told
  };
  const std::vector<Case> cases = {
      {"claim refused", {{kDAReturnNotPermitted, std::nullopt}}, {}, {}, false, 7, kDAReturnNotPermitted, 0, false},
      {"unmounted", {}, {}, {}, true, 0, 0, 1, true},
      {"not mounted", {}, {{kDAReturnNotMounted, std::nullopt}}, {}, true, 0, 0, 1, false},
      {"nothing to unmount", {}, {{kDAReturnBadArgument, std::nullopt}}, {}, true, 0, 0, 1, false},
      {"busy, retried twice",
       {},
       {{kDAReturnBusy, std::string("in use")}, {kDAReturnBusy, std::string("in use")},
        {kDAReturnBusy, std::string("in use")}},
       {true, true, false},
       false,
       6,
       kDAReturnBusy,
       3,
       false},
      {"busy, then unmounted", {}, {{kDAReturnBusy, std::nullopt}}, {true}, true, 0, 0, 2, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = ScriptedDisk::make(std::string("sd-") + c.name, log);
    disk->answers = &answerThread;
    disk->claimScript.assign(c.claim.begin(), c.claim.end());
    disk->unmountScript.assign(c.unmount.begin(), c.unmount.end());
    {
      std::lock_guard<std::mutex> lock(unmounting->m);
      unmounting->retries = c.retries;
      unmounting->failed.clear();
      unmounting->unmounted.clear();
    }
    LogCapture capture;
    Error error;
    EXPECT_EQ(controller->claimDisk(disk, 0, &error), c.ok);
    EXPECT_EQ(log->count("unmount " + disk->bsdName), c.unmounts);
    if (!c.ok) {
      EXPECT_EQ(error.domain(), kPartMapControllerErrorDomain);
      EXPECT_EQ(error.code(), c.code);
      ASSERT_TRUE(error.underlyingError());
      EXPECT_EQ(error.underlyingError()->domain(), KXDiskArbitrationErrorDomain);
      EXPECT_EQ(error.underlyingError()->code(), c.underlying);
    }
    EXPECT_EQ(capture.contains("Failed to unmount " + disk->description() + ": "), !c.ok && c.code == 6);
    EXPECT_EQ(capture.contains("Unmounted " + disk->description()), c.unmounted);
    auto unmounted = controller->unmountedDisks();
    EXPECT_EQ(std::count(unmounted.begin(), unmounted.end(), disk), c.unmounted ? 1 : 0);
    std::lock_guard<std::mutex> lock(unmounting->m);
    EXPECT_EQ(unmounting->unmounted.size(), c.unmounted ? 1u : 0u);
    EXPECT_EQ(unmounting->failed.size(), c.retries.size());
  }
}

TEST_F(ClaimTest, DescendantsAreUnmountedBreadthFirstUpToTheFirstFailure) {
  // whole: s1 (s1a, s1b), s2 (s2a)
  auto whole = ScriptedDisk::make("sdw", log);
  auto s1 = ScriptedDisk::make("sdw1", log), s2 = ScriptedDisk::make("sdw2", log);
  auto s1a = ScriptedDisk::make("sdw1a", log), s1b = ScriptedDisk::make("sdw1b", log);
  auto s2a = ScriptedDisk::make("sdw2a", log);
  whole->adopt(s1);
  whole->adopt(s2);
  s1->adopt(s1a);
  s1->adopt(s1b);
  s2->adopt(s2a);

  Error error;
  ASSERT_TRUE(controller->claimDisk(whole, kPMCClaimUnmountDescendants, &error));
  EXPECT_EQ(log->requests(), (std::vector<std::string>{"claim sdw", "unmount sdw", "unmount sdw1", "unmount sdw2",
                                                        "unmount sdw1a", "unmount sdw1b", "unmount sdw2a"}));
  {
    std::lock_guard<std::mutex> lock(unmounting->m);
    EXPECT_EQ(unmounting->unmounted,
              (std::vector<KXDiskRef>{whole, s1, s2, s1a, s1b, s2a}));
  }

  // Again, with s2 busy: the claim stands, s2's descendants are not tried.
  controller->releaseClaimedDisks();
  log->clear();
  s2->unmountScript = {{kDAReturnBusy, std::nullopt}};
  EXPECT_FALSE(controller->claimDisk(whole, kPMCClaimUnmountDescendants, &error));
  EXPECT_EQ(error.code(), 6);
  EXPECT_EQ(log->requests(),
            (std::vector<std::string>{"claim sdw", "unmount sdw", "unmount sdw1", "unmount sdw2"}));
  EXPECT_TRUE(controller->isDiskClaimed(whole));

  // Without the option only the disk itself is unmounted.
  controller->releaseClaimedDisks();
  log->clear();
  ASSERT_TRUE(controller->claimDisk(whole, 0, &error));
  EXPECT_EQ(log->requests(), (std::vector<std::string>{"claim sdw", "unmount sdw"}));
}

// ---------------------------------------------------------------- claiming partitions

TEST_F(ClaimTest, APresentSliceIsClaimedWithItsDescendantsAndRecordedOnlyOnSuccess) {
  REQUIRE_TOOL("sgdisk");
  Sliced d = sliced("present");
  auto volume = ScriptedDisk::make(d.raw + "1v", log); // something stacked on slice 1
  d.slices[0]->adopt(volume);
  auto p1 = partitionAt(d.whole, 2048), p2 = partitionAt(d.whole, 20480);
  ASSERT_TRUE(p1 && p2);

  auto future = controller->claimPartition(*p1);
  ASSERT_TRUE(future);
  EXPECT_TRUE(future->valid());
  EXPECT_TRUE(future->succeeded());
  const std::string s1 = d.slices[0]->bsdName;
  EXPECT_EQ(log->requests(), (std::vector<std::string>{"claim " + s1, "unmount " + s1, "unmount " + volume->bsdName}));
  EXPECT_EQ(controller->claimedPartitionCount(), 1u);
  EXPECT_TRUE(controller->isDiskClaimed(d.slices[0]));

  // A refused claim: the future carries code 7, nothing is recorded.
  d.slices[1]->claimScript = {{kDAReturnExclusiveAccess, std::nullopt}};
  auto refused = controller->claimPartition(*p2);
  ASSERT_TRUE(refused);
  std::shared_ptr<const Error> error = refused->error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kPartMapControllerErrorDomain);
  EXPECT_EQ(error->code(), 7);
  EXPECT_EQ(controller->claimedPartitionCount(), 1u);
  EXPECT_EQ(registrations, 0); // nothing is awaited
}

TEST_F(ClaimTest, ASliceStillToComeIsClaimedWhenItAppears) {
  REQUIRE_TOOL("sgdisk");
  struct Case {
    const char *name;
    bool byUUID;      // the new slice carries the partition's UUID
    bool written;     // the map with the partition is held (as after its write)
    int64_t base;     // of the new slice, in blocks
    bool claimFails;
    bool claimed;     // the new slice is claimed
  };
  const std::vector<Case> cases = {
      {"by UUID", true, false, 40960, false, true},
      {"by base in the held map", false, true, 40960, false, true},
      {"claim refused", true, false, 40960, true, true},
      {"another base", false, true, 45056, false, false},
      {"not yet written", false, false, 40960, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Sliced d = sliced(std::string("new-") + std::to_string(&c - cases.data()));
    FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(d.whole);
    ASSERT_TRUE(onDisk);
    std::shared_ptr<PartitionMap> edited = onDisk->copy();
    std::shared_ptr<PartitionObj> created =
        edited->createPartitionOfType("Linux_Ext2FS", 40960, 8192, std::nullopt, -1, nullptr);
    ASSERT_TRUE(created);
    // The GUID the map's write gives it.
    auto gpt = std::dynamic_pointer_cast<GPTPartitionObj>(created);
    ASSERT_TRUE(gpt);
    if (created->uuid().empty())
      gpt->setUUID(KXUUID::uuid());
    FrozenPartitionMapRef frozen = PartitionMap::freeze(edited);
    std::shared_ptr<PartitionObj> partition = frozen->partitionByID(created->partitionID());
    log->clear();

    auto future = controller->claimPartition(*partition);
    ASSERT_TRUE(future);
    EXPECT_FALSE(future->valid());
    EXPECT_EQ(controller->claimPartition(*partition), future);
    EXPECT_EQ(registrations, 1);
    EXPECT_TRUE(log->requests().empty());
    if (c.written)
      controller->setPartitionMap(frozen, d.whole);

    auto slice = ScriptedDisk::make(d.raw + "3", log);
    slice->base = c.base * 512;
    slice->number = 3;
    if (c.byUUID)
      slice->uuid = KXUUID::uuidFromString(partition->uuid());
    slice->answers = &answerThread;
    if (c.claimFails)
      slice->claimScript = {{kDAReturnNotPermitted, std::nullopt}};
    d.whole->adopt(slice);
    // The peek arrives on a thread of its own, as on Disk Arbitration's.
    PMCDiskPeekCallback callback = peekCallback();
    ASSERT_TRUE(callback);
    std::thread([&] { callback(slice); }).join();

    EXPECT_EQ(log->count("claim " + slice->bsdName), c.claimed ? 1 : 0);
    if (!c.claimed) {
      EXPECT_FALSE(future->valid());
      controller->releaseClaimedDisks();
      continue;
    }
    std::shared_ptr<const Error> error = future->error();
    EXPECT_EQ(error != nullptr, c.claimFails);
    if (error) {
      EXPECT_EQ(error->domain(), KXDiskArbitrationErrorDomain);
      EXPECT_EQ(error->code(), kDAReturnNotPermitted);
    }
    EXPECT_EQ(controller->isDiskClaimed(slice), !c.claimFails);
    controller->releaseClaimedDisks();
  }
}

TEST_F(ClaimTest, AnImagePartitionIsClaimedAtOnceWithNothingToClaim) {
  REQUIRE_TOOL("sgdisk");
  auto image = VMDKDisk::diskWithPath(sgdiskImage(dir, "image", 32 * kMiB, {"-n", "1:2048:+4M", "-t", "1:0700"}));
  auto p = partitionAt(image, 2048);
  ASSERT_TRUE(p);
  auto future = controller->claimPartition(*p);
  ASSERT_TRUE(future);
  EXPECT_TRUE(future->valid());
  EXPECT_TRUE(future->succeeded());
  EXPECT_EQ(controller->claimedPartitionCount(), 0u);
  EXPECT_TRUE(controller->claimedDisks().empty());
  EXPECT_EQ(registrations, 0);
  // Nor has it a slice to wait for.
  EXPECT_FALSE(controller->getDiskForPartition(*p, inAMinute()));
}

// ---------------------------------------------------------------- finding a slice

TEST_F(ClaimTest, AVisibleSliceIsFoundByUUIDElseByNameAndBase) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  Sliced gpt = sliced("gpt");
  auto g1 = partitionAt(gpt.whole, 2048), g2 = partitionAt(gpt.whole, 20480);
  ASSERT_TRUE(g1 && g2);
  // A disk at the same base with another UUID is not the slice.
  auto impostor = ScriptedDisk::make(gpt.raw + "9", log);
  impostor->base = 2048 * 512;
  impostor->uuid = KXUUID::uuid();
  gpt.whole->adopt(impostor);
  {
    std::lock_guard<std::mutex> lock(presentMutex);
    present.insert(present.begin(), impostor);
  }
  EXPECT_EQ(controller->getDiskForPartition(*g1, std::nullopt), gpt.slices[0]);
  EXPECT_EQ(controller->getDiskForPartition(*g2, std::nullopt), gpt.slices[1]);

  // An MBR disk: no UUIDs, so name and base decide.
  Sliced pc = sliced("pc", true);
  auto m1 = partitionAt(pc.whole, 2048), m2 = partitionAt(pc.whole, 20480);
  ASSERT_TRUE(m1 && m2);
  ASSERT_TRUE(m1->uuid().empty());
  // Another whole disk whose name begins with this one's and its partition
  // at the same base; an unnumbered disk before the numbered slice.
  auto other = ScriptedDisk::make(pc.raw + "a", log);
  auto otherSlice = ScriptedDisk::make(pc.raw + "a1", log);
  otherSlice->base = 2048 * 512;
  otherSlice->number = 1;
  other->adopt(otherSlice);
  auto unnumbered = ScriptedDisk::make(pc.raw + "1x", log);
  unnumbered->base = 2048 * 512;
  pc.whole->adopt(unnumbered);
  auto numberedTwin = ScriptedDisk::make(pc.raw + "7", log);
  numberedTwin->base = 20480 * 512;
  numberedTwin->number = 7;
  pc.whole->adopt(numberedTwin);
  {
    std::lock_guard<std::mutex> lock(presentMutex);
    present = {other, otherSlice, unnumbered, pc.whole, pc.slices[0], pc.slices[1], numberedTwin};
  }
  // The numbered slice beats the unnumbered one found first; of two numbered
  // ones the first wins.
  EXPECT_EQ(controller->getDiskForPartition(*m1, std::nullopt), pc.slices[0]);
  EXPECT_EQ(controller->getDiskForPartition(*m2, std::nullopt), pc.slices[1]);
  {
    std::lock_guard<std::mutex> lock(presentMutex);
    present = {other, otherSlice, unnumbered};
  }
  EXPECT_EQ(controller->getDiskForPartition(*m1, std::nullopt), unnumbered);
  {
    std::lock_guard<std::mutex> lock(presentMutex);
    present = {other, otherSlice};
  }
  EXPECT_FALSE(controller->getDiskForPartition(*m1, std::nullopt));
  // A date in the past: nil at once.
  EXPECT_FALSE(controller->getDiskForPartition(*m1, std::chrono::steady_clock::now() - std::chrono::seconds(1)));
}

TEST_F(ClaimTest, ASliceThatAppearsBeforeTheDateIsReturnedThen) {
  REQUIRE_TOOL("sfdisk");
  Sliced pc = sliced("waited", true);
  auto p = partitionAt(pc.whole, 20480);
  ASSERT_TRUE(p);
  {
    std::lock_guard<std::mutex> lock(presentMutex);
    present.clear();
  }
  auto arriving = ScriptedDisk::make(pc.raw + "2", log);
  arriving->base = 20480 * 512;
  arriving->number = 2;
  pc.whole->adopt(arriving);
  auto elsewhere = ScriptedDisk::make(pc.raw + "5", log);
  elsewhere->base = 4096 * 512;
  pc.whole->adopt(elsewhere);

  std::atomic<bool> returned{false};
  auto waiter = std::async(std::launch::async, [&] {
    KXDiskRef found = kxDiskFromMapDevice(controller->getDiskForPartition(*p, inAMinute()));
    returned = true;
    return found;
  });
  // Disk Arbitration's thread: an unrelated disk, then the slice, until the
  // waiter has it (an appearance before the waiter watches goes unseen).
  std::thread([&] {
    while (!returned) {
      controller->diskArbitrationDiskAppeared(elsewhere);
      controller->diskArbitrationDiskAppeared(arriving);
      std::this_thread::yield();
    }
  }).join();
  EXPECT_EQ(waiter.get(), arriving);
}

// ---------------------------------------------------------------- dissent

TEST_F(ClaimTest, MountsAndEjectsOfWhatIsClaimedAreRefused) {
  auto whole = ScriptedDisk::make("sdm", log);
  auto slice = ScriptedDisk::make("sdm1", log), free = ScriptedDisk::make("sdm2", log);
  whole->adopt(slice);
  whole->adopt(free);
  ASSERT_TRUE(controller->claimDiskAsync(slice)->succeeded());

  std::optional<std::string> reason;
  EXPECT_FALSE(controller->diskArbitrationShouldMountDisk(slice, &reason));
  EXPECT_EQ(reason, std::optional<std::string>(kInUse));
  reason.reset();
  EXPECT_FALSE(controller->diskArbitrationShouldEjectDisk(slice, &reason));
  EXPECT_EQ(reason, std::optional<std::string>(kInUse));
  reason.reset();
  EXPECT_TRUE(controller->diskArbitrationShouldMountDisk(whole, &reason));
  EXPECT_TRUE(controller->diskArbitrationShouldEjectDisk(free, &reason));
  EXPECT_FALSE(reason);

  // Descendants of a disk opened for writing under a non-shared lock count
  // as claimed.
  std::string path = dir.file("written.img");
  testsupport::make_sparse_image(path, kMiB);
  auto device = ScriptedDisk::make(path, log);
  device->size = kMiB;
  auto child = ScriptedDisk::make(path + "1", log);
  device->adopt(child);
  const KXDiskCacheOptions writable{0x01};
  auto cache = controller->diskCacheForDevice(device, &writable);
  ASSERT_TRUE(cache);
  EXPECT_FALSE(controller->diskArbitrationShouldMountDisk(child, &reason));
  EXPECT_EQ(reason, std::optional<std::string>(kInUse));
  EXPECT_TRUE(controller->diskArbitrationShouldMountDisk(device, nullptr));
  cache->close();
}

TEST_F(ClaimTest, AnEjectOfADiskWhoseWholeDiskIsClaimedIsRefused) {
  // A slice that names its whole disk.
  class Slice : public disktest::TestDisk {
  public:
    KXDiskRef whole;
    KXDiskRef wholeDisk() const override { return whole; }
  };
  auto whole = ScriptedDisk::make("sde", log);
  auto slice = std::make_shared<Slice>();
  slice->bsdName = "sde1";
  slice->whole = whole;
  ASSERT_TRUE(controller->claimDiskAsync(whole)->succeeded());
  std::optional<std::string> reason;
  EXPECT_TRUE(controller->diskArbitrationShouldMountDisk(slice, &reason));
  EXPECT_FALSE(controller->diskArbitrationShouldEjectDisk(slice, &reason));
  EXPECT_EQ(reason, std::optional<std::string>(kInUse));
}

// ---------------------------------------------------------------- release and disappearance

TEST_F(ClaimTest, ReleasingMountsWhatWasUnmountedAndUnclaimsWhatWasClaimed) {
  REQUIRE_TOOL("sgdisk");
  Sliced d = sliced("release");
  auto p1 = partitionAt(d.whole, 2048);
  ASSERT_TRUE(p1);
  ASSERT_TRUE(controller->claimPartition(*p1)->succeeded()); // slice 1: claimed and unmounted
  auto claimedOnly = ScriptedDisk::make("sdr", log);
  claimedOnly->unmountScript = {{kDAReturnNotMounted, std::nullopt}};
  ASSERT_TRUE(controller->claimDisk(claimedOnly, 0));
  auto formatted = ScriptedDisk::make("sdr9", log);
  controller->mountDiskLater(formatted);
  controller->mountDiskLater(nullptr);
  log->clear();

  controller->releaseClaimedDisks();
  auto requests = log->requests();
  std::sort(requests.begin(), requests.end());
  const std::string s1 = d.slices[0]->bsdName;
  EXPECT_EQ(requests, (std::vector<std::string>{"mount " + s1, "mount sdr9", "unclaim " + s1, "unclaim sdr"}));
  EXPECT_TRUE(controller->claimedDisks().empty());
  EXPECT_TRUE(controller->unmountedDisks().empty());
  EXPECT_EQ(controller->claimedPartitionCount(), 0u);
  // Nothing is left to give back.
  log->clear();
  controller->releaseClaimedDisks();
  EXPECT_TRUE(log->requests().empty());
}

TEST_F(ClaimTest, ADisappearingDiskLeavesTheClaimsAndItsMap) {
  REQUIRE_TOOL("sgdisk");
  auto image = ImageDisk::make(sgdiskImage(dir, "gone", 32 * kMiB, {"-n", "1:2048:+4M", "-t", "1:0700"}));
  ASSERT_TRUE(controller->partitionMapForDevice(image));
  ASSERT_TRUE(controller->claimDisk(image, 0));
  auto bare = ScriptedDisk::make("sdg", log);
  ASSERT_TRUE(controller->claimDisk(bare, 0));
  ASSERT_TRUE(controller->isDiskClaimed(image));
  ASSERT_EQ(controller->unmountedDisks().size(), 2u);

  NoticeRecorder notices;
  NotificationCenter::defaultCenter().post(KXDiskDisappeared, std::shared_ptr<KXDisk>(image));
  EXPECT_FALSE(controller->isDiskClaimed(image));
  EXPECT_EQ(controller->unmountedDisks(), std::vector<KXDiskRef>{bare});
  EXPECT_FALSE(controller->cachedPartitionMapForDevice(image));
  EXPECT_EQ(notices.countFor(image), 1);

  // Without a map: out of the tables, and no notice.
  NotificationCenter::defaultCenter().post(KXDiskDisappeared, std::shared_ptr<KXDisk>(bare));
  EXPECT_TRUE(controller->claimedDisks().empty());
  EXPECT_TRUE(controller->unmountedDisks().empty());
  EXPECT_EQ(notices.notices().size(), 1u);
}

} // namespace
