// Damaged volumes: random changes to the boot sector, MFT records, attribute
// headers and run lists of small fixtures, then an open, a walk of every
// record, attribute and run, and reads of every stream.  Each run must end
// and stay clean under the sanitizers.  A fixed few seconds per fixture.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>

#include "libntfs/ntfs.h"
#include "platform/foundation/log.h"
#include "tests/libntfs/ntfs_test_util.h"

using namespace ntfstest;
using namespace ntfsfixtures;

namespace {

constexpr auto kBudget = std::chrono::seconds(3);

// Walks everything reachable; false when a walk did not end.
bool exercise(ntfs_volume *vol, std::mt19937 &rng) {
  uint64_t records = ntfs_num_mft_records(vol);
  if (records > 4096)
    records = 4096;
  std::vector<uint8_t> buf(65536);
  for (uint64_t i = 0; i < records; ++i) {
    uint8_t *rec = ntfs_get_file(vol, i);
    if (!rec)
      continue;
    size_t attrs = 0;
    for (uint8_t *a = ntfs_first_attr(rec, nullptr); a; a = ntfs_next_attr(rec, a, nullptr)) {
      if (++attrs > 4096)
        return false;
      ntfs_attr_name(a);
      if (ntfs_run_iterator *it = ntfs_runs_of_attr(a)) {
        size_t runs = 0;
        while (ntfs_next_run(it))
          if (++runs > 100000)
            return false;
        ntfs_free_run_iterator(it);
      }
      if (ntfs_attr_is_non_resident(a) && ntfs_attr_start_vcn(a) != 0)
        continue;
      ntfs_stream *s = ntfs_stream_from_attr(rec, a);
      if (!s)
        continue;
      uint64_t size = ntfs_stream_size(s);
      ntfs_read_stream(s, 0, buf.data(), buf.size());
      if (size)
        ntfs_read_stream(s, rng() % size, buf.data(), 1 + rng() % buf.size());
      if (ntfs_run_iterator *it = ntfs_runs_of_stream(s, 0)) {
        size_t runs = 0;
        while (ntfs_next_run(it))
          if (++runs > 100000)
            return false;
        ntfs_free_run_iterator(it);
      }
      ntfs_close_stream(s);
    }
    ntfs_release_file(rec);
  }
  char name[300];
  ntfs_get_volume_name(vol, name, sizeof name);
  ntfs_get_volume_flags(vol);
  ntfs_lookup_name(vol, NTFS_FILE_ROOT, "hello.txt");
  ntfs_lookup_name(vol, NTFS_FILE_ROOT, "$MFT");
  if (char *n = ntfs_file_name(vol, 64))
    std::free(n);
  return true;
}

class NtfsFuzz : public ::testing::TestWithParam<std::string> {};

TEST_P(NtfsFuzz, DamagedVolumesNeverHangOrOverrun) {
  USE_FIXTURE(f, GetParam());
  cache *c = memory_copy(f.image);
  uint8_t *bytes = memory_bytes(c);
  ntfs_volume *probe = open_volume(c);
  ASSERT_NE(probe, nullptr);
  const uint64_t mft_at = record_image_offset(probe, 0);
  const uint32_t rsize = ntfs_mft_record_size(probe);
  const uint64_t mft_span = 72ull * rsize;
  ntfs_close_volume(probe);

  std::mt19937 rng(12345);
  LogCapture quiet;   // messages of damaged volumes are expected
  const auto start = std::chrono::steady_clock::now();
  size_t runs = 0, opened = 0;
  while (std::chrono::steady_clock::now() - start < kBudget) {
    ++runs;
    std::vector<std::pair<uint64_t, uint8_t>> saved;
    auto poke = [&](uint64_t at, uint8_t value) {
      saved.push_back({at, bytes[at]});
      bytes[at] = value;
    };
    const int target = static_cast<int>(rng() % 4);
    const int count = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < count; ++k) {
      uint64_t at;
      if (target == 0) {
        at = rng() % 512;
      } else {
        uint64_t record = rng() % 72;
        uint64_t within;
        if (target == 1)
          within = rng() % rsize;             // anywhere in a record
        else if (target == 2)
          within = 56 + rng() % 200;          // the first attribute headers
        else
          within = 0x40 + rng() % 400;        // where run lists usually lie
        at = mft_at + record * rsize + within;
        if (at >= mft_at + mft_span)
          continue;
      }
      uint8_t v = (rng() % 3 == 0) ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(bytes[at] ^ (1u << (rng() % 8)));
      poke(at, v);
    }
    ntfs_volume *vol = ntfs_alloc_volume();
    if (ntfs_open_volume(vol, c, 0, cache_size(c), "r!") == 0) {
      ++opened;
      ASSERT_TRUE(exercise(vol, rng)) << "run " << runs;
    }
    ntfs_free_volume(vol);
    quiet.clear();
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
      bytes[it->first] = it->second;
  }
  EXPECT_GT(opened, 0u);
  RecordProperty("runs", static_cast<int>(runs));
  cache_release(c);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NtfsFuzz, ::testing::Values("c4096", "s4096", "fuse"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
