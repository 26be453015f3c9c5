/*
 * Reads, formats, resizes, moves, renames and finishes clones of HFS, HFS Plus and HFSX volumes
 * through the libhfs engine over a disk cache. Reading opens the volume read-only, sets the
 * partition's size bounds and builds a property list; resize warnings and wrapper arithmetic later
 * work from those properties, not from the disk. A format request is turned into one engine
 * record, which validation, the size limits and the format itself share. Resize and format change
 * the volume only when the operation context commits. A wrapper with an embedded volume is handled
 * in two levels, outer first.
 */
#include "shared/support/HFSPartitionSupportClass.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "app-common/KXApp/KXResourceHolder.h"
#include "app-common/KXDiskArbitration/KXDiskArbitration.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_app.h"
#include "libhfs/hfs_errors.h"
#include "libhfs/hfs_move.h"
#include "libhfs/hfs_wrapped.h"
#include "libhfs/hfs_write.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/error.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/controllers/PartMapController.h"
#include "shared/disk/KXUUID.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionRef.h"
#include "shared/operations/PartOperation.h"
#include "shared/support/FileSystemRepresentation.h"
#include "shared/support/PartitionSupportProgress.h"
#include "shared/support/bitmaps/KXUsedBitmap.h"

const char *const kHFSPartitionSupportClassName = "HFSPartitionSupportClass";
const char *const kHFSLastBlockDetailKey = "lastBlock";

// The keys are fixed text for lookup and are never shown; the visible names are localised
// separately. Some of them carry state between methods: the wrapped offset is read back when a
// resize has to keep the embedded volume in place.
const char *const kHFSPropVolumeUUID = "Volume UUID";
const char *const kHFSPropVersion = "FS Version";
const char *const kHFSPropCaseSensitive = "Case Sensitive";
const char *const kHFSPropWrapped = "Wrapped";
const char *const kHFSPropFlags = "Flags";
const char *const kHFSPropFileCount = "File Count";
const char *const kHFSPropFolderCount = "Folder count";
const char *const kHFSPropJournalDevice = "Journal Device";
const char *const kHFSPropLastUsedBlock = "Last Used Block";
const char *const kHFSPropWrappedGroup = "Wrapped Filesystem Group";
const char *const kHFSPropWrappedOffset = "Wrapped Offset";
const char *const kHFSPropWrappedSize = "Wrapped Size";
const char *const kHFSPropWrappedMinimumSize = "Wrapped Minimum Size";
const char *const kHFSPropWrappedMaximumSize = "Wrapped Maximum Size";
const char *const kHFSPropClearedBTreeNodes = "Cleared Unused B-Tree Nodes";

std::vector<std::string> hfsPartitionSupportTypes() { return {"Apple_HFS", "Apple_HFSX", "Apple_Boot"}; }

namespace {

// The attribute bits legacy HFS shows: hardware lock, unmounted, spared
// blocks, software lock.
constexpr uint32_t kLegacyHFSAttributesMask = 0x8380;
// Attribute bits 0 to 4: unused B-tree nodes were cleared.
constexpr uint32_t kClearedBTreeNodesMask = 0x1F;

// The longest volume name in UTF-8: 255 UTF-16 units of up to three bytes
// each, and the terminating zero.
constexpr size_t kVolumeNameBufferSize = 255 * 3 + 1;

// A unit of 0 leaves n unchanged, so a missing block size does not cause a division by zero.
uint64_t roundDown(uint64_t n, uint64_t unit) { return unit ? n - n % unit : n; }
uint64_t roundUp(uint64_t n, uint64_t unit) {
  if (!unit || n % unit == 0)
    return n;
  // Near the top of the 64-bit range the sum wraps below n. The value is then rounded down
  // instead, so it is still a multiple of unit though smaller than n.
  const uint64_t up = n - n % unit + unit;
  return up < n ? roundDown(n, unit) : up;
}

// A volume's smallest and largest size in map blocks: the engine's byte
// counts, the largest rounded down (to the volume's allocation block, then
// to the device block), the smallest rounded up; the partition's size where
// the engine has no answer.
struct SizeBounds {
  uint64_t minimum;
  uint64_t maximum;
};

// The two queries are independent, so one bound may come from the engine while the other stays at
// the partition's size. mapBlock is a divisor and must not be 0. With 4096-byte allocation blocks
// and 512-byte device and map blocks, 10,000,000 bytes becomes 19,528 map blocks as a maximum
// (9,998,336 bytes) and 19,536 as a minimum (10,002,432 bytes).
SizeBounds volumeSizeBounds(HFSVolume *volume, const PartitionObj &partition, uint32_t mapBlock, uint32_t realBlock) {
  const uint32_t allocation = hfs_fs_block_size(volume);
  SizeBounds bounds{partition.size(), partition.size()};
  uint64_t bytes = 0;
  if (hfs_fs_compute_maximum_wrapped_size(volume, realBlock, &bytes) >= 0)
    bounds.maximum = roundDown(roundDown(bytes, allocation), realBlock) / mapBlock;
  bytes = 0;
  if (hfs_fs_compute_minimum_wrapped_size(volume, realBlock, &bytes) >= 0)
    bounds.minimum = roundUp(roundUp(bytes, allocation), realBlock) / mapBlock;
  return bounds;
}

// The name is an English lookup text for the localiser, while the key goes in untouched, so code
// can find a property by its key in any language.
TMPropertyRef property(const char *key, const char *name, const char *type, TMValue value,
                       std::shared_ptr<const TMPropertyList> children = nullptr) {
  return TMProperty::propertyWithKey(key, KXLocalizedString(name), type, std::move(value), std::move(children));
}

// Each child shows one attribute bit, except the last, which is set when any of bits 0 to 4 is.
// The value 0x2100, bits 13 and 8, therefore turns on "Journaled" and "Cleanly unmounted" alone.
// The format preview removes the last child by position, so that child has to stay at the end.
TMPropertyRef flagsProperty(uint32_t attributes) {
  struct Child {
    const char *name;
    const char *key;
    uint32_t bit;
  };
  static const Child kChildren[] = {
      {"Locked (by hardware)", "Hardware Lock", 7},
      {"Cleanly unmounted", "Unmounted", 8},
      {"Has bad blocks", "Spared Blocks", 9},
      {"No cache needed", "No cache needed", 10},
      {"Inconsistent (boot volume)", "Inconsistent Boot Volume", 11},
      {"Re-used CNIDs", "CNIDs reused", 12},
      {"Journaled", "Journaled", 13},
      {"Damage detected", "Serious Inconsistencies Detected", 14},
      {"Locked (by software)", "Software Lock", 15},
  };
  auto children = std::make_shared<TMPropertyList>();
  for (const Child &c : kChildren)
    children->push_back(TMProperty::boolPropertyWithKey(c.key, KXLocalizedString(c.name), (attributes >> c.bit) & 1));
  children->push_back(TMProperty::boolPropertyWithKey(kHFSPropClearedBTreeNodes,
                                                      KXLocalizedString("Cleared Unused B-Tree Nodes"),
                                                      (attributes & kClearedBTreeNodesMask) != 0));
  return TMProperty::flagsPropertyWithKey(kHFSPropFlags, KXLocalizedString("Flags"), attributes, children);
}

// The partition of that UUID: in `own`, the map being read (whose device
// the map controller is reading now, so that asking it would wait for this
// very read), else in the map controller's map of the partition's disk.
std::shared_ptr<PartitionObj> partitionWithUUID(const KXUUID &uuid, const PartitionMap *own,
                                                PartMapController &controller) {
  if (own)
    for (const std::shared_ptr<PartitionObj> &p : own->partitions())
      if (std::optional<KXUUID> its = KXUUID::uuidFromString(p->uuid()); its && *its == uuid)
        return p;
  std::shared_ptr<PartitionRef> ref = PartitionRef::partitionRefFromUUID(uuid.stringValue());
  // The own map has already been searched without success, so a reference into the same disk can
  // yield nothing more, and going on to the controller would bring on the wait described above.
  if (!ref || (own && own->device() && ref->disk() && ref->disk()->isEqual(*own->device())))
    return nullptr;
  return controller.partitionFromUUID(uuid.stringValue());
}

// "UUID (bsd)" with the BSD name of the disk that holds the journal: the
// one Disk Arbitration finds for the UUID, else the map controller's
// partition of that UUID; the UUID alone when neither has a name.
std::string journalDeviceText(const std::string &uuidText, const PartitionMap *own, PartMapController &controller) {
  // Text that does not parse as a UUID is shown just as the volume stores it, without any lookup.
  const std::optional<KXUUID> uuid = KXUUID::uuidFromString(uuidText);
  if (!uuid)
    return uuidText;
  const std::string text = uuid->stringValue();
  std::string bsdName;
  if (KXDiskArbitration *arbitration = KXDiskArbitration::instanceIfExists())
    if (KXDiskRef disk = arbitration->diskFromUUID(uuid))
      bsdName = disk->mediaBSDName();
  // The map controller is the second choice and is asked only when Disk Arbitration gave no name,
  // which covers a missing arbitration instance, an unknown UUID and a disk without a BSD name
  // alike.
  if (bsdName.empty())
    if (std::shared_ptr<PartitionObj> partition = partitionWithUUID(*uuid, own, controller))
      bsdName = partition->bsdName();
  return bsdName.empty() ? text : text + " (" + bsdName + ")";
}

// Opens the volume (and, for a wrapper, nothing more) on the cache over the
// whole partition.
HFSVolume *openVolume(const std::shared_ptr<DiskCache> &cache, const PartitionObj &partition, const char *mode) {
  // The cache object and the engine cache inside it are tested separately, so callers may pass the
  // result of a failed cache request straight in and need to check only the returned volume.
  if (!cache || !cache->cache())
    return nullptr;
  // Positions in this cache count from the start of the partition, hence offset 0. The resize does
  // not use this helper, because its cache may cover the whole disk and then needs the partition's
  // offset.
  return hfs_open(cache->cache(), 0, 0, partition.sizeInBytes(), mode);
}

// Has the void pointer signature a resource holder needs, so that a volume handed to a background
// job is closed through its holder.
void releaseVolume(void *volume) { hfs_fs_close(static_cast<HFSVolume *>(volume)); }

// The last phase a resize reported, for all HFS resizes of the process.
PartitionSupportPhase resizePhase;

// "%@" in a localised format becomes the argument.
std::string substitute(std::string format, const std::string &argument) {
  // Only the first placeholder is replaced, and a format without one comes back unchanged. Formats
  // with two are filled by nested calls, the inner call taking the first argument: "Disk" and then
  // "Data" give the disk name before the dash and the partition name after it.
  const size_t at = format.find("%@");
  if (at != std::string::npos)
    format.replace(at, 2, argument);
  return format;
}

Error supportError(long code, const std::string &description) {
  return Error(PartitionSupportErrorDomain, code, {{kErrorLocalizedDescriptionKey, description}});
}

// The resize error the engine's last error stands for.
Error resizeErrorForEngineError(hfs_error_code code) {
  switch (code) {
  case HFS_ERR_NO_CONTIGUOUS_SPACE:
    return supportError(kPartitionSupportErrorCannotShrink,
                        KXLocalizedString("It was not possible to compact your volume prior to shrinking. Usually "
                                          "this is because during the compaction process, some of the system files "
                                          "had to increase slightly in size and there is no longer room to shrink "
                                          "to the size requested. Try again with a slightly larger size."));
  case HFS_ERR_MOVE_NEEDS_DEFRAGMENT:
    return supportError(kPartitionSupportErrorCannotShrink,
                        KXLocalizedString("It was not possible to compact your volume prior to shrinking. This was "
                                          "due to excessive fragmentation. Most kinds of fragmentation can be dealt "
                                          "with but, you have a rare case which cannot be automaticaly handled. "
                                          "Please try making the volume slightly larger, or you could try running "
                                          "a defragmenter such as Fennick."));
  case HFS_ERR_SHRINK_NO_ROOM:
    return supportError(kPartitionSupportErrorCannotShrink,
                        KXLocalizedString("The volume has changed since it was first read and there is no longer "
                                          "enough room to shrink it to the size requested. Try again with a "
                                          "slightly larger size."));
  default:
    return supportError(kPartitionSupportErrorOther,
                        substitute(KXLocalizedString("HFS filesystem resize failed; HFS errors:\n\n%@"),
                                   hfs_error_trace_string()));
  }
}

// The map's real block size, never 0.
uint32_t realBlockSizeOf(const PartitionMap &map) {
  // The fallback is the map's own block size, so the promise above holds as long as that size is
  // not 0.
  const uint32_t real = map.realBlockSize();
  return real ? real : map.blockSize();
}

// The move's progress: done / total to the current operation's delegate.
int moveProgress(uint64_t total, uint64_t done, void *context) {
  auto *delegate = static_cast<PartOperationDelegate *>(context);
  // The delegate is null when the context has no current operation, and a total of 0 would divide
  // by zero; in both cases the report is dropped and the move goes on.
  if (delegate && total)
    delegate->operationProgress(float(double(done) / double(total)));
  return 0;
}

} // namespace

// The engine's phase number is the index, so the names must keep the order of the engine's phases,
// and their number must agree with kPhaseCount in resize_progress. Phase 3 gives "Moving
// filesystem" and phase 7 an empty string. The table is built on the first call, so the names keep
// the language in force at that moment.
std::string hfsResizePhaseName(uint32_t phase) {
  static const std::vector<std::string> opnames = {
      KXLocalizedString("Checking filesystem"),           KXLocalizedString("Compacting filesystem"),
      KXLocalizedString("Mounting filesystem"),           KXLocalizedString("Moving filesystem"),
      KXLocalizedString("Building HFS wrapper"),          KXLocalizedString("Growing filesystem structures"),
      KXLocalizedString("Shrinking filesystem structures"),
  };
  return phase < opnames.size() ? opnames[phase] : std::string();
}

// The engine calls this during hfs_fs_resize. The context is the progress object on the stack of
// resizeVolumeToSize, so it is valid only until that engine call returns. A phase outside the name
// table trips the assertion.
void resize_progress(uint32_t phase, uint32_t value, void *context) {
  constexpr uint32_t kPhaseCount = 7;
  const uint32_t operation = phase;
  KX_ASSERT_TEXT(operation < kPhaseCount, "operation < sizeof (opnames) / sizeof (opnames[0])");
  PartitionSupportProgress::engineProgress(phase, value, context);
}

// ---------------------------------------------------------------- the class

const HFSPartitionSupportClass &HFSPartitionSupportClass::shared() {
  // A function-local static is built on first use, and the language makes that initialisation
  // thread-safe. Format requests are matched against this same instance.
  static const HFSPartitionSupportClass cls;
  return cls;
}

// Uses the volume's own allocation block when the partition has been read, else the block size the
// engine would choose by default for a volume of this many bytes. With 4096-byte blocks, 1,000,000
// bytes become 999,424, which is 244 whole blocks.
uint64_t HFSPartitionSupportClass::roundSizeInBytes(uint64_t bytes, const PartitionObj *partition) const {
  uint64_t blockSize = partition ? partition->getFilesystemProperty(kPropClusterSize).uint64Value() : 0;
  if (blockSize == 0)
    blockSize = hfs_default_block_size(bytes);
  return roundDown(bytes, blockSize);
}

// ---------------------------------------------------------------- reading

void HFSPartitionSupportObject::updateFileSystemData() {
  // The name, the properties and the validity are set together at the very end, so an early return
  // leaves the earlier ones in place. The size bounds are set sooner and may already be new when
  // the embedded volume of a wrapper fails to open.
  PartitionObj &p = partition();
  const PartitionMap *map = p.partitionMap();
  std::shared_ptr<PartMapController> controller = PartMapController::sharedController();
  if (!map || !controller)
    return;
  const uint32_t mapBlock = map->blockSize(), realBlock = map->realBlockSize();
  const KXDiskRef device = kxDiskFromMapDevice(map->device());

  // A read-only cache over the partition and the volume on it.
  std::shared_ptr<DiskCache> cache = controller->diskCacheForPartition(p, nullptr);
  if (!cache)
    return;
  HFSVolume *volume = openVolume(cache, p, "r");
  if (!volume) {
    // This cache comes from the controller and not from an operation context, so the method has to
    // close it on each way out, except when the background job takes it over. The volume goes
    // first, because it reads through the cache.
    cache->close();
    return;
  }

  // The size bounds.
  const SizeBounds bounds = volumeSizeBounds(volume, p, mapBlock, realBlock);
  // These are the partition's own bounds, so for a wrapper they are taken from the outer volume.
  // The embedded volume's bounds are worked out separately below and appear only in the property
  // group.
  p.setMinimumSize(bounds.minimum);
  p.setMaximumSize(bounds.maximum);

  // A wrapper: from here on the embedded volume.
  const bool wrapped = hfs_fs_is_wrapper(volume);
  TMPropertyRef wrappedGroup;
  if (wrapped) {
    // The extent counts the wrapper's allocation blocks, while the area they lie in starts at a
    // sector number, so both parts are turned into bytes before they are added. Start block 10 of
    // 4096 bytes with first sector 24 of 512 bytes gives 40,960 + 12,288 = 53,248 bytes, shown as
    // map block 104 when map blocks are 512 bytes.
    const HFSPlusExtentDescriptor extent = hfs_fs_embedded_extent(volume);
    const uint64_t offset = uint64_t(extent.startBlock) * hfs_fs_block_size(volume) +
                            uint64_t(hfs_fs_first_alloc_sector(volume)) * hfs_fs_sector_size(volume);
    const uint64_t length = uint64_t(extent.blockCount) * hfs_fs_block_size(volume);
    // The embedded volume is opened through the wrapper, so the wrapper can be closed only
    // afterwards, and it is closed whether or not that worked. From here on the variable means the
    // embedded volume, which is why the extent had to be read first.
    HFSVolume *embedded = hfs_fs_open_embedded(volume, "r");
    hfs_fs_close(volume);
    volume = embedded;
    if (!volume) {
      cache->close();
      return;
    }
    const SizeBounds inner = volumeSizeBounds(volume, p, mapBlock, realBlock);
    auto children = std::make_shared<TMPropertyList>(TMPropertyList{
        property(kHFSPropWrappedOffset, "Offset", kTMPropertyTypeBlockNumber, TMValue(uint64_t(offset / mapBlock))),
        property(kHFSPropWrappedSize, "Length", kTMPropertyTypeSizeBlocks, TMValue(uint64_t(length / mapBlock))),
        property(kHFSPropWrappedMinimumSize, "Minimum length", kTMPropertyTypeSizeBlocks, TMValue(inner.minimum)),
        property(kHFSPropWrappedMaximumSize, "Maximum length", kTMPropertyTypeSizeBlocks, TMValue(inner.maximum)),
    });
    wrappedGroup = property(kHFSPropWrappedGroup, "Wrapped filesystem", kTMPropertyTypeNil, TMValue(), children);
  }

  // The type.
  const uint16_t signature = hfs_fs_signature(volume);
  const bool legacy = signature == kHFSSigWord;
  bool caseSensitive = false;
  std::string type;
  if (legacy) {
    type = KXLocalizedString("HFS (Mac OS Standard)");
  } else if (signature == kHFSXSigWord) {
    type = KXLocalizedString("HFSX (Mac OS Extended)");
    // An HFSX volume is not case sensitive by its signature alone. A compare type of 0 or of case
    // folding counts as insensitive, and any other value as sensitive.
    const uint8_t compare = hfs_fs_catalog_key_compare_type(volume);
    caseSensitive = compare != kHFSCaseFolding && compare != 0;
  } else {
    type = KXLocalizedString("HFS+ (Mac OS Extended)");
  }

  // Name, UUID and the property tree.
  std::optional<std::string> name;
  {
    // When the engine cannot give the name, the optional stays empty; the property then gets a nil
    // value and the partition loses its filesystem name, while the rest of the reading goes on.
    char buffer[kVolumeNameBufferSize] = {};
    // The engine leaves the terminator out when the buffer is full.
    if (hfs_fs_get_volume_name(volume, buffer, sizeof buffer) >= 0)
      name = std::string(buffer, strnlen(buffer, sizeof buffer));
  }
  uint8_t uuidBytes[16];
  hfs_fs_get_uuid(volume, uuidBytes);
  // The mask hides the bits legacy HFS does not show: 0x2100 becomes 0x0100, so the volume appears
  // cleanly unmounted but not journaled, and the cleared-nodes child reads as unset.
  const uint32_t attributes = legacy ? hfs_fs_attributes(volume) & kLegacyHFSAttributesMask : hfs_fs_attributes(volume);
  const uint32_t blockSize = hfs_fs_block_size(volume);
  const uint32_t sectorSize = hfs_fs_sector_size(volume);

  auto list = std::make_shared<TMPropertyList>();
  // Name, UUID, type, version and case sensitivity have to remain the first five entries, because
  // the wrapped group is inserted at index 5 further down. An entry added among them would shift
  // the group's place.
  list->push_back(property(kPropVolumeName, "Volume name", kTMPropertyTypeString, name ? TMValue(*name) : TMValue()));
  list->push_back(property(kHFSPropVolumeUUID, "Universal Unique Identifier", kTMPropertyTypeString,
                           TMValue(KXUUID::uuidFromBytesPtr(uuidBytes).stringValue())));
  list->push_back(property(kPropFSType, "Type", kTMPropertyTypeString, TMValue(type)));
  list->push_back(property(kHFSPropVersion, "Version", kTMPropertyTypeNumber,
                           TMValue(uint64_t(legacy ? 0 : hfs_fs_version(volume)))));
  list->push_back(TMProperty::boolPropertyWithKey(kHFSPropCaseSensitive, KXLocalizedString("Case Sensitive"),
                                                  caseSensitive));
  list->push_back(TMProperty::boolPropertyWithKey(kHFSPropWrapped, KXLocalizedString("Has wrapper"), wrapped));
  list->push_back(flagsProperty(attributes));
  list->push_back(TMProperty::propertyWithKey(kPropClusterSize, KXLocalizedString("Allocation block size"),
                                              kTMPropertyTypeSizeBytes, TMValue(uint64_t(blockSize))));
  list->push_back(property(kHFSPropFileCount, "Number of files", kTMPropertyTypeNumber,
                           TMValue(uint64_t(hfs_fs_file_count(volume)))));
  list->push_back(property(kHFSPropFolderCount, "Number of folders", kTMPropertyTypeNumber,
                           TMValue(uint64_t(hfs_fs_folder_count(volume)))));
  // Free blocks are turned into sectors of the volume: 1,000 blocks of 4096 bytes in 512-byte
  // sectors give 8,000. The 512 takes the place of a sector size of 0, which would otherwise
  // divide by zero.
  list->push_back(property(kPropFreeCount, "Free space", kTMPropertyTypeSizeBlocks,
                           TMValue(uint64_t(hfs_fs_free_blocks(volume)) * blockSize / (sectorSize ? sectorSize : 512))));
  if (const char *journal = hfs_fs_journal_device_uuid(volume))
    list->push_back(property(kHFSPropJournalDevice, "Journal device", kTMPropertyTypeString,
                             TMValue(journalDeviceText(journal, map, *controller))));

  // The last used block: stored by an earlier search, or searched for now
  // (the job then owns the volume and the cache).
  std::any lastBlock = device ? controller->valueForKey(kHFSLastBlockDetailKey, p, device) : std::any();
  // Without a device there is nothing to file a result under, so no search is started. When
  // something is already stored, it is shown if it is a number; any other stored value adds no
  // property and starts no second search.
  if (!device || lastBlock.has_value()) {
    hfs_fs_close(volume);
    cache->close();
    if (const uint32_t *block = std::any_cast<uint32_t>(&lastBlock))
      list->push_back(property(kHFSPropLastUsedBlock, "Last used block", kTMPropertyTypeNumber,
                               TMValue(uint64_t(*block))));
  } else {
    // The null detail is stored before the job is scheduled, so that another read of the same
    // partition finds the key taken and does not start the same search again.
    controller->setValue(partitionSupportNullDetail(), kHFSLastBlockDetailKey, p, device);
    // The argument now carries both the volume, through its holder, and the cache the volume reads
    // from, so neither is closed here. Nothing below may use the volume, which is why its
    // properties were collected first.
    PartitionSupportJobArgument argument{KXResourceHolder::holderWithResource(volume, releaseVolume), cache, device};
    schedulePartitionSupportJob(controller, std::move(argument), p.partitionID(), kHFSLastBlockDetailKey,
                                &HFSPartitionSupportObject::findLastBlockInBackground);
  }

  // The wrapped filesystem group, right after "Case Sensitive".
  if (wrappedGroup)
    list->insert(list->begin() + 5, wrappedGroup);

  // The partition takes the volume's name, the properties and a valid filesystem.
  p.setFilesystemName(name);
  p.setFilesystemProperties(list);
  p.setFilesystemValidity(kFilesystemValidityValid);
}

// Runs as the job scheduled by updateFileSystemData, on the volume that job owns. An empty result
// means there is no answer: no volume, nothing outside the reserved tail, an engine error, or a
// search that was stopped through partitionSupportJobContinue.
std::any HFSPartitionSupportObject::findLastBlockInBackground(const PartitionSupportJobArgument &argument,
                                                              PartMapController &controller) {
  auto *volume = static_cast<HFSVolume *>(argument.volume ? argument.volume->resource() : nullptr);
  if (!volume)
    return {};
  // The reserved blocks at the end are left out of the search. HFS Plus keeps its alternate volume
  // header there, so counting them would put the last used block at the end of even a nearly empty
  // volume.
  const uint32_t total = hfs_fs_total_blocks(volume), reserved = hfs_fs_trailing_reserved_blocks(volume);
  // The subtraction below is unsigned: a reserved count above the total would wrap to a huge
  // limit, and an equal one would leave nothing to search.
  if (total <= reserved)
    return {};
  uint32_t block = 0;
  if (hfs_find_last_used_block(volume, &block, total - reserved, partitionSupportJobContinue, &controller) < 0)
    return {};
  return std::any(uint32_t(block));
}

// ---------------------------------------------------------------- questions

std::optional<bool> HFSPartitionSupportObject::isEditableProperty(const std::string &key) {
  // Always gives an answer, never an empty optional: true for case sensitivity and false for the
  // other keys. The match is by key, whereas couldSetProperty goes by the visible name.
  return key == kHFSPropCaseSensitive;
}

// The match is by localised name, so the text here has to stay the one the property was built
// with, in the same language. A nil value is refused whatever the property.
std::optional<bool> HFSPartitionSupportObject::couldSetProperty(const TMProperty &property, const TMValue &value) {
  return property.name() == KXLocalizedString("Case Sensitive") && !value.isNil();
}

// Works from the properties of the last read and does not touch the disk. Until the background
// search has given a last used block there is nothing to compare with, so no warning is given for
// any size.
std::vector<std::string> HFSPartitionSupportObject::warningsForResizeTo(uint64_t size) const {
  const PartitionObj &p = partition();
  const uint64_t lastUsed = p.getFilesystemProperty(kHFSPropLastUsedBlock).uint64Value();
  const uint64_t blockSize = p.getFilesystemProperty(kPropClusterSize).uint64Value();
  const PartitionMap *map = p.partitionMap();
  const uint64_t mapBlock = map ? map->blockSize() : 512;
  // Absence is tested on the value itself and not by comparing with 0, since block 0 is a possible
  // last used block. A missing allocation block size also ends the question.
  if (p.getFilesystemProperty(kHFSPropLastUsedBlock).isNil() || blockSize == 0)
    return {};
  uint64_t needed = blockSize * lastUsed / mapBlock + 1;
  if (blockSize < 1024)
    needed++;
  if (size >= needed)
    return {};
  return {KXLocalizedString("Tamsel will need to compact this volume before shrinking to the specified size. If your "
                            "volume is too fragmented it may not succeed in which case you will need to use "
                            "Fennick\xE2\x80\x99s Compact algorithm. Compacting will also mean the shrink operation "
                            "takes slightly longer.")};
}

// ---------------------------------------------------------------- format parameters

namespace {

// These are the keys of a format request. The four flag keys double as lookup texts for the
// localiser in formattedParametersFromFormatParameters, so changing one changes both what a
// request must contain and what the user reads.
const char *const kHFSFormatWrapped = "Wrapped";
const char *const kHFSFormatJournaled = "Journaled";
const char *const kHFSFormatCaseSensitive = "Case Sensitive";
const char *const kHFSFormatLegacy = "Legacy HFS";
const char *const kHFSFormatJournalDevice = "Journal Device";
constexpr const char *kZeroUUID = "00000000-0000-0000-0000-000000000000";

// A flag key counts as set when its value is the null object or a number
// whose Boolean value is YES (a Boolean YES is such a number): the reading
// of the preview and of the queue's rules too.
bool flagValueSet(const FormatValue &value) { return value.isSetFlag(); }

// The GUID partition a journal-device reference names, through the
// request's operation controller; null when there is none.
std::shared_ptr<PartitionObj> journalPartition(const FormatParameters &parameters, const FormatValue &value) {
  // Two entries of the request are needed, the reference itself and the operation controller. The
  // partition is looked up in the controller's frozen map of that disk, so it is found as the
  // controller has it, not by reading the disk.
  std::shared_ptr<PartitionRef> ref = value.partitionRef();
  const FormatValue *holder = parameters.find(kFormatOperationController);
  std::shared_ptr<KXOperationControllerServices> controller = holder ? holder->operationController() : nullptr;
  if (!ref || !controller)
    return nullptr;
  FrozenPartitionMapRef map = controller->partitionMapForDevice(kxDiskFromMapDevice(ref->disk()), 0);
  // A journal device is recorded by partition UUID, which GUID table entries carry, so a partition
  // in any other kind of map is refused.
  if (!map || !dynamic_cast<const GPTPartitionMap *>(map.get()))
    return nullptr;
  return map->partitionByID(ref->partitionID());
}

// The journal partition as the inspector shows it.
std::string journalDeviceDisplay(const FormatParameters &parameters, const FormatValue &value) {
  // Follows the "UUID (bsd)" form of journalDeviceText when the partition is found and has a UUID.
  // Otherwise it shows disk and partition names, with the name kept in the reference when the
  // partition itself cannot be found.
  std::shared_ptr<PartitionRef> ref = value.partitionRef();
  std::shared_ptr<PartitionObj> partition = journalPartition(parameters, value);
  const std::string diskName = ref && ref->disk() ? kxDiskFromMapDevice(ref->disk())->bestName() : std::string();
  const std::string partitionName = partition ? partition->displayName() : (ref ? ref->partitionName() : std::string());
  if (partition && !partition->uuid().empty()) {
    const std::string bsd = partition->bsdName();
    return bsd.empty() ? partition->uuid() : partition->uuid() + " (" + bsd + ")";
  }
  return substitute(substitute(KXLocalizedString("%@\xE2\x80\x94%@"), diskName), partitionName);
}

} // namespace

// Fills the engine's record in one pass over the request. It fails only for the journal device:
// when its partition is not found, or when that partition has no UUID at commit.
// partition_block_size stays 0, so callers must set it before they pass the record to the engine.
// The name pointer leads to text shared by the thread, so a later call with a volume name
// invalidates the name in an earlier record.
bool HFSPartitionSupportClass::HFSPSCgetParameters(hfs_format_parameters *record, const FormatParameters &parameters,
                                                   bool forCommit) {
  // Fields that no key mentions have to be 0, not whatever lay on the caller's stack, because the
  // record is usually declared without an initialiser and the flags are added with "or".
  std::memset(record, 0, sizeof *record);
  // The name's text lives as long as the process's copy of the last request
  // of this thread (the record keeps a pointer).
  thread_local std::string volumeName;
  for (const auto &[key, value] : parameters) {
    if (key == kHFSFormatWrapped) {
      if (flagValueSet(value))
        record->flags |= HFS_FORMAT_WRAPPED;
    } else if (key == kHFSFormatJournaled) {
      if (flagValueSet(value))
        record->flags |= HFS_FORMAT_JOURNALED;
      // A number serves twice: unless it is 0 it turns the journal on, and it is also the size.
      // 8388608 sets the flag and asks for 8 MiB. The null object sets the flag alone and leaves
      // the size at 0.
      if (value.isNumber())
        record->journal_size = value.uint64Value();
      else if (value.isString())
        record->journal_size = std::strtoull(value.stringValue().c_str(), nullptr, 10);
    } else if (key == kHFSFormatCaseSensitive) {
      if (flagValueSet(value)) {
        // Case sensitivity takes both the HFSX type and the flag, since an HFSX volume may also be
        // case insensitive.
        record->type = HFS_FORMAT_HFSX;
        record->flags |= HFS_FORMAT_CASE_SENSITIVE;
      }
    } else if (key == kHFSFormatLegacy) {
      if (flagValueSet(value))
        record->type = HFS_FORMAT_HFS;
    } else if (key == kFormatVolumeName) {
      volumeName = value.stringValue();
      record->volume_name = volumeName.c_str();
    } else if (key == kHFSFormatJournalDevice) {
      std::shared_ptr<PartitionObj> partition = journalPartition(parameters, value);
      if (!partition)
        return false;
      const std::string uuid = partition->uuid();
      // A preview accepts a journal partition that has no UUID yet and writes a zero UUID in its
      // place. At commit the volume has to name the real partition, so the request is refused
      // instead.
      if (uuid.empty() && forCommit)
        return false;
      std::snprintf(record->journalDeviceUUID, sizeof record->journalDeviceUUID, "%s",
                    uuid.empty() ? kZeroUUID : uuid.c_str());
      // The journal takes the whole partition, which is why addWarnings tells the user that the
      // data on it will be lost.
      record->journal_size = partition->sizeInBytes();
    } else if (key == kFormatFilesystemSupportClass || key == kFormatOperationController) {
      // These two entries steer the request and the journal lookup and mean nothing to the engine.
      // Without this branch they would be logged as unrecognised.
      continue;
    } else {
      // An unknown key is reported but does not fail the request.
      log_printf("HFS formatter ignoring unrecognised parameter \"%s\"\n", key.c_str());
    }
  }
  return true;
}

// Reads the request as a preview does, so a journal partition without a UUID does not make it
// invalid. The size is in bytes, and the real block size has to come from the caller because no
// partition is at hand here.
bool HFSPartitionSupportClass::validateParameters(const FormatParameters &parameters, uint64_t size,
                                                  uint32_t partitionBlockSize) {
  hfs_format_parameters record;
  if (!HFSPSCgetParameters(&record, parameters, false))
    return false;
  record.partition_block_size = partitionBlockSize;
  return hfs_fs_validate_format_parameters(size, &record);
}

// Builds the items in the order in which the request holds its keys, leaving out switches that are
// not set. A request with a set Journaled key and then the name Data reads, in English, as
// Journaled followed by the volume name in quotation marks.
std::string HFSPartitionSupportClass::formattedParametersFromFormatParameters(const FormatParameters &parameters) const {
  const bool journalDevice = parameters.contains(kHFSFormatJournalDevice);
  std::string text;
  for (const auto &[key, value] : parameters) {
    std::string item;
    // Journaled takes this branch only when no journal device is given. With a device it falls to
    // the next branch and is skipped, as the device item already implies a journal.
    if (key == kHFSFormatWrapped || key == kHFSFormatCaseSensitive || key == kHFSFormatLegacy ||
        (key == kHFSFormatJournaled && !journalDevice)) {
      if (!parameters.isFlagSet(key))
        continue;
      item = KXLocalizedString(key.c_str());
    } else if (key == kHFSFormatJournaled) {
      continue;
    } else if (key == kFormatVolumeName) {
      item = substitute(KXLocalizedString("Volume Name: \xE2\x80\x9C%@\xE2\x80\x9D"), value.stringValue());
    } else if (key == kHFSFormatJournalDevice) {
      std::shared_ptr<PartitionRef> ref = value.partitionRef();
      std::shared_ptr<PartitionObj> partition = journalPartition(parameters, value);
      const std::string diskName = ref && ref->disk() ? kxDiskFromMapDevice(ref->disk())->bestName() : std::string();
      const std::string partitionName = partition ? partition->displayName() : (ref ? ref->partitionName() : "");
      item = substitute(substitute(KXLocalizedString("Journal Device: %@\xE2\x80\x94%@"), diskName), partitionName);
    } else if (key == kFormatFilesystemSupportClass) {
      continue;
    } else {
      // An unexpected key is shown together with its value instead of being dropped, so the text
      // does not hide part of the request.
      item = substitute(substitute(KXLocalizedString("<Unknown Parameter: %@ = %@>"), key), value.description());
    }
    if (!text.empty())
      text += ", ";
    text += item;
  }
  return text;
}

void HFSPartitionSupportClass::addWarnings(std::vector<std::string> &warnings,
                                           const FormatOperationFacts &operation) const {
  // The limit is 4 MiB below 16 TiB, and a partition of exactly that size gets no warning yet.
  if (operation.partitionSizeInBytes() > 0xFFFFFC00000ull)
    warnings.push_back(KXLocalizedString("Mac OS X may not work correctly with volumes over 16TB (slightly less in reality)"));
  if (operation.formatParameters().contains(kHFSFormatJournalDevice))
    warnings.push_back(KXLocalizedString("All data on the journal partition will be lost."));
}

// ---------------------------------------------------------------- formatting

void HFSPartitionSupportObject::runFormatUIForController(TMDiskAccessController *controller) {
  // The sheets come from outside this class; when none are provided the call does nothing.
  if (auto sheets = partitionSupportFormatSheets())
    sheets->runHFSFormatSheet(controller, partition());
}

// Recomputes where the embedded volume lies from the partition's size, without reading the disk,
// so it has to run after the partition has taken its new size. A volume without a wrapper needs
// nothing and counts as success. When the geometry cannot be computed, the properties stay as they
// were and the result is false.
bool HFSPartitionSupportObject::updateSizesAfterResize() {
  PartitionObj &p = partition();
  if (!p.getFilesystemProperty(kHFSPropWrapped).boolValue())
    return true;
  const PartitionMap *map = p.partitionMap();
  const uint64_t mapBlock = map ? map->blockSize() : 512;
  const uint32_t realBlock = map ? realBlockSizeOf(*map) : 512;
  hfs_wrapper_geometry geometry{};
  const uint32_t embeddedBlock = uint32_t(p.getFilesystemProperty(kPropClusterSize).uint64Value());
  if (hfs_compute_wrapper_geometry(p.sizeInBytes(), embeddedBlock, realBlock, &geometry) != 0)
    return false;
  // first_alloc_sector counts units of 512 bytes whatever the device block is, while
  // embedded_start counts wrapper blocks, so the two need different factors before they can be
  // added.
  const uint64_t offset =
      uint64_t(geometry.first_alloc_sector) * 512 + uint64_t(geometry.embedded_start) * geometry.wrapper_block_size;
  const uint64_t length = uint64_t(geometry.embedded_count) * geometry.wrapper_block_size;
  // Only the offset and the length are new. The minimum and maximum are carried over from the
  // existing properties, because the geometry says nothing about how full the embedded volume is.
  auto group = std::make_shared<TMPropertyList>(TMPropertyList{
      property(kHFSPropWrappedOffset, "Offset", kTMPropertyTypeBlockNumber, TMValue(uint64_t(offset / mapBlock))),
      property(kHFSPropWrappedSize, "Length", kTMPropertyTypeSizeBlocks, TMValue(uint64_t(length / mapBlock))),
      property(kHFSPropWrappedMinimumSize, "Minimum length", kTMPropertyTypeSizeBlocks,
               p.getFilesystemProperty(kHFSPropWrappedMinimumSize)),
      property(kHFSPropWrappedMaximumSize, "Maximum length", kTMPropertyTypeSizeBlocks,
               p.getFilesystemProperty(kHFSPropWrappedMaximumSize)),
  });
  // The current list is shared and const, so a copy is changed and then set. Others who hold the
  // old list keep seeing it unaltered.
  auto list = p.filesystemProperties() ? std::make_shared<TMPropertyList>(*p.filesystemProperties())
                                       : std::make_shared<TMPropertyList>();
  TMPropertyRef rebuilt = property(kHFSPropWrappedGroup, "Wrapped filesystem", kTMPropertyTypeNil, TMValue(), group);
  bool replaced = false;
  for (auto &entry : *list)
    if (entry && entry->key() == kHFSPropWrappedGroup) {
      entry = rebuilt;
      replaced = true;
    }
  // Index 5 is the place the reading gives the group. A list with fewer entries takes it at its
  // end, since an insertion beyond the end would be undefined.
  if (!replaced)
    list->insert(list->begin() + std::min<size_t>(5, list->size()), rebuilt);
  p.setFilesystemProperties(list);
  return true;
}

// The request must be meant for this class, its parameters must be readable, and the partition
// must still be the one in its map. Without commit the result is the engine's verdict on the
// parameters; with commit the volume is created at the start of the partition's cache. Because the
// parameters are read with the context's commit state, a journal partition without a UUID passes
// the preview but not the real format.
bool HFSPartitionSupportObject::formatVolumeWithParameters(const FormatParameters &parameters,
                                                           KXOperationContext &context,
                                                           PartOperationDelegate *delegate) {
  if (!parameters.isForSupportClass(HFSPartitionSupportClass::shared()))
    return false;
  hfs_format_parameters record;
  if (!HFSPartitionSupportClass::HFSPSCgetParameters(&record, parameters, context.shouldCommit()))
    return false;
  PartitionObj &p = partition();
  PartitionMap *map = p.partitionMap();
  std::shared_ptr<PartitionObj> shared = sharedPartition();
  if (!map || !shared)
    return false;
  record.partition_block_size = realBlockSizeOf(*map);
  std::shared_ptr<DiskCache> cache = context.cacheForPartition(shared, &kPartitionSupportWindowWriteOptions);
  if (!context.shouldCommit())
    return hfs_fs_validate_format_parameters(p.sizeInBytes(), &record);
  PartitionSupportProgress::formatWillStart(delegate);
  // The engine collects errors across calls, so they are cleared first and a trace taken
  // afterwards belongs to this format.
  hfs_clear_errors();
  HFSVolume *volume = cache && cache->cache() ? hfs_fs_create(cache->cache(), 0, p.sizeInBytes(), &record) : nullptr;
  if (!volume)
    return false;
  PartitionSupportProgress::formatDidFinish(delegate);
  hfs_fs_close(volume);
  return true;
}

// A missing request is measured as an empty one. When the parameters cannot be read or the engine
// gives a negative answer, the partition's present size is returned, so the format does not seem
// to permit a smaller partition.
uint64_t HFSPartitionSupportObject::minimumSizeAfterFormatWithParameters(const FormatParameters *parameters) {
  PartitionObj &p = partition();
  hfs_format_parameters record;
  if (!HFSPartitionSupportClass::HFSPSCgetParameters(&record, parameters ? *parameters : FormatParameters(), false))
    return p.size();
  const PartitionMap *map = p.partitionMap();
  record.partition_block_size = map ? realBlockSizeOf(*map) : 512;
  const int64_t bytes = hfs_fs_compute_minimum_format_size(&record);
  const uint64_t block = p.blockSize() ? p.blockSize() : 512;
  return bytes < 0 ? p.size() : uint64_t(bytes) / block;
}

uint64_t HFSPartitionSupportObject::maximumSizeAfterFormatWithParameters(const FormatParameters *parameters) {
  const PartitionMap *map = partition().partitionMap();
  const uint64_t block = map ? map->blockSize() : 512;
  // A wrapped volume is bound by the wrapper's own limit, unless the engine's large-wrapper option
  // is on; then the general limit below applies to it too.
  if (parameters && parameters->isFlagSet(kHFSFormatWrapped) && !(hfs_option_flags & HFS_OPTION_LARGE_WRAPPER))
    return HFS_WRAPPER_MAX_SIZE / block;
  return 0xFFFFFFFE00000001ull / block;
}

// Predicts what a read would show after the format, without touching the disk. The UUID, the file
// and folder counts and the free space are left out, since they exist only once the volume does.
// Null means that a wrapper was asked for and its geometry or its embedded volume is not possible
// at this size.
std::shared_ptr<const TMPropertyList>
HFSPartitionSupportObject::filesystemPropertiesAfterFormatWithParameters(const FormatParameters *given) {
  const FormatParameters parameters = given ? *given : FormatParameters();
  PartitionObj &p = partition();
  const PartitionMap *map = p.partitionMap();
  const uint64_t mapBlock = map ? map->blockSize() : 512;
  const uint32_t realBlock = map ? realBlockSizeOf(*map) : 512;
  const uint64_t bytes = p.sizeInBytes();
  const uint32_t defaultBlock = hfs_default_block_size(bytes);

  std::string type;
  uint64_t version = 4;
  // wrapped becomes true only in the plain HFS Plus branch, so a legacy or case-sensitive request
  // shows no wrapper and skips the geometry work below.
  bool caseSensitive = false, wrapped = false, journaled = parameters.contains(kHFSFormatJournaled);
  if (parameters.contains(kHFSFormatLegacy)) {
    type = KXLocalizedString("HFS (Mac OS Standard)");
    version = 0;
    journaled = false;
  } else if (parameters.isFlagSet(kHFSFormatCaseSensitive)) {
    // Read as the format reads it: a "Case Sensitive" set to NO (as the
    // case conversions' rules leave a queued format) makes HFS Plus.
    type = KXLocalizedString("HFSX (Mac OS Extended)");
    version = 5;
    caseSensitive = true;
  } else {
    type = KXLocalizedString("HFS+ (Mac OS Extended)");
    wrapped = parameters.isFlagSet(kHFSFormatWrapped);
  }
  const FormatValue *name = parameters.find(kFormatVolumeName);

  auto list = std::make_shared<TMPropertyList>();
  list->push_back(property(kPropVolumeName, "Volume name", kTMPropertyTypeString,
                           name ? TMValue(name->stringValue()) : TMValue()));
  list->push_back(property(kPropFSType, "Type", kTMPropertyTypeString, TMValue(type)));
  list->push_back(property(kHFSPropVersion, "Version", kTMPropertyTypeNumber, TMValue(version)));
  list->push_back(TMProperty::boolPropertyWithKey(kHFSPropCaseSensitive, KXLocalizedString("Case Sensitive"),
                                                  caseSensitive));
  list->push_back(TMProperty::boolPropertyWithKey(kHFSPropWrapped, KXLocalizedString("Has wrapper"), wrapped));
  // The flags of a new volume: journaled or nothing.
  TMPropertyRef flags = flagsProperty(journaled ? 1u << 13 : 0);
  // The children belong to a const property, so they are copied and the flags property is built
  // again around the shortened copy.
  auto children = std::make_shared<TMPropertyList>(*flags->children());
  children->pop_back(); // no "Cleared Unused B-Tree Nodes" before the volume exists
  list->push_back(property(kHFSPropFlags, "Flags", flags->type().c_str(), flags->value(), children));
  list->push_back(TMProperty::propertyWithKey(kPropClusterSize, KXLocalizedString("Allocation block size"),
                                              kTMPropertyTypeSizeBytes, TMValue(uint64_t(defaultBlock))));

  if (wrapped) {
    hfs_format_parameters record;
    if (!HFSPartitionSupportClass::HFSPSCgetParameters(&record, parameters, false))
      return nullptr;
    hfs_wrapper_geometry geometry{};
    if (hfs_compute_wrapper_geometry(bytes, defaultBlock, realBlock, &geometry) != 0)
      return nullptr;
    // From here the record describes the embedded volume alone. The wrapper bit has to go and the
    // size checked is that of the embedded part; otherwise the engine would judge a wrapper inside
    // the wrapper.
    record.flags &= uint8_t(~HFS_FORMAT_WRAPPED);
    record.partition_block_size = realBlock;
    const uint64_t embeddedBytes = uint64_t(geometry.embedded_count) * geometry.wrapper_block_size;
    if (!hfs_fs_validate_format_parameters(embeddedBytes, &record))
      return nullptr;
    const uint64_t offset =
        uint64_t(geometry.first_alloc_sector) * 512 + uint64_t(geometry.embedded_start) * geometry.wrapper_block_size;
    // This is a size in bytes, and a negative value means the engine could not work it out, in
    // which case the group shows 0.
    const int64_t minimum = hfs_fs_compute_format_size(embeddedBytes, &record);
    // The maximum is 0xFFFFFFFF embedded blocks, counted in map blocks. With 4096-byte blocks on
    // 512-byte map blocks that is 8 times 4,294,967,295, or 34,359,738,360.
    auto group = std::make_shared<TMPropertyList>(TMPropertyList{
        property(kHFSPropWrappedOffset, "Offset", kTMPropertyTypeBlockNumber, TMValue(uint64_t(offset / mapBlock))),
        property(kHFSPropWrappedSize, "Length", kTMPropertyTypeSizeBlocks, TMValue(uint64_t(embeddedBytes / mapBlock))),
        property(kHFSPropWrappedMinimumSize, "Minimum Length", kTMPropertyTypeSizeBlocks,
                 TMValue(uint64_t(minimum < 0 ? 0 : uint64_t(minimum) / mapBlock))),
        property(kHFSPropWrappedMaximumSize, "Maximum Length", kTMPropertyTypeSizeBlocks,
                 TMValue(uint64_t(geometry.embedded_block_size / mapBlock * 0xFFFFFFFFull))),
    });
    // This list has no UUID entry, so index 5 comes after "Has wrapper" here, whereas in a list
    // that was read it comes right after "Case Sensitive".
    list->insert(list->begin() + 5,
                 property(kHFSPropWrappedGroup, "Wrapped Filesystem", kTMPropertyTypeNil, TMValue(), group));
  }
  if (const FormatValue *device = parameters.find(kHFSFormatJournalDevice))
    list->push_back(property(kHFSPropJournalDevice, "Journal device", kTMPropertyTypeString,
                             TMValue(journalDeviceDisplay(parameters, *device))));
  return list;
}

// ---------------------------------------------------------------- writing

bool HFSPartitionSupportObject::resizeVolumeToSize(uint64_t size, KXOperationContext &context,
                                                   PartOperationDelegate *delegate, uint32_t options, Error *error) {
  // The caller's error is emptied first, so a failure that sets none, such as a partition outside
  // any map, does not leave an older error behind.
  if (error)
    *error = Error();
  PartitionObj &p = partition();
  PartitionMap *map = p.partitionMap();
  std::shared_ptr<PartitionObj> shared = sharedPartition();
  if (!map || !shared)
    return false;
  const uint32_t mapBlock = map->blockSize(), realBlock = realBlockSizeOf(*map);

  // The cache: the partition's own, or the whole disk at its base.
  uint64_t offset = 0;
  // resizeCache sets the offset to match the cache it returns, and the open below passes it on, so
  // both cases share the same code.
  std::shared_ptr<DiskCache> diskCache = resizeCache(context, shared, options, offset);

  // The volume is changed before the map entry, so a failed engine resize leaves the entry as it
  // was. A preview skips the engine and changes only the entry, after checking that the filesystem
  // is known to be valid or that the force option is set.
  if (context.shouldCommit()) {
    // The volume itself.
    hfs_clear_errors();
    // The partition still has its old size at this point, which is the size the existing volume
    // has to be opened with.
    HFSVolume *volume = diskCache && diskCache->cache()
                            ? hfs_open(diskCache->cache(), offset, 0, p.sizeInBytes(), "w")
                            : nullptr;
    if (!volume) {
      if (error)
        *error = supportError(kPartitionSupportErrorCannotOpen,
                              substitute(KXLocalizedString("Unable to open filesystem; HFS errors:\n\n%@"),
                                         hfs_error_trace_string()));
      return false;
    }
    // The last phase is shared by the whole process, so what an earlier resize left has to go
    // before the new progress object uses it.
    resizePhase.reset();
    PartitionSupportProgress progress(resizePhase, hfsResizePhaseName, delegate);
    const uint32_t flags = (options & kPartitionSupportResizeKeepEmbeddedInPlace) ? HFS_RESIZE_KEEP_EMBEDDED_IN_PLACE : 0;
    // The size arrives in map blocks and the engine wants bytes. After this call only the returned
    // handle is used and closed; the one passed in is not touched again.
    HFSVolume *resized = hfs_fs_resize(volume, size * mapBlock, resize_progress, &progress, flags, realBlock);
    if (!resized) {
      if (error)
        *error = resizeErrorForEngineError(hfs_last_error());
      return false;
    }
    hfs_fs_close(resized);
  } else if (!(options & kPartitionSupportResizeForce) && p.filesystemValidity() != kFilesystemValidityValid) {
    // A preview of a volume not known to be valid.
    return false;
  }

  // The entry follows.
  if (!(options & kPartitionSupportResizeKeepEmbeddedInPlace) || !p.getFilesystemProperty(kHFSPropWrapped).boolValue())
    return map->resizePartitionWithID(p.partitionID(), size);

  // A wrapped volume kept in place: the entry's base moves so that the
  // embedded volume stays where it lies.
  hfs_wrapper_geometry geometry{};
  const uint32_t embeddedBlock = uint32_t(p.getFilesystemProperty(kPropClusterSize).uint64Value());
  // The geometry is computed for the new size. It is needed because the embedded volume's distance
  // from the start of the wrapper depends on that size.
  if (hfs_compute_wrapper_geometry(size * mapBlock, embeddedBlock, realBlock, &geometry) != 0) {
    if (error)
      *error = Error("HFSErrorDomain", 1);
    return false;
  }
  const int64_t newOffset =
      int64_t((uint64_t(geometry.first_alloc_sector) * 512 + uint64_t(geometry.embedded_start) * geometry.wrapper_block_size) /
              mapBlock);
  // The old offset is already in map blocks and comes from the properties, so these must still
  // describe the volume as it was before the resize.
  const int64_t oldOffset = int64_t(p.getFilesystemProperty(kHFSPropWrappedOffset).uint64Value());
  // The embedded volume lies at the base plus its offset, and that sum has to stay the same. With
  // base 1000, old offset 104 and new offset 120 the new base is 984, and 984 + 120 equals 1000 +
  // 104.
  return map->resizeAndMovePartitionWithID(p.partitionID(), size, p.base() + oldOffset - newOffset);
}

// Both positions are in bytes on the disk, and the size is in bytes too. The volume must lie
// inside the partition before and after the move, so the map entry has to cover both places by the
// time this runs.
bool HFSPartitionSupportObject::moveVolumeAt(int64_t from, uint64_t size, int64_t to, KXOperationContext &context) {
  PartitionObj &p = partition();
  std::shared_ptr<PartitionObj> shared = sharedPartition();
  if (!shared || from < 0 || to < 0)
    return false;
  const int64_t base = p.baseInBytes();
  const int64_t end = base + int64_t(p.sizeInBytes());
  // The test for the end comes before the subtraction, so the cast to unsigned never sees a
  // negative number, and no sum is formed that could overflow. With a partition from 1,000,000 to
  // 5,000,000 and a size of 3,000,000, position 2,000,000 just fits and 2,000,001 does not.
  const auto inside = [&](int64_t at) { return at >= base && at <= end && uint64_t(end - at) >= size; };
  if (!inside(from) || !inside(to))
    return false;
  hfs_clear_errors();
  std::shared_ptr<DiskCache> cache = context.cacheForPartition(shared, &kPartitionSupportWindowWriteOptions);
  if (!cache || !cache->cache())
    return false;
  // The cache counts from the start of the partition, so the disk positions are made relative to
  // its base, here and for the target below.
  HFSVolume *volume = hfs_open(cache->cache(), uint64_t(from - base), 0, size, "w");
  if (!volume)
    return false;
  // The delegate is a plain pointer owned elsewhere. The shared pointer to the operation is kept
  // in this scope so that the operation stays alive while the move reports to it.
  std::shared_ptr<PartOperation> operation = context.currentOperation();
  PartOperationDelegate *delegate = operation ? operation->delegate() : nullptr;
  return hfs_fs_move(volume, uint64_t(to - base), BM_RESTORE_ON_FAILURE, moveProgress, delegate) >= 0;
}

// The context needs a shared pointer, while this object only refers to its partition, so the map
// is asked for the partition of the same ID. The result counts only when it is the very same
// object; a partition without a map, or one whose ID now leads to another object, gives null and
// the writers refuse to work.
std::shared_ptr<PartitionObj> HFSPartitionSupportObject::sharedPartition() const {
  const PartitionMap *map = partition().partitionMap();
  std::shared_ptr<PartitionObj> p = map ? map->partitionByID(partition().partitionID()) : nullptr;
  return p.get() == &partition() ? p : nullptr;
}

bool HFSPartitionSupportObject::setVolumeName(const std::string &name, KXOperationContext &context) {
  // The name is brought into its stored form before anything else, so the comparison below is
  // between like forms: a composed letter typed by the user matches the decomposed one on the
  // volume, and nothing is written.
  std::optional<std::string> stored = fileSystemRepresentation(name);
  if (!stored)
    return false;
  PartitionObj &p = partition();
  if (p.filesystemName() && *p.filesystemName() == *stored)
    return true;

  hfs_clear_errors();
  std::shared_ptr<PartitionObj> shared = sharedPartition();
  if (!shared)
    return false;
  std::shared_ptr<DiskCache> cache = context.cacheForPartition(shared, &kPartitionSupportWindowWriteOptions);
  HFSVolume *volume = openVolume(cache, p, "w");
  if (!volume)
    return false;
  bool ok = hfs_fs_set_volume_name(volume, stored->c_str()) == 0;
  // The wrapper has a name of its own, so both levels are renamed. If the embedded volume cannot
  // be opened or renamed the result is false, although the wrapper already has the new name.
  if (ok && hfs_fs_is_wrapper(volume)) {
    HFSVolume *embedded = hfs_fs_open_embedded(volume, "w");
    ok = embedded && hfs_fs_set_volume_name(embedded, stored->c_str()) == 0;
    hfs_fs_close(embedded);
  }
  hfs_fs_close(volume);
  return ok;
}

// Gives the copied volume the partition's name and a new volume ID, so that it can be told from
// its source. Both are done at each level, and the loop ends at the first volume that is not a
// wrapper. A failure on the embedded volume leaves the wrapper already changed.
bool HFSPartitionSupportObject::finishCloningPartitionWithContext(KXOperationContext &context) {
  PartitionObj &p = partition();
  std::shared_ptr<PartitionObj> shared = sharedPartition();
  std::shared_ptr<DiskCache> cache =
      shared ? context.cacheForPartition(shared, &kPartitionSupportWindowWriteOptions) : nullptr;
  HFSVolume *volume = openVolume(cache, p, "w");
  if (!volume) {
    log_printf("Unable to open HFS volume");
    return false;
  }
  // A name that has no file-system representation is passed on as it is instead of failing the
  // clone, unlike in setVolumeName, which refuses it.
  const std::string name = fileSystemRepresentation(p.name()).value_or(p.name());
  // The wrapper first, then the volume inside it.
  for (;;) {
    if (hfs_fs_set_volume_name(volume, name.c_str()) != 0) {
      hfs_fs_close(volume);
      log_printf("Failed to set volume name");
      return false;
    }
    hfs_fs_new_volume_id(volume);
    if (!hfs_fs_is_wrapper(volume))
      break;
    HFSVolume *embedded = hfs_fs_open_embedded(volume, "w");
    if (!embedded) {
      hfs_fs_close(volume);
      log_printf("Failed to open wrapped volume");
      return false;
    }
    // The wrapper is closed only after the embedded volume has been opened through it. The handle
    // then passes to the embedded volume, so exactly one volume is open at the top of each round.
    hfs_fs_close(volume);
    volume = embedded;
  }
  hfs_fs_close(volume);
  return true;
}

// Gives the bitmap, or null when the volume cannot be opened or the engine cannot fill the bitmap.
// With a context the cache belongs to that context and stays open; without one it comes from the
// shared controller and is closed here.
std::shared_ptr<KXUsedBitmap> HFSPartitionSupportObject::usedBitmapWithContext(KXOperationContext *context,
                                                                               uint32_t options) {
  PartitionObj &p = partition();
  std::shared_ptr<DiskCache> cache;
  bool ownCache = false;
  if (context) {
    std::shared_ptr<PartitionObj> shared = sharedPartition();
    const KXDiskCacheOptions readOnly;
    cache = shared ? context->cacheForPartition(shared, &readOnly) : nullptr;
  } else if (std::shared_ptr<PartMapController> controller = PartMapController::sharedController()) {
    cache = controller->diskCacheForPartition(p, nullptr);
    ownCache = true;
  }
  // A cache that could not be had is still null here, and openVolume answers that with a null
  // volume, so no separate test is needed.
  HFSVolume *volume = openVolume(cache, p, "r");
  std::shared_ptr<KXUsedBitmap> bitmap;
  if (volume) {
    bitmap = KXUsedBitmap::create();
    if (hfs_fs_get_used_bitmap(volume, bitmap->usedBitmap(), options) != 0)
      bitmap.reset();
    hfs_fs_close(volume);
  }
  // The closing comes after the volume has been closed, and only for the controller's cache;
  // closing a context's cache would take it away from the rest of the operation.
  if (ownCache && cache)
    cache->close();
  return bitmap;
}
