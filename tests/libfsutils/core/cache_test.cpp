// Every cache_ function against a probe class whose operations are switched
// on and off: the operation is used when present, the stated fallback when not.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/block_move.h"
#include "libfsutils/cache.h"
#include "libfsutils/window-cache.h"
#include "tests/fixtures/storage/fault_cache.h"

using namespace storagefixtures;

namespace {

// The operations are plain functions in a class table, so what they share is global: here the
// calls made so far, in order. CallsOperationOrFallback clears the list once its probe exists and
// then compares it with the calls its row expects.
std::vector<std::string> g_calls;
// Makes p_get_size fail with EIO after logging the call. A case sets it from inside its own
// lambda, and SetUp turns it off again.
bool g_get_size_fails = false;

// Used as the answer of p_get_size, the end of p_provider's range and the size of the fault cache
// below, so offsets mean the same on both levels.
constexpr uint64_t kProbeSize = 1 << 20;
// The probe's provider answers [kHoleStart, kHoleEnd) as a hole.
constexpr uint64_t kHoleStart = 4096;
constexpr uint64_t kHoleEnd = 8192;

// An instance of the probe class. The header has to come first, because the code casts between
// cache and probe pointers. The probe owns one reference to below, taken in make_probe and given
// back in p_finalize.
struct probe {
  cache header;
  cache *below;
};

cache *below_of(cache *c) {
  return reinterpret_cast<probe *>(c)->below;
}

// Joins a name and numbers with spaces, so the name read with 10 and 20 gives "read 10 20". The
// operations and the expected lists both use it, which lets calls be compared as plain strings.
std::string str(const char *name, std::initializer_list<uint64_t> args = {}) {
  std::string s = name;
  for (uint64_t a : args)
    s += " " + std::to_string(a);
  return s;
}

void record(const std::string &call) {
  g_calls.push_back(call);
}

// Every operation, logged; data operations act on the fault cache below.
int p_flush(cache *) { record("flush"); return 0; }
void p_invalidate(cache *) { record("invalidate"); }
int p_read(cache *c, uint64_t o, void *b, uint64_t n) { record(str("read", {o, n})); return cache_read(below_of(c), o, b, n); }
int p_write(cache *c, uint64_t o, const void *b, uint64_t n) { record(str("write", {o, n})); return cache_write(below_of(c), o, b, n); }
int p_flush_region(cache *, uint64_t o, uint64_t n) { record(str("flush_region", {o, n})); return 0; }
int p_invalidate_region(cache *, uint64_t o, uint64_t n) { record(str("invalidate_region", {o, n})); return 0; }
uint32_t p_sector_length(cache *) { record("sector_length"); return 4096; }
int p_move_sectors(cache *, uint32_t bs, uint64_t f, uint64_t t, uint64_t count, uint32_t flags, block_move_extent_fn,
                   void *, block_move_progress_fn, void *) {
  record(str("move_sectors", {bs, f, t, count, flags}));
  return 0;
}
int p_move(cache *, uint64_t f, uint64_t t, uint64_t n, const block_move_options *) { record(str("move", {f, t, n})); return 0; }
int p_sync(cache *) { record("sync"); return 0; }
// Answers a sector size of 2048, which differs both from the 4096 of p_sector_length and from the
// 512 used as the last resort. The result of cache_sector_length thus tells which source it came
// from. Either pointer may be null.
int p_get_size(cache *, uint64_t *size, uint32_t *sector) {
  record("get_size");
  if (g_get_size_fails) {
    errno = EIO;
    return -1;
  }
  if (size)
    *size = kProbeSize;
  if (sector)
    *sector = 2048;
  return 0;
}
int p_set_size(cache *, uint64_t size) { record(str("set_size", {size})); return 0; }
// Resolves an offset to the cache below and cuts the length so that no answer mixes hole and data.
// A range of 5000 bytes at 4000 is cut to 96; asked again at 4096 it is a hole of 4096 bytes, and
// the rest at 8192 is left whole. Without an offset pointer it just names the cache below.
cache *p_provider(cache *c, uint64_t *offset, uint64_t *length) {
  record("provider");
  if (offset == nullptr)
    return below_of(c);
  if (*offset >= kProbeSize) {
    errno = EINVAL;
    return nullptr;
  }
  if (*offset >= kHoleStart && *offset < kHoleEnd) {
    // The length has to be cut while offset still holds the real position, before the hole marker
    // replaces it.
    if (length && *length > kHoleEnd - *offset)
      *length = kHoleEnd - *offset;
    *offset = CACHE_HOLE_OFFSET;
  } else if (*offset < kHoleStart && length && *length > kHoleStart - *offset) {
    *length = kHoleStart - *offset;
  }
  return below_of(c);
}
int p_zero(cache *, uint64_t o, uint64_t n) { record(str("zero", {o, n})); return 0; }
cache *p_open_related(cache *c, const char *, uint32_t) { record("open_related"); return cache_retain(below_of(c)); }
int p_read_sectors(cache *, void *, uint32_t count, uint64_t o, const block_move_options *) { record(str("read_sectors", {count, o})); return 0; }
int p_write_sectors(cache *, const void *, uint32_t count, uint64_t o, const block_move_options *) { record(str("write_sectors", {count, o})); return 0; }
void p_finalize(cache *c) { cache_release(below_of(c)); }

// One bit for each operation a case may take away, used as ALL & ~OP. Bit 3 stays unused, since
// write is there in each configuration.
enum Op : uint32_t {
  FLUSH = 1 << 0, INVALIDATE = 1 << 1, READ = 1 << 2, FLUSH_REGION = 1 << 4, INVALIDATE_REGION = 1 << 5,
  SECTOR_LENGTH = 1 << 6, MOVE_SECTORS = 1 << 7, MOVE = 1 << 8, SYNC = 1 << 9, GET_SIZE = 1 << 10,
  SET_SIZE = 1 << 11, PROVIDER = 1 << 12, ZERO = 1 << 13, OPEN_RELATED = 1 << 14, READ_SECTORS = 1 << 15,
  WRITE_SECTORS = 1 << 16, ALL = 0xFFFFFFFF
};

// A single table serves all probes and configure edits it in place, so the operations have to be
// chosen before the probe is made and used.
cache_fns probe_fns = {.runtime_class = {.version = 0, .class_name = "probe"}};

// Switches the probe class's operations (write and finalize are always there).
void configure(uint32_t ops) {
  // Each pointer is set on each call, to null where its bit is clear, so nothing is left from the
  // configuration before.
  probe_fns.flush = (ops & FLUSH) ? p_flush : nullptr;
  probe_fns.invalidate = (ops & INVALIDATE) ? p_invalidate : nullptr;
  probe_fns.read = (ops & READ) ? p_read : nullptr;
  probe_fns.write = p_write;
  probe_fns.flush_region = (ops & FLUSH_REGION) ? p_flush_region : nullptr;
  probe_fns.invalidate_region = (ops & INVALIDATE_REGION) ? p_invalidate_region : nullptr;
  probe_fns.sector_length = (ops & SECTOR_LENGTH) ? p_sector_length : nullptr;
  probe_fns.move_sectors = (ops & MOVE_SECTORS) ? p_move_sectors : nullptr;
  probe_fns.move = (ops & MOVE) ? p_move : nullptr;
  probe_fns.sync = (ops & SYNC) ? p_sync : nullptr;
  probe_fns.get_size = (ops & GET_SIZE) ? p_get_size : nullptr;
  probe_fns.set_size = (ops & SET_SIZE) ? p_set_size : nullptr;
  probe_fns.provider = (ops & PROVIDER) ? p_provider : nullptr;
  probe_fns.zero = (ops & ZERO) ? p_zero : nullptr;
  probe_fns.open_related = (ops & OPEN_RELATED) ? p_open_related : nullptr;
  probe_fns.read_sectors = (ops & READ_SECTORS) ? p_read_sectors : nullptr;
  probe_fns.write_sectors = (ops & WRITE_SECTORS) ? p_write_sectors : nullptr;
  probe_fns.finalize = p_finalize;
}

cache *make_probe(cache *below) {
  cache *c = cache_create_instance(&probe_fns, sizeof(probe));
  reinterpret_cast<probe *>(c)->below = cache_retain(below);
  return c;
}

struct FallbackCase {
  // Also becomes part of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char *name;
  uint32_t ops;                                  // operations the probe has
  std::function<int(cache *probe)> call;         // answers the result to check
  int result;
  std::vector<std::string> calls;                // probe operations, in order
};

// GoogleTest finds this by argument lookup and prints the name in messages; without it a value of
// this type would be shown as raw bytes.
void PrintTo(const FallbackCase &c, std::ostream *os) {
  *os << c.name;
}

class CoreCacheFallbacks : public ::testing::TestWithParam<FallbackCase> {
protected:
  void SetUp() override {
    below = fault_cache_create(kProbeSize);
    fault_cache_fill_pattern(below, 7);
    g_calls.clear();
    g_get_size_fails = false;
  }
  void TearDown() override {
    cache_release(below);
  }
  cache *below = nullptr;
};

// Large enough for the largest read in the table, 5000 bytes. It and g_sectors are global so that
// the lambdas need no captures.
uint8_t g_buffer[16384];
block_move_options g_sectors{.block_size = 512};

// Each row lists the exact calls expected at the probe, so an extra query fails a row as surely as
// a lacking one. The numbers follow from the probe: reading 5000 bytes at 4000 asks the provider
// three times, for 96 bytes of data, 4096 of hole and 808 of data. Zeroing 10000 bytes in writes
// of 4096 leaves 1808 for the third. Two sectors of 512 become one read or write of 1024 bytes.
const FallbackCase kCases[] = {
    {"flush_uses_operation", ALL, [](cache *c) { return cache_flush(c); }, 0, {"flush"}},
    {"flush_falls_back_to_flush_region_of_size", ALL & ~FLUSH, [](cache *c) { return cache_flush(c); }, 0,
     {"get_size", str("flush_region", {0, kProbeSize})}},
    {"flush_region_of_zero_when_get_size_absent", ALL & ~FLUSH & ~GET_SIZE, [](cache *c) { return cache_flush(c); }, 0,
     {str("flush_region", {0, 0})}},
    {"flush_succeeds_without_either", ALL & ~FLUSH & ~FLUSH_REGION, [](cache *c) { return cache_flush(c); }, 0, {}},
    {"flush_region_uses_operation", ALL, [](cache *c) { return cache_flush_region(c, 10, 20); }, 0,
     {str("flush_region", {10, 20})}},
    {"flush_region_falls_back_to_flush", ALL & ~FLUSH_REGION, [](cache *c) { return cache_flush_region(c, 10, 20); }, 0,
     {"flush"}},
    {"invalidate_uses_operation", ALL, [](cache *c) { cache_invalidate(c); return 0; }, 0, {"invalidate"}},
    {"invalidate_walks_down_the_provider_chain", ALL & ~INVALIDATE, [](cache *c) { cache_invalidate(c); return 0; }, 0,
     {"provider"}},
    {"invalidate_without_provider_does_nothing", ALL & ~INVALIDATE & ~PROVIDER,
     [](cache *c) { cache_invalidate(c); return 0; }, 0, {}},
    {"read_uses_operation", ALL, [](cache *c) { return cache_read(c, 100, g_buffer, 50); }, 0, {str("read", {100, 50})}},
    {"read_falls_back_to_provider_pieces", ALL & ~READ, [](cache *c) { return cache_read(c, 4000, g_buffer, 5000); }, 0,
     {"provider", "provider", "provider"}},
    {"read_at_hole_offset_consults_nothing", ALL,
     [](cache *c) { return cache_read(c, CACHE_HOLE_OFFSET, g_buffer, 64); }, 0, {}},
    {"read_without_read_or_provider_fails", ALL & ~READ & ~PROVIDER,
     [](cache *c) { return cache_read(c, 0, g_buffer, 64); }, -1, {}},
    {"write_uses_operation", ALL, [](cache *c) { return cache_write(c, 8, g_buffer, 8); }, 0, {str("write", {8, 8})}},
    {"invalidate_region_uses_operation", ALL, [](cache *c) { return cache_invalidate_region(c, 1, 2); }, 0,
     {str("invalidate_region", {1, 2})}},
    {"invalidate_region_succeeds_without_operation", ALL & ~INVALIDATE_REGION,
     [](cache *c) { return cache_invalidate_region(c, 1, 2); }, 0, {}},
    {"sector_length_uses_operation", ALL, [](cache *c) { return static_cast<int>(cache_sector_length(c)); }, 4096,
     {"sector_length"}},
    {"sector_length_from_get_size", ALL & ~SECTOR_LENGTH,
     [](cache *c) { return static_cast<int>(cache_sector_length(c)); }, 2048, {"get_size"}},
    {"sector_length_512_when_get_size_fails", ALL & ~SECTOR_LENGTH,
     [](cache *c) { g_get_size_fails = true; return static_cast<int>(cache_sector_length(c)); }, 512, {"get_size"}},
    {"sector_length_512_without_either", ALL & ~SECTOR_LENGTH & ~GET_SIZE,
     [](cache *c) { return static_cast<int>(cache_sector_length(c)); }, 512, {}},
    {"move_with_equal_ends_calls_nothing", ALL, [](cache *c) { return cache_move(c, 512, 512, 7, nullptr); }, 0, {}},
    {"move_uses_operation_unchanged", ALL, [](cache *c) { return cache_move(c, 0, 1000, 7, nullptr); }, 0,
     {str("move", {0, 1000, 7})}},
    {"move_falls_back_to_move_sectors", ALL & ~MOVE,
     [](cache *c) {
       // 8192 bytes in blocks of 1024 give the count of 8 in the expected call, and the flags
       // arrive unchanged.
       block_move_options o{.block_size = 1024, .flags = BM_VERIFY_WRITES};
       return cache_move(c, 0, 4096, 8192, &o);
     },
     0, {str("move_sectors", {1024, 0, 4096, 8, BM_VERIFY_WRITES})}},
    {"move_sectors_of_512_without_options", ALL & ~MOVE, [](cache *c) { return cache_move(c, 0, 4096, 1024, nullptr); },
     0, {str("move_sectors", {512, 0, 4096, 2, 0})}},
    {"move_of_partial_block_fails_without_move", ALL & ~MOVE,
     [](cache *c) { return cache_move(c, 0, 4096, 1000, nullptr); }, -1, {}},
    {"move_falls_back_to_library_mover", ALL & ~MOVE & ~MOVE_SECTORS & ~SYNC,
     [](cache *c) { return cache_move(c, 0, 512, 512, nullptr); }, 0, {str("read", {0, 512}), str("write", {512, 512})}},
    {"move_sectors_builds_options", ALL & ~MOVE,
     [](cache *c) { return cache_move_sectors(c, 2048, 0, 8192, 3, BM_SKIP_BAD_BLOCKS, nullptr, nullptr, nullptr, nullptr); },
     0, {str("move_sectors", {2048, 0, 8192, 3, BM_SKIP_BAD_BLOCKS})}},
    {"sync_uses_operation", ALL, [](cache *c) { return cache_sync(c); }, 0, {"sync"}},
    {"sync_succeeds_without_operation", ALL & ~SYNC, [](cache *c) { return cache_sync(c); }, 0, {}},
    {"get_size_fails_enosys_without_operation", ALL & ~GET_SIZE,
     [](cache *c) { uint64_t s; return cache_get_size(c, &s, nullptr) == -1 && errno == ENOSYS ? 1 : 0; }, 1, {}},
    {"size_is_zero_without_get_size", ALL & ~GET_SIZE, [](cache *c) { return static_cast<int>(cache_size(c)); }, 0, {}},
    {"set_size_uses_operation", ALL, [](cache *c) { return cache_set_size(c, 99); }, 0, {str("set_size", {99})}},
    {"set_size_fails_enosys_without_operation", ALL & ~SET_SIZE,
     [](cache *c) { return cache_set_size(c, 99) == -1 && errno == ENOSYS ? 1 : 0; }, 1, {}},
    {"zero_uses_operation", ALL, [](cache *c) { return cache_zero(c, 5, 10000); }, 0, {str("zero", {5, 10000})}},
    {"zero_falls_back_to_4096_byte_writes", ALL & ~ZERO, [](cache *c) { return cache_zero(c, 0, 10000); }, 0,
     {str("write", {0, 4096}), str("write", {4096, 4096}), str("write", {8192, 1808})}},
    {"open_related_uses_operation", ALL,
     [](cache *c) { cache *r = cache_open_related(c, "x", 0); cache_release(r); return r != nullptr; }, 1,
     {"open_related"}},
    {"open_related_is_null_without_operation", ALL & ~OPEN_RELATED,
     [](cache *c) { return cache_open_related(c, "x", 0) != nullptr; }, 0, {}},
    {"read_sectors_uses_operation", ALL, [](cache *c) { return cache_read_sectors(c, g_buffer, 2, 1024, &g_sectors); },
     0, {str("read_sectors", {2, 1024})}},
    {"read_sectors_falls_back_to_disk_block_read", ALL & ~READ_SECTORS,
     [](cache *c) { return cache_read_sectors(c, g_buffer, 2, 1024, &g_sectors); }, 0, {str("read", {1024, 1024})}},
    {"write_sectors_uses_operation", ALL,
     [](cache *c) { return cache_write_sectors(c, g_buffer, 2, 1024, &g_sectors); }, 0, {str("write_sectors", {2, 1024})}},
    {"write_sectors_falls_back_even_with_read_sectors", ALL & ~WRITE_SECTORS,
     [](cache *c) { return cache_write_sectors(c, g_buffer, 2, 1024, &g_sectors); }, 0, {str("write", {1024, 1024})}},
    {"bottom_provider_without_provider_is_itself", ALL & ~PROVIDER,
     [](cache *c) { return cache_bottom_provider(c) == c; }, 1, {}},
    {"amount_sparse_is_zero_without_provider", ALL & ~PROVIDER,
     [](cache *c) { uint64_t n = 5000; return cache_amount_sparse_in_range(c, 0, &n) == 0 && n == 0; }, 1, {}},
};

TEST_P(CoreCacheFallbacks, CallsOperationOrFallback) {
  const FallbackCase &tc = GetParam();
  configure(tc.ops);
  cache *c = make_probe(below);
  // Drops whatever was logged while the probe was being made, so just the calls of the row count.
  g_calls.clear();
  EXPECT_EQ(tc.call(c), tc.result);
  EXPECT_EQ(g_calls, tc.calls);
  cache_release(c);
}

INSTANTIATE_TEST_SUITE_P(CoreAllOperations, CoreCacheFallbacks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FallbackCase> &info) { return std::string(info.param.name); });

// Gives the TEST_F tests below the same SetUp and TearDown under a suite name of their own. They
// run without a parameter, so GetParam must not be called in them.
class CoreCache : public CoreCacheFallbacks {};

TEST_F(CoreCache, ReadThroughProviderJoinsPiecesAndZeroesHoles) {
  configure(ALL & ~READ);
  cache *c = make_probe(below);
  // Bytes 2000 to 11999 come in three parts: 2096 of data up to the hole, 4096 of hole and 3808 of
  // data after it. The 0xAA fill makes sure that the zeros in the middle were written by the read.
  std::vector<uint8_t> out(10000, 0xAA);
  ASSERT_EQ(cache_read(c, 2000, out.data(), out.size()), 0);
  const uint8_t *bytes = fault_cache_bytes(below);
  EXPECT_EQ(std::memcmp(out.data(), bytes + 2000, kHoleStart - 2000), 0);
  for (uint64_t i = kHoleStart; i < kHoleEnd; ++i)
    ASSERT_EQ(out[i - 2000], 0) << i;
  EXPECT_EQ(std::memcmp(out.data() + (kHoleEnd - 2000), bytes + kHoleEnd, 12000 - kHoleEnd), 0);
  cache_release(c);
}

TEST_F(CoreCache, ReadThroughProviderFailsWhenRangeCannotBeResolved) {
  configure(ALL & ~READ);
  cache *c = make_probe(below);
  // p_provider checks the start offset against the end, not the whole range, so these 20 bytes
  // come back with their length uncut though just 10 exist. The call has to fail as a whole
  // instead of giving a short read.
  EXPECT_EQ(cache_read(c, kProbeSize - 10, g_buffer, 20), -1);
  EXPECT_EQ(errno, EINVAL);
  cache_release(c);
}

TEST_F(CoreCache, HolesAreFoundAndCounted) {
  configure(ALL);
  cache *c = make_probe(below);
  EXPECT_TRUE(cache_range_is_hole(c, kHoleStart, kHoleEnd - kHoleStart, false));
  // An empty range counts as a hole, while one that begins a byte before the hole does not: all of
  // it has to be sparse.
  EXPECT_TRUE(cache_range_is_hole(c, 0, 0, false));
  EXPECT_FALSE(cache_range_is_hole(c, kHoleStart - 1, 2, false));
  // n goes in as the length to look at and comes back as the number of sparse bytes in it: of
  // 20000 bytes from 0, the 4096 of the hole.
  uint64_t n = 20000;
  ASSERT_EQ(cache_amount_sparse_in_range(c, 0, &n), 0);
  EXPECT_EQ(n, kHoleEnd - kHoleStart);
  // An offset past the end makes the provider fail, and the count fails with it instead of
  // answering zero.
  n = 10;
  EXPECT_EQ(cache_amount_sparse_in_range(c, kProbeSize + 5, &n), -1);
  cache_release(c);
}

TEST_F(CoreCache, BottomProviderFollowsTheChain) {
  configure(ALL);
  cache *p = make_probe(below);
  // The chain is window, probe, fault cache. cache_bottom_provider goes on to the last one, while
  // cache_provider takes a single step and gives the probe.
  cache *w = window_cache_create(p, 0, 4096);
  EXPECT_EQ(cache_bottom_provider(w), below);
  EXPECT_EQ(cache_provider(w, nullptr, nullptr, true), p);
  cache_release(w);
  cache_release(p);
}

TEST_F(CoreCache, InvalidateReachesFirstClassWithTheOperation) {
  // probe (no invalidate) -> window (invalidate = invalidate_region of its range) -> fault cache
  configure(ALL & ~INVALIDATE);
  cache *w = window_cache_create(below, 512, 1024);
  cache *p = make_probe(w);
  fault_cache_clear_log(below);
  cache_invalidate(p);
  auto log = fault_cache_log(below);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, FaultOpKind::InvalidateRegion);
  EXPECT_EQ(log[0].offset, 512u);
  EXPECT_EQ(log[0].length, 1024u);
  cache_release(p);
  cache_release(w);
}

TEST(CoreCacheClass, RegistersOnceAndZeroFillsBody) {
  // Static because creating the first instance writes into it: the type id and the runtime
  // finalize entry are filled in then. The id starts at 0, so a nonzero value shows that the class
  // was registered.
  static cache_fns fns = {.runtime_class = {.version = 0, .class_name = "zeroed"}};
  struct body {
    cache header;
    uint64_t words[32];
  };
  cache *a = cache_create_instance(&fns, sizeof(body));
  rt_type_id first = fns.type_id;
  ASSERT_NE(first, 0u);
  EXPECT_EQ(fns.runtime_class.finalize, cache_finalize);
  cache *b = cache_create_instance(&fns, sizeof(body));
  EXPECT_EQ(fns.type_id, first);
  EXPECT_TRUE(cache_is_of_class(b, &fns));
  for (uint64_t w : reinterpret_cast<body *>(b)->words)
    EXPECT_EQ(w, 0u);
  // A size too small for an instance is refused with null and EINVAL, so there is nothing to
  // release for this call.
  EXPECT_EQ(cache_create_instance(&fns, 8), nullptr);
  EXPECT_EQ(errno, EINVAL);
  cache_release(a);
  cache_release(b);
}

// ---- finalization and weak references

int g_finalized = 0;
cache *g_resurrect_into = nullptr;
bool g_resurrect = false;

// Runs each time the last reference goes, so an object that came back is counted again at its
// second end. Retaining c here is what brings it back.
void counting_finalize(cache *c) {
  ++g_finalized;
  if (g_resurrect)
    g_resurrect_into = cache_retain(c);
}

cache_fns counted_fns = {.runtime_class = {.version = 0, .class_name = "counted"}, .finalize = counting_finalize};

void weak_callback(void *data) {
  ++*static_cast<int *>(data);
}

TEST(CoreCacheLifetime, LastReleaseFinalizesAndClearsWeakReferences) {
  g_finalized = 0;
  g_resurrect = false;
  cache *c = cache_create_instance(&counted_fns, sizeof(cache));
  cache_weak_ref *slot = nullptr;
  int called = 0;
  // The weak reference does not retain c: the count is 1 after creation, 2 after
  // cache_weak_ref_get and 1 again after its release, so the next release is the last.
  cache_weak_ref_create(&slot, c, weak_callback, &called);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(cache_weak_ref_peek(&slot), c);
  cache *again = cache_weak_ref_get(&slot);
  EXPECT_EQ(again, c);
  cache_release(again);
  errno = EXDEV;
  cache_release(c);
  EXPECT_EQ(errno, EXDEV);   // release keeps errno
  EXPECT_EQ(g_finalized, 1);
  EXPECT_EQ(called, 1);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(cache_weak_ref_get(&slot), nullptr);
}

TEST(CoreCacheLifetime, ObjectRetainedDuringFinalizationSurvives) {
  g_finalized = 0;
  g_resurrect = true;
  cache *c = cache_create_instance(&counted_fns, sizeof(cache));
  cache_weak_ref *slot = nullptr;
  int called = 0;
  cache_weak_ref_create(&slot, c, weak_callback, &called);
  cache_release(c);
  EXPECT_EQ(g_finalized, 1);
  EXPECT_EQ(called, 0);          // it came back: its weak references stay
  EXPECT_EQ(slot != nullptr, true);
  ASSERT_EQ(g_resurrect_into, c);
  // The one reference left is the one taken inside the finalizer.
  EXPECT_EQ(rt_get_retain_count(c), 1u);
  // Has to be off before the last release, or the finalizer would retain the object once more and
  // it would not go away.
  g_resurrect = false;
  // The weak reference is still live and was given the address of called, a local, so it is taken
  // down before the test returns.
  cache_weak_ref_destroy(&slot);
  EXPECT_EQ(slot, nullptr);
  cache_release(c);
  EXPECT_EQ(g_finalized, 2);
}

TEST(CoreCacheMemory, WrappersAllocateAlignAndCopy) {
  auto *z = static_cast<uint8_t *>(mem_zalloc(100));
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(z[i], 0);
  z = static_cast<uint8_t *>(mem_realloc(z, 100, 200));
  ASSERT_NE(z, nullptr);
  // mem_free is given the size of the block as it is now, 200 after the mem_realloc, not the 100
  // it was allocated with.
  mem_free(z, 200);
  void *v = mem_valloc(10000);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % 4096, 0u);
  mem_free(v, 10000);
  char *s = mem_strdup("kx_fd");
  EXPECT_STREQ(s, "kx_fd");
  mem_free_string(s);
}

} // namespace
