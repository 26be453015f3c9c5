// A partition of the GUID partition table: one 128-byte entry of the entry
// array turned into a partition of the model and back, with the GPT-only
// state (hybrid-MBR visibility, MBR type and active flag, the boot reserve
// after the partition, the reserve before an EFI System Partition).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libfsutils/endian.h"
#include "shared/disk/KXUUID.h"
#include "shared/model/Partition.h"

// The on-disk entry (little-endian fields, kept as bytes).
#pragma pack(push, 1)
struct guid_partition_entry {
  uint8_t typeGUID[16];
  uint8_t uniqueGUID[16];
  uint8_t firstLBA[8];
  uint8_t lastLBA[8];
  uint8_t attributes[8];
  uint8_t name[72];
};
#pragma pack(pop)
static_assert(sizeof(guid_partition_entry) == 128);
static_assert(offsetof(guid_partition_entry, uniqueGUID) == 16 && offsetof(guid_partition_entry, firstLBA) == 32);
static_assert(offsetof(guid_partition_entry, lastLBA) == 40 && offsetof(guid_partition_entry, attributes) == 48);
static_assert(offsetof(guid_partition_entry, name) == 56);

inline constexpr size_t kGPTEntrySize = 128;
inline constexpr size_t kGPTNameUnits = 36;
// "no map index" for partitionWithEntry.
inline constexpr uint64_t kGPTNoMapIndex = 0xFFFFFFFFu;

// Property keys.
inline constexpr const char *kGPTPropBootable = "GPT Bootable";
inline constexpr const char *kGPTPropVisibleInWindows = "GPT Visible In Windows";
inline constexpr const char *kGPTPropGUID = "GPT GUID";
inline constexpr const char *kGPTPropAttributes = "GPT Attributes";
inline constexpr const char *kGPTPropReserveSpaceBefore = "GPT Reserve Space Before";
inline constexpr const char *kGPTPropMBRPartitionType = "GPT MBR Partition Type";
// The error domain of refused property changes.
inline constexpr const char *kGPTErrorDomain = "GPTErrorDomain";

class GPTPartitionMap;

class GPTPartitionObj : public PartitionObj, public KXWindowsPartition {
public:
  GPTPartitionObj(int64_t base, uint64_t size, const std::string &type, const std::optional<std::string> &name,
                  int64_t partitionID);
  // A partition of a type that has a GPT GUID (partitionWithBase:...), or null.
  static std::shared_ptr<GPTPartitionObj> partitionWithBase(int64_t base, uint64_t size, const std::string &type,
                                                             const std::optional<std::string> &name,
                                                             int64_t partitionID);
  // A partition from a 128-byte entry; mapIndex kGPTNoMapIndex = none.
  static std::shared_ptr<GPTPartitionObj> partitionWithEntry(const guid_partition_entry &entry, uint64_t scale,
                                                              int64_t partitionID, uint64_t mapIndex);
  // initFromPartition: null for a partition of size 0.
  static std::shared_ptr<GPTPartitionObj> fromPartition(const PartitionObj &source);

  TM_REGION_KIND(GPTPartitionObj)
  std::shared_ptr<PartitionObj> copyPartition() const override;
  std::string className() const override { return "GPTPartitionObj"; }

  // Fills an entry (the map zeroed a new entry and ensured its unique GUID),
  // then takes the unique GUID back from the entry.
  void writeToEntry(guid_partition_entry &entry);

  // Properties.
  std::shared_ptr<const TMPropertyList> properties() const override;
  TMPropertyRef bootableProperty() const;
  bool isEditableProperty(const std::string &key) const override;
  bool couldSetProperty(const TMProperty &property, const TMValue &value) const override;
  bool setProperty(const TMProperty &property, const TMValue &value, bool *requiresWrite, Error *error) override;

  // Questions the map asks.
  bool couldRename() override { return !isTemporary() && !isReserved_; }
  bool couldDestroy() const override { return !isTemporary() && !isReserved_; }
  bool couldUserMove() const override { return !isTemporary() && !isReserved_; }
  bool couldMove() const override { return !isTemporary(); }
  bool couldResize() const override;
  uint64_t costOfMovingWithFastMove(bool fast) const override;
  bool isSystem() const override;
  bool isReserved() const override { return isReserved_; }
  uint64_t blocksToReserveAtEnd() const override;
  uint64_t optionalBlocksToReserveAtEnd() const override;
  bool validateType(const std::string &type, Error *error) const override;
  void setType(const std::string &type) override;
  void setPartitionMap(PartitionMap *map) override;

  // The unique GUID: text (empty when none) and value.
  std::string uuid() const override { return uuidString_; }
  const std::optional<KXUUID> &uuidValue() const { return uuid_; }
  void setUUID(const KXUUID &uuid);

  bool hasMapIndex() const { return mapIndexSet_; }
  uint64_t mapIndex() const { return mapIndex_; }
  void setMapIndex(uint64_t index) {
    mapIndex_ = index;
    mapIndexSet_ = true;
  }
  void clearMapIndex() { mapIndexSet_ = false; }
  const std::vector<uint8_t> &partitionAttributes() const { return attributes_; }
  void setPartitionAttributes(std::vector<uint8_t> bytes) { attributes_ = std::move(bytes); }
  void setIsReserved(bool v) { isReserved_ = v; }
  // -1 unless the support class needs the 128 MB reserve; else the field.
  int32_t bootState() const;
  int32_t storedBootState() const { return bootState_; }
  void setBootState(int32_t s) { bootState_ = s; }
  bool visibleInWindows() const override { return visibleInWindows_; }
  void setVisibleInWindows(bool v) { visibleInWindows_ = v; }
  bool isActive() const { return isActive_; }
  void setIsActive(bool v) { isActive_ = v; }
  int32_t reserveSpaceBefore() const { return reserveSpaceBefore_; }
  void setReserveSpaceBefore(int32_t s) { reserveSpaceBefore_ = s; }
  bool isXpPartition() const { return isXpPartition_; }
  void setIsXpPartition(bool v) { isXpPartition_ = v; }

protected:
  GPTPartitionObj(const GPTPartitionObj &source);
  explicit GPTPartitionObj(const PartitionObj &source);

private:
  GPTPartitionMap *gptMap() const;
  bool typeMapsToPC() const;

  bool mapIndexSet_ = false;
  uint64_t mapIndex_ = 0;
  std::vector<uint8_t> attributes_;
  bool isReserved_ = false;
  int32_t bootState_ = 0;
  bool visibleInWindows_ = false;
  bool isActive_ = false;
  std::optional<KXUUID> uuid_;
  // Its string, made once (maps are copied often, and every copy
  // registers its partitions by it).
  std::string uuidString_;
  int32_t reserveSpaceBefore_ = 0;
  bool isXpPartition_ = false;
};
