// The Linux disk service on this machine's own loop devices, through the
// Disk Arbitration layer, judged by independent tools (blockdev, partx,
// sfdisk, tune2fs, findmnt, losetup, stat).  Each test runs in its own
// process (the layer's object lives as long as the process), as root, and
// detaches every loop device and unmounts every file system it made however
// it ends.  The backend only sees the test's own loop devices (those whose
// image lies in the test's folders), their slices and the root disk, so no
// other program's device is ever opened.
#include "tests/platform/diskarb/live_fixture.h"

namespace fs = std::filesystem;
using testsupport::run_tool;
using testsupport::run_tool_ok;


TEST_F(LinuxDiskArbitration, AttachedLoopDevicesAppearWithTheKernelsSizeAndBlockSize) {
  for (unsigned sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    recorder->clear();
    const std::string image = dir.file("plain" + std::to_string(sectorSize) + ".img");
    testsupport::make_sparse_image(image, 24 << 20);
    std::optional<testsupport::LoopDevice> loop;
    loop.emplace(image, sectorSize, true);
    ASSERT_TRUE(loop->attached()) << loop->error();
    const std::string name = kernelName(*loop);
    ASSERT_TRUE(told("appeared", name));
    std::shared_ptr<KXDADisk> d = disk(name);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mediaSize(), std::stoull(run_tool_ok({"blockdev", "--getsize64", loop->path()})));
    EXPECT_EQ(d->mediaBlockSize(), std::stoul(run_tool_ok({"blockdev", "--getss", loop->path()})));
    EXPECT_TRUE(d->mediaIsWhole());
    EXPECT_TRUE(d->isDiskImage());
    EXPECT_EQ(d->mediaName(), baseName(image));

    // A delegate set now hears of the present disk at once.
    auto late = std::make_shared<datest::Recorder>(KXDiskArbitrationDelegate::kAnswersDiskAppeared);
    std::shared_ptr<KXDiskArbitrationProxy> second = KXDiskArbitration::delegateProxy();
    second->setDelegate(late);
    bool replayed = false;
    for (const datest::Call &call : late->callsOf("appeared"))
      replayed |= call.disk == name;
    EXPECT_TRUE(replayed);
    second->setDelegate(nullptr);
    recorder->clear();
    loop.reset();
    ASSERT_TRUE(told("disappeared", name));
  }
}

TEST_F(LinuxDiskArbitration, SlicesMatchPartxAndSfdisk) {
  testsupport::LoopDevice loop(gptImage("gpt.img"), 512, true);
  ASSERT_TRUE(loop.attached()) << loop.error();
  const std::string name = kernelName(loop);
  ASSERT_TRUE(told("appeared", name));
  addSlices(loop, 2);
  std::shared_ptr<KXDADisk> whole = disk(name);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->mediaContent(), std::optional<std::string>("gpt"));

  std::map<unsigned, uint64_t> starts;
  std::stringstream partx(run_tool_ok({"partx", "--show", "-g", "-o", "NR,START", loop.path()}));
  for (unsigned nr; partx >> nr;)
    partx >> starts[nr];
  ASSERT_EQ(starts.size(), 2u);
  const auto entries = jsonObjects(run_tool_ok({"sfdisk", "-J", loop.path()}), "node");
  ASSERT_EQ(entries.size(), 2u);
  for (const auto &entry : entries) {
    const std::string slice = baseName(entry.at("node"));
    SCOPED_TRACE(slice);
    std::shared_ptr<KXDADisk> d = disk(slice);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->parents().size(), 1u);
    EXPECT_EQ(d->parents()[0], std::static_pointer_cast<KXDisk>(whole));
    const unsigned number = d->partitionID();
    ASSERT_TRUE(starts.count(number)) << number;
    EXPECT_EQ(d->mediaBase(), static_cast<int64_t>(starts[number] * 512));
    ASSERT_TRUE(d->mediaUUID());
    EXPECT_EQ(d->mediaUUID()->stringValue(), upper(entry.at("uuid")));
    EXPECT_EQ(d->mediaContent(), upper(entry.at("type")));
    EXPECT_EQ(d->mediaName(), entry.at("name"));
    EXPECT_EQ(d->mediaSize(), std::stoull(entry.at("size")) * 512);
    EXPECT_FALSE(d->mediaIsWhole());
  }
  EXPECT_FALSE(whole->mediaIsLeaf());
  EXPECT_FALSE(backend->identifyData(whole->diskRef())) << "a loop device answers no IDENTIFY DEVICE";
  // diskFromIOMedia of the numbers the node carries.
  std::stringstream numbers(run_tool_ok({"stat", "-c", "%t %T", loop.path() + "p2"}));
  unsigned major = 0, minor = 0;
  numbers >> std::hex >> major >> minor;
  EXPECT_EQ(arbitration->diskFromIOMedia(diskarb::deviceNumber(major, minor)), std::static_pointer_cast<KXDisk>(disk(name + "p2")));
}

TEST_F(LinuxDiskArbitration, FormattingAndOutsideMountsChangeTheDescription) {
  REQUIRE_TOOL("mkfs.ext4");
  testsupport::LoopDevice loop(gptImage("fs.img"), 512, true);
  ASSERT_TRUE(loop.attached()) << loop.error();
  const std::string name = kernelName(loop), p1 = name + "p1";
  ASSERT_TRUE(told("appeared", name));
  addSlices(loop, 2);

  // mkfs.ext4 writes the node: the probe runs again and tells what changed.
  run_tool_ok({"mkfs.ext4", "-q", "-F", "-L", "Tamsel data", loop.path() + "p1"});
  ASSERT_TRUE(toldChange(p1, diskarb::kDescriptionVolumeKindKey));
  std::shared_ptr<KXDADisk> d = disk(p1);
  ASSERT_TRUE(d);
  std::map<std::string, std::string> tune;
  std::stringstream tuneText(run_tool_ok({"tune2fs", "-l", loop.path() + "p1"}));
  for (std::string line; std::getline(tuneText, line);)
    if (size_t colon = line.find(':'); colon != std::string::npos)
      tune[line.substr(0, colon)] = trim(line.substr(colon + 1));
  EXPECT_EQ(d->volumeKind(), std::optional<std::string>("ext4"));
  EXPECT_EQ(d->volumeName(), tune["Filesystem volume name"]);
  ASSERT_TRUE(d->volumeUUID());
  EXPECT_EQ(d->volumeUUID()->stringValue(), upper(tune["Filesystem UUID"]));
  EXPECT_TRUE(d->volumeIsMountable());

  // A mount by someone else: the mount table tells.
  const std::string point = dir.file("mnt");
  {
    Mounted mounted({"mount", "-t", "ext4", loop.path() + "p1", point}, point);
    ASSERT_TRUE(mounted.ok()) << mounted.error();
    ASSERT_TRUE(toldChange(p1, diskarb::kDescriptionVolumePathKey));
    EXPECT_EQ(disk(p1)->volumePath(), point);
    const auto found = jsonObjects(run_tool_ok({"findmnt", "-J", "-o", "TARGET,SOURCE", "-S", loop.path() + "p1"}),
                                   "target");
    ASSERT_EQ(found.size(), 1u);
    std::optional<plist::Array> mounts = disk(name)->currentMounts();
    ASSERT_TRUE(mounts);
    ASSERT_EQ(mounts->size(), 1u);
    const plist::Dictionary *entry = (*mounts)[0].dictionary();
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry->at(kKXMountPartitionKey).string(), found[0].at("source"));
    EXPECT_EQ(*entry->at(kKXMountMountedAtKey).string(), found[0].at("target"));
    std::optional<plist::Dictionary> info = disk(p1)->mountInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(*info->at(kKXMountMountedAtKey).string(), point);
    EXPECT_FALSE(disk(name + "p2")->mountInfo());
    recorder->clear();
    mounted.unmount();
    ASSERT_TRUE(toldChange(p1, diskarb::kDescriptionVolumePathKey));
    EXPECT_EQ(disk(p1)->volumePath(), "");
    EXPECT_FALSE(disk(p1)->mountInfo());
  }

  // An NTFS volume served from user space is listed under its device.
  if (!testsupport::judge_installed("mkntfs") || !testsupport::judge_installed("ntfs-3g"))
    return;
  run_tool_ok({"mkntfs", "-Q", "-F", "-L", "Windows", loop.path() + "p2"});
  ASSERT_TRUE(toldChange(name + "p2", diskarb::kDescriptionVolumeKindKey));
  EXPECT_EQ(disk(name + "p2")->volumeKind(), std::optional<std::string>("ntfs"));
  EXPECT_EQ(disk(name + "p2")->volumeName(), std::optional<std::string>("Windows"));
  const std::string ntfsPoint = dir.file("ntfs");
  Mounted ntfs({"ntfs-3g", loop.path() + "p2", ntfsPoint}, ntfsPoint);
  ASSERT_TRUE(ntfs.ok()) << ntfs.error();
  ASSERT_TRUE(toldChange(name + "p2", diskarb::kDescriptionVolumePathKey));
  EXPECT_EQ(disk(name + "p2")->volumePath(), ntfsPoint);
  std::optional<plist::Dictionary> info = disk(name + "p2")->mountInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(*info->at(kKXMountMountedAtKey).string(), ntfsPoint);
  // The slice is on a disk image: its image file's disk holds it.
  EXPECT_EQ(arbitration->diskBackingPath(ntfsPoint), arbitration->diskBackingPath(dir.path()));
}

TEST_F(LinuxDiskArbitration, DetachMakesSlicesAndDiskDisappearAndAReattachIsANewDisk) {
  std::vector<std::string> notified;
  std::mutex notifiedMutex;
  const NotificationCenter::Token token = NotificationCenter::defaultCenter().addObserver(
      nullptr, KXDiskDisappeared, nullptr, [&](const Notification &n) {
        std::shared_ptr<KXDisk> gone = n.sharedObjectAs<KXDisk>();
        std::lock_guard<std::mutex> lock(notifiedMutex);
        notified.push_back(gone ? gone->mediaBSDName() : "?");
      });
  std::string name;
  std::shared_ptr<KXDADisk> first;
  {
    testsupport::LoopDevice loop(gptImage("a.img"), 512, true);
    ASSERT_TRUE(loop.attached()) << loop.error();
    name = kernelName(loop);
    ASSERT_TRUE(told("appeared", name));
    addSlices(loop, 2);
    first = disk(name);
  }
  ASSERT_TRUE(told("disappeared", name));
  const std::vector<datest::Call> gone = recorder->callsOf("disappeared");
  ASSERT_EQ(gone.size(), 3u);
  EXPECT_EQ(gone[2].disk, name) << "the slices go before their disk";
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(notifiedMutex);
    return std::find(notified.begin(), notified.end(), name) != notified.end();
  }));
  EXPECT_FALSE(arbitration->diskFromBSDName(name));
  NotificationCenter::defaultCenter().removeObserver(token);

  // The same device under another image is another disk.
  recorder->clear();
  const std::string other = dir.file("b.img");
  testsupport::make_sparse_image(other, 16 << 20);
  testsupport::LoopDevice again(other, 512, true);
  ASSERT_TRUE(again.attached()) << again.error();
  ASSERT_TRUE(told("appeared", kernelName(again)));
  std::shared_ptr<KXDADisk> second = disk(kernelName(again));
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  if (kernelName(again) == name) {
    EXPECT_NE(second->diskRef(), first->diskRef()) << "same name, new medium";
  }
  EXPECT_EQ(second->mediaSize(), 16u << 20);
}

TEST_F(LinuxDiskArbitration, TheRootDiskShowsWithItsKernelFacts) {
  ASSERT_FALSE(gRootDisk.empty());
  KXDiskRef root = arbitration->diskBackingRoot();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->mediaBSDName(), gRootDisk);
  EXPECT_TRUE(root->isRootDevice());
  // Nobody may open the root disk's node here; lsblk reads sysfs.
  EXPECT_EQ(root->mediaSize(), std::stoull(run_tool_ok({"lsblk", "-bdno", "SIZE", "/dev/" + gRootDisk})));
  EXPECT_TRUE(root->mediaIsWhole());
  EXPECT_EQ(arbitration->diskBackingRoot(), root);

  // Its node does not open here (even for root): a service of its own that
  // probes everything twice says so once.
  const int probe = ::open(("/dev/" + gRootDisk).c_str(), O_RDONLY | O_CLOEXEC);
  if (probe >= 0)
    close(probe);
  if (probe < 0) {
    LogCapture capture;
    diskarb::LinuxBackend::Options options;
    options.listen = false;
    options.filter = [](const std::string &name) { return wholeOf(name) == gRootDisk; };
    diskarb::LinuxBackend own(options);
    ASSERT_TRUE(own.start(nullptr));
    own.injectOverrun();
    own.sync();
    EXPECT_EQ(own.enumerations(), 2);
    int said = 0;
    for (const std::string &line : capture.lines())
      said += line.find("/dev/" + gRootDisk + " cannot be opened") != std::string::npos;
    EXPECT_EQ(said, 1);
    std::optional<plist::Dictionary> d = own.description(*own.diskForName(gRootDisk));
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->count(diskarb::kDescriptionMediaContentKey)) << "nothing of its contents is known";
  }
}

TEST_F(LinuxDiskArbitration, DiskBackingPathFollowsImagesToTheDiskThatHoldsThem) {
  REQUIRE_TOOL("mkfs.ext4");
  // An ext4 image holding a second ext4 image; a file in the inner one.
  // Taken down innermost first: each file system, then its loop device.
  struct Level {
    std::unique_ptr<testsupport::LoopDevice> loop;
    std::unique_ptr<Mounted> mount;
  };
  struct Nest {
    std::vector<Level> levels;
    ~Nest() {
      while (!levels.empty()) {
        levels.back().mount.reset();
        levels.back().loop.reset();
        levels.pop_back();
      }
    }
  };
  auto nest = [&](const std::string &folder, Nest &made) -> std::string {
    std::string image = folder + "/outer.img";
    for (int level = 0; level < 2; ++level) {
      testsupport::make_sparse_image(image, 32 << 20);
      run_tool_ok({"mkfs.ext4", "-q", "-F", image});
      made.levels.emplace_back();
      made.levels.back().loop = std::make_unique<testsupport::LoopDevice>(image, 512, true);
      if (!made.levels.back().loop->attached())
        return "";
      const std::string point = folder + "/m" + std::to_string(level);
      made.levels.back().mount = std::make_unique<Mounted>(
          std::vector<std::string>{"mount", "-t", "ext4", made.levels.back().loop->path(), point}, point);
      if (!made.levels.back().mount->ok())
        return "";
      image = point + "/inner.img";
    }
    const std::string file = folder + "/m1/file";
    std::ofstream(file) << "x";
    return file;
  };
  {
    recorder->clear();
    Nest made;
    const std::string file = nest(dir.path(), made);
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(told("appeared", kernelName(*made.levels[1].loop)));
    const std::string outerHolder = trim(run_tool_ok({"findmnt", "-no", "SOURCE", "-T", dir.path()}));
    KXDiskRef found = arbitration->diskBackingPath(file);
    ASSERT_TRUE(found);
    EXPECT_EQ("/dev/" + found->mediaBSDName(), outerHolder);
    // losetup agrees on the chain: the inner image lies on the outer disk.
    const std::string listing = run_tool_ok({"losetup", "-l", "-n", "-O", "NAME,BACK-FILE"});
    EXPECT_NE(listing.find(made.levels[1].loop->path() + " " + dir.path() + "/m0/inner.img"), std::string::npos)
        << listing;
  }
  {
    // On tmpfs the chain ends on no disk.
    testsupport::TempDir shmRoot;
    const std::string shm = "/dev/shm/" + baseName(shmRoot.path());
    fs::create_directories(shm);
    allow(shm + "/");
    {
      recorder->clear();
      Nest made;
      const std::string file = nest(shm, made);
      ASSERT_FALSE(file.empty());
      ASSERT_TRUE(told("appeared", kernelName(*made.levels[1].loop)));
      EXPECT_TRUE(arbitration->diskFromBSDName(kernelName(*made.levels[1].loop)));
      EXPECT_FALSE(arbitration->diskBackingPath(file));
    }
    fs::remove_all(shm);
  }
  {
    // An image deleted while attached: its loop disk is the answer.
    recorder->clear();
    const std::string image = dir.file("deleted.img");
    testsupport::make_sparse_image(image, 32 << 20);
    run_tool_ok({"mkfs.ext4", "-q", "-F", image});
    testsupport::LoopDevice loop(image, 512, true);
    ASSERT_TRUE(loop.attached()) << loop.error();
    ASSERT_TRUE(told("appeared", kernelName(loop)));
    const std::string point = dir.file("d");
    Mounted mounted({"mount", "-t", "ext4", loop.path(), point}, point);
    ASSERT_TRUE(mounted.ok()) << mounted.error();
    fs::remove(image);
    KXDiskRef found = arbitration->diskBackingPath(point);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->mediaBSDName(), kernelName(loop));
  }
}

// Run as nobody by the test below: the layer comes up, sees the disk named
// in the environment and its slices without their volumes, and the slices
// go when the parent deletes them.
TEST(LinuxDiskArbitrationUnprivileged, Child) {
  const char *loopName = getenv("TAMSEL_DA_CHILD_LOOP");
  const char *go = getenv("TAMSEL_DA_CHILD_READY");
  if (!loopName || !go)
    GTEST_SUCCEED() << "only run by UnprivilegedDisksAppearWithoutVolumeFacts";
  if (!loopName || !go)
    return;
  const std::string name = loopName;
  gRootDisk.clear();
  auto backend = std::make_shared<diskarb::LinuxBackend>(diskarb::LinuxBackend::Options{
      "/sys", "/dev", "/proc/self/mountinfo", diskarb::kEfiVariablesFolder,
      [name](const std::string &n) { return wholeOf(n) == name; }, true, true, nullptr});
  KXDiskArbitration::installBackend(backend);
  std::shared_ptr<KXDiskArbitrationProxy> proxy = KXDiskArbitration::init();
  KXDiskArbitration *arbitration = KXDiskArbitration::instance();
  auto recorder = std::make_shared<datest::Recorder>(KXDiskArbitrationDelegate::kAnswersDiskAppeared |
                                                     KXDiskArbitrationDelegate::kAnswersDiskDisappeared);
  proxy->setDelegate(recorder);
  auto d = std::dynamic_pointer_cast<KXDADisk>(arbitration->diskFromBSDName(name + "p1"));
  ASSERT_TRUE(d);
  EXPECT_GT(d->mediaSize(), 0u);
  EXPECT_FALSE(d->volumeKind()) << "nobody cannot read the device";
  EXPECT_FALSE(d->mediaUUID());
  // Ready: the parent deletes the slices now.
  { std::ofstream(std::string(go)) << "ready\n"; }
  ASSERT_TRUE(eventually([&] { return recorder->count("disappeared") >= 2; }));
  EXPECT_FALSE(arbitration->diskFromBSDName(name + "p1"));
  std::printf("child: ok\n");
}

TEST_F(LinuxDiskArbitration, UnprivilegedDisksAppearWithoutVolumeFacts) {
  REQUIRE_TOOL("setpriv");
  REQUIRE_TOOL("mkfs.ext4");
  testsupport::LoopDevice loop(gptImage("nobody.img"), 512, true);
  ASSERT_TRUE(loop.attached()) << loop.error();
  addSlices(loop, 2);
  run_tool_ok({"mkfs.ext4", "-q", "-F", loop.path() + "p1"});
  // Our own probe of the new volume is over before the slices go (an open
  // slice cannot be deleted).
  ASSERT_TRUE(toldChange(kernelName(loop) + "p1", diskarb::kDescriptionVolumeKindKey));
  const std::string ready = dir.file("ready");
  std::ofstream(ready).close();
  chmod(ready.c_str(), 0666);
  chmod(dir.path().c_str(), 0755);

  std::atomic<bool> childDone{false};
  std::thread child([&] {
    TaskResult r = run_tool({"env", "TAMSEL_DA_CHILD_LOOP=" + kernelName(loop), "TAMSEL_DA_CHILD_READY=" + ready,
                             "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             fs::read_symlink("/proc/self/exe").string(),
                             "--gtest_filter=LinuxDiskArbitrationUnprivileged.Child"});
    EXPECT_TRUE(r.succeeded()) << r.output << r.error;
    EXPECT_NE(r.output.find("child: ok"), std::string::npos) << r.output << r.error;
    childDone = true;
  });
  // The child says when it has looked; then its slices go.
  const bool looked = eventually([&] { return childDone || testsupport::read_file(ready) == "ready\n"; });
  if (looked && !childDone)
    run_tool_ok({"partx", "-d", loop.path()});
  child.join();
}

TEST_F(LinuxDiskArbitration, AnImageOnALazilyUnmountedFileSystemIsNotMistakenForAnother) {
  REQUIRE_TOOL("mkfs.ext4");
  // The outer file system holds the inner image at a path that, seen from
  // the outer file system alone, names a decoy file here.
  const std::string outerImage = dir.file("outer.img");
  testsupport::make_sparse_image(outerImage, 32 << 20);
  run_tool_ok({"mkfs.ext4", "-q", "-F", outerImage});
  testsupport::LoopDevice outer(outerImage, 512, true);
  ASSERT_TRUE(outer.attached()) << outer.error();
  const std::string outerPoint = dir.file("mo");
  Mounted outerMount({"mount", "-t", "ext4", outer.path(), outerPoint}, outerPoint);
  ASSERT_TRUE(outerMount.ok()) << outerMount.error();
  fs::create_directories(outerPoint + dir.path());
  const std::string innerImage = outerPoint + dir.path() + "/decoy.img";
  testsupport::make_sparse_image(innerImage, 32 << 20);
  run_tool_ok({"mkfs.ext4", "-q", "-F", innerImage});
  std::ofstream(dir.file("decoy.img")) << "not an image";

  recorder->clear();
  std::optional<testsupport::LoopDevice> inner;
  inner.emplace(innerImage, 512, true);
  ASSERT_TRUE(inner->attached()) << inner->error();
  const std::string innerPoint = dir.file("mi");
  std::optional<Mounted> innerMount;
  innerMount.emplace(std::vector<std::string>{"mount", "-t", "ext4", inner->path(), innerPoint}, innerPoint);
  ASSERT_TRUE(innerMount->ok()) << innerMount->error();
  ASSERT_TRUE(told("appeared", kernelName(*inner)));
  std::ofstream(innerPoint + "/file") << "x";

  run_tool_ok({"umount", "-l", outerPoint});
  const std::string listing = run_tool_ok({"losetup", "-l", "-n", "-O", "NAME,BACK-FILE", inner->path()});
  if (listing.find(dir.file("decoy.img")) == std::string::npos) {
    testsupport::note_left_out("the kernel names the image otherwise here: " + listing);
  } else {
    KXDiskRef found = arbitration->diskBackingPath(innerPoint + "/file");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->mediaBSDName(), kernelName(*inner)) << "the decoy is not the image";
  }
  innerMount.reset();
  inner.reset();
}
