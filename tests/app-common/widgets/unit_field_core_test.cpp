// The unit capsule's and the unit field's rules without Qt: the capsule
// outline and its hit test, its size, the small trailing digits, where the
// capsule sits after the text, the selection mapped into the editing text,
// and the unit menu's items.
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "app-common/units/KXUnitChooser.h"
#include "app-common/units/KXUnitFormatter.h"
#include "app-common/widgets/KXUnitFieldCore.h"
#include "tests/app-common/units/units_test_util.h"

namespace {

std::string show(const KXRect &r) {
  return "(" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.width) + ", " +
         std::to_string(r.height) + ")";
}

} // namespace

TEST(RolloverCapsule, OutlineOfASixtyByEighteenFrame) {
  const KXRect frame{0, 0, 60, 18};
  // The capsule rectangle: 9 in at each side, 1 in at top and bottom; the
  // caps (radius 7.5 around (9, 9) and (51, 9)) reach out to 1.5 and 58.5.
  EXPECT_EQ(rolloverCapsuleRect(frame), (KXRect{9, 1, 42, 16}));
  struct Case {
    KXPoint point;
    bool hits;
    const char *what;
  };
  const Case cases[] = {
      {{30, 9}, true, "the centre"},
      {{30, 1.6}, true, "just inside the top edge"},
      {{30, 1.4}, false, "just above the top edge"},
      {{30, 16.4}, true, "just inside the bottom edge"},
      {{30, 16.6}, false, "just below the bottom edge"},
      {{1.6, 9}, true, "the tip of the left cap"},
      {{58.4, 9}, true, "the tip of the right cap"},
      {{2.5, 2.5}, false, "the top-left corner, outside the cap"},
      {{57.5, 16}, false, "the bottom-right corner, outside the cap"},
      {{4, 4}, true, "inside the left cap, off its axis"},
      {{0.5, 9}, false, "beside the capsule on the left"},
      {{59.5, 9}, false, "beside the capsule on the right"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(rolloverPointHitsCellWithFrame(c.point, frame), c.hits) << c.what;
  // The frame's origin moves the capsule with it.
  EXPECT_TRUE(rolloverPointHitsCellWithFrame({130, 59}, {100, 50, 60, 18}));
  EXPECT_FALSE(rolloverPointHitsCellWithFrame({30, 9}, {100, 50, 60, 18}));
}

TEST(RolloverCapsule, CellSizeFromTheMeasuredTitleAndArrow) {
  // "MB" measured 19.5 x 15 in the cell's font, an arrow 7 wide.
  EXPECT_EQ(rolloverCellSize({19.5, 15}, 7), (KXSize{19.5 + 7 + 15 + 6, 17}));
  EXPECT_EQ(rolloverCellSize({0, 15}, 0), (KXSize{21, 17}));
}

TEST(RolloverCapsule, TrailingDigitsDrawnSmaller) {
  struct Case {
    std::u16string text;
    std::optional<size_t> small;
  };
  const Case cases[] = {
      {u"GB10", 2}, {u"KB10", 2}, {u"TB10", 2}, {u"x1", 1},
      {u"MB", std::nullopt}, {u"2048", std::nullopt}, {u"", std::nullopt}, {u"10GB", std::nullopt},
  };
  for (const Case &c : cases)
    EXPECT_EQ(rolloverSmallDigitsStart(c.text), c.small) << utf16ToUtf8(c.text);
}

TEST(UnitFieldCapsule, FrameFollowsTheText) {
  const KXRect field{10, 0, 100, 22};
  const KXSize capsule{40, 17};
  struct Case {
    KXRect frame;
    bool empty;
    float textWidth;
    KXRect expected;
    const char *what;
  };
  const Case cases[] = {
      {field, true, 0, {}, "an empty text has no capsule"},
      {field, false, 1.5f, {12, 2.5, 40, 17}, "a text narrower than 2 puts it at 2"},
      {field, false, 40, {56, 2.5, 40, 17}, "6 after the text"},
      {field, false, 54, {70, 2.5, 40, 17}, "the widest text that leaves room"},
      {field, false, 90, {68, 2.5, 40, 17}, "a wider text: 2 inside the right edge"},
      {{10, 0, 42, 22}, false, 0, {12, 2.5, 40, 17}, "room for the capsule after 2"},
      {{10, 0, 42, 22}, false, 30, {10, 2.5, 40, 17}, "exactly the capsule and 2"},
      {{10, 0, 41, 22}, false, 0, {}, "narrower than the capsule and 2"},
      {{10, 0, 41, 22}, false, 30, {}, "narrower than the capsule and 2, with text"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(popupCellFrameFromFrame(c.frame, c.empty, c.textWidth, capsule), c.expected)
        << c.what << ": " << show(popupCellFrameFromFrame(c.frame, c.empty, c.textWidth, capsule));
}

TEST(UnitFieldSelection, SeparatorsOfTheShownTextAreTakenOut) {
  // "1,234,567.89" shown, "1234567.89 MB" edited: 7 integer digits,
  // separators at 1 and 5.
  struct Case {
    KXTextRange shown, editing;
    const char *what;
  };
  const Case cases[] = {
      {{0, 12}, {0, 10}, "the whole text"},
      {{1, 0}, {1, 0}, "a caret after the first digit"},
      {{2, 0}, {1, 0}, "a caret after the first separator"},
      {{6, 0}, {4, 0}, "a caret after \"1,234,\""},
      {{2, 7}, {1, 6}, "\"234,567\""},
      {{9, 3}, {7, 3}, "the decimals"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(editingSelectionFromDisplayed(c.shown, 7, 1), c.editing) << c.what;
  // No grouping, or too few digits to group: nothing moves.
  EXPECT_EQ(editingSelectionFromDisplayed({0, 12}, 7, 0), (KXTextRange{0, 12}));
  EXPECT_EQ(editingSelectionFromDisplayed({3, 2}, 3, 1), (KXTextRange{3, 2}));
  // A separator of two units ("1..234" shown, 4 digits): a caret after it.
  EXPECT_EQ(editingSelectionFromDisplayed({3, 0}, 4, 2), (KXTextRange{1, 0}));
  EXPECT_EQ(editingSelectionFromDisplayed({0, 6}, 4, 2), (KXTextRange{0, 4}));
}

class UnitMenu : public unitstest::EnglishSeparators {};

TEST_F(UnitMenu, IntegerDigitsOfTheValueInItsUnit) {
  KXUnitFormatter formatter;
  formatter.setUnitInformation(KXUnitChooser::unitInformationWithIECUnitsShared(true));
  formatter.setUnit(kUnitKilobytes);
  EXPECT_EQ(integerDigitCount(formatter, ObjectValue(uint64_t(1234567890))), 7u);
  EXPECT_EQ(integerDigitCount(formatter, ObjectValue(uint64_t(999))), 1u);
  EXPECT_EQ(integerDigitCount(formatter, ObjectValue()), 0u);
}

TEST_F(UnitMenu, BothStandardArraysGiveFifteenItems) {
  const std::vector<int64_t> tags = {100, -1, 0, -1, 1, -1, 2, 3, 4, 5, -1, 6, 7, 8, 9};
  for (bool iec : {true, false}) {
    KXUnitFormatter formatter;
    formatter.setUnitInformation(KXUnitChooser::unitInformationWithIECUnitsShared(iec));
    std::vector<KXUnitMenuEntry> entries = unitMenuEntries(formatter, ObjectValue(uint64_t(5000)), {});
    ASSERT_EQ(entries.size(), 15u) << (iec ? "IEC" : "traditional");
    size_t separators = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].tag, tags[i]) << i;
      EXPECT_EQ(entries[i].separator, tags[i] == -1) << i;
      separators += entries[i].separator;
    }
    EXPECT_EQ(separators, 4u);
    EXPECT_EQ(entries[0].title, "Auto");
    EXPECT_EQ(entries[2].title, "blocks");
    EXPECT_EQ(entries[4].title, "bytes");
    EXPECT_EQ(entries[7].title, iec ? "MiB" : "MB");
    EXPECT_EQ(entries[12].title, iec ? "MB" : "MB10");
  }
}

TEST_F(UnitMenu, TitlesAreSingularForExactlyOneUnitAndSuffixesSmall) {
  KXUnitFormatter formatter;
  formatter.setUnitInformation(KXUnitChooser::unitInformationWithIECUnitsShared(false));
  auto titles = [&](const ObjectValue &value) {
    std::vector<KXUnitMenuEntry> entries = unitMenuEntries(formatter, value, {});
    return std::make_pair(entries[2].title, entries[4].title);
  };
  EXPECT_EQ(titles(ObjectValue(uint64_t(512))), std::make_pair(std::string("block"), std::string("bytes")));
  EXPECT_EQ(titles(ObjectValue(uint64_t(1))), std::make_pair(std::string("blocks"), std::string("byte")));
  EXPECT_EQ(titles(ObjectValue(KXNumberWithUnit(uint64_t(1), kUnitGigabytes))),
            std::make_pair(std::string("blocks"), std::string("byte")));
  // No value counts as plural.
  EXPECT_EQ(titles(ObjectValue()), std::make_pair(std::string("blocks"), std::string("bytes")));

  // "GB10": the "10" at 0.7 of the size.
  TextAttributes attributes;
  attributes.font = TextFont::system(13);
  KXUnitMenuEntry gb10 = unitMenuEntries(formatter, ObjectValue(uint64_t(1)), attributes)[13];
  ASSERT_EQ(gb10.attributedTitle.utf8(), "GB10");
  ASSERT_TRUE(gb10.attributedTitle.attributesAt(0).font.has_value());
  ASSERT_TRUE(gb10.attributedTitle.attributesAt(3).font.has_value());
  EXPECT_DOUBLE_EQ(gb10.attributedTitle.attributesAt(0).font->pointSize * gb10.attributedTitle.attributesAt(0).font->scale, 13);
  EXPECT_NEAR(gb10.attributedTitle.attributesAt(2).font->pointSize * gb10.attributedTitle.attributesAt(2).font->scale,
              13 * 0.7, 1e-9);
}

TEST_F(UnitMenu, UnitsKeptOutOfTheMenuGetNoItem) {
  UnitInformation info = *KXUnitChooser::unitInformationWithIECUnitsShared(true);
  // Hide the kibibytes and the bytes.
  for (UnitDescriptionRef &entry : info)
    if (entry && (entry->UnitTag == kUnitKibibytes || entry->UnitTag == kUnitBytes)) {
      auto hidden = std::make_shared<UnitDescription>(*entry);
      hidden->UnitInMenu = false;
      entry = hidden;
    }
  KXUnitFormatter formatter;
  formatter.setUnitInformation(std::make_shared<const UnitInformation>(info));
  std::vector<int64_t> tags;
  for (const KXUnitMenuEntry &entry : unitMenuEntries(formatter, ObjectValue(uint64_t(1)), {}))
    tags.push_back(entry.tag);
  EXPECT_EQ(tags, (std::vector<int64_t>{100, -1, 0, -1, -1, 3, 4, 5, -1, 6, 7, 8, 9}));
}
