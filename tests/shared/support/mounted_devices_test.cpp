// The MountedDevices panel's controller on this machine's loop devices, as
// root: a PC map made by sfdisk holding an NTFS volume made by mkntfs,
// mounted read-only through ntfs-3g, whose Windows folders hold SYSTEM
// hives written by python3-hivex (the hive fixture script's writer); a
// second disk is a disk image whose PC map carries another signature.  The
// rows are judged against what the test put in the hive; that nothing is
// written against sha256sum of the image, and the mount against findmnt
// and a read through it.  As the other live tests, each test runs in its
// own process, attaches its own images and detaches them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <fstream>

#include "platform/runtime/runtime.h"
#include "shared/controllers/PartMapController.h"
#include "shared/disk/VMDKDisk.h"
#include "shared/support/MountedDevices.h"
#include "shared/support/PartitionSupportClass.h"
#include "shared/support/winreg.h"
#include "tests/fixtures/ntfs/ntfs_fixtures.h"
#include "tests/platform/diskarb/live_fixture.h"
#include "tests/shared/controllers/controller_test_support.h"
#include "tests/shared/support/hive_writer.h"
#include "tests/shared/support/ntfs_support_test_support.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kSignature = 0x12345678;
constexpr uint32_t kImageSignature = 0xCAFEF00D;
constexpr uint32_t kUnknownSignature = 0x0BADF00D;
constexpr uint64_t kNTFSBase = 2048, kNTFSSize = 32768;
constexpr uint64_t kOtherBase = 36864, kOtherSize = 8192;
constexpr uint64_t kImagePartBase = 2048;
// Where no partition starts: beyond the second partition's offset in
// number, before it in byte order (00 00 10 02 against 00 00 20 01).
constexpr uint64_t kNowhere = 0x2100000 / 512;
const char *const kUUID1 = "aaaaaaaa-1111-2222-3333-444444444444";
const char *const kUUID2 = "bbbbbbbb-1111-2222-3333-444444444444";
const char *const kUUID3 = "cccccccc-1111-2222-3333-444444444444";

std::string le64(uint64_t v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}
std::string mountedValue(uint32_t signature, uint64_t blocks) { return hivetest::le32(signature) + le64(blocks * 512); }

std::string hex(const std::string &bytes) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string jsonString(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

struct HiveValue {
  std::string name;
  uint32_t type;
  std::string data;
};
using HiveShape = std::vector<std::pair<std::string, std::vector<HiveValue>>>;

// A hive written by python3-hivex through the fixture script's writer, on a
// seed of our own writer (a root key and its security cell).
std::string hivexHive(const testsupport::TempDir &dir, const std::string &name, const HiveShape &shape) {
  const std::string seed = dir.file(name + ".seed"), hive = dir.file(name + ".hive"),
                    json = dir.file(name + ".json");
  std::ofstream(seed, std::ios::binary) << hivetest::build_hive(hivetest::Key{"ROOT", {}, {}}, hivetest::ListKind::lf).bytes;
  std::string text = "[";
  for (size_t k = 0; k < shape.size(); ++k) {
    text += (k ? ",[" : "[") + jsonString(shape[k].first) + ",[";
    for (size_t v = 0; v < shape[k].second.size(); ++v) {
      const HiveValue &value = shape[k].second[v];
      text += (v ? ",[" : "[") + jsonString(value.name) + "," + std::to_string(value.type) + "," +
              jsonString(hex(value.data)) + "]";
    }
    text += "]]";
  }
  std::ofstream(json) << text << "]";
  const char *source = std::getenv("TAMSEL_SOURCE_DIR");
  const std::string scripts = std::string(source ? source : ".") + "/tests/fixtures/winreg";
  run_tool_ok({"cp", seed, hive});
  run_tool_ok({"/usr/bin/python3", "-c",
               "import json,sys\nsys.path.insert(0,sys.argv[1])\nimport build_hives\n"
               "shape=[(k,[(n,t,bytes.fromhex(d)) for n,t,d in vs]) for k,vs in json.load(open(sys.argv[3]))]\n"
               "build_hives.with_hivex(sys.argv[2],shape)",
               scripts, hive, json});
  return testsupport::read_file(hive);
}

bool mounted(const std::string &device) { return run_tool({"findmnt", "-n", "--source", device}).succeeded(); }

std::string sha256Of(const std::string &path) { return trim(run_tool_ok({"sha256sum", path})).substr(0, 64); }

// The panel as the controller sees it: what it was asked, and the table's
// rows as the data source answered them while the panel ran.
class RecordingPanel : public MountedDevicesPanel {
public:
  explicit RecordingPanel(MountedDevices &owner) : owner_(owner) {}
  void reloadTable() override { calls.push_back("reload"); }
  void runModal() override {
    calls.push_back("run");
    rows.clear();
    for (long r = 0; r < owner_.numberOfRowsInTableView(); ++r) {
      std::vector<std::string> row;
      for (const char *column : {"uuid", "drive", "disk", "partition"})
        row.push_back(owner_.tableView(column, r).value_or("-"));
      rows.push_back(row);
    }
    // The panel's window closes.
    owner_.windowWillClose();
  }
  void stopModal() override { calls.push_back("stop"); }

  std::vector<std::string> calls;
  std::vector<std::vector<std::string>> rows;

private:
  MountedDevices &owner_;
};

// A disk cache that wraps the one it is handed and counts: opens, closes,
// windows made from it, writes asked of it.  The test keeps a reference to
// each window's storage-library cache, so that it can tell whether anything
// (the volume) still holds it once the show is over.
struct CacheCounts {
  int opened = 0, closed = 0, windows = 0, windowsClosed = 0, writes = 0;
  std::vector<KXDiskCacheOptions> options;
  std::vector<::cache *> held;
  ~CacheCounts() { reset(); }
  void reset() {
    for (::cache *c : held)
      cache_release(c);
    held.clear();
    options.clear();
    opened = closed = windows = windowsClosed = writes = 0;
  }
};

class CountingCache : public DiskCache {
public:
  CountingCache(std::shared_ptr<DiskCache> inner, CacheCounts &counts, bool window)
      : inner_(std::move(inner)), counts_(counts), window_(window) {}
  ::cache *cache() const override { return inner_->cache(); }
  ::cache *fileDescriptor() const override { return inner_->fileDescriptor(); }
  bool isOpen() const override { return inner_->isOpen(); }
  bool readFrom(uint64_t offset, void *buffer, uint64_t length) override {
    return inner_->readFrom(offset, buffer, length);
  }
  bool writeTo(uint64_t offset, const void *buffer, uint64_t length) override {
    ++counts_.writes;
    return inner_->writeTo(offset, buffer, length);
  }
  uint64_t maxOffset() const override { return inner_->maxOffset(); }
  uint32_t sectorSize() const override { return inner_->sectorSize(); }
  bool writable() const override { return inner_->writable(); }
  std::shared_ptr<DiskCache> diskCacheForPartition(const DiskRegion &partition) override {
    std::shared_ptr<DiskCache> made = inner_->diskCacheForPartition(partition);
    if (!made)
      return nullptr;
    ++counts_.windows;
    if (made->cache())
      counts_.held.push_back(cache_retain(made->cache()));
    return std::make_shared<CountingCache>(made, counts_, true);
  }
  void close() override {
    if (closed_)
      return;
    closed_ = true;
    ++(window_ ? counts_.windowsClosed : counts_.closed);
    inner_->close();
  }

private:
  std::shared_ptr<DiskCache> inner_;
  CacheCounts &counts_;
  bool window_;
  bool closed_ = false;
};

// Deletes the kernel's slices of the device however the test ends; made
// after the loop device, so that it runs before the detach.
class SlicesDeleted {
public:
  explicit SlicesDeleted(const testsupport::LoopDevice &loop) : path_(loop.path()) {}
  ~SlicesDeleted() {
    if (!path_.empty())
      run_tool({"partx", "-d", path_});
  }
  SlicesDeleted(const SlicesDeleted &) = delete;
  SlicesDeleted &operator=(const SlicesDeleted &) = delete;

private:
  std::string path_;
};

class MountedDevicesLive : public LinuxDiskArbitration {
protected:
  void SetUp() override {
    LinuxDiskArbitration::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    REQUIRE_FUSE();
    for (const char *tool : {"sfdisk", "partx", "mkntfs", "ntfs-3g", "sha256sum", "findmnt", "cmp"})
      REQUIRE_TOOL(tool);
    if (!run_tool({"/usr/bin/python3", "-c", "import hivex"}).succeeded())
      TAMSEL_SKIP("python3-hivex is not installed");
    registerFilesystemSupportClasses();
    controller = PartMapController::create();
    PartMapController::setSharedController(controller);
  }
  void TearDown() override {
    loopMount.reset();
    if (controller) {
      controller->closeEverything();
      PartMapController::setSharedController(nullptr);
      controller.reset();
    }
  }

  // The hive of the Windows folder: values for this disk's partitions, an
  // offset where none starts, the image disk's partition, a signature no
  // disk carries, and a 24-byte value; not in key order.
  std::string windowsHive() {
    return hivexHive(dir, "system",
                     {{"MountedDevices",
                       {{"\\DosDevices\\D:", WINREG_REG_BINARY, mountedValue(kSignature, kOtherBase)},
                        {std::string("\\??\\Volume{") + kUUID3 + "}", WINREG_REG_BINARY,
                         "DMIO:ID:" + std::string(16, '\x07')},
                        {"\\DosDevices\\E:", WINREG_REG_BINARY, mountedValue(kSignature, kNowhere)},
                        {"\\DosDevices\\C:", WINREG_REG_BINARY, mountedValue(kSignature, kNTFSBase)},
                        {std::string("\\??\\Volume{") + kUUID2 + "}", WINREG_REG_BINARY,
                         mountedValue(kImageSignature, kImagePartBase)},
                        {"\\DosDevices\\Z:", WINREG_REG_BINARY, mountedValue(kUnknownSignature, 8192)},
                        {std::string("\\??\\Volume{") + kUUID1 + "}", WINREG_REG_BINARY,
                         mountedValue(kSignature, kNTFSBase)}}},
                      {"Select", {{"Current", WINREG_REG_DWORD, hivetest::le32(1)}}}});
  }

  // The disk: its PC map, the NTFS volume with its folders, attached, its
  // slices told to the kernel and the volume mounted read-only.
  void makeDisk(bool dirty) {
    raw = dir.file("disk.img");
    testsupport::make_sparse_image(raw, 64 * kMiB);
    run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", raw},
                "label: dos\nlabel-id: 0x12345678\n1: start=" + std::to_string(kNTFSBase) +
                    ", size=" + std::to_string(kNTFSSize) + ", type=7\n2: start=" + std::to_string(kOtherBase) +
                    ", size=" + std::to_string(kOtherSize) + ", type=83\n");
    const std::string volume = dir.file("ntfs.img");
    ntfsfixtures::FormatOptions o;
    o.size = kNTFSSize * 512;
    o.label = "WinXP";
    ASSERT_TRUE(ntfsfixtures::make_volume(volume, o));
    systemHive = windowsHive();
    const std::string otherHive = hivexHive(
        dir, "other", {{"MountedDevices", {{"\\DosDevices\\Q:", WINREG_REG_BINARY, mountedValue(kSignature, kOtherBase)}}}});
    const std::string noMountedDevices =
        hivexHive(dir, "nomd", {{"Select", {{"Current", WINREG_REG_DWORD, hivetest::le32(1)}}}});
    {
      ntfsfixtures::FuseMount mount(volume, dir.file("fill"));
      ASSERT_TRUE(mount.ok()) << mount.error();
      for (const auto &[folder, bytes] : std::vector<std::pair<std::string, std::string>>{
               {"/WINDOWS/System32/config", systemHive},
               {"/NOTHIVE/SYSTEM32/CONFIG", std::string(8192, 'x')},
               {"/NOMD/SYSTEM32/CONFIG", noMountedDevices},
               {"/EMPTY/SYSTEM32/CONFIG", ""},
               {"/OTHER/SYSTEM32/CONFIG", otherHive}}) {
        run_tool_ok({"mkdir", "-p", mount.path() + folder});
        std::ofstream(mount.path() + folder + "/SYSTEM", std::ios::binary) << bytes;
      }
      ASSERT_TRUE(mount.unmount());
    }
    if (dirty) {
      ASSERT_NO_FATAL_FAILURE(ntfssupporttest::markDirty(volume));
    }
    testsupport::write_file_range(raw, kNTFSBase * 512, testsupport::read_file(volume));

    loop = std::make_unique<testsupport::LoopDevice>(raw, 512, false);
    ASSERT_TRUE(loop->attached()) << loop->error();
    slices = std::make_unique<SlicesDeleted>(*loop);
    ASSERT_TRUE(told("appeared", kernelName(*loop)));
    ASSERT_NO_FATAL_FAILURE(addSlices(*loop, 2));
    slice = kernelName(*loop) + "p1";
    point = dir.file("mnt");
    loopMount = std::make_unique<Mounted>(std::vector<std::string>{"ntfs-3g", "-o", "ro", "/dev/" + slice, point},
                                          point);
    ASSERT_TRUE(loopMount->ok()) << loopMount->error();
  }

  // The image disk whose map carries the second signature.
  void makeImageDisk() {
    const std::string descriptor =
        controllertest::sfdiskImage(dir, "second", 16 * kMiB, "label: dos\nlabel-id: 0xcafef00d\n1: start=2048, size=8192, type=7\n");
    imageDisk = VMDKDisk::diskWithPath(descriptor);
    ASSERT_TRUE(imageDisk);
  }

  // A controller driven by the test: the folder chosen, the panel recorded,
  // the disk caches counted.
  void drive(MountedDevices &panelController, const std::string &folder) {
    panelController.setFolderChooser([folder] { return std::optional<std::string>(folder); });
    panelController.setNibLoader([this](MountedDevices &owner) {
      ++loads;
      auto made = std::make_unique<RecordingPanel>(owner);
      panel = made.get();
      return made;
    });
    panelController.setDiskArbitration(arbitration);
    panelController.setMapController(controller);
    panelController.setDiskCacheOpener([this](const KXDiskRef &disk, const KXDiskCacheOptions &options) {
      counts.options.push_back(options);
      std::shared_ptr<PMCDiskCache> made = controller->diskCacheForDevice(disk, &options);
      if (!made)
        return std::shared_ptr<DiskCache>();
      ++counts.opened;
      return std::shared_ptr<DiskCache>(std::make_shared<CountingCache>(made, counts, false));
    });
    panelController.setDisks([this] {
      std::vector<KXDiskRef> disks;
      if (imageDisk)
        disks.push_back(imageDisk);
      disks.push_back(disk(kernelName(*loop)));
      return disks;
    });
  }

  // Everything the show opened is closed, and nothing holds the volume's
  // cache but the test.
  void expectAllClosed() {
    EXPECT_EQ(counts.closed, counts.opened);
    EXPECT_EQ(counts.windowsClosed, counts.windows);
    for (::cache *c : counts.held)
      EXPECT_EQ(rt_get_retain_count(c), 1u) << "the volume still holds its disk cache";
    for (const KXDiskCacheOptions &o : counts.options)
      EXPECT_EQ(o.word, KXDiskCacheOptions::kAllowInteractionMask) << "read-only, no lock";
  }

  void expectMountedAndReadable() {
    EXPECT_TRUE(mounted("/dev/" + slice));
    const std::string host = dir.file("hive.copy");
    std::ofstream(host, std::ios::binary) << systemHive;
    TaskResult same = run_tool({"cmp", host, point + "/WINDOWS/System32/config/SYSTEM"});
    EXPECT_TRUE(same.succeeded()) << same.output << same.error;
  }

  std::shared_ptr<PartMapController> controller;
  std::string raw, slice, point, systemHive;
  std::unique_ptr<testsupport::LoopDevice> loop;
  std::unique_ptr<SlicesDeleted> slices;
  std::unique_ptr<Mounted> loopMount;
  KXDiskRef imageDisk;
  CacheCounts counts;
  int loads = 0;
  RecordingPanel *panel = nullptr;
};

} // namespace

TEST_F(MountedDevicesLive, TheWindowsFolderGivesOneRowPerValueInKeyOrder) {
  ASSERT_NO_FATAL_FAILURE(makeDisk(false));
  ASSERT_NO_FATAL_FAILURE(makeImageDisk());
  const std::string before = sha256Of(raw);
  MountedDevices shown;
  drive(shown, point + "/WINDOWS");
  shown.showMountedDevices();
  ASSERT_EQ(loads, 1);
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->calls, (std::vector<std::string>{"reload", "run", "stop"}));
  EXPECT_EQ(shown.mountedDevicesPanel(), panel);

  const std::string loopName = disk(kernelName(*loop))->bestName();
  const std::string imageName = imageDisk->bestName();
  EXPECT_FALSE(loopName.empty());
  EXPECT_FALSE(imageName.empty());
  // In the order of the value bytes: the unknown signature 0x0badf00d (0d f0
  // ad 0b), the image's 0xcafef00d (0d f0 fe ca), then this disk's by
  // offset bytes (00 00 10 00, 00 00 10 02, 00 00 20 01); the 24-byte value
  // gives no row, and the two names of the first partition share one.
  const std::vector<std::vector<std::string>> expected{
      {"-", "Z:", "-", "partition at 8192 blocks"},
      {kUUID2, "-", imageName, "Unknown"},
      {kUUID1, "C:", loopName, "WinXP"},
      {"-", "E:", loopName, "partition at " + std::to_string(kNowhere) + " blocks"},
      {"-", "D:", loopName, "Unknown (" + kernelName(*loop) + "p2)"},
  };
  EXPECT_EQ(panel->rows, expected);
  std::vector<std::string> keys;
  for (const auto &[key, row] : shown.entries())
    keys.push_back(hex(std::string(key.begin(), key.end())));
  EXPECT_EQ(keys, (std::vector<std::string>{hex(mountedValue(kUnknownSignature, 8192)),
                                            hex(mountedValue(kImageSignature, kImagePartBase)),
                                            hex(mountedValue(kSignature, kNTFSBase)),
                                            hex(mountedValue(kSignature, kNowhere)),
                                            hex(mountedValue(kSignature, kOtherBase))}));
  // The data source outside the table's rows.
  EXPECT_EQ(shown.numberOfRowsInTableView(), 5);
  EXPECT_FALSE(shown.tableView("uuid", 5));
  EXPECT_FALSE(shown.tableView("uuid", -1));
  EXPECT_FALSE(shown.tableView("size", 0));
  EXPECT_EQ(shown.tableView("drive", 0), "Z:");
  expectAllClosed();
  EXPECT_EQ(counts.opened, 1);
  EXPECT_EQ(counts.writes, 0);

  // A second show, of another installation, rebuilds the entries.
  counts.reset();
  shown.setFolderChooser([this] { return std::optional<std::string>(point + "/OTHER"); });
  shown.showMountedDevices();
  EXPECT_EQ(loads, 1) << "the interface is loaded once";
  EXPECT_EQ(panel->calls, (std::vector<std::string>{"reload", "run", "stop", "reload", "run", "stop"}));
  EXPECT_EQ(panel->rows, (std::vector<std::vector<std::string>>{
                             {"-", "Q:", loopName, "Unknown (" + kernelName(*loop) + "p2)"}}));
  expectAllClosed();

  EXPECT_EQ(sha256Of(raw), before) << "nothing written";
  expectMountedAndReadable();
}

TEST_F(MountedDevicesLive, ADirtyVolumeIsReadAndStaysAsItWas) {
  ASSERT_NO_FATAL_FAILURE(makeDisk(true));
  const std::string before = sha256Of(raw);
  MountedDevices shown;
  drive(shown, point + "/WINDOWS");
  shown.showMountedDevices();
  ASSERT_TRUE(panel);
  // No image disk here: the image's signature names no disk.
  ASSERT_EQ(panel->rows.size(), 5u);
  EXPECT_EQ(panel->rows[1], (std::vector<std::string>{kUUID2, "-", "-", "partition at 2048 blocks"}));
  // The map names the partition without its label: the map reader's probe
  // does not open a dirty volume.
  EXPECT_EQ(panel->rows[2], (std::vector<std::string>{kUUID1, "C:", disk(kernelName(*loop))->bestName(),
                                                      "Unknown (" + slice + ")"}));
  expectAllClosed();
  EXPECT_EQ(sha256Of(raw), before) << "nothing written";
  expectMountedAndReadable();
  // Still dirty, as ntfs-3g's tools see it.
  const std::string part = dir.file("part.img");
  std::ofstream(part, std::ios::binary) << testsupport::read_file_range(raw, kNTFSBase * 512, kNTFSSize * 512);
  cache *c = ntfsfixtures::open_image(part);
  ASSERT_TRUE(c);
  ntfs_error_code code = NTFS_OK;
  ntfs_volume *vol = ntfsfixtures::open_volume(c, "r", &code);
  EXPECT_FALSE(vol);
  EXPECT_EQ(code, NTFS_EDIRTY);
  if (vol)
    ntfs_free_volume(vol);
  cache_release(c);
}

TEST_F(MountedDevicesLive, WhatCannotBeReadShowsNothingAndClosesWhatItOpened) {
  ASSERT_NO_FATAL_FAILURE(makeDisk(false));
  const std::string before = sha256Of(raw);
  const std::string memory = dir.file("memory");
  Mounted tmpfs({"mount", "-t", "tmpfs", "-o", "size=1m", "tamsel-tmpfs", memory}, memory);
  ASSERT_TRUE(tmpfs.ok()) << tmpfs.error();
  struct Case {
    const char *what;
    std::string folder;
    const char *logged; // null: nothing of the hive is logged
    bool opensTheDisk;
  };
  const Case cases[] = {
      {"a folder on no known disk", memory, nullptr, false},
      {"a folder that is not there", point + "/NOWHERE", nullptr, false},
      {"no SYSTEM file", point, "Unable to open SYSTEM hive file on WinXP", true},
      {"an empty SYSTEM file", point + "/EMPTY", "Failed to read SYSTEM registry file", true},
      {"a SYSTEM file that is not a hive", point + "/NOTHIVE", "Failed to open SYSTEM registry file", true},
      {"a hive without MountedDevices", point + "/NOMD", "SYSTEM registry hive missing MountedDevices key", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    counts.reset();
    loads = 0;
    MountedDevices shown;
    drive(shown, c.folder);
    LogCapture log;
    shown.showMountedDevices();
    EXPECT_EQ(loads, 0) << "nothing shown";
    EXPECT_EQ(shown.numberOfRowsInTableView(), 0);
    EXPECT_EQ(counts.opened, c.opensTheDisk ? 1 : 0);
    expectAllClosed();
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    }
    for (const char *text : {"Unable to open SYSTEM hive file", "Failed to read SYSTEM registry file",
                             "Failed to open SYSTEM registry file", "SYSTEM registry hive missing MountedDevices key"}) {
      if (!c.logged || std::strstr(c.logged, text) == nullptr) {
        EXPECT_FALSE(log.contains(text)) << text;
      }
    }
  }
  EXPECT_EQ(sha256Of(raw), before);
  expectMountedAndReadable();
}

// The mount of a path, from mount tables written by the test around the
// device number of a real folder: the closest mount point of that number,
// a bind mount's root put before the rest, and no mount for a number the
// table lacks or a path that is not there.
TEST(MountedDevicesMount, TheClosestMountOfThePathsDeviceNumberNamesTheSourceAndThePathInside) {
  testsupport::TempDir dir;
  const std::string top = fs::canonical(dir.path()).string();
  fs::create_directories(top + "/mnt/WINDOWS/SYSTEM32");
  struct stat st;
  ASSERT_EQ(stat(top.c_str(), &st), 0);
  const std::string numbers = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  auto table = [&](const std::string &lines) {
    const std::string path = dir.file("mountinfo");
    std::ofstream(path) << lines;
    return path;
  };
  const std::string other = "25 1 " + std::to_string(major(st.st_dev) + 1) + ":7 / " + top + "/mnt rw - ext4 /dev/sdz1 rw\n";
  struct Case {
    const char *what;
    std::string lines;
    std::string chosen;
    std::optional<MountedDevicesMount> expected;
  };
  const std::vector<Case> cases{
      {"the mount point's own folder", "24 1 " + numbers + " / " + top + "/mnt rw - fuseblk /dev/loop7p1 ro\n",
       top + "/mnt/WINDOWS", MountedDevicesMount{"/dev/loop7p1", top + "/mnt", "/WINDOWS"}},
      {"the mount point itself", "24 1 " + numbers + " / " + top + "/mnt rw - fuseblk /dev/loop7p1 ro\n",
       top + "/mnt", MountedDevicesMount{"/dev/loop7p1", top + "/mnt", "/"}},
      {"the closest of two mounts of the number",
       "22 1 " + numbers + " / / rw - ext4 /dev/vda1 rw\n24 1 " + numbers + " / " + top +
           "/mnt rw - fuseblk /dev/loop7p1 ro\n",
       top + "/mnt/WINDOWS/SYSTEM32", MountedDevicesMount{"/dev/loop7p1", top + "/mnt", "/WINDOWS/SYSTEM32"}},
      {"a bind mount of a folder inside the volume",
       "24 1 " + numbers + " /Shared/XP " + top + "/mnt rw - fuseblk /dev/loop7p1 ro\n", top + "/mnt/WINDOWS",
       MountedDevicesMount{"/dev/loop7p1", top + "/mnt", "/Shared/XP/WINDOWS"}},
      {"a point with the same start is not the path's", "24 1 " + numbers + " / " + top + "/mn rw - ext4 /dev/sdb1 rw\n",
       top + "/mnt/WINDOWS", std::nullopt},
      {"no mount of the number", other, top + "/mnt/WINDOWS", std::nullopt},
      {"a path that is not there", "24 1 " + numbers + " / " + top + "/mnt rw - fuseblk /dev/loop7p1 ro\n",
       top + "/mnt/NOWHERE", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<MountedDevicesMount> got = mountedDevicesMountOfPath(c.chosen, table(c.lines));
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->source, c.expected->source);
      EXPECT_EQ(got->mountPoint, c.expected->mountPoint);
      EXPECT_EQ(got->pathInVolume, c.expected->pathInVolume);
    }
  }
}
