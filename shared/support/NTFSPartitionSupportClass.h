// The NTFS support class: "Windows_NTFS" and "Windows_NTFS_Hidden"
// partitions (and basic data partitions found to hold NTFS).  It reads the
// volume for the inspector, checks its consistency in a background job
// before it allows a resize, resizes with a check before and after, formats,
// renames, answers the used clusters, and keeps the boot sector's hidden
// sectors and geometry right when the map is written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionSupportCapabilities.h"
#include "shared/support/PartitionSupportClass.h"

class Error;
class KXOperationContext;
class MapDiskCache;
class PartOperationDelegate;

// The detail-cache key of a volume's consistency and its values.
extern const char *const kConsistencyKey;     // "kConsistencyKey"
extern const char *const kUnknownConsistency; // the check is running
extern const char *const kConsistent;
extern const char *const kInconsistent;
// The detail of a consistent volume's used clusters (uint64_t).
extern const char *const kNumUsedClusters; // "kNumUsedClusters"

// Property keys of the class's own properties.
extern const char *const kNTFSPropVolumeFlags;  // "kNTFSPropVolumeFlags"
extern const char *const kNTFSPropVersion;      // "kNTFSPropVersion"
extern const char *const kNTFSPropInconsistent; // "kNTFSPropInconsistent"

// The error domain of a failed check after a resize.
extern const char *const NTFSErrorDomain; // "NTFSErrorDomain"

class NTFSPartitionSupportClass : public FilesystemSupportClass {
public:
  static const NTFSPartitionSupportClass &shared();

  std::string className() const override { return "NTFSPartitionSupportClass"; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &partition) const override;

  // bytes - (bytes - S) mod C, with C the partition's cluster size and S
  // its sector size (4096 and 512 when missing or 0, or without a
  // partition); 0 when the bytes do not reach past one sector.
  bool implementsRoundSizeInBytes() const override { return true; }
  uint64_t roundSizeInBytes(uint64_t bytes, const PartitionObj *partition) const override;

  // The request as text: "Volume Name: “…”", and "<Unknown Parameter: K =
  // V>" for any key but the class, joined by ", ".
  std::string formattedParametersFromFormatParameters(const FormatParameters &parameters) const override;
  uint32_t maximumNameLength() const { return 32; }
  bool nameIsUppercaseOnly() const { return false; }

  // The partition types registered for the class.
  static std::vector<std::string> registeredTypes() { return {"Windows_NTFS", "Windows_NTFS_Hidden"}; }
};

class NTFSPartitionSupportObject : public FilesystemSupportObject,
                                   public PartitionSupportResizing,
                                   public PartitionSupportFormatting,
                                   public PartitionSupportUsedBitmap,
                                   public PartitionSupportFormatUI,
                                   public PartitionSupportCloneFinishing {
public:
  using FilesystemSupportObject::FilesystemSupportObject;

  // Reads the volume: its name, properties and, once the background check
  // has answered, its size bounds and validity.
  void updateFileSystemData() override;

  // New size in map blocks; option bits kPartitionSupportResize*.
  bool resizeVolumeToSize(uint64_t size, KXOperationContext &context, PartOperationDelegate *delegate,
                          uint32_t options, Error *error) override;

  bool formatVolumeWithParameters(const FormatParameters &parameters, KXOperationContext &context,
                                  PartOperationDelegate *delegate) override;
  std::shared_ptr<const TMPropertyList>
  filesystemPropertiesAfterFormatWithParameters(const FormatParameters *parameters) override;
  // 8 MiB and one block; (2^32 - 1) clusters of 4096 bytes and one sector.
  uint64_t maximumSizeAfterFormatWithParameters(const FormatParameters *parameters) override;
  uint64_t minimumSizeAfterFormatWithParameters(const FormatParameters *parameters) override;

  // One bit per cluster from $Bitmap, or null.
  std::shared_ptr<KXUsedBitmap> usedBitmapWithContext(KXOperationContext *context, uint32_t options) override;

  // Sets the boot sector's hidden sectors to the partition's start (in the
  // volume's sectors) and its geometry to the disk's.
  bool implementsWillWritePartitionTable() const override { return true; }
  void willWritePartitionTableWithDiskCache(MapDiskCache &cache) override;

  // Renames the volume (at most 128 UTF-16 units are kept).
  bool supportsRenaming() const override { return true; }
  bool setVolumeName(const std::string &name, KXOperationContext &context) override;

  // A cloned copy takes the partition's name and a new serial number.
  bool finishCloningPartitionWithContext(KXOperationContext &context) override;

  bool mightHaveWindows() override { return true; }
  void runFormatUIForController(TMDiskAccessController *controller) override;
};
