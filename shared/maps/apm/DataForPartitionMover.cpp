#include "shared/maps/apm/DataForPartitionMover.h"

#include "shared/maps/apm/ApplePartitionMap.h"

std::shared_ptr<DataForPartitionMover> DataForPartitionMover::dataWithSectorLen(uint32_t sectorLen, int64_t base,
                                                                                uint32_t offset) {
  if (sectorLen == 0 || base < 0 || uint64_t(offset) + kAppleEntrySize > sectorLen)
    return nullptr;
  return std::shared_ptr<DataForPartitionMover>(new DataForPartitionMover(sectorLen, base, offset));
}
