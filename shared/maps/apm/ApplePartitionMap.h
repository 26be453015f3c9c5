// The "Apple" scheme: a driver descriptor block at block 0 and one 512-byte
// big-endian map entry per partition in the blocks after it, including
// entries for the map itself and for free space ("Apple_Free").  The map may
// use a real block size larger than the device's, so that disks of 2^32
// device blocks and more can still be described.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "shared/maps/apm/ApplePartitionObj.h"
#include "shared/model/PartitionMap.h"

// Field offsets of a map entry (512 bytes, big-endian).
inline constexpr size_t kAppleEntrySize = 512;
inline constexpr size_t kDpmeSignature = 0;
inline constexpr size_t kDpmeMapEntries = 4;
inline constexpr size_t kDpmePBlockStart = 8;
inline constexpr size_t kDpmePBlocks = 12;
inline constexpr size_t kDpmeName = 16;
inline constexpr size_t kDpmeType = 48;
inline constexpr size_t kDpmeLBlockStart = 80;
inline constexpr size_t kDpmeLBlocks = 84;
inline constexpr size_t kDpmeFlags = 88;
inline constexpr size_t kDpmeBootBlock = 92;
inline constexpr size_t kDpmeBootBytes = 96;
inline constexpr size_t kDpmeLoadAddr = 100;
inline constexpr size_t kDpmeLoadAddr2 = 104;
inline constexpr size_t kDpmeGotoAddr = 108;
inline constexpr size_t kDpmeGotoAddr2 = 112;
inline constexpr size_t kDpmeChecksum = 116;
inline constexpr size_t kDpmeProcessor = 120;
inline constexpr size_t kDpmePad = 136;
inline constexpr size_t kDpmeNameSize = 32;
static_assert(kDpmePad + 376 == kAppleEntrySize);

// Signatures: a map entry ("PM"), an entry that carries the group-move
// journal ("tM") and the driver descriptor block ("ER").
inline constexpr uint8_t kAppleEntrySignature[2] = {'P', 'M'};
inline constexpr uint8_t kAppleJournalSignature[2] = {'t', 'M'};
inline constexpr uint8_t kAppleDriverDescriptorSignature[2] = {'E', 'R'};

// Field offsets of the driver descriptor block (block 0, big-endian).
inline constexpr size_t kDdrSignature = 0;
inline constexpr size_t kDdrBlockSize = 2;
inline constexpr size_t kDdrBlockCount = 4;
inline constexpr size_t kDdrDriverCount = 16;
inline constexpr size_t kDdrDriverMap = 18;
// One driver descriptor: start block (4), block count (2), system type (2).
inline constexpr size_t kDdrDriverEntrySize = 8;

class ApplePartitionMapScheme : public PartitionMapScheme {
public:
  static const ApplePartitionMapScheme &shared();
  std::string className() const override { return "ApplePartitionMap"; }
  std::string userVisibleName() const override;
  uint32_t order() const override { return 1000; }
  std::shared_ptr<PartitionObj> makePartition(int64_t base, uint64_t size, const std::string &type,
                                              const std::optional<std::string> &name,
                                              int64_t partitionID) const override;
  std::shared_ptr<PartitionObj> convertPartition(const PartitionObj &source) const override;
  std::shared_ptr<PartitionMap> makeMap(const MapDeviceRef &device) const override;
  std::shared_ptr<PartitionMap> makeMap(const MapDeviceRef &device, size_t requiredSize) const override;
  bool isSupportedPartitionType(const std::string &type) const override;
  // Reads the disk as an Apple map and erases it, again at every block size
  // that still shows one (a bounded number of rounds).  YES once no map is
  // left.
  bool invalidateWithDiskCache(MapDiskCache &cache, const MapDevice &device) const override;
  std::optional<std::string> mapPartitionTypeForPartition(const PartitionObj *partition, const std::string &type,
                                                          const PartitionMapScheme &source) const override;
};

class ApplePartitionMap : public PartitionMap {
public:
  // A new map with at least `requiredSize` slots (rounded up to 64k - 1).
  static std::shared_ptr<ApplePartitionMap> make(const MapDeviceRef &device, size_t requiredSize = 0);

  const PartitionMapScheme &scheme() const override { return ApplePartitionMapScheme::shared(); }

  // Units of this map: its own real block size, not the device's.
  uint32_t realBlockSize() const override { return realBlockSize_; }
  uint32_t blockScaleFactor() const override { return realBlockSize_ / 512; }
  uint32_t partMapLen() const { return partMapLen_; }
  size_t actualSize() const override { return partMapLen_; }
  // The interrupted group move found on disk: partition ID -> destination
  // base (512-byte blocks), and the journal's step counter.
  std::shared_ptr<const std::map<int64_t, int64_t>> repairMoves() const { return repairMoves_; }
  uint64_t repairCounter() const { return repairCounter_; }

  int32_t readPartitionMapWithDiskCache(MapDiskCache &cache) override;
  bool writePartitionMapWithDiskCache(MapDiskCache &cache) override;
  // Zeroes the map's entries (block 0 is left alone).
  bool invalidateWithDiskCache(MapDiskCache &cache);

  bool expandCommittingChanges(bool commit);
  bool couldExpand() const override { return const_cast<ApplePartitionMap *>(this)->expandCommittingChanges(false); }
  bool expand() override { return expandCommittingChanges(true); }

  void mergeFreeZones() override;
  void addFreeZoneAt(int64_t base, uint64_t length) override;
  bool isFull() const override { return realPartitionCount() >= partMapLen_; }
  bool addPartitionWithProperties(const std::shared_ptr<PartitionObj> &partition,
                                  const TMPropertyList *properties) override;
  // Turns the bare free zones that the model's editing leaves into
  // "Apple_Free" entries, and answers whether the entries fit the map.
  bool recomputeSystemPartitions() override;
  void adjustBaseAndSizeForNewPartitionOfType(int64_t *base, uint64_t *size, const std::string &type) const override;
  bool resizePartitionWithID(int64_t id, uint64_t newLength) override;
  bool movePartitionWithID(int64_t id, int64_t newBase) override;
  // Entries in the order of their bases; NO when the map has fewer slots
  // than partitions.
  virtual bool sortPartitions();
  std::optional<std::string> defaultPartitionType() const override { return std::string("Apple_HFS"); }
  bool canReorderPartition(int64_t id) const override;
  bool canCreatePartitionOfSize(uint64_t blocks) const override;
  std::shared_ptr<ApplePartitionObj> partitionMapPartition() const;

  // The group-move journal in the entries: every entry "tM" with its
  // partition's destination (real blocks) in its entry-count field, the
  // map partition's entry carrying the step counter in its start field.
  bool willStartGroupMoveOperation(PartitionGroupMove &move) override;
  bool updateCounterForGroupMoveOperation(PartitionGroupMove &move) override;
  bool finishedGroupMoveOperation(PartitionGroupMove &move) override;
  // The interrupted move replayed by the hidden group move of
  // PartitionGroupMoveFactory.
  bool repairDiskWithContext(KXOperationContext *context, PartOperationDelegate *delegate) override;

  // Where the reader finds a map (see locate()).
  struct Location {
    uint32_t R = 0;
    bool journal = false;
    uint64_t N = 0;
    uint64_t slotsOnDisk = 0;
    std::vector<uint64_t> driverStarts;
  };
  static int32_t locate(MapDiskCache &cache, Location &where, uint8_t *block);
  // Erases the first map found, without reading it into a model.
  static bool eraseMapAt(MapDiskCache &cache);

protected:
  explicit ApplePartitionMap(const MapDeviceRef &device);
  ApplePartitionMap(const ApplePartitionMap &source) = default;
  std::shared_ptr<PartitionMap> clone() const override;

private:
  std::vector<std::shared_ptr<ApplePartitionObj>> writtenEntries() const;
  bool composeBlock0(MapDiskCache &cache, uint8_t *block0) const;
  void encodeEntry(const ApplePartitionObj &p, uint32_t count, uint8_t *e) const;
  void rememberWrittenIDs(const std::vector<std::shared_ptr<ApplePartitionObj>> &entries);
  bool journalOnDisk(MapDiskCache &cache) const;
  bool writeWholeMap(MapDiskCache &cache);
  bool markEntry(PartitionGroupMove &move, const ApplePartitionObj &p, uint8_t *e) const;
  bool alignedToRealBlocks() const;
  bool fitsSlots() const { return ignoreOverlappingZones() || partMapLen_ >= realPartitionCount(); }
  void convertBareFreeZones();
  void dropAll();
  void tolerancePass();

  uint32_t realBlockSize_ = 512;
  uint32_t partMapLen_ = 0;
  std::shared_ptr<const std::map<int64_t, int64_t>> repairMoves_;
  uint64_t repairCounter_ = 0;
  // Map entries found valid by the last read (erase covers at least these).
  uint32_t entriesRead_ = 0;
};
