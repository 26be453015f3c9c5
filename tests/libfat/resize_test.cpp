// FAT resize: volumes made by mkfs.fat and filled by mtools are shrunk and
// grown back; fsck.fat, mdir, mtype and fsstat judge every result.
#include <gtest/gtest.h>

#include <sstream>

#include "libfat/fat_internal.h"
#include "tests/libfat/fat_test_util.h"

using namespace fattest;
using testsupport::TempDir;

namespace {

// The tree as mdir lists it, without the free-space lines.
std::string listing(const std::string &img) {
  std::istringstream in(mtool_ok({"mdir", "-/", "-a", "-i", img, "::"}));
  std::string line, out;
  while (std::getline(in, line))
    if (line.find("bytes free") == std::string::npos)
      out += line + "\n";
  return out;
}

// Every file's SHA-256 by path, read with mtype.
std::map<std::string, std::string> hashes(const std::string &img) {
  std::map<std::string, std::string> out;
  std::istringstream in(mtool_ok({"mdir", "-/", "-b", "-i", img, "::"}));
  std::string path;
  while (std::getline(in, path)) {
    if (path.empty() || path.back() == '/')
      continue;
    out[path] = sha256_hex(mtool_ok({"mtype", "-i", img, path}));
  }
  return out;
}

struct Snapshot {
  std::string tree;
  std::map<std::string, std::string> files;
};
Snapshot snapshot(const std::string &img) { return {listing(img), hashes(img)}; }

void put(const std::string &img, size_t bytes, uint32_t seed, const std::string &dest) {
  mcopy_bytes(img, pattern_bytes(bytes, seed), dest.substr(2));
}

// Fills a fresh volume so that files cross the new end, lie wholly beyond
// it, sit in nested directories beyond it and are fragmented: a filler
// occupies the low clusters while they are written, then goes.
void fill(const std::string &img, size_t filler, size_t cluster) {
  put(img, filler, 1, "::/FILLER.BIN");
  for (int i = 0; i < 10; i++)
    put(img, cluster * 2, 100 + i, "::/S" + std::to_string(i) + ".DAT");
  for (int i = 0; i < 10; i += 2)
    mtool_ok({"mdel", "-i", img, "::/S" + std::to_string(i) + ".DAT"});
  put(img, cluster * 9, 7, "::/FRAG.BIN");   // through the holes left by S0, S2, ...
  mtool_ok({"mmd", "-i", img, "::/D1"});
  mtool_ok({"mmd", "-i", img, "::/D1/D2"});
  mtool_ok({"mmd", "-i", img, "::/D1/D2/D3"});
  put(img, cluster * 3 + 17, 11, "::/D1/A.TXT");
  put(img, cluster * 5, 12, "::/D1/D2/B.TXT");
  put(img, 1, 13, "::/D1/D2/D3/C.TXT");
  mtool_ok({"mcopy", "-i", img, "-o", "::/D1/A.TXT", "::/D1/D2/D3/A2.TXT"});
  for (int i = 0; i < 40; i++)   // a root that grows beyond the end (a chain on FAT32)
    put(img, 100, 300 + i, "::/R" + std::to_string(i) + ".TXT");
  mtool_ok({"mdel", "-i", img, "::/FILLER.BIN"});
}

void expect_judged(const std::string &img, const Snapshot &before, uint32_t clusters, const std::string &what) {
  TaskResult r = fsck_n(img, true);
  EXPECT_EQ(0, r.exitStatus) << what << "\n" << r.output << r.error;
  EXPECT_EQ(before.tree, listing(img)) << what;
  EXPECT_EQ(before.files, hashes(img)) << what;
  EXPECT_EQ("2 - " + std::to_string(clusters + 1), fsstat_fields(img)["Total Cluster Range"]) << what;
}

uint32_t clusters_for(fat_volume *v, uint64_t size) {
  fat_format_parameters p{};
  fat_fs_get_parameters(v, &p);
  p.total_sectors = static_cast<uint32_t>(size / fat_fs_get_bpb(v)->bytes_per_sector);
  EXPECT_EQ(0, fat_fs_compute_clusters(&p));
  return p.cluster_count;
}

// Resizes the image file's volume to `size` (the file grows first or is cut
// after) and answers the cluster count it was computed for.
uint32_t resize_image(const std::string &img, uint64_t size) {
  fat_volume *v = open_image(img, "w");
  EXPECT_NE(nullptr, v);
  if (!v)
    return 0;
  bool grow = size > v->size;
  fat_fs_close(v);
  if (grow)
    testsupport::run_tool_ok({"truncate", "-s", std::to_string(size), img});
  v = open_image(img, "w");
  uint32_t clusters = clusters_for(v, size);
  fat_volume *same = fat_fs_resize(v, size, nullptr, nullptr);
  EXPECT_EQ(v, same) << "error " << fat_last_error();
  if (same)
    fat_fs_close(same);
  if (!grow)
    testsupport::run_tool_ok({"truncate", "-s", std::to_string(size), img});
  return clusters;
}

struct Layout {
  const char *name;
  uint64_t size;
  std::vector<std::string> mkfs;
  size_t cluster;
  size_t filler;
};

const Layout kLayouts[] = {
    {"fat16-2fats", 32 << 20, {"-F", "16", "-s", "4"}, 2048, 14 << 20},
    {"fat16-1fat", 32 << 20, {"-F", "16", "-s", "4", "-f", "1"}, 2048, 14 << 20},
    {"fat16-4k-sectors", 64 << 20, {"-F", "16", "-S", "4096", "-s", "1"}, 4096, 24 << 20},
    {"fat32-2fats", 48 << 20, {"-F", "32", "-s", "1"}, 512, 36 << 20},
    {"fat32-1fat", 48 << 20, {"-F", "32", "-s", "1", "-f", "1"}, 512, 36 << 20},
    {"fat32-4k-sectors", 300 << 20, {"-F", "32", "-S", "4096", "-s", "1"}, 4096, 280 << 20},
};

} // namespace

class FatResizeLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(FatResizeLayouts, ShrinksToItsMinimumAndGrowsBack) {
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("fsck.fat");
  REQUIRE_TOOL("mdir");
  REQUIRE_TOOL("fsstat");
  const Layout &k = GetParam();
  TempDir dir;
  std::string img = dir.file("v.img");
  make_fat_image(img, k.size, k.mkfs);
  fill(img, k.filler, k.cluster);
  Snapshot before = snapshot(img);

  fat_volume *v = open_image(img, "w");
  ASSERT_NE(nullptr, v);
  uint64_t minimum = fat_fs_compute_minimum_size(v, nullptr, nullptr, nullptr);
  fat_fs_close(v);
  ASSERT_GT(minimum, 0u);
  ASSERT_LT(minimum, k.size);
  uint32_t clusters = resize_image(img, minimum);
  expect_judged(img, before, clusters, std::string(k.name) + " shrunk to its minimum");
  clusters = resize_image(img, k.size);
  expect_judged(img, before, clusters, std::string(k.name) + " grown back");
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatResizeLayouts, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout> &info) {
                           std::string n = info.param.name;
                           for (char &c : n)
                             if (c == '-')
                               c = '_';
                           return n;
                         });
