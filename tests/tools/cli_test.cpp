// The command-line front end lists what sgdisk and sfdisk wrote, and fails
// clearly on what is not a disk image.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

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

namespace {

// One listed row: the "#" column (empty when unnumbered), start, blocks, and
// the name and label columns (cut where the heading puts them).
struct ListedRow {
  std::string number;
  uint64_t start = 0, blocks = 0;
  std::string name, label;
};

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  return s.substr(std::min(s.size(), s.find_first_not_of(' ')));
}

std::vector<ListedRow> listedRows(const std::string &out) {
  std::vector<ListedRow> rows;
  std::istringstream in(out);
  std::string line;
  size_t nameAt = std::string::npos, labelAt = std::string::npos;
  while (std::getline(in, line)) {
    if (line.find("   #") == 0) {
      nameAt = line.find(" name ") + 1;
      labelAt = line.find(" label") + 1;
      continue;
    }
    if (nameAt == std::string::npos || line.size() < 4)
      continue;
    ListedRow r;
    r.number = trimmed(line.substr(0, 4));
    std::istringstream fields(line.substr(4));
    if (!(fields >> r.start >> r.blocks))
      continue;
    if (line.size() > nameAt)
      r.name = trimmed(line.substr(nameAt, labelAt - nameAt));
    if (line.size() > labelAt)
      r.label = trimmed(line.substr(labelAt));
    rows.push_back(r);
  }
  return rows;
}

const ListedRow *rowAt(const std::vector<ListedRow> &rows, uint64_t start) {
  for (const ListedRow &r : rows)
    if (r.start == start && r.blocks > 1)
      return &r;
  return nullptr;
}

} // namespace

// The "#" column is the entry's number as sfdisk and sgdisk give it
// (logical partitions from 5), the name column the GUID entry's name as
// sgdisk prints it, the label column what mkfs.fat wrote; the probes that
// do not claim a volume say nothing on the terminal.
TEST(TamselCli, ListsNumbersNamesAndLabelsAsTheToolsGiveThem) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("mkfs.fat");
  TempDir dir;
  const std::string pc = dir.file("pc.img"), gpt = dir.file("gpt.img"), fat = dir.file("fat.part");
  make_sparse_image(pc, 64 << 20);
  run_tool_ok({"sfdisk", "-q", pc}, "start=2048, size=20480, type=c\nstart=22528, size=100000, type=5\n"
                                    "start=24576, size=20480, type=83\nstart=47104, size=20480, type=7\n"
                                    "start=69632, size=20480, type=83\n");
  make_sparse_image(gpt, 64 << 20);
  run_tool_ok({"sgdisk", "-n1:2048:+34M", "-t1:0700", "-c1:alpha", "-n3:0:+8M", "-c3:gamma two", "-n2:0:+4M", gpt});
  make_sparse_image(fat, 34 << 20);
  run_tool_ok({"mkfs.fat", "-F", "32", "-n", "MYFAT", fat});
  run_tool_ok({"dd", "if=" + fat, "of=" + gpt, "bs=512", "seek=2048", "conv=notrunc", "status=none"});

  // The judges: sfdisk -d's "<image>N : start=S" lines, sgdisk -p's rows.
  std::map<uint64_t, std::string> judged;
  std::istringstream dump(run_tool_ok({"sfdisk", "-d", pc}));
  for (std::string line; std::getline(dump, line);) {
    const size_t colon = line.find(" : start=");
    if (line.rfind(pc, 0) == 0 && colon != std::string::npos)
      judged[std::stoull(line.substr(colon + 9))] = line.substr(pc.size(), colon - pc.size());
  }
  ASSERT_EQ(judged.size(), 5u);
  TaskResult r = run_tool({TAMSEL_CLI_PATH, "list", pc});
  ASSERT_EQ(r.exitStatus, 0) << r.error;
  EXPECT_EQ(r.error, "");
  std::vector<ListedRow> rows = listedRows(r.output);
  for (const auto &[start, number] : judged) {
    SCOPED_TRACE("sfdisk partition " + number);
    if (number == "2") { // the extended partition: its first boot record
      bool found = false;
      for (const ListedRow &row : rows)
        found = found || (row.start == start && row.number == "2");
      EXPECT_TRUE(found) << r.output;
      continue;
    }
    const ListedRow *row = rowAt(rows, start);
    ASSERT_TRUE(row) << r.output;
    EXPECT_EQ(row->number, number) << r.output;
  }
  for (const ListedRow &row : rows) {
    if (!judged.count(row.start)) {
      EXPECT_EQ(row.number, "") << "a boot record or free space is unnumbered: " << r.output;
    }
  }

  struct Entry {
    std::string number, name;
  };
  std::map<uint64_t, Entry> entries;
  std::istringstream table(run_tool_ok({"sgdisk", "-p", gpt}));
  bool inTable = false;
  for (std::string line; std::getline(table, line);) {
    if (line.find("Number  Start") != std::string::npos) {
      inTable = true;
      continue;
    }
    std::istringstream fields(line);
    std::string number, size, unit, code;
    uint64_t start, end;
    if (inTable && fields >> number >> start >> end >> size >> unit >> code) {
      std::string name;
      std::getline(fields, name);
      entries[start] = {number, trimmed(name)};
    }
  }
  ASSERT_EQ(entries.size(), 3u);
  r = run_tool({TAMSEL_CLI_PATH, "list", gpt});
  ASSERT_EQ(r.exitStatus, 0) << r.error;
  EXPECT_EQ(r.error, "") << "no probe's error line";
  rows = listedRows(r.output);
  for (const auto &[start, entry] : entries) {
    SCOPED_TRACE("sgdisk partition " + entry.number);
    const ListedRow *row = rowAt(rows, start);
    ASSERT_TRUE(row) << r.output;
    EXPECT_EQ(row->number, entry.number) << r.output;
    EXPECT_EQ(row->name, entry.name) << r.output;
    EXPECT_EQ(row->label, start == 2048 ? "MYFAT" : "") << r.output;
  }
  EXPECT_EQ(r.output.find("warning:"), std::string::npos) << r.output;
}

// A disk shorter than its map says (a copy cut short: the GUID backup
// header, or a PC partition, past the end) is listed as read, after one
// warning line.
TEST(TamselCli, ADiskShorterThanItsMapIsListedAfterAWarning) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  TempDir dir;
  const std::string gpt = dir.file("gpt.img"), pc = dir.file("pc.img");
  make_sparse_image(gpt, 64 << 20);
  run_tool_ok({"sgdisk", "-n1:2048:+8M", "-c1:alpha", "-n2:0:+8M", gpt});
  make_sparse_image(pc, 64 << 20);
  run_tool_ok({"sfdisk", "-q", pc}, "start=2048, size=20480, type=83\nstart=22528, size=100000, type=83\n");
  for (const std::string &image : {gpt, pc})
    ASSERT_EQ(truncate(image.c_str(), 48 << 20), 0);
  for (const std::string &image : {gpt, pc}) {
    SCOPED_TRACE(image);
    TaskResult r = run_tool({TAMSEL_CLI_PATH, "list", image});
    EXPECT_EQ(r.exitStatus, 0) << r.error;
    EXPECT_NE(r.output.find("warning: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("the disk is shorter than its map says"), std::string::npos) << r.output;
    const std::vector<ListedRow> rows = listedRows(r.output);
    EXPECT_TRUE(rowAt(rows, 2048)) << r.output;
  }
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
