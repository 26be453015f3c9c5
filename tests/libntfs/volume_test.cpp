// Opening volumes: every fixture against ntfsinfo and file(1), boot-sector
// refusals, mode letters, $UpCase length, and the $Volume readers.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "libntfs/ntfs.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/ntfs/ntfs_test_util.h"
#include "tests/support/fixtures.h"

using namespace ntfstest;
using namespace ntfsfixtures;

namespace {

std::vector<std::string> all_fixture_names() {
  auto names = plain_fixture_names();
  for (auto &n : fuse_fixture_names())
    names.push_back(n);
  return names;
}

uint64_t file_field(const std::string &text, const std::string &key) {
  std::smatch m;
  std::regex re(key + " ([0-9]+)");
  if (!std::regex_search(text, m, re))
    return UINT64_MAX;
  return std::stoull(m[1]);
}

class NtfsEveryFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(NtfsEveryFixture, OpensAndAgreesWithNtfsinfoAndFile) {
  USE_FIXTURE(f, GetParam());
  cache *c = open_image(f.image);
  ASSERT_NE(c, nullptr);
  ntfs_error_code code;
  ntfs_volume *vol = open_volume(c, "r", &code);
  ASSERT_NE(vol, nullptr) << "code " << code;
  auto info = ntfsinfo_volume(f.image);
  EXPECT_EQ(std::to_string(ntfs_sector_size(vol)), info["Sector Size"]);
  EXPECT_EQ(std::to_string(ntfs_cluster_size(vol)), info["Cluster Size"]);
  EXPECT_EQ(std::to_string(ntfs_num_clusters(vol)), info["Volume Size in Clusters"]);
  EXPECT_EQ(std::to_string(ntfs_mft_record_size(vol)), info["MFT Record Size"]);
  EXPECT_EQ(ntfs_sector_size(vol), f.format.sector);
  EXPECT_EQ(ntfs_cluster_size(vol), f.format.cluster);

  std::string file = testsupport::run_tool_ok({"file", "-s", f.image});
  uint32_t heads = 0, spt = 0;
  ntfs_get_geometry(vol, &heads, &spt);
  // file(1) leaves out fields that are 0.
  auto field = [&](const char *key) {
    uint64_t v = file_field(file, key);
    return v == UINT64_MAX ? 0 : v;
  };
  EXPECT_EQ(heads, field("heads"));
  EXPECT_EQ(spt, field("sectors/track"));
  EXPECT_EQ(ntfs_get_hidden_sectors(vol), field("hidden sectors"));
  EXPECT_EQ(ntfs_total_sectors(vol), file_field(file, "NTFS, .*sectors"));
  EXPECT_EQ(ntfs_get_hidden_sectors(vol), f.format.hidden);
  if (f.format.heads) {
    EXPECT_EQ(heads, f.format.heads);
    EXPECT_EQ(spt, f.format.sectors);
  }
  EXPECT_TRUE(ntfs_log_was_reset(vol)) << "mkntfs and ntfs-3g leave $LogFile all 0xFF";
  ntfs_close_volume(vol);
  cache_release(c);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NtfsEveryFixture, ::testing::ValuesIn(all_fixture_names()),
                         [](const auto &info) { return info.param; });

// One patch of the boot sector and what the open must answer.
struct BootCase {
  const char *name;
  void (*patch)(uint8_t *boot);
  ntfs_error_code code;
  const char *message;   // a line that must be printed, or null for none at all
};

void put16(uint8_t *p, uint16_t v) { p[0] = v & 0xFF; p[1] = v >> 8; }
void put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

const BootCase kBootCases[] = {
    {"zeros", [](uint8_t *b) { std::memset(b, 0, 512); }, NTFS_EINCONSISTENT, nullptr},
    {"other_oem", [](uint8_t *b) { std::memcpy(b + 3, "MSDOS5.0", 8); }, NTFS_EINCONSISTENT, nullptr},
    {"zero_bytes_per_sector", [](uint8_t *b) { put16(b + 11, 0); }, NTFS_EINCONSISTENT,
     "ntfs: volume has sector size of zero!"},
    {"sector_size_not_power_of_two", [](uint8_t *b) { put16(b + 11, 768); }, NTFS_EINCONSISTENT, nullptr},
    {"sector_size_above_4096", [](uint8_t *b) { put16(b + 11, 8192); }, NTFS_EINCONSISTENT, nullptr},
    {"sector_size_below_256", [](uint8_t *b) { put16(b + 11, 128); }, NTFS_EINCONSISTENT, nullptr},
    {"sectors_per_cluster_3", [](uint8_t *b) { b[13] = 3; }, NTFS_EINCONSISTENT, nullptr},
    {"zero_sectors_per_cluster", [](uint8_t *b) { b[13] = 0; }, NTFS_EINCONSISTENT, nullptr},
    {"zero_total_sectors", [](uint8_t *b) { put64(b + 40, 0); }, NTFS_EINCONSISTENT, nullptr},
    {"record_of_32_clusters", [](uint8_t *b) { b[64] = 32; }, NTFS_EINCONSISTENT, nullptr},
    {"record_of_256_bytes", [](uint8_t *b) { b[64] = static_cast<uint8_t>(-8); }, NTFS_EINCONSISTENT, nullptr},
    {"record_of_128k", [](uint8_t *b) { b[64] = static_cast<uint8_t>(-17); }, NTFS_EINCONSISTENT, nullptr},
    {"record_size_3_clusters", [](uint8_t *b) { b[64] = 3; }, NTFS_EINCONSISTENT, nullptr},
    {"mft_beyond_volume", [](uint8_t *b) { put64(b + 48, 1ull << 40); }, NTFS_EINCONSISTENT, nullptr},
    {"mftmirr_beyond_volume", [](uint8_t *b) { put64(b + 56, 4095); }, NTFS_EINCONSISTENT, nullptr},
};

class NtfsBootRefusal : public ::testing::TestWithParam<BootCase> {};

TEST_P(NtfsBootRefusal, FailsWithCodeAndOnlyItsMessage) {
  USE_FIXTURE(f, "c4096");
  const BootCase &bc = GetParam();
  cache *c = memory_copy(f.image);
  bc.patch(memory_bytes(c));
  LogCapture log;
  ntfs_error_code code;
  ntfs_volume *vol = open_volume(c, "r", &code);
  EXPECT_EQ(vol, nullptr);
  EXPECT_EQ(code, bc.code);
  if (bc.message) {
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], bc.message);
  } else {
    EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
  }
  if (vol)
    ntfs_free_volume(vol);
  cache_release(c);
}

INSTANTIATE_TEST_SUITE_P(Patches, NtfsBootRefusal, ::testing::ValuesIn(kBootCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(NtfsVolumeOpen, PartitionSmallerThanVolumeNeedsStar) {
  USE_FIXTURE(f, "c4096");
  cache *c = open_image(f.image);
  ASSERT_NE(c, nullptr);
  const uint64_t partition = cache_size(c) - 65536;
  for (const char *mode : {"w", "r", "w!"}) {
    LogCapture log;
    ntfs_volume *vol = ntfs_alloc_volume();
    EXPECT_EQ(ntfs_open_volume(vol, c, 0, partition, mode), -1) << mode;
    EXPECT_EQ(ntfs_last_error(vol), NTFS_EINCONSISTENT);
    EXPECT_TRUE(log.contains("ntfs: volume looks like NTFS but has bad number of sectors (is "));
    ntfs_free_volume(vol);
  }
  ntfs_volume *whole = open_volume(c, "r");
  ASSERT_NE(whole, nullptr);
  const uint64_t clusters = ntfs_num_clusters(whole);
  const uint64_t boot_total = ntfs_total_sectors(whole);
  ntfs_close_volume(whole);

  LogCapture log;
  ntfs_volume *vol = ntfs_alloc_volume();
  ASSERT_EQ(ntfs_open_volume(vol, c, 0, partition, "w*"), 0);
  EXPECT_EQ(ntfs_total_sectors(vol), partition / 512);
  EXPECT_LT(ntfs_total_sectors(vol), boot_total);
  EXPECT_EQ(ntfs_num_clusters(vol), clusters);
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "ntfs: volume looks like NTFS but has bad number of sectors (is %llu, should be %llu)",
                static_cast<unsigned long long>(boot_total), static_cast<unsigned long long>(partition / 512));
  EXPECT_TRUE(log.contains(expected));
  ntfs_close_volume(vol);
  cache_release(c);
}

TEST(NtfsVolumeOpen, UnknownModeLetterIsPrintedAndIgnored) {
  USE_FIXTURE(f, "c4096");
  cache *c = open_image(f.image);
  LogCapture log;
  ntfs_volume *vol = open_volume(c, "rq");
  ASSERT_NE(vol, nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "ntfs: unrecognised mode flag 'q'");
  ntfs_close_volume(vol);
  // A null mode is no letters.
  vol = open_volume(c, nullptr);
  EXPECT_NE(vol, nullptr);
  ntfs_close_volume(vol);
  cache_release(c);
}

TEST(NtfsVolumeOpen, UpcaseOfWrongLengthIsRefused) {
  USE_FIXTURE(f, "c4096");
  cache *c = memory_copy(f.image);
  ntfs_volume *vol = open_volume(c);
  ASSERT_NE(vol, nullptr);
  uint64_t at = record_image_offset(vol, NTFS_FILE_UPCASE);
  uint32_t size = ntfs_mft_record_size(vol);
  ntfs_close_volume(vol);
  ASSERT_NE(at, UINT64_MAX);
  uint8_t *bytes = memory_bytes(c);
  std::string record(reinterpret_cast<char *>(bytes + at), size);
  int data = find_raw_attr(record, NTFS_AT_DATA);
  ASSERT_GT(data, 0);
  ASSERT_EQ(get_le(record, data + 48, 8), 131072u);
  for (uint64_t wrong : {131070ull, 131074ull}) {
    put64(bytes + at + data + 48, wrong);
    LogCapture log;
    ntfs_error_code code;
    EXPECT_EQ(open_volume(c, "r", &code), nullptr);
    EXPECT_EQ(code, NTFS_EINCONSISTENT) << wrong;
    EXPECT_TRUE(log.contains("ntfs: uppercase file has unexpected length"));
  }
  put64(bytes + at + data + 48, 131072);
  vol = open_volume(c);
  EXPECT_NE(vol, nullptr);
  ntfs_close_volume(vol);
  cache_release(c);
}

TEST(NtfsVolumeOpen, ReportsPrintOnlyWithOptionBit) {
  ntfs_volume *vol = ntfs_alloc_volume();
  {
    LogCapture log;
    EXPECT_EQ(NTFS_REPORT(vol, NTFS_EINVAL, "libntfs/test"), -1);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(ntfs_last_error(vol), NTFS_EINVAL);
    NTFS_REPORT(vol, NTFS_ENOSPC, "libntfs/test");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("ntfs: too fragmented (libntfs/test: ", 0), 0u);
  }
  ntfs_set_option_flags(NTFS_OPTION_PRINT_ERRORS);
  {
    LogCapture log;
    NTFS_REPORT(vol, NTFS_EIO, "libntfs/test");
    NTFS_REPORT_QUIET(vol, NTFS_EMAGIC, "libntfs/test");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("ntfs: error: 5 (libntfs/test: ", 0), 0u);
    EXPECT_EQ(ntfs_last_error(vol), NTFS_EMAGIC);
  }
  ntfs_clear_option_flags(NTFS_OPTION_PRINT_ERRORS);
  EXPECT_FALSE(ntfs_test_option_flags(NTFS_OPTION_PRINT_ERRORS));
  ntfs_free_volume(vol);
}

TEST(NtfsVolumeOpen, ReopenAndResetKeepTheHandleUsable) {
  USE_FIXTURE(a, "c4096");
  USE_FIXTURE(b, "c512");
  cache *ca = open_image(a.image), *cb = open_image(b.image);
  ntfs_volume *vol = ntfs_alloc_volume();
  ASSERT_EQ(ntfs_open_volume(vol, ca, 0, cache_size(ca), "r"), 0);
  EXPECT_EQ(ntfs_cluster_size(vol), 4096u);
  ASSERT_EQ(ntfs_open_volume(vol, cb, 0, cache_size(cb), "r"), 0);
  EXPECT_EQ(ntfs_cluster_size(vol), 512u);
  ntfs_reset_volume(vol);
  EXPECT_EQ(ntfs_cluster_size(vol), 0u);
  EXPECT_EQ(ntfs_get_cache(vol), nullptr);
  ntfs_free_volume(vol);
  cache_release(ca);
  cache_release(cb);
}

TEST(NtfsVolumeOpen, BackupBootPosition) {
  USE_FIXTURE(f, "c4096");
  cache *c = open_image(f.image);
  ntfs_volume *vol = open_volume(c);
  ASSERT_NE(vol, nullptr);
  // mkntfs leaves one sector after the volume for the backup boot sector.
  EXPECT_EQ(ntfs_backup_boot_offset(vol), cache_size(c) - 512);
  ntfs_close_volume(vol);
  cache_release(c);
}

TEST(NtfsVolumeInfo, NameVersionAndFlagsAgreeWithTools) {
  for (const std::string &name : all_fixture_names()) {
    const Fixture &f = fixture(name);
    if (!f.skip_reason.empty()) {
      testsupport::note_left_out(f.skip_reason);
      continue;
    }
    cache *c = open_image(f.image);
    ntfs_volume *vol = open_volume(c);
    ASSERT_NE(vol, nullptr) << name;
    char label[512];
    ASSERT_EQ(ntfs_get_volume_name(vol, label, sizeof label), 0) << name;
    std::string tool = testsupport::run_tool_ok({"ntfslabel", f.image});
    while (!tool.empty() && (tool.back() == '\n'))
      tool.pop_back();
    EXPECT_EQ(label, tool) << name;
    EXPECT_EQ(label, f.format.label) << name;
    auto info = ntfsinfo_volume(f.image);
    char version[16];
    ASSERT_NE(ntfs_get_version(vol, version, sizeof version), nullptr);
    EXPECT_EQ(version, info["Volume Version"]) << name;
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%04x", ntfs_get_volume_flags(vol));
    EXPECT_EQ(flags, info["Volume Flags"]) << name;
    // A buffer without room for the name and its terminator.
    if (!f.format.label.empty()) {
      EXPECT_EQ(ntfs_get_volume_name(vol, label, f.format.label.size()), -1);
      EXPECT_EQ(ntfs_last_error(vol), NTFS_EINVAL);
    }
    ntfs_close_volume(vol);
    cache_release(c);
  }
}

} // namespace
