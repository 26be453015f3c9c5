#include "shared/disk/KXDisk.h"

#include <cerrno>

#include "shared/disk/DiskCache.h"

namespace {

constexpr uint64_t kSyntheticHeads = 255;
constexpr uint64_t kSyntheticSectors = 63;

bool startsWith(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

} // namespace

std::string KXDisk::diskDeviceName() const {
  std::string name = mediaBSDName();
  if (name.empty() || name[0] == '/')
    return name;
  return "/dev/" + name;
}

std::string KXDisk::rawDiskDeviceName() const {
  std::string name = mediaBSDName();
  if (name.empty())
    return {};
  if (startsWith(name, "/dev/disk"))
    return "/dev/rdisk" + name.substr(9);
  if (name[0] == '/')
    return name;
  return "/dev/r" + name;
}

std::string KXDisk::identifier() const {
  std::string name = mediaBSDName();
  if (!name.empty())
    return name;
  auto uuid = mediaUUID();
  return uuid ? uuid->stringValue() : std::string();
}

std::string KXDisk::partitionNamePrefix() const {
  std::string name = mediaBSDName();
  if (!name.empty() && name.back() >= '0' && name.back() <= '9')
    name += "p";
  return name;
}

std::string KXDisk::shortDisplayName() const {
  std::string name = mediaBSDName();
  if (!name.empty())
    return name;
  name = mediaName();
  if (!name.empty())
    return name;
  if (auto uuid = mediaUUID())
    return uuid->stringValue();
  return bestName();
}

KXImage KXDisk::mediaIconOfSize32By32() const {
  KXImage icon = mediaIcon();
  icon.width = 32;
  icon.height = 32;
  return icon;
}

std::optional<plist::Dictionary> KXDisk::ataDiskGeometry() const {
  const uint32_t blockSize = mediaBlockSize();
  const uint64_t blocks = blockSize ? mediaSize() / blockSize : 0;
  plist::Dictionary geometry;
  geometry[kKXGeometryIsLogicalKey] = true;
  geometry[kKXGeometryCylindersKey] = static_cast<int64_t>(blocks / (kSyntheticHeads * kSyntheticSectors));
  geometry[kKXGeometryHeadsKey] = static_cast<int64_t>(kSyntheticHeads);
  geometry[kKXGeometrySectorsKey] = static_cast<int64_t>(kSyntheticSectors);
  return geometry;
}

bool KXDisk::ataDiskGeometry(ATAGeometry &out) const {
  auto geometry = ataDiskGeometry();
  if (!geometry)
    return false;
  auto number = [&](const char *key, uint32_t &field) {
    auto it = geometry->find(key);
    if (it == geometry->end() || !it->second.integer() || *it->second.integer() < 0 ||
        *it->second.integer() > int64_t(UINT32_MAX))
      return false;
    field = static_cast<uint32_t>(*it->second.integer());
    return true;
  };
  ATAGeometry g;
  if (!number(kKXGeometryCylindersKey, g.cylinders) || !number(kKXGeometryHeadsKey, g.heads) ||
      !number(kKXGeometrySectorsKey, g.sectors))
    return false;
  auto logical = geometry->find(kKXGeometryIsLogicalKey);
  g.isLogical = logical != geometry->end() && logical->second.boolean() && *logical->second.boolean();
  out = g;
  return true;
}

KXDiskRef KXDisk::firstParent() const {
  auto all = parents();
  return all.empty() ? nullptr : all.front();
}

void KXDisk::claimWithOptions(uint32_t, const std::shared_ptr<KXDiskClaimCallback> &callback) {
  claimWithCallback(callback);
}

void KXDisk::claimWithCallback(const std::shared_ptr<KXDiskClaimCallback> &callback) {
  if (callback)
    callback->claimSucceededForDisk(self());
}

void KXDisk::mountAtPath(const std::optional<std::string> &, uint32_t,
                         const std::shared_ptr<KXDiskMountCallback> &callback) {
  if (callback)
    callback->mountFailedForDisk(self(), kDAReturnUnsupported, std::nullopt);
}

bool KXDisk::mountWithOptions(uint32_t options, Error *error) {
  auto synchroniser = KXDiskSynchroniser::synchroniser();
  mountAtPath(std::nullopt, options, synchroniser);
  return synchroniser->waitUntilDate(std::nullopt, error);
}

bool KXDisk::unmountWithOptions(uint32_t options, Error *error) {
  auto synchroniser = KXDiskSynchroniser::synchroniser();
  unmountWithOptions(options, std::static_pointer_cast<KXDiskUnmountCallback>(synchroniser));
  return synchroniser->waitUntilDate(std::nullopt, error);
}

bool KXDisk::claimWithOptions(uint32_t options, Error *error) {
  auto synchroniser = KXDiskSynchroniser::synchroniser();
  claimWithOptions(options, std::static_pointer_cast<KXDiskClaimCallback>(synchroniser));
  return synchroniser->waitUntilDate(std::nullopt, error);
}

std::shared_ptr<DiskCache> KXDisk::diskCacheWithOptions(const KXDiskCacheOptions *) {
  errno = ENOTSUP;
  return nullptr;
}

// ---------------------------------------------------------------------------

std::shared_ptr<KXDiskSynchroniser> KXDiskSynchroniser::synchroniser() {
  return std::make_shared<KXDiskSynchroniser>();
}

bool KXDiskSynchroniser::waitUntilDate(const KXDeadline &deadline, Error *error) {
  std::unique_lock<std::mutex> guard(mutex_);
  auto done = [this] { return condition_ == 1; };
  if (deadline)
    cv_.wait_until(guard, *deadline, done);
  else
    cv_.wait(guard, done);
  if (condition_ != 1)
    return setError(error, Error(kPOSIXErrorDomain, ETIMEDOUT));
  if (!error_)
    return true;
  return setError(error, *error_);
}

void KXDiskSynchroniser::complete(const KXDiskRef &disk, std::optional<Error> error) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    disk_ = disk;
    error_ = std::move(error);
    condition_ = 1;
  }
  cv_.notify_all();
}

void KXDiskSynchroniser::didSucceedWithDisk(const KXDiskRef &disk) { complete(disk, std::nullopt); }

void KXDiskSynchroniser::didFailWithDisk(const KXDiskRef &disk, const Error &error) { complete(disk, error); }

void KXDiskSynchroniser::mountFailedForDisk(const KXDiskRef &disk, int32_t errorCode,
                                            const std::optional<std::string> &reason) {
  didFailWithDisk(disk, KXDiskArbitrationErrors::diskArbitrationErrorWithCode(errorCode, reason));
}

void KXDiskSynchroniser::unmountFailedForDisk(const KXDiskRef &disk, int32_t errorCode,
                                              const std::optional<std::string> &reason) {
  didFailWithDisk(disk, KXDiskArbitrationErrors::diskArbitrationErrorWithCode(errorCode, reason));
}

void KXDiskSynchroniser::claimFailedForDisk(const KXDiskRef &disk, int32_t errorCode,
                                            const std::optional<std::string> &reason) {
  didFailWithDisk(disk, KXDiskArbitrationErrors::diskArbitrationErrorWithCode(errorCode, reason));
}

KXDiskRef KXDiskSynchroniser::disk() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return disk_;
}
