#include "shared/model/Partition.h"

#include <cstdio>

#include "platform/foundation/error.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionMapServices.h"
#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionTypeMap.h"

namespace {
const char *const kSource = "shared/Partition";

uint64_t roundUp(uint64_t n, uint64_t s) { return s ? (n + s - 1) / s * s : n; }
uint64_t roundDown(uint64_t n, uint64_t s) { return s ? n / s * s : n; }
} // namespace

PartitionObj::PartitionObj(int64_t base, uint64_t size, const std::string &type,
                           const std::optional<std::string> &name, int64_t partitionID)
    : DiskRegion(base, size, nullptr), partitionID_(partitionID) {
  setMinimumSize(1);
  setMaximumSize(kPartitionNoMaximumSize);
  knowsSizing_ = false;
  type_ = type;
  partitionName_ = name;
}

PartitionObj::PartitionObj(const PartitionObj &source)
    : DiskRegion(source.base(), source.size(), nullptr), minimumSize_(source.minimumSize_),
      maximumSize_(source.maximumSize_), knowsSizing_(source.knowsSizing_), type_(source.type_),
      partitionName_(source.partitionName_), filesystemName_(source.filesystemName_),
      partitionID_(source.partitionID_), isTemporary_(source.isTemporary_), attributes_(source.attributes_),
      filesystemProperties_(source.filesystemProperties_), filesystemValidity_(source.filesystemValidity_),
      mbrType_(source.mbrType_), disk_(source.disk_), diskLookedUp_(source.diskLookedUp_) {}

std::shared_ptr<PartitionObj> PartitionObj::partitionWithBase(int64_t base, uint64_t size, const std::string &type,
                                                               const std::optional<std::string> &name,
                                                               int64_t partitionID) {
  auto p = std::make_shared<PartitionObj>(base, size, type, name, partitionID);
  if (!p->validateType(type, nullptr))
    return nullptr;
  return p;
}

std::shared_ptr<PartitionObj> PartitionObj::copyPartition() const {
  return std::shared_ptr<PartitionObj>(new PartitionObj(*this));
}

bool PartitionObj::validateType(const std::string &, Error *) const { return true; }

size_t PartitionObj::hash() const {
  std::hash<std::string> h;
  return DiskRegion::hash() ^ h(type_) ^ (partitionName_ ? h(*partitionName_) : 0) ^ size_t(partitionID_);
}

bool PartitionObj::isEqual(const DiskRegion &other) const {
  if (&other == this)
    return true;
  if (!isOfReceiverKind(other))
    return false;
  const auto &o = static_cast<const PartitionObj &>(other);
  if (o.base() != base() || o.size() != size() || o.partitionID_ != partitionID_)
    return false;
  if (type_ != o.type_)
    return false;
  if (!partitionName_)
    return !o.partitionName_;
  return o.partitionName_ && *o.partitionName_ == *partitionName_;
}

int PartitionObj::compare(const PartitionObj &other) const {
  if (base() < other.base())
    return -1;
  if (base() > other.base())
    return 1;
  return 0;
}

std::string PartitionObj::description() const {
  char buf[128];
  std::snprintf(buf, sizeof buf, " %ld { base %llu, size %llu, type \"", (long)partitionID_,
                (unsigned long long)base(), (unsigned long long)size());
  std::string nm = partitionName_ ? *partitionName_ : (filesystemName_ ? *filesystemName_ : "(null)");
  return className() + buf + type_ + "\", name \"" + nm + "\" }";
}

std::string PartitionObj::displayType() const {
  if (partitionMap())
    return partitionMap()->displayNameForPartitionType(type_, false);
  return PartitionMapScheme::base().displayNameForPartitionType(type_, false);
}

std::string PartitionObj::partitionName() const {
  if (partitionName_)
    return *partitionName_;
  std::string bsd = const_cast<PartitionObj *>(this)->bsdName();
  if (!bsd.empty()) {
    std::string fmt = KXLocalizedString("Unknown (%@)");
    auto at = fmt.find("%@");
    return at == std::string::npos ? fmt : fmt.replace(at, 2, bsd);
  }
  return KXLocalizedString("Unknown");
}

std::string PartitionObj::name() const {
  if (filesystemName_)
    return *filesystemName_;
  return partitionName();
}

std::string PartitionObj::displayName() const {
  std::string n = name();
  return n.empty() ? KXLocalizedString("Untitled") : n;
}

void PartitionObj::setFilesystemName(const std::optional<std::string> &name) {
  if (name == filesystemName_)
    return;
  filesystemName_ = name;
  if (filesystemProperties_)
    for (const auto &p : *filesystemProperties_)
      if (p && p->key() == "kPropVolumeName") {
        p->setValue(name ? TMValue(*name) : TMValue());
        break;
      }
}

TMPropertyRef PartitionObj::getProperty(const std::string &key) const {
  auto list = properties();
  return TMProperty::find(list.get(), key);
}

TMValue PartitionObj::getFilesystemProperty(const std::string &key) const {
  auto p = TMProperty::find(filesystemProperties_.get(), key);
  return p ? p->value() : TMValue();
}

bool PartitionObj::setProperty(const TMProperty &property, const TMValue &value, bool *, Error *) {
  log_printf("Warning: caller %p tried to set the %s property to %s on a PartitionObj.", __builtin_return_address(0),
             property.description().c_str(), value.description().c_str());
  return false;
}

bool PartitionObj::setProperties(const std::vector<std::pair<TMPropertyRef, TMValue>> &pairs) {
  for (const auto &[prop, value] : pairs)
    if (!prop || !setProperty(*prop, value, nullptr, nullptr))
      return false;
  return true;
}

bool PartitionObj::setFilesystemProperty(const TMProperty &property, const TMValue &value) {
  log_printf("Warning: caller %p tried to set the %s FS property to %s on a PartitionObj.",
             __builtin_return_address(0), property.description().c_str(), value.description().c_str());
  return false;
}

bool PartitionObj::isEditableFilesystemProperty(const std::string &key) {
  auto so = supportObject();
  if (!so)
    return false;
  return so->isEditableProperty(key).value_or(false);
}

bool PartitionObj::couldSetFilesystemProperty(const TMProperty &property, const TMValue &value) {
  auto so = supportObject();
  if (!so)
    return false;
  return so->couldSetProperty(property, value).value_or(false);
}

void PartitionObj::setFilesystemValidity(int32_t v) {
  if (v == filesystemValidity_)
    return;
  filesystemValidity_ = v;
  if (v == 2) {
    setMinimumSize(1);
    setMaximumSize(kPartitionNoMaximumSize);
  }
}

void PartitionObj::updateFileSystemData() {
  setFilesystemProperties(nullptr);
  setFilesystemName(std::nullopt);
  setMinimumSize(1);
  setMaximumSize(kPartitionNoMaximumSize);
  setFilesystemValidity(2);
  if (auto so = supportObject())
    so->updateFileSystemData();
}

void PartitionObj::resetFilesystemData() {
  setFilesystemProperties(nullptr);
  setFilesystemName(std::nullopt);
  setMinimumSize(1);
  setMaximumSize(kPartitionNoMaximumSize);
  setFilesystemValidity(0);
}

const PartitionSupportClass *PartitionObj::supportClass() const {
  std::string scheme = partitionMap() ? partitionMap()->className() : PartitionMapScheme::base().className();
  const PartitionSupportClass *cls = PartitionTypeMap::sharedPartitionTypeMap().supportClassForPartitionType(type_, scheme);
  if (!cls)
    return nullptr;
  return cls->supportClassForPartition(*this);
}

std::unique_ptr<PartitionSupportObject> PartitionObj::supportObject() {
  const PartitionSupportClass *cls = supportClass();
  if (!cls)
    return nullptr;
  return cls->makeSupportObject(*this);
}

bool PartitionObj::canCloneMetadataOnly() {
  auto so = supportObject();
  return so && so->canCloneMetadataOnly();
}

uint64_t PartitionObj::minimumSize() const { return couldResize() ? minimumSize_ : size(); }

uint64_t PartitionObj::maximumSize() const {
  if (!couldResize())
    return size();
  const PartitionMap *map = partitionMap();
  uint64_t m = maximumSize_;
  if (map) {
    uint64_t e = size() + map->freeSpace() - map->temporarilyReservedSpace();
    if (!couldMove()) {
      uint64_t f = size() + map->movableOrFreeSpaceAfter(end()) + map->movableOrFreeSpaceBefore(base()) -
                   blocksToReserveAtEnd();
      e = std::min(e, f);
    }
    m = std::min(e, maximumSize_);
    uint64_t bs = map->blockSize();
    // Sizes near 2^64 blocks overflow in bytes; they are unlimited anyway.
    uint64_t bytes = m > kPartitionNoMaximumSize / bs ? roundDown(kPartitionNoMaximumSize, bs) : m * bs;
    uint64_t r = roundSizeInBytes(bytes) / bs;
    return r < size() ? size() : r;
  }
  return m < size() ? size() : m;
}

void PartitionObj::setMinimumSize(uint64_t n) {
  if (const PartitionMap *map = partitionMap())
    n = roundUp(n, map->blockScaleFactor());
  minimumSize_ = n;
  if (!knowsSizing_ || maximumSize_ < n)
    maximumSize_ = n;
  knowsSizing_ = true;
}

void PartitionObj::setMaximumSize(uint64_t n) {
  if (const PartitionMap *map = partitionMap())
    n = roundDown(n, map->realBlockSize() / map->blockSize());
  maximumSize_ = n;
  if (!knowsSizing_ || minimumSize_ > n)
    minimumSize_ = n;
  knowsSizing_ = true;
}

void PartitionObj::setPartitionMap(PartitionMap *map) {
  DiskRegion::setPartitionMap(map);
  if (map) {
    uint64_t s = map->realBlockSize() / map->blockSize();
    if (s) {
      minimumSize_ = roundUp(minimumSize_, s);
      maximumSize_ = roundDown(maximumSize_, s);
    }
  }
}

uint64_t PartitionObj::roundSizeInBytes(uint64_t n) const {
  const PartitionSupportClass *cls = supportClass();
  if (cls && cls->implementsRoundSizeInBytes()) {
    uint64_t r = cls->roundSizeInBytes(n, this);
    const PartitionMap *map = partitionMap();
    if (!map)
      tm_assertion_failed(__func__, kSource, "Need partition map!");
    uint64_t R = map->realBlockSize();
    r = roundUp(r, R);
    if (r > n)
      r -= R;
    n = std::max(r, minimumSize_ * map->blockSize());
  }
  return DiskRegion::roundSizeInBytes(n);
}

bool PartitionObj::couldResizeTo(uint64_t n) const {
  if (n < minimumSize() || n > maximumSize())
    return false;
  return couldResize();
}

TMValue PartitionObj::attributeValueForKey(const std::string &key) const {
  auto it = attributes_.find(key);
  return it == attributes_.end() ? TMValue() : it->second;
}

void PartitionObj::setAttributeValue(const TMValue &value, const std::string &key) {
  if (value.isNil())
    attributes_.erase(key);
  else
    attributes_[key] = value;
}

MapDeviceRef PartitionObj::getDiskBeforeDate(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (isFree() || isTemporary() || isReserved())
    return nullptr;
  if (disk_)
    return disk_;
  auto services = PartitionMapServices::shared();
  if (!services)
    return nullptr;
  disk_ = services->getDiskForPartition(*this, deadline);
  return disk_;
}

std::string PartitionObj::bsdName() {
  auto d = disk();
  return d ? d->mediaBSDName() : std::string();
}

std::shared_ptr<MapDiskCache> PartitionObj::diskCacheWithOptions(uint32_t options) {
  auto services = PartitionMapServices::shared();
  auto d = disk();
  if (!services || !d)
    return nullptr;
  return services->diskCacheForDevice(d, options);
}
