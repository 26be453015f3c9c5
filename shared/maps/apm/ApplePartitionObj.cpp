#include "shared/maps/apm/ApplePartitionObj.h"

#include <cstring>

#include "libfsutils/endian.h"
#include "platform/foundation/localized.h"

namespace {

struct FlagBit {
  uint32_t value;
  const char *key;
  const char *name;
};

// In the inspector's order.
const FlagBit kFlagBits[] = {
    {0x1, "Valid", "Valid (A/UX)"},
    {0x2, "Allocated", "Allocated (A/UX)"},
    {0x4, "In Use", "In Use (A/UX)"},
    {0x8, "Boot Valid", "Bootable (A/UX)"},
    {0x10, "Readable", "Readable (A/UX)"},
    {0x20, "Writeable", "Writeable (A/UX)"},
    {0x40, "PIC Boot Code", "PIC Boot Code (A/UX)"},
    {0x40000000, "Automount", "Automount"},
    {0x80000000, "Startup", "Startup"},
    {0x100, "Chain Compatible", "Chain Compatible"},
    {0x200, "Real Device Driver", "Real Device Driver"},
    {0x400, "Can Chain", "Can Chain"},
};

const FlagBit *flagBit(const std::string &key) {
  for (const auto &f : kFlagBits)
    if (key == f.key)
      return &f;
  return nullptr;
}

} // namespace

std::string apple_utf8_prefix(const std::string &text, size_t limit) {
  if (text.size() <= limit)
    return text;
  size_t n = limit;
  // Step back over continuation bytes to the start of the sequence that the
  // cut would split.
  while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80)
    --n;
  return text.substr(0, n);
}

ApplePartitionObj::ApplePartitionObj(int64_t base, uint64_t size, const std::string &type,
                                     const std::optional<std::string> &name, int64_t partitionID)
    : PartitionObj(base, size, type, name, partitionID) {
  resetProperties();
}

ApplePartitionObj::ApplePartitionObj(const PartitionObj &source) : PartitionObj(source) { takePropertiesFrom(source); }

std::shared_ptr<ApplePartitionObj> ApplePartitionObj::partitionWithBase(int64_t base, uint64_t size,
                                                                         const std::string &type,
                                                                         const std::optional<std::string> &name,
                                                                         int64_t partitionID) {
  auto p = std::make_shared<ApplePartitionObj>(base, size, type, name, partitionID);
  if (!p->validateType(type, nullptr))
    return nullptr;
  return p;
}

std::shared_ptr<ApplePartitionObj> ApplePartitionObj::fromPartition(const PartitionObj &source) {
  if (auto a = dynamic_cast<const ApplePartitionObj *>(&source))
    return std::shared_ptr<ApplePartitionObj>(new ApplePartitionObj(*a));
  return std::shared_ptr<ApplePartitionObj>(new ApplePartitionObj(source));
}

void ApplePartitionObj::setSize(uint64_t n) {
  const uint64_t old = size();
  PartitionObj::setSize(n);
  if (n == old)
    return;
  if (isFree()) {
    pmDataCnt_ = 0;
    return;
  }
  const uint64_t room = n > pmLgDataStart_ ? n - pmLgDataStart_ : 0;
  if (pmDataCnt_ == old || pmDataCnt_ > room)
    pmDataCnt_ = room;
}

std::shared_ptr<PartitionObj> ApplePartitionObj::copyPartition() const {
  return std::shared_ptr<PartitionObj>(new ApplePartitionObj(*this));
}

void ApplePartitionObj::resetProperties() {
  if (type() == kAppleFreeType) {
    pmPartStatus_ = 0;
    pmDataCnt_ = 0;
    isSystem_ = true;
  } else {
    pmPartStatus_ = kAppleDefaultPartStatus;
    pmDataCnt_ = size();
    isSystem_ = false;
  }
  pmLgDataStart_ = pmLgBootStart_ = 0;
  pmBootSize_ = pmBootAddr_ = pmBootAddr2_ = pmBootEntry_ = pmBootEntry2_ = pmBootCksum_ = 0;
  pmProcessor_.fill(0);
  pmPad_.fill(0);
}

void ApplePartitionObj::takePropertiesFrom(const PartitionObj &source) {
  auto a = dynamic_cast<const ApplePartitionObj *>(&source);
  if (!a) {
    resetProperties();
    return;
  }
  pmPartStatus_ = a->pmPartStatus_;
  pmLgDataStart_ = a->pmLgDataStart_;
  pmDataCnt_ = a->pmDataCnt_;
  pmLgBootStart_ = a->pmLgBootStart_;
  pmBootSize_ = a->pmBootSize_;
  pmBootAddr_ = a->pmBootAddr_;
  pmBootEntry_ = a->pmBootEntry_;
  pmBootCksum_ = a->pmBootCksum_;
  pmBootEntry2_ = a->pmBootEntry2_;
  pmBootAddr2_ = a->pmBootAddr2_;
  pmPad_ = a->pmPad_;
  pmProcessor_ = a->pmProcessor_;
  isSystem_ = a->isSystem_;
}

void ApplePartitionObj::setProcessor(const std::string &text) {
  std::string cut = apple_utf8_prefix(text.substr(0, text.find('\0')), kAppleProcessorSize);
  pmProcessor_.fill(0);
  std::memcpy(pmProcessor_.data(), cut.data(), cut.size());
}

bool ApplePartitionObj::couldResize() const {
  if ((isSystem_ || isTemporary()) && type() != kAppleMapType)
    return false;
  return realMaximumSize() >= size();
}

uint64_t ApplePartitionObj::costOfMovingWithFastMove(bool fastMove) const {
  if (fastMove) {
    uint64_t freeCount = getFilesystemProperty("kPropFreeCount").uint64Value();
    if (freeCount != 0 && freeCount <= size())
      return size() - freeCount;
  }
  return size();
}

// ---------------------------------------------------------------- properties

std::shared_ptr<const TMPropertyList> ApplePartitionObj::properties() const {
  auto list = std::make_shared<TMPropertyList>();
  auto L = [](const char *s) { return KXLocalizedString(s); };
  std::string bsd = const_cast<ApplePartitionObj *>(this)->bsdName();
  if (!bsd.empty())
    list->push_back(TMProperty::propertyWithKey("BSD Name", L("BSD Name"), kTMPropertyTypeString, TMValue(bsd)));
  if (knowsSizing()) {
    list->push_back(TMProperty::propertyWithKey("Maximum Size", L("Maximum Size"), kTMPropertyTypeSizeBlocks,
                                                TMValue(maximumSize())));
    list->push_back(TMProperty::propertyWithKey("Minimum Size", L("Minimum Size"), kTMPropertyTypeSizeBlocks,
                                                TMValue(minimumSize())));
  }
  list->push_back(TMProperty::propertyWithKey("First Data Block", L("First Data Block"), kTMPropertyTypeBlockNumber,
                                              TMValue(pmLgDataStart_)));
  list->push_back(
      TMProperty::propertyWithKey("Data Length", L("Length of Data"), kTMPropertyTypeSizeBlocks, TMValue(pmDataCnt_)));
  auto flags = std::make_shared<TMPropertyList>();
  for (const auto &f : kFlagBits)
    flags->push_back(TMProperty::boolPropertyWithKey(f.key, L(f.name), (pmPartStatus_ & f.value) != 0));
  list->push_back(TMProperty::flagsPropertyWithKey("Flags", L("Flags"), pmPartStatus_, flags));
  auto boot = std::make_shared<TMPropertyList>();
  boot->push_back(TMProperty::propertyWithKey("Boot Code Start Block", L("Start Block"), kTMPropertyTypeBlockNumber,
                                              TMValue(pmLgBootStart_)));
  boot->push_back(
      TMProperty::propertyWithKey("Boot Code Length", L("Length"), kTMPropertyTypeSizeBlocks, TMValue(pmBootSize_)));
  boot->push_back(TMProperty::propertyWithKey("Boot Code Load Address", L("Load Address"), kTMPropertyTypeAddress,
                                              TMValue(pmBootAddr_)));
  boot->push_back(TMProperty::propertyWithKey("Boot Code Entry Point", L("Entry Point"), kTMPropertyTypeAddress,
                                              TMValue(pmBootEntry_)));
  boot->push_back(TMProperty::propertyWithKey("Boot Code Checksum", L("Checksum"), kTMPropertyTypeChecksum,
                                              TMValue(pmBootCksum_)));
  boot->push_back(TMProperty::propertyWithKey("Boot Code Secondary Load Address", L("Secondary Load Address"),
                                              kTMPropertyTypeAddress, TMValue(pmBootAddr2_)));
  boot->push_back(TMProperty::propertyWithKey("Boot Code Secondary Entry Point", L("Secondary Entry Point"),
                                              kTMPropertyTypeAddress, TMValue(pmBootEntry2_)));
  boot->push_back(TMProperty::propertyWithKey("Microprocessor Type", L("Microprocessor Type"), kTMPropertyTypeString,
                                              TMValue(processor())));
  list->push_back(TMProperty::propertyWithKey("Boot Settings (Group)", L("Boot Settings"), kTMPropertyTypeNil,
                                              TMValue(), boot));
  uint32_t signature = load_be32(pmPad_.data());
  auto hex = std::make_shared<TMPropertyList>();
  hex->push_back(TMProperty::propertyWithKey("Driver Signature (Hex)", L("Hex Value"), kTMPropertyTypeSignatureHex,
                                             TMValue(signature)));
  list->push_back(TMProperty::propertyWithKey("Driver Signature", L("Driver Signature"), kTMPropertyTypeSignature,
                                              TMValue(signature), hex));
  return list;
}

bool ApplePartitionObj::isEditableProperty(const std::string &key) const {
  return key != "Maximum Size" && key != "Minimum Size" && key != "Boot Settings (Group)";
}

bool ApplePartitionObj::couldSetProperty(const TMProperty &property, const TMValue &value) const {
  return const_cast<ApplePartitionObj *>(this)->setProperty(property, value, false);
}

bool ApplePartitionObj::setProperty(const TMProperty &property, const TMValue &value, bool *requiresWrite, Error *) {
  if (requiresWrite)
    *requiresWrite = true;
  return setProperty(property, value, true);
}

bool ApplePartitionObj::setProperty(const TMProperty &property, const TMValue &value, bool apply) {
  const std::string &key = property.key();
  if (const FlagBit *f = flagBit(key)) {
    if (!value.isNumber())
      return false;
    if (apply)
      pmPartStatus_ = value.boolValue() ? (pmPartStatus_ | f->value) : (pmPartStatus_ & ~f->value);
    return true;
  }
  uint32_t v32 = uint32_t(value.uint64Value());
  uint32_t *field32 = nullptr;
  uint64_t *field64 = nullptr;
  if (key == "Flags")
    field32 = &pmPartStatus_;
  else if (key == "First Data Block")
    field64 = &pmLgDataStart_;
  else if (key == "Data Length")
    field64 = &pmDataCnt_;
  else if (key == "Boot Code Start Block")
    field64 = &pmLgBootStart_;
  else if (key == "Boot Code Length")
    field32 = &pmBootSize_;
  else if (key == "Boot Code Load Address")
    field32 = &pmBootAddr_;
  else if (key == "Boot Code Entry Point")
    field32 = &pmBootEntry_;
  else if (key == "Boot Code Secondary Load Address")
    field32 = &pmBootAddr2_;
  else if (key == "Boot Code Secondary Entry Point")
    field32 = &pmBootEntry2_;
  else if (key == "Microprocessor Type") {
    if (!value.isString())
      return false;
    if (apply)
      setProcessor(value.stringValue());
    return true;
  } else if (key == "Driver Signature" || key == "Driver Signature (Hex)") {
    if (apply)
      store_be32(pmPad_.data(), v32);
    return true;
  } else {
    return false;
  }
  if (apply) {
    if (field32)
      *field32 = v32;
    else
      *field64 = v32;
  }
  return true;
}
