// Damaged volumes: random changes to the boot sector, MFT records, attribute
// headers and run lists of small fixtures, then an open, a walk of every
// record, attribute and run, and reads of every stream.  Each run must end
// and stay clean under the sanitizers.  A fixed few seconds per fixture.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "libntfs/ntfs.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/ntfs/ntfs_test_util.h"
#include "tests/support/fixtures.h"

using namespace ntfstest;
using namespace ntfsfixtures;

namespace {

// A fixed few seconds in the default run; NTFS_FUZZ_SECONDS lengthens a run
// by hand.
const std::chrono::seconds kBudget{[] {
  const char *v = std::getenv("NTFS_FUZZ_SECONDS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 3;
}()};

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


// Byte ranges of a stream's real clusters in the image.
std::vector<std::pair<uint64_t, uint64_t>> stream_extents(ntfs_volume *vol, ntfs_stream *s) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  ntfs_run_iterator *it = ntfs_runs_of_stream(s, 0);
  while (const ntfs_run *r = ntfs_next_run(it))
    if (r->offset != NTFS_SPARSE)
      out.push_back({static_cast<uint64_t>(r->offset) * ntfs_cluster_size(vol), r->count * ntfs_cluster_size(vol)});
  ntfs_free_run_iterator(it);
  return out;
}

// Index roots, INDX blocks and compressed units of the compressed fixture,
// through look-ups and reads.
TEST(NtfsFuzz, DamagedIndexesAndCompressedUnits) {
  USE_FIXTURE(f, "compressed");
  cache *c = memory_copy(f.image);
  uint8_t *bytes = memory_bytes(c);
  ntfs_volume *probe = open_volume(c);
  ASSERT_NE(probe, nullptr);
  const uint64_t names = ntfs_ref_index(ntfs_lookup_name(probe, NTFS_FILE_ROOT, "names"));
  const uint64_t zdir = ntfs_ref_index(ntfs_lookup_name(probe, NTFS_FILE_ROOT, "z"));
  std::vector<std::pair<uint64_t, uint64_t>> targets;
  ntfs_stream *alloc = ntfs_open_stream(probe, names, NTFS_AT_INDEX_ALLOCATION, "$I30");
  ASSERT_NE(alloc, nullptr);
  for (auto &e : stream_extents(probe, alloc))
    targets.push_back(e);
  ntfs_close_stream(alloc);
  for (uint64_t dir : {names, zdir, uint64_t{NTFS_FILE_ROOT}})
    targets.push_back({record_image_offset(probe, dir), ntfs_mft_record_size(probe)});
  std::vector<uint64_t> files;
  for (const FileSpec &fs : f.files) {
    uint64_t ref = ntfs_lookup_name(probe, zdir, fs.path.substr(3).c_str());
    ASSERT_NE(ref, NTFS_NO_REFERENCE) << fs.path;
    files.push_back(ntfs_ref_index(ref));
    ntfs_stream *s = ntfs_open_stream(probe, ntfs_ref_index(ref), NTFS_AT_DATA, nullptr);
    for (auto &e : stream_extents(probe, s))
      targets.push_back(e);
    ntfs_close_stream(s);
  }
  ntfs_close_volume(probe);
  const auto all_names = big_directory_names(1500);

  std::mt19937 rng(4242);
  LogCapture quiet;
  std::vector<uint8_t> buf(70000);
  const auto start = std::chrono::steady_clock::now();
  size_t runs = 0;
  while (std::chrono::steady_clock::now() - start < kBudget) {
    ++runs;
    std::vector<std::pair<uint64_t, uint8_t>> saved;
    const auto &t = targets[rng() % targets.size()];
    const int count = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < count; ++k) {
      uint64_t at = t.first + rng() % t.second;
      saved.push_back({at, bytes[at]});
      bytes[at] = (rng() % 2) ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(bytes[at] ^ (1u << (rng() % 8)));
    }
    ntfs_volume *vol = ntfs_alloc_volume();
    if (ntfs_open_volume(vol, c, 0, cache_size(c), "r!") == 0) {
      for (int k = 0; k < 40; ++k) {
        std::string name = all_names[rng() % all_names.size()];
        if (k % 4 == 0)
          name += "~absent";
        ntfs_lookup_name(vol, names, name.c_str());
      }
      ntfs_lookup_name(vol, NTFS_FILE_ROOT, "names");
      for (uint64_t file : files) {
        ntfs_stream *s = ntfs_open_stream(vol, file, NTFS_AT_DATA, nullptr);
        if (!s)
          continue;
        uint64_t size = ntfs_stream_size(s);
        for (int k = 0; k < 3 && size; ++k)
          ntfs_read_stream(s, rng() % size, buf.data(), 1 + rng() % buf.size());
        ntfs_close_stream(s);
      }
    }
    ntfs_free_volume(vol);
    quiet.clear();
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
      bytes[it->first] = it->second;
  }
  RecordProperty("runs", static_cast<int>(runs));
  cache_release(c);
}

} // namespace

namespace {

// Writes on damaged volumes: run lists and record bytes of a fresh copy
// changed at random, then writes into every data stream of the first
// records and a close that flushes.  Each run must end and stay inside the
// image (the memory cache refuses anything beyond it).
class NtfsWriteFuzz : public ::testing::TestWithParam<std::string> {};

TEST_P(NtfsWriteFuzz, WritesOnDamagedVolumesStayClean) {
  USE_FIXTURE(f, GetParam());
  const std::string pristine = testsupport::read_file(f.image);
  cache *c = memory_copy(f.image);
  uint8_t *bytes = memory_bytes(c);
  ntfs_volume *probe = open_volume(c);
  ASSERT_NE(probe, nullptr);
  const uint64_t mft_at = record_image_offset(probe, 0);
  const uint32_t rsize = ntfs_mft_record_size(probe);
  ntfs_close_volume(probe);

  std::mt19937 rng(777);
  LogCapture quiet;
  const auto start = std::chrono::steady_clock::now();
  size_t runs = 0, opened = 0;
  std::vector<uint8_t> data(20000);
  while (std::chrono::steady_clock::now() - start < kBudget) {
    ++runs;
    std::memcpy(bytes, pristine.data(), pristine.size());
    const int count = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < count; ++k) {
      uint64_t at = mft_at + (rng() % 72) * rsize + 0x40 + rng() % 400;
      bytes[at] = (rng() % 3 == 0) ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(bytes[at] ^ (1u << (rng() % 8)));
    }
    ntfs_volume *vol = ntfs_alloc_volume();
    if (ntfs_open_volume(vol, c, 0, cache_size(c), "w!") != 0) {
      ntfs_free_volume(vol);
      continue;
    }
    ++opened;
    for (uint64_t i = 11; i < 72; ++i) {
      ntfs_stream *s = ntfs_open_stream(vol, i, NTFS_AT_DATA, "");
      if (!s)
        continue;
      uint64_t size = ntfs_stream_size(s);
      uint64_t off = size ? rng() % (size + 5000) : rng() % 5000;
      for (auto &b : data)
        b = static_cast<uint8_t>(rng());
      ntfs_write_stream(s, off, data.data(), 1 + rng() % data.size());
      ntfs_close_stream(s);
    }
    ntfs_run run{0, 1 + rng() % 64};
    if (ntfs_allocate_and_mark(vol, &run) == 0)
      ntfs_free_run(vol, &run);
    ntfs_close_volume(vol);
    quiet.clear();
  }
  EXPECT_GT(opened, 0u);
  RecordProperty("runs", static_cast<int>(runs));
  cache_release(c);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NtfsWriteFuzz, ::testing::Values("c4096", "fuse"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
