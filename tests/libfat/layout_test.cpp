// The FAT layouts of fat_layout.h read straight through their field offsets
// (no engine reader) from volumes mkfs.fat made and mtools filled, and
// compared with what minfo and mdir report of them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "libfat/fat.h"
#include "libfat/fat_layout.h"
#include "libfsutils/endian.h"
#include "tests/support/fixtures.h"

namespace {

// Searches the whole report and returns the first capture group of the first match, so a pattern
// must contain a group. A miss is recorded with ADD_FAILURE, which does not stop the test; the
// caller carries on with an empty string.
std::string field(const std::string &report, const std::string &pattern) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex(pattern))) {
    ADD_FAILURE() << "no \"" << pattern << "\" in:\n" << report;
    return "";
  }
  return m[1];
}
// A pattern that is not found yields ~0ull, which no 8, 16 or 32-bit field can equal, so the
// comparison fails as well and std::stoull never sees an empty string. Values printed in hex need
// base 16 from the caller.
uint64_t number(const std::string &report, const std::string &pattern, int base = 10) {
  std::string text = field(report, pattern);
  return text.empty() ? ~0ull : std::stoull(text, nullptr, base);
}

struct Case {
  const char *name;
  int bits;
  uint64_t megabytes;
};

class FatLayouts : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(FatLayouts, BootSectorFSInfoAndEntriesAsMtoolsReportsThem) {
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("minfo");
  REQUIRE_TOOL("mcopy");
  const Case &c = GetParam();
  testsupport::TempDir dir;
  const std::string image = dir.file("fat.img");
  testsupport::make_sparse_image(image, c.megabytes << 20);
  // Two 512-byte sectors make a 1024-byte cluster. 32 MiB then holds at most 32768 clusters, below
  // the 65525 where FAT32 starts, while 80 MiB holds at most 81920 and stays above that limit
  // after the FATs take their share.
  testsupport::run_tool_ok(
      {"mkfs.fat", "-F", std::to_string(c.bits), "-s", "2", "-n", "LAYOUTS", "-i", "1234abcd", image});
  // 3000 bytes need three 1024-byte clusters, so the read at the end of the loop covers more than
  // the first one. The braces below close the stream, which flushes the host file before mcopy
  // reads it.
  const std::string content(3000, 'x');
  { std::ofstream(dir.file("host.txt"), std::ios::binary) << content; }
  testsupport::run_tool_ok({"mcopy", "-i", image, dir.file("host.txt"), "::/short.txt"});
  testsupport::run_tool_ok({"mcopy", "-i", image, dir.file("host.txt"), "::/A rather long name.text"});
  const std::string info = testsupport::run_tool_ok({"minfo", "-i", image, "::"});

  const std::string boot = testsupport::read_file_range(image, 0, 512);
  const auto *b = reinterpret_cast<const uint8_t *>(boot.data());
  const uint32_t sectorSize = load_le16(b + fat_boot::bytes_per_sector);
  EXPECT_EQ(sectorSize, number(info, R"(sector size: (\d+) bytes)"));
  EXPECT_EQ(b[fat_boot::sectors_per_cluster], number(info, R"(cluster size: (\d+) sectors)"));
  EXPECT_EQ(load_le16(b + fat_boot::reserved_sectors), number(info, R"(reserved \(boot\) sectors: (\d+))"));
  // The leading \n ties the match to the start of a line, so the same word inside a longer line is
  // not taken.
  EXPECT_EQ(b[fat_boot::fat_count], number(info, R"(\nfats: (\d+))"));
  EXPECT_EQ(load_le16(b + fat_boot::root_entries), number(info, R"(max available root directory slots: (\d+))"));
  EXPECT_EQ(load_le16(b + fat_boot::total_sectors16), number(info, R"(small size: (\d+) sectors)"));
  EXPECT_EQ(b[fat_boot::media], number(info, R"(media descriptor byte: 0x([0-9a-f]+))", 16));
  EXPECT_EQ(load_le16(b + fat_boot::fat_size16), number(info, R"(sectors per fat: (\d+))"));
  EXPECT_EQ(load_le16(b + fat_boot::sectors_per_track), number(info, R"(\nsectors per track: (\d+))"));
  EXPECT_EQ(load_le16(b + fat_boot::heads), number(info, R"(\nheads: (\d+))"));
  EXPECT_EQ(load_le32(b + fat_boot::hidden_sectors), number(info, R"(hidden sectors: (\d+))"));
  EXPECT_EQ(load_le32(b + fat_boot::total_sectors32), number(info, R"(big size: (\d+) sectors)"));
  EXPECT_EQ(load_le16(b + fat_boot::signature), FAT_BOOT_SIGNATURE);
  // The extended fields have the same order on both types but start further on in FAT32, whose own
  // fields come first. One base pointer lets the checks below serve both.
  const uint8_t *ext = b + (c.bits == 32 ? fat_boot::kExt32 : fat_boot::kExt16);
  EXPECT_EQ(ext[fat_boot::drive_number], number(info, R"(physical drive id: 0x([0-9a-f]+))", 16));
  EXPECT_EQ(ext[fat_boot::boot_signature], FAT_EXTENDED_BOOT_SIGNATURE);
  EXPECT_EQ(load_le32(ext + fat_boot::serial_number), number(info, R"(serial number: ([0-9a-fA-F]+))", 16));
  // Label and type are fixed-width, blank-padded fields without a terminator, hence the explicit
  // lengths 11 and 8. The raw string needs its own delimiter because the pattern itself contains
  // )" and would end a plain one.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(ext + fat_boot::label), 11),
            field(info, R"re(disk label="([^"]*)")re"));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(ext + fat_boot::fs_type), 8),
            field(info, R"re(disk type="([^"]*)")re"));

  const uint32_t reserved = load_le16(b + fat_boot::reserved_sectors);
  // FAT32 keeps 0 in the 16-bit field; the branch below then takes the 32-bit size instead.
  uint64_t fatSectors = load_le16(b + fat_boot::fat_size16);
  uint64_t rootAt = 0;
  const uint64_t clusterBytes = uint64_t(sectorSize) * b[fat_boot::sectors_per_cluster];
  if (c.bits == 32) {
    fatSectors = load_le32(b + fat_boot::fat_size32);
    EXPECT_EQ(fatSectors, number(info, R"(Big fatlen=(\d+))"));
    EXPECT_EQ(load_le16(b + fat_boot::ext_flags), number(info, R"(Extended flags=0x([0-9a-f]+))", 16));
    EXPECT_EQ(load_le16(b + fat_boot::fs_version), number(info, R"(FS version=0x([0-9a-f]+))", 16));
    EXPECT_EQ(load_le32(b + fat_boot::root_cluster), number(info, R"(rootCluster=(\d+))"));
    EXPECT_EQ(load_le16(b + fat_boot::fsinfo_sector), number(info, R"(infoSector location=(\d+))"));
    EXPECT_EQ(load_le16(b + fat_boot::backup_boot_sector), number(info, R"(backup boot sector=(\d+))"));
    const std::string fsinfo =
        testsupport::read_file_range(image, uint64_t(load_le16(b + fat_boot::fsinfo_sector)) * sectorSize, 512);
    const auto *f = reinterpret_cast<const uint8_t *>(fsinfo.data());
    EXPECT_EQ(load_le32(f + fat_fsinfo::lead_signature), number(info, R"(signature=0x([0-9a-f]+))", 16));
    EXPECT_EQ(load_le32(f + fat_fsinfo::lead_signature), FAT_FSINFO_LEAD_SIGNATURE);
    EXPECT_EQ(load_le32(f + fat_fsinfo::struct_signature), FAT_FSINFO_STRUCT_SIGNATURE);
    EXPECT_EQ(load_le32(f + fat_fsinfo::trail_signature), FAT_FSINFO_TRAIL_SIGNATURE);
    EXPECT_EQ(load_le32(f + fat_fsinfo::free_count), number(info, R"(free clusters=(\d+))"));
    EXPECT_EQ(load_le32(f + fat_fsinfo::next_free), number(info, R"(last allocated cluster=(\d+))"));
    // The FAT32 root is an ordinary cluster chain. Data clusters are numbered from 2, so root
    // cluster 2 lies directly behind the last FAT.
    rootAt = (reserved + b[fat_boot::fat_count] * fatSectors) * sectorSize +
             (load_le32(b + fat_boot::root_cluster) - 2) * clusterBytes;
  } else {
    // On FAT16 the root is a fixed region right behind the FATs, before the first data cluster.
    rootAt = (reserved + b[fat_boot::fat_count] * fatSectors) * sectorSize;
  }

  // The root folder: the label, the short-named file, and the long name's
  // entries before its short entry.
  const std::string root = testsupport::read_file_range(image, rootAt, clusterBytes);
  // One cluster of 1024 bytes has room for 32 entries. A first byte of 0 marks the end of the
  // directory and stops the loop.
  const auto *e = reinterpret_cast<const uint8_t *>(root.data());
  std::u16string longName;
  int found = 0;
  for (size_t at = 0; at + FAT_DIRENT_SIZE <= root.size() && e[at] != 0; at += FAT_DIRENT_SIZE) {
    const uint8_t *d = e + at;
    // This test must come before the label test: 0x0F includes the 0x08 bit, so a long-name entry
    // would otherwise pass for a volume label.
    if (d[fat_lfn_at::attributes] == 0x0F) {
      EXPECT_EQ(load_le16(d + fat_lfn_at::cluster_low), 0u);
      EXPECT_EQ(d[fat_lfn_at::type], 0u);
      std::u16string part;
      // Each entry holds 5 + 6 + 2 = 13 UTF-16 units. The 23 characters of the long name take two
      // entries: " name.text" is met first, then "A rather long" is put in front of it.
      for (size_t u = 0; u < 5; ++u)
        part += char16_t(load_le16(d + fat_lfn_at::name1 + 2 * u));
      for (size_t u = 0; u < 6; ++u)
        part += char16_t(load_le16(d + fat_lfn_at::name2 + 2 * u));
      for (size_t u = 0; u < 2; ++u)
        part += char16_t(load_le16(d + fat_lfn_at::name3 + 2 * u));
      longName = part + longName; // stored last part first
      continue;
    }
    const std::string shortName(reinterpret_cast<const char *>(d + fat_dirent_at::name), 11);
    if (d[fat_dirent_at::attributes] & 0x08) {
      EXPECT_EQ(shortName, "LAYOUTS    ");
      continue;
    }
    SCOPED_TRACE(shortName);
    EXPECT_EQ(load_le32(d + fat_dirent_at::size), content.size());
    EXPECT_TRUE(d[fat_dirent_at::attributes] & FAT_ATTR_ARCHIVE);
    const uint32_t cluster =
        uint32_t(load_le16(d + fat_dirent_at::cluster_high)) << 16 | load_le16(d + fat_dirent_at::cluster_low);
    // The offset of the contents subtracts 2 from this number. On FAT16 it also skips the root
    // region, where 512 entries, for instance, would take 16384 bytes.
    EXPECT_GE(cluster, 2u);
    if (shortName == "SHORT   TXT") {
      EXPECT_TRUE(longName.empty());
    } else {
      ASSERT_FALSE(longName.empty());
      // A name that does not fill its last entry ends in a zero unit followed by padding. If there
      // is no zero, find gives npos and substr keeps the whole name.
      const size_t end = longName.find(u'\0');
      const std::u16string name = longName.substr(0, end);
      EXPECT_EQ(std::string(name.begin(), name.end()), "A rather long name.text");
      // The long-name entries carry the short name's checksum.
      EXPECT_EQ(e[at - FAT_DIRENT_SIZE + fat_lfn_at::checksum], fat_lfn_checksum(d + fat_dirent_at::name));
      // The entry next to the short one holds the first 13 characters and has sequence number 1;
      // the mask removes the flag bits above the number.
      EXPECT_EQ(e[at - FAT_DIRENT_SIZE + fat_lfn_at::order] & 0x1F, 1);
    }
    // The contents mtools wrote where the entry says.
    EXPECT_EQ(
        testsupport::read_file_range(image,
                                     (reserved + b[fat_boot::fat_count] * fatSectors) * sectorSize +
                                         (c.bits == 32 ? 0 : uint64_t(load_le16(b + fat_boot::root_entries)) * 32) +
                                         (cluster - 2) * clusterBytes,
                                     content.size()),
        content);
    // Long-name parts belong only to the short entry that follows them, so they must not leak into
    // the next file.
    longName.clear();
    ++found;
  }
  // Guards against a loop that ended early and checked nothing.
  EXPECT_EQ(found, 2);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatLayouts, ::testing::Values(Case{"fat16", 16, 32}, Case{"fat32", 32, 80}),
                         [](const auto &info) { return std::string(info.param.name); });
