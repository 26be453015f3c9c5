#include "shared/maps/gpt/GPTPartitionMap.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <zlib.h>

#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "shared/model/PartitionGroupMove.h"
#include "shared/model/PartitionGroupMoveFactory.h"
#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionTypeMap.h"
#include "shared/maps/pc/chs.h"

namespace {

const char *const kSource = "shared/GPTPartitionMap";
constexpr uint64_t kBootReserveMinimumSize = 0xA00000;
constexpr uint64_t kReserveBeforeLimit = 255;
constexpr uint8_t kProtectiveType = 0xEE;

thread_local bool tWriting = false;

struct WriteFlag {
  WriteFlag() { tWriting = true; }
  ~WriteFlag() { tWriting = false; }
};

uint32_t crc32Of(const uint8_t *p, size_t n) {
  uLong c = crc32(0L, Z_NULL, 0);
  return uint32_t(crc32(c, p, uInt(n)));
}

bool allZero(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i])
      return false;
  return true;
}

uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Entry fields that are read where no whole entry is at hand.
constexpr size_t kFirstLBAOffset = offsetof(guid_partition_entry, firstLBA);
constexpr size_t kLastLBAOffset = offsetof(guid_partition_entry, lastLBA);

// 55 AA, or the group-move mark that stands in for it.
bool mbrSignatureValid(const uint8_t *sector) {
  const uint8_t *sig = sector + kPCSignatureOffset;
  return std::memcmp(sig, kPCSignature, 2) == 0 || std::memcmp(sig, kGPTGroupMoveMBRSignature, 2) == 0;
}

std::string movesDescription(const std::map<int64_t, uint64_t> &moves) {
  std::string s = "{";
  for (const auto &[id, to] : moves)
    s += " " + std::to_string(id) + " = " + std::to_string(to) + ";";
  return s + (moves.empty() ? "}" : " }");
}

// The FAT, NTFS and Linux types that a GUID disk stores as basic data.
const std::set<std::string> &msDataTypes() {
  static const std::set<std::string> types = {
      "DOS_FAT_12",           "DOS_FAT_12_Hidden",         "DOS_FAT_16",
      "DOS_FAT_16_Hidden",    "DOS_FAT_16_S",              "DOS_FAT_16_S_FreeDOS",
      "DOS_FAT_16_S_Hidden",  "DOS_FAT_32",                "DOS_FAT_32_FreeDOS",
      "DOS_FAT_32_Hidden",    "NEC_FAT_16_Big_Sectors",    "Olivetti_Service_Partition",
      "Windows_FAT_16",       "Windows_FAT_16_FT",         "Windows_FAT_16_FT_Corrupt",
      "Windows_FAT_16_Hidden", "Windows_FAT_32",           "Windows_FAT_32_FreeDOS",
      "Windows_FAT_32_Hidden", "ATT_FAT_16_Big_Sectors",   "Windows_NTFS",
      "Windows_NTFS_FT",      "Windows_NTFS_FT_Corrupt",   "Windows_NTFS_Hidden",
      "Linux_Ext2FS"};
  return types;
}

std::mutex factoryLock;
std::shared_ptr<GPTSetPropertyOperationFactory> sharedFactory;
KXBootIniEnumeratorFactory bootIniFactory = nullptr;

} // namespace

std::shared_ptr<GPTSetPropertyOperationFactory> GPTSetPropertyOperationFactory::shared() {
  std::lock_guard<std::mutex> g(factoryLock);
  return sharedFactory;
}

void GPTSetPropertyOperationFactory::setShared(std::shared_ptr<GPTSetPropertyOperationFactory> factory) {
  std::lock_guard<std::mutex> g(factoryLock);
  sharedFactory = std::move(factory);
}

void setBootIniEnumeratorFactory(KXBootIniEnumeratorFactory factory) { bootIniFactory = factory; }
KXBootIniEnumeratorFactory bootIniEnumeratorFactory() { return bootIniFactory; }

// ---------------------------------------------------------------- scheme

const GPTPartitionMapScheme &GPTPartitionMapScheme::shared() {
  static const GPTPartitionMapScheme *s = [] {
    auto *scheme = new GPTPartitionMapScheme;
    PartitionMapScheme::registerScheme(*scheme);
    return scheme;
  }();
  return *s;
}

std::string GPTPartitionMapScheme::userVisibleName() const { return KXLocalizedString("GUID"); }

std::shared_ptr<PartitionObj> GPTPartitionMapScheme::makePartition(int64_t base, uint64_t size,
                                                                   const std::string &type,
                                                                   const std::optional<std::string> &name,
                                                                   int64_t partitionID) const {
  return GPTPartitionObj::partitionWithBase(base, size, type, name, partitionID);
}

std::shared_ptr<PartitionObj> GPTPartitionMapScheme::convertPartition(const PartitionObj &source) const {
  return GPTPartitionObj::fromPartition(source);
}

std::shared_ptr<PartitionMap> GPTPartitionMapScheme::makeMap(const MapDeviceRef &device) const {
  return GPTPartitionMap::make(device);
}

std::shared_ptr<PartitionMap> GPTPartitionMapScheme::makeMap(const MapDeviceRef &device, size_t requiredSize) const {
  return GPTPartitionMap::make(device, uint32_t(std::min<size_t>(requiredSize, 0xFFFFFFFFu)));
}

bool GPTPartitionMapScheme::isSupportedPartitionType(const std::string &type) const {
  // The all-zero type GUID marks an unused entry: a partition of that type
  // would vanish on the next read.
  auto guid = PartitionTypeMap::sharedPartitionTypeMap().guidFromPartitionType(type);
  if (!guid)
    return false;
  return std::any_of(guid->begin(), guid->end(), [](char c) { return c != '0' && c != '-'; });
}

std::optional<std::string> GPTPartitionMapScheme::mapPartitionTypeForPartition(const PartitionObj *partition,
                                                                               const std::string &type,
                                                                               const PartitionMapScheme &source) const {
  if (&source == this)
    return type;
  if (!source.isKnownType(type))
    return std::nullopt;
  if (type == "Apple_HFSX")
    return std::string("Apple_HFS");
  if (msDataTypes().count(type))
    return std::string("MS_Data_Partition");
  return PartitionMapScheme::mapPartitionTypeForPartition(partition, type, source);
}

bool GPTPartitionMapScheme::invalidateWithDiskCache(MapDiskCache &cache, const MapDevice &device) const {
  const uint64_t B = device.mediaBlockSize();
  const uint64_t size = device.mediaSize();
  if (B < 512 || size < 2 * B)
    return false;
  std::vector<uint8_t> block(B);
  for (uint64_t at : {B, size - size % B - B}) {
    if (!cache.readFrom(at, block.data(), B))
      return false;
    if (std::memcmp(block.data(), kGPTSignature, 8) == 0 || std::memcmp(block.data(), kGPTGroupMoveSignature, 8) == 0) {
      std::memset(block.data(), 0, 8);
      if (!cache.writeTo(at, block.data(), B))
        return false;
    }
  }
  if (!cache.readFrom(0, block.data(), B))
    return false;
  if (mbrSignatureValid(block.data())) {
    std::memset(block.data() + kPCSignatureOffset, 0, sizeof kPCSignature);
    if (!cache.writeTo(0, block.data(), B))
      return false;
  }
  return true;
}

// ---------------------------------------------------------------- construction

GPTPartitionMap::GPTPartitionMap(const MapDeviceRef &device) : PartitionMap(device) {}

std::shared_ptr<GPTPartitionMap> GPTPartitionMap::make(const MapDeviceRef &device, uint32_t wanted) {
  if (!deviceIsUsable(device))
    return nullptr;
  std::shared_ptr<GPTPartitionMap> map(new GPTPartitionMap(device));
  // Rounded to whole groups of 64 entries, at least 128, and never more
  // than a header may announce (the reader refuses anything above).
  uint64_t n = (uint64_t(wanted) + 63) / 64 * 64;
  n = std::clamp<uint64_t>(n, 128, gpt_header::kMaxEntries);
  map->numEntries_ = uint32_t(n);
  map->entrySize_ = kGPTEntrySize;
  map->primaryHeaderArrayStart_ = 2;
  map->altHeaderArrayStart_ = map->defaultAltHeaderArrayStart();
  const uint64_t scale = map->blockScaleFactor();
  const uint64_t arrayBlocks = ceilDiv(uint64_t(map->numEntries_) * map->entrySize_, map->realBlockSize());
  uint64_t start = (2 + arrayBlocks) * scale;
  map->setUsableStart(start);
  map->removeAllFreeZones();
  if (map->altHeaderArrayStart_ * scale > start) {
    uint64_t end = map->altHeaderArrayStart_ * scale - 1;
    map->setUsableEnd(end);
    map->addFreeZoneAt(int64_t(start), end - start + 1);
  } else {
    // Too small for two tables: nothing is usable.
    map->setUsableEnd(start > 0 ? start - 1 : 0);
  }
  return map;
}

std::shared_ptr<PartitionMap> GPTPartitionMap::clone() const {
  std::shared_ptr<GPTPartitionMap> map(new GPTPartitionMap(*this));
  // A copy does not inherit the verdict on the MBR read from the disk.
  map->badMBR_ = false;
  return map;
}

bool GPTPartitionMap::isWritingOnThisThread() { return tWriting; }

uint64_t GPTPartitionMap::defaultAltHeaderArrayStart() const {
  uint64_t blocks = ceilDiv(uint64_t(numEntries_) * entrySize_, realBlockSize());
  uint64_t n = realDiskBlocks();
  return n > blocks + 1 ? n - blocks - 1 : 0;
}

std::vector<std::shared_ptr<GPTPartitionObj>> GPTPartitionMap::gptPartitions() const {
  std::vector<std::shared_ptr<GPTPartitionObj>> v;
  for (const auto &p : partitions())
    if (auto g = std::dynamic_pointer_cast<GPTPartitionObj>(p))
      v.push_back(g);
  return v;
}

void GPTPartitionMap::saveOriginalPartitionPositions() {
  originalPartitionPositions_ = std::make_shared<const std::map<uint64_t, int64_t>>(partitionPositions());
}

void GPTPartitionMap::removeFreeSpaceBetween(int64_t from, int64_t to) {
  if (to <= from)
    return;
  std::vector<std::pair<int64_t, uint64_t>> cuts;
  for (const auto &z : freeZones()) {
    int64_t a = std::max(from, z->base());
    int64_t b = std::min(to, z->end());
    if (a < b)
      cuts.emplace_back(a, uint64_t(b - a));
  }
  for (const auto &[a, n] : cuts)
    removeFreeZoneAt(a, n);
}

// ---------------------------------------------------------------- header check

int GPTPartitionMap::readPartitionTableAtRealBlock(uint64_t lba, MapDiskCache &cache, std::vector<uint8_t> *headerOut,
                                                   std::vector<uint8_t> *arrayOut) const {
  namespace H = gpt_header;
  const uint64_t B = realBlockSize();
  const uint64_t N = realDiskBlocks();
  if (lba >= N)
    return kGPTTableReadError;
  std::vector<uint8_t> header(B);
  if (!cache.readFrom(lba * B, header.data(), B))
    return kGPTTableReadError;
  bool marked;
  if (std::memcmp(header.data(), kGPTGroupMoveSignature, 8) == 0)
    marked = true;
  else if (std::memcmp(header.data(), kGPTSignature, 8) == 0)
    marked = false;
  else
    return kGPTTableInvalid;

  uint32_t headerSize = load_le32(&header[H::kHeaderSize]);
  if (headerSize > B) {
    log_printf("GUID Partition Header: size too big (%u)", headerSize);
    return kGPTTableInvalid;
  }
  if (headerSize < H::kMinHeaderSize) {
    log_printf("GUID Partition Header: size too small (%u)", headerSize);
    return kGPTTableInvalid;
  }
  // A header shorter than its fields still keeps every field up to the
  // entry-array CRC, read from the block.
  header.resize(std::max<size_t>(headerSize, H::kFieldsEnd));

  if (!marked) {
    uint32_t stored = load_le32(&header[H::kHeaderCRC]);
    store_le32(&header[H::kHeaderCRC], 0);
    uint32_t computed = crc32Of(header.data(), headerSize);
    store_le32(&header[H::kHeaderCRC], stored);
    if (computed != stored) {
      log_printf("GUID Partition Header: CRC mismatch");
      return kGPTTableInvalid;
    }
    uint64_t myLBA = load_le64(&header[H::kMyLBA]);
    if (myLBA != lba) {
      log_printf("GUID Partition Header: MyLBA field incorrect (%llu, %llu)", (unsigned long long)myLBA,
                 (unsigned long long)lba);
      return kGPTTableInvalid;
    }
  }

  uint32_t count = load_le32(&header[H::kNumEntries]);
  uint32_t entrySize = load_le32(&header[H::kEntrySize]);
  if (count > H::kMaxEntries) {
    log_printf("GUID Partition Header: too many entries (%u)", count);
    return kGPTTableInvalid;
  }
  uint64_t arrayBytes = uint64_t(count) * entrySize;
  if (arrayBytes > H::kMaxArrayBytes) {
    log_printf("GUID Partition Header: entry array too big: %u", (unsigned)std::min<uint64_t>(arrayBytes, 0xFFFFFFFFu));
    return kGPTTableInvalid;
  }
  // Every entry is read and written as 128 bytes: a smaller stride would
  // run entries into each other and past the array.
  if (entrySize < kGPTEntrySize) {
    log_printf("GUID Partition Header: entry size too small (%u)", entrySize);
    return kGPTTableInvalid;
  }

  uint64_t arrayLBA = load_le64(&header[H::kEntryArrayLBA]);
  uint64_t first = load_le64(&header[H::kFirstUsableLBA]);
  uint64_t last = load_le64(&header[H::kLastUsableLBA]);
  uint64_t arrayBlocks = ceilDiv(arrayBytes, B);
  bool onDisk = arrayLBA < N && arrayBlocks <= N - arrayLBA;
  uint64_t arrayEnd = onDisk ? arrayLBA + arrayBlocks : N;
  bool invalid = !onDisk || (first <= lba && lba <= last) || (first > lba && !(lba < arrayLBA && arrayEnd <= first)) ||
                 (last < lba && !(last < arrayLBA && arrayEnd <= lba));
  if (invalid) {
    log_printf("GUID Partition Header: invalid (%llu, %llu, %llu, %llu, %llu)", (unsigned long long)arrayLBA,
               (unsigned long long)arrayEnd, (unsigned long long)first, (unsigned long long)last,
               (unsigned long long)lba);
    return kGPTTableInvalid;
  }

  std::vector<uint8_t> array(arrayBytes);
  if (arrayBytes) {
    // Whole blocks are read; the array is the first arrayBytes of them.
    std::vector<uint8_t> blocks(arrayBlocks * B);
    if (!cache.readFrom(arrayLBA * B, blocks.data(), blocks.size()))
      return kGPTTableInvalid;
    std::memcpy(array.data(), blocks.data(), arrayBytes);
  }
  if (!marked && crc32Of(array.data(), array.size()) != load_le32(&header[H::kEntryArrayCRC])) {
    log_printf("GUID Partition Header: array CRC mismatch");
    return kGPTTableInvalid;
  }
  if (headerOut)
    *headerOut = std::move(header);
  if (arrayOut)
    *arrayOut = std::move(array);
  return marked ? kGPTTableGroupMoveMark : kGPTTableValid;
}

// ---------------------------------------------------------------- reading

// The marked primary array `pa` against the alternate `aa` (the entries
// before the move).  An entry that differs from its alternate entry only in
// its first LBA is a mark; any other is an entry of the final map, whose
// write had begun (*finishing), and then `out` is the alternate array with
// every partition at its final place: from its final entry (by unique GUID)
// or from its mark.  False when a partition is in neither (the map cannot be
// known).
bool GPTPartitionMap::finalPositionsFromMarks(const std::vector<uint8_t> &pa, const std::vector<uint8_t> &aa,
                                              uint32_t stride, bool *finishing, std::vector<uint8_t> *out) const {
  const size_t count = stride ? pa.size() / stride : 0;
  auto isMark = [&](size_t i) {
    const uint8_t *p = pa.data() + i * stride, *a = aa.data() + i * stride;
    return std::memcmp(p, a, kFirstLBAOffset) == 0 &&
           std::memcmp(p + kLastLBAOffset, a + kLastLBAOffset, stride - kLastLBAOffset) == 0;
  };
  std::vector<bool> mark(count);
  *finishing = false;
  for (size_t i = 0; i < count; ++i)
    if (!(mark[i] = isMark(i)))
      *finishing = true;
  if (!*finishing)
    return true;
  const uint64_t scale = blockScaleFactor();
  *out = aa;
  constexpr size_t kUnique = offsetof(guid_partition_entry, uniqueGUID);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t *a = aa.data() + i * stride;
    if (allZero(a, 16))
      continue;
    uint8_t *o = out->data() + i * stride;
    bool found = false;
    for (size_t j = 0; j < count && !found; ++j) {
      const uint8_t *p = pa.data() + j * stride;
      if (!mark[j] && !allZero(p, 16) && std::memcmp(p + kUnique, a + kUnique, 16) == 0) {
        std::memcpy(o, p, stride);
        found = true;
      }
    }
    if (found)
      continue;
    if (!mark[i]) {
      log_printf("GUID partition %zu is neither marked nor written by the final map", i);
      return false;
    }
    // A mark: the destination in 512-byte blocks.  On larger blocks a value
    // equal to the entry's own first LBA is a final entry of a partition that
    // stays.
    const uint64_t first = load_le64(a + kFirstLBAOffset), last = load_le64(a + kLastLBAOffset);
    const uint64_t marked = load_le64(pa.data() + i * stride + kFirstLBAOffset);
    const uint64_t to = scale > 1 && marked == first ? first : marked / scale;
    store_le64(o + kFirstLBAOffset, to);
    store_le64(o + kLastLBAOffset, to + (last - first));
  }
  return true;
}

int32_t GPTPartitionMap::readPartitionMapWithDiskCache(MapDiskCache &cache) {
  namespace H = gpt_header;
  for (const auto &p : std::vector<std::shared_ptr<PartitionObj>>(partitions()))
    removeZone(p.get());
  removeAllFreeZones();
  resetOrderedZones();
  numEntries_ = 0;
  status_ &= ~kGPTStatusBothValid;

  const uint64_t B = realBlockSize();
  const uint64_t N = realDiskBlocks();
  const uint64_t scale = blockScaleFactor();
  std::vector<uint8_t> ph, pa, ah, aa;
  int P = readPartitionTableAtRealBlock(1, cache, &ph, &pa);
  if (P == kGPTTableReadError)
    return kTMReadError;
  int A = N > 2 ? readPartitionTableAtRealBlock(N - 1, cache, &ah, &aa) : kGPTTableInvalid;
  // A valid alternate whose entries are not the primary's.
  const bool alternateStale = P == kGPTTableValid && A == kGPTTableValid && pa != aa;
  if (alternateStale)
    A = kGPTTableInvalid;

  const std::vector<uint8_t> *hdr = nullptr;
  const std::vector<uint8_t> *arr = nullptr;
  bool groupMove = false;
  // A group move whose final map write was cut short: every block is at its
  // destination, and the repair only writes the map again.
  bool finishing = false;
  std::vector<uint8_t> finalArray;
  if (P == kGPTTableValid) {
    hdr = &ph;
    arr = &pa;
    if (A == kGPTTableGroupMoveMark || alternateStale) {
      // The primary is written and the alternate still marked or stale: the
      // move's last map write, or its marking, was interrupted.
      finishing = true;
      log_printf("The alternate GUID partition table is %s", alternateStale ? "stale" : "marked by a group move");
    } else if (A != kGPTTableValid) {
      log_printf("Invalid alternate GUID partition header");
    }
  } else if (P == kGPTTableInvalid) {
    if (A != kGPTTableValid)
      return kTMReadNotThisScheme;
    hdr = &ah;
    arr = &aa;
    log_printf("Invalid primary GUID partition header");
  } else {
    if (A == kGPTTableValid) {
      hdr = &ah;
      arr = &aa;
      log_printf("Invalid primary GUID partition header");
    } else if (A == kGPTTableGroupMoveMark) {
      hdr = &ah;
      arr = &aa;
      groupMove = true;
      setIgnoreReservedSpaces(true);
      // A primary array that is not the alternate's with destinations in it
      // was being replaced by the final map: its entries say where every
      // partition now is.
      const uint32_t stride = load_le32(&ph[H::kEntrySize]);
      if (stride != load_le32(&ah[H::kEntrySize]) || pa.size() != aa.size() ||
          !finalPositionsFromMarks(pa, aa, stride, &finishing, &finalArray))
        return kTMReadBadPrimaryHeader;
      if (finishing)
        arr = &finalArray;
    } else {
      return kTMReadBadPrimaryHeader;
    }
  }

  if (groupMove || finishing)
    setRepairStateTo(1);
  if (P != kGPTTableInvalid)
    status_ |= kGPTStatusPrimaryValid;
  if (A != kGPTTableInvalid)
    status_ |= kGPTStatusAlternateValid;
  entrySize_ = load_le32(&(*hdr)[H::kEntrySize]);
  numEntries_ = load_le32(&(*hdr)[H::kNumEntries]);
  const uint64_t arrayBlocks = ceilDiv(uint64_t(numEntries_) * entrySize_, B);
  bool primaryRead = P == kGPTTableValid || P == kGPTTableGroupMoveMark;
  bool altRead = A == kGPTTableValid || A == kGPTTableGroupMoveMark;
  primaryHeaderArrayStart_ = primaryRead ? load_le64(&ph[H::kEntryArrayLBA]) : 2;
  altHeaderArrayStart_ = altRead ? load_le64(&ah[H::kEntryArrayLBA]) : defaultAltHeaderArrayStart();
  // The usable bounds come from the alternate when it was read; the entry
  // stride always from the header whose array is used.
  const std::vector<uint8_t> &bounds = altRead ? ah : *hdr;

  const uint64_t diskBlocks = this->diskBlocks();
  const uint64_t arrayEnd = std::min(N, primaryHeaderArrayStart_ + arrayBlocks) * scale;
  if (arrayEnd < diskBlocks)
    addFreeZoneAt(int64_t(arrayEnd), diskBlocks - arrayEnd);

  partitionData_ = *arr;
  headerData_ = *hdr;
  std::set<KXUUID> uuids;
  std::map<int64_t, uint64_t> moves;
  int64_t lowestBase = INT64_MAX;
  int64_t highestEnd = 0;
  const uint32_t primaryStride = primaryRead ? load_le32(&ph[H::kEntrySize]) : 0;
  for (uint32_t i = 0; i < numEntries_; ++i) {
    uint8_t *raw = entryAt(i);
    auto &e = *reinterpret_cast<guid_partition_entry *>(raw);
    if (allZero(e.typeGUID, sizeof e.typeGUID)) {
      if (entrySize_ > kFirstLBAOffset && !allZero(raw + kFirstLBAOffset, entrySize_ - kFirstLBAOffset))
        log_printf("Invalid GUID Partition at index %u\n", i);
      continue;
    }
    uint64_t first = load_le64(e.firstLBA);
    uint64_t last = load_le64(e.lastLBA);
    if (first == 0 || last == 0 || last < first || last > N) {
      log_printf("Invalid GUID Partition at index %u\n", i);
      continue;
    }
    if (!allZero(e.uniqueGUID, sizeof e.uniqueGUID)) {
      KXUUID u = KXUUID::uuidFromLittleEndianBytesPtr(e.uniqueGUID);
      if (uuids.count(u)) {
        KXUUID fresh = KXUUID::uuid();
        while (uuids.count(fresh))
          fresh = KXUUID::uuid();
        log_printf("Duplicate UUIDs in GPT at index %u - fixing %s -> %s\n", i, u.description().c_str(),
                   fresh.description().c_str());
        auto bytes = fresh.littleEndianBytes();
        std::memcpy(e.uniqueGUID, bytes.data(), bytes.size());
        u = fresh;
      }
      uuids.insert(u);
    }
    int64_t id = partitionIDForKey(keyFromBase(first * scale, (last - first + 1) * scale));
    auto p = GPTPartitionObj::partitionWithEntry(e, scale, id, i);
    if (!reserveSpaceForPartition(p)) {
      log_printf("Invalid GUID Partition at index %u", i);
      continue;
    }
    lowestBase = std::min(lowestBase, p->base());
    highestEnd = std::max(highestEnd, p->end());
    // The marked primary array holds the bases before the move.
    if (groupMove && !finishing && primaryStride >= kLastLBAOffset &&
        uint64_t(i) * primaryStride + kLastLBAOffset <= pa.size()) {
      uint64_t g = load_le64(&pa[size_t(i) * primaryStride + kFirstLBAOffset]);
      if (g != uint64_t(p->base()))
        moves[p->partitionID()] = g;
    }
  }

  // Usable bounds, kept inside the disk and after the primary array.
  uint64_t hFirst = std::min(load_le64(&bounds[H::kFirstUsableLBA]), N);
  uint64_t hLast = std::min(load_le64(&bounds[H::kLastUsableLBA]), N);
  uint64_t usableStart = std::min<uint64_t>(hFirst * scale, uint64_t(lowestBase));
  usableStart = std::max(usableStart, arrayEnd);
  uint64_t lastU = ((status_ & kGPTStatusAlternateValid) && hLast < altHeaderArrayStart_) ? hLast
                   : altHeaderArrayStart_ > 0                      ? altHeaderArrayStart_ - 1
                                                                   : 0;
  uint64_t endU = (lastU + 1) * scale;
  if (lastU * scale < uint64_t(highestEnd))
    endU = uint64_t(highestEnd);
  endU = std::clamp(endU, std::min(usableStart + 1, diskBlocks), diskBlocks);
  removeFreeSpaceBetween(int64_t(arrayEnd), int64_t(usableStart));
  removeFreeSpaceBetween(int64_t(endU), int64_t(diskBlocks));
  setUsableStart(usableStart);
  setUsableEnd(endU - 1);

  std::vector<uint8_t> sector(std::max<uint64_t>(B, sizeof(pc_partmap)));
  if (!cache.readFrom(0, sector.data(), sector.size()))
    return kTMReadError;
  // Sector 0 says "tM" only while a disk is marked.
  if (!groupMove && !finishing &&
      std::memcmp(sector.data() + kPCSignatureOffset, kGPTGroupMoveMBRSignature, 2) == 0) {
    log_printf("Sector 0 carries a group-move mark on a disk that is not marked");
    finishing = true;
    setRepairStateTo(1);
  }
  readMBR(sector.data(), cache);
  origMbrPartitions_ = mbrPartitions_;
  detectWindowsXP(cache);

  recomputeSystemPartitions();
  checkInvariants();

  repairMoves_.reset();
  repairCounter_ = 0;
  if (finishing) {
    repairMoves_ = std::make_shared<const std::map<int64_t, uint64_t>>();
    log_printf("Disk needs repairing, its last map write was interrupted: %s", description().c_str());
  } else if (groupMove) {
    uint64_t counter = load_le64(&ph[H::kMyLBA]);
    if (counter != 0) {
      repairMoves_ = std::make_shared<const std::map<int64_t, uint64_t>>(moves);
      repairCounter_ = counter;
    } else {
      repairMoves_ = std::make_shared<const std::map<int64_t, uint64_t>>();
    }
    log_printf("Disk needs repairing, failed during move: %s, moves %s, counter %llu", description().c_str(),
               movesDescription(*repairMoves_).c_str(), (unsigned long long)repairCounter_);
  }
  saveOriginalPartitionPositions();
  return kTMReadOK;
}

void GPTPartitionMap::readMBR(const uint8_t *sector, MapDiskCache &cache) {
  mbrPartitions_ = {-1, -1, -1, -1};
  if (!mbrSignatureValid(sector)) {
    badMBR_ = true;
    return;
  }
  const uint64_t scale = blockScaleFactor();
  PartitionTypeMap &types = PartitionTypeMap::sharedPartitionTypeMap();
  auto mbr = reinterpret_cast<const pc_partmap *>(sector);
  diskSignature_ = load_le32(mbr->diskSignature);
  bool protective = false;
  for (unsigned k = 0; k < 4; ++k) {
    const pc_partrec &e = mbr->entries[k];
    if (e.type == kProtectiveType) {
      if (protective)
        badMBR_ = true;
      protective = true;
      continue;
    }
    uint64_t firstLBA = load_le32(e.firstLBA);
    if (firstLBA == 0)
      continue;
    uint64_t start = firstLBA * scale;
    auto p = std::dynamic_pointer_cast<GPTPartitionObj>(partitionAt(int64_t(start)));
    if (!p || uint64_t(p->base()) != start || p->isReserved()) {
      log_printf("MBR reports partition at %llu which is not in GUID table", (unsigned long long)start);
      continue;
    }
    uint64_t length = uint64_t(load_le32(e.blockCount)) * scale;
    if (length != p->size())
      log_printf("Warning: MBR length (%llu) differs from GUID length (%llu)", (unsigned long long)length,
                 (unsigned long long)p->size());
    std::optional<std::string> mapped;
    if (auto t = types.partitionTypeFromPCTypeCode(e.type))
      mapped = GPTPartitionMapScheme::shared().mapPartitionTypeForPartition(p.get(), *t,
                                                                           PCPartitionMapScheme::shared());
    if (mapped && *mapped == p->type()) {
      p->setVisibleInWindows(true);
      p->setIsActive(e.status == kPCStatusActive);
      p->setMBRType(e.type);
      mbrPartitions_[k] = p->partitionID();
    } else {
      log_printf("MBR partition differs in type to GUID type");
    }
  }
  hasMBRBootCode_ = PCPartitionMap::hasBootCode(cache);
  if (!protective)
    badMBR_ = true;
}

void GPTPartitionMap::detectWindowsXP(MapDiskCache &cache) {
  KXBootIniEnumeratorFactory factory = bootIniEnumeratorFactory();
  if (!factory)
    return;
  for (const auto &p : gptPartitions()) {
    auto support = p->supportObject();
    if (!support || !support->mightHaveWindows())
      continue;
    auto walk = factory(*p, cache, origMbrPartitions_, true);
    if (!walk)
      continue;
    KXBootIniEntry entry;
    while (walk->nextEntry(entry))
      if (auto named = std::dynamic_pointer_cast<GPTPartitionObj>(partitionByID(entry.partitionID)))
        named->setIsXpPartition(true);
    walk->close();
  }
}

// ---------------------------------------------------------------- hybrid slots and reserved areas

bool GPTPartitionMap::recomputeSystemPartitions() {
  resetOrderedZones();
  const uint64_t scale = blockScaleFactor();
  mbrPartitions_ = {-1, -1, -1, -1};
  unsigned filled = 0;
  int xpSlot = -1;
  std::shared_ptr<GPTPartitionObj> fallback;
  for (const auto &z : std::vector<DiskRegionRef>(orderedZones())) {
    if (z->isFree())
      continue;
    auto p = std::dynamic_pointer_cast<GPTPartitionObj>(z);
    if (!p || p->isTemporary() || p->isReserved())
      continue;
    if (filled < 3 && p->visibleInWindows()) {
      if (uint64_t(p->base()) / scale > 0xFFFFFFFFu) {
        log_printf("Partition %s cannot be made visible in Windows because it starts too far into the disk.",
                   p->description().c_str());
        continue;
      }
      if (p->size() / scale > 0xFFFFFFFFu) {
        log_printf("Partition %s cannot be made visible in Windows because it is too large.",
                   p->description().c_str());
        continue;
      }
      mbrPartitions_[++filled] = p->partitionID();
      if (xpSlot < 0 && p->isXpPartition())
        xpSlot = int(filled);
      continue;
    }
    if (p->type() == "EFI_System_Partition" && mbrPartitions_[0] == -1)
      mbrPartitions_[0] = p->partitionID();
    else if (!fallback)
      fallback = p;
  }
  if (mbrPartitions_[0] == -1 && fallback)
    mbrPartitions_[0] = fallback->partitionID();
  if (xpSlot > 0 && unsigned(xpSlot) != filled) {
    int64_t id = mbrPartitions_[size_t(xpSlot)];
    for (unsigned k = unsigned(xpSlot); k < filled; ++k)
      mbrPartitions_[k] = mbrPartitions_[k + 1];
    mbrPartitions_[filled] = id;
  }
  if (ignoreOverlappingZones())
    return true;

  for (const auto &p : gptPartitions())
    if (p->isReserved()) {
      removeZone(p.get());
      addFreeZoneAt(p->base(), p->size());
    }
  for (const auto &p : gptPartitions()) {
    if (ignoreReservedSpaces()) {
      p->setBootState(-1);
    } else if (p->bootState() == 1) {
      auto reserve = std::make_shared<GPTPartitionObj>(p->end(), blocksToReserveAtEnd(), "Empty",
                                                       KXLocalizedString("Reserved"), getAndIncrementNextPartitionID());
      reserve->setIsReserved(true);
      reserve->setTemporary(true);
      if (!reserveSpaceForPartition(reserve))
        return false;
    }
  }
  if (!ignoreReservedSpaces() && !partitions().empty()) {
    resetOrderedZones();
    for (const auto &z : orderedZones()) {
      if (z->isFree())
        continue;
      auto esp = std::dynamic_pointer_cast<GPTPartitionObj>(z);
      if (esp && esp->type() == "EFI_System_Partition" && esp->reserveSpaceBefore() == 1 &&
          esp->base() > int64_t(usableStart()) && uint64_t(esp->base()) - usableStart() <= kReserveBeforeLimit) {
        auto reserve = std::make_shared<GPTPartitionObj>(int64_t(usableStart()), uint64_t(esp->base()) - usableStart(),
                                                         "Empty", KXLocalizedString("Reserved"),
                                                         getAndIncrementNextPartitionID());
        reserve->setIsReserved(true);
        reserve->setTemporary(true);
        if (!reserveSpaceForPartition(reserve))
          tm_assertion_failed(__func__, kSource, "Failed to add reserved partition");
      }
      break;
    }
  }
  return true;
}

std::vector<std::shared_ptr<PartOperation>> GPTPartitionMap::tieDownUnknowns() {
  std::vector<std::shared_ptr<PartOperation>> ops;
  if (repairState() == 1 || repairState() == 2)
    return ops;
  auto factory = GPTSetPropertyOperationFactory::shared();
  for (const auto &p : gptPartitions()) {
    if (p->isReserved() || p->isTemporary())
      continue;
    if (p->bootState() == 0) {
      bool keep = p->size() >= kBootReserveMinimumSize && freeSpaceAfter(p->end()) >= blocksToReserveAtEnd();
      p->setBootState(keep ? 1 : -1);
      if (auto property = p->bootableProperty(); property && factory)
        if (auto op = factory->setPropertyOperationForDevice(device(), p->partitionID(), property, TMValue(keep)))
          ops.push_back(op);
    }
    if (p->type() == "EFI_System_Partition" && p->reserveSpaceBefore() == 0) {
      uint64_t gap = uint64_t(p->base()) - usableStart();
      bool keep = p->base() > int64_t(usableStart()) && gap <= kReserveBeforeLimit;
      p->setReserveSpaceBefore(keep ? 1 : -1);
      auto property = TMProperty::boolPropertyWithKey(kGPTPropReserveSpaceBefore,
                                                      KXLocalizedString("Reserve Space Before"), keep);
      if (factory)
        if (auto op = factory->setPropertyOperationForDevice(device(), p->partitionID(), property, TMValue(keep)))
          ops.push_back(op);
    }
  }
  return ops;
}

// ---------------------------------------------------------------- editing

bool GPTPartitionMap::addPartitionWithProperties(const std::shared_ptr<PartitionObj> &partition,
                                                 const TMPropertyList *properties) {
  if (isFull())
    return false;
  if (auto p = std::dynamic_pointer_cast<GPTPartitionObj>(partition)) {
    int32_t state = p->size() < kBootReserveMinimumSize ? -1 : 0;
    if (auto b = TMProperty::find(properties, kGPTPropBootable); b && !b->value().isNil())
      state = b->value().boolValue() ? 1 : -1;
    p->setBootState(state);
  }
  if (!reserveSpaceForPartition(partition))
    return false;
  mergeFreeZones();
  return true;
}

std::shared_ptr<PartitionObj> GPTPartitionMap::createPartitionOfType(const std::string &type, int64_t base,
                                                                     uint64_t length,
                                                                     const std::optional<std::string> &name,
                                                                     int64_t id, const TMPropertyList *properties) {
  if (length == 0)
    return nullptr;
  auto p = PartitionMap::createPartitionOfType(type, base, length, name, id, properties);
  auto g = std::dynamic_pointer_cast<GPTPartitionObj>(p);
  if (g && g->bootState() == 0 && !recomputeSystemPartitions())
    return nullptr;
  return p;
}

bool GPTPartitionMap::resizePartitionWithID(int64_t id, uint64_t newLength) {
  if (!PartitionMap::resizePartitionWithID(id, newLength))
    return false;
  return numEntries_ >= realPartitionCount();
}

bool GPTPartitionMap::movePartitionWithID(int64_t id, int64_t newBase) {
  if (!PartitionMap::movePartitionWithID(id, newBase))
    return false;
  return ignoreOverlappingZones() || numEntries_ >= realPartitionCount();
}

bool GPTPartitionMap::changeTypeOfPartition(int64_t id, const std::string &type) {
  auto p = std::dynamic_pointer_cast<GPTPartitionObj>(partitionByID(id));
  // A refused change leaves the hybrid MBR state alone too.
  if (!p || !p->couldChangeType() || !isSupportedPartitionType(type))
    return false;
  if (p->visibleInWindows() && !immutable()) {
    auto mapped = PCPartitionMapScheme::shared().mapPartitionTypeForPartition(p.get(), type, scheme());
    if (mapped)
      p->setMBRType(PartitionTypeMap::sharedPartitionTypeMap().pcTypeCodeFromPartitionType(*mapped));
    else
      p->setVisibleInWindows(false);
  }
  return PartitionMap::changeTypeOfPartition(id, type);
}

void GPTPartitionMap::adjustBaseAndSizeForNewPartitionOfType(int64_t *base, uint64_t *size,
                                                             const std::string &type) const {
  if (size && (type == "Apple_HFS" || type == "Apple_HFSX") && *size > kBootReserveMinimumSize)
    *size -= blocksToReserveAtEnd();
  PartitionMap::adjustBaseAndSizeForNewPartitionOfType(base, size, type);
}

bool GPTPartitionMap::canReorderPartition(int64_t id) const {
  auto p = partitionByID(id);
  if (!p || p->isFree() || p->isTemporary() || p->isReserved())
    return false;
  return true;
}

bool GPTPartitionMap::couldExpand() const {
  return altHeaderArrayStart_ < defaultAltHeaderArrayStart() ||
         usableEnd() < (altHeaderArrayStart_ > 0 ? altHeaderArrayStart_ - 1 : 0) * blockScaleFactor();
}

bool GPTPartitionMap::expand() {
  if (immutable())
    return false;
  const uint64_t scale = blockScaleFactor();
  uint64_t oldEnd = usableEnd();
  altHeaderArrayStart_ = defaultAltHeaderArrayStart();
  uint64_t newEnd = altHeaderArrayStart_ * scale - 1;
  setUsableEnd(newEnd);
  if (newEnd > oldEnd)
    addFreeZoneAt(int64_t(oldEnd + 1), newEnd - oldEnd);
  return true;
}

bool GPTPartitionMap::reorderPartition(size_t index, size_t to) {
  if (immutable() || index >= partitions().size())
    return false;
  auto p = std::dynamic_pointer_cast<GPTPartitionObj>(partitions()[index]);
  if (!p || p->isReserved() || p->isTemporary()) {
    if (!PartitionMap::reorderPartition(index, to))
      return false;
    if (!tWriting)
      disableAutomaticReorder_ = true;
    return true;
  }
  if (to >= numEntries_)
    return false;

  // Who holds which index.
  std::map<uint64_t, std::shared_ptr<GPTPartitionObj>> holders;
  for (const auto &q : gptPartitions())
    if (q->hasMapIndex() && !q->isReserved() && !q->isTemporary() && q->mapIndex() < numEntries_)
      holders[q->mapIndex()] = q;
  const bool hadIndex = p->hasMapIndex() && p->mapIndex() < numEntries_;
  const uint64_t old = hadIndex ? p->mapIndex() : numEntries_;

  // The chain of held indices from the target towards the old index.
  const int step = old > to ? 1 : -1;
  uint64_t k = to;
  std::vector<std::pair<std::shared_ptr<GPTPartitionObj>, uint64_t>> shifts;
  if (old != to) {
    while (k != old) {
      auto it = holders.find(k);
      if (it == holders.end() || it->second == p)
        break;
      shifts.emplace_back(it->second, k);
      k = uint64_t(int64_t(k) + step);
    }
    // A partition without an index needs a free index to push the chain into.
    if (!hadIndex && k == old)
      return false;
  }

  if (!PartitionMap::reorderPartition(index, to))
    return false;
  if (!tWriting)
    disableAutomaticReorder_ = true;
  if (old == to)
    return true;

  if (partitionData_.size() != size_t(numEntries_) * entrySize_)
    partitionData_.resize(size_t(numEntries_) * entrySize_, 0);
  std::vector<uint8_t> copy = partitionData_;
  auto bytesAt = [&](std::vector<uint8_t> &v, uint64_t i) { return v.data() + i * entrySize_; };
  std::vector<uint8_t> moved(entrySize_, 0);
  if (hadIndex)
    std::memcpy(moved.data(), bytesAt(partitionData_, old), entrySize_);
  for (const auto &[q, at] : shifts) {
    uint64_t dest = uint64_t(int64_t(at) + step);
    std::memcpy(bytesAt(copy, dest), bytesAt(partitionData_, at), entrySize_);
    q->setMapIndex(dest);
  }
  // The bytes found at the end of the chain go to the vacated index.
  if (hadIndex && k != old)
    std::memcpy(bytesAt(copy, old), bytesAt(partitionData_, k), entrySize_);
  std::memcpy(bytesAt(copy, to), moved.data(), entrySize_);
  p->setMapIndex(to);
  partitionData_ = std::move(copy);
  return true;
}

// ---------------------------------------------------------------- writing

bool GPTPartitionMap::writeBlocks(MapDiskCache &cache, uint64_t lba, const std::vector<uint8_t> &bytes) const {
  const uint64_t B = realBlockSize();
  std::vector<uint8_t> blocks(ceilDiv(bytes.size(), B) * B, 0);
  if (blocks.empty())
    return true;
  std::memcpy(blocks.data(), bytes.data(), bytes.size());
  return cache.writeTo(lba * B, blocks.data(), blocks.size());
}

void GPTPartitionMap::fillHeader(uint64_t myLBA, uint64_t alternateLBA, uint64_t arrayLBA, uint32_t arrayCRC) {
  namespace H = gpt_header;
  store_le64(&headerData_[H::kMyLBA], myLBA);
  store_le64(&headerData_[H::kAlternateLBA], alternateLBA);
  store_le64(&headerData_[H::kEntryArrayLBA], arrayLBA);
  store_le32(&headerData_[H::kEntryArrayCRC], arrayCRC);
  store_le32(&headerData_[H::kHeaderCRC], 0);
  store_le32(&headerData_[H::kHeaderCRC], crc32Of(headerData_.data(), headerData_.size()));
}

// The write order is the crash order: the primary array, the primary
// header, then (once the primary is on the disk) the alternate array and
// header, and sector 0 last.  On a disk that carries a group move's marks
// (or whose map needs repair) every write is made durable before the next:
// sector 0, the primary array (under a header still marked), the primary
// header, the alternate array (under a header still marked) and the
// alternate header; every state between reads as the marked move, as a map
// whose alternate needs rewriting, or as the finished map.  Everything that
// can refuse the write is checked before the first block is written.
bool GPTPartitionMap::writePartitionMapWithDiskCache(MapDiskCache &cache) {
  WriteFlag writing;
  if (immutable() || realDiskBlocks() < 3)
    return false;
  prepareHeaderAndArray();
  cleanEntries(assignMapIndices());
  recomputeSystemPartitions();
  const unsigned n = orderTable();
  std::vector<std::shared_ptr<GPTPartitionObj>> hybrid;
  std::vector<uint8_t> sector;
  if (!hybridPartitionsAndSector0(n, cache, &hybrid, &sector))
    return false;
  writeEntries(cache);
  buildSector0(sector, hybrid);
  const bool hybridMBR = !hybrid.empty();
  const bool durable = repairState() != 0 || markedByGroupMove(cache);
  const uint32_t arrayCRC = crc32Of(partitionData_.data(), partitionData_.size());
  const bool withAlternate = writesAlternateTable();
  fillHeader(1, withAlternate ? realDiskBlocks() - 1 : 0, primaryHeaderArrayStart_, arrayCRC);
  if (durable) {
    auto barrier = [&] {
      if (cache.flush() && cache.synchronize())
        return true;
      log_printf("failed to synchronise the GUID partition table (%d)", errno);
      return false;
    };
    if (!writeSector0(cache, sector, hybridMBR) || !barrier())
      return false;
    if (!writeBlocks(cache, primaryHeaderArrayStart_, partitionData_) || !barrier()) {
      log_printf("Error %d when trying to write partition array", errno);
      return false;
    }
    if (!writeBlocks(cache, 1, headerData_) || !barrier()) {
      log_printf("failed to write primary GPT\n");
      return false;
    }
    status_ |= kGPTStatusPrimaryValid;
    if (!writeAlternateTable(cache, withAlternate, arrayCRC, barrier))
      return false;
    rememberWrittenPositions();
    return true;
  }
  if (!writePrimaryTable(cache))
    return false;
  status_ |= kGPTStatusPrimaryValid;
  if (!writeAlternateTable(cache, withAlternate, arrayCRC, nullptr))
    return false;
  if (!writeSector0(cache, sector, hybridMBR))
    return false;
  rememberWrittenPositions();
  return true;
}

// Header and array buffers.  A new header is as long as its fields
// (92 bytes) whatever the block size; the rest of its block is written as
// zeros.  A header read from a disk keeps the size it had there.
void GPTPartitionMap::prepareHeaderAndArray() {
  namespace H = gpt_header;
  const uint64_t B = realBlockSize();
  const uint64_t scale = blockScaleFactor();
  if (headerData_.empty()) {
    headerData_.assign(H::kFieldsEnd, 0);
    store_le32(&headerData_[H::kRevision], H::kRevision1);
    auto guid = KXUUID::uuid().littleEndianBytes();
    std::memcpy(&headerData_[H::kDiskGUID], guid.data(), guid.size());
    store_le64(&headerData_[H::kEntryArrayLBA], 2);
  }
  if (headerData_.size() < H::kFieldsEnd)
    headerData_.resize(H::kFieldsEnd, 0);
  if (headerData_.size() > B)
    headerData_.resize(B);
  std::memcpy(headerData_.data(), kGPTSignature, 8);
  store_le32(&headerData_[H::kHeaderSize], uint32_t(headerData_.size()));
  store_le64(&headerData_[H::kFirstUsableLBA], usableStart() / scale);
  store_le64(&headerData_[H::kLastUsableLBA], usableEnd() / scale);
  store_le32(&headerData_[H::kNumEntries], numEntries_);
  store_le32(&headerData_[H::kEntrySize], entrySize_);
  store_le64(&headerData_[H::kEntryArrayLBA], primaryHeaderArrayStart_);
  partitionData_.resize(size_t(numEntries_) * entrySize_, 0);
}

// Every partition gets an entry index; new ones the lowest free index.
// Answers which indices are in use.
std::vector<bool> GPTPartitionMap::assignMapIndices() {
  std::vector<bool> used(numEntries_, false);
  std::vector<std::shared_ptr<GPTPartitionObj>> unindexed;
  for (const auto &p : gptPartitions()) {
    if (p->isReserved() || p->isTemporary())
      continue;
    if (p->hasMapIndex() && p->mapIndex() < numEntries_ && !used[p->mapIndex()])
      used[p->mapIndex()] = true;
    else
      unindexed.push_back(p);
  }
  uint64_t search = 0;
  for (const auto &p : unindexed) {
    while (search < numEntries_ && used[search])
      ++search;
    if (search >= numEntries_)
      tm_assertion_failed(__func__, kSource, "GPT overflow!");
    auto &e = *reinterpret_cast<guid_partition_entry *>(entryAt(search));
    std::memset(&e, 0, kGPTEntrySize);
    // A partition that already has its unique GUID keeps it in its new entry.
    if (const auto &uuid = p->uuidValue()) {
      auto bytes = uuid->littleEndianBytes();
      std::memcpy(e.uniqueGUID, bytes.data(), bytes.size());
    }
    p->setMapIndex(search);
    used[search] = true;
  }
  return used;
}

// Entry hygiene: used entries keep (or get) a unique GUID, unused ones are
// cleared.
void GPTPartitionMap::cleanEntries(const std::vector<bool> &used) {
  for (uint64_t i = 0; i < numEntries_; ++i) {
    auto &e = *reinterpret_cast<guid_partition_entry *>(entryAt(i));
    if (used[i]) {
      if (allZero(e.uniqueGUID, sizeof e.uniqueGUID)) {
        auto bytes = KXUUID::uuid().littleEndianBytes();
        std::memcpy(e.uniqueGUID, bytes.data(), bytes.size());
      }
    } else {
      std::memset(&e, 0, kGPTEntrySize);
    }
  }
}

// Hybrid slots first, then the others by position (or as set by hand).
// Answers n, the number of table positions handed to MBR slots.
unsigned GPTPartitionMap::orderTable() {
  unsigned n = 4;
  for (unsigned j = 0; j < 4; ++j) {
    int64_t id = mbrPartitions_[j];
    if (id == -1) {
      if (j == 0)
        continue;
      n = j;
      break;
    }
    reorderPartition(indexFromID(id), j);
  }
  if (disableAutomaticReorder_)
    compactTableInHandSetOrder();
  else
    orderTableByPosition(n);
  return n;
}

void GPTPartitionMap::compactTableInHandSetOrder() {
  auto list = gptPartitions();
  std::erase_if(list, [](const auto &p) { return p->isReserved() || p->isTemporary() || !p->hasMapIndex(); });
  std::sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a->mapIndex() < b->mapIndex(); });
  std::vector<uint8_t> copy = partitionData_;
  for (size_t k = 0; k < list.size(); ++k) {
    uint64_t from = list[k]->mapIndex();
    if (from != k) {
      std::swap_ranges(copy.begin() + long(from * entrySize_), copy.begin() + long((from + 1) * entrySize_),
                       copy.begin() + long(k * entrySize_));
      list[k]->setMapIndex(k);
    }
  }
  partitionData_ = std::move(copy);
}

void GPTPartitionMap::orderTableByPosition(unsigned firstPosition) {
  uint64_t position = firstPosition;
  for (const auto &z : std::vector<DiskRegionRef>(orderedZones())) {
    auto p = std::dynamic_pointer_cast<GPTPartitionObj>(z);
    if (!p || p->isReserved() || p->isTemporary() || !p->hasMapIndex() || p->mapIndex() < firstPosition)
      continue;
    reorderPartition(indexFromID(p->partitionID()), position++);
  }
}

// The hybrid MBR is checked and sector 0 read before anything is written,
// so that a refusal leaves the disk as it was.
bool GPTPartitionMap::hybridPartitionsAndSector0(unsigned n, MapDiskCache &cache,
                                                 std::vector<std::shared_ptr<GPTPartitionObj>> *hybrid,
                                                 std::vector<uint8_t> *sector) const {
  for (unsigned k = 1; k < n; ++k) {
    auto p = std::dynamic_pointer_cast<GPTPartitionObj>(partitionByID(mbrPartitions_[k]));
    if (!p || p->mbrType() > 0xFF) {
      log_printf("Partition %lld has no valid MBR type code for the hybrid MBR", (long long)mbrPartitions_[k]);
      return false;
    }
    hybrid->push_back(p);
  }
  sector->assign(std::max<uint64_t>(realBlockSize(), sizeof(pc_partmap)), 0);
  if (!cache.readFrom(0, sector->data(), sector->size())) {
    log_printf("failed to read MBR so as to write back MBR");
    return false;
  }
  return true;
}

// Entries, and what the filesystems do before the table changes.
void GPTPartitionMap::writeEntries(MapDiskCache &cache) {
  for (const auto &p : gptPartitions()) {
    if (p->isFree() || p->isTemporary() || p->isReserved())
      continue;
    p->writeToEntry(*reinterpret_cast<guid_partition_entry *>(entryAt(p->mapIndex())));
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
        fix(*p, *partitionCache, cache, origMbrPartitions_);
  }
}

// An alternate table is written when the usable area leaves room for it:
// its array must also end before the alternate header.
bool GPTPartitionMap::writesAlternateTable() const {
  const uint64_t N = realDiskBlocks();
  const uint64_t arrayBlocks = ceilDiv(partitionData_.size(), realBlockSize());
  return usableEnd() / blockScaleFactor() < altHeaderArrayStart_ && altHeaderArrayStart_ + arrayBlocks <= N - 1;
}

// Sector 0 in memory: protective MBR, or hybrid MBR when partitions are
// shown in it.  Written by writeSector0.
void GPTPartitionMap::buildSector0(std::vector<uint8_t> &sector,
                                   const std::vector<std::shared_ptr<GPTPartitionObj>> &hybrid) const {
  const uint64_t N = realDiskBlocks();
  const uint64_t scale = blockScaleFactor();
  if (!mbrSignatureValid(sector.data()))
    std::memset(sector.data(), 0, sizeof(pc_partmap));
  auto &mbr = *reinterpret_cast<pc_partmap *>(sector.data());
  pc_set_signature(mbr);
  std::memset(mbr.entries, 0, sizeof mbr.entries);
  const chs geometry = chs_geometry_for_disk(*device());
  auto putCHS = [&](uint8_t *field, uint64_t lba) {
    chs_bytes b = chs_pack(chs_from_lba(lba, geometry));
    std::memcpy(field, b.b, 3);
  };
  if (hybrid.empty()) {
    pc_partrec &e = mbr.entries[0];
    e.status = 0;
    std::memset(e.firstCHS, 0xFF, 3);
    e.type = kProtectiveType;
    std::memset(e.lastCHS, 0xFF, 3);
    store_le32(e.firstLBA, 1);
    store_le32(e.blockCount, uint32_t(std::min<uint64_t>(N - 1, 0xFFFFFFFFu)));
    return;
  }
  uint64_t m = 0xFFFFFFFFu;
  for (size_t k = 0; k < hybrid.size(); ++k) {
    const auto &p = hybrid[k];
    pc_partrec &e = mbr.entries[k + 1];
    e.status = p->isActive() ? kPCStatusActive : 0;
    putCHS(e.firstCHS, uint64_t(p->base()) / scale);
    putCHS(e.lastCHS, uint64_t(p->end() - 1) / scale);
    e.type = uint8_t(p->mbrType());
    store_le32(e.firstLBA, uint32_t(uint64_t(p->base()) / scale));
    store_le32(e.blockCount, uint32_t(p->size() / scale));
    m = std::min(m, uint64_t(p->base()));
  }
  pc_partrec &e = mbr.entries[0];
  e.status = 0;
  e.firstCHS[0] = 0x00;
  e.firstCHS[1] = 0x02;
  e.firstCHS[2] = 0x00;
  e.type = kProtectiveType;
  putCHS(e.lastCHS, (m - 1) / scale);
  store_le32(e.firstLBA, 1);
  store_le32(e.blockCount, uint32_t(m / scale - 1));
}

bool GPTPartitionMap::writeSector0(MapDiskCache &cache, const std::vector<uint8_t> &sector, bool hybridMBR) const {
  if (cache.writeTo(0, sector.data(), sector.size()))
    return true;
  if (hybridMBR)
    log_printf("failed to write legacy MBR (%d)", errno);
  else
    log_printf("failed to write PMBR\n");
  return false;
}

// Whether the disk carries a group move's marks: either header says
// "TamselGM", or sector 0 says "tM".
bool GPTPartitionMap::markedByGroupMove(MapDiskCache &cache) const {
  const uint64_t B = realBlockSize();
  std::vector<uint8_t> block(std::max<uint64_t>(B, sizeof(pc_partmap)));
  for (uint64_t lba : {uint64_t(1), realDiskBlocks() - 1})
    if (cache.readFrom(lba * B, block.data(), B) && std::memcmp(block.data(), kGPTGroupMoveSignature, 8) == 0)
      return true;
  return cache.readFrom(0, block.data(), block.size()) &&
         std::memcmp(block.data() + kPCSignatureOffset, kGPTGroupMoveMBRSignature, 2) == 0;
}

// Primary array, then primary header (filled beforehand).
bool GPTPartitionMap::writePrimaryTable(MapDiskCache &cache) const {
  if (!writeBlocks(cache, primaryHeaderArrayStart_, partitionData_)) {
    log_printf("Error %d when trying to write partition array", errno);
    return false;
  }
  if (!writeBlocks(cache, 1, headerData_)) {
    log_printf("failed to write primary GPT\n");
    return false;
  }
  return true;
}

// The alternate, once the primary is on the disk.
// With `barrier`, each write is made durable before the next.
bool GPTPartitionMap::writeAlternateTable(MapDiskCache &cache, bool withAlternate, uint32_t arrayCRC,
                                          const std::function<bool()> &barrier) {
  if (!withAlternate) {
    status_ &= ~kGPTStatusAlternateValid;
    return true;
  }
  const uint64_t N = realDiskBlocks();
  cache.flush();
  if (!writeBlocks(cache, altHeaderArrayStart_, partitionData_) || (barrier && !barrier())) {
    log_printf("Error %d writing array for alternative partition table", errno);
    return false;
  }
  fillHeader(N - 1, 1, altHeaderArrayStart_, arrayCRC);
  if (!writeBlocks(cache, N - 1, headerData_) || (barrier && !barrier())) {
    log_printf("write failed whilst trying to write alternate GPT\n");
    return false;
  }
  status_ |= kGPTStatusAlternateValid;
  return true;
}

// IDs survive the re-read.
void GPTPartitionMap::rememberWrittenPositions() {
  for (const auto &p : partitions())
    if (!p->isReserved() && !p->isTemporary() && !p->isFree())
      cachePartitionID(p->partitionID(), keyFromBase(uint64_t(p->base()), p->size()));
  saveOriginalPartitionPositions();
}

// ---------------------------------------------------------------- group moves

namespace {

std::string errnoText(const char *format) {
  const int error = errno;
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, KXLocalizedString(format).c_str(), error, std::strerror(error));
  return buffer;
}

bool diskError(PartitionGroupMove &move) {
  move.setFailureReason(errnoText("Disk error (error %d, %s)"));
  return false;
}

// Reads one block, lets `edit` change it, writes it back.
template <class Edit> bool rewriteBlock(MapDiskCache &cache, uint64_t offset, uint64_t blockSize, Edit edit) {
  std::vector<uint8_t> block(blockSize);
  if (!cache.readFrom(offset, block.data(), block.size()))
    return false;
  edit(block.data());
  return cache.writeTo(offset, block.data(), block.size());
}

} // namespace

bool GPTPartitionMap::willStartGroupMoveOperation(PartitionGroupMove &move) {
  namespace H = gpt_header;
  MapDiskCache &cache = *move.diskCache();
  if ((status_ & kGPTStatusBothValid) != kGPTStatusBothValid) {
    if (!writePartitionMapWithDiskCache(cache)) {
      move.setFailureReason(errnoText("Failed to write original partition map to disk (error %d - %s)"));
      return false;
    }
    if ((status_ & kGPTStatusBothValid) != kGPTStatusBothValid) {
      log_printf("moving without crash protection: no alternate GUID partition table");
      move.setCounter(0);
      return true;
    }
  }
  const uint64_t B = realBlockSize();
  const uint64_t N = realDiskBlocks();

  // The alternate header first, then the primary with its counter, each on
  // the medium before any entry changes: every state a crash can leave reads
  // as the old layout or as a move marked at its counter with no moves.
  if (!rewriteBlock(cache, (N - 1) * B, B, [](uint8_t *h) { std::memcpy(h, kGPTGroupMoveSignature, 8); }) ||
      !cache.synchronize())
    return diskError(move);
  auto header = std::make_shared<std::vector<uint8_t>>(B);
  if (!cache.readFrom(B, header->data(), B))
    return diskError(move);
  std::memcpy(header->data(), kGPTGroupMoveSignature, 8);
  store_le64(header->data() + H::kMyLBA, move.repairCounter());
  const uint64_t arrayLBA = load_le64(header->data() + H::kEntryArrayLBA);
  const uint64_t stride = load_le32(header->data() + H::kEntrySize);
  if (!cache.writeTo(B, header->data(), B) || !cache.synchronize())
    return diskError(move);

  for (const auto &p : move.destMap()->partitions()) {
    auto gp = std::dynamic_pointer_cast<GPTPartitionObj>(p);
    if (!gp || !gp->hasMapIndex())
      continue;
    const uint64_t at = arrayLBA * B + stride * gp->mapIndex();
    const uint64_t block = at / B * B;
    const int64_t base = gp->base();
    if (!rewriteBlock(cache, block, B,
                      [&](uint8_t *b) { store_le64(b + (at - block) + kFirstLBAOffset, uint64_t(base)); }))
      return diskError(move);
  }
  if (!rewriteBlock(cache, 0, B,
                    [](uint8_t *b) { std::memcpy(b + kPCSignatureOffset, kGPTGroupMoveMBRSignature, 2); }) ||
      !cache.synchronize())
    return diskError(move);
  move.saveUserData(header);
  move.setCounter(0);
  return true;
}

bool GPTPartitionMap::updateCounterForGroupMoveOperation(PartitionGroupMove &move) {
  if (move.repairCounter() >= move.counter())
    return true; // a replayed step: the disk holds a higher counter
  auto header = std::static_pointer_cast<std::vector<uint8_t>>(move.userData());
  if (!header)
    return true; // moving without marks
  store_le64(header->data() + gpt_header::kMyLBA, move.counter());
  return writeGroupMoveCounter(move, realBlockSize(), header->data(), header->size());
}

bool GPTPartitionMap::finishedGroupMoveOperation(PartitionGroupMove &move) {
  // All data on the medium before the final map replaces the marks.
  MapDiskCache &cache = *move.diskCache();
  if (!cache.flush() || (move.userData() && !cache.synchronize()))
    return diskError(move);
  return true;
}

bool GPTPartitionMap::repairDiskWithContext(KXOperationContext *context, PartOperationDelegate *delegate) {
  std::map<int64_t, int64_t> moves;
  if (repairMoves_)
    for (const auto &[id, base] : *repairMoves_)
      moves[id] = int64_t(base);
  return repairGroupMove(context, delegate, moves, repairCounter_);
}
