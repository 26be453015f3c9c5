// Used-block bitmaps and the byte ranges walked over them.
//
// A filesystem engine fills a used_bitmap record (one bit per allocation
// block or cluster); KXUsedBitmap owns that record and its storage.  Moves
// and clones walk the bitmap as a series of byte ranges of the partition:
// KXUsedBitmapIterator joins short gaps and cuts long runs so that each copy
// step has a bounded size, and KXSimpleChunkEnumerator walks a whole span in
// fixed steps when no bitmap is available.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libfsutils/used-bitmap.h"

// A 64-bit byte range [offset, offset + length).
class KXLargeRange {
public:
  KXLargeRange() = default;
  KXLargeRange(uint64_t offset, uint64_t length) : offset_(offset), length_(length) {}
  static KXLargeRange rangeWithOffset(uint64_t offset, uint64_t length) { return {offset, length}; }

  uint64_t offset() const { return offset_; }
  uint64_t length() const { return length_; }
  uint64_t end() const { return offset_ + length_; }

  // The smallest range whose offset and end are multiples of `alignment`
  // and that covers this one (offset rounded down, end rounded up).  An
  // alignment of 0 is a failed assertion.
  KXLargeRange rangeAlignedTo(uint32_t alignment) const;
  // "<offset length>"
  std::string description() const;

  bool operator==(const KXLargeRange &) const = default;

private:
  uint64_t offset_ = 0;
  uint64_t length_ = 0;
};

// What both walks answer: the next byte range, or none at the end.
class KXRangeEnumerator {
public:
  virtual ~KXRangeEnumerator() = default;
  virtual std::optional<KXLargeRange> nextObject() = 0;
};

class KXUsedBitmapIterator;

// Owns one used_bitmap record (zeroed at creation) and its bitmap storage,
// which it frees with used_bitmap_release when it goes.
class KXUsedBitmap : public std::enable_shared_from_this<KXUsedBitmap> {
public:
  static std::shared_ptr<KXUsedBitmap> create() { return std::shared_ptr<KXUsedBitmap>(new KXUsedBitmap()); }
  ~KXUsedBitmap() { used_bitmap_release(&record_); }
  KXUsedBitmap(const KXUsedBitmap &) = delete;
  KXUsedBitmap &operator=(const KXUsedBitmap &) = delete;

  // The record, for the engines to fill in place.
  used_bitmap *usedBitmap() { return &record_; }
  const used_bitmap *usedBitmap() const { return &record_; }

  // An iterator that neither joins gaps nor cuts runs.
  std::unique_ptr<KXUsedBitmapIterator> iterator();
  // Gaps of at most `gapBytes` (in whole blocks) are joined to the range
  // around them; ranges are cut at `maxChunkBytes` (0: no limit).
  std::unique_ptr<KXUsedBitmapIterator> iteratorCoalescingGapsOfSize(uint32_t gapBytes, uint32_t maxChunkBytes);

private:
  KXUsedBitmap() = default;
  used_bitmap record_{};
};

// The used blocks of a bitmap as byte ranges of the partition, in ascending
// order.  With a non-zero record offset the first range starts at byte 0 and
// covers the area before block 0.  Works on the record in place: the record
// must not change while the iterator walks it.
class KXUsedBitmapIterator : public KXRangeEnumerator {
public:
  KXUsedBitmapIterator(std::shared_ptr<KXUsedBitmap> usedBitmap, uint32_t coalesceSize, uint32_t maxChunkSize);
  static std::unique_ptr<KXUsedBitmapIterator> iteratorWithUsedBitmap(std::shared_ptr<KXUsedBitmap> usedBitmap,
                                                                      uint32_t coalesceSize, uint32_t maxChunkSize) {
    return std::make_unique<KXUsedBitmapIterator>(std::move(usedBitmap), coalesceSize, maxChunkSize);
  }

  // None once every used block has been answered, and at once for a record
  // without bitmap storage.  A record whose block size is 0 or whose storage
  // is shorter than its length is a failed assertion.
  std::optional<KXLargeRange> nextObject() override;

  uint64_t offset() const { return offset_; }
  uint32_t coalesceSize() const { return coalesceSize_; }
  uint32_t maxChunkSize() const { return maxChunkSize_; }
  const std::shared_ptr<KXUsedBitmap> &usedBitmap() const { return usedBitmap_; }

private:
  // One step of the walk; its range may be empty.
  std::optional<KXLargeRange> nextRange();

  uint64_t offset_ = ~uint64_t(0); // next range's byte position; all ones before the first call
  uint32_t coalesceSize_;
  uint32_t maxChunkSize_;
  std::shared_ptr<KXUsedBitmap> usedBitmap_;
};

// [start, end) in steps of `step` bytes; the last step may be shorter.
class KXSimpleChunkEnumerator : public KXRangeEnumerator {
public:
  // A step of 0 is a failed assertion.
  KXSimpleChunkEnumerator(uint64_t start, uint32_t step, uint64_t end);
  std::optional<KXLargeRange> nextObject() override;

private:
  uint64_t offset_;
  uint32_t step_;
  uint64_t end_;
};
