// Fuzzing: damaged code page files (plain, big-endian and gzip) through the
// loader, and random input through decode and encode of whatever loads,
// plus random programs.  A fixed number of rounds within a few seconds;
// every run must end and stay clean under ASan.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "libfat/codepage.h"
#include "libfat/codepage_internal.h"
#include "platform/foundation/log.h"
#include "tests/libfat/codepage/cp_test_util.h"

using namespace cptest;
using testsupport::TempDir;

namespace {

std::string random_bytes(std::mt19937 &rng, size_t n) {
  std::string s(n, '\0');
  for (char &c : s)
    c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Runs a few random conversions through a loaded page.
void exercise(fat_codepage *page, std::mt19937 &rng) {
  for (int i = 0; i < 8; i++) {
    std::string in = random_bytes(rng, rng() % 24);
    if (rng() % 3 == 0) // mostly valid UTF-8 for the encoder
      in = utf8(rng() % 0x80) + utf8(0x80 + rng() % 0x780) + utf8(0x800 + rng() % 0xD000) + utf8(0x10000 + rng() % 0x100000);
    size_t size = rng() % 40;
    int policy = static_cast<int>(rng() % 5);
    std::vector<char> out(size + 1, 'x');
    size_t n;
    int r1 = fat_codepage_decode(page, in.data(), in.size(), out.data(), size, &n, policy);
    int r2 = fat_codepage_encode(page, in.data(), in.size(), out.data(), size, &n, policy);
    EXPECT_TRUE(r1 == 0 || r1 == -1 || r1 == -2);
    EXPECT_TRUE(r2 == 0 || r2 == -1 || r2 == -2);
    fat_codepage_table(page, static_cast<unsigned>(rng() % 8));
  }
}

void damage(std::string &s, std::mt19937 &rng) {
  if (s.empty())
    return;
  int edits = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < edits; i++) {
    // Mostly the header, the offsets and the programs.
    size_t at = rng() % (rng() % 2 ? std::min<size_t>(s.size(), 1024) : s.size());
    switch (rng() % 5) {
    case 0: s[at] = static_cast<char>(rng()); break;
    case 1: s[at] ^= static_cast<char>(1u << (rng() % 8)); break;
    case 2: s[at] = static_cast<char>(rng() % 2 ? 0xFF : 0x00); break;
    case 3: s.resize(at); return;
    default: // a header field or offset
      if (s.size() >= 200) {
        size_t field = 140 + rng() % 60;
        s[field] = static_cast<char>(rng());
      }
    }
  }
}

TEST(CodepageFuzz, DamagedFilesAndRandomInput) {
  TempDir dir;
  // Seeds: shipped pages (single- and double-byte) and a hand-built
  // big-endian page with every operand form.
  std::vector<std::string> seeds;
  for (int page : {850, 864, 932})
    seeds.push_back(gunzip_file(shipped_dir() + "/cp" + std::to_string(page) + ".codepage.gz"));
  for (const std::string &seed : seeds)
    ASSERT_GT(seed.size(), 1000u);
  PageSpec spec;
  spec.big_endian = true;
  spec.programs = {{W(0x2000), D(0x12345), W(0xA100), D(1), D(0x100), W(0x3501), W(0x72FF), W(0x6101), W(0x7020), W(0x7100)},
                   {W(0x5000), D(7), W(0xA000), W(1), W(2), W(0x6000), W(1), W(0x9000), W(3), W(0x7000)}};
  spec.tables = {{16, std::vector<uint32_t>(0x200, 0x41)}, {8, std::vector<uint32_t>(0x100, 0x42)}};
  seeds.push_back(build_page(spec));

  std::mt19937 rng(20261217);
  LogCapture log;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int rounds = 0, loaded = 0;
  for (; rounds < 4000 && std::chrono::steady_clock::now() < deadline; rounds++) {
    std::string bytes = seeds[rng() % seeds.size()];
    damage(bytes, rng);
    if (rng() % 4 == 0) {
      bytes = gzip_bytes(bytes, 1);
      if (rng() % 4 == 0)
        damage(bytes, rng);
    }
    if (fat_codepage *page = load_bytes(dir, "f.codepage", bytes)) {
      loaded++;
      exercise(page, rng);
    }
    // Random programs on an intact table layout.
    PageSpec random;
    random.big_endian = rng() % 2;
    for (int p = 0; p < 2; p++) {
      Words words;
      size_t n = 1 + rng() % 12;
      for (size_t i = 0; i < n; i++)
        words.push_back(W(rng() & 0xFFFF));
      random.programs.push_back(words);
    }
    random.tables = {{8, std::vector<uint32_t>(rng() % 64, 1)}, {16, std::vector<uint32_t>(rng() % 64, 0x3000)}, {32, std::vector<uint32_t>(rng() % 64, 0x10000)}};
    if (fat_codepage *page = load_bytes(dir, "r.codepage", build_page(random)))
      exercise(page, rng);
    if (rounds % 64 == 0) {
      fat_codepage_registry_reset();
      log.clear();
    }
  }
  fat_codepage_registry_reset();
  EXPECT_GT(loaded, 0);
  std::cout << rounds << " rounds, " << loaded << " damaged files loaded\n";
}

} // namespace
