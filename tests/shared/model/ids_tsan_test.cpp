// Partition IDs and references under concurrent use.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionRef.h"
#include "tests/shared/model/model_test_support.h"

using namespace modeltest;

TEST(PartitionIDsConcurrent, DrawsAreDistinct) {
  const int threads = 8, per = 2000;
  std::vector<std::vector<int64_t>> got(threads);
  std::vector<std::thread> pool;
  PartitionMap::usePartitionIDs({1000000, 1000001, 1000002, 1000003});
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < per; ++i)
        got[t].push_back(PartitionMap::getAndIncrementNextPartitionID());
    });
  for (auto &th : pool)
    th.join();
  PartitionMap::stopUsingPartitionIDs();
  std::set<int64_t> all;
  for (const auto &v : got)
    all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t(threads * per));
}

TEST(PartitionIDsConcurrent, CacheLookupsAgree) {
  auto map = TestPartitionMap::make(makeDevice(512, 1 << 20, "tsan"));
  std::vector<std::vector<int64_t>> got(4);
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t)
    pool.emplace_back([&, t] {
      for (uint64_t i = 0; i < 300; ++i)
        got[t].push_back(PartitionMap::partitionIDForKey(map->keyFromBase(i * 8, 8)));
    });
  for (auto &th : pool)
    th.join();
  // Every thread got the same ID for the same key.
  for (int t = 1; t < 4; ++t)
    EXPECT_EQ(got[t], got[0]);
}

TEST(PartitionRefConcurrent, InterningWhileReferencesDie) {
  auto map = TestPartitionMap::make(makeDevice(512, 1 << 20, "tsanref"));
  auto p = map->createPartitionOfType("Linux_Ext2FS", 0, 100, std::string("x"), -1, nullptr);
  std::vector<std::thread> pool;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 6; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto a = PartitionRef::partitionRefWithPartition(*p);
        auto b = PartitionRef::partitionRefWithPartition(*p);
        if (a.get() != b.get())
          mismatches++;
      }
    });
  for (auto &th : pool)
    th.join();
  EXPECT_EQ(mismatches.load(), 0);
}
