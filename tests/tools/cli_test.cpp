// The command-line front end lists what sgdisk and sfdisk wrote, and fails
// clearly on what is not a disk image.
#include <gtest/gtest.h>

#include "tests/support/fixtures.h"

using namespace testsupport;

TEST(TamselCli, ListsTheMapsOfRawImages) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  TempDir dir;
  std::string gpt = dir.file("gpt.img"), pc = dir.file("pc.img");
  make_sparse_image(gpt, 64 << 20);
  run_tool_ok({"sgdisk", "-n1:2048:+20M", "-t1:ef00", "-c1:EFI system", "-n2:0:0", "-t2:af00", "-c2:Mac HD", gpt});
  make_sparse_image(pc, 32 << 20);
  run_tool_ok({"sfdisk", "-q", pc}, "start=2048, size=20000, type=c\nstart=30000, type=83\n");

  std::string out = run_tool_ok({TAMSEL_CLI_PATH, "list", gpt});
  EXPECT_NE(out.find("map GPTPartitionMap"), std::string::npos) << out;
  EXPECT_NE(out.find("2048         40960"), std::string::npos) << out;
  EXPECT_NE(out.find("EFI_System_Partition"), std::string::npos) << out;
  EXPECT_NE(out.find("Mac HD"), std::string::npos) << out;

  out = run_tool_ok({TAMSEL_CLI_PATH, "list", pc});
  EXPECT_NE(out.find("map PCPartitionMap"), std::string::npos) << out;
  EXPECT_NE(out.find("30000         35536"), std::string::npos) << out;
  EXPECT_NE(out.find("Linux_Ext2FS"), std::string::npos) << out;
}

TEST(TamselCli, RefusesWhatIsNotAnImage) {
  TempDir dir;
  TaskResult r = run_tool({TAMSEL_CLI_PATH, "list", dir.file("missing.img")});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.error.find("not a disk image file"), std::string::npos) << r.error;
  r = run_tool({TAMSEL_CLI_PATH, "frobnicate"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.error.find("usage:"), std::string::npos);
}
