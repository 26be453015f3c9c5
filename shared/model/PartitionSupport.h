// What the map model asks of the filesystem support classes.  Filesystem
// support derives its classes from these two interfaces and registers them
// in the partition type table; until then no type has a support class.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/model/TMProperty.h"

class PartitionObj;
class MapDiskCache;
class KXOperationContext;
class KXUsedBitmap;
class Error;
class PartOperationDelegate;
class FormatParameters;
class FormatOperationFacts;

// A support object: the filesystem support of one partition.
class PartitionSupportObject {
public:
  virtual ~PartitionSupportObject() = default;

  // Analyses the volume and sets the partition's filesystem name,
  // properties, size bounds and validity.  The base does nothing.
  virtual void updateFileSystemData() {}
  virtual bool canCloneMetadataOnly() { return false; }
  // Which filesystem properties the user may edit; nullopt when the support
  // object has no opinion (the partition then answers NO).
  virtual std::optional<bool> isEditableProperty(const std::string &) { return std::nullopt; }
  virtual std::optional<bool> couldSetProperty(const TMProperty &, const TMValue &) { return std::nullopt; }
  // Called for each partition just before a PC or GUID table is written.
  virtual bool implementsWillWritePartitionTable() const { return false; }
  virtual void willWritePartitionTableWithDiskCache(MapDiskCache &) {}
  virtual bool mightHaveWindows() { return false; }
  // The object can rename its volume: a class that answers YES also
  // overrides setVolumeName.
  virtual bool supportsRenaming() const { return false; }
  // Gives the volume a new name, committing (the operation's context serves
  // the caches and claims it needs); NO with the object's own failure
  // reason recorded where it has one.  The base renames nothing.
  virtual bool setVolumeName(const std::string &name, KXOperationContext &context) {
    (void)name;
    (void)context;
    return false;
  }
};

// The capability of a support object to answer the blocks its volume uses.
// A support class adopts it by deriving from it beside PartitionSupportObject.
class PartitionSupportUsedBitmap {
public:
  virtual ~PartitionSupportUsedBitmap() = default;

  // Option bit 0: mark only the filesystem's metadata.
  static constexpr uint32_t kUsedBitmapMetadataOnly = 1;

  // A bitmap filled by the filesystem engine, or null when the volume could
  // not be read.
  virtual std::shared_ptr<KXUsedBitmap> usedBitmapWithContext(KXOperationContext *context, uint32_t options) = 0;
};

// The object's used-bitmap capability, or null when it has none.
inline PartitionSupportUsedBitmap *usedBitmapSupport(PartitionSupportObject *object) {
  return dynamic_cast<PartitionSupportUsedBitmap *>(object);
}

// The capabilities of a support object to veto the creation or the deletion
// of a partition of its type: asked with the operation's context before the
// map is changed, in a preview and at commit; NO stops the operation (with
// whatever failure error the object recorded).  No support class adopts
// them yet.
class PartitionSupportCreation {
public:
  virtual ~PartitionSupportCreation() = default;
  virtual bool willCreatePartitionWithContext(KXOperationContext &context) = 0;
};

class PartitionSupportDestruction {
public:
  virtual ~PartitionSupportDestruction() = default;
  virtual bool willDestroyPartitionWithContext(KXOperationContext &context) = 0;
};

// The object's veto capabilities, or null when it has none.
inline PartitionSupportCreation *creationSupport(PartitionSupportObject *object) {
  return dynamic_cast<PartitionSupportCreation *>(object);
}
inline PartitionSupportDestruction *destructionSupport(PartitionSupportObject *object) {
  return dynamic_cast<PartitionSupportDestruction *>(object);
}

// The capability of a support object to resize the volume inside its
// partition.  Under a context that does not commit it only checks that it
// can and declares the caches and claims it will need; under a committing
// one it resizes the volume.  On success it has resized the partition's
// entry in the map the partition belongs to (the operation's copy).  The
// option bits are kPartitionSupportResize* (PartitionSupportCapabilities.h).
// NO sets `error` when given.
class PartitionSupportResizing {
public:
  virtual ~PartitionSupportResizing() = default;
  virtual bool resizeVolumeToSize(uint64_t size, KXOperationContext &context, PartOperationDelegate *delegate,
                                  uint32_t options, Error *error) = 0;
};

inline PartitionSupportResizing *resizingSupport(PartitionSupportObject *object) {
  return dynamic_cast<PartitionSupportResizing *>(object);
}

// A support class: registered for partition types; makes support objects.
class PartitionSupportClass {
public:
  virtual ~PartitionSupportClass() = default;

  // The class's own name ("NTFSPartitionSupportClass").
  virtual std::string className() const = 0;
  // Whether this class is `name` or derives from the class of that name.
  virtual bool isKindOfClass(const std::string &name) const { return name == className(); }

  // Optional class operations.
  virtual std::optional<std::string> displayName() const { return std::nullopt; }
  virtual std::optional<std::vector<std::string>> supportedDisplayTypes() const { return std::nullopt; }
  virtual bool implementsRoundSizeInBytes() const { return false; }
  virtual uint64_t roundSizeInBytes(uint64_t bytes, const PartitionObj *) const { return bytes; }
  virtual bool needs128MBAfterForInstaller() const { return false; }

  // A subclass may hand out a more specific class for a partition.
  virtual const PartitionSupportClass *supportClassForPartition(const PartitionObj &) const { return this; }
  virtual std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &partition) const = 0;
  // A new object of this class for the partition, whatever its type (to
  // format a partition with a class other than its own).
  virtual std::unique_ptr<PartitionSupportObject> supportObjectWithPartition(PartitionObj &partition) const {
    return makeSupportObject(partition);
  }

  // Optional class operations of the classes that format: a format request
  // as the text of the pending-operations list (none here), and the
  // class's own warnings of a queued format (none here).
  virtual std::string formattedParametersFromFormatParameters(const FormatParameters &) const { return {}; }
  virtual void addWarnings(std::vector<std::string> &warnings, const FormatOperationFacts &operation) const {
    (void)warnings;
    (void)operation;
  }

  // On the base: the partition's own support class (its type's registered
  // class, refined by that class).
  static const PartitionSupportClass *supportClassFor(const PartitionObj &partition);
};

// The Windows boot fix-up that the PC and GUID writers run for partitions
// that may hold Windows: the partition's cache, and the writer's whole-disk
// cache, from which windows over the map's other partitions are made.
// Filesystem support installs it; without one nothing runs.
using WindowsFixupHandler = void (*)(PartitionObj &partition, MapDiskCache &partitionCache, MapDiskCache &diskCache,
                                     const std::array<int64_t, 4> &oldMBRPartitions);
void setWindowsFixupHandler(WindowsFixupHandler handler);
WindowsFixupHandler windowsFixupHandler();
