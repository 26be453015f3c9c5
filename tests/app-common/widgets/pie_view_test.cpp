// The pie chart as a person sees it, offscreen at device pixel ratio 1 and
// 2: where the wedges' colours change along a circle, the shading and
// darkening of selected, hovered and other wedges, the free space and its
// highlight, labels kept inside their wedges, the chart with no data, the
// focus ring, what is repainted, and a chart changed step by step against
// a new one.
#include <QApplication>
#include <QPaintEvent>
#include <QTest>
#include <cmath>

#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXFancyPieView.h"
#include "tests/app-common/widgets/pie_probes.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;
using namespace pietest;

namespace {

// The view with what the drag machinery and the slider set, and a count of
// its paint events.
class TestPie : public KXFancyPieView {
public:
  explicit TestPie(int side = 400) {
    setFixedSize(side, side);
    setDataSource(&source);
  }
  using KXFancyPieView::setDragging;
  using KXFancyPieView::setHighlightEmpty;
  void startHandleDrag(float start, float end) {
    resizingSlice_ = true;
    sliderTrackStart_ = start;
    sliderTrackEnd_ = end;
    update();
  }
  void load(const std::vector<ScriptedSlice> &slices) {
    source.slices = slices;
    reloadData();
  }
  // The chart's centre and radius: the middle of the view, 0.8 of half
  // its shorter side.
  QPointF centre() const { return QPointF(width() / 2.0, height() / 2.0); }
  double radius() const { return 0.4 * std::min(width(), height()); }

  ScriptedSource source;
  int paints = 0;
  QRegion painted; // every region painted since it was last cleared

protected:
  void paintEvent(QPaintEvent *event) override {
    paints++;
    painted += event->region();
    KXFancyPieView::paintEvent(event);
  }
};

QColor grey(int level) { return QColor(level, level, level); }

AttributedText text(const char *s) { return AttributedText(std::string_view(s)); }

class PieView : public GuiTest {};

// The angle at the middle of the part of a wedge (fractions) that lies in
// the lower half of the circle, or -1 when none does.
double lowerMiddle(double from, double to) {
  const double a = std::max(from, 0.5), b = std::min(to, 1.0);
  return b > a ? 360 * (a + b) / 2 : -1;
}

} // namespace

TEST_F(PieView, ColourBoundariesLieWhereTheSizesSay) {
  TestPie pie(400);
  const std::vector<float> sizes{0.10f, 0.25f, 0.05f, 0.30f};
  pie.load(slicesOfSizes(sizes));
  QImage image = grab(pie, "four-slices");
  const std::vector<double> expected{0, 36, 126, 144, 252};
  EXPECT_TRUE(anglesAre(wedgeBoundaries(image, pie.centre(), 0.6 * pie.radius()), expected, 1.0));

  // The probe sees a wrong size: told 0.26 instead of 0.25.
  TestPie wrong(400);
  wrong.load(slicesOfSizes({0.10f, 0.26f, 0.05f, 0.30f}));
  QImage wrongImage = grab(wrong, "wrong-size");
  EXPECT_FALSE(anglesAre(wedgeBoundaries(wrongImage, wrong.centre(), 0.6 * wrong.radius()), expected, 1.0));
}

TEST_F(PieView, HundredAndTwentyEightBoundariesWithinHalfADegree) {
  TestPie pie(800);
  const std::vector<float> sizes = randomSizes(89);
  pie.load(slicesOfSizes(sizes));
  QImage image = grab(pie, "128-slices");
  const std::vector<double> expected = expectedBoundaries(sizes);
  ASSERT_EQ(expected.size(), 129u);
  EXPECT_TRUE(anglesAre(wedgeBoundaries(image, pie.centre(), 0.85 * pie.radius()), expected, 0.5));
}

TEST_F(PieView, SelectedHoveredAndOtherWedgesAreShadedAndDarkened) {
  const std::vector<float> sizes{0.55f, 0.15f, 0.15f, 0.1f};
  TestPie pie(400);
  pie.load(slicesOfSizes(sizes));
  QWidget other;
  other.setFixedSize(50, 50);
  showAndWait(pie);
  showAndWait(other);

  struct Case {
    int64_t selected, hovered;
    bool active, dragging;
  };
  const Case cases[] = {
      {-1, -1, true, false}, {0, -1, true, false}, {2, 1, true, false}, {1, 1, true, false},
      {2, 3, false, false},  {2, 3, true, true},   {-1, 0, true, false},
  };
  const QPointF c = pie.centre();
  const double r = pie.radius();
  for (const Case &k : cases) {
    SCOPED_TRACE(::testing::Message() << "selected " << k.selected << ", hovered " << k.hovered << ", active "
                                      << k.active << ", dragging " << k.dragging);
    QWidget &front = k.active ? static_cast<QWidget &>(pie) : other;
    front.activateWindow();
    QApplication::setActiveWindow(&front);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&front, 10000));
    pie.setSelectedSlice(k.selected);
    pie.setDragging(k.dragging);
    // Hover where the slice is, or outside the circle.
    double angle = 0;
    if (k.hovered >= 0) {
      const auto &slice = *pie.core().slices()[static_cast<size_t>(k.hovered)];
      angle = lowerMiddle(slice.position(), slice.position() + slice.size());
    }
    pie.mouseOverPoint(k.hovered >= 0 ? pointAt(c, 0.6 * r, angle) : QPointF(2, 2));
    ASSERT_EQ(pie.hoverSlice(), k.hovered);
    QImage image = grab(pie, "selected" + std::to_string(k.selected) + "-hovered" + std::to_string(k.hovered) +
                                 (k.active ? "-active" : "-inactive") + (k.dragging ? "-dragging" : ""));
    double p = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
      const double middle = lowerMiddle(p, p + sizes[i]);
      p += sizes[i];
      const QPointF at = pointAt(c, 0.6 * r, middle);
      const int64_t index = static_cast<int64_t>(i);
      const double dim =
          index == k.selected ? 0 : (index == k.hovered && k.active && !k.dragging ? 0.3 : 0.7);
      EXPECT_TRUE(colourIs(image, at, expectedSliceColour(paletteColour(i), 0.6, dim, c, r, at), 4))
          << "slice " << i;
    }
  }
}

TEST_F(PieView, FreeSpaceIsDarkAndOnlyWhenThereIsSome) {
  TestPie pie(400);
  const QPointF c = pie.centre();
  const double r = pie.radius();
  pie.load(slicesOfSizes({0.3f, 0.2f}));
  QImage image = grab(pie, "half-free");
  for (double t : {0.3, 0.6, 0.85}) {
    const QPointF at = pointAt(c, t * r, 300);
    const double white = 0.1 * (1 - t) + 0.085 * t;
    EXPECT_TRUE(colourIs(image, at, overWhite(white, white, white, glossAlpha(c, r, at.y())), 4)) << "t " << t;
  }

  // Sizes of exactly 1: no free wedge, so nothing but the two slices'
  // boundaries along the circle, and no free-space label.
  pie.load(slicesOfSizes({0.7f, 0.3f}));
  pie.setEmptyLabel(text("Free"));
  QImage full = grab(pie, "full");
  EXPECT_TRUE(anglesAre(wedgeBoundaries(full, c, 0.6 * r), {0, 252}, 1.0));
  pie.setEmptyLabel(std::nullopt);
  EXPECT_EQ(differingPixels(full, grab(pie, "full-no-label")).count(), 0);

  // 0.99995: still no free-space label; 0.99: the label is drawn.
  struct Case {
    float last;
    bool label;
  };
  for (const Case &k : {Case{0.29995f, false}, Case{0.29f, true}}) {
    SCOPED_TRACE(k.last);
    pie.load(slicesOfSizes({0.7f, k.last}));
    pie.setEmptyLabel(std::nullopt);
    QImage without = grab(pie, "no-free-label");
    pie.setEmptyLabel(text("Free"));
    QImage with = grab(pie, "free-label");
    EXPECT_EQ(differingPixels(without, with).count() > 0, k.label);
  }
}

TEST_F(PieView, HighlightedFreeSpaceHasABandInsideItsEdges) {
  TestPie pie(400);
  const QPointF c = pie.centre();
  const double r = pie.radius();
  pie.load(slicesOfSizes({0.3f, 0.4f}));
  QImage plain = grab(pie, "plain");
  pie.setHighlightEmpty(true);
  QImage lit = grab(pie, "highlighted");
  PixelMask band = differingPixels(plain, lit);
  saveArtefact(band.toImage(), "band");
  EXPECT_GT(band.count(), 100);
  const RingSector free{c, 0, r, 252, 108};
  EXPECT_TRUE(maskWithin(band, free, 0.5)) << "the band lies inside the free wedge";
  // Every changed pixel lies within 2 pixels (and antialiasing) of an edge.
  int far = 0;
  const double ratio = band.devicePixelRatio();
  for (int y = 0; y < band.height(); y++)
    for (int x = 0; x < band.width(); x++) {
      if (!band.at(x, y))
        continue;
      const QPointF p((x + 0.5) / ratio - c.x(), c.y() - (y + 0.5) / ratio);
      const double toArc = r - std::hypot(p.x(), p.y());
      auto toRay = [&](double degrees) {
        const double a = degrees * M_PI / 180;
        return std::fabs(p.x() * std::sin(a) - p.y() * std::cos(a));
      };
      if (std::min({toArc, toRay(252), toRay(360)}) > 3)
        far++;
    }
  EXPECT_EQ(far, 0);
  // One pixel inside the arc, low on the circle: the highlight colour
  // under the gloss.
  const QPointF at = pointAt(c, r - 1, 300);
  const QColor h = pie.palette().color(QPalette::Highlight);
  EXPECT_TRUE(colourIs(lit, at, overWhite(h.redF(), h.greenF(), h.blueF(), glossAlpha(c, r, at.y())), 24));
}

TEST_F(PieView, LabelsStayInsideTheirWedges) {
  struct Case {
    const char *name;
    std::vector<float> sizes;
    const char *label;
  };
  const Case cases[] = {
      {"tall-first", {0.145f, 0.3f, 0.2f}, "A\nB\nC\nD"},
      {"wide", {0.1f, 0.25f, 0.05f, 0.3f}, "Macintosh HD 250 GB"},
      {"two-lines", {0.6f, 0.3f}, "Data\n12 GB"},
      {"whole", {1.0f}, "Everything"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    TestPie pie(400);
    const QPointF c = pie.centre();
    const double r = pie.radius();
    std::vector<ScriptedSlice> slices = slicesOfSizes(k.sizes);
    pie.load(slices);
    QImage bare = grab(pie, std::string(k.name) + "-bare");
    double p = 0;
    for (size_t i = 0; i < slices.size(); i++) {
      pie.source.withLabels = true;
      for (size_t j = 0; j < slices.size(); j++)
        pie.source.slices[j].label = j == i ? std::optional<AttributedText>(text(k.label)) : std::nullopt;
      pie.reloadData();
      QImage labelled = grab(pie, std::string(k.name) + "-label" + std::to_string(i));
      PixelMask ink = differingPixels(bare, labelled);
      EXPECT_GT(ink.count(), 20) << "slice " << i << " shows its label";
      const RingSector wedge{c, 0, 0.9 * r, 360 * p, 360 * k.sizes[i]};
      EXPECT_TRUE(maskWithin(ink, wedge, 4)) << "slice " << i;
      EXPECT_TRUE(maskWithin(ink, RingSector{c, 0, 0.9 * r, 0, 360}, 4)) << "slice " << i;
      p += k.sizes[i];
    }
  }
}

TEST_F(PieView, LiveLabelsShowWhileTheHandleIsDragged) {
  TestPie pie(400);
  std::vector<ScriptedSlice> slices = slicesOfSizes({0.3f, 0.2f});
  slices[0].label = text("Old");
  pie.source.withLabels = true;
  pie.load(slices);
  pie.setEmptyLabel(text("Free"));
  pie.setSelectedSlice(0);
  QImage before = grab(pie, "before-drag");
  pie.source.liveLabel = text("New 12 GB");
  pie.source.liveEmptyLabel = text("Free 3 GB");
  QImage notDragging = grab(pie, "live-labels-unused");
  EXPECT_EQ(differingPixels(before, notDragging).count(), 0);
  pie.startHandleDrag(0, 0.3f);
  QImage dragging = grab(pie, "dragging");
  PixelMask changed = differingPixels(before, dragging);
  const QPointF c = pie.centre();
  const double r = pie.radius();
  // Both the slice's and the free space's labels changed, and nothing else.
  EXPECT_GT(changed.count(), 20);
  EXPECT_TRUE(maskWithin(changed, RingSector{c, 0, 0.9 * r, 0, 360}, 4));
  QRectF box = changed.boundingBox();
  EXPECT_LT(box.top(), c.y()) << "the slice's label (above the centre) changed";
  EXPECT_GT(box.bottom(), c.y()) << "the free space's label (below the centre) changed";
}

TEST_F(PieView, NoDataShowsBackgroundShadowFreeDiscLabelAndGloss) {
  TestPie pie(400);
  pie.setDataSource(nullptr);
  pie.reloadData();
  QImage bare = grab(pie, "no-data");
  const QPointF c = pie.centre();
  const double r = pie.radius();
  // Background: white at the top to 0.8 at the bottom edge.
  EXPECT_TRUE(colourIs(bare, QPointF(3, 0.25), grey(255), 2));
  EXPECT_TRUE(colourIs(bare, QPointF(3, 399.75), grey(204), 2));
  // The shadow below the disc.
  const QColor below = colourAt(bare, QPointF(c.x(), c.y() + r + 2));
  const QColor above = colourAt(bare, QPointF(c.x(), c.y() - r - 2));
  EXPECT_LT(below.red() + 10, above.red()) << "below " << below.name().toStdString() << ", above "
                                           << above.name().toStdString();
  // A full free disc, glossier at the top.
  const QPointF low = pointAt(c, 0.6 * r, 270);
  EXPECT_TRUE(colourIs(bare, low, overWhite(0.091, 0.091, 0.091, glossAlpha(c, r, low.y())), 4));
  EXPECT_GT(colourAt(bare, pointAt(c, 0.8 * r, 90)).red(), colourAt(bare, low).red() + 60);
  EXPECT_GT(colourAt(bare, pointAt(c, 0.8 * r, 90)).red(), colourAt(bare, pointAt(c, 0.8 * r, 270)).red() + 60);

  // The empty label, centred.
  pie.setEmptyLabel(text("No partitions"));
  QImage labelled = grab(pie, "no-data-label");
  PixelMask ink = differingPixels(bare, labelled);
  ASSERT_GT(ink.count(), 20);
  const QRectF box = ink.boundingBox();
  EXPECT_NEAR(box.center().x(), c.x(), 2.0);
  // Vertically the line's ascent and descent are centred, not the ink.
  EXPECT_NEAR(box.center().y(), c.y(), box.height() / 4);
  EXPECT_TRUE(maskWithin(ink, RingSector{c, 0, 0.9 * r, 0, 360}, 4));
}

TEST_F(PieView, FocusRingOnlyWithTheFlagAndTheFocus) {
  TestPie pie(400);
  pie.load(slicesOfSizes({0.5f}));
  showAndWait(pie);
  QApplication::setActiveWindow(&pie);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&pie, 10000));
  const QPointF c = pie.centre();
  const double r = pie.radius();
  const QColor highlight = pie.palette().color(QPalette::Highlight);
  const QPointF ring(c.x() + r + 1.5, c.y());

  struct Case {
    bool flag, focus, ring;
  };
  for (const Case &k : {Case{false, true, false}, Case{true, false, false}, Case{true, true, true}}) {
    SCOPED_TRACE(::testing::Message() << "flag " << k.flag << ", focus " << k.focus);
    pie.setShouldDrawFocusRing(k.flag);
    if (k.focus)
      pie.setFocus();
    else
      pie.clearFocus();
    QImage image = grab(pie, std::string("ring-") + (k.flag ? "flag" : "noflag") + (k.focus ? "-focus" : ""));
    EXPECT_EQ(coloursNear(colourAt(image, ring), highlight, 8), k.ring);
    EXPECT_EQ(coloursNear(colourAt(image, QPointF(c.x(), c.y() - r - 1.5)), highlight, 8), k.ring);
  }
}

TEST_F(PieView, AnEqualEmptyLabelRepaintsNothing) {
  TestPie pie(300);
  pie.load(slicesOfSizes({0.5f}));
  pie.setEmptyLabel(text("Free"));
  showAndWait(pie);
  ASSERT_TRUE(processEventsUntil([&] { return pie.paints > 0; }));
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  const int painted = pie.paints;
  pie.setEmptyLabel(text("Free"));
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(pie.paints, painted);
  pie.setEmptyLabel(text("Free 2 GB"));
  EXPECT_TRUE(processEventsUntil([&] { return pie.paints > painted; }));
}

TEST_F(PieView, AHoverChangeRepaintsOnlyTheTwoWedges) {
  TestPie pie(400);
  pie.load(slicesOfSizes({0.1f, 0.15f, 0.1f, 0.3f}));
  showAndWait(pie);
  QApplication::setActiveWindow(&pie);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&pie, 10000));
  ASSERT_TRUE(processEventsUntil([&] { return pie.paints > 0; }));
  const QPointF c = pie.centre();
  const double r = pie.radius();
  auto wedgeBox = [&](int i) { return toQRectF(pie.core().boundsForSlice(static_cast<uint64_t>(i))).toAlignedRect(); };
  struct Step {
    double angle;
    int64_t from, to;
  };
  for (const Step &k : {Step{180, -1, 3}, Step{70, 3, 1}}) {
    SCOPED_TRACE(k.angle);
    QCoreApplication::processEvents();
    pie.painted = QRegion();
    const int before = pie.paints;
    pie.mouseOverPoint(pointAt(c, 0.5 * r, k.angle));
    ASSERT_EQ(pie.hoverSlice(), k.to);
    ASSERT_TRUE(processEventsUntil([&] { return pie.paints > before; }));
    QRegion allowed(wedgeBox(static_cast<int>(k.to)).adjusted(-3, -3, 3, 3));
    if (k.from >= 0)
      allowed += wedgeBox(static_cast<int>(k.from)).adjusted(-3, -3, 3, 3);
    EXPECT_TRUE((pie.painted - allowed).isEmpty()) << "painted beyond the two wedges";
    EXPECT_FALSE(pie.painted.contains(pointAt(c, 0.5 * r, 300).toPoint())) << "the free space is not repainted";
  }
}

// The chart is kept between frames and redrawn only where slices changed:
// after every step of a sequence of changes it must look exactly as a new
// view drawn once in that state.
TEST_F(PieView, AChartChangedStepByStepLooksAsANewOne) {
  struct State {
    std::vector<float> sizes;
    std::vector<const char *> labels; // "" for none
    const char *emptyLabel;
    int64_t selected;
    bool highlightEmpty;
  };
  const State steps[] = {
      {{0.2f, 0.3f, 0.1f, 0.15f}, {"", "", "", ""}, "", -1, false},
      {{0.2f, 0.3f, 0.1f, 0.15f}, {"Macintosh HD", "Data\n12 GB", "A", ""}, "Free", -1, false},
      {{0.2f, 0.3f, 0.1f, 0.15f}, {"Macintosh HD", "Data\n12 GB", "A", ""}, "Free", 1, false},
      {{0.2f, 0.45f, 0.1f, 0.15f}, {"Macintosh HD", "Data\n20 GB", "A", ""}, "Free", 1, false},
      {{0.2f, 0.45f, 0.1f, 0.15f}, {"Macintosh HD", "Data\n20 GB", "A", ""}, "Free", 2, true},
      {{0.2f, 0.45f, 0.05f}, {"Macintosh HD", "", "B"}, "Free 3 GB", 0, false},
      {{0.5f, 0.5f}, {"Left", "Right"}, "", -1, false},
  };
  const auto show = [](TestPie &pie, const State &state) {
    std::vector<ScriptedSlice> slices = slicesOfSizes(state.sizes);
    for (size_t i = 0; i < slices.size(); i++)
      if (*state.labels[i])
        slices[i].label = text(state.labels[i]);
    pie.source.withLabels = true;
    pie.load(slices);
    pie.ensureDataValid();
    pie.setEmptyLabel(*state.emptyLabel ? std::optional<AttributedText>(text(state.emptyLabel)) : std::nullopt);
    pie.setSelectedSlice(state.selected);
    pie.setHighlightEmpty(state.highlightEmpty);
    // The slider, drawn over the chart every frame, is left out.
    pie.fadeSliderOut();
    pie.finishAnimationsNow();
  };
  TestPie stepped(400);
  for (size_t n = 0; n < std::size(steps); n++) {
    SCOPED_TRACE(::testing::Message() << "step " << n);
    show(stepped, steps[n]);
    QImage kept = grab(stepped, "stepped-" + std::to_string(n));
    TestPie fresh(400);
    show(fresh, steps[n]);
    QImage once = grab(fresh, "fresh-" + std::to_string(n));
    EXPECT_EQ(differingPixels(kept, once).count(), 0);
  }
}

TEST_F(PieView, TinyViewsPaintTheirBackground) {
  for (QSize size : {QSize(1, 1), QSize(3, 3), QSize(40, 4)}) {
    SCOPED_TRACE(size.width());
    TestPie pie(10);
    pie.setFixedSize(size);
    pie.load(slicesOfSizes({0.4f, 0.3f}));
    pie.setEmptyLabel(text("Free"));
    QImage image = grab(pie, "tiny-" + std::to_string(size.width()) + "x" + std::to_string(size.height()));
    EXPECT_EQ(image.deviceIndependentSize().toSize(), size);
    if (size.width() > 10) {
      EXPECT_GT(qGray(image.pixel(0, 0)), 200) << "the background's light top, away from the disc";
    }
  }
}

TEST_F(PieView, SelectionNoticesReachTheDelegate) {
  struct Recorder : KXFancyPieViewDelegate {
    bool takes = true;
    std::vector<std::string> heard;
    bool respondsTo(Operation op) const override {
      return takes && (op == Operation::SelectionIsChanging || op == Operation::SelectionDidChange);
    }
    void pieViewSelectionIsChanging(const Notification &n) override {
      heard.push_back(n.name() + (n.objectAs<PieCore>() ? " from the chart" : ""));
    }
    void pieViewSelectionDidChange(const Notification &n) override {
      heard.push_back(n.name() + (n.objectAs<PieCore>() ? " from the chart" : ""));
    }
  } recorder;
  TestPie pie(200);
  pie.load(slicesOfSizes({0.4f, 0.3f}));
  pie.setDelegate(&recorder);
  pie.setSelectedSlice(1);
  pie.setSelectedSlice(1);
  EXPECT_EQ(recorder.heard, (std::vector<std::string>{"KXFancyPieViewSelectionIsChanging from the chart",
                                                      "KXFancyPieViewSelectionDidChange from the chart"}));
  recorder.takes = false;
  pie.setSelectedSlice(0);
  EXPECT_EQ(recorder.heard.size(), 2u) << "a delegate without the operations is not told";
}

TEST(PieBlur, SpreadsAPointAndKeepsItsWeight) {
  QImage image(41, 41, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  image.setPixel(20, 20, qRgba(255, 255, 255, 255));
  QImage blurred = image;
  kxBlurImage(blurred, 8);
  long total = 0;
  for (int y = 0; y < 41; y++)
    for (int x = 0; x < 41; x++)
      total += qAlpha(blurred.pixel(x, y));
  EXPECT_LT(qAlpha(blurred.pixel(20, 20)), 40);
  EXPECT_GT(qAlpha(blurred.pixel(22, 20)), 0);
  EXPECT_EQ(qAlpha(blurred.pixel(20, 22)), qAlpha(blurred.pixel(22, 20))) << "the same both ways";
  EXPECT_NEAR(total, 255, 60) << "rounding aside, nothing is lost";
}
