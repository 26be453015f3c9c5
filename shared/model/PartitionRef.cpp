#include "shared/model/PartitionRef.h"

#include <cstdio>
#include <unordered_map>
#include <vector>

#include "shared/model/DiskRegion.h"
#include "shared/model/Partition.h"
#include "shared/model/PartitionMap.h"

namespace {

// The interning set holds the live references without owning them; a
// reference leaves it in its destructor, under the same lock, so a look-up
// never hands out one that is being destroyed.
struct InternTable {
  std::mutex lock;
  std::unordered_multimap<size_t, PartitionRef *> byHash;
};

InternTable &internTable() {
  static InternTable *t = new InternTable;
  return *t;
}

// The live reference to partition `partitionID` of `disk` in the table, or
// null; the caller holds the table's lock.  A reference may be dying on
// another thread: it is handed out only while somebody still holds it.
std::shared_ptr<PartitionRef> liveRefLocked(InternTable &t, const MapDeviceRef &disk, int64_t partitionID) {
  auto range = t.byHash.equal_range(disk->hash() ^ size_t(partitionID));
  for (auto it = range.first; it != range.second; ++it) {
    PartitionRef *ref = it->second;
    if (ref->partitionID() != partitionID || !ref->disk()->isEqual(*disk))
      continue;
    if (std::shared_ptr<PartitionRef> live = ref->weak_from_this().lock())
      return live;
  }
  return nullptr;
}

struct UUIDRegistry {
  std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<PartitionRef>> byUUID;
};

UUIDRegistry &uuidRegistry() {
  static UUIDRegistry *r = new UUIDRegistry;
  return *r;
}

} // namespace

PartitionRef::PartitionRef(MapDeviceRef disk, int64_t partitionID) : disk_(std::move(disk)), partitionID_(partitionID) {
  if (!disk_)
    tm_assertion_failed("initWithDisk", "shared/PartitionRef", "Attempt to initialise partition reference with nil disk!");
}

PartitionRef::~PartitionRef() {
  if (!interned_)
    return;
  InternTable &t = internTable();
  std::lock_guard<std::mutex> g(t.lock);
  auto range = t.byHash.equal_range(hash());
  for (auto it = range.first; it != range.second; ++it)
    if (it->second == this) {
      t.byHash.erase(it);
      break;
    }
}

std::shared_ptr<PartitionRef> PartitionRef::partitionRefWithDisk(const MapDeviceRef &disk, int64_t partitionID) {
  return std::shared_ptr<PartitionRef>(new PartitionRef(disk, partitionID));
}

std::shared_ptr<PartitionRef> PartitionRef::partitionRefWithPartition(const PartitionObj &partition) {
  return internedRef(partition, partition.uuid());
}

std::shared_ptr<PartitionRef> PartitionRef::internedRef(const PartitionObj &partition, const std::string &uuid) {
  PartitionMap *map = partition.partitionMap();
  MapDeviceRef disk = map ? map->device() : nullptr;
  if (!disk)
    tm_assertion_failed("initWithDisk", "shared/PartitionRef", "Attempt to initialise partition reference with nil disk!");
  const int64_t partitionID = partition.partitionID();
  InternTable &t = internTable();
  {
    // A live reference for the same disk and ID is handed out as it is
    // (only its UUID follows the partition's); a new one is made only when
    // there is none.
    std::lock_guard<std::mutex> g(t.lock);
    if (std::shared_ptr<PartitionRef> live = liveRefLocked(t, disk, partitionID)) {
      live->setUuid(uuid);
      return live;
    }
  }
  std::shared_ptr<PartitionRef> candidate(new PartitionRef(disk, partitionID));
  candidate->partitionName_ = partition.name();
  candidate->uuid_ = uuid;
  std::lock_guard<std::mutex> g(t.lock);
  // Another thread may have interned one meanwhile.
  if (std::shared_ptr<PartitionRef> live = liveRefLocked(t, disk, partitionID)) {
    live->setUuid(uuid);
    return live;
  }
  candidate->interned_ = true;
  t.byHash.emplace(candidate->hash(), candidate.get());
  return candidate;
}

void PartitionRef::registerPartition(const PartitionObj &partition) { registerPartition(partition, partition.uuid()); }

void PartitionRef::registerPartition(const PartitionObj &partition, const std::string &uuid) {
  if (uuid.empty())
    return;
  UUIDRegistry &r = uuidRegistry();
  {
    // Registered already: the registry holds the interned reference of the
    // same disk and ID with this UUID (every copy of a map registers its
    // partitions again).
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.byUUID.find(uuid);
    if (it != r.byUUID.end() && it->second->interned_ && it->second->isEqualToPartition(partition) &&
        it->second->uuid() == uuid)
      return;
  }
  auto ref = internedRef(partition, uuid);
  std::lock_guard<std::mutex> g(r.lock);
  r.byUUID[uuid] = ref;
}

std::shared_ptr<PartitionRef> PartitionRef::partitionRefFromUUID(const std::string &uuid) {
  if (uuid.empty())
    return nullptr;
  UUIDRegistry &r = uuidRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.byUUID.find(uuid);
  return it == r.byUUID.end() ? nullptr : it->second;
}

bool PartitionRef::isEqual(const PartitionRef &other) const {
  if (&other == this)
    return true;
  return disk_->isEqual(*other.disk_) && partitionID_ == other.partitionID_;
}

size_t PartitionRef::hash() const { return disk_->hash() ^ size_t(partitionID_); }

bool PartitionRef::isEqualToPartition(const PartitionObj &partition) const {
  PartitionMap *map = partition.partitionMap();
  return map && map->device() && map->device()->isEqual(*disk_) && partition.partitionID() == partitionID_;
}

std::string PartitionRef::description() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "/%ld (", (long)partitionID_);
  return disk_->description() + buf + partitionName_ + ")";
}

std::string PartitionRef::uuid() const {
  std::lock_guard<std::mutex> g(uuidLock_);
  return uuid_;
}

void PartitionRef::setUuid(const std::string &uuid) {
  std::lock_guard<std::mutex> g(uuidLock_);
  uuid_ = uuid;
}
