#include "shared/operations/PartMakeCaseSensOperation.h"

#include "libfsutils/btree/btreadfast.h"
#include "libfsutils/endian.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_app.h"
#include "libhfs/hfs_format.h"
#include "libhfs/rebuild.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/disk/DiskCache.h"
#include "shared/maps/apm/ApplePartitionMap.h"
#include "shared/model/TMProperty.h"

namespace {

constexpr uint16_t kHasFolderCount = 0x0010;
// A catalog key: parentID, then the name's length and its units.
constexpr uint16_t kMinimumKeyLength = 8;

// The value of a top-level or nested filesystem property, or null.
TMPropertyRef fsProperty(const PartitionObj &partition, const char *key) {
  return TMProperty::find(partition.filesystemProperties().get(), key);
}

// The property list with the entry of `key` replaced by `property` (added
// at the end when the list has none).
void replaceProperty(TMPropertyList &list, const char *key, const TMPropertyRef &property) {
  for (auto &entry : list)
    if (entry && entry->key() == key) {
      entry = property;
      return;
    }
  list.push_back(property);
}

} // namespace

// ---------------------------------------------------------------- callbacks

namespace casesens {

int progress(void *context, uint32_t leafRecords, uint32_t index) {
  auto *state = static_cast<PartCaseConversionProgress *>(context);
  if (!state || !leafRecords)
    return 1;
  const double fraction = double(index) / double(leafRecords);
  if (fraction >= state->lastFraction + 0.01) {
    if (state->delegate)
      state->delegate->operationProgress(float(fraction));
    state->lastFraction = fraction;
  }
  return 1;
}

int afterInsert(void *, BTreeIterator *iterator, const void *, uint16_t, const void *data, uint16_t dataLength) {
  if (dataLength < 2 || load_be16(static_cast<const uint8_t *>(data)) != kHFSPlusFolderRecord)
    return 0;
  uint16_t length = 0;
  auto *record = const_cast<uint8_t *>(bti_data(iterator, &length));
  // The count is the record's last field: the copy must hold all of it.
  if (dataLength < hfs_folder::kSize || !record || length < hfs_folder::kSize)
    return -1;
  store_be16(record + hfs_folder::flags, load_be16(record + hfs_folder::flags) | kHasFolderCount);
  store_be32(record + hfs_folder::folderCount, 0);
  bti_mark_dirty(iterator);
  return 0;
}

int fixFolderCount(BTreeIterator *iterator, void *context) {
  auto *volume = static_cast<HFSVolume *>(context);
  uint16_t keyLength = 0, dataLength = 0;
  const uint8_t *key = bti_key(iterator, &keyLength);
  const uint8_t *data = key ? bti_data(iterator, &dataLength) : nullptr;
  if (!key || !data || dataLength < 2)
    return 1;
  const uint16_t type = load_be16(data);
  if (type == kHFSPlusFolderRecord) {
    if (keyLength < kMinimumKeyLength || dataLength < hfs_folder::kSize) {
      log_printf("Bad folder record whilst trying to fix folder counts (%u, %u)", unsigned(dataLength),
                 unsigned(keyLength));
      return 1;
    }
  } else if (type == kHFSPlusFileRecord) {
    if (keyLength < kMinimumKeyLength || dataLength < hfs_file::kSize) {
      log_printf("Bad file record whilst trying to fix folder counts (%u, %u)", unsigned(dataLength),
                 unsigned(keyLength));
      return 1;
    }
    if (!hfs_is_directory_hard_link(data, dataLength))
      return 0;
  } else {
    return 0;
  }
  const uint32_t parent = load_be32(key);
  if (parent != kHFSRootParentID && hfs_folder_increment_folder_count(volume, parent) < 0)
    return 1;
  return 0;
}

} // namespace casesens

// ---------------------------------------------------------------- the operation

std::shared_ptr<PartMakeCaseSensOperation>
PartMakeCaseSensOperation::makeCaseSensitiveOperationForDevice(const KXDiskRef &device, int64_t partitionID) {
  return std::shared_ptr<PartMakeCaseSensOperation>(new PartMakeCaseSensOperation(device, partitionID));
}

PartOperationRef PartMakeCaseSensOperation::clone() const {
  return std::shared_ptr<PartMakeCaseSensOperation>(new PartMakeCaseSensOperation(*this));
}

std::string PartMakeCaseSensOperation::descriptiveName() const { return KXLocalizedString("Make Case-sensitive"); }

std::string PartMakeCaseSensOperation::command() const {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  const unsigned long index = before ? static_cast<unsigned long>(before->indexFromID(partition())) : 0;
  return "make-csens " + (device() ? device()->identifier() : std::string("(null)")) + " " + std::to_string(index);
}

std::vector<std::string> PartMakeCaseSensOperation::warnings() const {
  return {KXLocalizedString("Case sensitive filesystems are not supported by OS X 10.2 and earlier"),
          KXLocalizedString("Case sensitive filesystems require special arrangements to make them bootable"),
          KXLocalizedString("Some applications are not compatible with case sensitive filesystems")};
}

PartitionMapRef PartMakeCaseSensOperation::applyCaseConversion(const PartDiskOperation &operation,
                                                               bool toCaseSensitive) {
  // The partition and its HFS version, on a copy of the map before this operation.
  const FrozenPartitionMapRef &before = operation.partitionMapBefore();
  if (!before)
    return nullptr;
  PartitionMapRef copy = before->copy();
  std::shared_ptr<PartitionObj> p = copy->partitionByID(operation.partition());
  if (!p)
    return nullptr;
  TMPropertyRef version = fsProperty(*p, kCaseConversionVersionKey);
  if (!version)
    return nullptr;

  // Only an unwrapped HFS+ or HFSX volume not already in the asked form converts.
  if (version->value().int64Value() <= (toCaseSensitive ? 3 : 4))
    return nullptr;
  if (TMPropertyRef wrapped = fsProperty(*p, kCaseConversionWrappedKey); wrapped && wrapped->value().boolValue())
    return nullptr;
  TMPropertyRef sensitive = fsProperty(*p, kCaseConversionCaseSensitiveKey);
  const bool isSensitive = sensitive && sensitive->value().boolValue();
  if (isSensitive == toCaseSensitive)
    return nullptr;

  // The version and case sensitivity properties take the new form.
  TMPropertyList list = p->filesystemProperties() ? *p->filesystemProperties() : TMPropertyList();
  replaceProperty(list, kCaseConversionVersionKey,
                  TMProperty::propertyWithKey(kCaseConversionVersionKey, KXLocalizedString("Version"),
                                              kTMPropertyTypeNumber, TMValue(uint64_t(toCaseSensitive ? 5 : 4))));
  replaceProperty(list, kCaseConversionCaseSensitiveKey,
                  TMProperty::boolPropertyWithKey(kCaseConversionCaseSensitiveKey, KXLocalizedString("Case Sensitive"),
                                                  toCaseSensitive));
  p->setFilesystemProperties(std::make_shared<const TMPropertyList>(std::move(list)));

  // The partition type follows: Apple_HFSX (as the scheme maps it) when case-sensitive, else Apple_HFS.
  std::string type = "Apple_HFS";
  if (toCaseSensitive) {
    std::optional<std::string> mapped =
        copy->scheme().mapPartitionTypeForPartition(p.get(), "Apple_HFSX", ApplePartitionMapScheme::shared());
    if (!mapped)
      return nullptr;
    type = *mapped;
  }
  if (p->type() != type && !copy->changeTypeOfPartition(operation.partition(), type))
    return nullptr;
  return copy;
}

PartitionMapRef PartMakeCaseSensOperation::applyWithContext(KXOperationContext &) {
  return applyCaseConversion(*this, true);
}

bool PartMakeCaseSensOperation::commitWithContext(KXOperationContext &context) {
  // The partition, as the map names it now, must be an unwrapped HFS+ or HFSX volume.
  const auto &controller = context.operationController();
  if (!controller || !device())
    return false;
  FrozenPartitionMapRef map = controller->partitionMapForDevice(device(), kPMCMapOptionNoInteraction);
  std::shared_ptr<PartitionObj> p = map ? map->partitionByID(partition()) : nullptr;
  if (!p)
    return false;
  TMPropertyRef version = fsProperty(*p, kCaseConversionVersionKey);
  if (!version || version->value().int64Value() <= 3) {
    setFailureReason(KXLocalizedString("Only HFS+/HFSX filesystems can be converted to case-sensitive form."));
    return false;
  }
  if (TMPropertyRef wrapped = fsProperty(*p, kCaseConversionWrappedKey); wrapped && wrapped->value().boolValue()) {
    setFailureReason(
        KXLocalizedString("You must remove the wrapper from an HFS+ filesystem before making it case sensitive."));
    return false;
  }

  // The volume is opened for writing through the partition.
  hfs_clear_errors();
  std::shared_ptr<DiskCache> cache = context.cacheForPartition(p, &kKXDiskCacheOptionsWritable);
  HFSVolume *volume = cache && cache->cache() ? hfs_open(cache->cache(), 0, 0, p->sizeInBytes(), "w") : nullptr;
  if (!volume) {
    setFailureReason(substituteFormat(KXLocalizedString("Unable to open filesystem; HFS errors:\n\n%@"),
                                      {hfs_error_trace_string()}));
    return false;
  }

  // The header is marked HFSX before the catalog is rebuilt, keeping the old signature for a failure.
  const uint16_t oldSignature = hfs_fs_signature(volume), oldVersion = hfs_fs_version(volume);
  hfs_fs_set_signature(volume, kHFSXSigWord, kHFSXVersion);
  hfs_fs_flush_header(volume);

  // The catalog B-tree is rebuilt in binary key order.
  PartCaseConversionProgress progress{delegate(), -1.0};
  const int rebuilt = hfs_replace_btree(hfs_fs_special_file(volume, HFS_SPECIAL_CATALOG),
                                        hfs_fs_catalog_btree_slot(volume), kHFSBinaryCompare, hfsx_catalog_key_compare,
                                        &progress, nullptr, nullptr, casesens::afterInsert, casesens::progress, true);

  // A failed rebuild puts the old signature back.
  if (rebuilt < 0) {
    setFailureReason(substituteFormat(KXLocalizedString("Unable to rebuild catalog B-Tree; HFS errors:\n\n%@"),
                                      {hfs_error_trace_string()}));
    hfs_fs_set_signature(volume, oldSignature, oldVersion);
    hfs_fs_close(volume);
    return false;
  }

  // The folder counts are fixed in a pass over the new catalog.
  BTree *catalog = hfs_fs_catalog_btree(volume);
  const int pass = catalog ? bt_read_fast(catalog, casesens::fixFolderCount, volume, nullptr, true) : -1;
  const int error = catalog ? bt_error(catalog) : 0;
  hfs_fs_close(volume);

  // A failed pass is reported; the base flow then writes the map.
  if (pass < 0) {
    log_printf("Failed to fix folder counts (error %d)", error);
    setFailureReason(KXLocalizedString(
        "Tamsel encountered a problem in the last stages of conversion. Please check your disk for errors."));
    return false;
  }
  return PartDiskOperation::commitWithContext(context);
}
