// The partition mover's extents (positions and sizes in 512-byte blocks):
// a region that may carry data, parked elsewhere on the disk or held in
// memory; cutting a region at another; and the size-sorted lists of free
// space the mover fills from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "shared/model/DiskRegion.h"

// Bytes the mover holds in memory: one allocation, not cleared (the disk's
// data is read into it), shared by the extents cut from it.  The pages of a
// range no extent needs any more go back to the system at once.
class GPMData {
public:
  // Throws std::bad_alloc when the memory cannot be had.
  explicit GPMData(size_t bytes);
  ~GPMData();
  GPMData(const GPMData &) = delete;
  GPMData &operator=(const GPMData &) = delete;

  uint8_t *bytes() const { return bytes_; }
  size_t size() const { return size_; }
  // Gives back the whole pages inside [offset, offset + length); reading
  // them afterwards answers zeros.
  void release(size_t offset, size_t length);

private:
  uint8_t *bytes_ = nullptr;
  size_t size_ = 0;
};

class GPMRegion : public DiskRegion {
public:
  GPMRegion(int64_t base, uint64_t size, PartitionMap *map = nullptr) : DiskRegion(base, size, map) {}
  // initFromRegion: base, size and maxSize, and from another GPMRegion also
  // storedLocationDelta and hasData (never the data held in memory).
  explicit GPMRegion(const DiskRegion &source);
  GPMRegion(const GPMRegion &source) : GPMRegion(static_cast<const DiskRegion &>(source)) {}
  GPMRegion &operator=(const GPMRegion &) = delete;

  std::shared_ptr<DiskRegion> copyRegion() const override;
  TM_REGION_KIND(GPMRegion)

  // Where the extent's data was parked: parked base - extent base.
  int64_t storedLocationDelta() const { return storedLocationDelta_; }
  void setStoredLocationDelta(int64_t delta) { storedLocationDelta_ = delta; }
  // Whether the extent carries data to copy (not for blocks the used bitmap
  // marks free).
  bool hasData() const { return hasData_; }
  void setHasData(bool hasData) { hasData_ = hasData; }
  // The memory holding a copy of the extent's data (512 bytes per block,
  // from dataOffset() on), or null.
  const std::shared_ptr<GPMData> &data() const { return data_; }
  uint64_t dataOffset() const { return dataOffset_; }
  // The extent's first byte in memory, or null.
  uint8_t *dataBytes() const { return data_ ? data_->bytes() + dataOffset_ : nullptr; }
  void setData(std::shared_ptr<GPMData> data, uint64_t offset = 0) {
    data_ = std::move(data);
    dataOffset_ = offset;
  }

private:
  int64_t storedLocationDelta_ = 0;
  bool hasData_ = false;
  std::shared_ptr<GPMData> data_;
  uint64_t dataOffset_ = 0;
};

using GPMRegionRef = std::shared_ptr<GPMRegion>;

// Cuts `r` = [a, b) at `p`.  Answers true when r then starts and ends
// inside p.  When r reaches past p at one side, r keeps its first part and
// `*remainder` (if given) becomes a copy of r covering what lies after the
// cut; otherwise `*remainder` is set to null:
//   - no overlap: false, r unchanged;
//   - r starts before p: r becomes [a, p.base), the remainder [p.base, b)
//     (it may reach past p's end); false;
//   - r starts inside p and ends inside it or at its end: true, unchanged;
//   - r starts inside p and ends after it: r becomes [a, p.end), the
//     remainder [p.end, b); true.
bool trim(DiskRegion &r, const DiskRegion &p, std::shared_ptr<DiskRegion> *remainder);

// A size-sorted list: largest first, equal sizes by base, lowest first; no
// two members overlap or touch.
using SizeSortedRegionList = std::vector<std::shared_ptr<DiskRegion>>;

// Adds `p` to the list, merging it with the members it touches (which
// grow; p itself is then not kept).  A region of size 0 fails the assertion
// "Zero length extent!", one overlapping a member "Overlapping extents".
void insertAndMerge(SizeSortedRegionList &list, std::shared_ptr<DiskRegion> p);
// Moves member i to its place by size and base (before the first other
// member that is smaller, or of equal size with a higher base).
void fixOrderingFor(SizeSortedRegionList &list, size_t i);
