#include "shared/maps/apm/ApplePartitionMap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <strings.h>
#include <vector>

#include "libfsutils/endian.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/error.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/maps/apm/DataForPartitionMover.h"
#include "shared/model/PartitionGroupMove.h"
#include "shared/model/PartitionSupport.h"

namespace {

constexpr uint64_t k32 = 0x100000000ull;
// Real block sizes the reader trusts from block 0 (a new map or an expanded
// one can use up to 8192 on disks of 16 TiB and more).
constexpr uint32_t kMaxRealBlockSize = 65536;
// The largest map partition the map keeps, in bytes: its slots are written
// from one buffer.  Far above any map made in practice (63 slots).
constexpr uint64_t kMaxMapBytes = 32ull << 20;

// The most slots a map of real block size `R` may have on a disk with
// `slotsOnDisk` blocks after block 0.
uint64_t maxMapSlots(uint32_t R, uint64_t slotsOnDisk) {
  return std::min<uint64_t>(slotsOnDisk, kMaxMapBytes / R - 1);
}
// Rounds of the whole-disk erase: one per probed block size, and then some.
constexpr unsigned kMaxEraseRounds = 16;

bool validBlockSize(uint32_t r) { return r != 0 && r % 512 == 0 && r <= kMaxRealBlockSize; }

bool hasSignature(const uint8_t *at, const uint8_t (&signature)[2]) { return std::memcmp(at, signature, 2) == 0; }

// A map entry, or one that carries the group-move journal.
bool looksLikeEntry(const uint8_t *block) {
  return hasSignature(block + kDpmeSignature, kAppleEntrySignature) ||
         hasSignature(block + kDpmeSignature, kAppleJournalSignature);
}

std::string field(const uint8_t *p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0)
    ++len;
  return std::string(reinterpret_cast<const char *>(p), len);
}

void putField(uint8_t *p, size_t n, const std::string &text) {
  std::memset(p, 0, n);
  std::string cut = apple_utf8_prefix(text.substr(0, text.find('\0')), n);
  std::memcpy(p, cut.data(), cut.size());
}

bool equalsIgnoringCase(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

std::string canonicalType(const std::string &type) {
  for (const char *t : {kAppleMapType, kAppleFreeType, "Apple_HFS", "Apple_HFSX"})
    if (equalsIgnoringCase(type, t))
      return t;
  return type;
}

std::string movesDescription(const std::map<int64_t, int64_t> &moves) {
  std::string s = "{";
  for (const auto &[id, to] : moves)
    s += " " + std::to_string(id) + " = " + std::to_string(to) + ";";
  return s + " }";
}

} // namespace

// ---------------------------------------------------------------- scheme

const ApplePartitionMapScheme &ApplePartitionMapScheme::shared() {
  static const ApplePartitionMapScheme *s = [] {
    auto *scheme = new ApplePartitionMapScheme;
    PartitionMapScheme::registerScheme(*scheme);
    return scheme;
  }();
  return *s;
}

std::string ApplePartitionMapScheme::userVisibleName() const { return KXLocalizedString("Apple"); }

std::shared_ptr<PartitionObj> ApplePartitionMapScheme::makePartition(int64_t base, uint64_t size,
                                                                     const std::string &type,
                                                                     const std::optional<std::string> &name,
                                                                     int64_t partitionID) const {
  return ApplePartitionObj::partitionWithBase(base, size, type, name, partitionID);
}

std::shared_ptr<PartitionObj> ApplePartitionMapScheme::convertPartition(const PartitionObj &source) const {
  return ApplePartitionObj::fromPartition(source);
}

std::shared_ptr<PartitionMap> ApplePartitionMapScheme::makeMap(const MapDeviceRef &device) const {
  return ApplePartitionMap::make(device);
}

std::shared_ptr<PartitionMap> ApplePartitionMapScheme::makeMap(const MapDeviceRef &device, size_t requiredSize) const {
  return ApplePartitionMap::make(device, requiredSize);
}

bool ApplePartitionMapScheme::isSupportedPartitionType(const std::string &type) const {
  return !type.empty() && !equalsIgnoringCase(type, kAppleFreeType) && !equalsIgnoringCase(type, kAppleMapType);
}

bool ApplePartitionMapScheme::invalidateWithDiskCache(MapDiskCache &cache, const MapDevice &device) const {
  if (!isDeviceSupported(device))
    return true;
  for (unsigned round = 0; round < kMaxEraseRounds; ++round) {
    if (!ApplePartitionMap::eraseMapAt(cache))
      return false;
    uint8_t block[kAppleEntrySize];
    ApplePartitionMap::Location where;
    int32_t result = ApplePartitionMap::locate(cache, where, block);
    if (result == kTMReadNotThisScheme)
      return true;
    if (result != kTMReadOK)
      return false;
  }
  log_printf("Apple partition map still found after %u erasures.\n", kMaxEraseRounds);
  return false;
}

namespace {

// Zeroes slots 1 to `known`, then the slots after them up to `upTo` while
// they still look like map entries: a map partition length read from disk
// never makes the erase overwrite blocks that hold something else.
bool zeroEntries(MapDiskCache &cache, uint64_t R, uint64_t known, uint64_t upTo) {
  uint8_t zero[kAppleEntrySize] = {};
  uint8_t block[kAppleEntrySize];
  for (uint64_t i = 1; i <= std::max(known, upTo); ++i) {
    if (i > known) {
      if (!cache.readFrom(i * R, block, sizeof block))
        return false;
      if (!looksLikeEntry(block))
        break;
    }
    if (!cache.writeTo(i * R, zero, sizeof zero)) {
      log_line("failed to invalidate Apple partition map.\n");
      return false;
    }
  }
  return true;
}

} // namespace

// Erases the map that the reader finds first: the entries that read as
// its entries (at least block 1), and stale entries behind them up to the
// map partition's length, within the disk.
bool ApplePartitionMap::eraseMapAt(MapDiskCache &cache) {
  uint8_t block[kAppleEntrySize];
  Location where;
  int32_t result = locate(cache, where, block);
  if (result == kTMReadNotThisScheme)
    return true;
  if (result != kTMReadOK)
    return false;
  uint64_t known = 1, mapLength = 0;
  uint64_t limit = std::min(where.N, where.slotsOnDisk);
  for (uint64_t i = 1; i <= limit; ++i) {
    if (!cache.readFrom(i * where.R, block, sizeof block))
      return false;
    if (!looksLikeEntry(block))
      break;
    known = i;
    if (equalsIgnoringCase(field(block + kDpmeType, kDpmeNameSize), kAppleMapType))
      mapLength = load_be32(block + kDpmePBlocks);
  }
  return zeroEntries(cache, where.R, known, std::min(mapLength, where.slotsOnDisk));
}

std::optional<std::string> ApplePartitionMapScheme::mapPartitionTypeForPartition(
    const PartitionObj *partition, const std::string &type, const PartitionMapScheme &source) const {
  if (source.isKindOf(*this))
    return type;
  if (!source.isKnownType(type))
    return std::nullopt;
  if (type == "Apple_HFS" || type == "Apple_HFSX") {
    if (partition && partition->getFilesystemProperty("FS Version").int64Value() == 5)
      return std::string("Apple_HFSX");
    return std::string("Apple_HFS");
  }
  if (type == "MS_Data_Partition") {
    if (partition) {
      const PartitionSupportClass *cls = PartitionSupportClass::supportClassFor(*partition);
      if (cls && cls->isKindOfClass("NTFSPartitionSupportClass"))
        return std::string("Windows_NTFS");
      std::string fs = partition->getFilesystemProperty("kPropFSType").stringValue();
      if (fs == "FAT12")
        return std::string("DOS_FAT_12");
      if (fs == "FAT16")
        return std::string("Windows_FAT_16");
    }
    return std::string("Windows_FAT_32");
  }
  return PartitionMapScheme::mapPartitionTypeForPartition(partition, type, source);
}

// ---------------------------------------------------------------- construction

ApplePartitionMap::ApplePartitionMap(const MapDeviceRef &device) : PartitionMap(device) {
  realBlockSize_ = device->mediaBlockSize();
}

std::shared_ptr<ApplePartitionMap> ApplePartitionMap::make(const MapDeviceRef &device, size_t requiredSize) {
  if (!deviceIsUsable(device))
    return nullptr;
  std::shared_ptr<ApplePartitionMap> map(new ApplePartitionMap(device));
  uint64_t bytes = device->mediaSize();
  uint32_t R = device->mediaBlockSize();
  while (bytes / R >= k32 && R < kMaxRealBlockSize)
    R *= 2;
  map->realBlockSize_ = R;
  map->partMapLen_ = uint32_t(std::min<uint64_t>(uint64_t(requiredSize) | 63, 0xFFFFFFFFull));
  const uint64_t scale = R / 512;
  if (map->realDiskBlocks() < uint64_t(map->partMapLen_) + 1)
    return map;
  map->removeAllFreeZones();
  auto pmap = std::make_shared<ApplePartitionObj>(int64_t(scale), uint64_t(map->partMapLen_) * scale, kAppleMapType,
                                                  std::nullopt, getAndIncrementNextPartitionID());
  pmap->setIsSystem(true);
  map->addPartition(pmap);
  uint64_t freeBase = (uint64_t(map->partMapLen_) + 1) * scale;
  if (map->diskBlocks() > freeBase) {
    auto free = std::make_shared<ApplePartitionObj>(int64_t(freeBase), map->diskBlocks() - freeBase, kAppleFreeType,
                                                    std::nullopt, getAndIncrementNextPartitionID());
    map->addPartition(free);
  }
  map->setUsableStart(uint64_t(pmap->base()));
  map->setUsableEnd(map->diskBlocks() - 1);
  pmap->updateFileSystemData();
  return map;
}

std::shared_ptr<PartitionMap> ApplePartitionMap::clone() const {
  return std::shared_ptr<PartitionMap>(new ApplePartitionMap(*this));
}

// ---------------------------------------------------------------- reading

void ApplePartitionMap::dropAll() {
  for (const auto &p : std::vector<std::shared_ptr<PartitionObj>>(partitions()))
    removeZone(p.get());
  removeAllFreeZones();
  resetOrderedZones();
}

// Where a map is on the disk: its real block size, whether it carries a
// group-move journal, the entry count block 1 gives, and the drivers of
// block 0.  0 found (block 1 in `block`), 1 none, 2 read error.
int32_t ApplePartitionMap::locate(MapDiskCache &cache, Location &where, uint8_t *block) {
  where = Location();
  if (!cache.readFrom(0, block, kAppleEntrySize))
    return kTMReadError;
  uint32_t R0 = cache.sectorSize();
  if (hasSignature(block + kDdrSignature, kAppleDriverDescriptorSignature)) {
    // A block size that is 0, not a multiple of 512 or absurdly large cannot
    // place the entries: the probe below finds the real one.
    uint32_t r = load_be16(block + kDdrBlockSize);
    if (validBlockSize(r))
      R0 = r;
    uint16_t drivers =
        std::min<uint16_t>(load_be16(block + kDdrDriverCount), (kAppleEntrySize - kDdrDriverMap) / kDdrDriverEntrySize);
    for (uint16_t d = 0; d < drivers; ++d)
      where.driverStarts.push_back(load_be32(block + kDdrDriverMap + kDdrDriverEntrySize * d));
  }
  if (!validBlockSize(R0))
    R0 = 512;
  const uint32_t candidates[] = {R0, 512, 1024, 1536, 2048, 2560, 3072, 3584, 4096};
  for (size_t c = 0; c < std::size(candidates) && where.R == 0; ++c) {
    uint32_t candidate = candidates[c];
    if (c > 0 && candidate == R0)
      continue;
    // Block 1 at a block size the disk cannot hold is not there to read.
    if (uint64_t(candidate) + kAppleEntrySize > cache.maxOffset())
      continue;
    if (!cache.readFrom(candidate, block, kAppleEntrySize))
      return kTMReadError;
    if (hasSignature(block, kAppleEntrySignature)) {
      where.R = candidate;
    } else if (hasSignature(block, kAppleJournalSignature)) {
      where.R = candidate;
      where.journal = true;
    }
  }
  if (where.R == 0)
    return kTMReadNotThisScheme;
  where.slotsOnDisk = cache.maxOffset() / where.R > 0 ? cache.maxOffset() / where.R - 1 : 0;
  where.N = where.journal ? ~0ull : load_be32(block + kDpmeMapEntries);
  // Entry counts that cannot describe a map on this disk are structural
  // defects, not read errors.
  if (where.N == 0 || (!where.journal && where.N > where.slotsOnDisk))
    return kTMReadNotThisScheme;
  return kTMReadOK;
}

int32_t ApplePartitionMap::readPartitionMapWithDiskCache(MapDiskCache &cache) {
  dropAll();
  partMapLen_ = 0;
  entriesRead_ = 0;
  uint8_t block[kAppleEntrySize];
  Location where;
  if (int32_t result = locate(cache, where, block); result != kTMReadOK)
    return result;
  const uint32_t R = where.R;
  const bool journal = where.journal;
  const uint64_t slotsOnDisk = where.slotsOnDisk;
  const std::vector<uint64_t> &driverStarts = where.driverStarts;
  uint64_t N = where.N;
  realBlockSize_ = R;
  const uint64_t scale = R / 512;
  const uint64_t diskBlocks = this->diskBlocks();
  if (journal)
    setRepairStateTo(1);
  std::map<int64_t, int64_t> moves;
  std::vector<std::pair<std::shared_ptr<ApplePartitionObj>, uint32_t>> journalTargets;
  // In a journal, "PM" entries are the final map's: its write was cut short
  // (every block is at its destination), and the map is the final one,
  // from the entries written and the destinations of the others.
  struct Slot {
    std::vector<uint8_t> bytes;
    bool tm;
  };
  std::vector<Slot> slots;
  uint32_t finalCount = 0;
  bool mapEntryFinal = false;
  for (uint64_t i = 1; i <= N; ++i) {
    if (i > slotsOnDisk) {
      dropAll();
      return kTMReadNotThisScheme;
    }
    if (!cache.readFrom(i * R, block, sizeof block)) {
      dropAll();
      return kTMReadError;
    }
    bool pm = hasSignature(block, kAppleEntrySignature);
    bool tm = journal && hasSignature(block, kAppleJournalSignature);
    const uint32_t count = load_be32(block + kDpmeMapEntries);
    if (journal && pm && (count == 0 || count > slotsOnDisk || (finalCount != 0 && count != finalCount))) {
      dropAll();
      return kTMReadNotThisScheme;
    }
    if (!((pm && (journal || count == N)) || tm)) {
      dropAll();
      return kTMReadNotThisScheme;
    }
    if (journal && pm)
      finalCount = count;
    entriesRead_ = uint32_t(i);
    if (canonicalType(field(block + kDpmeType, kDpmeNameSize)) == kAppleMapType && journal) {
      if (tm) {
        repairCounter_ = load_be32(block + kDpmePBlockStart);
        N = std::max<uint64_t>(1, std::min<uint64_t>(count, slotsOnDisk));
      } else {
        N = count;
        mapEntryFinal = true;
      }
    }
    slots.push_back({std::vector<uint8_t>(block, block + sizeof block), tm});
  }
  // While a new move's journal is being written, its entries are "PM" and
  // "tM" beside a counter of 0 or 1: the map before, as it stands.  The
  // final write comes after a counter above 1, or writes the map entry.
  const bool finishing = journal && finalCount != 0 && (mapEntryFinal || repairCounter_ > 1);
  // The final map's entries past the journal's count.
  for (uint64_t i = N + 1; finishing && i <= finalCount && i <= slotsOnDisk; ++i) {
    if (!cache.readFrom(i * R, block, sizeof block)) {
      dropAll();
      return kTMReadError;
    }
    if (!hasSignature(block, kAppleEntrySignature) || load_be32(block + kDpmeMapEntries) != finalCount)
      break;
    slots.push_back({std::vector<uint8_t>(block, block + sizeof block), false});
  }
  // The partitions the final entries written so far place; a journal entry
  // of one of them is left out.  The list keeps the order of the slots, so
  // that the map written again puts every entry where it is.
  std::set<std::pair<uint64_t, uint64_t>> placed;
  // How far the entries of either map reach (the journal's free entries
  // included): the final map's free space up to there may not be written yet.
  uint64_t coveredEnd = 0;
  for (const Slot &slot : slots) {
    const uint64_t start = uint64_t(load_be32(slot.bytes.data() + kDpmePBlockStart)) * scale;
    const uint64_t size = uint64_t(load_be32(slot.bytes.data() + kDpmePBlocks)) * scale;
    const bool mapEntry = canonicalType(field(slot.bytes.data() + kDpmeType, kDpmeNameSize)) == kAppleMapType;
    if (finishing && !mapEntry)
      coveredEnd = std::max(coveredEnd, std::min(start + size, diskBlocks));
    if (finishing && !slot.tm)
      placed.insert({start, size});
  }
  for (const Slot &slot : slots) {
      const uint8_t *entry = slot.bytes.data();
      const bool tm = slot.tm;
      std::string name = field(entry + kDpmeName, kDpmeNameSize);
      std::string type = canonicalType(field(entry + kDpmeType, kDpmeNameSize));
      uint64_t start = uint64_t(load_be32(entry + kDpmePBlockStart)) * scale;
      uint64_t size = uint64_t(load_be32(entry + kDpmePBlocks)) * scale;
      bool system = false;
      if (type == kAppleMapType) {
        partMapLen_ = load_be32(entry + kDpmePBlocks);
        // The length sizes the buffer of the map's writes: a broken map may
        // claim any number.
        if (partMapLen_ > maxMapSlots(R, slotsOnDisk)) {
          log_printf("Apple partition map: the map claims %u slots, more than %llu this disk can hold; the map is not "
                     "read.\n",
                     partMapLen_, static_cast<unsigned long long>(maxMapSlots(R, slotsOnDisk)));
          dropAll();
          partMapLen_ = 0;
          return kTMReadNotThisScheme;
        }
        system = true;
        if (tm)
          start = scale;
      } else if (type == kAppleFreeType) {
        if (finishing && tm)
          continue; // the free space of the map before
        if (start >= diskBlocks)
          continue;
        if (start + size > diskBlocks)
          size = diskBlocks - start;
        system = true;
      } else if (finishing && tm) {
        start = uint64_t(load_be32(entry + kDpmeMapEntries)) * scale;
      }
      if (finishing && tm && type != kAppleMapType && placed.count({start, size}))
        continue; // its final entry is written
      // An entry past the disk's end, or one of no blocks, describes nothing
      // on this disk.
      if (start + size > diskBlocks)
        continue;
      if (size == 0) {
        log_printf("Apple partition map: an entry has no blocks; it is not read.\n");
        continue;
      }
      if (equalsIgnoringCase(type, "Apple_FWDriver") || equalsIgnoringCase(type, "Apple_Patches") ||
          equalsIgnoringCase(type, "Apple_Driver_IOKit"))
        system = true;
      if (type.rfind("Apple_Driver", 0) == 0)
        for (uint64_t d : driverStarts)
          if (d == start)
            system = true;
      int64_t id = partitionIDForKey(keyFromBase(start, size));
      auto p = std::make_shared<ApplePartitionObj>(int64_t(start), size, type,
                                                   name.empty() ? std::nullopt : std::optional<std::string>(name), id);
      p->setPartStatus(load_be32(entry + kDpmeFlags));
      p->setLgDataStart(uint64_t(load_be32(entry + kDpmeLBlockStart)) * scale);
      p->setDataCnt(uint64_t(load_be32(entry + kDpmeLBlocks)) * scale);
      p->setLgBootStart(uint64_t(load_be32(entry + kDpmeBootBlock)) * scale);
      p->setBootSize(load_be32(entry + kDpmeBootBytes));
      p->setBootAddr(load_be32(entry + kDpmeLoadAddr));
      p->setBootAddr2(load_be32(entry + kDpmeLoadAddr2));
      p->setBootEntry(load_be32(entry + kDpmeGotoAddr));
      p->setBootEntry2(load_be32(entry + kDpmeGotoAddr2));
      p->setBootCksum(load_be32(entry + kDpmeChecksum));
      p->setProcessor(field(entry + kDpmeProcessor, kAppleProcessorSize));
      p->setPad(entry + kDpmePad);
      p->setIsSystem(system);
      addPartition(p);
      if (journal && !finishing && type != kAppleMapType)
        journalTargets.push_back({p, load_be32(entry + kDpmeMapEntries)});
    }
  for (const auto &[p, target] : journalTargets)
    if (uint64_t(target) * scale != uint64_t(p->base()))
      moves[p->partitionID()] = int64_t(uint64_t(target) * scale);
  tolerancePass();
  setUsableStart(scale);
  if (!orderedZones().empty()) {
    // Space between block 1 and the first entry is free like any other gap;
    // an entry that starts inside block 0 keeps its place in the usable area.
    int64_t first = orderedZones().front()->base();
    if (first > int64_t(scale))
      addFreeZoneAt(int64_t(scale), uint64_t(first) - scale);
    else if (first < int64_t(scale))
      setUsableStart(uint64_t(std::max<int64_t>(first, 0)));
    uint64_t end = uint64_t(orderedZones().back()->end());
    if (finishing && coveredEnd > end) {
      addFreeZoneAt(int64_t(end), coveredEnd - end);
      end = coveredEnd;
    }
    setUsableEnd(end - 1);
  } else if (diskBlocks > scale) {
    // Every entry lies past the end of this disk (a truncated image, say):
    // none of them describes anything here, so the disk past block 0 is
    // free space of the map.
    addFreeZoneAt(int64_t(scale), diskBlocks - scale);
    setUsableEnd(diskBlocks - 1);
  }
  checkInvariants();
  repairMoves_.reset();
  if (finishing) {
    repairMoves_ = std::make_shared<const std::map<int64_t, int64_t>>();
    repairCounter_ = 0;
    log_printf("Disk needs repairing, its last map write was interrupted: %s", description().c_str());
  } else if (journal) {
    if (repairCounter_ > 1) {
      repairMoves_ = std::make_shared<const std::map<int64_t, int64_t>>(moves);
    } else {
      repairMoves_ = std::make_shared<const std::map<int64_t, int64_t>>();
      repairCounter_ = 0;
    }
    log_printf("Disk needs repairing, failed during move: %s, moves %s, counter %llu", description().c_str(),
               movesDescription(*repairMoves_).c_str(), static_cast<unsigned long long>(repairCounter_));
  }
  return kTMReadOK;
}

void ApplePartitionMap::tolerancePass() {
  std::vector<DiskRegionRef> zones = orderedZones();
  // The zones kept so far, in disk order; the last is the one a new zone
  // is compared with.  A free zone moved forward past an overlap can start
  // after the next entry, so an entry may have to be compared with more
  // than one zone before it.
  std::vector<DiskRegionRef> kept;
  for (const auto &z : zones) {
    for (;;) {
      if (kept.empty()) {
        kept.push_back(z);
        break;
      }
      const DiskRegionRef previous = kept.back();
      int64_t prevEnd = previous->end();
      if (z->base() >= prevEnd) {
        if (z->base() > prevEnd) {
          // Merged only after the pass, so that every zone of the copy stays
          // the map's own.  The gap is kept like any zone: an entry that
          // later drops a free zone under it is compared with the gap, and
          // must not fill it a second time.
          auto gap = std::make_shared<ApplePartitionObj>(prevEnd, uint64_t(z->base() - prevEnd), kAppleFreeType,
                                                         std::nullopt, getAndIncrementNextPartitionID());
          addPartition(gap);
          kept.push_back(gap);
        }
        kept.push_back(z);
        break;
      }
      if (z->isFree()) {
        // A free entry that overlaps the one before starts at its end; one
        // that lies wholly inside it is dropped (its size would wrap).
        if (z->end() <= prevEnd) {
          log_printf("Apple partition map: dropping free entry at %lld inside the entry before it.\n",
                     static_cast<long long>(z->base()));
          removeZone(z.get());
          break;
        }
        log_printf("Apple partition map: free entry at %lld overlaps the entry before it; it now starts at %lld.\n",
                   static_cast<long long>(z->base()), static_cast<long long>(prevEnd));
        z->setBaseFixingEnd(prevEnd);
        resetOrderedZones();
        kept.push_back(z);
        break;
      }
      if (previous->isFree() && z->base() <= previous->base()) {
        // A free zone (moved forward above) that the entry covers from its
        // start goes; the entry is then compared with the zone before it.
        log_printf("Apple partition map: dropping free entry at %lld under the entry at %lld.\n",
                   static_cast<long long>(previous->base()), static_cast<long long>(z->base()));
        removeZone(previous.get());
        kept.pop_back();
        continue;
      }
      log_printf("Apple partition map: entry at %lld overlaps the entry before it; that one now ends at %lld.\n",
                 static_cast<long long>(z->base()), static_cast<long long>(z->base()));
      previous->setSize(uint64_t(z->base() - previous->base()));
      if (previous->size() == 0 && previous->isFree()) {
        removeZone(previous.get());
        kept.pop_back();
      }
      resetOrderedZones();
      kept.push_back(z);
      break;
    }
  }
  resetOrderedZones();
  mergeFreeZones();
}

// ---------------------------------------------------------------- writing

// The entries the writer writes, in entry order.
std::vector<std::shared_ptr<ApplePartitionObj>> ApplePartitionMap::writtenEntries() const {
  std::vector<std::shared_ptr<ApplePartitionObj>> entries;
  for (const auto &p : partitions())
    if (!p->isTemporary())
      if (auto a = std::dynamic_pointer_cast<ApplePartitionObj>(p))
        entries.push_back(a);
  return entries;
}

// Block 0 (R bytes) as read, with the driver descriptor block's fields set.
bool ApplePartitionMap::composeBlock0(MapDiskCache &cache, uint8_t *block0) const {
  const uint32_t R = realBlockSize_;
  if (!cache.readFrom(0, block0, R))
    return false;
  if (!hasSignature(block0 + kDdrSignature, kAppleDriverDescriptorSignature)) {
    std::memset(block0, 0, R);
    std::memcpy(block0 + kDdrSignature, kAppleDriverDescriptorSignature, 2);
  }
  store_be16(block0 + kDdrBlockSize, uint16_t(R));
  uint64_t n = realDiskBlocks();
  store_be32(block0 + kDdrBlockCount, n >= k32 ? 0xFFFFFFFFu : uint32_t(n));
  for (uint32_t at = kAppleEntrySize; at < R; at += kAppleEntrySize)
    if (hasSignature(block0 + at, kAppleEntrySignature))
      std::memset(block0 + at, 0, 2);
  return true;
}

void ApplePartitionMap::encodeEntry(const ApplePartitionObj &p, uint32_t count, uint8_t *e) const {
  const uint64_t scale = blockScaleFactor();
  std::memset(e, 0, kAppleEntrySize);
  std::memcpy(e + kDpmeSignature, kAppleEntrySignature, 2);
  store_be32(e + kDpmeMapEntries, count);
  putField(e + kDpmeType, kDpmeNameSize, p.type());
  putField(e + kDpmeName, kDpmeNameSize, p.storedPartitionName().value_or(""));
  store_be32(e + kDpmePBlockStart, uint32_t(uint64_t(p.base()) / scale));
  store_be32(e + kDpmePBlocks, uint32_t(p.size() / scale));
  store_be32(e + kDpmeLBlockStart, uint32_t(p.lgDataStart() / scale));
  store_be32(e + kDpmeLBlocks, uint32_t(p.dataCnt() / scale));
  store_be32(e + kDpmeBootBlock, uint32_t(p.lgBootStart() / scale));
  store_be32(e + kDpmeFlags, p.partStatus());
  store_be32(e + kDpmeBootBytes, p.bootSize());
  store_be32(e + kDpmeLoadAddr, p.bootAddr());
  store_be32(e + kDpmeLoadAddr2, p.bootAddr2());
  store_be32(e + kDpmeGotoAddr, p.bootEntry());
  store_be32(e + kDpmeGotoAddr2, p.bootEntry2());
  store_be32(e + kDpmeChecksum, p.bootCksum());
  putField(e + kDpmeProcessor, kAppleProcessorSize, p.processor());
  std::memcpy(e + kDpmePad, p.pad().data(), kApplePadSize);
}

void ApplePartitionMap::rememberWrittenIDs(const std::vector<std::shared_ptr<ApplePartitionObj>> &entries) {
  for (const auto &p : entries)
    if (!p->isFree())
      cachePartitionID(p->partitionID(), keyFromBase(uint64_t(p->base()), p->size()));
}

// Whether block 1 on the disk says "tM": a journal of a group move that is
// being finished or was interrupted.
bool ApplePartitionMap::journalOnDisk(MapDiskCache &cache) const {
  uint8_t block[kAppleEntrySize];
  return cache.readFrom(realBlockSize_, block, sizeof block) && hasSignature(block, kAppleJournalSignature);
}

// The map over a journal, each part on the medium before the next: the
// entries from slot 2 on, then blocks 0 and 1 (block 1 decides whether a
// reader sees a journal), then the slots past the last entry zeroed.  Until
// block 1 is written a reader finds a journal with final "PM" entries in it
// and asks for the repair (every block is at its destination by then);
// afterwards the plain map.  Through a cache that cannot write around
// itself, one write through it.
bool ApplePartitionMap::writeWholeMap(MapDiskCache &cache) {
  const uint32_t R = realBlockSize_;
  const uint64_t slotsOnDisk = cache.maxOffset() / R > 0 ? cache.maxOffset() / R - 1 : 0;
  const uint64_t slots = std::min<uint64_t>(partMapLen_, slotsOnDisk);
  const auto entries = writtenEntries();
  const uint32_t k = uint32_t(std::min<uint64_t>(slots, entries.size()));
  std::vector<uint8_t> image(size_t(slots + 1) * R);
  if (!cache.readFrom(0, image.data(), image.size()) || !composeBlock0(cache, image.data()))
    return false;
  for (uint32_t i = 1; i <= k; ++i)
    encodeEntry(*entries[i - 1], k, image.data() + size_t(i) * R);
  for (uint64_t i = uint64_t(k) + 1; i <= slots; ++i)
    std::memset(image.data() + i * R, 0, kAppleEntrySize);
  auto put = [&](uint64_t from, uint64_t to) { // blocks [from, to)
    if (to <= from)
      return true;
    if (!cache.writeDirect(from * R, image.data() + from * R, (to - from) * R))
      return false;
    return cache.synchronize();
  };
  const uint64_t entriesEnd = std::min<uint64_t>(uint64_t(k) + 1, slots + 1);
  bool written = put(2, entriesEnd) && put(0, std::min<uint64_t>(2, slots + 1)) && put(entriesEnd, slots + 1);
  if (!written && errno == ENOTSUP)
    written = cache.writeTo(0, image.data(), image.size());
  if (!written) {
    log_line("failed to write Apple partition table.\n");
    return false;
  }
  rememberWrittenIDs(entries);
  return true;
}

bool ApplePartitionMap::writePartitionMapWithDiskCache(MapDiskCache &cache) {
  const uint32_t R = realBlockSize_;
  // Entries count whole real blocks: a partition that does not start and
  // end on one cannot be written without moving it.
  if (!alignedToRealBlocks()) {
    log_printf("Apple partition map: a partition is not aligned to %u-byte blocks; not writing.\n", R);
    return false;
  }
  if (journalOnDisk(cache))
    return writeWholeMap(cache);
  std::vector<uint8_t> block0(R);
  if (!composeBlock0(cache, block0.data()))
    return false;
  if (!cache.writeTo(0, block0.data(), R))
    return false;
  const auto entries = writtenEntries();
  const uint32_t k = uint32_t(std::min<uint64_t>(partMapLen_, entries.size()));
  uint8_t e[kAppleEntrySize];
  for (uint32_t i = 1; i <= k; ++i) {
    encodeEntry(*entries[i - 1], k, e);
    if (!cache.writeTo(uint64_t(i) * R, e, sizeof e)) {
      log_line("failed to write Apple partition table.\n");
      return false;
    }
  }
  rememberWrittenIDs(entries);
  std::memset(e, 0, sizeof e);
  for (uint64_t i = uint64_t(k) + 1; i <= partMapLen_; ++i)
    if (!cache.writeTo(i * R, e, sizeof e)) {
      log_line("failed to zero unused partition map entries.\n");
      break;
    }
  return true;
}

bool ApplePartitionMap::invalidateWithDiskCache(MapDiskCache &cache) {
  const uint64_t R = realBlockSize_;
  const uint64_t slotsOnDisk = cache.maxOffset() / R > 0 ? cache.maxOffset() / R - 1 : 0;
  uint64_t known = std::min<uint64_t>(std::max<uint64_t>(1, entriesRead_), slotsOnDisk);
  return zeroEntries(cache, R, known, std::min<uint64_t>(partMapLen_, slotsOnDisk));
}

// ---------------------------------------------------------------- free space and editing

void ApplePartitionMap::mergeFreeZones() {
  PartitionMap::mergeFreeZones();
  if (!partitions().empty() && repairState() == 0)
    if (auto pmap = partitionMapPartition())
      pmap->updateFileSystemData();
}

void ApplePartitionMap::addFreeZoneAt(int64_t base, uint64_t length) {
  if (ignoreOverlappingZones() || length == 0)
    return;
  auto p = std::make_shared<ApplePartitionObj>(base, length, kAppleFreeType, std::nullopt,
                                               getAndIncrementNextPartitionID());
  if (!isVoid(*p)) {
    std::string zones;
    for (const auto &z : freeZones())
      zones += (zones.empty() ? "" : ", ") + z->description();
    throw TMException("TMZoneAlreadyFreeInPartitionMap", "zones (" + zones + "), zonebase " + std::to_string(base) +
                                                             ", zonesize " + std::to_string(length));
  }
  addPartition(p);
  mergeFreeZones();
}

void ApplePartitionMap::convertBareFreeZones() {
  std::vector<DiskRegionRef> bare;
  for (const auto &z : freeZones())
    if (!z->isPartition())
      bare.push_back(z);
  for (const auto &z : bare) {
    removeZone(z.get());
    addFreeZoneAt(z->base(), z->size());
  }
}

bool ApplePartitionMap::alignedToRealBlocks() const {
  const uint64_t scale = blockScaleFactor();
  for (const auto &p : partitions())
    if (uint64_t(p->base()) % scale != 0 || p->size() % scale != 0)
      return false;
  return true;
}

bool ApplePartitionMap::recomputeSystemPartitions() {
  convertBareFreeZones();
  return fitsSlots() && alignedToRealBlocks();
}

void ApplePartitionMap::adjustBaseAndSizeForNewPartitionOfType(int64_t *base, uint64_t *size,
                                                               const std::string &type) const {
  PartitionMap::adjustBaseAndSizeForNewPartitionOfType(base, size, type);
  const uint64_t scale = blockScaleFactor();
  if (base && *base > 0)
    *base -= *base % int64_t(scale);
  if (size)
    *size -= *size % scale;
}

bool ApplePartitionMap::addPartitionWithProperties(const std::shared_ptr<PartitionObj> &partition,
                                                   const TMPropertyList *) {
  const uint64_t scale = blockScaleFactor();
  if (!partition || uint64_t(partition->base()) % scale != 0 || partition->size() % scale != 0)
    return false;
  if (!reserveSpaceForPartition(partition))
    return false;
  convertBareFreeZones();
  mergeFreeZones();
  return fitsSlots();
}

bool ApplePartitionMap::resizePartitionWithID(int64_t id, uint64_t newLength) {
  if (newLength % blockScaleFactor() != 0)
    return false;
  if (!PartitionMap::resizePartitionWithID(id, newLength))
    return false;
  auto p = std::dynamic_pointer_cast<ApplePartitionObj>(partitionByID(id));
  if (p && p->isSystem() && p->type() == kAppleMapType) {
    uint64_t slots = newLength * 512 / realBlockSize_;
    const uint64_t slotsOnDisk = diskBlocks() * 512 / realBlockSize_;
    if (slots > maxMapSlots(realBlockSize_, slotsOnDisk > 0 ? slotsOnDisk - 1 : 0))
      return false;
    partMapLen_ = uint32_t(std::min<uint64_t>(slots, 0xFFFFFFFFull));
    if (partMapLen_ < realPartitionCount())
      return false;
  }
  return fitsSlots();
}

bool ApplePartitionMap::movePartitionWithID(int64_t id, int64_t newBase) {
  auto p = partitionByID(id);
  if (!p || p->type() == kAppleMapType || uint64_t(newBase) % blockScaleFactor() != 0)
    return false;
  if (!PartitionMap::movePartitionWithID(id, newBase))
    return false;
  return fitsSlots();
}

bool ApplePartitionMap::sortPartitions() {
  if (partMapLen_ < realPartitionCount())
    return false;
  sortPartitionsInZoneOrder();
  return true;
}

bool ApplePartitionMap::canReorderPartition(int64_t id) const {
  auto p = partitionByID(id);
  return p && !p->isFree();
}

bool ApplePartitionMap::canCreatePartitionOfSize(uint64_t blocks) const {
  return realPartitionCount() + 2 < partMapLen_ && freeSpace() >= blocks;
}

std::shared_ptr<ApplePartitionObj> ApplePartitionMap::partitionMapPartition() const {
  for (const auto &p : partitions())
    if (p->type() == kAppleMapType)
      return std::dynamic_pointer_cast<ApplePartitionObj>(p);
  return nullptr;
}

// ---------------------------------------------------------------- group moves

// Marks one entry (512 bytes as on the disk) of partition `p`: "tM", and for
// any partition but the map's own its destination in real blocks (its own
// start when it stays).  The entry must be where the map says.
bool ApplePartitionMap::markEntry(PartitionGroupMove &move, const ApplePartitionObj &p, uint8_t *e) const {
  const uint64_t scale = blockScaleFactor();
  std::memcpy(e + kDpmeSignature, kAppleJournalSignature, 2);
  if (p.type() == kAppleMapType) {
    store_be32(e + kDpmePBlockStart, uint32_t(move.repairCounter()));
    return true;
  }
  const uint32_t start = load_be32(e + kDpmePBlockStart);
  if (uint64_t(start) != uint64_t(p.base()) / scale)
    assertion_failed("Inconsistency between disk and partitions");
  const auto &moves = move.moves();
  auto to = moves.find(p.partitionID());
  store_be32(e + kDpmeMapEntries, to == moves.end() ? start : uint32_t(uint64_t(to->second) / scale));
  return true;
}

// A new move: the map rewritten whole and on the medium; entries 1 to the
// map partition's marked in one synchronised write (block 1 says "tM" only
// together with every entry the reader reads before it learns the entry
// count); then the other entries; then, once they are on the medium,
// counter 1.  A replay re-marks every entry with the bytes it already
// holds (the stored counter, the same destinations), so that the journal
// reads the same whenever the re-marking stops.  Every state reads as the
// plain map, or as a journal with no moves at counter 0 or 1, or as the
// interrupted journal.
bool ApplePartitionMap::willStartGroupMoveOperation(PartitionGroupMove &move) {
  MapDiskCache &cache = *move.diskCache();
  const uint32_t R = realBlockSize_;
  const auto entries = writtenEntries();
  const uint32_t k = uint32_t(std::min<uint64_t>(partMapLen_, entries.size()));
  uint32_t m = 0;
  for (uint32_t i = 1; i <= k && m == 0; ++i)
    if (entries[i - 1]->type() == kAppleMapType)
      m = i;
  if (m == 0) {
    log_line("Can't find the partition table entry");
    return false;
  }
  const bool replay = move.repairCounter() != 0;
  uint8_t mapEntry[kAppleEntrySize];
  if (!replay) {
    if (!writeWholeMap(cache) || !cache.synchronize())
      return groupMoveDiskError(move);
    std::vector<uint8_t> front(size_t(m) * R);
    if (!cache.readFrom(R, front.data(), front.size()))
      return groupMoveDiskError(move);
    for (uint32_t i = 1; i <= m; ++i)
      markEntry(move, *entries[i - 1], front.data() + size_t(i - 1) * R);
    if (!cache.writeDirect(R, front.data(), front.size()) || !cache.synchronize())
      return groupMoveDiskError(move);
    std::memcpy(mapEntry, front.data() + size_t(m - 1) * R, kAppleEntrySize);
  }
  uint8_t e[kAppleEntrySize];
  for (uint32_t i = replay ? 1 : m + 1; i <= k; ++i) {
    if (!cache.readFrom(uint64_t(i) * R, e, sizeof e))
      return groupMoveDiskError(move);
    markEntry(move, *entries[i - 1], e);
    if (!cache.writeTo(uint64_t(i) * R, e, sizeof e))
      return groupMoveDiskError(move);
  }
  if (!replay) {
    if (!cache.flush() || !cache.synchronize())
      return groupMoveDiskError(move);
    store_be32(mapEntry + kDpmePBlockStart, 1);
    if (!cache.writeTo(uint64_t(m) * R, mapEntry, sizeof mapEntry))
      return groupMoveDiskError(move);
  }
  if (!cache.flush() || !cache.synchronize())
    return groupMoveDiskError(move);
  const uint32_t sector = cache.sectorSize();
  const uint64_t E = uint64_t(m) * R;
  auto data = DataForPartitionMover::dataWithSectorLen(sector, int64_t(E - E % sector), uint32_t(E % sector));
  if (!data) {
    errno = EINVAL;
    return groupMoveDiskError(move);
  }
  if (!cache.readFrom(uint64_t(data->base()), data->buffer(), data->sectorLen()))
    return groupMoveDiskError(move);
  move.saveUserData(data);
  move.setCounter(1);
  return true;
}

bool ApplePartitionMap::updateCounterForGroupMoveOperation(PartitionGroupMove &move) {
  if (move.repairCounter() >= move.counter())
    return true; // a replayed step: the disk holds a higher counter
  auto data = std::static_pointer_cast<DataForPartitionMover>(move.userData());
  if (!data)
    return true;
  store_be32(data->pmapPartEntry() + kDpmePBlockStart, uint32_t(move.counter()));
  return writeGroupMoveCounter(move, uint64_t(data->base()), data->buffer(), data->sectorLen());
}

bool ApplePartitionMap::finishedGroupMoveOperation(PartitionGroupMove &move) {
  // Every step's data on the medium before the final map replaces the
  // journal (in one write: see writeWholeMap).
  MapDiskCache &cache = *move.diskCache();
  if (!cache.flush() || (move.userData() && !cache.synchronize()))
    return groupMoveDiskError(move);
  return true;
}

bool ApplePartitionMap::repairDiskWithContext(KXOperationContext *context, PartOperationDelegate *delegate) {
  return repairGroupMove(context, delegate, repairMoves_ ? *repairMoves_ : std::map<int64_t, int64_t>(),
                         repairCounter_);
}

// ---------------------------------------------------------------- expanding

bool ApplePartitionMap::expandCommittingChanges(bool commit) {
  const size_t count = realPartitionCount();
  const uint64_t disk = diskBlocks();
  if (count > partMapLen_ || usableEnd() + 1 >= disk)
    return false;
  size_t needed = count;
  DiskRegionRef last;
  for (const auto &z : orderedZones())
    if (uint64_t(z->base()) <= usableEnd() && usableEnd() < uint64_t(z->end()))
      last = z;
  if (!(last && last->isPartition() && last->isFree()))
    ++needed;
  if (needed > partMapLen_)
    return false;
  auto pmap = partitionMapPartition();
  uint32_t R = realBlockSize_;
  uint32_t slots = partMapLen_;
  uint64_t newEnd; // 512-byte blocks
  uint64_t realBlocks = device()->mediaSize() / R;
  if (realBlocks < k32) {
    newEnd = realBlocks * (R / 512);
  } else {
    bool stuck = false;
    while (realBlocks >= k32) {
      uint64_t R2 = uint64_t(R) * 2;
      bool allowed = pmap && (uint64_t(pmap->end()) * 512 / R2 >= needed + 1) && R2 <= kMaxRealBlockSize;
      if (allowed)
        for (const auto &p : partitions()) {
          if (p == pmap || (p->isFree() && p == last))
            continue;
          if ((uint64_t(p->base()) * 512) % R2 != 0 || (uint64_t(p->end()) * 512) % R2 != 0) {
            allowed = false;
            break;
          }
        }
      if (!allowed) {
        stuck = true;
        break;
      }
      R = uint32_t(R2);
      slots = uint32_t(std::min<uint64_t>(uint64_t(pmap->end()) * 512 / R2 - 1, 0xFFFFFFFFull));
      realBlocks /= 2;
    }
    newEnd = stuck ? 0xFFFFFFFFull * (R / 512) : realBlocks * (R / 512);
  }
  if (newEnd <= usableEnd() + 1)
    return false;
  if (!commit)
    return true;
  uint64_t oldEnd = usableEnd() + 1;
  realBlockSize_ = R;
  partMapLen_ = slots;
  const uint64_t scale = R / 512;
  setUsableEnd(newEnd - 1);
  auto free = std::make_shared<ApplePartitionObj>(int64_t(oldEnd), newEnd - oldEnd, kAppleFreeType, std::nullopt,
                                                  getAndIncrementNextPartitionID());
  free->setIsSystem(true);
  addPartition(free);
  if (pmap) {
    int64_t end = pmap->end();
    pmap->setBase(int64_t(scale));
    uint64_t size = uint64_t(end) - scale;
    pmap->setSize(size - size % scale);
    partitionDidChange(pmap);
  }
  setUsableStart(scale);
  resetOrderedZones();
  mergeFreeZones();
  return true;
}
