// Fuzzing of damaged volumes: boot sector, FSInfo, FAT and directory bytes
// of small mkfs.fat/mtools fixtures are changed at random and every
// operation runs on the result (open, chain walks, counts, the bitmap, path
// walks, reads, writes, set size, labels, close).  Runs under ASan for a
// fixed few seconds; every run must end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "libfat/fat.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/libfat/fat_test_util.h"

using namespace fattest;
using testsupport::TempDir;

namespace {

// bytes may be shorter than volume_size: the FAT32 seed keeps 2 MiB of a 40 MiB volume, which
// makes each run cheap to set up. The offsets are in bytes and steer the damage to places that
// matter.
struct Seed {
  std::string bytes;   // the start of the image the fuzz works on
  uint64_t volume_size;
  uint64_t fat_offset, fat_bytes, data_offset;
};

Seed make_seed(const std::vector<std::string> &args, uint64_t size, uint64_t keep) {
  TempDir dir;
  std::string img = dir.file("v.img");
  make_fat_image(img, size, args);
  mtool_ok({"mmd", "-i", img, "::/A"});
  mtool_ok({"mmd", "-i", img, "::/A/B"});
  mtool_ok({"mlabel", "-i", img, "::FUZZ"});
  // Sizes grow from 300 to 4800 bytes, and the odd numbers go into /A. Deleting F2 afterwards
  // leaves a deleted entry and freed clusters in the fixture.
  for (int i = 0; i < 6; i++)
    mcopy_bytes(img, pattern_bytes(300 + 900 * i, i), (i % 2 ? "/A/F" : "/F") + std::to_string(i) + ".BIN");
  mtool_ok({"mdel", "-i", img, "::/F2.BIN"});
  mcopy_bytes(img, pattern_bytes(6000, 9), "/A/B/LAST.DAT");
  Seed s;
  s.volume_size = size;
  fat_volume *v = open_image(img, "r");
  // ASSERT macros need a void function, so this reports the failure and returns a seed with empty
  // bytes, which fuzz() refuses.
  EXPECT_NE(nullptr, v);
  if (!v)
    return s;
  const fat_bpb *b = fat_fs_get_bpb(v);
  s.fat_offset = uint64_t(b->reserved_sectors) * b->bytes_per_sector;
  s.fat_bytes = uint64_t(b->fat_size) * b->bytes_per_sector;
  // Steps back over the fixed root directory, so the offset points at the root on FAT12 and FAT16
  // too. On FAT32 there is nothing to subtract.
  s.data_offset = uint64_t(fat_fs_first_data_sector(v)) * b->bytes_per_sector - uint64_t(fat_fs_root_dir_sectors(v)) * b->bytes_per_sector;
  fat_fs_close(v);
  s.bytes = testsupport::read_file_range(img, 0, keep);
  return s;
}

// Results are mostly ignored, since a damaged volume may fail any call. What counts is that each
// call returns and ASan stays quiet.
void exercise(fat_volume *v, std::mt19937 &rng) {
  uint32_t n = fat_fs_cluster_count(v);
  fat_table *t = fat_fs_table(v);
  for (int i = 0; i < 8; i++)
    chain_clusters(v, 2 + rng() % (n > 40 ? 40 : n));
  used_bitmap map{};
  // Reaches n + 2, one past the last cluster number n + 1, to try the upper bound.
  uint32_t from = rng() % (n + 3);
  if (fat_fs_get_used_bitmap(v, &map, &from) == 0)
    used_bitmap_release(&map);
  if (fat_fs_type(v) == FAT32)
    fat32_compute_free(v, nullptr, nullptr);
  const char *paths[] = {"F0.BIN", "F4.BIN", "A/F1.BIN", "A/F3.BIN", "A/B/LAST.DAT", "A/B", "NOPE"};
  for (const char *p : paths) {
    fat_file *f = fat_open(v, p, (rng() & 1) ? "w" : "r");
    if (!f)
      continue;
    std::string buffer(8192, '\0');
    fat_read(f, rng() % 4096, buffer.data(), buffer.size());
    if (rng() % 3 == 0)
      fat_write(f, rng() % 8192, buffer.data(), 1 + rng() % 3000);
    if (rng() % 4 == 0)
      fat_file_set_size(f, rng() % 20000);
    fat_close(f);
  }
  for (const char *d : {"/", "A", "A/B"}) {
    fat_dir *h = fat_opendir(v, d, nullptr);
    if (!h)
      continue;
    fat_dirent e;
    // The limit of 200 keeps a directory whose chain was damaged into a loop from being listed on
    // and on.
    for (uint32_t i = 0; i < 200 && fat_readdir(h, i, &e) == 0; i++) {
    }
    fat_readdir(h, rng() % 70000, &e);
    fat_closedir(h);
  }
  uint32_t c = fat_alloc_chain(t, rng() % (n + 2), 1 + rng() % 50, 0);
  if (c != FAT_ENTRY_EOC)
    fat_free_chain(t, c);
  if (rng() % 4 == 0)
    fat_fs_set_volume_name(v, "NEWLABEL");
}

// TAMSEL_FAT_FUZZ_SECONDS lengthens a run by hand.
void fuzz(const Seed &seed, double seconds, uint32_t salt) {
  ASSERT_FALSE(seed.bytes.empty());
  if (const char *by_hand = getenv("TAMSEL_FAT_FUZZ_SECONDS"))
    seconds = atof(by_hand);
  // A fixed seed repeats the same order of damage in each run of the program; only the number of
  // rounds depends on the speed of the machine.
  std::mt19937 rng(1234 + salt);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  LogCapture quiet;
  unsigned runs = 0, opened = 0;
  while (std::chrono::steady_clock::now() < until) {
    // Each round starts from the undamaged bytes, so damage does not add up.
    cache *c = storagefixtures::memory_cache_create(seed.bytes.size(), 512);
    storagefixtures::fault_cache_fill(c, 0, seed.bytes);
    uint8_t *b = storagefixtures::fault_cache_bytes(c);
    int changes = 1 + rng() % 6;
    for (int i = 0; i < changes; i++) {
      uint64_t at;
      // Half of the changes hit the directories, a quarter the first two sectors and a quarter the
      // first 4096 bytes of the FAT, where the entries of the small fixture files are.
      switch (rng() % 4) {
      case 0:
        at = rng() % 1024;   // boot sector and FSInfo
        break;
      case 1:
        at = seed.fat_offset + rng() % std::min<uint64_t>(seed.fat_bytes, 4096);
        break;
      default:
        at = seed.data_offset + rng() % 16384;   // root and the first directories
        break;
      }
      if (at >= seed.bytes.size())
        continue;
      // One change in three flips a single bit, which keeps a value close to valid; the others put
      // in a random byte.
      b[at] = (rng() % 3 == 0) ? static_cast<uint8_t>(1u << (rng() % 8)) ^ b[at] : static_cast<uint8_t>(rng());
    }
    fat_volume *v = fat_fs_open(c, 0, seed.volume_size, "w");
    if (v) {
      opened++;
      exercise(v, rng);
      fat_fs_close(v);
    }
    cache_release(c);
    runs++;
  }
  ::testing::Test::RecordProperty("runs", static_cast<int>(runs));
  EXPECT_GT(runs, 0u);
  // If no damaged volume ever opened, exercise() never ran and the test would prove nothing.
  EXPECT_GT(opened, 0u);
}

} // namespace

TEST(FatFuzz, Fat12) { fuzz(make_seed({"-F", "12", "-s", "1"}, 1 << 20, 1 << 20), 2.0, 12); }
TEST(FatFuzz, Fat16) { fuzz(make_seed({"-F", "16", "-s", "1"}, 8 << 20, 1 << 20), 2.0, 16); }
// Keeps 2 MiB because the FATs are larger here: about 80000 entries of 4 bytes take some 320 KiB
// per copy, and the directories come after them.
TEST(FatFuzz, Fat32) { fuzz(make_seed({"-F", "32", "-s", "1"}, 40 << 20, 2 << 20), 2.0, 32); }
