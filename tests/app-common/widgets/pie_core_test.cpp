// The pie chart's core: loading slices from a data source, positions and
// the free space, geometry and hit testing, and the fitting of labels into
// wedges (checked against the circle and the wedge's edges directly).
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app-common/widgets/KXFancyPieCore.h"
#include "platform/foundation/log.h"

namespace {

using DSOp = KXFancyPieViewDataSource::Operation;

// A data source that records every question, and a core whose hooks record
// into the same list.
struct Recorder : KXFancyPieViewDataSource {
  std::vector<float> sizes;
  std::map<uint64_t, AttributedText> labels;
  std::set<DSOp> implemented;
  std::map<uint64_t, bool> resizable;
  std::vector<std::string> events;

  bool respondsTo(DSOp op) const override { return implemented.count(op) != 0; }
  uint64_t pieViewNumberOfSlices(PieCore &) override {
    events.push_back("count");
    return sizes.size();
  }
  float pieViewSizeOfSlice(PieCore &, uint64_t i) override {
    events.push_back("size " + std::to_string(i));
    return sizes.at(i);
  }
  KXColor pieViewColorOfSlice(PieCore &, uint64_t i) override {
    events.push_back("colour " + std::to_string(i));
    return KXColor::fromHSBA(0.1 * static_cast<double>(i), 1, 1);
  }
  std::optional<AttributedText> pieViewLabelForSlice(PieCore &, uint64_t i) override {
    events.push_back("label " + std::to_string(i));
    auto it = labels.find(i);
    return it == labels.end() ? std::nullopt : std::optional<AttributedText>(it->second);
  }
  bool pieViewCanResizeSlice(PieCore &, uint64_t i) override {
    events.push_back("can resize " + std::to_string(i));
    auto it = resizable.find(i);
    return it == resizable.end() || it->second;
  }
  float pieViewMinimumSizeForSlice(PieCore &, uint64_t i) override {
    events.push_back("minimum " + std::to_string(i));
    return 0.01f * static_cast<float>(i + 1);
  }
  float pieViewMaximumSizeForSlice(PieCore &, uint64_t i) override {
    events.push_back("maximum " + std::to_string(i));
    return 0.5f + 0.01f * static_cast<float>(i);
  }

  void attach(PieCore &core) {
    core.setDataSource(this);
    PieCoreHooks &h = core.hooks();
    h.postNotification = [this](const std::string &name) { events.push_back("post " + name); };
    h.moveSliderToSlice = [this](uint64_t i) { events.push_back("slider to " + std::to_string(i)); };
    h.fadeSliderIn = [this] { events.push_back("fade in"); };
    h.fadeSliderOut = [this] { events.push_back("fade out"); };
    h.checkMousePosition = [this] { events.push_back("mouse"); };
  }
  // The events that are questions about slices, or the slider's.
  std::vector<std::string> filtered(const std::vector<std::string> &prefixes) const {
    std::vector<std::string> out;
    for (const std::string &e : events)
      for (const std::string &p : prefixes)
        if (e.rfind(p, 0) == 0) {
          out.push_back(e);
          break;
        }
    return out;
  }
};

std::vector<float> positionsOf(const PieCore &core) {
  std::vector<float> out;
  for (const auto &s : core.slices())
    out.push_back(s->position());
  return out;
}

// Positions are sums of float sizes: equal up to float rounding.
::testing::AssertionResult positionsAre(const PieCore &core, const std::vector<float> &expected) {
  std::vector<float> got = positionsOf(core);
  bool same = got.size() == expected.size();
  for (size_t i = 0; same && i < got.size(); i++)
    same = std::fabs(got[i] - expected[i]) <= 1e-6f;
  if (same)
    return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "positions";
  for (float f : got)
    failure << " " << f;
  return failure;
}

// The point at fraction `f` of the circle, `d` from the centre.
KXPoint at(const PieCore &core, double f, double d) {
  KXPoint c = core.centre();
  return {c.x + d * std::cos(2 * M_PI * f), c.y - d * std::sin(2 * M_PI * f)};
}

struct Refuser : KXFancyPieViewDelegate {
  uint64_t refused = 0;
  bool respondsTo(Operation op) const override { return op == Operation::ShouldSelectSlice; }
  bool pieViewShouldSelectSlice(PieCore &, uint64_t i) override { return i != refused; }
};

} // namespace

TEST(PieCore, InitialState) {
  PieCore core;
  EXPECT_TRUE(core.needsData());
  EXPECT_EQ(core.selectedSlice(), -1);
  EXPECT_EQ(core.maxPos(), 0.0f);
  EXPECT_TRUE(core.slices().empty());
  // Without a data source a reload gives no slices and the whole circle free.
  core.setBounds({0, 0, 100, 100});
  core.ensureDataValid();
  EXPECT_FALSE(core.needsData());
  EXPECT_TRUE(core.slices().empty());
  ASSERT_TRUE(core.pathForSlice(0));
  EXPECT_EQ(core.pathForSlice(0)->from, 0);
  EXPECT_EQ(core.pathForSlice(0)->to, 1);
}

TEST(PieCore, ReloadPlacesSlicesOneAfterAnother) {
  struct Case {
    const char *what;
    std::vector<float> sizes;
    std::vector<float> positions;
    float maxPos;
    bool freeSpace;
  };
  const Case cases[] = {
      {"less than the whole", {0.2f, 0.3f}, {0, 0.2f}, 0.5f, true},
      {"exactly the whole", {0.25f, 0.25f, 0.5f}, {0, 0.25f, 0.5f}, 1.0f, false},
      {"more than the whole", {0.6f, 0.7f}, {0, 0.6f}, 1.3f, false},
      {"none", {}, {}, 0.0f, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PieCore core;
    core.setBounds({0, 0, 200, 200});
    Recorder ds;
    ds.attach(core);
    ds.sizes = c.sizes;
    ds.implemented = {DSOp::LabelForSlice};
    ds.labels[0] = AttributedText("first");
    std::vector<KXRect> redrawn;
    core.hooks().setNeedsDisplayInRect = [&](const KXRect &r) { redrawn.push_back(r); };
    core.reloadData();
    EXPECT_TRUE(core.needsData());
    ASSERT_EQ(redrawn.size(), 1u);
    EXPECT_EQ(redrawn[0], core.bounds()) << "the whole view is redrawn";
    EXPECT_TRUE(ds.events.empty()) << "nothing is asked before the next use";
    core.ensureDataValid();
    EXPECT_FALSE(core.needsData());
    EXPECT_TRUE(positionsAre(core, c.positions));
    EXPECT_FLOAT_EQ(core.maxPos(), c.maxPos);
    ASSERT_EQ(core.slices().size(), c.sizes.size());
    for (size_t i = 0; i < c.sizes.size(); i++) {
      const KXFancyPieSlice &s = *core.slices()[i];
      EXPECT_EQ(s.size(), c.sizes[i]);
      EXPECT_EQ(s.sliceIndex(), i);
      EXPECT_EQ(s.pieView(), &core);
      EXPECT_EQ(s.color(), KXColor::fromHSBA(0.1 * static_cast<double>(i), 1, 1));
      EXPECT_EQ(s.label(), i == 0 ? std::optional<AttributedText>(AttributedText("first")) : std::nullopt);
    }
    EXPECT_EQ(core.pathForSlice(c.sizes.size()).has_value(), c.freeSpace);
    EXPECT_FALSE(core.pathForSlice(c.sizes.size() + 1));
    EXPECT_EQ(core.boundsForSlice(c.sizes.size() + 1), KXRect{});
    // A second use does not ask again.
    ds.events.clear();
    core.ensureDataValid();
    EXPECT_TRUE(ds.events.empty());
  }
}

TEST(PieCore, ReloadAsksInOrderAndKeepsSlices) {
  PieCore core;
  core.setBounds({0, 0, 200, 200});
  Recorder ds;
  ds.attach(core);
  ds.sizes = {0.1f, 0.2f, 0.3f};
  ds.implemented = {DSOp::LabelForSlice, DSOp::CanResizeSlice, DSOp::MinimumSizeForSlice,
                    DSOp::MaximumSizeForSlice};
  ds.resizable[1] = false;
  core.ensureDataValid();
  EXPECT_EQ(ds.events, (std::vector<std::string>{
                           "count",
                           "size 0", "colour 0", "label 0", "can resize 0", "minimum 0", "maximum 0",
                           "size 1", "colour 1", "label 1", "can resize 1", "minimum 1", "maximum 1",
                           "size 2", "colour 2", "label 2", "can resize 2", "minimum 2", "maximum 2",
                           "mouse",
                       }));
  EXPECT_TRUE(core.slices()[0]->canResize());
  EXPECT_FALSE(core.slices()[1]->canResize());
  EXPECT_EQ(core.slices()[2]->minSize(), 0.03f);
  EXPECT_EQ(core.slices()[2]->maxSize(), 0.52f);

  // Reused slices keep their objects and order; a new one is appended.
  std::vector<const KXFancyPieSlice *> before;
  for (const auto &s : core.slices())
    before.push_back(s.get());
  ds.sizes = {0.1f, 0.25f, 0.3f, 0.05f};
  core.reloadData();
  core.ensureDataValid();
  ASSERT_EQ(core.slices().size(), 4u);
  for (size_t i = 0; i < 3; i++)
    EXPECT_EQ(core.slices()[i].get(), before[i]);
  EXPECT_EQ(core.slices()[3]->sliceIndex(), 3u);
  EXPECT_TRUE(positionsAre(core, (std::vector<float>{0, 0.1f, 0.35f, 0.65f})));
  EXPECT_FLOAT_EQ(core.maxPos(), 0.7f);

  // Shrinking drops the slices at the end and keeps the others.
  ds.sizes = {0.1f, 0.25f};
  core.reloadData();
  core.ensureDataValid();
  ASSERT_EQ(core.slices().size(), 2u);
  EXPECT_EQ(core.slices()[0].get(), before[0]);
  EXPECT_EQ(core.slices()[1].get(), before[1]);
}

TEST(PieCore, LimitsAreAskedOnlyWhenResizingIsAnswered) {
  struct Case {
    const char *what;
    std::set<DSOp> implemented;
    bool canResize;
    float minSize, maxSize;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"limits without resizing", {DSOp::MinimumSizeForSlice, DSOp::MaximumSizeForSlice}, false, 0, 1, {}},
      {"resizing only", {DSOp::CanResizeSlice}, true, 0, 1, {"can resize 0"}},
      {"resizing and minimum", {DSOp::CanResizeSlice, DSOp::MinimumSizeForSlice}, true, 0.01f, 1,
       {"can resize 0", "minimum 0"}},
      {"all", {DSOp::CanResizeSlice, DSOp::MinimumSizeForSlice, DSOp::MaximumSizeForSlice}, true, 0.01f, 0.5f,
       {"can resize 0", "minimum 0", "maximum 0"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PieCore core;
    Recorder ds;
    ds.attach(core);
    ds.sizes = {0.4f};
    ds.implemented = c.implemented;
    core.ensureDataValid();
    EXPECT_EQ(ds.filtered({"can resize", "minimum", "maximum", "label"}), c.asked);
    const KXFancyPieSlice &s = *core.slices()[0];
    EXPECT_EQ(s.canResize(), c.canResize);
    EXPECT_EQ(s.minSize(), c.minSize);
    EXPECT_EQ(s.maxSize(), c.maxSize);
  }
}

TEST(PieCore, ReloadKeepsOrClearsTheSelection) {
  struct Case {
    const char *what;
    int64_t selected;
    std::vector<float> sizes;
    bool disappears;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"selection disappears", 2, {0.3f, 0.3f},
       true,
       {"count", "post KXFancyPieViewSelectionIsChanging", "fade out", "post KXFancyPieViewSelectionDidChange",
        "size 0", "colour 0", "size 1", "colour 1", "mouse"}},
      {"selection stays", 1, {0.3f, 0.3f},
       false,
       {"count", "size 0", "colour 0", "size 1", "colour 1", "slider to 1", "fade in", "mouse"}},
      {"count equal to the selection", 2, {0.3f, 0.3f, 0.3f, 0.1f},
       false,
       {"count", "size 0", "colour 0", "size 1", "colour 1", "size 2", "colour 2", "size 3", "colour 3",
        "slider to 2", "fade in", "mouse"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PieCore core;
    Recorder ds;
    ds.attach(core);
    ds.sizes = {0.25f, 0.25f, 0.25f};
    core.ensureDataValid();
    for (const auto &s : core.slices())
      s->setCanResize(true);
    core.setSelectedSlice(c.selected);
    ds.events.clear();
    ds.sizes = c.sizes;
    LogCapture log;
    core.reloadData();
    core.ensureDataValid();
    EXPECT_EQ(ds.events, c.events);
    EXPECT_EQ(log.contains("selected slice disappeared"), c.disappears);
    EXPECT_EQ(core.selectedSlice(), c.disappears ? -1 : c.selected);
    if (!c.disappears) {
      EXPECT_TRUE(core.slices()[c.selected]->isSelectedSlice());
    }
  }
}

TEST(PieCore, SelectionSteps) {
  PieCore core;
  Recorder ds;
  ds.attach(core);
  ds.sizes = {0.25f, 0.25f};
  std::vector<std::string> notices;
  core.hooks().postAccessibilityNotice = [&](const KXFancyPieSlice *slice, KXAccessibilityNotice n) {
    if (!slice)
      notices.push_back(n == KXAccessibilityNotice::SelectedChildrenChanged    ? "children"
                        : n == KXAccessibilityNotice::FocusedUIElementChanged ? "focus"
                                                                              : "other");
  };
  core.ensureDataValid();
  notices.clear();
  ds.events.clear();

  struct Case {
    const char *what;
    std::set<DSOp> implemented;
    int64_t select;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"without pieViewCanResizeSlice resizing is allowed", {}, 1,
       {"post KXFancyPieViewSelectionIsChanging", "slider to 1", "fade in", "post KXFancyPieViewSelectionDidChange"}},
      {"the same selection again", {}, 1, {}},
      {"a slice that may not be resized", {DSOp::CanResizeSlice}, 0,
       {"post KXFancyPieViewSelectionIsChanging", "can resize 0", "fade out",
        "post KXFancyPieViewSelectionDidChange"}},
      {"none", {}, -1,
       {"post KXFancyPieViewSelectionIsChanging", "fade out", "post KXFancyPieViewSelectionDidChange"}},
  };
  ds.resizable[0] = false;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ds.implemented = c.implemented;
    core.setSelectedSlice(c.select);
    EXPECT_EQ(ds.events, c.events);
    EXPECT_EQ(notices, (std::vector<std::string>{"children", "focus"})) << "told in every case";
    EXPECT_EQ(core.selectedSlice(), c.select);
    ds.events.clear();
    notices.clear();
  }
  EXPECT_FALSE(core.isSelectedSlice(nullptr));
  auto stranger = KXFancyPieSlice::sliceWithColor({}, 0.1f, &core, 0);
  core.setSelectedSlice(0);
  EXPECT_TRUE(core.slices()[0]->isSelectedSlice());
  EXPECT_FALSE(stranger->isSelectedSlice()) << "only the very slice object at the index";
  EXPECT_FALSE(core.slices()[1]->isSelectedSlice());
}

TEST(PieCore, ReloadOneSlice) {
  struct Case {
    const char *what;
    uint64_t index;
    float newSize;
    int64_t selected;
    std::vector<float> positions;
    float maxPos;
    std::vector<std::string> slider;
  };
  const Case cases[] = {
      {"same size, selection after", 0, 0.1f, 2, {0, 0.1f, 0.3f}, 0.6f, {}},
      {"new size, selection after", 0, 0.15f, 2, {0, 0.15f, 0.35f}, 0.65f, {"slider to 2"}},
      {"new size, selection before", 1, 0.25f, 0, {0, 0.1f, 0.35f}, 0.65f, {}},
      {"same size, the selected slice", 1, 0.2f, 1, {0, 0.1f, 0.3f}, 0.6f, {"slider to 1", "fade in"}},
      {"new size, no selection", 2, 0.5f, -1, {0, 0.1f, 0.3f}, 0.8f, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PieCore core;
    core.setBounds({0, 0, 100, 100});
    Recorder ds;
    ds.attach(core);
    ds.sizes = {0.1f, 0.2f, 0.3f};
    ds.implemented = {DSOp::LabelForSlice, DSOp::CanResizeSlice};
    core.ensureDataValid();
    core.setSelectedSlice(c.selected);
    std::vector<std::pair<const KXFancyPieSlice *, KXAccessibilityNotice>> notices;
    core.hooks().postAccessibilityNotice = [&](const KXFancyPieSlice *s, KXAccessibilityNotice n) {
      notices.emplace_back(s, n);
    };
    int redraws = 0;
    core.hooks().setNeedsDisplayInRect = [&](const KXRect &) { redraws++; };
    ds.events.clear();
    ds.sizes[c.index] = c.newSize;
    ds.labels[c.index] = AttributedText("new");
    core.reloadDataForSlice(c.index);
    EXPECT_EQ(ds.filtered({"size", "colour", "label", "can resize"}),
              (std::vector<std::string>{"size " + std::to_string(c.index), "label " + std::to_string(c.index),
                                        "can resize " + std::to_string(c.index)}))
        << "the colour is not asked";
    EXPECT_EQ(ds.filtered({"slider", "fade"}), c.slider);
    EXPECT_EQ(ds.events.back(), "mouse");
    EXPECT_TRUE(positionsAre(core, c.positions));
    EXPECT_FLOAT_EQ(core.maxPos(), c.maxPos);
    EXPECT_EQ(core.slices()[c.index]->size(), c.newSize);
    EXPECT_EQ(*core.slices()[c.index]->label(), AttributedText("new"));
    EXPECT_GE(redraws, 2) << "the old and the new wedge";
    // Only slices after the changed one move, and only when its size changed.
    bool moved = false;
    for (auto &[slice, notice] : notices)
      if (slice && slice->sliceIndex() != c.index && notice == KXAccessibilityNotice::Moved)
        moved = true;
    const bool sizeChanged = c.newSize != std::vector<float>{0.1f, 0.2f, 0.3f}[c.index];
    EXPECT_EQ(moved, sizeChanged && c.index + 1 < 3);
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back(), std::make_pair(static_cast<const KXFancyPieSlice *>(nullptr),
                                             KXAccessibilityNotice::ValueChanged));
  }
}

TEST(PieCore, UpdatePositions) {
  PieCore core;
  Recorder ds;
  ds.attach(core);
  ds.sizes = {0.1f, 0.2f, 0.3f};
  core.ensureDataValid();
  for (const auto &s : core.slices())
    s->setPosition(0.9f);
  core.updatePositionsFromSlice(1);
  EXPECT_TRUE(positionsAre(core, (std::vector<float>{0.9f, 0.9f, 1.1f})));
  EXPECT_FLOAT_EQ(core.maxPos(), 1.4f);
  core.updatePositionsFromSlice(-1);
  EXPECT_TRUE(positionsAre(core, (std::vector<float>{0, 0.1f, 0.3f})));
  EXPECT_FLOAT_EQ(core.maxPos(), 0.6f);
  core.updatePositionsFromSlice(2);
  EXPECT_FLOAT_EQ(core.maxPos(), 0.6f);
}

TEST(PieCore, EmptyLabel) {
  PieCore core;
  core.setBounds({0, 0, 100, 100});
  core.ensureDataValid();
  std::vector<KXRect> redrawn;
  core.hooks().setNeedsDisplayInRect = [&](const KXRect &r) { redrawn.push_back(r); };
  core.setEmptyLabel(std::nullopt);
  EXPECT_TRUE(redrawn.empty()) << "no label again";
  core.setEmptyLabel(AttributedText("Free"));
  ASSERT_EQ(redrawn.size(), 1u);
  EXPECT_EQ(redrawn[0], (KXRect{10, 10, 80, 80})) << "the free-space wedge, here the whole disc";
  core.setEmptyLabel(AttributedText("Free"));
  EXPECT_EQ(redrawn.size(), 1u) << "an equal label";
  EXPECT_EQ(*core.emptyLabel(), AttributedText("Free"));
}

TEST(PieCore, CentreAndRadius) {
  struct Case {
    KXRect bounds;
    KXPoint centre;
    float radius;
  };
  const Case cases[] = {
      {{0, 0, 200, 100}, {100, 50}, 40},
      {{0, 0, 100, 400}, {50, 200}, 40},
      {{0, 0, 300, 300}, {150, 150}, 120},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(PieCore::centreFromBounds(c.bounds), c.centre);
    EXPECT_EQ(PieCore::radiusFromBounds(c.bounds), c.radius);
  }
}

TEST(PieCore, WedgesAndHitTesting) {
  PieCore core;
  core.setBounds({0, 0, 200, 100}); // centre (100, 50), radius 40
  Recorder ds;
  ds.attach(core);
  Refuser refuser;
  const double r = 40;

  // Fraction 0.25 lies straight up on screen, 0.5 to the left, 0.75 down.
  EXPECT_EQ(kxPieFractionOfPoint({100, 50}, {100, 20}), 0.25);
  EXPECT_EQ(kxPieFractionOfPoint({100, 50}, {60, 50}), 0.5);
  EXPECT_EQ(kxPieFractionOfPoint({100, 50}, {100, 80}), 0.75);
  EXPECT_EQ(kxPieFractionOfPoint({100, 50}, {130, 50}), 0);
  EXPECT_EQ(kxPieFractionOfPoint({100, 50}, {100, 50}), 0) << "the centre";

  // As a path the wedge runs from the view angle of its end to that of its start.
  KXPieWedge quarter = PieCore::pathForPieFrom(0, 0.25, {100, 50}, r);
  EXPECT_EQ(quarter.arcStartDegrees(), 270);
  EXPECT_EQ(quarter.arcEndDegrees(), 360);

  struct Case {
    const char *what;
    std::vector<float> sizes;
    double fraction, distance;
    int64_t hit;
    bool refuse = false;
    uint64_t refused = 0;
  };
  const std::vector<float> three = {0.25f, 0.25f, 0.2f};
  const Case cases[] = {
      {"inside the first", three, 0.125, r / 2, 0},
      {"on the zero ray", three, 0, r / 2, 0},
      {"on the boundary of the first and second", three, 0.25, r / 2, 1},
      {"on the boundary of the second and third", three, 0.5, r / 2, 2},
      {"in the free space", three, 0.8, r / 2, -1},
      {"on the boundary of the last slice and the free space", three, 0.7, r / 2, -1},
      {"the centre", three, 0, 0, 0},
      {"just inside the rim", three, 0.125, r * 0.999, 0},
      {"beyond the radius", three, 0.125, r * 1.01, -1},
      {"far outside", three, 0.6, r * 3, -1},
      {"a refused slice", three, 0.375, r / 2, -1, true, 1},
      {"a slice beside the refused one", three, 0.125, r / 2, 0, true, 1},
      {"past 1, late", {0.02f, 0.88f, 0.2f}, 0.95, r / 2, 2},
      {"past 1, over the first slice", {0.02f, 0.88f, 0.2f}, 0.01, r / 2, 0},
      {"the first slice wins at 0.05", {0.5f, 0.4f, 0.2f}, 0.05, r / 2, 0},
      {"past 1 when the first is refused", {0.5f, 0.4f, 0.2f}, 0.05, r / 2, -1, true, 0},
      {"the end of the slice past 1", {0.5f, 0.4f, 0.2f}, 0.95, r / 2, 2},
      {"no slices", {}, 0.3, r / 2, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ds.sizes = c.sizes;
    refuser.refused = c.refused;
    core.setDelegate(c.refuse ? &refuser : nullptr);
    core.reloadData();
    EXPECT_EQ(core.hitTestSlicesAt(at(core, c.fraction, c.distance)), c.hit) << "hit testing loads first";
  }
  // A delegate that does not answer pieViewShouldSelectSlice is not asked.
  struct Silent : Refuser {
    bool respondsTo(Operation) const override { return false; }
  } silent;
  silent.refused = 0;
  core.setDelegate(&silent);
  ds.sizes = three;
  core.reloadData();
  EXPECT_EQ(core.hitTestSlicesAt(at(core, 0.125, r / 2)), 0);
  core.setDelegate(nullptr);

  // A wedge whose end passes 1 holds the fractions past 0 up to its end.
  KXPieWedge wrapping = PieCore::pathForPieFrom(0.9f, 0.9f + 0.2f, {100, 50}, r);
  for (auto [f, inside] : {std::pair{0.95, true}, {0.05, true}, {0.0, true}, {0.89, false}, {0.11, false},
                           {0.5, false}})
    EXPECT_EQ(wrapping.contains(at(core, f, r / 2)), inside) << f;
  // An empty wedge holds nothing, one of the whole circle or more everything.
  EXPECT_FALSE(PieCore::pathForPieFrom(0.3, 0.3, {100, 50}, r).contains(at(core, 0.3, r / 2)));
  EXPECT_TRUE(PieCore::pathForPieFrom(0.3, 1.3, {100, 50}, r).contains(at(core, 0.1, r / 2)));
  EXPECT_TRUE(PieCore::pathForPieFrom(1.2, 2.7, {100, 50}, r).contains(at(core, 0.1, r / 2)));

  // Bounding rectangles of wedges hold the wedge and are tight.
  struct BoundsCase {
    double from, to;
    KXRect bounds;
  };
  const BoundsCase boxes[] = {
      {0, 0.25, {100, 10, 40, 40}},
      {0.25, 0.75, {60, 10, 40, 80}},
      {0, 1, {60, 10, 80, 80}},
      {0.3, 1.5, {60, 10, 80, 80}},
      {0.75, 1.25, {100, 10, 40, 80}},
  };
  for (const BoundsCase &b : boxes) {
    SCOPED_TRACE(b.from);
    KXRect got = PieCore::pathForPieFrom(b.from, b.to, {100, 50}, r).bounds();
    EXPECT_NEAR(got.x, b.bounds.x, 1e-9);
    EXPECT_NEAR(got.y, b.bounds.y, 1e-9);
    EXPECT_NEAR(got.width, b.bounds.width, 1e-9);
    EXPECT_NEAR(got.height, b.bounds.height, 1e-9);
  }
  // Any wedge's box holds every point of the wedge.
  std::mt19937 random(88);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int n = 0; n < 200; n++) {
    double from = unit(random), to = from + unit(random) * 1.2;
    KXPieWedge w = PieCore::pathForPieFrom(from, to, {100, 50}, r);
    KXRect box = w.bounds();
    for (int m = 0; m < 50; m++) {
      double f = from + (to - from) * unit(random), d = r * std::sqrt(unit(random));
      KXPoint p{100 + d * std::cos(2 * M_PI * f), 50 - d * std::sin(2 * M_PI * f)};
      ASSERT_TRUE(w.contains(p) || f >= to || to - from <= 0);
      EXPECT_TRUE(p.x >= box.x - 1e-9 && p.x <= box.x + box.width + 1e-9 && p.y >= box.y - 1e-9 &&
                  p.y <= box.y + box.height + 1e-9)
          << from << " to " << to;
    }
  }

  // pathForSlice: the slices, then the free space, then none.
  ds.sizes = {0.25f, 0.25f};
  core.reloadData();
  core.ensureDataValid();
  ASSERT_TRUE(core.pathForSlice(1));
  EXPECT_EQ(core.pathForSlice(1)->from, 0.25);
  EXPECT_EQ(core.pathForSlice(1)->to, 0.5);
  ASSERT_TRUE(core.pathForSlice(2));
  EXPECT_EQ(core.pathForSlice(2)->from, 0.5);
  EXPECT_EQ(core.pathForSlice(2)->to, 1);
  const KXRect freeBox = core.boundsForSlice(2);
  EXPECT_NEAR(freeBox.x, 60, 1e-9);
  EXPECT_NEAR(freeBox.y, 50, 1e-9);
  EXPECT_NEAR(freeBox.width, 80, 1e-9);
  EXPECT_NEAR(freeBox.height, 40, 1e-9);
  EXPECT_FALSE(core.pathForSlice(3));
}

// Labels -----------------------------------------------------------------

namespace {

// How far a rectangle of width w (height w/aspect), centred on the anchor
// of a label in the wedge from `start` to `end`, reaches outside the circle
// of radius R or across the wedge's edges (the diameter across the middle
// for a wedge of half the circle or more); 0 or less when it fits.
// Worked out directly from the rectangle's corners, in double, y up.
double overreach(double aspect, double R, double start, double end, double c, double w) {
  const double A = 2 * M_PI * start, B = 2 * M_PI * end, mid = (A + B) / 2;
  const double ax = c * R * std::cos(mid), ay = c * R * std::sin(mid);
  const double hw = w / 2, hh = w / aspect / 2;
  double worst = -INFINITY;
  for (double sx : {-1.0, 1.0})
    for (double sy : {-1.0, 1.0}) {
      const double x = ax + sx * hw, y = ay + sy * hh;
      worst = std::max(worst, std::hypot(x, y) - R);
      if (end - start == 1)
        continue;
      if (B - A >= M_PI) {
        // On the middle's side of the diameter.
        worst = std::max(worst, -(x * std::cos(mid) + y * std::sin(mid)));
      } else {
        // Counter-clockwise of the start ray and clockwise of the end ray.
        worst = std::max(worst, -(std::cos(A) * y - std::sin(A) * x));
        worst = std::max(worst, std::cos(B) * y - std::sin(B) * x);
      }
    }
  return worst;
}

struct FakeMeasurer : KXPieLabelMeasurer {
  KXPieSize size;
  KXPieSize usedSizeOfLabel(const AttributedText &) override { return size; }
};

} // namespace

TEST(PieLabels, AnchorsAndFactors) {
  struct Case {
    float size;
    float factor;
  };
  const Case cases[] = {{1, 0.45f}, {0.75f, 0.45f}, {0.5f, 0.45f}, {0.25f, 0.575f}, {0.1f, 0.65f}, {0, 0.7f}};
  for (const Case &c : cases)
    EXPECT_FLOAT_EQ(PieCore::labelAnchorFactor(c.size), c.factor) << c.size;
  EXPECT_EQ(PieCore::labelAnchor({100, 50}, 40, 1, 0.3f), (KXPoint{100, 50})) << "a whole slice: the centre";
  KXPoint a = PieCore::labelAnchor({100, 50}, 40, 0.25f, 0);
  EXPECT_NEAR(a.x, 100 + 0.575 * 40 * std::cos(M_PI / 4), 1e-4);
  EXPECT_NEAR(a.y, 50 - 0.575 * 40 * std::sin(M_PI / 4), 1e-4) << "up and right on screen";
  a = PieCore::labelAnchor({100, 50}, 40, 0.6f, 0.5f);
  EXPECT_NEAR(a.x, 100 + 0.45 * 40 * std::cos(1.6 * M_PI), 1e-4);
  EXPECT_NEAR(a.y, 50 - 0.45 * 40 * std::sin(1.6 * M_PI), 1e-4);
}

TEST(PieLabels, FittingCases) {
  // The whole circle: w = √(4R²/k), k = 1 + 1/a².
  KXPieSize whole = PieCore::sizeForLabelOfAspectRatio(2, 100, 0, 1, 0);
  EXPECT_FLOAT_EQ(whole.width, std::sqrt(40000 / 1.25f));
  EXPECT_FLOAT_EQ(whole.height, whole.width / 2);
  EXPECT_LE(overreach(2, 100, 0, 1, 0, whole.width), 1e-3);

  // Half the circle or more: the diameter across the middle bounds the
  // label, not the rays (which would allow only w = 120 here; the circle
  // allows more).
  const float c = 0.45f / 0.9f;
  KXPieSize wide = PieCore::sizeForLabelOfAspectRatio(4, 100, 0, 0.6f, c);
  EXPECT_GT(wide.width, 121);
  EXPECT_LE(overreach(4, 100, 0, 0.6, c, wide.width), 1e-3);
  EXPECT_GT(overreach(4, 100, 0, 0.6, c, wide.width * 1.01), 0);

  // No room on the circle at all: the zero size.
  EXPECT_EQ(PieCore::sizeForLabelOfAspectRatio(2, 100, 0.2f, 0.3f, 1.2f), (KXPieSize{0, 0}));
  // Nonsense aspect ratios.
  EXPECT_EQ(PieCore::sizeForLabelOfAspectRatio(0, 100, 0.2f, 0.3f, 0.5f), (KXPieSize{0, 0}));
  EXPECT_EQ(PieCore::sizeForLabelOfAspectRatio(-1, 100, 0.2f, 0.3f, 0.5f), (KXPieSize{0, 0}));
  EXPECT_EQ(PieCore::sizeForLabelOfAspectRatio(NAN, 100, 0.2f, 0.3f, 0.5f), (KXPieSize{0, 0}));

  // The first slice's label stays above the ray at 0 (into the last slice
  // otherwise): a tall label in a first slice of 0.145, pie radius 160.
  const float s = 0.145f, f = PieCore::labelAnchorFactor(s);
  KXPieSize tall = PieCore::sizeForLabelOfAspectRatio(0.25f, 0.9f * 160, 0, s, f / 0.9f);
  ASSERT_GT(tall.width, 0);
  const double mid = M_PI * s, ay = f * 160 * std::sin(mid);
  EXPECT_GE(ay - tall.height / 2, -1e-3) << "the bottom edge is not below the zero ray";
  EXPECT_LE(overreach(0.25, 0.9 * 160, 0, s, f / 0.9, tall.width), 1e-3);
  EXPECT_GT(overreach(0.25, 0.9 * 160, 0, s, f / 0.9, tall.width * 1.01), 0);
}

TEST(PieLabels, FittedRectanglesFitAndAreMaximal) {
  std::mt19937 random(20261217);
  std::uniform_real_distribution<double> unit(0, 1);
  int checked = 0;
  for (int n = 0; n < 3000; n++) {
    const float aspect = static_cast<float>(std::exp(std::log(0.1) + unit(random) * std::log(100.0)));
    const float R = static_cast<float>(20 + 300 * unit(random));
    // A quarter start at 0, as the first slice does.
    const float start = n % 4 == 0 ? 0 : static_cast<float>(unit(random));
    const float size = static_cast<float>(0.02 + 0.97 * unit(random));
    const float end = start + size;
    const float c = PieCore::labelAnchorFactor(size) / 0.9f;
    SCOPED_TRACE(::testing::Message() << "aspect " << aspect << " R " << R << " from " << start << " to " << end);
    const KXPieSize fit = PieCore::sizeForLabelOfAspectRatio(aspect, R, start, end, c);
    ASSERT_GT(fit.width, 0);
    EXPECT_FLOAT_EQ(fit.height, fit.width / aspect);
    EXPECT_LE(overreach(aspect, R, start, end, c, fit.width), 2e-5 * R) << "the rectangle fits";
    EXPECT_GT(overreach(aspect, R, start, end, c, fit.width * 1.01), 2e-5 * R) << "and is as large as it can be";
    checked++;
  }
  EXPECT_EQ(checked, 3000);
}

TEST(PieLabels, Placement) {
  PieCore core;
  core.setBounds({0, 0, 200, 200}); // centre (100, 100), radius 80
  FakeMeasurer measurer;
  measurer.size = {60, 20};
  EXPECT_FALSE(core.placeLabel(std::nullopt, 0.25f, 0, measurer)) << "no label";
  for (KXPieSize empty : {KXPieSize{0, 20}, KXPieSize{60, 0}, KXPieSize{0, 0}}) {
    measurer.size = empty;
    EXPECT_FALSE(core.placeLabel(AttributedText(""), 0.25f, 0, measurer)) << "a label that uses no room";
  }

  measurer.size = {60, 20};
  auto placed = core.placeLabel(AttributedText("Macintosh HD"), 0.25f, 0.5f, measurer);
  ASSERT_TRUE(placed);
  const KXPieSize fit = PieCore::sizeForLabelOfAspectRatio(3, 72, 0.5f, 0.75f, 0.575f / 0.9f);
  EXPECT_EQ(placed->anchor, PieCore::labelAnchor({100, 100}, 80, 0.25f, 0.5f));
  EXPECT_FLOAT_EQ(placed->rect.width, fit.width);
  EXPECT_FLOAT_EQ(placed->rect.height, fit.height);
  EXPECT_NEAR(placed->rect.x + placed->rect.width / 2, placed->anchor.x, 1e-9);
  EXPECT_NEAR(placed->rect.y + placed->rect.height / 2, placed->anchor.y, 1e-9);
  EXPECT_NEAR(placed->scaleX, fit.width / 60, 1e-6);
  EXPECT_NEAR(placed->scaleY, fit.height / 20, 1e-6);

  // A whole slice: centred, the largest rectangle inside 0.9 of the radius.
  placed = core.placeLabel(AttributedText("Free"), 1, 0, measurer);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->anchor, (KXPoint{100, 100}));
  const double corner = std::hypot(placed->rect.width / 2, placed->rect.height / 2);
  EXPECT_NEAR(corner, 72, 1e-3);
}
