// The test rig judged against itself: what a generated tree holds is what
// the kernel's hfsplus driver and sleuthkit read from the volume xorriso
// made of it.
#include <gtest/gtest.h>

#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/support/fixtures.h"

namespace {

std::string join(const std::vector<std::string> &lines) {
  std::string s;
  for (size_t i = 0; i < lines.size() && i < 20; i++)
    s += lines[i] + "\n";
  return s;
}

class RigBlockSize : public ::testing::TestWithParam<unsigned> {};

TEST_P(RigBlockSize, KernelAndSleuthkitReadWhatXorrisoWrote) {
  REQUIRE_TOOL("xorriso");
  REQUIRE_TOOL("fls");
  REQUIRE_KERNEL_RIG();
  testsupport::TempDir tmp;
  hfsrig::TreeOptions o;
  o.files = 60;
  o.seed = 11;
  o.bmp = true;
  hfsrig::generate_tree(tmp.file("src"), o);
  hfsrig::Volume v = hfsrig::make_hfsplus(tmp.file("src"), tmp.file("vol.img"), GetParam());
  ASSERT_GT(v.length, 0u);
  auto expected = hfsrig::nfc_listing(hfsrig::list_tree(tmp.file("src")));
  auto kernel = hfsrig::nfc_listing(hfsrig::kernel_list(v));
  auto sleuth = hfsrig::nfc_listing(hfsrig::sleuthkit_list(v));
  auto d1 = hfsrig::compare_listings(expected, kernel);
  EXPECT_TRUE(d1.empty()) << join(d1);
  auto d2 = hfsrig::compare_listings(expected, sleuth);
  EXPECT_TRUE(d2.empty()) << join(d2);
}

// 512-byte blocks here; the engine's kernel test uses 2048-byte blocks.
INSTANTIATE_TEST_SUITE_P(Blocks, RigBlockSize, ::testing::Values(512u));

} // namespace
