// The HFS support class on real maps: the inspector's properties of every
// kind of volume (our format's HFS Plus, HFSX, journaled, wrapped and legacy
// volumes, hformat's and xorriso's) against fsstat, blkid, hvol and the
// header bytes; the size bounds; the last used block found in the
// background; an external journal device; renaming; the clone's new
// identity; the used bitmap against blkls; and the class's small answers.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app-common/KXDiskArbitration/KXDiskArbitration.h"
#include "libfsutils/endian.h"
#include "libfsutils/kxreadwrite.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_wrapped.h"
#include "libhfs/hfs_write.h"
#include "platform/foundation/assertion.h"
#include "shared/operations/PartOperation.h"
#include "shared/support/PartitionSupportProgress.h"
#include "platform/diskarb/simulated.h"
#include "platform/foundation/log.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/disk/KXUUID.h"
#include "shared/support/FileSystemRepresentation.h"
#include "shared/support/HFSPartitionSupportClass.h"
#include "shared/support/bitmaps/KXUsedBitmap.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/fixtures/hfs/move_test_util.h"
#include "tests/shared/support/support_test_classes.h"
#include "tests/support/judges.h"
#include "tests/shared/support/hfs_support_doubles.h"

using namespace supporttest;

namespace {

using namespace hfssupporttest;

// A typical disk test here builds a raw image, writes volumes into its partitions through the
// engine or an outside tool, lets the map controller read the disk, and then compares the support
// object's answers with what independent tools and the raw bytes say of the same sectors.
// HFSSupportTest holds the shared steps: making the disk, fetching a partition from the
// controller's map, and making a context to operate through. After a commit the context's caches
// are closed before a tool reads the image, and the controller's map is flushed where the
// partition is looked at again. Other tests need no disk and check values computed from a map, a
// property list or a parameter set in memory.
constexpr uint64_t kMiB = 1ull << 20;
// Both partitions of the test disks: 32 MiB each, the second right after
// the first.
constexpr uint64_t kFirstStart = 2048, kSecondStart = 2048 + 65536, kPartitionSectors = 65536;
// 65536 sectors of 512 bytes make 33554432 bytes. Map positions and sizes count 512-byte sectors
// while the engine's calls take bytes, so a start is multiplied by 512 on its way to the engine:
// the second partition's 67584 becomes 34603008. Mixing the two units still compiles, so check the
// unit whenever an offset is passed on.
constexpr uint64_t kPartitionBytes = kPartitionSectors * 512;

// No range check is made here or in be32At: the caller must pass a string that holds the whole
// field. The callers below read 512 bytes of a header, or 52 of the journal info block, before
// they pick fields out of them.
uint16_t be16At(const std::string &bytes, size_t at) { return load_be16(reinterpret_cast<const uint8_t *>(bytes.data()) + at); }
uint32_t be32At(const std::string &bytes, size_t at) { return load_be32(reinterpret_cast<const uint8_t *>(bytes.data()) + at); }

// UUIDs are compared in lower case because the support class and blkid need not print them in the
// same case.
std::string lower(std::string s) {
  // std::tolower is undefined for negative arguments other than EOF, and a plain char may be
  // negative from 0x80 on, so the lambda takes each byte as unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// blkid's UUID of the volume at `offset` of `image`.
std::string blkidUUID(const std::string &image, uint64_t offset) {
  // With -p blkid probes the bytes at the offset itself instead of answering from its cache, which
  // matters because the tests rewrite the same image. The export format puts one NAME=value pair
  // on a line.
  std::string out = testsupport::run_tool_ok({"blkid", "-p", "-O", std::to_string(offset), "-o", "export", image});
  // The newline in the label ties the match to the start of a line; without it a name that merely
  // ends in UUID, such as PARTUUID, could match first. If blkid prints no UUID, the result is
  // lineAfter's "<missing" text, which the properties test looks for.
  return lower(lineAfter(out, "\nUUID="));
}

// The partition `length` bytes at `offset` copied out to a file of its own.
std::string extract(const testsupport::TempDir &dir, const std::string &image, uint64_t offset, uint64_t length,
                    const std::string &name) {
  // An earlier file of the same name is overwritten, so tests that loop over cases can reuse
  // "wrapper.img".
  std::string out = dir.file(name);
  // dd counts in 512-byte blocks here, so `offset` and `length` must be multiples of 512; a
  // remainder would be cut off by the divisions. The sparse conversion leaves holes for blocks of
  // zeros, which keeps the 32 MiB copies small on disk.
  testsupport::run_tool_ok({"dd", "if=" + image, "of=" + out, "bs=512", "skip=" + std::to_string(offset / 512),
                            "count=" + std::to_string(length / 512), "conv=sparse", "status=none"});
  return out;
}

// hvol's report of a legacy HFS volume that fills `image`.
std::string hvol(const testsupport::TempDir &dir, const std::string &image) {
  // hmount, hvol and humount are separate processes that remember the current volume in a file in
  // the home directory. Pointing HOME at the test's own directory keeps tests that run side by
  // side from seeing each other's volume, so the three calls must all get the same value.
  const std::string home = "HOME=" + dir.path();
  testsupport::run_tool_ok({"env", home, "hmount", image});
  std::string out = testsupport::run_tool_ok({"env", home, "hvol"});
  testsupport::run_tool_ok({"env", home, "humount"});
  return out;
}

// Files and a folder written through the engine.
bool fill(HFSVolume *v, int files) {
  // File i holds 9000 * (i + 1) bytes of one letter: 9000 of 'a', 18000 of 'b', 27000 of 'c' and
  // so on. The contents differ between files, so a mix-up shows in the sums.
  for (int i = 0; i < files; i++) {
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, ("file " + std::to_string(i)).c_str(), "w", 0u, 0u, 0);
    if (!f)
      return false;
    std::string data(size_t(9000 * (i + 1)), char('a' + i));
    // A short write counts as a failure too. The size is cast to a signed type so that a negative
    // error result is compared as a negative number.
    bool ok = hfs_write(f, HFSDataFork, 0, data.data(), data.size()) == int64_t(data.size());
    // Closed before the result is looked at, so the early return on a failed write leaves no open
    // file behind in the volume.
    hfs_close(f);
    if (!ok)
      return false;
  }
  // The folder is made on HFS Plus and HFSX volumes; a legacy volume gets the files alone and
  // still counts as filled.
  if (hfs_fs_is_hfs_plus(v)) {
    uint32_t cnid = 0;
    return hfs_mkdir(v, kHFSRootFolderID, "folder", &cnid) == 0;
  }
  return true;
}

// Formats `size` bytes at `offset` of the raw image with `p` and files.
void formatAt(const std::string &raw, uint64_t offset, uint64_t size, hfs_format_parameters p, int files = 3) {
  // Opened for writing, unlike the read-only images the checks use. The image and its cache live
  // until this function returns, so the volume is closed first, on the last line.
  hfstest::Image img(raw, O_RDWR);
  // An ASSERT in a void helper leaves just this helper. The calling test goes on, and will usually
  // report a second failure when it finds no volume.
  ASSERT_TRUE(img.c);
  HFSVolume *v = hfs_fs_create(img.c, offset, size, &p);
  ASSERT_TRUE(v) << hfstest::last_error_text();
  // With `files` 0 the volume stays as the format left it. The external journal test uses that,
  // since it writes the journal's header by hand afterwards.
  if (files) {
    EXPECT_TRUE(fill(v, files)) << hfstest::last_error_text();
  }
  hfs_fs_close(v);
}

// The bounds the Part asks of a volume, from the engine's byte counts.
struct Bounds {
  // Both are in 512-byte sectors, also on a disk with larger blocks, so that they can be compared
  // directly with a partition's size.
  uint64_t minimum = 0, maximum = 0;
};
// Answers nullopt when the engine refuses either computation. That happens for a legacy volume,
// and for a wrapper whose embedded volume does not open; the tests expect the partition's own size
// as both bounds in those cases.
std::optional<Bounds> engineBounds(HFSVolume *v, uint32_t realBlock) {
  uint64_t minBytes = 0, maxBytes = 0;
  if (hfs_fs_compute_minimum_wrapped_size(v, realBlock, &minBytes) < 0 ||
      hfs_fs_compute_maximum_wrapped_size(v, realBlock, &maxBytes) < 0)
    return std::nullopt;
  // Rounding goes first to the volume's allocation block and then to the device block, so a bound
  // is one that both can represent.
  const uint64_t a = hfs_fs_block_size(v);
  // The minimum is rounded up and the maximum down, so neither rounded bound falls outside what
  // the engine allows. With allocation blocks of 4096 and device blocks of 512, a minimum of 10000
  // bytes becomes 12288, or 24 sectors, and a maximum of 10000 bytes becomes 8192, or 16 sectors.
  // `u` must not be zero.
  auto up = [](uint64_t n, uint64_t u) { return (n + u - 1) / u * u; };
  auto down = [](uint64_t n, uint64_t u) { return n / u * u; };
  return Bounds{up(up(minBytes, a), realBlock) / 512, down(down(maxBytes, a), realBlock) / 512};
}

// ---------------------------------------------------------------- fixture

class HFSSupportTest : public SupportMapTest {
protected:
  // A GPT disk of two 32 MiB Apple_HFS partitions (sgdisk), as an image disk
  // that counts the caches asked of it.
  std::shared_ptr<controllertest::ImageDisk> gptDisk(std::string *raw, const std::vector<std::string> &extra = {}) {
    // -o starts an empty table, and each -n gives number, start and size. The type AF00 is
    // sgdisk's code for Apple HFS, which is what leads the map to this support class.
    std::vector<std::string> args{"-o",
                                  "-n", "1:" + std::to_string(kFirstStart) + ":+32M", "-t", "1:AF00", "-c", "1:First",
                                  "-n", "2:" + std::to_string(kSecondStart) + ":+32M", "-t", "2:AF00", "-c", "2:Second"};
    // The additional arguments come last, after both partitions exist, so they can change what was
    // just created.
    args.insert(args.end(), extra.begin(), extra.end());
    // The counter gives each disk of a test its own file name, so a loop over cases does not write
    // onto the image of the case before. The second partition ends 65 MiB into the 96 MiB disk,
    // which leaves the resize tests room to grow it to 48 MiB (ending at 81 MiB) but not to 200
    // MiB.
    std::string vmdk = controllertest::sgdiskImage(dir, "gpt" + std::to_string(disks_++), 96 * kMiB, args, raw);
    return controllertest::ImageDisk::make(vmdk);
  }

  // The partition starting at `base` in the device's map as read now.
  // `wait`: the read waits for the background jobs it started (and then
  // reads their answers in).
  std::shared_ptr<PartitionObj> readPartition(const KXDiskRef &disk, int64_t base, bool wait = true) {
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk, wait ? 0 : kPMCMapOptionDontWait);
    EXPECT_TRUE(map);
    if (!map)
      return nullptr;
    // The fixture holds on to the maps it has read until the test ends, so a test can keep
    // partitions from several reads side by side without an earlier map being released under them.
    maps_.push_back(map);
    for (const auto &p : map->partitions())
      if (p->base() == base)
        return p;
    // A missing partition is recorded as a failure and answered with null, so callers still have
    // to test the pointer before they use it.
    ADD_FAILURE() << "no partition at " << base;
    return nullptr;
  }

  // The map read again (its details kept).
  std::shared_ptr<PartitionObj> rereadPartition(const KXDiskRef &disk, int64_t base, bool wait = true) {
    // The controller keeps the map it has read, and the partition's properties with it. After a
    // test has written to the image, a read without this flush could answer from before the
    // change.
    controller->flushPartitionMapsForDevice(disk, false);
    return readPartition(disk, base, wait);
  }

  // The map as read once the search for the last used block has finished.
  // (A job that ends before the first read has stored its map finds no map
  // to flush, so the map is read once more.)
  std::shared_ptr<PartitionObj> settledPartition(const KXDiskRef &disk, int64_t base) {
    // The result is dropped on purpose: this read starts the search for the last used block, and
    // its partition may not show the answer yet. The partition to use is the one from the reread
    // below.
    readPartition(disk, base);
    controller->waitForBackgroundJobsToFinish();
    return rereadPartition(disk, base);
  }

  // A committing context of the controller.
  std::shared_ptr<KXOperationContext> committingContext() {
    // There is no operation controller here, so the map controller has to be set by hand on the
    // next line. Whoever asks for a context must call closeAllCaches on it after the operation and
    // before a tool reads the image.
    auto context = KXOperationContext::contextWithOperationController(nullptr);
    context->setMapController(controller);
    // Operations write to the disk with this set. The preview tests take the same context and
    // switch it back to false.
    context->setShouldCommit(true);
    return context;
  }

  // The pointer is borrowed: the unique_ptr must stay alive as long as it is used. Null comes back
  // for an empty pointer as well as for an object of another support class.
  static HFSPartitionSupportObject *hfsObject(const std::unique_ptr<PartitionSupportObject> &object) {
    return dynamic_cast<HFSPartitionSupportObject *>(object.get());
  }

  // Filled by readPartition and never emptied within a test; see there why the maps are held.
  std::vector<FrozenPartitionMapRef> maps_;

private:
  // Starts at 0 for each test, since GoogleTest makes a new fixture object every time. The names
  // cannot clash as long as one fixture has one directory.
  int disks_ = 0;
};

// ---------------------------------------------------------------- properties

enum class Maker { Ours, Hformat, Xorriso };

// One volume to make and what the inspector must say of it. `type` and `flags` reach the engine
// for Maker::Ours; the outside tools decide for themselves, so their rows leave both 0. `wrapped`
// and `legacy` also steer the test: the first moves the header comparison to the embedded volume,
// the second reads the header as a master directory block.
struct KindCase {
  const char *label;
  Maker maker;
  uint32_t type;
  uint8_t flags;
  const char *typeText;
  bool caseSensitive;
  bool wrapped;
  bool legacy;
};

// GoogleTest finds this by argument-dependent lookup and prints the label when a case fails;
// without it the struct would be shown as raw bytes.
void PrintTo(const KindCase &c, std::ostream *os) { *os << c.label; }

class HFSSupportProperties : public HFSSupportTest, public ::testing::WithParamInterface<KindCase> {};

// The volume is made first and the partition read until its background search is done. The checks
// then go from the list's shape to where the shown volume lies, its size bounds, its identity, its
// counts and at last the attribute bits. `offset` stays at the start of the partition throughout,
// while `shown` moves to the embedded volume of a wrapper.
TEST_P(HFSSupportProperties, TheInspectorShowsWhatTheToolsRead) {
  const KindCase &c = GetParam();
  REQUIRE_TOOL("fsstat");
  REQUIRE_TOOL("blkid");
  REQUIRE_TOOL("hvol");
  std::string raw;
  KXDiskRef disk;
  // These fit the first partition of gptDisk. The xorriso branch replaces both, because that image
  // brings a partition of its own.
  uint64_t offset = kFirstStart * 512, length = kPartitionBytes;
  std::string expectedName = "Kind Volume";
  if (c.maker == Maker::Xorriso) {
    REQUIRE_TOOL("xorriso");
    std::string src = dir.file("src");
    hfsrig::TreeOptions tree;
    tree.files = 6;
    hfsrig::generate_tree(src, tree);
    raw = dir.file("xorriso.raw");
    hfsrig::Volume vol = hfsrig::make_hfsplus(src, raw, 512);
    ASSERT_FALSE(vol.image.empty());
    offset = vol.offset;
    length = vol.length;
    // The descriptor refers to the raw file, so the controller reads through a VMDK disk while the
    // tools read the very same bytes from `raw`.
    std::string vmdk = dir.file("xorriso.vmdk");
    ASSERT_EQ(vmdk_write_flat_descriptor(vmdk.c_str(), raw.c_str()), 0);
    disk = VMDKDisk::diskWithPath(vmdk);
    // The name was not chosen by this test, so sleuthkit's reading of the volume is taken as the
    // expected one.
    expectedName = lineAfter(testsupport::run_tool_ok({"fsstat", "-o", std::to_string(offset / 512), raw}),
                             "Volume Name: ");
  } else {
    disk = gptDisk(&raw);
    if (c.maker == Maker::Hformat) {
      // hformat gets a file that is the volume from its first byte to its last. It is therefore
      // formatted apart and copied into the partition afterwards.
      std::string part = dir.file("hformat.img");
      testsupport::make_sparse_image(part, kPartitionBytes);
      testsupport::run_tool_ok({"env", "HOME=" + dir.path(), "hformat", "-l", expectedName, part});
      // Attribute bits legacy HFS does not show: 0 to 4 and "no cache
      // needed" (10), beside "unmounted" (8) and "spared blocks" (9), in
      // both master directory blocks.
      std::string attributes(2, '\0');
      // 0x079F sets bits 0 to 4 and 7 to 10. Of these, bits 7, 8 and 9 must come through in
      // "Flags", which makes 0x0380 further down; the others test that the class drops them.
      store_be16(reinterpret_cast<uint8_t *>(attributes.data()), 0x079F);
      testsupport::write_file_range(part, 1024 + 10, attributes);
      // The second copy of the block starts 1024 bytes before the end of the volume, at byte
      // 33553408 of these 32 MiB. Both copies are changed alike so that they keep agreeing.
      testsupport::write_file_range(part, kPartitionBytes - 1024 + 10, attributes);
      // notrunc is needed so that dd does not cut off the disk behind the partition. Skipping
      // blocks of zeros is right only because the partition is still empty: on a used one the old
      // bytes would shine through.
      testsupport::run_tool_ok({"dd", "if=" + part, "of=" + raw, "bs=512", "seek=" + std::to_string(kFirstStart),
                                "conv=notrunc,sparse", "status=none"});
    } else {
      formatAt(raw, offset, length, params(c.type, c.flags, expectedName.c_str()));
    }
  }

  // The settled read is needed because "Last Used Block" is expected in the key list below, and it
  // appears there once the search has stored an answer.
  std::shared_ptr<PartitionObj> p = settledPartition(disk, int64_t(offset / 512));
  ASSERT_TRUE(p);
  // Compared by address: the partition must use the one shared instance, not an equal object.
  ASSERT_EQ(p->supportClass(), &HFSPartitionSupportClass::shared());
  EXPECT_EQ(p->filesystemValidity(), kFilesystemValidityValid);
  const auto &list = p->filesystemProperties();
  ASSERT_TRUE(list);
  // getFilesystemProperty also finds entries inside groups. "Journaled" lies under "Flags" and
  // "Wrapped Offset" under the wrapped group, although neither is among the top-level keys
  // collected below. A key that is nowhere gives a nil value.
  auto value = [&](const std::string &key) { return p->getFilesystemProperty(key); };

  // The order of the Data model, the wrapped group at index 5.
  std::vector<std::string> keys;
  for (const auto &q : *list)
    keys.push_back(q->key());
  std::vector<std::string> expectedKeys{kPropVolumeName, "Volume UUID", kPropFSType, "FS Version", "Case Sensitive",
                                        "Wrapped", "Flags", kPropClusterSize, "File Count", "Folder count",
                                        kPropFreeCount, "Last Used Block"};
  if (c.wrapped)
    expectedKeys.insert(expectedKeys.begin() + 5, "Wrapped Filesystem Group");
  // xorriso writes a free count of 0 beside a bitmap with free blocks: the
  // search calls that inconsistent and stores nothing.
  if (c.maker == Maker::Xorriso)
    expectedKeys.pop_back();
  // The lists are compared whole, so a missing, surplus or misplaced property fails here. New
  // top-level properties have to be added to the expected keys at their exact position.
  EXPECT_EQ(keys, expectedKeys);

  EXPECT_EQ(value(kPropFSType).stringValue(), c.typeText);
  EXPECT_EQ(value("Case Sensitive"), TMValue(c.caseSensitive));
  EXPECT_EQ(value("Wrapped"), TMValue(c.wrapped));

  // Where the shown volume lies: a wrapper shows its embedded volume.
  uint64_t shown = offset;
  if (c.wrapped) {
    // The wrapper's master directory block begins 1024 bytes into the partition, as the header of
    // a plain volume does.
    const std::string mdb = testsupport::read_file_range(raw, offset + 1024, 512);
    ASSERT_EQ(be16At(mdb, 0), kHFSSigWord);
    // The start is counted in the wrapper's allocation blocks, and those begin at a sector given
    // separately. Start block 10 with blocks of 4096 bytes and a first sector of 16 gives 10 *
    // 4096 + 16 * 512 = 49152 bytes, shown as sector 96. The casts keep the product from
    // overflowing 32 bits.
    const uint64_t embeddedOffset =
        uint64_t(be16At(mdb, 126)) * be32At(mdb, 20) + uint64_t(be16At(mdb, 28)) * 512;
    const uint64_t embeddedLength = uint64_t(be16At(mdb, 128)) * be32At(mdb, 20);
    // The group's offset counts from the start of the partition, not of the disk, and both values
    // are in 512-byte sectors.
    EXPECT_EQ(value("Wrapped Offset").uint64Value(), embeddedOffset / 512);
    EXPECT_EQ(value("Wrapped Size").uint64Value(), embeddedLength / 512);
    // From here on fsstat and the header bytes are read at the embedded volume. blkid and hvol are
    // still given the wrapper's start.
    shown = offset + embeddedOffset;
    // sleuthkit finds the embedded volume there.
    std::string fs = testsupport::run_tool_ok({"fsstat", "-o", std::to_string(shown / 512), raw});
    EXPECT_NE(fs.find("HFS+"), std::string::npos) << fs;
    // Its own bounds.
    hfstest::Image img(raw);
    // Opened by its place on the disk rather than through the wrapper, so the bounds found are
    // those of the embedded volume alone.
    HFSVolume *e = hfs_open(img.c, shown, shown, embeddedLength, "r");
    ASSERT_TRUE(e) << hfstest::last_error_text();
    std::optional<Bounds> inner = engineBounds(e, 512);
    // Closed before the assertion below, so a failure there does not leave the volume open.
    hfs_fs_close(e);
    ASSERT_TRUE(inner);
    EXPECT_EQ(value("Wrapped Minimum Size").uint64Value(), inner->minimum);
    EXPECT_EQ(value("Wrapped Maximum Size").uint64Value(), inner->maximum);
    // The wrapper's own name and free space, as hfsutils reads them.
    std::string wrapper = hvol(dir, extract(dir, raw, offset, length, "wrapper.img"));
    EXPECT_NE(wrapper.find("Volume name is \"" + expectedName + "\""), std::string::npos) << wrapper;
  }

  // Sizes: the engine's byte counts rounded; legacy HFS has none, so its
  // bounds are the partition's size.
  {
    // The expected bounds come from a second, read-only opening of the same bytes, apart from the
    // controller's caches.
    hfstest::Image img(raw);
    HFSVolume *v = hfs_open(img.c, offset, offset, length, "r");
    ASSERT_TRUE(v) << hfstest::last_error_text();
    std::optional<Bounds> bounds = engineBounds(v, 512);
    hfs_fs_close(v);
    if (c.legacy) {
      EXPECT_FALSE(bounds);
      // Both bounds equal to the size mean that a legacy volume can neither grow nor shrink.
      EXPECT_EQ(p->realMinimumSize(), p->size());
      EXPECT_EQ(p->realMaximumSize(), p->size());
    } else {
      ASSERT_TRUE(bounds);
      EXPECT_EQ(p->realMinimumSize(), bounds->minimum);
      EXPECT_EQ(p->realMaximumSize(), bounds->maximum);
      // Whatever the engine computes, the present size must lie within the bounds; otherwise the
      // volume as it stands would count as impossible.
      EXPECT_LE(p->realMinimumSize(), p->size());
      EXPECT_GE(p->realMaximumSize(), p->size());
    }
  }

  // Both formats keep this block 1024 bytes after the start of the volume. The field offsets
  // differ, so the code below branches on `legacy` before it reads any.
  const std::string header = testsupport::read_file_range(raw, shown + 1024, 512);
  // blkid names the volume by its Finder information's identifier; hformat
  // leaves that zero, and blkid then gives none.
  const std::string identifier = c.legacy ? testsupport::read_file_range(raw, shown + 1024 + 92 + 24, 8)
                                          : testsupport::read_file_range(raw, shown + 1024 + 80 + 24, 8);
  // The identifier is the last 8 of 32 bytes of Finder information, which start at byte 92 of a
  // master directory block and at byte 80 of an HFS Plus header, so it lies at 116 or 104. All
  // zeros means no UUID, and blkidUUID then returns its "<missing" text.
  if (identifier == std::string(8, '\0'))
    EXPECT_EQ(blkidUUID(raw, offset).rfind("<missing", 0), 0u);
  else
    EXPECT_EQ(lower(value("Volume UUID").stringValue()), blkidUUID(raw, offset));
  // The name is kept both as the partition's filesystem name and as a property, and the two have
  // to agree.
  EXPECT_EQ(p->filesystemName(), std::optional<std::string>(expectedName));
  EXPECT_EQ(value(kPropVolumeName).stringValue(), expectedName);

  uint32_t attributes = 0;
  if (c.legacy) {
    ASSERT_EQ(be16At(header, 0), kHFSSigWord);
    // 0x8380 keeps bits 7, 8, 9 and 15, the ones the class shows for a legacy volume. The
    // comparisons of the flags below use this masked value.
    attributes = be16At(header, 10) & 0x8380;
    if (c.maker == Maker::Hformat) {
      EXPECT_EQ(attributes, 0x0380u);
      // Bit 10 and bits 0 to 4 are set on disk in this case, so a false value shows that they are
      // masked out and not merely absent.
      EXPECT_EQ(value("No cache needed"), TMValue(false));
      EXPECT_EQ(value("Cleared Unused B-Tree Nodes"), TMValue(false));
    }
    EXPECT_EQ(value("FS Version").uint64Value(), 0u);
    std::string vol = hvol(dir, extract(dir, raw, offset, length, "legacy.img"));
    EXPECT_NE(vol.find("Volume name is \"" + expectedName + "\""), std::string::npos) << vol;
    // hvol reports free bytes and the property counts sectors, hence the factor of 512.
    EXPECT_EQ(value(kPropFreeCount).uint64Value() * 512, hfstest::number_after(vol, "Volume has ")) << vol;
    EXPECT_EQ(value(kPropClusterSize).uint64Value(), be32At(header, 20));
    EXPECT_EQ(value("File Count").uint64Value(), be32At(header, 84));
    EXPECT_EQ(value("Folder count").uint64Value(), be32At(header, 88));
  } else {
    attributes = be32At(header, 4);
    // HFS Plus and HFSX keep their version in the two bytes after the signature. A legacy volume
    // has none, and the branch above expects 0 for it.
    EXPECT_EQ(value("FS Version").uint64Value(), be16At(header, 2));
    std::string fs = testsupport::run_tool_ok({"fsstat", "-o", std::to_string(shown / 512), raw});
    EXPECT_EQ(value(kPropVolumeName).stringValue(), lineAfter(fs, "Volume Name: "));
    const uint64_t blockSize = hfstest::number_after(fs, "Allocation Block Size: ");
    EXPECT_EQ(value(kPropClusterSize).uint64Value(), blockSize);
    EXPECT_EQ(value("File Count").uint64Value(), hfstest::number_after(fs, "Number of files: "));
    EXPECT_EQ(value("Folder count").uint64Value(), hfstest::number_after(fs, "Number of folders: "));
    // fsstat counts free allocation blocks while the property is in sectors: 7000 free blocks of
    // 4096 bytes would be shown as 56000.
    EXPECT_EQ(value(kPropFreeCount).uint64Value(), hfstest::number_after(fs, "Number of Free Blocks: ") * blockSize / 512);
  }
  EXPECT_EQ(value("Flags").uint64Value(), attributes);
  const std::vector<std::pair<const char *, uint32_t>> bits{
      {"Hardware Lock", 7}, {"Unmounted", 8}, {"Spared Blocks", 9}, {"No cache needed", 10},
      {"Inconsistent Boot Volume", 11}, {"CNIDs reused", 12}, {"Journaled", 13},
      {"Serious Inconsistencies Detected", 14}, {"Software Lock", 15}};
  // The group itself is fetched here, because `value` gives an entry's value and not its children.
  TMPropertyRef flags = TMProperty::find(list.get(), "Flags");
  ASSERT_TRUE(flags && flags->children());
  // Nine entries for the single bits in the table above, and one more that sums up bits 0 to 4.
  EXPECT_EQ(flags->children()->size(), 10u);
  for (const auto &[key, bit] : bits)
    EXPECT_EQ(value(key), TMValue(bool((attributes >> bit) & 1))) << key;
  // Five bits fold into one Boolean: it is true as soon as one of bits 0 to 4 is set.
  EXPECT_EQ(value("Cleared Unused B-Tree Nodes"), TMValue((attributes & 0x1F) != 0));
  // The loop above would also pass if the volume had been made without a journal, since both sides
  // would be false. This check makes sure the format really set the bit.
  if (c.flags & HFS_FORMAT_JOURNALED) {
    EXPECT_TRUE(attributes & kHFSVolumeJournaledMask);
  }
}

// The labels become part of the test names, so each must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Kinds, HFSSupportProperties,
    ::testing::Values(
        KindCase{"HFSPlus", Maker::Ours, HFS_FORMAT_HFSPLUS, 0, "HFS+ (Mac OS Extended)", false, false, false},
        KindCase{"HFSXCaseSensitive", Maker::Ours, HFS_FORMAT_HFSX, HFS_FORMAT_CASE_SENSITIVE,
                 "HFSX (Mac OS Extended)", true, false, false},
        KindCase{"HFSXCaseFolding", Maker::Ours, HFS_FORMAT_HFSX, 0, "HFSX (Mac OS Extended)", false, false, false},
        KindCase{"Journaled", Maker::Ours, HFS_FORMAT_HFSPLUS, HFS_FORMAT_JOURNALED, "HFS+ (Mac OS Extended)", false,
                 false, false},
        KindCase{"Wrapped", Maker::Ours, HFS_FORMAT_HFSPLUS, HFS_FORMAT_WRAPPED, "HFS+ (Mac OS Extended)", false, true,
                 false},
        KindCase{"LegacyHFS", Maker::Ours, HFS_FORMAT_HFS, 0, "HFS (Mac OS Standard)", false, false, true},
        KindCase{"Hformat", Maker::Hformat, 0, 0, "HFS (Mac OS Standard)", false, false, true},
        KindCase{"Xorriso", Maker::Xorriso, 0, 0, "HFS+ (Mac OS Extended)", false, false, false}),
    [](const ::testing::TestParamInfo<KindCase> &info) { return std::string(info.param.label); });

// Two units meet in this test. sgdisk counts the loop device's 4096-byte blocks, while the map
// counts 512-byte sectors: blocks 256 and 8448 are sectors 2048 and 67584. The bounds have to come
// out as whole device blocks, which the map expresses as multiples of 8 sectors.
TEST_F(HFSSupportTest, OnFourKiBSectorsTheBoundsAreRoundedToTheDeviceBlock) {
  REQUIRE_LOOP_DEVICES();
  REQUIRE_TOOL("sgdisk");
  const std::string image = dir.file("4k.img");
  testsupport::make_sparse_image(image, 96 * kMiB);
  // The loop device is what makes the blocks 4096 bytes; the image file alone could not. Attaching
  // it needs rights a test run may lack, hence the requirement at the top.
  testsupport::LoopDevice loop(image, 4096);
  ASSERT_TRUE(loop.attached()) << loop.error();
  // Device blocks of 4096 bytes: two 32 MiB partitions from 1 MiB on.
  testsupport::run_tool_ok({"sgdisk", "-o", "-n", "1:256:+32M", "-t", "1:AF00", "-n", "2:8448:+32M", "-t", "2:AF00",
                            loop.path()});
  for (uint8_t flags : {uint8_t(0), uint8_t(HFS_FORMAT_WRAPPED)}) {
    hfs_format_parameters p = params(HFS_FORMAT_HFSPLUS, flags, flags ? "Wrapped 4K" : "Plain 4K");
    // params() fills in 512, so the device's block size has to be set again before the volume is
    // created.
    p.partition_block_size = 4096;
    // The plain volume goes into the first partition and the wrapped one into the second, and the
    // loop below picks the offsets in the same way.
    formatAt(loop.path(), (flags ? 8448 : 256) * 4096ull, kPartitionBytes, p, 4);
  }
  auto disk = LoopDisk::make(loop.path(), 4096, 96 * kMiB);
  for (uint8_t flags : {uint8_t(0), uint8_t(HFS_FORMAT_WRAPPED)}) {
    SCOPED_TRACE(flags ? "wrapped" : "plain");
    const uint64_t offset = (flags ? 8448 : 256) * 4096ull;
    std::shared_ptr<PartitionObj> q = readPartition(disk, int64_t(offset / 512));
    ASSERT_TRUE(q);
    // A precondition for the rest: if the map took the disk for one with 512-byte blocks, the
    // rounding below would test nothing new.
    ASSERT_EQ(q->realBlockSize(), 4096u);
    ASSERT_TRUE(q->filesystemProperties());
    hfstest::Image img(loop.path());
    HFSVolume *v = hfs_open(img.c, offset, offset, kPartitionBytes, "r");
    ASSERT_TRUE(v) << hfstest::last_error_text();
    std::optional<Bounds> bounds = engineBounds(v, 4096);
    ASSERT_TRUE(bounds);
    EXPECT_EQ(q->realMinimumSize(), bounds->minimum);
    EXPECT_EQ(q->realMaximumSize(), bounds->maximum);
    // 4096 / 512 is 8, so a remainder here would put the end of the volume inside a device block.
    EXPECT_EQ(q->realMinimumSize() % 8, 0u);
    EXPECT_EQ(q->realMaximumSize() % 8, 0u);
    if (flags) {
      // The embedded volume's own bounds are rounded to the same device block as the wrapper's. It
      // is opened through the wrapper, which is closed after it at the end of the loop.
      HFSVolume *e = hfs_fs_open_embedded(v, "r");
      ASSERT_TRUE(e);
      std::optional<Bounds> inner = engineBounds(e, 4096);
      hfs_fs_close(e);
      ASSERT_TRUE(inner);
      EXPECT_EQ(q->getFilesystemProperty("Wrapped Minimum Size").uint64Value(), inner->minimum);
      EXPECT_EQ(q->getFilesystemProperty("Wrapped Maximum Size").uint64Value(), inner->maximum);
    }
    hfs_fs_close(v);
  }
  // `loop` and `disk` are locals and go away before the fixture's controller does, so the
  // controller lets go of the device here, while it is still attached.
  controller->closeEverything();
}

// Two failures that must stay apart: a partition in which nothing opens gets an invalid
// filesystem, while a wrapper that opens without its embedded volume keeps its partition's size as
// both bounds but shows no properties and no name.
TEST_F(HFSSupportTest, AVolumeThatDoesNotOpenChangesNothingAndABrokenEmbeddedVolumeLeavesTheSizes) {
  std::string raw;
  auto disk = gptDisk(&raw);
  formatAt(raw, kFirstStart * 512, kPartitionBytes, params(HFS_FORMAT_HFSPLUS, HFS_FORMAT_WRAPPED, "Broken"));
  // The second partition holds nothing; the first one's embedded volume
  // loses its header.
  const std::string mdb = testsupport::read_file_range(raw, kFirstStart * 512 + 1024, 512);
  // The same sum as in the properties test: embedded start block times the wrapper's block size,
  // plus the first allocation sector times 512.
  const uint64_t embedded = uint64_t(be16At(mdb, 126)) * be32At(mdb, 20) + uint64_t(be16At(mdb, 28)) * 512;
  {
    int fd = ::open(raw.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string zeros(1024, '\0');
    // 1024 zero bytes from the embedded header on, written past the wrapper's own directory block,
    // which stays readable. This happens before the controller first reads the disk, so no flush
    // is needed.
    ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), off_t(kFirstStart * 512 + embedded + 1024)), 1024);
    ::close(fd);
  }
  std::shared_ptr<PartitionObj> wrapper = readPartition(disk, kFirstStart);
  std::shared_ptr<PartitionObj> empty = readPartition(disk, kSecondStart);
  ASSERT_TRUE(wrapper && empty);
  // Nothing opened: the model's reset stands.
  EXPECT_FALSE(empty->filesystemProperties());
  EXPECT_EQ(empty->filesystemValidity(), kFilesystemValidityInvalid);
  // The wrapper opened: its sizes are set, nothing else.
  EXPECT_FALSE(wrapper->filesystemProperties());
  // The wrapper has a readable name of its own, but it is not offered in place of the embedded
  // volume's.
  EXPECT_FALSE(wrapper->filesystemName());
  hfstest::Image img(raw);
  HFSVolume *v = hfs_open(img.c, kFirstStart * 512, kFirstStart * 512, kPartitionBytes, "r");
  ASSERT_TRUE(v);
  uint64_t maxBytes = 0;
  // This shows why the sizes below stay put: the engine itself gives no bounds for this wrapper.
  ASSERT_EQ(hfs_fs_compute_maximum_wrapped_size(v, 512, &maxBytes), -1) << "the wrapped bounds need the embedded volume";
  hfs_fs_close(v);
  EXPECT_EQ(wrapper->realMinimumSize(), wrapper->size());
  EXPECT_EQ(wrapper->realMaximumSize(), wrapper->size());
  // No detail at all, not even the null marker a running search leaves: without a shown volume no
  // search was started.
  EXPECT_FALSE(controller->valueForKey(kHFSLastBlockDetailKey, *wrapper, disk).has_value());
}

// ---------------------------------------------------------------- last used block

// The highest allocated block below the trailing reserved blocks, as blkls
// lists the allocation.
uint64_t blklsLastUsedBlock(const std::string &raw, uint64_t offset, uint32_t blockSize) {
  // One entry for each allocation block, true where blkls calls the block allocated.
  std::vector<bool> used = hfstest::blkls_allocation(raw, offset);
  // The last 1024 bytes of a volume are in use whatever else it holds, so their blocks are left
  // out. Rounded up that is 2 blocks of 512 bytes, and 1 block of 1024 or 4096.
  const uint64_t reserved = (1024 + blockSize - 1) / blockSize;
  // The test comes before the decrement, so the body sees indexes from just below the reserved
  // blocks down to 0 and the unsigned counter does not wrap inside it. With 8192 blocks of 4096
  // bytes the first one looked at is 8190. The volume must have more blocks than are reserved.
  for (uint64_t i = used.size() - reserved; i-- > 0;)
    if (used[i])
      return i;
  // Also the answer when nothing is allocated, so the caller expects a value above 0 before it
  // trusts the comparison.
  return 0;
}

// The same, read by a script straight from the volume header and the
// allocation file's extents.
uint64_t scriptLastUsedBlock(const std::string &raw, uint64_t offset) {
  // The most significant bit of a bitmap byte stands for the lowest block: block 10 is bit 0x20 of
  // byte 1. The script reads just the eight extents kept in the header, so it suits volumes whose
  // allocation file needs no more than those. If no block were set, max would raise an error and
  // the tool run would fail.
  static const char *const kScript = R"(import struct, sys
image, offset = sys.argv[1], int(sys.argv[2])
f = open(image, 'rb')
f.seek(offset + 1024)
header = f.read(512)
block_size, total = struct.unpack('>II', header[40:48])
fork = header[112:192]
bitmap = b''
for i in range(8):
    start, count = struct.unpack('>II', fork[16 + 8 * i:24 + 8 * i])
    if count:
        f.seek(offset + start * block_size)
        bitmap += f.read(count * block_size)
reserved = (1024 + block_size - 1) // block_size
print(max(i for i in range(total - reserved) if bitmap[i // 8] & (0x80 >> (i % 8))))
)";
  // The image and the offset travel as arguments rather than inside the script, so nothing in the
  // path needs quoting. stoull stops at the newline that print adds.
  return std::stoull(testsupport::run_tool_ok({"python3", "-c", kScript, raw, std::to_string(offset)}));
}

// The stored detail goes through three states: nothing, a null marker while the search is pending,
// and the number. The marker is what keeps a second read from starting a second search, and the
// job counter makes that visible.
TEST_F(HFSSupportTest, TheLastUsedBlockIsSearchedForOnceInTheBackgroundAndShownAfterTheRefresh) {
  REQUIRE_TOOL("blkls");
  std::string raw;
  auto disk = gptDisk(&raw);
  hfs_format_parameters p = params(HFS_FORMAT_HFSPLUS, 0, "Last Block");
  // Fixed here because blklsLastUsedBlock is told 4096 below; a block size chosen by the engine
  // might differ.
  p.block_size = 4096;
  formatAt(raw, kFirstStart * 512, kPartitionBytes, p, 12);

  // The jobs thread is held until both reads are done.
  auto gate = std::make_shared<controllertest::Gate>();
  // The job occupies the jobs thread until the gate opens, so the search that the first read
  // schedules stays queued and the state in between can be examined.
  controller->scheduleJobOnTarget([gate] { gate->pass(); }, disk);
  // Waits until the thread really stands at the gate. After this the gate's own job has its
  // number, so `before` counts from the next one.
  ASSERT_TRUE(gate->waitForWaiting(1));
  const uint32_t before = controller->nextJobID();
  // This read must not wait for its jobs: the thread is held by the gate, and a waiting read would
  // never return.
  std::shared_ptr<PartitionObj> first = readPartition(disk, kFirstStart, false);
  ASSERT_TRUE(first);
  // The marker says that a search is on its way. It differs from having no detail, and the
  // inspector shows no value for it.
  EXPECT_TRUE(isPartitionSupportNullDetail(controller->valueForKey(kHFSLastBlockDetailKey, *first, disk)));
  EXPECT_TRUE(first->getFilesystemProperty("Last Used Block").isNil());
  EXPECT_EQ(controller->nextJobID(), before + 1) << "one job for the first read";
  // The flush drops the map but keeps the details, so this read meets the marker and schedules
  // nothing.
  std::shared_ptr<PartitionObj> second = rereadPartition(disk, kFirstStart, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(controller->nextJobID(), before + 1) << "none for a read while it runs";
  EXPECT_TRUE(second->getFilesystemProperty("Last Used Block").isNil());
  gate->open();
  controller->waitForBackgroundJobsToFinish();

  std::any stored = controller->valueForKey(kHFSLastBlockDetailKey, *second, disk);
  // The pointer form of any_cast gives null for another type, so this checks both that the answer
  // is there and that it is stored as uint32_t. The value is read below with the throwing form.
  ASSERT_TRUE(std::any_cast<uint32_t>(&stored));
  const uint64_t expected = blklsLastUsedBlock(raw, kFirstStart * 512, 4096);
  EXPECT_GT(expected, 0u);
  // The two judges have to agree with each other before the class's answer is held against them.
  EXPECT_EQ(scriptLastUsedBlock(raw, kFirstStart * 512), expected);
  EXPECT_EQ(std::any_cast<uint32_t>(stored), expected);
  // The test does not flush here: the finished job has flushed the map itself, so an ordinary read
  // picks up the stored number.
  std::shared_ptr<PartitionObj> after = readPartition(disk, kFirstStart);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->getFilesystemProperty("Last Used Block").uint64Value(), expected);
  EXPECT_EQ(controller->nextJobID(), before + 1) << "a stored answer schedules nothing";
  // Every cache the reads and the job opened is closed.
  EXPECT_TRUE(controller->registeredCaches().empty());
}

TEST_F(HFSSupportTest, ACancelledSearchStoresNothingAndClosesItsCache) {
  std::string raw;
  auto disk = gptDisk(&raw);
  formatAt(raw, kFirstStart * 512, kPartitionBytes, params(HFS_FORMAT_HFSPLUS, 0, "Cancelled"));
  auto gate = std::make_shared<controllertest::Gate>();
  controller->scheduleJobOnTarget([gate] { gate->pass(); }, disk);
  ASSERT_TRUE(gate->waitForWaiting(1));
  std::shared_ptr<PartitionObj> p = readPartition(disk, kFirstStart, false);
  ASSERT_TRUE(p);
  // The read has returned but its job is still queued, and the cache it was given stays open for
  // it. That is the cache the cancelled job must release.
  EXPECT_FALSE(controller->registeredCaches().empty()) << "the job holds the partition's cache";
  // Cancelled while the gate still holds the thread, so the search has not begun. Opening the gate
  // first would let it race with the cancellation.
  controller->cancelBackgroundJobs();
  gate->open();
  controller->waitForBackgroundJobsToFinish();
  std::any stored = controller->valueForKey(kHFSLastBlockDetailKey, *p, disk);
  // Holds both when there is no detail and when the null marker is left, since the cast gives null
  // unless a number was stored.
  EXPECT_FALSE(std::any_cast<uint32_t>(&stored));
  EXPECT_TRUE(controller->registeredCaches().empty());
}

// ---------------------------------------------------------------- journal device

class HFSSupportJournalDevice : public HFSSupportTest, public ::testing::WithParamInterface<bool> {};

// The volume lies in the first partition and its journal in the second, named by partition UUID.
// Opening the volume therefore needs the other partition while the map that lists both is still
// being read. With a Disk Arbitration backend the shown text also gains the device's BSD name.
TEST_P(HFSSupportJournalDevice, TheJournalDeviceIsShownByUUIDAndBSDNameWhereADiskHasOne) {
  const bool withDiskArbitration = GetParam();
  std::shared_ptr<diskarb::SimulatedBackend> sim;
  std::shared_ptr<KXDiskArbitrationProxy> proxy;
  // The object lives as long as the process, so one left by an earlier test would decide what this
  // test sees. Skipping is the only way to keep the two parameter values apart.
  if (KXDiskArbitration::instanceIfExists())
    TAMSEL_SKIP("the Disk Arbitration object lives as long as the process: run each test in its own process "
                "(as CTest does)");
  if (withDiskArbitration) {
    sim = std::make_shared<diskarb::SimulatedBackend>();
    // The backend has to be installed before init, which creates the object that uses it.
    KXDiskArbitration::installBackend(sim);
    proxy = KXDiskArbitration::init();
  }
  std::string raw;
  auto disk = gptDisk(&raw);
  // The partitions' UUIDs are known once the map was read.
  ASSERT_TRUE(readPartition(disk, kSecondStart));
  const std::string journalUUID = controllertest::sgdiskUniqueGUID(raw, 2);
  ASSERT_EQ(journalUUID.size(), 36u);
  if (sim) {
    sim->appear("sdq", {}, {});
    // The UUID is given in lower case, unlike the upper-case text expected further down, so the
    // lookup must not depend on case.
    sim->appear("sdq2", "sdq", {{diskarb::kDescriptionMediaUUIDKey, lower(journalUUID)}});
    // The disks are announced asynchronously; without the wait the volume could be read before
    // "sdq2" is known and its name would be missing.
    sim->waitIdle();
  }
  hfs_format_parameters p = params(HFS_FORMAT_HFSPLUS, HFS_FORMAT_JOURNALED, "External");
  // snprintf limits the copy to the record's fixed array and ends it with a zero byte.
  std::snprintf(p.journalDeviceUUID, sizeof p.journalDeviceUUID, "%s", journalUUID.c_str());
  p.journal_size = kPartitionBytes;
  formatAt(raw, kFirstStart * 512, kPartitionBytes, p, 0);
  // The map was read before the volume was written through another opening of the image, so the
  // caches of that read are dropped before the disk is looked at again.
  controller->closeAllCaches();
  // The journal as a system that mounted the volume leaves it: initialised,
  // so that opening the volume reads its header from the other partition
  // while the disk's map is being read.
  {
    const std::string vh = testsupport::read_file_range(raw, kFirstStart * 512 + 1024, 512);
    // The volume header gives the journal info block as an allocation block number at byte 12, and
    // the block size at byte 40. Their product counts from the start of the volume, hence the
    // partition's offset in front.
    const uint64_t infoAt = kFirstStart * 512 + uint64_t(be32At(vh, 12)) * be32At(vh, 40);
    // The flags take the first 4 bytes; the journal's offset is at 36 and its size at 44, so 52
    // bytes reach just to the end of the size.
    const std::string info = testsupport::read_file_range(raw, infoAt, 52);
    // With the journal on another device, its offset counts from the start of that partition and
    // not of the volume.
    const uint64_t journalAt = kSecondStart * 512 + load_be64(reinterpret_cast<const uint8_t *>(info.data()) + 36);
    const uint64_t journalSize = load_be64(reinterpret_cast<const uint8_t *>(info.data()) + 44);
    ASSERT_EQ(be32At(info, 0) & kJIJournalInFSMask, 0u);
    std::string header(512, '\0');
    // Values go in as they lie in memory: the journal header is in the writer's byte order, and
    // its endian field tells a reader which. The volume header and the info block are big-endian,
    // so they are read and written with the load and store functions.
    auto put32 = [&](size_t at, uint32_t v) { memcpy(&header[at], &v, 4); };
    auto put64 = [&](size_t at, uint64_t v) { memcpy(&header[at], &v, 8); };
    put32(0, kJournalMagic);
    put32(4, kJournalEndian);
    // Start and end are both 512, right behind the header. Equal positions mean an empty journal,
    // so opening the volume has nothing to replay.
    put64(8, 512);
    put64(16, 512);
    put64(24, journalSize);
    put32(32, 4096);
    put32(40, 512);
    // The checksum covers the first 44 bytes, which include its own field at 36. It has to be
    // computed last, after the other fields are set and while its own are still zero.
    put32(36, hfs_journal_checksum(header.data(), 44));
    testsupport::write_file_range(raw, journalAt, header);
    std::string flags(4, '\0');
    // The whole flags word is replaced and holds just the other-device bit, so the mark that the
    // journal still needs initialising is cleared along with it.
    store_be32(reinterpret_cast<uint8_t *>(flags.data()), kJIJournalOnOtherDeviceMask);
    testsupport::write_file_range(raw, infoAt, flags);
  }

  std::shared_ptr<PartitionObj> q = rereadPartition(disk, kFirstStart);
  ASSERT_TRUE(q);
  // The properties exist only if the volume opened, so this covers the whole way from the UUID to
  // the journal's header on the second partition.
  ASSERT_TRUE(q->filesystemProperties()) << "the volume opens with its journal found by UUID";
  const std::string shown = q->getFilesystemProperty("Journal Device").stringValue();
  // KXUUID gives the UUID in the class's own spelling, so the comparison does not hang on how
  // sgdisk printed it.
  const std::string upper = KXUUID::uuidFromString(journalUUID)->stringValue();
  EXPECT_EQ(shown, withDiskArbitration ? upper + " (sdq2)" : upper);
  EXPECT_EQ(q->getFilesystemProperty("Journaled"), TMValue(true));
  // A volume whose journal lies inside shows none.
  std::shared_ptr<PartitionObj> other = readPartition(disk, kSecondStart);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->getFilesystemProperty("Journal Device").isNil());
}

INSTANTIATE_TEST_SUITE_P(DiskArbitration, HFSSupportJournalDevice, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           // The Boolean parameter gets a readable test name instead of a bare 0
                           // or 1.
                           return std::string(info.param ? "WithBSDName" : "UUIDAlone");
                         });

// ---------------------------------------------------------------- warnings

TEST_F(HFSSupportTest, TheCompactionWarningFollowsTheLastUsedBlock) {
  // The map exists in memory only. The properties are set by hand below, so no volume is needed to
  // place the last used block exactly.
  PartitionMapRef map = mapWithPartitions(Scheme::GPT, {{"Apple_HFS", 4096}});
  ASSERT_TRUE(map);
  std::shared_ptr<PartitionObj> p;
  for (auto &q : map->partitions())
    if (q->type() == "Apple_HFS")
      p = q;
  ASSERT_TRUE(p);
  struct Case {
    std::optional<uint64_t> blockSize, lastUsed;
    uint64_t size;
    bool warns;
  };
  // Each pair stands on either side of the limit. With the last used block at 1000, a size of 1001
  // sectors still warns for blocks of 512 bytes, 2000 for 1024 and 8000 for 4096, and one sector
  // more does not. Without a block size or a last used block, or with a block size of 0, there is
  // no warning.
  const Case cases[] = {
      {512, 1000, 1001, true},       {512, 1000, 1002, false},     {512, 1000, 5000, false},
      {4096, 1000, 8000, true},      {4096, 1000, 8001, false},    {1024, 1000, 2000, true},
      {1024, 1000, 2001, false},     {512, std::nullopt, 1, false}, {std::nullopt, 1000, 1, false},
      {0, 1000, 1, false},
  };
  for (const Case &c : cases) {
    // Just the properties the case has are added, so an absent one is really missing from the list
    // and not present with a zero value.
    auto list = std::make_shared<TMPropertyList>();
    if (c.blockSize)
      list->push_back(TMProperty::sizePropertyWithKey(kPropClusterSize, "Allocation block size", *c.blockSize));
    if (c.lastUsed)
      list->push_back(TMProperty::propertyWithKey("Last Used Block", "Last used block", kTMPropertyTypeNumber,
                                                  TMValue(uint64_t(*c.lastUsed))));
    p->setFilesystemProperties(list);
    HFSPartitionSupportObject object(*p);
    std::vector<std::string> warnings = object.warningsForResizeTo(c.size);
    EXPECT_EQ(!warnings.empty(), c.warns) << c.blockSize.value_or(0) << " " << c.lastUsed.value_or(0) << " " << c.size;
    if (c.warns) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], "Tamsel will need to compact this volume before shrinking to the specified size. If "
                             "your volume is too fragmented it may not succeed in which case you will need to use "
                             "Fennick\u2019s Compact algorithm. Compacting will also mean the shrink operation takes "
                             "slightly longer.");
    }
  }
}

// ---------------------------------------------------------------- rename

TEST_F(HFSSupportTest, RenamingWritesTheDecomposedNameAndTheCurrentNameOpensNothing) {
  REQUIRE_TOOL("fsstat");
  std::string raw;
  auto disk = gptDisk(&raw);
  formatAt(raw, kFirstStart * 512, kPartitionBytes, params(HFS_FORMAT_HFSPLUS, HFS_FORMAT_JOURNALED, "Before"));
  std::shared_ptr<PartitionObj> p = settledPartition(disk, kFirstStart);
  ASSERT_TRUE(p);
  auto object = p->supportObject();
  HFSPartitionSupportObject *hfs = hfsObject(object);
  ASSERT_TRUE(hfs);
  EXPECT_TRUE(hfs->supportsRenaming());

  auto context = committingContext();
  // The disk counts the caches asked of it. An unchanged count is the proof that the volume was
  // not opened, which the returned true alone would not show.
  const int asked = disk->cachesAsked.load();
  EXPECT_TRUE(hfs->setVolumeName("Before", *context));
  EXPECT_EQ(disk->cachesAsked.load(), asked) << "the current name opens nothing";

  // U+00E9 goes in as one character and is stored as the letter e followed by the combining accent
  // U+0301.
  ASSERT_TRUE(hfs->setVolumeName("Caf\u00e9", *context));
  // Closing the context's caches comes before fsstat, which reads the image file directly and sees
  // what has been written there.
  context->closeAllCaches();
  std::string fs = testsupport::run_tool_ok({"fsstat", "-o", std::to_string(kFirstStart), raw});
  EXPECT_EQ(lineAfter(fs, "Volume Name: "), "Cafe\u0301") << "stored decomposed";
  {
    hfstest::Image img(raw);
    // A fresh opening that shares nothing with the rename; the check makes sure that the catalog
    // still fits together after its name changed.
    HFSVolume *v = hfs_open(img.c, kFirstStart * 512, kFirstStart * 512, kPartitionBytes, "r");
    ASSERT_TRUE(v) << hfstest::last_error_text();
    EXPECT_EQ(hfs_check_volume(v, false, false), 0) << hfstest::last_error_text();
    hfs_fs_close(v);
  }
  std::shared_ptr<PartitionObj> renamed = rereadPartition(disk, kFirstStart);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->filesystemName(), std::optional<std::string>("Cafe\u0301")) << "shown as stored";
  // The same name again, composed or not, is the current one.
  auto again = renamed->supportObject();
  const int asked2 = disk->cachesAsked.load();
  // The stored name is decomposed and the one given here is composed, so the two match only if the
  // class decomposes before it compares.
  EXPECT_TRUE(hfsObject(again)->setVolumeName("Caf\u00e9", *context));
  EXPECT_EQ(disk->cachesAsked.load(), asked2);

  // A long name of three-byte characters (300 bytes of UTF-8) reads back
  // whole.
  std::string longName;
  // 100 characters of 3 bytes each: past 255 bytes of UTF-8 but within the 255 UTF-16 units an HFS
  // Plus name may have. A limit counted in bytes would cut the name. U+6F22 has no decomposition,
  // so the text reads back unchanged.
  for (int i = 0; i < 100; i++)
    longName += "\u6f22";
  ASSERT_TRUE(hfsObject(again)->setVolumeName(longName, *context));
  context->closeAllCaches();
  fs = testsupport::run_tool_ok({"fsstat", "-o", std::to_string(kFirstStart), raw});
  EXPECT_EQ(lineAfter(fs, "Volume Name: "), longName);
  std::shared_ptr<PartitionObj> longer = rereadPartition(disk, kFirstStart);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->filesystemName(), std::optional<std::string>(longName));
  EXPECT_EQ(longer->getFilesystemProperty(kPropVolumeName).stringValue(), longName);
}

TEST_F(HFSSupportTest, RenamingAWrapperRenamesItsEmbeddedVolumeToo) {
  REQUIRE_TOOL("fsstat");
  REQUIRE_TOOL("hvol");
  std::string raw;
  auto disk = gptDisk(&raw);
  formatAt(raw, kFirstStart * 512, kPartitionBytes, params(HFS_FORMAT_HFSPLUS, HFS_FORMAT_WRAPPED, "Wrapped"));
  std::shared_ptr<PartitionObj> p = settledPartition(disk, kFirstStart);
  ASSERT_TRUE(p);
  // In sectors from the start of the partition, so the partition's start is added before fsstat
  // gets it.
  const uint64_t embedded = p->getFilesystemProperty("Wrapped Offset").uint64Value();
  auto object = p->supportObject();
  auto context = committingContext();
  ASSERT_TRUE(hfsObject(object)->setVolumeName("Renamed Both", *context));
  context->closeAllCaches();
  // hvol reads the wrapper's name and fsstat, below, the embedded volume's. Both are needed, since
  // either one could be renamed without the other.
  std::string wrapper = hvol(dir, extract(dir, raw, kFirstStart * 512, kPartitionBytes, "wrapper.img"));
  EXPECT_NE(wrapper.find("Volume name is \"Renamed Both\""), std::string::npos) << wrapper;
  std::string fs = testsupport::run_tool_ok({"fsstat", "-o", std::to_string(kFirstStart + embedded), raw});
  EXPECT_EQ(lineAfter(fs, "Volume Name: "), "Renamed Both");
  hfstest::Image img(raw);
  HFSVolume *w = hfs_open(img.c, kFirstStart * 512, kFirstStart * 512, kPartitionBytes, "r");
  ASSERT_TRUE(w);
  HFSVolume *e = hfs_fs_open_embedded(w, "r");
  // The wrapper is closed while the embedded volume is still to be checked: the two handles are
  // used independently of each other.
  hfs_fs_close(w);
  ASSERT_TRUE(e);
  EXPECT_EQ(hfs_check_volume(e, false, false), 0) << hfstest::last_error_text();
  hfs_fs_close(e);
}

TEST(HFSFileSystemRepresentation, NamesAreDecomposedExceptTheKeptRanges) {
  struct Case {
    const char *in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", std::string()},
      {"Plain", std::string("Plain")},
      {"Caf\u00e9", std::string("Cafe\u0301")},
      {"\u00c5ngstr\u00f6m", std::string("A\u030angstro\u0308m")},
      // Hangul syllables decompose into their jamo.
      {"\ud55c", std::string("\u1112\u1161\u11ab")},
      // U+2000-U+2FFF, U+F900-U+FAFF and U+2F800-U+2FAFF stay as they are
      // (NFD would map them to other characters).
      {"a\u2000b\u2126c", std::string("a\u2000b\u2126c")},
      {"\uf900\ufa10", std::string("\uf900\ufa10")},
      {"\U0002f800", std::string("\U0002f800")},
      // A kept character between decomposed ones.
      {"\u00e9\u2126\u00e9", std::string("e\u0301\u2126e\u0301")},
      {"bad \xff byte", std::nullopt},
  };
  for (const Case &c : cases)
    EXPECT_EQ(fileSystemRepresentation(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------- clone finish

TEST_F(HFSSupportTest, AFinishedCloneHasThePartitionsNameAndANewUUID) {
  REQUIRE_TOOL("fsstat");
  REQUIRE_TOOL("blkid");
  REQUIRE_TOOL("hvol");
  for (uint8_t flags : {uint8_t(0), uint8_t(HFS_FORMAT_WRAPPED)}) {
    SCOPED_TRACE(flags ? "wrapped" : "plain");
    std::string raw;
    auto disk = gptDisk(&raw);
    formatAt(raw, kFirstStart * 512, kPartitionBytes, params(HFS_FORMAT_HFSPLUS, flags, "Source"));
    // The copy, byte for byte, as a clone leaves it.
    testsupport::run_tool_ok({"dd", "if=" + raw, "of=" + raw, "bs=512", "skip=" + std::to_string(kFirstStart),
                              "seek=" + std::to_string(kSecondStart), "count=" + std::to_string(kPartitionSectors),
                              "conv=notrunc", "status=none"});
    // Both UUIDs are read before the finish and must be equal, otherwise a differing UUID
    // afterwards would prove nothing.
    const std::string sourceUUID = blkidUUID(raw, kFirstStart * 512);
    ASSERT_EQ(blkidUUID(raw, kSecondStart * 512), sourceUUID);

    FrozenPartitionMapRef frozen = controller->partitionMapForDevice(disk);
    ASSERT_TRUE(frozen);
    // The controller's map is frozen, so the partition is renamed in a copy. The disk itself still
    // says "Second".
    PartitionMapRef map = frozen->copy();
    std::shared_ptr<PartitionObj> copy;
    for (auto &q : map->partitions())
      if (q->base() == int64_t(kSecondStart))
        copy = q;
    ASSERT_TRUE(copy);
    // The volume must take this name from the partition's entry; the copied volume still calls
    // itself "Source".
    copy->setName(std::string("Clone Copy"));
    auto object = copy->supportObject();
    // Finishing a clone is a separate interface that a support object may have, so it is reached
    // by a cast from the general object.
    auto *finishing = dynamic_cast<PartitionSupportCloneFinishing *>(object.get());
    ASSERT_TRUE(finishing);
    auto context = committingContext();
    EXPECT_TRUE(finishing->finishCloningPartitionWithContext(*context));
    context->closeAllCaches();

    const std::string copyUUID = blkidUUID(raw, kSecondStart * 512);
    EXPECT_NE(copyUUID, sourceUUID);
    // The two volumes were identical bytes, so writing to the wrong one would show here and in the
    // name check below.
    EXPECT_EQ(blkidUUID(raw, kFirstStart * 512), sourceUUID) << "the source keeps its own";
    uint64_t shown = kSecondStart;
    if (flags) {
      const std::string mdb = testsupport::read_file_range(raw, kSecondStart * 512 + 1024, 512);
      // The sum is in bytes and `shown` in sectors, so it is divided by 512 before it is added to
      // the partition's start.
      shown += (uint64_t(be16At(mdb, 126)) * be32At(mdb, 20) + uint64_t(be16At(mdb, 28)) * 512) / 512;
      std::string wrapper = hvol(dir, extract(dir, raw, kSecondStart * 512, kPartitionBytes, "wrapper.img"));
      EXPECT_NE(wrapper.find("Volume name is \"Clone Copy\""), std::string::npos) << wrapper;
      // The wrapper's own identifier is new too.
      EXPECT_NE(testsupport::read_file_range(raw, kSecondStart * 512 + 1024 + 92, 32),
                testsupport::read_file_range(raw, kFirstStart * 512 + 1024 + 92, 32));
    }
    std::string fs = testsupport::run_tool_ok({"fsstat", "-o", std::to_string(shown), raw});
    EXPECT_EQ(lineAfter(fs, "Volume Name: "), "Clone Copy");
    fs = testsupport::run_tool_ok({"fsstat", "-o", std::to_string(kFirstStart), raw});
    EXPECT_NE(fs.find("Volume Name: Source"), std::string::npos);
    // The next round makes a new disk, so the controller lets go of this one first.
    controller->closeEverything();
  }
}

TEST_F(HFSSupportTest, AFinishedCloneThatCannotBeOpenedLogsWhy) {
  std::string raw;
  auto disk = gptDisk(&raw);
  formatAt(raw, kFirstStart * 512, kPartitionBytes, params(HFS_FORMAT_HFSPLUS, HFS_FORMAT_WRAPPED, "Source"));
  FrozenPartitionMapRef frozen = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(frozen);
  PartitionMapRef map = frozen->copy();
  std::shared_ptr<PartitionObj> first, second;
  // The conditional picks which of the two variables is assigned. The disk has just two
  // partitions, so the one that does not start at kFirstStart is the second.
  for (auto &q : map->partitions())
    (q->base() == int64_t(kFirstStart) ? first : second) = q;
  ASSERT_TRUE(first && second);
  auto context = committingContext();
  {
    // Nothing in the second partition.
    LogCapture log;
    // The capture above has to exist before the call and outlive it, as the message is logged
    // while the finish runs.
    auto object = second->supportObject();
    EXPECT_FALSE(dynamic_cast<PartitionSupportCloneFinishing *>(object.get())->finishCloningPartitionWithContext(*context));
    EXPECT_TRUE(log.contains("Unable to open HFS volume"));
  }
  context->closeAllCaches();
  {
    // A wrapper whose embedded extent lies beyond its blocks.
    int fd = ::open(raw.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Both copies of the master directory block are changed, the one at byte 1024 and the one 1024
    // bytes before the partition's end. With the start block 0xFF00, or 65280, neither copy points
    // at an embedded volume any more, although the wrapper itself still opens.
    for (uint64_t at : {kFirstStart * 512 + 1024 + 126, kFirstStart * 512 + kPartitionBytes - 1024 + 126}) {
      const uint8_t start[2] = {0xFF, 0x00};
      ASSERT_EQ(pwrite(fd, start, 2, off_t(at)), 2);
    }
    ::close(fd);
    LogCapture log;
    auto object = first->supportObject();
    EXPECT_FALSE(dynamic_cast<PartitionSupportCloneFinishing *>(object.get())->finishCloningPartitionWithContext(*context));
    EXPECT_TRUE(log.contains("Failed to open wrapped volume"));
  }
  context->closeAllCaches();
}

// ---------------------------------------------------------------- used bitmap

TEST_F(HFSSupportTest, TheUsedBitmapIsWhatBlklsListsAndTheMetadataOnlyOptionMarksLess) {
  REQUIRE_TOOL("blkls");
  for (uint8_t flags : {uint8_t(HFS_FORMAT_JOURNALED), uint8_t(HFS_FORMAT_WRAPPED)}) {
    SCOPED_TRACE(flags == HFS_FORMAT_WRAPPED ? "wrapped" : "journaled");
    std::string raw;
    auto disk = gptDisk(&raw);
    formatAt(raw, kFirstStart * 512, kPartitionBytes, params(HFS_FORMAT_HFSPLUS, flags, "Bitmap"), 8);
    std::shared_ptr<PartitionObj> p = settledPartition(disk, kFirstStart);
    ASSERT_TRUE(p);
    // A volume without a wrapper has no such property. The test counts on the nil value reading as
    // 0, which makes the sums below right for both kinds.
    const uint64_t embedded = p->getFilesystemProperty("Wrapped Offset").uint64Value();
    auto object = p->supportObject();
    auto *hfs = hfsObject(object);
    ASSERT_TRUE(hfs);
    auto context = KXOperationContext::contextWithOperationController(nullptr);
    context->setMapController(controller);

    std::shared_ptr<KXUsedBitmap> all = hfs->usedBitmapWithContext(context.get(), 0);
    ASSERT_TRUE(all);
    const used_bitmap *b = all->usedBitmap();
    EXPECT_EQ(b->offset, embedded) << "block 0 of the shown volume, in sectors";
    std::vector<bool> blkls = hfstest::blkls_allocation(raw, (kFirstStart + embedded) * 512);
    // One bit for each allocation block, so the lengths must match before the two can be compared
    // index by index.
    ASSERT_EQ(b->length, blkls.size());
    uint64_t differ = 0, used = 0;
    for (uint64_t i = 0; i < b->length; i++) {
      // Differences are counted instead of asserted one by one, so a wrong bitmap gives one
      // failure with a number and not thousands.
      differ += used_bitmap_test(b, i) != blkls[i];
      used += blkls[i];
    }
    EXPECT_EQ(differ, 0u);

    std::shared_ptr<KXUsedBitmap> meta =
        hfs->usedBitmapWithContext(context.get(), PartitionSupportUsedBitmap::kUsedBitmapMetadataOnly);
    ASSERT_TRUE(meta);
    uint64_t metaUsed = 0, outside = 0;
    for (uint64_t i = 0; i < meta->usedBitmap()->length; i++) {
      metaUsed += used_bitmap_test(meta->usedBitmap(), i);
      // Counts blocks marked as metadata that blkls calls free. Zero means that the metadata
      // bitmap is a subset of the full one.
      outside += used_bitmap_test(meta->usedBitmap(), i) && !blkls[i];
    }
    EXPECT_GT(metaUsed, 0u);
    EXPECT_LT(metaUsed, used) << "the files' blocks are left out";
    EXPECT_EQ(outside, 0u) << "metadata blocks are used blocks";
    // The operation's caches are closed before the controller drops everything, and the next round
    // starts on a disk of its own.
    context->closeAllCaches();
    controller->closeEverything();
  }
  // A partition without a volume has none.
  std::string raw;
  auto disk = gptDisk(&raw);
  FrozenPartitionMapRef frozen = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(frozen);
  std::shared_ptr<PartitionObj> second = frozen->partitionAt(int64_t(kSecondStart));
  ASSERT_TRUE(second);
  HFSPartitionSupportObject object(*second);
  EXPECT_FALSE(object.usedBitmapWithContext(nullptr, 0));
}

// ---------------------------------------------------------------- the class

TEST_F(HFSSupportTest, TheClassAnswers) {
  const HFSPartitionSupportClass &cls = HFSPartitionSupportClass::shared();
  EXPECT_EQ(cls.className(), "HFSPartitionSupportClass");
  EXPECT_TRUE(cls.needs128MBAfterForInstaller());
  EXPECT_TRUE(cls.implementsRoundSizeInBytes());
  for (const char *type : {"Apple_HFS", "Apple_HFSX", "Apple_Boot"})
    EXPECT_EQ(FilesystemSupportClass::classNamed(kHFSPartitionSupportClassName), &cls) << type;

  // Registrations: every type of an Apple map gets the class.
  PartitionMapRef apple = mapWithPartitions(Scheme::Apple, {{"Apple_HFS", 4096}, {"Apple_HFSX", 4096}, {"Apple_Boot", 4096}});
  ASSERT_TRUE(apple);
  int found = 0;
  for (auto &q : apple->partitions())
    if (q->type().rfind("Apple_HFS", 0) == 0 || q->type() == "Apple_Boot") {
      EXPECT_EQ(q->supportClass(), &cls) << q->type();
      // The expectations sit inside an if and would pass silently if no type matched. The count
      // makes sure that all three partitions were reached.
      found++;
      auto object = q->supportObject();
      ASSERT_TRUE(hfsObject(object));
      EXPECT_TRUE(object->canCloneMetadataOnly());
      EXPECT_TRUE(usedBitmapSupport(object.get()));
    }
  EXPECT_EQ(found, 3);

  // Rounding: the block-size property, the engine's default without one,
  // and without a partition.
  PartitionMapRef map = mapWithPartitions(Scheme::GPT, {{"Apple_HFS", 4096}});
  ASSERT_TRUE(map);
  std::shared_ptr<PartitionObj> p;
  for (auto &q : map->partitions())
    if (q->type() == "Apple_HFS")
      p = q;
  auto list = std::make_shared<TMPropertyList>();
  // 100000 bytes hold 12 whole blocks of 8192 bytes, and 12 * 8192 is 98304. The default of 4096
  // used below gives 24 whole blocks, which is also 98304. Rounding goes down, so a rounded size
  // never exceeds the one asked for.
  list->push_back(TMProperty::sizePropertyWithKey(kPropClusterSize, "Allocation block size", 8192));
  p->setFilesystemProperties(list);
  EXPECT_EQ(cls.roundSizeInBytes(100000, p.get()), 98304u);
  p->setFilesystemProperties(nullptr);
  EXPECT_EQ(cls.roundSizeInBytes(100000, p.get()), 98304u) << "4096, the default for small sizes";
  EXPECT_EQ(cls.roundSizeInBytes(100000, nullptr), 98304u);
  // Past 0xFFFFFC00 blocks of 4096 bytes the default doubles.
  const uint64_t big = 0xFFFFFC00ull * 4096 + 5000;
  EXPECT_EQ(hfs_default_block_size(big), 8192u);
  EXPECT_EQ(cls.roundSizeInBytes(big, nullptr), big / 8192 * 8192);

  // Only "Case Sensitive" is editable, to a value that answers a Boolean.
  HFSPartitionSupportObject object(*p);
  // The answer is an optional, so "not editable" is a definite false and differs from having no
  // answer.
  EXPECT_EQ(object.isEditableProperty("Case Sensitive"), std::optional<bool>(true));
  for (const char *key : {"Wrapped", "Flags", kPropVolumeName, "Journaled"})
    EXPECT_EQ(object.isEditableProperty(key), std::optional<bool>(false)) << key;
  TMProperty caseSensitive("Case Sensitive", "Case Sensitive", kTMPropertyTypeBoolean, TMValue(false), nullptr);
  TMProperty wrapped("Wrapped", "Has wrapper", kTMPropertyTypeBoolean, TMValue(false), nullptr);
  EXPECT_EQ(object.couldSetProperty(caseSensitive, TMValue(true)), std::optional<bool>(true));
  // A number is accepted as a Boolean even when it is 0, since the question is whether the value
  // can be read as one. The nil value on the next line cannot, and is refused.
  EXPECT_EQ(object.couldSetProperty(caseSensitive, TMValue(uint64_t(0))), std::optional<bool>(true));
  EXPECT_EQ(object.couldSetProperty(caseSensitive, TMValue()), std::optional<bool>(false));
  EXPECT_EQ(object.couldSetProperty(wrapped, TMValue(true)), std::optional<bool>(false));
  EXPECT_TRUE(object.canCloneMetadataOnly());
}

// ---------------------------------------------------------------- resizing

// Files of 0.5 to 4 MiB, so that a shrink has data past the new end.
bool fillLarge(HFSVolume *v) {
  // The files are 1, 2, 3 and 4 MiB long, 10 MiB together. That fits the smallest successful
  // shrink below, to 14 MiB, and is far too much for the 2 MiB that must fail.
  for (int i = 0; i < 4; i++) {
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, ("large " + std::to_string(i)).c_str(), "w", 0u, 0u, 0);
    if (!f)
      return false;
    std::string data(size_t((i + 1) * 1024 * 1024), char('A' + i));
    // The first byte of every 4096 gets a running number, so the pieces of a file differ and a
    // resize that swaps two of them changes the sum. The number wraps after 256 pieces, that is,
    // each 1 MiB.
    for (size_t k = 0; k < data.size(); k += 4096)
      data[k] = char(k / 4096);
    bool ok = hfs_write(f, HFSDataFork, 0, data.data(), data.size()) == int64_t(data.size());
    hfs_close(f);
    if (!ok)
      return false;
  }
  return true;
}

// Tests that need a resize, or a format built on the same steps. The operation works on an entry
// in a copy of the map, so a test can compare the entry with what is on the disk afterwards.
class HFSSupportResize : public HFSSupportTest {
protected:
  // A committing resize of the second partition to `blocks` through a copy
  // of the map; the copy's entry is handed back.
  std::shared_ptr<PartitionObj> resizeSecond(const KXDiskRef &disk, uint64_t blocks, uint32_t options, bool commit,
                                             bool *ok, Error *error, PartOperationDelegate *delegate = nullptr) {
    // Waits until the last used block is known; the map that is copied next then carries the
    // complete properties. If the partition is missing, null is returned and `ok` keeps the value
    // the caller gave it.
    settledPartition(disk, kSecondStart);
    copy_ = controller->partitionMapForDevice(disk)->copy();
    std::shared_ptr<PartitionObj> inCopy = copy_->partitionAt(kSecondStart);
    EXPECT_TRUE(inCopy);
    if (!inCopy)
      return nullptr;
    auto context = committingContext();
    // committingContext has switched committing on, and this puts in the caller's choice, so one
    // helper serves both previews and real resizes.
    context->setShouldCommit(commit);
    HFSPartitionSupportObject object(*inCopy);
    *ok = object.resizeVolumeToSize(blocks, *context, delegate, options, error);
    // The caches are closed before the caller's tools read the image, and the claimed disks are
    // released so that the next operation in the same test can have them.
    context->closeAllCaches();
    controller->releaseClaimedDisks();
    return inCopy;
  }
  // A member, so that the map of the returned entry stays alive after resizeSecond has returned.
  // The next call replaces it.
  PartitionMapRef copy_;
};

TEST_F(HFSSupportResize, GrowsAndShrinksKeepTheFilesAndPassTheChecks) {
  for (const char *tool : {"fsstat", "fls", "icat", "sgdisk"})
    REQUIRE_TOOL(tool);
  struct Case {
    const char *what;
    uint32_t type;
    uint8_t flags;
    uint64_t newBlocks;
  } cases[] = {
      {"plain, grown", HFS_FORMAT_HFSPLUS, 0, 48 * kMiB / 512},
      {"plain, shrunk past the large files", HFS_FORMAT_HFSPLUS, 0, 14 * kMiB / 512},
      {"journaled, grown", HFS_FORMAT_HFSPLUS, HFS_FORMAT_JOURNALED, 40 * kMiB / 512},
      {"journaled, shrunk", HFS_FORMAT_HFSPLUS, HFS_FORMAT_JOURNALED, 16 * kMiB / 512},
      {"HFSX, grown", HFS_FORMAT_HFSX, HFS_FORMAT_CASE_SENSITIVE, 44 * kMiB / 512},
      {"HFSX, shrunk", HFS_FORMAT_HFSX, HFS_FORMAT_CASE_SENSITIVE, 15 * kMiB / 512},
  };
  // Sizes are in sectors: 48 MiB is 98304 and 14 MiB is 28672. The volume starts as 32 MiB in each
  // round, so every row is a real change in one direction.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string raw;
    auto disk = gptDisk(&raw);
    {
      // The extra scope closes the image before the controller opens the disk for the resize.
      hfstest::Image img(raw, O_RDWR);
      ASSERT_TRUE(img.c);
      hfs_format_parameters p = params(c.type, c.flags, "Sized");
      HFSVolume *v = hfs_fs_create(img.c, kSecondStart * 512, kPartitionBytes, &p);
      ASSERT_TRUE(v) << hfstest::last_error_text();
      ASSERT_TRUE(fill(v, 3));
      ASSERT_TRUE(fillLarge(v));
      hfs_fs_close(v);
    }
    // Taken before the resize and compared as one text at the end. It holds each file's path, its
    // inode number and the sum of its data, so a lost, renumbered or damaged file shows.
    const std::string before = listingWithSums(raw, kSecondStart);
    bool ok = false;
    Error error;
    std::shared_ptr<PartitionObj> entry = resizeSecond(disk, c.newBlocks, kPartitionSupportResizeKeepEmbeddedInPlace,
                                                       true, &ok, &error);
    ASSERT_TRUE(ok) << errorText(error);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size(), c.newBlocks) << "the entry follows";
    EXPECT_EQ(entry->base(), int64_t(kSecondStart));
    // Checked with the new length: the volume must be complete within it, with its end where the
    // new size puts it.
    expectVolumeChecks(raw, kSecondStart * 512, c.newBlocks * 512);
    std::string fs = testsupport::run_tool_ok({"fsstat", "-o", std::to_string(kSecondStart), raw});
    const uint64_t blockSize = std::stoull(lineAfter(fs, "Allocation Block Size: "));
    const std::string range = lineAfter(fs, "Block Range: ");
    // The range ends one below the number of blocks. 48 MiB in blocks of 4096 bytes is 12288
    // blocks, so it would read "0 - 12287".
    EXPECT_EQ(range, "0 - " + std::to_string(c.newBlocks * 512 / blockSize - 1)) << fs;
    EXPECT_EQ(listingWithSums(raw, kSecondStart), before);
  }
}

// A wrapper of another size puts its embedded volume at another offset. Instead of moving the
// data, this option moves the start of the partition: if the offset falls from 100 to 60 sectors,
// the entry starts 40 sectors later and the embedded volume's sectors stay the same.
TEST_F(HFSSupportResize, AWrappedVolumeKeptInPlaceMovesTheEntryAroundIt) {
  for (const char *tool : {"fsstat", "fls", "icat", "hvol"})
    REQUIRE_TOOL(tool);
  for (uint64_t newBlocks : {uint64_t(48 * kMiB / 512), uint64_t(20 * kMiB / 512)}) {
    SCOPED_TRACE(newBlocks);
    std::string raw;
    auto disk = gptDisk(&raw);
    formatAt(raw, kSecondStart * 512, kPartitionBytes, params(HFS_FORMAT_HFSPLUS, HFS_FORMAT_WRAPPED, "Inside"));
    std::shared_ptr<PartitionObj> read = settledPartition(disk, kSecondStart);
    ASSERT_TRUE(read);
    const uint64_t oldOffset = read->getFilesystemProperty(kHFSPropWrappedOffset).uint64Value();
    ASSERT_GT(oldOffset, 0u);
    // An absolute sector on the disk. It is used for the listing before and after, so equal
    // listings show that the embedded volume did not move.
    const uint64_t embeddedAt = kSecondStart + oldOffset;
    const std::string before = listingWithSums(raw, embeddedAt);
    bool ok = false;
    Error error;
    std::shared_ptr<PartitionObj> entry =
        resizeSecond(disk, newBlocks, kPartitionSupportResizeKeepEmbeddedInPlace, true, &ok, &error);
    ASSERT_TRUE(ok) << errorText(error);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size(), newBlocks);
    // The wrapper now starts where the embedded volume's new offset puts it.
    expectVolumeChecks(raw, uint64_t(entry->base()) * 512, newBlocks * 512);
    hfstest::Image img(raw);
    // Opened at the entry's present base, which may no longer be kSecondStart. Using the old start
    // would look for the wrapper in the wrong place.
    HFSVolume *w = hfs_open(img.c, uint64_t(entry->base()) * 512, uint64_t(entry->base()) * 512, newBlocks * 512, "r");
    ASSERT_TRUE(w) << hfstest::last_error_text();
    hfs_fs_close(w);
    EXPECT_EQ(listingWithSums(raw, embeddedAt), before) << "the embedded volume stays where it lay";
    std::string wrapper = hvol(dir, extract(dir, raw, uint64_t(entry->base()) * 512, newBlocks * 512, "w.img"));
    EXPECT_NE(wrapper.find("Volume name is \"Inside\""), std::string::npos) << wrapper;
  }
}

TEST_F(HFSSupportResize, PreviewsAnswerWithoutWriting) {
  std::string raw;
  auto disk = gptDisk(&raw);
  formatAt(raw, kSecondStart * 512, kPartitionBytes, params(HFS_FORMAT_HFSPLUS, HFS_FORMAT_WRAPPED, "Wrapped"));
  // The hash covers the whole disk, partition table included, so a write outside the volume would
  // be noticed too.
  const std::string hash = testsupport::sha256OfRange(raw, 0, 96 * kMiB);
  bool ok = false;
  Error error;
  // A valid volume: the entry follows.
  std::shared_ptr<PartitionObj> entry = resizeSecond(disk, 40 * kMiB / 512, 0, false, &ok, &error);
  EXPECT_TRUE(ok) << errorText(error);
  // Even a preview changes the entry in the map's copy, so that the caller can show the result.
  // Only the disk is left alone.
  EXPECT_EQ(entry->size(), 40 * kMiB / 512);
  // Kept in place, a size no wrapper fits: "HFSErrorDomain" 1.
  entry = resizeSecond(disk, 1, kPartitionSupportResizeKeepEmbeddedInPlace, false, &ok, &error);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error.domain(), "HFSErrorDomain");
  EXPECT_EQ(error.code(), 1);
  // The engine's plain refusal carries no text, so a caller has to go by the domain and the code.
  EXPECT_TRUE(error.userInfo().empty()) << "no description";
  // A refused resize leaves the entry at its old size.
  EXPECT_EQ(entry->size(), kPartitionSectors);
  EXPECT_EQ(testsupport::sha256OfRange(raw, 0, 96 * kMiB), hash) << "previews write nothing";

  // Validity 0: NO without an error, unless forced.
  settledPartition(disk, kSecondStart);
  PartitionMapRef copy = controller->partitionMapForDevice(disk)->copy();
  std::shared_ptr<PartitionObj> inCopy = copy->partitionAt(kSecondStart);
  // Set on the copy's entry, not on the disk: the volume is sound, and it is this mark alone that
  // makes the resize refuse.
  inCopy->setFilesystemValidity(0);
  auto context = committingContext();
  context->setShouldCommit(false);
  HFSPartitionSupportObject object(*inCopy);
  Error none;
  EXPECT_FALSE(object.resizeVolumeToSize(30 * kMiB / 512, *context, nullptr, 0, &none));
  // No error is filled in, so a caller that gets false must be ready for an empty one. The force
  // option skips this refusal, as the next call shows.
  EXPECT_TRUE(none.domain().empty()) << errorText(none);
  EXPECT_TRUE(object.resizeVolumeToSize(30 * kMiB / 512, *context, nullptr, kPartitionSupportResizeForce, &none));
  EXPECT_EQ(inCopy->size(), 30 * kMiB / 512);
  context->closeAllCaches();
  controller->releaseClaimedDisks();
}

TEST_F(HFSSupportResize, EngineFailuresBecomeTheTablesErrors) {
  std::string raw;
  auto disk = gptDisk(&raw);
  // Starts as true, so the false below must have come from the call.
  bool ok = true;
  Error error;
  // Nothing on the partition: code 1 with the trace.
  resizeSecond(disk, 20 * kMiB / 512, 0, true, &ok, &error);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error.domain(), PartitionSupportErrorDomain);
  EXPECT_EQ(error.code(), 1);
  // rfind with position 0 can match at the very start only, which makes it a test for a prefix.
  // The engine's own messages follow and may change, so they are just required to be there.
  EXPECT_EQ(error.localizedDescription().rfind("Unable to open filesystem; HFS errors:\n\n", 0), 0u)
      << error.localizedDescription();
  EXPECT_GT(error.localizedDescription().size(), strlen("Unable to open filesystem; HFS errors:\n\n"));

  {
    hfstest::Image img(raw, O_RDWR);
    hfs_format_parameters p = params(HFS_FORMAT_HFSPLUS, 0, "Full");
    HFSVolume *v = hfs_fs_create(img.c, kSecondStart * 512, kPartitionBytes, &p);
    ASSERT_TRUE(v);
    ASSERT_TRUE(fillLarge(v));
    hfs_fs_close(v);
  }
  // A shrink below the used blocks: 179, code 3.
  std::shared_ptr<PartitionObj> entry = resizeSecond(disk, 2 * kMiB / 512, 0, true, &ok, &error);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error.domain(), PartitionSupportErrorDomain);
  EXPECT_EQ(error.code(), 3) << errorText(error);
  EXPECT_EQ(error.localizedDescription(),
            "The volume has changed since it was first read and there is no longer enough room to shrink it to the "
            "size requested. Try again with a slightly larger size.");
  EXPECT_EQ(entry->size(), kPartitionSectors) << "the entry follows only a resize that passed";
  // A shrink that failed must leave a whole volume behind, still checked at its old length.
  expectVolumeChecks(raw, kSecondStart * 512, kPartitionBytes);
  // Past the disk: another engine error, code 4 with the trace.
  entry = resizeSecond(disk, 200 * kMiB / 512, 0, true, &ok, &error);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error.code(), 4) << errorText(error);
  EXPECT_EQ(error.localizedDescription().rfind("HFS filesystem resize failed; HFS errors:\n\n", 0), 0u)
      << error.localizedDescription();
  // Without an error pointer: NO, nothing built.
  entry = resizeSecond(disk, 2 * kMiB / 512, 0, true, &ok, nullptr);
  EXPECT_FALSE(ok);
}

TEST(HFSSupportResizeProgress, EachPhaseIsNamedOnceAndAPhaseAboveSixIsABrokenInvariant) {
  PartitionSupportPhase phase;
  RecordingDelegate delegate;
  // The name function is handed in, so the progress object reports to the delegate without knowing
  // the phases itself.
  PartitionSupportProgress progress(phase, hfsResizePhaseName, &delegate);
  // Seven phases with three values each make 21 fractions but only seven names, because a name is
  // sent when the phase changes and not with each value.
  for (uint32_t p = 0; p < 7; p++)
    for (uint32_t value : {0u, 5000u, 10000u})
      resize_progress(p, value, &progress);
  EXPECT_EQ(delegate.names, (std::vector<std::string>{"Checking filesystem", "Compacting filesystem",
                                                      "Mounting filesystem", "Moving filesystem",
                                                      "Building HFS wrapper", "Growing filesystem structures",
                                                      "Shrinking filesystem structures"}));
  EXPECT_EQ(delegate.fractions.size(), 21u);
  try {
    resize_progress(7, 0, &progress);
    ADD_FAILURE() << "phase 7 passed";
  } catch (const AssertionFailure &failure) {
    // The text of the failed condition is compared, so rewording that assertion or renaming its
    // table breaks this test.
    EXPECT_NE(std::string(failure.what()).find("operation < sizeof (opnames) / sizeof (opnames[0])"),
              std::string::npos)
        << failure.what();
  }
  // The refused phase must not have reached the delegate with a name before the assertion stopped
  // it.
  EXPECT_EQ(delegate.names.size(), 7u);
}

TEST_F(HFSSupportResize, AMoveCarriesTheVolumeToTheNewOffsetInsideThePartition) {
  for (const char *tool : {"fsstat", "fls", "icat"})
    REQUIRE_TOOL(tool);
  std::string raw;
  auto disk = gptDisk(&raw);
  // A plain volume of 24 MiB at 4 MiB into the second partition, moved to
  // its start.
  const uint64_t volumeBytes = 24 * kMiB, fromSector = kSecondStart + 4 * kMiB / 512;
  formatAt(raw, fromSector * 512, volumeBytes, params(HFS_FORMAT_HFSPLUS, HFS_FORMAT_JOURNALED, "Moved"));
  const std::string before = listingWithSums(raw, fromSector);
  std::shared_ptr<PartitionObj> p = readPartition(disk, kSecondStart);
  ASSERT_TRUE(p);
  auto object = p->supportObject();
  auto context = committingContext();
  HFSPartitionSupportObject *hfs = hfsObject(object);
  ASSERT_TRUE(hfs);
  // Offsets outside the partition answer NO without opening anything.
  const int asked = disk->cachesAsked.load();
  // The target lies before the partition. The next one starts inside it, but 16 MiB in plus 24 MiB
  // of volume makes 40, past the partition's 32.
  EXPECT_FALSE(hfs->moveVolumeAt(int64_t(fromSector * 512), volumeBytes, int64_t(kFirstStart * 512), *context));
  EXPECT_FALSE(hfs->moveVolumeAt(int64_t(fromSector * 512), volumeBytes, int64_t((kSecondStart + 16 * kMiB / 512) * 512),
                                 *context))
      << "the volume would end past the partition";
  EXPECT_EQ(disk->cachesAsked.load(), asked);
  EXPECT_TRUE(hfs->moveVolumeAt(int64_t(fromSector * 512), volumeBytes, int64_t(kSecondStart * 512), *context));
  context->closeAllCaches();
  EXPECT_EQ(listingWithSums(raw, kSecondStart), before);
  expectVolumeChecks(raw, kSecondStart * 512, volumeBytes);
}

// ---------------------------------------------------------------- formatting

class HFSSupportFormat : public HFSSupportResize {
protected:
  // Formats the second partition with the request; the tools then read it.
  bool formatSecond(const KXDiskRef &disk, FormatParameters parameters, bool commit) {
    std::shared_ptr<PartitionObj> p = readPartition(disk, kSecondStart);
    if (!p)
      return false;
    // The request must name the class it is meant for, and one without it is refused, as a test
    // below shows. `parameters` is a copy, so the caller's set does not change.
    parameters.set(kFormatFilesystemSupportClass, FormatValue(&HFSPartitionSupportClass::shared()));
    auto context = committingContext();
    context->setShouldCommit(commit);
    auto object = p->supportObject();
    HFSPartitionSupportObject *hfs = hfsObject(object);
    EXPECT_TRUE(hfs);
    // Null is tested first, so an object of the wrong class ends as a recorded failure and not as
    // a crash.
    const bool ok = hfs && hfs->formatVolumeWithParameters(parameters, *context, nullptr);
    context->closeAllCaches();
    return ok;
  }
};

TEST_F(HFSSupportFormat, EachParameterSetGivesTheVolumeTheToolsRead) {
  for (const char *tool : {"fsstat", "hvol"})
    REQUIRE_TOOL(tool);
  struct Case {
    const char *what;
    FormatParameters parameters;
    const char *fsType; // fsstat's; null: legacy HFS
    bool journaled;
    bool wrapped;
  } cases[] = {
      {"no parameters", {{kFormatVolumeName, "Plain"}}, "HFS+", false, false},
      {"journaled", {{kFormatVolumeName, "Journal"}, {"Journaled", FormatValue(FormatNull{})}}, "HFS+", true, false},
      {"journaled with a size", {{kFormatVolumeName, "Sized"}, {"Journaled", 1048576}}, "HFS+", true, false},
      {"case sensitive", {{kFormatVolumeName, "Cases"}, {"Case Sensitive", 1}}, "HFSX", false, false},
      {"wrapped", {{kFormatVolumeName, "Wrapped"}, {"Wrapped", FormatValue(FormatNull{})}}, "HFS+", false, true},
      {"legacy", {{kFormatVolumeName, "Old"}, {"Legacy HFS", 1}}, nullptr, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string raw;
    auto disk = gptDisk(&raw);
    // Taken again for each case, since each has a disk of its own. The preview runs before the
    // commit on purpose: afterwards there would be no untouched disk to compare with.
    const std::string hash = testsupport::sha256OfRange(raw, 0, 96 * kMiB);
    EXPECT_TRUE(formatSecond(disk, c.parameters, false)) << "the preview validates";
    EXPECT_EQ(testsupport::sha256OfRange(raw, 0, 96 * kMiB), hash) << "a preview writes nothing";
    ASSERT_TRUE(formatSecond(disk, c.parameters, true));
    const std::string name = c.parameters.find(kFormatVolumeName)->stringValue();
    // A legacy volume is judged by hvol, and the rest of the round, which reads fields of HFS
    // Plus, is skipped.
    if (!c.fsType) {
      std::string out = hvol(dir, extract(dir, raw, kSecondStart * 512, kPartitionBytes, "legacy.img"));
      EXPECT_NE(out.find("Volume name is \"" + name + "\""), std::string::npos) << out;
      continue;
    }
    expectVolumeChecks(raw, kSecondStart * 512, kPartitionBytes);
    uint64_t at = kSecondStart;
    // formatSecond read the map before it wrote the volume, so the map has to be flushed to show
    // the new one.
    std::shared_ptr<PartitionObj> read = rereadPartition(disk, kSecondStart);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->getFilesystemProperty(kHFSPropWrapped).boolValue(), c.wrapped);
    if (c.wrapped)
      at += read->getFilesystemProperty(kHFSPropWrappedOffset).uint64Value();
    // For a wrapped volume `at` has been moved to the embedded one, since the file system type
    // expected here is that of the embedded volume.
    std::string fs = testsupport::run_tool_ok({"fsstat", "-o", std::to_string(at), raw});
    EXPECT_EQ(lineAfter(fs, "File System Type: "), c.fsType) << fs;
    EXPECT_EQ(lineAfter(fs, "Volume Name: "), name);
    EXPECT_EQ(fs.find("Journal Info Block") != std::string::npos, c.journaled) << fs;

    // What the class promised before the format is what it reads now.
    auto object = read->supportObject();
    // Asked with the same parameters as the format. Only properties that are fixed before the
    // volume exists are compared; the UUID and the counts arise with it.
    auto promised = hfsObject(object)->filesystemPropertiesAfterFormatWithParameters(&c.parameters);
    ASSERT_TRUE(promised);
    for (const char *key : {kPropVolumeName, kPropFSType, kHFSPropVersion, kHFSPropCaseSensitive, kHFSPropWrapped,
                            "Journaled", kPropClusterSize}) {
      auto want = TMProperty::find(promised.get(), key);
      ASSERT_TRUE(want) << key;
      // Compared as text, so the promised and the read value must look the same to the user even
      // if one is held as another kind of number.
      EXPECT_EQ(want->value().description(), read->getFilesystemProperty(key).description()) << key;
    }
  }
}

TEST_F(HFSSupportFormat, AJournalDeviceIsAGUIDPartitionWithAUUID) {
  REQUIRE_TOOL("fsstat");
  std::string raw;
  auto disk = gptDisk(&raw);
  std::shared_ptr<PartitionObj> journal = readPartition(disk, kFirstStart);
  ASSERT_TRUE(journal);
  ASSERT_FALSE(journal->uuid().empty());
  // The request holds a reference to the journal partition, not the partition. Resolving it takes
  // a map, and this controller hands out the map controller's.
  auto operations = std::make_shared<MapsOperationController>(controller);
  FormatParameters parameters{{kFormatVolumeName, "External"},
                              {"Journaled", FormatValue(FormatNull{})},
                              {"Journal Device", FormatValue(PartitionRef::partitionRefWithPartition(*journal))},
                              {kFormatOperationController, FormatValue(operations)}};
  // Left uninitialised, because HFSPSCgetParameters clears the record before it fills it; the test
  // of the record further down proves that.
  hfs_format_parameters record;
  ASSERT_TRUE(HFSPartitionSupportClass::HFSPSCgetParameters(&record, parameters, true));
  EXPECT_EQ(std::string(record.journalDeviceUUID), journal->uuid());
  // "Journaled" comes without a size here, and the device's key sets the size to the whole journal
  // partition, 33554432 bytes.
  EXPECT_EQ(record.journal_size, journal->sizeInBytes()) << "the later key wins";
  EXPECT_TRUE(record.flags & HFS_FORMAT_JOURNALED);
  // Without the operation controller the reference names nothing.
  FormatParameters orphan{{"Journal Device", FormatValue(PartitionRef::partitionRefWithPartition(*journal))}};
  // With nothing to resolve the reference the whole request fails, rather than going on with a
  // journal inside the volume.
  EXPECT_FALSE(HFSPartitionSupportClass::HFSPSCgetParameters(&record, orphan, false));

  // Committed: the journal lives on the first partition.
  ASSERT_TRUE(formatSecond(disk, parameters, true));
  std::string fs = testsupport::run_tool_ok({"fsstat", "-o", std::to_string(kSecondStart), raw});
  EXPECT_EQ(lineAfter(fs, "Volume Name: "), "External");
  EXPECT_NE(fs.find("Journal Info Block"), std::string::npos) << fs;

  // A journal partition of a map that is not GUID answers NO.
  auto pc = controllertest::ImageDisk::make(controllertest::sfdiskImage(dir, "pc", 64 * kMiB, "label: dos\nstart=2048, size=32768, type=af\n"));
  // The partition has the right type and is found by the map, so what makes it unfit is the kind
  // of map it stands in.
  std::shared_ptr<PartitionObj> pcPartition = readPartition(pc, 2048);
  ASSERT_TRUE(pcPartition);
  FormatParameters onPC{{"Journal Device", FormatValue(PartitionRef::partitionRefWithPartition(*pcPartition))},
                        {kFormatOperationController, FormatValue(operations)}};
  EXPECT_FALSE(HFSPartitionSupportClass::HFSPSCgetParameters(&record, onPC, false));
  EXPECT_FALSE(formatSecond(disk, onPC, false));

  const std::string text = HFSPartitionSupportClass::shared().formattedParametersFromFormatParameters(parameters);
  EXPECT_EQ(text.find("Journaled"), std::string::npos) << text;
  EXPECT_NE(text.find("Journal Device: "), std::string::npos) << text;
  // The string is written in two pieces because a \x escape takes as many hexadecimal digits as
  // follow it: the F of "First" would otherwise become part of the last byte.
  EXPECT_NE(text.find("\xE2\x80\x94" "First"), std::string::npos) << text;
}

TEST_F(HFSSupportFormat, AFailedCreationAnswersNoAndARequestForAnotherClassIsRefused) {
  std::string raw;
  auto disk = gptDisk(&raw);
  // A journal larger than the volume: the engine refuses it.
  EXPECT_FALSE(formatSecond(disk, {{"Journaled", 64 * kMiB}}, true));
  EXPECT_FALSE(formatSecond(disk, {{"Journaled", 64 * kMiB}}, false)) << "the preview answers the validation";
  std::shared_ptr<PartitionObj> p = readPartition(disk, kSecondStart);
  ASSERT_TRUE(p);
  auto object = p->supportObject();
  auto context = committingContext();
  EXPECT_FALSE(hfsObject(object)->formatVolumeWithParameters({{kFormatVolumeName, "x"}}, *context, nullptr))
      << "no class named";
  context->closeAllCaches();
}

// "Case Sensitive" read one way by the preview (the tree it promises and
// the parameters' text) and by the format (the engine's record): Boolean,
// number, string, null and absent values.
TEST_F(HFSSupportFormat, CaseSensitiveReadsTheSameInThePreviewAndTheFormat) {
  PartitionMapRef map = mapWithPartitions(Scheme::GPT, {{"Apple_HFS", 65536}});
  ASSERT_TRUE(map);
  std::shared_ptr<PartitionObj> p;
  for (auto &q : map->partitions())
    if (q->type() == "Apple_HFS")
      p = q;
  ASSERT_TRUE(p);
  HFSPartitionSupportObject object(*p);
  // Booleans and numbers count by their value, and null counts as set, since naming the key is
  // enough. A string does not count, whatever it says: even "YES" leaves the volume
  // case-insensitive.
  struct Case {
    const char *what;
    std::optional<FormatValue> value; // none: the key is absent
    bool sensitive;
  } cases[] = {
      {"Boolean YES", FormatValue(true), true},     {"Boolean NO", FormatValue(false), false},
      {"number 1", FormatValue(1), true},           {"number 0", FormatValue(0), false},
      {"string YES", FormatValue("YES"), false},    {"string NO", FormatValue("NO"), false},
      {"string 1", FormatValue("1"), false},        {"null", FormatValue(FormatNull{}), true},
      {"absent", std::nullopt, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FormatParameters parameters{{kFormatVolumeName, "Cases"}};
    // An absent key must be left out altogether, because a null value would mean the opposite.
    if (c.value)
      parameters.set("Case Sensitive", *c.value);
    hfs_format_parameters record;
    ASSERT_TRUE(HFSPartitionSupportClass::HFSPSCgetParameters(&record, parameters, false));
    // Case sensitivity needs HFSX, so one key changes both the type and the flag of the record. If
    // they went apart, the format would ask for a volume that does not exist.
    EXPECT_EQ(record.type, c.sensitive ? uint32_t(HFS_FORMAT_HFSX) : uint32_t(HFS_FORMAT_HFSPLUS));
    EXPECT_EQ(bool(record.flags & HFS_FORMAT_CASE_SENSITIVE), c.sensitive);
    auto promised = object.filesystemPropertiesAfterFormatWithParameters(&parameters);
    ASSERT_TRUE(promised);
    auto flag = TMProperty::find(promised.get(), kHFSPropCaseSensitive);
    auto version = TMProperty::find(promised.get(), kHFSPropVersion);
    ASSERT_TRUE(flag && version);
    EXPECT_EQ(flag->value().boolValue(), c.sensitive);
    // HFSX volumes carry version 5 and HFS Plus volumes version 4, so the promised version has to
    // follow the type.
    EXPECT_EQ(version->value().uint64Value(), c.sensitive ? 5u : 4u);
    const std::string text = HFSPartitionSupportClass::shared().formattedParametersFromFormatParameters(parameters);
    EXPECT_EQ(text.find("Case Sensitive") != std::string::npos, c.sensitive) << text;
  }
}

TEST_F(HFSSupportFormat, TheRecordBoundsAndTextsFollowTheKeys) {
  // The record, key by key (zeroed first).
  struct RecordCase {
    const char *what;
    FormatParameters parameters;
    uint32_t type;
    uint8_t flags;
    uint64_t journalSize;
  } records[] = {
      {"nothing", {}, HFS_FORMAT_HFSPLUS, 0, 0},
      {"wrapped (null)", {{"Wrapped", FormatValue(FormatNull{})}}, HFS_FORMAT_HFSPLUS, HFS_FORMAT_WRAPPED, 0},
      {"wrapped NO", {{"Wrapped", 0}}, HFS_FORMAT_HFSPLUS, 0, 0},
      {"journaled with a number", {{"Journaled", 8388608}}, HFS_FORMAT_HFSPLUS, HFS_FORMAT_JOURNALED, 8388608},
      {"journaled with a string", {{"Journaled", "4194304"}}, HFS_FORMAT_HFSPLUS, 0, 4194304},
      {"case sensitive (YES)", {{"Case Sensitive", true}}, HFS_FORMAT_HFSX, HFS_FORMAT_CASE_SENSITIVE, 0},
      {"case sensitive (NO)", {{"Case Sensitive", false}}, HFS_FORMAT_HFSPLUS, 0, 0},
      {"case sensitive (1)", {{"Case Sensitive", 1}}, HFS_FORMAT_HFSX, HFS_FORMAT_CASE_SENSITIVE, 0},
      {"legacy", {{"Legacy HFS", FormatValue(FormatNull{})}}, HFS_FORMAT_HFS, 0, 0},
  };
  for (const RecordCase &c : records) {
    SCOPED_TRACE(c.what);
    hfs_format_parameters record;
    // The record is filled with a pattern first, so a field the function forgets to clear would
    // show as 0xAB bytes.
    std::memset(&record, 0xAB, sizeof record);
    ASSERT_TRUE(HFSPartitionSupportClass::HFSPSCgetParameters(&record, c.parameters, true));
    EXPECT_EQ(record.type, c.type);
    EXPECT_EQ(record.flags, c.flags);
    EXPECT_EQ(record.journal_size, c.journalSize);
    // 0 leaves the choice of the block size to the engine.
    EXPECT_EQ(record.block_size, 0u);
  }
  // An unknown key is logged and ignored.
  {
    LogCapture log;
    hfs_format_parameters record;
    EXPECT_TRUE(HFSPartitionSupportClass::HFSPSCgetParameters(&record, {{"Colour", "blue"}}, false));
    EXPECT_TRUE(log.contains("HFS formatter ignoring unrecognised parameter \"Colour\""));
  }

  // The bounds after a format.
  PartitionMapRef map = mapWithPartitions(Scheme::GPT, {{"Apple_HFS", 65536}});
  ASSERT_TRUE(map);
  std::shared_ptr<PartitionObj> p;
  for (auto &q : map->partitions())
    if (q->type() == "Apple_HFS")
      p = q;
  ASSERT_TRUE(p);
  HFSPartitionSupportObject object(*p);
  hfs_format_parameters plain{};
  plain.partition_block_size = 512;
  const int64_t smallest = hfs_fs_compute_minimum_format_size(&plain);
  ASSERT_GT(smallest, 0);
  // The engine answers in bytes and the class in sectors. A null parameter set counts as a plain
  // HFS Plus request.
  EXPECT_EQ(object.minimumSizeAfterFormatWithParameters(nullptr), uint64_t(smallest) / 512);
  FormatParameters wrapped{{"Wrapped", FormatValue(FormatNull{})}};
  // The option belongs to the whole process. It is cleared here for a known start and again after
  // the last check, so tests that follow are not affected.
  hfs_clear_option_flags(HFS_OPTION_LARGE_WRAPPER);
  // 2^29 sectors of 512 bytes are 256 GiB, and the 512 sectors less are 256 KiB. This limit holds
  // for a wrapped volume; the plain one on the next line is far larger, and the option lifts the
  // wrapped one to the same value.
  EXPECT_EQ(object.maximumSizeAfterFormatWithParameters(&wrapped), (1ull << 29) - 512);
  EXPECT_EQ(object.maximumSizeAfterFormatWithParameters(nullptr), 0xFFFFFFFE00000001ull / 512);
  hfs_set_option_flags(HFS_OPTION_LARGE_WRAPPER);
  EXPECT_EQ(object.maximumSizeAfterFormatWithParameters(&wrapped), 0xFFFFFFFE00000001ull / 512);
  hfs_clear_option_flags(HFS_OPTION_LARGE_WRAPPER);

  // Validation as the format sheet asks it.
  EXPECT_TRUE(HFSPartitionSupportClass::validateParameters({}, 32 * kMiB, 512));
  // Validation looks at the size as well as the keys, so an empty request may still be refused.
  EXPECT_FALSE(HFSPartitionSupportClass::validateParameters({}, 4096, 512)) << "too small for any volume";

  // The request as text.
  struct TextCase {
    FormatParameters parameters;
    std::string text;
  } texts[] = {
      {{{kFormatVolumeName, "Disk"}, {"Journaled", FormatValue(FormatNull{})}, {"Wrapped", 0}},
       "Volume Name: \xE2\x80\x9C" "Disk\xE2\x80\x9D, Journaled"},
      {{{"Case Sensitive", 1}, {"Legacy HFS", 1}, {"Wrapped", FormatValue(FormatNull{})}},
       "Case Sensitive, Legacy HFS, Wrapped"},
      {{{kFormatFilesystemSupportClass, FormatValue(&HFSPartitionSupportClass::shared())}, {"Colour", "blue"}},
       "<Unknown Parameter: Colour = blue>"},
  };
  for (const TextCase &c : texts)
    EXPECT_EQ(HFSPartitionSupportClass::shared().formattedParametersFromFormatParameters(c.parameters), c.text);
}

class FormatFacts : public FormatOperationFacts {
public:
  FormatFacts(uint64_t size, FormatParameters parameters) : size_(size), parameters_(std::move(parameters)) {}
  uint64_t partitionSizeInBytes() const override { return size_; }
  const FormatParameters &formatParameters() const override { return parameters_; }

private:
  uint64_t size_;
  FormatParameters parameters_;
};

// The size limit is inclusive: 0xFFFFFC00000 bytes, which is 0xFFFFFC00 blocks of 4096 and 4 MiB
// short of 16 TiB, passes without a warning, and one byte more gives one. The journal warning
// depends on the key being there, even with a null value.
TEST(HFSSupportFormatWarnings, OverSixteenTiBAndWithAJournalDevice) {
  const std::string big = "Mac OS X may not work correctly with volumes over 16TB (slightly less in reality)";
  const std::string journal = "All data on the journal partition will be lost.";
  struct Case {
    uint64_t size;
    FormatParameters parameters;
    std::vector<std::string> warnings;
  } cases[] = {
      {0xFFFFFC00000ull, {}, {}},
      {0xFFFFFC00001ull, {}, {big}},
      {1ull << 30, {{"Journal Device", FormatValue(FormatNull{})}}, {journal}},
      {1ull << 45, {{"Journal Device", FormatValue(FormatNull{})}}, {big, journal}},
  };
  for (const Case &c : cases) {
    // The list starts with an entry, because warnings must be added behind what others have put
    // there and not replace it.
    std::vector<std::string> warnings{"earlier"};
    HFSPartitionSupportClass::shared().addWarnings(warnings, FormatFacts(c.size, c.parameters));
    std::vector<std::string> want{"earlier"};
    want.insert(want.end(), c.warnings.begin(), c.warnings.end());
    EXPECT_EQ(warnings, want) << c.size;
  }
}

TEST_F(HFSSupportResize, TheWrappedGroupFollowsTheSizeAndTheFormatSheetIsTheHFSOne) {
  std::string raw;
  auto disk = gptDisk(&raw);
  formatAt(raw, kSecondStart * 512, kPartitionBytes, params(HFS_FORMAT_HFSPLUS, HFS_FORMAT_WRAPPED, "Wrapped"));
  formatAt(raw, kFirstStart * 512, kPartitionBytes, params(HFS_FORMAT_HFSPLUS, 0, "Plain"));
  settledPartition(disk, kSecondStart);
  PartitionMapRef copy = controller->partitionMapForDevice(disk)->copy();
  std::shared_ptr<PartitionObj> wrapped = copy->partitionAt(kSecondStart);
  ASSERT_TRUE(wrapped);
  // Kept from before the resize. These two belong to the embedded volume and must come out
  // unchanged, while its offset and size follow the new wrapper.
  const TMValue minimum = wrapped->getFilesystemProperty(kHFSPropWrappedMinimumSize);
  const TMValue maximum = wrapped->getFilesystemProperty(kHFSPropWrappedMaximumSize);
  // Only the entry in the map's copy gets a new size; the disk is not touched.
  // updateSizesAfterResize has to work the group out from that size and the volume's block size.
  ASSERT_TRUE(copy->resizePartitionWithID(wrapped->partitionID(), 48 * kMiB / 512));
  HFSPartitionSupportObject object(*wrapped);
  ASSERT_TRUE(object.updateSizesAfterResize());
  hfs_wrapper_geometry g{};
  // The expected numbers come from the engine's own geometry for 48 MiB, so the class has to agree
  // with what a real resize would build.
  ASSERT_EQ(hfs_compute_wrapper_geometry(48 * kMiB, uint32_t(wrapped->getFilesystemProperty(kPropClusterSize).uint64Value()),
                                         512, &g),
            0);
  // First allocation sector times 512, plus the embedded start block times the wrapper's block
  // size, brought back to sectors: the same sum that the other tests read from the master
  // directory block.
  EXPECT_EQ(wrapped->getFilesystemProperty(kHFSPropWrappedOffset).uint64Value(),
            (uint64_t(g.first_alloc_sector) * 512 + uint64_t(g.embedded_start) * g.wrapper_block_size) / 512);
  EXPECT_EQ(wrapped->getFilesystemProperty(kHFSPropWrappedSize).uint64Value(),
            uint64_t(g.embedded_count) * g.wrapper_block_size / 512);
  EXPECT_EQ(wrapped->getFilesystemProperty(kHFSPropWrappedMinimumSize).description(), minimum.description());
  EXPECT_EQ(wrapped->getFilesystemProperty(kHFSPropWrappedMaximumSize).description(), maximum.description());
  // The group is found by its place as well as its key, as the inspector shows the list in order.
  EXPECT_EQ((*wrapped->filesystemProperties())[5]->key(), kHFSPropWrappedGroup) << "the group keeps its place";
  int groups = 0;
  // Counts the group's entries, since putting a new one in without taking the old one out would
  // still leave the right key at index 5.
  for (const auto &entry : *wrapped->filesystemProperties())
    groups += entry->key() == kHFSPropWrappedGroup;
  EXPECT_EQ(groups, 1);
  // A size no wrapper fits.
  ASSERT_TRUE(copy->resizePartitionWithID(wrapped->partitionID(), 1));
  // One sector has no valid geometry, and the false answer tells the caller that the group could
  // not be worked out.
  EXPECT_FALSE(object.updateSizesAfterResize());

  std::shared_ptr<PartitionObj> plain = copy->partitionAt(kFirstStart);
  ASSERT_TRUE(plain);
  auto before = plain->filesystemProperties();
  HFSPartitionSupportObject plainObject(*plain);
  EXPECT_TRUE(plainObject.updateSizesAfterResize());
  // Compares the pointers: a volume without a wrapper keeps the very same list, not an equal copy.
  EXPECT_EQ(plain->filesystemProperties(), before);

  // There is no window controller in a test. The fixture's `sheets` records the request, so the
  // test can see which sheet was asked for and for which partition.
  plainObject.runFormatUIForController(nullptr);
  auto calls = sheets->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].sheet, "hfs");
  EXPECT_EQ(calls[0].partition, plain.get());
}

} // namespace
