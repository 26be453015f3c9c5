#include "app-common/KXDiskArbitration/KXDADisk.h"
#include "app-common/KXDiskArbitration/KXMediaIcon.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <typeinfo>

#include "app-common/KXDiskArbitration/KXDiskArbitration.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/model/PartitionTypeMap.h"

// ---------------------------------------------------------------------------
// The disk's own lock, counted per thread so that the lock order (global
// lock first) can be checked.

namespace {
thread_local int tDiskLocksHeld = 0;

std::string trimmed(const std::string &text) {
  const char *blanks = " \t\n\r\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos)
    return {};
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool endsWith(const std::string &text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A file URL of an absolute path: bytes other than unreserved ones and '/'
// are percent-encoded.
std::string fileURL(const std::string &path) {
  static const char *hex = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(hex[c >> 4]);
      url.push_back(hex[c & 15]);
    }
  }
  return url;
}

constexpr const char *kInternalIcon = "Internal.svg";
} // namespace

class KXDADisk::OwnLock {
public:
  explicit OwnLock(const KXDADisk &disk) : lock_(disk.lock_) { ++tDiskLocksHeld; }
  ~OwnLock() { --tDiskLocksHeld; }
  OwnLock(const OwnLock &) = delete;
  OwnLock &operator=(const OwnLock &) = delete;

private:
  std::lock_guard<std::recursive_mutex> lock_;
};

bool KXDADisk::diskLockHeldByCurrentThread() { return tDiskLocksHeld > 0; }

diskarb::DiskRef KXDADisk::diskRef() const {
  OwnLock own(*this);
  return diskRef_;
}

// ---------------------------------------------------------------------------
// KXManagedDisk

KXManagedDisk::~KXManagedDisk() { willDealloc(); }

void KXManagedDisk::setVisible(bool visible) {
  if (visible_.exchange(visible) != visible)
    KXDiskArbitration::instance()->diskVisibilityDidChange(this);
}

std::vector<KXDiskRef> KXManagedDisk::children() const {
  std::vector<KXDiskRef> found;
  KXDiskArbitration *singleton = KXDiskArbitration::instanceIfExists();
  if (!singleton)
    return found;
  std::optional<std::vector<KXDiskRef>> visible = singleton->visibleDisks();
  if (!visible)
    return found;
  for (const KXDiskRef &disk : *visible)
    for (const KXDiskRef &parent : disk->parents())
      if (parent.get() == this) {
        found.push_back(disk);
        break;
      }
  return found;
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

void KXDADisk::setDiskRef(const diskarb::DiskRef &ref) {
  if (diskRef() == ref)
    return;
  KXDiskArbitration *singleton = KXDiskArbitration::instance();
  KXDiskArbitration::GlobalLockGuard held(*singleton);
  singleton->diskWillChangeDiskRefTo(this, ref);
  OwnLock own(*this);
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
    OwnLock own(*this);
    if (properties_)
      return properties_;
  }
  // The global lock comes before the disk's own: ours was given up first.
  KXDiskArbitration *singleton = KXDiskArbitration::instance();
  KXDiskArbitration::GlobalLockGuard held(*singleton);
  OwnLock own(*this);
  if (!properties_)
    properties_ = singleton->session().description(diskRef_);
  return properties_;
}

void KXDADisk::flushCachedInformation() {
  OwnLock own(*this);
  properties_.reset();
  currentMounts_.reset();
  bestName_.reset();
  mediaBase_.store(-1);
  mediaIcon_.reset();
  mediaIcon32_.reset(); // perhaps the icon's last reference: it leaves the intern table
}

std::string KXDADisk::bestName() const {
  {
    OwnLock own(*this);
    if (bestName_)
      return *bestName_;
  }
  KXDiskArbitration *singleton = KXDiskArbitration::instance();
  KXDiskArbitration::GlobalLockGuard held(*singleton);
  {
    OwnLock own(*this);
    if (bestName_)
      return *bestName_;
  }
  // Worked out with only the global lock held: the name's questions take
  // the global lock again, which must not happen under the disk's lock.
  std::optional<std::string> name = getBestName();
  if (!name)
    return {};
  OwnLock own(*this);
  if (!bestName_)
    bestName_ = std::move(name);
  return *bestName_;
}

std::optional<std::string> KXDADisk::getBestName() const {
  if (isSnapshotDevice())
    if (KXDiskRef partner = snapshotPartner())
      return partner->bestName();
  const std::optional<std::string> name = descriptionValue<std::string>(diskarb::kDescriptionMediaNameKey);
  const bool whole = mediaIsWhole();
  std::optional<std::vector<std::string>> products;
  if (whole) {
    KXDiskArbitration *singleton = KXDiskArbitration::instance();
    KXDiskArbitration::GlobalLockGuard held(*singleton);
    products = singleton->session().productNames(diskRef());
  }
  return bestNameFrom(name, whole, products);
}

std::optional<std::string> KXDADisk::bestNameFrom(const std::optional<std::string> &mediaName, bool whole,
                                                  const std::optional<std::vector<std::string>> &productNames) {
  if (!whole)
    return mediaName;
  std::optional<std::string> name = mediaName;
  if (name) {
    if (endsWith(*name, " Media"))
      name->resize(name->size() - 6);
    constexpr std::string_view kOldVendor = "Apple Computer, Inc.";
    if (name->compare(0, kOldVendor.size(), kOldVendor) == 0)
      name->replace(0, kOldVendor.size(), "Apple");
    *name = trimmed(*name);
  }
  if (productNames)
    for (const std::string &product : *productNames)
      name = trimmed(product);
  return name;
}

std::optional<plist::Array> KXDADisk::currentMounts() const {
  {
    OwnLock own(*this);
    if (currentMounts_)
      return currentMounts_;
  }
  const diskarb::DiskRef ref = diskRef();
  if (ref.isNull())
    return std::nullopt;
  KXDiskArbitration *singleton = KXDiskArbitration::instance();
  KXDiskArbitration::GlobalLockGuard held(*singleton);
  std::optional<std::vector<diskarb::MountEntry>> table = singleton->session().mountTable();
  if (!table)
    return std::nullopt;
  // The backend names every entry's device by its number: the disk's own
  // entries carry its name, its slices' entries its name as whole disk.
  plist::Array mounts;
  for (const diskarb::MountEntry &entry : *table) {
    if (entry.deviceName != ref.name && entry.wholeName != ref.name)
      continue;
    plist::Dictionary mount;
    mount[kKXMountPartitionKey] = "/dev/" + entry.deviceName;
    mount[kKXMountMountedAtKey] = entry.mountPoint;
    mount[kKXMountFlagsKey] = entry.flags;
    mounts.emplace_back(std::move(mount));
  }
  OwnLock own(*this);
  if (!currentMounts_)
    currentMounts_ = std::move(mounts);
  return currentMounts_;
}

std::optional<plist::Dictionary> KXDADisk::mountInfo() const {
  std::optional<plist::Array> mounts = currentMounts();
  if (!mounts)
    return std::nullopt;
  const std::string own = diskDeviceName();
  for (const plist::Value &value : *mounts) {
    const plist::Dictionary *mount = value.dictionary();
    if (!mount)
      continue;
    auto partition = mount->find(kKXMountPartitionKey);
    if (partition != mount->end() && partition->second.string() && *partition->second.string() == own)
      return *mount;
  }
  return std::nullopt;
}

namespace {
std::string mountedAt(const plist::Dictionary &mount) {
  auto it = mount.find(kKXMountMountedAtKey);
  return it != mount.end() && it->second.string() ? *it->second.string() : std::string();
}
} // namespace

bool KXDADisk::isMountedAtRoot() const {
  std::optional<plist::Dictionary> mount = mountInfo();
  return mount && mountedAt(*mount) == "/";
}

bool KXDADisk::isRootDevice() const {
  const int32_t known = isRootDevice_.load();
  if (known >= 0)
    return known == 1;
  bool root = false;
  if (KXDiskArbitration *arbitration = KXDiskArbitration::instanceIfExists())
    if (KXDiskRef backing = arbitration->diskBackingRoot())
      if (KXDiskRef whole = backing->wholeDisk(); whole && (whole.get() == this || whole->isEqual(*this)))
        root = true;
  if (std::optional<plist::Array> mounts = currentMounts(); !root && mounts)
    for (const plist::Value &value : *mounts)
      if (const plist::Dictionary *mount = value.dictionary(); mount && mountedAt(*mount) == "/")
        root = true;
  isRootDevice_.store(root ? 1 : 0);
  return root;
}

bool KXDADisk::isBrowsable() const {
  const int32_t known = isBrowsable_.load();
  if (known != 0)
    return known == 1;
  uint32_t flags = 0;
  if (std::optional<plist::Dictionary> mount = mountInfo()) {
    auto it = mount->find(kKXMountFlagsKey);
    if (it != mount->end() && it->second.integer())
      flags = static_cast<uint32_t>(*it->second.integer());
  }
  bool browsable = true;
  if (flags & kKXMountDontBrowse) {
    browsable = false;
  } else if (!devicePath().empty()) {
    KXDiskArbitration *singleton = KXDiskArbitration::instance();
    KXDiskArbitration::GlobalLockGuard held(*singleton);
    browsable = !singleton->session().dontBrowse(diskRef());
  }
  isBrowsable_.store(browsable ? 1 : -1);
  return browsable;
}

// ---------------------------------------------------------------------------
// The description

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
  } else if constexpr (std::is_same_v<T, plist::Data>) {
    if (const plist::Data *d = it->second.data())
      return *d;
  } else if constexpr (std::is_same_v<T, plist::Dictionary>) {
    if (const plist::Dictionary *d = it->second.dictionary())
      return *d;
  } else {
    if (const int64_t *i = it->second.integer())
      return static_cast<T>(*i);
  }
  return std::nullopt;
}

namespace dk = diskarb;

std::optional<std::string> KXDADisk::volumeKind() const { return descriptionValue<std::string>(dk::kDescriptionVolumeKindKey); }
bool KXDADisk::volumeIsMountable() const { return descriptionValue<bool>(dk::kDescriptionVolumeMountableKey).value_or(false); }

std::optional<std::string> KXDADisk::volumeName() const {
  if (auto name = descriptionValue<std::string>(dk::kDescriptionVolumeNameKey))
    return name;
  if (auto partner = std::dynamic_pointer_cast<KXDADisk>(snapshotPartner()))
    return partner->volumeName();
  return std::nullopt;
}

bool KXDADisk::volumeIsNetworked() const { return descriptionValue<bool>(dk::kDescriptionVolumeNetworkKey).value_or(false); }
std::string KXDADisk::volumePath() const { return descriptionValue<std::string>(dk::kDescriptionVolumePathKey).value_or(""); }

std::optional<KXUUID> KXDADisk::volumeUUID() const {
  auto text = descriptionValue<std::string>(dk::kDescriptionVolumeUUIDKey);
  return text ? KXUUID::uuidFromString(*text) : std::nullopt;
}

std::optional<KXUUID> KXDADisk::mediaUUID() const {
  auto text = descriptionValue<std::string>(dk::kDescriptionMediaUUIDKey);
  return text ? KXUUID::uuidFromString(*text) : std::nullopt;
}

uint32_t KXDADisk::mediaBSDMajor() const { return descriptionValue<uint32_t>(dk::kDescriptionMediaBSDMajorKey).value_or(0); }
uint32_t KXDADisk::mediaBSDMinor() const { return descriptionValue<uint32_t>(dk::kDescriptionMediaBSDMinorKey).value_or(0); }
uint32_t KXDADisk::mediaBSDUnit() const { return descriptionValue<uint32_t>(dk::kDescriptionMediaBSDUnitKey).value_or(0); }
std::optional<std::string> KXDADisk::mediaContent() const { return descriptionValue<std::string>(dk::kDescriptionMediaContentKey); }
bool KXDADisk::mediaIsEjectable() const { return descriptionValue<bool>(dk::kDescriptionMediaEjectableKey).value_or(false); }
std::optional<plist::Dictionary> KXDADisk::mediaIconDictionary() const { return descriptionValue<plist::Dictionary>(dk::kDescriptionMediaIconKey); }
std::optional<std::string> KXDADisk::mediaKind() const { return descriptionValue<std::string>(dk::kDescriptionMediaKindKey); }
bool KXDADisk::mediaIsLeaf() const { return descriptionValue<bool>(dk::kDescriptionMediaLeafKey).value_or(false); }
std::string KXDADisk::mediaName() const { return descriptionValue<std::string>(dk::kDescriptionMediaNameKey).value_or(""); }
std::optional<std::string> KXDADisk::mediaPath() const { return descriptionValue<std::string>(dk::kDescriptionMediaPathKey); }
bool KXDADisk::mediaIsRemovable() const { return descriptionValue<bool>(dk::kDescriptionMediaRemovableKey).value_or(false); }
std::optional<std::string> KXDADisk::mediaType() const { return descriptionValue<std::string>(dk::kDescriptionMediaTypeKey); }
bool KXDADisk::mediaIsWhole() const { return descriptionValue<bool>(dk::kDescriptionMediaWholeKey).value_or(false); }
bool KXDADisk::mediaIsWritable() const { return descriptionValue<bool>(dk::kDescriptionMediaWritableKey).value_or(false); }
std::optional<std::vector<uint8_t>> KXDADisk::deviceGUID() const { return descriptionValue<plist::Data>(dk::kDescriptionDeviceGUIDKey); }
bool KXDADisk::deviceIsInternal() const { return descriptionValue<bool>(dk::kDescriptionDeviceInternalKey).value_or(false); }
std::optional<std::string> KXDADisk::deviceModel() const { return descriptionValue<std::string>(dk::kDescriptionDeviceModelKey); }
std::optional<std::string> KXDADisk::deviceProtocol() const { return descriptionValue<std::string>(dk::kDescriptionDeviceProtocolKey); }
std::optional<std::string> KXDADisk::deviceRevision() const { return descriptionValue<std::string>(dk::kDescriptionDeviceRevisionKey); }
std::optional<std::string> KXDADisk::deviceVendor() const { return descriptionValue<std::string>(dk::kDescriptionDeviceVendorKey); }
std::string KXDADisk::devicePath() const { return descriptionValue<std::string>(dk::kDescriptionDevicePathKey).value_or(""); }
uint32_t KXDADisk::deviceUnit() const { return descriptionValue<uint32_t>(dk::kDescriptionDeviceUnitKey).value_or(0); }
std::optional<std::string> KXDADisk::busName() const { return descriptionValue<std::string>(dk::kDescriptionBusNameKey); }
std::optional<std::string> KXDADisk::busPath() const { return descriptionValue<std::string>(dk::kDescriptionBusPathKey); }

// ---------------------------------------------------------------------------
// Derived answers

std::string KXDADisk::mediaBSDName() const { return diskRef().name; }

std::string KXDADisk::rawDiskDeviceName() const { return diskDeviceName(); }

uint32_t KXDADisk::mediaBlockSize() const {
  if (uint32_t override = mediaBlockSize_.load())
    return override;
  return descriptionValue<uint32_t>(dk::kDescriptionMediaBlockSizeKey).value_or(512);
}

uint64_t KXDADisk::mediaSize() const {
  uint64_t size = descriptionValue<uint64_t>(dk::kDescriptionMediaSizeKey).value_or(0);
  if (uint32_t blockSize = mediaBlockSize())
    size -= size % blockSize;
  return size;
}

std::string KXDADisk::volumeNameForDisplay() const {
  if (auto name = volumeName())
    return *name;
  std::string name = mediaBSDName();
  if (!name.empty())
    return name;
  return KXLocalizedString("Unknown");
}

bool KXDADisk::mediaIsWritableWithoutErasing() const {
  if (!mediaIsWritable())
    return false;
  const std::optional<std::string> kind = mediaKind();
  return !(kind && (*kind == "IODVDMedia" || *kind == "IOCDMedia"));
}

bool KXDADisk::isDiskImage() const { return deviceModel() == std::optional<std::string>("Disk Image"); }

bool KXDADisk::isSnapshotDevice() const {
  const std::optional<std::string> path = mediaPath();
  if (!path)
    return false;
  // The last component of the path without its own last component.
  const size_t slash = path->rfind('/');
  if (slash == std::string::npos)
    return false;
  const std::string parent = path->substr(0, slash);
  const size_t before = parent.rfind('/');
  const std::string component = before == std::string::npos ? parent : parent.substr(before + 1);
  return component == kKXSnapshotControllerName;
}

KXDiskRef KXDADisk::snapshotPartner() const {
  if (!isSnapshotDevice())
    return nullptr;
  const std::string name = mediaBSDName();
  if (name.size() < 2 || !endsWith(name, "s2"))
    return nullptr;
  return KXDiskArbitration::instance()->diskFromBSDName(name.substr(0, name.size() - 2) + "s1");
}

bool KXDADisk::mightContainKind(const std::string &kind) const {
  if (volumeKind() == kind)
    return true;
  if (kind == "hfs") {
    const std::optional<std::string> content = mediaContent();
    if (content && (*content == "Apple_HFS" || *content == "Apple_HFSX" ||
                    *content == "48465300-0000-11AA-AA11-00306543ECAC"))
      return true;
  }
  return isSnapshotDevice();
}

namespace {

// The path of a file URL (percent-decoded); the text itself otherwise.
std::string pathOfFileURL(const std::string &url) {
  constexpr std::string_view scheme = "file://";
  if (url.compare(0, scheme.size(), scheme) != 0)
    return url;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    return -1;
  };
  std::string path;
  for (size_t i = scheme.size(); i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size() && digit(url[i + 1]) >= 0 && digit(url[i + 2]) >= 0) {
      path.push_back(static_cast<char>(digit(url[i + 1]) << 4 | digit(url[i + 2])));
      i += 2;
    } else {
      path.push_back(url[i]);
    }
  }
  return path;
}

} // namespace

// Both icons: the cached one under the disk's lock; else, global lock
// first, the disk's lock again, and a second look (another thread may have
// made it meanwhile).  The URL is worked out before the disk's lock is
// taken: its description look-up takes the global lock.
KXImage KXDADisk::mediaIcon() const {
  {
    OwnLock own(*this);
    if (mediaIcon_)
      return *mediaIcon_;
  }
  KXDiskArbitration *singleton = KXDiskArbitration::instance();
  KXDiskArbitration::GlobalLockGuard held(*singleton);
  const std::string url = mediaIconURL();
  OwnLock own(*this);
  if (!mediaIcon_)
    mediaIcon_ = KXImage{{}, pathOfFileURL(url), 0, 0};
  return *mediaIcon_;
}

KXImage KXDADisk::mediaIconOfSize32By32() const {
  {
    OwnLock own(*this);
    if (mediaIcon32_)
      if (std::optional<KXImage> icon = mediaIcon32_->icon())
        return *icon;
  }
  KXDiskArbitration *singleton = KXDiskArbitration::instance();
  KXDiskArbitration::GlobalLockGuard held(*singleton);
  const std::string url = mediaIconURL();
  OwnLock own(*this);
  if (!mediaIcon32_)
    mediaIcon32_ = KXMediaIcon::mediaIconWithURL(url);
  std::optional<KXImage> icon = mediaIcon32_->icon();
  if (!icon) {
    icon = KXImage{{}, pathOfFileURL(mediaIcon32_->url()), 32, 32};
    mediaIcon32_->setIcon(icon);
  }
  return *icon;
}

std::string KXDADisk::mediaIconURL() const {
  std::string file;
  if (std::optional<plist::Dictionary> icon = mediaIconDictionary()) {
    auto it = icon->find(kKXIconResourceFileKey);
    if (it != icon->end() && it->second.string())
      file = *it->second.string();
  }
  // The name comes from outside: only a plain file name of the icon folder.
  const bool plain = !file.empty() && file != "." && file != ".." && file.find('/') == std::string::npos;
  if (plain) {
    const std::string path = PartitionTypeMap::resourceFile("icons/" + file);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      return fileURL(path);
  }
  log_printf("Falling back to hard-coded icon path");
  return fileURL(PartitionTypeMap::resourceFile(std::string("icons/") + kInternalIcon));
}

// ---------------------------------------------------------------------------
// Relations and the device

uint32_t KXDADisk::copyIOMediaObject() const {
  KXDiskArbitration *singleton = KXDiskArbitration::instance();
  KXDiskArbitration::GlobalLockGuard held(*singleton);
  return singleton->session().deviceOf(diskRef()).value_or(0);
}

KXDiskRef KXDADisk::wholeDisk() const {
  if (mediaIsWhole())
    return self();
  KXDiskArbitration *singleton = KXDiskArbitration::instance();
  KXDiskArbitration::GlobalLockGuard held(*singleton);
  std::optional<diskarb::DiskRef> whole = singleton->session().wholeDisk(diskRef());
  return whole ? singleton->diskFromDADiskRef(*whole) : nullptr;
}

std::vector<KXDiskRef> KXDADisk::parents() const {
  const diskarb::DiskRef ref = diskRef();
  if (ref.wholeName.empty() || ref.wholeName == ref.name)
    return {};
  if (KXDiskRef whole = KXDiskArbitration::instance()->diskFromBSDName(ref.wholeName))
    return {whole};
  return {};
}

int64_t KXDADisk::mediaBase() const {
  const int64_t cached = mediaBase_.load();
  if (cached != -1)
    return cached;
  KXDiskArbitration *singleton = KXDiskArbitration::instance();
  KXDiskArbitration::GlobalLockGuard held(*singleton);
  std::optional<uint64_t> base = singleton->session().mediaBase(diskRef());
  if (!base || *base > uint64_t(INT64_MAX))
    return -1;
  mediaBase_.store(static_cast<int64_t>(*base));
  return static_cast<int64_t>(*base);
}

plist::Dictionary KXDADisk::geometryFromIdentify(const diskarb::IdentifyData &data) {
  auto word = [&](size_t index) { return static_cast<int64_t>(data[2 * index] | (data[2 * index + 1] << 8)); };
  const bool current = word(53) & 1;
  plist::Dictionary geometry;
  geometry[kKXGeometryCylindersKey] = word(current ? 54 : 1);
  geometry[kKXGeometryHeadsKey] = word(current ? 55 : 3);
  geometry[kKXGeometrySectorsKey] = word(current ? 56 : 6);
  return geometry;
}

std::optional<plist::Dictionary> KXDADisk::ataDiskGeometry() const {
  if (devicePath().empty())
    return std::nullopt;
  KXDiskArbitration *singleton = KXDiskArbitration::instance();
  std::optional<diskarb::IdentifyData> data;
  {
    KXDiskArbitration::GlobalLockGuard held(*singleton);
    data = singleton->session().identifyData(diskRef());
  }
  if (!data)
    return std::nullopt;
  return geometryFromIdentify(*data);
}

uint32_t KXDADisk::partitionID() const {
  KXDiskArbitration *singleton = KXDiskArbitration::instance();
  KXDiskArbitration::GlobalLockGuard held(*singleton);
  return singleton->session().partitionNumber(diskRef()).value_or(0);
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

uint32_t KXDADisk::options() const {
  KXDiskArbitration::GlobalLockGuard held(*diskArbitration());
  return options_.load();
}

bool KXDADisk::setOptions(uint32_t options) {
  KXDiskArbitration::GlobalLockGuard held(*diskArbitration());
  options_.fetch_or(options);
  return true;
}

bool KXDADisk::clearOptions(uint32_t options) {
  KXDiskArbitration::GlobalLockGuard held(*diskArbitration());
  options_.fetch_and(~options);
  return true;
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
