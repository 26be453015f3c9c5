// Behaviour of the simple cache: geometry, the registry, masked partial
// writes, write-back, the failed state, transactions, region flushes and
// invalidations, moves and sector transfers, finalization, raw CD images.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libfsutils/kxreadwrite.h"
#include "libfsutils/simple-cache-internal.h"
#include "libfsutils/simple-cache.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/support/fixtures.h"

using namespace storagefixtures;

namespace {

constexpr uint64_t CL = 8192;

// A provider and a cache over it, released at the end of the test.
struct Stack {
  cache *provider = nullptr;
  cache *sc = nullptr;
  Stack(uint64_t size, uint64_t chunks = 64, bool writer = false, uint32_t sector = 512) {
    provider = fault_cache_create(size, sector);
    fault_cache_fill_pattern(provider, 7);
    simple_cache_options options{!writer, chunks};
    sc = simple_cache_create_with_options(provider, &options);
  }
  ~Stack() {
    cache_release(sc);
    cache_release(provider);
  }
  std::string on_provider(uint64_t offset, uint64_t length) { return fault_cache_contents(provider, offset, length); }
  std::string through_cache(uint64_t offset, uint64_t length) {
    std::string s(length, '\0');
    EXPECT_EQ(cache_read(sc, offset, s.data(), length), 0) << "errno " << errno;
    return s;
  }
  void write(uint64_t offset, const std::string &bytes) {
    ASSERT_EQ(cache_write(sc, offset, bytes.data(), bytes.size()), 0) << "errno " << errno;
  }
  size_t reads() { return fault_cache_count(provider, FaultOpKind::Read); }
  size_t writes() { return fault_cache_count(provider, FaultOpKind::Write); }
  // Writes to the provider that touch [offset, offset + length).
  size_t writes_touching(uint64_t offset, uint64_t length) {
    size_t n = 0;
    for (const FaultOp &op : fault_cache_log(provider))
      if (op.kind == FaultOpKind::Write && op.offset < offset + length && offset < op.offset + op.length)
        n++;
    return n;
  }
};

std::string bytes_of(char c, size_t n) { return std::string(n, c); }

bool eventually(const std::function<bool()> &condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

} // namespace

// ---------------------------------------------------------------------------
// Geometry and registry

TEST(SimpleCacheGeometry, ChunkLengthFollowsTheSectorLength) {
  struct Case {
    uint32_t sector;
    uint64_t chunk_len;
    uint64_t stride;
  } cases[] = {{512, 8192, 8192}, {4096, 8192, 8192}, {3000, 6000, 8192}, {16384, 16384, 16384}, {1000, 8000, 8192}};
  for (const Case &k : cases) {
    cache *p = memory_cache_create(1 << 20, k.sector);
    cache *c = simple_cache_create(p, 16, nullptr);
    ASSERT_NE(c, nullptr);
    simple_cache_state s = simple_cache_inspect(c);
    EXPECT_EQ(s.chunk_len, k.chunk_len) << "sector " << k.sector;
    EXPECT_EQ(s.chunk_stride, k.stride) << "sector " << k.sector;
    EXPECT_EQ(cache_sector_length(c), k.sector);
    EXPECT_EQ(cache_size(c), 1u << 20);
    cache_release(c);
    cache_release(p);
  }
}

TEST(SimpleCacheGeometry, OddChunkLengthsReadAndWriteLikeAFile) {
  // 3000-byte sectors: 6000-byte chunks; a write across chunk edges and the
  // provider's end reads back exactly.
  cache *p = memory_cache_create(100000, 3000);
  cache *c = simple_cache_create(p, 4, nullptr);
  std::string data(20000, '\0');
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<char>(i * 7 + 3);
  ASSERT_EQ(cache_write(c, 80000, data.data(), data.size()), 0);
  ASSERT_EQ(cache_flush(c), 0);
  EXPECT_EQ(fault_cache_contents(p, 80000, 20000), data);
  cache_invalidate(c);
  std::string back(20000, '\0');
  ASSERT_EQ(cache_read(c, 80000, back.data(), back.size()), 0);
  EXPECT_EQ(back, data);
  cache_release(c);
  cache_release(p);
}

TEST(SimpleCacheGeometry, CreationFailures) {
  EXPECT_EQ(simple_cache_create(nullptr, 16, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  cache *p = memory_cache_create(1 << 20);
  int before = simple_cache_count();
  EXPECT_EQ(simple_cache_create(p, uint64_t(1) << 52, nullptr), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(simple_cache_count(), before);
  EXPECT_EQ(rt_get_retain_count(p), 1u);   // the failed cache let its provider go
  cache_release(p);
}

TEST(SimpleCacheRegistry, OneCachePerProvider) {
  cache *p = memory_cache_create(1 << 20);
  int before = simple_cache_count();
  cache *a = simple_cache_create(p, 16, nullptr);
  cache *b = simple_cache_create(p, 99, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(rt_get_retain_count(a), 2u);
  EXPECT_EQ(simple_cache_inspect(a).chunk_count, 16u);   // the second count is ignored
  EXPECT_EQ(simple_cache_count(), before + 1);
  EXPECT_TRUE(is_simple_cache(a));
  EXPECT_FALSE(is_simple_cache(p));
  cache_release(b);
  EXPECT_EQ(simple_cache_count(), before + 1);
  cache_release(a);
  EXPECT_EQ(simple_cache_count(), before);
  // A new cache over the same provider is a new object again.
  cache *c = simple_cache_create(p, 8, nullptr);
  EXPECT_EQ(simple_cache_inspect(c).chunk_count, 8u);
  cache_release(c);
  cache_release(p);
}

TEST(SimpleCacheRegistry, ConcurrentCreationFindsOneCache) {
  cache *p = memory_cache_create(1 << 20);
  cache *got[8] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&, i] { got[i] = simple_cache_create(p, 8, nullptr); });
  for (auto &t : threads)
    t.join();
  for (int i = 1; i < 8; i++)
    EXPECT_EQ(got[i], got[0]);
  EXPECT_EQ(rt_get_retain_count(got[0]), 8u);
  for (cache *c : got)
    cache_release(c);
  cache_release(p);
}

TEST(SimpleCacheRegistry, ProviderChainAndSize) {
  testsupport::TempDir dir;
  std::string path = dir.file("image");
  testsupport::make_sparse_image(path, 1 << 20);
  cache *c = simple_cache_open(nullptr, path.c_str(), O_RDWR);
  ASSERT_NE(c, nullptr) << "errno " << errno;
  cache *fd = cache_provider(c, nullptr, nullptr, true);
  EXPECT_TRUE(is_kx_fd(fd));
  EXPECT_EQ(cache_bottom_provider(c), fd);
  EXPECT_EQ(rt_get_retain_count(fd), 1u);   // the cache holds the only reference
  EXPECT_EQ(cache_size(c), 1u << 20);
  std::string data = "through a kx_fd";
  ASSERT_EQ(cache_write(c, 12345, data.data(), data.size()), 0);
  cache_release(c);   // finalization writes it back
  EXPECT_EQ(testsupport::read_file_range(path, 12345, data.size()), data);
}

TEST(SimpleCacheRegistry, OpenRelatedGivesASimpleCacheOverTheRelatedFile) {
  testsupport::TempDir dir;
  testsupport::make_sparse_image(dir.file("a.img"), 1 << 16);
  testsupport::make_sparse_image(dir.file("b.img"), 1 << 16);
  testsupport::write_file_range(dir.file("b.img"), 0, std::string(1 << 16, 'b'));
  cache *a = simple_cache_open(nullptr, dir.file("a.img").c_str(), O_RDWR);
  ASSERT_NE(a, nullptr);
  cache *b = cache_open_related(a, "b.img", 0);
  ASSERT_NE(b, nullptr) << "errno " << errno;
  EXPECT_TRUE(is_simple_cache(b));
  EXPECT_EQ(std::string(kx_fd_path(cache_bottom_provider(b))), dir.file("b.img"));
  char byte = 0;
  EXPECT_EQ(cache_read(b, 100, &byte, 1), 0);
  EXPECT_EQ(byte, 'b');
  cache_release(b);
  cache_release(a);
}

// ---------------------------------------------------------------------------
// Reads and partial writes

TEST(SimpleCacheMasks, PartialWriteNeverReadsTheProviderFirst) {
  Stack s(1 << 20);
  std::string before = s.on_provider(0, CL);
  fault_cache_clear_log(s.provider);
  std::string data = bytes_of('W', 100);
  s.write(10, data);
  EXPECT_EQ(s.reads(), 0u);
  EXPECT_EQ(s.through_cache(10, 100), data);
  EXPECT_EQ(s.reads(), 0u);
  // Byte 0 is not known: the chunk is read once and merged.
  std::string whole = s.through_cache(0, CL);
  EXPECT_EQ(s.reads(), 1u);
  std::string expected = before;
  expected.replace(10, 100, data);
  EXPECT_EQ(whole, expected);
  s.through_cache(0, CL);
  EXPECT_EQ(s.reads(), 1u);
}

TEST(SimpleCacheMasks, WriteBackCompletesAMaskedChunk) {
  Stack s(1 << 20);
  std::string before = s.on_provider(CL, CL);
  s.write(CL + 4000, "hello");
  s.write(CL + 100, "xy");
  ASSERT_EQ(cache_flush(s.sc), 0);
  std::string expected = before;
  expected.replace(4000, 5, "hello");
  expected.replace(100, 2, "xy");
  EXPECT_EQ(s.on_provider(CL, CL), expected);
}

TEST(SimpleCacheMasks, ReadFailureOfTheMissingBytesIsAnError) {
  Stack s(1 << 20);
  LogCapture log;
  s.write(10, "abc");
  fault_cache_fail_reads_at(s.provider, 0, CL);
  char byte;
  EXPECT_EQ(cache_read(s.sc, 0, &byte, 1), -1);
  EXPECT_EQ(errno, EIO);
  // The chunk cannot be completed: it stays unreadable and cannot be
  // written back, and nothing is reported as written.
  char three[3];
  EXPECT_EQ(cache_read(s.sc, 10, three, 3), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(cache_flush(s.sc), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(s.writes(), 0u);
  cache_invalidate_region(s.sc, 0, CL);
  fault_cache_clear_rules(s.provider);
  EXPECT_EQ(cache_flush(s.sc), 0);
}

TEST(SimpleCacheReads, RangesAndModes) {
  Stack s(100000);
  char buffer[16];
  LogCapture log;
  EXPECT_EQ(cache_read(s.sc, 100000, buffer, 0), 0);
  EXPECT_EQ(cache_read(s.sc, 99999, buffer, 2), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(log.contains("[1] cache_read ("));
  EXPECT_EQ(cache_write(s.sc, 99990, buffer, 16), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(log.contains("[2] cache_write ("));
  EXPECT_EQ(cache_set_read_only(s.sc, true), true);
  EXPECT_EQ(cache_write(s.sc, 0, buffer, 1), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(cache_set_read_only(s.sc, false), false);
  EXPECT_EQ(cache_write(s.sc, 0, buffer, 1), 0);
}

// Large reads go to the provider past the chunks, except where the cache
// holds newer bytes: a dirty chunk, a partly written one, a chunk written in
// an open transaction.  Each case: what the cache holds, then a 1 MiB read
// from an unaligned start must give the cache's view byte for byte.
TEST(SimpleCacheReads, LargeReadsGiveTheCachesNewerBytes) {
  struct Case {
    const char *what;
    std::function<void(Stack &)> setup;
  } cases[] = {
      {"nothing cached", [](Stack &) {}},
      {"a dirty chunk in the middle", [](Stack &s) { s.write(40 * CL, bytes_of('D', CL)); }},
      {"dirty first and last chunks", [](Stack &s) {
         s.write(1 * CL + 100, bytes_of('F', CL));
         s.write(129 * CL - 50, bytes_of('L', 40));
       }},
      {"a partly written chunk (never read)", [](Stack &s) { s.write(64 * CL + 10, bytes_of('P', 30)); }},
      {"clean chunks read before, then a dirty one", [](Stack &s) {
         s.through_cache(10 * CL, 20 * CL);
         s.write(15 * CL, bytes_of('C', 7));
       }},
      {"every other chunk dirty", [](Stack &s) {
         for (uint64_t k = 2; k < 120; k += 2)
           s.write(k * CL + 3, bytes_of('E', 5));
       }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Stack s(2 << 20, 512);
    k.setup(s);
    // The cache's view while it holds the writes, against the provider's
    // bytes once they are written back.
    std::string view = s.through_cache(0, 2 << 20);
    ASSERT_EQ(0, cache_flush(s.sc));
    std::string model = s.on_provider(0, 2 << 20);
    EXPECT_EQ(model, view) << "the cache's view before the flush differs from what it wrote";
    EXPECT_EQ(model.substr(CL + 100, 1 << 20), s.through_cache(CL + 100, 1 << 20));
  }
  // In an open transaction the chunks' new bytes are not yet the provider's.
  Stack s(2 << 20, 512);
  std::string before = s.on_provider(0, 2 << 20);
  cache_begin_transaction(s.sc);
  s.write(50 * CL, bytes_of('T', 2 * CL));
  std::string expected = before;
  expected.replace(50 * CL, 2 * CL, bytes_of('T', 2 * CL));
  EXPECT_EQ(expected.substr(0, 1 << 20), s.through_cache(0, 1 << 20));
  EXPECT_EQ(before, s.on_provider(0, 2 << 20));
  cache_rollback_transaction(s.sc);
  EXPECT_EQ(before.substr(0, 1 << 20), s.through_cache(0, 1 << 20));
}

TEST(SimpleCacheReads, ProviderReadErrorsAreRetriedThenSticky) {
  Stack s(1 << 20);
  LogCapture log;
  fault_cache_fail_reads_at(s.provider, 3 * CL, 1);
  char buffer[64];
  fault_cache_clear_log(s.provider);
  EXPECT_EQ(cache_read(s.sc, 3 * CL, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(s.reads(), 5u);   // five attempts
  EXPECT_TRUE(log.contains("pread, attempt 4 ("));
  fault_cache_clear_rules(s.provider);
  EXPECT_EQ(cache_read(s.sc, 3 * CL, buffer, sizeof buffer), -1);   // until it is dropped
  cache_invalidate_region(s.sc, 3 * CL, CL);
  EXPECT_EQ(cache_read(s.sc, 3 * CL, buffer, sizeof buffer), 0);
}

TEST(SimpleCacheReads, OtherErrorsFailAtOnce) {
  Stack s(1 << 20);
  LogCapture log;
  fault_cache_fail_reads_at(s.provider, 0, 1, EINVAL);
  fault_cache_clear_log(s.provider);
  char b;
  EXPECT_EQ(cache_read(s.sc, 0, &b, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(s.reads(), 1u);
}

// ---------------------------------------------------------------------------
// Waiting for a chunk to reuse

namespace {

// Orders the threads of one case around the cache's waits.  The only chunk
// is kept busy by the test; a "pinner" waits for it with a reference of its
// own; an "allocator" needs a chunk for another block and waits for one to
// become reusable.  When the test lets the chunk go, the pinner is held back
// (with the mutex given up) until the allocator has looked again, seen the
// pinner's reference and gone back to waiting; only then does the pinner
// drop its reference, which is the one change left that can wake the
// allocator.  Every ordering this forces is one the threads may take alone.
std::atomic<int> pinner_waits{0};
std::atomic<int> allocator_waits{0};
std::atomic<int> let_go_mark{-1};   // allocator_waits when the test let the chunk go
thread_local char wait_role = 0;

void order_waits(simple_cache *sc, bool woken) {
  if (!woken) {
    if (wait_role == 'P')
      pinner_waits++;
    else if (wait_role == 'A')
      allocator_waits++;
    return;
  }
  int mark = let_go_mark.load();
  if (wait_role != 'P' || mark < 0)
    return;
  sc_unlock(sc);
  while (allocator_waits.load() <= mark)
    std::this_thread::yield();
  sc_lock(sc);
}

struct PinnedWaitCase {
  const char *name;
  uint16_t busy_flag;                 // how the test keeps the chunk busy
  std::function<void(cache *)> pinner;
};

} // namespace

// A thread that needs a chunk and finds the only one referenced waits; the
// reference going away must wake it, whichever path drops it.
TEST(SimpleCacheWaits, DroppingTheLastReferenceWakesAThreadWaitingForAChunk) {
  const PinnedWaitCase cases[] = {
      {"a read waiting for the chunk to be filled", CCF_LOCKED,
       [](cache *c) {
         std::string s(100, '\0');
         EXPECT_EQ(cache_read(c, 10, s.data(), s.size()), 0);
         EXPECT_EQ(s, fault_cache_contents(sc_of(c)->provider, 10, 100));
       }},
      {"a region flush waiting for another thread's write-back", CCF_FLUSHING,
       [](cache *c) { EXPECT_EQ(cache_flush_region(c, 0, CL), 0); }},
      {"an invalidation waiting for the chunk to be filled", CCF_LOCKED,
       [](cache *c) { cache_invalidate_region(c, 0, CL); }},
  };
  for (const PinnedWaitCase &k : cases) {
    SCOPED_TRACE(k.name);
    Stack s(4 * CL, /*chunks=*/1);
    simple_cache *sc = sc_of(s.sc);
    s.through_cache(0, 10);   // the only chunk holds block 0, clean
    sc_lock(sc);
    sc_chunk *chunk = splay_find(sc, 0);
    ASSERT_TRUE(chunk && chunk->block == 0);
    chunk->flags |= k.busy_flag;
    chunk->refcount++;
    sc_unlock(sc);

    pinner_waits = 0;
    allocator_waits = 0;
    let_go_mark = -1;
    sc_wait_observer = order_waits;
    std::thread pinner([&] {
      wait_role = 'P';
      k.pinner(s.sc);
    });
    ASSERT_TRUE(eventually([] { return pinner_waits.load() > 0; }));
    std::promise<std::string> read_done;
    std::future<std::string> allocated = read_done.get_future();
    std::thread allocator([&] {
      wait_role = 'A';
      std::string bytes(100, '\0');
      read_done.set_value(cache_read(s.sc, 3 * CL, bytes.data(), bytes.size()) == 0 ? bytes : "failed");
    });
    ASSERT_TRUE(eventually([] { return allocator_waits.load() > 0; }));

    // The chunk's own work ends, as unlock_chunk or the end of flush_chunk
    // would end it.
    sc_lock(sc);
    let_go_mark = allocator_waits.load();
    chunk->flags &= ~k.busy_flag;
    release_chunk_unsafe(sc, chunk);
    sc_broadcast(sc);
    sc_unlock(sc);

    bool woke = allocated.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(woke) << "the allocating thread was never woken";
    pinner.join();
    if (!woke) {
      // Free it so that the case can end.
      let_go_mark = -1;
      sc_lock(sc);
      sc_broadcast(sc);
      sc_unlock(sc);
    }
    allocator.join();
    sc_wait_observer = nullptr;
    EXPECT_EQ(allocated.get(), s.on_provider(3 * CL, 100));
  }
}

// ---------------------------------------------------------------------------
// Write-back and the failed state

TEST(SimpleCacheWriteBack, FlushPutsEveryDirtyChunkOnTheProvider) {
  Stack s(1 << 20);
  std::string data(5 * CL + 77, 'D');
  s.write(CL / 2, data);
  EXPECT_NE(s.on_provider(CL / 2, data.size()), data);   // no background writer: still only in memory
  EXPECT_EQ(simple_cache_inspect(s.sc).dirty_chunks, 6u);
  ASSERT_EQ(cache_flush(s.sc), 0);
  EXPECT_EQ(s.on_provider(CL / 2, data.size()), data);
  EXPECT_EQ(simple_cache_inspect(s.sc).dirty_chunks, 0u);
  EXPECT_TRUE(cache_check_consistency(s.sc));
}

TEST(SimpleCacheWriteBack, TheCacheWriterWritesDirtyChunks) {
  Stack s(1 << 20, 64, /*writer=*/true);
  std::string data(3 * CL, 'B');
  s.write(7 * CL, data);
  EXPECT_TRUE(eventually([&] { return s.on_provider(7 * CL, data.size()) == data; }));
  EXPECT_TRUE(eventually([&] { return simple_cache_inspect(s.sc).dirty_chunks == 0; }));
  EXPECT_TRUE(eventually([&] { return !(simple_cache_inspect(s.sc).flags & SC_QUEUED_FOR_WRITER); }));
}

TEST(SimpleCacheWriteBack, ReusingADirtyChunkWritesItFirst) {
  Stack s(1 << 20, /*chunks=*/4);
  for (uint64_t i = 0; i < 12; i++)
    s.write(i * CL, bytes_of(static_cast<char>('a' + i), CL));
  for (uint64_t i = 0; i < 8; i++)   // evicted, hence written
    EXPECT_EQ(s.on_provider(i * CL, CL), bytes_of(static_cast<char>('a' + i), CL)) << i;
  for (uint64_t i = 0; i < 12; i++)
    EXPECT_EQ(s.through_cache(i * CL, CL), bytes_of(static_cast<char>('a' + i), CL)) << i;
}

TEST(SimpleCacheWriteBack, AFailedWriteFailsTheCacheUntilInvalidated) {
  Stack s(1 << 20);
  std::string old = s.on_provider(2 * CL, CL);
  LogCapture log;
  fault_cache_fail_writes_at(s.provider, 2 * CL, 1, ENOSPC);
  s.write(0, bytes_of('x', 4 * CL));
  fault_cache_clear_log(s.provider);
  EXPECT_EQ(cache_flush(s.sc), -1);
  EXPECT_EQ(errno, ENOSPC);   // the write's own error
  EXPECT_EQ(s.writes_touching(2 * CL, CL), 1u);   // not a retryable error: one attempt
  EXPECT_TRUE(log.contains("flush_chunk, attempt 0 ("));
  EXPECT_TRUE(simple_cache_inspect(s.sc).flags & SC_FAILED);
  EXPECT_EQ(s.on_provider(2 * CL, CL), old);   // nothing reported as written
  char b;
  EXPECT_EQ(cache_read(s.sc, 0, &b, 1), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(cache_write(s.sc, 0, &b, 1), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(cache_flush(s.sc), -1);
  EXPECT_EQ(errno, EIO);
  // Invalidating something else does not end the state; the failed chunk does.
  cache_invalidate_region(s.sc, 8 * CL, CL);
  EXPECT_TRUE(simple_cache_inspect(s.sc).flags & SC_FAILED);
  fault_cache_clear_rules(s.provider);
  cache_invalidate_region(s.sc, 2 * CL, CL);
  EXPECT_FALSE(simple_cache_inspect(s.sc).flags & SC_FAILED);
  EXPECT_EQ(cache_flush(s.sc), 0);
  EXPECT_EQ(s.on_provider(2 * CL, CL), old);
  EXPECT_EQ(s.on_provider(3 * CL, CL), bytes_of('x', CL));
}

TEST(SimpleCacheWriteBack, RetryableWriteErrorsGetFiveAttempts) {
  Stack s(1 << 20);
  LogCapture log;
  fault_cache_fail_writes_at(s.provider, 0, 1, EIO);
  s.write(0, "abc");
  s.write(CL, bytes_of('q', CL));   // whole chunk: no mask to complete
  fault_cache_clear_log(s.provider);
  EXPECT_EQ(cache_flush(s.sc), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(s.writes_touching(0, 1), 5u);
  EXPECT_TRUE(log.contains("flush_chunk, attempt 4 ("));
}

TEST(SimpleCacheWriteBack, TheWriterReportsFailuresAndStops) {
  Stack s(1 << 20, 64, /*writer=*/true);
  LogCapture log;
  fault_cache_fail_writes_at(s.provider, 0, CL, ENOSPC);
  s.write(0, bytes_of('z', CL));
  EXPECT_TRUE(eventually([&] { return log.contains("flush_chunk failed in background thread (" + std::to_string(ENOSPC) + ")"); }));
  EXPECT_TRUE(eventually([&] { return !(simple_cache_inspect(s.sc).flags & SC_QUEUED_FOR_WRITER); }));
  EXPECT_TRUE(simple_cache_inspect(s.sc).flags & SC_FAILED);
}

// ---------------------------------------------------------------------------
// Region flushes, invalidations, moves, sector transfers

TEST(SimpleCacheRegions, FlushRegionWritesTheLastPartialChunkEvenPastAGap) {
  Stack s(1 << 20);
  s.write(10 * CL, bytes_of('t', 2 * CL));   // chunks 10 and 11
  s.write(13 * CL + 5, "end");                // chunk 13; 12 is not cached
  ASSERT_EQ(cache_flush_region(s.sc, 10 * CL, 3 * CL + 100), 0);
  EXPECT_EQ(s.on_provider(13 * CL + 5, 3), "end");
  EXPECT_EQ(s.on_provider(10 * CL, 2 * CL), bytes_of('t', 2 * CL));
  EXPECT_EQ(cache_flush_region(s.sc, (1 << 20) - 10, 11), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(SimpleCacheRegions, InvalidatingPartOfADirtyChunkKeepsTheRest) {
  Stack s(1 << 20);
  std::string provider_bytes = s.on_provider(4 * CL, CL);
  s.write(4 * CL, bytes_of('d', CL));
  cache_invalidate_region(s.sc, 4 * CL + 1000, 500);
  std::string expected = bytes_of('d', CL);
  expected.replace(1000, 500, provider_bytes.substr(1000, 500));
  EXPECT_EQ(s.through_cache(4 * CL, CL), expected);
  s.write(5 * CL, bytes_of('e', CL));
  cache_invalidate_region(s.sc, 5 * CL + 2000, 10);
  ASSERT_EQ(cache_flush(s.sc), 0);   // completes the chunk from the provider first
  expected = bytes_of('e', CL);
  expected.replace(2000, 10, s.on_provider(5 * CL + 2000, 10));
  EXPECT_EQ(s.on_provider(5 * CL, CL), expected);
  LogCapture log;
  EXPECT_EQ(cache_invalidate_region(s.sc, 1 << 20, 1), 0);
  EXPECT_TRUE(log.contains("cache invalidate ("));
}

TEST(SimpleCacheRegions, MoveKeepsTheDestinationChunksOtherDirtyBytes) {
  Stack s(1 << 20);
  s.write(20 * CL, bytes_of('k', CL));          // dirty chunk 20
  s.write(30 * CL, bytes_of('m', 4 * CL));      // the source
  // Destination begins in the middle of chunk 20 and ends in chunk 22.
  ASSERT_EQ(cache_move(s.sc, 30 * CL, 20 * CL + 4096, 2 * CL, nullptr), 0);
  std::string expected = bytes_of('k', 4096) + bytes_of('m', 2 * CL);
  EXPECT_EQ(s.through_cache(20 * CL, 4096 + 2 * CL), expected);
  ASSERT_EQ(cache_flush(s.sc), 0);
  EXPECT_EQ(s.on_provider(20 * CL, 4096 + 2 * CL), expected);
  EXPECT_TRUE(cache_check_consistency(s.sc));
}

TEST(SimpleCacheRegions, SectorTransfersBypassTheChunks) {
  Stack s(1 << 20);
  block_move_options options{};
  options.block_size = 512;
  s.write(3 * CL, bytes_of('r', CL));   // dirty: read_sectors must see it
  std::string got(CL, '\0');
  fault_cache_clear_log(s.provider);
  ASSERT_EQ(cache_read_sectors(s.sc, got.data(), CL / 512, 3 * CL, &options), 0);
  EXPECT_EQ(got, bytes_of('r', CL));
  EXPECT_GE(s.writes_touching(3 * CL, CL), 1u);   // flushed first
  // A sector write over part of a dirty chunk: the chunk keeps its other bytes.
  s.write(6 * CL, bytes_of('o', CL));
  std::string sectors = bytes_of('S', 1024);
  ASSERT_EQ(cache_write_sectors(s.sc, sectors.data(), 2, 6 * CL + 512, &options), 0);
  std::string expected = bytes_of('o', 512) + sectors + bytes_of('o', CL - 1536);
  EXPECT_EQ(s.through_cache(6 * CL, CL), expected);
  ASSERT_EQ(cache_flush(s.sc), 0);
  EXPECT_EQ(s.on_provider(6 * CL, CL), expected);
  EXPECT_EQ(cache_read_sectors(s.sc, got.data(), 1, 6 * CL, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(SimpleCacheRegions, SetSizeForgetsChunksPastTheNewEnd) {
  Stack s(1 << 20);
  s.write((1 << 20) - CL, bytes_of('p', CL));
  ASSERT_EQ(cache_set_size(s.sc, (1 << 20) - 2 * CL), 0);
  EXPECT_EQ(cache_size(s.sc), (1u << 20) - 2 * CL);
  ASSERT_EQ(cache_flush(s.sc), 0);
  EXPECT_EQ(fault_cache_length(s.provider), (1u << 20) - 2 * CL);   // not grown again
}

// ---------------------------------------------------------------------------
// Transactions

TEST(SimpleCacheTransactions, RollbackKeepsEarlierDirtyContentsAndDropsTheRest) {
  Stack s(1 << 20, 64, /*writer=*/true);
  std::string clean_before = s.on_provider(9 * CL, CL);
  // Chunk 2 is dirty (or already written back by the writer) when the
  // transaction begins; either way '1' is what must stay.
  s.write(2 * CL, bytes_of('1', CL));
  cache_begin_transaction(s.sc);
  s.write(2 * CL, bytes_of('2', CL));   // copy on write if still dirty
  s.write(9 * CL + 100, "transaction bytes");
  s.write(10 * CL, bytes_of('3', 3 * CL));
  EXPECT_EQ(s.through_cache(2 * CL, CL), bytes_of('2', CL));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));   // give the writer a chance to misbehave
  EXPECT_EQ(s.writes_touching(9 * CL, 4 * CL), 0u);
  cache_rollback_transaction(s.sc);
  EXPECT_EQ(s.through_cache(2 * CL, CL), bytes_of('1', CL));
  EXPECT_EQ(s.through_cache(9 * CL, CL), clean_before);
  ASSERT_EQ(cache_flush(s.sc), 0);
  EXPECT_EQ(s.on_provider(2 * CL, CL), bytes_of('1', CL));
  EXPECT_EQ(s.on_provider(9 * CL, CL), clean_before);
  EXPECT_EQ(s.writes_touching(9 * CL, 4 * CL), 0u);   // never reached the provider
  simple_cache_state st = simple_cache_inspect(s.sc);
  EXPECT_EQ(st.transaction_chunks, 0u);
  EXPECT_EQ(st.replaced_chunks, 0u);
  EXPECT_EQ(st.lru_chunks, 64u);
}

TEST(SimpleCacheTransactions, CopyOnWriteOfADirtyChunk) {
  Stack s(1 << 20);   // no writer: chunk 2 stays dirty
  s.write(2 * CL, bytes_of('1', CL));
  s.write(3 * CL + 10, "partial");
  cache_begin_transaction(s.sc);
  s.write(2 * CL + 100, "in transaction");
  s.write(3 * CL + 20, "more");
  EXPECT_EQ(simple_cache_inspect(s.sc).replaced_chunks, 2u);
  // Bytes 17 to 19 were never written: they come from the provider.
  EXPECT_EQ(s.through_cache(3 * CL + 10, 14), "partial" + s.on_provider(3 * CL + 17, 3) + "more");
  cache_rollback_transaction(s.sc);
  EXPECT_EQ(s.through_cache(2 * CL, CL), bytes_of('1', CL));
  EXPECT_EQ(s.through_cache(3 * CL + 10, 7), "partial");
  ASSERT_EQ(cache_flush(s.sc), 0);
  EXPECT_EQ(s.on_provider(2 * CL, CL), bytes_of('1', CL));
  EXPECT_EQ(s.on_provider(3 * CL + 10, 14), std::string("partial") + s.on_provider(3 * CL + 17, 7));
}

TEST(SimpleCacheTransactions, CommitMakesTheChunksDirtyInBlockOrder) {
  Stack s(1 << 20);
  s.write(4 * CL, bytes_of('o', CL));   // dirty before: superseded by the transaction
  cache_begin_transaction(s.sc);
  for (uint64_t block : {5, 3, 9, 4})
    s.write(block * CL, bytes_of(static_cast<char>('0' + block), CL));
  EXPECT_EQ(simple_cache_inspect(s.sc).dirty_chunks, 1u);   // only the earlier version of 4
  ASSERT_EQ(cache_commit_transaction(s.sc), 0);
  EXPECT_EQ(simple_cache_inspect(s.sc).dirty_chunks, 4u);
  fault_cache_clear_log(s.provider);
  ASSERT_EQ(cache_flush(s.sc), 0);
  std::vector<uint64_t> order;
  for (const FaultOp &op : fault_cache_log(s.provider))
    if (op.kind == FaultOpKind::Write)
      order.push_back(op.offset / CL);
  EXPECT_EQ(order, (std::vector<uint64_t>{3, 4, 5, 9}));
  EXPECT_EQ(s.on_provider(4 * CL, CL), bytes_of('4', CL));
}

TEST(SimpleCacheTransactions, ALargerTransactionThanTheCacheFails) {
  Stack s(1 << 20, /*chunks=*/4);
  cache_begin_transaction(s.sc);
  for (uint64_t i = 0; i < 4; i++)
    s.write(i * CL, bytes_of('x', CL));
  char b = 0;
  EXPECT_EQ(cache_write(s.sc, 4 * CL, &b, 1), -1);
  EXPECT_EQ(errno, ENOBUFS);
  cache_rollback_transaction(s.sc);
  EXPECT_EQ(cache_write(s.sc, 4 * CL, &b, 1), 0);
}

TEST(SimpleCacheTransactions, FlushingInsideATransactionIsAProgrammingError) {
  Stack s(1 << 20);
  cache_begin_transaction(s.sc);
  EXPECT_THROW(cache_flush(s.sc), AssertionFailure);
  EXPECT_THROW(cache_begin_transaction(s.sc), AssertionFailure);
  cache_rollback_transaction(s.sc);
  EXPECT_THROW(cache_commit_transaction(s.sc), AssertionFailure);
}

// ---------------------------------------------------------------------------
// Finalization

TEST(SimpleCacheFinalize, ReleasingWritesDirtyChunksBack) {
  cache *p = fault_cache_create(1 << 20);
  simple_cache_options options{true, 16};
  cache *c = simple_cache_create_with_options(p, &options);
  ASSERT_EQ(cache_write(c, 5000, "kept", 4), 0);
  cache_release(c);
  EXPECT_EQ(fault_cache_contents(p, 5000, 4), "kept");
  cache_release(p);
}

TEST(SimpleCacheFinalize, ALostFlushIsLoggedWithItsError) {
  cache *p = fault_cache_create(1 << 20);
  simple_cache_options options{true, 16};
  cache *c = simple_cache_create_with_options(p, &options);
  ASSERT_EQ(cache_write(c, 0, "lost", 4), 0);
  fault_cache_fail_writes_at(p, 0, 1, ENOSPC);
  LogCapture log;
  errno = 0;
  cache_release(c);
  EXPECT_EQ(errno, 0);   // a release keeps errno
  EXPECT_TRUE(log.contains("could not be written back at release and are lost: No space left on device"));
  cache_release(p);
}

TEST(SimpleCacheFinalize, AnOpenTransactionIsDiscarded) {
  cache *p = fault_cache_create(1 << 20);
  simple_cache_options options{true, 16};
  cache *c = simple_cache_create_with_options(p, &options);
  std::string before = fault_cache_contents(p, 0, 4);
  cache_begin_transaction(c);
  ASSERT_EQ(cache_write(c, 0, "txn!", 4), 0);
  LogCapture log;
  cache_release(c);
  EXPECT_EQ(fault_cache_contents(p, 0, 4), before);
  EXPECT_TRUE(log.contains("transaction open"));
  cache_release(p);
}

// ---------------------------------------------------------------------------
// Debugging aids

TEST(SimpleCacheDebug, DumpAndConsistency) {
  Stack s(1 << 20);
  s.through_cache(0, 3 * CL);
  s.write(3 * CL, bytes_of('a', 2 * CL));
  s.through_cache(7 * CL, 1);
  LogCapture log;
  cache_dump(s.sc);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"0-2 CLEAN", "3-4 DIRTY", "7 CLEAN"}));
  EXPECT_TRUE(cache_check_consistency(s.sc));
  fault_cache_fill(s.provider, 7 * CL, "changed behind the cache's back");
  log.clear();
  EXPECT_FALSE(cache_check_consistency(s.sc));
  EXPECT_TRUE(log.contains("cache_check_consistency: chunk at block 7 is inconsistenct!"));
  log.clear();
  simple_cache_dump_chunk(s.sc, 3 * CL + 5);
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Chunk at block 3:");
  EXPECT_EQ(lines[3], "0000 : 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 ");
  EXPECT_EQ(lines[4], "*");
  log.clear();
  simple_cache_dump_chunk(s.sc, 20 * CL);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"No chunk at offset 163840"}));
}

TEST(SimpleCacheDebug, LoggingWrites) {
  Stack s(1 << 20);
  LogCapture log;
  cache_start_logging_writes(s.sc);
  s.write(512, "x");
  cache_stop_logging_writes(s.sc);
  s.write(1024, "y");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("write (512, 1, ", 0), 0u);
}
