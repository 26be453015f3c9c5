// Damaged volumes: random bytes changed in a small volume's headers,
// catalog and extents nodes, then a read-only open and a full walk.  The
// volume sits in a guard cache that ends the run on any access outside the
// volume, so a range check missing anywhere shows at once; AddressSanitizer
// watches the engine's own memory.  Runs for a fixed number of rounds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <random>

#include "libhfs/hfs.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {

// Byte ranges of a special file's first extent (where its nodes live).
std::pair<uint64_t, uint64_t> first_extent_bytes(const std::string &vol, int forkOffset) {
  auto *h = reinterpret_cast<const uint8_t *>(vol.data()) + 1024;
  uint32_t bs = load_be32(h + 40);
  uint32_t start = load_be32(h + forkOffset + 16), count = load_be32(h + forkOffset + 20);
  return {uint64_t(start) * bs, uint64_t(count) * bs};
}

TEST(HfsFuzz, DamagedVolumesNeverReadOutsideTheVolume) {
  REQUIRE_TOOL("xorriso");
  testsupport::TempDir tmp;
  hfsrig::TreeOptions o;
  o.files = 40;
  o.seed = 13;
  o.maxSize = 3000;
  hfsrig::generate_tree(tmp.file("src"), o);
  hfsrig::Volume vol = hfsrig::make_hfsplus(tmp.file("src"), tmp.file("vol.img"), 2048);
  const std::string pristine = testsupport::read_file_range(vol.image, vol.offset, vol.length);
  ASSERT_EQ(vol.length, pristine.size());
  std::vector<std::pair<uint64_t, uint64_t>> regions = {
      {0, 2048},
      first_extent_bytes(pristine, 272), // catalog
      first_extent_bytes(pristine, 192), // extents overflow
  };
  std::mt19937 rng(20261217);
  int opened = 0, walked = 0;
  // A fixed budget of rounds and of time, whichever ends first.
  const int rounds = 300;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int round = 0;
  for (; round < rounds && std::chrono::steady_clock::now() < until; round++) {
    std::string bytes = pristine;
    int changes = 1 + int(rng() % 8);
    hfstest::damage_bytes(bytes, regions, changes, rng);
    cache *g = hfstest::guard_cache_create(&bytes);
    ASSERT_NE(nullptr, g);
    hfs_clear_errors();
    HFSVolume *v = hfs_open(g, 0, 0, bytes.size(), "r");
    if (v) {
      opened++;
      std::string failure;
      hfstest::walk_volume(v, &failure);
      walked += failure.empty();
      hfs_fs_close(v);
    }
    cache_release(g);
  }
  // Most damage is survivable; the point is that nothing crashed.
  EXPECT_GT(opened, 0);
  printf("%d rounds, %d opened, %d walked to the end\n", round, opened, walked);
  RecordProperty("opened", opened);
  RecordProperty("walked", walked);
}

// A catalog leaf whose records start at odd offsets (nothing on disk says
// they must be even): every name in it is read from an odd address, through
// the open's own look-ups (".quota.user") and each file's.  UndefinedBehavior-
// Sanitizer ends the run on any misaligned 16-bit read.
TEST(HfsFuzz, CatalogRecordsAtOddOffsetsAreReadByteWise) {
  const char *source = getenv("TAMSEL_SOURCE_DIR");
  ASSERT_NE(nullptr, source);
  std::string bytes = testsupport::read_file(std::string(source) +
                                             "/tests/fuzz-corpus/hfs/catalog-leaf-odd-record-offsets");
  ASSERT_FALSE(bytes.empty());
  bytes.resize(4u << 20, '\0'); // the fuzzer's volume: zeros after the input
  cache *g = hfstest::guard_cache_create(&bytes);
  ASSERT_NE(nullptr, g);
  hfs_clear_errors();
  HFSVolume *v = hfs_open(g, 0, 0, bytes.size(), "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  for (int i = 0; i < 12; i++) {
    std::string name = "f" + std::to_string(i);
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, name.c_str(), "r");
    EXPECT_NE(nullptr, f) << name << ": " << hfstest::last_error_text();
    if (f)
      hfs_close(f);
  }
  std::string failure;
  hfstest::walk_volume(v, &failure);
  EXPECT_EQ("", failure);
  hfs_fs_close(v);
  cache_release(g);
}

} // namespace
