// Formatting: the request's defaults and refusals, the format-size
// arithmetic, empty B-trees with map nodes, and volumes judged by sleuthkit
// (HFS Plus, HFSX, journaled) and hfsutils (legacy HFS).
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>

#include "libhfs/hfs.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {

using hfstest::Image;
constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

hfs_format_parameters plus_request(uint32_t type = HFS_FORMAT_HFSPLUS, uint8_t flags = 0) {
  hfs_format_parameters p{};
  p.type = type;
  p.flags = flags;
  p.volume_name = "Tamsel Test";
  p.partition_block_size = 512;
  return p;
}

TEST(HfsFormatParameters, DefaultsFollowTheVolumeSize) {
  hfs_format_parameters p = plus_request();
  ASSERT_TRUE(initialise_hfs_plus_format_parameters(100 * GiB, &p, true));
  EXPECT_EQ(4096u, p.block_size);
  EXPECT_EQ(8192u, p.catalog_node_size);
  EXPECT_EQ(25 * MiB / 4096, p.catalog_clump);
  EXPECT_EQ(7 * MiB / 4096, p.extents_clump);
  EXPECT_EQ(16u, p.data_clump);
  EXPECT_EQ(16u, p.rsrc_clump);
  EXPECT_EQ(16u, p.first_cnid);
  EXPECT_EQ(uint32_t(100 * GiB / 4096), p.total_blocks);

  struct Case {
    uint64_t size;
    uint64_t journal;
    uint32_t sector;
  } cases[] = {
      {100 * GiB, 16 * MiB, 512}, {500 * MiB, 8 * MiB, 512}, {100 * MiB, 512 << 10, 512},
      {50 * MiB, 512 << 10, 512}, {7 * 1024 * GiB, 512 * MiB, 512}, {50 * MiB, 1 * MiB, 4096},
  };
  for (const Case &c : cases) {
    hfs_format_parameters j = plus_request(HFS_FORMAT_HFSPLUS, HFS_FORMAT_JOURNALED);
    j.partition_block_size = c.sector;
    ASSERT_TRUE(initialise_hfs_plus_format_parameters(c.size, &j, false)) << c.size;
    EXPECT_EQ(c.journal, j.journal_size) << c.size;
  }
  EXPECT_EQ(512u << 10, hfs_journal_size_for_volume(50 * MiB, 4096, 512));
  EXPECT_EQ(24 * MiB, hfs_journal_size_for_volume(250 * GiB, 4096, 512));
  EXPECT_EQ(512 * MiB, hfs_journal_size_for_volume(10 * 1024 * GiB, 4096, 512));
  EXPECT_EQ(1 * MiB, hfs_journal_size_for_volume(50 * MiB, 4096, 4096));
  EXPECT_EQ(512 * MiB, hfs_journal_size_for_request(600 * MiB, 4096, 512));
  EXPECT_EQ(512u << 10, hfs_journal_size_for_request(4096, 4096, 512));
  EXPECT_EQ(3 * MiB, hfs_journal_size_for_request(3 * MiB + 100, 4096, 512));
}

TEST(HfsFormatParameters, RefusalsNameTheirReason) {
  struct Case {
    const char *what;
    hfs_format_parameters p;
    uint64_t size;
    uint32_t code; // 0: a log line only
  };
  auto with = [](auto edit) {
    hfs_format_parameters p = plus_request();
    edit(p);
    return p;
  };
  Case cases[] = {
      {"bad type", with([](auto &p) { p.type = 3; }), 64 * MiB, 0},
      {"HFSX wrapped", with([](auto &p) { p.type = HFS_FORMAT_HFSX, p.flags = HFS_FORMAT_WRAPPED; }), 64 * MiB, 0},
      {"case-sensitive HFS Plus", with([](auto &p) { p.flags = HFS_FORMAT_CASE_SENSITIVE; }), 64 * MiB, 0},
      {"legacy journaled", with([](auto &p) { p.type = HFS_FORMAT_HFS, p.flags = HFS_FORMAT_JOURNALED; }), 64 * MiB,
       0},
      {"journal too large", with([](auto &p) { p.flags = HFS_FORMAT_JOURNALED, p.journal_size = 600 * MiB; }),
       64 * GiB, 0},
      {"legacy 300 GiB", with([](auto &p) { p.type = HFS_FORMAT_HFS; }), 300 * GiB, 0},
      {"low first CNID", with([](auto &p) { p.first_cnid = 15; }), 64 * MiB, 0},
      {"encoding", with([](auto &p) { p.encoding = 60; }), 64 * MiB, 0},
      {"long legacy name", with([](auto &p) { p.type = HFS_FORMAT_HFS, p.volume_name = "0123456789012345678901234567"; }),
       64 * MiB, 0},
      {"catalog clump", with([](auto &p) { p.block_size = 4096, p.catalog_clump = 3, p.catalog_node_size = 8192; }),
       64 * MiB, 57},
      {"extents clump", with([](auto &p) { p.block_size = 4096, p.extents_clump = 1, p.extents_node_size = 8192; }),
       64 * MiB, 58},
      {"bitmap clump", with([](auto &p) { p.block_size = 512, p.bitmap_clump = 1; }), 64 * MiB, 60},
      {"block size not a power of two", with([](auto &p) { p.block_size = 3072; }), 64 * MiB, 0},
      {"block size below 512", with([](auto &p) { p.block_size = 256; }), 64 * MiB, 0},
      {"block size below the sector", with([](auto &p) { p.block_size = 2048, p.partition_block_size = 4096; }),
       64 * MiB, 0},
      {"too many blocks", with([](auto &p) { p.block_size = 512; }), 4096 * GiB, 0},
      {"too small", with([](auto &p) { (void)p; }), 64 << 10, 0},
      {"node size", with([](auto &p) { p.catalog_node_size = 3000; }), 64 * MiB, 0},
  };
  for (Case &c : cases) {
    hfs_clear_errors();
    EXPECT_FALSE(initialise_hfs_plus_format_parameters(c.size, &c.p, true)) << c.what;
    if (c.code) {
      EXPECT_EQ(c.code, hfs_last_error()) << c.what;
    }
  }
  // 300 GiB legacy HFS passes with option bit 0x01.
  hfs_format_parameters big = plus_request(HFS_FORMAT_HFS);
  uint32_t saved = hfs_option_flags;
  hfs_option_flags |= 1;
  bool ok = initialise_hfs_plus_format_parameters(300 * GiB, &big, false);
  hfs_option_flags = saved;
  EXPECT_TRUE(ok);
}

TEST(HfsFormatParameters, MinimumSizeIsAFixedPoint) {
  for (auto [type, flags, bs] : {std::tuple{HFS_FORMAT_HFSPLUS, 0, 0u}, std::tuple{HFS_FORMAT_HFSX, 0, 512u},
                                 std::tuple{HFS_FORMAT_HFSPLUS, int(HFS_FORMAT_JOURNALED), 4096u},
                                 std::tuple{HFS_FORMAT_HFS, 0, 0u}}) {
    hfs_format_parameters p = plus_request(type, uint8_t(flags));
    p.block_size = bs;
    int64_t min = hfs_fs_compute_minimum_format_size(&p);
    ASSERT_GT(min, 0) << type;
    hfs_format_parameters q = p;
    ASSERT_TRUE(initialise_hfs_plus_format_parameters(uint64_t(min), &q, true)) << type;
    EXPECT_EQ(min, hfs_fs_compute_format_size(uint64_t(min), &q)) << type;
  }
}

// An empty B-tree larger than its header's map gets map nodes, linked from
// the header and marked used.
TEST(HfsFormatBTree, MapNodesFollowTheHeader) {
  std::string bytes(512 * 4096, '\x55');
  cache *c = hfstest::guard_cache_create(&bytes);
  ASSERT_EQ(0, hfs_write_empty_btree(c, 0, bytes.size(), 512, 6, 516, 0xCF));
  cache_flush(c);
  cache_release(c);
  auto u8 = [&](size_t at) { return uint8_t(bytes[at]); };
  auto be16 = [&](size_t at) { return uint16_t(u8(at) << 8 | u8(at + 1)); };
  auto be32 = [&](size_t at) { return uint32_t(be16(at)) << 16 | be16(at + 2); };
  // 4096 nodes; the header map holds (512 - 256) x 8 = 2048 bits and each map
  // node (512 x 8 - 160) / 32 x 32 = 3936: one map node.
  EXPECT_EQ(1u, be32(0));       // forward link
  EXPECT_EQ(1, int8_t(u8(8)));  // header node
  EXPECT_EQ(4096u, be32(14 + 22));
  EXPECT_EQ(4096u - 2, be32(14 + 26));
  EXPECT_EQ(0xC0, u8(248));     // nodes 0 and 1 used
  EXPECT_EQ(0u, be32(512));     // the last map node links nowhere
  EXPECT_EQ(2, int8_t(u8(512 + 8)));
  EXPECT_EQ(14, be16(1024 - 2));
  EXPECT_EQ(0, u8(2 * 512 + 100)); // the rest is zeroed
}

struct FormatCase {
  const char *name;
  uint32_t type;
  uint8_t flags;
  uint32_t block_size;
  uint64_t size;
};

class HfsFormatVolume : public ::testing::TestWithParam<FormatCase> {};

// A volume we format is read by sleuthkit and by our engine, and the
// consistency flags say unmounted and consistent.
TEST_P(HfsFormatVolume, SleuthkitReadsIt) {
  REQUIRE_TOOL("fsstat");
  const FormatCase &fc = GetParam();
  testsupport::TempDir tmp;
  std::string path = tmp.file("vol.img");
  testsupport::make_sparse_image(path, fc.size);
  {
    Image img(path, O_RDWR);
    hfs_format_parameters p = plus_request(fc.type, fc.flags);
    p.block_size = fc.block_size;
    HFSVolume *v = hfs_fs_create(img.c, 0, fc.size, &p);
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    EXPECT_EQ(fc.type == HFS_FORMAT_HFSX ? kHFSXSigWord : kHFSPlusSigWord, hfs_fs_signature(v));
    char name[256];
    ASSERT_GE(hfs_fs_get_volume_name(v, name, sizeof name), 0);
    EXPECT_STREQ("Tamsel Test", name);
    hfs_fs_close(v);
  }
  std::string head = testsupport::read_file_range(path, 1024, 512);
  uint32_t attrs = uint32_t(uint8_t(head[4])) << 24 | uint32_t(uint8_t(head[5])) << 16 |
                   uint32_t(uint8_t(head[6])) << 8 | uint8_t(head[7]);
  EXPECT_EQ(0x100u, attrs & 0x900u);
  EXPECT_EQ(testsupport::read_file_range(path, 1024, 512).substr(0, 72),
            testsupport::read_file_range(path, fc.size - 1024, 512).substr(0, 72));
  std::string fs = testsupport::run_tool_ok({"fsstat", path});
  EXPECT_NE(std::string::npos, fs.find(fc.type == HFS_FORMAT_HFSX ? "HFSX" : "HFS+")) << fs;
  EXPECT_NE(std::string::npos, fs.find("Tamsel Test")) << fs;
  std::string ls = testsupport::run_tool_ok({"fls", "-r", path});
  if (fc.flags & HFS_FORMAT_JOURNALED) {
    EXPECT_NE(std::string::npos, ls.find(".journal\n")) << ls;
    EXPECT_NE(std::string::npos, ls.find(".journal_info_block")) << ls;
    EXPECT_NE(std::string::npos, fs.find("Journal Info Block")) << fs;
  }
  // The last used block is the last block (the alternate header's).
  std::string used = testsupport::run_tool_ok({"blkls", "-a", "-l", path});
  Image img(path);
  HFSVolume *v = hfs_open(img.c, 0, 0, fc.size, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  uint32_t last = 0;
  // The alternate header sits in the last block: below it, the catalog's end.
  ASSERT_EQ(0, hfs_find_last_used_block(v, &last, hfs_fs_total_blocks(v) - hfs_fs_trailing_reserved_blocks(v), nullptr,
                                        nullptr));
  HFSPlusForkData &cat = *hfs_file_fork(hfs_fs_special_file(v, HFS_SPECIAL_CATALOG), HFSDataFork);
  EXPECT_EQ(cat.extents[0].startBlock + cat.extents[0].blockCount - 1, last);
  std::string failure;
  auto listing = hfstest::walk_volume(v, &failure);
  EXPECT_EQ("", failure);
  hfs_fs_close(v);
}

INSTANTIATE_TEST_SUITE_P(
    HfsKinds, HfsFormatVolume,
    ::testing::Values(FormatCase{"plus_4k", HFS_FORMAT_HFSPLUS, 0, 0, 64 * MiB},
                      FormatCase{"plus_512", HFS_FORMAT_HFSPLUS, 0, 512, 32 * MiB},
                      FormatCase{"plus_1k", HFS_FORMAT_HFSPLUS, 0, 1024, 32 * MiB},
                      FormatCase{"plus_odd_size", HFS_FORMAT_HFSPLUS, 0, 4096, 40 * MiB + 3 * 512},
                      FormatCase{"hfsx_cs", HFS_FORMAT_HFSX, HFS_FORMAT_CASE_SENSITIVE, 0, 48 * MiB},
                      FormatCase{"journaled", HFS_FORMAT_HFSPLUS, HFS_FORMAT_JOURNALED, 0, 200 * MiB},
                      FormatCase{"big", HFS_FORMAT_HFSPLUS, 0, 0, 12 * GiB}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(HfsFormatVolume, MinimumSizeVolumeOpens) {
  hfs_format_parameters p = plus_request();
  int64_t min = hfs_fs_compute_minimum_format_size(&p);
  ASSERT_GT(min, 0);
  testsupport::TempDir tmp;
  testsupport::make_sparse_image(tmp.file("v"), uint64_t(min));
  Image img(tmp.file("v"), O_RDWR);
  HFSVolume *v = hfs_fs_create(img.c, 0, uint64_t(min), &p);
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  hfs_fs_close(v);
  // The smallest volume opens again, passes the check and takes a file.
  v = hfs_open(img.c, 0, 0, uint64_t(min), "w");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  EXPECT_EQ(0, hfs_check_volume(v, false, false)) << hfstest::last_error_text();
  EXPECT_EQ(uint64_t(min), uint64_t(hfs_fs_total_blocks(v)) * hfs_fs_block_size(v));
  HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, "small", "w", 0u, 0u, 0);
  ASSERT_NE(nullptr, f) << hfstest::last_error_text();
  EXPECT_EQ(5, hfs_write(f, HFSDataFork, 0, "hello", 5)) << hfstest::last_error_text();
  hfs_close(f);
  hfs_fs_close(v);
  v = hfs_open(img.c, 0, 0, uint64_t(min), "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  EXPECT_EQ(0, hfs_check_volume(v, false, false)) << hfstest::last_error_text();
  hfs_fs_close(v);
  REQUIRE_TOOL("icat");
  REQUIRE_TOOL("fls");
  std::string listed = testsupport::run_tool_ok({"fls", tmp.file("v")});
  EXPECT_NE(std::string::npos, listed.find("small")) << listed;
}

TEST(HfsFormatVolume, CaseSensitiveCatalogCompareType) {
  for (auto [type, flags, want] : {std::tuple{HFS_FORMAT_HFSX, int(HFS_FORMAT_CASE_SENSITIVE), 0xBC},
                                   std::tuple{HFS_FORMAT_HFSX, 0, 0xCF}, std::tuple{HFS_FORMAT_HFSPLUS, 0, 0xCF}}) {
    testsupport::TempDir tmp;
    testsupport::make_sparse_image(tmp.file("v"), 16 * MiB);
    Image img(tmp.file("v"), O_RDWR);
    hfs_format_parameters p = plus_request(type, uint8_t(flags));
    HFSVolume *v = hfs_fs_create(img.c, 0, 16 * MiB, &p);
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    EXPECT_EQ(want, bt_header(hfs_fs_catalog_btree(v))->keyCompareType);
    hfs_fs_close(v);
  }
}

TEST(HfsFormatLegacy, HfsutilsMountsIt) {
  REQUIRE_TOOL("hmount");
  testsupport::TempDir tmp;
  std::string path = tmp.file("hfs.img");
  uint64_t size = 20 * MiB;
  testsupport::make_sparse_image(path, size);
  {
    Image img(path, O_RDWR);
    hfs_format_parameters p = plus_request(HFS_FORMAT_HFS);
    p.volume_name = "Old Disk";
    HFSVolume *v = hfs_fs_create(img.c, 0, size, &p);
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    hfs_fs_close(v);
  }
  std::filesystem::create_directory(tmp.file("home"));
  TaskOptions env;
  env.environment = std::map<std::string, std::string>{{"HOME", tmp.file("home")}, {"PATH", getenv("PATH")}};
  TaskResult m = run_task({"hmount", path}, env);
  ASSERT_TRUE(m.succeeded()) << m.error << m.output;
  EXPECT_NE(std::string::npos, m.output.find("Old Disk")) << m.output;
  std::ofstream(tmp.file("in.txt")) << std::string(3000, 'x');
  TaskResult c = run_task({"hcopy", "-r", tmp.file("in.txt"), ":copied"}, env);
  EXPECT_TRUE(c.succeeded()) << c.error << c.output;
  TaskResult l = run_task({"hls", "-l"}, env);
  EXPECT_NE(std::string::npos, l.output.find("copied")) << l.output;
  run_task({"humount"}, env);
}

} // namespace
