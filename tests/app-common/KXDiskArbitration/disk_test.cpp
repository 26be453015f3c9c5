// The Disk Arbitration disks on the simulated backend: description
// accessors and derived answers, names, mounts and relations of Linux
// disks, the device's facts, requests and identity, and the lock order.
#include <sys/mount.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/foundation/log.h"
#include "shared/model/PartitionTypeMap.h"
#include "tests/app-common/KXDiskArbitration/da_test_support.h"

using namespace datest;
using diskarb::RequestKind;
namespace dk = diskarb;

namespace {

std::string show(const std::optional<std::string> &s) { return s ? *s : "nil"; }
std::string show(bool b) { return b ? "YES" : "NO"; }
std::string show(uint32_t n) { return std::to_string(n); }
std::string show(const std::string &s) { return s.empty() ? "nil" : s; }
std::string show(const std::optional<KXUUID> &u) { return u ? u->stringValue() : "nil"; }
std::string show(const std::optional<std::vector<uint8_t>> &d) { return d ? std::to_string(d->size()) + " bytes" : "nil"; }
std::string show(const std::optional<plist::Dictionary> &d) { return d ? std::to_string(d->size()) + " keys" : "nil"; }

std::vector<std::string> names(const std::vector<KXDiskRef> &disks) {
  std::vector<std::string> out;
  for (const auto &disk : disks)
    out.push_back(disk ? disk->mediaBSDName() : "null");
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> mountRows(const std::optional<plist::Array> &mounts) {
  std::vector<std::string> rows;
  if (!mounts)
    return {"nil"};
  for (const auto &value : *mounts) {
    const plist::Dictionary &m = *value.dictionary();
    rows.push_back(*m.at(kKXMountPartitionKey).string() + " " + *m.at(kKXMountMountedAtKey).string() + " " +
                   std::to_string(*m.at(kKXMountFlagsKey).integer()));
  }
  return rows;
}

const char *kUUID = "5B2B7C3E-1F0A-4C6D-9E8F-0123456789AB";
const char *kVolumeUUID = "0C1D2E3F-4A5B-4C6D-8E9F-A0B1C2D3E4F5";

} // namespace

// ---------------------------------------------------------------------------
// Description accessors

TEST_F(DiskArbitrationTest, DiskAccessorTable) {
  plist::Dictionary full = {
      {dk::kDescriptionVolumeKindKey, "ntfs"},          {dk::kDescriptionVolumeMountableKey, true},
      {dk::kDescriptionVolumeNameKey, "DATA"},          {dk::kDescriptionVolumeNetworkKey, true},
      {dk::kDescriptionVolumePathKey, "/media/DATA"},   {dk::kDescriptionVolumeUUIDKey, kVolumeUUID},
      {dk::kDescriptionMediaUUIDKey, kUUID},            {dk::kDescriptionMediaBSDUnitKey, 3},
      {dk::kDescriptionMediaContentKey, "Windows_NTFS"}, {dk::kDescriptionMediaEjectableKey, true},
      {dk::kDescriptionMediaIconKey, plist::Dictionary{{kKXIconResourceFileKey, "External.svg"}}},
      {dk::kDescriptionMediaKindKey, "IOMedia"},        {dk::kDescriptionMediaLeafKey, true},
      {dk::kDescriptionMediaNameKey, "Acme Media"},     {dk::kDescriptionMediaPathKey, "/sys/block/sdb/sdb1"},
      {dk::kDescriptionMediaRemovableKey, true},        {dk::kDescriptionMediaTypeKey, "Generic"},
      {dk::kDescriptionMediaWritableKey, true},         {dk::kDescriptionDeviceGUIDKey, plist::Data(8, 0xAB)},
      {dk::kDescriptionDeviceInternalKey, true},        {dk::kDescriptionDeviceModelKey, "Acme 2000"},
      {dk::kDescriptionDeviceProtocolKey, "USB"},       {dk::kDescriptionDeviceRevisionKey, "1.0"},
      {dk::kDescriptionDeviceVendorKey, "Acme"},        {dk::kDescriptionDevicePathKey, "/sys/devices/usb1/1-1"},
      {dk::kDescriptionDeviceUnitKey, 2},               {dk::kDescriptionBusNameKey, "usb"},
      {dk::kDescriptionBusPathKey, "/sys/bus/usb"},
  };
  sim->appear("sdb1", "sdb", full, 8, 17);
  sim->appear("sdc", {}, {}, 8, 32);
  sim->waitIdle();
  auto disk = daDisk("sdb1");
  auto bare = daDisk("sdc");
  ASSERT_TRUE(disk && bare);
  // sdc's description has only the keys the backend always fills in; take
  // those away too, so every key is missing.
  sim->setDescription("sdc", plist::Dictionary{});
  bare->flushCachedInformation();

  struct Row {
    const char *name;
    std::function<std::string(KXDADisk &)> answer;
    std::string full, missing;
  };
  const Row rows[] = {
      {"volumeKind", [](KXDADisk &d) { return show(d.volumeKind()); }, "ntfs", "nil"},
      {"volumeIsMountable", [](KXDADisk &d) { return show(d.volumeIsMountable()); }, "YES", "NO"},
      {"volumeName", [](KXDADisk &d) { return show(d.volumeName()); }, "DATA", "nil"},
      {"volumeIsNetworked", [](KXDADisk &d) { return show(d.volumeIsNetworked()); }, "YES", "NO"},
      {"volumePath", [](KXDADisk &d) { return show(d.volumePath()); }, "/media/DATA", "nil"},
      {"volumeUUID", [](KXDADisk &d) { return show(d.volumeUUID()); }, kVolumeUUID, "nil"},
      {"mediaUUID", [](KXDADisk &d) { return show(d.mediaUUID()); }, kUUID, "nil"},
      {"mediaBSDMajor", [](KXDADisk &d) { return show(d.mediaBSDMajor()); }, "8", "0"},
      {"mediaBSDMinor", [](KXDADisk &d) { return show(d.mediaBSDMinor()); }, "17", "0"},
      {"mediaBSDUnit", [](KXDADisk &d) { return show(d.mediaBSDUnit()); }, "3", "0"},
      {"mediaContent", [](KXDADisk &d) { return show(d.mediaContent()); }, "Windows_NTFS", "nil"},
      {"mediaIsEjectable", [](KXDADisk &d) { return show(d.mediaIsEjectable()); }, "YES", "NO"},
      {"mediaIconDictionary", [](KXDADisk &d) { return show(d.mediaIconDictionary()); }, "1 keys", "nil"},
      {"mediaKind", [](KXDADisk &d) { return show(d.mediaKind()); }, "IOMedia", "nil"},
      {"mediaIsLeaf", [](KXDADisk &d) { return show(d.mediaIsLeaf()); }, "YES", "NO"},
      {"mediaName", [](KXDADisk &d) { return show(d.mediaName()); }, "Acme Media", "nil"},
      {"mediaPath", [](KXDADisk &d) { return show(d.mediaPath()); }, "/sys/block/sdb/sdb1", "nil"},
      {"mediaIsRemovable", [](KXDADisk &d) { return show(d.mediaIsRemovable()); }, "YES", "NO"},
      {"mediaType", [](KXDADisk &d) { return show(d.mediaType()); }, "Generic", "nil"},
      {"mediaIsWhole", [](KXDADisk &d) { return show(d.mediaIsWhole()); }, "NO", "NO"},
      {"mediaIsWritable", [](KXDADisk &d) { return show(d.mediaIsWritable()); }, "YES", "NO"},
      {"deviceGUID", [](KXDADisk &d) { return show(d.deviceGUID()); }, "8 bytes", "nil"},
      {"deviceIsInternal", [](KXDADisk &d) { return show(d.deviceIsInternal()); }, "YES", "NO"},
      {"deviceModel", [](KXDADisk &d) { return show(d.deviceModel()); }, "Acme 2000", "nil"},
      {"deviceProtocol", [](KXDADisk &d) { return show(d.deviceProtocol()); }, "USB", "nil"},
      {"deviceRevision", [](KXDADisk &d) { return show(d.deviceRevision()); }, "1.0", "nil"},
      {"deviceVendor", [](KXDADisk &d) { return show(d.deviceVendor()); }, "Acme", "nil"},
      {"devicePath", [](KXDADisk &d) { return show(d.devicePath()); }, "/sys/devices/usb1/1-1", "nil"},
      {"deviceUnit", [](KXDADisk &d) { return show(d.deviceUnit()); }, "2", "0"},
      {"busName", [](KXDADisk &d) { return show(d.busName()); }, "usb", "nil"},
      {"busPath", [](KXDADisk &d) { return show(d.busPath()); }, "/sys/bus/usb", "nil"},
      {"mediaBSDName", [](KXDADisk &d) { return show(d.mediaBSDName()); }, "sdb1", "sdc"},
      {"diskDeviceName", [](KXDADisk &d) { return show(d.diskDeviceName()); }, "/dev/sdb1", "/dev/sdc"},
      {"rawDiskDeviceName", [](KXDADisk &d) { return show(d.rawDiskDeviceName()); }, "/dev/sdb1", "/dev/sdc"},
      {"mediaBlockSize", [](KXDADisk &d) { return show(d.mediaBlockSize()); }, "512", "512"},
      {"mediaSize", [](KXDADisk &d) { return std::to_string(d.mediaSize()); }, "1073741824", "0"},
      {"volumeNameForDisplay", [](KXDADisk &d) { return d.volumeNameForDisplay(); }, "DATA", "sdc"},
      {"mediaIsWritableWithoutErasing", [](KXDADisk &d) { return show(d.mediaIsWritableWithoutErasing()); }, "YES",
       "NO"},
      {"isDiskImage", [](KXDADisk &d) { return show(d.isDiskImage()); }, "NO", "NO"},
      {"isSnapshotDevice", [](KXDADisk &d) { return show(d.isSnapshotDevice()); }, "NO", "NO"},
      {"bestName", [](KXDADisk &d) { return show(d.bestName()); }, "Acme Media", "nil"},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(row.answer(*disk), row.full) << row.name;
    EXPECT_EQ(row.answer(*bare), row.missing) << row.name << " (missing key)";
  }

  // A vanished disk answers like a missing description.
  sim->disappear("sdb1");
  sim->waitIdle();
  EXPECT_EQ(disk->mediaBlockSize(), 512u);
  EXPECT_EQ(disk->mediaSize(), 0u);
  EXPECT_EQ(disk->volumeNameForDisplay(), "sdb1");
  EXPECT_FALSE(disk->mediaIsWritable());
}

TEST_F(DiskArbitrationTest, DiskDerivedAnswers) {
  sim->appear("sdd", {}, {{dk::kDescriptionMediaSizeKey, 10000}});
  sim->waitIdle();
  auto disk = daDisk("sdd");
  EXPECT_EQ(disk->mediaSize(), 9728u) << "whole 512-byte blocks";
  disk->setMediaBlockSize(4096);
  sim->change("sdd", {{dk::kDescriptionMediaBlockSizeKey, 2048}});
  sim->waitIdle();
  EXPECT_EQ(disk->mediaBlockSize(), 4096u) << "the override wins";
  EXPECT_EQ(disk->mediaSize(), 8192u);

  // volumeNameForDisplay: the volume name, the kernel name, "Unknown".
  auto nameless = KXDADisk::KXD_diskFromDADiskRef(dk::DiskRef{});
  EXPECT_EQ(nameless->volumeNameForDisplay(), "Unknown");

  struct Kind {
    const char *mediaKind;
    bool writable;
    bool expected;
  };
  for (const Kind &k : {Kind{"IOCDMedia", true, false}, Kind{"IODVDMedia", true, false},
                        Kind{"IOBDMedia", true, true}, Kind{"IOMedia", false, false}}) {
    sim->change("sdd", {{dk::kDescriptionMediaKindKey, k.mediaKind}, {dk::kDescriptionMediaWritableKey, k.writable}});
    sim->waitIdle();
    EXPECT_EQ(disk->mediaIsWritableWithoutErasing(), k.expected) << k.mediaKind;
  }

  // mightContainKind: the volume kind, HFS partition types, snapshots.
  sim->change("sdd", {{dk::kDescriptionVolumeKindKey, "msdos"}});
  sim->waitIdle();
  EXPECT_TRUE(disk->mightContainKind("msdos"));
  EXPECT_FALSE(disk->mightContainKind("hfs"));
  for (const char *content : {"Apple_HFS", "Apple_HFSX", "48465300-0000-11AA-AA11-00306543ECAC"}) {
    sim->change("sdd", {{dk::kDescriptionMediaContentKey, content}});
    sim->waitIdle();
    EXPECT_TRUE(disk->mightContainKind("hfs")) << content;
    EXPECT_FALSE(disk->mightContainKind("ntfs")) << content;
  }
  sim->change("sdd", {{dk::kDescriptionDeviceModelKey, "Disk Image"}});
  sim->waitIdle();
  EXPECT_TRUE(disk->isDiskImage());

  // A snapshot device (the simulated backend models one): below the
  // controller's entry; its partner names it and lends it its volume name.
  const std::string controller = std::string("/registry/") + kKXSnapshotControllerName;
  sim->appear("snap0s1", "snap0", {{dk::kDescriptionVolumeNameKey, "Origin"}, {dk::kDescriptionMediaNameKey, "Origin"}},
              9, 1);
  sim->appear("snap0s2", "snap0", {{dk::kDescriptionMediaPathKey, controller + "/snap0s2"}}, 9, 2);
  sim->waitIdle();
  auto snapshot = daDisk("snap0s2");
  EXPECT_TRUE(snapshot->isSnapshotDevice());
  EXPECT_EQ(snapshot->snapshotPartner(), daDisk("snap0s1"));
  EXPECT_EQ(show(snapshot->volumeName()), "Origin");
  EXPECT_EQ(snapshot->bestName(), "Origin");
  EXPECT_TRUE(snapshot->mightContainKind("anything"));
  EXPECT_EQ(daDisk("snap0s1")->snapshotPartner(), nullptr);
}

// ---------------------------------------------------------------------------
// Names

TEST_F(DiskArbitrationTest, DiskBestNameIsCachedPerFlush) {
  sim->appear("sde", {}, {{dk::kDescriptionMediaNameKey, "Apple Computer, Inc. Disk Media"}}, 8, 64);
  sim->appear("sde1", "sde", {{dk::kDescriptionMediaNameKey, "Untitled 1 Media"}}, 8, 65);
  sim->waitIdle();
  auto disk = daDisk("sde");
  EXPECT_EQ(disk->bestName(), "Apple Disk");
  EXPECT_EQ(daDisk("sde1")->bestName(), "Untitled 1 Media") << "a slice keeps its media name";

  sim->setProductNames("sde", std::vector<std::string>{" Acme 2000 ", "Acme Dock"});
  EXPECT_EQ(disk->bestName(), "Apple Disk") << "cached until a flush";
  disk->flushCachedInformation();
  EXPECT_EQ(disk->bestName(), "Acme Dock");

  // No name at all is not cached: the next call asks again.
  sim->setProductNames("sde", std::vector<std::string>{});
  sim->setDescription("sde", plist::Dictionary{{dk::kDescriptionMediaWholeKey, true}});
  disk->flushCachedInformation();
  EXPECT_EQ(disk->bestName(), "");
  sim->setProductNames("sde", std::vector<std::string>{"Late"});
  EXPECT_EQ(disk->bestName(), "Late");
}

// ---------------------------------------------------------------------------
// Linux disks: relations, mounts and partition names

TEST_F(DiskArbitrationTest, DiskLinuxRelationsAndMounts) {
  struct Disk {
    const char *name, *whole;
    uint32_t major, minor;
  };
  const Disk disks[] = {
      {"loop1", "", 7, 1},         {"loop1p1", "loop1", 259, 10}, {"loop10", "", 7, 10},
      {"loop10p1", "loop10", 259, 11}, {"sda", "", 8, 0},       {"sda1", "sda", 8, 1},
      {"sdaa", "", 65, 160},       {"sdaa1", "sdaa", 65, 161},  {"nvme0n1", "", 259, 0},
      {"nvme0n1p1", "nvme0n1", 259, 1}, {"mmcblk0", "", 179, 0}, {"mmcblk0p2", "mmcblk0", 179, 2},
  };
  for (const Disk &d : disks)
    sim->appear(d.name, d.whole,
                {{dk::kDescriptionVolumeUUIDKey, std::string("UUID-") + d.name}, {dk::kDescriptionMediaWholeKey, !*d.whole}},
                d.major, d.minor);
  sim->setMountInfo(
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 8:1 /srv /srv/bind rw,nosuid shared:1 - ext4 /dev/sda1 rw\n"
      "31 22 0:50 / /mnt/win rw,nosuid,nodev,relatime shared:9 - fuseblk /dev/nvme0n1p1 rw,user_id=0\n"
      "32 22 179:2 / /boot/firmware ro,relatime shared:4 - vfat /dev/disk/by-uuid/UUID-mmcblk0p2 rw\n"
      "33 22 7:10 / /mnt/whole rw,noexec - ext4 /dev/loop10 rw\n"
      "34 22 259:10 / /mnt/l1 rw - ext4 /dev/loop1p1 rw\n"
      "35 22 65:161 / /mnt/aa rw - ext4 /dev/sdaa1 rw\n"
      "36 22 0:5 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n");
  sim->waitIdle();

  const uint32_t rel = MS_RELATIME;
  struct Expect {
    const char *name;
    std::vector<std::string> parents, children;
    std::vector<std::string> mounts;
    std::string mountInfo, prefix;
  };
  const Expect table[] = {
      {"loop1", {}, {"loop1p1"}, {"/dev/loop1p1 /mnt/l1 0"}, "nil", "loop1p"},
      {"loop1p1", {"loop1"}, {}, {"/dev/loop1p1 /mnt/l1 0"}, "/mnt/l1", "loop1p1p"},
      {"loop10", {}, {"loop10p1"}, {"/dev/loop10 /mnt/whole " + std::to_string(MS_NOEXEC)}, "/mnt/whole", "loop10p"},
      {"loop10p1", {"loop10"}, {}, {}, "nil", "loop10p1p"},
      {"sda", {}, {"sda1"},
       {"/dev/sda1 / " + std::to_string(rel), "/dev/sda1 /srv/bind " + std::to_string(MS_NOSUID)}, "nil", "sda"},
      {"sda1", {"sda"}, {},
       {"/dev/sda1 / " + std::to_string(rel), "/dev/sda1 /srv/bind " + std::to_string(MS_NOSUID)}, "/", "sda1p"},
      {"sdaa", {}, {"sdaa1"}, {"/dev/sdaa1 /mnt/aa 0"}, "nil", "sdaa"},
      {"nvme0n1", {}, {"nvme0n1p1"},
       {"/dev/nvme0n1p1 /mnt/win " + std::to_string(MS_NOSUID | MS_NODEV | MS_RELATIME)}, "nil", "nvme0n1p"},
      {"nvme0n1p1", {"nvme0n1"}, {},
       {"/dev/nvme0n1p1 /mnt/win " + std::to_string(MS_NOSUID | MS_NODEV | MS_RELATIME)}, "/mnt/win", "nvme0n1p1p"},
      {"mmcblk0p2", {"mmcblk0"}, {},
       {"/dev/mmcblk0p2 /boot/firmware " + std::to_string(MS_RDONLY | MS_RELATIME)}, "/boot/firmware", "mmcblk0p2p"},
  };
  for (const Expect &e : table) {
    auto disk = daDisk(e.name);
    ASSERT_NE(disk, nullptr) << e.name;
    EXPECT_EQ(names(disk->parents()), e.parents) << e.name;
    EXPECT_EQ(names(disk->children()), e.children) << e.name;
    EXPECT_EQ(disk->firstParent(), disk->parents().empty() ? nullptr : disk->parents().front()) << e.name;
    EXPECT_EQ(mountRows(disk->currentMounts()), e.mounts) << e.name;
    auto info = disk->mountInfo();
    EXPECT_EQ(info ? *info->at(kKXMountMountedAtKey).string() : "nil", e.mountInfo) << e.name;
    EXPECT_EQ(disk->partitionNamePrefix(), e.prefix) << e.name;
  }

  // The whole disk, the root device and the root mount.
  EXPECT_EQ(daDisk("sda1")->wholeDisk(), daDisk("sda"));
  EXPECT_EQ(daDisk("sda")->wholeDisk(), daDisk("sda"));
  EXPECT_TRUE(daDisk("sda")->isRootDevice());
  EXPECT_TRUE(daDisk("sda1")->isRootDevice());
  EXPECT_FALSE(daDisk("sda")->isMountedAtRoot());
  EXPECT_TRUE(daDisk("sda1")->isMountedAtRoot());
  EXPECT_FALSE(daDisk("sdaa")->isRootDevice());

  // Mounts are read once per flush; a failed read answers nil, uncached.
  auto loop1 = daDisk("loop1p1");
  sim->setMountInfo(std::string());
  EXPECT_EQ(mountRows(loop1->currentMounts()).size(), 1u);
  loop1->flushCachedInformation();
  EXPECT_TRUE(mountRows(loop1->currentMounts()).empty());
  sim->setMountInfo(std::nullopt);
  loop1->flushCachedInformation();
  EXPECT_EQ(mountRows(loop1->currentMounts()), std::vector<std::string>{"nil"});
  EXPECT_FALSE(loop1->mountInfo());
  sim->setMountInfo("34 22 259:10 / /mnt/again rw - ext4 /dev/loop1p1 rw\n");
  EXPECT_EQ(mountRows(loop1->currentMounts()), std::vector<std::string>{"/dev/loop1p1 /mnt/again 0"});

  // A vanished slice still names its whole disk.
  sim->disappear("nvme0n1p1");
  sim->waitIdle();
  EXPECT_TRUE(daDisk("nvme0n1")->children().empty());
}

TEST_F(DiskArbitrationTest, DiskVanishedSliceKeepsItsParent) {
  sim->appear("sdf", {}, {}, 8, 80);
  sim->appear("sdf1", "sdf", {}, 8, 81);
  sim->waitIdle();
  auto slice = daDisk("sdf1");
  sim->disappear("sdf1");
  sim->waitIdle();
  EXPECT_EQ(names(slice->parents()), std::vector<std::string>{"sdf"});
  EXPECT_EQ(slice->wholeDisk(), nullptr) << "the service no longer knows the slice";
  EXPECT_TRUE(daDisk("sdf")->children().empty());
}

// ---------------------------------------------------------------------------
// The device: browsing, base, partition number, IOMedia, geometry, icon

TEST_F(DiskArbitrationTest, DiskDeviceFacts) {
  sim->appear("sdg", {}, {{dk::kDescriptionDevicePathKey, "/sys/devices/pci0/host0/target0"}}, 8, 96);
  sim->appear("sdg1", "sdg", {{dk::kDescriptionDevicePathKey, "/sys/devices/pci0/host0/target0"}}, 8, 97);
  sim->appear("sdg2", "sdg", {}, 8, 98);
  sim->appear("sdg3", "sdg", {{dk::kDescriptionDevicePathKey, "/sys/devices/x"}}, 8, 99);
  sim->setMountInfo("40 22 8:98 / /mnt/hidden rw - ext4 /dev/sdg2 rw\n");
  sim->waitIdle();
  auto whole = daDisk("sdg"), slice = daDisk("sdg1"), mounted = daDisk("sdg2"), hidden = daDisk("sdg3");

  // Browsing: the don't-browse mount flag, then the backend's fact.
  EXPECT_TRUE(whole->isBrowsable());
  sim->setDontBrowse("sdg3", true);
  EXPECT_FALSE(hidden->isBrowsable()) << "the system asks not to browse it";
  sim->setDontBrowse("sdg3", false);
  EXPECT_FALSE(hidden->isBrowsable()) << "computed once";
  EXPECT_TRUE(mounted->isBrowsable()) << "no Linux mount carries the bit, and no device path";

  // Base and partition number.
  EXPECT_EQ(whole->mediaBase(), 0);
  EXPECT_EQ(slice->mediaBase(), -1) << "unknown: not cached";
  sim->setPlacement("sdg1", uint64_t(1048576), 1u);
  EXPECT_EQ(slice->mediaBase(), 1048576);
  sim->setPlacement("sdg1", uint64_t(2097152), 1u);
  EXPECT_EQ(slice->mediaBase(), 1048576) << "cached";
  slice->flushCachedInformation();
  EXPECT_EQ(slice->mediaBase(), 2097152) << "a flush forgets it";
  EXPECT_EQ(slice->partitionID(), 1u);
  EXPECT_EQ(whole->partitionID(), 0u);

  // The device number diskFromIOMedia takes.
  EXPECT_EQ(slice->copyIOMediaObject(), dk::deviceNumber(8, 97));
  EXPECT_EQ(arbitration->diskFromIOMedia(slice->copyIOMediaObject()), slice);

  // IDENTIFY geometry: only with a device path and an answer.
  EXPECT_FALSE(whole->ataDiskGeometry()) << "no IDENTIFY answer";
  dk::IdentifyData data{};
  data[53 * 2] = 0x07;
  data[54 * 2] = 0xFF, data[54 * 2 + 1] = 0x3F;
  data[55 * 2] = 16;
  data[56 * 2] = 63;
  sim->setIdentifyData("sdg", data);
  sim->setIdentifyData("sdg2", data);
  auto geometry = whole->ataDiskGeometry();
  ASSERT_TRUE(geometry);
  EXPECT_EQ(*geometry->at(kKXGeometryCylindersKey).integer(), 16383);
  MapDevice::ATAGeometry model;
  ASSERT_TRUE(whole->ataDiskGeometry(model));
  EXPECT_EQ(model.heads, 16u);
  EXPECT_FALSE(model.isLogical);
  EXPECT_FALSE(mounted->ataDiskGeometry()) << "no device path";

  sim->disappear("sdg1");
  sim->waitIdle();
  EXPECT_EQ(slice->copyIOMediaObject(), 0u);
  EXPECT_EQ(slice->partitionID(), 0u);
}

TEST_F(DiskArbitrationTest, DiskIconFile) {
  const std::string dir = testing::TempDir() + "/da-icons-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/icons");
  for (const char *icon : {"Internal.svg", "Optical.svg"})
    std::ofstream(dir + "/icons/" + icon) << "<svg/>";
  setenv("TAMSEL_RESOURCES_DIR", dir.c_str(), 1);

  auto iconOf = [&](const std::string &file) {
    sim->appear("sr0", {}, {{dk::kDescriptionMediaIconKey, plist::Dictionary{{kKXIconResourceFileKey, file}}}}, 11, 0);
    sim->waitIdle();
    return daDisk("sr0")->mediaIconURL();
  };
  LogCapture log;
  EXPECT_EQ(iconOf("Optical.svg"), "file://" + dir + "/icons/Optical.svg");
  EXPECT_FALSE(log.contains("Falling back to hard-coded icon path"));
  for (const char *file : {"Missing.svg", "../icons/Optical.svg", "", "."}) {
    log.clear();
    EXPECT_EQ(iconOf(file), "file://" + dir + "/icons/Internal.svg") << file;
    EXPECT_TRUE(log.contains("Falling back to hard-coded icon path")) << file;
  }
  // The icons the program ships.
  unsetenv("TAMSEL_RESOURCES_DIR");
  for (const char *icon : {"Internal.svg", "External.svg", "Removable.svg", "Optical.svg", "DiskImage.svg"})
    EXPECT_TRUE(std::filesystem::is_regular_file(PartitionTypeMap::resourceFile(std::string("icons/") + icon)))
        << icon;
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Requests

TEST_F(DiskArbitrationTest, DiskRequestsForwardAndAnswer) {
  auto recorder = std::make_shared<Recorder>();
  sim->appear("sdh", {}, {}, 8, 112);
  sim->waitIdle();
  auto disk = daDisk("sdh");

  disk->mountAtPath(std::string("/mnt/x"), 0x1, recorder);
  sim->waitIdle();
  auto mount = sim->lastRequest(RequestKind::Mount);
  ASSERT_TRUE(mount);
  EXPECT_EQ(mount->options, 0x1u);
  EXPECT_EQ(mount->path, std::optional<std::string>("/mnt/x"));
  disk->mountWithCallback(recorder);
  sim->waitIdle();
  EXPECT_EQ(sim->lastRequest(RequestKind::Mount)->options, 0u);
  EXPECT_FALSE(sim->lastRequest(RequestKind::Mount)->path);
  disk->unmountWithOptions(0x80000, recorder);
  disk->ejectWithOptions(0x2, recorder);
  sim->waitIdle();
  EXPECT_EQ(sim->lastRequest(RequestKind::Unmount)->options, 0x80000u);
  EXPECT_EQ(sim->lastRequest(RequestKind::Eject)->options, 0x2u);
  EXPECT_EQ(recorder->count("eject ok"), 1);

  sim->setOutcome(RequestKind::Rename, "sdh", {static_cast<int32_t>(0xF8DA000B), std::string("read-only")});
  disk->rename("NEW", 0x4, recorder);
  sim->waitIdle();
  EXPECT_EQ(sim->lastRequest(RequestKind::Rename)->newName, "NEW");
  EXPECT_EQ(sim->lastRequest(RequestKind::Rename)->options, 0x4u);
  auto renamed = recorder->callsOf("rename failed");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].status, static_cast<int32_t>(0xF8DA000B));
  EXPECT_EQ(renamed[0].reason, std::optional<std::string>("read-only"));
  sim->setOutcome(RequestKind::Eject, "sdh", {static_cast<int32_t>(0xF8DA0002), std::nullopt});
  disk->ejectWithCallback(recorder);
  sim->waitIdle();
  ASSERT_EQ(recorder->count("eject failed"), 1);
  EXPECT_EQ(recorder->callsOf("eject failed")[0].status, static_cast<int32_t>(0xF8DA0002));

  // Claims: the second after a success answers at once, on this thread.
  disk->claimWithOptions(0x7, recorder);
  recorder->waitFor("claim ok");
  EXPECT_EQ(sim->lastRequest(RequestKind::Claim)->options, 0x7u);
  EXPECT_TRUE(disk->claimed());
  disk->claimWithCallback(recorder);
  ASSERT_EQ(recorder->count("claim ok"), 2) << "answered before the call returned";
  EXPECT_FALSE(recorder->callsOf("claim ok")[1].onThread);
  EXPECT_EQ(sim->requests(RequestKind::Claim), 1);
  disk->unclaim();
  EXPECT_FALSE(disk->claimed());
  EXPECT_FALSE(sim->claimedHere("sdh"));
  disk->claimWithCallback(recorder);
  recorder->waitFor("claim ok", 3);
  EXPECT_EQ(sim->requests(RequestKind::Claim), 2) << "asked again after unclaim";

  // Options are kept by the layer.
  EXPECT_EQ(disk->options(), 0u);
  EXPECT_TRUE(disk->setOptions(0x5));
  EXPECT_TRUE(disk->setOptions(0x8));
  EXPECT_TRUE(disk->clearOptions(0x1));
  EXPECT_EQ(disk->options(), 0xCu);

  // A disk that has gone.
  sim->disappear("sdh");
  sim->waitIdle();
  recorder->clear();
  disk->mountWithCallback(recorder);
  disk->ejectWithCallback(recorder);
  disk->rename("X", recorder);
  sim->waitIdle();
  for (const char *what : {"mount failed", "eject failed", "rename failed"}) {
    auto calls = recorder->callsOf(what);
    ASSERT_EQ(calls.size(), 1u) << what;
    EXPECT_EQ(calls[0].status, static_cast<int32_t>(0xF8DA0006)) << what;
  }
}

// ---------------------------------------------------------------------------
// Identity

namespace {
// A more derived kind of disk that decides equality for itself.
class NamedDisk : public KXDADisk {
public:
  using KXDADisk::KXDADisk;
  bool isEqual(const MapDevice &other) const override {
    return other.mediaBSDName() == mediaBSDName() && mediaBSDName() == "sdi";
  }
};
} // namespace

TEST_F(DiskArbitrationTest, DiskIdentity) {
  sim->appear("sdi", {}, {{dk::kDescriptionMediaUUIDKey, kUUID}}, 8, 128);
  sim->waitIdle();
  auto disk = daDisk("sdi");
  auto fresh = KXDADisk::KXD_diskFromDADiskRef(disk->diskRef());
  EXPECT_TRUE(disk->isEqual(*fresh));
  EXPECT_TRUE(fresh->isEqual(*disk));
  EXPECT_EQ(disk->hash(), fresh->hash());
  EXPECT_EQ(disk->copy(), disk);

  auto derived = std::make_shared<NamedDisk>(dk::DiskRef{"sdi", "sdi", 424242});
  EXPECT_TRUE(disk->isEqual(*derived)) << "the subclass decides, though the references differ";
  EXPECT_TRUE(derived->isEqual(*disk));
  auto other = std::make_shared<NamedDisk>(dk::DiskRef{"sdj", "sdj", 1});
  EXPECT_FALSE(disk->isEqual(*other));

  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void *>(disk.get()));
  EXPECT_EQ(disk->description(), "<KXDADisk " + std::string(address) + ": sdi>");
}

// ---------------------------------------------------------------------------
// Lock order: the global lock is never requested under a disk's own lock

namespace {
std::atomic<int> gViolations{0};
std::atomic<int> gRequests{0};
void checkLockOrder() {
  ++gRequests;
  if (KXDADisk::diskLockHeldByCurrentThread())
    ++gViolations;
}
} // namespace

TEST_F(DiskArbitrationTest, DiskLockOrderUnderConcurrentReadsAndFlushes) {
  KXDiskArbitration::setGlobalLockRequestHook(checkLockOrder);
  sim->appear("sdk", {}, {{dk::kDescriptionMediaNameKey, "Disk Media"}, {dk::kDescriptionDevicePathKey, "/x"}}, 8, 160);
  sim->appear("sdk1", "sdk", {{dk::kDescriptionVolumeNameKey, "V"}}, 8, 161);
  sim->setMountInfo("50 22 8:161 / /mnt/k rw - ext4 /dev/sdk1 rw\n");
  sim->setProductNames("sdk", std::vector<std::string>{"Acme"});
  sim->waitIdle();
  auto whole = daDisk("sdk"), slice = daDisk("sdk1");

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      const auto &disk = t % 2 ? whole : slice;
      while (!stop.load()) {
        (void)disk->properties();
        (void)disk->bestName();
        (void)disk->currentMounts();
        (void)disk->mountInfo();
        (void)disk->volumeNameForDisplay();
        (void)disk->parents();
        (void)disk->mediaBase();
        (void)disk->wholeDisk();
      }
    });
  // The thread flushes both disks again and again (changed events), and
  // this thread flushes too.
  for (int i = 0; i < 200; ++i) {
    sim->change(i % 2 ? "sdk" : "sdk1", {{dk::kDescriptionMediaTypeKey, std::to_string(i)}});
    whole->flushCachedInformation();
  }
  sim->waitIdle();
  stop.store(true);
  for (auto &reader : readers)
    reader.join();
  KXDiskArbitration::setGlobalLockRequestHook(nullptr);
  EXPECT_GT(gRequests.load(), 0);
  EXPECT_EQ(gViolations.load(), 0);
  EXPECT_EQ(whole->bestName(), "Acme");
  EXPECT_EQ(mountRows(whole->currentMounts()), std::vector<std::string>{"/dev/sdk1 /mnt/k 0"});
}
