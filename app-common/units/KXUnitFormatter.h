// KXUnitFormatter: a size as text in a chosen unit ("1,234.57 MB"), and
// text typed by the user back into a size.
//
// Object values are byte counts, or, when the formatter divides by its
// rounding multiple, counts of rounding-multiple-byte units.  Arithmetic on
// them is done in 128 bits, so no product wraps; a typed size beyond
// 2^64 - 1 is refused.  Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app-common/units/KXNumberWithUnit.h"
#include "app-common/units/KXUnitChooser.h"
#include "platform/foundation/attributed_text.h"

class KXUnitFormatter {
public:
  // The largest number of decimal places (10^9 fits in 32 bits).
  static constexpr uint32_t kMaximumDecimalPlaces = 9;

  KXUnitFormatter() = default;
  // A copy has the same settings (and shares the unit information) but an
  // empty editing cache.
  KXUnitFormatter(const KXUnitFormatter &other);
  KXUnitFormatter &operator=(const KXUnitFormatter &other);

  const UnitInformationRef &unitInformation() const { return unitInformation_; }
  void setUnitInformation(UnitInformationRef info) { unitInformation_ = std::move(info); }
  uint32_t decimalPlaces() const { return decimalPlaces_; }
  // Values above kMaximumDecimalPlaces are stored as that.
  void setDecimalPlaces(uint32_t places);
  uint64_t roundingMultiple() const { return roundingMultiple_; }
  void setRoundingMultiple(uint64_t multiple) { roundingMultiple_ = multiple; }
  bool dividesByRoundingMultiple() const { return dividesByRoundingMultiple_; }
  void setDividesByRoundingMultiple(bool divides) { dividesByRoundingMultiple_ = divides; }
  // The unit shown; kUnitAutomatic picks one per value.
  int64_t unit() const { return unit_; }
  void setUnit(int64_t unit) { unit_ = unit; }
  bool displaysUnit() const { return displaysUnit_; }
  void setDisplaysUnit(bool displays) { displaysUnit_ = displays; }

  // The editing cache (last value given an editing string, that string and
  // the unit then; -1 before the first).
  int64_t cachedUnit() const { return cachedUnit_; }
  const ObjectValue &cachedObjectValue() const { return cachedObjectValue_; }
  const std::optional<std::string> &cachedStringValue() const { return cachedStringValue_; }

  // The first description with this tag, separators skipped; null when
  // there is none.
  UnitDescriptionRef infoForUnit(int64_t tag) const;
  // The description that applies to `value`: null when it is not a number;
  // else that of `tag`, or, for an automatic entry, that of the unit its
  // chooser picks for the value's byte count (then *wasMapped is true).
  UnitDescriptionRef mappedInfoForUnit(int64_t tag, const ObjectValue &value,
                                       bool *wasMapped = nullptr) const;
  // Bytes per unit of the tag's description (0 when absent).
  uint64_t scaleFactorForUnit(int64_t tag) const;
  // True unless the value's byte count is exactly one unit of `info`.
  bool objectValueIsPlural(const ObjectValue &value, const UnitDescription &info) const;
  std::string unitNameFromInfo(const UnitDescription &info, bool plural) const;
  // The unit name in `attributes`, its last UnitSubscriptSuffixLen
  // characters in the same face at 0.7 times the size.
  AttributedText attributedUnitNameFromUnitInfo(const UnitDescription &info,
                                                const TextAttributes &attributes,
                                                bool plural) const;

  // The text of `value` with or without thousands separators, decimals and
  // unit name; none when the value is not a number or its unit has no
  // description.
  std::optional<std::string> stringForObjectValue(const ObjectValue &value,
                                                  bool withThousandsSeparator, bool decimals,
                                                  bool unit) const;
  // The display text (separators, decimals, the unit when displaysUnit);
  // the empty string when there is none.
  std::string stringForObjectValue(const ObjectValue &value) const;
  // The text for editing: no separators, decimals, always the unit name.
  // It and the value are cached, so that parsing it unchanged gives back
  // the very value shown.
  std::string editingStringForObjectValue(const ObjectValue &value);
  // Parses typed text into a KXNumberWithUnit (or the cached value, for
  // the cached text).  On failure answers false, leaves *value alone and
  // stores the reason in *errorDescription when given.
  bool getObjectValue(ObjectValue *value, const std::string &string,
                      std::string *errorDescription = nullptr) const;

  // The number with separators and decimals in `numberAttributes`, then,
  // when displaysUnit is set, a space and the unit name in
  // `unitAttributes`; none as for stringForObjectValue.
  std::optional<AttributedText> attributedStringForObjectValue(
      const ObjectValue &value, const TextAttributes &numberAttributes,
      const TextAttributes &unitAttributes) const;
  std::optional<AttributedText> attributedStringForObjectValue(
      const ObjectValue &value, const TextAttributes &attributes) const;

private:
  using u128 = unsigned __int128;
  u128 byteValue(const ObjectValue &value) const;

  UnitInformationRef unitInformation_;
  uint32_t decimalPlaces_ = 2;
  uint64_t roundingMultiple_ = 1;
  bool dividesByRoundingMultiple_ = false;
  int64_t unit_ = kUnitBlocks;
  int64_t cachedUnit_ = -1;
  ObjectValue cachedObjectValue_;
  std::optional<std::string> cachedStringValue_;
  bool displaysUnit_ = true;
};
