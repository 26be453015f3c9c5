// Several threads opening, reading and closing the same files of one volume:
// the volume lock, the table of open files and the B-tree buffers under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libhfs/hfs.h"
// Internals: this file reads the open-file list.
#include "libhfs/hfs_internal.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {

TEST(HfsConcurrency, ThreadsShareOpenFiles) {
  REQUIRE_TOOL("xorriso");
  testsupport::TempDir tmp;
  hfsrig::TreeOptions o;
  o.files = 60;
  o.seed = 31;
  o.maxSize = 20000;
  hfsrig::generate_tree(tmp.file("src"), o);
  hfsrig::Volume vol = hfsrig::make_hfsplus(tmp.file("src"), tmp.file("vol.img"), 512);
  hfstest::Image img(vol.image);
  HFSVolume *v = hfs_open(img.c, vol.offset, 0, vol.length, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  std::string failure;
  auto listing = hfstest::walk_volume(v, &failure);
  ASSERT_EQ("", failure);
  std::vector<std::pair<uint32_t, std::string>> files;
  for (auto &[path, e] : listing)
    if (e.kind == 'f')
      files.push_back({uint32_t(e.inode), e.md5});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; round++) {
        for (size_t i = t; i < files.size() + t; i++) {
          auto &[cnid, md5] = files[i % files.size()];
          HFSFile *f = hfs_open_by_cnid(v, cnid, "r");
          if (!f) {
            wrong++;
            continue;
          }
          std::string data(hfs_file_fork(f, HFSDataFork)->logicalSize, '\0');
          if (hfs_read(f, HFSDataFork, 0, data.data(), data.size()) != int64_t(data.size()) ||
              hfsrig::md5_hex(data.data(), data.size()) != md5)
            wrong++;
          hfs_close(f);
        }
      }
    });
  }
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(nullptr, v->open_files);
  hfs_fs_close(v);
}

} // namespace
