// Disk caches: the objects through which the map model, the operation
// engine and the filesystem support classes read, write, zero and move bytes
// on a device, a partition or any other storage-library cache object.
//
// A DiskCache wraps one storage-library `cache`.  Every open disk cache is in
// a process-wide registry, so that all of them can be flushed and their
// cached blocks dropped at once (before a commit re-reads the disks).
// StandardDiskCache is the concrete class; the operation engine wraps disk
// caches in a subclass of its own.  Disk caches are always held by
// std::shared_ptr; the last reference closes the cache.
//
// DiskCache is also the model's MapDiskCache, so a disk cache can be handed
// to every map reader and writer as it is.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "libfsutils/cache.h"
#include "platform/plist/plist.h"
#include "shared/model/MapDevice.h"

class DiskRegion;

// ---------------------------------------------------------------------------
// KXDiskCacheOptions: how a device is to be opened and cached.  A 32-bit word
// of bit fields, passed by pointer (a null pointer means all fields 0).

inline constexpr uint32_t KXDiskCacheLockNonShared = 0;
inline constexpr uint32_t KXDiskCacheLockShared = 1;
inline constexpr uint32_t KXDiskCacheLockExclusive = 2;

struct KXDiskCacheOptions {
  static constexpr uint32_t kWritableMask = 0x01;
  static constexpr uint32_t kAllowInteractionMask = 0x02;
  static constexpr uint32_t kUncachedMask = 0x04;
  static constexpr uint32_t kLockMask = 0x18;
  static constexpr uint32_t kLockShift = 3;

  uint32_t word = 0;

  constexpr bool writable() const { return word & kWritableMask; }
  constexpr bool allowInteraction() const { return word & kAllowInteractionMask; }
  constexpr bool uncached() const { return word & kUncachedMask; }
  constexpr uint32_t lock() const { return (word & kLockMask) >> kLockShift; }
  constexpr void setWritable(bool on) { word = on ? word | kWritableMask : word & ~kWritableMask; }
  constexpr void setAllowInteraction(bool on) {
    word = on ? word | kAllowInteractionMask : word & ~kAllowInteractionMask;
  }
  constexpr void setUncached(bool on) { word = on ? word | kUncachedMask : word & ~kUncachedMask; }
  constexpr void setLock(uint32_t lock) { word = (word & ~kLockMask) | ((lock << kLockShift) & kLockMask); }

  // open(2) flags: O_RDWR or O_RDONLY, plus O_EXLOCK for lock 2 and O_SHLOCK
  // for lock 1 (the lock bits of platform/device).
  int openFlags() const;
  // Strength of a lock value: shared 0, non-shared 1, exclusive 2, the
  // unused value 3 ranks -1.
  static int8_t lockRank(uint32_t lock);
  // The lock value a descriptor's open flags carry (O_SHLOCK shared,
  // O_EXLOCK exclusive, neither non-shared).
  static uint32_t lockForOpenFlags(int openFlags);

  bool operator==(const KXDiskCacheOptions &) const = default;
};
static_assert(sizeof(KXDiskCacheOptions) == 4);

// The option words shared by all callers.
inline constexpr KXDiskCacheOptions kKXDiskCacheOptionsWritable{0x01};
inline constexpr KXDiskCacheOptions kKXDiskCacheOptionsWritableShared{0x09};
inline constexpr KXDiskCacheOptions kKXDiskCacheOptionsWritableExclusive{0x11};
inline constexpr KXDiskCacheOptions kKXDiskCacheOptionsWritableUncached{0x05};

// Parameter key of diskCacheWithFileDescriptor: the chunk count of the block
// cache (a number; absent or 0 means 512).
inline constexpr const char *kDCMaxChunkCount = "kDCMaxChunkCount";
inline constexpr uint64_t kDCDefaultChunkCount = 512;

// ---------------------------------------------------------------------------

class DiskCache;

// What a disk cache asks its delegate.  The defaults are the answers of a
// delegate that does not answer: go on, abort on a bad block, nothing.
class DiskCacheDelegate {
public:
  virtual ~DiskCacheDelegate() = default;
  // Blocks done so far; 1 stops the transfer (ECANCELED).
  virtual int32_t progressed(int64_t blocksDone) {
    (void)blocksDone;
    return 0;
  }
  // BAD_BLOCK_SKIP_ALL (1), BAD_BLOCK_ABORT (2) or BAD_BLOCK_RETRY (3).
  virtual int didEncounterBadBlock() { return BAD_BLOCK_ABORT; }
  virtual void didCloseDiskCache(DiskCache &diskCache) { (void)diskCache; }
};

class StandardDiskCache;

class DiskCache : public MapDiskCache, public std::enable_shared_from_this<DiskCache> {
public:
  ~DiskCache() override;
  DiskCache(const DiskCache &) = delete;
  DiskCache &operator=(const DiskCache &) = delete;

  // ---- class operations (each answers a StandardDiskCache)

  // A disk cache with a write-back block cache (simple cache) over `fd`,
  // normally a kx_fd: one block cache per descriptor, shared by every disk
  // cache made over it.  Null with errno.
  static std::shared_ptr<DiskCache> diskCacheWithFileDescriptor(::cache *fd,
                                                                const plist::Dictionary *parameters = nullptr);
  // A disk cache straight on `c`.  Null with errno.
  static std::shared_ptr<DiskCache> diskCacheWithCache(::cache *c);
  // A disk cache over the byte range [start, start + length) of another
  // one's cache object; null with errno when the window cannot be made.
  static std::shared_ptr<DiskCache> windowCacheWithCache(DiskCache &diskCache, uint64_t start, uint64_t length);

  // The registered (open) disk caches, kept alive by the snapshot.
  static std::vector<std::shared_ptr<DiskCache>> allCaches();
  // flush, then invalidate, every registered disk cache.
  static void flushAndInvalidateAllCaches();
  static void closeAllCaches();

  // Whether new disk caches verify their writes (BM_VERIFY_WRITES): the
  // value set here, else the user default "verifyWrites".  Existing caches
  // keep the policy they were made with.  Nothing restores the default.
  static void setVerifyWrites(std::optional<bool> verify);
  static bool verifyWrites();

  // ---- instance operations

  DiskCacheDelegate *delegate() const { return delegate_.load(); }
  // Not retained: the delegate must outlive its use here.  Wrapping caches
  // pass it on to the cache they wrap.
  virtual void setDelegate(DiskCacheDelegate *delegate) { delegate_.store(delegate); }

  virtual void registerCache();
  virtual void unregisterCache();
  // Closes the cache; the delegate hears of the first close.
  virtual void close();

  // The storage-library object (not retained for the caller), null when
  // closed or for a class without one.
  virtual ::cache *cache() const { return nullptr; }
  // The bottom of the cache's provider chain (normally the kx_fd).
  virtual ::cache *fileDescriptor() const { return nullptr; }
  virtual bool isOpen() const { return false; }

  // Byte transfers (false with errno).
  bool readFrom(uint64_t offset, void *buffer, uint64_t length) override;
  bool writeTo(uint64_t offset, const void *buffer, uint64_t length) override;
  // Transfers of 512-byte blocks with the bad-block and verify policy.
  virtual bool readFromIntoBufferBlockCount(uint64_t offset, void *buffer, uint64_t blockCount);
  virtual bool writeToFromBufferBlockCount(uint64_t offset, const void *buffer, uint64_t blockCount);
  // Moves blockCount 512-byte blocks, safe for overlapping ranges.
  virtual bool moveFrom(uint64_t from, uint64_t to, uint64_t blockCount);
  virtual bool zeroFrom(uint64_t offset, uint64_t length);
  bool flush() override;
  virtual void invalidate();
  // The defaults fail with ENOTSUP.
  bool synchronize() override;
  bool writeDirect(uint64_t offset, const void *buffer, uint64_t length) override;
  uint64_t maxOffset() const override;
  uint32_t sectorSize() const override;
  // Whether the bottom kx_fd is open for reading and writing.
  virtual bool writable() const;

  // A window onto the partition's byte range.
  virtual std::shared_ptr<DiskCache> diskCacheForPartition(const DiskRegion &partition);
  // The model's window: a disk cache over [offset, offset + length), null
  // when the range is not inside this cache.
  std::shared_ptr<MapDiskCache> diskCacheForRange(uint64_t offset, uint64_t length) override;

  // A new disk cache of the same class over the same object, with the same
  // delegate, registered; null when this one is closed.
  virtual std::shared_ptr<DiskCache> copy();

protected:
  DiskCache() = default;
  // Registers a new disk cache made by a factory.
  template <class T> static std::shared_ptr<T> registered(std::shared_ptr<T> made) {
    if (made)
      made->registerCache();
    return made;
  }
  // Whether the first close has been reported to the delegate yet; sets it.
  bool markClosed() { return !closed_.exchange(true); }

private:
  std::atomic<DiskCacheDelegate *> delegate_{nullptr};
  std::atomic<bool> closed_{false};
  std::atomic<bool> registered_{false};
};

class StandardDiskCache : public DiskCache {
public:
  ~StandardDiskCache() override;

  // initWithCache: retains `c` (which may be null: a closed cache).
  static std::shared_ptr<StandardDiskCache> diskCacheWithCache(::cache *c);
  // initWithFileDescriptor:parameters:.  Null with errno.
  static std::shared_ptr<StandardDiskCache> diskCacheWithFileDescriptor(::cache *fd,
                                                                        const plist::Dictionary *parameters);

  ::cache *cache() const override;
  ::cache *fileDescriptor() const override;
  bool isOpen() const override;
  void close() override;

  bool readFrom(uint64_t offset, void *buffer, uint64_t length) override;
  bool writeTo(uint64_t offset, const void *buffer, uint64_t length) override;
  bool readFromIntoBufferBlockCount(uint64_t offset, void *buffer, uint64_t blockCount) override;
  bool writeToFromBufferBlockCount(uint64_t offset, const void *buffer, uint64_t blockCount) override;
  bool moveFrom(uint64_t from, uint64_t to, uint64_t blockCount) override;
  bool zeroFrom(uint64_t offset, uint64_t length) override;
  // Answers true for a closed cache unless its final write-back failed: then
  // false with that error's errno.
  bool flush() override;
  void invalidate() override;
  // cache_flush, then cache_sync down to the descriptor (fsync).
  bool synchronize() override;
  // The range must resolve to one piece of one kx_fd (else the assertion
  // "Unable to get file descriptor!\n").
  bool writeDirect(uint64_t offset, const void *buffer, uint64_t length) override;
  uint64_t maxOffset() const override;
  uint32_t sectorSize() const override;
  bool writable() const override;
  std::shared_ptr<DiskCache> copy() override;

  // The move options this cache transfers with.
  const block_move_options &moveOptions() const { return moveOptions_; }
  // errno of a failed final write-back at close, 0 when there was none.
  int closeError() const { return closeError_.load(); }

protected:
  explicit StandardDiskCache(::cache *c);
  StandardDiskCache(const StandardDiskCache &source); // the copy, sharing the object

private:
  static int progressRelay(uint64_t total, uint64_t done, void *userData);
  static int badBlockRelay(void *userData);
  void fillMoveOptions(uint32_t flags);
  // The object, or null with EBADF when closed.
  ::cache *openCache() const;

  std::atomic<::cache *> cache_{nullptr};
  block_move_options moveOptions_;
  std::atomic<int> closeError_{0};
};
