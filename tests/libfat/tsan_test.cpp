// Threads on one volume: shared open-file records opened, read and closed
// together, and chains allocated and freed while other threads walk them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libfat/fat.h"
#include "tests/libfat/fat_test_util.h"

using namespace fattest;
using testsupport::TempDir;

TEST(FatThreads, SharedRecordsAndChainsUnderConcurrentUse) {
  REQUIRE_TOOL("mcopy");
  TempDir dir;
  std::string img = dir.file("v.img");
  make_fat_image(img, 40 << 20, {"-F", "32", "-s", "1"});
  std::string bytes = pattern_bytes(20000, 3);
  mcopy_bytes(img, bytes, "/SHARED.BIN");
  fat_volume *v = open_image(img, "w");
  ASSERT_NE(nullptr, v);
  // Threads count failures here, and the total is checked after the join. Each reader compares the
  // whole file with the original bytes in a buffer of its own.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      std::string buffer(bytes.size(), '\0');
      for (int i = 0; i < 50; i++) {
        fat_file *f = fat_open(v, "SHARED.BIN", "r");
        if (!f || fat_read(f, 0, buffer.data(), buffer.size()) != int64_t(bytes.size()) || buffer != bytes)
          bad++;
        fat_close(f);
      }
    });
  }
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&, t] {
      fat_table *table = fat_fs_table(v);
      for (int i = 0; i < 50; i++) {
        // The two writers start at 1000 and 21000, far enough apart that their 17-cluster chains
        // don't meet, yet they change the same table and free count. A chain of another length
        // means that a link was lost or mixed with the other thread's.
        uint32_t first = fat_alloc_chain(table, 1000 + 20000 * t, 17, 0);
        if (first == FAT_ENTRY_EOC || chain_clusters(v, first).size() != 17)
          bad++;
        if (fat_free_chain(table, first) != 0)
          bad++;
      }
    });
  }
  // Every thread uses the volume, so it may be closed only after all of them have ended.
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(0, bad.load());
  fat_fs_close(v);
  TaskResult r = fsck_n(img);
  EXPECT_EQ(0, r.exitStatus) << r.output;
}
