// The Linux disk service over sysfs trees made by the test: which devices
// are present, their facts and descriptions, and how a new enumeration
// after dropped uevents reports the differences; the mount table.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <set>

#include "app-common/KXDiskArbitration/KXDADisk.h"
#include "platform/diskarb/linux.h"
#include "platform/diskarb/sysfs.h"
#include "tests/platform/diskarb/fake_sysfs.h"

using namespace diskarb;

namespace {

const std::string kLoop1 = "devices/virtual/block/loop1";
const std::string kLoop10 = "devices/virtual/block/loop10";
const std::string kSdaHw = "devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
const std::string kSdaaHw = "devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0";
const std::string kUsbDev = "devices/pci0000:00/0000:00:14.0/usb1/1-1";
const std::string kSdbHw = kUsbDev + "/1-1:1.0/host2/target2:0:0/2:0:0:0";
const std::string kNvme = "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
const std::string kMmcHw = "devices/platform/soc/mmc_host/mmc0/mmc0:0001";

void buildTree(datest::FakeSysfs &sys) {
  auto loop = [&](const std::string &path, const std::string &dev, uint64_t sectors, uint64_t seq,
                  const std::string &backing, std::map<std::string, std::string> extra = {}) {
    extra["diskseq"] = std::to_string(seq);
    extra["queue/logical_block_size"] = extra.count("queue/logical_block_size") ? extra["queue/logical_block_size"] : "512";
    extra["loop/backing_file"] = backing + "\n";
    extra["removable"] = "0";
    sys.block(path, dev, sectors, extra);
  };
  loop(kLoop1, "7:1", 2048, 11, "/images/one.img");
  sys.slice(kLoop1, "loop1p1", "259:0", 1, 34, 100);
  loop(kLoop10, "7:10", 4096, 12, "/images/ten.img", {{"ro", "1"}, {"queue/logical_block_size", "4096"}});
  loop("devices/virtual/block/loop2", "7:2", 0, 13, "");
  loop("devices/virtual/block/loop3", "7:3", 0, 14, "");
  sys.slice("devices/virtual/block/loop3", "loop3p1", "259:9", 1, 34, 100); // left by a detach

  sys.block(kSdaHw + "/block/sda", "8:0", 1000000, {{"diskseq", "1"}});
  sys.hardware(kSdaHw + "/block/sda", kSdaHw, {{"model", "Samsung SSD 870 \n"}, {"vendor", "ATA     \n"}, {"rev", "1B6Q\n"}});
  sys.block(kSdaaHw + "/block/sdaa", "65:160", 2000000, {{"diskseq", "2"}});
  sys.hardware(kSdaaHw + "/block/sdaa", kSdaaHw, {{"model", "WDC WD10\n"}, {"vendor", "ATA\n"}});

  sys.files("devices/pci0000:00/0000:00:14.0/usb1", {{"product", "xHCI Host Controller\n"}});
  sys.files(kUsbDev, {{"product", "  Acme Stick \n"}, {"manufacturer", "Acme\n"}});
  sys.block(kSdbHw + "/block/sdb", "8:16", 60000, {{"diskseq", "3"}, {"removable", "1"}});
  sys.hardware(kSdbHw + "/block/sdb", kSdbHw, {{"model", "Flash Disk      \n"}, {"vendor", "Generic\n"}});

  sys.block(kNvme + "/nvme0n1", "259:1", 500000, {{"diskseq", "4"}});
  sys.hardware(kNvme + "/nvme0n1", kNvme, {{"model", "NVMe Drive   \n"}, {"firmware_rev", "2.0\n"}});
  sys.slice(kNvme + "/nvme0n1", "nvme0n1p1", "259:2", 1, 2048, 100000);
  sys.block(kNvme + "/nvme0c0n1", "259:3", 500000, {{"hidden", "1"}, {"diskseq", "6"}});

  sys.block(kMmcHw + "/block/mmcblk0", "179:0", 62000, {{"diskseq", "5"}});
  sys.hardware(kMmcHw + "/block/mmcblk0", kMmcHw, {{"name", "SD32G\n"}, {"cid", "0123\n"}});
  sys.slice(kMmcHw + "/block/mmcblk0", "mmcblk0p2", "179:2", 2, 8192, 5000);
}

LinuxBackend::Options fakeOptions(const datest::FakeSysfs &sys) {
  LinuxBackend::Options options;
  options.sysRoot = sys.root();
  options.devRoot = sys.root() + "/no-dev";
  options.mountInfoPath = sys.root() + "/mountinfo";
  options.efiVariablesFolder = sys.root() + "/no-efi";
  options.listen = false;
  options.probe = false;
  return options;
}

std::vector<Event> drainEvents(LinuxBackend &backend) {
  std::vector<Event> events;
  while (std::optional<Event> event = backend.nextEvent())
    events.push_back(*event);
  return events;
}

std::string text(const plist::Dictionary &d, const char *key) {
  auto it = d.find(key);
  return it != d.end() && it->second.string() ? *it->second.string() : std::string("<none>");
}
std::optional<int64_t> number(const plist::Dictionary &d, const char *key) {
  auto it = d.find(key);
  if (it == d.end() || !it->second.integer())
    return std::nullopt;
  return *it->second.integer();
}
std::optional<bool> flag(const plist::Dictionary &d, const char *key) {
  auto it = d.find(key);
  if (it == d.end() || !it->second.boolean())
    return std::nullopt;
  return *it->second.boolean();
}

} // namespace

TEST(LinuxDiskServiceSysfs, OneTableOfPresentDevicesAndTheirFacts) {
  datest::FakeSysfs sys;
  buildTree(sys);
  LinuxBackend backend(fakeOptions(sys));
  std::string error;
  ASSERT_TRUE(backend.start(&error)) << error;

  std::vector<std::string> appeared;
  for (const Event &event : drainEvents(backend)) {
    ASSERT_EQ(event.kind, Event::Kind::Appeared);
    appeared.push_back(event.disk.name);
  }
  // Whole disks before slices; zero-size, hidden and stale devices absent.
  EXPECT_EQ(appeared, (std::vector<std::string>{"loop1", "loop10", "mmcblk0", "nvme0n1", "sda", "sdaa", "sdb",
                                                "loop1p1", "mmcblk0p2", "nvme0n1p1"}));
  for (const char *absent : {"loop2", "loop3", "loop3p1", "nvme0c0n1"})
    EXPECT_FALSE(backend.diskForName(absent)) << absent;

  struct Row {
    const char *name;
    const char *whole;
    uint64_t sequence;
    uint32_t device;
    uint64_t size;
    uint32_t blockSize;
    bool writable;
    bool ejectable;
    const char *protocol;
    const char *model;
    const char *mediaName;
    std::optional<uint32_t> partition;
    uint64_t base;
    std::vector<std::string> products;
  };
  const std::vector<Row> rows = {
      {"loop1", "loop1", 11, deviceNumber(7, 1), 2048 * 512, 512, true, true, "Virtual Interface", "Disk Image",
       "one.img", std::nullopt, 0, {}},
      {"loop1p1", "loop1", 11, deviceNumber(259, 0), 100 * 512, 512, true, true, "Virtual Interface", "Disk Image",
       "<none>", 1, 34 * 512, {}},
      {"loop10", "loop10", 12, deviceNumber(7, 10), 4096 * 512, 4096, false, true, "Virtual Interface",
       "Disk Image", "ten.img", std::nullopt, 0, {}},
      {"sda", "sda", 1, deviceNumber(8, 0), 1000000ull * 512, 512, true, false, "SATA", "Samsung SSD 870",
       "Samsung SSD 870", std::nullopt, 0, {"Samsung SSD 870"}},
      {"sdaa", "sdaa", 2, deviceNumber(65, 160), 2000000ull * 512, 512, true, false, "SATA", "WDC WD10", "WDC WD10",
       std::nullopt, 0, {"WDC WD10"}},
      {"sdb", "sdb", 3, deviceNumber(8, 16), 60000ull * 512, 512, true, true, "USB", "Flash Disk", "Flash Disk",
       std::nullopt, 0, {"Flash Disk", "Acme Stick"}},
      {"nvme0n1p1", "nvme0n1", 4, deviceNumber(259, 2), 100000ull * 512, 512, true, false, "PCI-Express",
       "NVMe Drive", "<none>", 1, 2048 * 512, {"NVMe Drive"}},
      {"mmcblk0p2", "mmcblk0", 5, deviceNumber(179, 2), 5000 * 512, 512, true, false, "Secure Digital", "<none>",
       "<none>", 2, 8192 * 512, {"SD32G"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<DiskRef> ref = backend.diskForName(std::string("/dev/") + row.name);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->wholeName, row.whole);
    EXPECT_EQ(ref->sequence, row.sequence);
    EXPECT_EQ(backend.diskForDevice(row.device), ref);
    EXPECT_EQ(backend.deviceOf(*ref), row.device);
    EXPECT_EQ(backend.wholeDisk(*ref)->name, row.whole);
    EXPECT_EQ(backend.partitionNumber(*ref), row.partition);
    EXPECT_EQ(backend.mediaBase(*ref), row.base);
    EXPECT_EQ(backend.productNames(*ref), row.products);
    std::optional<plist::Dictionary> d = backend.description(*ref);
    ASSERT_TRUE(d);
    EXPECT_EQ(text(*d, kDescriptionMediaBSDNameKey), row.name);
    EXPECT_EQ(number(*d, kDescriptionMediaSizeKey), static_cast<int64_t>(row.size));
    EXPECT_EQ(number(*d, kDescriptionMediaBlockSizeKey), row.blockSize);
    EXPECT_EQ(flag(*d, kDescriptionMediaWholeKey), row.partition == std::nullopt);
    EXPECT_EQ(flag(*d, kDescriptionMediaWritableKey), row.writable);
    EXPECT_EQ(flag(*d, kDescriptionMediaEjectableKey), row.ejectable);
    EXPECT_EQ(text(*d, kDescriptionDeviceProtocolKey), row.protocol);
    EXPECT_EQ(text(*d, kDescriptionDeviceModelKey), row.model);
    EXPECT_EQ(text(*d, kDescriptionMediaNameKey), row.mediaName);
    EXPECT_EQ(text(*d, kDescriptionMediaKindKey), "IOMedia");
    EXPECT_FALSE(d->count(kDescriptionVolumeKindKey)) << "nothing probed";
  }
  // Leaves: slices, and whole disks without present slices.
  EXPECT_EQ(flag(*backend.description(*backend.diskForName("loop1")), kDescriptionMediaLeafKey), false);
  EXPECT_EQ(flag(*backend.description(*backend.diskForName("loop10")), kDescriptionMediaLeafKey), true);
  EXPECT_EQ(text(*backend.description(*backend.diskForName("sda")), kDescriptionBusPathKey), "/" + kSdaHw);
  EXPECT_EQ(text(*backend.description(*backend.diskForName("sda")), kDescriptionDevicePathKey),
            "/" + kSdaHw + "/block/sda");
  EXPECT_EQ(text(*backend.description(*backend.diskForName("sda")), kDescriptionDeviceVendorKey), "ATA");
  // The USB product name is the one the layer shows, over the SCSI model.
  std::optional<DiskRef> sdb = backend.diskForName("sdb");
  EXPECT_EQ(KXDADisk::bestNameFrom(text(*backend.description(*sdb), kDescriptionMediaNameKey), true,
                                   backend.productNames(*sdb)),
            "Acme Stick");
  EXPECT_EQ(backend.imageBackingFile(*backend.diskForName("loop1")), std::nullopt) << "/images/one.img is not here";
}

TEST(LinuxDiskServiceSysfs, DescriptionsFromProbedValues) {
  SysfsBlockDevice slice;
  slice.name = "loop4p1";
  slice.wholeName = "loop4";
  slice.whole = false;
  slice.loop = true;
  slice.sectors = 2048;
  struct Case {
    ProbeValues probe;
    const char *kind, *name, *volumeUUID, *mediaUUID, *content, *mediaName;
    bool mountable;
  };
  const std::vector<Case> cases = {
      {{{"TYPE", "ext4"}, {"LABEL", "data"}, {"UUID", "0b0e5fd4-7c57-4b8e-9d7e-1c4e0f7c2a11"}, {"USAGE", "filesystem"},
        {"PART_ENTRY_SCHEME", "gpt"}, {"PART_ENTRY_UUID", "6a1f3c2e-0d4b-4b5e-8f3a-2c1d0e9f8a7b"},
        {"PART_ENTRY_TYPE", "0fc63daf-8483-4772-8e79-3d69d8477de4"}, {"PART_ENTRY_NAME", "Linux data"}},
       "ext4", "data", "0B0E5FD4-7C57-4B8E-9D7E-1C4E0F7C2A11", "6A1F3C2E-0D4B-4B5E-8F3A-2C1D0E9F8A7B",
       "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux data", true},
      // FAT: a serial number is no UUID; an MBR entry's "xxxxxxxx-01" neither.
      {{{"TYPE", "vfat"}, {"UUID", "1A2B-3C4D"}, {"USAGE", "filesystem"}, {"PART_ENTRY_SCHEME", "dos"},
        {"PART_ENTRY_UUID", "8c1d0f2a-01"}, {"PART_ENTRY_TYPE", "0xc"}},
       "msdos", "<none>", "<none>", "<none>", "0xc", "<none>", true},
      {{{"TYPE", "hfsplus"}, {"LABEL", "Mac"}, {"USAGE", "filesystem"}}, "hfs", "Mac", "<none>", "<none>", "<none>",
       "<none>", true},
      {{{"TYPE", "swap"}, {"USAGE", "other"}}, "swap", "<none>", "<none>", "<none>", "<none>", "<none>", false},
      {{}, "<none>", "<none>", "<none>", "<none>", "<none>", "<none>", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    const plist::Dictionary d = describeDevice(slice, c.probe, true, std::nullopt);
    EXPECT_EQ(text(d, kDescriptionVolumeKindKey), c.kind);
    EXPECT_EQ(text(d, kDescriptionVolumeNameKey), c.name);
    EXPECT_EQ(text(d, kDescriptionVolumeUUIDKey), c.volumeUUID);
    EXPECT_EQ(text(d, kDescriptionMediaUUIDKey), c.mediaUUID);
    EXPECT_EQ(text(d, kDescriptionMediaContentKey), c.content);
    EXPECT_EQ(text(d, kDescriptionMediaNameKey), c.mediaName);
    EXPECT_EQ(flag(d, kDescriptionVolumeMountableKey), c.mountable);
    EXPECT_EQ(text(d, kDescriptionVolumePathKey), "<none>");
  }
  SysfsBlockDevice disk = slice;
  disk.name = "loop4";
  disk.whole = true;
  disk.loopBackingFile = "/tmp/x/disk.img";
  const plist::Dictionary d = describeDevice(disk, {{"PTTYPE", "gpt"}, {"PTUUID", "abc"}}, false, "/mnt/x");
  EXPECT_EQ(text(d, kDescriptionMediaContentKey), "gpt");
  EXPECT_EQ(text(d, kDescriptionMediaNameKey), "disk.img");
  EXPECT_EQ(text(d, kDescriptionVolumePathKey), "/mnt/x");
  SysfsBlockDevice optical = disk;
  optical.name = optical.wholeName = "sr0";
  optical.loop = false;
  optical.optical = true;
  EXPECT_EQ(text(describeDevice(optical, {}, true, std::nullopt), kDescriptionMediaKindKey), "IOCDMedia");
}

TEST(LinuxDiskServiceSysfs, UdevDatabasePropertiesReadAsProbeValues) {
  const ProbeValues values = probeValuesFromUdevProperties({
      {"ID_FS_TYPE", "vfat"},
      {"ID_FS_LABEL", "MY_DISK"},
      {"ID_FS_LABEL_ENC", "My\\x20Disk\\x2f2"},
      {"ID_FS_UUID", "1A2B-3C4D"},
      {"ID_FS_USAGE", "filesystem"},
      {"ID_PART_ENTRY_SCHEME", "gpt"},
      {"ID_PART_ENTRY_UUID", "6a1f3c2e-0d4b-4b5e-8f3a-2c1d0e9f8a7b"},
      {"ID_PART_ENTRY_TYPE", "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"},
      {"ID_PART_ENTRY_NAME", ""},
      {"ID_PART_ENTRY_NUMBER", "2"},
      {"ID_MODEL", "ignored"},
  });
  EXPECT_EQ(values, (ProbeValues{{"TYPE", "vfat"},
                                 {"LABEL", "My Disk/2"},
                                 {"UUID", "1A2B-3C4D"},
                                 {"USAGE", "filesystem"},
                                 {"PART_ENTRY_SCHEME", "gpt"},
                                 {"PART_ENTRY_UUID", "6a1f3c2e-0d4b-4b5e-8f3a-2c1d0e9f8a7b"},
                                 {"PART_ENTRY_TYPE", "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"},
                                 {"PART_ENTRY_NUMBER", "2"}}));
  EXPECT_EQ(probeValuesFromUdevProperties({{"ID_PART_TABLE_TYPE", "dos"}}), (ProbeValues{{"PTTYPE", "dos"}}));
}

TEST(LinuxDiskServiceSysfs, DroppedEventsResyncWithTheDifferencesOnly) {
  datest::FakeSysfs sys;
  buildTree(sys);
  LinuxBackend backend(fakeOptions(sys));
  ASSERT_TRUE(backend.start(nullptr));
  drainEvents(backend);
  const std::optional<DiskRef> oldLoop10 = backend.diskForName("loop10");

  // While messages are lost: loop10 is detached, loop2 attached.
  sys.files(kLoop10, {{"size", "0\n"}, {"loop/backing_file", ""}});
  sys.files("devices/virtual/block/loop2", {{"size", "8192\n"}, {"diskseq", "20\n"}});
  backend.injectOverrun();
  backend.sync();
  std::vector<Event> events = drainEvents(backend);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Event::Kind::Disappeared);
  EXPECT_EQ(events[0].disk, *oldLoop10);
  EXPECT_EQ(events[1].kind, Event::Kind::Appeared);
  EXPECT_EQ(events[1].disk, (DiskRef{"loop2", "loop2", 20}));
  EXPECT_EQ(backend.enumerations(), 2);

  // Another enumeration with nothing changed reports nothing.
  backend.injectOverrun();
  backend.sync();
  EXPECT_TRUE(drainEvents(backend).empty());
}

TEST(LinuxDiskServiceSysfs, UeventsRefreshOnlyForKernelMessagesOfBlockDevices) {
  datest::FakeSysfs sys;
  buildTree(sys);
  LinuxBackend backend(fakeOptions(sys));
  ASSERT_TRUE(backend.start(nullptr));
  drainEvents(backend);
  const int base = backend.enumerations();

  auto message = [](std::vector<std::string> fields) {
    std::string m;
    for (const std::string &f : fields)
      m += f + std::string(1, '\0');
    return m;
  };
  const std::string change = message({"change@/" + kLoop1, "ACTION=change", "DEVPATH=/" + kLoop1, "SUBSYSTEM=block",
                                      "MAJOR=7", "MINOR=1", "DEVNAME=loop1", "DEVTYPE=disk", "DISKSEQ=11",
                                      "SEQNUM=4615"});
  sys.files(kLoop1, {{"ro", "1"}});
  // Not the kernel's, cut short, another subsystem: nothing happens.
  backend.injectUevent(change, 4242);
  backend.injectUevent(change.substr(0, change.size() - 3));
  backend.injectUevent(message({"add@/devices/virtual/net/veth0", "ACTION=add", "DEVPATH=/devices/virtual/net/veth0",
                                "SUBSYSTEM=net", "INTERFACE=veth0"}));
  backend.sync();
  EXPECT_EQ(backend.enumerations(), base);
  EXPECT_TRUE(drainEvents(backend).empty());

  // The kernel's: loop1 and its slice became read-only.
  sys.files(kLoop1 + "/loop1p1", {{"ro", "1"}});
  backend.injectUevent(change);
  backend.sync();
  EXPECT_EQ(backend.enumerations(), base + 1);
  std::vector<Event> events = drainEvents(backend);
  ASSERT_EQ(events.size(), 2u);
  for (const Event &event : events) {
    EXPECT_EQ(event.kind, Event::Kind::Changed);
    EXPECT_EQ(event.keys, std::vector<std::string>{kDescriptionMediaWritableKey});
  }

  // A detach: the disk's size goes to 0 (one change), the slice goes with it.
  sys.files(kLoop1, {{"size", "0\n"}});
  backend.injectUevent(change);
  backend.sync();
  events = drainEvents(backend);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].disk.name, "loop1p1");
  EXPECT_EQ(events[1].disk.name, "loop1");
  for (const Event &event : events)
    EXPECT_EQ(event.kind, Event::Kind::Disappeared);

  // Attached to another image: a new disk under the old name.
  sys.files(kLoop1, {{"size", "4096\n"}, {"diskseq", "30\n"}});
  backend.injectUevent(change);
  backend.sync();
  events = drainEvents(backend);
  ASSERT_EQ(events.size(), 2u) << "the slice the kernel kept comes back under the new image";
  EXPECT_EQ(events[0].disk, (DiskRef{"loop1", "loop1", 30}));
  EXPECT_EQ(events[1].disk, (DiskRef{"loop1p1", "loop1", 30}));
}

TEST(LinuxDiskServiceSysfs, PeeksBeforeAppearanceAndMediaWatches) {
  datest::FakeSysfs sys;
  buildTree(sys);
  LinuxBackend backend(fakeOptions(sys));
  ASSERT_TRUE(backend.start(nullptr));
  drainEvents(backend);
  backend.registerPeek(plist::Dictionary{{kDescriptionMediaWholeKey, true}}, 5, 51);
  backend.registerPeek(std::nullopt, 1, 11);
  backend.registerPeek(plist::Dictionary{{kDescriptionMediaWholeKey, false}}, 0, 99);
  sys.files("devices/virtual/block/loop2", {{"size", "8192\n"}});
  backend.injectOverrun();
  backend.sync();
  std::vector<Event> events = drainEvents(backend);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, Event::Kind::Peek);
  EXPECT_EQ(events[0].token, 11u);
  EXPECT_EQ(events[1].kind, Event::Kind::Peek);
  EXPECT_EQ(events[1].token, 51u);
  EXPECT_EQ(events[2].kind, Event::Kind::Appeared);

  // Media watches: no slice has a media UUID without a probe.
  const int watch = backend.watchMediaUUID("6A1F3C2E-0D4B-4B5E-8F3A-2C1D0E9F8A7B");
  ASSERT_GE(watch, 0);
  EXPECT_FALSE(backend.diskForMediaUUID("6a1f3c2e-0d4b-4b5e-8f3a-2c1d0e9f8a7b"));
  backend.endMediaWatch(watch);
}

TEST(LinuxDiskServiceSysfs, MountTableEntriesAndVolumePaths) {
  datest::FakeSysfs sys;
  buildTree(sys);
  sys.files("", {{"mountinfo", "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                                "30 22 0:25 / /proc rw,nosuid,nodev,noexec - proc proc rw\n"}});
  LinuxBackend backend(fakeOptions(sys));
  ASSERT_TRUE(backend.start(nullptr));
  drainEvents(backend);
  std::optional<DiskRef> slice = backend.diskForName("nvme0n1p1");
  ASSERT_TRUE(slice);
  EXPECT_FALSE(backend.description(*slice)->count(kDescriptionVolumePathKey));

  // Mounted twice (the first mount names the volume's path), a blank escaped.
  sys.files("", {{"mountinfo", "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                                "36 22 259:2 / /mnt/my\\040data rw,nosuid,nodev - ext4 /dev/nvme0n1p1 rw\n"
                                "37 22 259:2 / /srv ro - ext4 /dev/nvme0n1p1 rw\n"}});
  backend.injectOverrun();
  backend.sync();
  std::vector<Event> events = drainEvents(backend);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Kind::Changed);
  EXPECT_EQ(events[0].disk, *slice);
  EXPECT_EQ(events[0].keys, std::vector<std::string>{kDescriptionVolumePathKey});
  EXPECT_EQ(text(*backend.description(*slice), kDescriptionVolumePathKey), "/mnt/my data");

  std::optional<std::vector<MountEntry>> table = backend.mountTable();
  ASSERT_TRUE(table);
  // vda is no device of this tree: only the slice's two mounts are listed.
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ((*table)[0].deviceName, "nvme0n1p1");
  EXPECT_EQ((*table)[0].wholeName, "nvme0n1");
  EXPECT_EQ((*table)[0].device, deviceNumber(259, 2));
  EXPECT_EQ((*table)[0].mountPoint, "/mnt/my data");
  EXPECT_EQ((*table)[0].flags, unsigned(MS_NOSUID | MS_NODEV));
  EXPECT_EQ((*table)[1].mountPoint, "/srv");
  EXPECT_EQ((*table)[1].flags, unsigned(MS_RDONLY));

  std::filesystem::remove(sys.root() + "/mountinfo");
  EXPECT_FALSE(backend.mountTable()) << "an unreadable table is no empty table";
}
