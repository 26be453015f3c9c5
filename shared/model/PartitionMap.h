// The in-memory partition map of one device: partitions in the scheme's
// entry order, free zones, and all zones sorted by position, with the
// editing operations that keep them consistent.  Published maps are frozen
// (std::shared_ptr<const PartitionMap>); every edit runs on a copy.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shared/model/DiskRegion.h"
#include "shared/model/MapDevice.h"
#include "shared/model/Partition.h"
#include "shared/model/PartitionIDSet.h"
#include "shared/model/TMProperty.h"

class Error;
class PartitionMap;
class PartitionSupportClass;
class PartitionGroupMove;
class KXOperationContext;
class PartOperationDelegate;
class PartOperation;

// Domain of the read factory's errors; the code is the reader's answer.
extern const char *const kTMReadResultErrorDomain;

// Reader answers.
enum : int32_t {
  kTMReadOK = 0,
  kTMReadNotThisScheme = 1,
  kTMReadError = 2,
  kTMReadBadPrimaryHeader = 3,
};

// A partition map scheme: what the Objective-C class of a map answers.  One
// instance per scheme lives for the process.
class PartitionMapScheme {
public:
  virtual ~PartitionMapScheme() = default;

  // The map class's name ("PCPartitionMap"); the type table's scheme key.
  virtual std::string className() const = 0;
  // Whether this scheme is `other` or derives from it.
  virtual bool isKindOf(const PartitionMapScheme &other) const { return this == &other; }

  virtual std::string userVisibleName() const;
  virtual uint32_t order() const;
  // The scheme's partition class (partitionWithBase:size:type:name:partitionID:).
  virtual std::shared_ptr<PartitionObj> makePartition(int64_t base, uint64_t size, const std::string &type,
                                                      const std::optional<std::string> &name,
                                                      int64_t partitionID) const;
  // The scheme's partition class's initFromPartition: on a partition of any
  // scheme (scheme conversion).
  virtual std::shared_ptr<PartitionObj> convertPartition(const PartitionObj &source) const;
  // A new empty map of this scheme on the device (initWithDevice:), or null.
  virtual std::shared_ptr<PartitionMap> makeMap(const MapDeviceRef &device) const;
  // The same with an entry table of at least `requiredSize` entries
  // (initWithDevice:andRequiredSize:; 0 for the scheme's default).  Schemes
  // whose table has no size of its own answer makeMap(device).
  virtual std::shared_ptr<PartitionMap> makeMap(const MapDeviceRef &device, size_t requiredSize) const;

  virtual bool isSupportedPartitionType(const std::string &type) const;
  virtual bool isKnownType(const std::string &type) const;
  virtual bool isDeviceSupported(const MapDevice &device) const;
  virtual bool invalidateWithDiskCache(MapDiskCache &cache, const MapDevice &device) const;
  virtual bool canCreatePartitionWithProperty(const std::string &) const { return false; }
  virtual std::optional<std::string> mapPartitionTypeForPartition(const PartitionObj *partition,
                                                                  const std::string &type,
                                                                  const PartitionMapScheme &source) const;

  std::optional<std::string> displayNameForPartitionType(const std::string &type) const;
  std::string displayNameForPartitionType(const std::string &type, bool withRawName) const;

  // The read factory: a read map, or null with an error of
  // kTMReadResultErrorDomain whose code is the reader's answer (1 when the
  // device is not supported or no map could be made).
  std::shared_ptr<PartitionMap> partitionMapWithDiskCache(MapDiskCache &cache, const MapDeviceRef &device,
                                                          Error *error) const;

  // The base PartitionMap class.
  static const PartitionMapScheme &base();
  // Schemes by class name, for the type table's scheme keys.
  static void registerScheme(const PartitionMapScheme &scheme);
  static const PartitionMapScheme *schemeNamed(const std::string &className);
};

// The process-wide partition ID allocator and ID cache.
struct PartitionIDKey {
  uint64_t base = 0;
  uint64_t size = 0;
  MapDeviceRef device;
};

// Maps whose sector 0 may hold a boot loader the program recognises (the
// PC and GUID maps).  The main window tests a map against it.
class PartitionMapHasMBRBootCode {
public:
  virtual ~PartitionMapHasMBRBootCode() = default;
  virtual bool hasMBRBootCode() const = 0;
  virtual void setHasMBRBootCode(bool value) = 0;
};

class PartitionMap : public std::enable_shared_from_this<PartitionMap> {
public:
  // initWithDevice:: null (after the log line) for a missing device or one
  // whose block size is not a multiple of 512.
  static std::shared_ptr<PartitionMap> partitionMapWithDevice(const MapDeviceRef &device);
  virtual ~PartitionMap();

  PartitionMap &operator=(const PartitionMap &) = delete;

  // A mutable copy of the same scheme (initWithPartitionMap:), made by clone().
  std::shared_ptr<PartitionMap> copy() const { return clone(); }
  // Builds the ordered zones, sets the map immutable and hands it out
  // read-only.
  static std::shared_ptr<const PartitionMap> freeze(std::shared_ptr<PartitionMap> map);

  virtual const PartitionMapScheme &scheme() const { return PartitionMapScheme::base(); }
  std::string className() const { return scheme().className(); }

  bool isEqual(const PartitionMap &other) const;
  size_t hash() const;
  std::string description() const;

  // Units.
  uint32_t blockSize() const { return 512; }
  virtual uint32_t realBlockSize() const { return device_->mediaBlockSize(); }
  virtual uint32_t blockScaleFactor() const;
  uint64_t realDiskBlocks() const { return device_->mediaSize() / realBlockSize(); }
  uint64_t diskBlocks() const { return realDiskBlocks() * blockScaleFactor(); }
  int64_t roundBaseInBytes(int64_t bytes) const { return bytes - bytes % int64_t(realBlockSize()); }
  uint64_t roundSizeInBytes(uint64_t bytes) const { return bytes - bytes % realBlockSize(); }
  uint64_t usableSizeInBytes() const { return (usableEnd_ - usableStart_ + 1) * blockSize(); }

  // Plain accessors.
  const MapDeviceRef &device() const { return device_; }
  const std::vector<std::shared_ptr<PartitionObj>> &partitions() const { return partitions_; }
  const std::vector<DiskRegionRef> &freeZones() const { return freeZones_; }
  const std::vector<DiskRegionRef> &orderedZones() const;
  // The map as read from the disk that this one derives from (not owned:
  // null once that map is gone).
  std::shared_ptr<const PartitionMap> originalPartitionMap() const;
  void setOriginalPartitionMap(const std::shared_ptr<const PartitionMap> &m);
  uint64_t usableStart() const { return usableStart_; }
  void setUsableStart(uint64_t v) { usableStart_ = v; }
  uint64_t usableEnd() const { return usableEnd_; }
  void setUsableEnd(uint64_t v) { usableEnd_ = v; }
  bool immutable() const { return immutable_; }
  void setImmutable(bool v) { immutable_ = v; }
  bool ignoreOverlappingZones() const { return ignoreOverlappingZones_; }
  void setIgnoreOverlappingZones(bool v) { ignoreOverlappingZones_ = v; }
  bool ignoreReservedSpaces() const { return ignoreReservedSpaces_; }
  void setIgnoreReservedSpaces(bool v) { ignoreReservedSpaces_ = v; }
  uint64_t temporarilyReservedSpace() const { return temporarilyReservedSpace_; }
  void setTemporarilyReservedSpace(uint64_t v) { temporarilyReservedSpace_ = v; }
  int32_t repairState() const { return repairState_; }
  void setRepairStateTo(int32_t s) { repairState_ = s; }
  virtual bool isRecognised() const { return true; }

  // Zone bookkeeping.
  void buildOrderedZones() const;
  void resetOrderedZones() { orderedZones_.reset(); }
  void insertPartition(const std::shared_ptr<PartitionObj> &partition, size_t index);
  void addPartition(const std::shared_ptr<PartitionObj> &partition);
  void replacePartition(size_t index, const std::shared_ptr<PartitionObj> &partition);
  void removeZone(const DiskRegion *zone);
  void partitionDidChange(const std::shared_ptr<PartitionObj> &partition);
  virtual void addFreeZoneAt(int64_t base, uint64_t length);
  void removeFreeZoneAt(int64_t base, uint64_t length);
  virtual void mergeFreeZones();
  void removeAllFreeZones();
  void stripPartitionsIgnoredWhenMoving();
  bool isVoid(const DiskRegion &region) const;
  void checkInvariants() const;
  // Puts `partitions` in zone order (the PC map keeps disk order).
  void sortPartitionsInZoneOrder();

  // Zone queries.
  DiskRegionRef zoneStartingAt(int64_t base) const;
  DiskRegionRef zoneEndingAt(int64_t end) const;
  DiskRegionRef freeZoneStartingAt(int64_t base) const;
  DiskRegionRef freeZoneEndingAt(int64_t end) const;
  DiskRegionRef freeZoneAt(int64_t block) const;
  DiskRegionRef zoneAtOrAfterZone(const DiskRegion &region) const;
  DiskRegionRef zoneAtOrAfter(int64_t block) const;
  size_t orderedIndexOfZoneNearest(int64_t block) const;
  DiskRegionRef bestFreeZoneForSize(uint64_t blocks) const;
  DiskRegionRef firstFreeZone() const;
  DiskRegionRef lastFreeZone() const;
  DiskRegionRef largestFreeZone() const;
  uint64_t freeSpace() const;
  uint64_t freeSpaceBefore(int64_t block) const;
  uint64_t freeSpaceAfter(int64_t block) const;
  uint64_t movableOrFreeSpaceBefore(int64_t block) const;
  uint64_t movableOrFreeSpaceAfter(int64_t block) const;
  bool getBaseAndSizeOfSpaceAt(int64_t *base, uint64_t *size, int64_t block) const;
  bool getBaseAndSizeOfLargestFreeSpace(int64_t *base, uint64_t *size) const;
  bool getBaseAndSizeOfFirstFreeSpace(int64_t *base, uint64_t *size) const;
  bool getBaseAndSizeOfLastFreeSpace(int64_t *base, uint64_t *size) const;
  bool getBaseOfBestFreeSpaceForSize(int64_t *base, uint64_t blocks) const;

  // Partition look-ups.
  size_t indexFromID(int64_t id) const;
  std::shared_ptr<PartitionObj> partitionByID(int64_t id) const;
  std::shared_ptr<PartitionObj> partitionByIndex(size_t index) const;
  int64_t IDFromIndex(size_t index) const;
  std::shared_ptr<PartitionObj> partitionFromBSDName(const std::string &name) const;
  std::shared_ptr<PartitionObj> partitionAt(int64_t block) const;

  // Editing.  Refusals answer false or null without a message.
  virtual std::shared_ptr<PartitionObj> createPartitionOfType(const std::string &type, int64_t base, uint64_t length,
                                                              const std::optional<std::string> &name, int64_t id,
                                                              const TMPropertyList *properties);
  bool destroyPartitionWithID(int64_t id);
  virtual bool resizePartitionWithID(int64_t id, uint64_t newLength);
  virtual bool movePartitionWithID(int64_t id, int64_t newBase);
  bool resizeAndMovePartitionWithID(int64_t id, uint64_t newLength, int64_t newBase);
  // Moves by ID; ignoreReservedSpaces stands for the "IgnoreReservedSpaces"
  // entry of the plan.
  bool movePartitions(const std::map<int64_t, int64_t> &moves, bool ignoreReservedSpaces = false);
  virtual bool reorderPartition(size_t index, size_t newIndex);
  bool renamePartition(int64_t id, const std::optional<std::string> &name);
  virtual bool changeTypeOfPartition(int64_t id, const std::string &type);
  bool setProperty(const TMProperty &property, size_t partitionIndex, const TMValue &value, bool *requiresWrite,
                   Error *error);
  bool reserveSpaceForPartition(const std::shared_ptr<PartitionObj> &partition, long preferredIndex = -1);
  virtual void adjustBaseAndSizeForNewPartitionOfType(int64_t *base, uint64_t *size, const std::string &type) const;

  bool couldCreatePartitionOfType(const std::string &type, int64_t base, uint64_t length) const;
  bool couldDestroyPartitionWithID(int64_t id) const;
  bool couldResizePartitionWithID(int64_t id, uint64_t newLength) const;
  bool couldMovePartitionWithID(int64_t id, int64_t newBase) const;
  DiskRegionRef freeRegionAfter(const DiskRegion &zone) const;
  std::map<uint64_t, int64_t> partitionPositions() const;
  size_t realPartitionCount() const;
  virtual size_t actualSize() const { return partitions_.size(); }
  virtual size_t requiredSize() const { return partitions_.size(); }
  void updateFileSystemData();
  virtual bool canReorderPartition(int64_t) const { return false; }
  virtual bool supportsNames() const { return true; }
  virtual bool expand() { return false; }
  virtual bool couldExpand() const { return false; }
  // The set-property operations that settle unknown values (none here).
  virtual std::vector<std::shared_ptr<PartOperation>> tieDownUnknowns() { return {}; }

  // Scheme hooks.
  virtual int32_t readPartitionMapWithDiskCache(MapDiskCache &cache);
  virtual bool writePartitionMapWithDiskCache(MapDiskCache &cache);
  virtual bool addPartitionWithProperties(const std::shared_ptr<PartitionObj> &partition,
                                          const TMPropertyList *properties);
  virtual bool recomputeSystemPartitions() { return true; }
  virtual bool isFull() const;
  virtual bool canCreatePartitionOfSize(uint64_t) const { return false; }
  virtual std::optional<std::string> defaultPartitionType() const;
  virtual uint64_t blocksToReserveAtEnd() const { return 0; }
  // Crash-recovery marks of a group move, and the replay of an interrupted
  // one (the base logs that the scheme lacks them and answers NO).
  virtual bool willStartGroupMoveOperation(PartitionGroupMove &move);
  virtual bool updateCounterForGroupMoveOperation(PartitionGroupMove &move);
  virtual bool finishedGroupMoveOperation(PartitionGroupMove &move);
  virtual bool repairDiskWithContext(KXOperationContext *context, PartOperationDelegate *delegate);
  // What the schemes' hooks share.  The step counter: the step's data
  // flushed and on the medium, then `length` bytes at `offset` written
  // around the cache and synchronised; a failure sets "Disk error (error %d,
  // %s)" on the move and answers NO.  The repair: the hidden group move over
  // `moves` from `counter` on (no moves: nothing to replay, YES).
  static bool writeGroupMoveCounter(PartitionGroupMove &move, uint64_t offset, const void *bytes, uint64_t length);
  static bool groupMoveDiskError(PartitionGroupMove &move);
  bool repairGroupMove(KXOperationContext *context, PartOperationDelegate *delegate,
                       const std::map<int64_t, int64_t> &moves, uint64_t counter);
  // MBR-carrying maps (PC, GPT) answer their boot code state.
  virtual bool badMBR() const { return false; }
  // What the Windows boot fix-ups ask of the map being written (the PC and
  // GUID maps answer; others have no MBR): the MBR disk signature, the
  // partitions' bases as read (512-byte blocks -> partition ID), and the
  // partition IDs of the four MBR slots (-1 = empty slot).
  virtual uint32_t diskSignature() const { return 0; }
  virtual std::shared_ptr<const std::map<uint64_t, int64_t>> originalPartitionPositions() const { return nullptr; }
  virtual std::array<int64_t, 4> getMbrPartitions() const { return {-1, -1, -1, -1}; }

  // Type names.
  virtual bool isSupportedPartitionType(const std::string &type) const { return scheme().isSupportedPartitionType(type); }
  virtual bool isKnownType(const std::string &type) const { return scheme().isKnownType(type); }
  std::string displayNameForPartitionType(const std::string &type, bool withRawName) const {
    return scheme().displayNameForPartitionType(type, withRawName);
  }
  std::vector<const PartitionMapScheme *> convertSchemes() const;

  // Partition IDs (process-wide).
  static int64_t getAndIncrementNextPartitionID();
  static int64_t nextPartitionID();
  static void usePartitionIDs(const PartitionIDSet &ids);
  static std::optional<PartitionIDSet> stopUsingPartitionIDs();
  PartitionIDKey keyFromBase(uint64_t base, uint64_t size) const { return PartitionIDKey{base, size, device_}; }
  static void cachePartitionID(int64_t id, const PartitionIDKey &key);
  static int64_t partitionIDForKey(const PartitionIDKey &key);

protected:
  // initWithDevice: of the base; the device must be usable (see make()).
  explicit PartitionMap(MapDeviceRef device);
  // A mutable copy of source: its partitions and free zones copied and
  // attached to the new map, the rest member by member.  Each scheme's copy
  // constructor copies its own members the same way (defaulted), so a member
  // added later is copied too.
  PartitionMap(const PartitionMap &source);
  // The copy of this map's own class: new Scheme(*this).
  virtual std::shared_ptr<PartitionMap> clone() const;
  // Whether a device can carry a map (logs when not).
  static bool deviceIsUsable(const MapDeviceRef &device);

private:
  friend class PartitionMapScheme;
  long orderedIndexOf(const DiskRegion &zone) const;
  void insertOrdered(const DiskRegionRef &zone) const;
  void assertMutable(const char *function) const;

  MapDeviceRef device_;
  std::vector<std::shared_ptr<PartitionObj>> partitions_;
  std::vector<DiskRegionRef> freeZones_;
  mutable std::optional<std::vector<DiskRegionRef>> orderedZones_;
  std::weak_ptr<const PartitionMap> originalPartitionMap_;
  bool originalIsSelf_ = true;
  int32_t repairState_ = 0;
  uint64_t usableStart_ = 0;
  uint64_t usableEnd_ = 0;
  bool ignoreOverlappingZones_ = false;
  bool ignoreReservedSpaces_ = false;
  uint64_t temporarilyReservedSpace_ = 0;
  bool immutable_ = false;
};

using PartitionMapRef = std::shared_ptr<PartitionMap>;
using FrozenPartitionMapRef = std::shared_ptr<const PartitionMap>;
