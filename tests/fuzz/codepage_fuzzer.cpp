// The FAT code page loader over a code page file's bytes (plain in either
// byte order, or gzip), read from a memory file; whatever loads converts
// text made from the input both ways.  Seeds are shipped pages (single- and
// double-byte), unpacked, and one left packed.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "libfat/codepage.h"
#include "libfat/codepage_internal.h"
#include "platform/foundation/log.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string read_page(const std::string &path, bool unpack) {
  std::string out;
  if (!unpack) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
      return {};
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
      out.append(buffer, n);
    std::fclose(f);
    return out;
  }
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz)
    return {};
  char buffer[65536];
  int n;
  while ((n = gzread(gz, buffer, sizeof buffer)) > 0)
    out.append(buffer, size_t(n));
  gzclose(gz);
  return out;
}

void exercise(fat_codepage *page, const uint8_t *data, size_t size) {
  // Text to convert: a slice of the input, as bytes and as UTF-8.
  size_t take = size < 48 ? size : 48;
  const char *text = reinterpret_cast<const char *>(data + size - take);
  for (int policy = 0; policy < 5; policy++) {
    std::vector<char> out(64);
    size_t n;
    fat_codepage_decode(page, text, take, out.data(), out.size() - 1, &n, policy);
    fat_codepage_encode(page, text, take, out.data(), out.size() - 1, &n, policy);
    fat_codepage_decode(page, text, take, out.data(), 3, &n, policy);
  }
  for (unsigned entry = 0; entry < 8; entry++)
    fat_codepage_table(page, entry);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::write_seeds_if_asked([] {
    std::vector<fuzzsupport::Seed> seeds;
    for (const char *page : {"850", "864", "932"}) {
      std::string path = std::string(TAMSEL_CODEPAGE_DIR) + "/cp" + page + ".codepage.gz";
      std::string bytes = read_page(path, true);
      if (bytes.empty())
        return std::vector<fuzzsupport::Seed>{};
      seeds.emplace_back(std::string("cp") + page, bytes);
    }
    seeds.emplace_back("cp437.gz", read_page(std::string(TAMSEL_CODEPAGE_DIR) + "/cp437.codepage.gz", false));
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int fd = memfd_create("codepage", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
    return 0;
  LogCapture quiet;
  if (fat_codepage *page = fat_codepage_load(path.c_str()))
    exercise(page, data, size);
  fat_codepage_registry_reset();
  return 0;
}
