// VMDKDisk: images behind flat descriptors and sparse VMDK files made by
// qemu-img, read and written through disk caches (judged with cmp,
// sgdisk -v and qemu-img), names, geometry, mount and eject.
#include <gtest/gtest.h>

#include <fstream>

#include "disk_test_support.h"
#include "libfsutils/vmdk-cache.h"
#include "shared/disk/DiskCache.h"
#include "shared/disk/VMDKDisk.h"
#include "tests/support/fixtures.h"

using testsupport::run_tool;
using testsupport::run_tool_ok;

namespace {

constexpr uint64_t kRawSize = 16 << 20;
constexpr uint64_t kPart2Base = 10240 * 512;

std::string pattern(size_t n, char seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++)
    s[i] = char(seed + i * 13);
  return s;
}

void writeFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

struct RecordingController : KXDiskDisappearanceDelegate {
  void diskArbitrationDiskDisappeared(KXDiskArbitration *arbitration, const KXDiskRef &disk) override {
    events->push_back(std::string("disappeared") + (arbitration ? "+da" : ""));
    this->disk = disk;
  }
  std::vector<std::string> *events;
  KXDiskRef disk;
};

struct RecordingEject : KXDiskEjectCallback {
  void ejectSucceededForDisk(const KXDiskRef &) override { events->push_back("ejected"); }
  void ejectFailedForDisk(const KXDiskRef &, int32_t, const std::optional<std::string> &) override {
    events->push_back("eject failed");
  }
  std::vector<std::string> *events;
};

class VMDKDiskTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!tool_exists("sgdisk"))
      TAMSEL_SKIP("sgdisk is not installed");
    raw = dir.file("disk.raw");
    descriptor = dir.file("disk.vmdk");
    testsupport::make_sparse_image(raw, kRawSize);
    run_tool_ok({"sgdisk", "-o", "-n", "1:2048:+4M", "-n", "2:10240:+4M", "-t", "2:0700", raw});
    ASSERT_EQ(vmdk_write_flat_descriptor(descriptor.c_str(), raw.c_str()), 0) << strerror(errno);
  }
  testsupport::TempDir dir;
  std::string raw, descriptor;
};

} // namespace

TEST_F(VMDKDiskTest, NamedByItsPath) {
  auto disk = VMDKDisk::diskWithPath(descriptor);
  EXPECT_EQ(disk->vmdkPath(), descriptor);
  EXPECT_EQ(disk->bestName(), descriptor);
  EXPECT_EQ(disk->identifier(), descriptor);
  EXPECT_EQ(disk->mediaName(), descriptor);
  EXPECT_EQ(disk->shortDisplayName(), descriptor);
  EXPECT_EQ(disk->mediaBSDName(), "");
  EXPECT_EQ(disk->rawDiskDeviceName(), "");
  EXPECT_EQ(disk->description(), "<VMDKDisk " + descriptor + ">");
  EXPECT_TRUE(disk->mediaIsEjectable());
  EXPECT_TRUE(disk->mediaIsWhole());
  EXPECT_EQ(disk->mediaBlockSize(), 512u);
  EXPECT_TRUE(disk->answersDiskCacheWithOptions());
  EXPECT_EQ(disk->mediaSize(), kRawSize);
}

// A raw image behind a descriptor the program wrote is named by the
// image's path everywhere the user reads it; only the identifier and the
// path opened are the descriptor's.
TEST_F(VMDKDiskTest, ARawImageBehindADescriptorIsShownByTheImagesPath) {
  auto disk = VMDKDisk::diskWithPath(descriptor, raw);
  EXPECT_EQ(disk->vmdkPath(), descriptor);
  EXPECT_EQ(disk->identifier(), descriptor);
  EXPECT_EQ(disk->bestName(), raw);
  EXPECT_EQ(disk->mediaName(), raw);
  EXPECT_EQ(disk->shortDisplayName(), raw);
  EXPECT_EQ(disk->description(), "<VMDKDisk " + raw + ">");
}

TEST_F(VMDKDiskTest, DiskCachesReadTheImageAndShareWrites) {
  auto disk = VMDKDisk::diskWithPath(descriptor);
  auto a = disk->diskCacheWithOptions(&kKXDiskCacheOptionsWritableShared);
  ASSERT_TRUE(a) << strerror(errno);
  EXPECT_EQ(a->maxOffset(), kRawSize);
  EXPECT_EQ(a->sectorSize(), 512u);

  std::string all(kRawSize, 0);
  ASSERT_TRUE(a->readFrom(0, all.data(), all.size()));
  writeFile(dir.file("read.bin"), all);
  EXPECT_EQ(run_tool({"cmp", raw, dir.file("read.bin")}).exitStatus, 0);

  auto b = disk->diskCacheWithOptions(nullptr);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->cache(), b->cache());
  std::string bytes = pattern(4096, 'v');
  ASSERT_TRUE(a->writeTo(kPart2Base + 8192, bytes.data(), bytes.size()));
  std::string back(bytes.size(), 0);
  ASSERT_TRUE(b->readFrom(kPart2Base + 8192, back.data(), back.size()));
  EXPECT_EQ(back, bytes);
  ASSERT_TRUE(a->flush());
  EXPECT_EQ(testsupport::read_file_range(raw, kPart2Base + 8192, bytes.size()), bytes);
  std::string verify = run_tool_ok({"sgdisk", "-v", raw});
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;

  // Once every cache has gone the image closes; the next one reopens it.
  a.reset();
  b.reset();
  auto c = disk->diskCacheWithOptions(nullptr);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->readFrom(kPart2Base + 8192, back.data(), back.size()));
  EXPECT_EQ(back, bytes);
}

TEST_F(VMDKDiskTest, SparseImagesAgreeWithQemuImg) {
  REQUIRE_TOOL("qemu-img");
  std::string sparse = dir.file("sparse.vmdk");
  run_tool_ok({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", raw, sparse});
  auto disk = VMDKDisk::diskWithPath(sparse);
  EXPECT_EQ(disk->mediaSize(), kRawSize);
  {
    auto dc = disk->diskCacheWithOptions(&kKXDiskCacheOptionsWritable);
    ASSERT_TRUE(dc) << strerror(errno);
    std::string all(kRawSize, 0);
    ASSERT_TRUE(dc->readFrom(0, all.data(), all.size()));
    writeFile(dir.file("read.bin"), all);
    EXPECT_EQ(run_tool({"cmp", raw, dir.file("read.bin")}).exitStatus, 0);
    std::string bytes = pattern(3 * 65536, 's');
    ASSERT_TRUE(dc->writeTo(kPart2Base + 512, bytes.data(), bytes.size()));
    testsupport::write_file_range(raw, kPart2Base + 512, bytes); // the expected contents
    ASSERT_TRUE(dc->flush());
  }
  run_tool_ok({"qemu-img", "check", sparse});
  std::string back = dir.file("back.raw");
  run_tool_ok({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", sparse, back});
  EXPECT_EQ(run_tool({"cmp", raw, back}).exitStatus, 0);
}

TEST_F(VMDKDiskTest, GeometryFromTheDescriptorElseFromTheSize) {
  auto plain = VMDKDisk::diskWithPath(descriptor);
  auto g = plain->ataDiskGeometry();
  ASSERT_TRUE(g);
  EXPECT_EQ(*g->at("Cylinders").integer(), int64_t(kRawSize / 8225280));
  EXPECT_EQ(*g->at("Heads").integer(), 255);
  EXPECT_EQ(*g->at("Sectors").integer(), 63);
  EXPECT_TRUE(*g->at("isLogical").boolean());

  std::ofstream(descriptor, std::ios::app) << "ddb.geometry.biosCylinders = \"1020\"\n"
                                           << "ddb.geometry.biosHeads = \"16\"\n"
                                           << "ddb.geometry.biosSectors = \"63\"\n";
  auto bios = VMDKDisk::diskWithPath(descriptor);
  g = bios->ataDiskGeometry();
  ASSERT_TRUE(g);
  EXPECT_EQ(*g->at("Cylinders").integer(), 1020);
  EXPECT_EQ(*g->at("Heads").integer(), 16);
  EXPECT_EQ(*g->at("Sectors").integer(), 63);
  MapDevice::ATAGeometry ata;
  ASSERT_TRUE(static_cast<const MapDevice &>(*bios).ataDiskGeometry(ata));
  EXPECT_EQ(ata.heads, 16u);
  // Remembered: the first plain disk keeps its answer.
  EXPECT_EQ(*plain->ataDiskGeometry()->at("Heads").integer(), 255);
}

TEST_F(VMDKDiskTest, MissingImageHasNoSizeNoGeometryAndNoCache) {
  auto disk = VMDKDisk::diskWithPath(dir.file("missing.vmdk"));
  EXPECT_FALSE(disk->diskCacheWithOptions(nullptr));
  EXPECT_FALSE(disk->ataDiskGeometry());
  EXPECT_EQ(disk->mediaSize(), 0u);
  ASSERT_EQ(vmdk_write_flat_descriptor(dir.file("missing.vmdk").c_str(), raw.c_str()), 0);
  EXPECT_EQ(disk->mediaSize(), 0u); // asked once
  EXPECT_TRUE(disk->ataDiskGeometry()); // not remembered while absent
}

TEST_F(VMDKDiskTest, ImagesOnAReadOnlyFileSystemOpenReadOnly) {
  REQUIRE_ROOT();
  std::string view = dir.file("ro");
  run_tool_ok({"mkdir", view});
  run_tool_ok({"mount", "--bind", dir.path(), view});
  struct Unmount {
    std::string path;
    ~Unmount() { testsupport::run_tool({"umount", path}); }
  } unmount{view};
  run_tool_ok({"mount", "-o", "remount,bind,ro", view});

  auto disk = VMDKDisk::diskWithPath(view + "/disk.vmdk");
  auto reader = disk->diskCacheWithOptions(nullptr);
  ASSERT_TRUE(reader) << strerror(errno);
  EXPECT_FALSE(reader->writable());
  char b[512];
  EXPECT_TRUE(reader->readFrom(0, b, sizeof b));
  errno = 0;
  EXPECT_FALSE(disk->diskCacheWithOptions(&kKXDiskCacheOptionsWritable));
  EXPECT_EQ(errno, EROFS);
  reader.reset();
  errno = 0;
  EXPECT_FALSE(disk->diskCacheWithOptions(&kKXDiskCacheOptionsWritable));
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(disk->mediaSize(), kRawSize);
}

TEST_F(VMDKDiskTest, MountUnmountAndEject) {
  auto disk = VMDKDisk::diskWithPath(descriptor);
  Error error;
  EXPECT_FALSE(disk->mountWithOptions(0, &error));
  EXPECT_EQ(error.domain(), KXDiskArbitrationErrorDomain);
  EXPECT_EQ(error.code(), kDAReturnUnsupported);
  auto s = KXDiskSynchroniser::synchroniser();
  disk->mountWithCallback(s);
  EXPECT_TRUE(s->waitUntilDate(std::nullopt));
  EXPECT_TRUE(disk->unmountWithOptions(0, &error));
  EXPECT_TRUE(disk->claimWithOptions(0, &error));

  std::vector<std::string> events;
  auto controller = std::make_shared<RecordingController>();
  controller->events = &events;
  VMDKDisk::setMainController(controller);
  auto eject = std::make_shared<RecordingEject>();
  eject->events = &events;
  disk->ejectWithCallback(eject);
  VMDKDisk::setMainController(nullptr);
  EXPECT_EQ(events, (std::vector<std::string>{"ejected", "disappeared"}));
  EXPECT_EQ(controller->disk, disk);
}
