// The Apple map reader over a disk's first bytes (see map_fuzz_common.h);
// the seed has 512-byte map blocks (a 2048-byte one, cut to its first 40
// blocks, is in the corpus: its map reads but does not tile the disk).
#include "tests/fuzz/map_fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::write_seeds_if_asked([] {
    return std::vector<fuzzsupport::Seed>{{"apple512", mapfuzz::head(mapfuzz::apple_seed(512))}};
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  mapfuzz::fuzz_one(data, size, [](MapDiskCache &disk, const MapDeviceRef &device) {
    return ApplePartitionMapScheme::shared().partitionMapWithDiskCache(disk, device, nullptr);
  });
  return 0;
}
