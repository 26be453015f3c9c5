// The GPT reader over a disk's first bytes (see map_fuzz_common.h).
#include "tests/fuzz/map_fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::write_seeds_if_asked([] { return std::vector<fuzzsupport::Seed>{{"gpt", mapfuzz::gpt_seed()}}; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  mapfuzz::fuzz_one(data, size, [](MapDiskCache &disk, const MapDeviceRef &device) {
    return GPTPartitionMapScheme::shared().partitionMapWithDiskCache(disk, device, nullptr);
  });
  return 0;
}
