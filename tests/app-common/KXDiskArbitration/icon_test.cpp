// The icons of Disk Arbitration disks on the simulated service: the
// 32-by-32 icons interned by file URL and shared, both icons cached until a
// flush, and the icon files the Linux service names.
#include <filesystem>
#include <fstream>

#include "app-common/KXDiskArbitration/KXMediaIcon.h"
#include "platform/diskarb/sysfs.h"
#include "platform/foundation/log.h"
#include "shared/model/PartitionTypeMap.h"
#include "tests/app-common/KXDiskArbitration/da_test_support.h"

using namespace datest;
namespace dk = diskarb;

namespace {

plist::Dictionary withIcon(const std::string &file) {
  return {{dk::kDescriptionMediaIconKey, plist::Dictionary{{kKXIconResourceFileKey, file}}}};
}

std::string fileName(const std::string &path) { return std::filesystem::path(path).filename().string(); }

} // namespace

TEST_F(DiskArbitrationTest, DisksWithOneIconFileShareOneInternedIconUntilBothGo) {
  sim->appear("sdb", {}, withIcon("External.svg"), 8, 16);
  sim->appear("sdc", {}, withIcon("External.svg"), 8, 32);
  sim->appear("sdd", {}, withIcon("Optical.svg"), 8, 48);
  sim->waitIdle();
  const std::string url = daDisk("sdb")->mediaIconURL();
  ASSERT_EQ(daDisk("sdc")->mediaIconURL(), url);

  const KXImage b = daDisk("sdb")->mediaIconOfSize32By32();
  const KXImage c = daDisk("sdc")->mediaIconOfSize32By32();
  const KXImage d = daDisk("sdd")->mediaIconOfSize32By32();
  EXPECT_EQ(b, c);
  EXPECT_EQ(b.width, 32);
  EXPECT_EQ(b.height, 32);
  EXPECT_EQ(fileName(b.filePath), "External.svg");
  EXPECT_TRUE(std::filesystem::is_regular_file(b.filePath)) << b.filePath;
  EXPECT_NE(b, d);
  EXPECT_EQ(fileName(d.filePath), "Optical.svg");
  std::weak_ptr<KXMediaIcon> interned = KXMediaIcon::internedIconForURL(url);
  ASSERT_FALSE(interned.expired());
  EXPECT_TRUE(interned.lock()->masterCopy());
  EXPECT_EQ(interned.lock()->icon(), b);
  EXPECT_EQ(KXMediaIcon::mediaIconWithURL(url), interned.lock());
  EXPECT_TRUE(KXMediaIcon::mediaIconWithURL(url)->isEqual(*interned.lock()));

  // One disk letting go keeps it; both, and it leaves the table.
  daDisk("sdb")->flushCachedInformation();
  EXPECT_FALSE(interned.expired());
  daDisk("sdc")->flushCachedInformation();
  EXPECT_TRUE(interned.expired());
  EXPECT_EQ(KXMediaIcon::internedIconForURL(url), nullptr);

  // The next request makes a new one; disks destroyed let it go too.
  EXPECT_EQ(daDisk("sdb")->mediaIconOfSize32By32(), b);
  interned = KXMediaIcon::internedIconForURL(url);
  ASSERT_FALSE(interned.expired());
  EXPECT_EQ(daDisk("sdc")->mediaIconOfSize32By32(), b);
  sim->disappear("sdb");
  sim->disappear("sdc");
  sim->waitIdle();
  EXPECT_TRUE(interned.expired());
  EXPECT_EQ(KXMediaIcon::internedIconForURL(url), nullptr);
}

TEST_F(DiskArbitrationTest, BothIconsAreMadeOncePerFlush) {
  sim->appear("sdb", {}, withIcon("External.svg"), 8, 16);
  sim->waitIdle();
  std::shared_ptr<KXDADisk> disk = daDisk("sdb");
  const KXImage icon = disk->mediaIcon();
  EXPECT_EQ(fileName(icon.filePath), "External.svg");
  EXPECT_EQ(icon.width, 0); // natural size
  EXPECT_EQ(fileName(disk->mediaIconOfSize32By32().filePath), "External.svg");

  // A description changed without an event: the icons made stay.
  sim->setDescription("sdb", withIcon("Removable.svg"));
  EXPECT_EQ(disk->mediaIcon(), icon);
  EXPECT_EQ(fileName(disk->mediaIconOfSize32By32().filePath), "External.svg");
  disk->flushCachedInformation();
  EXPECT_EQ(fileName(disk->mediaIcon().filePath), "Removable.svg");
  const KXImage small = disk->mediaIconOfSize32By32();
  EXPECT_EQ(fileName(small.filePath), "Removable.svg");
  EXPECT_EQ(small.width, 32);
  EXPECT_EQ(small.height, 32);
  EXPECT_EQ(KXMediaIcon::internedIconForURL(disk->mediaIconURL())->icon(), small);
}

TEST_F(DiskArbitrationTest, EveryIconKindOfTheLinuxServiceNamesAShippedFile) {
  struct Kind {
    const char *what;
    std::function<void(dk::SysfsBlockDevice &)> make;
  };
  const std::vector<Kind> kinds = {
      {"internal", [](dk::SysfsBlockDevice &) {}},
      {"external", [](dk::SysfsBlockDevice &d) { d.bus = "usb"; }},
      {"removable", [](dk::SysfsBlockDevice &d) { d.removable = true; }},
      {"optical", [](dk::SysfsBlockDevice &d) { d.optical = true; }},
      {"disk image", [](dk::SysfsBlockDevice &d) { d.loop = true; }},
  };
  std::set<std::string> files;
  for (size_t index = 0; index < kinds.size(); ++index) {
    const Kind &kind = kinds[index];
    SCOPED_TRACE(kind.what);
    const uint32_t minor = static_cast<uint32_t>(16 * index);
    dk::SysfsBlockDevice device;
    device.name = device.wholeName = std::string("sdk") + char('a' + index);
    device.major = 8;
    device.minor = minor;
    device.sectors = 2048;
    kind.make(device);
    const plist::Dictionary description = dk::describeDevice(device, {}, true, std::nullopt);
    sim->appear(device.name, {}, description, 8, minor);
    sim->waitIdle();
    const KXImage icon = daDisk(device.name)->mediaIcon();
    EXPECT_TRUE(std::filesystem::is_regular_file(icon.filePath)) << icon.filePath;
    files.insert(fileName(icon.filePath));
  }
  EXPECT_EQ(files.size(), kinds.size());

  // A resource folder without the disk-image icon: that kind falls back.
  const std::string dir = testing::TempDir() + "/da-icon-kinds-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/icons");
  for (const std::string &file : files)
    if (file != "DiskImage.svg")
      std::ofstream(dir + "/icons/" + file) << "<svg/>";
  setenv("TAMSEL_RESOURCES_DIR", dir.c_str(), 1);
  LogCapture log;
  for (const char *name : {"sdka", "sdke"}) {
    std::shared_ptr<KXDADisk> disk = daDisk(name);
    ASSERT_TRUE(disk) << name;
    disk->flushCachedInformation();
    log.clear();
    const KXImage icon = disk->mediaIconOfSize32By32();
    EXPECT_EQ(std::string(name) == "sdke", log.contains("Falling back to hard-coded icon path")) << name;
    EXPECT_EQ(icon.filePath, dir + "/icons/Internal.svg") << name;
  }
  unsetenv("TAMSEL_RESOURCES_DIR");
  std::filesystem::remove_all(dir);
}
