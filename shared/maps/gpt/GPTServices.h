// What the GUID map asks of the operation engine and of filesystem support:
// the set-property operations that settle undecided reserve states, and the
// BOOT.INI reader that finds Windows XP installations.  Those subsystems
// install their implementations here; without one, no operations are made
// and no volume is taken for Windows XP.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "shared/model/MapDevice.h"
#include "shared/model/TMProperty.h"

class PartitionObj;
class PartOperation;

// Makes a set-property operation (setPropertyOperationForDevice:partition:property:value:).
class GPTSetPropertyOperationFactory {
public:
  virtual ~GPTSetPropertyOperationFactory() = default;
  virtual std::shared_ptr<PartOperation> setPropertyOperationForDevice(const MapDeviceRef &device,
                                                                       int64_t partitionID,
                                                                       const TMPropertyRef &property,
                                                                       const TMValue &value) = 0;

  static std::shared_ptr<GPTSetPropertyOperationFactory> shared();
  static void setShared(std::shared_ptr<GPTSetPropertyOperationFactory> factory);
};

// One entry of a BOOT.INI: four numbers (multi, disk, rdisk, partition),
// the partition it names (an ID of the map, -1 when none), its text (the
// Windows directory) and where the partition number's first digit lies in
// the enumerator's buffer.
struct KXBootIniEntry {
  std::array<uint32_t, 4> numbers{};
  int64_t partitionID = -1;
  std::string text;
  size_t partitionNumberPosition = 0;
};

// Walks the BOOT.INI of the volume on one partition.
class KXBootIniEnumerator {
public:
  virtual ~KXBootIniEnumerator() = default;
  // YES while entries remain.
  virtual bool nextEntry(KXBootIniEntry &entry) = 0;
  virtual void close() {}
};

// Opens the enumerator (initWithPartition:diskCache:mbrPartitions:readOnly:)
// on a window over the partition made from the whole-disk cache; null when
// the volume has no BOOT.INI.
using KXBootIniEnumeratorFactory = std::unique_ptr<KXBootIniEnumerator> (*)(
    PartitionObj &partition, MapDiskCache &diskCache, const std::array<int64_t, 4> &mbrPartitions, bool readOnly);
void setBootIniEnumeratorFactory(KXBootIniEnumeratorFactory factory);
KXBootIniEnumeratorFactory bootIniEnumeratorFactory();
