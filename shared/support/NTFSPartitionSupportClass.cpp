/*
 * Reads, checks, resizes, formats and renames NTFS volumes by driving the NTFS engine over a disk
 * cache. The methods that touch a volume share one pattern: get a cache, open a VolumeHandle on
 * it, work, then give up the handle before closing or releasing the cache beneath it. Reading
 * takes several passes, because the consistency check runs as a background job whose verdict is
 * left in the map controller for a later updateFileSystemData to pick up. That verdict decides
 * whether the partition gets size limits and counts as valid, which an unforced resize relies on
 * when it is not committing.
 */
#include "shared/support/NTFSPartitionSupportClass.h"

#include <cerrno>
#include <cstdio>

#include "libntfs/ntfs.h"
#include "platform/foundation/error.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/controllers/PartMapController.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "shared/maps/pc/chs.h"
#include "shared/model/DiskRegion.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionTypeMap.h"
#include "shared/support/PartitionSupportJob.h"
#include "shared/support/PartitionSupportProgress.h"
#include "shared/support/WholeDiskVolumeProbe.h"
#include "shared/support/bitmaps/KXUsedBitmap.h"

// The detail under this key, held by the map controller for each partition and device, takes one
// of the three values below. Having no detail at all means that no check has been started.
const char *const kConsistencyKey = "kConsistencyKey";
const char *const kUnknownConsistency = "kUnknownConsistency";
const char *const kConsistent = "kConsistent";
const char *const kInconsistent = "kInconsistent";
// The value is stored as a uint64_t and must be read as exactly that type, since std::any_cast
// does not convert between number types.
const char *const kNumUsedClusters = "kNumUsedClusters";
const char *const kNTFSPropVolumeFlags = "kNTFSPropVolumeFlags";
const char *const kNTFSPropVersion = "kNTFSPropVersion";
const char *const kNTFSPropInconsistent = "kNTFSPropInconsistent";
const char *const NTFSErrorDomain = "NTFSErrorDomain";

namespace {

const char *const kSourceFile = "shared/NTFSPartitionSupportClass";
constexpr uint32_t kNTFSMBRType = 0x07;
constexpr uint32_t kDefaultClusterSize = 4096;
constexpr uint32_t kDefaultSectorSize = 512;
constexpr size_t kVolumeNameBufferSize = 1024;

// The last phase a resize reported, for all NTFS resizes of the process.
PartitionSupportPhase resizePhase;

// "%@" in a localised format becomes the argument, in order.
std::string substitute(std::string format, const std::string &argument) {
  // Only the first placeholder is replaced, so a format with two of them needs two nested calls.
  const size_t at = format.find("%@");
  if (at != std::string::npos)
    format.replace(at, 2, argument);
  return format;
}

std::string resizePhaseName(uint32_t phase) {
  switch (phase) {
  case NTFS_PHASE_RESIZE:
    return KXLocalizedString("Resizing volume");
  case NTFS_PHASE_RELOCATE:
    return KXLocalizedString("Relocating data");
  default:
    return {};
  }
}

// Gives the engine's free function the untyped signature that KXResourceHolder takes.
void freeVolume(void *volume) { ntfs_free_volume(static_cast<ntfs_volume *>(volume)); }

// Accepts text stored either as a std::string or as a C string. An empty value or one of another
// type gives an empty string, which matches none of the consistency states.
std::string detailString(const std::any &value) {
  if (auto text = std::any_cast<std::string>(&value))
    return *text;
  if (auto text = std::any_cast<const char *>(&value))
    return *text ? *text : "";
  return {};
}

Error supportError(long code, const std::string &description) {
  return Error(PartitionSupportErrorDomain, code, {{kErrorLocalizedDescriptionKey, description}});
}

// The resize error the engine's last error stands for.
Error resizeErrorForEngineError(uint32_t code) {
  switch (code) {
  case NTFS_ENOSPC:
    return supportError(kPartitionSupportErrorCannotShrink,
                        KXLocalizedString("Unable to resize the NTFS filesystem after failing to relocate data. Try "
                                          "running a defragmenter on the volume or increase the size."));
  // A disk error is returned as the system's EIO, while the other cases use the partition support
  // domain.
  case NTFS_EIO:
    return Error::posix(EIO, KXLocalizedString("Unable to resize the NTFS filesystem due to a disk error; either a "
                                               "bad block or a hardware failure."));
  default: {
    char text[160];
    std::snprintf(text, sizeof text,
                  KXLocalizedString("Unable to resize the NTFS filesystem (error %d). Please report.").c_str(),
                  int(code));
    return supportError(kPartitionSupportErrorOther, text);
  }
  }
}

// The map block size (every map counts 512-byte blocks; a partition not yet
// in a map has the same).
uint64_t mapBlockSize(const PartitionObj &partition) {
  const PartitionMap *map = partition.partitionMap();
  return map ? map->blockSize() : 512;
}

// A volume handle, freed without writing unless closed.
struct VolumeHandle {
  // Holds the single owning pointer. Closing, freeing or releasing sets it to null, so the
  // destructor acts only on a handle that is still owned, and a failed allocation simply makes
  // open return false.
  ntfs_volume *vol = ntfs_alloc_volume();
  VolumeHandle() = default;
  VolumeHandle(const VolumeHandle &) = delete;
  VolumeHandle &operator=(const VolumeHandle &) = delete;
  ~VolumeHandle() { free(); }
  // A failed open keeps the handle allocated, because the reason has to be read from it with
  // ntfs_last_error. It goes away with free() or the destructor.
  bool open(cache *c, uint64_t offset, uint64_t size, const char *mode) {
    return vol && c && ntfs_open_volume(vol, c, offset, size, mode) == 0;
  }
  void free() {
    if (vol)
      ntfs_free_volume(vol);
    vol = nullptr;
  }
  void close() {
    if (vol)
      ntfs_close_volume(vol);
    vol = nullptr;
  }
  // Hands the volume to a new owner, which must free it; after this the destructor does nothing.
  ntfs_volume *release() {
    ntfs_volume *v = vol;
    vol = nullptr;
    return v;
  }
};

} // namespace

// ---------------------------------------------------------------- the class

const NTFSPartitionSupportClass &NTFSPartitionSupportClass::shared() {
  static const NTFSPartitionSupportClass cls;
  return cls;
}

std::unique_ptr<PartitionSupportObject> NTFSPartitionSupportClass::makeSupportObject(PartitionObj &partition) const {
  return std::make_unique<NTFSPartitionSupportObject>(partition);
}

// Rounds down to a size the volume can fill exactly. With the defaults, 10000 bytes leave 9488
// after the boot sector, 1296 over from whole clusters, so the result is 8704: 512 plus two
// clusters of 4096.
uint64_t NTFSPartitionSupportClass::roundSizeInBytes(uint64_t bytes, const PartitionObj *partition) const {
  uint64_t cluster = 0, sector = 0;
  if (partition) {
    cluster = partition->getFilesystemProperty(kPropClusterSize).uint64Value();
    sector = partition->getFilesystemProperty(kPropSectorSize).uint64Value();
  }
  // A property that reads as zero falls back to the default, which also keeps the modulo below
  // from dividing by zero.
  if (cluster == 0)
    cluster = kDefaultClusterSize;
  if (sector == 0)
    sector = kDefaultSectorSize;
  // A volume is one boot sector and whole clusters; below one sector no
  // such size fits (the unsigned difference would wrap).
  if (bytes < sector)
    return 0;
  return bytes - (bytes - sector) % cluster;
}

// Builds a one-line summary of the parameters. The support class entry is skipped before the
// separator is added, so it leaves no stray comma, and a key not known here is shown with its
// value rather than dropped.
std::string NTFSPartitionSupportClass::formattedParametersFromFormatParameters(const FormatParameters &parameters) const {
  std::string text;
  for (const auto &[key, value] : parameters) {
    std::string item;
    if (key == kFormatVolumeName)
      item = substitute(KXLocalizedString("Volume Name: \xE2\x80\x9C%@\xE2\x80\x9D"), value.stringValue());
    else if (key == kFormatFilesystemSupportClass)
      continue;
    else
      item = substitute(substitute(KXLocalizedString("<Unknown Parameter: %@ = %@>"), key), value.description());
    if (!text.empty())
      text += ", ";
    text += item;
  }
  return text;
}

// ---------------------------------------------------------------- reading

void NTFSPartitionSupportObject::updateFileSystemData() {
  // Works in passes. The first call for a partition and device reads the basic properties, starts
  // the check and marks the validity pending; calls made while it runs keep it pending; a call
  // after the verdict fills in the free space and size limits, or the inconsistent mark.
  std::shared_ptr<PartMapController> controller = PartMapController::sharedController();
  PartitionObj &p = partition();
  PartitionMap *map = p.partitionMap();
  if (!controller || !map)
    return;
  const KXDiskRef device = kxDiskFromMapDevice(map->device());
  const uint64_t blockSize = map->blockSize();
  std::shared_ptr<PMCDiskCache> diskCache = controller->diskCacheForPartition(p, nullptr);
  if (!diskCache)
    return;
  VolumeHandle volume;
  if (!volume.open(diskCache->cache(), 0, p.sizeInBytes(), "r")) {
    // Only a dirty volume gets properties of its own here. After any other failed open the
    // partition is left as it was.
    if (volume.vol && ntfs_last_error(volume.vol) == NTFS_EDIRTY) {
      auto properties = std::make_shared<TMPropertyList>();
      properties->push_back(
          TMProperty::propertyWithKey(kPropFSType, KXLocalizedString("Type"), kTMPropertyTypeString, "NTFS"));
      properties->push_back(
          TMProperty::boolPropertyWithKey(kNTFSPropInconsistent, KXLocalizedString("Volume dirty"), true));
      p.setFilesystemProperties(properties);
      // The warning is given once: the stored detail makes later calls skip it. An existing detail
      // is not overwritten either.
      if (!controller->valueForKey(kConsistencyKey, p, device).has_value()) {
        controller->addWarning(
            substitute(KXLocalizedString("NTFS volume \xE2\x80\x9C%@\xE2\x80\x9D was not unmounted cleanly. You "
                                         "should run Windows and shut down cleanly if you want to alter this "
                                         "volume safely."),
                       p.displayName()),
            device);
        controller->setValue(std::string(kInconsistent), kConsistencyKey, p, device);
      }
    }
    // The handle goes before the cache it was opened on, an order kept throughout these methods.
    volume.free();
    diskCache->close();
    return;
  }
  ntfs_volume *vol = volume.vol;

  // Only a missing type is filled in; a type the partition already has is left alone.
  if (p.mbrType() == kPartitionNoMBRType)
    p.setMBRType(kNTFSMBRType);

  char name[kVolumeNameBufferSize];
  // A name that cannot be read leaves the partition with no name, while an empty label is shown as
  // "Untitled".
  if (ntfs_get_volume_name(vol, name, sizeof name) != 0) {
    log_printf("ntfs: failed to get volume name");
    p.setFilesystemName(std::nullopt);
  } else {
    p.setFilesystemName(name[0] ? std::string(name) : KXLocalizedString("Untitled"));
  }

  const uint64_t clusterSize = ntfs_cluster_size(vol);
  const uint64_t sectorSize = ntfs_sector_size(vol);
  const uint64_t clusters = ntfs_num_clusters(vol);
  char flags[8];
  // Four hexadecimal digits with leading zeros, so flags of 1 show as "0001".
  std::snprintf(flags, sizeof flags, "%04x", unsigned(ntfs_get_volume_flags(vol)));
  auto properties = std::make_shared<TMPropertyList>();
  properties->push_back(
      TMProperty::propertyWithKey(kPropFSType, KXLocalizedString("Type"), kTMPropertyTypeString, "NTFS"));
  properties->push_back(TMProperty::sizePropertyWithKey(kPropClusterSize, KXLocalizedString("Cluster size"), clusterSize));
  properties->push_back(TMProperty::propertyWithKey(kPropNumClusters, KXLocalizedString("Number of clusters"),
                                                    kTMPropertyTypeNumber, TMValue(clusters)));
  properties->push_back(TMProperty::sizePropertyWithKey(kPropSectorSize, KXLocalizedString("Sector size"), sectorSize));
  properties->push_back(TMProperty::propertyWithKey(kNTFSPropVolumeFlags, KXLocalizedString("Flags"),
                                                    kTMPropertyTypeString, std::string(flags)));
  properties->push_back(TMProperty::propertyWithKey(kPropHiddenSectors, KXLocalizedString("Hidden sectors"),
                                                    kTMPropertyTypeNumber,
                                                    TMValue(uint64_t(ntfs_get_hidden_sectors(vol)))));
  char version[32];
  // The version is added only on a nonzero return, unlike the neighbouring engine calls, where
  // zero means success.
  if (ntfs_get_version(vol, version, sizeof version))
    properties->push_back(TMProperty::propertyWithKey(kNTFSPropVersion, KXLocalizedString("Version"),
                                                      kTMPropertyTypeString, std::string(version)));

  const std::any consistency = controller->valueForKey(kConsistencyKey, p, device);
  const std::string state = detailString(consistency);
  if (!consistency.has_value()) {
    // The check runs as a job, which now owns the volume and the cache.
    controller->setValue(std::string(kUnknownConsistency), kConsistencyKey, p, device);
    // The job's function gets copies of the name and the ID, so it never has to reach the
    // partition object while it runs.
    const std::string partitionName = p.displayName();
    // Releasing the volume empties the local handle, and that is how the end of the method knows
    // to leave both the volume and the cache to the job.
    PartitionSupportJobArgument argument{KXResourceHolder::holderWithResource(volume.release(), freeVolume),
                                         diskCache, device};
    const int64_t partitionID = p.partitionID();
    schedulePartitionSupportJob(
        controller, std::move(argument), partitionID, kConsistencyKey,
        [partitionName, partitionID](const PartitionSupportJobArgument &a, PartMapController &c) -> std::any {
          auto *v = static_cast<ntfs_volume *>(a.volume ? a.volume->resource() : nullptr);
          if (!v)
            return {};
          if (ntfs_check_volume(v, 0) != 0) {
            c.addWarning(substitute(KXLocalizedString("NTFS volume \xE2\x80\x9C%@\xE2\x80\x9D is inconsistent. You "
                                                      "should run Windows and get it to check and fix errors on "
                                                      "this volume."),
                                    partitionName),
                         a.device);
            return std::string(kInconsistent);
          }
          // The count goes in before the verdict, so that a read that
          // finds the volume consistent always finds its count.
          c.setValue(uint64_t(ntfs_used_clusters(v)), kNumUsedClusters, partitionID, a.device);
          return std::string(kConsistent);
        });
    // The properties read so far are still set below; only the free space and the size limits wait
    // for the verdict.
    p.setFilesystemValidity(kFilesystemValidityPending);
  } else if (state == kUnknownConsistency) {
    p.setFilesystemValidity(kFilesystemValidityPending);
  } else if (state == kInconsistent) {
    // Free space and size limits are left out, as they depend on the used cluster count, which the
    // job stores only for a consistent volume.
    properties->push_back(
        TMProperty::boolPropertyWithKey(kNTFSPropInconsistent, KXLocalizedString("Volume inconsistent"), true));
  } else {
    if (state != kConsistent) {
      // Volume and cache are given up before the failure is reported, in case that call does not
      // return. If it does, the empty handle keeps the end of the method from closing the cache
      // twice.
      volume.free();
      diskCache->close();
      tm_assertion_failed(__func__, kSourceFile, "Unexpected consistency");
    }
    const std::any used = controller->valueForKey(kNumUsedClusters, p, device);
    // The pointer form of the cast gives null instead of throwing. Without a count every cluster
    // is taken as used, so free space shows as zero and the minimum size does not drop below what
    // the volume holds now.
    const uint64_t *usedClusters = std::any_cast<uint64_t>(&used);
    const uint64_t u = usedClusters ? *usedClusters : clusters;
    properties->push_back(TMProperty::sizePropertyWithKey(kPropFreeCount, KXLocalizedString("Free space"),
                                                          (clusters > u ? clusters - u : 0) * clusterSize));
    // The smallest size is the used clusters plus one sector, in map blocks. With 1000 used
    // clusters of 4096 bytes and sectors and blocks of 512, that is 4096512 / 512 = 8001.
    p.setMinimumSize((u * clusterSize + sectorSize) / blockSize);
    // The upper limit is 0xFFFFFFFF clusters and one sector. With 4096-byte clusters and 512-byte
    // sectors and blocks it comes to 34359738361 blocks.
    p.setMaximumSize((sectorSize + clusterSize * 0xFFFFFFFFull) / blockSize);
    p.setFilesystemValidity(kFilesystemValidityValid);
  }
  p.setFilesystemProperties(properties);
  // An empty handle here means that the volume was handed to the job or already freed, and the
  // cache is then no longer this method's to close.
  if (volume.vol) {
    volume.free();
    diskCache->close();
  }
}

// ---------------------------------------------------------------- resizing

bool NTFSPartitionSupportObject::resizeVolumeToSize(uint64_t size, KXOperationContext &context,
                                                    PartOperationDelegate *delegate, uint32_t options, Error *error) {
  // Cleared first, because some of the false returns below give no error and the caller must not
  // see a stale one. The size is in map blocks, and the volume is resized before the map entry.
  if (error)
    *error = Error();
  PartitionObj &p = partition();
  PartitionMap *map = p.partitionMap();
  if (!map)
    return false;
  std::shared_ptr<PartitionObj> self = partitionInMap();
  // Forcing changes the open mode and skips both the check before the resize and, when not
  // committing, the validity test.
  const bool forced = options & kPartitionSupportResizeForce;
  uint64_t offset = 0;
  // The call also sets the offset at which the volume starts inside the returned cache, so the
  // open below must use it rather than 0.
  std::shared_ptr<DiskCache> diskCache = resizeCache(context, self, options, offset);

  // Without a commit the volume is not opened. The partition's validity, set by
  // updateFileSystemData, then stands in for the check.
  if (context.shouldCommit()) {
    VolumeHandle volume;
    if (!diskCache || !volume.open(diskCache->cache(), offset, p.sizeInBytes(), forced ? "w*" : "w")) {
      if (diskCache)
        diskCache->close();
      if (error)
        *error = supportError(kPartitionSupportErrorCannotOpen, KXLocalizedString("Unable to open filesystem"));
      return false;
    }
    bool resized = false;
    if (!forced && ntfs_check_volume(volume.vol, 0) != 0) {
      if (error)
        *error = supportError(kPartitionSupportErrorInconsistent,
                              KXLocalizedString("There are inconsistencies with this volume; repair your volume and "
                                                "try again"));
    } else {
      // The phase is shared by all NTFS resizes, so what the previous one left there is cleared
      // before progress is reported.
      resizePhase.reset();
      PartitionSupportProgress progress(resizePhase, resizePhaseName, delegate);
      // The engine takes bytes: 2048000 map blocks of 512 bytes are passed as 1048576000.
      if (ntfs_resize(volume.vol, size * map->blockSize(), PartitionSupportProgress::engineProgress, &progress) != 0) {
        if (error)
          *error = resizeErrorForEngineError(ntfs_last_error(volume.vol));
      } else if (ntfs_check_volume(volume.vol, 0) != 0) {
        // A forced resize goes through this second check too, even though it skipped the first.
        if (error)
          *error = Error(NTFSErrorDomain, 1,
                         {{kErrorLocalizedDescriptionKey, KXLocalizedString("integrity check after resize failed")}});
      } else {
        resized = true;
      }
    }
    // The handle is closed on success and failure alike, after the error has been read from it,
    // and the cache goes last.
    volume.close();
    diskCache->close();
    // The map entry below changes only once the volume has been resized and has passed its check.
    if (!resized)
      return false;
  } else if (!forced && p.filesystemValidity() != kFilesystemValidityValid) {
    return false;
  }
  return map->resizePartitionWithID(p.partitionID(), size);
}

// ---------------------------------------------------------------- formatting

bool NTFSPartitionSupportObject::formatVolumeWithParameters(const FormatParameters &parameters,
                                                            KXOperationContext &context,
                                                            PartOperationDelegate *delegate) {
  // Parameters meant for another class are refused before the partition is changed.
  if (!parameters.isForSupportClass(NTFSPartitionSupportClass::shared()))
    return false;
  PartitionObj &p = partition();
  // Keep an MBR type that the type table gives to this class (or one
  // derived from it); any other becomes the NTFS type.
  const PartitionTypeMap &table = PartitionTypeMap::sharedPartitionTypeMap();
  // A type code the table does not know gives no class, which the test below treats like a foreign
  // one.
  const std::optional<std::string> type = table.partitionTypeFromPCTypeCode(p.mbrType());
  const PartitionSupportClass *cls = type ? table.supportClassForPartitionType(*type, PCPartitionMapScheme::shared().className()) : nullptr;
  // This happens before the commit test, so the partition carries the new type even when nothing
  // is written.
  if (!cls || !cls->isKindOfClass(NTFSPartitionSupportClass::shared().className()))
    p.setMBRType(kNTFSMBRType);

  std::shared_ptr<DiskCache> diskCache = context.cacheForPartition(partitionInMap(), &kPartitionSupportWindowWriteOptions);
  // Without a commit the work ends here with success: the type has been set, and the cache is
  // closed unused.
  if (!context.shouldCommit()) {
    if (diskCache)
      diskCache->close();
    return true;
  }
  PartitionSupportProgress::formatWillStart(delegate);
  if (!diskCache)
    return false;
  // With no name among the parameters, the volume is formatted with an empty label.
  const FormatValue *name = parameters.find(kFormatVolumeName);
  const std::string volumeName = name ? name->stringValue() : std::string();
  VolumeHandle volume;
  bool formatted = volume.vol && ntfs_format_volume(volume.vol, diskCache->cache(), 0, p.sizeInBytes(),
                                                    volumeName.c_str()) == 0;
  // Reported whether the format succeeded or not, so the delegate sees the end of the work in both
  // cases.
  PartitionSupportProgress::formatDidFinish(delegate);
  if (!formatted) {
    // If the handle could not be allocated there is nothing to ask for an error, so out of memory
    // is logged instead.
    log_printf("NTFS format failed: %u", volume.vol ? unsigned(ntfs_last_error(volume.vol)) : unsigned(NTFS_ENOMEM));
    if (std::shared_ptr<PartMapController> controller = context.mapController())
      controller->setFailureReason(KXLocalizedString("NTFS filesystem format failed."));
    // A failed format is dropped without writing, while the other branch closes the volume so that
    // its data reaches the cache.
    volume.free();
  } else {
    volume.close();
  }
  diskCache->close();
  return formatted;
}

std::shared_ptr<const TMPropertyList>
NTFSPartitionSupportObject::filesystemPropertiesAfterFormatWithParameters(const FormatParameters *parameters) {
  // Describes the volume a format would make without reading the disk, so the sizes are the
  // defaults. Null parameters, or ones without a name, give an empty volume name.
  const FormatValue *name = parameters ? parameters->find(kFormatVolumeName) : nullptr;
  auto properties = std::make_shared<TMPropertyList>();
  properties->push_back(TMProperty::propertyWithKey(kPropVolumeName, KXLocalizedString("Volume name"),
                                                    kTMPropertyTypeString, name ? name->stringValue() : std::string()));
  properties->push_back(
      TMProperty::propertyWithKey(kPropFSType, KXLocalizedString("Type"), kTMPropertyTypeString, "NTFS"));
  properties->push_back(
      TMProperty::sizePropertyWithKey(kPropClusterSize, KXLocalizedString("Cluster size"), kDefaultClusterSize));
  properties->push_back(
      TMProperty::sizePropertyWithKey(kPropSectorSize, KXLocalizedString("Sector size"), kDefaultSectorSize));
  properties->push_back(
      TMProperty::propertyWithKey(kNTFSPropVersion, KXLocalizedString("Version"), kTMPropertyTypeString, "3.1"));
  return properties;
}

uint64_t NTFSPartitionSupportObject::maximumSizeAfterFormatWithParameters(const FormatParameters *) {
  // This is 0xFFFFFFFF clusters of 4096 bytes plus a sector of 512, the same limit
  // updateFileSystemData works out for a volume with the default sizes. In 512-byte blocks it is
  // 34359738361.
  return 0xFFFFFFFF200ull / mapBlockSize(partition());
}

uint64_t NTFSPartitionSupportObject::minimumSizeAfterFormatWithParameters(const FormatParameters *) {
  // With 512-byte blocks this is 8388608 / 512 + 1 = 16385: 2048 clusters of 4096 bytes and one
  // more block for the boot sector.
  return 0x800000ull / mapBlockSize(partition()) + 1;
}

// ---------------------------------------------------------------- used blocks

std::shared_ptr<KXUsedBitmap> NTFSPartitionSupportObject::usedBitmapWithContext(KXOperationContext *context,
                                                                                uint32_t) {
  // Null stands for "not known" and is returned for a missing context or cache, a volume that does
  // not open and a bitmap that cannot be read. Callers must not take it for an empty volume.
  if (!context)
    return nullptr;
  PartitionObj &p = partition();
  std::shared_ptr<DiskCache> diskCache = context->cacheForPartition(partitionInMap(), nullptr);
  if (!diskCache)
    return nullptr;
  std::shared_ptr<KXUsedBitmap> bitmap;
  VolumeHandle volume;
  if (volume.open(diskCache->cache(), 0, p.sizeInBytes(), "r")) {
    bitmap = KXUsedBitmap::create();
    // A bitmap that may be only partly filled is discarded, since blocks missing from it would
    // look free.
    if (ntfs_get_used_bitmap(volume.vol, bitmap->usedBitmap()) != 0)
      bitmap.reset();
    volume.close();
  }
  diskCache->close();
  return bitmap;
}

// ---------------------------------------------------------------- the map write

void NTFSPartitionSupportObject::willWritePartitionTableWithDiskCache(MapDiskCache &partitionCache) {
  // Updates the boot fields that depend on where the partition lies. A failure is only logged, and
  // the method returns nothing, so it cannot stop the map write.
  PartitionObj &p = partition();
  PartitionMap *map = p.partitionMap();
  // This reference has to be released on both ways out, each time after the volume opened on it
  // has been given up.
  cache *c = map_disk_cache_object(partitionCache);
  VolumeHandle volume;
  if (!map || !c || !volume.open(c, 0, p.sizeInBytes(), "w!")) {
    log_printf("warning: couldn't update hidden sectors for NTFS volume");
    // Freed by hand because the destructor would run only after the cache reference is released.
    volume.free();
    if (c)
      cache_release(c);
    return;
  }
  // The field counts the volume's own sectors from the start of the disk.
  const uint64_t hidden = uint64_t(p.baseInBytes()) / ntfs_sector_size(volume.vol);
  // The field has 32 bits, so a larger count is not cut down to fit: the old value stays and a
  // warning is logged. The geometry below is still set.
  if (hidden > 0xFFFFFFFFull || ntfs_set_hidden_sectors(volume.vol, uint32_t(hidden)) != 0)
    log_printf("warning: couldn't update hidden sectors for NTFS volume");
  // Without a device there is no geometry to derive, and the values in the volume are left as they
  // are.
  if (map->device()) {
    const chs geometry = chs_geometry_for_disk(*map->device());
    ntfs_set_geometry(volume.vol, geometry.head, geometry.sector);
  }
  volume.close();
  cache_release(c);
}

// ---------------------------------------------------------------- renaming

bool NTFSPartitionSupportObject::setVolumeName(const std::string &name, KXOperationContext &context) {
  PartitionObj &p = partition();
  // The cache is a window on the partition, so the volume is opened at offset 0.
  std::shared_ptr<DiskCache> diskCache = context.cacheForPartition(partitionInMap(), &kPartitionSupportWindowWriteOptions);
  VolumeHandle volume;
  if (!diskCache || !volume.open(diskCache->cache(), 0, p.sizeInBytes(), "w")) {
    log_printf("couldn't open NTFS volume to change name");
    if (diskCache)
      diskCache->close();
    return false;
  }
  // The result is kept rather than returned at once, so that the volume and the cache are closed
  // after a failure as well.
  const bool named = ntfs_set_volume_name(volume.vol, name.c_str()) == 0;
  if (!named)
    log_printf("failed to set volume name for NTFS filesystem");
  volume.close();
  diskCache->close();
  return named;
}

bool NTFSPartitionSupportObject::finishCloningPartitionWithContext(KXOperationContext &context) {
  // Gives the copy its own identity: first the partition's name as the volume name, then a new
  // serial number in place of the one copied from the source.
  PartitionObj &p = partition();
  // setVolumeName opens and closes its own cache and volume, so the name is finished before the
  // second open below and the two never hold the volume at once.
  if (!setVolumeName(p.name(), context))
    return false;
  std::shared_ptr<DiskCache> diskCache = context.cacheForPartition(partitionInMap(), &kPartitionSupportWindowWriteOptions);
  VolumeHandle volume;
  if (!diskCache || !volume.open(diskCache->cache(), 0, p.sizeInBytes(), "w")) {
    if (diskCache)
      diskCache->close();
    return false;
  }
  // If this fails the method returns false, but the name set above stays.
  const bool renewed = ntfs_new_serial_number(volume.vol) == 0;
  volume.close();
  diskCache->close();
  return renewed;
}

void NTFSPartitionSupportObject::runFormatUIForController(TMDiskAccessController *controller) {
  // Passing this class opens the generic sheet with NTFS chosen, where the basic data class passes
  // null.
  if (auto sheets = partitionSupportFormatSheets())
    sheets->runGenericFormatSheet(controller, partition(), &NTFSPartitionSupportClass::shared());
}
