// The command-line front end lists what sgdisk and sfdisk wrote, and fails
// clearly on what is not a disk image.
#include <gtest/gtest.h>

#include <filesystem>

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

// Files that are not disks: one line naming the file and what is wrong
// with it, exit status 1, and nothing else on the terminal.
TEST(TamselCli, RefusesWhatIsNotADiskInOneLine) {
  REQUIRE_TOOL("qemu-img");
  TempDir dir;
  make_sparse_image(dir.file("empty.img"), 0);
  make_sparse_image(dir.file("short.img"), 100);
  make_sparse_image(dir.file("odd.img"), 1000);
  make_sparse_image(dir.file("raw.vmdk"), 1 << 20);
  make_sparse_image(dir.file("source.img"), 1 << 20);
  run_tool_ok({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=streamOptimized",
               dir.file("source.img"), dir.file("stream.vmdk")});
  std::filesystem::create_directory(dir.file("folder.img"));
  struct Bad {
    std::string file, message;
  } bad[] = {
      {"missing.img", "does not exist"},
      {"empty.img", "is empty"},
      {"short.img", "is smaller than one 512-byte sector"},
      {"odd.img", "is not a whole number of 512-byte sectors long"},
      {"raw.vmdk", "is not a VMDK descriptor or sparse image"},
      {"stream.vmdk", "is a compressed (streamOptimized) VMDK image, which cannot be opened as a disk: convert it "
                      "with qemu-img convert -O vmdk"},
      {"folder.img", "not a disk image file"},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.file);
    std::string path = dir.file(b.file);
    TaskResult r = run_tool({TAMSEL_CLI_PATH, "list", path});
    EXPECT_EQ(r.exitStatus, 1);
    std::string line = b.file == "folder.img" ? "tamsel-cli: " + path + ": " + b.message + "\n"
                                              : "tamsel-cli: " + path + " " + b.message + "\n";
    EXPECT_EQ(r.error, line);
    EXPECT_EQ(r.output, "");
  }
  TaskResult r = run_tool({TAMSEL_CLI_PATH, "frobnicate"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.error.find("usage:"), std::string::npos);
}

// Images made by qemu-img carry no encoding line: the parser's note about
// it is a debug line, shown only when asked for.
TEST(TamselCli, ListsAQemuImageWithoutParserNotes) {
  REQUIRE_TOOL("qemu-img");
  REQUIRE_TOOL("sfdisk");
  TempDir dir;
  std::string raw = dir.file("pc.img"), vmdk = dir.file("pc.vmdk");
  make_sparse_image(raw, 4 << 20);
  run_tool_ok({"sfdisk", "-q", raw}, "start=2048, size=4096, type=83\n");
  run_tool_ok({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", raw, vmdk});
  TaskResult r = run_tool({TAMSEL_CLI_PATH, "list", vmdk});
  EXPECT_EQ(r.exitStatus, 0) << r.error;
  EXPECT_EQ(r.error, "");
  EXPECT_NE(r.output.find("map PCPartitionMap"), std::string::npos) << r.output;
  r = run_tool({"env", "TAMSEL_DEBUG=1", TAMSEL_CLI_PATH, "list", vmdk});
  EXPECT_EQ(r.exitStatus, 0) << r.error;
  EXPECT_NE(r.error.find("warning: missing encoding, defaulting to UTF-8"), std::string::npos) << r.error;
}
