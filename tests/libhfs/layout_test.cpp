// The HFS Plus layouts of hfs_format.h read straight through their field
// offsets (no engine reader) from a volume xorriso made, and compared with
// what sleuthkit's fsstat and istat report of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "libfsutils/btree/btiter.h"
#include "libfsutils/endian.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_format.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {

// The first capture of `pattern` in a tool's report, or "" (and a failure).
std::string field(const std::string &report, const std::string &pattern) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex(pattern))) {
    ADD_FAILURE() << "no \"" << pattern << "\" in:\n" << report;
    return "";
  }
  return m[1];
}
uint64_t number(const std::string &report, const std::string &pattern, int base = 10) {
  std::string text = field(report, pattern);
  return text.empty() ? ~0ull : std::stoull(text, nullptr, base);
}

} // namespace

TEST(HfsLayouts, VolumeHeaderAndCatalogRecordsAsSleuthkitReportsThem) {
  REQUIRE_TOOL("xorriso");
  REQUIRE_TOOL("fsstat");
  REQUIRE_TOOL("istat");
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.file("src/folder"));
  std::ofstream(dir.file("src/small.txt")) << "hello\n";
  {
    std::ofstream big(dir.file("src/folder/big.bin"));
    for (int i = 0; i < 20000; ++i)
      big << i << '\n';
  }
  hfsrig::Volume vol = hfsrig::make_hfsplus(dir.file("src"), dir.file("disk.img"), 2048);
  ASSERT_FALSE(vol.image.empty());
  const std::string sector = std::to_string(vol.offset / 512);

  std::string bytes =
      testsupport::read_file_range(vol.image, vol.offset + kHFSVolumeHeaderOffset, kHFSVolumeHeaderSize);
  ASSERT_EQ(bytes.size(), kHFSVolumeHeaderSize);
  const auto *h = reinterpret_cast<const uint8_t *>(bytes.data());
  std::string fs = testsupport::run_tool_ok({"fsstat", "-o", sector, vol.image});
  EXPECT_EQ(load_be16(h + hfs_vh::signature), kHFSPlusSigWord);
  EXPECT_NE(fs.find("File System Type: HFS+"), std::string::npos) << fs;
  EXPECT_EQ(load_be16(h + hfs_vh::version), 4u);
  EXPECT_EQ(load_be32(h + hfs_vh::blockSize), number(fs, R"(Allocation Block Size: (\d+))"));
  EXPECT_EQ(load_be32(h + hfs_vh::totalBlocks), number(fs, R"(Block Range: 0 - (\d+))") + 1);
  EXPECT_EQ(load_be32(h + hfs_vh::freeBlocks), number(fs, R"(Number of Free Blocks: (\d+))"));
  EXPECT_EQ(load_be32(h + hfs_vh::fileCount), number(fs, R"(Number of files: (\d+))"));
  EXPECT_EQ(load_be32(h + hfs_vh::folderCount), number(fs, R"(Number of folders: (\d+))"));
  EXPECT_EQ(load_be32(h + hfs_vh::writeCount), number(fs, R"(Mount Count: (\d+))"));
  EXPECT_EQ(load_be32(h + hfs_vh::lastMountedVersion), number(fs, R"(Last Mounted By: Unknown \(([0-9a-f]{8}))", 16));
  char identifier[17];
  std::snprintf(identifier, sizeof identifier, "%08x%08x", load_be32(h + hfs_vh::finderInfo + 24),
                load_be32(h + hfs_vh::finderInfo + 28));
  EXPECT_EQ(identifier, field(fs, R"(Volume Identifier: ([0-9a-f]{16}))"));
  // The catalog file's fork data: its extents hold its blocks.
  const uint8_t *catalog = h + hfs_vh::catalogFile;
  EXPECT_EQ(load_be64(catalog + hfs_fork::logicalSize),
            uint64_t(load_be32(catalog + hfs_fork::totalBlocks)) * load_be32(h + hfs_vh::blockSize));
  EXPECT_EQ(load_be32(catalog + hfs_fork::extents + hfs_fork::kExtentBlockCount),
            load_be32(catalog + hfs_fork::totalBlocks));

  // Each file and folder record, as istat reports the catalog entry.
  hfstest::Image img(vol.image);
  HFSVolume *v = hfs_open(img.c, vol.offset, 0, vol.length, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  std::string listing = testsupport::run_tool_ok({"fls", "-r", "-o", sector, vol.image});
  std::regex row(R"(([rd])/[rd] (\d+):\t(\S+))");
  int seen = 0;
  for (std::sregex_iterator it(listing.begin(), listing.end(), row), end; it != end; ++it) {
    const uint32_t cnid = uint32_t(std::stoul((*it)[2]));
    if (cnid < kHFSFirstUserCatalogNodeID)
      continue;
    SCOPED_TRACE((*it)[3].str());
    std::string st = testsupport::run_tool_ok({"istat", "-o", sector, vol.image, std::to_string(cnid)});
    BTreeIterator *record = hfs_catalog_lookup_cnid(v, cnid, nullptr, true);
    ASSERT_NE(nullptr, record);
    uint16_t length = 0;
    const uint8_t *r = bti_data(record, &length);
    const bool folder = (*it)[1] == "d";
    ASSERT_GE(length, folder ? hfs_folder::kSize : hfs_file::kSize);
    EXPECT_EQ(load_be16(r + hfs_folder::recordType), folder ? kHFSPlusFolderRecord : kHFSPlusFileRecord);
    EXPECT_EQ(load_be32(r + (folder ? hfs_folder::folderID : hfs_file::fileID)), cnid);
    const uint8_t *bsd = r + (folder ? hfs_folder::bsdInfo : hfs_file::bsdInfo);
    EXPECT_EQ(load_be32(bsd + hfs_bsd::ownerID), number(st, R"(uid / gid: (\d+) /)"));
    EXPECT_EQ(load_be32(bsd + hfs_bsd::groupID), number(st, R"(uid / gid: \d+ / (\d+))"));
    EXPECT_EQ(bsd[hfs_bsd::adminFlags], number(st, R"(Admin flags: (\d+))"));
    EXPECT_EQ(bsd[hfs_bsd::ownerFlags], number(st, R"(Owner flags: (\d+))"));
    EXPECT_EQ((load_be16(bsd + hfs_bsd::fileMode) & 0xF000) == 0x4000, folder);
    EXPECT_EQ(load_be32(r + (folder ? hfs_folder::textEncoding : hfs_file::textEncoding)),
              number(st, R"(Text encoding:\s*(\d+))"));
    if (!folder) {
      EXPECT_EQ(load_be64(r + hfs_file::dataFork + hfs_fork::logicalSize), number(st, R"(\nSize:\s*(\d+))"));
      EXPECT_EQ(
          load_be64(r + hfs_file::dataFork + hfs_fork::logicalSize),
          std::filesystem::file_size(dir.file("src/") + ((*it)[3] == "big.bin" ? "folder/big.bin" : "small.txt")));
    }
    bti_release(record);
    ++seen;
  }
  EXPECT_EQ(seen, 3);
  hfs_fs_close(v);
}
