// Map detection over a disk's first bytes: every built-in scheme is asked,
// and the map detected is checked as the readers' targets check theirs (see
// map_fuzz_common.h).
#include "shared/maps/PartitionMapDetector.h"
#include "tests/fuzz/map_fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::write_seeds_if_asked([] {
    return std::vector<fuzzsupport::Seed>{{"gpt", mapfuzz::gpt_seed()},
                                          {"pc", fuzzsupport::trim_zeros(mapfuzz::pc_seed())},
                                          {"apple512", mapfuzz::head(mapfuzz::apple_seed(512))}};
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static PartitionMapDetector *detector = [] {
    auto *d = new PartitionMapDetector;
    d->registerBuiltInSchemes();
    return d;
  }();
  mapfuzz::fuzz_one(data, size, [](MapDiskCache &disk, const MapDeviceRef &device) {
    return detector->detectPartitionMap(disk, device);
  });
  return 0;
}
