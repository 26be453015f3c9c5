// Damaged volumes opened for writing with the check: random bytes changed
// in the header, the B-tree nodes and the allocation bitmap of a small
// journaled volume and of the synthetic volume (hard links, attributes,
// overflow records), then a writable open with v (journal replay and the
// consistency check) and, when it opens, a walk.  The copy sits in a guard
// cache that ends the run on any access outside the volume; AddressSanitizer
// and UndefinedBehaviorSanitizer watch the rest.  A fixed budget of rounds
// and time.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "libfsutils/simple-cache.h"
#include "libhfs/hfs.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/fixtures/hfs/synth_volume.h"
#include "tests/support/fixtures.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;

// Byte ranges of a special file's first extent, from the header at 1024.
std::pair<uint64_t, uint64_t> first_extent_bytes(const std::string &vol, int fork_offset) {
  auto *h = reinterpret_cast<const uint8_t *>(vol.data()) + 1024;
  uint32_t bs = load_be32(h + 40);
  uint32_t start = load_be32(h + fork_offset + 16), count = load_be32(h + fork_offset + 20);
  return {uint64_t(start) * bs, uint64_t(count) * bs};
}

std::string journaled_volume(const std::string &path) {
  testsupport::make_sparse_image(path, 4 * MiB);
  {
    hfstest::Image img(path, O_RDWR);
    hfs_format_parameters p{};
    p.flags = HFS_FORMAT_JOURNALED;
    p.block_size = 4096;
    p.volume_name = "Fuzz";
    HFSVolume *v = hfs_fs_create(img.c, 0, 4 * MiB, &p);
    if (!v) {
      ADD_FAILURE() << hfstest::last_error_text();
      return {};
    }
    for (int i = 0; i < 30; i++) {
      HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, ("f" + std::to_string(i)).c_str(), "w", 0u, 0u, 0);
      if (!f)
        break;
      std::string data(size_t(i) * 1500, char('a' + i));
      hfs_write(f, HFSDataFork, 0, data.data(), data.size());
      hfs_close(f);
    }
    hfs_fs_close(v);
  }
  return testsupport::read_file(path);
}

TEST(HfsCheckFuzz, DamagedVolumesOpenedWritableWithTheCheck) {
  testsupport::TempDir tmp;
  std::vector<std::string> bases;
  bases.push_back(journaled_volume(tmp.file("j.img")));
  hfsrig::SynthVolume synth;
  ASSERT_TRUE(hfsrig::make_synth_volume(tmp.file("s.img"), &synth));
  bases.push_back(testsupport::read_file(tmp.file("s.img")));
  // One working copy per base, reused: a fresh allocation each round
  // would cost more than the round's work.
  std::vector<std::string> copies = bases;
  std::mt19937 rng(20261217);
  int opened = 0, round = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (; round < 400 && std::chrono::steady_clock::now() < until; round++) {
    const std::string &pristine = bases[size_t(round) % bases.size()];
    ASSERT_GT(pristine.size(), 4096u);
    std::vector<std::pair<uint64_t, uint64_t>> regions = {
        {1024, 512},
        first_extent_bytes(pristine, 112), // allocation bitmap
        first_extent_bytes(pristine, 192), // extents overflow
        first_extent_bytes(pristine, 272), // catalog
        first_extent_bytes(pristine, 352), // attributes
    };
    std::string &bytes = copies[size_t(round) % bases.size()];
    bytes.replace(0, bytes.size(), pristine);
    int changes = 1 + int(rng() % 6);
    hfstest::damage_bytes(bytes, regions, changes, rng);
    // Marked in use, so that even the synthetic volume is checked.
    bytes[1024 + 6] = char(uint8_t(bytes[1024 + 6]) & ~0x01);
    cache *guard = hfstest::guard_cache_create(&bytes);
    ASSERT_NE(nullptr, guard);
    // A few chunks and no writer thread: the default cache's set-up would
    // take most of each round.
    simple_cache_options small{true, 16};
    cache *g = simple_cache_create_with_options(guard, &small);
    cache_release(guard);
    ASSERT_NE(nullptr, g);
    hfs_clear_errors();
    HFSVolume *v = hfs_open(g, 0, 0, bytes.size(), "wv");
    if (v) {
      opened++;
      std::string failure;
      hfstest::walk_volume(v, &failure);
      hfs_check_volume(v, false, true);
      hfs_fs_close(v);
    }
    cache_release(g);
  }
  printf("%d rounds, %d opened\n", round, opened);
  RecordProperty("opened", opened);
  EXPECT_GT(opened, 0);
}

} // namespace
