// The pie chart's accessibility model without Qt: the attributes of the
// view and of a slice in order, their values and which may be set, setting
// a slice's value (the keys' path: refused unless the data source allows
// resizing, held to the limits, told to the data source), increment and
// decrement on the addressed slice, the selected children, the focused
// element and the hit test.
#include <cmath>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "app-common/widgets/KXFancyPieCore.h"

namespace {

using Names = std::vector<std::string>;
using Calls = std::vector<std::string>;

struct Source : KXFancyPieViewDataSource {
  std::vector<float> sizes{0.2f, 0.3f, 0.1f};
  float minimum = 0.1f, maximum = 0.6f;
  bool resizable = true;
  bool parsesValues = false;
  Calls calls;

  bool respondsTo(Operation op) const override {
    switch (op) {
    case Operation::LabelForSlice:
    case Operation::CanResizeSlice:
    case Operation::MinimumSizeForSlice:
    case Operation::MaximumSizeForSlice:
    case Operation::DidResizeSliceNewSize: return true;
    case Operation::ValueFromStringForSlice: return parsesValues;
    default: return false;
    }
  }
  uint64_t pieViewNumberOfSlices(PieCore &) override { return sizes.size(); }
  float pieViewSizeOfSlice(PieCore &, uint64_t i) override { return sizes[i]; }
  KXColor pieViewColorOfSlice(PieCore &, uint64_t) override { return KXColor::fromRGBA(0.8, 0.2, 0.2); }
  std::optional<AttributedText> pieViewLabelForSlice(PieCore &, uint64_t i) override {
    return AttributedText("Disk " + std::to_string(i) + "\n10 GB");
  }
  bool pieViewCanResizeSlice(PieCore &, uint64_t) override { return resizable; }
  float pieViewMinimumSizeForSlice(PieCore &, uint64_t) override { return minimum; }
  float pieViewMaximumSizeForSlice(PieCore &, uint64_t) override { return maximum; }
  void pieViewDidResizeSliceNewSize(PieCore &, uint64_t i, float size) override {
    char text[64];
    std::snprintf(text, sizeof text, "resize %llu %.4f", static_cast<unsigned long long>(i), size);
    calls.push_back(text);
  }
  // "half" is half the pie; anything else is not a value.
  std::optional<float> pieViewValueFromStringForSlice(PieCore &, const std::string &value, uint64_t) override {
    calls.push_back("parse " + value);
    return value == "half" ? std::optional<float>(0.5f) : std::nullopt;
  }
};

class PieAccessibilityModel : public ::testing::Test {
protected:
  void SetUp() override {
    core.setBounds({0, 0, 400, 400});
    core.setDataSource(&source);
    core.hooks().beep = [this] { beeps++; };
    core.hooks().viewHasFocus = [this] { return focus; };
    core.hooks().areSubviewsVisible = [this] { return overlay; };
    core.ensureDataValid();
  }
  KXFancyPieSlice &slice(size_t i) { return *core.slices()[i]; }

  Source source;
  PieCore core;
  int beeps = 0;
  bool focus = true, overlay = false;
};

Names names(const std::vector<KXAccessibilityAttribute> &attributes) {
  Names out;
  for (KXAccessibilityAttribute a : attributes)
    out.push_back(kxAccessibilityAttributeName(a));
  return out;
}

} // namespace

TEST_F(PieAccessibilityModel, AttributesInOrderAndWhichMayBeSet) {
  EXPECT_EQ(names(KXFancyPieSlice::accessibilityAttributeNames()),
            (Names{"role", "role description", "focused", "parent", "window", "minimum value", "maximum value",
                   "value", "size", "position", "top-level element", "enabled", "orientation", "description"}));
  EXPECT_EQ(names(PieCore::accessibilityAttributeNames()),
            (Names{"role", "role description", "enabled", "children", "visible children", "selected children",
                   "orientation", "parent", "position", "size", "window", "top-level element", "focused"}));
  for (KXAccessibilityAttribute a : KXFancyPieSlice::accessibilityAttributeNames())
    EXPECT_EQ(KXFancyPieSlice::accessibilityIsAttributeSettable(a),
              a == KXAccessibilityAttribute::Value || a == KXAccessibilityAttribute::Focused)
        << kxAccessibilityAttributeName(a);
  for (KXAccessibilityAttribute a : PieCore::accessibilityAttributeNames())
    EXPECT_EQ(core.accessibilityIsAttributeSettable(a), a == KXAccessibilityAttribute::SelectedChildren)
        << kxAccessibilityAttributeName(a);
}

TEST_F(PieAccessibilityModel, Values) {
  EXPECT_EQ(PieCore::accessibilityRole(), "list");
  EXPECT_EQ(PieCore::accessibilityRoleDescription(), "pie chart");
  EXPECT_EQ(PieCore::accessibilityOrientation(), "vertical");
  EXPECT_EQ(KXFancyPieSlice::accessibilityRole(), "slider");
  EXPECT_EQ(KXFancyPieSlice::accessibilityRoleDescription(), "Pie Slice");
  EXPECT_EQ(KXFancyPieSlice::accessibilityOrientation(), "horizontal");
  KXFancyPieSlice &s = slice(1);
  EXPECT_EQ(s.accessibilityDescription(), "Disk 1\n10 GB");
  EXPECT_NEAR(s.accessibilityValue(), 30, 1e-4);
  EXPECT_NEAR(s.accessibilityMinValue(), 10, 1e-4);
  EXPECT_NEAR(s.accessibilityMaxValue(), 60, 1e-4);
  const KXRect frame = s.accessibilityFrame(), bounds = core.boundsForSlice(1);
  EXPECT_EQ(frame.x, bounds.x);
  EXPECT_EQ(frame.width, bounds.width);
  EXPECT_GT(frame.width, 0);
  // A slice of no pie view has no frame.
  auto alone = KXFancyPieSlice::sliceWithColor(KXColor::fromRGBA(1, 0, 0), 0.5f, nullptr, 0);
  EXPECT_EQ(alone->accessibilityFrame().width, 0);
  EXPECT_FALSE(alone->accessibilitySetValue("20"));

  EXPECT_EQ(core.accessibilityChildren().size(), 3u);
  EXPECT_FALSE(s.accessibilityFocused());
  core.setSelectedSlice(1);
  EXPECT_TRUE(s.accessibilityFocused());
  EXPECT_EQ(core.accessibilitySelectedChildren(), (std::vector<const KXFancyPieSlice *>{&s}));
  EXPECT_EQ(KXFancyPieSlice::accessibilityActionDescription("increment"), "increase size of slice");
  EXPECT_EQ(KXFancyPieSlice::accessibilityActionDescription("decrement"), "decrease size of slice");
}

TEST_F(PieAccessibilityModel, SettingAValueTakesTheKeysPath) {
  struct Case {
    const char *name;
    std::string value;
    bool resizable, parses;
    float size; // slice 1's size after it
    Calls calls;
    int beeps;
  };
  const Case cases[] = {
      {"250 is held to the maximum", "250", true, false, 0.6f, {"resize 1 0.6000"}, 0},
      {"5 is held to the minimum", "5", true, false, 0.1f, {"resize 1 0.1000"}, 0},
      {"a number in percent", "  45.5", true, false, 0.455f, {"resize 1 0.4550"}, 0},
      {"a number and more", "40 %", true, false, 0.4f, {"resize 1 0.4000"}, 0},
      {"abc changes nothing", "abc", true, false, 0.3f, {}, 0},
      {"nothing changes nothing", "", true, false, 0.3f, {}, 0},
      {"not a finite number", "nan", true, false, 0.3f, {}, 0},
      {"a slice the data source will not resize", "40", false, false, 0.3f, {}, 1},
      {"the data source's reading", "half", true, true, 0.5f, {"parse half", "resize 1 0.5000"}, 0},
      {"the data source reads no value", "40", true, true, 0.3f, {"parse 40"}, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    source.resizable = k.resizable;
    source.parsesValues = k.parses;
    core.reloadData();
    core.ensureDataValid();
    source.calls.clear();
    beeps = 0;
    core.setSelectedSlice(1);
    core.slices()[1]->accessibilitySetValue(k.value);
    EXPECT_NEAR(slice(1).size(), k.size, 1e-6);
    EXPECT_EQ(source.calls, k.calls);
    EXPECT_EQ(beeps, k.beeps);
    EXPECT_EQ(slice(2).position(), 0.5f) << "the following slices wait for a reload";
  }
}

TEST_F(PieAccessibilityModel, IncrementAndDecrementActOnTheAddressedSlice) {
  core.setSelectedSlice(0);
  // Step (0.6 - 0.1) / 10 = 0.05.
  slice(2).accessibilityPerformAction("increment");
  EXPECT_EQ(core.selectedSlice(), 2);
  EXPECT_NEAR(slice(2).size(), 0.15f, 1e-6);
  EXPECT_NEAR(slice(0).size(), 0.2f, 1e-6);
  slice(1).accessibilityPerformAction("decrement");
  EXPECT_EQ(core.selectedSlice(), 1);
  EXPECT_NEAR(slice(1).size(), 0.25f, 1e-6);
  EXPECT_EQ(source.calls, (Calls{"resize 2 0.1500", "resize 1 0.2500"}));
  // At its minimum a decrement beeps.
  slice(2).setSize(0.1f);
  slice(2).accessibilityPerformAction("decrement");
  EXPECT_EQ(beeps, 1);
  slice(2).accessibilityPerformAction("press");
  EXPECT_EQ(beeps, 1) << "an unknown action does nothing";
}

TEST_F(PieAccessibilityModel, FocusAndSelectedChildren) {
  slice(2).accessibilitySetFocused(false);
  EXPECT_EQ(core.selectedSlice(), -1) << "focused NO does nothing";
  slice(2).accessibilitySetFocused(true);
  EXPECT_EQ(core.selectedSlice(), 2);

  core.accessibilitySetSelectedChildren({&slice(0)});
  EXPECT_EQ(core.selectedSlice(), 0);
  core.accessibilitySetSelectedChildren({});
  EXPECT_EQ(core.selectedSlice(), -1) << "an empty list clears the selection";
  core.setSelectedSlice(1);
  auto stranger = KXFancyPieSlice::sliceWithColor(KXColor::fromRGBA(1, 0, 0), 0.5f, &core, 1);
  core.accessibilitySetSelectedChildren({stranger.get()});
  EXPECT_EQ(core.selectedSlice(), -1) << "a slice not of this view clears it";

  using Kind = KXPieAccessibilityElement::Kind;
  EXPECT_TRUE(core.accessibilityFocused()) << "the view has the focus and nothing is selected";
  EXPECT_EQ(core.accessibilityFocusedUIElement(), (KXPieAccessibilityElement{Kind::View, nullptr}));
  core.setSelectedSlice(1);
  EXPECT_FALSE(core.accessibilityFocused());
  EXPECT_EQ(core.accessibilityFocusedUIElement(), (KXPieAccessibilityElement{Kind::Slice, &slice(1)}));
  focus = false;
  EXPECT_EQ(core.accessibilityFocusedUIElement(), (KXPieAccessibilityElement{Kind::View, nullptr}));
  overlay = true;
  EXPECT_EQ(core.accessibilityFocusedUIElement(), (KXPieAccessibilityElement{Kind::Subviews, nullptr}));
  EXPECT_TRUE(core.accessibilityChildren().empty());
}

TEST_F(PieAccessibilityModel, HitTest) {
  using Kind = KXPieAccessibilityElement::Kind;
  const KXPoint c = core.centre();
  auto at = [&](double fraction) {
    const double a = 2 * M_PI * fraction;
    return KXPoint{c.x + 100 * std::cos(a), c.y - 100 * std::sin(a)};
  };
  EXPECT_EQ(core.accessibilityHitTest(at(0.1)), (KXPieAccessibilityElement{Kind::Slice, &slice(0)}));
  EXPECT_EQ(core.accessibilityHitTest(at(0.55)), (KXPieAccessibilityElement{Kind::Slice, &slice(2)}));
  EXPECT_EQ(core.accessibilityHitTest(at(0.8)), (KXPieAccessibilityElement{Kind::View, nullptr})) << "free space";
  overlay = true;
  EXPECT_EQ(core.accessibilityHitTest(at(0.1)), (KXPieAccessibilityElement{Kind::Subviews, nullptr}));
}
