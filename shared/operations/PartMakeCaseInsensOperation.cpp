/*
 * Turns the catalog of an HFSX volume into its case-folding form and keeps the preview map in
 * step. The preview hands the map change to the conversion shared with the case-sensitive
 * operation, while the commit opens the volume and rebuilds its catalog tree. During the rebuild
 * one callback drops the old thread records, another renames a key that collides, and a third
 * writes a fresh thread after a folder or file goes in. The commit changes the signature only
 * after the rebuild succeeds, and closes the volume before the base commit runs.
 */
#include "shared/operations/PartMakeCaseInsensOperation.h"

#include <cstdlib>
#include <cstring>

#include "libfsutils/btree/btrecops.h"
#include "libfsutils/endian.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_app.h"
#include "libhfs/hfs_format.h"
#include "libhfs/rebuild.h"
#include "platform/foundation/localized.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/disk/DiskCache.h"
#include "shared/model/TMProperty.h"
#include "shared/operations/PartMakeCaseSensOperation.h"

namespace {

constexpr uint16_t kHasFolderCount = 0x0010;
constexpr size_t kMaximumNameUnits = 255;
// Nine digits keep the parsed number at 999999999 or below, so adding one cannot overflow.
constexpr size_t kMaximumDigits = 9;
// A catalog key: parentID (4 bytes), the name's length (2), its units.
constexpr size_t kKeyNameOffset = 6;

bool isDigit(uint16_t unit) { return unit >= '0' && unit <= '9'; }

} // namespace

// ---------------------------------------------------------------- callbacks

namespace caseinsens {

// Answers 0 for a thread record, which leaves it out, and 1 for the rest, including data too short
// to hold a type. Old threads can't be carried over: they hold the name from before a rename, and
// afterInsert writes new ones under the same keys.
int threadFilter(void *, BTree *, BTree *, const void *, uint16_t, const void *data, uint16_t dataLength) {
  if (dataLength < 2)
    return 1;
  const uint16_t type = load_be16(static_cast<const uint8_t *>(data));
  return type != kHFSPlusFolderThreadRecord && type != kHFSPlusFileThreadRecord;
}

// Works on the big-endian key in place and answers 0 on failure, with the key's bytes unchanged. A
// result that collides again can be passed back in, since the number it ends with is then counted
// up.
int renameCollidingName(void *, uint8_t **keyBuffer, size_t *bufferSize) {
  if (!keyBuffer || !*keyBuffer || !bufferSize || *bufferSize < kKeyNameOffset)
    return 0;
  uint8_t *key = *keyBuffer;
  const size_t length = load_be16(key + 4);
  // The stated length must fit the buffer: a name of 5 units needs 6 + 10 = 16 bytes.
  if (kKeyNameOffset + 2 * length > *bufferSize)
    return 0;
  std::vector<uint16_t> name(length);
  for (size_t i = 0; i < length; i++)
    name[i] = load_be16(key + kKeyNameOffset + 2 * i);

  // The extension runs from the last "." to the end.
  size_t dot = length;
  // Searching backwards finds the last dot only, so "a.tar.gz" splits into "a.tar" and ".gz" and
  // becomes "a.tar 1.gz".
  for (size_t i = length; i-- > 0;)
    if (name[i] == '.') {
      dot = i;
      break;
    }
  std::vector<uint16_t> stem(name.begin(), name.begin() + std::ptrdiff_t(dot));
  const std::vector<uint16_t> extension(name.begin() + std::ptrdiff_t(dot), name.end());

  // The number at the end of the stem (none in front of a leading dot).
  uint64_t value = 0;
  if (!stem.empty()) {
    size_t digits = 0;
    while (digits < kMaximumDigits && digits < stem.size() && isDigit(stem[stem.size() - 1 - digits]))
      digits++;
    for (size_t i = stem.size() - digits; i < stem.size(); i++)
      value = value * 10 + (stem[i] - '0');
    // The old number is dropped only when a space precedes it: "a 1" shrinks to "a" and ends as "a
    // 2". "a1" keeps its digit and becomes "a1 2", and a stem of digits alone, "12", becomes "12
    // 13".
    if (digits > 0 && digits < stem.size() && stem[stem.size() - 1 - digits] == ' ')
      stem.resize(stem.size() - 1 - digits);
  }

  // The new name: the stem, a space, the next number and the extension.
  std::vector<uint16_t> renamed = stem;
  renamed.push_back(' ');
  for (char c : std::to_string(value + 1))
    renamed.push_back(uint16_t(c));
  renamed.insert(renamed.end(), extension.begin(), extension.end());
  if (renamed.size() > kMaximumNameUnits)
    return 0;
  const size_t keyLength = kKeyNameOffset + 2 * renamed.size();
  if (keyLength > *bufferSize) {
    // The buffer must come from malloc's family, and it may move, so both the pointer and the size
    // go back to the caller. If realloc fails, the caller's buffer is still valid.
    auto *larger = static_cast<uint8_t *>(realloc(key, keyLength));
    if (!larger)
      return 0;
    *keyBuffer = key = larger;
    *bufferSize = keyLength;
  }
  // Only the length and the units are rewritten; the parentID in the first four bytes stays, so
  // the entry remains in its folder.
  store_be16(key + 4, uint16_t(renamed.size()));
  for (size_t i = 0; i < renamed.size(); i++)
    store_be16(key + kKeyNameOffset + 2 * i, renamed[i]);
  return int(keyLength);
}

int afterInsert(void *, BTreeIterator *iterator, const void *key, uint16_t keyLength, const void *data,
                uint16_t dataLength) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  if (dataLength < 2)
    return 0;
  const uint16_t type = load_be16(bytes);
  if (type != kHFSPlusFolderRecord && type != kHFSPlusFileRecord)
    return 0;
  // The folder is edited in the new tree through the iterator, while `data` is only read. This has
  // to come before the thread's key lookup below, which uses the same iterator.
  if (type == kHFSPlusFolderRecord) {
    uint16_t length = 0;
    auto *record = const_cast<uint8_t *>(bti_data(iterator, &length));
    if (dataLength < hfs_folder::kSize || !record || length < hfs_folder::kSize)
      return -1;
    store_be16(record + hfs_folder::flags, load_be16(record + hfs_folder::flags) & ~kHasFolderCount);
    store_be32(record + hfs_folder::folderCount, 0);
    bti_mark_dirty(iterator);
  }

  // The thread record: keyed by the record's CNID with an empty name,
  // naming the parent and the name of the key just inserted.
  const auto *k = static_cast<const uint8_t *>(key);
  if (dataLength < hfs_folder::folderID + 4 || keyLength < kKeyNameOffset)
    return -1;
  // The length inside the key is checked against the key's real size, because that many units are
  // copied into the thread.
  const size_t units = load_be16(k + 4);
  if (kKeyNameOffset + 2 * units > keyLength)
    return -1;
  const uint32_t cnid = load_be32(bytes + hfs_folder::folderID); // fileID of a file, at the same place
  uint8_t threadKey[kKeyNameOffset];
  store_be32(threadKey, cnid);
  store_be16(threadKey + 4, 0);
  std::vector<uint8_t> thread(hfs_thread::nodeName + 2 * units, 0);
  store_be16(thread.data() + hfs_thread::recordType,
             type == kHFSPlusFolderRecord ? kHFSPlusFolderThreadRecord : kHFSPlusFileThreadRecord);
  store_be32(thread.data() + hfs_thread::parentID, load_be32(k));
  store_be16(thread.data() + hfs_thread::nodeNameLength, uint16_t(units));
  // The units are big-endian in both places, so they are copied without conversion.
  memcpy(thread.data() + hfs_thread::nodeName, k + kKeyNameOffset, 2 * units);

  BTreePathEntry path[BT_MAX_PATH] = {};
  // The lookup fills the path that the insert needs. The thread's key isn't expected to exist yet,
  // and an empty position is no failure.
  if (bti_find_key_unsafe(iterator, threadKey, sizeof threadKey, path) < 0 && bti_error(iterator) != BTI_ERR_EMPTY)
    return -1;
  if (bti_insert_record_unsafe(iterator, path, threadKey, sizeof threadKey, thread.data(),
                               uint16_t(thread.size())) < 0)
    return -1;
  return 0;
}

} // namespace caseinsens

// ---------------------------------------------------------------- the operation

std::shared_ptr<PartMakeCaseInsensOperation>
PartMakeCaseInsensOperation::makeCaseInsensitiveOperationForDevice(const KXDiskRef &device, int64_t partitionID) {
  return std::shared_ptr<PartMakeCaseInsensOperation>(new PartMakeCaseInsensOperation(device, partitionID));
}

PartOperationRef PartMakeCaseInsensOperation::clone() const {
  return std::shared_ptr<PartMakeCaseInsensOperation>(new PartMakeCaseInsensOperation(*this));
}

std::string PartMakeCaseInsensOperation::descriptiveName() const {
  return KXLocalizedString("Make Case-insensitive");
}

std::string PartMakeCaseInsensOperation::command() const {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  // Without a map the index is given as 0.
  const unsigned long index = before ? static_cast<unsigned long>(before->indexFromID(partition())) : 0;
  return "make-cinsens " + (device() ? device()->identifier() : std::string("(null)")) + " " + std::to_string(index);
}

std::vector<std::string> PartMakeCaseInsensOperation::warnings() const {
  return {KXLocalizedString("Files with names differing only in case will be renamed")};
}

// Gives null unless the volume is unwrapped, case-sensitive and above version 4. Otherwise the map
// copy shows version 4, case sensitivity off and the type Apple_HFS.
PartitionMapRef PartMakeCaseInsensOperation::applyWithContext(KXOperationContext &) {
  return PartMakeCaseSensOperation::applyCaseConversion(*this, false);
}

bool PartMakeCaseInsensOperation::commitWithContext(KXOperationContext &context) {
  // The partition, as the map names it now, must be an HFS+ or HFSX volume.
  const auto &controller = context.operationController();
  if (!controller || !device())
    return false;
  FrozenPartitionMapRef map = controller->partitionMapForDevice(device(), kPMCMapOptionNoInteraction);
  std::shared_ptr<PartitionObj> p = map ? map->partitionByID(partition()) : nullptr;
  if (!p)
    return false;
  // Versions 4 and 5 pass; a missing version or one up to 3 is refused before the volume is
  // opened.
  TMPropertyRef version = TMProperty::find(p->filesystemProperties().get(), kCaseConversionVersionKey);
  if (!version || version->value().int64Value() <= 3) {
    setFailureReason(KXLocalizedString("Only HFS+/HFSX filesystems can be converted to case-insensitive form."));
    return false;
  }

  // The volume is opened for writing through the partition.
  hfs_clear_errors();
  std::shared_ptr<DiskCache> cache = context.cacheForPartition(p, &kKXDiskCacheOptionsWritable);
  // The volume works through the cache, so `cache` must stay in scope until the volume is closed.
  HFSVolume *volume = cache && cache->cache() ? hfs_open(cache->cache(), 0, 0, p->sizeInBytes(), "w") : nullptr;
  if (!volume) {
    setFailureReason(substituteFormat(KXLocalizedString("Unable to open filesystem; HFS errors:\n\n%@"),
                                      {hfs_error_trace_string()}));
    return false;
  }
  hfs_fs_flush_header(volume);

  // The catalog B-tree is rebuilt in case-folding order, renaming names that collide.
  PartCaseConversionProgress progress{delegate(), -1.0};
  // The compare type and the compare function must describe the same order, or later lookups would
  // miss records. Progress starts at -1.0, so that even a fraction of 0 is reported; after that it
  // moves in steps of at least 0.01.
  const int rebuilt = hfs_replace_btree(
      hfs_fs_special_file(volume, HFS_SPECIAL_CATALOG), hfs_fs_catalog_btree_slot(volume), kHFSCaseFolding,
      hfs_plus_catalog_key_compare, &progress, caseinsens::threadFilter, caseinsens::renameCollidingName,
      caseinsens::afterInsert, casesens::progress, true);
  // The signature hasn't been changed yet, so unlike the case-sensitive direction there is nothing
  // to put back.
  if (rebuilt < 0) {
    setFailureReason(substituteFormat(KXLocalizedString("Unable to rebuild catalog B-Tree; HFS errors:\n\n%@"),
                                      {hfs_error_trace_string()}));
    hfs_fs_close(volume);
    return false;
  }

  // The header is marked HFS+ again; the base flow then writes the map.
  hfs_fs_set_signature(volume, kHFSPlusSigWord, kHFSPlusVersion);
  hfs_fs_close(volume);
  return PartDiskOperation::commitWithContext(context);
}
