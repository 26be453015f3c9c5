/*
 * Supplies the base behaviour that concrete partition map schemes inherit or override, plus the
 * process-wide registry that finds a scheme by class name. Defaults either answer something usable
 * or throw UnimplementedMethod where a scheme has to bring its own code. Reading a disk runs
 * through the factory, which has the scheme make an empty map and then lets that map read itself
 * from the cache. Type names are resolved by the shared PartitionTypeMap, with className() as the
 * key for whether a type is known. The end of the file holds the process-wide services object and
 * the Windows fix-up handler.
 */
#include <map>
#include <mutex>

#include "platform/foundation/error.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionMapServices.h"
#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionTypeMap.h"

namespace {

// className() is the only pure virtual, so naming it is enough to make an instance; the rest falls
// to the defaults below, including those that throw.
class BaseScheme : public PartitionMapScheme {
public:
  std::string className() const override { return "PartitionMap"; }
};

// The pointers are not owned and are used after the lock is released, so a registered scheme must
// outlive every later look-up.
struct SchemeRegistry {
  std::mutex lock;
  std::map<std::string, const PartitionMapScheme *> byName;
};

// Built on first use, so a scheme may register during static initialisation of another source
// file, whatever the order.
SchemeRegistry &schemeRegistry() {
  static SchemeRegistry r;
  return r;
}

// Replaces only the first "%@": "Unrecognized (%@)" with "Foo" gives "Unrecognized (Foo)". A
// format without the mark comes back unchanged and the argument is dropped.
std::string format1(const std::string &fmt, const std::string &arg) {
  std::string s = fmt;
  auto at = s.find("%@");
  return at == std::string::npos ? s : s.replace(at, 2, arg);
}

} // namespace

const PartitionMapScheme &PartitionMapScheme::base() {
  static BaseScheme s;
  return s;
}

void PartitionMapScheme::registerScheme(const PartitionMapScheme &scheme) {
  auto &r = schemeRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  // Registering a name again replaces the earlier entry. className() runs under the non-recursive
  // lock, so an override must not call back into the registry.
  r.byName[scheme.className()] = &scheme;
}

const PartitionMapScheme *PartitionMapScheme::schemeNamed(const std::string &className) {
  auto &r = schemeRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.byName.find(className);
  return it == r.byName.end() ? nullptr : it->second;
}

std::string PartitionMapScheme::userVisibleName() const {
  throw TMException("UnimplementedMethod", "Class " + className() + " needs an implementation of +userVisibleName");
}

uint32_t PartitionMapScheme::order() const {
  log_printf("Class %s needs an implementation of -order.\n", className().c_str());
  return 0xFFFFFFFFu;
}

std::shared_ptr<PartitionObj> PartitionMapScheme::makePartition(int64_t, uint64_t, const std::string &,
                                                                const std::optional<std::string> &, int64_t) const {
  throw TMException("UnimplementedMethod", "Class " + className() + " needs an implementation of +partitionClass");
}

std::shared_ptr<PartitionObj> PartitionMapScheme::convertPartition(const PartitionObj &) const {
  throw TMException("UnimplementedMethod", "Class " + className() + " needs an implementation of +partitionClass");
}

// The call passes no scheme along, so a scheme with its own map class has to override this.
std::shared_ptr<PartitionMap> PartitionMapScheme::makeMap(const MapDeviceRef &device) const {
  return PartitionMap::partitionMapWithDevice(device);
}

std::shared_ptr<PartitionMap> PartitionMapScheme::makeMap(const MapDeviceRef &device, size_t) const {
  // Virtual call: a scheme that overrides only the one-argument form still gets its own map here.
  return makeMap(device);
}

bool PartitionMapScheme::isSupportedPartitionType(const std::string &) const { return false; }

bool PartitionMapScheme::isKnownType(const std::string &type) const {
  return PartitionTypeMap::sharedPartitionTypeMap().isKnownType(type, className());
}

bool PartitionMapScheme::isDeviceSupported(const MapDevice &) const {
  // Only Core Storage groups are refused, and this program has none.
  return true;
}

bool PartitionMapScheme::invalidateWithDiskCache(MapDiskCache &, const MapDevice &device) const {
  // A refused device counts as success with nothing touched; only a supported one reaches the
  // throw.
  if (!isDeviceSupported(device))
    return true;
  throw TMException("UnimplementedMethod",
                    "Class " + className() + " needs an implementation of +invalidateWithDiskCache:disk:");
}

std::optional<std::string> PartitionMapScheme::mapPartitionTypeForPartition(const PartitionObj *,
                                                                            const std::string &type,
                                                                            const PartitionMapScheme &source) const {
  // The type is kept or refused, never translated. A source that is this scheme or derives from it
  // needs only this scheme's support for the type; otherwise both schemes must know it.
  if (source.isKindOf(*this) && isSupportedPartitionType(type))
    return type;
  if (source.isKnownType(type) && isKnownType(type))
    return type;
  return std::nullopt;
}

std::optional<std::string> PartitionMapScheme::displayNameForPartitionType(const std::string &type) const {
  return PartitionTypeMap::sharedPartitionTypeMap().genericDisplayNameForPartitionType(type);
}

std::string PartitionMapScheme::displayNameForPartitionType(const std::string &type, bool withRawName) const {
  if (isKnownType(type)) {
    // Picks the one-argument overload, so this is no recursion. A known type without a display
    // name falls through to the "Unrecognized" text.
    if (auto name = displayNameForPartitionType(type))
      return withRawName ? *name + " (" + type + ")" : *name;
  }
  return format1(KXLocalizedString("Unrecognized (%@)"), type);
}

std::shared_ptr<PartitionMap> PartitionMapScheme::partitionMapWithDiskCache(MapDiskCache &cache,
                                                                            const MapDeviceRef &device,
                                                                            Error *error) const {
  // Stays the answer when the device is null or refused, or makeMap gives null.
  int32_t result = kTMReadNotThisScheme;
  std::shared_ptr<PartitionMap> map;
  if (device && isDeviceSupported(*device))
    map = makeMap(device);
  if (map) {
    result = map->readPartitionMapWithDiskCache(cache);
    if (result == kTMReadOK)
      return map;
  }
  setError(error, Error(kTMReadResultErrorDomain, result));
  return nullptr;
}

// ---------------------------------------------------------------- support classes and services

const PartitionSupportClass *PartitionSupportClass::supportClassFor(const PartitionObj &partition) {
  return partition.supportClass();
}

namespace {
std::mutex servicesLock;
std::shared_ptr<PartitionMapServices> sharedServices;
WindowsFixupHandler fixupHandler = nullptr;
} // namespace

void setWindowsFixupHandler(WindowsFixupHandler handler) { fixupHandler = handler; }
WindowsFixupHandler windowsFixupHandler() { return fixupHandler; }

// Hands out a shared reference taken under the lock, so a caller's services stay alive if
// setShared replaces them meanwhile; null until something is set.
std::shared_ptr<PartitionMapServices> PartitionMapServices::shared() {
  std::lock_guard<std::mutex> g(servicesLock);
  return sharedServices;
}

void PartitionMapServices::setShared(std::shared_ptr<PartitionMapServices> services) {
  std::lock_guard<std::mutex> g(servicesLock);
  sharedServices = std::move(services);
}
