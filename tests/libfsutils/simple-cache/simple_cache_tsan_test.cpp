// Stress for ThreadSanitizer: many threads read, write, flush and
// invalidate one small cache while the Cache Writer writes back; afterwards
// the provider holds exactly what the threads wrote.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/simple-cache.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/libfsutils/simple-cache/model.h"

using namespace storagefixtures;

namespace {

constexpr uint64_t CL = 8192;

void stress(bool aligned, unsigned threads, uint64_t operations, uint64_t chunks) {
  // The extra 777 bytes make neighbouring regions meet inside a CL-sized block: thread 1 starts at
  // 41737, which is 777 bytes into block 5, where thread 0 ends. Aligned regions share no block.
  uint64_t region = aligned ? 5 * CL : 5 * CL + 777;
  uint64_t size = threads * region;
  cache *p = fault_cache_create(size);
  cache *c = simple_cache_create(p, chunks, nullptr);
  ASSERT_NE(c, nullptr);
  // Expected bytes, one vector per thread. Both outer vectors get their full size before any
  // thread starts, so each worker touches only its own element and needs no lock.
  std::vector<std::vector<uint8_t>> regions(threads, std::vector<uint8_t>(region, 0));
  std::vector<std::string> results(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; t++)
    workers.emplace_back([&, t] {
      scmodel::ModelOptions o;
      o.base = t * region;
      o.length = region;
      o.operations = operations;
      // Moves run only when no other thread has bytes in the same block.
      o.moves = aligned;
      // At 8292 bytes, a transfer of the largest size always crosses a block boundary.
      o.max_transfer = CL + 100;
      o.seed = 77 + t;
      results[t] = scmodel::run_model(c, regions[t], o);
    });
  for (auto &w : workers)
    w.join();
  // The provider is compared directly below, so written data must leave the cache first, after all
  // workers have joined.
  ASSERT_EQ(cache_flush(c), 0);
  for (unsigned t = 0; t < threads; t++) {
    EXPECT_EQ(results[t], "") << "thread " << t;
    EXPECT_EQ(scmodel::first_difference(fault_cache_contents(p, t * region, region), regions[t], 0), -1)
        << "thread " << t;
  }
  cache_release(c);
  cache_release(p);
}

TEST(SimpleCacheStress, ThreadsOnSharedEdgeChunks) { stress(false, 8, 1500, 12); }
TEST(SimpleCacheStress, ThreadsWithMovesOnTheirOwnChunks) { stress(true, 6, 1200, 16); }
// Fewer chunks than threads: every allocation competes.
TEST(SimpleCacheStress, MoreThreadsThanChunks) { stress(false, 8, 400, 3); }

// Caches come and go while the writer serves others.
TEST(SimpleCacheStress, CreationAndReleaseBesideTheWriter) {
  cache *p = fault_cache_create(1 << 20);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < 4; t++)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 60; i++) {
        cache *c = simple_cache_create(p, 8, nullptr);
        std::string bytes(3000, static_cast<char>('a' + t));
        // Successive writes overlap, advancing 100 bytes while covering 3000. Threads stay 100000
        // apart and never meet.
        cache_write(c, t * 100000 + i * 100, bytes.data(), bytes.size());
        // No flush precedes this, so the final check depends on release writing the data back.
        cache_release(c);
      }
    });
  for (auto &w : workers)
    w.join();
  // Only the last round's range, starting at 5900 for thread 0, is compared.
  for (unsigned t = 0; t < 4; t++)
    EXPECT_EQ(fault_cache_contents(p, t * 100000 + 59 * 100, 3000), std::string(3000, static_cast<char>('a' + t)));
  cache_release(p);
}

} // namespace
