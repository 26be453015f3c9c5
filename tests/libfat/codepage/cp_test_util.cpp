/*
 * Builds code page files byte by byte, packs and unpacks them with gzip, and runs the library's
 * loader and converters on them. A PageSpec becomes a byte string in build_page, may pass through
 * gzip_bytes, and reaches the library as a file written by load_bytes. decode and encode then turn
 * the library's buffer and length results into a Result that tests can compare.
 */
#include "tests/libfat/codepage/cp_test_util.h"

#include <cstring>
#include <fstream>

#include <zlib.h>

namespace cptest {

namespace {

void put(std::string &out, uint32_t v, int bytes, bool big) {
  for (int i = 0; i < bytes; i++) {
    int shift = big ? 8 * (bytes - 1 - i) : 8 * i;
    out.push_back(static_cast<char>(v >> shift & 0xFF));
  }
}

void align4(std::string &s) {
  while (s.size() % 4)
    s.push_back('\0');
}

} // namespace

std::string build_page(const PageSpec &spec) {
  const bool big = spec.big_endian;
  std::vector<std::string> blobs;
  for (const Words &words : spec.programs) {
    std::string blob;
    put(blob, 1, 4, big);
    size_t count = 0;
    // The count is in 16-bit words, so a wide item counts twice: one narrow, one wide and one
    // narrow item give 4.
    for (const Item &item : words)
      count += item.wide ? 2 : 1;
    put(blob, static_cast<uint32_t>(count), 2, big);
    for (const Item &item : words)
      put(blob, item.value, item.wide ? 4 : 2, big);
    blobs.push_back(blob);
  }
  for (const Table &table : spec.tables) {
    std::string blob;
    for (uint32_t v : table.values)
      put(blob, v, table.width / 8, big);
    blobs.push_back(blob);
  }
  const size_t n = blobs.size();
  std::string out;
  put(out, FAT_CODEPAGE_MAGIC, 4, big);
  put(out, 1, 4, big);
  put(out, spec.number, 4, big);
  std::string name = spec.name;
  name.resize(128, '\0');
  out += name;
  out.append(8, '\0');
  put(out, spec.bias, 2, big);
  put(out, static_cast<uint32_t>(n), 2, big);
  // The header is 152 bytes, followed by one 4-byte offset per blob. Offsets are worked out before
  // any blob is written, so the rounding here must match align4 below: with two blobs the first
  // starts at 160, and if it is 10 bytes long the second starts at 172, not 170.
  size_t pos = 152 + 4 * n;
  std::vector<size_t> offsets;
  for (const std::string &blob : blobs) {
    pos = (pos + 3) & ~size_t{3};
    offsets.push_back(pos);
    pos += blob.size();
  }
  for (size_t o : offsets)
    put(out, static_cast<uint32_t>(o), 4, big);
  for (size_t i = 0; i < n; i++) {
    align4(out);
    out += blobs[i];
  }
  return out;
}

std::string gzip_bytes(const std::string &bytes, int level) {
  z_stream z{};
  // Adding 16 to the 15 window bits makes zlib write a gzip wrapper instead of its own. The output
  // is sized from deflateBound so that one Z_FINISH call can complete the stream.
  deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string gunzip_file(const std::string &path) {
  std::string out;
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz)
    return out;
  char buffer[65536];
  int n;
  // A read error ends the loop like the end of the file does, keeping what was read so far, and a
  // file that cannot be opened gives an empty string; callers should check the size.
  while ((n = gzread(gz, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

fat_codepage *load_bytes(const testsupport::TempDir &dir, const std::string &name,
                         const std::string &bytes) {
  std::string path = dir.file(name);
  {
    // The inner block closes the stream, so the bytes are on file before the loader opens it.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return fat_codepage_load(path.c_str());
}

Result decode(const fat_codepage *page, const std::string &bytes, int policy, size_t size) {
  // The spare byte keeps the buffer pointer valid when size is 0. The 0x7f fill and the 0xDEAD
  // length make output that was not written recognisable, and strnlen stays within size even if no
  // terminator was stored.
  std::vector<char> buffer(size + 1, '\x7f');
  Result r;
  r.out_length = 0xDEAD;
  r.rc = fat_codepage_decode(page, bytes.data(), bytes.size(), buffer.data(), size, &r.out_length,
                             policy);
  if (size)
    r.text.assign(buffer.data(), strnlen(buffer.data(), size));
  return r;
}

Result encode(const fat_codepage *page, const std::string &text, int policy, size_t size) {
  std::vector<char> buffer(size + 1, '\x7f');
  Result r;
  r.out_length = 0xDEAD;
  r.rc = fat_codepage_encode(page, text.data(), text.size(), buffer.data(), size, &r.out_length,
                             policy);
  if (size)
    r.text.assign(buffer.data(), strnlen(buffer.data(), size));
  return r;
}

// The ranges take one to four bytes: 0x20AC falls in the third and gives E2 82 AC. Surrogates are
// not refused but encoded as three bytes.
std::string utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | cp >> 6);
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | cp >> 12);
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | cp >> 18);
    s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

std::string shipped_dir() { return TAMSEL_CODEPAGE_DIR; }
std::string python3() { return TAMSEL_PYTHON3; }

} // namespace cptest
