// The map controller's device descriptors and caches: raw opens and their
// retries, reuse and reopening of the shared descriptor, claimed
// descendants, whole-disk and partition caches, closing a device.  Devices
// are test disks whose BSD name is a scratch file (no root needed); the
// holders' delayed closes run on the fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

#include "controller_test_support.h"
#include "libfsutils/simple-cache.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_errors.h"
#include "libhfs/hfs_write.h"
#include "platform/device/device.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/log.h"
#include "tests/shared/disk/disk_test_support.h"

using namespace controllertest;
using disktest::TestDisk;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr const char *kOpen = "\xE2\x80\x9C";
constexpr const char *kClose = "\xE2\x80\x9D";

// A raw opener that answers a script of failures (errno values) first and
// then opens the file for real, recording the flags of every call.
struct ScriptedOpener {
  std::mutex m;
  std::vector<int> script;
  std::vector<int> flagsSeen;
  std::vector<std::string> pathsSeen;
  std::function<void()> onOpen;

  PMCRawOpener opener() {
    return [this](const std::string &path, int flags) {
      std::function<void()> hook;
      int failure = 0;
      {
        std::lock_guard<std::mutex> lock(m);
        flagsSeen.push_back(flags);
        pathsSeen.push_back(path);
        if (!script.empty()) {
          failure = script.front();
          script.erase(script.begin());
        }
        hook = onOpen;
      }
      if (hook)
        hook();
      if (failure != 0) {
        errno = failure;
        return -1;
      }
      return device_open(path.c_str(), flags);
    };
  }
  int calls() {
    std::lock_guard<std::mutex> lock(m);
    return static_cast<int>(flagsSeen.size());
  }
};

class DescriptorControllerTest : public ControllerTest {
protected:
  void SetUp() override {
    ControllerTest::SetUp();
    controller->setRawOpener(opener.opener());
    controller->setSleeper([this](double seconds) {
      std::lock_guard<std::mutex> lock(sleepsMutex);
      sleeps.push_back(seconds);
    });
  }

  // A test disk over a fresh scratch file of `bytes` bytes.
  std::shared_ptr<TestDisk> scratchDisk(const std::string &name, uint64_t bytes = kMiB) {
    std::string path = dir.file(name);
    testsupport::make_sparse_image(path, bytes);
    return TestDisk::make(path, bytes);
  }
  static KXDiskCacheOptions options(uint32_t word) { return KXDiskCacheOptions{word}; }
  static DescriptorHolderRef holderOf(const KXDiskRef &disk) { return DescriptorHolder::holderForDevice(disk, false); }
  static KXDiskCacheOptions accessOf(const DescriptorHolderRef &holder) {
    KXDiskCacheOptions access;
    const int flags = kx_fd_open_flags(holder->fd());
    access.setWritable((flags & O_ACCMODE) == O_RDWR);
    access.setLock(KXDiskCacheOptions::lockForOpenFlags(flags));
    return access;
  }
  // Lets the clock run on and serves the main run loop once.
  void advance(double seconds) {
    clock.advance(seconds);
    RunLoop::main().runMode(kRunLoopDefaultMode, 0);
  }
  // Serves the main run loop until `done` holds (a hundred turns at most).
  static bool serveMainLoopUntil(const std::function<bool()> &done) {
    for (int turn = 0; turn < 100 && !done(); turn++)
      RunLoop::main().runMode(kRunLoopDefaultMode, 0);
    return done();
  }
  // Whether flock(1) can take the lock (-s or -x) on the file at once.
  static bool lockable(const std::string &path, const char *mode) {
    return testsupport::run_tool({"flock", "-n", mode, path, "true"}).exitStatus == 0;
  }

  ScopedFakeClock clock;
  ScriptedOpener opener;
  std::mutex sleepsMutex;
  std::vector<double> sleeps;
};

// ---------------------------------------------------------------- opening

TEST_F(DescriptorControllerTest, OpensAreRetriedOnlyWhileTheDeviceIsBusy) {
  struct Case {
    const char *name;
    std::vector<int> script;
    uint32_t word;
    int flags;    // what the opener sees
    int attempts;
    bool opens;
    int error;
  };
  // allowInteraction (0x02) and uncached (0x04) never reach the flags.
  const std::vector<Case> cases = {
      {"busy three times", {EBUSY, EBUSY, EBUSY}, 0x17, O_RDWR | O_EXLOCK, 3, false, EBUSY},
      {"refused", {EACCES}, 0x0E, O_RDONLY | O_SHLOCK, 1, false, EACCES},
      {"busy, then open", {EBUSY}, 0x03, O_RDWR, 2, true, 0},
      {"open at once", {}, 0x00, O_RDONLY, 1, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = scratchDisk(std::string(c.name) + ".img");
    {
      std::lock_guard<std::mutex> lock(opener.m);
      opener.script = c.script;
      opener.flagsSeen.clear();
    }
    {
      std::lock_guard<std::mutex> lock(sleepsMutex);
      sleeps.clear();
    }
    LogCapture log;
    const KXDiskCacheOptions o = options(c.word);
    std::shared_ptr<PMCDiskCache> cache = controller->diskCacheForDevice(disk, &o);
    EXPECT_EQ(cache != nullptr, c.opens);
    EXPECT_EQ(opener.flagsSeen, std::vector<int>(c.attempts, c.flags));
    EXPECT_EQ(sleeps, std::vector<double>(c.attempts - 1, 1.0));
    if (c.opens) {
      EXPECT_TRUE(cache->isOpen());
      cache->close();
      continue;
    }
    EXPECT_EQ(controller->lastErrorForDevice(disk), c.error);
    EXPECT_TRUE(log.contains("unable to open device " + disk->description() + " for " +
                             (o.writable() ? "writing" : "reading") + " (" + std::to_string(c.error) + ")"));
    auto error = controller->failureError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "com.osgrove-systems.Tamsel.PartMapController");
    EXPECT_EQ(error->code(), 1);
    const std::string path = disk->rawDiskDeviceName();
    EXPECT_EQ(error->localizedDescription(),
              c.error == EBUSY ? std::string("Unable to get access to device ") + kOpen + path + kClose +
                                     " because it is in use by something else. Please quit all other "
                                     "applications and try again."
                               : std::string("Unable to get access to device ") + kOpen + path + kClose + ". " +
                                     strerror(c.error));
    ASSERT_TRUE(error->underlyingError());
    EXPECT_EQ(error->underlyingError()->domain(), kPOSIXErrorDomain);
    EXPECT_EQ(error->underlyingError()->code(), c.error);
    // The same through the descriptor itself, with a POSIX error.
    {
      std::lock_guard<std::mutex> lock(opener.m);
      opener.script = {c.error, c.error, c.error};
    }
    Error direct;
    EXPECT_LT(controller->rawFDForDevice(disk, &o, &direct), 0);
    EXPECT_EQ(direct.domain(), kPOSIXErrorDomain);
    EXPECT_EQ(direct.code(), c.error);
  }
}

// A delegate that opens raw devices itself, as the helper does.
class OpeningDelegate : public RecordingDelegate, public PartMapControllerAuthOpen {
public:
  int authOpenDisk(const KXDiskRef &disk, const KXDiskCacheOptions *options, int *error) override {
    asked.push_back(options->word);
    if (refuse != 0) {
      *error = refuse;
      return -1;
    }
    int fd = ::open(disk->rawDiskDeviceName().c_str(), (options->writable() ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
      *error = errno;
    return fd;
  }
  std::vector<uint32_t> asked;
  int refuse = 0;
};

TEST_F(DescriptorControllerTest, ADelegateThatOpensDevicesIsAskedAndItsDescriptorCarriesTheLock) {
  auto opening = std::make_shared<OpeningDelegate>();
  controller->setDelegate(opening);
  auto disk = scratchDisk("helper.img");
  const KXDiskCacheOptions o = options(0x11);
  auto cache = controller->diskCacheForDevice(disk, &o);
  ASSERT_TRUE(cache);
  EXPECT_EQ(opening->asked, std::vector<uint32_t>{0x11});
  EXPECT_EQ(opener.calls(), 0);
  EXPECT_EQ(kx_fd_open_flags(cache->fileDescriptor()) & (O_ACCMODE | DEVICE_LOCK_FLAGS), O_RDWR | O_EXLOCK);
  cache->close();

  opening->refuse = EACCES;
  auto other = scratchDisk("refused.img");
  EXPECT_FALSE(controller->diskCacheForDevice(other, &o));
  EXPECT_EQ(opening->asked.size(), 2u);
  EXPECT_EQ(controller->lastErrorForDevice(other), EACCES);
  controller->setDelegate(delegate);
}

TEST_F(DescriptorControllerTest, NullOptions) {
  auto disk = scratchDisk("null.img");
  // A cache: read-only, cached, non-shared.
  auto cache = controller->diskCacheForDevice(disk, nullptr);
  ASSERT_TRUE(cache);
  EXPECT_FALSE(cache->writable());
  EXPECT_TRUE(is_simple_cache(cache->cache()));
  EXPECT_EQ(kx_fd_open_flags(cache->fileDescriptor()) & (O_ACCMODE | DEVICE_LOCK_FLAGS), O_RDONLY);
  cache->close();
  // Uncached: straight on the descriptor.
  const KXDiskCacheOptions uncached = options(0x04);
  auto plain = controller->diskCacheForDevice(disk, &uncached);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->cache(), plain->fileDescriptor());
  plain->close();

  try {
    controller->fdForDevice(disk, nullptr);
    ADD_FAILURE() << "no assertion";
  } catch (const AssertionFailure &failure) {
    EXPECT_STREQ(failure.what(), "Options cannot be null");
  }
  try {
    controller->rawFDForDevice(disk, nullptr);
    ADD_FAILURE() << "no assertion";
  } catch (const AssertionFailure &failure) {
    EXPECT_STREQ(failure.what(), "Options cannot be NULL");
  }
}

// ---------------------------------------------------------------- reuse and reopening

TEST_F(DescriptorControllerTest, AnOpenDescriptorIsReusedOrReopened) {
  struct Case {
    const char *name;
    uint32_t open, request;
    bool reopened;
    KXDiskCacheOptions after;
  };
  const std::vector<Case> cases = {
      {"read-only on writable exclusive", 0x11, 0x00, false, options(0x11)},
      {"writable exclusive on read-only", 0x00, 0x11, true, options(0x11)},
      {"writable shared on writable non-shared", 0x01, 0x09, false, options(0x01)},
      {"writable exclusive on writable shared", 0x09, 0x11, true, options(0x11)},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = scratchDisk("whole" + std::to_string(n) + ".img");
    auto slice = scratchDisk("slice" + std::to_string(n++) + ".img");
    whole->adopt(slice);
    const KXDiskCacheOptions first = options(c.open), request = options(c.request), readOnly = options(0);
    // Another cache of the device's own, and one of its slice.
    auto own = controller->diskCacheForDevice(whole, &first);
    auto sliceCache = controller->diskCacheForDevice(slice, &readOnly);
    ASSERT_TRUE(own && sliceCache);
    const int before = opener.calls();

    DescriptorHolderRef holder = controller->fdForDevice(whole, &request);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->fd(), own->fileDescriptor());
    EXPECT_EQ(opener.calls() - before, c.reopened ? 1 : 0);
    EXPECT_EQ(accessOf(holder), c.after);
    // An exclusive reopen closes everything else of the device first.
    EXPECT_EQ(sliceCache->isOpen(), !c.reopened);
    EXPECT_EQ(holderOf(slice) != nullptr, !c.reopened);
    // The device's own cache reads through the reopened descriptor.
    char byte;
    EXPECT_TRUE(own->readFrom(0, &byte, 1));
    holder->decrementUseCount();
    own->close();
    sliceCache->close();
  }
}

TEST_F(DescriptorControllerTest, AReopenWaitsForTheRunningJobAndTheJobsResume) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the reopen fails" : "the reopen succeeds");
    auto disk = scratchDisk(fails ? "fails.img" : "reopens.img");
    const KXDiskCacheOptions readOnly = options(0), exclusive = options(0x11);
    auto reader = controller->diskCacheForDevice(disk, &readOnly);
    ASSERT_TRUE(reader);

    auto gate = std::make_shared<Gate>();
    std::atomic<bool> jobDone{false}, jobDoneAtReopen{false};
    controller->scheduleJobOnTarget(
        [gate, &jobDone] {
          gate->pass();
          jobDone = true;
        },
        disk);
    ASSERT_TRUE(gate->waitForWaiting(1));
    {
      std::lock_guard<std::mutex> lock(opener.m);
      opener.onOpen = [&] { jobDoneAtReopen = jobDone.load(); };
      if (fails)
        opener.script = {EACCES};
    }
    DescriptorHolderRef holder;
    std::thread writer([&] { holder = controller->fdForDevice(disk, &exclusive); });
    gate->open();
    writer.join();
    {
      std::lock_guard<std::mutex> lock(opener.m);
      opener.onOpen = nullptr;
    }
    EXPECT_TRUE(jobDoneAtReopen);
    char byte;
    if (fails) {
      EXPECT_FALSE(holder);
      // The kx_fd is closed: the reader's reads fail.
      EXPECT_FALSE(reader->readFrom(0, &byte, 1));
    } else {
      ASSERT_TRUE(holder);
      EXPECT_EQ(accessOf(holder), exclusive);
      EXPECT_TRUE(reader->readFrom(0, &byte, 1));
      holder->decrementUseCount();
    }
    // The jobs run again.
    std::atomic<bool> ran{false};
    controller->scheduleJobOnTarget([&ran] { ran = true; }, disk);
    controller->waitForBackgroundJobsToFinish();
    EXPECT_TRUE(ran);
    reader->close();
  }
}

TEST_F(DescriptorControllerTest, WritableNonSharedOpensClaimTheDescendantsBreadthFirst) {
  auto whole = scratchDisk("claims.img");
  auto s1 = scratchDisk("s1.img"), s2 = scratchDisk("s2.img"), s11 = scratchDisk("s11.img");
  whole->adopt(s1);
  whole->adopt(s2);
  s1->adopt(s11);
  EXPECT_EQ(PartMapController::descendantsOfDevice(whole), (std::vector<KXDiskRef>{s1, s2, s11}));
  EXPECT_TRUE(PartMapController::descendantsOfDevice(s2).empty());

  struct Case {
    uint32_t word;
    bool claims;
  };
  for (const Case &c : {Case{0x00, false}, Case{0x08, false}, Case{0x09, false}, Case{0x01, true}, Case{0x11, true}}) {
    SCOPED_TRACE(c.word);
    auto disk = scratchDisk("claims" + std::to_string(c.word) + ".img");
    auto child = scratchDisk("child" + std::to_string(c.word) + ".img");
    disk->adopt(child);
    LogCapture log;
    const KXDiskCacheOptions o = options(c.word);
    DescriptorHolderRef holder = controller->fdForDevice(disk, &o);
    ASSERT_TRUE(holder);
    EXPECT_EQ(log.contains("Opening " + disk->description() + " with non-shared lock"), c.claims);
    EXPECT_EQ(controller->isDiskClaimed(child), c.claims);
    EXPECT_FALSE(controller->isDiskClaimed(disk));
    holder->decrementUseCount();
  }
  const KXDiskCacheOptions o = options(0x11);
  DescriptorHolderRef holder = controller->fdForDevice(whole, &o);
  ASSERT_TRUE(holder);
  for (const KXDiskRef &d : std::vector<KXDiskRef>{s1, s2, s11})
    EXPECT_TRUE(controller->isDiskClaimed(d));
  EXPECT_FALSE(controller->isDiskClaimed(whole));
  holder->decrementUseCount();
}

// ---------------------------------------------------------------- closing

TEST_F(DescriptorControllerTest, ClosingADeviceClosesItsCachesAndDescriptorsBelowItButTheExceptedOnes) {
  auto whole = scratchDisk("close.img"), s1 = scratchDisk("c1.img"), s11 = scratchDisk("c11.img"),
       other = scratchDisk("other.img");
  whole->adopt(s1);
  s1->adopt(s11);
  const KXDiskCacheOptions o = options(0);
  auto cw = controller->diskCacheForDevice(whole, &o), c1 = controller->diskCacheForDevice(s1, &o),
       c11 = controller->diskCacheForDevice(s11, &o), co = controller->diskCacheForDevice(other, &o);
  ASSERT_TRUE(cw && c1 && c11 && co);
  auto hw = holderOf(whole), h1 = holderOf(s1), h11 = holderOf(s11), ho = holderOf(other);

  LogCapture log;
  controller->closeEverythingForDevice(whole, h1);
  EXPECT_FALSE(cw->isOpen());
  EXPECT_FALSE(c11->isOpen());
  EXPECT_TRUE(c1->isOpen());
  EXPECT_TRUE(co->isOpen());
  EXPECT_EQ(hw->state(), DescriptorHolder::kStateClosed);
  EXPECT_EQ(h11->state(), DescriptorHolder::kStateClosed);
  EXPECT_EQ(h1->state(), DescriptorHolder::kStateOpen);
  EXPECT_EQ(ho->state(), DescriptorHolder::kStateOpen);
  EXPECT_FALSE(log.contains("Holder not closed!"));

  // A holder someone still uses cannot close.
  DescriptorHolderRef kept = controller->fdForDevice(s1, &o);
  c1->close();
  controller->closeEverythingForDevice(s1);
  EXPECT_TRUE(log.contains("Holder not closed! (leaked reference?)"));
  kept->decrementUseCount();
  EXPECT_EQ(h1->state(), DescriptorHolder::kStateClosed);
  co->close();
}

TEST_F(DescriptorControllerTest, CloseAndReopenTakesANonSharedLock) {
  auto disk = scratchDisk("reopen.img");
  const KXDiskCacheOptions shared = options(0x09);
  auto cache = controller->diskCacheForDevice(disk, &shared);
  ASSERT_TRUE(cache);
  EXPECT_FALSE(controller->closeAndReopenDescriptorsForDevice(scratchDisk("never-opened.img")));

  EXPECT_TRUE(controller->closeAndReopenDescriptorsForDevice(disk));
  EXPECT_EQ(opener.flagsSeen.back(), O_RDWR);
  EXPECT_EQ(accessOf(cache->holder()), options(0x01));
  const char byte = 'x';
  EXPECT_TRUE(cache->writeTo(0, &byte, 1));
  EXPECT_TRUE(cache->flush());

  {
    std::lock_guard<std::mutex> lock(opener.m);
    opener.script = {EACCES};
  }
  LogCapture log;
  EXPECT_FALSE(controller->closeAndReopenDescriptorsForDevice(disk));
  EXPECT_TRUE(log.contains("Unable to reopen device " + disk->description() + ": Error Domain=" + kPOSIXErrorDomain));
  // The kx_fd is closed: what the block cache does not hold cannot be read.
  char back;
  EXPECT_FALSE(cache->readFrom(512 * 1024, &back, 1));
  cache->close();
}

TEST_F(DescriptorControllerTest, ReleasingADescriptor) {
  auto disk = scratchDisk("release.img");
  const KXDiskCacheOptions o = options(0);
  DescriptorHolderRef a = controller->fdForDevice(disk, &o), b = controller->fdForDevice(disk, &o);
  ASSERT_TRUE(a && a == b);
  EXPECT_EQ(a->useCount(), 2);
  controller->releaseFD(a->fd());
  EXPECT_EQ(a->useCount(), 1);
  EXPECT_TRUE(a->isOpen());
  controller->releaseAndCloseFD(a->fd());
  EXPECT_EQ(a->state(), DescriptorHolder::kStateClosed);
}

// ---------------------------------------------------------------- partition caches

// A GPT disk: the raw image of an sgdisk disk as a test disk, with a slice
// (a scratch file of its own) for each partition.
struct SlicedDisk {
  std::shared_ptr<TestDisk> whole;
  std::vector<std::shared_ptr<TestDisk>> slices;
  std::string raw;
};

class PartitionCacheControllerTest : public DescriptorControllerTest {
protected:
  SlicedDisk slicedDisk(const std::string &name) {
    SlicedDisk d;
    sgdiskImage(dir, name, 32 * kMiB, {"-n", "1:2048:+8M", "-n", "2:20480:+4M"}, &d.raw);
    d.whole = TestDisk::make(d.raw, 32 * kMiB);
    // The slices carry the partitions' GUIDs and are named as the kernel
    // names partitions: the whole disk's name and the partition's number.
    std::vector<KXDiskRef> present{d.whole};
    uint32_t number = 1;
    for (int64_t base : {2048, 20480}) {
      auto slice = scratchDisk(name + ".raw" + std::to_string(number));
      slice->base = base * 512;
      slice->uuid = KXUUID::uuidFromString(sgdiskUniqueGUID(d.raw, number));
      slice->number = number++;
      d.whole->adopt(slice);
      d.slices.push_back(slice);
      present.push_back(slice);
    }
    controller->setVisibleDisksSource([present] { return present; });
    return d;
  }
  std::shared_ptr<PartitionObj> partition(const KXDiskRef &disk, size_t index) {
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
    EXPECT_TRUE(map);
    if (!map || map->partitions().size() <= index)
      return nullptr;
    return map->partitions()[index];
  }
};

TEST_F(PartitionCacheControllerTest, AWritablePartitionCacheHoldsTheSliceAndTheWholeDiskShared) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("flock");
  SlicedDisk d = slicedDisk("held");
  auto p = partition(d.whole, 0);
  ASSERT_TRUE(p);
  const std::string slicePath = d.slices[0]->rawDiskDeviceName();

  const KXDiskCacheOptions o = options(0x11);
  auto cache = controller->diskCacheForPartition(*p, &o);
  ASSERT_TRUE(cache);
  auto slice = holderOf(d.slices[0]), whole = holderOf(d.whole);
  ASSERT_TRUE(slice && whole);
  EXPECT_EQ(cache->holder(), slice);
  EXPECT_EQ(accessOf(slice), options(0x11));
  EXPECT_EQ(accessOf(whole), options(0x09));
  EXPECT_EQ(cache->maxOffset(), 8 * kMiB);
  // flock(1) sees the locks.
  EXPECT_FALSE(lockable(slicePath, "-s"));
  EXPECT_TRUE(lockable(d.raw, "-s"));
  EXPECT_FALSE(lockable(d.raw, "-x"));

  cache->close();
  EXPECT_EQ(slice->useCount(), 0);
  EXPECT_EQ(whole->useCount(), 1); // the slice keeps the whole disk
  advance(1.95);
  EXPECT_TRUE(slice->isOpen());
  advance(0.1);
  EXPECT_EQ(slice->state(), DescriptorHolder::kStateClosed);
  EXPECT_TRUE(lockable(slicePath, "-x"));
  EXPECT_TRUE(whole->isOpen());
  advance(1.9);
  EXPECT_TRUE(whole->isOpen());
  advance(0.15);
  EXPECT_EQ(whole->state(), DescriptorHolder::kStateClosed);
  EXPECT_TRUE(lockable(d.raw, "-x"));
}

TEST_F(PartitionCacheControllerTest, AReadOnlyPartitionCacheHoldsOnlyTheWholeDisk) {
  REQUIRE_TOOL("sgdisk");
  SlicedDisk d = slicedDisk("reading");
  auto p = partition(d.whole, 1);
  ASSERT_TRUE(p);
  const KXDiskCacheOptions o = options(0);
  auto cache = controller->diskCacheForPartition(*p, &o);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->holder(), holderOf(d.whole));
  EXPECT_FALSE(holderOf(d.slices[1]));
  EXPECT_EQ(cache->maxOffset(), 4 * kMiB);
  cache->close();

  // A slice that cannot be opened: no cache, the open error as the failure.
  {
    std::lock_guard<std::mutex> lock(opener.m);
    opener.script = {EACCES};
  }
  LogCapture log;
  const KXDiskCacheOptions w = options(0x11);
  EXPECT_FALSE(controller->diskCacheForPartition(*p, &w));
  EXPECT_TRUE(log.contains("Unable to get access to partition: "));
  EXPECT_TRUE(log.contains("(mode: 2)"));
  auto error = controller->failureError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kPOSIXErrorDomain);
  EXPECT_EQ(error->code(), EACCES);
}

TEST_F(PartitionCacheControllerTest, OnAnImageAWritablePartitionCacheTouchesOnlyItsPartition) {
  REQUIRE_TOOL("sgdisk");
  std::string raw;
  auto disk = VMDKDisk::diskWithPath(
      sgdiskImage(dir, "image", 32 * kMiB, {"-n", "1:2048:+8M", "-n", "2:20480:+4M"}, &raw));
  auto p = partition(disk, 1);
  ASSERT_TRUE(p);
  const uint64_t base = 20480 * 512, size = 4 * kMiB;
  const std::string before = testsupport::read_file_range(raw, 0, base),
                    after = testsupport::read_file_range(raw, base + size, 32 * kMiB - base - size);

  const KXDiskCacheOptions o = options(0x11);
  auto cache = controller->diskCacheForPartition(*p, &o);
  ASSERT_TRUE(cache);
  EXPECT_FALSE(cache->holder());
  EXPECT_EQ(cache->maxOffset(), size);
  std::string pattern(size, '\0');
  for (size_t i = 0; i < pattern.size(); i++)
    pattern[i] = static_cast<char>((i * 7 + i / 512) & 0xFF);
  ASSERT_TRUE(cache->writeTo(0, pattern.data(), pattern.size()));
  char byte = 1;
  EXPECT_FALSE(cache->writeTo(size, &byte, 1));
  ASSERT_TRUE(cache->flush());
  cache->close();

  EXPECT_EQ(testsupport::read_file_range(raw, base, size), pattern);
  EXPECT_EQ(testsupport::read_file_range(raw, 0, base), before);
  EXPECT_EQ(testsupport::read_file_range(raw, base + size, 32 * kMiB - base - size), after);
}

// ---------------------------------------------------------------- the journal device

TEST_F(PartitionCacheControllerTest, TheJournalDeviceIsThePartitionOfThatUUIDAndIsGivenBackWithItsLastReference) {
  REQUIRE_TOOL("sgdisk");
  SlicedDisk d = slicedDisk("journal");
  ASSERT_TRUE(controller->partitionMapForDevice(d.whole));
  const std::string guid = sgdiskUniqueGUID(d.raw, 2);
  ASSERT_EQ(guid.size(), 36u);
  EXPECT_EQ(cache_for_partition_uuid(KXUUID::uuid().stringValue().c_str(), 1), nullptr);

  cache *journal = cache_for_partition_uuid(guid.c_str(), 1);
  ASSERT_TRUE(journal);
  EXPECT_EQ(cache_size(journal), 4 * kMiB);
  const std::string marker = "journal header";
  ASSERT_EQ(cache_write(journal, 0, marker.data(), marker.size()), 0);
  ASSERT_EQ(cache_flush(journal), 0);
  EXPECT_EQ(testsupport::read_file_range(d.raw, 20480 * 512, marker.size()), marker);
  // No cache of the controller's stands for it, but the slice is held
  // exclusively, and the whole disk through it.
  EXPECT_TRUE(controller->registeredCaches().empty());
  auto slice = holderOf(d.slices[1]), whole = holderOf(d.whole);
  ASSERT_TRUE(slice && whole);
  EXPECT_EQ(accessOf(slice), options(0x11));
  EXPECT_EQ(slice->useCount(), 1);
  advance(10);
  EXPECT_TRUE(slice->isOpen());

  // The journal's release: the bottom provider, then the cache.
  cache *bottom = cache_bottom_provider(journal);
  ASSERT_NE(bottom, journal);
  cache_release(bottom);
  EXPECT_EQ(slice->useCount(), 1);
  cache_release(journal);
  EXPECT_TRUE(serveMainLoopUntil([&] { return slice->useCount() == 0; }));
  advance(2.05);
  EXPECT_EQ(slice->state(), DescriptorHolder::kStateClosed);
  advance(2.05);
  EXPECT_EQ(whole->state(), DescriptorHolder::kStateClosed);
}

TEST_F(PartitionCacheControllerTest, AnHFSPlusFormatWithAnExternalJournalGivesTheJournalDeviceBack) {
  REQUIRE_TOOL("sgdisk");
  SlicedDisk d = slicedDisk("format");
  const uint64_t journalBase = 20480 * 512, journalSize = 512 * 1024;
  testsupport::write_file_range(d.raw, journalBase, std::string(journalSize, '\xAA'));
  auto volumePartition = partition(d.whole, 0);
  ASSERT_TRUE(volumePartition);
  const std::string guid = sgdiskUniqueGUID(d.raw, 2);
  ASSERT_EQ(guid.size(), 36u);

  const KXDiskCacheOptions o = options(0x11);
  auto volume = controller->diskCacheForPartition(*volumePartition, &o);
  ASSERT_TRUE(volume);
  hfs_format_parameters parameters{};
  parameters.volume_name = "Journaled";
  parameters.flags = HFS_FORMAT_JOURNALED;
  parameters.journal_size = journalSize;
  snprintf(parameters.journalDeviceUUID, sizeof parameters.journalDeviceUUID, "%s", guid.c_str());
  HFSVolume *v = hfs_fs_create(volume->cache(), 0, 8 * kMiB, &parameters);
  ASSERT_TRUE(v);
  hfs_fs_close(v);
  volume->close();
  // The format cleared the journal on its device.
  EXPECT_EQ(testsupport::read_file_range(d.raw, journalBase, journalSize), std::string(journalSize, '\0'));

  auto journalSlice = holderOf(d.slices[1]), volumeSlice = holderOf(d.slices[0]);
  ASSERT_TRUE(journalSlice && volumeSlice);
  EXPECT_TRUE(serveMainLoopUntil([&] { return journalSlice->useCount() == 0; }));
  EXPECT_EQ(volumeSlice->useCount(), 0);
  advance(2.05);
  EXPECT_EQ(journalSlice->state(), DescriptorHolder::kStateClosed);
  EXPECT_EQ(volumeSlice->state(), DescriptorHolder::kStateClosed);
  advance(2.05);
  EXPECT_FALSE(holderOf(d.whole));
}

} // namespace
