// A support class whose partitions answer used bitmaps with every other run
// of 64 blocks free (the first run used), so that a fast group move copies
// only the used runs and a whole copy carries the free ones along.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "shared/model/Partition.h"
#include "shared/model/PartitionSupport.h"
#include "shared/support/bitmaps/KXUsedBitmap.h"

namespace crashtest {

// The run: every other run of this many blocks is free, from the second
// run on (the driver's fast-move double, in partitions of type "8300").
constexpr uint64_t kFastRun = 64;

class HalfFreeBitmapObject : public PartitionSupportObject, public PartitionSupportUsedBitmap {
public:
  explicit HalfFreeBitmapObject(PartitionObj &partition) : blocks_(partition.size()) {}
  std::shared_ptr<KXUsedBitmap> usedBitmapWithContext(KXOperationContext *, uint32_t) override {
    auto bm = KXUsedBitmap::create();
    used_bitmap *rec = bm->usedBitmap();
    rec->offset = 0;
    rec->sectorSize = 512;
    rec->blockSize = 512;
    rec->length = blocks_;
    rec->bitmap_bytes = (rec->length + 7) / 8;
    rec->bitmap = static_cast<uint8_t *>(calloc(rec->bitmap_bytes, 1));
    uint64_t used = 0;
    for (uint64_t i = 0; i < blocks_; i++)
      if ((i / kFastRun) % 2 == 0) {
        rec->bitmap[i / 8] |= uint8_t(0x80u >> (i % 8));
        used++;
      }
    rec->free = rec->length - used;
    return bm;
  }

private:
  uint64_t blocks_;
};

class HalfFreeBitmapClass : public PartitionSupportClass {
public:
  std::string className() const override { return "HalfFreeBitmapClass"; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &partition) const override {
    return std::make_unique<HalfFreeBitmapObject>(partition);
  }
};

} // namespace crashtest
