// Requests of the Linux disk service on this machine's loop devices, through
// the Disk Arbitration layer: claims as kernel holds, mounts by the mounter,
// unmounts, ejects, and the mounter as another user.  Judged by mount(8),
// findmnt, losetup, blockdev and stat.  As the other live tests, each test
// runs in its own process as root and undoes every claim, mount and loop
// device however it ends.
#include <sys/wait.h>

#include "platform/device/device.h"
#include "platform/diskarb/mounter.h"
#include "shared/disk/KXDiskArbitrationErrors.h"
#include "tests/platform/diskarb/live_fixture.h"

namespace {

// The status of an error from the layer (codes are sign-extended).
int32_t statusOf(const Error &error) { return static_cast<int32_t>(error.code()); }

class DiskRequests : public LinuxDiskArbitration {
protected:
  // A GPT image of four 16 MiB slices, attached with its slices known.
  std::unique_ptr<testsupport::LoopDevice> fourSlices(const std::string &name) {
    const std::string image = dir.file(name);
    testsupport::make_sparse_image(image, 80 << 20);
    run_tool_ok({"sgdisk", "-n1:2048:+16M", "-n2:0:+16M", "-n3:0:+16M", "-n4:0:+16M", image});
    auto loop = std::make_unique<testsupport::LoopDevice>(image, 512, true);
    if (loop->attached())
      addSlices(*loop, 4);
    return loop;
  }

  static std::string node(const std::string &kernelName) { return "/dev/" + kernelName; }

  // Once the device was detached by the test itself, its name may already
  // serve another test's image: the fixture must not detach it by name.
  // The object stays reachable (no leak) and is never destroyed.
  static void forget(std::unique_ptr<testsupport::LoopDevice> loop) {
    static std::vector<testsupport::LoopDevice *> &detached = *new std::vector<testsupport::LoopDevice *>;
    detached.push_back(loop.release());
  }

  // Where findmnt sees a device mounted ("" when nowhere).
  static std::string mountedAt(const std::string &kernelName) {
    return trim(run_tool({"findmnt", "-nro", "TARGET", "-S", node(kernelName)}).output);
  }

  // Whether mount(8), run from outside the layer, can mount the device.
  bool outsideMountWorks(const std::string &kernelName) {
    Mounted mounted({"mount", node(kernelName), dir.file("outside")}, dir.file("outside"));
    return mounted.ok();
  }

  // Claims, blocking, and remembers the disk for the clean-up.
  bool claim(const std::string &kernelName, Error *error = nullptr) {
    std::shared_ptr<KXDADisk> d = disk(kernelName);
    if (!d)
      return false;
    claimed.push_back(d);
    return d->claimWithOptions(0, error);
  }

  // Undoes claims and mounts of the loop device's disks (declared after the
  // loop device, so it runs before the device is detached).
  class Sweep {
  public:
    Sweep(DiskRequests *test, const std::string &loopName) : test_(test), loop_(loopName) {}
    ~Sweep() {
      for (const std::shared_ptr<KXDADisk> &d : test_->claimed)
        d->unclaim();
      test_->claimed.clear();
      // A device the test detached may serve another test by now.
      const std::string backing =
          trim(run_tool({"losetup", "-n", "-O", "BACK-FILE", "/dev/" + loop_}).output);
      if (backing.compare(0, test_->dir.path().size(), test_->dir.path()) != 0)
        return;
      std::stringstream mounts(run_tool({"findmnt", "-rno", "SOURCE,TARGET"}).output);
      std::vector<std::string> points;
      for (std::string source, target; mounts >> source >> target;)
        if (source == "/dev/" + loop_ || source.compare(0, loop_.size() + 6, "/dev/" + loop_ + "p") == 0)
          points.push_back(target);
      for (auto it = points.rbegin(); it != points.rend(); ++it) {
        if (!run_tool({"umount", *it}).succeeded())
          run_tool({"umount", "-l", *it});
        if (it->compare(0, 7, "/media/") == 0)
          rmdir(it->c_str());
      }
    }

  private:
    DiskRequests *test_;
    std::string loop_;
  };

  std::vector<std::shared_ptr<KXDADisk>> claimed;
};

TEST_F(DiskRequests, AClaimHoldsTheSliceAgainstOutsideMounts) {
  REQUIRE_TOOL("mkfs.ext4");
  auto loop = fourSlices("claims.img");
  ASSERT_TRUE(loop->attached()) << loop->error();
  Sweep sweep(this, kernelName(*loop));
  const std::string p1 = kernelName(*loop) + "p1";
  run_tool_ok({"mkfs.ext4", "-q", "-F", node(p1)});

  // Unmounted: held at once; released by unclaim.
  Error error;
  ASSERT_TRUE(claim(p1, &error)) << error.localizedFailureReason();
  EXPECT_FALSE(outsideMountWorks(p1));
  disk(p1)->unclaim();
  EXPECT_TRUE(outsideMountWorks(p1));

  // Mounted: the claim succeeds at once; the layer's unmount leaves it held.
  {
    Mounted outside({"mount", node(p1), dir.file("first")}, dir.file("first"));
    ASSERT_TRUE(outside.ok()) << outside.error();
    ASSERT_TRUE(claim(p1, &error)) << error.localizedFailureReason();
    ASSERT_TRUE(disk(p1)->unmountWithOptions(0, &error)) << error.localizedFailureReason();
    EXPECT_EQ(mountedAt(p1), "");
    EXPECT_FALSE(outsideMountWorks(p1));
  }
  disk(p1)->unclaim();
  EXPECT_TRUE(outsideMountWorks(p1));

  // Mounted and claimed, then unmounted from outside: held once the mount
  // table shows it.
  {
    Mounted outside({"mount", node(p1), dir.file("second")}, dir.file("second"));
    ASSERT_TRUE(outside.ok()) << outside.error();
    ASSERT_TRUE(claim(p1, &error)) << error.localizedFailureReason();
    outside.unmount();
  }
  backend->sync();
  EXPECT_FALSE(outsideMountWorks(p1));
  disk(p1)->unclaim();
}

TEST_F(DiskRequests, AWholeDiskClaimHoldsEverySliceAndMarksTheDisk) {
  REQUIRE_TOOL("mkfs.ext4");
  auto loop = fourSlices("whole.img");
  ASSERT_TRUE(loop->attached()) << loop->error();
  Sweep sweep(this, kernelName(*loop));
  const std::string whole = kernelName(*loop);
  for (int i = 1; i <= 4; ++i)
    run_tool_ok({"mkfs.ext4", "-q", "-F", node(whole + "p" + std::to_string(i))});
  auto exclusiveOpenWorks = [&](const std::string &name) {
    const int fd = device_open(node(name).c_str(), O_RDONLY | O_EXLOCK);
    const int error = errno;
    if (fd >= 0)
      device_close(fd);
    return fd >= 0 ? 0 : error;
  };
  // Without a mark the kernel refuses our own second O_EXCL open.
  struct stat st;
  ASSERT_EQ(stat(node(whole).c_str(), &st), 0);

  Error error;
  ASSERT_TRUE(claim(whole, &error)) << error.localizedFailureReason();
  ASSERT_TRUE(claim(whole + "p1", &error)) << error.localizedFailureReason();
  for (int i = 1; i <= 4; ++i)
    EXPECT_FALSE(outsideMountWorks(whole + "p" + std::to_string(i))) << i;
  // The slice's own claim goes; the whole disk's keeps it held.
  disk(whole + "p1")->unclaim();
  EXPECT_FALSE(outsideMountWorks(whole + "p1"));
  EXPECT_TRUE(device_is_claimed(st.st_rdev));
  EXPECT_EQ(exclusiveOpenWorks(whole), 0);
  disk(whole)->unclaim();
  EXPECT_FALSE(device_is_claimed(st.st_rdev));
  EXPECT_TRUE(outsideMountWorks(whole + "p2"));

  // A slice's claim alone marks its whole disk too.
  ASSERT_TRUE(claim(whole + "p3", &error)) << error.localizedFailureReason();
  EXPECT_EQ(exclusiveOpenWorks(whole), 0);
  device_set_claimed(st.st_rdev, false);
  EXPECT_EQ(exclusiveOpenWorks(whole), EBUSY);
  device_set_claimed(st.st_rdev, true);
  disk(whole + "p3")->unclaim();
}

TEST_F(DiskRequests, AnotherProcesssExclusiveOpenFailsTheClaim) {
  auto loop = fourSlices("foreign.img");
  ASSERT_TRUE(loop->attached()) << loop->error();
  Sweep sweep(this, kernelName(*loop));
  const std::string p2 = kernelName(*loop) + "p2";
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = open(node(p2).c_str(), O_RDONLY | O_EXCL);
    const char answer = fd >= 0 ? 'y' : 'n';
    (void)!write(ready[1], &answer, 1);
    char c;
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  Error error;
  EXPECT_FALSE(claim(p2, &error));
  EXPECT_EQ(statusOf(error), kDAReturnExclusiveAccess);
  EXPECT_FALSE(disk(p2)->claimed());
  (void)!write(release[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]})
    close(fd);
  EXPECT_TRUE(claim(p2, &error)) << error.localizedFailureReason();
}

TEST_F(DiskRequests, MountsGoBelowTheUsersFolderUnderCleanNames) {
  REQUIRE_TOOL("mkfs.ext4");
  REQUIRE_TOOL("mkntfs");
  REQUIRE_TOOL("mkfs.vfat");
  auto loop = fourSlices("mounts.img");
  ASSERT_TRUE(loop->attached()) << loop->error();
  Sweep sweep(this, kernelName(*loop));
  const std::string whole = kernelName(*loop);
  const diskarb::MountOwner owner{getuid(), getgid(), "root"};
  const std::string folder = diskarb::mountFolderFor(owner);
  const std::string p1 = whole + "p1", p2 = whole + "p2", p3 = whole + "p3", p4 = whole + "p4";
  run_tool_ok({"mkntfs", "-Q", "-F", "-L", "Windows", node(p2)});
  run_tool_ok({"mkfs.vfat", "-n", "FATTY", node(p3)});
  run_tool_ok({"mkfs.ext4", "-q", "-F", "-L", "Fourth", node(p4)});

  // ext4 with labels that are no safe names.
  struct Case {
    std::vector<std::string> label;
    std::string expected; // "" for the UUID, "*" for the kernel name
  } cases[] = {{{"-L", ".."}, ""}, {{"-L", "a/b"}, "a_b"}, {{"-L", "-o"}, "-o"}, {{}, "*"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    std::vector<std::string> argv = {"mkfs.ext4", "-q", "-F"};
    argv.insert(argv.end(), c.label.begin(), c.label.end());
    argv.push_back(node(p1));
    run_tool_ok(argv);
    if (c.expected == "*")
      run_tool_ok({"tune2fs", "-U", "clear", node(p1)});
    const std::string uuid = trim(run_tool({"blkid", "-s", "UUID", "-o", "value", node(p1)}).output);
    const std::string expected = c.expected.empty() ? uuid : c.expected == "*" ? p1 : c.expected;
    Error error;
    ASSERT_TRUE(disk(p1)->mountWithOptions(0, &error)) << error.localizedFailureReason();
    EXPECT_EQ(mountedAt(p1), folder + "/" + expected);
    const std::string options = trim(run_tool({"findmnt", "-nro", "OPTIONS", "-S", node(p1)}).output);
    EXPECT_NE(options.find("nosuid"), std::string::npos) << options;
    EXPECT_NE(options.find("nodev"), std::string::npos) << options;
    ASSERT_TRUE(disk(p1)->unmountWithOptions(0, &error)) << error.localizedFailureReason();
    EXPECT_EQ(mountedAt(p1), "");
    EXPECT_FALSE(fs::exists(folder + "/" + expected));
  }

  // NTFS over FUSE, owned by the owner.
  Error error;
  ASSERT_TRUE(disk(p2)->mountWithOptions(0, &error)) << error.localizedFailureReason();
  const std::string ntfsPoint = mountedAt(p2);
  EXPECT_EQ(ntfsPoint, folder + "/Windows");
  EXPECT_EQ(trim(run_tool({"findmnt", "-nro", "FSTYPE", "-S", node(p2)}).output), "fuseblk");
  EXPECT_EQ(trim(run_tool({"stat", "-c", "%u", ntfsPoint}).output), std::to_string(owner.uid));
  EXPECT_EQ(trim(run_tool({"stat", "-c", "%a", ntfsPoint}).output), "700"); // no other user's
  ASSERT_TRUE(disk(p2)->unmountWithOptions(0, &error)) << error.localizedFailureReason();
  EXPECT_FALSE(fs::exists(ntfsPoint));

  // FAT: this kernel has no driver.
  EXPECT_FALSE(disk(p3)->mountWithOptions(0, &error));
  EXPECT_EQ(statusOf(error), kDAReturnUnsupported);
  EXPECT_NE(error.localizedFailureReason().find("unknown filesystem type 'vfat'"), std::string::npos)
      << error.localizedFailureReason();
  EXPECT_EQ(mountedAt(p3), "");
  EXPECT_FALSE(fs::exists(folder + "/FATTY"));

  // Not mounted: its own status (the commit takes it as done).
  EXPECT_FALSE(disk(p4)->unmountWithOptions(0, &error));
  EXPECT_EQ(statusOf(error), kDAReturnNotMounted);

  // Option 1 on the whole disk: every mountable slice; one answer, the
  // FAT slice's failure, after trying all.
  EXPECT_FALSE(disk(whole)->mountWithOptions(diskarb::kMountOptionWhole, &error));
  EXPECT_EQ(statusOf(error), kDAReturnUnsupported);
  EXPECT_EQ(mountedAt(p1), folder + "/" + p1);
  EXPECT_EQ(mountedAt(p2), folder + "/Windows");
  EXPECT_EQ(mountedAt(p4), folder + "/Fourth");
  ASSERT_TRUE(disk(whole)->unmountWithOptions(diskarb::kUnmountOptionWhole, &error))
      << error.localizedFailureReason();
  for (const std::string &slice : {p1, p2, p4})
    EXPECT_EQ(mountedAt(slice), "") << slice;

  // Read-only media mount read-only.
  run_tool_ok({"blockdev", "--setro", node(p4)});
  const bool mountedReadOnly = disk(p4)->mountWithOptions(0, &error);
  const std::string options = trim(run_tool({"findmnt", "-nro", "OPTIONS", "-S", node(p4)}).output);
  if (mountedReadOnly)
    disk(p4)->unmountWithOptions(0);
  run_tool_ok({"blockdev", "--setrw", node(p4)});
  ASSERT_TRUE(mountedReadOnly) << error.localizedFailureReason();
  EXPECT_EQ(options.compare(0, 3, "ro,"), 0) << options;
}

TEST_F(DiskRequests, ADelegateRefusesMountsAndTheReleaseOrderRemounts) {
  REQUIRE_TOOL("mkfs.ext4");
  auto loop = fourSlices("approval.img");
  ASSERT_TRUE(loop->attached()) << loop->error();
  Sweep sweep(this, kernelName(*loop));
  const std::string p1 = kernelName(*loop) + "p1";
  run_tool_ok({"mkfs.ext4", "-q", "-F", "-L", "Approve", node(p1)});

  // Mounted by the layer, claimed, unmounted by the layer: held.
  Error error;
  ASSERT_TRUE(disk(p1)->mountWithOptions(0, &error)) << error.localizedFailureReason();
  ASSERT_TRUE(claim(p1, &error)) << error.localizedFailureReason();
  ASSERT_TRUE(disk(p1)->unmountWithOptions(0, &error)) << error.localizedFailureReason();
  EXPECT_FALSE(outsideMountWorks(p1));

  // A delegate that refuses mounts of claimed disks.
  auto refuser = std::make_shared<datest::Recorder>(KXDiskArbitrationDelegate::kAnswersShouldMount);
  refuser->approves = false;
  refuser->refusal = "the disk is being changed";
  std::shared_ptr<KXDiskArbitrationProxy> guard = KXDiskArbitration::delegateProxy();
  guard->setDelegate(refuser);
  auto callback = std::make_shared<datest::Recorder>();
  disk(p1)->mountWithCallback(callback);
  ASSERT_TRUE(eventually([&] { return !callback->callsOf("mount failed").empty(); }));
  const datest::Call failed = callback->callsOf("mount failed").front();
  EXPECT_EQ(failed.status, kDAReturnError);
  EXPECT_EQ(failed.reason, std::optional<std::string>("the disk is being changed"));
  EXPECT_EQ(mountedAt(p1), "");
  guard->setDelegate(nullptr);

  // The release order: mount (the hold gives way), then unclaim.
  ASSERT_TRUE(disk(p1)->mountWithOptions(0, &error)) << error.localizedFailureReason();
  disk(p1)->unclaim();
  EXPECT_EQ(mountedAt(p1), diskarb::mountFolderFor({getuid(), getgid(), "root"}) + "/Approve");
}

TEST_F(DiskRequests, EjectDetachesALoopDeviceUnlessMounted) {
  REQUIRE_TOOL("mkfs.ext4");
  auto loop = fourSlices("eject.img");
  ASSERT_TRUE(loop->attached()) << loop->error();
  Sweep sweep(this, kernelName(*loop));
  const std::string whole = kernelName(*loop), p1 = whole + "p1";
  run_tool_ok({"mkfs.ext4", "-q", "-F", node(p1)});
  Error error;
  ASSERT_TRUE(claim(p1, &error)) << error.localizedFailureReason();
  ASSERT_TRUE(disk(p1)->mountWithOptions(0, &error)) << error.localizedFailureReason();

  auto callback = std::make_shared<datest::Recorder>();
  disk(p1)->rename("Renamed", callback);
  ASSERT_TRUE(eventually([&] { return !callback->callsOf("rename failed").empty(); }));
  EXPECT_EQ(callback->callsOf("rename failed").front().status, kDAReturnUnsupported);
  disk(whole)->ejectWithCallback(callback);
  ASSERT_TRUE(eventually([&] { return !callback->callsOf("eject failed").empty(); }));
  EXPECT_EQ(callback->callsOf("eject failed").front().status, kDAReturnBusy);
  ASSERT_TRUE(disk(p1)->unmountWithOptions(0, &error)) << error.localizedFailureReason();

  callback->clear();
  std::shared_ptr<KXDADisk> gone = disk(p1);
  disk(whole)->ejectWithCallback(callback);
  ASSERT_TRUE(eventually([&] { return !callback->callsOf("eject ok").empty(); }))
      << (callback->callsOf("eject failed").empty() ? ""
                                                    : callback->callsOf("eject failed").front().reason.value_or(""));
  // Other tests may attach the freed device at once: the image tells.
  EXPECT_EQ(trim(run_tool({"losetup", "-j", dir.file("eject.img")}).output), "");
  if (trim(run_tool({"losetup", "-n", "-O", "BACK-FILE", loop->path()}).output).empty()) {
    EXPECT_FALSE(fs::exists("/sys/class/block/" + p1));
    EXPECT_EQ(trim(run_tool({"blockdev", "--getsize64", loop->path()}).output), "0");
  }
  if (trim(run_tool({"losetup", "-j", dir.file("eject.img")}).output).empty())
    forget(std::move(loop));
  // Requests for the vanished disk: not found.
  ASSERT_TRUE(told("disappeared", p1));
  EXPECT_FALSE(gone->mountWithOptions(0, &error));
  EXPECT_EQ(statusOf(error), kDAReturnNotFound);
}

TEST_F(DiskRequests, AnOutsideDetachWaitsForTheClaimsHold) {
  auto loop = fourSlices("detach.img");
  ASSERT_TRUE(loop->attached()) << loop->error();
  Sweep sweep(this, kernelName(*loop));
  const std::string whole = kernelName(*loop);
  Error error;
  ASSERT_TRUE(claim(whole, &error)) << error.localizedFailureReason();
  run_tool({"losetup", "-d", loop->path()});
  EXPECT_NE(trim(run_tool_ok({"blockdev", "--getsize64", loop->path()})), "0");
  disk(whole)->unclaim();
  claimed.clear();
  // Detached once the hold closed; other tests may attach the name at once.
  run_tool({"partx", "-d", loop->path()});
  EXPECT_TRUE(eventually([&] { return trim(run_tool({"losetup", "-j", dir.file("detach.img")}).output).empty(); }));
  if (trim(run_tool({"losetup", "-j", dir.file("detach.img")}).output).empty())
    forget(std::move(loop));
}

TEST_F(DiskRequests, BlockingFormsWorkFromAWorkerThread) {
  REQUIRE_TOOL("mkfs.ext4");
  auto loop = fourSlices("worker.img");
  ASSERT_TRUE(loop->attached()) << loop->error();
  Sweep sweep(this, kernelName(*loop));
  const std::string p1 = kernelName(*loop) + "p1";
  run_tool_ok({"mkfs.ext4", "-q", "-F", "-L", "Worker", node(p1)});
  std::shared_ptr<KXDADisk> d = disk(p1);
  claimed.push_back(d);
  bool claimedOk = false, mountedOk = false, unmountedOk = false;
  std::string mountPoint;
  std::thread worker([&] {
    claimedOk = d->claimWithOptions(0);
    mountedOk = d->mountWithOptions(0);
    mountPoint = mountedAt(p1);
    unmountedOk = d->unmountWithOptions(0);
  });
  worker.join();
  EXPECT_TRUE(claimedOk);
  EXPECT_TRUE(mountedOk);
  EXPECT_NE(mountPoint, "");
  EXPECT_TRUE(unmountedOk);
  EXPECT_FALSE(outsideMountWorks(p1));
}

// Another user: the set-user-ID program mounts and unmounts for them; the
// backend run plainly by them answers "not privileged" and changes nothing.
TEST_F(DiskRequests, AnotherUserMountsThroughTheSetUserIDMounter) {
  REQUIRE_ROOT();
  REQUIRE_TOOL("mkfs.ext4");
  REQUIRE_TOOL("mkntfs");
  REQUIRE_TOOL("setpriv");
  auto loop = fourSlices("setuid.img");
  ASSERT_TRUE(loop->attached()) << loop->error();
  Sweep sweep(this, kernelName(*loop));
  const std::string p1 = kernelName(*loop) + "p1", p2 = kernelName(*loop) + "p2";
  run_tool_ok({"mkfs.ext4", "-q", "-F", "-L", "Theirs", node(p1)});
  run_tool_ok({"mkntfs", "-Q", "-F", "-L", "TheirNTFS", node(p2)});

  // A copy of the tool where the other user can reach it.
  char folderTemplate[] = "/tmp/tamsel-setuid-XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::string folder = folderTemplate;
  const std::string plain = folder + "/plain", setuid = folder + "/setuid";
  fs::copy_file(DISKARB_MOUNT_TOOL, plain);
  fs::copy_file(DISKARB_MOUNT_TOOL, setuid);
  chmod(folder.c_str(), 0755);
  chmod(plain.c_str(), 0755);
  chown(setuid.c_str(), 0, 0);
  chmod(setuid.c_str(), 04755);
  const uid_t other = 65534;
  auto asOther = [&](const std::string &tool, const std::string &command, const std::string &name) {
    TaskOptions options;
    options.environment = std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                                             {"ASAN_OPTIONS", "detect_leaks=0"}};
    TaskResult r = run_task({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool, command, name},
                            options);
    return r.output + r.error;
  };

  for (const std::string &slice : {p1, p2}) {
    SCOPED_TRACE(slice);
    const std::string out = asOther(setuid, "mount", slice);
    EXPECT_NE(out.find("STATUS 00000000"), std::string::npos) << out;
    const std::string point = mountedAt(slice);
    EXPECT_EQ(point.compare(0, 14, "/media/nobody/"), 0) << point;
    if (slice == p2) {
      EXPECT_EQ(trim(run_tool({"stat", "-c", "%u", point}).output), std::to_string(other));
    }
    const std::string out2 = asOther(setuid, "unmount", slice);
    EXPECT_NE(out2.find("STATUS 00000000"), std::string::npos) << out2;
    EXPECT_EQ(mountedAt(slice), "");
    EXPECT_FALSE(fs::exists(point));
  }

  // Without root: every request answers not privileged; nothing is held.
  const std::string out = asOther(plain, "backend", p1);
  size_t count = 0;
  for (size_t at = out.find("STATUS f8da0009"); at != std::string::npos; at = out.find("STATUS f8da0009", at + 1))
    ++count;
  EXPECT_EQ(count, 4u) << out;
  EXPECT_EQ(mountedAt(p1), "");
  EXPECT_TRUE(outsideMountWorks(p1));
  fs::remove_all(folder);
}

} // namespace
