// The judges of map writes fail on the damage they see, pass valid disks,
// and answer the layouts they list; the data helpers tell moved data apart.
#include <gtest/gtest.h>

#include "tests/support/fixtures.h"
#include "tests/support/judges.h"

using namespace testsupport;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Bytes at an offset of an image.
void poke(const std::string &image, uint64_t offset, const std::string &bytes) { write_file_range(image, offset, bytes); }

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++)
    s[i] = char((v >> (8 * i)) & 0xFF);
  return s;
}

TEST(JudgesTest, GPTDisks) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("parted");
  REQUIRE_TOOL("mmls");
  TempDir dir;
  const std::string image = dir.file("gpt.img");
  make_sparse_image(image, 32 * kMiB);
  run_tool_ok({"sgdisk", "-n", "1:2048:+8M", "-n", "2:20480:+4M", image});
  const std::vector<JudgedPartition> layout{{2048, 16384}, {20480, 8192}};

  JudgeResult sg = sgdiskJudge(image), sf = sfdiskJudge(image), pa = partedJudge(image), mm = mmlsJudge(image, "gpt");
  EXPECT_TRUE(sg) << sg.why << sg.output;
  EXPECT_TRUE(sf) << sf.why << sf.output;
  EXPECT_TRUE(pa) << pa.why << pa.output;
  EXPECT_TRUE(mm) << mm.why << mm.output;
  EXPECT_EQ(sg.layout, layout) << layoutText(sg.layout);
  EXPECT_EQ(pa.layout, layout) << layoutText(pa.layout);
  EXPECT_EQ(mm.layout, layout) << layoutText(mm.layout);
  // sfdisk -d lists a GUID disk's entries.
  EXPECT_EQ(sf.layout, layout) << layoutText(sf.layout);

  // A flipped byte of the primary header (its first usable block): the
  // tools rebuild it from the backup, succeed, and say so beside it.
  const std::string damaged = dir.file("damaged.img");
  make_sparse_image(damaged, 32 * kMiB);
  write_file_range(damaged, 0, read_file(image));
  std::string byte = read_file_range(damaged, 512 + 40, 1);
  byte[0] = char(~byte[0]);
  poke(damaged, 512 + 40, byte);
  EXPECT_FALSE(sgdiskJudge(damaged));
  EXPECT_FALSE(sfdiskJudge(damaged));
  EXPECT_FALSE(partedJudge(damaged));

  // A valid disk whose partition ends unaligned gets only alignment advice.
  const std::string unaligned = dir.file("unaligned.img");
  make_sparse_image(unaligned, 32 * kMiB);
  run_tool_ok({"sgdisk", "-n", "1:2048:+10000", unaligned});
  JudgeResult advice = sgdiskJudge(unaligned);
  EXPECT_NE(advice.output.find("doesn't end on a 2048-sector boundary"), std::string::npos) << advice.output;
  EXPECT_TRUE(advice) << advice.why << advice.output;
  EXPECT_EQ(advice.layout, (std::vector<JudgedPartition>{{2048, 10000}}));
}

TEST(JudgesTest, PCDisksWithOverlappingEntries) {
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("parted");
  REQUIRE_TOOL("mmls");
  TempDir dir;
  const std::string image = dir.file("pc.img");
  make_sparse_image(image, 32 * kMiB);
  run_tool_ok({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", image},
              "label: dos\nstart=2048, size=16384, type=83\nstart=20480, size=8192, type=83\n");
  const std::vector<JudgedPartition> layout{{2048, 16384}, {20480, 8192}};
  JudgeResult sf = sfdiskJudge(image), pa = partedJudge(image), mm = mmlsJudge(image, "dos");
  EXPECT_TRUE(sf) << sf.why << sf.output;
  EXPECT_TRUE(pa) << pa.why << pa.output;
  EXPECT_TRUE(mm) << mm.why << mm.output;
  EXPECT_EQ(sf.layout, layout);
  EXPECT_EQ(pa.layout, layout);
  EXPECT_EQ(mm.layout, layout);

  // The second entry moved to start inside the first.
  poke(image, 446 + 16 + 8, le32(10000));
  EXPECT_FALSE(sfdiskJudge(image));
  EXPECT_FALSE(partedJudge(image));
  // mmls lists the overlap without a word: its listing gives it away.
  JudgeResult listed = mmlsJudge(image, "dos");
  EXPECT_TRUE(listed) << listed.output;
  EXPECT_EQ(listed.layout, (std::vector<JudgedPartition>{{2048, 16384}, {10000, 8192}}));
  EXPECT_NE(listed.layout, layout);
}

TEST(JudgesTest, AppleMapsWithDamagedEntries) {
  REQUIRE_TOOL("parted");
  REQUIRE_TOOL("mmls");
  TempDir dir;
  const std::string image = dir.file("apm.img");
  make_sparse_image(image, 32 * kMiB);
  run_tool_ok({"parted", "-s", image, "mklabel", "mac", "mkpart", "p1", "hfs+", "1MiB", "9MiB", "mkpart", "p2",
               "hfs+", "10MiB", "14MiB"});
  JudgeResult pa = partedJudge(image), mm = mmlsJudge(image, "mac");
  EXPECT_TRUE(pa) << pa.why << pa.output;
  EXPECT_TRUE(mm) << mm.why << mm.output;
  // The map's own entry and the two partitions (mmls also lists the free
  // entries the map carries).
  const std::vector<JudgedPartition> layout{{1, 63}, {2048, 16384}, {20480, 8192}};
  EXPECT_EQ(pa.layout, layout) << layoutText(pa.layout);
  EXPECT_EQ(mm.layout, (std::vector<JudgedPartition>{{1, 63}, {64, 1984}, {2048, 16384}, {18432, 2048},
                                                     {20480, 8192}, {28672, 36864}}))
      << layoutText(mm.layout);

  // A later entry without its signature: parted drops it silently.
  const std::string later = dir.file("later.img");
  make_sparse_image(later, 32 * kMiB);
  write_file_range(later, 0, read_file(image));
  poke(later, 3 * 512, std::string(2, '\0'));
  JudgeResult dropped = partedJudge(later);
  EXPECT_NE(dropped.layout, layout) << layoutText(dropped.layout);
  EXPECT_FALSE(mmlsJudge(later, "mac"));

  // Block 1 without its signature: neither finds a map.
  poke(image, 512, std::string(2, '\0'));
  EXPECT_FALSE(partedJudge(image));
  EXPECT_FALSE(mmlsJudge(image, "mac"));
}

TEST(JudgesTest, PatternsAndHashes) {
  TempDir dir;
  const std::string image = dir.file("data.img");
  make_sparse_image(image, 4 * kMiB);
  fillPattern(image, 0, 2 * kMiB, 7);
  // Every block differs.
  EXPECT_NE(read_file_range(image, 0, 512), read_file_range(image, 512, 512));
  std::string why;
  EXPECT_TRUE(holdsPattern(image, 0, 2 * kMiB, 7, 0, &why)) << why;
  EXPECT_FALSE(holdsPattern(image, 0, 2 * kMiB, 8, 0)); // another seed

  // Data moved by 3 blocks is found at its destination, and not elsewhere.
  write_file_range(image, 2 * kMiB + 3 * 512, read_file_range(image, 0, 64 * 1024));
  EXPECT_TRUE(holdsPattern(image, 2 * kMiB + 3 * 512, 64 * 1024, 7, 0, &why)) << why;
  EXPECT_FALSE(holdsPattern(image, 2 * kMiB + 4 * 512, 64 * 1024, 7, 0, &why));
  EXPECT_NE(why.find("does not hold"), std::string::npos) << why;
  // One changed byte shows in its block.
  poke(image, 2 * kMiB + 3 * 512 + 5000, "x");
  EXPECT_FALSE(holdsPattern(image, 2 * kMiB + 3 * 512, 64 * 1024, 7, 0, &why));
  EXPECT_NE(why.find(std::to_string(2 * kMiB + 3 * 512 + 4608)), std::string::npos) << why;

  // SHA-256 of a range (of zeros: the well-known value).
  EXPECT_EQ(sha256OfRange(image, 3 * kMiB, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256OfRange(image, 3 * kMiB, 512).size(), 64u);
  EXPECT_NE(sha256OfRange(image, 0, 512), sha256OfRange(image, 512, 512));
  EXPECT_EQ(sha256OfRange(image, 4 * kMiB - 512, 1024), ""); // past the end
}

} // namespace
