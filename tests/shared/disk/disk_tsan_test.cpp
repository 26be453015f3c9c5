// ThreadSanitizer: holders counted and dropped on many threads while
// descriptors are set and closed, and disk caches made, copied and closed
// while the registry is flushed and invalidated.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "disk_test_support.h"
#include "libfsutils/kxreadwrite.h"
#include "shared/disk/DescriptorHolder.h"
#include "shared/disk/DiskCache.h"
#include "tests/support/fixtures.h"

using disktest::TestDisk;

TEST(DescriptorHolderTsanTest, UsesOnManyThreads) {
  testsupport::TempDir dir;
  std::string path = dir.file("device.img");
  testsupport::make_sparse_image(path, 1 << 20);
  auto disk = TestDisk::make("disk40");
  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        auto h = DescriptorHolder::holderForDevice(disk, true);
        {
          std::lock_guard<std::recursive_mutex> own(h->objectLock());
          if (!h->fd() && h->state() == DescriptorHolder::kStateNew) {
            cache *fd = kx_fd_create(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            h->setFd(fd);
            cache_release(fd);
            opened++;
          }
        }
        if (i % 50 == 49)
          h->close();
        h->decrementUseCount();
      }
    });
  for (auto &t : threads)
    t.join();
  DescriptorHolder::closeAllDescriptors();
  EXPECT_GE(opened.load(), 1);
  EXPECT_EQ(DescriptorHolder::holderForDevice(disk, false), nullptr);
}

TEST(DiskCacheTsanTest, RegistryWhileCachesComeAndGo) {
  cache *c = disktest::counting_cache_create(1 << 16);
  std::atomic<bool> stop{false};
  std::thread flusher([&] {
    while (!stop)
      DiskCache::flushAndInvalidateAllCaches();
  });
  std::vector<std::thread> makers;
  for (int t = 0; t < 3; t++)
    makers.emplace_back([&] {
      for (int i = 0; i < 300; i++) {
        auto dc = DiskCache::diskCacheWithCache(c);
        auto copy = dc->copy();
        char b[512];
        EXPECT_TRUE(copy->readFrom(0, b, sizeof b));
        if (i % 2)
          dc->close();
      }
    });
  for (auto &t : makers)
    t.join();
  stop = true;
  flusher.join();
  EXPECT_TRUE(DiskCache::allCaches().empty());
  cache_release(c);
}
