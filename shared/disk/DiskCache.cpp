#include "shared/disk/DiskCache.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "libfsutils/kxreadwrite.h"
#include "libfsutils/simple-cache.h"
#include "libfsutils/window-cache.h"
#include "platform/device/device.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/log.h"
#include "shared/model/DiskRegion.h"

namespace {

constexpr uint32_t kMoveBlockSize = 512;
constexpr const char *kVerifyWritesDefault = "verifyWrites";
// Sector transfers take 32-bit block counts: larger requests go in pieces.
constexpr uint64_t kMaxBlocksPerTransfer = 1u << 30;

struct Registry {
  std::mutex mutex;
  std::unordered_map<DiskCache *, std::weak_ptr<DiskCache>> members;
};

Registry &registry() {
  static Registry *r = new Registry; // outlives every static disk cache
  return *r;
}

std::mutex &verifyMutex() {
  static std::mutex m;
  return m;
}
std::optional<bool> &verifySetting() {
  static std::optional<bool> v;
  return v;
}

bool fail(int err) {
  errno = err;
  return false;
}

} // namespace

// ---------------------------------------------------------------------------
// KXDiskCacheOptions

int KXDiskCacheOptions::openFlags() const {
  int flags = writable() ? O_RDWR : O_RDONLY;
  if (lock() == KXDiskCacheLockExclusive)
    flags |= O_EXLOCK;
  else if (lock() == KXDiskCacheLockShared)
    flags |= O_SHLOCK;
  return flags;
}

int8_t KXDiskCacheOptions::lockRank(uint32_t lock) {
  static const int8_t kRanks[4] = {1, 0, 2, -1};
  return kRanks[lock & 3];
}

uint32_t KXDiskCacheOptions::lockForOpenFlags(int openFlags) {
  if (openFlags & O_SHLOCK)
    return KXDiskCacheLockShared;
  if (openFlags & O_EXLOCK)
    return KXDiskCacheLockExclusive;
  return KXDiskCacheLockNonShared;
}

// ---------------------------------------------------------------------------
// DiskCache

DiskCache::~DiskCache() { unregisterCache(); }

std::shared_ptr<DiskCache> DiskCache::diskCacheWithFileDescriptor(::cache *fd, const plist::Dictionary *parameters) {
  return StandardDiskCache::diskCacheWithFileDescriptor(fd, parameters);
}

std::shared_ptr<DiskCache> DiskCache::diskCacheWithCache(::cache *c) { return StandardDiskCache::diskCacheWithCache(c); }

std::shared_ptr<DiskCache> DiskCache::windowCacheWithCache(DiskCache &diskCache, uint64_t start, uint64_t length) {
  ::cache *parent = diskCache.cache();
  if (parent == nullptr) {
    errno = EBADF;
    return nullptr;
  }
  ::cache *window = window_cache_create(parent, start, length);
  if (window == nullptr)
    return nullptr;
  auto answer = StandardDiskCache::diskCacheWithCache(window);
  cache_release(window);
  return answer;
}

std::vector<std::shared_ptr<DiskCache>> DiskCache::allCaches() {
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  std::vector<std::shared_ptr<DiskCache>> snapshot;
  snapshot.reserve(r.members.size());
  for (auto &[pointer, weak] : r.members)
    if (auto strong = weak.lock())
      snapshot.push_back(std::move(strong));
  return snapshot;
}

void DiskCache::flushAndInvalidateAllCaches() {
  for (auto &diskCache : allCaches()) {
    diskCache->flush();
    diskCache->invalidate();
  }
}

void DiskCache::closeAllCaches() {
  for (auto &diskCache : allCaches())
    diskCache->close();
}

void DiskCache::setVerifyWrites(std::optional<bool> verify) {
  std::lock_guard<std::mutex> guard(verifyMutex());
  verifySetting() = verify;
}

bool DiskCache::verifyWrites() {
  {
    std::lock_guard<std::mutex> guard(verifyMutex());
    if (verifySetting())
      return *verifySetting();
  }
  return UserDefaults::standard().boolForKey(kVerifyWritesDefault);
}

void DiskCache::registerCache() {
  std::weak_ptr<DiskCache> weak = weak_from_this();
  KX_ASSERT(!weak.expired()); // disk caches are made by their factories
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  r.members[this] = std::move(weak);
  registered_ = true;
}

void DiskCache::unregisterCache() {
  if (!registered_.exchange(false))
    return;
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  r.members.erase(this);
}

void DiskCache::close() {
  if (markClosed())
    if (DiskCacheDelegate *d = delegate())
      d->didCloseDiskCache(*this);
}

bool DiskCache::readFrom(uint64_t, void *, uint64_t) { return fail(ENOTSUP); }
bool DiskCache::writeTo(uint64_t, const void *, uint64_t) { return fail(ENOTSUP); }
bool DiskCache::readFromIntoBufferBlockCount(uint64_t, void *, uint64_t) { return fail(ENOTSUP); }
bool DiskCache::writeToFromBufferBlockCount(uint64_t, const void *, uint64_t) { return fail(ENOTSUP); }
bool DiskCache::moveFrom(uint64_t, uint64_t, uint64_t) { return fail(ENOTSUP); }
bool DiskCache::zeroFrom(uint64_t, uint64_t) { return fail(ENOTSUP); }
bool DiskCache::flush() { return true; }
void DiskCache::invalidate() {}
bool DiskCache::synchronize() { return fail(ENOTSUP); }
bool DiskCache::writeDirect(uint64_t, const void *, uint64_t) { return fail(ENOTSUP); }
uint64_t DiskCache::maxOffset() const { return 0; }
uint32_t DiskCache::sectorSize() const { return 0; }
bool DiskCache::writable() const { return false; }
std::shared_ptr<DiskCache> DiskCache::copy() {
  errno = ENOTSUP;
  return nullptr;
}

std::shared_ptr<DiskCache> DiskCache::diskCacheForPartition(const DiskRegion &partition) {
  if (partition.baseInBytes() < 0) {
    errno = EINVAL;
    return nullptr;
  }
  return windowCacheWithCache(*this, static_cast<uint64_t>(partition.baseInBytes()), partition.sizeInBytes());
}

std::shared_ptr<MapDiskCache> DiskCache::diskCacheForRange(uint64_t offset, uint64_t length) {
  const uint64_t size = maxOffset();
  if (offset > size || length > size - offset) {
    errno = EINVAL;
    return nullptr;
  }
  return windowCacheWithCache(*this, offset, length);
}

// ---------------------------------------------------------------------------
// StandardDiskCache

StandardDiskCache::StandardDiskCache(::cache *c) : cache_(c ? cache_retain(c) : nullptr) {
  fillMoveOptions(BM_ASK_ON_BAD_BLOCK | (verifyWrites() ? BM_VERIFY_WRITES : 0));
}

StandardDiskCache::StandardDiskCache(const StandardDiskCache &source) : DiskCache() {
  ::cache *c = source.cache_.load();
  cache_ = c ? cache_retain(c) : nullptr;
  fillMoveOptions(source.moveOptions_.flags);
  setDelegate(source.delegate());
}

StandardDiskCache::~StandardDiskCache() { StandardDiskCache::close(); }

void StandardDiskCache::fillMoveOptions(uint32_t flags) {
  moveOptions_ = block_move_options{};
  moveOptions_.block_size = kMoveBlockSize;
  moveOptions_.flags = flags;
  moveOptions_.progress_fn = &StandardDiskCache::progressRelay;
  moveOptions_.progress_fn_user_data = this;
  moveOptions_.bad_block_fn = &StandardDiskCache::badBlockRelay;
  moveOptions_.bad_block_fn_user_data = this;
}

std::shared_ptr<StandardDiskCache> StandardDiskCache::diskCacheWithCache(::cache *c) {
  return registered(std::shared_ptr<StandardDiskCache>(new StandardDiskCache(c)));
}

std::shared_ptr<StandardDiskCache> StandardDiskCache::diskCacheWithFileDescriptor(::cache *fd,
                                                                                 const plist::Dictionary *parameters) {
  if (fd == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  uint64_t chunks = kDCDefaultChunkCount;
  if (parameters) {
    auto it = parameters->find(kDCMaxChunkCount);
    if (it != parameters->end() && it->second.integer() && *it->second.integer() > 0)
      chunks = static_cast<uint64_t>(*it->second.integer());
  }
  ::cache *block = simple_cache_create(fd, chunks, nullptr);
  if (block == nullptr)
    return nullptr;
  auto answer = diskCacheWithCache(block);
  cache_release(block); // keeps errno
  return answer;
}

::cache *StandardDiskCache::openCache() const {
  ::cache *c = cache_.load();
  if (c == nullptr)
    errno = EBADF;
  return c;
}

::cache *StandardDiskCache::cache() const { return cache_.load(); }

::cache *StandardDiskCache::fileDescriptor() const {
  ::cache *c = cache_.load();
  return c ? cache_bottom_provider(c) : nullptr;
}

bool StandardDiskCache::isOpen() const { return cache_.load() != nullptr; }

void StandardDiskCache::close() {
  ::cache *c = cache_.exchange(nullptr);
  if (c) {
    unregisterCache();
    if (cache_flush(c) != 0) {
      int err = errno;
      closeError_ = err;
      log_printf("DiskCache: writing back %p at close failed: %s (%d)", static_cast<void *>(c), strerror(err), err);
    }
    cache_release(c);
  }
  DiskCache::close();
}

bool StandardDiskCache::readFrom(uint64_t offset, void *buffer, uint64_t length) {
  ::cache *c = openCache();
  return c && cache_read(c, offset, buffer, length) == 0;
}

bool StandardDiskCache::writeTo(uint64_t offset, const void *buffer, uint64_t length) {
  ::cache *c = openCache();
  return c && cache_write(c, offset, buffer, length) == 0;
}

bool StandardDiskCache::readFromIntoBufferBlockCount(uint64_t offset, void *buffer, uint64_t blockCount) {
  ::cache *c = openCache();
  if (c == nullptr)
    return false;
  auto *out = static_cast<uint8_t *>(buffer);
  while (blockCount > 0) {
    const uint64_t n = std::min(blockCount, kMaxBlocksPerTransfer);
    if (cache_read_sectors(c, out, static_cast<uint32_t>(n), offset, &moveOptions_) != 0)
      return false;
    out += n * kMoveBlockSize;
    offset += n * kMoveBlockSize;
    blockCount -= n;
  }
  return true;
}

bool StandardDiskCache::writeToFromBufferBlockCount(uint64_t offset, const void *buffer, uint64_t blockCount) {
  ::cache *c = openCache();
  if (c == nullptr)
    return false;
  auto *in = static_cast<const uint8_t *>(buffer);
  while (blockCount > 0) {
    const uint64_t n = std::min(blockCount, kMaxBlocksPerTransfer);
    if (cache_write_sectors(c, in, static_cast<uint32_t>(n), offset, &moveOptions_) != 0)
      return false;
    in += n * kMoveBlockSize;
    offset += n * kMoveBlockSize;
    blockCount -= n;
  }
  return true;
}

bool StandardDiskCache::moveFrom(uint64_t from, uint64_t to, uint64_t blockCount) {
  ::cache *c = openCache();
  if (c == nullptr)
    return false;
  if (blockCount > UINT64_MAX / kMoveBlockSize)
    return fail(EINVAL);
  return cache_move(c, from, to, blockCount * kMoveBlockSize, &moveOptions_) == 0;
}

bool StandardDiskCache::zeroFrom(uint64_t offset, uint64_t length) {
  ::cache *c = openCache();
  return c && cache_zero(c, offset, length) == 0;
}

bool StandardDiskCache::flush() {
  ::cache *c = cache_.load();
  if (c == nullptr) {
    if (int err = closeError_.load())
      return fail(err);
    return true;
  }
  return cache_flush(c) == 0;
}

bool StandardDiskCache::synchronize() {
  ::cache *c = openCache();
  return c && cache_flush(c) == 0 && cache_sync(c) == 0;
}

bool StandardDiskCache::writeDirect(uint64_t offset, const void *buffer, uint64_t length) {
  ::cache *c = openCache();
  if (c == nullptr)
    return false;
  if (cache_flush_region(c, offset, length) != 0)
    return false;
  uint64_t at = offset, resolved = length;
  ::cache *bottom = cache_provider(c, &at, &resolved, false);
  if (bottom == nullptr || !is_kx_fd(bottom) || resolved != length)
    assertion_failed("Unable to get file descriptor!\n");
  const ssize_t written = kx_pwrite(bottom, buffer, size_t(length), at);
  const int error = errno;
  cache_invalidate_region(c, offset, length);
  if (written < 0 || uint64_t(written) != length)
    return fail(written < 0 ? error : EIO);
  return true;
}

void StandardDiskCache::invalidate() {
  if (::cache *c = cache_.load())
    cache_invalidate(c);
}

uint64_t StandardDiskCache::maxOffset() const {
  ::cache *c = cache_.load();
  return c ? cache_size(c) : 0;
}

uint32_t StandardDiskCache::sectorSize() const {
  ::cache *c = cache_.load();
  return c ? cache_sector_length(c) : 0;
}

bool StandardDiskCache::writable() const {
  ::cache *bottom = fileDescriptor();
  return bottom && is_kx_fd(bottom) && kx_fd_is_writable(bottom);
}

std::shared_ptr<DiskCache> StandardDiskCache::copy() {
  if (!isOpen()) {
    errno = EBADF;
    return nullptr;
  }
  return registered(std::shared_ptr<StandardDiskCache>(new StandardDiskCache(*this)));
}

int StandardDiskCache::progressRelay(uint64_t, uint64_t done, void *userData) {
  auto *self = static_cast<StandardDiskCache *>(userData);
  DiskCacheDelegate *d = self->delegate();
  return d && d->progressed(static_cast<int64_t>(done)) == 1 ? 1 : 0;
}

int StandardDiskCache::badBlockRelay(void *userData) {
  auto *self = static_cast<StandardDiskCache *>(userData);
  DiskCacheDelegate *d = self->delegate();
  return d ? d->didEncounterBadBlock() : BAD_BLOCK_ABORT;
}
