// A partition of the PC map: a data partition of an MBR or extended boot
// record entry, or one of the map's boot records.
#pragma once

#include <array>

#include "shared/model/Partition.h"
#include "shared/maps/pc/chs.h"

inline constexpr const char *kPCPmapPropActive = "kPCPmapPropActive";
inline constexpr const char *kPCPmapPropStartCHS = "kPCPmapPropStartCHS";
inline constexpr const char *kPCPmapPropEndCHS = "kPCPmapPropEndCHS";

class PCPartitionObj : public PartitionObj, public KXWindowsPartition {
public:
  PCPartitionObj(int64_t base, uint64_t size, const std::string &type, const std::optional<std::string> &name,
                 int64_t partitionID);
  static std::shared_ptr<PCPartitionObj> partitionWithBase(int64_t base, uint64_t size, const std::string &type,
                                                            const std::optional<std::string> &name,
                                                            int64_t partitionID);
  // A PC partition from a partition of any scheme (initFromPartition:).
  static std::shared_ptr<PCPartitionObj> fromPartition(const PartitionObj &source);

  TM_REGION_KIND(PCPartitionObj)
  std::shared_ptr<PartitionObj> copyPartition() const override;
  std::string className() const override { return "PCPartitionObj"; }

  bool isActive() const { return isActive_; }
  void setActive(bool v) { isActive_ = v; }
  bool isBootRecord() const { return isBootRecord_; }
  void setIsBootRecord(bool v) { isBootRecord_ = v; }
  const chs &startCHS() const { return startCHS_; }
  void setStartCHS(const chs &c) { startCHS_ = c; }
  const chs &endCHS() const { return endCHS_; }
  void setEndCHS(const chs &c) { endCHS_ = c; }
  // The IDs of the four entries of a boot record's table; -1 = empty.
  std::array<int64_t, 4> &bootRecordPartitionIDs() { return bootRecordPartitionIDs_; }
  const std::array<int64_t, 4> &bootRecordPartitionIDs() const { return bootRecordPartitionIDs_; }

  void setMBRType(uint32_t code) override;
  bool visibleInWindows() const override { return true; }

  bool isSystem() const override;
  bool ignoreForMoving() const override { return isBootRecord_ && base() != 0; }
  bool couldMove() const override { return !isBootRecord_; }
  bool couldUserMove() const override { return !isBootRecord_; }
  bool couldResize() const override { return !isBootRecord_; }
  bool couldDestroy() const override { return !isBootRecord_; }
  bool couldRename() override;
  bool isEditableProperty(const std::string &key) const override { return key == kPCPmapPropActive; }
  bool couldSetProperty(const TMProperty &property, const TMValue &) const override {
    return property.key() == kPCPmapPropActive;
  }
  std::shared_ptr<const TMPropertyList> properties() const override;
  bool setProperty(const TMProperty &property, const TMValue &value, bool *requiresWrite, Error *error) override;

protected:
  PCPartitionObj(const PCPartitionObj &source);
  explicit PCPartitionObj(const PartitionObj &source);

private:
  bool isActive_ = false;
  bool isBootRecord_ = false;
  chs startCHS_;
  chs endCHS_;
  std::array<int64_t, 4> bootRecordPartitionIDs_ = {-1, -1, -1, -1};
};
