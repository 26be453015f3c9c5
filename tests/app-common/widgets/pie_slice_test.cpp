// Pie slices: what a new slice holds, the derived colours and shading, the
// notices of changes, and the clipboard payload as an independent reader
// sees it.
#include <cmath>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app-common/widgets/KXFancyPieCore.h"
#include "app-common/widgets/KXFancyPieSlice.h"
#include "tests/support/fixtures.h"

namespace {

using Notice = KXAccessibilityNotice;

// Distance between two hues around the colour circle.
double hueDistance(double a, double b) {
  double d = std::fabs(a - b);
  return std::min(d, 1 - d);
}

struct NoticeLog {
  std::vector<std::pair<const KXFancyPieSlice *, Notice>> notices;
  explicit NoticeLog(PieCore &core) {
    core.hooks().postAccessibilityNotice = [this](const KXFancyPieSlice *slice, Notice notice) {
      notices.emplace_back(slice, notice);
    };
  }
  std::vector<Notice> take(const KXFancyPieSlice *expectedSlice) {
    std::vector<Notice> out;
    for (auto &[slice, notice] : notices) {
      EXPECT_EQ(slice, expectedSlice);
      out.push_back(notice);
    }
    notices.clear();
    return out;
  }
};

} // namespace

TEST(PieSlice, NewSlicesColoursAndNotices) {
  PieCore core;
  NoticeLog log(core);
  const KXColor red = KXColor::fromHSBA(0, 1, 1);
  auto slice = KXFancyPieSlice::sliceWithColor(red, 0.25f, &core, 7);

  // The factory's slice.
  EXPECT_EQ(slice->pieView(), &core);
  EXPECT_EQ(slice->sliceIndex(), 7u);
  EXPECT_EQ(slice->color(), red);
  EXPECT_EQ(slice->size(), 0.25f);
  EXPECT_EQ(slice->position(), 0.0f);
  EXPECT_EQ(slice->minSize(), 0.0f);
  EXPECT_EQ(slice->maxSize(), 1.0f);
  EXPECT_FALSE(slice->canResize());
  EXPECT_FALSE(slice->label());
  EXPECT_FALSE(slice->isSelectedSlice());
  EXPECT_TRUE(log.take(slice.get()).empty()) << "making a slice tells nobody";

  // Inner and outer colours.
  struct ColourCase {
    double hue, saturation, brightness;
    double innerHue;
  };
  const ColourCase colours[] = {
      {0.9, 0.8, 0.6, 0.0},
      {0.85, 0.8, 0.6, 0.95},
      {0.3, 1.0, 1.0, 0.4},
      {0.0, 0.5, 0.5, 0.1},
  };
  for (const ColourCase &c : colours) {
    SCOPED_TRACE(c.hue);
    slice->setColor(KXColor::fromHSBA(c.hue, c.saturation, c.brightness, 0.5));
    KXColor inner = slice->innerColor(), outer = slice->outerColor();
    EXPECT_LT(hueDistance(inner.hue(), c.innerHue), 1e-9);
    EXPECT_NEAR(inner.saturation(), c.saturation, 1e-9);
    EXPECT_NEAR(inner.brightness(), c.brightness, 1e-9);
    EXPECT_NEAR(inner.alpha, 0.5, 1e-12);
    EXPECT_LT(hueDistance(outer.hue(), c.hue), 1e-9);
    EXPECT_NEAR(outer.saturation(), 0.85 * c.saturation, 1e-9);
    EXPECT_NEAR(outer.brightness(), 0.85 * c.brightness, 1e-9);
    EXPECT_NEAR(outer.alpha, 0.5, 1e-12);
    // The shading runs from the inner colour at the centre to the outer one
    // at the rim, and is made anew for every colour.
    const KXFancyPieShading &shading = slice->shading();
    EXPECT_EQ(shading.inner, inner);
    EXPECT_EQ(shading.outer, outer);
    EXPECT_EQ(shading.colorAt(0), inner);
    EXPECT_EQ(shading.colorAt(1), outer);
    EXPECT_EQ(shading.colorAt(-0.5), inner) << "not extended before the centre";
    EXPECT_EQ(shading.colorAt(1.5), outer) << "not extended beyond the rim";
    KXColor half = shading.colorAt(0.5);
    EXPECT_NEAR(half.red, (inner.red + outer.red) / 2, 1e-12);
    EXPECT_NEAR(half.green, (inner.green + outer.green) / 2, 1e-12);
    EXPECT_NEAR(half.blue, (inner.blue + outer.blue) / 2, 1e-12);
  }
  EXPECT_TRUE(log.take(slice.get()).empty()) << "colours are not announced";

  // Notices of changes, in order; an unchanged value tells nothing.
  const AttributedText label("Macintosh HD");
  struct NoticeCase {
    const char *what;
    std::function<void()> change;
    std::vector<Notice> notices;
  };
  const NoticeCase cases[] = {
      {"new size", [&] { slice->setSize(0.5f); }, {Notice::ValueChanged, Notice::Resized, Notice::Moved}},
      {"same size", [&] { slice->setSize(0.5f); }, {}},
      {"new position", [&] { slice->setPosition(0.25f); }, {Notice::Resized, Notice::Moved}},
      {"same position", [&] { slice->setPosition(0.25f); }, {}},
      {"new label", [&] { slice->setLabel(label); }, {Notice::TitleChanged}},
      {"equal label", [&] { slice->setLabel(AttributedText("Macintosh HD")); }, {}},
      {"no label", [&] { slice->setLabel(std::nullopt); }, {Notice::TitleChanged}},
      {"no label again", [&] { slice->setLabel(std::nullopt); }, {}},
      {"limits", [&] { slice->setMinSize(0.1f), slice->setMaxSize(0.6f), slice->setCanResize(true); }, {}},
  };
  for (const NoticeCase &c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_EQ(log.take(slice.get()), c.notices);
  }
  EXPECT_EQ(slice->size(), 0.5f);
  EXPECT_EQ(slice->position(), 0.25f);
  EXPECT_EQ(slice->minSize(), 0.1f);
  EXPECT_EQ(slice->maxSize(), 0.6f);
  EXPECT_TRUE(slice->canResize());

  // A slice without a pie view changes quietly.
  auto loose = KXFancyPieSlice::sliceWithColor(red, 0.1f, nullptr, 0);
  loose->setSize(0.2f);
  loose->setLabel(label);
  EXPECT_EQ(loose->size(), 0.2f);
  EXPECT_FALSE(loose->isSelectedSlice());
  EXPECT_TRUE(log.notices.empty());
}

TEST(PieSlice, ClipboardPayload) {
  auto slice = KXFancyPieSlice::sliceWithColor(KXColor::fromRGBA(0, 0, 1), 0.5f, nullptr, 3);
  EXPECT_EQ(slice->writableTypesForPasteboard(), std::vector<std::string>{"com.osgrove-systems.slice"});
  EXPECT_EQ(slice->writingOptionsForType(kKXFancyPieSlicePboardType), 0u);
  const plist::Value expected(plist::Dictionary{{"slice", plist::Value(3)}});
  EXPECT_EQ(slice->pasteboardPropertyListForType(kKXFancyPieSlicePboardType), expected);
  EXPECT_EQ(slice->pasteboardPropertyListForType("public.utf8-plain-text"), expected) << "whatever type is asked";

  std::string error;
  EXPECT_EQ(KXFancyPieSlice::sliceIndexFromPasteboard(kKXFancyPieSlicePboardType,
                                                      slice->pasteboardDataForType(kKXFancyPieSlicePboardType),
                                                      &error),
            std::optional<uint64_t>(3))
      << error;

  // What a drop refuses.
  auto xml = [](plist::Value v) { return v.toXML(); };
  const std::pair<const char *, std::pair<std::string, std::string>> refused[] = {
      {"index as a string",
       {kKXFancyPieSlicePboardType, xml(plist::Dictionary{{"slice", plist::Value("3")}})}},
      {"negative index", {kKXFancyPieSlicePboardType, xml(plist::Dictionary{{"slice", plist::Value(-1)}})}},
      {"index as a real", {kKXFancyPieSlicePboardType, xml(plist::Dictionary{{"slice", plist::Value(3.0)}})}},
      {"no index", {kKXFancyPieSlicePboardType, xml(plist::Dictionary{{"row", plist::Value(3)}})}},
      {"not a dictionary", {kKXFancyPieSlicePboardType, xml(plist::Array{plist::Value(3)})}},
      {"not a property list", {kKXFancyPieSlicePboardType, "slice=3"}},
      {"another type", {"com.osgrove-systems.Tamsel.partitionRow", xml(expected)}},
  };
  for (const auto &[what, drop] : refused) {
    SCOPED_TRACE(what);
    error.clear();
    EXPECT_FALSE(KXFancyPieSlice::sliceIndexFromPasteboard(drop.first, drop.second, &error));
    EXPECT_NE(error.find("not a pie slice"), std::string::npos) << error;
  }
}

TEST(PieSlice, ClipboardPayloadAsPythonReadsIt) {
  REQUIRE_TOOL("python3");
  testsupport::TempDir dir;
  auto slice = KXFancyPieSlice::sliceWithColor(KXColor::fromRGBA(0, 0, 1), 0.5f, nullptr, 3);
  const std::string path = dir.file("slice.plist");
  std::ofstream(path, std::ios::binary) << slice->pasteboardDataForType(kKXFancyPieSlicePboardType);
  const char *script = "import plistlib,sys\n"
                       "d=plistlib.load(open(sys.argv[1],'rb'),fmt=plistlib.FMT_XML)\n"
                       "print(repr(d), type(d['slice']).__name__)\n";
  TaskResult result = testsupport::run_tool({"python3", "-c", script, path});
  EXPECT_TRUE(result.succeeded()) << result.error;
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.output, "{'slice': 3} int\n");
}
