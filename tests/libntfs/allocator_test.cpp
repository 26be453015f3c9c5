// The cluster allocator on bitmaps set up by hand: first fit, the longest
// run, the MFT zone given up by halves, multi-run allocations that undo
// themselves, a bitmap shorter than the range, and marks queued while
// $Bitmap is being written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "libntfs/ntfs.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/ntfs/ntfs_test_util.h"
#include "tests/support/fixtures.h"

using namespace ntfstest;
using namespace ntfsfixtures;

namespace {

// c4096 in memory with $MFT moved to cluster 1000, so that the MFT zone
// lies in the middle of the volume.
class NtfsAllocator : public ::testing::Test {
protected:
  void SetUp() override {
    const Fixture &f = fixture("c4096");
    if (!f.skip_reason.empty())
      TAMSEL_SKIP(f.skip_reason);
    c = memory_copy(f.image);
    vol = open_volume(c, "w");
    ASSERT_NE(vol, nullptr);
    const uint64_t cs = ntfs_cluster_size(vol);
    uint8_t *rec = ntfs_get_file(vol, 0);
    ASSERT_NE(rec, nullptr);
    uint8_t *attr = ntfs_find_attr_utf8(rec, NTFS_AT_DATA, nullptr, 0);
    ASSERT_NE(attr, nullptr);
    ntfs_run_iterator *it = ntfs_runs_of_attr(attr);
    ntfs_run_writer *w = ntfs_new_run_writer(vol);
    bool first = true;
    while (const ntfs_run *r = ntfs_next_run(it)) {
      ntfs_run run = *r;
      if (first) {
        std::memmove(memory_bytes(c) + kMftAt * cs, memory_bytes(c) + run.offset * cs, run.count * cs);
        run.offset = kMftAt;
        first = false;
      }
      ASSERT_EQ(ntfs_run_writer_add(w, &run), 0);
    }
    ntfs_free_run_iterator(it);
    ASSERT_EQ(ntfs_run_writer_commit(w, rec, attr), 0);
    ntfs_free_run_writer(w);
    ntfs_release_file(rec);
    ASSERT_EQ(ntfs_mft_zone_start(vol), kMftAt);
    n = ntfs_num_clusters(vol);
    bitmap = ntfs_volume_bitmap(vol);
  }
  void TearDown() override {
    if (vol)
      ntfs_free_volume(vol);
    if (c)
      cache_release(c);
  }
  // Every cluster used but the given runs.
  void set_free(std::initializer_list<ntfs_run> free_runs) {
    std::string bits((n + 7) / 8, '\xff');
    for (const ntfs_run &r : free_runs)
      for (uint64_t i = 0; i < r.count; ++i)
        bits[(r.offset + i) / 8] &= static_cast<char>(~(1u << ((r.offset + i) % 8)));
    ASSERT_EQ(ntfs_write_stream(bitmap, 0, bits.data(), bits.size()), static_cast<int64_t>(bits.size()));
  }
  std::string bits() {
    std::string out((n + 7) / 8, '\0');
    EXPECT_EQ(ntfs_read_stream(bitmap, 0, out.data(), out.size()), static_cast<int64_t>(out.size()));
    return out;
  }
  bool used(uint64_t cluster) { return (bits()[cluster / 8] >> (cluster % 8)) & 1; }

  static constexpr uint64_t kMftAt = 1000;
  cache *c = nullptr;
  ntfs_volume *vol = nullptr;
  ntfs_stream *bitmap = nullptr;
  uint64_t n = 0;
};

TEST_F(NtfsAllocator, SearchesAndZone) {
  const uint64_t zone = ntfs_mft_zone_length(vol);   // 511 on 4095 clusters
  ASSERT_EQ(zone, 511u);
  struct Case {
    const char *what;
    std::initializer_list<ntfs_run> free_runs;
    uint64_t wanted;
    int answer;
    ntfs_run got;
    uint64_t zone_after;
  } cases[] = {
      {"first fit above the zone", {{100, 80}, {2000, 60}, {3000, 200}}, 100, 0, {3000, 100}, 511},
      {"below when above is too small", {{100, 120}, {2000, 60}}, 100, 0, {100, 100}, 511},
      {"longest of the two bests", {{100, 80}, {2000, 60}}, 100, 1, {100, 80}, 511},
      {"equal bests: the one above", {{100, 60}, {2000, 60}}, 100, 1, {2000, 60}, 511},
      {"only inside the zone: its upper half", {{1300, 10}}, 1, 0, {1300, 1}, 255},
      {"zone given up twice", {{1200, 10}}, 1, 0, {1200, 1}, 127},
      {"nothing free", {}, 1, 1, {0, 0}, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    ntfs_recompute_mft_zone(vol);
    ASSERT_EQ(ntfs_mft_zone_length(vol), 511u);
    set_free(k.free_runs);
    ntfs_run run{0, k.wanted};
    EXPECT_EQ(ntfs_allocate_run(vol, &run), k.answer);
    EXPECT_EQ(run.offset, k.got.offset);
    EXPECT_EQ(run.count, k.got.count);
    EXPECT_EQ(ntfs_mft_zone_length(vol), k.zone_after);
  }
  // Plain searches: bytes of 0x00 counted whole, runs that cross bytes.
  ntfs_recompute_mft_zone(vol);
  set_free({{13, 5}, {21, 40}});
  ntfs_run run{0, 30};
  EXPECT_EQ(ntfs_find_free_run(vol, &run, 0, 100), 0);
  EXPECT_EQ(run.offset, 21);
  run = {0, 50};
  EXPECT_EQ(ntfs_find_free_run(vol, &run, 0, 100), 1);
  EXPECT_EQ(run.offset, 21);
  EXPECT_EQ(run.count, 40u);
  run = {0, 3};
  EXPECT_EQ(ntfs_find_free_run(vol, &run, 15, 100), 0);
  EXPECT_EQ(run.offset, 15);
  run = {30, 10};
  EXPECT_EQ(ntfs_find_free_run_near(vol, &run), 0);
  EXPECT_EQ(run.offset, 30);
  run = {3000, 10};
  EXPECT_EQ(ntfs_find_free_run_near(vol, &run), 0) << "wraps to the start";
  EXPECT_EQ(run.offset, 21);
}

TEST_F(NtfsAllocator, RecordZeroMoveFollowsInTheBootSector) {
  const uint8_t *boot = ntfs_boot_sector(vol);
  uint64_t mft = 0;
  std::memcpy(&mft, boot + 48, 8);
  EXPECT_EQ(mft, kMftAt);
  EXPECT_TRUE(ntfs_boot_dirty(vol));
  // Records read through the moved $MFT.
  char *name = ntfs_file_name(vol, NTFS_FILE_UPCASE);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "$UpCase");
  std::free(name);
  // Record 0 itself is read from the new cluster.
  std::vector<uint8_t> rec(ntfs_mft_record_size(vol));
  ASSERT_EQ(ntfs_read_mft_record(vol, 0, rec.data()), 0);
}

TEST_F(NtfsAllocator, MultiRunAllocation) {
  set_free({{100, 40}, {2000, 30}, {3000, 30}});
  std::string before = bits();
  ntfs_run runs[3] = {{0, 100}, {0, 0}, {0, 0}};
  EXPECT_EQ(ntfs_allocate_runs(vol, runs, 2), 0);
  EXPECT_TRUE(bits() == before) << "nothing stays marked";
  runs[0] = {0, 100};
  ASSERT_EQ(ntfs_allocate_runs(vol, runs, 3), 3);
  EXPECT_EQ(runs[0].offset, 100);
  EXPECT_EQ(runs[0].count, 40u);
  EXPECT_EQ(runs[1].count + runs[2].count, 60u);
  EXPECT_TRUE(used(100) && used(139) && used(2000) && used(3029));
  for (const ntfs_run &r : runs)
    ASSERT_EQ(ntfs_free_run(vol, &r), 0);
  EXPECT_TRUE(bits() == before);
  ntfs_run one{0, 50};
  ASSERT_EQ(ntfs_allocate_and_mark(vol, &one), 0);
  EXPECT_EQ(one.offset, 100);
  EXPECT_EQ(one.count, 40u) << "the longest run when none is long enough";
  set_free({});
  one = {0, 5};
  EXPECT_EQ(ntfs_allocate_and_mark(vol, &one), -1);
}

// A read function that issues one more mark the first time $Bitmap is read.
ntfs_read_fn g_inner = nullptr;
ntfs_volume *g_vol = nullptr;
int g_nested = 0;
ntfs_run g_extra{0, 0};
int64_t marking_read(ntfs_stream *s, uint64_t offset, void *buffer, uint64_t length, void *context) {
  if (g_nested == 0) {
    g_nested = 1;
    EXPECT_EQ(ntfs_mark_run_used(g_vol, &g_extra), 0);
  }
  return g_inner(s, offset, buffer, length, context);
}

bool bit_on_disk(ntfs_volume *vol, uint64_t cluster) {
  // A stream of its own: its reads see only what was written.
  ntfs_stream *other = ntfs_open_stream(vol, NTFS_FILE_BITMAP, NTFS_AT_DATA, nullptr);
  uint8_t byte = 0;
  EXPECT_EQ(ntfs_read_stream(other, cluster / 8, &byte, 1), 1);
  ntfs_close_stream(other);
  return (byte >> (cluster % 8)) & 1;
}

TEST(NtfsAllocatorFile, MarkDuringBitmapWriteIsQueued) {
  USE_FIXTURE(f, "c4096");
  testsupport::TempDir dir;
  std::string image = copy_image(f, dir.path());
  cache *c = open_image(image, true);
  ntfs_volume *vol = open_volume(c, "w");
  ASSERT_NE(vol, nullptr);
  ntfs_stream *bitmap = ntfs_volume_bitmap(vol);
  ntfs_run space{0, 40};
  ASSERT_EQ(ntfs_find_free_run(vol, &space, 2000, 2000), 0);
  ntfs_run outer{space.offset, 10}, extra{space.offset + 30, 5};
  void *ctx = nullptr;
  g_vol = vol;
  g_nested = 0;
  g_extra = extra;
  g_inner = ntfs_set_read_function(bitmap, marking_read, nullptr, &ctx);
  ASSERT_EQ(ntfs_mark_run_used(vol, &outer), 0);
  EXPECT_EQ(g_nested, 1);
  void *now_ctx = nullptr;
  EXPECT_EQ(ntfs_set_read_function(bitmap, g_inner, ctx, &now_ctx), marking_read) << "put back as it was";
  for (uint64_t i = 0; i < 40; ++i) {
    bool want = i < 10 || (i >= 30 && i < 35);
    EXPECT_EQ(bit_on_disk(vol, space.offset + i), want) << i;
  }
  ASSERT_EQ(ntfs_free_run(vol, &outer), 0);
  ASSERT_EQ(ntfs_free_run(vol, &extra), 0);
  EXPECT_FALSE(bit_on_disk(vol, space.offset));
  ntfs_close_volume(vol);
  cache_release(c);
  auto resize = testsupport::run_tool({"ntfsresize", "-i", "-f", image});
  EXPECT_EQ(resize.exitStatus, 0) << resize.output << resize.error;
}

TEST(NtfsAllocatorFile, BitmapShorterThanTheRange) {
  USE_FIXTURE(f, "c4096");
  cache *c = memory_copy(f.image);
  ntfs_volume *vol = open_volume(c, "r");
  ASSERT_NE(vol, nullptr);
  uint64_t at = record_image_offset(vol, NTFS_FILE_BITMAP);
  ntfs_free_volume(vol);
  std::string rec(reinterpret_cast<char *>(memory_bytes(c)) + at, 1024);
  int a = find_raw_attr(rec, NTFS_AT_DATA);
  ASSERT_GE(a, 0);
  // 511 bytes still pass the open (4095 clusters / 8), but end before the
  // last clusters.
  put_le(rec, a + 48, 8, 511);
  std::memcpy(memory_bytes(c) + at, rec.data(), rec.size());
  vol = open_volume(c, "r");
  ASSERT_NE(vol, nullptr);
  LogCapture log;
  ntfs_run run{0, 1};
  EXPECT_EQ(ntfs_find_free_run(vol, &run, 4090, 5), -1);
  EXPECT_TRUE(log.contains("ntfs: bitmap file too short!"));
  ntfs_free_volume(vol);
  cache_release(c);
}

} // namespace
