#include "shared/support/bitmaps/KXUsedBitmap.h"

#include <algorithm>
#include <cstdio>

#include "libfsutils/bitmap.h"
#include "platform/foundation/assertion.h"

KXLargeRange KXLargeRange::rangeAlignedTo(uint32_t alignment) const {
  KX_ASSERT(alignment != 0);
  uint64_t start = offset_ - offset_ % alignment;
  uint64_t e = end();
  uint64_t rest = e % alignment;
  if (rest)
    e += alignment - rest;
  return {start, e - start};
}

std::string KXLargeRange::description() const {
  char buf[48];
  std::snprintf(buf, sizeof buf, "<%llu %llu>", (unsigned long long)offset_, (unsigned long long)length_);
  return buf;
}

std::unique_ptr<KXUsedBitmapIterator> KXUsedBitmap::iterator() {
  return iteratorCoalescingGapsOfSize(0, 0);
}

std::unique_ptr<KXUsedBitmapIterator> KXUsedBitmap::iteratorCoalescingGapsOfSize(uint32_t gapBytes,
                                                                                 uint32_t maxChunkBytes) {
  return KXUsedBitmapIterator::iteratorWithUsedBitmap(shared_from_this(), gapBytes, maxChunkBytes);
}

KXUsedBitmapIterator::KXUsedBitmapIterator(std::shared_ptr<KXUsedBitmap> usedBitmap, uint32_t coalesceSize,
                                           uint32_t maxChunkSize)
    : coalesceSize_(coalesceSize), maxChunkSize_(maxChunkSize), usedBitmap_(std::move(usedBitmap)) {
  KX_ASSERT(usedBitmap_ != nullptr);
}

std::optional<KXLargeRange> KXUsedBitmapIterator::nextObject() {
  // A walk of the area before block 0 in chunks can end exactly at block 0
  // with block 0 clear: that step finds nothing to answer.
  while (auto range = nextRange())
    if (range->length() != 0)
      return range;
  return std::nullopt;
}

std::optional<KXLargeRange> KXUsedBitmapIterator::nextRange() {
  const used_bitmap *ub = usedBitmap_->usedBitmap();
  const uint8_t *bits = ub->bitmap;
  if (!bits)
    return std::nullopt;
  KX_ASSERT(ub->blockSize != 0);
  KX_ASSERT(ub->length <= ub->bitmap_bytes * 8);

  // Positions are signed: pos may lie before block 0 when the record has an
  // offset, and the block of a position is found by signed division.
  const int64_t O = int64_t(ub->offset * ub->sectorSize);
  const int64_t B = ub->blockSize;
  const uint64_t L = ub->length;
  const uint64_t G = coalesceSize_ / ub->blockSize;
  const int64_t M = maxChunkSize_;

  uint64_t k;
  if (offset_ == ~uint64_t(0)) {
    if (ub->offset != 0) {
      // The first range starts at the partition's start and covers what
      // lies before block 0.
      offset_ = 0;
      k = 0;
    } else {
      k = bitmap_clear_run_length(bits, 0, L, 0);
      offset_ = uint64_t(int64_t(k) * B + O);
      if (k >= L)
        return std::nullopt;
    }
  } else {
    int64_t block = (int64_t(offset_) - O) / B;
    k = uint64_t(std::max<int64_t>(block, 0));
    // The area before block 0 is answered whole even without any block.
    if (k >= L && int64_t(offset_) >= O)
      return std::nullopt;
  }
  const int64_t pos = int64_t(offset_);

  uint64_t E = L;
  if (M != 0) {
    int64_t limit = (pos + M + B - 1 - O) / B;
    if (limit <= 0) {
      // Still more than one chunk before block 0.
      offset_ += uint64_t(M);
      return KXLargeRange(uint64_t(pos), uint64_t(M));
    }
    E = std::min<uint64_t>(uint64_t(limit), L);
  }

  uint64_t c, n;
  int64_t N;
  for (;;) {
    if (bitmap_find_clear_bit(bits, k, E, &c) != 0)
      c = E;
    uint64_t g = bitmap_clear_run_length(bits, c, L, 0);
    n = c + g;
    N = int64_t(n) * B + O;
    if ((M != 0 && N - pos >= M) || g > G || n >= L)
      break;
    k = n; // the gap of g blocks joins the range
  }

  const int64_t C = int64_t(c) * B + O;
  if (M != 0 && C - pos > M) {
    // The rest of the run comes next time, from the block holding the new
    // position.
    offset_ += uint64_t(M);
    return KXLargeRange(uint64_t(pos), uint64_t(M));
  }
  offset_ = uint64_t(N);
  return KXLargeRange(uint64_t(pos), uint64_t(C - pos));
}

KXSimpleChunkEnumerator::KXSimpleChunkEnumerator(uint64_t start, uint32_t step, uint64_t end)
    : offset_(start), step_(step), end_(end) {
  KX_ASSERT(step != 0);
}

std::optional<KXLargeRange> KXSimpleChunkEnumerator::nextObject() {
  if (offset_ >= end_)
    return std::nullopt;
  uint64_t length = std::min<uint64_t>(step_, end_ - offset_);
  KXLargeRange range(offset_, length);
  offset_ += length;
  return range;
}
