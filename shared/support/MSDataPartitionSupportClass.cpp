/*
 * Picks which support class answers for a partition whose type alone does not settle the
 * filesystem. A lookup goes from the cheapest source to the dearest: the partition's own
 * attribute, the answer remembered by the map controller, and then a probe that opens the volume.
 * Because the probe's answer is remembered by class name, later lookups for the same partition and
 * device end before the disk is touched. The formatting entry points do not probe.
 */
#include "shared/support/MSDataPartitionSupportClass.h"

#include <algorithm>

#include "libfat/fat.h"
#include "libntfs/ntfs.h"
#include "shared/controllers/PMCDiskCache.h"
#include "shared/controllers/PartMapController.h"
#include "shared/model/PartitionMap.h"
#include "shared/support/FATPartitionSupportClass.h"
#include "shared/support/NTFSPartitionSupportClass.h"

namespace {

// The filesystem class of the partition's volume, or the basic data class
// when neither engine opens one.  The cache is read-only (default options)
// and closed before the answer.
const PartitionSupportClass *probe(PartMapController &controller, PartitionObj &partition) {
  const PartitionSupportClass *answer = &MSDataPartitionSupportClass::shared();
  std::shared_ptr<PMCDiskCache> diskCache = controller.diskCacheForPartition(partition, nullptr);
  if (!diskCache)
    return answer;
  if (cache *c = diskCache->cache()) {
    const uint64_t size = partition.sizeInBytes();
    // The cache covers just this partition, so the volume starts at offset 0. What counts is
    // whether the open succeeds, so the handle is closed at once.
    if (fat_volume *fat = fat_fs_open(c, 0, size, "r")) {
      fat_fs_close(fat);
      answer = &FATPartitionSupportClass::shared();
    } else if (ntfs_volume *ntfs = ntfs_alloc_volume()) {
      // A plain "r" open fails with NTFS_EDIRTY on a volume that was not unmounted cleanly, as
      // NTFSPartitionSupportObject::updateFileSystemData shows. This mode has to admit such a
      // volume, or the partition would never reach the NTFS class and its warning.
      if (ntfs_open_volume(ntfs, c, 0, size, "r!") == 0)
        answer = &NTFSPartitionSupportClass::shared();
      // Nothing was written: the handle is freed either way.
      ntfs_free_volume(ntfs);
    }
  }
  diskCache->close();
  return answer;
}

} // namespace

const MSDataPartitionSupportClass &MSDataPartitionSupportClass::shared() {
  static const MSDataPartitionSupportClass cls;
  return cls;
}

std::unique_ptr<PartitionSupportObject> MSDataPartitionSupportClass::makeSupportObject(PartitionObj &partition) const {
  return std::make_unique<MSDataPartitionSupportObject>(partition);
}

const std::array<const PartitionSupportClass *, 3> &MSDataPartitionSupportClass::acceptableClasses() {
  static const std::array<const PartitionSupportClass *, 3> classes{
      &MSDataPartitionSupportClass::shared(), &NTFSPartitionSupportClass::shared(), &FATPartitionSupportClass::shared()};
  return classes;
}

bool MSDataPartitionSupportClass::isAcceptable(const PartitionSupportClass *cls) {
  const auto &classes = acceptableClasses();
  // Classes are compared by address, which works because each is a single shared object. Null is
  // refused first, so a failed name lookup can be passed in directly.
  return cls && std::find(classes.begin(), classes.end(), cls) != classes.end();
}

const PartitionSupportClass *MSDataPartitionSupportClass::supportClassForPartition(const PartitionObj &partition) const {
  // A format's choice.
  if (const PartitionSupportClass *chosen = classFromValue(partition.attributeValueForKey(kSupportClass));
      isAcceptable(chosen))
    return chosen;

  // Without a map on a disk there is nothing to probe or to key the answer.
  const PartitionMap *map = partition.partitionMap();
  // With no map, both values stay null and this class is returned without being stored, so a later
  // call can still probe.
  std::shared_ptr<PartMapController> controller = map ? PartMapController::sharedController() : nullptr;
  const KXDiskRef device = map ? kxDiskFromMapDevice(map->device()) : nullptr;
  if (!controller || !device)
    return this;

  // An earlier probe's answer.
  if (const PartitionSupportClass *found = classFromDetail(controller->valueForKey(kSupportClass, partition, device));
      isAcceptable(found))
    return found;

  // The probe only reads.
  const PartitionSupportClass *answer = probe(*controller, const_cast<PartitionObj &>(partition));
  // The name is stored rather than the pointer, and classFromDetail turns it back into a class on
  // the next call.
  controller->setValue(answer->className(), kSupportClass, partition, device);
  return answer;
}

bool MSDataPartitionSupportClass::canFormatPartition(PartitionObj &partition) const {
  return NTFSPartitionSupportClass::shared().canFormatPartition(partition) ||
         FATPartitionSupportClass::shared().canFormatPartition(partition);
}

void MSDataPartitionSupportObject::runFormatUIForController(TMDiskAccessController *controller) {
  if (auto sheets = partitionSupportFormatSheets())
    sheets->runGenericFormatSheet(controller, partition(), nullptr);
}
