#include "shared/maps/pc/PCPartition.h"

#include <cstdio>

#include "platform/foundation/localized.h"
#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionTypeMap.h"

PCPartitionObj::PCPartitionObj(int64_t base, uint64_t size, const std::string &type,
                               const std::optional<std::string> &name, int64_t partitionID)
    : PartitionObj(base, size, type, name, partitionID) {}

PCPartitionObj::PCPartitionObj(const PCPartitionObj &source)
    : PartitionObj(source), isActive_(source.isActive_), isBootRecord_(source.isBootRecord_),
      startCHS_(source.startCHS_), endCHS_(source.endCHS_), bootRecordPartitionIDs_(source.bootRecordPartitionIDs_) {}

PCPartitionObj::PCPartitionObj(const PartitionObj &source) : PartitionObj(source) {}

std::shared_ptr<PCPartitionObj> PCPartitionObj::partitionWithBase(int64_t base, uint64_t size,
                                                                   const std::string &type,
                                                                   const std::optional<std::string> &name,
                                                                   int64_t partitionID) {
  auto p = std::make_shared<PCPartitionObj>(base, size, type, name, partitionID);
  if (!p->validateType(type, nullptr))
    return nullptr;
  return p;
}

std::shared_ptr<PCPartitionObj> PCPartitionObj::fromPartition(const PartitionObj &source) {
  if (auto pc = dynamic_cast<const PCPartitionObj *>(&source))
    return std::shared_ptr<PCPartitionObj>(new PCPartitionObj(*pc));
  return std::shared_ptr<PCPartitionObj>(new PCPartitionObj(source));
}

std::shared_ptr<PartitionObj> PCPartitionObj::copyPartition() const {
  return std::shared_ptr<PartitionObj>(new PCPartitionObj(*this));
}

void PCPartitionObj::setMBRType(uint32_t code) {
  PartitionObj::setMBRType(code);
  if (auto type = PartitionTypeMap::sharedPartitionTypeMap().partitionTypeFromPCTypeCode(code))
    setType(*type);
}

bool PCPartitionObj::isSystem() const {
  static const char *const kSystemTypes[] = {
      "EFI_Indicator",    "PC_master_boot_record", "Windows_Extended",     "DOS_Extended",
      "THEOS_4_Extended", "Linux_Extended",        "DOS_Extended_FreeDOS", "Windows_Extended_FreeDOS",
      "DRDOS_Extended",   "Apple_Boot"};
  for (const char *t : kSystemTypes)
    if (type() == t)
      return true;
  return false;
}

bool PCPartitionObj::couldRename() {
  if (filesystemValidity() != 1)
    return false;
  auto so = supportObject();
  return so && so->supportsRenaming();
}

std::shared_ptr<const TMPropertyList> PCPartitionObj::properties() const {
  auto list = std::make_shared<TMPropertyList>();
  list->push_back(TMProperty::propertyWithKey("Maximum Size", KXLocalizedString("Maximum Size"),
                                              kTMPropertyTypeSizeBlocks, TMValue(maximumSize())));
  list->push_back(TMProperty::propertyWithKey("Minimum Size", KXLocalizedString("Minimum Size"),
                                              kTMPropertyTypeSizeBlocks, TMValue(minimumSize())));
  list->push_back(TMProperty::boolPropertyWithKey(kPCPmapPropActive, KXLocalizedString("Active"), isActive_));
  auto text = [](const chs &c) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%u/%u/%u", c.cylinder, c.head, c.sector);
    return std::string(buf);
  };
  if (startCHS_.cylinder != 0)
    list->push_back(TMProperty::propertyWithKey(kPCPmapPropStartCHS, KXLocalizedString("Start C/H/S"),
                                                kTMPropertyTypeString, TMValue(text(startCHS_))));
  if (endCHS_.cylinder != 0)
    list->push_back(TMProperty::propertyWithKey(kPCPmapPropEndCHS, KXLocalizedString("End C/H/S"),
                                                kTMPropertyTypeString, TMValue(text(endCHS_))));
  return list;
}

bool PCPartitionObj::setProperty(const TMProperty &property, const TMValue &value, bool *requiresWrite, Error *) {
  if (property.key() != kPCPmapPropActive)
    return false;
  if (requiresWrite)
    *requiresWrite = true;
  setActive(value.boolValue());
  return true;
}
