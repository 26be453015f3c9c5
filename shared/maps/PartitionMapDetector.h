// The registry of partition map schemes and the detection of the scheme a
// disk carries, best-ranked first; and the two maps of disks without a
// scheme: KXNoPartitionMap (the whole disk is one filesystem) and
// UnrecognisedPartitionMap (nothing on the disk is recognised).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/model/PartitionMap.h"

// ---------------------------------------------------------------- maps without a scheme

// What the filesystem layer tells of a read-only filesystem found on a
// whole disk.  Installed by the filesystem engines; none means no
// filesystem is recognised.
struct WholeDiskFileSystem {
  std::string partitionType;
  std::optional<std::string> volumeName;
  const PartitionSupportClass *supportClass = nullptr;
};
using WholeDiskFileSystemProbe = std::optional<WholeDiskFileSystem> (*)(MapDiskCache &cache);
void setWholeDiskFileSystemProbe(WholeDiskFileSystemProbe probe);

class KXNoPartitionMapPartition : public PartitionObj {
public:
  KXNoPartitionMapPartition(int64_t base, uint64_t size, const std::string &type,
                            const std::optional<std::string> &name, int64_t partitionID)
      : PartitionObj(base, size, type, name, partitionID) {}
  static std::shared_ptr<KXNoPartitionMapPartition> fromPartition(const PartitionObj &source);

  TM_REGION_KIND(KXNoPartitionMapPartition)
  std::shared_ptr<PartitionObj> copyPartition() const override;
  std::string className() const override { return "KXNoPartitionMapPartition"; }

  const PartitionSupportClass *supportClass() const override { return supportClass_; }
  void setSupportClass(const PartitionSupportClass *cls) { supportClass_ = cls; }
  bool couldDestroy() const override { return false; }
  bool couldResize() const override { return false; }
  bool couldMove() const override { return false; }

protected:
  KXNoPartitionMapPartition(const KXNoPartitionMapPartition &source) = default;
  explicit KXNoPartitionMapPartition(const PartitionObj &source) : PartitionObj(source) {}

private:
  const PartitionSupportClass *supportClass_ = nullptr;
};

class KXNoPartitionMapScheme : public PartitionMapScheme {
public:
  static const KXNoPartitionMapScheme &shared();
  std::string className() const override { return "KXNoPartitionMap"; }
  std::string userVisibleName() const override;
  uint32_t order() const override { return 50; }
  std::shared_ptr<PartitionObj> makePartition(int64_t base, uint64_t size, const std::string &type,
                                              const std::optional<std::string> &name,
                                              int64_t partitionID) const override;
  std::shared_ptr<PartitionObj> convertPartition(const PartitionObj &source) const override;
  std::shared_ptr<PartitionMap> makeMap(const MapDeviceRef &device) const override;
  bool isKnownType(const std::string &) const override { return true; }
  // There is no map to destroy.
  bool invalidateWithDiskCache(MapDiskCache &, const MapDevice &) const override { return true; }
};

class KXNoPartitionMap : public PartitionMap {
public:
  static std::shared_ptr<KXNoPartitionMap> make(const MapDeviceRef &device);
  const PartitionMapScheme &scheme() const override { return KXNoPartitionMapScheme::shared(); }
  // 0 when a filesystem covers the disk, 1 when none is recognised.
  int32_t readPartitionMapWithDiskCache(MapDiskCache &cache) override;
  bool isKnownType(const std::string &type) const override { return isSupportedPartitionType(type); }
  bool isSupportedPartitionType(const std::string &type) const override;
  bool isFull() const override { return true; }
  // There is no map to write: a disk made map-less keeps only what the
  // other schemes' invalidation left.
  bool writePartitionMapWithDiskCache(MapDiskCache &) override { return true; }

protected:
  explicit KXNoPartitionMap(const MapDeviceRef &device) : PartitionMap(device) {}
  std::shared_ptr<PartitionMap> makeEmptyCopy() const override;
};

class UnrecognisedPartitionMapScheme : public PartitionMapScheme {
public:
  static const UnrecognisedPartitionMapScheme &shared();
  std::string className() const override { return "UnrecognisedPartitionMap"; }
  std::shared_ptr<PartitionMap> makeMap(const MapDeviceRef &device) const override;
};

class UnrecognisedPartitionMap : public PartitionMap {
public:
  // An empty map of the device, read from nothing.
  static std::shared_ptr<UnrecognisedPartitionMap> partitionMapWithDevice(const MapDeviceRef &device);
  const PartitionMapScheme &scheme() const override { return UnrecognisedPartitionMapScheme::shared(); }
  bool isRecognised() const override { return false; }

protected:
  explicit UnrecognisedPartitionMap(const MapDeviceRef &device) : PartitionMap(device) {}
  std::shared_ptr<PartitionMap> makeEmptyCopy() const override;
};

// ---------------------------------------------------------------- the detector

class PartitionMapDetector {
public:
  // The one detector; the built-in schemes are registered when it is made.
  static PartitionMapDetector &sharedPartitionMapDetector();

  // Adds the scheme unless present, records it under its userVisibleName
  // and marks the list unsorted.
  void registerPartitionMapClass(const PartitionMapScheme &scheme);
  void unregisterPartitionMapClass(const PartitionMapScheme &scheme);

  // The map of the disk: the first scheme that reads it, the unrecognised
  // map when every scheme declines, or null (after a log line) when a
  // scheme fails other than by declining.
  std::shared_ptr<PartitionMap> detectPartitionMap(MapDiskCache &cache, const MapDeviceRef &device);

  const PartitionMapScheme *partitionMapClassForName(const std::string &name) const;
  std::vector<std::string> partitionMapNames() const;
  // Registration order until the first detection, detection order after.
  const std::vector<const PartitionMapScheme *> &schemes() const { return partitionMapClasses_; }
  void TM_sortClasses();

  // A detector with no schemes (tests).
  PartitionMapDetector() = default;
  // Registers the built-in schemes in their registration order.
  void registerBuiltInSchemes();

private:
  std::vector<const PartitionMapScheme *> partitionMapClasses_;
  std::map<std::string, const PartitionMapScheme *> partitionMapMap_;
  bool isSorted_ = false;
};

// What registers the filesystem support classes in the partition type
// table: run once, when the shared detector is made, or at once when it
// exists already.  Installing it also has the type table ask for the
// detector as soon as the table is made, and makes the detector now when
// only the table exists, so that the registrations are there whichever of
// the two is asked for first.
using PartitionMapDetectorRegistrar = void (*)(PartitionMapDetector &detector);
void setPartitionMapDetectorRegistrar(PartitionMapDetectorRegistrar registrar);
