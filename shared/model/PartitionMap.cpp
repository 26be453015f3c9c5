#include "shared/model/PartitionMap.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/foundation/assertion.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/model/PartitionGroupMove.h"
#include "shared/model/PartitionGroupMoveFactory.h"
#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionTypeMap.h"

namespace {

const char *const kSource = "shared/PartitionMap";

std::string zonesDescription(const std::vector<DiskRegionRef> &zones) {
  std::string s = "(";
  for (size_t i = 0; i < zones.size(); ++i) {
    if (i)
      s += ", ";
    s += zones[i]->description();
  }
  return s + ")";
}

[[noreturn]] void raiseZoneException(const char *name, const std::vector<DiskRegionRef> &zones, int64_t base,
                                     uint64_t size) {
  char buf[96];
  std::snprintf(buf, sizeof buf, ", zonebase %llu, zonesize %llu", (unsigned long long)base,
                (unsigned long long)size);
  throw TMException(name, "zones " + zonesDescription(zones) + buf);
}

// Whether two zones are of one class (two free zones, or two partitions of
// one scheme).
bool sameKind(const DiskRegion &a, const DiskRegion &b) { return typeid(a) == typeid(b); }

template <class V, class T> bool containsIdentical(const V &v, const T *p) {
  for (const auto &e : v)
    if (e.get() == p)
      return true;
  return false;
}

template <class V> void eraseIdentical(V &v, const DiskRegion *p) {
  v.erase(std::remove_if(v.begin(), v.end(), [p](const auto &e) { return e.get() == p; }), v.end());
}

} // namespace

const char *const kTMReadResultErrorDomain = "TMReadResultErrorDomain";

// ---------------------------------------------------------------- creation

bool PartitionMap::deviceIsUsable(const MapDeviceRef &device) {
  if (!device || device->mediaBlockSize() == 0 || device->mediaBlockSize() % 512 != 0) {
    log_printf("Need a device with a block size that is a multiple of 512 (%s, %u)",
               device ? device->description().c_str() : "(null)", device ? device->mediaBlockSize() : 0);
    return false;
  }
  return true;
}

PartitionMap::PartitionMap(MapDeviceRef device) : device_(std::move(device)) {
  uint64_t n = diskBlocks();
  addFreeZoneAt(0, n);
  usableStart_ = 0;
  usableEnd_ = n - 1;
}

std::shared_ptr<PartitionMap> PartitionMap::partitionMapWithDevice(const MapDeviceRef &device) {
  if (!deviceIsUsable(device))
    return nullptr;
  return std::shared_ptr<PartitionMap>(new PartitionMap(device));
}

PartitionMap::~PartitionMap() {
  for (auto &z : freeZones_)
    if (z->partitionMap() == this)
      z->setPartitionMap(nullptr);
  for (auto &p : partitions_)
    if (p->partitionMap() == this)
      p->DiskRegion::setPartitionMap(nullptr);
}

// The zones are attached while only this base part exists: a partition
// attached to a map rounds its size limits to the map's real block size,
// which here is the device's, as on a new map of any scheme.
PartitionMap::PartitionMap(const PartitionMap &source)
    : std::enable_shared_from_this<PartitionMap>(), device_(source.device_),
      originalPartitionMap_(source.originalPartitionMap()), originalIsSelf_(false), repairState_(source.repairState_),
      usableStart_(source.usableStart_), usableEnd_(source.usableEnd_),
      ignoreOverlappingZones_(source.ignoreOverlappingZones_), ignoreReservedSpaces_(source.ignoreReservedSpaces_),
      temporarilyReservedSpace_(source.temporarilyReservedSpace_), immutable_(false) {
  for (const auto &p : source.partitions_) {
    auto c = p->copyPartition();
    partitions_.push_back(c);
    if (c->isFree())
      freeZones_.push_back(c);
  }
  for (const auto &z : source.freeZones_) {
    if (z->isPartition())
      continue;
    auto c = z->copyRegion();
    // Free zones keep a map so that their sizes in bytes can be asked.
    c->setPartitionMap(this);
    freeZones_.push_back(c);
  }
  for (auto &p : partitions_)
    p->setPartitionMap(this);
  checkInvariants();
}

std::shared_ptr<PartitionMap> PartitionMap::clone() const {
  return std::shared_ptr<PartitionMap>(new PartitionMap(*this));
}

std::shared_ptr<const PartitionMap> PartitionMap::freeze(std::shared_ptr<PartitionMap> map) {
  if (!map)
    return nullptr;
  map->buildOrderedZones();
  map->setImmutable(true);
  return map;
}

std::shared_ptr<const PartitionMap> PartitionMap::originalPartitionMap() const {
  if (originalIsSelf_)
    return shared_from_this();
  return originalPartitionMap_.lock();
}

void PartitionMap::setOriginalPartitionMap(const std::shared_ptr<const PartitionMap> &m) {
  originalIsSelf_ = m.get() == this;
  originalPartitionMap_ = originalIsSelf_ ? std::weak_ptr<const PartitionMap>() : m;
}

// ---------------------------------------------------------------- identity

bool PartitionMap::isEqual(const PartitionMap &other) const {
  if (!device_->isEqual(*other.device_))
    return false;
  if (partitions_.size() != other.partitions_.size() || freeZones_.size() != other.freeZones_.size())
    return false;
  for (size_t i = 0; i < partitions_.size(); ++i)
    if (!partitions_[i]->isEqual(*other.partitions_[i]))
      return false;
  for (size_t i = 0; i < freeZones_.size(); ++i)
    if (!freeZones_[i]->isEqual(*other.freeZones_[i]))
      return false;
  return true;
}

size_t PartitionMap::hash() const {
  size_t h = device_->hash();
  for (const auto &p : partitions_)
    h ^= p->hash();
  for (const auto &z : freeZones_)
    h ^= z->hash();
  return h;
}

std::string PartitionMap::description() const {
  return className() + (ignoreOverlappingZones_ ? " *" : "") + " " + zonesDescription(orderedZones());
}

uint32_t PartitionMap::blockScaleFactor() const {
  uint32_t r = realBlockSize();
  if (r % blockSize() != 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Real block size (%u) not multiple of 512!", r);
    tm_assertion_failed(__func__, kSource, buf);
  }
  return r / blockSize();
}

// ---------------------------------------------------------------- ordered zones

const std::vector<DiskRegionRef> &PartitionMap::orderedZones() const {
  buildOrderedZones();
  return *orderedZones_;
}

void PartitionMap::buildOrderedZones() const {
  if (orderedZones_)
    return;
  std::vector<DiskRegionRef> zones(freeZones_.begin(), freeZones_.end());
  for (const auto &p : partitions_)
    if (!p->isFree())
      zones.push_back(p);
  std::stable_sort(zones.begin(), zones.end(),
                   [](const DiskRegionRef &a, const DiskRegionRef &b) { return zone_compare(*a, *b) < 0; });
  orderedZones_ = std::move(zones);
}

static size_t lowerBoundZone(const std::vector<DiskRegionRef> &zones, const DiskRegion &r) {
  auto it = std::lower_bound(zones.begin(), zones.end(), &r,
                             [](const DiskRegionRef &a, const DiskRegion *b) { return zone_compare(*a, *b) < 0; });
  return size_t(it - zones.begin());
}

long PartitionMap::orderedIndexOf(const DiskRegion &zone) const {
  const auto &zones = orderedZones();
  size_t k = lowerBoundZone(zones, zone);
  if (k < zones.size() && zone_compare(*zones[k], zone) == 0)
    return long(k);
  return -1;
}

void PartitionMap::insertOrdered(const DiskRegionRef &zone) const {
  if (!orderedZones_)
    return;
  size_t k = lowerBoundZone(*orderedZones_, *zone);
  orderedZones_->insert(orderedZones_->begin() + long(k), zone);
}

void PartitionMap::assertMutable(const char *function) const {
  if (immutable_)
    tm_assertion_failed(function, kSource, "Attempt to modify immutable partition map!");
}

void PartitionMap::insertPartition(const std::shared_ptr<PartitionObj> &partition, size_t index) {
  assertMutable(__func__);
  partition->setPartitionMap(this);
  index = std::min(index, partitions_.size());
  partitions_.insert(partitions_.begin() + long(index), partition);
  insertOrdered(partition);
  if (partition->isFree())
    freeZones_.push_back(partition);
}

void PartitionMap::addPartition(const std::shared_ptr<PartitionObj> &partition) {
  insertPartition(partition, partitions_.size());
}

void PartitionMap::replacePartition(size_t index, const std::shared_ptr<PartitionObj> &partition) {
  assertMutable(__func__);
  if (index >= partitions_.size())
    return;
  partition->setPartitionMap(this);
  auto old = partitions_[index];
  partitions_[index] = partition;
  bool replaced = false;
  for (auto it = freeZones_.begin(); it != freeZones_.end(); ++it)
    if (it->get() == old.get()) {
      if (partition->isFree())
        *it = partition;
      else
        freeZones_.erase(it);
      replaced = true;
      break;
    }
  if (!replaced && partition->isFree())
    freeZones_.push_back(partition);
  if (orderedZones_) {
    eraseIdentical(*orderedZones_, old.get());
    insertOrdered(partition);
  }
}

void PartitionMap::removeZone(const DiskRegion *zone) {
  assertMutable(__func__);
  eraseIdentical(freeZones_, zone);
  eraseIdentical(partitions_, zone);
  if (orderedZones_)
    eraseIdentical(*orderedZones_, zone);
}

void PartitionMap::partitionDidChange(const std::shared_ptr<PartitionObj> &partition) {
  if (orderedZones_) {
    eraseIdentical(*orderedZones_, partition.get());
    insertOrdered(partition);
  }
  bool inFree = containsIdentical(freeZones_, partition.get());
  if (partition->isFree() && !inFree)
    freeZones_.push_back(partition);
  else if (!partition->isFree() && inFree)
    eraseIdentical(freeZones_, partition.get());
}

void PartitionMap::addFreeZoneAt(int64_t base, uint64_t length) {
  if (length == 0 || ignoreOverlappingZones_)
    return;
  if (length % blockScaleFactor() != 0)
    tm_assertion_failed(__func__, kSource, "Bad free zone!");
  auto region = DiskRegion::regionWithBase(base, length, this);
  if (!isVoid(*region))
    raiseZoneException("TMZoneAlreadyFreeInPartitionMap", freeZones_, base, length);
  freeZones_.push_back(region);
  insertOrdered(region);
  mergeFreeZones();
}

void PartitionMap::removeFreeZoneAt(int64_t base, uint64_t length) {
  for (const auto &z : freeZones_) {
    if (!(z->base() <= base && uint64_t(z->base()) + z->size() >= uint64_t(base) + length))
      continue;
    DiskRegionRef zone = z;
    int64_t zEnd = zone->end();
    int64_t rEnd = base + int64_t(length);
    if (zone->base() == base && zEnd == rEnd) {
      removeZone(zone.get());
    } else if (zone->base() == base) {
      zone->removeRegionAtStartOfLength(length);
    } else if (zEnd == rEnd) {
      zone->removeRegionAtEndOfLength(length);
    } else {
      auto rest = DiskRegion::regionWithBase(rEnd, uint64_t(zEnd - rEnd), this);
      freeZones_.push_back(rest);
      zone->removeRegionAtEndOfLength(uint64_t(zEnd - base));
      insertOrdered(rest);
    }
    return;
  }
  raiseZoneException("TMZoneNotFreeInPartitionMap", freeZones_, base, length);
}

void PartitionMap::mergeFreeZones() {
  buildOrderedZones();
  auto &zones = *orderedZones_;
  if (zones.empty())
    return;
  size_t i = 0;
  DiskRegionRef previous;
  while (i < zones.size()) {
    DiskRegionRef z = zones[i];
    if (z->isFree() && z->size() == 0) {
      removeZone(z.get());
      continue;
    }
    if (previous && sameKind(*previous, *z) && previous->isFree() && z->isFree() && previous->end() >= z->base()) {
      previous->addRegionAt(z->base(), z->size());
      removeZone(z.get());
      continue;
    }
    previous = z;
    ++i;
  }
}

void PartitionMap::removeAllFreeZones() {
  std::vector<DiskRegionRef> zones = freeZones_;
  freeZones_.clear();
  for (const auto &z : zones) {
    eraseIdentical(partitions_, z.get());
    if (orderedZones_)
      eraseIdentical(*orderedZones_, z.get());
  }
}

void PartitionMap::stripPartitionsIgnoredWhenMoving() {
  std::vector<std::shared_ptr<PartitionObj>> removed;
  for (const auto &p : partitions_)
    if (p->ignoreForMoving() && !p->isFree())
      removed.push_back(p);
  for (const auto &p : removed) {
    eraseIdentical(partitions_, p.get());
    if (orderedZones_)
      eraseIdentical(*orderedZones_, p.get());
  }
  for (const auto &p : removed)
    addFreeZoneAt(p->base(), p->size());
}

bool PartitionMap::isVoid(const DiskRegion &region) const {
  DiskRegionRef z = zoneAtOrAfterZone(region);
  return !z || z->base() >= region.end();
}

void PartitionMap::checkInvariants() const {
  const auto &zones = orderedZones();
  // Membership by identity, looked up in the arrays' addresses sorted (every
  // copy of a map checks, so the check stays n log n).
  const auto addresses = [](const auto &v) {
    std::vector<const DiskRegion *> a;
    a.reserve(v.size());
    for (const auto &e : v)
      a.push_back(e.get());
    std::sort(a.begin(), a.end(), std::less<>());
    return a;
  };
  const std::vector<const DiskRegion *> free = addresses(freeZones_), partitions = addresses(partitions_);
  const auto contains = [](const std::vector<const DiskRegion *> &a, const DiskRegion *p) {
    return std::binary_search(a.begin(), a.end(), p, std::less<>());
  };
  size_t freeCount = 0, partitionCount = 0;
  for (const auto &z : zones) {
    if (z->isFree()) {
      ++freeCount;
      if (!contains(free, z.get()))
        tm_assertion_failed(__func__, kSource, "FreeZones doesn't contain object");
    }
    if (z->isPartition()) {
      ++partitionCount;
      if (!contains(partitions, z.get()))
        tm_assertion_failed(__func__, kSource, "Partitions doesn't contain object");
    }
  }
  if (freeCount != freeZones_.size())
    tm_assertion_failed(__func__, kSource, "DiskRegion count mismatch");
  if (partitionCount != partitions_.size())
    tm_assertion_failed(__func__, kSource, "Partition count mismatch");
}

void PartitionMap::sortPartitionsInZoneOrder() {
  std::stable_sort(partitions_.begin(), partitions_.end(),
                   [](const auto &a, const auto &b) { return zone_compare(*a, *b) < 0; });
}

// ---------------------------------------------------------------- zone queries

DiskRegionRef PartitionMap::zoneStartingAt(int64_t base) const {
  const auto &zones = orderedZones();
  auto it = std::lower_bound(zones.begin(), zones.end(), base,
                             [](const DiskRegionRef &z, int64_t b) { return z->base() < b; });
  return it != zones.end() && (*it)->base() == base ? *it : nullptr;
}

DiskRegionRef PartitionMap::zoneEndingAt(int64_t end) const {
  const auto &zones = orderedZones();
  auto it = std::lower_bound(zones.begin(), zones.end(), end,
                             [](const DiskRegionRef &z, int64_t e) { return z->end() < e; });
  return it != zones.end() && (*it)->end() == end ? *it : nullptr;
}

DiskRegionRef PartitionMap::freeZoneStartingAt(int64_t base) const {
  auto z = zoneStartingAt(base);
  return z && z->isFree() ? z : nullptr;
}

DiskRegionRef PartitionMap::freeZoneEndingAt(int64_t end) const {
  auto z = zoneEndingAt(end);
  return z && z->isFree() ? z : nullptr;
}

DiskRegionRef PartitionMap::freeZoneAt(int64_t block) const {
  const auto &zones = orderedZones();
  auto it = std::lower_bound(zones.begin(), zones.end(), block,
                             [](const DiskRegionRef &z, int64_t b) { return z->base() < b; });
  if (it != zones.end() && (*it)->base() == block)
    return (*it)->isFree() ? *it : nullptr;
  if (it == zones.begin())
    return nullptr;
  const auto &before = *(it - 1);
  return block < before->end() && before->isFree() ? before : nullptr;
}

DiskRegionRef PartitionMap::zoneAtOrAfterZone(const DiskRegion &region) const {
  const auto &zones = orderedZones();
  size_t k = lowerBoundZone(zones, region);
  if (k > 0 && zones[k - 1]->end() > region.base())
    return zones[k - 1];
  return k < zones.size() ? zones[k] : nullptr;
}

DiskRegionRef PartitionMap::zoneAtOrAfter(int64_t block) const {
  DiskRegion probe(block, 0, nullptr);
  return zoneAtOrAfterZone(probe);
}

size_t PartitionMap::orderedIndexOfZoneNearest(int64_t block) const {
  DiskRegion probe(block, 0, nullptr);
  return lowerBoundZone(orderedZones(), probe);
}

DiskRegionRef PartitionMap::bestFreeZoneForSize(uint64_t blocks) const {
  DiskRegionRef best;
  for (const auto &z : freeZones_) {
    if (z->size() == blocks)
      return z;
    if (z->size() > blocks && (!best || z->size() < best->size()))
      best = z;
  }
  return best;
}

DiskRegionRef PartitionMap::firstFreeZone() const {
  DiskRegionRef r;
  for (const auto &z : freeZones_)
    if (!r || z->base() < r->base())
      r = z;
  return r;
}

DiskRegionRef PartitionMap::lastFreeZone() const {
  DiskRegionRef r;
  for (const auto &z : freeZones_)
    if (!r || z->base() > r->base())
      r = z;
  return r;
}

DiskRegionRef PartitionMap::largestFreeZone() const {
  DiskRegionRef r;
  for (const auto &z : freeZones_)
    if (!r || z->size() > r->size())
      r = z;
  return r;
}

uint64_t PartitionMap::freeSpace() const {
  uint64_t s = 0;
  for (const auto &z : freeZones_)
    s += z->size();
  return s;
}

uint64_t PartitionMap::freeSpaceBefore(int64_t block) const {
  auto z = freeZoneEndingAt(block);
  return z ? z->size() : 0;
}

uint64_t PartitionMap::freeSpaceAfter(int64_t block) const {
  auto z = zoneStartingAt(block);
  while (z) {
    if (z->isFree())
      return z->size();
    if (!z->ignoreForMoving())
      return 0;
    if (z->size() == 0)
      return 0;
    z = zoneStartingAt(z->end());
  }
  return 0;
}

uint64_t PartitionMap::movableOrFreeSpaceBefore(int64_t b) const {
  uint64_t sum = 0;
  while (b > 0) {
    auto p = partitionAt(b - 1);
    if (p) {
      if (!p->couldMove() && !p->isFree() && p->ignoreForMoving())
        break;
      sum += uint64_t(b - p->base());
      b = p->base();
    } else {
      uint64_t f = freeSpaceBefore(b);
      if (f == 0)
        break;
      sum += f;
      b -= int64_t(f);
    }
  }
  return sum;
}

uint64_t PartitionMap::movableOrFreeSpaceAfter(int64_t b) const {
  uint64_t sum = 0;
  for (;;) {
    auto p = partitionAt(b);
    if (p) {
      if (!p->couldMove() && !p->isFree() && !p->ignoreForMoving())
        break;
      if (p->end() <= b)
        break;
      sum += uint64_t(p->end() - b);
      b = p->end();
    } else {
      uint64_t f = freeSpaceAfter(b);
      if (f == 0)
        break;
      sum += f;
      b += int64_t(f);
    }
  }
  return sum;
}

static bool storeZone(const DiskRegionRef &z, int64_t *base, uint64_t *size) {
  if (!z)
    return false;
  if (base)
    *base = z->base();
  if (size)
    *size = z->size();
  return true;
}

bool PartitionMap::getBaseAndSizeOfSpaceAt(int64_t *base, uint64_t *size, int64_t block) const {
  return storeZone(freeZoneAt(block), base, size);
}
bool PartitionMap::getBaseAndSizeOfLargestFreeSpace(int64_t *base, uint64_t *size) const {
  return storeZone(largestFreeZone(), base, size);
}
bool PartitionMap::getBaseAndSizeOfFirstFreeSpace(int64_t *base, uint64_t *size) const {
  return storeZone(firstFreeZone(), base, size);
}
bool PartitionMap::getBaseAndSizeOfLastFreeSpace(int64_t *base, uint64_t *size) const {
  return storeZone(lastFreeZone(), base, size);
}
bool PartitionMap::getBaseOfBestFreeSpaceForSize(int64_t *base, uint64_t blocks) const {
  return storeZone(bestFreeZoneForSize(blocks), base, nullptr);
}

// ---------------------------------------------------------------- look-ups

size_t PartitionMap::indexFromID(int64_t id) const {
  for (size_t i = 0; i < partitions_.size(); ++i)
    if (partitions_[i]->partitionID() == id)
      return i;
  return partitions_.size();
}

std::shared_ptr<PartitionObj> PartitionMap::partitionByID(int64_t id) const {
  size_t i = indexFromID(id);
  return i < partitions_.size() ? partitions_[i] : nullptr;
}

std::shared_ptr<PartitionObj> PartitionMap::partitionByIndex(size_t index) const {
  return index < partitions_.size() ? partitions_[index] : nullptr;
}

int64_t PartitionMap::IDFromIndex(size_t index) const {
  auto p = partitionByIndex(index);
  return p ? p->partitionID() : 0;
}

std::shared_ptr<PartitionObj> PartitionMap::partitionFromBSDName(const std::string &name) const {
  for (const auto &p : partitions_)
    if (p->bsdName() == name)
      return p;
  return nullptr;
}

std::shared_ptr<PartitionObj> PartitionMap::partitionAt(int64_t block) const {
  for (const auto &p : partitions_)
    if (p->base() <= block && block < p->end())
      return p;
  return nullptr;
}

// ---------------------------------------------------------------- editing

bool PartitionMap::reserveSpaceForPartition(const std::shared_ptr<PartitionObj> &p, long preferredIndex) {
  if (immutable_ || !p)
    return false;
  uint64_t scale = blockScaleFactor();
  if (p->size() % scale != 0)
    return false;
  bool remember = false;
  int64_t restBase = 0;
  uint64_t restSize = 0;
  if (!ignoreOverlappingZones_) {
    if (p->base() < 0 || uint64_t(p->base()) % scale != 0)
      return false;
    mergeFreeZones();
    DiskRegionRef z = zoneAtOrAfterZone(*p);
    p->setPartitionMap(this);
    uint64_t r = ignoreReservedSpaces_ ? 0 : p->blocksToReserveAtEnd();
    if (!z || p->base() < z->base() || z->end() < p->end() + int64_t(r))
      return false;
    if (p->size() > 0 || z->isFree()) {
      if (!z->isFree())
        return false;
      int64_t zEnd = z->end();
      if (z->base() < p->base()) {
        z->setSize(uint64_t(p->base() - z->base()));
        if (p->end() < zEnd) {
          remember = true;
          restBase = p->end();
          restSize = uint64_t(zEnd - p->end());
        }
      } else if (p->end() < zEnd) {
        z->setSize(uint64_t(zEnd - p->end()));
        z->setBase(p->end());
      } else {
        removeZone(z.get());
      }
    } else if (z->base() != p->base()) {
      return false;
    }
  }
  int64_t next = nextPartitionID();
  if (p->partitionID() == -1) {
    p->setPartitionID(getAndIncrementNextPartitionID());
  } else if (p->partitionID() < next) {
    for (const auto &q : std::vector<std::shared_ptr<PartitionObj>>(partitions_))
      if (q != p && q->partitionID() == p->partitionID()) {
        q->setPartitionID(getAndIncrementNextPartitionID());
        partitionDidChange(q);
      }
  } else {
    extern void partition_ids_raise_counter(int64_t atLeast);
    partition_ids_raise_counter(p->partitionID() + 1);
  }
  if (preferredIndex < 0 || size_t(preferredIndex) > partitions_.size())
    addPartition(p);
  else
    insertPartition(p, size_t(preferredIndex));
  if (remember)
    addFreeZoneAt(restBase, restSize);
  return true;
}

std::shared_ptr<PartitionObj> PartitionMap::createPartitionOfType(const std::string &type, int64_t base,
                                                                  uint64_t length,
                                                                  const std::optional<std::string> &name, int64_t id,
                                                                  const TMPropertyList *properties) {
  if (immutable_ || isFull())
    return nullptr;
  uint64_t scale = blockScaleFactor();
  // No scheme can write a partition without blocks: its entry would be an
  // empty one, or one that ends before it begins.
  if (base < 0 || uint64_t(base) % scale != 0 || length % scale != 0 || length == 0)
    return nullptr;
  // A type the scheme does not support is refused here as in the could-test.
  if (!isSupportedPartitionType(type))
    return nullptr;
  if (id == -1)
    id = getAndIncrementNextPartitionID();
  else if (partitionByID(id))
    return nullptr;
  auto p = scheme().makePartition(base, length, type, name, id);
  if (!p)
    return nullptr;
  if (!addPartitionWithProperties(p, properties))
    return nullptr;
  if (!recomputeSystemPartitions())
    return nullptr;
  return p;
}

// Takes a partition out and frees its space up to the usable end.
static void freePartitionSpace(PartitionMap &map, const std::shared_ptr<PartitionObj> &p) {
  map.removeZone(p.get());
  if (p->base() >= 0 && uint64_t(p->base()) <= map.usableEnd()) {
    uint64_t length = std::min<uint64_t>(p->size(), map.usableEnd() + 1 - uint64_t(p->base()));
    length -= length % map.blockScaleFactor();
    map.addFreeZoneAt(p->base(), length);
  }
}

bool PartitionMap::destroyPartitionWithID(int64_t id) {
  if (immutable_)
    return false;
  auto p = partitionByID(id);
  if (!p)
    return false;
  if (p->isFree())
    return true;
  // What the could-test refuses (the map's own entry, boot records, reserved
  // areas) the edit refuses too, before anything changes.
  if (!p->couldDestroy())
    return false;
  freePartitionSpace(*this, p);
  return recomputeSystemPartitions();
}

bool PartitionMap::resizePartitionWithID(int64_t id, uint64_t n) {
  if (immutable_ || n % blockScaleFactor() != 0)
    return false;
  auto p = partitionByID(id);
  if (!p)
    return false;
  if (p->isFree() || p->size() == n)
    return true;
  // A partition keeps at least one block, as its could-test says: an entry
  // of no blocks is no partition on the disk.
  if (n == 0)
    return false;
  if (ignoreOverlappingZones_) {
    p->setSize(n);
    return true;
  }
  if (n < p->size()) {
    uint64_t old = p->size();
    p->setSize(n);
    addFreeZoneAt(p->base() + int64_t(n), old - n);
    recomputeSystemPartitions();
    return true;
  }
  mergeFreeZones();
  const auto &zones = orderedZones();
  long k = orderedIndexOf(*p);
  if (k < 0 || zones[size_t(k)].get() != p.get())
    tm_assertion_failed(__func__, kSource, "orderedZones corrupt");
  size_t at = size_t(k) + 1;
  if (at >= zones.size() || zones[at]->base() != p->end())
    return false;
  DiskRegionRef next = zones[at];
  DiskRegionRef stepped;
  if (!next->isFree() && next->ignoreForMoving()) {
    stepped = next;
    ++at;
    if (at >= zones.size() || zones[at]->base() != stepped->end())
      return false;
    next = zones[at];
  }
  uint64_t d = n - p->size();
  if (!next->isFree() || next->size() < d)
    return false;
  if (next->size() == d) {
    removeZone(next.get());
  } else {
    next->setBase(next->base() + int64_t(d));
    next->setSize(next->size() - d);
  }
  if (stepped)
    stepped->setBase(p->base() + int64_t(n));
  p->setSize(n);
  return recomputeSystemPartitions();
}

bool PartitionMap::movePartitionWithID(int64_t id, int64_t b) {
  if (immutable_)
    return false;
  auto p = partitionByID(id);
  if (!p)
    return false;
  if (p->isFree())
    return true;
  size_t index = indexFromID(id);
  freePartitionSpace(*this, p);
  recomputeSystemPartitions();
  p->setBase(b);
  if (!reserveSpaceForPartition(p, long(index)))
    return false;
  return recomputeSystemPartitions();
}

bool PartitionMap::resizeAndMovePartitionWithID(int64_t id, uint64_t n, int64_t b) {
  if (immutable_)
    return false;
  auto p = partitionByID(id);
  if (p && n >= p->size())
    return movePartitionWithID(id, b) && resizePartitionWithID(id, n);
  return resizePartitionWithID(id, n) && movePartitionWithID(id, b);
}

bool PartitionMap::movePartitions(const std::map<int64_t, int64_t> &moves, bool ignoreReserved) {
  if (immutable_)
    return false;
  auto old = partitions_;
  partitions_.clear();
  for (const auto &p : old)
    if (p->isFree())
      partitions_.push_back(p);
  orderedZones_.reset();
  for (const auto &p : old)
    if (!p->isFree())
      addFreeZoneAt(p->base(), p->size());
  if (ignoreReserved)
    setIgnoreReservedSpaces(true);
  for (size_t j = 0; j < old.size(); ++j) {
    const auto &p = old[j];
    if (p->ignoreForMoving())
      continue;
    auto it = moves.find(p->partitionID());
    if (it != moves.end())
      p->setBase(it->second);
    if (!reserveSpaceForPartition(p, long(j)))
      return false;
  }
  return recomputeSystemPartitions();
}

bool PartitionMap::reorderPartition(size_t i, size_t j) {
  if (immutable_ || i >= partitions_.size())
    return false;
  auto p = partitions_[i];
  partitions_.erase(partitions_.begin() + long(i));
  j = std::min(j, partitions_.size());
  partitions_.insert(partitions_.begin() + long(j), p);
  return true;
}

bool PartitionMap::renamePartition(int64_t id, const std::optional<std::string> &name) {
  if (immutable_)
    return false;
  auto p = partitionByID(id);
  if (!p || !p->couldRename())
    return false;
  p->setName(name);
  return true;
}

bool PartitionMap::changeTypeOfPartition(int64_t id, const std::string &type) {
  if (immutable_)
    return false;
  auto p = partitionByID(id);
  if (!p || !p->couldChangeType() || !isSupportedPartitionType(type))
    return false;
  const PartitionSupportClass *before = PartitionSupportClass::supportClassFor(*p);
  p->setType(type);
  partitionDidChange(p);
  if (PartitionSupportClass::supportClassFor(*p) != before) {
    p->resetFilesystemData();
    p->setFilesystemValidity(2);
  }
  return true;
}

bool PartitionMap::setProperty(const TMProperty &property, size_t index, const TMValue &value, bool *requiresWrite,
                               Error *error) {
  if (immutable_ || index >= partitions_.size())
    return false;
  return partitions_[index]->setProperty(property, value, requiresWrite, error);
}

void PartitionMap::adjustBaseAndSizeForNewPartitionOfType(int64_t *base, uint64_t *size,
                                                          const std::string &type) const {
  const PartitionSupportClass *cls =
      PartitionTypeMap::sharedPartitionTypeMap().supportClassForPartitionType(type, className());
  if (cls && cls->implementsRoundSizeInBytes() && size)
    *size = cls->roundSizeInBytes(*size * 512, nullptr) / 512;
  if (base)
    *base = roundBaseInBytes(*base * 512) / 512;
}

bool PartitionMap::couldCreatePartitionOfType(const std::string &type, int64_t b, uint64_t n) const {
  int64_t zb;
  uint64_t zs;
  if (n == 0 || !isSupportedPartitionType(type) || !getBaseAndSizeOfSpaceAt(&zb, &zs, b))
    return false;
  return uint64_t(zb + int64_t(zs) - b) >= n;
}

bool PartitionMap::couldDestroyPartitionWithID(int64_t id) const {
  auto p = partitionByID(id);
  return p && p->couldDestroy();
}

bool PartitionMap::couldResizePartitionWithID(int64_t id, uint64_t n) const {
  auto p = partitionByID(id);
  if (!p)
    return false;
  if (n == p->size())
    return true;
  if (n == 0)
    return false;
  if (p->size() + freeSpaceAfter(p->end()) < n)
    return false;
  return p->couldResizeTo(n);
}

bool PartitionMap::couldMovePartitionWithID(int64_t id, int64_t b) const {
  auto p = partitionByID(id);
  if (!p)
    return false;
  if (b == p->base())
    return true;
  int64_t size = int64_t(p->size());
  if (b < p->base() && b + size > p->base()) {
    if (freeSpaceBefore(p->base()) < uint64_t(p->base() - b))
      return false;
  } else if (b > p->base() && b < p->end() && b + size > p->end()) {
    if (freeSpaceAfter(p->end()) < uint64_t(b - p->base()))
      return false;
  } else {
    int64_t zb;
    uint64_t zs;
    if (!getBaseAndSizeOfSpaceAt(&zb, &zs, b) || zb + int64_t(zs) - b < size)
      return false;
  }
  return p->couldMoveTo(b);
}

DiskRegionRef PartitionMap::freeRegionAfter(const DiskRegion &zone) const {
  long k = orderedIndexOf(zone);
  if (k < 0)
    return nullptr;
  const auto &zones = orderedZones();
  for (size_t i = size_t(k) + 1; i < zones.size(); ++i) {
    if (zones[i]->isFree())
      return zones[i];
    if (!zones[i]->ignoreForMoving())
      return nullptr;
  }
  return nullptr;
}

std::map<uint64_t, int64_t> PartitionMap::partitionPositions() const {
  std::map<uint64_t, int64_t> m;
  for (const auto &p : partitions_)
    m[uint64_t(p->base())] = p->partitionID();
  return m;
}

size_t PartitionMap::realPartitionCount() const {
  size_t n = 0;
  for (const auto &p : partitions_)
    if (!p->isTemporary())
      ++n;
  return n;
}

void PartitionMap::updateFileSystemData() {
  if (repairState_ != 0)
    return;
  for (const auto &p : partitions_)
    p->updateFileSystemData();
}

// ---------------------------------------------------------------- scheme hooks of the base

int32_t PartitionMap::readPartitionMapWithDiskCache(MapDiskCache &) {
  log_printf("Class %s needs an implementation of -readPartitionMapWithDiskCache:.\n", className().c_str());
  return kTMReadNotThisScheme;
}

bool PartitionMap::writePartitionMapWithDiskCache(MapDiskCache &) {
  log_printf("Class %s needs an implementation of -writePartitionMapWithDiskCache:.\n", className().c_str());
  return false;
}

bool PartitionMap::addPartitionWithProperties(const std::shared_ptr<PartitionObj> &, const TMPropertyList *) {
  log_printf("Class %s needs an implementation of-addPartition:withProperties:.\n", className().c_str());
  return false;
}

bool PartitionMap::isFull() const {
  log_printf("Class %s needs an implementation of -isFull.\n", className().c_str());
  return true;
}

std::optional<std::string> PartitionMap::defaultPartitionType() const {
  log_printf("Class %s needs an implementation of -defaultPartitionType\n", className().c_str());
  return std::nullopt;
}

bool PartitionMap::willStartGroupMoveOperation(PartitionGroupMove &) {
  log_printf("Class %s needs an implementation of -willStartGroupMoveOperation.", className().c_str());
  return false;
}

bool PartitionMap::updateCounterForGroupMoveOperation(PartitionGroupMove &) {
  log_printf("Class %s needs an implementation of -updateCounterForGroupMoveOperation.", className().c_str());
  return false;
}

bool PartitionMap::finishedGroupMoveOperation(PartitionGroupMove &) {
  log_printf("Class %s needs an implementation of -finishedGroupMoveOperation.", className().c_str());
  return false;
}

bool PartitionMap::repairDiskWithContext(KXOperationContext *, PartOperationDelegate *) {
  log_printf("Class %s needs an implementation of -repairDiskWithContext:delegate:.", className().c_str());
  return false;
}

bool PartitionMap::groupMoveDiskError(PartitionGroupMove &move) {
  const int error = errno;
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, KXLocalizedString("Disk error (error %d, %s)").c_str(), error,
                std::strerror(error));
  move.setFailureReason(buffer);
  return false;
}

bool PartitionMap::writeGroupMoveCounter(PartitionGroupMove &move, uint64_t offset, const void *bytes,
                                         uint64_t length) {
  MapDiskCache &cache = *move.diskCache();
  // The step's data on the medium before the counter that says it is there,
  // and the counter there before the next step writes.
  if (!cache.flush() || !cache.synchronize())
    return groupMoveDiskError(move);
  if (!cache.writeDirect(offset, bytes, length) || !cache.synchronize())
    return groupMoveDiskError(move);
  return true;
}

// The interrupted move again, from the same start: the hidden group move
// over the moves the journal recorded, replaying the steps up to the stored
// counter without I/O.  A move stopped before its first durable step left
// the old layout intact (only free space was written): nothing is moved,
// and the map read, written by the repair, removes the journal.
bool PartitionMap::repairGroupMove(KXOperationContext *context, PartOperationDelegate *delegate,
                                   const std::map<int64_t, int64_t> &moves, uint64_t counter) {
  if (!context)
    return false;
  if (moves.empty()) {
    log_printf("repair: the interrupted move made no durable step; the old layout is kept");
    return true;
  }
  std::shared_ptr<PartitionGroupMoveFactory> factory = PartitionGroupMoveFactory::shared();
  if (!factory) {
    log_printf("repair: no group move operations in this program");
    return false;
  }
  std::unique_ptr<PartitionGroupMoveOperation> move = factory->groupMoveOperationForDevice(device(), moves);
  if (!move)
    return false;
  move->setRepairCounter(counter);
  move->setPartitionMapBefore(shared_from_this());
  if (delegate)
    move->announceTo(*delegate);
  move->setDelegate(delegate);
  return move->performWithContext(*context);
}

std::vector<const PartitionMapScheme *> PartitionMap::convertSchemes() const {
  std::vector<const PartitionMapScheme *> out;
  for (const auto &[name, types] : PartitionTypeMap::sharedPartitionTypeMap().schemeTypes()) {
    (void)types;
    if (name == className())
      continue;
    if (const PartitionMapScheme *s = PartitionMapScheme::schemeNamed(name))
      out.push_back(s);
  }
  return out;
}
