// The partition mover's extents (positions and sizes in 512-byte blocks):
// a region that may carry data, parked elsewhere on the disk or held in
// memory; cutting a region at another; and the size-sorted lists of free
// space the mover fills from.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "shared/model/DiskRegion.h"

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
  // A copy of the extent's data in memory (512 bytes per block), or null.
  const std::shared_ptr<std::vector<uint8_t>> &data() const { return data_; }
  void setData(std::shared_ptr<std::vector<uint8_t>> data) { data_ = std::move(data); }

private:
  int64_t storedLocationDelta_ = 0;
  bool hasData_ = false;
  std::shared_ptr<std::vector<uint8_t>> data_;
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
