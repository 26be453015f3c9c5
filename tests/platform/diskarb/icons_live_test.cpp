// The icons of this machine's loop devices through the Disk Arbitration
// layer: a loop device and its slices show the disk-image icon, one shared
// 32-by-32 image.  Root with loop devices, each test in its own process.
#include "app-common/KXDiskArbitration/KXMediaIcon.h"
#include "tests/platform/diskarb/live_fixture.h"

TEST_F(LinuxDiskArbitration, ALoopDeviceAndItsSlicesShowTheDiskImageIcon) {
  testsupport::LoopDevice loop(gptImage("icons.img"), 512, true);
  ASSERT_TRUE(loop.attached()) << loop.error();
  const std::string name = kernelName(loop);
  ASSERT_TRUE(told("appeared", name));
  addSlices(loop, 2);
  std::vector<KXImage> small;
  for (const std::string &diskName : {name, name + "p1", name + "p2"}) {
    SCOPED_TRACE(diskName);
    std::shared_ptr<KXDADisk> d = disk(diskName);
    ASSERT_TRUE(d);
    EXPECT_EQ(fs::path(d->mediaIcon().filePath).filename(), "DiskImage.svg");
    EXPECT_TRUE(fs::is_regular_file(d->mediaIcon().filePath));
    small.push_back(d->mediaIconOfSize32By32());
  }
  EXPECT_EQ(small[0], small[1]);
  EXPECT_EQ(small[1], small[2]);
  EXPECT_EQ(small[0].width, 32);
  EXPECT_EQ(KXMediaIcon::internedIconForURL(disk(name)->mediaIconURL())->icon(), small[0]);
  run_tool({"partx", "-d", loop.path()});
}
