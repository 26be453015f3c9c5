#include "app-common/KXDiskArbitration/KXDADisk.h"

#include <cstdio>
#include <typeinfo>

#include "app-common/KXDiskArbitration/KXDiskArbitration.h"

// ---------------------------------------------------------------------------
// KXManagedDisk

KXManagedDisk::~KXManagedDisk() { willDealloc(); }

void KXManagedDisk::setVisible(bool visible) {
  if (visible_.exchange(visible) != visible)
    KXDiskArbitration::instance()->diskVisibilityDidChange(this);
}

void KXManagedDisk::willDealloc() {
  if (!managed())
    return;
  if (KXDiskArbitration *singleton = KXDiskArbitration::instanceIfExists())
    singleton->forgetDisk(this);
  setManaged(false);
}

// ---------------------------------------------------------------------------
// KXDADisk: identity

std::shared_ptr<KXDADisk> KXDADisk::KXD_diskFromDADiskRef(const diskarb::DiskRef &ref) {
  return std::make_shared<KXDADisk>(ref);
}

KXDADisk::KXDADisk(const diskarb::DiskRef &ref) : diskRef_(ref) {}

KXDADisk::~KXDADisk() { willDealloc(); }

diskarb::DiskRef KXDADisk::diskRef() const {
  std::lock_guard<std::recursive_mutex> own(lock_);
  return diskRef_;
}

void KXDADisk::setDiskRef(const diskarb::DiskRef &ref) {
  if (diskRef() == ref)
    return;
  KXDiskArbitration *singleton = KXDiskArbitration::instance();
  KXDiskArbitration::GlobalLockGuard held(*singleton);
  singleton->diskWillChangeDiskRefTo(this, ref);
  std::lock_guard<std::recursive_mutex> own(lock_);
  diskRef_ = ref;
}

bool KXDADisk::isEqual(const MapDevice &other) const {
  if (this == &other)
    return true;
  const auto *disk = dynamic_cast<const KXDADisk *>(&other);
  if (!disk)
    return false;
  // A more derived kind of disk decides for itself.
  if (typeid(*this) == typeid(KXDADisk) && typeid(*disk) != typeid(KXDADisk))
    return disk->isEqual(*this);
  const diskarb::DiskRef mine = diskRef();
  const diskarb::DiskRef theirs = disk->diskRef();
  return !mine.isNull() && !theirs.isNull() && mine == theirs;
}

size_t KXDADisk::hash() const { return diskRef().hash(); }

std::string KXDADisk::description() const {
  std::string name = mediaBSDName();
  if (name.empty())
    name = descriptionValue<std::string>(diskarb::kDescriptionMediaUUIDKey).value_or("");
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void *>(this));
  return "<KXDADisk " + std::string(address) + ": " + name + ">";
}

KXDiskArbitration *KXDADisk::diskArbitration() const { return KXDiskArbitration::instance(); }

// ---------------------------------------------------------------------------
// Cached information

std::optional<plist::Dictionary> KXDADisk::properties() const {
  {
    std::lock_guard<std::recursive_mutex> own(lock_);
    if (properties_)
      return properties_;
  }
  // The global lock comes before the disk's own: give ours up first.
  KXDiskArbitration *singleton = KXDiskArbitration::instance();
  KXDiskArbitration::GlobalLockGuard held(*singleton);
  std::lock_guard<std::recursive_mutex> own(lock_);
  if (!properties_)
    properties_ = singleton->session().description(diskRef_);
  return properties_;
}

void KXDADisk::flushCachedInformation() {
  std::lock_guard<std::recursive_mutex> own(lock_);
  properties_.reset();
}

template <class T> std::optional<T> KXDADisk::descriptionValue(const char *key) const {
  std::optional<plist::Dictionary> description = properties();
  if (!description)
    return std::nullopt;
  auto it = description->find(key);
  if (it == description->end())
    return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (const bool *b = it->second.boolean())
      return *b;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (const std::string *s = it->second.string())
      return *s;
  } else {
    if (const int64_t *i = it->second.integer())
      return static_cast<T>(*i);
  }
  return std::nullopt;
}

std::string KXDADisk::mediaBSDName() const { return diskRef().name; }

uint32_t KXDADisk::mediaBlockSize() const {
  return descriptionValue<uint32_t>(diskarb::kDescriptionMediaBlockSizeKey).value_or(512);
}

uint64_t KXDADisk::mediaSize() const {
  uint64_t size = descriptionValue<uint64_t>(diskarb::kDescriptionMediaSizeKey).value_or(0);
  if (uint32_t blockSize = mediaBlockSize())
    size -= size % blockSize;
  return size;
}

std::string KXDADisk::mediaName() const {
  return descriptionValue<std::string>(diskarb::kDescriptionMediaNameKey).value_or("");
}

std::string KXDADisk::bestName() const { return mediaName(); }

KXImage KXDADisk::mediaIcon() const { return KXImage{}; }

bool KXDADisk::mediaIsEjectable() const {
  return descriptionValue<bool>(diskarb::kDescriptionMediaEjectableKey).value_or(false);
}

bool KXDADisk::mediaIsWhole() const {
  return descriptionValue<bool>(diskarb::kDescriptionMediaWholeKey).value_or(false);
}

// ---------------------------------------------------------------------------
// Requests

void KXDADisk::mountWithCallback(const std::shared_ptr<KXDiskMountCallback> &callback) {
  mountAtPath(std::nullopt, 0, callback);
}

void KXDADisk::mountAtPath(const std::optional<std::string> &path, uint32_t options,
                           const std::shared_ptr<KXDiskMountCallback> &callback) {
  diskArbitration()->KXDA_mountDisk(std::static_pointer_cast<KXDADisk>(self()), path, options, callback);
}

void KXDADisk::unmountWithCallback(const std::shared_ptr<KXDiskUnmountCallback> &callback) {
  unmountWithOptions(0, callback);
}

void KXDADisk::unmountWithOptions(uint32_t options, const std::shared_ptr<KXDiskUnmountCallback> &callback) {
  diskArbitration()->KXDA_unmountDisk(std::static_pointer_cast<KXDADisk>(self()), options, callback);
}

void KXDADisk::ejectWithCallback(const std::shared_ptr<KXDiskEjectCallback> &callback) {
  ejectWithOptions(0, callback);
}

void KXDADisk::ejectWithOptions(uint32_t options, const std::shared_ptr<KXDiskEjectCallback> &callback) {
  diskArbitration()->KXDA_ejectDisk(std::static_pointer_cast<KXDADisk>(self()), options, callback);
}

void KXDADisk::claimWithCallback(const std::shared_ptr<KXDiskClaimCallback> &callback) {
  claimWithOptions(0, callback);
}

void KXDADisk::claimWithOptions(uint32_t options, const std::shared_ptr<KXDiskClaimCallback> &callback) {
  if (claimed()) {
    if (callback)
      callback->claimSucceededForDisk(self());
    return;
  }
  diskArbitration()->KXDA_claimDisk(std::static_pointer_cast<KXDADisk>(self()), options, callback);
}

void KXDADisk::unclaim() {
  KXDiskArbitration *singleton = diskArbitration();
  KXDiskArbitration::GlobalLockGuard held(*singleton);
  singleton->KXDA_releaseDisk(std::static_pointer_cast<KXDADisk>(self()));
  setClaimed(false);
}

void KXDADisk::rename(const std::string &newName, const std::shared_ptr<KXDiskRenameCallback> &callback) {
  rename(newName, 0, callback);
}

void KXDADisk::rename(const std::string &newName, uint32_t options,
                      const std::shared_ptr<KXDiskRenameCallback> &callback) {
  diskArbitration()->KXDA_renameDisk(std::static_pointer_cast<KXDADisk>(self()), newName, options, callback);
}
