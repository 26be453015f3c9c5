// The pie chart's keys and its drop target offscreen: a table of keys over
// a recording data source (selection, size steps, deletion, beeps), the
// keys with the view disabled and with a message view laid over it; drags
// over the free space through the acceptance function and through
// synthetic enter, move, leave and drop events, the highlight probed on
// grabs, and the refusal of payloads that no pie view of this process
// started.
#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QLabel>
#include <QMimeData>
#include <QTest>
#include <cmath>
#include <string>
#include <vector>

#include "app-common/widgets/KXFancyPieView.h"
#include "platform/plist/plist.h"
#include "platform/ui/feedback.h"
#include "tests/app-common/widgets/pie_probes.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;
using namespace pietest;

namespace {

using Calls = std::vector<std::string>;

// A data source that records what it is told; resizing and deleting are
// allowed as its fields say.
class KeySource : public ScriptedSource {
public:
  bool answersCanResize = true, resizable = true;
  bool answersCanDelete = true, deletable = true;
  float minimum = 0, maximum = 1;
  Calls calls;

  bool respondsTo(Operation op) const override {
    switch (op) {
    case Operation::CanResizeSlice: return answersCanResize;
    case Operation::MinimumSizeForSlice:
    case Operation::MaximumSizeForSlice:
    case Operation::DidResizeSliceNewSize:
    case Operation::DidDeleteSlice: return true;
    case Operation::CanDeleteSlice: return answersCanDelete;
    default: return ScriptedSource::respondsTo(op);
    }
  }
  bool pieViewCanResizeSlice(PieCore &, uint64_t) override { return resizable; }
  float pieViewMinimumSizeForSlice(PieCore &, uint64_t) override { return minimum; }
  float pieViewMaximumSizeForSlice(PieCore &, uint64_t) override { return maximum; }
  void pieViewDidResizeSliceNewSize(PieCore &, uint64_t i, float size) override {
    char text[64];
    std::snprintf(text, sizeof text, "resize %llu %.4f", static_cast<unsigned long long>(i), size);
    calls.push_back(text);
  }
  bool pieViewCanDeleteSlice(PieCore &, uint64_t) override { return deletable; }
  void pieViewDidDeleteSlice(PieCore &, uint64_t i) override { calls.push_back("delete " + std::to_string(i)); }
};

// A delegate that records clones and may refuse them.
class CloneDelegate : public KXFancyPieViewDelegate {
public:
  bool refuses = false;
  Calls calls;
  bool respondsTo(Operation op) const override { return op == Operation::CanCloneSlice || op == Operation::CloneSlice; }
  bool pieViewCanCloneSlice(PieCore &, uint64_t i) override {
    calls.push_back("can-clone " + std::to_string(i));
    return !refuses;
  }
  void pieViewCloneSlice(PieCore &, uint64_t i) override { calls.push_back("clone " + std::to_string(i)); }
};

class PieKeys : public GuiTest {
protected:
  void SetUp() override {
    pie.setFixedSize(400, 400);
    pie.setDataSource(&source);
    pie.setDelegate(&delegate);
  }
  void load(const std::vector<float> &sizes) {
    source.slices = slicesOfSizes(sizes);
    pie.reloadData();
    pie.ensureDataValid();
  }
  void show() {
    showAndWait(pie);
    pie.activateWindow();
    QApplication::setActiveWindow(&pie);
    pie.setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&pie, 10000));
  }
  std::vector<float> sizes() const {
    std::vector<float> out;
    for (const auto &s : pie.core().slices())
      out.push_back(s->size());
    return out;
  }
  std::vector<float> positions() const {
    std::vector<float> out;
    for (const auto &s : pie.core().slices())
      out.push_back(s->position());
    return out;
  }

  KeySource source;
  CloneDelegate delegate;
  KXFancyPieView pie;
};

struct Key {
  Qt::Key key;
  Qt::KeyboardModifiers modifiers = Qt::NoModifier;
};

} // namespace

TEST_F(PieKeys, KeysTable) {
  struct Case {
    const char *name;
    std::vector<float> sizes;
    float minimum, maximum;
    int64_t selected;
    Key key;
    int64_t selectedAfter;
    bool beeps;
    Calls calls;
    std::vector<float> sizesAfter; // empty: unchanged
    bool answersCanResize = true, resizable = true, answersCanDelete = true, deletable = true;
  };
  const std::vector<float> three{0.2f, 0.3f, 0.1f};
  const Case cases[] = {
      {"down from the last wraps to the first", three, 0, 1, 2, {Qt::Key_Down}, 0, false, {}, {}},
      {"down with nothing selected", three, 0, 1, -1, {Qt::Key_Down}, 0, false, {}, {}},
      {"page down steps on", three, 0, 1, 0, {Qt::Key_PageDown}, 1, false, {}, {}},
      {"up with nothing selected selects the last", three, 0, 1, -1, {Qt::Key_Up}, 2, false, {}, {}},
      {"up from the first wraps to the last", three, 0, 1, 0, {Qt::Key_Up}, 2, false, {}, {}},
      {"page up steps back", three, 0, 1, 2, {Qt::Key_PageUp}, 1, false, {}, {}},
      {"home", three, 0, 1, 2, {Qt::Key_Home}, 0, false, {}, {}},
      {"ctrl+home", three, 0, 1, 1, {Qt::Key_Home, Qt::ControlModifier}, 0, false, {}, {}},
      {"end", three, 0, 1, 0, {Qt::Key_End}, 2, false, {}, {}},
      {"ctrl+end", three, 0, 1, -1, {Qt::Key_End, Qt::ControlModifier}, 2, false, {}, {}},
      {"down without slices beeps", {}, 0, 1, -1, {Qt::Key_Down}, -1, true, {}, {}},
      {"up without slices beeps", {}, 0, 1, -1, {Qt::Key_Up}, -1, true, {}, {}},
      {"home without slices beeps", {}, 0, 1, -1, {Qt::Key_Home}, -1, true, {}, {}},
      {"end without slices beeps", {}, 0, 1, -1, {Qt::Key_End}, -1, true, {}, {}},
      {"escape clears the selection", three, 0, 1, 1, {Qt::Key_Escape}, -1, false, {}, {}},
      {"escape with nothing selected beeps", three, 0, 1, -1, {Qt::Key_Escape}, -1, true, {}, {}},
      // Minimum 0.3, maximum 0.5: the step is 0.02.
      {"left to the minimum", {0.31f, 0.2f}, 0.3f, 0.5f, 0, {Qt::Key_Left}, 0, false, {"resize 0 0.3000"}, {0.3f, 0.2f}},
      {"left by a step", {0.45f, 0.2f}, 0.3f, 0.5f, 0, {Qt::Key_Left}, 0, false, {"resize 0 0.4300"}, {0.43f, 0.2f}},
      {"right to the maximum", {0.49f, 0.2f}, 0.3f, 0.5f, 0, {Qt::Key_Right}, 0, false, {"resize 0 0.5000"}, {0.5f, 0.2f}},
      {"right by a step", {0.4f, 0.2f}, 0.3f, 0.5f, 0, {Qt::Key_Right}, 0, false, {"resize 0 0.4200"}, {0.42f, 0.2f}},
      {"left at the minimum beeps", {0.3f, 0.2f}, 0.3f, 0.5f, 0, {Qt::Key_Left}, 0, true, {}, {}},
      {"right at the maximum beeps", {0.5f, 0.2f}, 0.3f, 0.5f, 0, {Qt::Key_Right}, 0, true, {}, {}},
      {"left with minimum equal to maximum", {0.4f, 0.2f}, 0.4f, 0.4f, 0, {Qt::Key_Left}, 0, true, {}, {}},
      {"right with minimum equal to maximum", {0.4f, 0.2f}, 0.4f, 0.4f, 0, {Qt::Key_Right}, 0, true, {}, {}},
      {"right with nothing selected beeps", {0.4f, 0.2f}, 0.3f, 0.5f, -1, {Qt::Key_Right}, -1, true, {}, {}},
      {"a slice that may not be resized beeps", {0.4f, 0.2f}, 0.3f, 0.5f, 0, {Qt::Key_Right}, 0, true, {}, {},
       true, false},
      {"without canResize the keys resize", {0.4f, 0.2f}, 0, 1, 0, {Qt::Key_Right}, 0, false, {"resize 0 0.5000"},
       {0.5f, 0.2f}, false},
      {"backspace deletes the first", three, 0, 1, 0, {Qt::Key_Backspace}, -1, false, {"delete 0"}, {0.3f, 0.1f}},
      {"delete deletes the middle", three, 0, 1, 1, {Qt::Key_Delete}, -1, false, {"delete 1"}, {0.2f, 0.1f}},
      {"delete refused beeps", three, 0, 1, 1, {Qt::Key_Delete}, 1, true, {}, {}, true, true, true, false},
      {"delete without canDelete beeps", three, 0, 1, 1, {Qt::Key_Delete}, 1, true, {}, {}, true, true, false},
      {"delete with nothing selected beeps", three, 0, 1, -1, {Qt::Key_Backspace}, -1, true, {}, {}},
  };
  show();
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    source.minimum = k.minimum;
    source.maximum = k.maximum;
    source.answersCanResize = k.answersCanResize;
    source.resizable = k.resizable;
    source.answersCanDelete = k.answersCanDelete;
    source.deletable = k.deletable;
    pie.setSelectedSlice(-1);
    load({}); // new slices: limits asked only with canResize stay at 0 and 1
    load(k.sizes);
    pie.setSelectedSlice(k.selected);
    source.calls.clear();
    const std::vector<float> before = sizes();
    const unsigned long beeps = ui::beepCount();
    QTest::keyClick(&pie, k.key.key, k.key.modifiers);
    EXPECT_EQ(pie.selectedSlice(), k.selectedAfter);
    EXPECT_EQ(ui::beepCount() - beeps, k.beeps ? 1u : 0u);
    EXPECT_EQ(source.calls, k.calls);
    const std::vector<float> expected = k.sizesAfter.empty() ? before : k.sizesAfter;
    ASSERT_EQ(sizes().size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
      EXPECT_NEAR(sizes()[i], expected[i], 1e-6) << "slice " << i;
  }
}

TEST_F(PieKeys, AStepLeavesTheFollowingSlicesUntilAReload) {
  source.minimum = 0.1f;
  source.maximum = 0.6f;
  load({0.4f, 0.2f, 0.1f});
  show();
  pie.setSelectedSlice(0);
  QTest::keyClick(&pie, Qt::Key_Right);
  EXPECT_NEAR(sizes()[0], 0.45f, 1e-6);
  EXPECT_EQ(positions(), (std::vector<float>{0, 0.4f, 0.6f})) << "the following slices stay put";
  // The slider glides to the new end.
  pie.finishAnimationsNow();
  EXPECT_NEAR(pie.slider().values().sliderTrackEnd, 0.45f, 1e-6);
  source.slices[0].size = 0.45f;
  pie.reloadData();
  pie.ensureDataValid();
  EXPECT_NEAR(positions()[1], 0.45f, 1e-6);
  EXPECT_NEAR(positions()[2], 0.65f, 1e-6);
}

TEST_F(PieKeys, DeletingTheFirstSliceRecomputesFromTheStart) {
  load({0.2f, 0.3f, 0.1f});
  show();
  pie.setSelectedSlice(0);
  QTest::keyClick(&pie, Qt::Key_Backspace);
  EXPECT_EQ(source.calls, (Calls{"delete 0"}));
  EXPECT_EQ(positions(), (std::vector<float>{0, 0.3f}));
  EXPECT_NEAR(pie.core().maxPos(), 0.4f, 1e-6);
}

TEST_F(PieKeys, KeysWorkDisabledAndGoToTheParentUnderAMessage) {
  // A parent that records the keys the chart passes on.
  class Parent : public QWidget {
  public:
    std::vector<int> keys;

  protected:
    void keyPressEvent(QKeyEvent *event) override { keys.push_back(event->key()); }
  } parent;
  parent.resize(400, 400);
  KXFancyPieView child(&parent);
  child.setFixedSize(400, 400);
  child.setDataSource(&source);
  source.slices = slicesOfSizes({0.2f, 0.3f});
  showAndWait(parent);
  parent.activateWindow();
  QApplication::setActiveWindow(&parent);
  child.setFocus();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&parent, 10000));

  child.setEnabled(false);
  QTest::keyClick(&child, Qt::Key_Down);
  EXPECT_EQ(child.selectedSlice(), 0) << "the keys work with the view disabled";
  EXPECT_TRUE(parent.keys.empty());

  // A message laid over the chart: every key goes to the parent.
  QLabel message("No disk", &child);
  message.show();
  ASSERT_TRUE(child.areSubviewsVisible());
  const unsigned long beeps = ui::beepCount();
  for (Qt::Key key : {Qt::Key_Down, Qt::Key_Escape, Qt::Key_Right, Qt::Key_Delete})
    QTest::keyClick(&child, key);
  EXPECT_EQ(child.selectedSlice(), 0);
  EXPECT_EQ(ui::beepCount(), beeps);
  EXPECT_EQ(parent.keys, (std::vector<int>{Qt::Key_Down, Qt::Key_Escape, Qt::Key_Right, Qt::Key_Delete}));
  message.hide();
  QTest::keyClick(&child, Qt::Key_Escape);
  EXPECT_EQ(child.selectedSlice(), -1);
}

// --- the drop target ------------------------------------------------------------

namespace {

// A payload as a dragged wedge carries it, or crafted.
QMimeData *payload(const std::string &xml) {
  auto *data = new QMimeData;
  data->setData(kKXFancyPieSlicePboardType, QByteArray::fromStdString(xml));
  return data;
}

std::string sliceXml(int64_t index) {
  return plist::Value(plist::Dictionary{{"slice", plist::Value(index)}}).toXML();
}

} // namespace

TEST_F(PieKeys, DropsAreAcceptedOnlyOverTheFreeSpaceOfTrustedDrags) {
  // Slices 0.3 and 0.4: the free space from 252 to 360 degrees.
  load({0.3f, 0.4f});
  show();
  const QPointF c(200, 200);
  const QPointF overFree = pointAt(c, 100, 300), overSlice = pointAt(c, 100, 50), outside(5, 5);
  std::unique_ptr<QMimeData> good(payload(sliceXml(1)));
  pie.setDelegate(&delegate);

  struct Case {
    const char *name;
    std::string xml;
    QObject *source;
    QPointF point;
    bool refuses;
    std::vector<float> sizes;
    Qt::DropAction answer;
  };
  QObject stranger;
  KXFancyPieView other;
  other.setDataSource(&source);
  const Case cases[] = {
      {"a slice of this view over the free space", sliceXml(1), &pie, overFree, false, {0.3f, 0.4f}, Qt::CopyAction},
      {"from another pie view of the process", sliceXml(0), &other, overFree, false, {0.3f, 0.4f}, Qt::CopyAction},
      {"over a slice", sliceXml(1), &pie, overSlice, false, {0.3f, 0.4f}, Qt::IgnoreAction},
      {"outside the circle", sliceXml(1), &pie, outside, false, {0.3f, 0.4f}, Qt::IgnoreAction},
      {"the delegate refuses", sliceXml(1), &pie, overFree, true, {0.3f, 0.4f}, Qt::IgnoreAction},
      {"no free space", sliceXml(1), &pie, pointAt(c, 100, 359), false, {0.3f, 0.69995f}, Qt::IgnoreAction},
      {"just enough free space", sliceXml(1), &pie, pointAt(c, 100, 359.97), false, {0.3f, 0.6998f},
       Qt::CopyAction},
      {"another program's drag", sliceXml(1), nullptr, overFree, false, {0.3f, 0.4f}, Qt::IgnoreAction},
      {"a source that is no pie view", sliceXml(1), &stranger, overFree, false, {0.3f, 0.4f}, Qt::IgnoreAction},
      {"an index past the slices", sliceXml(2), &pie, overFree, false, {0.3f, 0.4f}, Qt::IgnoreAction},
      {"a negative index", sliceXml(-1), &pie, overFree, false, {0.3f, 0.4f}, Qt::IgnoreAction},
      {"a payload that does not parse", "<plist><dict><key>slice", &pie, overFree, false, {0.3f, 0.4f},
       Qt::IgnoreAction},
      {"a payload that is no dictionary", plist::Value(int64_t(1)).toXML(), &pie, overFree, false, {0.3f, 0.4f},
       Qt::IgnoreAction},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    load(k.sizes);
    delegate.refuses = k.refuses;
    delegate.calls.clear();
    std::unique_ptr<QMimeData> data(payload(k.xml));
    EXPECT_EQ(pie.draggingUpdated(data.get(), k.source, k.point), k.answer);
    EXPECT_EQ(pie.highlightEmpty(), k.answer == Qt::CopyAction);
    EXPECT_EQ(pie.performDragOperation(data.get(), k.source, k.point), k.answer == Qt::CopyAction);
    EXPECT_FALSE(pie.highlightEmpty()) << "a drop removes the highlight";
    const bool clones = k.answer == Qt::CopyAction;
    size_t count = 0;
    for (const std::string &call : delegate.calls)
      count += call.rfind("clone ", 0) == 0;
    EXPECT_EQ(count, clones ? 1u : 0u);
  }
  // The clone is of the dragged index.
  load({0.3f, 0.4f});
  delegate.refuses = false;
  delegate.calls.clear();
  pie.performDragOperation(good.get(), &pie, overFree);
  EXPECT_EQ(delegate.calls, (Calls{"can-clone 1", "clone 1"}));
}

namespace {

// A view whose drags' source is set by the test, as Qt's drag manager
// would name it for a drag in progress.
class DropPie : public KXFancyPieView {
public:
  QObject *source = nullptr;

protected:
  QObject *sourceOfDrag(const QDropEvent *) const override { return source; }
};

} // namespace

TEST_F(PieKeys, SyntheticDragEventsLightAndClearTheBand) {
  DropPie pie;
  pie.setFixedSize(400, 400);
  pie.setDataSource(&source);
  pie.setDelegate(&delegate);
  source.slices = slicesOfSizes({0.3f, 0.4f});
  showAndWait(pie);
  pie.source = &pie;
  const QPointF c(200, 200);
  const QPointF overFree = pointAt(c, 100, 300), overSlice = pointAt(c, 100, 50);
  const QImage plain = grab(pie, "plain");
  std::unique_ptr<QMimeData> data(payload(sliceXml(0)));

  // QDrag's source is what the events name: a drag this view began.
  auto send = [&](QEvent::Type type, const QPointF &at) {
    if (type == QEvent::DragLeave) {
      QDragLeaveEvent leave;
      QApplication::sendEvent(&pie, &leave);
      return true;
    }
    if (type == QEvent::Drop) {
      QDropEvent drop(at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
      drop.setDropAction(Qt::CopyAction);
      QApplication::sendEvent(&pie, &drop);
      return drop.isAccepted();
    }
    std::unique_ptr<QDragMoveEvent> move;
    if (type == QEvent::DragEnter)
      move = std::make_unique<QDragEnterEvent>(at.toPoint(), Qt::CopyAction, data.get(), Qt::LeftButton,
                                               Qt::NoModifier);
    else
      move = std::make_unique<QDragMoveEvent>(at.toPoint(), Qt::CopyAction, data.get(), Qt::LeftButton,
                                              Qt::NoModifier);
    QApplication::sendEvent(&pie, move.get());
    return move->isAccepted();
  };
  EXPECT_TRUE(send(QEvent::DragEnter, overFree));
  const QImage lit = grab(pie, "lit");
  const PixelMask band = differingPixels(plain, lit);
  saveArtefact(band.toImage(), "band");
  EXPECT_GT(band.count(), 100) << "the band shows";
  EXPECT_TRUE(maskWithin(band, RingSector{c, 0, 160, 252, 108}, 0.5));

  EXPECT_FALSE(send(QEvent::DragMove, overSlice));
  EXPECT_EQ(differingPixels(plain, grab(pie, "over-slice")).count(), 0) << "cleared over a slice";
  EXPECT_TRUE(send(QEvent::DragMove, overFree));
  EXPECT_TRUE(pie.highlightEmpty());
  send(QEvent::DragLeave, overFree);
  EXPECT_EQ(differingPixels(plain, grab(pie, "left")).count(), 0) << "cleared at once on leave";

  delegate.calls.clear();
  EXPECT_TRUE(send(QEvent::DragEnter, overFree));
  EXPECT_TRUE(send(QEvent::Drop, overFree));
  EXPECT_EQ(delegate.calls.back(), "clone 0");
  EXPECT_FALSE(pie.highlightEmpty());

  // Another program's drag (no source here): no band, no clone.
  pie.source = nullptr;
  delegate.calls.clear();
  EXPECT_FALSE(send(QEvent::DragEnter, overFree));
  EXPECT_FALSE(pie.highlightEmpty());
  EXPECT_FALSE(send(QEvent::Drop, overFree));
  EXPECT_TRUE(delegate.calls.empty());
}

TEST_F(PieKeys, TheDragImageIsTheWedgeAtHalfOpacity) {
  load({0.25f, 0.25f});
  show();
  QRect frame;
  const QImage image = pie.dragImageForSlice(1, &frame);
  saveArtefact(image, "drag-image");
  // The wedge from 90 to 180 degrees: its bounds (the top-left quarter of
  // the circle) made integral and grown by a point.
  EXPECT_EQ(frame, QRect(40 - 1, 40 - 1, 160 + 2, 160 + 2));
  EXPECT_EQ(image.size(), frame.size() * image.devicePixelRatio());
  // Inside the wedge half opaque, undimmed: the slice's shading over the
  // background, as a selected wedge shows it; outside it transparent.
  const QPointF inside = pointAt(QPointF(200, 200), 80, 135) - QPointF(frame.topLeft());
  const QColor seen = colourAt(image, inside);
  EXPECT_NEAR(seen.alphaF(), 0.5, 0.02);
  pie.setSelectedSlice(1);
  const QImage onScreen = grab(pie, "selected");
  const QColor shown = colourAt(onScreen, pointAt(QPointF(200, 200), 80, 135));
  EXPECT_TRUE(coloursNear(QColor::fromRgbF(seen.redF(), seen.greenF(), seen.blueF()), shown, 10))
      << "drag image " << seen.name().toStdString() << " on screen " << shown.name().toStdString();
  EXPECT_EQ(colourAt(image, QPointF(2, 2)).alpha(), 0) << "outside the circle";
  EXPECT_EQ(pie.dragImageForSlice(2).isNull(), true) << "no such slice";
}
