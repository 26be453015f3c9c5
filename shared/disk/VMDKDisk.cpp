#include "shared/disk/VMDKDisk.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <vector>
#include <zlib.h>

#include "libfsutils/kxreadwrite.h"
#include "libfsutils/vmdk-cache.h"
#include "shared/disk/DiskCache.h"

namespace {

constexpr uint64_t kBytesPerSyntheticCylinder = 512ull * 255 * 63; // 8225280
constexpr const char *kBiosCylindersKey = "ddb.geometry.biosCylinders";
constexpr const char *kBiosHeadsKey = "ddb.geometry.biosHeads";
constexpr const char *kBiosSectorsKey = "ddb.geometry.biosSectors";

std::mutex &controllerMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<KXDiskDisappearanceDelegate> &controllerSlot() {
  static std::shared_ptr<KXDiskDisappearanceDelegate> c;
  return c;
}

bool isPermissionError(int err) { return err == EACCES || err == EROFS || err == EPERM; }

// A descriptor value as a whole non-negative decimal number.
std::optional<int64_t> descriptorNumber(cache *image, const char *key) {
  const void *value = vmdk_get_value_for_key(image, key);
  if (value == nullptr || !vm_is_string(value))
    return std::nullopt;
  const char *text = vm_string_cstr(value);
  if (text == nullptr || *text < '0' || *text > '9')
    return std::nullopt;
  errno = 0;
  char *end = nullptr;
  long long n = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n < 0)
    return std::nullopt;
  return n;
}

void imageGone(void *) {}

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t *p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
uint32_t crc32Of(const uint8_t *p, size_t n) { return uint32_t(crc32(crc32(0L, Z_NULL, 0), p, uInt(n))); }

// Whether the image holds a whole GUID header at LBA 1 for `block`-byte
// LBAs: the signature, its own LBA, the header CRC and the entry array's.
bool holdsGUIDHeader(cache *image, uint64_t size, uint64_t block) {
  std::vector<uint8_t> header(block);
  if (size < 2 * block || cache_read(image, block, header.data(), block) != 0 ||
      std::memcmp(header.data(), "EFI PART", 8) != 0)
    return false;
  const uint32_t headerSize = le32(&header[12]);
  if (headerSize < 92 || headerSize > block || le64(&header[24]) != 1)
    return false;
  const uint32_t stored = le32(&header[16]);
  std::memset(&header[16], 0, 4);
  if (crc32Of(header.data(), headerSize) != stored)
    return false;
  const uint64_t arrayLBA = le64(&header[72]);
  const uint64_t arrayBytes = uint64_t(le32(&header[80])) * le32(&header[84]);
  if (arrayLBA < 2 || arrayBytes == 0 || arrayBytes > (1u << 20) || arrayLBA > size / block ||
      arrayLBA * block + arrayBytes > size)
    return false;
  std::vector<uint8_t> entries(arrayBytes);
  return cache_read(image, arrayLBA * block, entries.data(), entries.size()) == 0 &&
         crc32Of(entries.data(), entries.size()) == le32(&header[88]);
}

} // namespace

std::shared_ptr<VMDKDisk> VMDKDisk::diskWithPath(const std::string &path) {
  return std::shared_ptr<VMDKDisk>(new VMDKDisk(path));
}

std::shared_ptr<VMDKDisk> VMDKDisk::diskWithPath(const std::string &path, const std::string &shownPath) {
  auto disk = std::shared_ptr<VMDKDisk>(new VMDKDisk(path));
  disk->shownPath_ = shownPath;
  return disk;
}

VMDKDisk::VMDKDisk(std::string path) : vmdkPath_(std::move(path)) {}

VMDKDisk::~VMDKDisk() { cache_weak_ref_destroy(&image_); }

void VMDKDisk::setMainController(std::shared_ptr<KXDiskDisappearanceDelegate> controller) {
  std::lock_guard<std::mutex> guard(controllerMutex());
  controllerSlot() = std::move(controller);
}

std::shared_ptr<KXDiskDisappearanceDelegate> VMDKDisk::mainController() {
  std::lock_guard<std::mutex> guard(controllerMutex());
  return controllerSlot();
}

KXImage VMDKDisk::mediaIcon() const {
  // The desktop's icon for the file's type, else a generic disk.
  return KXImage{{"application-x-vmdk", "drive-harddisk"}, {}, 0, 0};
}

uint64_t VMDKDisk::mediaSize() const {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (mediaSize_)
      return *mediaSize_;
  }
  uint64_t size = 0;
  if (auto diskCache = const_cast<VMDKDisk *>(this)->diskCacheWithOptions(nullptr)) {
    size = diskCache->maxOffset();
    diskCache->close();
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (!mediaSize_)
    mediaSize_ = size;
  return *mediaSize_;
}

void VMDKDisk::ejectWithCallback(const std::shared_ptr<KXDiskEjectCallback> &callback) {
  if (callback)
    callback->ejectSucceededForDisk(self());
  if (auto controller = mainController())
    controller->diskArbitrationDiskDisappeared(nullptr, self());
}

void VMDKDisk::mountWithCallback(const std::shared_ptr<KXDiskMountCallback> &callback) {
  if (callback)
    callback->mountSucceededForDisk(self());
}

void VMDKDisk::unmountWithOptions(uint32_t, const std::shared_ptr<KXDiskUnmountCallback> &callback) {
  if (callback)
    callback->unmountSucceededForDisk(self());
}

::cache *VMDKDisk::openImage(bool &writable, int &readOnlyReason) const {
  readOnlyReason = 0;
  for (bool tryWritable : {true, false}) {
    cache *file = kx_open(nullptr, vmdkPath_.c_str(), (tryWritable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    cache *image = file ? vmdk_cache_open(file, nullptr) : nullptr;
    int err = errno;
    if (file)
      cache_release(file);
    if (image != nullptr) {
      // Extents open on first use: read the first sector now, so that an
      // extent we may only read is found here and not at the first write.
      uint8_t sector[512];
      if (cache_size(image) < sizeof sector || cache_read(image, 0, sector, sizeof sector) == 0) {
        writable = tryWritable;
        return image;
      }
      err = errno;
      cache_release(image);
    }
    if (!tryWritable || !isPermissionError(err)) {
      errno = err;
      return nullptr;
    }
    readOnlyReason = err;
  }
  return nullptr;
}

::cache *VMDKDisk::retainImage(bool writable) {
  std::lock_guard<std::mutex> guard(mutex_);
  cache *image = cache_weak_ref_get(&image_);
  if (image == nullptr) {
    bool openedWritable = false;
    image = openImage(openedWritable, readOnlyReason_);
    if (image == nullptr)
      return nullptr;
    cache_weak_ref_destroy(&image_);
    cache_weak_ref_create(&image_, image, imageGone, nullptr);
    imageWritable_ = openedWritable;
  }
  if (writable && !imageWritable_) {
    cache_release(image);
    errno = readOnlyReason_ ? readOnlyReason_ : EACCES;
    return nullptr;
  }
  return image;
}

std::shared_ptr<DiskCache> VMDKDisk::diskCacheWithOptions(const KXDiskCacheOptions *options) {
  const bool writable = options && options->writable();
  cache *image = retainImage(writable);
  if (image == nullptr)
    return nullptr;
  auto diskCache = DiskCache::diskCacheWithCache(image);
  cache_release(image);
  return diskCache;
}

std::optional<plist::Dictionary> VMDKDisk::ataDiskGeometry() const {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (geometry_)
      return geometry_;
  }
  auto diskCache = const_cast<VMDKDisk *>(this)->diskCacheWithOptions(nullptr);
  if (!diskCache)
    return std::nullopt;
  cache *image = diskCache->cache();
  auto cylinders = descriptorNumber(image, kBiosCylindersKey);
  auto heads = descriptorNumber(image, kBiosHeadsKey);
  auto sectors = descriptorNumber(image, kBiosSectorsKey);
  if (!cylinders || !heads || !sectors) {
    cylinders = static_cast<int64_t>(diskCache->maxOffset() / kBytesPerSyntheticCylinder);
    heads = 255;
    sectors = 63;
  }
  diskCache->close();
  plist::Dictionary geometry;
  geometry[kKXGeometryIsLogicalKey] = true;
  geometry[kKXGeometryCylindersKey] = *cylinders;
  geometry[kKXGeometryHeadsKey] = *heads;
  geometry[kKXGeometrySectorsKey] = *sectors;
  std::lock_guard<std::mutex> guard(mutex_);
  if (!geometry_)
    geometry_ = std::move(geometry);
  return geometry_;
}

uint32_t VMDKDisk::mediaBlockSize() const {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (blockSize_)
      return *blockSize_;
  }
  uint32_t block = 512;
  const int saved = errno;
  auto diskCache = const_cast<VMDKDisk *>(this)->diskCacheWithOptions(nullptr);
  if (!diskCache) {
    errno = saved;
    return block;   // asked again once the image opens
  }
  const uint64_t size = diskCache->maxOffset();
  if (size % 4096 == 0 && !holdsGUIDHeader(diskCache->cache(), size, 512) &&
      holdsGUIDHeader(diskCache->cache(), size, 4096))
    block = 4096;
  diskCache->close();
  errno = saved;
  std::lock_guard<std::mutex> guard(mutex_);
  if (!blockSize_)
    blockSize_ = block;
  return *blockSize_;
}

std::string VMDKDisk::description() const { return "<VMDKDisk " + bestName() + ">"; }
