// DiskCache and StandardDiskCache: bytes through to images made by sgdisk
// (judged with cmp), shared block caches, partition windows, the registry,
// copies, move options and the delegate.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>

#include "disk_test_support.h"
#include "libfsutils/kxreadwrite.h"
#include "libfsutils/simple-cache-internal.h"
#include "platform/foundation/log.h"
#include "shared/disk/DiskCache.h"
#include "shared/model/DiskRegion.h"
#include "tests/shared/model/model_test_support.h"
#include "tests/support/fixtures.h"

using namespace disktest;
using testsupport::run_tool;
using testsupport::run_tool_ok;

namespace {

constexpr uint64_t kImageSize = 4 << 20;
constexpr uint64_t kPart1Base = 2048 * 512, kPart1Size = 2048 * 512;

std::string pattern(size_t n, char seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++)
    s[i] = char(seed + i * 7);
  return s;
}

void writeFile(const std::string &path, const std::string &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

class DiskCacheImageTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!tool_exists("sgdisk"))
      TAMSEL_SKIP("sgdisk is not installed");
    image = dir.file("disk.img");
    testsupport::make_sparse_image(image, kImageSize);
    run_tool_ok({"sgdisk", "-o", "-n", "1:2048:+1M", "-n", "2:0:+1M", image});
    run_tool_ok({"cp", "--sparse=always", image, dir.file("original.img")});
    fd = kx_open(nullptr, image.c_str(), O_RDWR);
    ASSERT_NE(fd, nullptr);
  }
  void TearDown() override {
    if (fd)
      cache_release(fd);
  }
  // Byte offsets where the image differs from the original (cmp -l).
  std::vector<uint64_t> changedOffsets() {
    auto r = run_tool({"cmp", "-l", dir.file("original.img"), image});
    std::vector<uint64_t> at;
    std::istringstream in(r.output);
    uint64_t pos;
    std::string a, b;
    while (in >> pos >> a >> b)
      at.push_back(pos - 1);
    return at;
  }

  testsupport::TempDir dir;
  std::string image;
  cache *fd = nullptr;
};

} // namespace

TEST_F(DiskCacheImageTest, ReadsExactlyTheImageAndWritesThrough) {
  auto dc = DiskCache::diskCacheWithFileDescriptor(fd);
  ASSERT_TRUE(dc);
  EXPECT_TRUE(dc->isOpen());
  EXPECT_EQ(dc->maxOffset(), kImageSize);
  EXPECT_EQ(dc->sectorSize(), cache_sector_length(fd));
  EXPECT_TRUE(dc->writable());
  EXPECT_EQ(dc->fileDescriptor(), fd);

  std::string all(kImageSize, 0);
  ASSERT_TRUE(dc->readFrom(0, all.data(), all.size()));
  writeFile(dir.file("read.bin"), all);
  EXPECT_EQ(run_tool({"cmp", image, dir.file("read.bin")}).exitStatus, 0);

  std::string bytes = pattern(3 * 512, 'a');
  ASSERT_TRUE(dc->writeToFromBufferBlockCount(kPart1Base + 512, bytes.data(), 3));
  ASSERT_TRUE(dc->flush());
  EXPECT_EQ(testsupport::read_file_range(image, kPart1Base + 512, bytes.size()), bytes);
  std::string back(bytes.size(), 0);
  ASSERT_TRUE(dc->readFromIntoBufferBlockCount(kPart1Base + 512, back.data(), 3));
  EXPECT_EQ(back, bytes);
  std::string verify = run_tool_ok({"sgdisk", "-v", image});
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
}

TEST_F(DiskCacheImageTest, ReadOnlyDescriptorIsNotWritable) {
  cache *ro = kx_open(nullptr, image.c_str(), O_RDONLY);
  ASSERT_NE(ro, nullptr);
  auto dc = DiskCache::diskCacheWithCache(ro);
  cache_release(ro);
  ASSERT_TRUE(dc);
  EXPECT_FALSE(dc->writable());
  char b[512];
  EXPECT_TRUE(dc->readFrom(0, b, sizeof b));
}

TEST_F(DiskCacheImageTest, CachesOverOneDescriptorShareOneBlockCache) {
  auto a = DiskCache::diskCacheWithFileDescriptor(fd);
  auto b = DiskCache::diskCacheWithFileDescriptor(fd);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->cache(), b->cache());
  EXPECT_TRUE(is_simple_cache(a->cache()));
  std::string bytes = pattern(1024, 'q');
  ASSERT_TRUE(a->writeTo(kPart1Base, bytes.data(), bytes.size()));
  std::string back(bytes.size(), 0);
  ASSERT_TRUE(b->readFrom(kPart1Base, back.data(), back.size()));
  EXPECT_EQ(back, bytes);
}

TEST_F(DiskCacheImageTest, ChunkCountParameter) {
  const struct {
    std::optional<int64_t> parameter;
    uint64_t chunks;
  } cases[] = {{std::nullopt, 512}, {0, 512}, {2000, 2000}};
  for (const auto &c : cases) {
    cache *own = kx_open(nullptr, image.c_str(), O_RDWR);
    plist::Dictionary parameters;
    if (c.parameter)
      parameters[kDCMaxChunkCount] = *c.parameter;
    auto dc = DiskCache::diskCacheWithFileDescriptor(own, &parameters);
    cache_release(own);
    ASSERT_TRUE(dc);
    EXPECT_EQ(reinterpret_cast<simple_cache *>(dc->cache())->chunk_count, c.chunks);
  }
}

TEST_F(DiskCacheImageTest, PartitionWindowsStayInsideThePartition) {
  auto disk = TestDisk::make("disk9", kImageSize);
  auto map = modeltest::TestPartitionMap::make(disk);
  ASSERT_TRUE(map);
  DiskRegion partition(int64_t(kPart1Base / 512), kPart1Size / 512, map.get());

  auto whole = DiskCache::diskCacheWithFileDescriptor(fd);
  ASSERT_TRUE(whole);
  auto window = whole->diskCacheForPartition(partition);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->maxOffset(), kPart1Size);

  std::string head = pattern(512, 'h'), tail = pattern(512, 't');
  ASSERT_TRUE(window->writeTo(0, head.data(), head.size()));
  ASSERT_TRUE(window->writeTo(kPart1Size - 512, tail.data(), tail.size()));
  EXPECT_FALSE(window->writeTo(kPart1Size, tail.data(), tail.size()));
  EXPECT_FALSE(window->writeTo(kPart1Size - 256, tail.data(), tail.size()));
  char b[512];
  EXPECT_FALSE(window->readFrom(kPart1Size, b, sizeof b));
  ASSERT_TRUE(window->flush());
  window.reset();
  ASSERT_TRUE(whole->flush());

  auto changed = changedOffsets();
  ASSERT_FALSE(changed.empty());
  for (uint64_t at : changed) {
    EXPECT_GE(at, kPart1Base);
    EXPECT_LT(at, kPart1Base + kPart1Size);
  }
  EXPECT_EQ(testsupport::read_file_range(image, kPart1Base, 512), head);
  EXPECT_EQ(testsupport::read_file_range(image, kPart1Base + kPart1Size - 512, 512), tail);

  // The model's window answers the same way and refuses ranges outside.
  EXPECT_TRUE(whole->diskCacheForRange(kPart1Base, kPart1Size));
  EXPECT_FALSE(whole->diskCacheForRange(kImageSize - 512, 1024));
}

// ---- the registry, copies, options and the delegate (counting caches)

namespace {

struct RecordingDelegate : DiskCacheDelegate {
  int32_t progressed(int64_t done) override {
    progress.push_back(done);
    return stopAt >= 0 && done >= stopAt ? 1 : 0;
  }
  int didEncounterBadBlock() override {
    badBlocks++;
    return BAD_BLOCK_ABORT;
  }
  void didCloseDiskCache(DiskCache &) override { closes++; }
  std::vector<int64_t> progress;
  int64_t stopAt = -1;
  int badBlocks = 0, closes = 0;
};

bool registered(const std::shared_ptr<DiskCache> &dc) {
  for (auto &c : DiskCache::allCaches())
    if (c == dc)
      return true;
  return false;
}

} // namespace

TEST(DiskCacheRegistryTest, FlushAndInvalidateAllReachEveryRegisteredCache) {
  DiskCache::flushAndInvalidateAllCaches(); // nothing open: nothing happens
  cache *c1 = counting_cache_create(64 << 10), *c2 = counting_cache_create(64 << 10);
  auto a = DiskCache::diskCacheWithCache(c1);
  auto b = DiskCache::diskCacheWithCache(c2);
  auto closed = DiskCache::diskCacheWithCache(c2);
  closed->close();
  EXPECT_TRUE(registered(a));
  EXPECT_TRUE(registered(b));
  EXPECT_FALSE(registered(closed));

  DiskCache::flushAndInvalidateAllCaches();
  EXPECT_EQ(as_counting(c1)->flushes, 1);
  EXPECT_EQ(as_counting(c1)->invalidations, 1);
  EXPECT_EQ(as_counting(c2)->flushes, 2); // b's, and closed's final flush
  EXPECT_EQ(as_counting(c2)->invalidations, 1);

  DiskCache *gone = b.get();
  b.reset();
  for (auto &c : DiskCache::allCaches())
    EXPECT_NE(c.get(), gone);

  DiskCache::closeAllCaches();
  EXPECT_FALSE(a->isOpen());
  EXPECT_EQ(a->cache(), nullptr);
  EXPECT_TRUE(a->flush());
  cache_release(c1);
  cache_release(c2);
}

TEST(DiskCacheRegistryTest, CopiesShareTheObjectAndReportToTheirOwnDelegate) {
  cache *c = counting_cache_create(64 << 10);
  auto source = DiskCache::diskCacheWithCache(c);
  as_counting(c)->bytes->at(4096) = 0x5A;
  RecordingDelegate d1, d2;
  source->setDelegate(&d1);
  auto copy = source->copy();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->delegate(), &d1);
  EXPECT_EQ(copy->cache(), c);
  EXPECT_TRUE(registered(copy));
  copy->setDelegate(&d2);

  ASSERT_TRUE(copy->moveFrom(0, 8192, 4));
  EXPECT_FALSE(d2.progress.empty());
  EXPECT_TRUE(d1.progress.empty());

  source->close();
  EXPECT_EQ(d1.closes, 1);
  source->close();
  EXPECT_EQ(d1.closes, 1);
  EXPECT_TRUE(copy->isOpen());
  uint8_t b = 0;
  ASSERT_TRUE(copy->readFrom(4096, &b, 1));
  EXPECT_EQ(b, 0x5A);
  copy.reset();
  EXPECT_EQ(d2.closes, 1);
  cache_release(c);
}

TEST(DiskCacheRegistryTest, MoveOptionsFollowVerifyWritesAtCreation) {
  cache *c = counting_cache_create(4096);
  DiskCache::setVerifyWrites(false);
  auto plain = StandardDiskCache::diskCacheWithCache(c);
  DiskCache::setVerifyWrites(true);
  auto verifying = StandardDiskCache::diskCacheWithCache(c);
  DiskCache::setVerifyWrites(false);
  EXPECT_EQ(plain->moveOptions().flags, 8u);
  EXPECT_EQ(verifying->moveOptions().flags, 9u);
  EXPECT_EQ(plain->moveOptions().block_size, 512u);
  EXPECT_EQ(plain->moveOptions().progress_fn_user_data, plain.get());
  auto copy = std::static_pointer_cast<StandardDiskCache>(verifying->copy());
  EXPECT_EQ(copy->moveOptions().flags, 9u);
  EXPECT_EQ(copy->moveOptions().bad_block_fn_user_data, copy.get());
  DiskCache::setVerifyWrites(std::nullopt);
  cache_release(c);
}

TEST(DiskCacheRegistryTest, MovesAndBadBlocks) {
  cache *c = counting_cache_create(64 << 10);
  auto dc = DiskCache::diskCacheWithCache(c);
  int reads = as_counting(c)->reads, writes = as_counting(c)->writes;
  ASSERT_TRUE(dc->moveFrom(4096, 4096, 8));
  EXPECT_EQ(as_counting(c)->reads, reads);
  EXPECT_EQ(as_counting(c)->writes, writes);

  RecordingDelegate stopper;
  stopper.stopAt = 0;
  dc->setDelegate(&stopper);
  errno = 0;
  EXPECT_FALSE(dc->moveFrom(0, 16384, 16));
  EXPECT_EQ(errno, ECANCELED);

  as_counting(c)->failReads = true;
  char buffer[1024];
  dc->setDelegate(nullptr);
  errno = 0;
  EXPECT_FALSE(dc->readFromIntoBufferBlockCount(0, buffer, 2));
  EXPECT_EQ(errno, EIO);
  RecordingDelegate asks;
  dc->setDelegate(&asks);
  errno = 0;
  EXPECT_FALSE(dc->readFromIntoBufferBlockCount(0, buffer, 2));
  EXPECT_EQ(errno, EIO);
  EXPECT_GE(asks.badBlocks, 1);
  dc->setDelegate(nullptr);
  cache_release(c);
}

TEST(DiskCacheRegistryTest, FailedFinalWriteBackIsLoggedAndReportedByLaterFlushes) {
  cache *c = counting_cache_create(4096);
  as_counting(c)->failFlush = true;
  auto dc = DiskCache::diskCacheWithCache(c);
  {
    LogCapture log;
    dc->close();
    EXPECT_TRUE(log.contains("at close failed"));
  }
  auto *standard = static_cast<StandardDiskCache *>(dc.get());
  EXPECT_EQ(standard->closeError(), EIO);
  errno = 0;
  EXPECT_FALSE(dc->flush());
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(dc->flush());
  dc->invalidate(); // harmless once closed
  EXPECT_FALSE(dc->copy());
  EXPECT_FALSE(DiskCache::windowCacheWithCache(*dc, 0, 512));
  cache_release(c);
}

TEST(DiskCacheOptionsTest, FieldsFlagsAndRanks) {
  EXPECT_TRUE(kKXDiskCacheOptionsWritable.writable());
  EXPECT_EQ(kKXDiskCacheOptionsWritable.lock(), KXDiskCacheLockNonShared);
  EXPECT_EQ(kKXDiskCacheOptionsWritableShared.lock(), KXDiskCacheLockShared);
  EXPECT_EQ(kKXDiskCacheOptionsWritableExclusive.lock(), KXDiskCacheLockExclusive);
  EXPECT_TRUE(kKXDiskCacheOptionsWritableUncached.uncached());
  EXPECT_FALSE(kKXDiskCacheOptionsWritableUncached.allowInteraction());

  KXDiskCacheOptions o;
  o.setAllowInteraction(true);
  o.setLock(KXDiskCacheLockExclusive);
  EXPECT_EQ(o.word, 0x12u);
  EXPECT_EQ(o.openFlags(), O_RDONLY | O_EXLOCK);
  o.setWritable(true);
  o.setLock(KXDiskCacheLockShared);
  EXPECT_EQ(o.openFlags(), O_RDWR | O_SHLOCK);
  EXPECT_EQ(kKXDiskCacheOptionsWritable.openFlags(), O_RDWR);

  EXPECT_EQ(KXDiskCacheOptions::lockRank(0), 1);
  EXPECT_EQ(KXDiskCacheOptions::lockRank(1), 0);
  EXPECT_EQ(KXDiskCacheOptions::lockRank(2), 2);
  EXPECT_EQ(KXDiskCacheOptions::lockRank(3), -1);
  EXPECT_EQ(KXDiskCacheOptions::lockForOpenFlags(O_RDWR | O_SHLOCK), KXDiskCacheLockShared);
  EXPECT_EQ(KXDiskCacheOptions::lockForOpenFlags(O_RDWR | O_EXLOCK), KXDiskCacheLockExclusive);
  EXPECT_EQ(KXDiskCacheOptions::lockForOpenFlags(O_RDONLY), KXDiskCacheLockNonShared);
}
