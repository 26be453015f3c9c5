// The basic data support class: "MS_Data_Partition" partitions, whose type
// does not say which Windows filesystem they hold.  The class probes the
// volume once per partition and device and hands the partition on to the
// FAT or NTFS class; a partition in which neither engine opens a volume
// keeps this class, which has no filesystem data and no resize, and whose
// format sheet is the generic one with no filesystem chosen.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionSupportCapabilities.h"
#include "shared/support/PartitionSupportClass.h"

class MSDataPartitionSupportClass final : public FilesystemSupportClass {
public:
  static const MSDataPartitionSupportClass &shared();

  std::string className() const override { return "MSDataPartitionSupportClass"; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &partition) const override;

  // The classes a basic data partition may be answered as: this class, the
  // NTFS class and the FAT class (made once, on first use).
  static const std::array<const PartitionSupportClass *, 3> &acceptableClasses();
  static bool isAcceptable(const PartitionSupportClass *cls);

  // The partition's attribute kSupportClass when it names an acceptable
  // class; else the map controller's detail kSupportClass for the partition
  // and its device when it does; else the probe's answer, which is stored as
  // that detail (the class name): FAT when the FAT engine opens the volume
  // read-only, else NTFS when the NTFS engine does (a dirty volume counts),
  // else this class.
  const PartitionSupportClass *supportClassForPartition(const PartitionObj &partition) const override;

  // YES when the NTFS class can format the partition, else when the FAT
  // class can.
  bool canFormatPartition(PartitionObj &partition) const override;

  // The partition types bound to the class.
  static std::vector<std::string> partitionTypes() { return {"MS_Data_Partition"}; }
};

// A basic data partition whose volume neither engine reads: its only
// capability is the generic format sheet, opened with no filesystem chosen.
class MSDataPartitionSupportObject : public FilesystemSupportObject, public PartitionSupportFormatUI {
public:
  using FilesystemSupportObject::FilesystemSupportObject;
  void runFormatUIForController(TMDiskAccessController *controller) override;
};
