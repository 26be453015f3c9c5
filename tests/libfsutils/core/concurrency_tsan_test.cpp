// Threads sharing kx_fd objects: transfers beyond the open-descriptor limit,
// descriptor replacement during transfers, and class registration races.
#include <atomic>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/kxreadwrite.h"
#include "libfsutils/window-cache.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/support/fixtures.h"

namespace {

// A new file holding `bytes`.
void write_new_file(const std::string &path, const std::string &bytes) {
  testsupport::make_sparse_image(path, 0);
  testsupport::write_file_range(path, 0, bytes);
}

TEST(CoreConcurrency, ReopenableObjectsBeyondTheLimitFromManyThreads) {
  testsupport::TempDir dir;
  const int n = KX_MAX_OPEN_REOPENABLE + 30;
  std::vector<cache *> objects;
  for (int i = 0; i < n; ++i) {
    std::string path = dir.file("f" + std::to_string(i));
    write_new_file(path, std::string(64, static_cast<char>('A' + i % 26)));
    objects.push_back(kx_open(nullptr, path.c_str(), O_RDWR));
    ASSERT_NE(objects.back(), nullptr);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (int i = t; i < n; i += 2) {
          char buffer[64];
          if (cache_read(objects[i], 0, buffer, sizeof buffer) != 0 || buffer[0] != 'A' + i % 26)
            ++failures;
          if (cache_write(objects[i], 0, buffer, sizeof buffer) != 0)
            ++failures;
        }
    });
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(kx_open_reopenable_count(), KX_MAX_OPEN_REOPENABLE);
  for (cache *k : objects)
    cache_release(k);
}

TEST(CoreConcurrency, DescriptorReplacedWhileOthersTransfer) {
  testsupport::TempDir dir;
  std::string path = dir.file("img");
  write_new_file(path, std::string(4096, 'x'));
  cache *k = kx_fd_create(open(path.c_str(), O_RDWR));
  ASSERT_NE(k, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        char buffer[512];
        if (cache_read(k, 512, buffer, sizeof buffer) != 0 || buffer[0] != 'x')
          ++failures;
      }
    });
  for (int i = 0; i < 50; ++i) {
    kx_set_file_descriptor(k, KX_FD_OPENING);   // the engine's reopen: others wait
    int fd = open(path.c_str(), O_RDWR);
    kx_set_file_descriptor(k, fd);
  }
  stop = true;
  for (auto &th : readers)
    th.join();
  EXPECT_EQ(failures.load(), 0);
  cache_release(k);
}

int g_finalized = 0;
void count_finalize(cache *) {
  ++g_finalized;
}
cache_fns weak_fns = {.runtime_class = {.version = 0, .class_name = "weakly held"}, .finalize = count_finalize};

void clear_flag(void *data) {
  static_cast<std::atomic<bool> *>(data)->store(true);
}

TEST(CoreConcurrency, WeakReferenceResolvedWhileTheLastReferenceGoes) {
  for (int round = 0; round < 200; ++round) {
    g_finalized = 0;
    cache *c = cache_create_instance(&weak_fns, sizeof(cache));
    cache_weak_ref *slot = nullptr;
    std::atomic<bool> called{false};
    cache_weak_ref_create(&slot, c, clear_flag, &called);
    cache *got = nullptr;
    std::thread resolver([&] { got = cache_weak_ref_get(&slot); });
    cache_release(c);
    resolver.join();
    if (got) {
      // It was resolved first: it lives on with the resolver's reference.
      EXPECT_FALSE(called.load());
      cache_weak_ref_destroy(&slot);
      cache_release(got);
      EXPECT_EQ(g_finalized, 1);
    } else {
      EXPECT_TRUE(called.load());
      EXPECT_EQ(slot, nullptr);
      EXPECT_EQ(g_finalized, 1);
    }
  }
}

TEST(CoreConcurrency, FirstInstancesOfAClassFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<cache *> made(8, nullptr);
  cache *parent = storagefixtures::memory_cache_create(4096);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { made[t] = window_cache_create(parent, 0, 1024); });
  for (auto &th : threads)
    th.join();
  for (cache *w : made) {
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(cache_is_of_class(w, &window_cache_fns));
    cache_release(w);
  }
  cache_release(parent);
}

} // namespace
