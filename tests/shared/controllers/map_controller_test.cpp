// The map controller's maps and errors on image disks: one read for many
// readers, maps that do not read, waiting for the jobs a read starts, the
// notices, the flushes, warnings, partitions by UUID, the failure error.
#include <gtest/gtest.h>

#include <future>

#include "controller_test_support.h"
#include "platform/foundation/log.h"
#include "shared/model/PartitionRef.h"

using namespace controllertest;
using testsupport::run_tool_ok;

namespace {

// 32 MiB are 65536 sectors of 512 bytes, ample for two partitions of 4 MiB that start at sector
// 2048.
constexpr uint64_t kImageBytes = 32ull << 20;

// The partition type picks the path through the controller. A plain image is read once, held and
// announced. A test filesystem image makes the read queue a job; the job stores a detail and a
// warning, the held map is flushed when the jobs are done, and the next read puts the detail into
// the new map. Tests compare the read counter and the notices with their values from before a
// request to tell these paths apart.
class MapControllerTest : public ControllerTest {
protected:
  // A GUID image whose partitions have no support class (no jobs).
  std::string plainGPT(const std::string &name = "plain", std::string *raw = nullptr) {
    // 4 MiB are 8192 sectors, so the first partition covers 2048 to 10239. A start of 0 lets
    // sgdisk take the first free place, which puts the second at 10240. When raw is given it
    // receives the path of the raw image, through which tests alter the bytes.
    return sgdiskImage(dir, name, kImageBytes, {"-n", "1:2048:+4M", "-t", "1:0700", "-n", "2:0:+4M", "-t", "2:0700"},
                       raw);
  }
  // A GUID image with one partition of the test filesystem (one job per read
  // without its detail).
  std::string testFSGPT(const std::string &name = "testfs") {
    return sgdiskImage(dir, name, kImageBytes, {"-n", "1:2048:+4M", "-t", "1:8300"});
  }
  // Temporary and reserved entries are the map's own and not partitions a user made. Gives null
  // when nothing else is in the map.
  static std::shared_ptr<PartitionObj> firstRealPartition(const FrozenPartitionMapRef &map) {
    for (auto &p : map->partitions())
      if (!p->isTemporary() && !p->isReserved())
        return p;
    return nullptr;
  }
};

TEST_F(MapControllerTest, ManyReadersOfOneUnreadMapShareOneRead) {
  REQUIRE_TOOL("sgdisk");
  auto disk = ImageDisk::make(plainGPT());
  disk->holdCaches = true; // the first reader stops inside its read
  const uint32_t readsBefore = controller->readCounter();

  std::vector<std::future<FrozenPartitionMapRef>> readers;
  // The async policy is needed: a deferred call would run only at get(), one reader after the
  // other, and nothing would be shared.
  for (int i = 0; i < 4; i++)
    readers.push_back(std::async(std::launch::async, [&] { return controller->partitionMapForDevice(disk); }));
  // Let the other readers arrive while the first is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A reader that comes only after this still finds the held map, so the checks below do not
  // depend on the pause. The pause makes it likely that the readers wait on the read in progress.
  disk->releaseCaches();

  std::vector<FrozenPartitionMapRef> maps;
  // get() waits for each reader and hands on an exception, should one be thrown there.
  for (auto &r : readers)
    maps.push_back(r.get());
  ASSERT_TRUE(maps[0]);
  for (auto &m : maps)
    EXPECT_EQ(m.get(), maps[0].get());
  // One read and one request for caches served four readers, and the pointers compared above show
  // that they got the same object and not equal copies.
  EXPECT_EQ(controller->readCounter(), readsBefore + 1);
  EXPECT_EQ(disk->cachesAsked.load(), 1);
  EXPECT_EQ(controller->cachedPartitionMapForDevice(disk).get(), maps[0].get());
  EXPECT_EQ(maps[0]->className(), "GPTPartitionMap");
  // A read leaves the device's last error at EIO: a map missing from now on
  // means an unreadable disk.
  EXPECT_EQ(controller->lastErrorForDevice(disk), EIO);
}

TEST_F(MapControllerTest, MapsOfEachToolAreReadAndHeldPerDevice) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("parted");
  struct Case {
    std::string image;
    std::string className;
    // Start and length of each partition, in sectors of 512 bytes.
    std::vector<std::pair<int64_t, uint64_t>> zones;
  };
  // In the second image sectors 10240 to 12287 stay free, so a gap must not shift the next
  // partition. In the third, parted's 1 MiB to 5 MiB becomes start 2048 and length 8192.
  std::vector<Case> cases = {
      {plainGPT("gpt"), "GPTPartitionMap", {{2048, 8192}, {10240, 8192}}},
      {sfdiskImage(dir, "mbr", kImageBytes, "label: dos\nstart=2048, size=8192, type=83\nstart=12288, size=4096, type=7\n"),
       "PCPartitionMap",
       {{2048, 8192}, {12288, 4096}}},
      {partedImage(dir, "parted", kImageBytes, {"mklabel", "msdos", "mkpart", "primary", "1MiB", "5MiB"}),
       "PCPartitionMap",
       {{2048, 8192}}},
  };
  std::vector<KXDiskRef> disks;
  for (auto &c : cases) {
    auto disk = VMDKDisk::diskWithPath(c.image);
    disks.push_back(disk);
    auto map = controller->partitionMapForDevice(disk);
    ASSERT_TRUE(map) << c.image;
    EXPECT_EQ(map->className(), c.className) << c.image;
    // The held map is handed to every caller as the same object, so it must not be changeable.
    EXPECT_TRUE(map->immutable());
    std::vector<std::pair<int64_t, uint64_t>> zones;
    for (auto &p : map->partitions())
      if (!p->isTemporary() && !p->isReserved())
        zones.emplace_back(p->base(), p->size());
    EXPECT_EQ(zones, c.zones) << c.image;
    // The map read is its own original.
    EXPECT_EQ(map->originalPartitionMap().get(), map.get());
  }
  // The disks differ, so each has an entry of its own; an equal count together with finding each
  // disk means there is no surplus entry.
  auto devices = controller->cachedDevices();
  EXPECT_EQ(devices.size(), disks.size());
  for (auto &d : disks)
    EXPECT_NE(std::find(devices.begin(), devices.end(), d), devices.end());

  testing::internal::CaptureStderr();
  controller->dumpOriginalPartitionMaps();
  std::string dump = testing::internal::GetCapturedStderr();
  for (auto &d : disks)
    EXPECT_NE(dump.find("-- " + d->description() + " --\n"), std::string::npos) << dump;
}

TEST_F(MapControllerTest, AMapThatDoesNotReadLeavesNoEntryAndIsReadAgain) {
  REQUIRE_TOOL("sgdisk");
  std::string raw;
  auto disk = ImageDisk::make(plainGPT("unreadable", &raw));
  disk->unreadable = true;
  disk->unreadablePath = raw;
  // Created before the first request so that a notice for the failed read would be caught.
  NoticeRecorder notices;
  const uint32_t before = controller->readCounter();

  EXPECT_FALSE(controller->partitionMapForDevice(disk));
  EXPECT_FALSE(controller->cachedPartitionMapForDevice(disk));
  EXPECT_EQ(controller->lastErrorForDevice(disk), EIO);
  // A read that fails counts as a read too.
  EXPECT_EQ(controller->readCounter(), before + 1);
  EXPECT_EQ(notices.countFor(disk), 0);

  // The next request reads again, and now the disk reads.
  disk->unreadable = false;
  // Nothing was flushed in between. The failure left no entry that could block this second
  // attempt.
  auto map = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(map);
  // One failed and one successful read make two, but only the successful one was announced.
  EXPECT_EQ(controller->readCounter(), before + 2);
  EXPECT_EQ(notices.countFor(disk), 1);
}

TEST_F(MapControllerTest, AnInvisibleDiskHasNoMap) {
  REQUIRE_TOOL("sgdisk");
  auto disk = ImageDisk::make(plainGPT());
  disk->isVisible = false;
  const uint32_t before = controller->readCounter();
  EXPECT_FALSE(controller->partitionMapForDevice(disk));
  // The request is refused before a read begins and before the disk is asked for its caches.
  EXPECT_EQ(controller->readCounter(), before);
  EXPECT_EQ(disk->cachesAsked.load(), 0);
}

TEST_F(MapControllerTest, ADiskWithoutACacheGivesTheDeviceAccessError) {
  testsupport::TempDir other;
  std::string missing = other.file("gone.vmdk");
  struct Case {
    int failure; // 0: the image file is missing
    std::string description;
    int underlying;
  };
  // The general message ends with the system's text for the error, while EBUSY has a sentence of
  // its own. The escapes are the UTF-8 bytes of curly quotation marks; a hex escape takes in every
  // hex digit that follows, so the full stop and the space after them also end the escape.
  const std::vector<Case> cases = {
      {0, "Unable to get access to device \xE2\x80\x9C" + missing + "\xE2\x80\x9D. " + strerror(ENOENT), ENOENT},
      {EBUSY,
       "Unable to get access to device \xE2\x80\x9C" + missing +
           "\xE2\x80\x9D because it is in use by something else. Please quit all other applications and try again.",
       EBUSY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.failure);
    auto disk = ImageDisk::make(missing);
    // With 0 no failure is forced and the missing file itself causes the error.
    disk->failWith = c.failure;
    // A new capture for each case keeps the log lines of the previous one out of the search.
    LogCapture log;
    EXPECT_FALSE(controller->partitionMapForDevice(disk));
    auto error = controller->failureError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "com.osgrove-systems.Tamsel.PartMapController");
    EXPECT_EQ(error->code(), 1);
    EXPECT_EQ(error->localizedDescription(), c.description);
    ASSERT_TRUE(error->underlyingError());
    // The controller's error wraps the system's one, so a caller can still get at the errno value.
    EXPECT_EQ(error->underlyingError()->domain(), kPOSIXErrorDomain);
    EXPECT_EQ(error->underlyingError()->code(), c.underlying);
    EXPECT_TRUE(log.contains("Unable to get diskCache for " + disk->description() + ", Error Domain=" +
                             "com.osgrove-systems.Tamsel.PartMapController Code=1"))
        << (log.lines().empty() ? "" : log.lines().back());
    EXPECT_FALSE(controller->cachedPartitionMapForDevice(disk));
  }
}

TEST_F(MapControllerTest, AMissingImageFileOfAVMDKDisk) {
  testsupport::TempDir other;
  // Takes the real disk class through the failure that the test above partly forces.
  auto disk = VMDKDisk::diskWithPath(other.file("nothing.vmdk"));
  LogCapture log;
  EXPECT_FALSE(controller->partitionMapForDevice(disk));
  ASSERT_TRUE(controller->failureError());
  EXPECT_EQ(controller->failureError()->code(), 1);
  EXPECT_TRUE(log.contains("Unable to get diskCache for "));
  // Failing to get a cache is reported through failureError and leaves the device's last error at
  // 0, unlike a map that could not be read, which leaves EIO.
  EXPECT_EQ(controller->lastErrorForDevice(disk), 0);
}

TEST_F(MapControllerTest, AWaitingReadReturnsTheMapThatCarriesTheJobsResults) {
  REQUIRE_TOOL("sgdisk");
  auto disk = VMDKDisk::diskWithPath(testFSGPT());
  NoticeRecorder notices;
  const uint32_t before = controller->readCounter();

  auto map = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(map);
  // The wait covers the jobs as well, so none is left when the map is returned.
  EXPECT_FALSE(controller->backgroundJobsRunning());
  // Read, the job ran and flushed it, read again with the detail.
  EXPECT_EQ(controller->readCounter(), before + 2);
  auto p = firstRealPartition(map);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->filesystemName().value_or(""), kTestDetailValue);
  // The map returned is the one from the second read; the first, without the detail, is no longer
  // held.
  EXPECT_EQ(controller->cachedPartitionMapForDevice(disk).get(), map.get());
  EXPECT_EQ(controller->warningsForDevice(disk), (std::vector<std::string>{kTestWarning}));
  // Two reads but one notice: observers do not hear of the map that was replaced before the caller
  // got it.
  EXPECT_EQ(notices.countFor(disk), 1);
}

TEST_F(MapControllerTest, AReadThatDoesNotWaitIsFollowedByASecondNotice) {
  REQUIRE_TOOL("sgdisk");
  auto disk = VMDKDisk::diskWithPath(testFSGPT("read"));
  auto other = VMDKDisk::diskWithPath(testFSGPT("notread"));
  auto gate = std::make_shared<Gate>();
  // Set before the read, so that the job the read starts cannot finish before the checks on the
  // unfinished state.
  TestAnalysis::shared().setGate(gate);
  NoticeRecorder notices;

  auto map = controller->partitionMapForDevice(disk, kPMCMapOptionDontWait);
  ASSERT_TRUE(map);
  auto p = firstRealPartition(map);
  ASSERT_TRUE(p);
  // This is the map of the first read, made before the job could store the name.
  EXPECT_FALSE(p->filesystemName().has_value());
  EXPECT_TRUE(controller->backgroundJobsRunning());
  EXPECT_EQ(notices.countFor(disk), 1);
  // A job of a device nobody read while the jobs ran.
  controller->scheduleJobOnTarget([] {}, other);

  gate->open();
  controller->waitForBackgroundJobsToFinish();
  // One notice came with the read and one when the jobs were done. The other disk had a job but no
  // read, so there is nothing to announce for it.
  EXPECT_EQ(notices.countFor(disk), 2);
  EXPECT_EQ(notices.countFor(other), 0);
  // The map is gone, the detail stays, and the next read carries it.
  EXPECT_FALSE(controller->cachedPartitionMapForDevice(disk));
  // p belongs to the flushed map but is still held by the test, and it finds the detail all the
  // same.
  EXPECT_EQ(std::any_cast<std::string>(controller->valueForKey(kTestDetailKey, *p, disk)), kTestDetailValue);
  // The detail is already stored, so this read starts no job and the map is complete even without
  // waiting.
  auto again = controller->partitionMapForDevice(disk, kPMCMapOptionDontWait);
  ASSERT_TRUE(again);
  EXPECT_EQ(firstRealPartition(again)->filesystemName().value_or(""), kTestDetailValue);
  EXPECT_FALSE(controller->backgroundJobsRunning());
}

TEST_F(MapControllerTest, AJobThatReadsAMapDoesNotWaitForItself) {
  REQUIRE_TOOL("sgdisk");
  auto disk = VMDKDisk::diskWithPath(testFSGPT());
  NoticeRecorder notices;
  // The result leaves the job through a promise, so that a read which never returns shows up as a
  // timeout below.
  std::promise<FrozenPartitionMapRef> read;
  // -1 stands for "not yet stored" and cannot be mistaken for a count.
  std::atomic<int> noticesWhenReturned{-1};
  // The read happens on the jobs thread. Waiting there for the jobs to finish would include the
  // job that is asking, and the thread would stand still for good.
  controller->scheduleJobOnTarget(
      [&] {
        auto map = controller->partitionMapForDevice(disk);
        // Stored before set_value, so the value is visible to this test once the future is ready.
        noticesWhenReturned = notices.countFor(disk);
        read.set_value(map);
      },
      nullptr);
  auto future = read.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the job's read hangs";
  auto map = future.get();
  ASSERT_TRUE(map);
  // The analysis job is queued behind the one that is reading, so the name cannot be in this map
  // yet.
  EXPECT_FALSE(firstRealPartition(map)->filesystemName().has_value());
  EXPECT_EQ(noticesWhenReturned.load(), 1);
  controller->waitForBackgroundJobsToFinish();
  // The notice that the jobs' results are in follows.
  EXPECT_EQ(notices.countFor(disk), 2);
  auto again = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(again);
  EXPECT_EQ(firstRealPartition(again)->filesystemName().value_or(""), kTestDetailValue);
}

TEST_F(MapControllerTest, NoticesNameTheControllerAndTheDevices) {
  REQUIRE_TOOL("sgdisk");
  auto disk = VMDKDisk::diskWithPath(plainGPT());
  NoticeRecorder notices;
  auto map = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(map);
  // A map set after a commit replaces the held one.
  auto replacement = PartitionMap::freeze(map->copy());
  controller->setPartitionMap(replacement, disk);
  EXPECT_EQ(controller->cachedPartitionMapForDevice(disk).get(), replacement.get());

  auto all = notices.notices();
  // One notice for the read and one for the map that was set.
  ASSERT_EQ(all.size(), 2u);
  for (auto &n : all) {
    EXPECT_EQ(n.object, controller.get());
    EXPECT_TRUE(n.hasDevices);
    EXPECT_EQ(n.devices, KXDiskSet{disk});
    // Posted on the calling thread.
    EXPECT_EQ(n.thread, std::this_thread::get_id());
  }
}

TEST_F(MapControllerTest, FlushesForgetMapsAndWithDetailsAlsoDetailsAndWarnings) {
  REQUIRE_TOOL("sgdisk");
  auto disk = VMDKDisk::diskWithPath(testFSGPT());
  auto map = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(map);
  auto p = firstRealPartition(map);

  // With false only the maps go; details and warnings stay, so the next read need not run the jobs
  // again. Left out, as in the second flush below, the argument means that they go as well.
  controller->flushPartitionMapsForDevice(disk, false);
  EXPECT_FALSE(controller->cachedPartitionMapForDevice(disk));
  EXPECT_TRUE(controller->valueForKey(kTestDetailKey, *p, disk).has_value());
  EXPECT_TRUE(controller->warningsForDevice(disk));

  // Fills the entry again, so that the second flush has a map as well as details to remove.
  ASSERT_TRUE(controller->partitionMapForDevice(disk));
  controller->flushPartitionMapsForDevice(disk);
  EXPECT_FALSE(controller->cachedPartitionMapForDevice(disk));
  EXPECT_FALSE(controller->valueForKey(kTestDetailKey, *p, disk).has_value());
  // Without warnings the result is no value at all, not an empty list.
  EXPECT_FALSE(controller->warningsForDevice(disk));
  EXPECT_TRUE(controller->cachedDevices().empty());
}

TEST_F(MapControllerTest, ARootDiskCarriesTheRootWarningAlone) {
  REQUIRE_TOOL("sgdisk");
  auto disk = ImageDisk::make(plainGPT());
  // Set before the read, because the warning is added when the map is read.
  disk->root = true;
  ASSERT_TRUE(controller->partitionMapForDevice(disk));
  const std::string root = PartMapController::rootDiskWarning();
  EXPECT_EQ(root, "You cannot make changes to the disk from which your system booted.\n\nTo make changes to this "
                  "disk, you should either start the computer from another disk or a live USB stick, or connect "
                  "the disk to another computer.");
  EXPECT_EQ(controller->warningsForDevice(disk), (std::vector<std::string>{root}));
  controller->addWarning("another", disk);
  // Warnings keep the order in which they came; the root warning does not keep others out.
  EXPECT_EQ(controller->warningsForDevice(disk), (std::vector<std::string>{root, "another"}));
  controller->flushAllCachedDetailsForDevice(disk);
  // The flush drops the added warning, while the one that follows from the disk being the root
  // disk is there without a new read.
  EXPECT_EQ(controller->warningsForDevice(disk), (std::vector<std::string>{root}));
  // A re-read does not add it twice.
  controller->flushPartitionMapsForDevice(disk, false);
  ASSERT_TRUE(controller->partitionMapForDevice(disk));
  EXPECT_EQ(controller->warningsForDevice(disk), (std::vector<std::string>{root}));

  // The delegate heard of each change on the main thread.
  ASSERT_TRUE(runMainLoopUntil([&] { return delegate->count("warnings") >= 3; }));
  // The warnings changed at least three times above: the root warning came with the read, another
  // was added, and the flush took that one away.
  for (auto &c : delegate->calls())
    if (c.what == "warnings") {
      EXPECT_TRUE(c.onMainThread);
      EXPECT_EQ(c.device, disk);
    }
}

TEST_F(MapControllerTest, ASecondProtectiveEntryGivesTheBadMBRWarning) {
  REQUIRE_TOOL("sgdisk");
  std::string raw;
  auto image = plainGPT("badmbr", &raw);
  // The type byte of the second MBR entry.
  testsupport::write_file_range(raw, 466, std::string(1, '\xEE'));
  auto disk = VMDKDisk::diskWithPath(image);
  auto map = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(map);
  const std::string badMBR = "This disk has a partition map inconsistency. Linux might detect this disk differently. "
                             "Tamsel will fix this if you commit any operations.";
  EXPECT_EQ(controller->warningsForDevice(disk), (std::vector<std::string>{badMBR}));
  // The warning came from the map as detected: the held map is a copy.
  EXPECT_FALSE(map->badMBR());

  // A sound protective MBR gives no warning.
  auto good = VMDKDisk::diskWithPath(plainGPT("goodmbr"));
  ASSERT_TRUE(controller->partitionMapForDevice(good));
  // Shows that the warning above comes from the changed byte and not from images made this way.
  EXPECT_FALSE(controller->warningsForDevice(good));
}

TEST_F(MapControllerTest, PartitionsAreFoundByTheUUIDSgdiskReports) {
  REQUIRE_TOOL("sgdisk");
  std::string raw;
  auto disk = VMDKDisk::diskWithPath(plainGPT("uuids", &raw));
  // Read by sgdisk from the raw image, so the expected value does not come from the code under
  // test.
  const std::string second = sgdiskUniqueGUID(raw, 2);
  // 32 hex digits and 4 hyphens; an empty or cut answer stops the test here.
  ASSERT_EQ(second.size(), 36u);
  ASSERT_TRUE(controller->partitionMapForDevice(disk));

  auto uuid = KXUUID::uuidFromString(second);
  ASSERT_TRUE(uuid);
  auto p = controller->partitionFromUUID(*uuid);
  ASSERT_TRUE(p);
  // The second partition begins where the first ends: 2048 + 8192 = 10240.
  EXPECT_EQ(p->base(), 10240);
  EXPECT_EQ(p->uuid(), second);
  // Also when the map has been flushed since: it is read again.
  controller->flushPartitionMapsForDevice(disk);
  auto again = controller->partitionFromUUID(*uuid);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->base(), 10240);

  // A newly made UUID belongs to no partition, and the answer is null.
  EXPECT_FALSE(controller->partitionFromUUID(KXUUID::uuid()));
  // The model reaches the same through its services.
  auto services = PartitionMapServices::shared();
  // The shared services object is the fixture's controller itself, so the call below takes the
  // same way, only with the UUID as a string.
  ASSERT_EQ(services.get(), controller.get());
  EXPECT_EQ(services->partitionFromUUID(second)->base(), 10240);
}

TEST_F(MapControllerTest, TheFailureErrorAndItsCodes) {
  // A bare reason is wrapped into an error of the controller's own domain with code 5.
  controller->setFailureReason("The disk is tired.");
  auto error = controller->failureError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "com.osgrove-systems.Tamsel.PartMapController");
  EXPECT_EQ(error->code(), 5);
  EXPECT_EQ(controller->failureReason(), "The disk is tired.");

  struct Case {
    Error error;
    long code;
    std::string description;
  };
  const std::vector<Case> cases = {
      {PartMapController::operationFailedError("Resize"), 2, "The Resize operation failed."},
      {PartMapController::diskChangedError(), 3,
       "The disk has changed since reading it to such an extent that Tamsel would be unable to commit all your "
       "queued operations. Please check to see what you now have queued and then you can try again."},
      {PartMapController::errorWithCode(kPMCErrorNoMoveArrangement), 4, ""},
      {PartMapController::errorWithCode(kPMCErrorUnmountFailed, {}, std::make_shared<Error>(Error::posix(EBUSY))), 6,
       ""},
      {PartMapController::errorWithCode(kPMCErrorClaimFailed), 7, ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.error.domain(), kPartMapControllerErrorDomain);
    EXPECT_EQ(c.error.code(), c.code);
    // Taken from the user info directly. The errors with codes 4, 6 and 7 are made without a text
    // here, so the expected value is empty.
    EXPECT_EQ(c.error.userInfoValue(kErrorLocalizedDescriptionKey), c.description);
    // Each call replaces the error set before it, so the code read back is that of the current
    // case.
    controller->setFailureError(c.error);
    EXPECT_EQ(controller->failureError()->code(), c.code);
  }
}

TEST_F(MapControllerTest, LastErrorsArePerDevice) {
  auto a = VMDKDisk::diskWithPath(dir.file("a.vmdk"));
  auto b = VMDKDisk::diskWithPath(dir.file("b.vmdk"));
  // 0 means that no error was recorded for the device.
  EXPECT_EQ(controller->lastErrorForDevice(a), 0);
  controller->setLastError(EACCES, a);
  // A different value for the second device would overwrite the first if both shared one slot.
  controller->setLastError(EBUSY, b);
  EXPECT_EQ(controller->lastErrorForDevice(a), EACCES);
  EXPECT_EQ(controller->lastErrorForDevice(b), EBUSY);
}

TEST_F(MapControllerTest, ResetDropsEverythingAndAnObserverMayCallBack) {
  REQUIRE_TOOL("sgdisk");
  auto disk = VMDKDisk::diskWithPath(testFSGPT());
  auto map = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(map);
  auto p = firstRealPartition(map);
  // Makes sure there is a warning to lose, or its absence after the reset would prove nothing.
  ASSERT_TRUE(controller->warningsForDevice(disk));

  // Created after the read, so that only the notice of the reset is counted.
  NoticeRecorder notices;
  std::vector<size_t> devicesSeen;
  notices.onNotice = [&](const Notification &) {
    // Calling the controller from an observer does not deadlock.
    devicesSeen.push_back(controller->cachedDevices().size());
    controller->warningsForDevice(disk);
  };
  controller->reset();
  ASSERT_EQ(notices.notices().size(), 1u);
  // A reset concerns all devices, so its notice names none.
  EXPECT_FALSE(notices.notices()[0].hasDevices);
  // Exactly one element with the value 0: the observer was called once, and the entries were
  // already gone by then.
  EXPECT_EQ(devicesSeen, std::vector<size_t>{0});
  EXPECT_FALSE(controller->cachedPartitionMapForDevice(disk));
  EXPECT_FALSE(controller->warningsForDevice(disk));
  EXPECT_FALSE(controller->valueForKey(kTestDetailKey, *p, disk).has_value());
  // The delegate is told of the dropped warnings with a null device. The call comes through the
  // main run loop, so the loop has to run until it is there.
  ASSERT_TRUE(runMainLoopUntil([&] {
    for (auto &c : delegate->calls())
      if (c.what == "warnings" && !c.device)
        return true;
    return false;
  }));

  // After a reset the map reads again (and an observer reading it is fine).
  notices.onNotice = [&](const Notification &) { controller->cachedPartitionMapForDevice(disk); };
  EXPECT_TRUE(controller->partitionMapForDevice(disk));
}

} // namespace
