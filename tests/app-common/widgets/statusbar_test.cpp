// The status bar as a person sees and uses it: docked at the bottom of a
// window, its items tiled with dots for those taken off, its background,
// dividers, thumb and tabs probed on grabs, clicks on tabs and on the
// thumb, the cursor over the thumb, and its accessibility.
#include <QAccessible>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>
#include <cmath>
#include <memory>
#include <vector>

#include "app-common/widgets/KXStatusBar.h"
#include "tests/app-common/widgets/statusbar_demo.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;
using statusbartest::grey;
using statusbartest::SplitViewDouble;

namespace {

class StatusBar : public GuiTest {
protected:
  void makeWindow(int width, const std::vector<int> &itemWidths) {
    demo = std::make_unique<statusbartest::BarWindow>(width, itemWidths);
    window = demo->window.get();
    bar = demo->bar;
    items = demo->items;
  }
  QImage grabBar(const std::string &name) { return grab(*bar, name); }

  std::unique_ptr<statusbartest::BarWindow> demo;
  QWidget *window = nullptr;
  KXStatusBar *bar = nullptr;
  std::vector<QWidget *> items;
};

} // namespace

TEST_F(StatusBar, DocksAtTheBottomOfItsWindow) {
  makeWindow(300, {});
  EXPECT_EQ(bar->geometry(), QRect(0, 40, 300, 20));
  showAndWait(*window);
  window->resize(500, 120);
  EXPECT_EQ(bar->geometry(), QRect(0, 100, 500, 20));
}

TEST_F(StatusBar, ItemsThatDoNotFitAreTakenOffAndComeBackWhenWider) {
  makeWindow(400, {150, 150, 150});
  showAndWait(*window);
  grabBar("narrow");
  EXPECT_TRUE(bar->notAllStatusItemsFit());
  EXPECT_FALSE(bar->needsTile());
  EXPECT_EQ(items[0]->geometry(), QRect(0, 1, 150, 19));
  EXPECT_EQ(items[1]->geometry(), QRect(151, 1, 150, 19));
  EXPECT_TRUE(items[1]->isVisible());
  EXPECT_FALSE(items[2]->isVisible());
  EXPECT_NE(items[2]->parentWidget(), bar);
  EXPECT_EQ(bar->hiddenSubviews(), std::vector<QWidget *>{items[2]});
  EXPECT_EQ(bar->orderedSubviews(), items);
  // The owner's hidden flag stays its own while the item is off the bar.
  items[2]->show();
  EXPECT_FALSE(items[2]->isVisible());
  EXPECT_FALSE(items[2]->isWindow());
  EXPECT_FALSE(KXStatusBar::isItemHidden(items[2]));

  window->resize(600, 60);
  grabBar("wide");
  EXPECT_FALSE(bar->notAllStatusItemsFit());
  EXPECT_TRUE(bar->hiddenSubviews().empty());
  EXPECT_TRUE(items[2]->isVisible());
  EXPECT_EQ(items[2]->parentWidget(), bar);
  EXPECT_EQ(items[2]->geometry(), QRect(302, 1, 150, 19));
}

TEST_F(StatusBar, BackgroundDividersDotsAndThumb) {
  statusbartest::ItemsDemo demo;
  showAndWait(*demo.window);
  QImage image = grab(*demo.bar, "bar");
  ASSERT_TRUE(demo.bar->notAllStatusItemsFit());
  EXPECT_FALSE(demo.items[2]->isVisible());
  statusbartest::expectItemsDemoLook(image, QPointF(0, 0));
}

TEST_F(StatusBar, HiddenItemsKeepTheirPlaceWithoutRoomOrDivider) {
  makeWindow(400, {100, 30, 50});
  items[1]->setGeometry(60, 1, 30, 19);
  items[2]->setGeometry(95, 1, 50, 19);
  items[1]->hide();
  showAndWait(*window);
  QImage image = grabBar("hidden");
  EXPECT_EQ(items[1]->geometry(), QRect(60, 1, 30, 19));
  EXPECT_EQ(items[2]->geometry(), QRect(101, 1, 50, 19));
  EXPECT_FALSE(items[1]->isVisible());
  EXPECT_TRUE(colourIs(image, QPointF(100.5, 12), grey(0.75), 1));
  EXPECT_TRUE(colourIs(image, QPointF(151.5, 12), grey(0.75), 1));
  EXPECT_TRUE(colourIs(image, QPointF(90.5, 12), grey(0.9), 2)) << "no divider after the hidden item";
  // Shown again by its owner, it takes its place in the order.
  items[1]->show();
  bar->setNeedsTile(true);
  grabBar("shown");
  EXPECT_EQ(items[1]->geometry(), QRect(101, 1, 30, 19));
  EXPECT_EQ(items[2]->geometry(), QRect(132, 1, 50, 19));
}

TEST_F(StatusBar, AWidthSizableItemTakesTheRestAndNoDotsShow) {
  makeWindow(400, {100, 50, 50});
  items[1]->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  showAndWait(*window);
  QImage image = grabBar("sizable");
  EXPECT_EQ(items[1]->geometry(), QRect(101, 1, 299, 19));
  EXPECT_FALSE(items[2]->isVisible());
  EXPECT_FALSE(bar->notAllStatusItemsFit());
  EXPECT_TRUE(regionIs(image, QRectF(395, 10, 5, 9), grey(0.9), 2)) << "no dots";
}

TEST_F(StatusBar, TabsDrawHangingFromTheTopEdge) {
  statusbartest::TabsDemo demo;
  KXStatusBar *bar = demo.bar;
  KXTabViewWithStatusBarTabs *tabs = demo.tabs;
  auto *item = new QWidget(bar);
  item->setGeometry(0, 1, 40, 19);
  EXPECT_EQ(tabs->statusBar(), bar);
  QFontMetricsF metrics(KXStatusBar::tabLabelFont());
  double widest = std::max({metrics.horizontalAdvance("One"), metrics.horizontalAdvance("Two"),
                            metrics.horizontalAdvance("Three")});
  EXPECT_EQ(bar->tabWidth(), std::ceil(widest + 18));
  const double w = bar->tabWidth();
  showAndWait(*demo.window);
  QImage image = grab(*bar, "tabs");
  EXPECT_EQ(item->x(), int(3 * w + 20)) << "the first slot starts after the tabs";

  const QColor windowColour = bar->palette().color(QPalette::Window);
  const double x0[3] = {9.5, 9.5 + w, 9.5 + 2 * w};
  EXPECT_TRUE(colourIs(image, QPointF(x0[1] + w / 2, 0.5), windowColour, 3)) << "the line is open above it";
  EXPECT_TRUE(colourIs(image, QPointF(2.5, 0.5), grey(0.6), 2));
  EXPECT_TRUE(colourIs(image, QPointF(380.5, 0.5), grey(0.6), 2));
  EXPECT_TRUE(colourIs(image, QPointF(x0[1] + 3, 9), windowColour, 3)) << "the selected tab's fill";
  EXPECT_TRUE(colourIs(image, QPointF(x0[0] + 3, 9), grey(0.8), 3)) << "the first tab's fill";
  EXPECT_TRUE(colourIs(image, QPointF(x0[2] + w - 3, 9), grey(0.8), 3)) << "the third tab's fill";
  EXPECT_TRUE(colourIs(image, QPointF(x0[0], 9), grey(0.6), 40)) << "the outline";

  // A press on the third tab released outside it selects nothing; released
  // inside, the page changes.
  QPoint third = demo.tabCentre(2).toPoint();
  QTest::mousePress(bar, Qt::LeftButton, {}, third);
  QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(350, 10));
  EXPECT_EQ(tabs->currentIndex(), 1);
  QTest::mousePress(bar, Qt::LeftButton, {}, third);
  QTest::mouseRelease(bar, Qt::LeftButton, {}, third + QPoint(3, 2));
  EXPECT_EQ(tabs->currentIndex(), 2);
  EXPECT_TRUE(colourIs(grab(*demo.window, "window"), QPointF(200, 50), statusbartest::kPageColours[2]));
  image = grab(*bar, "third");
  EXPECT_TRUE(colourIs(image, QPointF(x0[2] + 3, 9), windowColour, 3));
  EXPECT_TRUE(colourIs(image, QPointF(x0[1] + 3, 9), grey(0.8), 3));
}

TEST_F(StatusBar, TabOutlinesHitTestingAndFocus) {
  makeWindow(400, {});
  auto *tabs = new KXTabViewWithStatusBarTabs(window);
  for (const char *label : {"A", "B", "C"})
    tabs->addTab(new QWidget, label);
  bar->setTabView(tabs);
  const double w = bar->tabWidth(), r = 4.5, s = std::sqrt(0.5);
  EXPECT_EQ(bar->tabTop(), 0.5);
  EXPECT_EQ(bar->tabBottom(), 17.5);
  EXPECT_EQ(bar->tabStartX(), 9.5);
  for (int i : {0, 2}) {
    SCOPED_TRACE(i);
    const double x0 = 9.5 + i * w, x1 = x0 + w, T = 0.5, D = 17.5;
    QPainterPath path = bar->pathForTab(i);
    EXPECT_EQ(path.pointAtPercent(0), QPointF(x0 - r, T));
    QPointF end = path.pointAtPercent(1);
    EXPECT_NEAR(end.x(), x1 + r, 1e-6);
    EXPECT_NEAR(end.y(), T, 1e-6);
    QRectF bounds = path.boundingRect();
    EXPECT_NEAR(bounds.left(), x0 - r, 1e-6);
    EXPECT_NEAR(bounds.right(), x1 + r, 1e-6);
    EXPECT_NEAR(bounds.top(), T, 1e-6);
    EXPECT_NEAR(bounds.bottom(), D, 1e-6);
    // Where lines meet arcs, and the middle of each arc.
    std::vector<QPointF> on = {{x0, T + r},     {x0, D - r},     {x0 + r, D},     {x1 - r, D},
                               {x1, D - r},     {x1, T + r},
                               QPointF(x0 - r, T + r) + r * QPointF(s, -s), QPointF(x0 + r, D - r) + r * QPointF(-s, s),
                               QPointF(x1 - r, D - r) + r * QPointF(s, s),   QPointF(x1 + r, T + r) + r * QPointF(-s, -s)};
    QPolygonF polygon = path.toFillPolygon();
    for (const QPointF &p : on) {
      double nearest = 1e9;
      for (int k = 0; k + 1 < polygon.size(); ++k) {
        QPointF a = polygon[k], b = polygon[k + 1], ab = b - a;
        double len = QPointF::dotProduct(ab, ab);
        double t = len > 0 ? std::clamp(QPointF::dotProduct(p - a, ab) / len, 0.0, 1.0) : 0;
        QPointF q = a + t * ab - p;
        nearest = std::min(nearest, std::hypot(q.x(), q.y()));
      }
      EXPECT_LT(nearest, 0.05) << p.x() << "," << p.y();
    }
  }
  // Where tabs 0 and 1, and 1 and 2, overlap at the top.
  const QPointF overlap01(9.5 + w + 1, 1), overlap12(9.5 + 2 * w + 1, 1);
  struct Case {
    int selected;
    QPointF point;
    int hit;
  } cases[] = {
      {1, overlap01, 1}, {0, overlap01, 0}, {0, overlap12, 1}, {2, overlap01, 1},
      {2, overlap12, 2}, {1, QPointF(390, 10), -1}, {1, QPointF(5, 15), -1},
  };
  for (const Case &c : cases) {
    tabs->setCurrentIndex(c.selected);
    EXPECT_EQ(bar->hitTestForTab(c.point), c.hit) << "selected " << c.selected << " at " << c.point.x();
  }
  tabs->setFocusTab(2);
  EXPECT_EQ(bar->keyboardFocusRect(), QRectF(9.5 + 2 * w + 4, 2.5, w - 8, 13));

  // The focus ring shows around that rectangle while the tab view has the
  // keyboard focus.
  tabs->setFocusPolicy(Qt::StrongFocus);
  showAndWait(*window);
  const QColor ring = bar->palette().color(QPalette::Highlight);
  const QRectF focus = bar->keyboardFocusRect();
  tabs->clearFocus();
  ASSERT_TRUE(processEventsUntil([&] { return !tabs->hasFocus(); }));
  EXPECT_EQ(shareOf(grab(*bar, "unfocused"), focus.adjusted(-2, -2, 2, 2), ring, 40), 0);
  tabs->setFocus();
  ASSERT_TRUE(processEventsUntil([&] { return tabs->hasFocus(); }));
  QImage focused = grab(*bar, "focused");
  EXPECT_TRUE(colourIs(focused, QPointF(focus.center().x(), focus.top() - 1), ring, 40)) << "above";
  EXPECT_TRUE(colourIs(focused, QPointF(focus.left() - 1, focus.center().y()), ring, 40)) << "left";
  EXPECT_FALSE(colourIs(focused, focus.center(), ring, 40)) << "a ring only";
}

TEST_F(StatusBar, PressesOnTheThumbGoToTheSplitViewAndTheCursorFollows) {
  makeWindow(400, {100});
  SplitViewDouble split;
  bar->setSplitView(&split);
  showAndWait(*window);
  EXPECT_EQ(bar->rectForSplitViewThumb(), QRectF(381, 0, 20, 20));

  QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(50, 10));
  EXPECT_TRUE(split.events.empty()) << "a press elsewhere";
  QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(390, 10));
  QTest::mouseMove(bar, QPoint(370, 10));
  QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(360, 10));
  ASSERT_EQ(split.events.size(), 3u);
  EXPECT_EQ(split.events[0].type, QEvent::MouseButtonPress);
  EXPECT_EQ(split.events[0].position, QPointF(390, 10));
  EXPECT_EQ(split.events[1].type, QEvent::MouseMove);
  EXPECT_EQ(split.events[1].position, QPointF(370, 10));
  EXPECT_EQ(split.events[2].type, QEvent::MouseButtonRelease);

  QTest::mouseMove(bar, QPoint(390, 10));
  EXPECT_EQ(bar->cursor().shape(), Qt::SizeHorCursor) << "left-right resize without a cursor of its own";
  QTest::mouseMove(bar, QPoint(200, 10));
  EXPECT_EQ(bar->cursor().shape(), Qt::ArrowCursor);
  split.cursor = QCursor(Qt::SplitHCursor);
  QTest::mouseMove(bar, QPoint(392, 10));
  EXPECT_EQ(bar->cursor().shape(), Qt::SplitHCursor) << "the split view's own";
}

TEST_F(StatusBar, AccessibilityOfTheBarTheThumbAndTheTabs) {
  makeWindow(400, {100});
  auto *tabs = new KXTabViewWithStatusBarTabs(window);
  tabs->addTab(new QWidget, "First");
  tabs->addTab(new QWidget, "Second");
  bar->setTabView(tabs);
  showAndWait(*window);
  QAccessibleInterface *a = QAccessible::queryAccessibleInterface(bar);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::StatusBar);
  EXPECT_EQ(a->text(QAccessible::Description), "status bar");
  EXPECT_STREQ(KXStatusBar::kAXStatusBarRole, "KXAXStatusBarRole");
  const int withoutThumb = a->childCount();

  SplitViewDouble split;
  bar->setSplitView(&split);
  ASSERT_EQ(a->childCount(), withoutThumb + 1);
  QAccessibleInterface *thumb = a->child(withoutThumb);
  ASSERT_NE(thumb, nullptr);
  EXPECT_EQ(thumb->role(), QAccessible::Splitter);
  EXPECT_EQ(thumb->text(QAccessible::Description), "splitter thumb");
  EXPECT_EQ(thumb->parent(), a);
  EXPECT_EQ(a->indexOfChild(thumb), withoutThumb);
  const QRect thumbOnScreen(bar->mapToGlobal(QPoint(381, 0)), QSize(20, 20));
  EXPECT_EQ(thumb->rect(), thumbOnScreen);

  QPoint atThumb = bar->mapToGlobal(QPoint(390, 10));
  EXPECT_EQ(a->childAt(atThumb.x(), atThumb.y()), thumb);
  const double w = bar->tabWidth();
  QPoint atSecond = bar->mapToGlobal(QPoint(int(9.5 + w + w / 2), 9));
  QAccessibleInterface *tab = a->childAt(atSecond.x(), atSecond.y());
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->role(), QAccessible::PageTab);
  EXPECT_EQ(tab->text(QAccessible::Name), "Second");
  EXPECT_EQ(tab->rect(), bar->accessibilityRectForTabIndex(1));
  QPoint atItem = bar->mapToGlobal(QPoint(items[0]->x() + 5, 10));
  EXPECT_EQ(a->childAt(atItem.x(), atItem.y()), QAccessible::queryAccessibleInterface(items[0]));

  // What the thumb does not answer itself comes from the split view's
  // first splitter.
  EXPECT_EQ(thumb->text(QAccessible::Name), "");
  QWidget divider(window);
  divider.setAccessibleName("Divider");
  split.splitter = QAccessible::queryAccessibleInterface(&divider);
  EXPECT_EQ(thumb->text(QAccessible::Name), "Divider");
  EXPECT_EQ(thumb->text(QAccessible::Description), "splitter thumb");

  bar->setSplitView(nullptr);
  EXPECT_EQ(a->childCount(), withoutThumb);
}
