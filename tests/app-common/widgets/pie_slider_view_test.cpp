// The pie chart's selection, hover and resize slider offscreen: clicks and
// their notices, the slider's animations on the fake clock, the bar probed
// on grabs, handle drags with QTest past both limits, and the cursors.
#include <QApplication>
#include <QTest>
#include <cmath>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXFancyPieView.h"
#include "platform/foundation/notification.h"
#include "platform/ui/feedback.h"
#include "tests/app-common/widgets/pie_probes.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;
using namespace pietest;

namespace {

// Slices that may be resized between limits, recording the drag's calls.
class ResizingSource : public ScriptedSource {
public:
  std::vector<bool> resizable;
  float minimum = 0.1f, maximum = 0.4f;
  std::vector<std::string> calls;
  std::vector<float> didSizes;

  bool respondsTo(Operation op) const override {
    switch (op) {
    case Operation::CanResizeSlice:
    case Operation::MinimumSizeForSlice:
    case Operation::MaximumSizeForSlice:
    case Operation::WillResizeSlice:
    case Operation::DidResizeSliceNewSize:
      return true;
    case Operation::SizeOfSliceWithThumbPosition:
      return snaps;
    default:
      return ScriptedSource::respondsTo(op);
    }
  }
  bool pieViewCanResizeSlice(PieCore &, uint64_t i) override { return i < resizable.size() && resizable[i]; }
  float pieViewMinimumSizeForSlice(PieCore &, uint64_t) override { return minimum; }
  float pieViewMaximumSizeForSlice(PieCore &, uint64_t) override { return maximum; }
  void pieViewWillResizeSlice(PieCore &, uint64_t i) override { calls.push_back("will " + std::to_string(i)); }
  std::optional<AttributedText> pieViewLiveResizeLabelForSliceWithThumbPosition(PieCore &core, uint64_t i,
                                                                                float thumb) override {
    liveThumbs.push_back(thumb);
    return ScriptedSource::pieViewLiveResizeLabelForSliceWithThumbPosition(core, i, thumb);
  }
  std::vector<float> liveThumbs;
  // When set, the shown size is the thumb snapped down to twentieths.
  bool snaps = false;
  float pieViewSizeOfSliceWithThumbPosition(PieCore &, uint64_t, float thumb) override {
    return std::floor(thumb * 20) / 20;
  }
  void pieViewDidResizeSliceNewSize(PieCore &, uint64_t i, float size) override {
    calls.push_back("did " + std::to_string(i));
    didSizes.push_back(size);
  }
};

// A delegate recording the selection notices, that may refuse every slice.
class RecordingDelegate : public KXFancyPieViewDelegate {
public:
  std::vector<std::string> *log = nullptr;
  bool refuse = false;
  bool respondsTo(Operation op) const override {
    return op == Operation::ShouldSelectSlice || op == Operation::SelectionIsChanging ||
           op == Operation::SelectionDidChange;
  }
  bool pieViewShouldSelectSlice(PieCore &, uint64_t) override { return !refuse; }
  void pieViewSelectionIsChanging(const Notification &) override { log->push_back("delegate is-changing"); }
  void pieViewSelectionDidChange(const Notification &) override { log->push_back("delegate did-change"); }
};

// A 400 x 400 chart (r 160: the bar from 164 to 180, the grip 16) of
// slices 0.2, 0.25 and 0.15; the middle one resizable from 0.1 to 0.4.
class PieSliderView : public GuiTest {
protected:
  void SetUp() override {
    source.slices = slicesOfSizes({0.2f, 0.25f, 0.15f});
    source.resizable = {false, true, true};
    pie.setFixedSize(400, 400);
    pie.setDataSource(&source);
    delegate.log = &log;
    pie.setDelegate(&delegate);
    pie.core().hooks().postAccessibilityNotice = [this](const KXFancyPieSlice *, KXAccessibilityNotice notice) {
      if (notice == KXAccessibilityNotice::SelectedChildrenChanged)
        log.push_back("selected-children");
      else if (notice == KXAccessibilityNotice::FocusedUIElementChanged)
        log.push_back("focused-element");
    };
    for (const char *name : {kKXFancyPieViewSelectionIsChanging, kKXFancyPieViewSelectionDidChange})
      NotificationCenter::defaultCenter().addObserver(this, name, &pie.core(), [this](const Notification &n) {
        log.push_back(n.name() == kKXFancyPieViewSelectionIsChanging ? "is-changing" : "did-change");
      });
    pie.reloadData();
    showAndWait(pie);
    pie.activateWindow();
    QApplication::setActiveWindow(&pie);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&pie, 10000));
  }
  void TearDown() override { NotificationCenter::defaultCenter().removeObserver(this); }

  QPointF centre() const { return QPointF(200, 200); }
  static constexpr double kRadius = 160, kInner = 164, kGrip = 16;
  QPointF at(double radius, double fraction) const { return pointAt(centre(), radius, 360 * fraction); }
  // The middle of a slice's wedge, 0.6 of the radius out.
  QPointF inSlice(int index) const {
    const KXFancyPieSlice &s = *pie.core().slices()[size_t(index)];
    return at(0.6 * kRadius, s.position() + s.size() / 2);
  }
  void click(const QPointF &p) { QTest::mouseClick(&pie, Qt::LeftButton, {}, p.toPoint()); }
  QPointF handleCentre() const {
    const auto corners = pie.sliderHandleBoundingPath();
    QPointF sum;
    for (const KXPoint &c : corners)
      sum += toQPointF(c);
    return sum / 4;
  }
  void selectShown(int index) {
    pie.setSelectedSlice(index);
    pie.finishAnimationsNow();
    ASSERT_EQ(pie.slider().sliderOpacity(), 1);
  }
  // Presses the handle, moves the pointer around the bar by `degrees`
  // (positive: counter-clockwise) in 2-degree steps, and releases there.
  void dragHandle(double degrees) {
    const QPointF start = handleCentre();
    const double radius = std::hypot(start.x() - 200, start.y() - 200);
    double angle = std::atan2(200 - start.y(), start.x() - 200) * 180 / std::numbers::pi;
    QTest::mousePress(&pie, Qt::LeftButton, {}, start.toPoint());
    ASSERT_TRUE(pie.isResizingSlice()) << "the press missed the handle";
    ASSERT_EQ(ui::CursorStack::depth(), depthBefore + 1) << "the closed hand";
    const int steps = int(std::lround(std::abs(degrees) / 2));
    QPoint p;
    for (int i = 0; i < steps; ++i) {
      angle += degrees > 0 ? 2 : -2;
      p = pointAt(centre(), radius, angle).toPoint();
      QTest::mouseMove(&pie, p);
    }
    QTest::mouseRelease(&pie, Qt::LeftButton, {}, p);
    EXPECT_FALSE(pie.isResizingSlice());
  }
  // The colour `alpha` of `colour` over `under` gives.
  static QColor over(const QColor &under, const QColor &colour, double alpha) {
    return QColor::fromRgbF(float(under.redF() * (1 - alpha) + colour.redF() * alpha),
                            float(under.greenF() * (1 - alpha) + colour.greenF() * alpha),
                            float(under.blueF() * (1 - alpha) + colour.blueF() * alpha));
  }
  // The slider's base: the slice's colour 60 % of the way to black.
  QColor base(int index) const {
    const KXColor c = source.slices[size_t(index)].colour;
    return QColor::fromRgbF(float(c.red * 0.4), float(c.green * 0.4), float(c.blue * 0.4));
  }

  ResizingSource source;
  RecordingDelegate delegate;
  std::vector<std::string> log;
  KXFancyPieView pie;
  size_t depthBefore = ui::CursorStack::depth();
};

using Log = std::vector<std::string>;

} // namespace

// --- selection ------------------------------------------------------------------

TEST_F(PieSliderView, ClicksSelectOnReleaseAndPostInOrder) {
  QTest::mousePress(&pie, Qt::LeftButton, {}, inSlice(1).toPoint());
  EXPECT_EQ(pie.selectedSlice(), -1) << "not on the press";
  QTest::mouseRelease(&pie, Qt::LeftButton, {}, inSlice(1).toPoint());
  EXPECT_EQ(pie.selectedSlice(), 1);
  // Both is-changing notices (the view's own and the delegate's, in the
  // order their observers came) before both did-change ones, then the two
  // accessibility notices.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(std::set<std::string>(log.begin(), log.begin() + 2),
            (std::set<std::string>{"is-changing", "delegate is-changing"}));
  EXPECT_EQ(std::set<std::string>(log.begin() + 2, log.begin() + 4),
            (std::set<std::string>{"did-change", "delegate did-change"}));
  EXPECT_EQ(Log(log.begin() + 4, log.end()), (Log{"selected-children", "focused-element"}));
  EXPECT_TRUE(pie.isSelectedSlice(pie.core().slices()[1].get()));
  EXPECT_FALSE(pie.isSelectedSlice(pie.core().slices()[0].get()));

  // The selected slice again: only the two accessibility notices.
  log.clear();
  click(inSlice(1));
  EXPECT_EQ(log, (Log{"selected-children", "focused-element"}));

  // The free space, and outside the circle, clear the selection.
  for (const QPointF &p : {at(0.6 * kRadius, 0.8), QPointF(5, 5)}) {
    pie.setSelectedSlice(0);
    click(p);
    EXPECT_EQ(pie.selectedSlice(), -1);
  }
}

TEST_F(PieSliderView, ARefusingDelegateAndADisabledView) {
  delegate.refuse = true;
  pie.setSelectedSlice(2);
  click(inSlice(1));
  EXPECT_EQ(pie.selectedSlice(), -1) << "a refused slice is not hit: the click clears";

  delegate.refuse = false;
  pie.setEnabled(false);
  click(inSlice(1));
  EXPECT_EQ(pie.selectedSlice(), -1) << "disabled: clicks do nothing";
  pie.setFocus();
  QTest::keyClick(&pie, Qt::Key_A); // keys still reach it (no crash, no change)
  pie.clearFocus();
  ASSERT_FALSE(pie.hasFocus());
  pie.setEnabled(true);
  EXPECT_TRUE(pie.hasFocus()) << "enabling gives the view the focus";
  click(inSlice(1));
  EXPECT_EQ(pie.selectedSlice(), 1);
}

// --- animations ------------------------------------------------------------------

TEST_F(PieSliderView, FadesAndMovesOnTheClock) {
  pie.setSelectedSlice(1);
  EXPECT_EQ(pie.slider().sliderOpacity(), 0);
  advanceClock(0.25);
  EXPECT_FLOAT_EQ(pie.slider().sliderOpacity(), 0.5f);
  advanceClock(0.25);
  EXPECT_EQ(pie.slider().sliderOpacity(), 1);
  EXPECT_FLOAT_EQ(pie.slider().values().sliderTrackStart, 0.2f);
  EXPECT_FLOAT_EQ(pie.slider().values().sliderTrackEnd, 0.45f);

  // To another resizable slice: the bar glides there in 0.5 s.
  pie.setSelectedSlice(2);
  EXPECT_TRUE(pie.slider().sliderIsMoving());
  advanceClock(0.25);
  EXPECT_FLOAT_EQ(pie.slider().values().sliderTrackStart, (0.2f + 0.45f) / 2);
  advanceClock(0.25);
  EXPECT_FLOAT_EQ(pie.slider().values().sliderTrackStart, 0.45f);
  EXPECT_FALSE(pie.slider().sliderIsMoving());

  // A slice that may not be resized fades the slider out, reversed midway.
  pie.setSelectedSlice(0);
  advanceClock(0.25);
  EXPECT_FLOAT_EQ(pie.slider().sliderOpacity(), 0.5f);
  pie.setSelectedSlice(2);
  advanceClock(0.1);
  EXPECT_FLOAT_EQ(pie.slider().sliderOpacity(), 0.7f);
  pie.finishAnimationsNow();
  EXPECT_EQ(pie.slider().sliderOpacity(), 1);
  pie.setSelectedSlice(-1);
  advanceClock(0.5);
  EXPECT_EQ(pie.slider().sliderOpacity(), 0);
}

// --- the bar on screen -------------------------------------------------------------

TEST_F(PieSliderView, TheBarShowsTheSlicesLimits) {
  const QImage plain = grab(pie, "no-slider");
  selectShown(1);
  // The bar lies outside the wedges: what it covers is the background of
  // the grab without it.
  const QImage shown = grab(pie, "slider");
  const double mid = kInner + kGrip / 2, band = kInner + 0.5 * kGrip, edge = kInner + 0.1 * kGrip;
  struct Case {
    const char *what;
    double radius, fraction;
    double alpha; // of the base colour; -1: black at 0.5; 0: nothing
  } cases[] = {
      {"below the minimum", mid, 0.25, 0.8},  {"the minimum to the handle", mid, 0.38, 0.5},
      {"the grow room", band, 0.53, -1},      {"beside the grow room", edge, 0.53, 0},
      {"past the maximum", mid, 0.63, 0},     {"before the slice", mid, 0.15, 0},
  };
  for (const Case &c : cases) {
    const QPointF p = at(c.radius, c.fraction);
    const QColor under = colourAt(plain, p);
    const QColor expected = c.alpha < 0 ? over(under, Qt::black, 0.5) : over(under, base(1), c.alpha);
    EXPECT_TRUE(colourIs(shown, p, expected)) << c.what;
  }
  // Along the ring outside the grip's lines and the grow room: the bar
  // begins at the slice's start, turns lighter at its minimum and ends at
  // the handle.
  // The grip's lines lie inside the handle, which reaches back from 162
  // degrees by g / ri radians: their edges are not the bar's.
  const double handleBack = 162 - kGrip / kInner * 180 / std::numbers::pi;
  const auto outsideHandle = [&](std::vector<double> angles) {
    std::erase_if(angles, [&](double a) { return a > handleBack - 0.5 && a < 161.5; });
    return angles;
  };
  EXPECT_TRUE(anglesAre(outsideHandle(wedgeBoundaries(shown, centre(), kInner + 0.9 * kGrip)), {72, 108, 162}, 1.0));
  // And through the grow room, which ends at the maximum.
  EXPECT_TRUE(anglesAre(outsideHandle(wedgeBoundaries(shown, centre(), band)), {72, 108, 162, 216}, 1.0));
}

TEST_F(PieSliderView, TheDataSourceShapesTheShownSize) {
  source.snaps = true;
  selectShown(1);
  dragHandle(30); // thumb 0.25 + 30/360 = 0.333: shown as 0.3
  ASSERT_EQ(source.didSizes.size(), 1u);
  EXPECT_NEAR(source.didSizes[0], 0.25f + 30.0f / 360, 1e-3) << "told the thumb";
  EXPECT_FLOAT_EQ(pie.core().slices()[1]->size(), 0.3f);
  EXPECT_FLOAT_EQ(pie.core().slices()[2]->position(), 0.5f) << "the next slice follows the shown size";
}

// --- handle drags -----------------------------------------------------------------

TEST_F(PieSliderView, DraggingPastTheMaximumStopsThere) {
  const QImage plain = grab(pie, "no-slider");
  selectShown(1);
  // From the handle at 0.45 counter-clockwise a full turn beyond the
  // maximum (0.6).
  dragHandle(360 * (0.15 + 1.05));
  EXPECT_EQ(source.calls, (std::vector<std::string>{"will 1", "did 1"}));
  ASSERT_EQ(source.didSizes.size(), 1u);
  EXPECT_FLOAT_EQ(source.didSizes[0], 0.4f);
  EXPECT_EQ(ui::CursorStack::depth(), depthBefore) << "no cursor left";
  const QImage image = grab(pie, "at-maximum");
  EXPECT_TRUE(anglesAre(wedgeBoundaries(image, centre(), 0.6 * kRadius), {0, 72, 216, 270}, 1.0))
      << "the slice ends at 0.6 and the next one moved with it";
  // No grow room is left: the band's place shows the filled bar.
  const QPointF p = at(kInner + 0.5 * kGrip, 0.55);
  EXPECT_TRUE(colourIs(image, p, over(colourAt(plain, p), base(1), 0.5)));
}

TEST_F(PieSliderView, DraggingPastTheMinimumStopsThere) {
  const QImage plain = grab(pie, "no-slider");
  selectShown(1);
  dragHandle(-360 * 1.3);
  ASSERT_EQ(source.didSizes.size(), 1u);
  EXPECT_FLOAT_EQ(source.didSizes[0], 0.1f);
  const QImage image = grab(pie, "at-minimum");
  EXPECT_TRUE(anglesAre(wedgeBoundaries(image, centre(), 0.6 * kRadius), {0, 72, 108, 162}, 1.0));
  // The part below the minimum fills the bar up to the handle.
  const QPointF p = at(kInner + kGrip / 2, 0.23);
  EXPECT_TRUE(colourIs(image, p, over(colourAt(plain, p), base(1), 0.8)));
}

TEST_F(PieSliderView, AClickOnTheHandleTellsWillAndDidWithTheSameSize) {
  selectShown(1);
  const QPoint h = handleCentre().toPoint();
  QTest::mouseClick(&pie, Qt::LeftButton, {}, h);
  EXPECT_EQ(source.calls, (std::vector<std::string>{"will 1", "did 1"}));
  ASSERT_EQ(source.didSizes.size(), 1u);
  EXPECT_NEAR(source.didSizes[0], 0.25f, 1e-3);
  EXPECT_EQ(pie.selectedSlice(), 1) << "the release selects nothing else";
}

// --- hover and cursors ---------------------------------------------------------------

TEST_F(PieSliderView, HoverAndTheHands) {
  QTest::mouseMove(&pie, inSlice(0).toPoint());
  EXPECT_EQ(pie.hoverSlice(), 0);
  QTest::mouseMove(&pie, inSlice(2).toPoint());
  EXPECT_EQ(pie.hoverSlice(), 2);

  selectShown(1);
  QTest::mouseMove(&pie, handleCentre().toPoint());
  EXPECT_EQ(ui::CursorStack::depth(), depthBefore + 1) << "the open hand over the handle";
  QTest::mouseMove(&pie, inSlice(0).toPoint());
  EXPECT_EQ(ui::CursorStack::depth(), depthBefore) << "gone off the handle";

  // In an inactive window the pointer lights nothing.
  QWidget other;
  showAndWait(other);
  other.activateWindow();
  QApplication::setActiveWindow(&other);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other, 10000));
  const int64_t before = pie.hoverSlice();
  QTest::mouseMove(&pie, inSlice(2).toPoint());
  EXPECT_EQ(pie.hoverSlice(), before);
}

// --- live labels ----------------------------------------------------------------------

TEST_F(PieSliderView, LiveLabelsDuringADragAndTheSlicesOwnAfterIt) {
  for (size_t i = 0; i < source.slices.size(); ++i)
    source.slices[i].label = AttributedText(std::string_view(std::string(1, char('A' + i))));
  source.withLabels = true;
  const AttributedText live(std::string_view("LIVE 99 %")), liveEmpty(std::string_view("FREE 1 %"));
  source.liveLabel = live;
  source.liveEmptyLabel = liveEmpty;
  pie.reloadData();
  selectShown(1);

  // Pressed and moved 20 degrees on: the drag is under way.
  const QPointF start = handleCentre();
  const double radius = std::hypot(start.x() - 200, start.y() - 200);
  const double angle = std::atan2(200 - start.y(), start.x() - 200) * 180 / std::numbers::pi;
  QTest::mousePress(&pie, Qt::LeftButton, {}, start.toPoint());
  QPoint p;
  for (int step = 1; step <= 10; ++step)
    QTest::mouseMove(&pie, p = pointAt(centre(), radius, angle + 2 * step).toPoint());
  const QImage during = grab(pie, "during");
  ASSERT_FALSE(source.liveThumbs.empty());
  EXPECT_FLOAT_EQ(source.liveThumbs.back(), pie.slider().values().sliderTrackEnd - pie.slider().values().sliderTrackStart);
  EXPECT_GT(source.liveThumbs.back(), 0.25f + 15.0f / 360) << "the thumb followed the pointer";

  // The same chart with the slices' own labels differs where the labels are.
  source.liveLabel.reset();
  source.liveEmptyLabel.reset();
  pie.update();
  const QImage own = grab(pie, "own-labels");
  const PixelMask changed = differingPixels(during, own);
  EXPECT_GT(changed.count(), 20);
  EXPECT_TRUE(QRectF(0, 0, 400, 400).contains(changed.boundingBox()));

  // After the release the slices' own labels are back, live ones or not.
  source.liveLabel = live;
  source.liveEmptyLabel = liveEmpty;
  QTest::mouseRelease(&pie, Qt::LeftButton, {}, p);
  const QImage after = grab(pie, "after");
  EXPECT_EQ(differingPixels(own, after).count(), 0);
}
