// KXUUID: RFC 4122 and GPT byte orders, judged by Python's uuid module and
// by what sgdisk writes and prints.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>

#include "shared/disk/KXUUID.h"
#include "tests/support/fixtures.h"

using testsupport::run_tool_ok;

namespace {

const uint8_t kEFISystemGPTOrder[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                        0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
const char *kEFISystem = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

std::string hex(const KXUUID::Bytes &b) {
  std::string s;
  char two[3];
  for (uint8_t x : b) {
    std::snprintf(two, sizeof two, "%02x", x);
    s += two;
  }
  return s;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
    s.pop_back();
  return s;
}

} // namespace

TEST(KXUUIDTest, EFISystemTypeFromGPTOrder) {
  KXUUID u = KXUUID::uuidFromLittleEndianBytesPtr(kEFISystemGPTOrder);
  EXPECT_EQ(u.stringValue(), kEFISystem);
  EXPECT_EQ(u.description(), kEFISystem);
  auto le = u.littleEndianBytes();
  EXPECT_EQ(0, std::memcmp(le.data(), kEFISystemGPTOrder, 16));
  EXPECT_EQ(KXUUID::uuidFromString(kEFISystem), u);
}

TEST(KXUUIDTest, GPTOrderIsItsOwnInverse) {
  for (int i = 0; i < 8; i++) {
    KXUUID u = KXUUID::uuid();
    EXPECT_EQ(KXUUID::swapGPTByteOrder(KXUUID::swapGPTByteOrder(u.bytes())), u.bytes());
    EXPECT_EQ(KXUUID::uuidFromLittleEndianBytes(u.littleEndianBytes()), u);
    EXPECT_EQ(u.toUuid().version(), 4);
  }
}

TEST(KXUUIDTest, DataStringsAndEquality) {
  std::vector<uint8_t> fifteen(15, 0xAB), twenty(20);
  for (size_t i = 0; i < twenty.size(); i++)
    twenty[i] = uint8_t(i);
  EXPECT_FALSE(KXUUID::uuidFromData(fifteen));
  auto u = KXUUID::uuidFromData(twenty);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->stringValue(), "00010203-0405-0607-0809-0A0B0C0D0E0F");

  for (const char *bad : {"", "not a uuid", "C12A7328F81F11D2BA4B00A0C93EC93B", "C12A7328-F81F-11D2-BA4B-00A0C93EC93",
                          "C12A7328-F81F-11D2-BA4B-00A0C93EC93BX", "G12A7328-F81F-11D2-BA4B-00A0C93EC93B"})
    EXPECT_FALSE(KXUUID::uuidFromString(bad)) << bad;
  auto lower = KXUUID::uuidFromString("c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->stringValue(), kEFISystem);

  KXUUID a = KXUUID::uuidFromLittleEndianBytesPtr(kEFISystemGPTOrder);
  KXUUID b = KXUUID::fromUuid(*Uuid::parse(kEFISystem));
  EXPECT_TRUE(a.isEqual(&b));
  EXPECT_FALSE(a.isEqual(nullptr));
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(std::hash<KXUUID>()(a), std::hash<KXUUID>()(b));
}

TEST(KXUUIDTest, RandomUUIDsAgreeWithPythonBytesLE) {
  REQUIRE_TOOL("python3");
  std::vector<KXUUID> uuids;
  std::string args;
  for (int i = 0; i < 6; i++) {
    uuids.push_back(KXUUID::uuid());
    args += hex(uuids.back().littleEndianBytes()) + "\n";
  }
  std::string out = run_tool_ok(
      {"python3", "-c",
       "import sys, uuid\nfor line in sys.stdin.read().split():\n print(str(uuid.UUID(bytes_le=bytes.fromhex(line))).upper())"},
      args);
  std::string expected;
  for (auto &u : uuids)
    expected += u.stringValue() + "\n";
  EXPECT_EQ(out, expected);
}

TEST(KXUUIDTest, GPTEntryWrittenBySgdisk) {
  REQUIRE_TOOL("sgdisk");
  testsupport::TempDir dir;
  std::string image = dir.file("gpt.img");
  testsupport::make_sparse_image(image, 4 << 20);
  KXUUID chosen = KXUUID::uuid();
  run_tool_ok({"sgdisk", "-n", "1:2048:+1M", "-t", "1:EF00", "-u", "1:" + chosen.stringValue(), image});

  // The first entry of the table at LBA 2: type GUID, then unique GUID.
  std::string entry = testsupport::read_file_range(image, 1024, 128);
  ASSERT_EQ(entry.size(), 128u);
  auto *raw = reinterpret_cast<const uint8_t *>(entry.data());
  KXUUID type = KXUUID::uuidFromLittleEndianBytesPtr(raw);
  KXUUID unique = KXUUID::uuidFromLittleEndianBytesPtr(raw + 16);
  EXPECT_EQ(type.stringValue(), kEFISystem);
  EXPECT_EQ(unique, chosen);

  std::string info = run_tool_ok({"sgdisk", "-i", "1", image});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m, std::regex("Partition GUID code: ([0-9A-F-]+)")));
  EXPECT_EQ(m[1].str(), type.stringValue());
  ASSERT_TRUE(std::regex_search(info, m, std::regex("Partition unique GUID: ([0-9A-F-]+)")));
  EXPECT_EQ(trim(m[1].str()), unique.stringValue());
}
