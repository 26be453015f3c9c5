// The "GUID" scheme: the GUID partition table with its primary and
// alternate headers and entry arrays, and the protective or hybrid MBR in
// sector 0 (the MBR sector layout of the PC map).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/maps/gpt/GPTPartitionObj.h"
#include "shared/maps/gpt/GPTServices.h"
#include "shared/model/PartitionMap.h"

// Header layout (little-endian).
namespace gpt_header {
inline constexpr size_t kSignature = 0;
inline constexpr size_t kRevision = 8;
inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kHeaderCRC = 16;
inline constexpr size_t kReserved = 20;
inline constexpr size_t kMyLBA = 24;
inline constexpr size_t kAlternateLBA = 32;
inline constexpr size_t kFirstUsableLBA = 40;
inline constexpr size_t kLastUsableLBA = 48;
inline constexpr size_t kDiskGUID = 56;
inline constexpr size_t kEntryArrayLBA = 72;
inline constexpr size_t kNumEntries = 80;
inline constexpr size_t kEntrySize = 84;
inline constexpr size_t kEntryArrayCRC = 88;
// Every field up to here is kept, whatever the header's own size says.
inline constexpr size_t kFieldsEnd = 92;
static_assert(kFieldsEnd == kEntryArrayCRC + 4);
inline constexpr size_t kMinHeaderSize = 20;
inline constexpr uint32_t kMaxEntries = 1024;
inline constexpr uint64_t kMaxArrayBytes = 0x100000;
inline constexpr uint32_t kRevision1 = 0x00010000;
} // namespace gpt_header

inline constexpr const char kGPTSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
inline constexpr const char kGPTGroupMoveSignature[8] = {'T', 'a', 'm', 's', 'e', 'l', 'G', 'M'};

// The group-move mark that stands in sector 0 for the MBR signature.
inline constexpr const uint8_t kGPTGroupMoveMBRSignature[2] = {'t', 'M'};

// Bits of the map's status: which tables are valid (read valid or written).
enum : int32_t {
  kGPTStatusPrimaryValid = 1,
  kGPTStatusAlternateValid = 2,
  kGPTStatusBothValid = kGPTStatusPrimaryValid | kGPTStatusAlternateValid,
};

// Header check answers.
enum : int {
  kGPTTableValid = 0,
  kGPTTableInvalid = 1,
  kGPTTableReadError = 2,
  kGPTTableGroupMoveMark = 3,
};

class GPTPartitionMapScheme : public PartitionMapScheme {
public:
  static const GPTPartitionMapScheme &shared();
  std::string className() const override { return "GPTPartitionMap"; }
  std::string userVisibleName() const override;
  uint32_t order() const override { return 500; }
  std::shared_ptr<PartitionObj> makePartition(int64_t base, uint64_t size, const std::string &type,
                                              const std::optional<std::string> &name,
                                              int64_t partitionID) const override;
  std::shared_ptr<PartitionObj> convertPartition(const PartitionObj &source) const override;
  std::shared_ptr<PartitionMap> makeMap(const MapDeviceRef &device) const override;
  std::shared_ptr<PartitionMap> makeMap(const MapDeviceRef &device, size_t requiredSize) const override;
  bool isSupportedPartitionType(const std::string &type) const override;
  bool canCreatePartitionWithProperty(const std::string &key) const override { return key == kGPTPropBootable; }
  std::optional<std::string> mapPartitionTypeForPartition(const PartitionObj *partition, const std::string &type,
                                                          const PartitionMapScheme &source) const override;
  // Erases the signatures of both headers and of sector 0.
  bool invalidateWithDiskCache(MapDiskCache &cache, const MapDevice &device) const override;
};

class GPTPartitionMap : public PartitionMap, public PartitionMapHasMBRBootCode {
public:
  // A new empty table (initWithDevice:andRequiredSize:); null for an
  // unusable device.
  static std::shared_ptr<GPTPartitionMap> make(const MapDeviceRef &device, uint32_t requiredEntries = 0);

  const PartitionMapScheme &scheme() const override { return GPTPartitionMapScheme::shared(); }

  // The header check of one table (LBA = the header's own block).  The
  // out-arguments are set only for kGPTTableValid and kGPTTableGroupMoveMark.
  int readPartitionTableAtRealBlock(uint64_t lba, MapDiskCache &cache, std::vector<uint8_t> *header,
                                    std::vector<uint8_t> *array) const;
  int32_t readPartitionMapWithDiskCache(MapDiskCache &cache) override;
  bool writePartitionMapWithDiskCache(MapDiskCache &cache) override;

  bool recomputeSystemPartitions() override;
  // The set-property operations that settle undecided reserve states;
  // empty (and nothing settled) while the map needs repair.
  std::vector<std::shared_ptr<PartOperation>> tieDownUnknowns() override;
  bool addPartitionWithProperties(const std::shared_ptr<PartitionObj> &partition,
                                  const TMPropertyList *properties) override;
  bool isFull() const override { return realPartitionCount() >= numEntries_; }
  bool canCreatePartitionOfSize(uint64_t blocks) const override {
    return realPartitionCount() < numEntries_ && freeSpace() >= blocks;
  }
  std::optional<std::string> defaultPartitionType() const override { return std::string("Apple_HFS"); }
  size_t actualSize() const override { return numEntries_; }
  uint64_t blocksToReserveAtEnd() const override { return 0x40000; }
  void adjustBaseAndSizeForNewPartitionOfType(int64_t *base, uint64_t *size, const std::string &type) const override;
  bool canReorderPartition(int64_t id) const override;
  bool couldExpand() const override;
  bool expand() override;
  bool badMBR() const override { return badMBR_; }

  // Crash-safe group moves: the marks (both headers "TamselGM", the
  // destinations in the primary entries, the counter in the primary MyLBA,
  // "tM" in sector 0), each made durable before the next may depend on it;
  // the counter after each step that wrote, durable after the step's data;
  // at the end the data made durable before the final map is written.
  bool willStartGroupMoveOperation(PartitionGroupMove &move) override;
  bool updateCounterForGroupMoveOperation(PartitionGroupMove &move) override;
  bool finishedGroupMoveOperation(PartitionGroupMove &move) override;
  // Finishes the interrupted move the marks recorded, through the hidden
  // group move of PartitionGroupMoveFactory.
  bool repairDiskWithContext(KXOperationContext *context, PartOperationDelegate *delegate) override;

  // Editing with the table's limits.
  std::shared_ptr<PartitionObj> createPartitionOfType(const std::string &type, int64_t base, uint64_t length,
                                                      const std::optional<std::string> &name, int64_t id,
                                                      const TMPropertyList *properties) override;
  bool resizePartitionWithID(int64_t id, uint64_t newLength) override;
  bool movePartitionWithID(int64_t id, int64_t newBase) override;
  bool changeTypeOfPartition(int64_t id, const std::string &type) override;
  // Moves the partition at list position `index` to table position `to`.
  bool reorderPartition(size_t index, size_t to) override;

  void saveOriginalPartitionPositions();
  std::shared_ptr<const std::map<uint64_t, int64_t>> originalPartitionPositions() const override {
    return originalPartitionPositions_;
  }
  std::array<int64_t, 4> getMbrPartitions() const override { return mbrPartitions_; }
  const std::array<int64_t, 4> &origMbrPartitions() const { return origMbrPartitions_; }
  uint64_t defaultAltHeaderArrayStart() const;

  uint32_t numEntries() const { return numEntries_; }
  uint32_t entrySize() const { return entrySize_; }
  uint64_t primaryHeaderArrayStart() const { return primaryHeaderArrayStart_; }
  uint64_t altHeaderArrayStart() const { return altHeaderArrayStart_; }
  const std::vector<uint8_t> &headerData() const { return headerData_; }
  const std::vector<uint8_t> &partitionData() const { return partitionData_; }
  int32_t status() const { return status_; }
  bool hasMBRBootCode() const override { return hasMBRBootCode_; }
  void setHasMBRBootCode(bool v) override { hasMBRBootCode_ = v; }
  uint32_t diskSignature() const override { return diskSignature_; }
  const std::shared_ptr<const std::map<int64_t, uint64_t>> &repairMoves() const { return repairMoves_; }
  uint64_t repairCounter() const { return repairCounter_; }
  bool disableAutomaticReorder() const { return disableAutomaticReorder_; }

  // Whether the calling thread is inside writePartitionMapWithDiskCache.
  static bool isWritingOnThisThread();

protected:
  explicit GPTPartitionMap(const MapDeviceRef &device);
  GPTPartitionMap(const GPTPartitionMap &source) = default;
  std::shared_ptr<PartitionMap> clone() const override;

private:
  std::vector<std::shared_ptr<GPTPartitionObj>> gptPartitions() const;
  void removeFreeSpaceBetween(int64_t from, int64_t to);
  void readMBR(const uint8_t *sector, MapDiskCache &cache);
  void detectWindowsXP(MapDiskCache &cache);
  uint8_t *entryAt(uint64_t index) { return partitionData_.data() + index * entrySize_; }
  bool writeBlocks(MapDiskCache &cache, uint64_t lba, const std::vector<uint8_t> &bytes) const;
  void fillHeader(uint64_t myLBA, uint64_t alternateLBA, uint64_t arrayLBA, uint32_t arrayCRC);
  // The steps of writePartitionMapWithDiskCache, in write order.
  void prepareHeaderAndArray();
  std::vector<bool> assignMapIndices();
  void cleanEntries(const std::vector<bool> &used);
  unsigned orderTable();
  void compactTableInHandSetOrder();
  void orderTableByPosition(unsigned firstPosition);
  bool hybridPartitionsAndSector0(unsigned n, MapDiskCache &cache,
                                  std::vector<std::shared_ptr<GPTPartitionObj>> *hybrid,
                                  std::vector<uint8_t> *sector) const;
  void writeEntries(MapDiskCache &cache);
  void buildSector0(std::vector<uint8_t> &sector, const std::vector<std::shared_ptr<GPTPartitionObj>> &hybrid) const;
  bool markedByGroupMove(MapDiskCache &cache) const;
  bool finalPositionsFromMarks(const std::vector<uint8_t> &pa, const std::vector<uint8_t> &aa, uint32_t stride,
                               bool *finishing, std::vector<uint8_t> *out) const;
  bool writesAlternateTable() const;
  bool writeSector0(MapDiskCache &cache, const std::vector<uint8_t> &sector, bool hybridMBR) const;
  bool writePrimaryTable(MapDiskCache &cache) const;
  bool writeAlternateTable(MapDiskCache &cache, bool withAlternate, uint32_t arrayCRC,
                           const std::function<bool()> &barrier);
  void rememberWrittenPositions();

  uint32_t numEntries_ = 0;
  uint32_t entrySize_ = kGPTEntrySize;
  uint64_t primaryHeaderArrayStart_ = 2;
  uint64_t altHeaderArrayStart_ = 0;
  std::vector<uint8_t> headerData_;
  std::vector<uint8_t> partitionData_;
  int32_t status_ = 0;
  bool hasMBRBootCode_ = false;
  uint32_t diskSignature_ = 0;
  std::shared_ptr<const std::map<uint64_t, int64_t>> originalPartitionPositions_;
  std::array<int64_t, 4> mbrPartitions_ = {-1, -1, -1, -1};
  std::array<int64_t, 4> origMbrPartitions_ = {-1, -1, -1, -1};
  std::shared_ptr<const std::map<int64_t, uint64_t>> repairMoves_;
  uint64_t repairCounter_ = 0;
  bool badMBR_ = false;
  bool disableAutomaticReorder_ = false;
};
