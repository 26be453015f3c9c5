// NTFS open, check and a walk of the root folder over a volume's bytes: the
// input is the volume (zeros after it, up to kVolumeBytes) in an in-memory
// cache, opened for reading (dirty volumes accepted), checked without
// fixing, and its root index walked and searched.  Seeds are small volumes
// our formatter makes, with a few files in the root.
#include <cstdlib>
#include <string>
#include <vector>

#include "libntfs/ntfs.h"
#include "platform/foundation/log.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr uint64_t kVolumeBytes = 8ull << 20;

std::string seed_volume(int files) {
  cache *c = fuzzsupport::memory_image(nullptr, 0, kVolumeBytes);
  ntfs_volume *vol = ntfs_alloc_volume();
  if (!c || !vol || ntfs_format_volume(vol, c, 0, kVolumeBytes, "Fuzz") != 0) {
    if (vol)
      ntfs_free_volume(vol);
    if (c)
      cache_release(c);
    return {};
  }
  for (int i = 0; i < files; i++)
    if (uint8_t *record = ntfs_new_file(vol, NTFS_FILE_ROOT, ("file" + std::to_string(i)).c_str(), 100 * i, 0x20))
      ntfs_release_file(record);
  ntfs_close_volume(vol);
  std::string bytes = fuzzsupport::trim_zeros(fuzzsupport::cache_bytes(c));
  cache_release(c);
  return bytes;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::write_seeds_if_asked([] {
    std::vector<fuzzsupport::Seed> seeds;
    for (int files : {0, 6}) {
      std::string bytes = seed_volume(files);
      if (bytes.empty())
        return std::vector<fuzzsupport::Seed>{};
      seeds.emplace_back("files" + std::to_string(files), bytes);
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
  ntfs_volume *vol = c ? ntfs_alloc_volume() : nullptr;
  if (!vol) {
    if (c)
      cache_release(c);
    return 0;
  }
  if (ntfs_open_volume(vol, c, 0, cache_size(c), "r!") != 0) {
    ntfs_free_volume(vol);
    cache_release(c);
    return 0;
  }
  ntfs_check_volume(vol, 0);
  ntfs_verify_index(vol, NTFS_FILE_ROOT, false);
  for (const char *name : {"file3", "$MFT", "missing"})
    ntfs_lookup_name(vol, NTFS_FILE_ROOT, name);
  char label[300];
  ntfs_get_volume_name(vol, label, sizeof label);
  if (char *n = ntfs_file_name(vol, NTFS_FILE_ROOT))
    std::free(n);
  ntfs_close_volume(vol);
  cache_release(c);
  return 0;
}
