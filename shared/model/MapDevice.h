// What the map model needs of a disk and of the I/O object it reads a disk
// through.  The disk objects (KXDisk) and disk caches (DiskCache) of the
// disk-access layer implement these two interfaces; tests implement them over
// image files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The identity and geometry of one disk as the model sees it.
class MapDevice {
public:
  virtual ~MapDevice() = default;

  // Bytes per device block (the real block size).
  virtual uint32_t mediaBlockSize() const = 0;
  // Size of the medium in bytes.
  virtual uint64_t mediaSize() const = 0;
  // BSD-style device name ("sdb"), or empty when the disk has none.
  virtual std::string mediaBSDName() const { return {}; }

  // ATA identify geometry; false when the disk reports none.
  struct ATAGeometry {
    uint32_t cylinders = 0;
    uint32_t heads = 0;
    uint32_t sectors = 0;
    bool isLogical = false;
  };
  virtual bool ataDiskGeometry(ATAGeometry &) const { return false; }

  // Two device objects stand for the same disk.  The default is identity.
  virtual bool isEqual(const MapDevice &other) const { return this == &other; }
  virtual size_t hash() const { return std::hash<const void *>()(this); }
  virtual std::string description() const;
};

using MapDeviceRef = std::shared_ptr<const MapDevice>;

// Byte-addressed I/O on a disk (or a partition of one).  Offsets and lengths
// are bytes; callers transfer whole device blocks.
class MapDiskCache {
public:
  virtual ~MapDiskCache() = default;

  virtual bool readFrom(uint64_t offset, void *buffer, uint64_t length) = 0;
  virtual bool writeTo(uint64_t offset, const void *buffer, uint64_t length) = 0;
  // Size in bytes.
  virtual uint64_t maxOffset() const = 0;
  // Bytes per device block.
  virtual uint32_t sectorSize() const = 0;
  virtual bool flush() { return true; }
  // Makes every byte written so far durable: flushed, then the device's
  // write cache synchronised.  False with errno; ENOTSUP where the cache
  // cannot.
  virtual bool synchronize();
  // Writes around every cache: the range flushed, written with one
  // positioned write to the descriptor below, cached copies dropped.
  // False with errno; ENOTSUP where the cache cannot.
  virtual bool writeDirect(uint64_t offset, const void *buffer, uint64_t length);

  // A cache over `length` bytes at `offset` of this one; null when it cannot
  // be made.  The default is a plain window.
  virtual std::shared_ptr<MapDiskCache> diskCacheForRange(uint64_t offset, uint64_t length);
};
