/*
 * Keeps the list of partition map schemes and asks them, highest order first, to read a disk until
 * one yields a map or fails outright. A scheme object is a shared singleton that makes maps and
 * partitions; a map object holds what was read from one device. When every scheme declines, the
 * disk gets an empty unrecognised map. The whole-disk filesystem case takes part as an ordinary
 * scheme, whose read depends on an installed probe function. The shared detector, the partition
 * type table and the registrar can each be set up first, so creation, locking and the registrar
 * call follow a strict order.
 */
#include "shared/maps/PartitionMapDetector.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "platform/foundation/error.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/maps/apm/ApplePartitionMap.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "shared/model/PartitionTypeMap.h"

namespace {
WholeDiskFileSystemProbe wholeDiskProbe = nullptr;
} // namespace

void setWholeDiskFileSystemProbe(WholeDiskFileSystemProbe probe) { wholeDiskProbe = probe; }

// ---------------------------------------------------------------- KXNoPartitionMap

std::shared_ptr<KXNoPartitionMapPartition> KXNoPartitionMapPartition::fromPartition(const PartitionObj &source) {
  // A source of the same class goes through the copy constructor and keeps its support class; any
  // other partition is converted by its base part alone and starts with a null one.
  if (auto n = dynamic_cast<const KXNoPartitionMapPartition *>(&source))
    return std::shared_ptr<KXNoPartitionMapPartition>(new KXNoPartitionMapPartition(*n));
  return std::shared_ptr<KXNoPartitionMapPartition>(new KXNoPartitionMapPartition(source));
}

std::shared_ptr<PartitionObj> KXNoPartitionMapPartition::copyPartition() const {
  return std::shared_ptr<PartitionObj>(new KXNoPartitionMapPartition(*this));
}

const KXNoPartitionMapScheme &KXNoPartitionMapScheme::shared() {
  // Initialisation of a local static runs once even with several threads, and the object is never
  // deleted, so the pointers that detectors keep to it stay valid until the program ends.
  static const KXNoPartitionMapScheme *s = [] {
    auto *scheme = new KXNoPartitionMapScheme;
    PartitionMapScheme::registerScheme(*scheme);
    return scheme;
  }();
  return *s;
}

std::string KXNoPartitionMapScheme::userVisibleName() const { return KXLocalizedString("No Partition Map"); }

std::shared_ptr<PartitionObj> KXNoPartitionMapScheme::makePartition(int64_t base, uint64_t size,
                                                                    const std::string &type,
                                                                    const std::optional<std::string> &name,
                                                                    int64_t partitionID) const {
  return std::make_shared<KXNoPartitionMapPartition>(base, size, type, name, partitionID);
}

std::shared_ptr<PartitionObj> KXNoPartitionMapScheme::convertPartition(const PartitionObj &source) const {
  return KXNoPartitionMapPartition::fromPartition(source);
}

std::shared_ptr<PartitionMap> KXNoPartitionMapScheme::makeMap(const MapDeviceRef &device) const {
  return KXNoPartitionMap::make(device);
}

std::shared_ptr<KXNoPartitionMap> KXNoPartitionMap::make(const MapDeviceRef &device) {
  if (!deviceIsUsable(device))
    return nullptr;
  return std::shared_ptr<KXNoPartitionMap>(new KXNoPartitionMap(device));
}

std::shared_ptr<PartitionMap> KXNoPartitionMap::clone() const {
  return std::shared_ptr<PartitionMap>(new KXNoPartitionMap(*this));
}

int32_t KXNoPartitionMap::readPartitionMapWithDiskCache(MapDiskCache &cache) {
  std::optional<WholeDiskFileSystem> fs;
  if (wholeDiskProbe)
    fs = wholeDiskProbe(cache);
  // Declining comes before any change, so a map whose probe finds nothing keeps the zones it had.
  if (!fs)
    return kTMReadNotThisScheme;
  removeAllFreeZones();
  // Walks a copy of the list, because removeZone changes the list being emptied.
  for (const auto &p : std::vector<std::shared_ptr<PartitionObj>>(partitions()))
    removeZone(p.get());
  resetOrderedZones();
  // Counted in 512-byte blocks whatever the device's own block size, and rounded down: 1,000,000
  // bytes give 1953 blocks, so the usable end is 1952 and the last 64 bytes belong to no block.
  uint64_t blocks = device()->mediaSize() / 512;
  auto p = std::make_shared<KXNoPartitionMapPartition>(0, blocks, fs->partitionType, fs->volumeName, -1);
  p->setSupportClass(fs->supportClass);
  addPartition(p);
  setUsableStart(0);
  // The end is inclusive; the test keeps 0 - 1 from wrapping to a huge unsigned value on a disk of
  // under 512 bytes.
  setUsableEnd(blocks > 0 ? blocks - 1 : 0);
  return kTMReadOK;
}

// Narrower than the scheme's isKnownType, which accepts any type: the map supports only the type
// of its first partition, and nothing while it is empty.
bool KXNoPartitionMap::isSupportedPartitionType(const std::string &type) const {
  return !partitions().empty() && partitions().front()->type() == type;
}

// ---------------------------------------------------------------- UnrecognisedPartitionMap

const UnrecognisedPartitionMapScheme &UnrecognisedPartitionMapScheme::shared() {
  static const UnrecognisedPartitionMapScheme *s = [] {
    auto *scheme = new UnrecognisedPartitionMapScheme;
    PartitionMapScheme::registerScheme(*scheme);
    return scheme;
  }();
  return *s;
}

std::shared_ptr<PartitionMap> UnrecognisedPartitionMapScheme::makeMap(const MapDeviceRef &device) const {
  return UnrecognisedPartitionMap::partitionMapWithDevice(device);
}

std::shared_ptr<UnrecognisedPartitionMap> UnrecognisedPartitionMap::partitionMapWithDevice(
    const MapDeviceRef &device) {
  if (!deviceIsUsable(device))
    return nullptr;
  return std::shared_ptr<UnrecognisedPartitionMap>(new UnrecognisedPartitionMap(device));
}

std::shared_ptr<PartitionMap> UnrecognisedPartitionMap::clone() const {
  return std::shared_ptr<PartitionMap>(new UnrecognisedPartitionMap(*this));
}

// ---------------------------------------------------------------- the detector

namespace {
// Guards the making of the detector and pendingRegistrar, not the detector's own lists.
std::mutex sharedDetectorLock;
std::atomic<PartitionMapDetector *> sharedDetector{nullptr};
// Waiting for the detector to be made (sharedDetectorLock).
PartitionMapDetectorRegistrar pendingRegistrar = nullptr;
// Set while this thread makes the detector.
thread_local bool makingDetector = false;

void askForDetector() {
  // The type table made while the detector itself is being made: the
  // registrar runs once that one is done.
  if (!makingDetector)
    PartitionMapDetector::sharedPartitionMapDetector();
}
} // namespace

PartitionMapDetector &PartitionMapDetector::sharedPartitionMapDetector() {
  // The acquire load pairs with the release store below: a thread that sees the pointer without
  // taking the lock also sees the built-in schemes registered.
  if (PartitionMapDetector *detector = sharedDetector.load(std::memory_order_acquire))
    return *detector;
  PartitionMapDetector *made;
  PartitionMapDetectorRegistrar registrar;
  {
    std::lock_guard<std::mutex> guard(sharedDetectorLock);
    // Another thread may have made the detector while this one waited for the lock.
    if (PartitionMapDetector *detector = sharedDetector.load())
      return *detector;
    // The lock is not recursive. If making the detector creates the type table on this thread,
    // askForDetector must return at once instead of coming back here and locking again.
    makingDetector = true;
    made = new PartitionMapDetector;
    made->registerBuiltInSchemes();
    makingDetector = false;
    sharedDetector.store(made, std::memory_order_release);
    // Taken out under the lock, so one installed registrar runs once, but called after the lock is
    // released.
    registrar = std::exchange(pendingRegistrar, nullptr);
  }
  // Stored first: the registrations ask for the type table, whose creation
  // asks for the detector.
  if (registrar)
    registrar(*made);
  return *made;
}

// With a detector present the registrar runs here; with only the type table present, making the
// detector runs it; with neither, it waits in pendingRegistrar, where a later call replaces it.
void setPartitionMapDetectorRegistrar(PartitionMapDetectorRegistrar registrar) {
  setPartitionTypeMapCreationHook(askForDetector);
  PartitionMapDetector *existing;
  {
    std::lock_guard<std::mutex> guard(sharedDetectorLock);
    existing = sharedDetector.load();
    if (!existing)
      pendingRegistrar = registrar;
  }
  if (existing) {
    if (registrar)
      registrar(*existing);
  } else if (partitionTypeMapExists()) {
    PartitionMapDetector::sharedPartitionMapDetector();
  }
}

// The unrecognised scheme is left out on purpose of the loop: detectPartitionMap falls back to it
// directly, so it is neither tried nor listed by name.
void PartitionMapDetector::registerBuiltInSchemes() {
  registerPartitionMapClass(ApplePartitionMapScheme::shared());
  registerPartitionMapClass(PCPartitionMapScheme::shared());
  registerPartitionMapClass(GPTPartitionMapScheme::shared());
  registerPartitionMapClass(KXNoPartitionMapScheme::shared());
}

void PartitionMapDetector::registerPartitionMapClass(const PartitionMapScheme &scheme) {
  if (std::find(partitionMapClasses_.begin(), partitionMapClasses_.end(), &scheme) == partitionMapClasses_.end())
    partitionMapClasses_.push_back(&scheme);
  // A second scheme with the same visible name takes over the name lookup, while both stay in the
  // list that detection tries.
  partitionMapMap_[scheme.userVisibleName()] = &scheme;
  isSorted_ = false;
}

// Erasing keeps the order of the remaining schemes, so a sorted list stays sorted and isSorted_
// needs no reset.
void PartitionMapDetector::unregisterPartitionMapClass(const PartitionMapScheme &scheme) {
  partitionMapClasses_.erase(std::remove(partitionMapClasses_.begin(), partitionMapClasses_.end(), &scheme),
                             partitionMapClasses_.end());
  for (auto it = partitionMapMap_.begin(); it != partitionMapMap_.end();)
    it = it->second == &scheme ? partitionMapMap_.erase(it) : std::next(it);
}

void PartitionMapDetector::TM_sortClasses() {
  // Detections run on several threads at once: one of them sorts.
  static std::mutex sortLock;
  std::lock_guard<std::mutex> guard(sortLock);
  if (isSorted_)
    return;
  // Higher order() comes first; the stable sort leaves schemes of equal order as they were
  // registered.
  std::stable_sort(partitionMapClasses_.begin(), partitionMapClasses_.end(),
                   [](const PartitionMapScheme *a, const PartitionMapScheme *b) { return a->order() > b->order(); });
  isSorted_ = true;
}

std::shared_ptr<PartitionMap> PartitionMapDetector::detectPartitionMap(MapDiskCache &cache,
                                                                       const MapDeviceRef &device) {
  TM_sortClasses();
  // The list must not change during this loop: registering or unregistering a scheme can
  // invalidate its iterators.
  for (const PartitionMapScheme *scheme : partitionMapClasses_) {
    Error error;
    auto map = scheme->partitionMapWithDiskCache(cache, device, &error);
    if (map)
      return map;
    // Both domain and code must match, since the same number in another domain is a different
    // error. Anything else ends the search, so a disk that one scheme failed to read is not passed
    // on to a lower-ranked one.
    if (error.domain() == kTMReadResultErrorDomain && error.code() == kTMReadNotThisScheme)
      continue;
    std::string text = "Error Domain=" + error.domain() + " Code=" + std::to_string(error.code()) + " \"" +
                       error.localizedDescription() + "\"";
    log_printf("Got error %s reading partition map on %s", text.c_str(),
               device ? device->description().c_str() : "(null)");
    return nullptr;
  }
  // This too is null when the device is not usable, in that case without a log line.
  return UnrecognisedPartitionMap::partitionMapWithDevice(device);
}

const PartitionMapScheme *PartitionMapDetector::partitionMapClassForName(const std::string &name) const {
  auto it = partitionMapMap_.find(name);
  return it == partitionMapMap_.end() ? nullptr : it->second;
}

// Names come in the map's string order, not in registration or detection order.
std::vector<std::string> PartitionMapDetector::partitionMapNames() const {
  std::vector<std::string> names;
  for (const auto &[name, scheme] : partitionMapMap_)
    names.push_back(name);
  return names;
}
