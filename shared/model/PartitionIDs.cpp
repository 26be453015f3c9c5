// The process-wide partition ID allocator and the ID cache keyed by device,
// base and size.
#include <mutex>
#include <unordered_map>

#include "shared/model/PartitionMap.h"

namespace {

const int64_t kPartitionIDLimit = 0x7FFFFFFF;

struct Allocator {
  std::mutex lock;
  int64_t counter = 0;
  std::optional<PartitionIDSet> reuse;
  std::optional<int64_t> cursor;
  int64_t mark = 0;
};

Allocator &allocator() {
  static Allocator a;
  return a;
}

struct KeyHash {
  size_t operator()(const PartitionIDKey &k) const {
    return std::hash<uint64_t>()(k.base) ^ (std::hash<uint64_t>()(k.size) << 1) ^ (k.device ? k.device->hash() : 0);
  }
};

struct KeyEqual {
  bool operator()(const PartitionIDKey &a, const PartitionIDKey &b) const {
    if (a.base != b.base || a.size != b.size)
      return false;
    if (!a.device || !b.device)
      return a.device == b.device;
    return a.device->isEqual(*b.device);
  }
};

struct IDCache {
  std::mutex lock;
  std::unordered_map<PartitionIDKey, int64_t, KeyHash, KeyEqual> keyToID;
  std::unordered_map<int64_t, PartitionIDKey> idToKey;
};

IDCache &idCache() {
  static IDCache c;
  return c;
}

} // namespace

// Lets a placed partition with an ID at or above the counter move it on.
void partition_ids_raise_counter(int64_t atLeast) {
  Allocator &a = allocator();
  std::lock_guard<std::mutex> g(a.lock);
  if (a.counter < atLeast)
    a.counter = std::min(atLeast, kPartitionIDLimit);
}

int64_t PartitionMap::getAndIncrementNextPartitionID() {
  Allocator &a = allocator();
  std::unique_lock<std::mutex> g(a.lock);
  if (a.reuse && a.cursor) {
    int64_t id = *a.cursor;
    a.cursor = a.reuse->after(id);
    return id;
  }
  if (a.counter >= kPartitionIDLimit) {
    g.unlock();
    tm_assertion_failed(__func__, "shared/PartitionMap", "nextPartID OOR");
  }
  return a.counter++;
}

int64_t PartitionMap::nextPartitionID() {
  Allocator &a = allocator();
  std::lock_guard<std::mutex> g(a.lock);
  return a.counter;
}

void PartitionMap::usePartitionIDs(const PartitionIDSet &ids) {
  Allocator &a = allocator();
  std::lock_guard<std::mutex> g(a.lock);
  a.reuse = ids;
  a.cursor = a.reuse->first();
  a.mark = a.counter;
}

std::optional<PartitionIDSet> PartitionMap::stopUsingPartitionIDs() {
  Allocator &a = allocator();
  std::lock_guard<std::mutex> g(a.lock);
  std::optional<PartitionIDSet> out = std::move(a.reuse);
  a.reuse.reset();
  a.cursor.reset();
  if (a.counter != a.mark) {
    if (!out)
      out.emplace();
    out->insertRange(a.mark, a.counter);
  }
  a.mark = a.counter;
  return out;
}

namespace {

// Records key -> id; the caller holds the cache's lock.
void recordLocked(IDCache &c, int64_t id, const PartitionIDKey &key) {
  auto old = c.idToKey.find(id);
  if (old != c.idToKey.end()) {
    c.keyToID.erase(old->second);
    c.idToKey.erase(old);
  }
  // A key belongs to one ID too: drop the reverse entry of its old ID, or a
  // later recording of that old ID would take this key's entry with it.
  auto prev = c.keyToID.find(key);
  if (prev != c.keyToID.end()) {
    c.idToKey.erase(prev->second);
    c.keyToID.erase(prev);
  }
  c.keyToID.emplace(key, id);
  c.idToKey.emplace(id, key);
}

} // namespace

void PartitionMap::cachePartitionID(int64_t id, const PartitionIDKey &key) {
  IDCache &c = idCache();
  std::lock_guard<std::mutex> g(c.lock);
  recordLocked(c, id, key);
}

int64_t PartitionMap::partitionIDForKey(const PartitionIDKey &key) {
  IDCache &c = idCache();
  // Look-up, draw and record under one hold of the lock, so that two
  // threads reading the same disk agree on the partition's ID.
  std::lock_guard<std::mutex> g(c.lock);
  auto it = c.keyToID.find(key);
  if (it != c.keyToID.end())
    return int64_t(int32_t(it->second));
  int64_t id = getAndIncrementNextPartitionID();
  recordLocked(c, id, key);
  return id;
}
