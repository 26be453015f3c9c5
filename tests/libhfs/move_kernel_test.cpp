// The kernel as judge of moved volumes: qemu presents the moved byte range
// (offset= and size= of its raw driver) and the kernel's hfsplus driver
// mounts it and lists every file with its MD5.  An HFS Plus volume moved up
// over itself, and a wrapper moved down over itself (the driver follows the
// wrapper to its embedded volume).
#include <gtest/gtest.h>

#include <fcntl.h>

#include <map>
#include <random>

#include "libhfs/hfs.h"
#include "libhfs/hfs_move.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/fixtures/hfs/wrapper_fixture.h"
#include "tests/support/fixtures.h"

namespace {

using hfstest::Image;
constexpr uint64_t MiB = 1ull << 20;

// Files of several sizes, every third deleted again: CNID -> MD5.
std::map<uint64_t, std::string> fill(HFSVolume *v, unsigned seed) {
  std::map<uint64_t, std::string> out;
  std::vector<std::pair<std::string, uint32_t>> made;
  for (int i = 0; i < 15; i++) {
    std::string name = std::string("k") + std::to_string(i);
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, name.c_str(), "w", 0u, 0u, 0);
    EXPECT_NE(nullptr, f) << hfstest::last_error_text();
    if (!f)
      return out;
    std::mt19937 rng(seed + unsigned(i));
    std::string data(size_t(4000 + (i * 41 % 13) * 19000), '\0');
    for (auto &c : data)
      c = char(rng());
    EXPECT_EQ(int64_t(data.size()), hfs_write(f, HFSDataFork, 0, data.data(), data.size()));
    out[hfs_file_cnid(f)] = hfsrig::md5_hex(data.data(), data.size());
    made.emplace_back(name, hfs_file_cnid(f));
    hfs_close(f);
  }
  for (size_t i = 0; i < made.size(); i += 3) {
    EXPECT_EQ(0, hfs_unlink(v, kHFSRootFolderID, made[i].first.c_str()));
    out.erase(made[i].second);
  }
  return out;
}

std::map<uint64_t, std::string> kernel_files(const hfsrig::Volume &vol) {
  std::map<uint64_t, std::string> out;
  for (const auto &[path, e] : hfsrig::kernel_list(vol))
    if (e.kind == 'f')
      out[e.inode] = e.md5;
  return out;
}

class HfsMoveKernel : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_KERNEL_RIG();
  }
  testsupport::TempDir tmp_;
};

TEST_F(HfsMoveKernel, MovedHfsPlusVolumeMounts) {
  std::string image = tmp_.file("disk.img");
  const uint64_t offset = 4 * MiB, length = 48 * MiB + 1536, destination = 9 * MiB + 512;
  testsupport::make_sparse_image(image, destination + length + MiB);
  std::map<uint64_t, std::string> files;
  Image img(image, O_RDWR);
  {
    hfs_format_parameters p{};
    p.block_size = 4096;
    p.volume_name = "Moved";
    HFSVolume *v = hfs_fs_create(img.c, offset, length, &p);
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    files = fill(v, 3);
    hfs_fs_close(v);
  }
  HFSVolume *v = hfs_open(img.c, offset, 0, length, "r");
  ASSERT_NE(nullptr, v);
  ASSERT_EQ(0, hfs_fs_move(v, destination, BM_RESTORE_ON_FAILURE, nullptr, nullptr)) << strerror(errno);
  EXPECT_EQ(files, kernel_files(hfsrig::Volume{image, destination, length}));
}

TEST_F(HfsMoveKernel, MovedWrapperMounts) {
  REQUIRE_TOOL("hformat");
  std::string wrapper_image = tmp_.file("wrapper.img");
  hfsrig::WrapperOptions o;
  o.size = 40 * MiB;
  o.freeBlocksAfter = 2;
  hfsrig::Wrapper w;
  ASSERT_TRUE(hfsrig::make_wrapper(wrapper_image, o, &w));
  std::map<uint64_t, std::string> files;
  {
    Image img(wrapper_image, O_RDWR);
    HFSVolume *e = hfs_open(img.c, w.embedded.offset, 0, w.embedded.length, "w");
    ASSERT_NE(nullptr, e) << hfstest::last_error_text();
    files = fill(e, 17);
    hfs_fs_close(e);
  }
  std::string image = tmp_.file("disk.img");
  const uint64_t offset = 12 * MiB, destination = 5 * MiB;
  testsupport::make_sparse_image(image, offset + o.size + MiB);
  testsupport::run_tool_ok({"dd", "if=" + wrapper_image, "of=" + image, "bs=64K", "seek=" + std::to_string(offset),
                            "oflag=seek_bytes", "conv=notrunc,sparse", "status=none"});
  Image img(image, O_RDWR);
  HFSVolume *v = hfs_open(img.c, offset, 0, o.size, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  ASSERT_EQ(0, hfs_fs_move(v, destination, BM_RESTORE_ON_FAILURE, nullptr, nullptr)) << strerror(errno);
  EXPECT_EQ(files, kernel_files(hfsrig::Volume{image, destination, o.size}));
}

} // namespace
