// Concurrency of the tree bitmap: writers change disjoint regions while
// readers search, count and iterate; every reader sees whole runs (a region
// is changed in one locked step), and the end state is each writer's last.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/rbtree.h"
#include "libfsutils/tree-bitmap.h"

namespace {

constexpr uint32_t kRegion = 2000;
constexpr int kWriters = 3;
constexpr int kRounds = 30;

int compare_ints(const void *a, const void *b, void *) {
  return *static_cast<const int *>(a) - *static_cast<const int *>(b);
}

TEST(TreeBitmapThreads, FirstTreesOnSeveralThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> made{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      rbtree *tree = rbtree_create(compare_ints, nullptr, false);
      if (tree != nullptr) {
        auto *n = static_cast<int *>(rbtree_alloc_node(tree, sizeof(int)));
        *n = 1;
        rbtree_insert_node(tree, n);
        ++made;
      }
      rbtree_destroy(tree);
    });
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(made.load(), 4);
}

TEST(TreeBitmapThreads, ReadersAndWriters) {
  tree_bitmap *tb = tb_create();
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([tb, w] {
      uint32_t base = w * kRegion;
      for (int round = 0; round < kRounds; ++round) {
        // Whole region free as one run, or split into fragments.
        if (round % 2 == 0) {
          tb_set_bits(tb, tb_make_range(base, kRegion / 2));
        } else {
          tb_clear_bits(tb, tb_make_range(base, kRegion / 2));
          for (uint32_t at = base; at < base + kRegion / 2; at += 100)
            tb_set_bits(tb, tb_make_range(at, 30));
        }
      }
    });
  std::vector<std::thread> readers;
  std::atomic<long> looks{0};
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&, r] {
      while (!done.load()) {
        if (r == 0) {
          tb_range found = tb_find_run(tb, 40, tb_make_range(0, kWriters * kRegion), true);
          EXPECT_LE(tb_range_length(found), kRegion / 2);
          tb_count_set_bits(tb, tb_make_range(0, kWriters * kRegion));
        } else {
          tb_iterator *it = tb_iter(tb, 0);
          for (tb_range x = tb_iter_next(it); tb_range_length(x) != 0; x = tb_iter_next(it))
            EXPECT_TRUE(tb_range_length(x) == 30 || tb_range_length(x) == kRegion / 2 ||
                        tb_range_start(x) % 100 == 0);
          tb_iter_end(it);
        }
        ++looks;
        // The lock prefers readers: leave the writers room.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  for (std::thread &t : writers)
    t.join();
  done = true;
  for (std::thread &t : readers)
    t.join();
  EXPECT_GT(looks.load(), 0);
  // The last round of each writer was odd: fragments of 30 every 100 bits.
  EXPECT_EQ(tb_count_ranges(tb), static_cast<uint64_t>(kWriters) * (kRegion / 2 / 100));
  tb_destroy(tb);
}

} // namespace
