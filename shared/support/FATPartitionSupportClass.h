// The FAT support class: FAT12, FAT16 and FAT32 volumes read through the FAT
// engine for the partition's name, MBR type, size bounds and inspector
// properties; resize (FAT16 and FAT32), format, rename, the used-cluster
// bitmap, and the boot sector's hidden-sector count kept right when a PC or
// GUID table is written.  The class also owns the process code page through
// which labels are converted.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libfat/codepage.h"
#include "libfat/fat.h"
#include "shared/support/PartitionSupportClass.h"
#include "shared/support/PartitionSupportJob.h"
#include "shared/support/PartitionSupportProgress.h"

// The partition attribute holding the volume's geometry (the bytes of a
// fat_format_parameters record).
extern const char *const kFATFormatParametersAttribute; // "fatFormatParameters"
// The detail a background job stores: the minimum size in map blocks of a
// FAT32 volume whose free count was not known.
extern const char *const kFATMinimumSizeDetail; // "minimumSize"
extern const char *const FATErrorDomain;        // "FATErrorDomain"

// Codes of FATErrorDomain (a resize's errors).
enum FATErrorCode : long {
  kFATErrorNotEnoughFreeSpace = 1, // the used clusters do not fit the size asked for
  kFATErrorNoGeometry = 2,         // the partition holds no readable geometry attribute
  kFATErrorNoBytesPerSector = 3,   // the geometry gives 0 bytes per sector
};

class FATPartitionSupportClass final : public FilesystemSupportClass {
public:
  static const FATPartitionSupportClass &shared();

  std::string className() const override { return "FATPartitionSupportClass"; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &partition) const override;

  // The partition types bound to the class, in registration order.
  static const std::vector<std::string> &partitionTypes();

  // With the partition's "Data Offset" D and cluster size C properties
  // (both present): bytes - (bytes - D) mod C; otherwise (or for no
  // partition) the bytes unchanged.
  bool implementsRoundSizeInBytes() const override { return true; }
  uint64_t roundSizeInBytes(uint64_t bytes, const PartitionObj *partition) const override;

  // The display text of a format request: its items joined by ", ".
  std::string formattedParametersFromFormatParameters(const FormatParameters &parameters) const override;
  static uint32_t maximumNameLength() { return 11; }
  static bool nameIsUppercaseOnly() { return true; }
  static uint32_t mbrType() { return 0x0C; }

  // The process code page, chosen from the system text encoding (the
  // locale) on first request; the "codepages" resource folder is loaded
  // once.  No page of that number: "Failed to load code page" through the
  // assertion handler, and the next request chooses again.
  static const fat_codepage *codepage();
  // The system text encoding number the locale stands for, and the code
  // page number chosen for an encoding.
  static uint32_t systemEncoding();
  static uint32_t codepageNumberForEncoding(uint32_t encoding);
  // Forgets the chosen page, so that the next request chooses again from
  // the locale (the folder is not loaded again).
  static void forgetCodepage();

  // The bounds after a format (map blocks): S the device's block size, B
  // the map's, R the partition's real block size, C the cluster size asked
  // for (none: automatic).
  static uint64_t minimumSizeAfterFormat(uint32_t S, uint32_t B, std::optional<uint32_t> C);
  static uint64_t maximumSizeAfterFormat(uint32_t R, uint32_t B, std::optional<uint32_t> C);

  // The name of a resize phase ("" above 3).
  static std::string resizePhaseName(uint32_t phase);
  // The resize's last phase (process-wide).
  static PartitionSupportPhase &resizePhase();
};

class FATPartitionSupportObject : public FilesystemSupportObject,
                                  public PartitionSupportResizing,
                                  public PartitionSupportFormatting,
                                  public PartitionSupportUsedBitmap,
                                  public PartitionSupportFormatUI,
                                  public PartitionSupportCloneFinishing {
public:
  using FilesystemSupportObject::FilesystemSupportObject;

  const fat_codepage *codepage() const { return FATPartitionSupportClass::codepage(); }

  void updateFileSystemData() override;
  // The background job's work: the minimum counted without the quick flag
  // (map blocks of `blockSize` bytes), or nothing when it was stopped.
  static std::any computeMinimumInBackground(const PartitionSupportJobArgument &argument,
                                             PartMapController &controller, uint32_t blockSize);

  bool resizeVolumeToSize(uint64_t size, KXOperationContext &context, PartOperationDelegate *delegate,
                          uint32_t options, Error *error) override;

  // The 11-byte label for `name` (upper case, encoded, forbidden bytes
  // replaced, padded with spaces) and a zero byte at index 11.
  void convertVolumeName(const std::string &name, char output[12]) const;
  // Keeps an MBR type that suits the FAT type, else sets the standard one.
  void fixPartitionTypeForFATType(int fatType);

  bool formatVolumeWithParameters(const FormatParameters &parameters, KXOperationContext &context,
                                  PartOperationDelegate *delegate) override;
  std::shared_ptr<const TMPropertyList>
  filesystemPropertiesAfterFormatWithParameters(const FormatParameters *parameters) override;
  uint64_t maximumSizeAfterFormatWithParameters(const FormatParameters *parameters) override;
  uint64_t minimumSizeAfterFormatWithParameters(const FormatParameters *parameters) override;
  bool implementsGetAllowedClusterSizes() const override { return true; }
  void getAllowedClusterSizes(uint32_t *sizes, uint32_t *count) override;

  std::shared_ptr<KXUsedBitmap> usedBitmapWithContext(KXOperationContext *context, uint32_t options) override;

  bool implementsWillWritePartitionTable() const override { return true; }
  void willWritePartitionTableWithDiskCache(MapDiskCache &cache) override;

  bool supportsRenaming() const override { return true; }
  bool setVolumeName(const std::string &name, KXOperationContext &context) override;

  bool finishCloningPartitionWithContext(KXOperationContext &context) override;
  bool mightHaveWindows() override;
  void runFormatUIForController(TMDiskAccessController *controller) override;

private:
  // Decodes `length` bytes through the code page, trailing spaces dropped;
  // nullopt when the decoding fails.
  std::optional<std::string> decode(const char *bytes, size_t length) const;
  // The property tree of a volume's geometry (no name: a nil value).
  std::shared_ptr<const TMPropertyList> propertiesFor(const std::optional<std::string> &name, const std::string &oemName,
                                                      const fat_format_parameters &record, bool freeKnown,
                                                      bool afterFormat) const;
};
