// The split views' rules without Qt: where the thin divider goes under the
// delegate's answers, which cursor the thumb shows, the stored pane sizes
// and how they are restored, and the greys of the gradients.
#include <algorithm>
#include <gtest/gtest.h>
#include <ostream>
#include <optional>
#include <vector>

#include "app-common/widgets/KXSplitViewCore.h"

void PrintTo(const KXRect &r, std::ostream *os) { *os << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")"; }

namespace {

// A delegate that answers what it is given, and records the order of the
// questions.
class Limits : public KXSplitViewDelegate {
public:
  std::optional<double> constrain, minimum, maximum;
  std::optional<bool> collapse;
  std::vector<char> asked;

  std::optional<double> constrainSplitPosition(double proposed, int index) override {
    EXPECT_EQ(index, 0);
    asked.push_back('c');
    if (!constrain)
      return std::nullopt;
    return *constrain < 0 ? proposed : *constrain;
  }
  std::optional<double> constrainMinCoordinate(double, int index) override {
    EXPECT_EQ(index, 0);
    asked.push_back('n');
    return minimum;
  }
  std::optional<double> constrainMaxCoordinate(double, int index) override {
    EXPECT_EQ(index, 0);
    asked.push_back('x');
    return maximum;
  }
  std::optional<bool> canCollapseSubview(int index) override {
    EXPECT_EQ(index, 0);
    return collapse;
  }
};

} // namespace

TEST(ThinSplitPosition, DelegateLimitsCollapseAndClamping) {
  struct Case {
    const char *what;
    double requested;
    std::optional<double> constrain, minimum, maximum;
    std::optional<bool> collapse;
    double position;
    bool collapsed;
  };
  const Case cases[] = {
      {"below half the minimum, may collapse", 50, {}, 180, {}, true, 0, true},
      {"above half the minimum, may collapse", 100, {}, 180, {}, true, 180, false},
      {"just at half the minimum stays open", 90, {}, 180, {}, true, 180, false},
      {"below half, collapse not allowed", 50, {}, 180, {}, false, 180, false},
      {"below half, no collapse answer", 50, {}, 180, {}, {}, 180, false},
      {"within the limits", 250, {}, 180, 400, true, 250, false},
      {"past the maximum", 520, {}, 180, 400, true, 400, false},
      {"constrain runs first (into the minimum)", 300, 60, 180, {}, true, 0, true},
      {"constrain runs first (past the maximum)", 200, 450, 180, 400, {}, 400, false},
      {"clamped to 0", -40, {}, {}, {}, {}, 0, true},
      {"clamped to the width", 900, {}, {}, {}, {}, 600, false},
      {"no delegate answers", 321, {}, {}, {}, {}, 321, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Limits d;
    d.constrain = c.constrain;
    d.minimum = c.minimum;
    d.maximum = c.maximum;
    d.collapse = c.collapse;
    KXThinSplitPosition p = thinSplitPosition(c.requested, 600, &d);
    EXPECT_EQ(p.position, c.position);
    EXPECT_EQ(p.collapsed, c.collapsed);
    EXPECT_EQ(p.leftWidth, c.position);
    EXPECT_EQ(p.rightX, c.position + 1) << "the right pane starts one divider past the position";
    EXPECT_EQ(p.rightWidth, std::max(0.0, 600 - c.position - 1));
    ASSERT_FALSE(d.asked.empty());
    EXPECT_EQ(d.asked.front(), 'c') << "constrain is asked first";
  }
  KXThinSplitPosition none = thinSplitPosition(700, 600, nullptr);
  EXPECT_EQ(none.position, 600);
  EXPECT_EQ(none.rightWidth, 0) << "never negative";
}

TEST(ThinSplitCursor, MinimumMaximumAndBetween) {
  struct Case {
    const char *what;
    double position;
    std::optional<double> minimum, maximum;
    std::optional<bool> collapse;
    KXSplitCursor cursor;
  };
  using C = KXSplitCursor;
  const Case cases[] = {
      {"at the minimum", 180, 180, {}, false, C::ResizeRight},
      {"below the minimum", 150, 180, {}, false, C::ResizeRight},
      {"above the minimum", 181, 180, {}, false, C::ResizeLeftRight},
      {"may collapse: the minimum is 0", 180, 180, {}, true, C::ResizeLeftRight},
      {"collapsed", 0, 180, {}, true, C::ResizeRight},
      {"at the delegate's maximum", 400, 180, 400, false, C::ResizeLeft},
      {"past the delegate's maximum", 420, 180, 400, false, C::ResizeLeft},
      {"a larger maximum than the view", 599, {}, 900, {}, C::ResizeLeft},
      {"just short of the width less the divider", 598.5, {}, 900, {}, C::ResizeLeftRight},
      {"without answers, in the middle", 300, {}, {}, {}, C::ResizeLeftRight},
      {"a minimum of 0 or less counts as none", 0, -5, {}, false, C::ResizeRight},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Limits d;
    d.minimum = c.minimum;
    d.maximum = c.maximum;
    d.collapse = c.collapse;
    EXPECT_EQ(thinSplitCursor(c.position, 600, &d), c.cursor);
  }
  EXPECT_EQ(thinSplitCursor(599, 600, nullptr), KXSplitCursor::ResizeLeft) << "the width less the divider";
}

TEST(PaneSizes, StoredAsSinglePrecisionRealsAndReadBackOnlyWhenNumbers) {
  plist::Value v = paneSizesValue({200, 0.1, 399});
  ASSERT_TRUE(v.array());
  ASSERT_EQ(v.array()->size(), 3u);
  for (const plist::Value &e : *v.array())
    EXPECT_TRUE(e.isReal());
  EXPECT_EQ(*(*v.array())[1].real(), double(0.1f));

  EXPECT_EQ(storedPaneSizes(v), (std::vector<double>{200, double(0.1f), 399}));
  EXPECT_EQ(storedPaneSizes(plist::Value(plist::Array{plist::Value(120), plist::Value(3.5)})),
            (std::vector<double>{120, 3.5}))
      << "integers count as numbers";
  EXPECT_EQ(storedPaneSizes(plist::Value(plist::Array{})), std::vector<double>{});
  EXPECT_FALSE(storedPaneSizes(plist::Value("200 400")));
  EXPECT_FALSE(storedPaneSizes(plist::Value(200.0)));
  EXPECT_FALSE(storedPaneSizes(plist::Value(plist::Array{plist::Value(120.0), plist::Value("wide")})));
  EXPECT_FALSE(storedPaneSizes(plist::Value(plist::Array{plist::Value(true)})));
}

TEST(PaneSizes, RestoringMovesEachPaneByTheGrowthBeforeIt) {
  const std::vector<KXRect> sideBySide = {{0, 5, 100, 50}, {109, 5, 200, 50}, {318, 5, 82, 50}};
  EXPECT_EQ(restoredPaneFrames(sideBySide, {150, 160, 70}, true),
            (std::vector<KXRect>{{0, 5, 150, 50}, {159, 5, 160, 50}, {328, 5, 70, 50}}));
  EXPECT_EQ(restoredPaneFrames(sideBySide, {150}, true),
            (std::vector<KXRect>{{0, 5, 150, 50}, {109, 5, 200, 50}, {318, 5, 82, 50}}))
      << "fewer numbers than panes: only the first panes get sizes; the rest keep their frames";
  EXPECT_EQ(restoredPaneFrames(sideBySide, {150, 160, 70, 99}, true).size(), 3u) << "extra numbers are ignored";
  EXPECT_EQ(restoredPaneFrames(sideBySide, {}, true), sideBySide);

  const std::vector<KXRect> stacked = {{3, 0, 300, 120}, {3, 129, 300, 171}};
  EXPECT_EQ(restoredPaneFrames(stacked, {100, 191}, false),
            (std::vector<KXRect>{{3, 0, 300, 100}, {3, 109, 300, 191}}));
}

TEST(SplitGradients, LighterAtTheTopSettlingAtTheBase) {
  EXPECT_DOUBLE_EQ(highlightGray(0.9, 0), 0.9);
  EXPECT_DOUBLE_EQ(highlightGray(0.9, 1), 1.0);
  EXPECT_DOUBLE_EQ(smoothDividerGray(0), 1.0);
  EXPECT_DOUBLE_EQ(smoothDividerGray(0.25), 0.92 + 0.08 * 0.75);
  EXPECT_NEAR(smoothDividerGray(0.4999), 0.96, 1e-4);
  EXPECT_DOUBLE_EQ(smoothDividerGray(0.5), 0.92);
  EXPECT_DOUBLE_EQ(smoothDividerGray(1), 0.92);
  EXPECT_DOUBLE_EQ(splitTitleGray(0), 0.96);
  EXPECT_DOUBLE_EQ(splitTitleGray(0.3), 0.93);
  EXPECT_DOUBLE_EQ(splitTitleGray(0.6), 0.9);
  EXPECT_DOUBLE_EQ(splitTitleGray(1), 0.9);
}
