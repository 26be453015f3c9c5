// The "PC (MBR)" scheme: the master boot record in sector 0 with up to four
// primary entries, and a chain of extended boot records for logical
// partitions.  The sector layout here is also the GUID map's protective and
// hybrid MBR.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "shared/maps/pc/PCPartition.h"
#include "shared/model/PartitionMap.h"
#include "shared/maps/pc/chs.h"

// The MBR sector (little-endian fields).
#pragma pack(push, 1)
struct pc_partrec {
  uint8_t status;
  uint8_t firstCHS[3];
  uint8_t type;
  uint8_t lastCHS[3];
  uint8_t firstLBA[4];
  uint8_t blockCount[4];
};
struct pc_partmap {
  uint8_t bootCode[440];
  uint8_t diskSignature[4];
  uint8_t reserved[2];
  pc_partrec entries[4];
  uint8_t signature[2];
};
#pragma pack(pop)
static_assert(sizeof(pc_partrec) == 16);
static_assert(offsetof(pc_partrec, firstCHS) == 1 && offsetof(pc_partrec, type) == 4);
static_assert(offsetof(pc_partrec, lastCHS) == 5 && offsetof(pc_partrec, firstLBA) == 8);
static_assert(offsetof(pc_partrec, blockCount) == 12);
static_assert(sizeof(pc_partmap) == 512);
static_assert(offsetof(pc_partmap, diskSignature) == 440 && offsetof(pc_partmap, entries) == 446);
static_assert(offsetof(pc_partmap, signature) == 510);

inline constexpr uint8_t kPCSignature[2] = {0x55, 0xAA};
inline constexpr uint8_t kPCStatusActive = 0x80;
inline constexpr size_t kPCBootCodeSize = sizeof(pc_partmap::bootCode);
inline constexpr size_t kPCDiskSignatureOffset = offsetof(pc_partmap, diskSignature);
inline constexpr size_t kPCSignatureOffset = offsetof(pc_partmap, signature);
// Extended boot records followed at most in one read.
inline constexpr unsigned kPCMaxExtendedBootRecords = 1024;

// Whether a boot record's last two bytes are 55 AA; setting them.
inline bool pc_has_signature(const pc_partmap &t) {
  return t.signature[0] == kPCSignature[0] && t.signature[1] == kPCSignature[1];
}
inline void pc_set_signature(pc_partmap &t) {
  t.signature[0] = kPCSignature[0];
  t.signature[1] = kPCSignature[1];
}

// Whether an MBR type code names an extended partition.
bool pc_is_extended_type(uint32_t code);

// The probe for a whole-disk FAT or NTFS volume on a disk whose table is
// empty (installed by the filesystem engines; none means "not found").
using PCWholeDiskVolumeProbe = bool (*)(MapDiskCache &cache);
void setPCWholeDiskVolumeProbe(PCWholeDiskVolumeProbe probe);

class PCPartitionMapScheme : public PartitionMapScheme {
public:
  static const PCPartitionMapScheme &shared();
  std::string className() const override { return "PCPartitionMap"; }
  std::string userVisibleName() const override;
  uint32_t order() const override { return 250; }
  std::shared_ptr<PartitionObj> makePartition(int64_t base, uint64_t size, const std::string &type,
                                              const std::optional<std::string> &name,
                                              int64_t partitionID) const override;
  std::shared_ptr<PartitionObj> convertPartition(const PartitionObj &source) const override;
  std::shared_ptr<PartitionMap> makeMap(const MapDeviceRef &device) const override;
  std::shared_ptr<PartitionMap> makeMap(const MapDeviceRef &device, size_t requiredSize) const override;
  bool isSupportedPartitionType(const std::string &type) const override;
  bool invalidateWithDiskCache(MapDiskCache &cache, const MapDevice &device) const override;
  std::optional<std::string> mapPartitionTypeForPartition(const PartitionObj *partition, const std::string &type,
                                                          const PartitionMapScheme &source) const override;
};

class PCPartitionMap : public PartitionMap, public PartitionMapHasMBRBootCode {
public:
  // A new map: the MBR record and free space from one real block on.
  static std::shared_ptr<PCPartitionMap> make(const MapDeviceRef &device, size_t requiredSize = 0);

  const PartitionMapScheme &scheme() const override { return PCPartitionMapScheme::shared(); }

  int32_t readPartitionMapWithDiskCache(MapDiskCache &cache) override;
  bool writePartitionMapWithDiskCache(MapDiskCache &cache) override;
  bool addPartitionWithProperties(const std::shared_ptr<PartitionObj> &partition,
                                  const TMPropertyList *properties) override;
  bool recomputeSystemPartitions() override;
  bool isFull() const override { return false; }
  bool supportsNames() const override { return false; }
  std::optional<std::string> defaultPartitionType() const override { return std::string("Windows_FAT_32"); }
  bool canCreatePartitionOfSize(uint64_t blocks) const override;
  void adjustBaseAndSizeForNewPartitionOfType(int64_t *base, uint64_t *size, const std::string &type) const override;

  unsigned dataPartitionCount() const;
  bool isNew() const { return isNew_; }
  const chs &ourGeometry() const { return ourGeometry_; }
  uint32_t diskSignature() const override { return diskSignature_; }
  // The slot IDs of the MBR record (-1 = empty slot).
  std::array<int64_t, 4> getMbrPartitions() const override;
  const std::array<int64_t, 4> &oldMBRPartitions() const { return oldMBRPartitions_; }
  std::shared_ptr<const std::map<uint64_t, int64_t>> originalPartitionPositions() const override {
    return originalPartitionPositions_;
  }
  void saveOriginalPartitionPositions();
  bool hasMBRBootCode() const override { return hasMBRBootCode_; }
  void setHasMBRBootCode(bool v) override { hasMBRBootCode_ = v; }

  // Group moves need no marks on a PC disk.
  bool willStartGroupMoveOperation(PartitionGroupMove &) override { return true; }
  bool updateCounterForGroupMoveOperation(PartitionGroupMove &) override { return true; }
  bool finishedGroupMoveOperation(PartitionGroupMove &) override { return true; }

  // Sector 0 holds one of the loaders the program recognises.
  static bool hasBootCode(MapDiskCache &cache);
  // Keeps a non-zero disk signature (or writes a random one) and writes the
  // program's loader over the first 440 bytes.
  static bool writeBootCode(MapDiskCache &cache);
  // The loader a new map writes (the resource "mbr").
  static const std::vector<uint8_t> &mbrResource();

protected:
  explicit PCPartitionMap(const MapDeviceRef &device);
  PCPartitionMap(const PCPartitionMap &source) = default;
  std::shared_ptr<PartitionMap> clone() const override;

private:
  struct Walk;
  void setUsableArea();
  uint64_t bootRecordOverheadForNewPartition() const;
  std::shared_ptr<PCPartitionObj> makeBootRecord(int64_t base, const std::string &type, const std::string &name);
  bool addPartitionsFromTable(const pc_partmap &table, uint64_t offset, uint64_t extBase, uint64_t extEnd,
                              MapDiskCache &cache, PCPartitionObj &owner, Walk &walk);
  bool writeTable(PCPartitionObj &owner, pc_partmap *buffer, uint64_t extBase, MapDiskCache &cache,
                  int64_t *returningEnd, unsigned depth);
  void fillInPartRec(pc_partrec &entry, const PCPartitionObj &p, int64_t end, uint64_t offset,
                     uint64_t extBase) const;
  std::shared_ptr<PCPartitionObj> pcPartitionByID(int64_t id) const;

  bool isNew_ = true;
  chs ourGeometry_;
  uint32_t diskSignature_ = 0;
  std::array<int64_t, 4> oldMBRPartitions_ = {-1, -1, -1, -1};
  std::shared_ptr<const std::map<uint64_t, int64_t>> originalPartitionPositions_;
  bool hasMBRBootCode_ = false;
};
