// Loading code page files: plain and gzip, both byte orders, the checks that
// refuse a file (leaving the registry unchanged), the folder loader and the
// registry's look-ups.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/stat.h>

#include "libfat/codepage.h"
#include "libfat/codepage_internal.h"
#include "platform/foundation/log.h"
#include "tests/libfat/codepage/cp_test_util.h"

using namespace cptest;
using testsupport::TempDir;

namespace {

// Builds the page most tests here start from: entries 0 and 1 are the decode and encode programs,
// entries 2 and 3 the tables. On decoding, 0x3201 at word 3 jumps to the emit at word 5 when F is
// not 0, so bytes outside 'A'..'Z' skip the look-up. On encoding, code points from 0x10000 up fail
// before the look-up, and an empty slot fails after it.
PageSpec sample(bool big = false) {
  PageSpec spec;
  spec.big_endian = big;
  spec.number = 1234;
  spec.name = "Sample page";
  // decode: 'A'..'Z' through a 16-bit table, the rest as themselves;
  // encode: through a 32-bit compare and an 8-bit table.
  spec.programs = {
      {W(0xA000), W('A'), W('Z'), W(0x3201), W(0x6101), W(0x7000)},
      {W(0x2000), D(0x10000), W(0x7150), W(0x6002), W(0x7020), W(0x7100)},
  };
  // 0x60 slots are enough because the program looks up letters only, and 'Z' is 0x5A.
  Table t16{16, std::vector<uint32_t>(0x60, 0)};
  for (uint32_t c = 'A'; c <= 'Z'; c++)
    t16.values[c] = c + 0x3B1 - 'A'; // Greek small letters
  // The highest slot filled below is 0x3CA, for 'Z'. A slot holding 0 counts as unmapped, which
  // includes slot 0 itself.
  Table t8{8, std::vector<uint32_t>(0x400, 0)};
  for (uint32_t c = 0; c < 0x80; c++)
    t8.values[c] = c;
  // Undoes t16: slot 0x3B3 holds 'C'. The letters keep their own slots too, so U+0043 and U+03B3
  // both encode to 0x43.
  for (uint32_t c = 'A'; c <= 'Z'; c++)
    t8.values[c + 0x3B1 - 'A'] = c;
  // The order fixes the numbers used in the programs: 0x6101 reads t16 as table 1, 0x6002 reads t8
  // as table 2.
  spec.tables = {t16, t8};
  return spec;
}

// The registry is shared by the whole process, so it is emptied after each test; otherwise pages
// of one test would show up in the look-ups of the next.
class CodepageLoad : public ::testing::Test {
protected:
  void TearDown() override { fat_codepage_registry_reset(); }
  // Loads `bytes` and expects a refusal that leaves the registry as it was.
  void expect_refused(const std::string &bytes, const char *why) {
    SCOPED_TRACE(why);
    // New pages go to the front of the list, so an unchanged first page shows that none was added.
    fat_codepage *before = fat_codepage_first();
    EXPECT_EQ(load_bytes(dir_, "bad.codepage", bytes), nullptr);
    EXPECT_EQ(fat_codepage_first(), before);
  }
  TempDir dir_;
};

TEST_F(CodepageLoad, BothOrdersPlainAndGzipConvertAlike) {
  const std::string le = build_page(sample(false)), be = build_page(sample(true));
  // The two magics are the same four bytes in reverse, as one 32-bit value stored in either order.
  ASSERT_EQ(le.substr(0, 4), "EGPC");
  ASSERT_EQ(be.substr(0, 4), "CPGE");
  // All four stay loaded together although they share number 1234; pages[0] is the reference for
  // the others.
  fat_codepage *pages[4] = {load_bytes(dir_, "le.codepage", le), load_bytes(dir_, "be.codepage", be),
                            load_bytes(dir_, "le.codepage.gz", gzip_bytes(le)),
                            load_bytes(dir_, "be.codepage.gz", gzip_bytes(be))};
  for (fat_codepage *p : pages) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fat_codepage_number(p), 1234u);
    EXPECT_STREQ(fat_codepage_name(p), "Sample page");
    // Header, offsets and programs in host order after loading: the
    // programs of every variant are the same words.
    for (unsigned e = 0; e < 2; e++) {
      const uint8_t *a = static_cast<const uint8_t *>(fat_codepage_table(pages[0], e));
      const uint8_t *b = static_cast<const uint8_t *>(fat_codepage_table(p, e));
      uint16_t count;
      // The 16-bit word count sits at offset 4 of a 6-byte program header. The decode program has
      // 6 words, so 6 + 2 * 6 = 18 bytes are compared.
      memcpy(&count, a + 4, 2);
      EXPECT_EQ(memcmp(a, b, 6 + 2 * size_t{count}), 0) << "program " << e;
    }
    // Two programs and two tables make N = 4, so 3 is the last valid entry and 4 the first
    // outside.
    EXPECT_EQ(fat_codepage_table(p, 4), nullptr);
    EXPECT_NE(fat_codepage_table(p, 3), nullptr);
  }
  std::string all;
  // Byte 0 is left out because the encode program refuses U+0000, which would break the round trip
  // under policy 0.
  for (int c = 1; c < 0x80; c++)
    all += static_cast<char>(c);
  const Result want = decode(pages[0], all, 0, 1024);
  EXPECT_EQ(want.rc, 0);
  EXPECT_NE(want.text.find("\xce\xb1\xce\xb2"), std::string::npos); // 'A' 'B' as alpha beta
  for (fat_codepage *p : pages) {
    Result r = decode(p, all, 0, 1024);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, want.text);
    Result back = encode(p, r.text, 0, 1024);
    EXPECT_EQ(back.rc, 0);
    EXPECT_EQ(back.text, all);
    // U+1F600 is not below 0x10000, so 0x7150 fails it and policy 1 puts '?' in its place.
    EXPECT_EQ(encode(p, "\xf0\x9f\x98\x80", 1).text, "?");
  }
}

TEST_F(CodepageLoad, RefusedFiles) {
  const std::string good = build_page(sample());
  {
    std::string big = good;
    big.resize(FAT_CODEPAGE_MAX_SIZE + 1, '\0');
    expect_refused(big, "over 1 MiB");
    // Dropping one padding byte reaches the limit exactly: the limit is inclusive, and zeros
    // behind the last table do no harm.
    big.resize(FAT_CODEPAGE_MAX_SIZE, '\0');
    EXPECT_NE(load_bytes(dir_, "max.codepage", big), nullptr) << "exactly 1 MiB loads";
  }
  {
    PageSpec spec = sample();
    spec.programs.clear();
    spec.tables.clear();
    expect_refused(build_page(spec), "N = 0");
  }
  // 167 bytes, one less than the header and the four offsets need.
  expect_refused(good.substr(0, 152 + 4 * 4 - 1), "shorter than 152 + 4 N");
  expect_refused(good.substr(0, 100), "shorter than the header");
  expect_refused("EG", "two bytes");
  expect_refused("", "empty");
  expect_refused(std::string(4096, 'x'), "neither magic nor gzip");
  expect_refused(gzip_bytes(std::string(4096, 'x')), "gzip of something else");
  expect_refused(gzip_bytes(""), "empty gzip stream");
  {
    std::string gz = gzip_bytes(good);
    expect_refused(gz.substr(0, gz.size() / 2), "truncated gzip stream");
  }
  // The compressed file is small, as zeros pack well, so the limit has to apply to the expanded
  // size.
  expect_refused(gzip_bytes(good + std::string(FAT_CODEPAGE_MAX_SIZE, '\0')),
                 "gzip stream of more than 1 MiB");
  // Copies the good file and overwrites `bytes` bytes at `at`. The page is little-endian, so the
  // plain memcpy relies on a little-endian host.
  auto patched = [&](size_t at, uint32_t value, int bytes) {
    std::string s = good;
    memcpy(&s[at], &value, bytes);
    return s;
  };
  expect_refused(patched(152 + 4 * 3, static_cast<uint32_t>(good.size()), 4), "table offset at the end");
  expect_refused(patched(152 + 4 * 1, 0x7FFFFFFF, 4), "program offset outside");
  // Only 4 bytes remain at this offset, too few for the 6-byte program header.
  expect_refused(patched(152, static_cast<uint32_t>(good.size() - 4), 4), "program header outside");
  {
    uint32_t offset;
    memcpy(&offset, &good[152], 4);
    // 0xFFFF words would take 131070 bytes, far more than the file holds.
    expect_refused(patched(offset + 4, 0xFFFF, 2), "program length outside");
  }
  EXPECT_EQ(fat_codepage_load((dir_.path() + "/missing.codepage").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(CodepageLoad, FolderLoadsCodePagesAndReportsBadOnes) {
  TempDir folder;
  auto write = [&](const std::string &name, const std::string &bytes) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // loader reads it.
    std::ofstream(folder.file(name), std::ios::binary) << bytes;
  };
  PageSpec a = sample();
  a.number = 1;
  PageSpec b = sample(true);
  b.number = 2;
  PageSpec c = sample();
  c.number = 3;
  write("a.codepage", build_page(a));
  write("b.codepage.gz", gzip_bytes(build_page(b)));
  // Valid content under a name that does not end in a code page suffix, so page 3 must stay
  // unknown.
  write("c.codepage.txt", build_page(c));
  write("bad.codepage", "not a code page");
  ASSERT_EQ(mkdir(folder.file("dir.codepage").c_str(), 0755), 0);
  LogCapture log;
  EXPECT_EQ(fat_codepage_load_directory(folder.path().c_str()), 2);
  EXPECT_TRUE(log.contains("unable to load codepage '" + folder.file("bad.codepage") + "'"));
  // One line in all: neither the .txt file nor the directory named dir.codepage is reported.
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_NE(fat_codepage_find(1), nullptr);
  EXPECT_NE(fat_codepage_find(2), nullptr);
  EXPECT_EQ(fat_codepage_find(3), nullptr);
  EXPECT_EQ(fat_codepage_load_directory(folder.file("none").c_str()), -1);
}

TEST_F(CodepageLoad, RegistryLookups) {
  PageSpec first = sample();
  first.number = 437;
  first.name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345-one";
  PageSpec second = sample(true);
  second.number = 437;
  second.name = "abcdefghijklmnopqrstuvwxyz012345-two";
  PageSpec other = sample();
  other.number = 850;
  other.name = "Other";
  fat_codepage *p1 = load_bytes(dir_, "1.codepage", build_page(first));
  fat_codepage *p2 = load_bytes(dir_, "2.codepage", build_page(second));
  fat_codepage *p3 = load_bytes(dir_, "3.codepage", build_page(other));
  ASSERT_TRUE(p1 && p2 && p3);
  EXPECT_EQ(fat_codepage_find(437), p2) << "the most recently loaded";
  EXPECT_EQ(fat_codepage_find(850), p3);
  EXPECT_EQ(fat_codepage_find(1252), nullptr);
  // 32 characters decide, case ignored: the most recent of the two matches.
  EXPECT_EQ(fat_codepage_find_name("abcdefghijklmnopqrstuvwxyz012345-anything"), p2);
  EXPECT_EQ(fat_codepage_find_name("OTHER"), p3);
  EXPECT_EQ(fat_codepage_find_name("Oth"), nullptr);
  // Only 31 characters, one short of the 32 that decide, so it must not match as a prefix.
  EXPECT_EQ(fat_codepage_find_name("abcdefghijklmnopqrstuvwxyz01234"), nullptr);
  std::vector<fat_codepage *> order;
  for (fat_codepage *p = fat_codepage_first(); p; p = fat_codepage_next(p))
    order.push_back(p);
  EXPECT_EQ(order, (std::vector<fat_codepage *>{p3, p2, p1}));
}

} // namespace
