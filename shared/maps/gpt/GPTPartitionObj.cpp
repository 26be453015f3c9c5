#include "shared/maps/gpt/GPTPartitionObj.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libfsutils/unicode.h"
#include "platform/foundation/error.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/maps/pc/PCPartition.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "shared/model/PartitionRef.h"
#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionTypeMap.h"

namespace {

const char *const kSource = "shared/GPTPartitionObj";
// A partition needs at least this size (5 GiB) for a boot reserve.
constexpr uint64_t kBootReserveMinimumSize = 0xA00000;
// An EFI System Partition this close after the usable start may keep the gap.
constexpr int64_t kReserveBeforeLimit = 255;

bool allZero(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i])
      return false;
  return true;
}

std::string format(const std::string &fmt, const std::string &a, const std::string &b = {}) {
  std::string s = fmt;
  auto at = s.find("%@");
  if (at != std::string::npos) {
    s.replace(at, 2, a);
    at = s.find("%@", at + a.size());
    if (at != std::string::npos)
      s.replace(at, 2, b);
  }
  return s;
}

bool needsBootReserve(const PartitionSupportClass *cls) { return cls && cls->needs128MBAfterForInstaller(); }

} // namespace

// ---------------------------------------------------------------- construction

GPTPartitionObj::GPTPartitionObj(int64_t base, uint64_t size, const std::string &type,
                                 const std::optional<std::string> &name, int64_t partitionID)
    : PartitionObj(base, size, type, name, partitionID) {
  PartitionObj::setMBRType(kPartitionNoMBRType);
}

GPTPartitionObj::GPTPartitionObj(const GPTPartitionObj &source)
    : PartitionObj(source), mapIndexSet_(source.mapIndexSet_), mapIndex_(source.mapIndex_),
      attributes_(source.attributes_), isReserved_(source.isReserved_), bootState_(source.bootState_),
      visibleInWindows_(source.visibleInWindows_), isActive_(source.isActive_), uuid_(source.uuid_),
      uuidString_(source.uuidString_), reserveSpaceBefore_(source.reserveSpaceBefore_), isXpPartition_(source.isXpPartition_) {}

GPTPartitionObj::GPTPartitionObj(const PartitionObj &source) : PartitionObj(source, true) {}

std::shared_ptr<GPTPartitionObj> GPTPartitionObj::partitionWithBase(int64_t base, uint64_t size,
                                                                     const std::string &type,
                                                                     const std::optional<std::string> &name,
                                                                     int64_t partitionID) {
  auto p = std::make_shared<GPTPartitionObj>(base, size, type, name, partitionID);
  if (!p->validateType(type, nullptr))
    return nullptr;
  p->setType(type);
  return p;
}

std::shared_ptr<GPTPartitionObj> GPTPartitionObj::partitionWithEntry(const guid_partition_entry &e, uint64_t scale,
                                                                      int64_t partitionID, uint64_t mapIndex) {
  uint64_t first = load_le64(e.firstLBA);
  uint64_t last = load_le64(e.lastLBA);
  int64_t base = int64_t(first * scale);
  uint64_t size = (last - first + 1) * scale;

  KXUUID typeGUID = KXUUID::uuidFromLittleEndianBytesPtr(e.typeGUID);
  std::string type = PartitionTypeMap::sharedPartitionTypeMap()
                         .partitionTypeFromGUID(typeGUID.stringValue())
                         .value_or(typeGUID.description());

  uint16_t units[kGPTNameUnits];
  size_t count = 0;
  for (; count < kGPTNameUnits; ++count) {
    units[count] = uint16_t(e.name[2 * count] | e.name[2 * count + 1] << 8);
    if (units[count] == 0)
      break;
  }
  char utf8[217];
  size_t n = utf16_to_utf8(units, count, utf8, sizeof utf8, true);
  std::string name(utf8, std::min(n, sizeof utf8 - 1));

  auto p = std::make_shared<GPTPartitionObj>(base, size, type, name, partitionID);
  p->attributes_.assign(e.attributes, e.attributes + sizeof e.attributes);
  if (mapIndex != kGPTNoMapIndex)
    p->setMapIndex(mapIndex);
  if (!allZero(e.uniqueGUID, sizeof e.uniqueGUID))
    p->setUUID(KXUUID::uuidFromLittleEndianBytesPtr(e.uniqueGUID));
  else
    log_printf("Partition at %llu-%llu with NULL GUID!", (unsigned long long)base,
               (unsigned long long)(last * scale));
  p->PartitionObj::setMBRType(kPartitionNoMBRType);
  return p;
}

std::shared_ptr<GPTPartitionObj> GPTPartitionObj::fromPartition(const PartitionObj &source) {
  if (source.size() == 0)
    return nullptr;
  if (auto gpt = dynamic_cast<const GPTPartitionObj *>(&source))
    return std::shared_ptr<GPTPartitionObj>(new GPTPartitionObj(*gpt));
  return std::shared_ptr<GPTPartitionObj>(new GPTPartitionObj(source));
}

std::shared_ptr<PartitionObj> GPTPartitionObj::copyPartition() const {
  return std::shared_ptr<PartitionObj>(new GPTPartitionObj(*this));
}

GPTPartitionMap *GPTPartitionObj::gptMap() const { return dynamic_cast<GPTPartitionMap *>(partitionMap()); }

// ---------------------------------------------------------------- entries

void GPTPartitionObj::writeToEntry(guid_partition_entry &e) {
  PartitionMap *map = partitionMap();
  if (!map)
    tm_assertion_failed(__func__, kSource, "writeToEntry called and no partition map");
  uint64_t scale = map->blockScaleFactor();
  store_le64(e.firstLBA, uint64_t(base()) / scale);
  store_le64(e.lastLBA, uint64_t(end()) / scale - 1);
  if (!attributes_.empty())
    std::memcpy(e.attributes, attributes_.data(), std::min(attributes_.size(), sizeof e.attributes));

  std::memset(e.name, 0, sizeof e.name);
  if (const auto &name = storedPartitionName()) {
    uint16_t units[kGPTNameUnits];
    size_t n = utf8_to_utf16(name->data(), name->size(), units, kGPTNameUnits, true);
    for (size_t i = 0; i < n && i < kGPTNameUnits; ++i) {
      e.name[2 * i] = uint8_t(units[i]);
      e.name[2 * i + 1] = uint8_t(units[i] >> 8);
    }
  }

  PartitionTypeMap &types = PartitionTypeMap::sharedPartitionTypeMap();
  std::optional<std::string> guid = types.guidFromPartitionType(type());
  std::optional<KXUUID> typeGUID = guid ? KXUUID::uuidFromString(*guid) : KXUUID::uuidFromString(type());
  if (!typeGUID)
    tm_assertion_failed(__func__, kSource, "-[GPTPartitionObj writeToEntry...: type is nil");
  auto bytes = typeGUID->littleEndianBytes();
  std::memcpy(e.typeGUID, bytes.data(), bytes.size());

  setUUID(KXUUID::uuidFromLittleEndianBytesPtr(e.uniqueGUID));
}

// ---------------------------------------------------------------- types and GUIDs

bool GPTPartitionObj::validateType(const std::string &type, Error *error) const {
  if (!PartitionTypeMap::sharedPartitionTypeMap().guidFromPartitionType(type))
    return setError(error, Error::posix(EINVAL));
  return PartitionObj::validateType(type, error);
}

void GPTPartitionObj::setType(const std::string &type) {
  PartitionTypeMap &types = PartitionTypeMap::sharedPartitionTypeMap();
  auto guid = types.guidFromPartitionType(type);
  if (!guid)
    tm_assertion_failed(__func__, kSource, "Invalid type for GUID partition");
  PartitionObj::setType(types.partitionTypeFromGUID(*guid).value_or(type));
}

void GPTPartitionObj::setUUID(const KXUUID &uuid) {
  if (uuid_ && *uuid_ == uuid)
    return;
  if (uuid_)
    tm_assertion_failed(__func__, kSource, format("Partition UUID changed! %@ != %@", uuid_->description(),
                                                  uuid.description()));
  uuid_ = uuid;
  uuidString_ = uuid.stringValue();
  if (partitionMap())
    PartitionRef::registerPartition(*this);
}

void GPTPartitionObj::setPartitionMap(PartitionMap *map) {
  bool hadMap = partitionMap() != nullptr;
  PartitionObj::setPartitionMap(map);
  if (!hadMap && map && uuid_)
    PartitionRef::registerPartition(*this);
}

// ---------------------------------------------------------------- questions

bool GPTPartitionObj::couldResize() const {
  if (isTemporary() || isReserved_ || realMaximumSize() < size())
    return false;
  return PartitionObj::couldResize();
}

uint64_t GPTPartitionObj::costOfMovingWithFastMove(bool fast) const {
  if (fast) {
    uint64_t freeCount = getFilesystemProperty("kPropFreeCount").uint64Value();
    if (freeCount != 0 && freeCount <= size())
      return size() - freeCount;
  }
  return size();
}

bool GPTPartitionObj::isSystem() const {
  return isReserved_ || type() == "EFI_System_Partition" || type() == "Apple_Boot";
}

int32_t GPTPartitionObj::bootState() const { return needsBootReserve(supportClass()) ? bootState_ : -1; }

uint64_t GPTPartitionObj::blocksToReserveAtEnd() const {
  if (bootState() != 1)
    return 0;
  PartitionMap *map = partitionMap();
  if (!map)
    tm_assertion_failed(__func__, kSource, "blocksToReserveAtEnd called and no partition map");
  return map->blocksToReserveAtEnd();
}

uint64_t GPTPartitionObj::optionalBlocksToReserveAtEnd() const {
  if (bootState() == 1)
    return 0;
  if (needsBootReserve(supportClass()) && size() >= kBootReserveMinimumSize) {
    PartitionMap *map = partitionMap();
    return map ? map->blocksToReserveAtEnd() : 0;
  }
  return 0;
}

bool GPTPartitionObj::typeMapsToPC() const {
  return PCPartitionMapScheme::shared()
      .mapPartitionTypeForPartition(this, type(), GPTPartitionMapScheme::shared())
      .has_value();
}

// ---------------------------------------------------------------- properties

TMPropertyRef GPTPartitionObj::bootableProperty() const {
  if (!needsBootReserve(supportClass()))
    return nullptr;
  TMValue value;
  if (bootState_ == 1)
    value = TMValue(true);
  else if (bootState_ == -1)
    value = TMValue(false);
  return TMProperty::propertyWithKey(kGPTPropBootable, KXLocalizedString("Bootable (reserve 128 MB after)"),
                                     kTMPropertyTypeBoolean, value);
}

std::shared_ptr<const TMPropertyList> GPTPartitionObj::properties() const {
  auto list = std::make_shared<TMPropertyList>();
  std::string bsd = const_cast<GPTPartitionObj *>(this)->bsdName();
  if (!bsd.empty())
    list->push_back(TMProperty::propertyWithKey("BSD Name", KXLocalizedString("BSD Name"), kTMPropertyTypeString,
                                                TMValue(bsd)));
  if (knowsSizing()) {
    list->push_back(TMProperty::propertyWithKey("Minimum Size", KXLocalizedString("Minimum Size"),
                                                kTMPropertyTypeSizeBlocks, TMValue(minimumSize())));
    list->push_back(TMProperty::propertyWithKey("Maximum Size", KXLocalizedString("Maximum Size"),
                                                kTMPropertyTypeSizeBlocks, TMValue(maximumSize())));
  }
  if (!isReserved_) {
    if (auto b = bootableProperty())
      list->push_back(b);
    if (typeMapsToPC() || visibleInWindows_) {
      list->push_back(
          TMProperty::boolPropertyWithKey(kGPTPropVisibleInWindows, KXLocalizedString("Visible in Windows"),
                                          visibleInWindows_));
      if (visibleInWindows_) {
        std::string text;
        uint32_t code = mbrType();
        if (code == kPartitionNoMBRType) {
          text = KXLocalizedString("Invalid MBR Type Code");
        } else {
          char hex[16];
          std::snprintf(hex, sizeof hex, "%02X", code);
          text = hex;
          if (auto t = PartitionTypeMap::sharedPartitionTypeMap().partitionTypeFromPCTypeCode(code))
            text += ": " + PCPartitionMapScheme::shared().displayNameForPartitionType(*t, false);
        }
        list->push_back(TMProperty::propertyWithKey(kGPTPropMBRPartitionType, KXLocalizedString("MBR Type Code"),
                                                    kTMPropertyTypeString, TMValue(text)));
        list->push_back(TMProperty::boolPropertyWithKey(kPCPmapPropActive, KXLocalizedString("Active"), isActive_));
      }
    }
  }
  if (uuid_)
    list->push_back(TMProperty::propertyWithKey(kGPTPropGUID, KXLocalizedString("GUID"), kTMPropertyTypeString,
                                                TMValue(uuid_->stringValue())));
  if (!attributes_.empty()) {
    std::string text;
    for (size_t i = 0; i < attributes_.size(); ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x", attributes_[i]);
      if (i)
        text += ' ';
      text += hex;
    }
    list->push_back(TMProperty::propertyWithKey(kGPTPropAttributes, KXLocalizedString("Attributes"),
                                                kTMPropertyTypeString, TMValue(text)));
  }
  const PartitionMap *map = partitionMap();
  if (type() == "EFI_System_Partition" && map && base() >= int64_t(map->usableStart()) &&
      base() - int64_t(map->usableStart()) <= kReserveBeforeLimit) {
    TMValue value;
    if (reserveSpaceBefore_ == 1)
      value = TMValue(true);
    else if (reserveSpaceBefore_ == -1)
      value = TMValue(false);
    list->push_back(TMProperty::propertyWithKey(kGPTPropReserveSpaceBefore, KXLocalizedString("Reserve Space Before"),
                                                kTMPropertyTypeBoolean, value));
  }
  return list;
}

bool GPTPartitionObj::isEditableProperty(const std::string &key) const {
  if (key == kGPTPropBootable) {
    int32_t state = bootState();
    if (state == 0)
      return false;
    if (state == -1) {
      const PartitionMap *map = partitionMap();
      if (!map || map->freeSpaceAfter(end()) < map->blocksToReserveAtEnd())
        return false;
    }
    return true;
  }
  if (key == kGPTPropVisibleInWindows)
    return typeMapsToPC() || visibleInWindows_;
  return key == kGPTPropReserveSpaceBefore || key == kPCPmapPropActive;
}

bool GPTPartitionObj::couldSetProperty(const TMProperty &property, const TMValue &) const {
  const std::string &key = property.key();
  if (key == kGPTPropBootable || key == kGPTPropVisibleInWindows || key == kGPTPropReserveSpaceBefore)
    return true;
  if (key == kPCPmapPropActive)
    return visibleInWindows_;
  return false;
}

bool GPTPartitionObj::setProperty(const TMProperty &property, const TMValue &value, bool *requiresWrite,
                                  Error *error) {
  const std::string &key = property.key();
  auto setWrite = [&](bool v) {
    if (requiresWrite)
      *requiresWrite = v;
  };
  if (key == kGPTPropBootable || key == kGPTPropReserveSpaceBefore) {
    setWrite(false);
    int32_t state = value.boolValue() ? 1 : -1;
    if (key == kGPTPropBootable)
      bootState_ = state;
    else
      reserveSpaceBefore_ = state;
    if (PartitionMap *map = partitionMap())
      map->recomputeSystemPartitions();
    return true;
  }
  if (key == kGPTPropVisibleInWindows) {
    bool visible = value.boolValue();
    if (visible == visibleInWindows_) {
      setWrite(false);
      return true;
    }
    if (visible) {
      unsigned count = 0;
      if (PartitionMap *map = partitionMap())
        for (const auto &p : map->partitions())
          if (auto g = std::dynamic_pointer_cast<GPTPartitionObj>(p); g && g.get() != this && g->visibleInWindows())
            ++count;
      if (count >= 3) {
        return setError(
            error,
            Error(kGPTErrorDomain, 1,
                  {{kErrorLocalizedDescriptionKey,
                    KXLocalizedString("Due to technical constraints, Tamsel will only allow you to have up to three "
                                      "partitions visible to Windows. If you want this partition to be visible in "
                                      "Windows, uncheck this property on one of your other partitions.")}}));
      }
      if (mbrType() == kPartitionNoMBRType) {
        uint32_t code = PartitionTypeMap::sharedPartitionTypeMap().pcTypeCodeFromPartitionType(type());
        PartitionObj::setMBRType(code <= 0xFF ? code : 7);
      }
    }
    setWrite(true);
    visibleInWindows_ = visible;
    return true;
  }
  if (key == kPCPmapPropActive) {
    setWrite(true);
    isActive_ = value.boolValue();
    return true;
  }
  return false;
}
