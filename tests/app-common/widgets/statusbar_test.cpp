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
#include "tests/support/ui/gui_test.h"

using namespace uitest;

namespace {

QColor grey(double v) {
  int g = int(std::lround(v * 255));
  return QColor(g, g, g);
}

// Records what the bar hands to its split view.
class SplitViewDouble : public KXStatusBarSplitView {
public:
  struct Press {
    QEvent::Type type;
    QPointF position;
  };
  void mouseDown(QMouseEvent &event) override { events.push_back({event.type(), event.position()}); }
  void mouseDragged(QMouseEvent &event) override { events.push_back({event.type(), event.position()}); }
  void mouseUp(QMouseEvent &event) override { events.push_back({event.type(), event.position()}); }
  std::optional<QCursor> cursorForCurrentPosition() const override { return cursor; }

  std::vector<Press> events;
  std::optional<QCursor> cursor;
};

class StatusBar : public GuiTest {
protected:
  // A window of `width` x 60 with a bar and transparent items of the given
  // widths (19 high under the top line), placed from left to right.
  void makeWindow(int width, const std::vector<int> &itemWidths) {
    window = std::make_unique<QWidget>();
    window->resize(width, 60);
    bar = new KXStatusBar(window.get());
    int x = 0;
    for (int w : itemWidths) {
      auto *item = new QWidget(bar);
      item->setGeometry(x, 1, w, 19);
      x += 10;
      items.push_back(item);
    }
  }
  QImage grabBar(const std::string &name) { return grab(*bar, name); }

  std::unique_ptr<QWidget> window;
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

  window->resize(600, 60);
  grabBar("wide");
  EXPECT_FALSE(bar->notAllStatusItemsFit());
  EXPECT_TRUE(bar->hiddenSubviews().empty());
  EXPECT_TRUE(items[2]->isVisible());
  EXPECT_EQ(items[2]->parentWidget(), bar);
  EXPECT_EQ(items[2]->geometry(), QRect(302, 1, 150, 19));
}

TEST_F(StatusBar, BackgroundDividersDotsAndThumb) {
  makeWindow(400, {150, 150, 150});
  SplitViewDouble split;
  bar->setSplitView(&split);
  showAndWait(*window);
  QImage image = grabBar("bar");
  ASSERT_TRUE(bar->notAllStatusItemsFit());
  for (double x : {40.5, 220.5, 340.5}) {
    SCOPED_TRACE(x);
    EXPECT_TRUE(colourIs(image, QPointF(x, 0.5), grey(0.6), 1)) << "the top line";
    EXPECT_GT(qGray(colourAt(image, QPointF(x, 1.25)).rgb()), int(0.98 * 255)) << "near white under it";
    EXPECT_TRUE(colourIs(image, QPointF(x, 9.5), grey(0.95), 2)) << "just above the middle";
    for (double y : {10.5, 14.5, 19.5})
      EXPECT_TRUE(colourIs(image, QPointF(x, y), grey(0.9), 2)) << "lower half at " << y;
  }
  // Dividers at each fixed item's right edge (no margin: they fill the bar).
  for (double x : {150.5, 301.5}) {
    EXPECT_TRUE(regionIs(image, QRectF(x - 0.5, 1, 1, 19), grey(0.75), 1)) << "divider at " << x;
  }
  // Three dots after the row's end (301), half a bar height further.
  const double cx = 301 + 10;
  for (double c : {cx, cx + 4, cx + 8}) {
    QColor darkest = Qt::white;
    for (double dy : {-0.5, 0.5})
      for (double dx : {-0.5, 0.5}) {
        QColor px = colourAt(image, QPointF(c + dx * 0.99, 10 + dy * 0.99));
        if (qGray(px.rgb()) < qGray(darkest.rgb()))
          darkest = px;
      }
    EXPECT_LT(qGray(darkest.rgb()), 140) << "a dot at " << c;
    EXPECT_GE(qGray(darkest.rgb()), int(0.4 * 255) - 2) << "no darker than 0.4 at " << c;
    EXPECT_TRUE(colourIs(image, QPointF(c, 7.5), grey(0.95), 3)) << "above the dot at " << c;
    EXPECT_TRUE(colourIs(image, QPointF(c + 2, 10.5), grey(0.9), 3)) << "between dots at " << c;
  }
  // The thumb's grip: dark lines at 387, 390, 393 (rows 5 to 14), white
  // highlights one right and one down.
  for (int i = 0; i < 3; ++i) {
    double x0 = 387 + 3 * i;
    EXPECT_TRUE(regionIs(image, QRectF(x0, 5, 1, 10), grey(0.4), 1)) << "grip line " << i;
    EXPECT_TRUE(regionIs(image, QRectF(x0 + 1, 15, 1, 1), Qt::white, 1)) << "highlight " << i;
    EXPECT_TRUE(regionIs(image, QRectF(x0 + 1, 6, 1, 9), Qt::white, 1)) << "highlight " << i;
    EXPECT_TRUE(colourIs(image, QPointF(x0 + 0.5, 15.5), grey(0.9), 2)) << "below line " << i;
  }
  EXPECT_TRUE(colourIs(image, QPointF(386.5, 10.5), grey(0.9), 2));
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
  makeWindow(400, {40});
  auto *tabs = new KXTabViewWithStatusBarTabs(window.get());
  for (const char *label : {"One", "Two", "Three"})
    tabs->addTab(new QWidget, label);
  tabs->setCurrentIndex(1);
  bar->setTabView(tabs);
  EXPECT_EQ(tabs->statusBar(), bar);
  QFontMetricsF metrics(KXStatusBar::tabLabelFont());
  double widest = std::max({metrics.horizontalAdvance("One"), metrics.horizontalAdvance("Two"),
                            metrics.horizontalAdvance("Three")});
  EXPECT_EQ(bar->tabWidth(), std::ceil(widest + 18));
  const double w = bar->tabWidth();
  showAndWait(*window);
  QImage image = grabBar("tabs");
  EXPECT_EQ(items[0]->x(), int(3 * w + 20)) << "the first slot starts after the tabs";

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
  QPoint third(int(x0[2] + w / 2), 9);
  QTest::mousePress(bar, Qt::LeftButton, {}, third);
  QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(350, 10));
  EXPECT_EQ(tabs->currentIndex(), 1);
  QTest::mousePress(bar, Qt::LeftButton, {}, third);
  QTest::mouseRelease(bar, Qt::LeftButton, {}, third + QPoint(3, 2));
  EXPECT_EQ(tabs->currentIndex(), 2);
  image = grabBar("third");
  EXPECT_TRUE(colourIs(image, QPointF(x0[2] + 3, 9), windowColour, 3));
  EXPECT_TRUE(colourIs(image, QPointF(x0[1] + 3, 9), grey(0.8), 3));
}

TEST_F(StatusBar, TabOutlinesHitTestingAndFocus) {
  makeWindow(400, {});
  auto *tabs = new KXTabViewWithStatusBarTabs(window.get());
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
  auto *tabs = new KXTabViewWithStatusBarTabs(window.get());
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

  bar->setSplitView(nullptr);
  EXPECT_EQ(a->childCount(), withoutThumb);
}
