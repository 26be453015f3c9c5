#include "shared/maps/pc/PCPartitionMap.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "libfsutils/endian.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "platform/uuid/uuid.h"
#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionTypeMap.h"

extern const unsigned char kPCMapBootImageA[440];
extern const unsigned char kPCMapBootImageB[440];

namespace {

const char *const kMBRRecordName = "Master Boot Record";
const char *const kEBRName = "Extended Boot Record";

void emptyTable(pc_partmap &t) {
  std::memset(&t, 0, sizeof t);
  pc_set_signature(t);
}

PCWholeDiskVolumeProbe wholeDiskProbe = nullptr;

} // namespace

bool pc_is_extended_type(uint32_t code) {
  switch (code) {
  case 0x05:
  case 0x0F:
  case 0x3B:
  case 0x85:
  case 0x91:
  case 0x9B:
  case 0xC5:
    return true;
  default:
    return false;
  }
}

void setPCWholeDiskVolumeProbe(PCWholeDiskVolumeProbe probe) { wholeDiskProbe = probe; }

// ---------------------------------------------------------------- scheme

const PCPartitionMapScheme &PCPartitionMapScheme::shared() {
  static const PCPartitionMapScheme *s = [] {
    auto *scheme = new PCPartitionMapScheme;
    PartitionMapScheme::registerScheme(*scheme);
    return scheme;
  }();
  return *s;
}

std::string PCPartitionMapScheme::userVisibleName() const { return KXLocalizedString("PC (MBR)"); }

std::shared_ptr<PartitionObj> PCPartitionMapScheme::makePartition(int64_t base, uint64_t size, const std::string &type,
                                                                  const std::optional<std::string> &name,
                                                                  int64_t partitionID) const {
  return PCPartitionObj::partitionWithBase(base, size, type, name, partitionID);
}

std::shared_ptr<PartitionObj> PCPartitionMapScheme::convertPartition(const PartitionObj &source) const {
  return PCPartitionObj::fromPartition(source);
}

std::shared_ptr<PartitionMap> PCPartitionMapScheme::makeMap(const MapDeviceRef &device) const {
  return PCPartitionMap::make(device);
}

std::shared_ptr<PartitionMap> PCPartitionMapScheme::makeMap(const MapDeviceRef &device, size_t requiredSize) const {
  return PCPartitionMap::make(device, requiredSize);
}

bool PCPartitionMapScheme::isSupportedPartitionType(const std::string &type) const {
  // Code 0 marks an empty entry: a partition of that type would vanish on
  // the next read.
  uint32_t code = PartitionTypeMap::sharedPartitionTypeMap().pcTypeCodeFromPartitionType(type);
  return code != 0 && code <= 255 && !pc_is_extended_type(code);
}

bool PCPartitionMapScheme::invalidateWithDiskCache(MapDiskCache &cache, const MapDevice &) const {
  uint8_t sig[2];
  if (!cache.readFrom(kPCSignatureOffset, sig, 2))
    return false;
  if (std::memcmp(sig, kPCSignature, 2) == 0) {
    const uint8_t zero[2] = {0, 0};
    if (!cache.writeTo(kPCSignatureOffset, zero, 2))
      return false;
  }
  return true;
}

std::optional<std::string> PCPartitionMapScheme::mapPartitionTypeForPartition(const PartitionObj *partition,
                                                                              const std::string &type,
                                                                              const PartitionMapScheme &source) const {
  if (&source == this)
    return type;
  if (!source.isKnownType(type))
    return std::nullopt;
  std::string t = type == "Apple_HFSX" ? std::string("Apple_HFS") : type;
  if (t != "MS_Data_Partition")
    return PartitionMapScheme::mapPartitionTypeForPartition(partition, t, source);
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

// ---------------------------------------------------------------- construction

PCPartitionMap::PCPartitionMap(const MapDeviceRef &device) : PartitionMap(device) {
  ourGeometry_ = chs_geometry_for_disk(*device);
  setUsableArea();
}

std::shared_ptr<PCPartitionMap> PCPartitionMap::make(const MapDeviceRef &device, size_t) {
  if (!deviceIsUsable(device))
    return nullptr;
  std::shared_ptr<PCPartitionMap> map(new PCPartitionMap(device));
  map->isNew_ = true;
  map->removeAllFreeZones();
  uint64_t scale = map->blockScaleFactor();
  if (map->usableEnd() + 1 > scale)
    map->addFreeZoneAt(int64_t(scale), map->usableEnd() + 1 - scale);
  map->addPartition(map->makeBootRecord(0, "PC_master_boot_record", kMBRRecordName));
  return map;
}

std::shared_ptr<PartitionMap> PCPartitionMap::clone() const {
  return std::shared_ptr<PartitionMap>(new PCPartitionMap(*this));
}

void PCPartitionMap::setUsableArea() {
  // Entries address at most 2^32 real blocks; the last usable 512-byte block
  // is the last one of real block 0xFFFFFFFF, so the usable area stays a
  // whole number of real blocks.
  uint64_t scale = blockScaleFactor();
  uint64_t limit = scale * 0x100000000ull - 1;
  uint64_t blocks = diskBlocks();
  setUsableStart(0);
  setUsableEnd(blocks == 0 ? 0 : std::min(limit, blocks - 1));
}

std::shared_ptr<PCPartitionObj> PCPartitionMap::makeBootRecord(int64_t base, const std::string &type,
                                                               const std::string &name) {
  auto r = std::make_shared<PCPartitionObj>(base, blockScaleFactor(), type, name, getAndIncrementNextPartitionID());
  r->setIsBootRecord(true);
  r->setTemporary(true);
  return r;
}

std::shared_ptr<PCPartitionObj> PCPartitionMap::pcPartitionByID(int64_t id) const {
  return std::dynamic_pointer_cast<PCPartitionObj>(partitionByID(id));
}

// ---------------------------------------------------------------- queries

unsigned PCPartitionMap::dataPartitionCount() const {
  unsigned n = 0;
  for (const auto &p : partitions()) {
    auto pc = std::dynamic_pointer_cast<PCPartitionObj>(p);
    if (!(pc && pc->isBootRecord()) && !p->isTemporary())
      ++n;
  }
  return n;
}

std::array<int64_t, 4> PCPartitionMap::getMbrPartitions() const {
  auto mbr = std::dynamic_pointer_cast<PCPartitionObj>(partitionAt(0));
  if (!mbr || !mbr->isBootRecord())
    return {-1, -1, -1, -1};
  return mbr->bootRecordPartitionIDs();
}

void PCPartitionMap::saveOriginalPartitionPositions() {
  originalPartitionPositions_ = std::make_shared<const std::map<uint64_t, int64_t>>(partitionPositions());
}

// The space the extended boot records of one more partition take: a fifth
// partition turns the fourth logical too, so both need a record; every
// further one needs its own.  A record is one device block.
uint64_t PCPartitionMap::bootRecordOverheadForNewPartition() const {
  unsigned data = dataPartitionCount();
  uint64_t records = data == 4 ? 2 : data > 4 ? 1 : 0;
  return records * blockScaleFactor();
}

bool PCPartitionMap::canCreatePartitionOfSize(uint64_t n) const {
  return freeSpace() >= n + bootRecordOverheadForNewPartition();
}

void PCPartitionMap::adjustBaseAndSizeForNewPartitionOfType(int64_t *base, uint64_t *size,
                                                            const std::string &type) const {
  if (size) {
    uint64_t cut = bootRecordOverheadForNewPartition();
    *size = *size > cut ? *size - cut : 0;
  }
  PartitionMap::adjustBaseAndSizeForNewPartitionOfType(base, size, type);
}

// ---------------------------------------------------------------- editing

bool PCPartitionMap::addPartitionWithProperties(const std::shared_ptr<PartitionObj> &partition,
                                                const TMPropertyList *) {
  if (!reserveSpaceForPartition(partition))
    return false;
  if (ignoreOverlappingZones())
    return true;
  mergeFreeZones();
  return recomputeSystemPartitions();
}

bool PCPartitionMap::recomputeSystemPartitions() {
  resetOrderedZones();
  std::vector<std::shared_ptr<PartitionObj>> records;
  for (const auto &p : partitions()) {
    auto pc = std::dynamic_pointer_cast<PCPartitionObj>(p);
    if (pc && pc->isBootRecord())
      records.push_back(p);
  }
  for (const auto &r : records) {
    removeZone(r.get());
    addFreeZoneAt(r->base(), r->size());
  }
  std::vector<std::shared_ptr<PartitionObj>> data;
  for (const auto &z : orderedZones())
    if (z->isPartition() && !z->isFree()) {
      auto p = std::static_pointer_cast<PartitionObj>(z);
      if (!p->isTemporary())
        data.push_back(p);
    }
  size_t c = data.size();
  // The records are made first, so that every slot holds the ID its record
  // really has.
  auto mbr = makeBootRecord(0, "PC_master_boot_record", kMBRRecordName);
  std::vector<std::shared_ptr<PCPartitionObj>> ebrs;
  // Each logical partition's record is the device block right before it
  // (on 4096-byte blocks, 8 model blocks before it, so that its table lies
  // on a block boundary the entries can address).
  const int64_t scale = int64_t(blockScaleFactor());
  if (c > 4)
    for (size_t i = 3; i < c; ++i)
      ebrs.push_back(makeBootRecord(data[i]->base() - scale, "Windows_Extended", kEBRName));
  auto &slots = mbr->bootRecordPartitionIDs();
  slots = {-1, -1, -1, -1};
  size_t primaries = c <= 4 ? c : 3;
  for (size_t i = 0; i < primaries; ++i)
    slots[i] = data[i]->partitionID();
  if (c > 4)
    slots[3] = ebrs[0]->partitionID();
  for (size_t k = 0; k < ebrs.size(); ++k) {
    auto &s = ebrs[k]->bootRecordPartitionIDs();
    s = {data[3 + k]->partitionID(), k + 1 < ebrs.size() ? ebrs[k + 1]->partitionID() : -1, -1, -1};
  }
  if (!reserveSpaceForPartition(mbr))
    return false;
  for (const auto &e : ebrs)
    if (!reserveSpaceForPartition(e))
      return false;
  sortPartitionsInZoneOrder();
  return true;
}

// ---------------------------------------------------------------- reading

struct PCPartitionMap::Walk {
  std::set<uint64_t> visited;
  unsigned records = 0;
};

int32_t PCPartitionMap::readPartitionMapWithDiskCache(MapDiskCache &cache) {
  pc_partmap mbr;
  if (!cache.readFrom(0, &mbr, sizeof mbr))
    return kTMReadError;
  if (!pc_has_signature(mbr))
    return kTMReadNotThisScheme;
  isNew_ = false;
  for (const auto &p : std::vector<std::shared_ptr<PartitionObj>>(partitions()))
    removeZone(p.get());
  removeAllFreeZones();
  resetOrderedZones();
  setUsableArea();
  uint64_t scale = blockScaleFactor();
  if (usableEnd() + 1 > scale)
    addFreeZoneAt(int64_t(scale), usableEnd() + 1 - scale);
  auto record = makeBootRecord(0, "PC_master_boot_record", kMBRRecordName);
  addPartition(record);
  Walk walk;
  if (!addPartitionsFromTable(mbr, 0, 0, 0, cache, *record, walk))
    return kTMReadNotThisScheme;
  if (partitions().size() == 1 && wholeDiskProbe && wholeDiskProbe(cache))
    return kTMReadNotThisScheme;
  sortPartitionsInZoneOrder();
  diskSignature_ = load_le32(mbr.diskSignature);
  oldMBRPartitions_ = record->bootRecordPartitionIDs();
  saveOriginalPartitionPositions();
  hasMBRBootCode_ = hasBootCode(cache);
  return kTMReadOK;
}

bool PCPartitionMap::addPartitionsFromTable(const pc_partmap &table, uint64_t offset, uint64_t extBase,
                                            uint64_t extEnd, MapDiskCache &cache, PCPartitionObj &owner,
                                            Walk &walk) {
  const uint64_t scale = blockScaleFactor();
  PartitionTypeMap &types = PartitionTypeMap::sharedPartitionTypeMap();
  for (unsigned i = 0; i < 4; ++i) {
    const pc_partrec &e = table.entries[i];
    owner.bootRecordPartitionIDs()[i] = -1;
    if (e.type == 0)
      continue;
    std::string type = types.partitionTypeFromPCTypeCode(e.type).value_or("PC_00");
    uint64_t s = uint64_t(load_le32(e.firstLBA)) * scale;
    uint64_t n = uint64_t(load_le32(e.blockCount)) * scale;
    bool extended = pc_is_extended_type(e.type);
    if (extended && s == 0) {
      log_printf("Bad extended boot record entry %u in table at offset %u", i, unsigned(offset));
      continue;
    }
    uint64_t base = (extended ? extBase : offset) + s;
    if (extended) {
      // A link must lead to a new record inside the extended partition the
      // MBR names: anything else is a damaged chain, never followed.
      if (extBase != 0 && (base < extBase || base + scale > extEnd)) {
        log_printf("Extended boot record link %u in table at offset %llu points outside the extended partition",
                   i, (unsigned long long)offset);
        return false;
      }
      if (!walk.visited.insert(base).second || ++walk.records > kPCMaxExtendedBootRecords) {
        log_printf("Extended boot record chain loops or is too long at %llu", (unsigned long long)base);
        return false;
      }
    }
    int64_t id = partitionIDForKey(keyFromBase(base, n));
    auto p = std::make_shared<PCPartitionObj>(int64_t(base), extended ? scale : n, type, std::nullopt, id);
    p->setPartitionMap(this);
    p->PartitionObj::setMBRType(e.type);
    // CHS fields are stored as absolute addresses; they are shown as read.
    p->setStartCHS(chs_unpack(e.firstCHS[0], e.firstCHS[1], e.firstCHS[2]));
    p->setEndCHS(chs_unpack(e.lastCHS[0], e.lastCHS[1], e.lastCHS[2]));
    if (e.status == kPCStatusActive)
      p->setActive(true);
    else if (e.status != 0 && offset == 0)
      return false;
    if (extended) {
      p->setPartitionName(std::string(kEBRName));
      p->setIsBootRecord(true);
      p->setTemporary(true);
      pc_partmap sub;
      if (base > UINT64_MAX / 512 || !cache.readFrom(base * 512, &sub, sizeof sub) || !pc_has_signature(sub))
        return false;
      uint64_t subBase = extBase ? extBase : base;
      uint64_t subEnd = extBase ? extEnd : base + n;
      if (!addPartitionsFromTable(sub, base, subBase, subEnd, cache, *p, walk))
        return false;
    }
    if (reserveSpaceForPartition(p)) {
      owner.bootRecordPartitionIDs()[i] = p->partitionID();
    } else {
      log_printf("Failed to add partition (start: %llu, size: %llu, type: %02x)", (unsigned long long)base,
                 (unsigned long long)p->size(), e.type);
    }
  }
  return true;
}

// ---------------------------------------------------------------- writing

bool PCPartitionMap::writePartitionMapWithDiskCache(MapDiskCache &cache) {
  pc_partmap sector;
  if (isNew_) {
    emptyTable(sector);
    const auto &loader = mbrResource();
    std::memcpy(&sector, loader.data(), std::min<size_t>(loader.size(), sizeof sector));
  } else {
    if (!cache.readFrom(0, &sector, sizeof sector)) {
      log_printf("read failed when trying to write PC map");
      return false;
    }
    pc_set_signature(sector);
  }
  for (const auto &p : partitions()) {
    if (p->isFree() || p->isSystem() || p->isTemporary())
      continue;
    cachePartitionID(p->partitionID(), keyFromBase(uint64_t(p->base()), p->size()));
    auto support = p->supportObject();
    if (!support)
      continue;
    std::shared_ptr<MapDiskCache> partitionCache;
    if (support->implementsWillWritePartitionTable() || support->mightHaveWindows())
      partitionCache = cache.diskCacheForRange(uint64_t(p->baseInBytes()), p->sizeInBytes());
    if (partitionCache && support->implementsWillWritePartitionTable())
      support->willWritePartitionTableWithDiskCache(*partitionCache);
    if (partitionCache && support->mightHaveWindows())
      if (WindowsFixupHandler fix = windowsFixupHandler())
        fix(*p, *partitionCache, cache, oldMBRPartitions_);
  }
  auto mbr = std::dynamic_pointer_cast<PCPartitionObj>(partitionAt(0));
  if (!mbr || !mbr->isBootRecord()) {
    log_printf("PC map has no master boot record to write");
    return false;
  }
  return writeTable(*mbr, &sector, 0, cache, nullptr, 0);
}

bool PCPartitionMap::writeTable(PCPartitionObj &owner, pc_partmap *buffer, uint64_t extBase, MapDiskCache &cache,
                                int64_t *returningEnd, unsigned depth) {
  if (depth > kPCMaxExtendedBootRecords) {
    log_printf("Extended boot record chain too long to write");
    return false;
  }
  int64_t maxEnd = owner.end();
  pc_partmap local;
  if (!buffer) {
    emptyTable(local);
    buffer = &local;
  }
  for (unsigned i = 0; i < 4; ++i) {
    pc_partrec &entry = buffer->entries[i];
    int64_t id = owner.bootRecordPartitionIDs()[i];
    if (id < 0) {
      std::memset(&entry, 0, sizeof entry);
      continue;
    }
    auto p = pcPartitionByID(id);
    if (!p) {
      // Writing an empty entry here would silently drop a partition.
      log_printf("Slot %u of the PC table at %llu names partition %lld, which the map does not hold", i,
                 (unsigned long long)owner.base(), (long long)id);
      return false;
    }
    int64_t e = p->end();
    if (p->isBootRecord()) {
      if (!writeTable(*p, nullptr, extBase ? extBase : uint64_t(p->base()), cache, &e, depth + 1))
        return false;
    }
    maxEnd = std::max(maxEnd, e);
    uint64_t r = p->isBootRecord() ? extBase : uint64_t(owner.base());
    const uint64_t scale = blockScaleFactor();
    if (uint64_t(p->base()) < r || (uint64_t(p->base()) - r) / scale > 0xFFFFFFFFu ||
        uint64_t(e - p->base()) / scale > 0xFFFFFFFFu) {
      log_printf("Partition %lld does not fit a PC table entry", (long long)id);
      return false;
    }
    fillInPartRec(entry, *p, e, uint64_t(owner.base()), extBase);
  }
  if (!cache.writeTo(uint64_t(owner.base()) * 512, buffer, sizeof *buffer)) {
    log_printf("Failed to write PC table at %llu", (unsigned long long)owner.base());
    return false;
  }
  if (returningEnd)
    *returningEnd = maxEnd;
  return true;
}

void PCPartitionMap::fillInPartRec(pc_partrec &entry, const PCPartitionObj &p, int64_t e, uint64_t offset,
                                   uint64_t extBase) const {
  const uint64_t scale = blockScaleFactor();
  uint64_t r = p.isBootRecord() ? extBase : offset;
  entry.status = p.isActive() ? kPCStatusActive : 0;
  // CHS addresses are absolute, as BIOSes and other partitioners use them.
  chs_bytes first = chs_pack(chs_from_lba(uint64_t(p.base()) / scale, ourGeometry_));
  chs_bytes last = chs_pack(chs_from_lba(uint64_t(e - 1) / scale, ourGeometry_));
  std::memcpy(entry.firstCHS, first.b, 3);
  std::memcpy(entry.lastCHS, last.b, 3);
  entry.type = uint8_t(PartitionTypeMap::sharedPartitionTypeMap().pcTypeCodeFromPartitionType(p.type()) & 0xFF);
  store_le32(entry.firstLBA, uint32_t((uint64_t(p.base()) - r) / scale));
  store_le32(entry.blockCount, uint32_t(uint64_t(e - p.base()) / scale));
}

// ---------------------------------------------------------------- boot code

const std::vector<uint8_t> &PCPartitionMap::mbrResource() {
  static const std::vector<uint8_t> loader = [] {
    std::ifstream in(PartitionTypeMap::resourceFile("mbr"), std::ios::binary);
    std::vector<uint8_t> bytes;
    if (in) {
      bytes.resize(512);
      in.read(reinterpret_cast<char *>(bytes.data()), 512);
      bytes.resize(size_t(in.gcount()));
    }
    if (bytes.empty())
      bytes.assign(kPCMapBootImageA, kPCMapBootImageA + kPCBootCodeSize);
    return bytes;
  }();
  return loader;
}

bool PCPartitionMap::hasBootCode(MapDiskCache &cache) {
  uint8_t code[kPCBootCodeSize];
  if (!cache.readFrom(0, code, sizeof code)) {
    log_printf("doesDiskHaveMBRBoodCode: read failed %d", errno);
    return false;
  }
  return std::memcmp(code, kPCMapBootImageA, sizeof code) == 0 ||
         std::memcmp(code, kPCMapBootImageB, sizeof code) == 0;
}

bool PCPartitionMap::writeBootCode(MapDiskCache &cache) {
  uint8_t sig[4];
  if (!cache.readFrom(kPCDiskSignatureOffset, sig, 4))
    return false;
  if (load_le32(sig) == 0) {
    uint32_t v = 0;
    while (v == 0)
      v = load_le32(Uuid::random().bytes().data());
    store_le32(sig, v);
    if (!cache.writeTo(kPCDiskSignatureOffset, sig, 4))
      return false;
  }
  return cache.writeTo(0, kPCMapBootImageA, kPCBootCodeSize);
}
