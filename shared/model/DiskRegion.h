// A contiguous stretch of one disk in 512-byte blocks.  A bare region is a
// free zone of a partition map; every partition is a region too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

class PartitionMap;

// The named exceptions of the model ("UnimplementedMethod",
// "TMZoneAlreadyFreeInPartitionMap", "TMZoneNotFreeInPartitionMap").
class TMException : public std::runtime_error {
public:
  TMException(std::string name, std::string reason)
      : std::runtime_error(name + ": " + reason), name_(std::move(name)), reason_(std::move(reason)) {}
  const std::string &name() const { return name_; }
  const std::string &reason() const { return reason_; }

private:
  std::string name_;
  std::string reason_;
};

// Raises a failed assertion of the model naming the operation and the
// source file ("shared/DiskRegion").
[[noreturn]] void tm_assertion_failed(const char *function, const char *sourceFile, const std::string &message);

// Lets a class answer "is the other object of my class or a subclass".
#define TM_REGION_KIND(Class)                                                                      \
  bool isOfReceiverKind(const DiskRegion &other) const override {                                  \
    return dynamic_cast<const Class *>(&other) != nullptr;                                         \
  }

class DiskRegion {
public:
  DiskRegion(int64_t base, uint64_t size, PartitionMap *map);
  virtual ~DiskRegion() = default;

  static std::shared_ptr<DiskRegion> regionWithBase(int64_t base, uint64_t size, PartitionMap *map) {
    return std::make_shared<DiskRegion>(base, size, map);
  }
  // A copy carries base, size and maxSize, and no map.
  virtual std::shared_ptr<DiskRegion> copyRegion() const;

  virtual size_t hash() const;
  // YES when `other` is of this object's class or a subclass, with equal base
  // and size.
  virtual bool isEqual(const DiskRegion &other) const;
  virtual bool isOfReceiverKind(const DiskRegion &) const { return true; }
  virtual std::string description() const;

  int64_t base() const { return base_; }
  uint64_t size() const { return size_; }
  int64_t end() const { return base_ + int64_t(size_); }
  uint64_t maxSize() const { return maxSize_; }
  PartitionMap *partitionMap() const { return map_; }
  virtual void setPartitionMap(PartitionMap *map) { map_ = map; }

  virtual void setBase(int64_t base) { base_ = base; }
  void setBaseFixingEnd(int64_t base);
  virtual void setSize(uint64_t size);
  void setEnd(int64_t end) { setSize(uint64_t(end - base_)); }

  void addRegionAt(int64_t base, uint64_t length);
  void removeRegionAtStartOfLength(uint64_t length);
  void removeRegionAtEndOfLength(uint64_t length) { setSize(size_ - length); }

  virtual bool isFree() const { return true; }
  virtual bool couldMove() const { return true; }
  virtual bool couldUserMove() const { return couldMove(); }
  virtual bool ignoreForMoving() const { return isFree(); }
  // A PartitionObj of any class.
  virtual bool isPartition() const { return false; }

  uint32_t blockSize() const;
  uint32_t realBlockSize() const;
  uint64_t sizeInBytes() const { return size_ * blockSize(); }
  int64_t baseInBytes() const { return base_ * int64_t(blockSize()); }
  int64_t roundBaseInBytes(int64_t bytes) const;
  virtual uint64_t roundSizeInBytes(uint64_t bytes) const;

protected:
  DiskRegion(const DiskRegion &source); // initFromRegion: no map
  // Sets base and size without any override seeing them (construction).
  void initRegion(int64_t base, uint64_t size);

private:
  int64_t base_ = -1;
  uint64_t size_ = 0;
  uint64_t maxSize_ = 0;
  PartitionMap *map_ = nullptr;
};

using DiskRegionRef = std::shared_ptr<DiskRegion>;

// Zone order: base (signed), size (unsigned), bare region before partition,
// then partition ID.
int zone_compare(const DiskRegion &a, const DiskRegion &b);
