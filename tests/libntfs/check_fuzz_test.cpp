// Damaged volumes through the consistency check (with and without fix
// mode), the record dump and the index verifier: random changes to MFT
// records, run lists, index blocks and $Bitmap of small fixtures.  Each run
// must end and stay clean under the sanitizers.  A fixed few seconds per
// fixture.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

#include "libntfs/ntfs.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/ntfs/ntfs_test_util.h"
#include "tests/support/fixtures.h"

using namespace ntfstest;
using namespace ntfsfixtures;

namespace {

const std::chrono::seconds kBudget{[] {
  const char *v = std::getenv("NTFS_FUZZ_SECONDS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 3;
}()};

// Standard output (the record dumps) goes nowhere while it lives.
class SilenceStdout {
public:
  SilenceStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~SilenceStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

private:
  int saved_;
};

// Byte ranges of a stream's real clusters in the image.
void add_extents(ntfs_volume *vol, ntfs_stream *s, std::vector<std::pair<uint64_t, uint64_t>> &out) {
  if (!s)
    return;
  ntfs_run_iterator *it = ntfs_runs_of_stream(s, 0);
  while (const ntfs_run *r = ntfs_next_run(it))
    if (r->offset != NTFS_SPARSE)
      out.push_back({static_cast<uint64_t>(r->offset) * ntfs_cluster_size(vol), r->count * ntfs_cluster_size(vol)});
  ntfs_free_run_iterator(it);
  ntfs_close_stream(s);
}

class NtfsCheckFuzz : public ::testing::TestWithParam<std::string> {};

TEST_P(NtfsCheckFuzz, DamagedVolumesCheckWithoutHangOrOverrun) {
  USE_FIXTURE(f, GetParam());
  const std::string pristine = testsupport::read_file(f.image);
  cache *c = memory_copy(f.image);
  uint8_t *bytes = memory_bytes(c);
  ntfs_volume *probe = open_volume(c);
  ASSERT_NE(probe, nullptr);
  const uint32_t rsize = ntfs_mft_record_size(probe);
  const uint64_t records = std::min<uint64_t>(ntfs_num_mft_records(probe), 96);
  // Targets: the first records, $Bitmap, $MFTMirr, and every index block
  // of the directories among the first records.
  std::vector<std::pair<uint64_t, uint64_t>> targets;
  std::vector<uint64_t> dirs;
  for (uint64_t i = 0; i < records; ++i) {
    uint64_t at = record_image_offset(probe, i);
    if (at != UINT64_MAX)
      targets.push_back({at, rsize});
    uint8_t *rec = ntfs_get_file(probe, i);
    if (rec && (ntfs_record_flags(rec) & 0x3) == 0x3) {
      dirs.push_back(i);
      add_extents(probe, ntfs_open_stream(probe, i, NTFS_AT_INDEX_ALLOCATION, "$I30"), targets);
    }
    ntfs_release_file(rec);
  }
  add_extents(probe, ntfs_open_stream(probe, NTFS_FILE_BITMAP, NTFS_AT_DATA, nullptr), targets);
  add_extents(probe, ntfs_open_stream(probe, NTFS_FILE_MFTMIRR, NTFS_AT_DATA, nullptr), targets);
  ntfs_close_volume(probe);
  ASSERT_FALSE(dirs.empty());

  std::mt19937 rng(2501);
  LogCapture quiet;
  SilenceStdout silence;
  const auto start = std::chrono::steady_clock::now();
  size_t runs = 0, opened = 0;
  while (std::chrono::steady_clock::now() - start < kBudget) {
    ++runs;
    std::memcpy(bytes, pristine.data(), pristine.size());
    const int count = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < count; ++k) {
      const auto &t = targets[rng() % targets.size()];
      uint64_t at = t.first + rng() % t.second;
      bytes[at] = (rng() % 3 == 0) ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(bytes[at] ^ (1u << (rng() % 8)));
    }
    ntfs_volume *vol = ntfs_alloc_volume();
    if (ntfs_open_volume(vol, c, 0, cache_size(c), "w!") == 0) {
      ++opened;
      ntfs_check_volume(vol, 0);
      for (uint64_t d : dirs)
        ntfs_verify_index(vol, d, rng() % 8 == 0);
      ntfs_dump_info(vol, rng() % records, rng() % 2 == 0, 0);
      ntfs_check_volume(vol, 1);
      ntfs_check_volume(vol, 0);
      ntfs_close_volume(vol);
    } else {
      ntfs_free_volume(vol);
    }
    quiet.clear();
  }
  EXPECT_GT(opened, 0u);
  RecordProperty("runs", static_cast<int>(runs));
  cache_release(c);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NtfsCheckFuzz, ::testing::Values("c4096", "c512", "compressed"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
