// A partition of the Apple partition map: the common partition data plus
// every field of its 512-byte map entry that the model does not otherwise
// hold, so that a map reads and writes back without losing driver and boot
// information.  Free space in an Apple map is a partition of this class with
// type "Apple_Free".
#pragma once

#include <array>
#include <cstdint>

#include "shared/model/Partition.h"

inline constexpr const char *kAppleFreeType = "Apple_Free";
inline constexpr const char *kAppleMapType = "Apple_partition_map";
inline constexpr uint32_t kAppleDefaultPartStatus = 0x40000031u;
inline constexpr size_t kApplePadSize = 376;
inline constexpr size_t kAppleProcessorSize = 16;

class ApplePartitionObj : public PartitionObj {
public:
  ApplePartitionObj(int64_t base, uint64_t size, const std::string &type, const std::optional<std::string> &name,
                    int64_t partitionID);
  static std::shared_ptr<ApplePartitionObj> partitionWithBase(int64_t base, uint64_t size, const std::string &type,
                                                               const std::optional<std::string> &name,
                                                               int64_t partitionID);
  // An Apple partition from a partition of any scheme (initFromPartition:).
  static std::shared_ptr<ApplePartitionObj> fromPartition(const PartitionObj &source);

  TM_REGION_KIND(ApplePartitionObj)
  std::shared_ptr<PartitionObj> copyPartition() const override;
  std::string className() const override { return "ApplePartitionObj"; }

  void resetProperties();
  void takePropertiesFrom(const PartitionObj &source);

  uint32_t partStatus() const { return pmPartStatus_; }
  void setPartStatus(uint32_t v) { pmPartStatus_ = v; }
  uint64_t lgDataStart() const { return pmLgDataStart_; }
  void setLgDataStart(uint64_t v) { pmLgDataStart_ = v; }
  uint64_t dataCnt() const { return pmDataCnt_; }
  void setDataCnt(uint64_t v) { pmDataCnt_ = v; }
  uint64_t lgBootStart() const { return pmLgBootStart_; }
  void setLgBootStart(uint64_t v) { pmLgBootStart_ = v; }
  uint32_t bootSize() const { return pmBootSize_; }
  void setBootSize(uint32_t v) { pmBootSize_ = v; }
  uint32_t bootAddr() const { return pmBootAddr_; }
  void setBootAddr(uint32_t v) { pmBootAddr_ = v; }
  uint32_t bootEntry() const { return pmBootEntry_; }
  void setBootEntry(uint32_t v) { pmBootEntry_ = v; }
  uint32_t bootCksum() const { return pmBootCksum_; }
  void setBootCksum(uint32_t v) { pmBootCksum_ = v; }
  uint32_t bootEntry2() const { return pmBootEntry2_; }
  void setBootEntry2(uint32_t v) { pmBootEntry2_ = v; }
  uint32_t bootAddr2() const { return pmBootAddr2_; }
  void setBootAddr2(uint32_t v) { pmBootAddr2_ = v; }
  bool isSystem() const override { return isSystem_; }
  void setIsSystem(bool v) { isSystem_ = v; }
  // Every size change of an entry keeps its data region inside it: a free
  // entry has no data; a data count that covered the whole partition, or
  // that would run past its new end, follows the new size; a smaller one
  // that still fits stays.
  void setSize(uint64_t size) override;
  const std::array<uint8_t, kApplePadSize> &pad() const { return pmPad_; }
  void setPad(const uint8_t *bytes) { std::copy(bytes, bytes + kApplePadSize, pmPad_.begin()); }
  void zeroPad() { pmPad_.fill(0); }
  // At most 16 bytes are kept (cut at a character boundary).
  std::string processor() const { return std::string(pmProcessor_.data()); }
  void setProcessor(const std::string &text);

  std::shared_ptr<const TMPropertyList> properties() const override;
  bool isEditableProperty(const std::string &key) const override;
  bool couldSetProperty(const TMProperty &property, const TMValue &value) const override;
  bool setProperty(const TMProperty &property, const TMValue &value, bool *requiresWrite, Error *error) override;
  // Validates `value` for the property and stores it when `apply` is set.
  bool setProperty(const TMProperty &property, const TMValue &value, bool apply);

  bool couldRename() override { return !isTemporary() && !isFree(); }
  bool couldDestroy() const override { return !isSystem_ && !isTemporary(); }
  bool couldMove() const override { return !isSystem_ && !isTemporary(); }
  bool couldResize() const override;
  bool isFree() const override { return type() == kAppleFreeType; }
  bool couldChangeType() const override { return !isFree() && !isTemporary(); }
  uint64_t costOfMovingWithFastMove(bool fastMove) const override;

protected:
  ApplePartitionObj(const ApplePartitionObj &source) = default;
  explicit ApplePartitionObj(const PartitionObj &source);

private:
  uint32_t pmPartStatus_ = 0;
  uint64_t pmLgDataStart_ = 0;
  uint64_t pmDataCnt_ = 0;
  uint64_t pmLgBootStart_ = 0;
  uint32_t pmBootSize_ = 0;
  uint32_t pmBootAddr_ = 0;
  uint32_t pmBootEntry_ = 0;
  uint32_t pmBootCksum_ = 0;
  uint32_t pmBootEntry2_ = 0;
  uint32_t pmBootAddr2_ = 0;
  std::array<uint8_t, kApplePadSize> pmPad_{};
  std::array<char, kAppleProcessorSize + 1> pmProcessor_{};
  bool isSystem_ = false;
};

// The longest prefix of `text` of at most `limit` bytes that does not end
// inside a UTF-8 sequence.
std::string apple_utf8_prefix(const std::string &text, size_t limit);
