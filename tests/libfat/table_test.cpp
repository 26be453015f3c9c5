// The FAT table cache and cluster chains: entry widening and stores, chain
// walks against istat, allocation rules, FAT32 windows evicted and written
// back, free counts against fsck.fat and the used bitmap against blkls.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "libfat/fat.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/libfat/boot_builder.h"
#include "tests/libfat/fat_test_util.h"

using namespace fattest;
using testsupport::TempDir;

namespace {

// Type follows from the cluster count alone, so each count sits well inside its range: 3000 is
// under the 4085 where FAT16 begins, 40000 lies between that and 65525, and 70000 is above it.
// Moving a count across one of those limits changes the type the tests get.
Geometry geometry(int type) {
  Geometry g;
  if (type == FAT32) {
    g.fat32 = true;
    g.root_entries = 0;
    g.reserved = 32;
    g.clusters = 70000;
  } else {
    g.clusters = type == FAT12 ? 3000 : 40000;
  }
  // Computed last because it depends on both the cluster count and the entry width chosen above.
  g.fat_size = fat_size_for(g.clusters, 512, g.fat32);
  return g;
}

// Owns an in-memory cache and the volume opened on it for writing. Tests may close v themselves to
// look at the raw bytes, but must then reopen it or set it to null, since the destructor closes
// whatever v still holds. The volume goes before the cache because closing it can still write
// through the cache.
struct MemVolume {
  cache *c = nullptr;
  fat_volume *v = nullptr;
  Geometry g;
  explicit MemVolume(int type) : g(geometry(type)) {
    c = build_volume(g);
    v = fat_fs_open(c, 0, g.total() * 512, "w");
  }
  ~MemVolume() {
    if (v)
      fat_fs_close(v);
    cache_release(c);
  }
  // Byte offset of one FAT copy in the cache. With 32 reserved sectors copy 0 starts at 32 * 512 =
  // 16384, and copy 1 lies fat_size sectors further on.
  uint64_t fat(uint32_t copy = 0) const { return (g.reserved + uint64_t(copy) * g.fat_size) * 512; }
};

// "N files, used/total clusters" of fsck.fat -n.
std::pair<uint64_t, uint64_t> fsck_clusters(const std::string &img) {
  // Output without the summary gives {0, 0}. The caller compares the total with the volume's own
  // cluster count, so a failed parse shows up there as a mismatch.
  TaskResult r = fsck_n(img);
  std::smatch m;
  std::regex re("([0-9]+)/([0-9]+) clusters");
  std::string out = r.output;
  if (!std::regex_search(out, m, re))
    return {0, 0};
  return {std::stoull(m[1]), std::stoull(m[2])};
}

// A fragmented fixture made by mtools: files copied, every other deleted, a
// large one copied over the holes, a nested directory.
void fill_fragmented(const std::string &img, uint32_t cluster_bytes) {
  // Sizes cycle through one, two and three clusters plus 100 bytes, so the files take 2, 3 and 4
  // clusters in turn when cluster_bytes is the real cluster size. Deleting files 0, 2, 4 and 6
  // then frees 2 + 4 + 3 + 2 = 11 clusters, as many as /SUB and the 10-cluster BIG.DAT take
  // together.
  for (int i = 0; i < 8; i++)
    mcopy_bytes(img, pattern_bytes(cluster_bytes * (i % 3 + 1) + 100, i), "/F" + std::to_string(i) + ".BIN");
  for (int i = 0; i < 8; i += 2)
    mtool_ok({"mdel", "-i", img, "::/F" + std::to_string(i) + ".BIN"});
  mtool_ok({"mmd", "-i", img, "::/SUB"});
  mcopy_bytes(img, pattern_bytes(cluster_bytes * 9 + 7, 99), "/SUB/BIG.DAT");
  mcopy_bytes(img, std::string(), "/EMPTY.TXT");
}

} // namespace

// Entries are compared in one 28-bit form whatever the FAT type. Ordinary cluster numbers pass
// unchanged, while the reserved values at the top of the 12-bit or 16-bit range get their high
// bits filled, so 0xFFF7 reads as 0x0FFFFFF7.
TEST(FatEntries, WideningOfStoredValues) {
  {
    MemVolume m(FAT16);
    ASSERT_NE(nullptr, m.v);
    // 0x8000 has its top bit set but is a plain cluster number, so it must not be widened as the
    // three values after it are.
    poke16(m.c, m.fat() + 2 * 5, 0x8000);
    poke16(m.c, m.fat() + 2 * 6, 0xFFF7);
    poke16(m.c, m.fat() + 2 * 7, 0xFFFF);
    poke16(m.c, m.fat() + 2 * 8, 0xFFF0);
    // The pokes changed the cache beneath an open volume, so it is reopened to have the entries
    // read from the new bytes.
    fat_fs_close(m.v);
    m.v = fat_fs_open(m.c, 0, m.g.total() * 512, "w");
    fat_table *t = fat_fs_table(m.v);
    EXPECT_EQ(0x8000u, fat_get_entry(t, 5));
    EXPECT_EQ(0x0FFFFFF7u, fat_get_entry(t, 6));
    EXPECT_EQ(0x0FFFFFFFu, fat_get_entry(t, 7));
    EXPECT_EQ(0x0FFFFFF0u, fat_get_entry(t, 8));
    EXPECT_EQ(0x0FFFFFF8u, fat_get_entry(t, 0));
  }
  {
    MemVolume m(FAT12);
    ASSERT_NE(nullptr, m.v);
    fat_table *t = fat_fs_table(m.v);
    // Entries 4 (even) and 5 (odd) share byte 7.
    ASSERT_EQ(0, fat_set_entry(t, 4, 0x0FFFFFFF));
    ASSERT_EQ(0, fat_set_entry(t, 5, 0xABC));
    ASSERT_EQ(0, fat_set_entry(t, 6, 0x123));
    fat_fs_close(m.v);
    // Entry n starts at byte n * 3 / 2. Entry 4 (0xFFF) fills byte 6 and the low half of byte 7,
    // entry 5 (0xABC) puts its C in the high half of byte 7 and AB in byte 8, and entry 6 (0x123)
    // leaves 23 in byte 9. Byte 7 is therefore 0xCF, which shows that the second store kept its
    // neighbour's half.
    const uint8_t *b = storagefixtures::fault_cache_bytes(m.c) + m.fat();
    EXPECT_EQ(0xFF, b[6]);
    EXPECT_EQ(0xCF, b[7]);
    EXPECT_EQ(0xAB, b[8]);
    EXPECT_EQ(0x23, b[9]);
    // Makes entry 6 read 0xFF8. The pokes reach copy 0 only, at bytes 9 and 10, outside the eight
    // bytes compared between the copies below.
    poke8(m.c, m.fat() + 9, 0xF8);
    poke8(m.c, m.fat() + 10, 0x0F);
    m.v = fat_fs_open(m.c, 0, m.g.total() * 512, "w");
    t = fat_fs_table(m.v);
    EXPECT_EQ(0x0FFFFFFFu, fat_get_entry(t, 4));
    EXPECT_EQ(0xABCu, fat_get_entry(t, 5));
    EXPECT_EQ(0x0FFFFFF8u, fat_get_entry(t, 6));
    // Both copies got the stores.
    EXPECT_EQ(storagefixtures::fault_cache_contents(m.c, m.fat(0), 8),
              storagefixtures::fault_cache_contents(m.c, m.fat(1), 8));
  }
}

TEST(FatEntries, StoresOutOfRangeAreRefused) {
  for (int type : {FAT12, FAT16, FAT32}) {
    MemVolume m(type);
    ASSERT_NE(nullptr, m.v);
    fat_table *t = fat_fs_table(m.v);
    uint32_t n = fat_fs_cluster_count(m.v);
    // Valid clusters run from 2 to n + 1, so n + 2 is refused both as the entry to change and as
    // the value to store. Of the marks tried here only 0x0FFFFFFF may be stored; the bad mark
    // 0x0FFFFFF7 and the lower end mark 0x0FFFFFF8 are refused.
    struct Case {
      uint32_t cluster, value;
      bool ok;
    } cases[] = {{2, 0x0FFFFFF7, false}, {2, n + 2, false}, {2, 0x0FFFFFF8, false}, {n + 2, 0, false},
                 {2, n + 1, true},        {n + 1, 0x0FFFFFFF, true}, {3, 0, true}};
    for (const Case &k : cases) {
      // Clears the last error so that a code left by an earlier case can't satisfy the check
      // below.
      fat_set_error(0, nullptr);
      EXPECT_EQ(k.ok ? 0 : -1, fat_set_entry(t, k.cluster, k.value)) << type << " " << k.cluster << " " << k.value;
        if (!k.ok) {
        EXPECT_EQ(FAT_ERR_INVALID, fat_last_error());
      }
    }
    fat_set_error(0, nullptr);
    EXPECT_EQ(FAT_ENTRY_BAD, fat_get_entry(t, n + 2));
    EXPECT_EQ(FAT_ERR_INVALID, fat_last_error());
    ASSERT_EQ(0, fat_set_entry(t, n + 1, 0));
    // On FAT32 cluster 2 holds the root directory, so it gets back an end mark instead of being
    // freed.
    ASSERT_EQ(0, fat_set_entry(t, 2, type == FAT32 ? 0x0FFFFFFF : 0));
  }
}

// A FAT32 entry uses 28 of its 32 bits. The stored 0xA0000000 must read as 0, a free cluster, and
// a store must merge with the top four bits: 0xA0000000 and 0x0FFFFFFF give 0xAFFFFFFF.
TEST(FatEntries, Fat32StoreKeepsTheTopBits) {
  MemVolume m(FAT32);
  ASSERT_NE(nullptr, m.v);
  fat_fs_close(m.v);
  // Only copy 0 gets the top bits here, so finding them in copy 1 later proves that the copy was
  // written from the held window and not merged with its own old bytes.
  poke32(m.c, m.fat() + 4 * 9, 0xA0000000);
  m.v = fat_fs_open(m.c, 0, m.g.total() * 512, "w");
  fat_table *t = fat_fs_table(m.v);
  EXPECT_EQ(0u, fat_get_entry(t, 9));
  ASSERT_EQ(0, fat_set_entry(t, 9, 0x0FFFFFFF));
  fat_fs_close(m.v);
  // Keeps the destructor from closing the volume a second time.
  m.v = nullptr;
  EXPECT_EQ(0xAFFFFFFFu, peek32(m.c, m.fat(0) + 36));
  EXPECT_EQ(0xAFFFFFFFu, peek32(m.c, m.fat(1) + 36));   // every copy gets the window as held
}

// A run is a stretch of consecutive clusters, and next receives the cluster at which the following
// run starts. Starting at a mark instead of a cluster gives an empty run.
TEST(FatChains, RunsStartingAtTheEndMarksAndOutside) {
  MemVolume m(FAT16);
  fat_table *t = fat_fs_table(m.v);
  uint32_t next = 0;
  fat_run r = fat_chain_run(t, 0x0FFFFFF7, &next);
  EXPECT_EQ(0u, r.length);
  EXPECT_EQ(FAT_ENTRY_EOC, next);
  r = fat_chain_run(t, 0x0FFFFFFF, &next);
  EXPECT_EQ(0u, r.length);
  // 10 -> 11 -> 12 -> 20 -> EOC
  fat_set_entry(t, 10, 11);
  fat_set_entry(t, 11, 12);
  fat_set_entry(t, 12, 20);
  fat_set_entry(t, 20, 0x0FFFFFFF);
  // 10, 11 and 12 are adjacent and form a run of three; the jump to 20 ends it and comes back in
  // next. chain_clusters returns all four clusters across both runs.
  r = fat_chain_run(t, 10, &next);
  EXPECT_EQ(3u, r.length);
  EXPECT_EQ(10u, r.cluster);
  EXPECT_EQ(20u, next);
  EXPECT_EQ((std::vector<uint32_t>{10, 11, 12, 20}), chain_clusters(m.v, 10));
}

class FatChainFixtureTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(FatChainFixtureTest, ChainWalksGiveTheClustersIstatLists) {
  REQUIRE_TOOL("istat");
  REQUIRE_TOOL("mcopy");
  TempDir dir;
  std::string img = dir.file("v.img");
  auto args = GetParam();
  // The size has to give a cluster count that fits the requested type. 4 MiB in 4096-byte sectors
  // would be only 1024 clusters, too few for FAT16, so the case with the extra -S option gets 32
  // MiB, and FAT32 gets 40 MiB to pass 65525 clusters of 512 bytes.
  uint64_t size = args[1] == "32" ? (40 << 20) : args.size() > 4 ? (32 << 20) : (4 << 20);
  make_fat_image(img, size, args);
  // Opened once just to learn the cluster size, then closed before mtools changes the image and
  // opened again so that the walks see the finished FAT.
  fat_volume *v = open_image(img, "r");
  ASSERT_NE(nullptr, v);
  uint32_t cluster_bytes = fat_fs_get_bpb(v)->sectors_per_cluster * fat_fs_get_bpb(v)->bytes_per_sector;
  fat_fs_close(v);
  fill_fragmented(img, cluster_bytes);
  v = open_image(img, "r");
  ASSERT_NE(nullptr, v);
  const fat_bpb *b = fat_fs_get_bpb(v);
  auto files = fls_files(img);
  ASSERT_GE(files.size(), 5u);
  for (const auto &[name, inode] : files) {
    std::vector<uint64_t> sectors = istat_sectors(img, inode);
    std::set<uint32_t> expected;
    // Turns a sector into its cluster, with the first data sector belonging to cluster 2. With two
    // sectors per cluster, sectors 4 and 5 of the data area both give 4 / 2 + 2 = 4, and the set
    // folds them into one.
    for (uint64_t s : sectors)
      expected.insert(static_cast<uint32_t>((s - fat_fs_first_data_sector(v)) / b->sectors_per_cluster + 2));
    // The first cluster from the first listed sector (istat lists in chain order).
    std::vector<uint32_t> walked;
    if (!sectors.empty())
      walked = chain_clusters(v, static_cast<uint32_t>((sectors[0] - fat_fs_first_data_sector(v)) / b->sectors_per_cluster + 2));
    EXPECT_EQ(expected, std::set<uint32_t>(walked.begin(), walked.end())) << name;
    // The set comparison hides repeats, so the sizes are compared too: a walk that visited a
    // cluster twice would be longer than the set.
    EXPECT_EQ(expected.size(), walked.size()) << name;
  }
  fat_fs_close(v);
}

INSTANTIATE_TEST_SUITE_P(FatTypes, FatChainFixtureTest,
                         ::testing::Values(std::vector<std::string>{"-F", "12", "-s", "2"},
                                           std::vector<std::string>{"-F", "16", "-s", "1"},
                                           std::vector<std::string>{"-F", "32", "-s", "1"},
                                           std::vector<std::string>{"-F", "16", "-S", "4096", "-s", "1"}),
                         [](const auto &info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // option names are dropped and their values joined: "-F 16 -S 4096 -s
                           // 1" becomes "16_4096_1_".
                           std::string n;
                           for (auto &a : info.param)
                             if (a[0] != '-')
                               n += a + "_";
                           return n;
                         });

TEST(FatAlloc, HintAndWrapRules) {
  MemVolume m(FAT32);
  ASSERT_NE(nullptr, m.v);
  fat_table *t = fat_fs_table(m.v);
  // The free count must be known before its changes can be followed. One cluster is in use from
  // the start, the root directory in cluster 2, hence the count minus one.
  ASSERT_EQ(0, fat32_compute_free(m.v, nullptr, nullptr));
  // Points at the volume's live fields, so the later checks see each allocation and release
  // without fetching it again.
  const fat_bpb *b = fat_fs_get_bpb(m.v);
  uint32_t free0 = b->free_count;
  EXPECT_EQ(fat_fs_cluster_count(m.v) - 1, free0);
  // n clusters from a hint: consecutive, hint after the last one.
  uint32_t first = fat_alloc_chain(t, 100, 5, 0);
  EXPECT_EQ(100u, first);
  EXPECT_EQ(105u, b->next_free);
  EXPECT_EQ(free0 - 5, b->free_count);
  EXPECT_EQ((std::vector<uint32_t>{100, 101, 102, 103, 104}), chain_clusters(m.v, first));
  // A used hint jumps to the volume's next-free hint.
  uint32_t second = fat_alloc_chain(t, 101, 2, 0);
  EXPECT_EQ(105u, second);
  EXPECT_EQ(107u, b->next_free);
  // Freeing sets the hint to the chain's first cluster.
  EXPECT_EQ(0, fat_free_chain(t, first));
  EXPECT_EQ(100u, b->next_free);
  EXPECT_EQ(free0 - 2, b->free_count);
  for (uint32_t c = 100; c < 105; c++)
    EXPECT_EQ(0u, fat_get_entry(t, c));
  // A chain below a limit wraps: from the limit to 2 (the root, in use),
  // then to the volume's next-free hint.
  uint32_t third = fat_alloc_chain(t, 1000, 3, 1001);
  EXPECT_EQ(1000u, third);
  EXPECT_EQ((std::vector<uint32_t>{1000, 100, 101}), chain_clusters(m.v, third));
  EXPECT_EQ(0, fat_free_chain(t, third));
  EXPECT_EQ(0, fat_free_chain(t, second));
  EXPECT_EQ(free0, b->free_count);
}

TEST(FatAlloc, NoFreeClusterBelowTheLimitFreesWhatItTook) {
  for (int type : {FAT16, FAT32}) {
    MemVolume m(type);
    ASSERT_NE(nullptr, m.v);
    fat_table *t = fat_fs_table(m.v);
    if (type == FAT32) {
      ASSERT_EQ(0, fat32_compute_free(m.v, nullptr, nullptr));
    }
    // Fill up to 49 (cluster 2 is the FAT32 root), leave 50 and 51 free
    // below the limit 52.
    uint32_t filler = type == FAT32 ? fat_alloc_chain(t, 3, 47, 0) : fat_alloc_chain(t, 2, 48, 0);
    ASSERT_NE(FAT_ENTRY_EOC, filler);
    uint32_t free_before = fat_fs_get_bpb(m.v)->free_count;
    fat_set_error(0, nullptr);
    // Three clusters are wanted but only 50 and 51 are left below 52. The call has to undo its
    // partial chain, so both entries read 0 again and the free count is what it was.
    EXPECT_EQ(FAT_ENTRY_EOC, fat_alloc_chain(t, 50, 3, 52)) << type;
    EXPECT_EQ(FAT_ERR_NO_SPACE, fat_last_error());
    EXPECT_EQ(0u, fat_get_entry(t, 50));
    EXPECT_EQ(0u, fat_get_entry(t, 51));
    EXPECT_EQ(free_before, fat_fs_get_bpb(m.v)->free_count);
    // The same two clusters satisfy a request for two, so the failed attempt left nothing
    // reserved.
    EXPECT_EQ(50u, fat_alloc_chain(t, 2, 2, 52));
  }
}

TEST(FatAlloc, AllocatedAndFreedChainsLeaveAVolumeFsckAccepts) {
  REQUIRE_TOOL("fsck.fat");
  struct Case {
    uint64_t size;
    std::vector<std::string> args;
  } cases[] = {{8200 * 512, {"-F", "12", "-s", "2"}},
               {65945ull * 512, {"-F", "16", "-s", "1"}},
               {40 << 20, {"-F", "32", "-s", "1"}}};
  for (const Case &k : cases) {
    TempDir dir;
    std::string img = dir.file("v.img");
    make_fat_image(img, k.size, k.args);
    fat_volume *v = open_image(img, "w");
    ASSERT_NE(nullptr, v);
    // The last bytes of each FAT copy hold no entries: on the two volumes
    // whose FAT is longer than the table's array they stay as they are.
    const fat_bpb *bpb = fat_fs_get_bpb(v);
    // The last four bytes of a 256-sector FAT16 table are entries 65534 and 65535, while the
    // highest cluster FAT16 can have is 65525. Text stored there can't disturb a chain.
    uint64_t fat_bytes = uint64_t(bpb->fat_size) * bpb->bytes_per_sector;
    std::vector<uint64_t> tails;
    for (uint32_t i = 0; i < bpb->fat_count; i++)
      tails.push_back(uint64_t(bpb->reserved_sectors + i * bpb->fat_size) * bpb->bytes_per_sector + fat_bytes - 4);
    fat_fs_close(v);
    for (uint64_t at : tails)
      testsupport::write_file_range(img, at, "TAIL");
    v = open_image(img, "w");
    ASSERT_NE(nullptr, v);
    uint32_t n = fat_fs_cluster_count(v);
    fat_table *t = fat_fs_table(v);
    uint32_t a = fat_alloc_chain(t, 2, 7, 0);
    // The last cluster is n + 1, so n - 3 to n + 1 gives five and the sixth has to come from the
    // start of the volume.
    uint32_t b = fat_alloc_chain(t, n - 3, 6, 0);   // wraps past the end
    uint32_t c = fat_alloc_chain(t, n / 2, 3, 0);
    ASSERT_NE(FAT_ENTRY_EOC, a);
    ASSERT_NE(FAT_ENTRY_EOC, b);
    ASSERT_NE(FAT_ENTRY_EOC, c);
    std::vector<uint32_t> chain_b = chain_clusters(v, b);
    EXPECT_EQ(6u, chain_b.size());
    fat_fs_close(v);
    // Reopened, the chains are there in every copy.
    v = open_image(img, "w");
    ASSERT_NE(nullptr, v);
    t = fat_fs_table(v);
    EXPECT_EQ(chain_b, chain_clusters(v, b));
    EXPECT_EQ(7u, chain_clusters(v, a).size());
    EXPECT_EQ(0, fat_free_chain(t, a));
    EXPECT_EQ(0, fat_free_chain(t, b));
    EXPECT_EQ(0, fat_free_chain(t, c));
    fat_fs_close(v);
    if (k.args[1] != "32") {
      for (uint64_t at : tails)
        EXPECT_EQ("TAIL", testsupport::read_file_range(img, at, 4)) << k.args[1];
    }
    TaskResult r = fsck_n(img);
    EXPECT_EQ(0, r.exitStatus) << k.args[1] << r.output << r.error;
    EXPECT_EQ(std::string::npos, r.output.find("differ")) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("Free cluster summary wrong")) << r.output;
  }
}

TEST(FatTable, Fat32WindowsEvictedAndWrittenBack) {
  REQUIRE_TOOL("fsck.fat");
  TempDir dir;
  std::string img = dir.file("v.img");
  make_fat_image(img, 600ull << 20, {"-F", "32", "-s", "1"});
  fat_volume *v = open_image(img, "w");
  ASSERT_NE(nullptr, v);
  // The second pair of hints lies 64 * 16384 = 1048576 entries above the first, so the volume
  // needs more clusters than that.
  ASSERT_GT(fat_fs_cluster_count(v), 64u * 16384);
  fat_table *t = fat_fs_table(v);
  // A window holds 16384 entries, so clusters one stride apart are exactly 64 windows apart.
  const uint32_t stride = 64 * 16384;
  std::vector<uint32_t> firsts;
  for (uint32_t hint : {5u, 5u + stride, 16380u, 16380u + stride}) {
    // Nine clusters from 16380 end at 16388, with the boundary at 16384 in between.
    uint32_t f = fat_alloc_chain(t, hint, 9, 0);   // the last two cross a window boundary
    ASSERT_EQ(hint, f);
    firsts.push_back(f);
  }
  fat_fs_close(v);
  v = open_image(img, "w");
  ASSERT_NE(nullptr, v);
  t = fat_fs_table(v);
  for (uint32_t f : firsts) {
    std::vector<uint32_t> chain = chain_clusters(v, f);
    ASSERT_EQ(9u, chain.size()) << f;
    // Nine clusters ending at f + 8 show that links written to both windows survived the close and
    // reopen.
    EXPECT_EQ(f + 8, chain.back());
  }
  for (uint32_t f : firsts)
    EXPECT_EQ(0, fat_free_chain(t, f));
  EXPECT_EQ(0, fat_table_sync(t));
  EXPECT_EQ(0u, fat_get_entry(t, 5));
  fat_fs_close(v);
  TaskResult r = fsck_n(img);
  EXPECT_EQ(0, r.exitStatus) << r.output << r.error;
}

TEST(FatTable, FailedWritesAreReportedAndKeepTheMarks) {
  MemVolume m(FAT16);
  fat_table *t = fat_fs_table(m.v);
  ASSERT_EQ(0, fat_set_entry(t, 5, 0x0FFFFFFF));
  // Only the second FAT copy fails, which must be enough to fail the whole flush.
  storagefixtures::fault_cache_fail_writes_at(m.c, m.fat(1), 512);
  fat_set_error(0, nullptr);
  EXPECT_EQ(-1, fat_table_flush(t));
  EXPECT_EQ(FAT_ERR_IO, fat_last_error());
  storagefixtures::fault_cache_clear_rules(m.c);
  // Nothing was stored since the failed flush, so the entry can reach copy 1 only if that flush
  // left it marked as unwritten. Entry 5 sits at byte 10, and its end mark is 0xFFFF in 16 bits.
  EXPECT_EQ(0, fat_table_flush(t));
  EXPECT_EQ(0xFFFF, peek16(m.c, m.fat(1) + 10));
}

TEST(FatCounts, FreeCountAndUsedBitmapAgreeWithTheTools) {
  REQUIRE_TOOL("blkls");
  struct Case {
    uint64_t size;
    std::vector<std::string> args;
  } cases[] = {{8 << 20, {"-F", "16", "-s", "2"}}, {40 << 20, {"-F", "32", "-s", "1"}}, {2 << 20, {"-F", "12"}}};
  for (const Case &k : cases) {
    TempDir dir;
    std::string img = dir.file("v.img");
    make_fat_image(img, k.size, k.args);
    // 4096 is not the cluster size of these volumes; it only sets the file sizes. With 1024-byte
    // clusters the smallest file, 4196 bytes, takes five.
    fill_fragmented(img, 4096);
    fat_volume *v = open_image(img, "r");
    ASSERT_NE(nullptr, v);
    uint32_t n = fat_fs_cluster_count(v);
    auto used_total = fsck_clusters(img);
    ASSERT_EQ(n, used_total.second);
    if (fat_fs_type(v) == FAT32) {
      ASSERT_EQ(0, fat32_compute_free(v, nullptr, nullptr));
      EXPECT_EQ(used_total.second - used_total.first, fat_fs_get_bpb(v)->free_count);
      int calls = 0;
      // Returning 0 stops the count, so the callback runs once and the call reports failure.
      auto stop = [](uint64_t, uint64_t, void *context) {
        ++*static_cast<int *>(context);
        return 0;
      };
      EXPECT_EQ(-1, fat32_compute_free(v, stop, &calls));
      EXPECT_EQ(1, calls);
    } else {
      // The call runs in a child process, so the volume stays usable here after the assertion ends
      // that child.
      EXPECT_DEATH(fat32_compute_free(v, nullptr, nullptr), "FAT assertion failure");
    }
    // blkls -l -e: "sector|a" or "sector|f" for every sector.
    std::istringstream in(testsupport::run_tool_ok({"blkls", "-l", "-e", img}));
    std::map<uint64_t, bool> allocated;
    std::string line;
    while (std::getline(in, line)) {
      size_t bar = line.find('|');
      // Skips the header lines, which don't start with a sector number. A line such as "97|a"
      // becomes sector 97, allocated.
      if (bar == std::string::npos || !isdigit(static_cast<unsigned char>(line[0])))
        continue;
      allocated[std::stoull(line.substr(0, bar))] = line.substr(bar + 1, 1) == "a";
    }
    used_bitmap map{};
    // Goes in as a cluster number and comes back as the number of used clusters from that one to
    // the end.
    uint32_t from = n / 3;
    ASSERT_EQ(0, fat_fs_get_used_bitmap(v, &map, &from));
    EXPECT_EQ(n, map.length);
    EXPECT_EQ(fat_fs_first_data_sector(v), map.offset);
    uint64_t used = 0, used_from = 0;
    const fat_bpb *b = fat_fs_get_bpb(v);
    for (uint32_t c = 2; c <= n + 1; c++) {
      uint64_t sector = fat_fs_first_data_sector(v) + uint64_t(c - 2) * b->sectors_per_cluster;
      // Checked first because indexing the map with a missing sector would insert it as free.
      ASSERT_TRUE(allocated.count(sector)) << sector;
      // Bit 0 stands for cluster 2, so the bitmap index is always the cluster number minus two.
      EXPECT_EQ(allocated[sector], used_bitmap_test(&map, c - 2)) << "cluster " << c;
      used += allocated[sector];
      if (c >= n / 3)
        used_from += allocated[sector];
    }
    EXPECT_EQ(n - used, map.free);
    EXPECT_EQ(used_total.second - used_total.first, map.free);
    EXPECT_EQ(used_from, from);
    used_bitmap_release(&map);
    // One past the last cluster is accepted as a start and gives a count of zero.
    uint32_t past = n + 2;
    ASSERT_EQ(0, fat_fs_get_used_bitmap(v, &map, &past));
    EXPECT_EQ(0u, past);
    used_bitmap_release(&map);
    fat_fs_close(v);
  }
}

TEST(FatCounts, UnreadableWindowFailsTheBitmapAndTheCount) {
  MemVolume m(FAT32);
  fat_fs_close(m.v);
  m.v = fat_fs_open(m.c, 0, m.g.total() * 512, "r");
  // Four unreadable bytes at entry 16384, the first of the second window, are enough to lose that
  // window: entry 16390 further down reads as bad although its own bytes are not in the failing
  // range.
  storagefixtures::fault_cache_fail_reads_at(m.c, m.fat() + 16384 * 4, 4);
  used_bitmap map{};
  fat_set_error(0, nullptr);
  EXPECT_EQ(-1, fat_fs_get_used_bitmap(m.v, &map, nullptr));
  // A failed call leaves no bitmap behind, so there is nothing to release.
  EXPECT_EQ(nullptr, map.bitmap);
  EXPECT_EQ(FAT_ERR_IO, fat_last_error());
  EXPECT_EQ(-1, fat32_compute_free(m.v, nullptr, nullptr));
  EXPECT_EQ(FAT_ENTRY_BAD, fat_get_entry(fat_fs_table(m.v), 16390));
}
