// VMDK images over an image file's bytes in memory: a sparse extent (its
// header, descriptor, grain directories and tables) or a descriptor file
// (whose extents and parents cannot be found: the memory cache has no
// related files).  An image that opens is read at both ends, written and
// flushed.  Seeds are sparse images made by qemu-img.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libfsutils/vmdk-cache.h"
#include "platform/foundation/log.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// qemu-img and qemu-io in a temporary folder; the image's bytes.
std::string qemu_image(const std::string &subformat, const std::vector<std::string> &writes) {
  std::string base = std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string dir = base + "/tamsel-vmdk-seed-XXXXXX";
  if (!mkdtemp(dir.data()))
    return {};
  std::string image = dir + "/seed.vmdk";
  std::string command = "qemu-img create -q -f vmdk -o subformat=" + subformat + " '" + image + "' 1M";
  bool ok = std::system(command.c_str()) == 0;
  for (const std::string &w : writes)
    ok = ok && std::system(("qemu-io -f vmdk -c '" + w + "' '" + image + "' >/dev/null").c_str()) == 0;
  std::ostringstream bytes;
  if (ok)
    bytes << std::ifstream(image, std::ios::binary).rdbuf();
  unlink(image.c_str());
  rmdir(dir.c_str());
  if (!ok)
    std::fprintf(stderr, "qemu-img or qemu-io failed (both are in deps/apt-packages.txt)\n");
  return bytes.str();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::write_seeds_if_asked([] {
    std::vector<fuzzsupport::Seed> seeds;
    for (auto &[name, writes] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"empty", {}}, {"written", {"write -P 0x42 0 1000", "write -P 0x43 700000 70000"}}}) {
      std::string bytes = qemu_image("monolithicSparse", writes);
      if (bytes.empty())
        return std::vector<fuzzsupport::Seed>{};
      seeds.emplace_back(name, bytes);
    }
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  LogCapture quiet;
  cache *file = fuzzsupport::memory_image(data, size, 0);
  if (!file)
    return 0;
  cache *image = vmdk_cache_open(file, nullptr);
  cache_release(file);
  if (!image)
    return 0;
  static std::vector<char> buffer(1 << 20);
  uint64_t disk = cache_size(image);
  uint64_t length = std::min<uint64_t>(disk, buffer.size());
  (void)cache_read(image, 0, buffer.data(), length);
  (void)cache_read(image, disk - length, buffer.data(), length);
  if (disk >= 4) {
    (void)cache_write(image, (size > 8 ? data[size - 1] * 4099u : 0) % (disk - 3), "fuzz", 4);
    (void)cache_flush(image);
  }
  (void)vmdk_disk_usage(image);
  cache_release(image);
  return 0;
}
