// The disk cache the map controller hands out.  It wraps the real cache of
// a device or partition, keeps one use of the device's DescriptorHolder
// while it is open, and stands in the controller's registry and in the
// process-wide DiskCache registry in place of the cache it wraps, so that
// closing everything through the controller, or flushing all caches,
// reaches it.  Every data operation is forwarded unchanged.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "shared/disk/DescriptorHolder.h"
#include "shared/disk/DiskCache.h"

class PartMapController;

// Drops the page cache the kernel keeps for the device node behind the
// holder's descriptor (logged when that fails; nothing without one).
void dropCachedPagesOfHolder(DescriptorHolder &holder);

class PMCDiskCache : public DiskCache {
public:
  // Wraps `cache` (which must not be null), counting one use of `holder`
  // (null for caches a disk made itself), registered with the controller and
  // in the DiskCache registry in place of `cache`.
  static std::shared_ptr<PMCDiskCache> diskCacheWithCache(const std::shared_ptr<DiskCache> &cache,
                                                          const DescriptorHolderRef &holder,
                                                          const std::shared_ptr<PartMapController> &controller);
  ~PMCDiskCache() override;

  // The holder's device (null without a holder), and the holder.
  KXDiskRef device() const { return holder_ ? holder_->device() : nullptr; }
  const DescriptorHolderRef &holder() const { return holder_; }
  // The wrapped cache.
  const std::shared_ptr<DiskCache> &wrappedCache() const { return cache_; }

  // Closes the wrapped cache, gives the descriptor use back and leaves the
  // registries, once; under the controller's monitor.
  void close() override;
  // Whether the close first drops the page cache the kernel keeps for the
  // holder's device node (set on caches that hold a partition's own device
  // while the whole disk is written, whose pages would go stale).
  void setDropsCachedPagesOnClose(bool drops) { dropsCachedPages_ = drops; }
  bool dropsCachedPagesOnClose() const { return dropsCachedPages_.load(); }
  // Null when there is no underlying cache object; else a wrapper of a copy
  // of the wrapped cache with its own use of the same holder.
  std::shared_ptr<DiskCache> copy() override;
  // On the wrapped cache and on this one.
  void setDelegate(DiskCacheDelegate *delegate) override;

  // "<PMCDiskCache: 0x...  path>": the path of the bottom descriptor, "?"
  // when it is not open or has no path, "(closed)" without a descriptor.
  std::string description() const;

  // Forwarded to the wrapped cache.
  ::cache *cache() const override { return cache_->cache(); }
  ::cache *fileDescriptor() const override { return cache_->fileDescriptor(); }
  bool isOpen() const override { return cache_->isOpen(); }
  bool readFrom(uint64_t offset, void *buffer, uint64_t length) override {
    return cache_->readFrom(offset, buffer, length);
  }
  bool writeTo(uint64_t offset, const void *buffer, uint64_t length) override {
    return cache_->writeTo(offset, buffer, length);
  }
  bool readFromIntoBufferBlockCount(uint64_t offset, void *buffer, uint64_t blockCount) override {
    return cache_->readFromIntoBufferBlockCount(offset, buffer, blockCount);
  }
  bool writeToFromBufferBlockCount(uint64_t offset, const void *buffer, uint64_t blockCount) override {
    return cache_->writeToFromBufferBlockCount(offset, buffer, blockCount);
  }
  bool moveFrom(uint64_t from, uint64_t to, uint64_t blockCount) override {
    return cache_->moveFrom(from, to, blockCount);
  }
  bool zeroFrom(uint64_t offset, uint64_t length) override { return cache_->zeroFrom(offset, length); }
  bool flush() override { return cache_->flush(); }
  void invalidate() override { cache_->invalidate(); }
  bool synchronize() override { return cache_->synchronize(); }
  bool writeDirect(uint64_t offset, const void *buffer, uint64_t length) override {
    return cache_->writeDirect(offset, buffer, length);
  }
  uint64_t maxOffset() const override { return cache_->maxOffset(); }
  uint32_t sectorSize() const override { return cache_->sectorSize(); }
  bool writable() const override { return cache_->writable(); }
  std::shared_ptr<DiskCache> diskCacheForPartition(const DiskRegion &partition) override {
    return cache_->diskCacheForPartition(partition);
  }

private:
  PMCDiskCache(std::shared_ptr<DiskCache> cache, DescriptorHolderRef holder,
               const std::shared_ptr<PartMapController> &controller);
  // Registers a new wrapper with the controller and in the DiskCache
  // registry, taking the wrapped cache out of it.
  static std::shared_ptr<PMCDiskCache> registeredWrapper(std::shared_ptr<PMCDiskCache> made);

  const DescriptorHolderRef holder_;
  // Not retained: the controller may go first.
  std::weak_ptr<PartMapController> controller_;
  const std::shared_ptr<DiskCache> cache_;
  // Set by the first close.
  std::atomic<bool> closedOnce_{false};
  std::atomic<bool> dropsCachedPages_{false};
};
