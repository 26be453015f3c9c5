#include "app-common/units/KXUnitChooser.h"

#include "platform/foundation/defaults.h"
#include "platform/foundation/localized.h"

namespace {

constexpr uint64_t kKi = 1024, kMi = kKi * 1024, kGi = kMi * 1024, kTi = kGi * 1024;
constexpr uint64_t kK = 1000, kM = kK * 1000, kG = kM * 1000, kT = kG * 1000;

UnitDescriptionRef simpleUnit(const char *name, int64_t tag, uint64_t scale,
                              int64_t subscriptSuffixLen = 0) {
  auto d = std::make_shared<UnitDescription>();
  d->UnitName = KXLocalizedString(name);
  d->UnitTag = tag;
  d->UnitScaleFactor = scale;
  if (subscriptSuffixLen)
    d->UnitSubscriptSuffixLen = subscriptSuffixLen;
  return d;
}

UnitDescriptionRef countedUnit(const char *name, const char *plural, const char *singular,
                               int64_t tag, uint64_t scale) {
  auto d = std::make_shared<UnitDescription>();
  d->UnitName = KXLocalizedString(name);
  d->UnitPluralName = KXLocalizedString(plural);
  d->UnitSingularName = KXLocalizedString(singular);
  d->UnitTag = tag;
  d->UnitScaleFactor = scale;
  return d;
}

} // namespace

const std::shared_ptr<KXUnitChooser> &KXUnitChooser::unitChooser() {
  static auto *shared = new std::shared_ptr<KXUnitChooser>(std::make_shared<KXUnitChooser>());
  return *shared;
}

UnitInformationRef KXUnitChooser::unitInformationWithIECUnitsShared(bool iec) {
  return unitChooser()->unitInformationWithIECUnits(iec);
}

int32_t KXUnitChooser::bestUnitForValue(uint64_t value) const {
  return bestUnitForValue(value, UserDefaults::standard().boolForKey(kSizesUseBase10UnitsDefault));
}

int32_t KXUnitChooser::bestUnitForValue(uint64_t v, bool base10) {
  // The decimal steps sit where the two-decimal text would round up to the
  // next unit's 1,000 (999.995 kB shows as 1,000.00 kB).
  if (base10) {
    if (v < 8000)
      return kUnitBytes;
    if (v < 999995)
      return kUnitKilobytes;
    if (v < 999995000)
      return kUnitMegabytes;
    if (v <= 999994999999)
      return kUnitGigabytes;
    return kUnitTerabytes;
  }
  if (v < 8192)
    return kUnitBytes;
  if (v < kMi)
    return kUnitKibibytes;
  if (v < kGi)
    return kUnitMebibytes;
  if ((v >> 40) == 0)
    return kUnitGibibytes;
  return kUnitTebibytes;
}

UnitInformationRef KXUnitChooser::unitInformationWithIECUnits(bool iec) const {
  auto info = std::make_shared<UnitInformation>();
  auto automatic = std::make_shared<UnitDescription>();
  automatic->UnitName = KXLocalizedString("Auto");
  automatic->UnitTag = kUnitAutomatic;
  automatic->UnitChooser = unitChooser();
  info->push_back(automatic);
  info->push_back(nullptr);
  info->push_back(countedUnit("block(s)", "blocks", "block", kUnitBlocks, blockSize_));
  info->push_back(nullptr);
  info->push_back(countedUnit("byte(s)", "bytes", "byte", kUnitBytes, 1));
  info->push_back(nullptr);
  if (iec) {
    info->push_back(simpleUnit("KiB", kUnitKibibytes, kKi));
    info->push_back(simpleUnit("MiB", kUnitMebibytes, kMi));
    info->push_back(simpleUnit("GiB", kUnitGibibytes, kGi));
    info->push_back(simpleUnit("TiB", kUnitTebibytes, kTi));
    info->push_back(nullptr);
    info->push_back(simpleUnit("kB", kUnitKilobytes, kK));
    info->push_back(simpleUnit("MB", kUnitMegabytes, kM));
    info->push_back(simpleUnit("GB", kUnitGigabytes, kG));
    info->push_back(simpleUnit("TB", kUnitTerabytes, kT));
  } else {
    info->push_back(simpleUnit("KB", kUnitKibibytes, kKi));
    info->push_back(simpleUnit("MB", kUnitMebibytes, kMi));
    info->push_back(simpleUnit("GB", kUnitGibibytes, kGi));
    info->push_back(simpleUnit("TB", kUnitTebibytes, kTi));
    info->push_back(nullptr);
    info->push_back(simpleUnit("KB10", kUnitKilobytes, kK, 2));
    info->push_back(simpleUnit("MB10", kUnitMegabytes, kM, 2));
    info->push_back(simpleUnit("GB10", kUnitGigabytes, kG, 2));
    info->push_back(simpleUnit("TB10", kUnitTerabytes, kT, 2));
  }
  return info;
}
