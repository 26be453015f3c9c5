#include "shared/model/DiskRegion.h"

#include <cstdio>

#include "platform/foundation/assertion.h"
#include "shared/model/Partition.h"
#include "shared/model/PartitionMap.h"

void tm_assertion_failed(const char *function, const char *sourceFile, const std::string &message) {
  assertion_failed(std::string(message) + " (in " + function + ", " + sourceFile + ")");
}

DiskRegion::DiskRegion(int64_t base, uint64_t size, PartitionMap *map)
    : base_(base), size_(size), maxSize_(size), map_(map) {}

DiskRegion::DiskRegion(const DiskRegion &source)
    : base_(source.base_), size_(source.size_), maxSize_(source.maxSize_), map_(nullptr) {}

void DiskRegion::initRegion(int64_t base, uint64_t size) {
  base_ = base;
  size_ = size;
  maxSize_ = size;
}

std::shared_ptr<DiskRegion> DiskRegion::copyRegion() const {
  return std::shared_ptr<DiskRegion>(new DiskRegion(*this));
}

size_t DiskRegion::hash() const {
  return size_t(uint64_t(base_) ^ uint64_t(base_ >> 3) ^ size_ ^ (size_ >> 7));
}

bool DiskRegion::isEqual(const DiskRegion &other) const {
  return isOfReceiverKind(other) && other.base_ == base_ && other.size_ == size_;
}

std::string DiskRegion::description() const {
  char buf[80];
  std::snprintf(buf, sizeof buf, "DiskRegion (%llu, %llu)", (unsigned long long)base_, (unsigned long long)size_);
  return buf;
}

void DiskRegion::setBaseFixingEnd(int64_t b) {
  setSize(uint64_t(base_ + int64_t(size_) - b));
  base_ = b;
}

void DiskRegion::setSize(uint64_t n) {
  size_ = n;
  if (n > maxSize_)
    maxSize_ = n;
}

void DiskRegion::addRegionAt(int64_t b, uint64_t n) {
  if (b + int64_t(n) == base_)
    setBase(b);
  setSize(size_ + n);
}

void DiskRegion::removeRegionAtStartOfLength(uint64_t n) {
  setBase(base_ + int64_t(n));
  setSize(size_ - n);
}

uint32_t DiskRegion::blockSize() const {
  if (!map_)
    tm_assertion_failed(__func__, "shared/DiskRegion", "No map for partition");
  return map_->blockSize();
}

uint32_t DiskRegion::realBlockSize() const {
  if (!map_)
    tm_assertion_failed(__func__, "shared/DiskRegion", "No map for partition");
  return map_->realBlockSize();
}

int64_t DiskRegion::roundBaseInBytes(int64_t bytes) const {
  if (!map_)
    tm_assertion_failed(__func__, "shared/DiskRegion", "Need partition map to get the block size");
  return map_->roundBaseInBytes(bytes);
}

uint64_t DiskRegion::roundSizeInBytes(uint64_t bytes) const {
  if (!map_)
    tm_assertion_failed(__func__, "shared/DiskRegion", "Need partition map to get the block size");
  return map_->roundSizeInBytes(bytes);
}

int zone_compare(const DiskRegion &a, const DiskRegion &b) {
  if (a.base() != b.base())
    return a.base() < b.base() ? -1 : 1;
  if (a.size() != b.size())
    return a.size() < b.size() ? -1 : 1;
  bool pa = a.isPartition(), pb = b.isPartition();
  if (pa != pb)
    return pa ? 1 : -1;
  if (!pa)
    return 0;
  int64_t ia = static_cast<const PartitionObj &>(a).partitionID();
  int64_t ib = static_cast<const PartitionObj &>(b).partitionID();
  if (ia != ib)
    return ia < ib ? -1 : 1;
  return 0;
}
