// HFS wrappers judged by the kernel's hfsplus driver: it finds the embedded
// volume through the wrapper's master directory block (it insists on the
// spared-blocks and software-lock attributes) and reads every file.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "libhfs/hfs.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;

std::string first_lines(const std::vector<std::string> &lines) {
  std::string s;
  for (size_t i = 0; i < lines.size() && i < 10; i++)
    s += lines[i] + "\n";
  return s;
}

uint64_t embedded_offset(const hfs_wrapper_geometry &g) {
  return uint64_t(g.first_alloc_sector) * 512 + uint64_t(g.embedded_start) * g.wrapper_block_size;
}

struct FormatCase {
  const char *name;
  uint64_t size;
  uint32_t sector;
  uint32_t wrapper_block_size;
};

class HfsWrapperKernel : public ::testing::TestWithParam<FormatCase> {};

// The format's wrapper flag; our engine fills the embedded volume.
TEST_P(HfsWrapperKernel, FormattedWrapperMountsAndReads) {
  REQUIRE_KERNEL_RIG();
  const FormatCase &fc = GetParam();
  testsupport::TempDir tmp;
  hfsrig::Volume vol{tmp.file("wrapped.img"), 0, fc.size};
  testsupport::make_sparse_image(vol.image, vol.length);
  {
    hfstest::Image img(vol.image, O_RDWR);
    hfs_format_parameters p{};
    p.flags = HFS_FORMAT_WRAPPED;
    p.partition_block_size = fc.sector;
    p.volume_name = "Kernel Wrapped";
    HFSVolume *v = hfs_fs_create(img.c, 0, vol.length, &p);
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    EXPECT_EQ(fc.wrapper_block_size, p.wrapper.wrapper_block_size);
    ASSERT_EQ(0, hfs_mkdir(v, kHFSRootFolderID, "folder", nullptr)) << hfstest::last_error_text();
    uint32_t folder = hfs_path_to_cnid(v, "/folder");
    for (int i = 0; i < 5; i++) {
      HFSFile *f = hfs_open_in_folder(v, i % 2 ? folder : kHFSRootFolderID, ("file " + std::to_string(i)).c_str(),
                                      "w", 0u, 0u, 0);
      ASSERT_NE(nullptr, f) << hfstest::last_error_text();
      std::string data(20000 * (i + 1), char('a' + i));
      EXPECT_EQ(int64_t(data.size()), hfs_write(f, HFSDataFork, 0, data.data(), data.size()));
      hfs_close(f);
    }
    hfs_fs_close(v);
  }
  hfsrig::KernelOptions ko;
  ko.sectorSize = fc.sector;
  auto kernel = hfsrig::nfc_listing(hfsrig::kernel_list(vol, ko));
  hfstest::Image img(vol.image);
  HFSVolume *v = hfs_open(img.c, 0, 0, vol.length, "{r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  std::string failure;
  auto ours = hfsrig::nfc_listing(hfstest::walk_volume(v, &failure));
  hfs_fs_close(v);
  EXPECT_EQ("", failure);
  EXPECT_EQ(6u, kernel.size()); // the folder and five files
  auto d = hfsrig::compare_listings(ours, kernel);
  EXPECT_TRUE(d.empty()) << first_lines(d);
}

INSTANTIATE_TEST_SUITE_P(HfsWrapperKernelFormats, HfsWrapperKernel,
                         ::testing::Values(FormatCase{"blocks_4096", 64 * MiB, 512, 4096},
                                           FormatCase{"blocks_8192_sectors_4096", 300 * MiB, 4096, 8192}),
                         [](const auto &info) { return std::string(info.param.name); });

struct XorrisoCase {
  const char *name;
  unsigned block_size;
  uint64_t content; // bytes of the one large file
  uint32_t wrapper_block_size;
};

class HfsWrapperKernelAround : public ::testing::TestWithParam<XorrisoCase> {};

// xorriso's volume copied to the embedded extent, the wrapper built around
// it: the kernel reads the tree xorriso was given.
TEST_P(HfsWrapperKernelAround, WrappedXorrisoVolumeMountsAndReads) {
  REQUIRE_KERNEL_RIG();
  const XorrisoCase &xc = GetParam();
  testsupport::TempDir tmp;
  std::string src = tmp.file("src");
  hfsrig::TreeOptions to;
  to.files = 40;
  to.bmp = true;
  hfsrig::generate_tree(src, to);
  std::string big(xc.content, '\0');
  for (size_t i = 0; i < big.size(); i++)
    big[i] = char((i * 2654435761u) >> 11);
  testsupport::make_sparse_image(src + "/big", 0);
  testsupport::write_file_range(src + "/big", 0, big);
  auto expected = hfsrig::nfc_listing(hfsrig::list_tree(src));
  hfsrig::Volume x = hfsrig::make_hfsplus(src, tmp.file("x.iso"), xc.block_size);
  ASSERT_GT(x.length, 0u);
  hfs_wrapper_geometry g;
  ASSERT_EQ(0, hfs_find_wrapper_geometry(x.length, xc.block_size, xc.block_size, &g)) << hfstest::last_error_text();
  EXPECT_EQ(xc.wrapper_block_size, g.wrapper_block_size);
  hfsrig::Volume vol{tmp.file("wrapped.img"), 0, hfs_wrapper_size(&g)};
  testsupport::make_sparse_image(vol.image, vol.length);
  testsupport::run_tool_ok({"dd", "if=" + x.image, "of=" + vol.image, "bs=64K", "skip=" + std::to_string(x.offset),
                            "seek=" + std::to_string(embedded_offset(g)), "count=" + std::to_string(x.length),
                            "iflag=skip_bytes,count_bytes", "oflag=seek_bytes", "conv=notrunc,sparse",
                            "status=none"});
  {
    hfstest::Image img(vol.image, O_RDWR);
    HFSVolume *w = hfs_build_wrapper(img.c, 0, vol.length, "Wrapped xorriso", xc.block_size, xc.block_size);
    ASSERT_NE(nullptr, w) << hfstest::last_error_text();
    hfs_fs_close(w);
  }
  auto kernel = hfsrig::nfc_listing(hfsrig::kernel_list(vol));
  auto d = hfsrig::compare_listings(expected, kernel);
  EXPECT_TRUE(d.empty()) << first_lines(d) << "(" << d.size() << " differences of " << kernel.size() << ")";
}

INSTANTIATE_TEST_SUITE_P(HfsWrapperKernelArounds, HfsWrapperKernelAround,
                         ::testing::Values(XorrisoCase{"xorriso_512_blocks_512", 512, 3 * MiB, 512},
                                           XorrisoCase{"xorriso_512_blocks_1024", 512, 36 * MiB, 1024},
                                           XorrisoCase{"xorriso_2048_blocks_2048", 2048, 3 * MiB, 2048}),
                         [](const auto &info) { return std::string(info.param.name); });

// A wrapper of 4100 blocks, whose bitmap's second sector holds four bits,
// built over an area of 0xFF bytes around a volume of 512-byte blocks.
TEST(HfsWrapperKernelSmall, FourThousandOneHundredBlocks) {
  REQUIRE_KERNEL_RIG();
  uint64_t S = 0;
  hfs_wrapper_geometry g{};
  for (uint64_t sectors = 4100; sectors < 4200 && !S; sectors++)
    if (hfs_compute_wrapper_geometry(sectors * 512, 512, 512, &g) == 0 && g.total_blocks == 4100)
      S = sectors * 512;
  ASSERT_NE(0u, S);
  testsupport::TempDir tmp;
  hfsrig::Volume vol{tmp.file("small.img"), 0, S};
  testsupport::make_sparse_image(vol.image, S);
  testsupport::write_file_range(vol.image, 0, std::string(S, '\xFF'));
  std::string data(300000, 's');
  {
    hfstest::Image img(vol.image, O_RDWR);
    hfs_format_parameters p{};
    p.block_size = 512;
    p.partition_block_size = 512;
    p.volume_name = "Small";
    HFSVolume *v = hfs_fs_create(img.c, embedded_offset(g), uint64_t(g.embedded_count) * 512, &p);
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, "small file", "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, f) << hfstest::last_error_text();
    EXPECT_EQ(int64_t(data.size()), hfs_write(f, HFSDataFork, 0, data.data(), data.size()));
    hfs_close(f);
    hfs_fs_close(v);
    HFSVolume *w = hfs_build_wrapper(img.c, 0, S, "Small Wrapper", 512, 512);
    ASSERT_NE(nullptr, w) << hfstest::last_error_text();
    hfs_fs_close(w);
  }
  auto kernel = hfsrig::kernel_list(vol);
  ASSERT_EQ(1u, kernel.count("/small file"));
  EXPECT_EQ(hfsrig::md5_hex(data.data(), data.size()), kernel["/small file"].md5);
}

} // namespace
