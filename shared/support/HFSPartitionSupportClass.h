// The support class of HFS, HFS Plus and HFSX partitions ("Apple_HFS",
// "Apple_HFSX", "Apple_Boot"): it reads the volume through the HFS Plus
// engine for the inspector (sizes, type, flags, the wrapper and its
// embedded volume, an external journal device), finds the last used
// allocation block in a background job, renames volumes, gives a copied
// volume its new identity, and answers the blocks in use.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/support/PartitionSupportClass.h"
#include "shared/support/PartitionSupportJob.h"

struct HFSVolume;
struct hfs_format_parameters;

// The class's name and the partition types it is registered for, in order.
extern const char *const kHFSPartitionSupportClassName; // "HFSPartitionSupportClass"
std::vector<std::string> hfsPartitionSupportTypes();

// The detail-cache key of the last used allocation block: the null marker
// while the search runs, then the block (uint32_t).
extern const char *const kHFSLastBlockDetailKey; // "lastBlock"

// Property keys of the HFS property tree besides the shared ones.
extern const char *const kHFSPropVolumeUUID;         // "Volume UUID"
extern const char *const kHFSPropVersion;            // "FS Version"
extern const char *const kHFSPropCaseSensitive;      // "Case Sensitive"
extern const char *const kHFSPropWrapped;            // "Wrapped"
extern const char *const kHFSPropFlags;              // "Flags"
extern const char *const kHFSPropFileCount;          // "File Count"
extern const char *const kHFSPropFolderCount;        // "Folder count"
extern const char *const kHFSPropJournalDevice;      // "Journal Device"
extern const char *const kHFSPropLastUsedBlock;      // "Last Used Block"
extern const char *const kHFSPropWrappedGroup;       // "Wrapped Filesystem Group"
extern const char *const kHFSPropWrappedOffset;      // "Wrapped Offset"
extern const char *const kHFSPropWrappedSize;        // "Wrapped Size"
extern const char *const kHFSPropWrappedMinimumSize; // "Wrapped Minimum Size"
extern const char *const kHFSPropWrappedMaximumSize; // "Wrapped Maximum Size"
// The "Flags" child that stands for attribute bits 0 to 4.
extern const char *const kHFSPropClearedBTreeNodes; // "Cleared Unused B-Tree Nodes"

// The resize progress callback: `context` is a PartitionSupportProgress
// naming the engine's seven phases; a phase above 6 is a broken invariant.
void resize_progress(uint32_t phase, uint32_t value, void *context);
// The localised name of resize phase 0 to 6.
std::string hfsResizePhaseName(uint32_t phase);

class HFSPartitionSupportObject : public FilesystemSupportObject,
                                  public PartitionSupportResizing,
                                  public PartitionSupportMoving,
                                  public PartitionSupportFormatting,
                                  public PartitionSupportFormatUI,
                                  public PartitionSupportUsedBitmap,
                                  public PartitionSupportCloneFinishing {
public:
  using FilesystemSupportObject::FilesystemSupportObject;

  // Reads the volume: size bounds, filesystem name, property tree and
  // validity 1; a volume that does not open changes nothing, an embedded
  // volume that does not open leaves the sizes set.  The first read
  // schedules the search for the last used block.
  void updateFileSystemData() override;
  bool canCloneMetadataOnly() override { return true; }
  // Only "Case Sensitive" is editable, and only to a value that answers a
  // Boolean.
  std::optional<bool> isEditableProperty(const std::string &key) override;
  std::optional<bool> couldSetProperty(const TMProperty &property, const TMValue &value) override;
  bool mightHaveWindows() override { return false; }

  // Renaming: the name's file-system representation (an empty name stays
  // empty) goes to the volume and, for a wrapper, to its embedded volume
  // too, through a writable, exclusive window over the partition.  The
  // current name changes nothing and opens nothing.
  bool supportsRenaming() const override { return true; }
  bool setVolumeName(const std::string &name, KXOperationContext &context) override;

  // After the partition was cloned: the copy takes the partition's name and
  // a new volume identifier (wrapper and embedded volume alike).
  bool finishCloningPartitionWithContext(KXOperationContext &context) override;

  // Resizes the volume to `size` map blocks (option bits
  // kPartitionSupportResize*), then the partition entry; a wrapped volume
  // kept in place moves the entry's base so that the embedded volume stays
  // where it lies on the disk.
  bool resizeVolumeToSize(uint64_t size, KXOperationContext &context, PartOperationDelegate *delegate,
                          uint32_t options, Error *error) override;

  // Moves the volume of `size` bytes at disk byte offset `from` to disk
  // byte offset `to`, through the context's partition cache; both offsets
  // must lie inside the partition.  A failed move is moved back.
  bool moveVolumeAt(int64_t from, uint64_t size, int64_t to, KXOperationContext &context) override;

  // Formats the partition from the request (only a request for this class);
  // a preview answers the engine's validation of the parameters and writes
  // nothing.
  bool formatVolumeWithParameters(const FormatParameters &parameters, KXOperationContext &context,
                                  PartOperationDelegate *delegate) override;
  // The engine's smallest format size in partition blocks (the partition's
  // size when the request cannot be read).
  uint64_t minimumSizeAfterFormatWithParameters(const FormatParameters *parameters) override;
  // 0x3FFFFC0000 bytes for a wrapper (unless the engine's large-wrapper
  // option is set), else (2^32 - 1) blocks of 2^32 - 1 bytes, in map blocks.
  uint64_t maximumSizeAfterFormatWithParameters(const FormatParameters *parameters) override;
  // The tree the new volume will have; null when a wrapper cannot be laid
  // out for the partition.
  std::shared_ptr<const TMPropertyList>
  filesystemPropertiesAfterFormatWithParameters(const FormatParameters *parameters) override;

  // Opens the HFS format sheet for the partition.
  void runFormatUIForController(TMDiskAccessController *controller) override;

  // After the partition's size changed: a wrapper's wrapped-filesystem
  // group is rebuilt for the current size (its minimum and maximum kept);
  // YES for a plain volume, NO when no wrapper fits the size.
  bool updateSizesAfterResize();

  // The allocation blocks in use (option bit 0: the metadata only), read
  // through a read-only cache over the partition; null when the volume
  // cannot be read.  Without a context the map controller's cache serves.
  std::shared_ptr<KXUsedBitmap> usedBitmapWithContext(KXOperationContext *context, uint32_t options) override;

  // The compaction warning when shrinking to `size` map blocks may need to
  // move data from beyond the last used block; empty when it does not, or
  // when the last used block or the block size is not known.
  std::vector<std::string> warningsForResizeTo(uint64_t size) const;

  // The background search for the last used allocation block of the job's
  // volume (below its trailing reserved blocks): the block, or nothing when
  // the search failed or was cancelled.
  static std::any findLastBlockInBackground(const PartitionSupportJobArgument &argument,
                                            PartMapController &controller);

private:
  // The partition as its map holds it, for the context's caches.
  std::shared_ptr<PartitionObj> sharedPartition() const;
};

class HFSPartitionSupportClass : public FilesystemSupportClass {
public:
  static const HFSPartitionSupportClass &shared();

  std::string className() const override { return kHFSPartitionSupportClassName; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &partition) const override {
    return std::make_unique<HFSPartitionSupportObject>(partition);
  }
  // Bytes rounded down to the partition's allocation block size; without
  // one (or without a partition), to the engine's default block size for
  // that many bytes.
  bool implementsRoundSizeInBytes() const override { return true; }
  uint64_t roundSizeInBytes(uint64_t bytes, const PartitionObj *partition) const override;
  bool needs128MBAfterForInstaller() const override { return true; }

  // Fills the engine's format record (zeroed first) from the request, keys
  // in order; NO when "Journal Device" does not name a partition of a GUID
  // map, or, when committing, one without a UUID.
  static bool HFSPSCgetParameters(hfs_format_parameters *record, const FormatParameters &parameters, bool forCommit);
  // The engine's validation of the request for a partition of `size` bytes.
  static bool validateParameters(const FormatParameters &parameters, uint64_t size, uint32_t partitionBlockSize);
  // The request as text, items joined by ", ".
  std::string formattedParametersFromFormatParameters(const FormatParameters &parameters) const override;
  // The warnings of a format: a volume over 0xFFFFFC00000 bytes, and a
  // journal partition whose data is lost.
  void addWarnings(std::vector<std::string> &warnings, const FormatOperationFacts &operation) const override;
};
