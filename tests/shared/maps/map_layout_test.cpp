// The on-disk layouts of the three schemes, read straight through their
// declarations (no map reader) from disks that sfdisk, sgdisk and parted
// made, and compared with what those tools (or mmls) report.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <zlib.h>

#include "libfsutils/endian.h"
#include "shared/maps/apm/ApplePartitionMap.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "tests/shared/maps/gpt/gpt_test_support.h"
#include "tests/support/fixtures.h"

using testsupport::read_file_range;
using testsupport::run_tool_ok;
using testsupport::TempDir;

namespace {

template <typename T> T readStruct(const std::string &image, uint64_t offset) {
  std::string bytes = read_file_range(image, offset, sizeof(T));
  T t;
  std::memcpy(&t, bytes.data(), sizeof t);
  return t;
}

struct Listed {
  uint64_t start, size;
  std::string type;
  bool bootable;
  bool operator==(const Listed &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Listed &l) {
  return os << "{" << l.start << "+" << l.size << " " << l.type << (l.bootable ? " *" : "") << "}";
}

} // namespace

TEST(MapLayouts, MBRAndEBRAsSfdiskReportsThem) {
  REQUIRE_TOOL("sfdisk");
  TempDir dir;
  std::string image = dir.file("disk.img");
  testsupport::make_sparse_image(image, 16 << 20);
  run_tool_ok({"sfdisk", "-q", image}, "label: dos\nlabel-id: 0x1234abcd\nstart=2048, size=2048, type=83, bootable\n"
                                       "start=6144, type=5\nstart=8192, size=1024, type=7\n");
  std::string json = run_tool_ok({"sfdisk", "-J", image});
  std::vector<Listed> theirs;
  std::regex row(R"re("start": (\d+),\s*"size": (\d+),\s*"type": "([0-9a-f]+)"(,\s*"bootable": true)?)re");
  for (std::sregex_iterator it(json.begin(), json.end(), row), end; it != end; ++it)
    theirs.push_back({std::stoull((*it)[1]), std::stoull((*it)[2]), (*it)[3], (*it)[4].matched});

  auto mbr = readStruct<pc_partmap>(image, 0);
  ASSERT_TRUE(pc_has_signature(mbr));
  EXPECT_EQ(load_le32(mbr.diskSignature), 0x1234abcdu);
  std::vector<Listed> ours;
  uint64_t ebr = 0;
  for (const auto &e : mbr.entries) {
    if (e.type == 0)
      continue;
    char type[8];
    snprintf(type, sizeof type, "%x", e.type);
    ours.push_back({load_le32(e.firstLBA), load_le32(e.blockCount), type, e.status == kPCStatusActive});
    if (pc_is_extended_type(e.type))
      ebr = load_le32(e.firstLBA);
  }
  ASSERT_NE(ebr, 0u);
  // The logical partition counts from its extended boot record.
  auto table = readStruct<pc_partmap>(image, ebr * 512);
  ASSERT_TRUE(pc_has_signature(table));
  const pc_partrec &logical = table.entries[0];
  char type[8];
  snprintf(type, sizeof type, "%x", logical.type);
  ours.push_back(
      {ebr + load_le32(logical.firstLBA), load_le32(logical.blockCount), type, logical.status == kPCStatusActive});
  EXPECT_EQ(table.entries[1].type, 0);
  EXPECT_EQ(ours, theirs);
}

TEST(MapLayouts, GPTHeaderAndEntriesAsSgdiskReportsThem) {
  REQUIRE_TOOL("sgdisk");
  TempDir dir;
  std::string image = dir.file("disk.img");
  gpttest::sgdiskImage(image, 16 << 20,
                       {"-n", "1:2048:+1M", "-t", "1:ef00", "-n", "3:6144:+2M", "-t", "3:8300", "-c", "3:three"});
  gpttest::Layout theirs = gpttest::sgdiskLayout(image);
  namespace H = gpt_header;
  const uint64_t N = (16 << 20) / 512;
  for (uint64_t lba : {uint64_t(1), N - 1}) {
    SCOPED_TRACE(lba);
    std::string h = read_file_range(image, lba * 512, 512);
    auto *p = reinterpret_cast<const uint8_t *>(h.data());
    EXPECT_EQ(std::memcmp(p + H::kSignature, kGPTSignature, 8), 0);
    EXPECT_EQ(load_le32(p + H::kRevision), H::kRevision1);
    const uint32_t size = load_le32(p + H::kHeaderSize);
    EXPECT_EQ(size, H::kFieldsEnd);
    std::string zeroed = h.substr(0, size);
    std::memset(zeroed.data() + H::kHeaderCRC, 0, 4);
    EXPECT_EQ(load_le32(p + H::kHeaderCRC), uint32_t(crc32(0, reinterpret_cast<const Bytef *>(zeroed.data()), size)));
    EXPECT_EQ(load_le64(p + H::kMyLBA), lba);
    EXPECT_EQ(load_le64(p + H::kAlternateLBA), lba == 1 ? N - 1 : 1);
    EXPECT_EQ(load_le64(p + H::kFirstUsableLBA), theirs.firstUsable);
    EXPECT_EQ(load_le64(p + H::kLastUsableLBA), theirs.lastUsable);
    EXPECT_EQ(KXUUID::uuidFromLittleEndianBytesPtr(p + H::kDiskGUID).description(), theirs.diskGUID);
    EXPECT_EQ(load_le32(p + H::kNumEntries), theirs.entries);
    EXPECT_EQ(load_le32(p + H::kEntrySize), kGPTEntrySize);
    const uint64_t arrayLBA = load_le64(p + H::kEntryArrayLBA);
    std::string array = read_file_range(image, arrayLBA * 512, theirs.entries * kGPTEntrySize);
    EXPECT_EQ(load_le32(p + H::kEntryArrayCRC),
              uint32_t(crc32(0, reinterpret_cast<const Bytef *>(array.data()), uInt(array.size()))));
    std::vector<gpttest::Entry> ours;
    for (unsigned i = 0; i < theirs.entries; ++i) {
      guid_partition_entry e;
      std::memcpy(&e, array.data() + i * kGPTEntrySize, sizeof e);
      if (KXUUID::uuidFromLittleEndianBytesPtr(e.typeGUID).description() == "00000000-0000-0000-0000-000000000000")
        continue;
      gpttest::Entry x;
      x.number = i + 1;
      x.first = load_le64(e.firstLBA);
      x.last = load_le64(e.lastLBA);
      x.typeGUID = KXUUID::uuidFromLittleEndianBytesPtr(e.typeGUID).description();
      x.uniqueGUID = KXUUID::uuidFromLittleEndianBytesPtr(e.uniqueGUID).description();
      x.attributes = load_le64(e.attributes);
      for (size_t u = 0; u < kGPTNameUnits && (e.name[2 * u] || e.name[2 * u + 1]); ++u)
        x.name += char(e.name[2 * u]); // ASCII names here
      ours.push_back(x);
    }
    EXPECT_EQ(ours, theirs.partitions);
  }
}

TEST(MapLayouts, AppleMapEntriesAsMmlsReportsThem) {
  REQUIRE_TOOL("parted");
  REQUIRE_TOOL("mmls");
  TempDir dir;
  std::string image = dir.file("disk.img");
  testsupport::make_sparse_image(image, 8 << 20);
  run_tool_ok({"parted", "-s", image, "mklabel", "mac", "mkpart", "one", "hfs+", "1MiB", "2MiB", "mkpart", "two",
               "hfs+", "3MiB", "4MiB"});
  // mmls numbers the entries from slot 000 = entry 1.
  std::string out = run_tool_ok({"mmls", "-t", "mac", image});
  std::vector<std::pair<unsigned, Listed>> theirs;
  std::regex row(R"(^\d+:\s+(\d+)\s+(\d+)\s+\d+\s+(\d+)\s+(\S+))");
  std::stringstream ss(out);
  for (std::string l; std::getline(ss, l);) {
    std::smatch m;
    if (std::regex_search(l, m, row))
      theirs.push_back({unsigned(std::stoul(m[1])) + 1, {std::stoull(m[2]), std::stoull(m[3]), m[4], false}});
  }
  std::sort(theirs.begin(), theirs.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  ASSERT_FALSE(theirs.empty());

  std::string block0 = read_file_range(image, 0, 512);
  auto *d = reinterpret_cast<const uint8_t *>(block0.data());
  EXPECT_EQ(std::memcmp(d + kDdrSignature, kAppleDriverDescriptorSignature, 2), 0);
  EXPECT_EQ(unsigned(d[kDdrBlockSize] << 8 | d[kDdrBlockSize + 1]), 512u);
  EXPECT_EQ(load_be32(d + kDdrBlockCount), (8u << 20) / 512);
  std::vector<std::pair<unsigned, Listed>> ours;
  std::string first = read_file_range(image, 512, kAppleEntrySize);
  const uint32_t count = load_be32(reinterpret_cast<const uint8_t *>(first.data()) + kDpmeMapEntries);
  for (uint32_t i = 1; i <= count; ++i) {
    std::string entry = read_file_range(image, uint64_t(i) * 512, kAppleEntrySize);
    auto *e = reinterpret_cast<const uint8_t *>(entry.data());
    EXPECT_EQ(std::memcmp(e + kDpmeSignature, kAppleEntrySignature, 2), 0) << i;
    EXPECT_EQ(load_be32(e + kDpmeMapEntries), count) << i;
    std::string type(reinterpret_cast<const char *>(e + kDpmeType), kDpmeNameSize);
    type.resize(strnlen(type.c_str(), kDpmeNameSize));
    ours.push_back({i, {load_be32(e + kDpmePBlockStart), load_be32(e + kDpmePBlocks), type, false}});
  }
  EXPECT_EQ(ours, theirs);
}
