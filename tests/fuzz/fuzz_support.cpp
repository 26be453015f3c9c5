#include "tests/fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/fixtures/storage/fault_cache.h"

namespace fuzzsupport {

void write_seeds_if_asked(const std::function<std::vector<Seed>()> &make) {
  const char *dir = std::getenv("TAMSEL_FUZZ_SEED_DIR");
  if (!dir || !*dir)
    return;
  std::vector<Seed> seeds = make();
  int status = seeds.empty() ? 1 : 0;
  for (const Seed &seed : seeds) {
    std::string path = std::string(dir) + "/" + seed.first;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(seed.second.data(), 1, seed.second.size(), f) != seed.second.size()) {
      std::fprintf(stderr, "cannot write the seed %s\n", path.c_str());
      status = 1;
    }
    if (f && std::fclose(f) != 0)
      status = 1;
  }
  std::fprintf(stderr, "%zu seeds written to %s\n", seeds.size(), dir);
  std::exit(status);
}

std::string trim_zeros(std::string bytes) {
  size_t end = bytes.find_last_not_of('\0');
  bytes.resize(end == std::string::npos ? 0 : end + 1);
  return bytes;
}

cache *memory_image(const uint8_t *data, size_t size, uint64_t min_size) {
  uint64_t bytes = std::max<uint64_t>(size, min_size);
  bytes = (bytes + 511) / 512 * 512;
  cache *c = storagefixtures::memory_cache_create(bytes, 512);
  if (c && size)
    std::memcpy(storagefixtures::fault_cache_bytes(c), data, size);
  return c;
}

std::string cache_bytes(cache *c) {
  return std::string(reinterpret_cast<const char *>(storagefixtures::fault_cache_bytes(c)),
                     storagefixtures::fault_cache_length(c));
}

} // namespace fuzzsupport
