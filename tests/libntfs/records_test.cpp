// MFT records: attribute walks and run lists against ntfsinfo, references
// and sequence numbers, fix-ups (both strides), the end of $MFT, the record
// cache and its group rings, and runs decoded from hand-made pairs.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "libntfs/ntfs.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/fixtures/ntfs/ntfs_test_util.h"
#include "tests/support/fixtures.h"

using namespace ntfstest;
using namespace ntfsfixtures;

namespace {

struct OurAttr {
  uint32_t type;
  bool resident;
  std::string name;
  std::vector<ToolAttr::Run> runs;
};

std::vector<OurAttr> walk(uint8_t *record) {
  std::vector<OurAttr> out;
  bool invalid = false;
  for (uint8_t *a = ntfs_first_attr(record, &invalid); a; a = ntfs_next_attr(record, a, &invalid)) {
    OurAttr o{ntfs_attr_type(a), !ntfs_attr_is_non_resident(a), "", {}};
    if (const char *n = ntfs_attr_name(a))
      o.name = n;
    if (ntfs_run_iterator *it = ntfs_runs_of_attr(a)) {
      while (const ntfs_run *r = ntfs_next_run(it))
        o.runs.push_back({ntfs_run_iterator_vcn(it), r->offset == NTFS_SPARSE ? -1 : r->offset, r->count});
      EXPECT_FALSE(ntfs_run_iterator_damaged(it));
      ntfs_free_run_iterator(it);
    }
    out.push_back(o);
  }
  EXPECT_FALSE(invalid);
  return out;
}

// Records compared with ntfsinfo: all of a plain fixture; the first 40 and
// those of the big fragmented file on the FUSE fixture.
class NtfsRecordsAgree : public ::testing::TestWithParam<std::string> {};

TEST_P(NtfsRecordsAgree, AttributesAndRunsEqualNtfsinfo) {
  USE_FIXTURE(f, GetParam());
  cache *c = open_image(f.image);
  ntfs_volume *vol = open_volume(c);
  ASSERT_NE(vol, nullptr);
  std::vector<uint64_t> indexes;
  uint64_t total = ntfs_num_mft_records(vol);
  for (uint64_t i = 0; i < total && (f.name != "fuse" || i < 40); ++i)
    indexes.push_back(i);
  if (f.name == "fuse") {
    auto streams = fls_streams(f.image);
    ASSERT_TRUE(streams.count("fill/big.bin"));
    uint64_t base = std::stoull(streams["fill/big.bin"]);
    indexes.push_back(base);
    uint8_t *rec = ntfs_get_file(vol, base);
    ASSERT_NE(rec, nullptr);
    // The extension records named by the attribute list.
    ntfs_stream *list = ntfs_open_stream(vol, base, NTFS_AT_ATTRIBUTE_LIST, "");
    ASSERT_NE(list, nullptr) << "the big file has an attribute list";
    bool ok;
    std::string bytes = read_all(list, &ok);
    ASSERT_TRUE(ok);
    std::set<uint64_t> ext;
    for (size_t at = 0; at + 26 <= bytes.size();) {
      uint64_t len = get_le(bytes, at + 4, 2);
      if (len < 26)
        break;
      uint64_t idx = get_le(bytes, at + 16, 6);
      if (get_le(bytes, at, 4) == NTFS_AT_DATA && idx != base)
        ext.insert(idx);
      at += len;
    }
    EXPECT_GE(ext.size(), 3u);
    for (uint64_t e : ext)
      indexes.push_back(e);
    ntfs_close_stream(list);
    ntfs_release_file(rec);
  }
  size_t compared = 0;
  for (uint64_t i : indexes) {
    uint8_t *rec = ntfs_get_file(vol, i);
    if (!rec)
      continue;   // an unused slot of $MFT
    if (!(ntfs_record_flags(rec) & 1)) {
      ntfs_release_file(rec);
      continue;
    }
    bool dumped = false;
    auto tool = ntfsinfo_attrs(f.image, i, &dumped);
    if (!dumped) {
      ntfs_release_file(rec);
      continue;
    }
    auto ours = walk(rec);
    ASSERT_EQ(ours.size(), tool.size()) << "record " << i;
    for (size_t k = 0; k < ours.size(); ++k) {
      EXPECT_EQ(ours[k].type, tool[k].type) << "record " << i << " attribute " << k;
      EXPECT_EQ(ours[k].resident, tool[k].resident) << "record " << i;
      EXPECT_EQ(ours[k].name, tool[k].name) << "record " << i;
      ASSERT_EQ(ours[k].runs.size(), tool[k].runs.size()) << "record " << i << " type " << ours[k].type;
      for (size_t r = 0; r < ours[k].runs.size(); ++r) {
        EXPECT_EQ(ours[k].runs[r].vcn, tool[k].runs[r].vcn) << "record " << i;
        EXPECT_EQ(ours[k].runs[r].lcn, tool[k].runs[r].lcn) << "record " << i;
        EXPECT_EQ(ours[k].runs[r].length, tool[k].runs[r].length) << "record " << i;
      }
    }
    ++compared;
    ntfs_release_file(rec);
  }
  EXPECT_GE(compared, 12u);
  ntfs_close_volume(vol);
  cache_release(c);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NtfsRecordsAgree,
                         ::testing::Values("c4096", "c512", "c65536", "s2048", "s4096", "fuse"),
                         [](const auto &info) { return std::string(info.param); });

TEST(NtfsRecords, SequenceNumbersInReferences) {
  USE_FIXTURE(f, "c4096");
  cache *c = open_image(f.image);
  ntfs_volume *vol = open_volume(c);
  ASSERT_NE(vol, nullptr);
  uint8_t *root = ntfs_get_file(vol, NTFS_FILE_ROOT);
  ASSERT_NE(root, nullptr);
  uint16_t seq = ntfs_record_sequence(root);
  ntfs_release_file(root);
  // Cached: sequence 0 and the right one match, another fails with 8.
  uint8_t *any = ntfs_get_file(vol, ntfs_make_ref(5, 0));
  uint8_t *same = ntfs_get_file(vol, ntfs_make_ref(5, seq));
  EXPECT_EQ(any, same);
  ntfs_release_file(any);
  ntfs_release_file(same);
  EXPECT_EQ(ntfs_get_file(vol, ntfs_make_ref(5, seq + 1)), nullptr);
  EXPECT_EQ(ntfs_last_error(vol), NTFS_EMAGIC);
  ntfs_close_volume(vol);
  // Read from disk with a wrong sequence.
  vol = open_volume(c);
  EXPECT_EQ(ntfs_get_file(vol, ntfs_make_ref(7, 77)), nullptr);
  EXPECT_EQ(ntfs_last_error(vol), NTFS_EMAGIC);
  ntfs_close_volume(vol);
  cache_release(c);
}

TEST(NtfsRecords, IndexPastTheEndOfMftIsShortAndQuiet) {
  USE_FIXTURE(f, "c4096");
  cache *c = open_image(f.image);
  ntfs_volume *vol = open_volume(c);
  uint64_t n = ntfs_num_mft_records(vol);
  ASSERT_GT(n, 16u);
  LogCapture log;
  EXPECT_EQ(ntfs_get_file(vol, n), nullptr);
  EXPECT_EQ(ntfs_last_error(vol), NTFS_ESHORT);
  EXPECT_EQ(ntfs_get_file(vol, NTFS_REF_INDEX_MASK), nullptr);
  EXPECT_EQ(ntfs_last_error(vol), NTFS_ESHORT);
  EXPECT_TRUE(log.lines().empty());
  ntfs_close_volume(vol);
  cache_release(c);
}

// A record's raw bytes in a memory copy of a fixture.
struct RawRecord {
  cache *c = nullptr;
  uint8_t *bytes = nullptr;
  uint32_t size = 0;
  explicit RawRecord(const Fixture &f, uint64_t index) {
    c = memory_copy(f.image);
    ntfs_volume *vol = open_volume(c);
    EXPECT_NE(vol, nullptr);
    if (!vol)
      return;
    uint64_t at = record_image_offset(vol, index);
    size = ntfs_mft_record_size(vol);
    ntfs_close_volume(vol);
    bytes = memory_bytes(c) + at;
  }
  ~RawRecord() { cache_release(c); }
};

TEST(NtfsFixups, TornSectorAndBadArrayGiveCode7) {
  USE_FIXTURE(f, "c4096");
  for (int variant = 0; variant < 3; ++variant) {
    RawRecord raw(f, 11);
    ASSERT_NE(raw.bytes, nullptr);
    if (variant == 0)
      raw.bytes[1022] ^= 0x55;   // second sector's end no longer carries the number
    else if (variant == 1)
      raw.bytes[6] = 7;          // count of the wrong size
    else {
      raw.bytes[4] = 0xF0;       // array beyond the record
      raw.bytes[5] = 0x03;
    }
    ntfs_volume *vol = open_volume(raw.c);
    ASSERT_NE(vol, nullptr);
    EXPECT_EQ(ntfs_get_file(vol, 11), nullptr) << variant;
    EXPECT_EQ(ntfs_last_error(vol), NTFS_EFIXUP) << variant;
    ntfs_close_volume(vol);
  }
}

// Re-protects a record with the volume's sector size as the stride, as a
// volume written under that rule would hold it.
TEST(NtfsFixups, SectorSizeStrideIsAcceptedToo) {
  USE_FIXTURE(f, "s2048");
  cache *c = open_image(f.image);
  ntfs_volume *vol = open_volume(c);
  ASSERT_NE(vol, nullptr);
  const uint32_t size = ntfs_mft_record_size(vol);
  ASSERT_GE(size, 2048u);
  uint8_t *orig = ntfs_get_file(vol, NTFS_FILE_ROOT);
  ASSERT_NE(orig, nullptr);
  std::vector<uint8_t> clean(orig, orig + size);
  auto expected = walk(orig);
  ntfs_release_file(orig);
  uint64_t at = record_image_offset(vol, NTFS_FILE_ROOT);
  ntfs_close_volume(vol);
  cache_release(c);

  cache *m = memory_copy(f.image);
  uint8_t *raw = memory_bytes(m) + at;
  std::memcpy(raw, clean.data(), clean.size());
  const uint16_t usa = clean[4] | (clean[5] << 8);
  const uint32_t sectors = size / 2048;
  raw[6] = static_cast<uint8_t>(1 + sectors);
  raw[7] = 0;
  const uint8_t usn[2] = {0x34, 0x12};
  std::memcpy(raw + usa, usn, 2);
  for (uint32_t i = 1; i <= sectors; ++i) {
    std::memcpy(raw + usa + 2 * i, raw + i * 2048 - 2, 2);
    std::memcpy(raw + i * 2048 - 2, usn, 2);
  }
  vol = open_volume(m);
  ASSERT_NE(vol, nullptr);
  uint8_t *rec = ntfs_get_file(vol, NTFS_FILE_ROOT);
  ASSERT_NE(rec, nullptr);
  // Everything but the update sequence array itself reads as before.
  std::vector<uint8_t> got(rec, rec + size);
  std::fill(got.begin() + usa, got.begin() + usa + 2 * (1 + size / 512), 0);
  std::fill(clean.begin() + usa, clean.begin() + usa + 2 * (1 + size / 512), 0);
  got[6] = clean[6];   // the count
  EXPECT_EQ(got, clean);
  EXPECT_EQ(walk(rec).size(), expected.size());
  ntfs_release_file(rec);
  ntfs_close_volume(vol);
  cache_release(m);
}

TEST(NtfsRecordCache, EvictsLeastRecentlyUsedAndGrowsWhileReferenced) {
  USE_FIXTURE(f, "c512");
  cache *c = memory_copy(f.image);
  ntfs_volume *vol = open_volume(c);
  ASSERT_NE(vol, nullptr);
  const uint64_t total = ntfs_num_mft_records(vol);
  ASSERT_GE(total, 100u);
  std::vector<uint64_t> usable;
  for (uint64_t i = 11; i < total && usable.size() < 80; ++i) {
    uint8_t *r = ntfs_get_file(vol, i);
    if (r) {
      usable.push_back(i);
      ntfs_release_file(r);
    }
  }
  ASSERT_EQ(usable.size(), 80u);
  ntfs_close_volume(vol);

  vol = open_volume(c);
  // The open keeps $MFT and $Bitmap referenced; everything else is released.
  for (size_t k = 0; k < 70; ++k)
    ntfs_release_file(ntfs_get_file(vol, usable[k]));
  EXPECT_EQ(ntfs_cached_record_count(vol), 64u);
  // The most recent 62 (and the two held) are cached: taking them reads nothing.
  storagefixtures::fault_cache_clear_log(c);
  for (size_t k = 8; k < 70; ++k)
    ntfs_release_file(ntfs_get_file(vol, usable[k]));
  EXPECT_EQ(storagefixtures::fault_cache_count(c, storagefixtures::FaultOpKind::Read), 0u);
  // The least recently used one went.
  ntfs_release_file(ntfs_get_file(vol, usable[7]));
  EXPECT_GT(storagefixtures::fault_cache_count(c, storagefixtures::FaultOpKind::Read), 0u);
  EXPECT_EQ(ntfs_cached_record_count(vol), 64u);

  // Referenced records are never evicted: the cache grows past 64.
  std::vector<uint8_t *> held;
  for (size_t k = 0; k < 80; ++k)
    held.push_back(ntfs_get_file(vol, usable[k]));
  EXPECT_EQ(ntfs_cached_record_count(vol), 82u);
  for (uint8_t *r : held) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ntfs_record_ref_count(r), 1);
  }
  // A released one goes behind the referenced ones and is evicted first.
  ntfs_release_file(held[0]);
  ntfs_release_file(ntfs_get_file(vol, NTFS_FILE_VOLUME));
  EXPECT_EQ(ntfs_cached_record_count(vol), 82u);
  storagefixtures::fault_cache_clear_log(c);
  for (size_t k = 1; k < 80; ++k)
    EXPECT_EQ(ntfs_get_file(vol, usable[k]), held[k]);
  EXPECT_EQ(storagefixtures::fault_cache_count(c, storagefixtures::FaultOpKind::Read), 0u);
  ntfs_release_file(ntfs_get_file(vol, usable[0]));
  EXPECT_GT(storagefixtures::fault_cache_count(c, storagefixtures::FaultOpKind::Read), 0u);
  for (size_t k = 1; k < 80; ++k) {
    ntfs_release_file(held[k]);
    ntfs_release_file(held[k]);
  }
  LogCapture log;
  ntfs_close_volume(vol);
  EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
  cache_release(c);
}

TEST(NtfsRecordCache, TwoGroupsClaimingOneExtensionRecordAreCrossed) {
  USE_FIXTURE(f, "c512");
  cache *c = open_image(f.image);
  ntfs_volume *vol = open_volume(c);
  uint8_t *a = ntfs_get_file(vol, 64);
  uint8_t *b = ntfs_get_file(vol, 65);
  ASSERT_TRUE(a && b);
  uint8_t *x = ntfs_get_file(vol, 66);
  uint64_t ref = ntfs_record_ref(x);
  ntfs_release_file(x);
  uint8_t *ext = ntfs_get_extension_file(a, ref);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ntfs_get_extension_file(a, ref), ext);   // found in the ring
  LogCapture log;
  EXPECT_EQ(ntfs_get_extension_file(b, ref), nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "ntfs: ntfs volume inconsistent (extended file entries crossed)");
  ntfs_release_file(ext);
  ntfs_release_file(ext);
  ntfs_release_file(a);
  ntfs_release_file(b);
  ntfs_close_volume(vol);
  cache_release(c);
}

TEST(NtfsRecordCache, LeakedReferencesAreReportedAtClose) {
  USE_FIXTURE(f, "c512");
  cache *c = open_image(f.image);
  ntfs_volume *vol = open_volume(c);
  ASSERT_NE(ntfs_get_file(vol, 64), nullptr);
  LogCapture log;
  ntfs_close_volume(vol);
  EXPECT_TRUE(log.contains("ntfs: warning: file entry leaked (ndx 64)"));
  cache_release(c);
}

// Runs decoded from pairs built by hand.
TEST(NtfsRuns, DecodeTable) {
  struct Case {
    std::vector<uint8_t> pairs;
    int used;
    int64_t offset;
    uint64_t count;
  } cases[] = {
      {{0x11, 0x30, 0x60, 0}, 3, 0x60, 0x30},
      {{0x21, 0x18, 0x34, 0x56, 0}, 4, 0x5634, 0x18},
      {{0x01, 0x10, 0}, 2, NTFS_SPARSE, 0x10},
      {{0x11, 0x05, 0xFF, 0}, 3, -1, 5},
      {{0}, 0, 0, 0},
      {{0x91, 0x01}, 0, 0, 0},     // bad header: printed, the end
      {{0x01, 0x80}, -1, 0, 0},    // negative length: damage
      {{0x22, 0x01}, -1, 0, 0},    // runs past the end of the attribute
  };
  for (const Case &k : cases) {
    LogCapture log;
    ntfs_run run{};
    int64_t delta = 0;
    int used = ntfs_decode_run(k.pairs.data(), k.pairs.data() + k.pairs.size(), &run, &delta);
    EXPECT_EQ(used, k.used) << int(k.pairs[0]);
    if (used > 0) {
      EXPECT_EQ(run.offset, k.offset);
      EXPECT_EQ(run.count, k.count);
    }
    EXPECT_EQ(log.contains("ntfs: bad offset/size in run (91)"), k.pairs[0] == 0x91);
  }
}

} // namespace
