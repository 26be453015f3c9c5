// The pure rules behind the Disk Arbitration disks: the mount-table reader,
// the display name's clean-up and the IDENTIFY DEVICE geometry (judged by
// hdparm --Istdin).
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <map>
#include <regex>
#include <sstream>

#include "app-common/KXDiskArbitration/KXDADisk.h"
#include "platform/diskarb/mountinfo.h"
#include "tests/support/fixtures.h"

using diskarb::MountInfoLine;

// ---------------------------------------------------------------------------
// Mount table

TEST(DiskArbitrationMountInfo, FieldsFlagsAndEscapes) {
  const std::string text =
      "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
      "35 22 8:17 /sub /srv/bind\\040me ro,nosuid,nodev,noexec master:3 - ext4 /dev/sdb1 rw\n"
      "36 22 0:44 / /mnt/win rw,nosuid,nodev,relatime shared:7 - fuseblk /dev/sdc1 rw,user_id=0\n"
      "37 22 0:5 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
      "38 22 7:1 / /mnt/l noatime,nodiratime,nosymfollow unbindable - vfat /dev/disk/by-uuid/AB-CD rw\n"
      "garbage line\n"
      "39 22 x:1 / /bad rw - ext4 /dev/x rw\n"
      "40 22 8:3 / /no-dash rw shared:1 ext4 /dev/sda3 rw\n"
      "\n";
  std::vector<MountInfoLine> lines = diskarb::parseMountInfo(text);
  ASSERT_EQ(lines.size(), 5u) << "malformed lines are left out";

  EXPECT_EQ(lines[0].major, 8u);
  EXPECT_EQ(lines[0].minor, 2u);
  EXPECT_EQ(lines[0].mountPoint, "/");
  EXPECT_EQ(lines[0].flags, uint32_t(MS_RELATIME)) << "rw and shared:1 add nothing";
  EXPECT_EQ(lines[0].fsType, "ext4");
  EXPECT_EQ(lines[0].source, "/dev/sda2");

  EXPECT_EQ(lines[1].root, "/sub");
  EXPECT_EQ(lines[1].mountPoint, "/srv/bind me");
  EXPECT_EQ(lines[1].flags, uint32_t(MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC));
  EXPECT_EQ(lines[2].fsType, "fuseblk");
  EXPECT_EQ(lines[4].flags, uint32_t(MS_NOATIME | MS_NODIRATIME | MS_NOSYMFOLLOW));
  EXPECT_EQ(lines[4].source, "/dev/disk/by-uuid/AB-CD");
  for (const auto &line : lines)
    EXPECT_EQ(line.flags & uint32_t(MS_SHARED | MS_SLAVE | MS_UNBINDABLE | MS_PRIVATE), 0u)
        << "propagation is never among the flags: " << line.mountPoint;

  EXPECT_EQ(diskarb::unescapeMountField("a\\011b\\134c\\\\d\\9"), "a\tb\\c\\\\d\\9");

  // Block devices only; a fuseblk file system counts under its source.
  auto names = [](uint32_t device) -> std::optional<std::pair<std::string, std::string>> {
    if (device == diskarb::deviceNumber(8, 2))
      return std::pair<std::string, std::string>("sda2", "sda");
    if (device == diskarb::deviceNumber(8, 17))
      return std::pair<std::string, std::string>("sdb1", "sdb");
    if (device == diskarb::deviceNumber(8, 33))
      return std::pair<std::string, std::string>("sdc1", "sdc");
    if (device == diskarb::deviceNumber(7, 1))
      return std::pair<std::string, std::string>("loop1", "loop1");
    return std::nullopt;
  };
  auto sources = [](const std::string &source) -> std::optional<uint32_t> {
    if (source == "/dev/sdc1")
      return diskarb::deviceNumber(8, 33);
    return std::nullopt;
  };
  auto entries = diskarb::mountEntriesFrom(lines, names, sources);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].deviceName, "sda2");
  EXPECT_EQ(entries[0].wholeName, "sda");
  EXPECT_EQ(entries[1].mountPoint, "/srv/bind me");
  EXPECT_EQ(entries[2].deviceName, "sdc1");
  EXPECT_EQ(entries[2].mountPoint, "/mnt/win");
  EXPECT_EQ(entries[3].deviceName, "loop1");
}

// ---------------------------------------------------------------------------
// Display names

TEST(DiskArbitrationBestName, CleanUpAndProductNames) {
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    const char *what;
    std::optional<std::string> media;
    bool whole;
    Names products;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"trailing Media and the old vendor", "Apple Computer, Inc. Disk Media", true, Names(std::vector<std::string>{}), "Apple Disk"},
      {"a slice keeps its name", "Apple Computer, Inc. Disk Media", false, Names{{"Acme 2000"}},
       "Apple Computer, Inc. Disk Media"},
      {"blanks around", "  Generic Disk \t", true, std::nullopt, "Generic Disk"},
      {"Media only at the end", "Media Reader", true, Names(std::vector<std::string>{}), "Media Reader"},
      {"a product name wins, trimmed", "Generic Media", true, Names{{"  Acme 2000  "}}, "Acme 2000"},
      {"a higher ancestor wins", "Generic Media", true, Names{{"Acme 2000", "Acme Enclosure"}}, "Acme Enclosure"},
      {"no product names keep the name", "Generic Media", true, Names(std::vector<std::string>{}), "Generic"},
      {"no media name", std::nullopt, true, Names(std::vector<std::string>{}), std::nullopt},
      {"no media name, a product name", std::nullopt, true, Names{{"Acme"}}, "Acme"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(KXDADisk::bestNameFrom(c.media, c.whole, c.products), c.expected) << c.what;
}

// ---------------------------------------------------------------------------
// IDENTIFY DEVICE geometry

namespace {

diskarb::IdentifyData identify(uint16_t word53, std::array<uint16_t, 3> defaults, std::array<uint16_t, 3> current) {
  diskarb::IdentifyData data{};
  auto set = [&](size_t index, uint16_t value) {
    data[2 * index] = static_cast<uint8_t>(value & 0xFF);
    data[2 * index + 1] = static_cast<uint8_t>(value >> 8);
  };
  set(0, 0x0040); // fixed medium
  set(1, defaults[0]);
  set(3, defaults[1]);
  set(6, defaults[2]);
  set(53, word53);
  set(54, current[0]);
  set(55, current[1]);
  set(56, current[2]);
  return data;
}

int64_t field(const plist::Dictionary &geometry, const char *key) {
  auto it = geometry.find(key);
  return it != geometry.end() && it->second.integer() ? *it->second.integer() : -1;
}

// hdparm's text form of IDENTIFY data: 256 hexadecimal words.
std::string hexWords(const diskarb::IdentifyData &data) {
  std::string text;
  char word[8];
  for (size_t i = 0; i < 256; ++i) {
    std::snprintf(word, sizeof word, "%04x%c", data[2 * i] | (data[2 * i + 1] << 8), i % 8 == 7 ? '\n' : ' ');
    text += word;
  }
  return text;
}

} // namespace

TEST(DiskArbitrationIdentify, WordsOfTheCurrentOrTheDefaultTranslation) {
  auto geometry = KXDADisk::geometryFromIdentify(identify(0x0007, {1000, 15, 62}, {16383, 16, 63}));
  EXPECT_EQ(field(geometry, kKXGeometryCylindersKey), 16383);
  EXPECT_EQ(field(geometry, kKXGeometryHeadsKey), 16);
  EXPECT_EQ(field(geometry, kKXGeometrySectorsKey), 63);
  EXPECT_EQ(geometry.count(kKXGeometryIsLogicalKey), 0u) << "no isLogical key";

  geometry = KXDADisk::geometryFromIdentify(identify(0, {1000, 15, 62}, {16383, 16, 63}));
  EXPECT_EQ(field(geometry, kKXGeometryCylindersKey), 1000);
  EXPECT_EQ(field(geometry, kKXGeometryHeadsKey), 15);
  EXPECT_EQ(field(geometry, kKXGeometrySectorsKey), 62);
}

TEST(DiskArbitrationIdentify, AgreesWithHdparm) {
  REQUIRE_TOOL("hdparm");
  struct Case {
    uint16_t word53;
    std::array<uint16_t, 3> defaults, current;
  };
  const Case cases[] = {
      {0x0007, {16383, 16, 63}, {16383, 16, 63}}, {0x0001, {1024, 255, 63}, {4092, 16, 63}},
      {0x0006, {1000, 15, 63}, {2000, 8, 32}},    {0x0000, {65535, 1, 1}, {0, 0, 0}},
      {0xFFFF, {1, 2, 3}, {65535, 255, 255}},
  };
  const std::regex row(R"(^\s*(cylinders|heads|sectors/track)\s+(\d+)\s+(\d+)\s*$)");
  for (const Case &c : cases) {
    const diskarb::IdentifyData data = identify(c.word53, c.defaults, c.current);
    TaskResult result = testsupport::run_tool({"hdparm", "--Istdin"}, hexWords(data));
    ASSERT_EQ(result.exitStatus, 0) << result.error;
    std::map<std::string, std::pair<int64_t, int64_t>> columns; // max, current
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_match(line, m, row))
        columns[m[1]] = {std::stoll(m[2]), std::stoll(m[3])};
    }
    ASSERT_EQ(columns.size(), 3u) << result.output << result.error;
    const bool current = c.word53 & 1;
    if (!current) {
      for (const auto &[name, values] : columns)
        EXPECT_EQ(values.second, 0) << "hdparm shows 0 as current without word 53 bit 0: " << name;
    }
    auto judged = [&](const char *name) { return current ? columns[name].second : columns[name].first; };
    auto geometry = KXDADisk::geometryFromIdentify(data);
    EXPECT_EQ(field(geometry, kKXGeometryCylindersKey), judged("cylinders")) << c.word53;
    EXPECT_EQ(field(geometry, kKXGeometryHeadsKey), judged("heads")) << c.word53;
    EXPECT_EQ(field(geometry, kKXGeometrySectorsKey), judged("sectors/track")) << c.word53;
  }
}
