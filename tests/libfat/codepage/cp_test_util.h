// Helpers of the code page tests: hand-built code page files in either byte
// order, conversions into strings, the shipped pages and the generator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libfat/codepage.h"
#include "tests/support/fixtures.h"

namespace cptest {

// One item of a program: a 16-bit word, or a 32-bit operand (two words in
// the file's byte order, as one value).
struct Item {
  uint32_t value;
  bool wide;
};
inline Item W(uint32_t v) { return {v, false}; }
inline Item D(uint32_t v) { return {v, true}; }
using Words = std::vector<Item>;

struct Table {
  int width; // 8, 16 or 32
  std::vector<uint32_t> values;
};

struct PageSpec {
  uint32_t number = 437;
  std::string name = "TEST";
  uint16_t bias = 2;
  std::vector<Words> programs; // entry 0 decode, entry 1 encode
  std::vector<Table> tables;   // entries from `bias` on
  bool big_endian = false;
};

// The file's bytes.
std::string build_page(const PageSpec &spec);
std::string gzip_bytes(const std::string &bytes, int level = 9);
// The contents of a gzip file.
std::string gunzip_file(const std::string &path);

// Writes `bytes` to dir/name and loads it.
fat_codepage *load_bytes(const testsupport::TempDir &dir, const std::string &name,
                         const std::string &bytes);

struct Result {
  int rc = 0;
  std::string text;      // the output up to its terminating zero
  size_t out_length = 0; // what the whole output needs
};
Result decode(const fat_codepage *page, const std::string &bytes, int policy, size_t size = 256);
Result encode(const fat_codepage *page, const std::string &utf8, int policy, size_t size = 256);

// UTF-8 of one code point.
std::string utf8(uint32_t cp);

// The folder of the shipped pages, and python3 (which runs the generator,
// TAMSEL_CODEPAGE_GENERATOR, and the judge, TAMSEL_CODEPAGE_PYTHON_JUDGE).
std::string shipped_dir();
std::string python3();

} // namespace cptest
