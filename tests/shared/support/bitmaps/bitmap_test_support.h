// Bitmaps made from bit strings, and the ranges an iterator answers.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/support/bitmaps/KXUsedBitmap.h"

namespace bitmaptest {

struct Layout {
  uint32_t blockSize = 4096;
  uint64_t offset = 0; // sectors
  uint32_t sectorSize = 512;
};

// A bitmap whose block i is used when bits[i] == '1' (other characters,
// spaces included, are skipped), allocated as an engine does (calloc).
inline std::shared_ptr<KXUsedBitmap> makeBitmap(const std::vector<bool> &used, const Layout &layout) {
  auto bitmap = KXUsedBitmap::create();
  used_bitmap *ub = bitmap->usedBitmap();
  ub->offset = layout.offset;
  ub->sectorSize = layout.sectorSize;
  ub->blockSize = layout.blockSize;
  ub->length = used.size();
  ub->bitmap_bytes = (used.size() + 7) / 8;
  ub->bitmap = static_cast<uint8_t *>(std::calloc(ub->bitmap_bytes ? ub->bitmap_bytes : 1, 1));
  for (size_t i = 0; i < used.size(); i++) {
    if (used[i])
      ub->bitmap[i / 8] |= uint8_t(0x80u >> (i % 8));
    else
      ub->free++;
  }
  return bitmap;
}

inline std::vector<bool> bitsOf(const std::string &text) {
  std::vector<bool> v;
  for (char c : text)
    if (c == '0' || c == '1')
      v.push_back(c == '1');
  return v;
}

inline std::vector<KXLargeRange> drain(KXRangeEnumerator &e, size_t limit = 1000000) {
  std::vector<KXLargeRange> out;
  while (auto r = e.nextObject()) {
    out.push_back(*r);
    if (out.size() > limit)
      break;
  }
  return out;
}

inline std::string describe(const std::vector<KXLargeRange> &ranges) {
  std::string s;
  for (const auto &r : ranges)
    s += r.description();
  return s;
}

} // namespace bitmaptest
