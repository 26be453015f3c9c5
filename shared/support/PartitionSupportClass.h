// The base of the filesystem support classes: the descriptor every support
// class derives from with its class operations, the base of their support
// objects, the registry of classes by name, and the registration of the
// classes in the partition type table.
//
// A support class is one descriptor object per class, never copied; a
// class stored where only plain values fit (a partition attribute) is its
// class name, which reads back through the registry.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "shared/disk/DiskCache.h"
#include "shared/model/Partition.h"
#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionSupportCapabilities.h"
#include "shared/model/TMProperty.h"

class TMDiskAccessController;

// The name PartitionSupportClass itself answers, and every class is a kind of.
extern const char *const kPartitionSupportClassName; // "PartitionSupportClass"

// Disk-cache options of the classes: every write through a window over the
// partition (writable, exclusive), and the whole-disk cache of a resize
// (writable, shared).
inline constexpr KXDiskCacheOptions kPartitionSupportWindowWriteOptions{0x11};
inline constexpr KXDiskCacheOptions kPartitionSupportResizeDiskOptions{0x09};

class KXOperationContext;

// ---------------------------------------------------------------- objects

// The base of the support objects: it keeps its partition, which the caller
// keeps alive while it uses the object.  The defaults are the model's:
// updateFileSystemData does nothing, mightHaveWindows and
// canCloneMetadataOnly answer NO, and finishing a clone has nothing to do.
class FilesystemSupportObject : public PartitionSupportObject {
public:
  explicit FilesystemSupportObject(PartitionObj &partition) : partition_(partition) {}
  PartitionObj &partition() const { return partition_; }
  // The partition's own entry in its map, shared as the contexts want it;
  // null outside a map.
  std::shared_ptr<PartitionObj> partitionInMap() const;
  // The cache a volume resize works through, as its options say: the
  // partition's own (offset 0), or the whole disk with the partition
  // claimed (offset the partition's byte base).  Null when there is none.
  std::shared_ptr<DiskCache> resizeCache(KXOperationContext &context, const std::shared_ptr<PartitionObj> &entry,
                                         uint32_t options, uint64_t &offset) const;

private:
  PartitionObj &partition_;
};

// ---------------------------------------------------------------- classes

class FilesystemSupportClass : public PartitionSupportClass {
public:
  // This class, or PartitionSupportClass.
  bool isKindOfClass(const std::string &name) const override;

  // Whether this class can format the partition: its object formats and
  // has a format sheet, and the partition's size lies within the bounds
  // after a format asked with no parameters (bounds included).
  virtual bool canFormatPartition(PartitionObj &partition) const { return canFormatPartitionWithClass(*this, partition); }
  // The same question of any class.
  static bool canFormatPartitionWithClass(const PartitionSupportClass &cls, PartitionObj &partition);

  // PartitionSupportClass itself: its supportClassForPartition answers the
  // partition's own class (or none), supportObjectWithPartition the
  // partition's own object, and canFormatPartition asks the partition's
  // class (NO without one).
  static const FilesystemSupportClass &base();

  // Opens the format sheet of the partition's own object when it has one;
  // otherwise does nothing.
  static void runFormatUIForController(TMDiskAccessController *controller, PartitionObj &partition);

  // ---- the registry of classes by name

  // Records the class under its class name (the same name again replaces
  // the earlier one).
  static void registerClass(const PartitionSupportClass &cls);
  // The class of that name, or null.
  static const PartitionSupportClass *classNamed(const std::string &name);
  // Records the class and binds each type name to it in the shared type
  // table.
  static void registerClassForTypes(const PartitionSupportClass &cls, const std::vector<std::string> &types);

  // ---- a class as a plain value

  // The class's name (nil for none): what a partition attribute holds.
  static TMValue classValue(const PartitionSupportClass *cls);
  // The class a value names, or null (an unknown name is none).
  static const PartitionSupportClass *classFromValue(const TMValue &value);
  // The class a detail holds: the class itself or its name; else null.
  static const PartitionSupportClass *classFromDetail(const std::any &detail);
};

// ---------------------------------------------------------------- format sheets

// The format sheets of the main window, which it installs: the HFS sheet,
// and the FAT and NTFS sheet with the class chosen (null: the sheet offers
// the choice).
class PartitionSupportFormatSheets {
public:
  virtual ~PartitionSupportFormatSheets() = default;
  virtual void runHFSFormatSheet(TMDiskAccessController *controller, PartitionObj &partition) = 0;
  virtual void runGenericFormatSheet(TMDiskAccessController *controller, PartitionObj &partition,
                                     const PartitionSupportClass *chosen) = 0;
};

// The installed sheets (null: none; a class's request then does nothing).
void setPartitionSupportFormatSheets(std::shared_ptr<PartitionSupportFormatSheets> sheets);
std::shared_ptr<PartitionSupportFormatSheets> partitionSupportFormatSheets();

// ---------------------------------------------------------------- registration

// Registers the filesystem support classes: installs the map detector's
// registrar, which binds the classes' partition types when the detector is
// made (whichever of it and the type table is asked for first), or at once
// when it exists.  Called once by the application and by each test
// program; later calls do nothing.
void registerFilesystemSupportClasses();
