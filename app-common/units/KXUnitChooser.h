// Size units: the unit tags, the unit-information arrays that describe the
// units a size field offers, and KXUnitChooser, which picks the unit of an
// automatic field for each value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Unit tags.  They travel between fields, formatters, menus and
// KXNumberWithUnit values, so their values are fixed.
inline constexpr int64_t kUnitBlocks = 0;
inline constexpr int64_t kUnitBytes = 1;
inline constexpr int64_t kUnitKibibytes = 2;
inline constexpr int64_t kUnitMebibytes = 3;
inline constexpr int64_t kUnitGibibytes = 4;
inline constexpr int64_t kUnitTebibytes = 5;
inline constexpr int64_t kUnitKilobytes = 6;
inline constexpr int64_t kUnitMegabytes = 7;
inline constexpr int64_t kUnitGigabytes = 8;
inline constexpr int64_t kUnitTerabytes = 9;
inline constexpr int64_t kUnitAutomatic = 100;

// The user default that makes automatic units powers of 1000.
inline constexpr const char *kSizesUseBase10UnitsDefault = "sizesUseBase10Units";

// What an automatic unit entry asks for the unit of a value.
class KXUnitTextFieldUnitChooser {
public:
  virtual ~KXUnitTextFieldUnitChooser() = default;
  // The unit tag for a count of bytes.
  virtual int32_t bestUnitForValue(uint64_t value) const = 0;
};

// One unit of a unit-information array.  The fields are the keys of the
// unit description; optional ones may be absent.
struct UnitDescription {
  // The general name, used when no singular or plural form applies.
  std::string UnitName;
  // The name for any amount other than exactly one unit.
  std::optional<std::string> UnitPluralName;
  // The name for exactly one unit.
  std::optional<std::string> UnitSingularName;
  int64_t UnitTag = 0;
  // Bytes per unit; absent in the automatic entry.
  std::optional<uint64_t> UnitScaleFactor;
  // Present and false: the unit gets no item in a unit menu.
  std::optional<bool> UnitInMenu;
  // Present: the entry is automatic and this picks its unit per value.
  std::shared_ptr<const KXUnitTextFieldUnitChooser> UnitChooser;
  // How many trailing characters (UTF-16 units) of the name are drawn
  // smaller; absent or 0: none.
  std::optional<int64_t> UnitSubscriptSuffixLen;

  uint64_t scaleFactor() const { return UnitScaleFactor.value_or(0); }
  bool shownInMenu() const { return UnitInMenu.value_or(true); }
};

// An element of a unit-information array: a description, or null for a
// separator line of the unit menu.
using UnitDescriptionRef = std::shared_ptr<const UnitDescription>;
using UnitInformation = std::vector<UnitDescriptionRef>;
// Arrays are values handed around and shared, never changed once built.
using UnitInformationRef = std::shared_ptr<const UnitInformation>;

class KXUnitChooser : public KXUnitTextFieldUnitChooser {
public:
  // The chooser of the process, made on first use and kept to the end.
  static const std::shared_ptr<KXUnitChooser> &unitChooser();
  // The standard array of the shared chooser.
  static UnitInformationRef unitInformationWithIECUnitsShared(bool iec);

  KXUnitChooser() = default;

  uint32_t blockSize() const { return blockSize_; }
  // Affects only arrays built afterwards.
  void setBlockSize(uint32_t blockSize) { blockSize_ = blockSize; }

  // Bytes or one of the kilo- to terabyte tags (never blocks), by
  // kSizesUseBase10UnitsDefault of the standard user defaults, read on
  // every call.
  int32_t bestUnitForValue(uint64_t value) const override;
  // The same choice with the setting given.
  static int32_t bestUnitForValue(uint64_t value, bool base10);

  // A new standard array (15 elements: 11 units, 4 separators) with IEC
  // names ("KiB", "kB", ...) or traditional ones ("KB", "KB10", ...); the
  // automatic entry's chooser is the shared one.  Names are looked up
  // afresh on each call.
  UnitInformationRef unitInformationWithIECUnits(bool iec) const;

private:
  uint32_t blockSize_ = 512;
};
