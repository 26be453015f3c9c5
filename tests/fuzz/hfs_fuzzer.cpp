// HFS Plus open and check over a volume's bytes: the input is the volume
// (zeros after it, up to 4 MiB), opened writable with the verify mode (the
// journal replay and the consistency check run inside the open) in an
// in-memory cache, then checked again through hfs_check_volume.  Only the
// public API of libhfs/hfs.h is used.  Seeds are small volumes our
// formatter makes, plain and journaled, with a few files.
#include <string>
#include <vector>

#include "libhfs/hfs.h"
#include "libhfs/hfs_errors.h"
#include "libhfs/hfs_write.h"
#include "platform/foundation/log.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr uint64_t kVolumeBytes = 4ull << 20;

std::string seed_volume(bool journaled) {
  cache *c = fuzzsupport::memory_image(nullptr, 0, kVolumeBytes);
  hfs_format_parameters p{};
  p.flags = journaled ? HFS_FORMAT_JOURNALED : 0;
  p.block_size = 4096;
  p.volume_name = "Fuzz";
  HFSVolume *v = hfs_fs_create(c, 0, kVolumeBytes, &p);
  if (!v) {
    cache_release(c);
    return {};
  }
  for (int i = 0; i < 12; i++) {
    // "w" creates: type, creator and Finder flags follow.
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, ("f" + std::to_string(i)).c_str(), "w", 0u, 0u, 0);
    if (!f)
      break;
    std::string data(size_t(i) * 700, char('a' + i));
    hfs_write(f, HFSDataFork, 0, data.data(), data.size());
    hfs_close(f);
  }
  hfs_fs_close(v);
  // Without the alternate header in the last block, the seed ends after the
  // catalog: a far shorter input, which the open reads as before.
  std::string bytes = fuzzsupport::cache_bytes(c);
  bytes.resize(bytes.size() - 4096);
  bytes = fuzzsupport::trim_zeros(bytes);
  cache_release(c);
  return bytes;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::write_seeds_if_asked([] {
    std::vector<fuzzsupport::Seed> seeds;
    for (bool journaled : {false, true}) {
      std::string bytes = seed_volume(journaled);
      if (bytes.empty())
        return std::vector<fuzzsupport::Seed>{};
      seeds.emplace_back(journaled ? "journaled" : "plain", bytes);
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
  hfs_clear_errors();
  if (HFSVolume *v = hfs_open(c, 0, 0, cache_size(c), "wv")) {
    hfs_check_volume(v, false, true);
    hfs_fs_close(v);
  }
  hfs_clear_errors();
  cache_release(c);
  return 0;
}
