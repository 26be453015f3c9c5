// Test doubles for the map model: disks of any block size, disk caches over
// memory or image files, and a minimal scheme (the base map is full and
// refuses additions) with a placeholder partition that moves are told to
// ignore.
#pragma once

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "shared/model/MapDevice.h"
#include "shared/model/PartitionMap.h"

namespace modeltest {

class TestDevice : public MapDevice {
public:
  TestDevice(uint32_t blockSize, uint64_t bytes, std::string name = "test")
      : blockSize_(blockSize), bytes_(bytes), name_(std::move(name)) {}
  uint32_t mediaBlockSize() const override { return blockSize_; }
  uint64_t mediaSize() const override { return bytes_; }
  std::string mediaBSDName() const override { return name_; }
  bool isEqual(const MapDevice &other) const override {
    auto o = dynamic_cast<const TestDevice *>(&other);
    return o && o->name_ == name_;
  }
  size_t hash() const override { return std::hash<std::string>()(name_); }
  bool ataDiskGeometry(ATAGeometry &g) const override {
    if (!ata_)
      return false;
    g = *ata_;
    return true;
  }
  void setATAGeometry(const ATAGeometry &g) { ata_ = g; }

private:
  uint32_t blockSize_;
  uint64_t bytes_;
  std::string name_;
  std::optional<ATAGeometry> ata_;
};

inline MapDeviceRef makeDevice(uint32_t blockSize, uint64_t bytes, const std::string &name = "test") {
  return std::make_shared<TestDevice>(blockSize, bytes, name);
}

// A disk cache over an image file; `failReads` makes every read fail.
class FileDiskCache : public MapDiskCache {
public:
  FileDiskCache(const std::string &path, uint32_t sectorSize) : sectorSize_(sectorSize) {
    fd_ = ::open(path.c_str(), O_RDWR);
  }
  ~FileDiskCache() override {
    if (fd_ >= 0)
      ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool readFrom(uint64_t offset, void *buffer, uint64_t length) override {
    if (failReads)
      return false;
    return ::pread(fd_, buffer, length, off_t(offset)) == ssize_t(length);
  }
  bool writeTo(uint64_t offset, const void *buffer, uint64_t length) override {
    if (failWrites)
      return false;
    return ::pwrite(fd_, buffer, length, off_t(offset)) == ssize_t(length);
  }
  uint64_t maxOffset() const override {
    off_t end = ::lseek(fd_, 0, SEEK_END);
    return end < 0 ? 0 : uint64_t(end);
  }
  uint32_t sectorSize() const override { return sectorSize_; }
  // Nothing is cached here: a direct write is a write, made durable by fsync.
  bool synchronize() override { return ::fsync(fd_) == 0; }
  bool writeDirect(uint64_t offset, const void *buffer, uint64_t length) override {
    return writeTo(offset, buffer, length);
  }
  bool failReads = false;
  bool failWrites = false;

private:
  int fd_ = -1;
  uint32_t sectorSize_;
};

// A disk cache over memory.
class MemoryDiskCache : public MapDiskCache {
public:
  MemoryDiskCache(uint64_t bytes, uint32_t sectorSize) : data(bytes, 0), sectorSize_(sectorSize) {}
  bool readFrom(uint64_t offset, void *buffer, uint64_t length) override {
    if (failReads || offset > data.size() || length > data.size() - offset)
      return false;
    std::memcpy(buffer, data.data() + offset, length);
    return true;
  }
  bool writeTo(uint64_t offset, const void *buffer, uint64_t length) override {
    if (offset > data.size() || length > data.size() - offset)
      return false;
    std::memcpy(data.data() + offset, buffer, length);
    return true;
  }
  uint64_t maxOffset() const override { return data.size(); }
  uint32_t sectorSize() const override { return sectorSize_; }
  std::vector<uint8_t> data;
  bool failReads = false;

private:
  uint32_t sectorSize_;
};

// A placeholder that moves ignore (like a boot record).
class PlaceholderPartition : public PartitionObj {
public:
  PlaceholderPartition(int64_t base, uint64_t size, int64_t id) : PartitionObj(base, size, "Placeholder", std::nullopt, id) {
    setTemporary(true);
  }
  TM_REGION_KIND(PlaceholderPartition)
  std::shared_ptr<PartitionObj> copyPartition() const override {
    return std::shared_ptr<PartitionObj>(new PlaceholderPartition(*this));
  }
  bool couldMove() const override { return false; }
  std::string className() const override { return "PlaceholderPartition"; }

protected:
  PlaceholderPartition(const PlaceholderPartition &o) : PartitionObj(o) {}
};

class TestScheme : public PartitionMapScheme {
public:
  std::string className() const override { return "TestPartitionMap"; }
  std::string userVisibleName() const override { return "Test"; }
  uint32_t order() const override { return 10; }
  std::shared_ptr<PartitionObj> makePartition(int64_t base, uint64_t size, const std::string &type,
                                              const std::optional<std::string> &name, int64_t id) const override {
    return PartitionObj::partitionWithBase(base, size, type, name, id);
  }
  std::shared_ptr<PartitionMap> makeMap(const MapDeviceRef &device) const override;
  bool isSupportedPartitionType(const std::string &type) const override { return type != "Unsupported"; }
  static const TestScheme &shared() {
    static TestScheme s;
    return s;
  }
};

// The minimal map: never full, places partitions where asked.  Reads answer
// what `readAnswer` says (a scheme reader's result).
class TestPartitionMap : public PartitionMap {
public:
  static std::shared_ptr<TestPartitionMap> make(const MapDeviceRef &device) {
    if (!deviceIsUsable(device))
      return nullptr;
    return std::shared_ptr<TestPartitionMap>(new TestPartitionMap(device));
  }
  const PartitionMapScheme &scheme() const override { return TestScheme::shared(); }
  bool isFull() const override { return false; }
  bool addPartitionWithProperties(const std::shared_ptr<PartitionObj> &p, const TMPropertyList *) override {
    return reserveSpaceForPartition(p);
  }
  std::optional<std::string> defaultPartitionType() const override { return std::string("Linux_Ext2FS"); }
  int32_t readPartitionMapWithDiskCache(MapDiskCache &cache) override {
    uint8_t b[512];
    if (!cache.readFrom(0, b, sizeof b))
      return kTMReadError;
    if (std::memcmp(b, "TESTBAD3", 8) == 0)
      return kTMReadBadPrimaryHeader;
    return std::memcmp(b, "TESTMAP", 7) == 0 ? kTMReadOK : kTMReadNotThisScheme;
  }

protected:
  explicit TestPartitionMap(const MapDeviceRef &device) : PartitionMap(device) {}
  TestPartitionMap(const TestPartitionMap &source) = default;
  std::shared_ptr<PartitionMap> clone() const override {
    return std::shared_ptr<PartitionMap>(new TestPartitionMap(*this));
  }
};

inline std::shared_ptr<PartitionMap> TestScheme::makeMap(const MapDeviceRef &device) const {
  return TestPartitionMap::make(device);
}

// Every block of [usableStart, usableEnd] lies in exactly one zone of
// orderedZones, zones are sorted and do not overlap, and no two adjacent
// bare free zones are left unmerged.  Answers a description of the first
// fault, or "".
inline std::string tilingFault(const PartitionMap &map) {
  const auto &zones = map.orderedZones();
  int64_t at = int64_t(map.usableStart());
  const DiskRegion *prev = nullptr;
  for (const auto &z : zones) {
    if (z->size() == 0)
      continue;
    if (z->base() != at)
      return "gap or overlap at block " + std::to_string(at) + ": next zone " + z->description();
    if (prev && prev->isFree() && z->isFree() && !prev->isPartition() && !z->isPartition())
      return "unmerged free zones at " + std::to_string(z->base());
    at = z->end();
    prev = z.get();
  }
  if (at != int64_t(map.usableEnd()) + 1)
    return "zones end at " + std::to_string(at) + ", usable end " + std::to_string(map.usableEnd());
  return "";
}

} // namespace modeltest
