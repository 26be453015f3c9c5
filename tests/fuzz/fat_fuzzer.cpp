// FAT open and folder listing over a volume's bytes: the input is the
// volume (zeros after it, up to 4 MiB) in an in-memory cache, opened for
// reading; the root and two folders below it are listed, and a file in each
// read.  Seeds are FAT12 and FAT16 volumes made by mkfs.fat and mtools.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libfat/fat.h"
#include "platform/foundation/log.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr uint64_t kVolumeBytes = 4ull << 20;

// mkfs.fat and mtools in a temporary folder; the volume's bytes.
std::string seed_volume(const std::string &fat, uint64_t bytes) {
  std::string base = std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string dir = base + "/tamsel-fat-seed-XXXXXX";
  if (!mkdtemp(dir.data()))
    return {};
  const std::string img = "'" + dir + "/v.img'", data = "'" + dir + "/data'";
  std::vector<std::string> commands = {
      "truncate -s " + std::to_string(bytes) + " " + img,
      "mkfs.fat -F " + fat + " -s 1 -n FUZZ " + img + " >/dev/null",
      "mmd -i " + img + " ::/A ::/A/B",
      "head -c 3000 /dev/zero | tr '\\0' x > " + data,
      "mcopy -i " + img + " " + data + " ::/F0.BIN",
      "mcopy -i " + img + " " + data + " ::/A/F1.BIN",
      "mcopy -i " + img + " " + data + " ::/A/B/LAST.DAT",
      "mcopy -i " + img + " " + data + " ::/A/B/LONG-FILE-NAME.TXT",
  };
  bool ok = true;
  for (const std::string &command : commands)
    ok = ok && std::system(("MTOOLS_SKIP_CHECK=1 " + command).c_str()) == 0;
  std::ostringstream out;
  if (ok)
    out << std::ifstream(dir + "/v.img", std::ios::binary).rdbuf();
  unlink((dir + "/v.img").c_str());
  unlink((dir + "/data").c_str());
  rmdir(dir.c_str());
  if (!ok)
    std::fprintf(stderr, "mkfs.fat or mtools failed (both are in deps/apt-packages.txt)\n");
  return fuzzsupport::trim_zeros(out.str());
}

void list(fat_volume *v, const char *path) {
  fat_dir *d = fat_opendir(v, path, nullptr);
  if (!d)
    return;
  fat_dirent e;
  for (uint32_t i = 0; i < 256 && fat_readdir(d, i, &e) == 0; i++) {
  }
  fat_dir_lookup(d, "LAST.DAT", &e);
  fat_closedir(d);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::write_seeds_if_asked([] {
    std::vector<fuzzsupport::Seed> seeds;
    for (auto &[fat, bytes] : std::vector<std::pair<std::string, uint64_t>>{{"12", 1 << 20}, {"16", kVolumeBytes}}) {
      std::string volume = seed_volume(fat, bytes);
      if (volume.empty())
        return std::vector<fuzzsupport::Seed>{};
      seeds.emplace_back("fat" + fat, volume);
    }
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kVolumeBytes)
    return 0;
  LogCapture quiet;
  cache *c = fuzzsupport::memory_image(data, size, kVolumeBytes);
  if (!c)
    return 0;
  if (fat_volume *v = fat_fs_open(c, 0, cache_size(c), "r")) {
    for (const char *path : {"/", "A", "A/B"})
      list(v, path);
    for (const char *path : {"F0.BIN", "A/F1.BIN", "A/B/LAST.DAT"})
      if (fat_file *f = fat_open(v, path, "r")) {
        char buffer[4096];
        fat_read(f, 0, buffer, sizeof buffer);
        fat_close(f);
      }
    fat_fs_close(v);
  }
  cache_release(c);
  return 0;
}
