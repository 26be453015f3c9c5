// Fixtures of the disk-access tests: a disk object with settable facts, a
// cache class that counts what reaches it and can be told to fail.
//
// A TestDisk's BSD name may be a scratch file's path: its device and raw
// device names are then that path, so the map controller opens the file as
// the disk's device.  Its children are held, its parents not (a parent holds
// its children).  Given `ownCaches`, the disk makes its own disk caches.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libfsutils/cache.h"
#include "shared/disk/KXDisk.h"

namespace disktest {

class TestDisk : public KXDisk {
public:
  static std::shared_ptr<TestDisk> make(std::string bsdName = {}, uint64_t size = 0) {
    auto d = std::shared_ptr<TestDisk>(new TestDisk);
    d->bsdName = std::move(bsdName);
    d->size = size;
    return d;
  }
  using KXDisk::claimWithOptions;
  using KXDisk::unmountWithOptions;

  uint64_t mediaSize() const override { return size; }
  std::string mediaName() const override { return name; }
  std::string bestName() const override { return best; }
  KXImage mediaIcon() const override { return KXImage{{"drive-harddisk"}, {}, 0, 0}; }
  bool mediaIsEjectable() const override { return false; }
  std::string mediaBSDName() const override { return bsdName; }
  std::optional<KXUUID> mediaUUID() const override { return uuid; }
  uint32_t mediaBlockSize() const override { return blockSize; }
  void mountWithCallback(const std::shared_ptr<KXDiskMountCallback> &cb) override {
    if (cb)
      cb->mountSucceededForDisk(self());
  }
  void unmountWithOptions(uint32_t, const std::shared_ptr<KXDiskUnmountCallback> &cb) override {
    if (cb)
      cb->unmountFailedForDisk(self(), kDAReturnBusy, std::string("in use"));
  }
  void ejectWithCallback(const std::shared_ptr<KXDiskEjectCallback> &cb) override {
    if (cb)
      cb->ejectSucceededForDisk(self());
  }
  std::vector<KXDiskRef> children() const override { return childDisks; }
  std::vector<KXDiskRef> parents() const override {
    std::vector<KXDiskRef> all;
    for (const auto &weak : parentDisks)
      if (auto parent = weak.lock())
        all.push_back(std::move(parent));
    return all;
  }
  bool visible() const override { return isVisible; }
  bool isRootDevice() const override { return root; }
  int64_t mediaBase() const override { return base; }
  uint32_t partitionID() const override { return number; }
  bool answersDiskCacheWithOptions() const override { return static_cast<bool>(ownCaches); }
  std::shared_ptr<DiskCache> diskCacheWithOptions(const KXDiskCacheOptions *options) override {
    if (!ownCaches)
      return KXDisk::diskCacheWithOptions(options);
    return ownCaches(options);
  }

  // Makes `child` a child of this disk and this disk its parent.
  void adopt(const std::shared_ptr<TestDisk> &child) {
    childDisks.push_back(child);
    child->parentDisks.push_back(self());
  }

  std::string bsdName, name, best = "Best Name";
  std::optional<KXUUID> uuid;
  uint64_t size = 0;
  uint32_t blockSize = 512;
  std::vector<KXDiskRef> childDisks;
  std::vector<std::weak_ptr<KXDisk>> parentDisks;
  bool isVisible = true;
  bool root = false;
  int64_t base = -1;
  uint32_t number = 0;
  std::function<std::shared_ptr<DiskCache>(const KXDiskCacheOptions *options)> ownCaches;

protected:
  TestDisk() = default;
};

// A cache object over memory that counts flushes, invalidations, reads and
// writes, and fails reads or flushes when told to.
struct counting_cache {
  cache header;
  std::vector<uint8_t> *bytes;
  std::atomic<int> flushes, invalidations, reads, writes;
  bool failReads, failFlush;
};

inline counting_cache *as_counting(cache *c) { return reinterpret_cast<counting_cache *>(c); }

inline int counting_flush(cache *c) {
  as_counting(c)->flushes++;
  if (as_counting(c)->failFlush) {
    errno = EIO;
    return -1;
  }
  return 0;
}
inline void counting_invalidate(cache *c) { as_counting(c)->invalidations++; }
inline int counting_read(cache *c, uint64_t offset, void *buffer, uint64_t length) {
  counting_cache *k = as_counting(c);
  k->reads++;
  if (k->failReads || offset > k->bytes->size() || length > k->bytes->size() - offset) {
    errno = EIO;
    return -1;
  }
  std::memcpy(buffer, k->bytes->data() + offset, length);
  return 0;
}
inline int counting_write(cache *c, uint64_t offset, const void *buffer, uint64_t length) {
  counting_cache *k = as_counting(c);
  k->writes++;
  if (offset > k->bytes->size() || length > k->bytes->size() - offset) {
    errno = EIO;
    return -1;
  }
  std::memcpy(k->bytes->data() + offset, buffer, length);
  return 0;
}
inline int counting_get_size(cache *c, uint64_t *size, uint32_t *sector) {
  if (size)
    *size = as_counting(c)->bytes->size();
  if (sector)
    *sector = 512;
  return 0;
}
inline void counting_finalize(cache *c) { delete as_counting(c)->bytes; }

inline cache_fns counting_cache_fns = {
    .runtime_class = {.class_name = "counting_cache"},
    .flush = counting_flush,
    .invalidate = counting_invalidate,
    .read = counting_read,
    .write = counting_write,
    .get_size = counting_get_size,
    .finalize = counting_finalize,
};

// A new counting cache of `size` bytes (one reference for the caller).
inline cache *counting_cache_create(size_t size) {
  cache *c = cache_create_instance(&counting_cache_fns, sizeof(counting_cache));
  as_counting(c)->bytes = new std::vector<uint8_t>(size, 0);
  return c;
}

} // namespace disktest
