// The NTFS layouts of ntfs_layout.h read straight through their field
// offsets (no engine reader) from a volume mkntfs made, and compared with
// what ntfsinfo reports of it.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "libfsutils/endian.h"
#include "libntfs/ntfs_layout.h"
#include "tests/fixtures/ntfs/ntfs_fixtures.h"
#include "tests/support/fixtures.h"

namespace {

uint64_t number(const std::string &report, const std::string &pattern) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex(pattern))) {
    ADD_FAILURE() << "no \"" << pattern << "\" in:\n" << report;
    return ~0ull;
  }
  return std::stoull(m[1]);
}

// A cluster count of the boot sector: negative means 2^-n bytes.
uint64_t clustersToBytes(int8_t clusters, uint64_t clusterSize) {
  return clusters < 0 ? uint64_t(1) << -clusters : uint64_t(clusters) * clusterSize;
}

} // namespace

TEST(NtfsLayouts, BootSectorRecordAndAttributesAsNtfsinfoReportsThem) {
  REQUIRE_TOOL("mkntfs");
  REQUIRE_TOOL("ntfsinfo");
  testsupport::TempDir dir;
  const std::string image = dir.file("ntfs.img");
  ntfsfixtures::FormatOptions options;
  options.size = 24ull << 20;
  options.cluster = 2048;
  options.label = "Layouts";
  ASSERT_TRUE(ntfsfixtures::make_volume(image, options));

  const std::string boot = testsupport::read_file_range(image, 0, 512);
  const auto *b = reinterpret_cast<const uint8_t *>(boot.data());
  auto info = ntfsfixtures::ntfsinfo_volume(image);
  const uint64_t sectorSize = load_le16(b + ntfs_boot::bytes_per_sector);
  const uint64_t clusterSize = sectorSize * b[ntfs_boot::sectors_per_cluster];
  EXPECT_EQ(std::memcmp(b + ntfs_boot::oem_id, "NTFS    ", 8), 0);
  EXPECT_EQ(std::to_string(sectorSize), info["Sector Size"]);
  EXPECT_EQ(std::to_string(clusterSize), info["Cluster Size"]);
  EXPECT_EQ(std::to_string(load_le64(b + ntfs_boot::number_of_sectors) * sectorSize / clusterSize),
            info["Volume Size in Clusters"]);
  EXPECT_EQ(std::to_string(load_le64(b + ntfs_boot::mft_lcn)), info["LCN of Data Attribute for FILE_MFT"]);
  EXPECT_EQ(std::to_string(load_le64(b + ntfs_boot::mftmirr_lcn)), info["LCN of Data Attribute for File_MFTMirr"]);
  const uint64_t recordSize = clustersToBytes(int8_t(b[ntfs_boot::clusters_per_mft_record]), clusterSize);
  EXPECT_EQ(std::to_string(recordSize), info["MFT Record Size"]);
  EXPECT_EQ(std::to_string(clustersToBytes(int8_t(b[ntfs_boot::clusters_per_index_record]), clusterSize)),
            info["Index Block Size"]);
  EXPECT_EQ(load_le16(b + ntfs_boot::end_of_sector_marker), 0xAA55u);

  // The first records of the MFT ($MFT, $MFTMirr, $LogFile, $Volume, the
  // root folder): header fields and the attributes they hold.
  const uint64_t mft = load_le64(b + ntfs_boot::mft_lcn) * clusterSize;
  for (uint64_t index : {0u, 1u, 2u, 3u, 5u}) {
    SCOPED_TRACE("record " + std::to_string(index));
    const std::string record = testsupport::read_file_range(image, mft + index * recordSize, recordSize);
    const auto *r = reinterpret_cast<const uint8_t *>(record.data());
    std::string dump = testsupport::run_tool_ok({"ntfsinfo", "-i", std::to_string(index), image});
    EXPECT_EQ(load_le32(r + ntfs_record::magic), NTFS_MAGIC_FILE);
    EXPECT_EQ(load_le16(r + ntfs_record::usa_offset), number(dump, R"(Upd\. Seq\. Array Off\.:\s*(\d+))"));
    EXPECT_EQ(load_le16(r + ntfs_record::usa_count), number(dump, R"(Upd\. Seq\. Array Count:\s*(\d+))"));
    EXPECT_EQ(load_le16(r + ntfs_record::sequence_number), number(dump, R"(MFT Record Seq\. Numb\.:\s*(\d+))"));
    EXPECT_EQ(load_le16(r + ntfs_record::link_count), number(dump, R"(Number of Hard Links:\s*(\d+))"));
    EXPECT_EQ(load_le16(r + ntfs_record::attrs_offset), number(dump, R"(Attribute Offset:\s*(\d+))"));
    EXPECT_EQ(load_le32(r + ntfs_record::bytes_in_use), number(dump, R"(Bytes Used:\s*(\d+))"));
    EXPECT_EQ(load_le32(r + ntfs_record::bytes_allocated), number(dump, R"(Bytes Allocated:\s*(\d+))"));
    EXPECT_EQ(load_le16(r + ntfs_record::next_attr_instance), number(dump, R"(Next Attribute Instance:\s*(\d+))"));
    const uint16_t flags = load_le16(r + ntfs_record::flags);
    std::smatch shown;
    ASSERT_TRUE(std::regex_search(dump, shown, std::regex(R"(MFT Record Flags:\s*([A-Z_ ]*))")));
    EXPECT_EQ(bool(flags & NTFS_RECORD_IN_USE), shown[1].str().find("IN_USE") != std::string::npos);
    EXPECT_EQ(bool(flags & NTFS_RECORD_IS_DIRECTORY), shown[1].str().find("DIRECTORY") != std::string::npos);

    bool dumped = false;
    std::vector<ntfsfixtures::ToolAttr> theirs = ntfsfixtures::ntfsinfo_attrs(image, index, &dumped);
    ASSERT_TRUE(dumped);
    size_t k = 0;
    for (size_t at = load_le16(r + ntfs_record::attrs_offset);
         at + ntfs_attr::kResidentHeaderSize <= record.size() && load_le32(r + at + ntfs_attr::type) != 0xFFFFFFFFu;
         at += load_le32(r + at + ntfs_attr::length), ++k) {
      const uint8_t *a = r + at;
      ASSERT_LT(k, theirs.size());
      EXPECT_EQ(load_le32(a + ntfs_attr::type), theirs[k].type);
      EXPECT_EQ(a[ntfs_attr::non_resident] == 0, theirs[k].resident);
      std::u16string name(a[ntfs_attr::name_length], u'\0');
      for (size_t u = 0; u < name.size(); ++u)
        name[u] = char16_t(load_le16(a + load_le16(a + ntfs_attr::name_offset) + 2 * u));
      EXPECT_EQ(std::string(name.begin(), name.end()), theirs[k].name);
      if (a[ntfs_attr::non_resident]) {
        ASSERT_FALSE(theirs[k].runs.empty());
        EXPECT_EQ(load_le64(a + ntfs_attr::lowest_vcn), theirs[k].runs.front().vcn);
        const auto &last = theirs[k].runs.back();
        EXPECT_EQ(load_le64(a + ntfs_attr::highest_vcn), last.vcn + last.length - 1);
        EXPECT_EQ(load_le64(a + ntfs_attr::allocated_size) % clusterSize, 0u);
        EXPECT_LE(load_le64(a + ntfs_attr::data_size), load_le64(a + ntfs_attr::allocated_size));
      } else {
        EXPECT_LE(load_le16(a + ntfs_attr::value_offset) + load_le32(a + ntfs_attr::value_length),
                  load_le32(a + ntfs_attr::length));
      }
    }
    EXPECT_EQ(k, theirs.size());
  }
}
