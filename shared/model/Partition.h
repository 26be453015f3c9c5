// One partition of a partition map: a region with a type, names, a
// process-wide ID, filesystem facts and size bounds.  Each scheme derives
// its own partition class.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "shared/model/DiskRegion.h"
#include "shared/model/MapDevice.h"
#include "shared/model/TMProperty.h"

class PartitionSupportClass;
class PartitionSupportObject;
class MapDiskCache;
class Error;

inline constexpr uint64_t kPartitionNoMaximumSize = 0xFFFFFFFFFFFFFFFFull;
inline constexpr uint32_t kPartitionNoMBRType = 0xFFFFFFFFu;

// Partitions that can say whether Windows sees them (the PC and GUID
// partitions).
class KXWindowsPartition {
public:
  virtual ~KXWindowsPartition() = default;
  virtual bool visibleInWindows() const = 0;
};

class PartitionObj : public DiskRegion {
public:
  // A nil type is an assertion; use make() or a scheme's factory, which also
  // run validateType.
  PartitionObj(int64_t base, uint64_t size, const std::string &type, const std::optional<std::string> &name,
               int64_t partitionID);
  ~PartitionObj() override = default;

  // The base class's factory (partitionWithBase:size:type:name:partitionID:):
  // null when the type is refused.
  static std::shared_ptr<PartitionObj> partitionWithBase(int64_t base, uint64_t size, const std::string &type,
                                                          const std::optional<std::string> &name,
                                                          int64_t partitionID);

  // The copy (initFromPartition: of the receiver's class).
  virtual std::shared_ptr<PartitionObj> copyPartition() const;
  std::shared_ptr<DiskRegion> copyRegion() const override { return copyPartition(); }

  virtual bool validateType(const std::string &type, Error *error) const;

  TM_REGION_KIND(PartitionObj)
  size_t hash() const override;
  bool isEqual(const DiskRegion &other) const override;
  int compare(const PartitionObj &other) const;
  std::string description() const override;
  virtual std::string className() const { return "PartitionObj"; }
  bool isPartition() const override { return true; }

  // Names and type.
  const std::string &type() const { return type_; }
  virtual void setType(const std::string &type) { type_ = type; }
  std::string displayType() const;
  // The entry name as stored (nullopt when none).
  const std::optional<std::string> &storedPartitionName() const { return partitionName_; }
  // The entry name, else "Unknown (%@)" with the BSD name, else "Unknown".
  std::string partitionName() const;
  const std::optional<std::string> &filesystemName() const { return filesystemName_; }
  std::string name() const;
  std::string displayName() const;
  void setPartitionName(const std::optional<std::string> &name) { partitionName_ = name; }
  void setFilesystemName(const std::optional<std::string> &name);
  void setName(const std::optional<std::string> &name) {
    setPartitionName(name);
    setFilesystemName(name);
  }

  int64_t partitionID() const { return partitionID_; }
  void setPartitionID(int64_t id) { partitionID_ = id; }
  uint32_t mbrType() const { return mbrType_; }
  virtual void setMBRType(uint32_t code) { mbrType_ = code; }
  // The unique GUID (GPT partitions); empty here.
  virtual std::string uuid() const { return {}; }

  // Properties.
  virtual std::shared_ptr<const TMPropertyList> properties() const { return nullptr; }
  TMPropertyRef getProperty(const std::string &key) const;
  TMValue getFilesystemProperty(const std::string &key) const;
  virtual bool setProperty(const TMProperty &property, const TMValue &value, bool *requiresWrite, Error *error);
  bool setProperties(const std::vector<std::pair<TMPropertyRef, TMValue>> &pairs);
  virtual bool setFilesystemProperty(const TMProperty &property, const TMValue &value);
  virtual bool isEditableProperty(const std::string &) const { return false; }
  virtual bool couldSetProperty(const TMProperty &, const TMValue &) const { return false; }
  bool isEditableFilesystemProperty(const std::string &key);
  bool couldSetFilesystemProperty(const TMProperty &property, const TMValue &value);

  // Filesystem data.
  const std::shared_ptr<const TMPropertyList> &filesystemProperties() const { return filesystemProperties_; }
  bool setFilesystemProperties(std::shared_ptr<const TMPropertyList> list) {
    filesystemProperties_ = std::move(list);
    return true;
  }
  int32_t filesystemValidity() const { return filesystemValidity_; }
  void setFilesystemValidity(int32_t v);
  void updateFileSystemData();
  void resetFilesystemData();
  virtual const PartitionSupportClass *supportClass() const;
  std::unique_ptr<PartitionSupportObject> supportObject();
  bool canCloneMetadataOnly();
  virtual bool allowHFSWrapper() const { return true; }

  // Size bounds (blocks).
  uint64_t realMinimumSize() const { return minimumSize_; }
  uint64_t realMaximumSize() const { return maximumSize_; }
  uint64_t minimumSize() const;
  uint64_t maximumSize() const;
  void setMinimumSize(uint64_t n);
  void setMaximumSize(uint64_t n);
  bool knowsSizing() const { return knowsSizing_; }
  void setPartitionMap(PartitionMap *map) override;
  uint64_t roundSizeInBytes(uint64_t bytes) const override;

  // Questions the map asks.
  virtual bool couldDestroy() const { return true; }
  virtual bool couldResize() const { return true; }
  virtual bool couldResizeTo(uint64_t n) const;
  bool couldMove() const override { return true; }
  virtual bool couldMoveTo(int64_t) const { return couldMove(); }
  virtual bool couldRename() { return true; }
  virtual bool couldChangeType() const { return true; }
  virtual bool isSystem() const { return false; }
  bool isFree() const override { return false; }
  virtual bool isReserved() const { return false; }
  bool isTemporary() const { return isTemporary_; }
  void setTemporary(bool t) { isTemporary_ = t; }
  bool ignoreForMoving() const override { return DiskRegion::ignoreForMoving() || isTemporary_; }
  virtual uint64_t costOfMovingWithFastMove(bool) const { return size(); }
  virtual uint64_t blocksToReserveAtEnd() const { return 0; }
  virtual uint64_t optionalBlocksToReserveAtEnd() const { return 0; }

  // Attributes and device.
  TMValue attributeValueForKey(const std::string &key) const;
  void setAttributeValue(const TMValue &value, const std::string &key);
  const std::map<std::string, TMValue> &attributes() const { return attributes_; }
  MapDeviceRef getDiskBeforeDate(std::optional<std::chrono::steady_clock::time_point> deadline);
  MapDeviceRef disk() { return getDiskBeforeDate(std::nullopt); }
  std::string bsdName();
  std::shared_ptr<MapDiskCache> diskCacheWithOptions(uint32_t options);

protected:
  PartitionObj(const PartitionObj &source); // initFromPartition:
  // For subclasses that convert a partition of another scheme.
  explicit PartitionObj(const PartitionObj &source, bool /*converting*/) : PartitionObj(source) {}

private:
  uint64_t minimumSize_ = 1;
  uint64_t maximumSize_ = kPartitionNoMaximumSize;
  bool knowsSizing_ = false;
  std::string type_;
  std::optional<std::string> partitionName_;
  std::optional<std::string> filesystemName_;
  int64_t partitionID_ = -1;
  bool isTemporary_ = false;
  std::map<std::string, TMValue> attributes_;
  std::shared_ptr<const TMPropertyList> filesystemProperties_;
  int32_t filesystemValidity_ = 0;
  uint32_t mbrType_ = kPartitionNoMBRType;
  MapDeviceRef disk_;
  bool diskLookedUp_ = false;
};

using PartitionRefPtr = std::shared_ptr<PartitionObj>;
