// The used-block bitmap of HFS Plus, wrapped and legacy HFS volumes, judged
// bit for bit by sleuthkit's blkls (HFS Plus, the embedded volume of a
// wrapper) and by a script over the bitmap bytes (legacy HFS); the
// metadata-only bitmap judged by istat's runs of each special file.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <random>
#include <sstream>

#include "libhfs/hfs.h"
#include "libhfs/hfs_move.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/fixtures/hfs/move_test_util.h"
#include "tests/fixtures/hfs/wrapper_fixture.h"
#include "tests/support/fixtures.h"

namespace {

using hfstest::Image;
using hfstest::random_bytes;
constexpr uint64_t MiB = 1ull << 20;

void write_files(HFSVolume *v, int count, unsigned seed) {
  std::vector<std::string> names;
  for (int i = 0; i < count; i++) {
    std::string name = std::string("u") + std::to_string(i);
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, name.c_str(), "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, f) << hfstest::last_error_text();
    std::string data = random_bytes(size_t(2000 + (i * 29 % 9) * 17000), seed + unsigned(i));
    ASSERT_EQ(int64_t(data.size()), hfs_write(f, HFSDataFork, 0, data.data(), data.size()));
    hfs_close(f);
    names.push_back(name);
  }
  for (size_t i = 1; i < names.size(); i += 3)
    ASSERT_EQ(0, hfs_unlink(v, kHFSRootFolderID, names[i].c_str())) << hfstest::last_error_text();
}

// A startup file of `blocks` blocks (the format makes none): its blocks are
// allocated and its fork data stored in the header.
void add_startup_file(HFSVolume *v, uint32_t blocks) {
  HFSPlusExtentDescriptor e{0, blocks};
  ASSERT_EQ(0, hfs_allocate_contiguous(v, &e)) << hfstest::last_error_text();
  HFSPlusForkData &fork = *hfs_file_fork(hfs_fs_special_file(v, HFS_SPECIAL_STARTUP), HFSDataFork);
  fork = HFSPlusForkData{};
  fork.logicalSize = uint64_t(blocks) * hfs_fs_block_size(v);
  fork.totalBlocks = blocks;
  fork.extents[0] = e;
  ASSERT_EQ(0, hfs_fs_flush_header(v));
}

enum class Kind { Plus, Wrapper, Hfs };

struct BitmapCase {
  const char *name;
  Kind kind;
  uint32_t block_size;
  uint8_t flags;
  uint64_t offset;  // of the volume in the image
  uint64_t length;
};
void PrintTo(const BitmapCase &c, std::ostream *os) { *os << c.name; }

struct Built {
  std::string image;
  uint64_t offset = 0, length = 0;
  hfsrig::Wrapper wrapper;
};

Built build(testsupport::TempDir &tmp, const BitmapCase &bc) {
  Built b;
  b.image = tmp.file("vol.img");
  b.offset = bc.offset;
  b.length = bc.length;
  if (bc.kind == Kind::Plus) {
    testsupport::make_sparse_image(b.image, bc.offset + bc.length + MiB);
    Image img(b.image, O_RDWR);
    hfs_format_parameters p{};
    p.block_size = bc.block_size;
    p.flags = bc.flags;
    p.volume_name = "Bitmap";
    HFSVolume *v = hfs_fs_create(img.c, bc.offset, bc.length, &p);
    EXPECT_NE(nullptr, v) << hfstest::last_error_text();
    if (!v)
      return b;
    write_files(v, 20, 3);
    add_startup_file(v, 7);
    hfs_fs_close(v);
  } else if (bc.kind == Kind::Wrapper) {
    hfsrig::WrapperOptions o;
    o.size = bc.length;
    o.embeddedBlockSize = bc.block_size;
    o.freeBlocksAfter = 3;
    if (!hfsrig::make_wrapper(b.image, o, &b.wrapper))
      return b;
    Image img(b.image, O_RDWR);
    HFSVolume *e = hfs_open(img.c, b.wrapper.embedded.offset, 0, b.wrapper.embedded.length, "w");
    EXPECT_NE(nullptr, e) << hfstest::last_error_text();
    if (!e)
      return b;
    write_files(e, 12, 8);
    hfs_fs_close(e);
  } else {
    std::string src = tmp.file("tree");
    testsupport::run_tool_ok({"mkdir", "-p", src});
    for (int i = 0; i < 10; i++)
      std::ofstream(src + "/h" + std::to_string(i), std::ios::binary)
          << random_bytes(size_t(1000 + i * 9000), 40u + unsigned(i));
    hfsrig::make_hfs(src, b.image, bc.length, "Bitmap HFS");
  }
  return b;
}

// The offset and block range that blkls should be asked about: the volume
// itself, or the embedded volume of a wrapper.
uint64_t plus_offset(const Built &b, Kind kind) {
  return kind == Kind::Wrapper ? b.offset + b.wrapper.embedded.offset : b.offset;
}

class HfsUsedBitmap : public ::testing::TestWithParam<BitmapCase> {};

// The whole bitmap equals blkls (or the script's bits) with the offset,
// sector size, block size, length and free count.
TEST_P(HfsUsedBitmap, WholeBitmapMatchesIndependentReading) {
  REQUIRE_TOOL("blkls");
  REQUIRE_TOOL("hformat");
  const BitmapCase &bc = GetParam();
  testsupport::TempDir tmp;
  Built b = build(tmp, bc);
  ASSERT_FALSE(HasFailure());
  std::vector<bool> bits;
  uint64_t want_offset = 0;
  if (bc.kind == Kind::Hfs) {
    hfstest::hfs_script_used_sectors(b.image, b.offset, b.length, &bits);
    std::string mdb = testsupport::read_file_range(b.image, b.offset + 1024, 64);
    want_offset = uint64_t(uint8_t(mdb[28])) << 8 | uint8_t(mdb[29]);
  } else {
    bits = hfstest::blkls_allocation(b.image, plus_offset(b, bc.kind));
    if (bc.kind == Kind::Wrapper)
      want_offset = uint64_t(b.wrapper.embeddedStart) * b.wrapper.blockSize / 512 + b.wrapper.firstAllocSector;
  }
  ASSERT_FALSE(bits.empty());
  uint64_t clear = 0;
  for (bool bit : bits)
    clear += !bit;

  Image img(b.image, O_RDWR);
  HFSVolume *v = hfs_open(img.c, b.offset, 0, b.length, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  used_bitmap bm{};
  ASSERT_EQ(0, hfs_fs_get_used_bitmap(v, &bm, 0)) << hfstest::last_error_text();
  EXPECT_EQ(want_offset, bm.offset);
  EXPECT_EQ(512u, bm.sectorSize);
  EXPECT_EQ(bits.size(), bm.length);
  EXPECT_EQ((bm.length + 7) / 8, bm.bitmap_bytes);
  EXPECT_EQ(clear, bm.free);
  if (bc.kind != Kind::Hfs) {
    EXPECT_EQ(bc.block_size ? bc.block_size : bm.blockSize, bm.blockSize);
  }
  uint64_t differing = 0, first = 0;
  for (uint64_t i = 0; i < bits.size(); i++)
    if (used_bitmap_test(&bm, i) != bits[i] && !differing++)
      first = i;
  EXPECT_EQ(0u, differing) << "first at block " << first;
  used_bitmap_release(&bm);
  hfs_fs_close(v);
}

// istat -r of a special file: its runs of blocks; none when the file is not
// there.
std::vector<std::pair<uint64_t, uint64_t>> istat_runs(const std::string &image, uint64_t offset, uint32_t cnid) {
  TaskResult r =
      testsupport::run_tool({"istat", "-r", "-o", std::to_string(offset / 512), image, std::to_string(cnid)});
  std::vector<std::pair<uint64_t, uint64_t>> out;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    unsigned long start, length;
    if (sscanf(line.c_str(), " Starting address: %lu, length: %lu", &start, &length) == 2)
      out.emplace_back(start, length);
  }
  return out;
}

// The CNID of a file in the root folder, by fls.
uint32_t fls_cnid(const std::string &image, uint64_t offset, const std::string &name) {
  std::string ls = testsupport::run_tool_ok({"fls", "-o", std::to_string(offset / 512), image});
  std::istringstream in(ls);
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos && line.substr(tab + 1) == name)
      return uint32_t(strtoul(line.c_str() + line.find(' ') + 1, nullptr, 10));
  }
  return 0;
}

// Legacy HFS, which sleuthkit does not read: the extents and catalog files'
// first extent records (three extents each) straight from the master
// directory block's bytes.
void legacy_metadata_case(const BitmapCase &bc) {
  REQUIRE_TOOL("hformat");
  testsupport::TempDir tmp;
  Built b = build(tmp, bc);
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::string mdb = testsupport::read_file_range(b.image, b.offset + 1024, 162);
  auto be16 = [&](size_t at) { return uint64_t(uint8_t(mdb[at])) << 8 | uint8_t(mdb[at + 1]); };
  Image img(b.image, O_RDWR);
  HFSVolume *v = hfs_open(img.c, b.offset, 0, b.length, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  used_bitmap bm{};
  ASSERT_EQ(0, hfs_fs_get_used_bitmap(v, &bm, HFS_USED_BITMAP_METADATA_ONLY)) << hfstest::last_error_text();
  hfs_fs_close(v);
  EXPECT_EQ(be16(28), bm.offset);
  ASSERT_EQ(be16(18), bm.length);
  std::vector<bool> want(bm.length, false);
  auto mark = [&](uint64_t s, uint64_t n) {
    for (uint64_t i = s; i < s + n && i < want.size(); i++)
      want[i] = true;
  };
  uint64_t ends = (1536 + bm.blockSize - 1) / bm.blockSize;
  mark(0, ends);
  mark(bm.length - ends, ends);
  for (size_t record : {size_t(134), size_t(150)}) // drXTExtRec, drCTExtRec
    for (size_t i = 0; i < 3; i++)
      mark(be16(record + 4 * i), be16(record + 4 * i + 2));
  uint64_t differing = 0, first = 0;
  for (uint64_t i = 0; i < bm.length; i++)
    if (want[i] != used_bitmap_test(&bm, i) && !differing++)
      first = i;
  EXPECT_EQ(0u, differing) << "first at block " << first;
  used_bitmap_release(&bm);
}

// With option bit 0 only the metadata is marked: the first and last
// ceil(1536 / block size) blocks, the special files' extents, the journal
// and its info block; never the startup file.
TEST_P(HfsUsedBitmap, MetadataOnlyMarksTheSpecialFilesAndJournal) {
  const BitmapCase &bc = GetParam();
  if (bc.kind == Kind::Hfs)
    return legacy_metadata_case(bc);
  REQUIRE_TOOL("istat");
  testsupport::TempDir tmp;
  Built b = build(tmp, bc);
  ASSERT_FALSE(HasFailure());
  uint64_t at = plus_offset(b, bc.kind);
  std::vector<bool> all = hfstest::blkls_allocation(b.image, at);
  Image img(b.image, O_RDWR);
  HFSVolume *v = hfs_open(img.c, b.offset, 0, b.length, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  used_bitmap bm{};
  ASSERT_EQ(0, hfs_fs_get_used_bitmap(v, &bm, HFS_USED_BITMAP_METADATA_ONLY)) << hfstest::last_error_text();
  hfs_fs_close(v);
  ASSERT_EQ(all.size(), bm.length);

  std::vector<bool> want(bm.length, false);
  auto mark = [&](uint64_t s, uint64_t n) {
    for (uint64_t i = s; i < s + n && i < want.size(); i++)
      want[i] = true;
  };
  uint64_t ends = (1536 + bm.blockSize - 1) / bm.blockSize;
  mark(0, ends);
  mark(bm.length - ends, ends);
  for (uint32_t cnid : {kHFSExtentsFileID, kHFSCatalogFileID, kHFSBadBlockFileID, kHFSAllocationFileID,
                        kHFSAttributesFileID})
    for (auto [s, n] : istat_runs(b.image, at, cnid))
      mark(s, n);
  if (bc.flags & HFS_FORMAT_JOURNALED) {
    for (const char *name : {".journal", ".journal_info_block"}) {
      uint32_t cnid = fls_cnid(b.image, at, name);
      ASSERT_NE(0u, cnid) << name;
      auto runs = istat_runs(b.image, at, cnid);
      ASSERT_FALSE(runs.empty()) << name;
      for (auto [s, n] : runs)
        mark(s, n);
    }
  }
  auto startup = istat_runs(b.image, at, kHFSStartupFileID);
  if (bc.kind == Kind::Plus) {
    ASSERT_EQ(1u, startup.size()) << "sleuthkit should see the startup file";
  }
  uint64_t marked = 0;
  for (uint64_t i = 0; i < bm.length; i++) {
    EXPECT_EQ(want[i], used_bitmap_test(&bm, i)) << "block " << i;
    if (want[i] != used_bitmap_test(&bm, i))
      break;
    marked += want[i];
  }
  for (auto [s, n] : startup)
    for (uint64_t i = s; i < s + n; i++)
      EXPECT_FALSE(used_bitmap_test(&bm, i)) << "startup file block " << i;
  EXPECT_GT(marked, 2 * ends);
  used_bitmap_release(&bm);
}

INSTANTIATE_TEST_SUITE_P(
    HfsBitmaps, HfsUsedBitmap,
    ::testing::Values(BitmapCase{"plus_512", Kind::Plus, 512, 0, 0, 24 * MiB},
                      // Not at offset 0: the journal's place counts from the volume's start.
                      BitmapCase{"plus_journaled_placed", Kind::Plus, 4096, HFS_FORMAT_JOURNALED, 3 * MiB,
                                 64 * MiB + 2048},
                      BitmapCase{"plus_2k_placed", Kind::Plus, 2048, 0, 1 * MiB + 512, 20 * MiB},
                      BitmapCase{"wrapper", Kind::Wrapper, 4096, 0, 0, 40 * MiB},
                      BitmapCase{"hfs", Kind::Hfs, 0, 0, 0, 20 * MiB}),
    [](const auto &info) { return std::string(info.param.name); });

// When the embedded volume does not open, the call fails and the record is
// left empty.
TEST(HfsUsedBitmapFailure, BrokenEmbeddedVolumeLeavesTheRecordEmpty) {
  REQUIRE_TOOL("hformat");
  testsupport::TempDir tmp;
  hfsrig::Wrapper w;
  hfsrig::WrapperOptions o;
  o.size = 24 * MiB;
  std::string image = tmp.file("w.img");
  ASSERT_TRUE(hfsrig::make_wrapper(image, o, &w));
  testsupport::write_file_range(image, w.embedded.offset + 1024, std::string(2, '\0'));
  Image img(image, O_RDWR);
  HFSVolume *v = hfs_open(img.c, 0, 0, o.size, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  for (uint32_t options : {0u, HFS_USED_BITMAP_METADATA_ONLY}) {
    used_bitmap bm{};
    bm.offset = 99;
    bm.length = 99;
    EXPECT_EQ(-1, hfs_fs_get_used_bitmap(v, &bm, options));
    EXPECT_EQ(nullptr, bm.bitmap);
    EXPECT_EQ(0u, bm.length);
    EXPECT_EQ(0u, bm.bitmap_bytes);
    EXPECT_EQ(0u, bm.offset);
  }
  hfs_fs_close(v);
}

} // namespace
