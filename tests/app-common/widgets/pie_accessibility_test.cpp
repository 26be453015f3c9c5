// The pie chart through Qt's accessibility interfaces, in-process: the tree
// (a list of sliders, or the message view laid over it), values in
// percent, the hit test at a wedge's centre, focus, the actions, setting a
// value, and the events of a resize and of a selection as the view posts
// them.
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <cmath>
#include <string>
#include <vector>

#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXFancyPieView.h"
#include "platform/ui/feedback.h"
#include "tests/app-common/widgets/pie_probes.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;
using namespace pietest;

namespace {

// Slices 0.2, 0.3 and 0.1 labelled "Disk N", resizable from 0.1 to 0.6
// except where `fixed` says; records what it is told.
class Source : public ScriptedSource {
public:
  std::vector<bool> fixed{false, false, true};
  std::vector<std::string> calls;
  bool respondsTo(Operation op) const override {
    switch (op) {
    case Operation::CanResizeSlice:
    case Operation::MinimumSizeForSlice:
    case Operation::MaximumSizeForSlice:
    case Operation::DidResizeSliceNewSize: return true;
    default: return ScriptedSource::respondsTo(op);
    }
  }
  bool pieViewCanResizeSlice(PieCore &, uint64_t i) override { return !fixed[i]; }
  float pieViewMinimumSizeForSlice(PieCore &, uint64_t) override { return 0.1f; }
  float pieViewMaximumSizeForSlice(PieCore &, uint64_t) override { return 0.6f; }
  void pieViewDidResizeSliceNewSize(PieCore &, uint64_t i, float size) override {
    char text[64];
    std::snprintf(text, sizeof text, "resize %llu %.4f", static_cast<unsigned long long>(i), size);
    calls.push_back(text);
  }
};

struct Event {
  QAccessible::Event type;
  QAccessibleInterface *iface;
  QVariant value;
};
std::vector<Event> *recorded = nullptr;

void record(QAccessibleEvent *event) {
  if (!recorded)
    return;
  QVariant value;
  if (event->type() == QAccessible::ValueChanged)
    value = static_cast<QAccessibleValueChangeEvent *>(event)->value();
  recorded->push_back({event->type(), event->accessibleInterface(), value});
}

class PieAccessibility : public GuiTest {
protected:
  void SetUp() override {
    source.slices = slicesOfSizes({0.2f, 0.3f, 0.1f});
    source.withLabels = true;
    for (size_t i = 0; i < source.slices.size(); i++)
      source.slices[i].label = AttributedText("Disk " + std::to_string(i));
    pie.setFixedSize(400, 400);
    pie.setDataSource(&source);
    showAndWait(pie);
    pie.activateWindow();
    QApplication::setActiveWindow(&pie);
    pie.setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&pie, 10000));
    // Qt hands events to an update handler only while a platform
    // accessibility is active, which it never is offscreen: the events
    // are taken where the view posts them.
    previous = kxPostAccessibilityEvent;
    kxPostAccessibilityEvent = record;
    recorded = &events;
  }
  void TearDown() override {
    recorded = nullptr;
    kxPostAccessibilityEvent = previous;
  }
  QAccessibleInterface *root() { return QAccessible::queryAccessibleInterface(&pie); }
  QAccessibleInterface *slice(int i) { return root()->child(i); }
  size_t count(QAccessible::Event type, QAccessibleInterface *iface) const {
    size_t n = 0;
    for (const Event &e : events)
      n += e.type == type && e.iface == iface;
    return n;
  }

  Source source;
  KXFancyPieView pie;
  std::vector<Event> events;
  KXAccessibilityEventSink previous = nullptr;
};

} // namespace

TEST_F(PieAccessibility, TheTreeIsAListOfSliders) {
  QAccessibleInterface *list = root();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->role(), QAccessible::List);
  ASSERT_EQ(list->childCount(), 3);
  const double values[] = {20, 30, 10};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    QAccessibleInterface *s = slice(i);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->role(), QAccessible::Slider);
    EXPECT_EQ(s->text(QAccessible::Name).toStdString(), "Disk " + std::to_string(i));
    EXPECT_EQ(s->text(QAccessible::Description).toStdString(), "Disk " + std::to_string(i));
    EXPECT_EQ(s->parent(), list);
    EXPECT_EQ(list->indexOfChild(s), i);
    EXPECT_EQ(slice(i), s) << "one interface per slice";
    QAccessibleValueInterface *value = s->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_NEAR(value->currentValue().toDouble(), values[i], 1e-4);
    EXPECT_NEAR(value->minimumValue().toDouble(), 10, 1e-4);
    EXPECT_NEAR(value->maximumValue().toDouble(), 60, 1e-4);
    QAccessibleActionInterface *actions = s->actionInterface();
    ASSERT_NE(actions, nullptr);
    EXPECT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::increaseAction()));
    EXPECT_EQ(actions->localizedActionDescription(QAccessibleActionInterface::increaseAction()).toStdString(),
              "increase size of slice");
    EXPECT_EQ(actions->localizedActionDescription(QAccessibleActionInterface::decreaseAction()).toStdString(),
              "decrease size of slice");
    // The wedge's bounds on screen.
    const QRect bounds = toQRectF(pie.core().boundsForSlice(size_t(i))).toAlignedRect();
    EXPECT_EQ(s->rect(), QRect(pie.mapToGlobal(bounds.topLeft()), bounds.size()));
  }

  // The hit test at a wedge's centre, and over the free space.
  const QPoint middleOfSecond = pie.mapToGlobal(pointAt(QPointF(200, 200), 80, 360 * 0.35).toPoint());
  EXPECT_EQ(list->childAt(middleOfSecond.x(), middleOfSecond.y()), slice(1));
  const QPoint free = pie.mapToGlobal(pointAt(QPointF(200, 200), 80, 360 * 0.8).toPoint());
  EXPECT_EQ(list->childAt(free.x(), free.y()), nullptr);

  // A message laid over the chart: its children are the message's.
  QLabel message("No disk selected", &pie);
  message.show();
  ASSERT_EQ(list->childCount(), 1);
  EXPECT_EQ(list->child(0), QAccessible::queryAccessibleInterface(&message));
}

TEST_F(PieAccessibility, FocusAndSelection) {
  QAccessibleInterface *list = root();
  EXPECT_TRUE(list->state().focused) << "the view, nothing selected";
  EXPECT_EQ(list->focusChild(), nullptr);
  // Setting focus on a slice selects it.
  slice(2)->actionInterface()->doAction(QAccessibleActionInterface::setFocusAction());
  EXPECT_EQ(pie.selectedSlice(), 2);
  EXPECT_EQ(list->focusChild(), slice(2));
  EXPECT_TRUE(slice(2)->state().selected);
  EXPECT_TRUE(slice(2)->state().focused);
  EXPECT_FALSE(slice(1)->state().selected);
  EXPECT_FALSE(list->state().focused);
  // The events of a selection: selection within the list, the slice
  // selected and focused.
  EXPECT_EQ(count(QAccessible::SelectionWithin, list), 1u);
  EXPECT_EQ(count(QAccessible::Selection, slice(2)), 1u);
  EXPECT_EQ(count(QAccessible::Focus, slice(2)), 1u);
  events.clear();
  pie.deselectAll();
  EXPECT_EQ(count(QAccessible::SelectionWithin, list), 1u);
  EXPECT_EQ(count(QAccessible::Focus, list), 1u);
}

TEST_F(PieAccessibility, ValuesAndActionsResizeThroughTheDataSource) {
  QAccessibleInterface *second = slice(1);
  // Part of the specified cases: 250 on a slice of 0.1 to 0.6 stores 0.6;
  // "abc" changes nothing.
  second->valueInterface()->setCurrentValue(QVariant(QStringLiteral("250")));
  EXPECT_NEAR(pie.core().slices()[1]->size(), 0.6f, 1e-6);
  EXPECT_EQ(source.calls, (std::vector<std::string>{"resize 1 0.6000"}));
  // The events of the resize: the new value (in percent) and the move.
  bool valueSeen = false;
  for (const Event &e : events)
    if (e.type == QAccessible::ValueChanged && e.iface == second)
      valueSeen = std::fabs(e.value.toDouble() - 60) < 1e-4;
  EXPECT_TRUE(valueSeen);
  EXPECT_GE(count(QAccessible::LocationChanged, second), 1u);
  second->valueInterface()->setCurrentValue(QVariant(QStringLiteral("abc")));
  EXPECT_NEAR(pie.core().slices()[1]->size(), 0.6f, 1e-6);
  second->valueInterface()->setCurrentValue(QVariant(25.0));
  EXPECT_NEAR(pie.core().slices()[1]->size(), 0.25f, 1e-6);

  // A slice the data source will not resize: a beep, nothing told.
  source.calls.clear();
  const unsigned long beeps = ui::beepCount();
  slice(2)->valueInterface()->setCurrentValue(QVariant(30.0));
  EXPECT_NEAR(pie.core().slices()[2]->size(), 0.1f, 1e-6);
  EXPECT_EQ(ui::beepCount(), beeps + 1);
  EXPECT_TRUE(source.calls.empty());

  // Increase acts on the addressed slice, selecting it first.
  pie.setSelectedSlice(0);
  second->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
  EXPECT_EQ(pie.selectedSlice(), 1);
  EXPECT_NEAR(pie.core().slices()[1]->size(), 0.30f, 1e-6);
  second->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
  EXPECT_NEAR(pie.core().slices()[1]->size(), 0.25f, 1e-6);
  EXPECT_EQ(source.calls, (std::vector<std::string>{"resize 1 0.3000", "resize 1 0.2500"}));
}

TEST_F(PieAccessibility, ADroppedSliceLeavesNoInterfaceBehind) {
  QAccessibleInterface *third = slice(2);
  const QAccessible::Id id = QAccessible::uniqueId(third);
  source.slices.pop_back();
  pie.reloadData();
  pie.ensureDataValid();
  EXPECT_EQ(root()->childCount(), 2);
  // Asking again prunes the interface of the dropped slice.
  (void)slice(0);
  EXPECT_EQ(QAccessible::accessibleInterface(id), nullptr);
}
