// The split views as a person uses them: the thin divider dragged by the
// status bar's thumb under the delegate's limits (and by the divider
// itself), the double-click to the optimal width, the cursor while
// dragging, the width a burst of window resizes began with; the smooth
// split view's pane sizes kept in a scratch defaults file (read back by
// Python's plistlib) and restored; and the drawing of both dividers and of
// the title strip, probed at ratio 1 and 2.
#include <QGuiApplication>
#include <QMouseEvent>
#include <QTest>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "app-common/widgets/KXSmoothSplitView.h"
#include "app-common/widgets/KXSplitTitle.h"
#include "app-common/widgets/KXThinSplitView.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/notification.h"
#include "platform/ui/feedback.h"
#include "tests/app-common/widgets/splitview_demo.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;
using splitviewtest::Pane;

namespace {

QColor grey(double v) {
  int g = int(std::lround(v * 255));
  return QColor(g, g, g);
}

class SplitViewThin : public GuiTest {
protected:
  void SetUp() override {
    GuiTest::SetUp();
    showAndWait(*demo.window);
    ASSERT_EQ(demo.split->leftViewWidth(), 300);
    ASSERT_EQ(demo.bar->rectForSplitViewThumb(), QRectF(281, 0, 20, 20));
  }
  // Presses the thumb at bar x `from`, moves to each of `to` and releases
  // at the last; answers the left width after each move.
  std::vector<double> dragThumb(int from, const std::vector<int> &to) {
    std::vector<double> widths;
    QTest::mousePress(demo.bar, Qt::LeftButton, {}, QPoint(from, 10));
    for (int x : to) {
      QTest::mouseMove(demo.bar, QPoint(x, 10));
      widths.push_back(demo.split->leftViewWidth());
    }
    QTest::mouseRelease(demo.bar, Qt::LeftButton, {}, QPoint(to.empty() ? from : to.back(), 10));
    return widths;
  }
  double rightX() const { return demo.right->geometry().x(); }

  splitviewtest::ThinDemo demo;
};

} // namespace

TEST_F(SplitViewThin, DraggingTheThumbMovesTheDividerByThePointersMovement) {
  EXPECT_EQ(dragThumb(290, {320, 250}), (std::vector<double>{330, 260})) << "the grab offset is kept";
  EXPECT_EQ(rightX(), 261) << "the right pane starts one past the divider";
  EXPECT_EQ(demo.right->width(), 600 - 260 - 1);
  EXPECT_FALSE(demo.split->isDraggingThumb());
  EXPECT_GT(demo.limits.didResize, 0);
}

TEST_F(SplitViewThin, TheMaximumStopsTheDividerAndTheCursorTurnsToResizeLeft) {
  QTest::mousePress(demo.bar, Qt::LeftButton, {}, QPoint(292, 10));
  QTest::mouseMove(demo.bar, QPoint(340, 10));
  EXPECT_EQ(demo.split->leftViewWidth(), 348);
  EXPECT_EQ(demo.split->cursorChoiceForCurrentPosition(), KXSplitCursor::ResizeLeftRight);
  EXPECT_EQ(ui::CursorStack::depth(), 1u) << "pushed while dragging";
  ASSERT_TRUE(QGuiApplication::overrideCursor());
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::SplitHCursor);
  QTest::mouseMove(demo.bar, QPoint(520, 10));
  EXPECT_EQ(demo.split->leftViewWidth(), 400);
  EXPECT_EQ(demo.split->cursorChoiceForCurrentPosition(), KXSplitCursor::ResizeLeft);
  ASSERT_TRUE(QGuiApplication::overrideCursor());
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::BitmapCursor) << "our resize-left image";
  EXPECT_EQ(ui::CursorStack::depth(), 1u) << "set, not pushed again";
  QTest::mouseRelease(demo.bar, Qt::LeftButton, {}, QPoint(520, 10));
  EXPECT_EQ(ui::CursorStack::depth(), 0u) << "popped on release";
  EXPECT_FALSE(QGuiApplication::overrideCursor());
  EXPECT_EQ(demo.split->leftViewWidth(), 400);
}

TEST_F(SplitViewThin, BelowHalfTheMinimumTheLeftPaneCollapses) {
  // From 300 by -250: 50 is below half of 180.
  EXPECT_EQ(dragThumb(290, {40}), std::vector<double>{0});
  EXPECT_TRUE(demo.split->isLeftViewCollapsed());
  EXPECT_EQ(rightX(), 1);
  EXPECT_EQ(demo.split->cursorChoiceForCurrentPosition(), KXSplitCursor::ResizeRight);
  demo.split->setLeftViewWidth(100);
  EXPECT_EQ(demo.split->leftViewWidth(), 180) << "above half the minimum: the minimum";
  EXPECT_FALSE(demo.split->isLeftViewCollapsed());
  EXPECT_TRUE(demo.left->isVisible());
  EXPECT_EQ(demo.left->width(), 180);

  demo.limits.collapse = false;
  demo.split->setLeftViewWidth(50);
  EXPECT_EQ(demo.split->leftViewWidth(), 180) << "no collapse allowed";
  EXPECT_EQ(demo.split->cursorChoiceForCurrentPosition(), KXSplitCursor::ResizeRight);
}

TEST_F(SplitViewThin, ADoubleClickOnTheThumbRestoresTheOptimalWidth) {
  QTest::mouseDClick(demo.bar, Qt::LeftButton, {}, QPoint(290, 10));
  EXPECT_EQ(demo.split->leftViewWidth(), 250);
  EXPECT_FALSE(demo.split->isDraggingThumb());
  EXPECT_EQ(ui::CursorStack::depth(), 0u);

  demo.split->setLeftViewWidth(320);
  demo.split->setOptimalWidth(0.1);
  QTest::mouseDClick(demo.bar, Qt::LeftButton, {}, QPoint(310, 10));
  EXPECT_EQ(demo.split->leftViewWidth(), 320) << "no optimal width above 0.1";
}

TEST_F(SplitViewThin, PressesBesideTheThumbMoveNothing) {
  QTest::mousePress(demo.left, Qt::LeftButton, {}, QPoint(290, 270));
  QTest::mouseMove(demo.left, QPoint(200, 270));
  QTest::mouseRelease(demo.left, Qt::LeftButton, {}, QPoint(200, 270));
  QTest::mousePress(demo.right, Qt::LeftButton, {}, QPoint(3, 290));
  QTest::mouseMove(demo.right, QPoint(60, 290));
  QTest::mouseRelease(demo.right, Qt::LeftButton, {}, QPoint(60, 290));
  EXPECT_EQ(dragThumb(200, {100}), std::vector<double>{300}) << "on the bar outside the thumb";
  EXPECT_EQ(demo.split->leftViewWidth(), 300);

  // A press the bar did not get (over a pane) handed to the split view.
  QPointF inPane(150, 100);
  QMouseEvent press(QEvent::MouseButtonPress, inPane, demo.left->mapToGlobal(inPane), Qt::LeftButton,
                    Qt::LeftButton, {});
  demo.split->mouseDown(press);
  EXPECT_FALSE(demo.split->isDraggingThumb());
}

TEST_F(SplitViewThin, TheDividerItselfMovesUnderTheSameLimits) {
  QSplitterHandle *handle = demo.split->handle(1);
  // The splitter widens the handle around its one-pixel divider.
  const QRect divider = handle->contentsRect().translated(handle->pos());
  ASSERT_EQ(divider, QRect(300, 0, 1, 300));
  auto at = [&](int splitX) { return QPoint(splitX - handle->x(), 150); };
  QTest::mousePress(handle, Qt::LeftButton, {}, at(300));
  QTest::mouseMove(handle, at(240));
  EXPECT_EQ(demo.split->leftViewWidth(), 240);
  QTest::mouseMove(handle, at(20));
  EXPECT_EQ(demo.split->leftViewWidth(), 0) << "collapsed";
  QTest::mouseMove(handle, at(100));
  EXPECT_EQ(demo.split->leftViewWidth(), 180);
  QTest::mouseMove(handle, at(600));
  EXPECT_EQ(demo.split->leftViewWidth(), 400);
  QTest::mouseRelease(handle, Qt::LeftButton, {}, at(600));
}

TEST_F(SplitViewThin, ABurstOfWindowResizesRemembersTheWidthItBeganWith) {
  demo.split->setLeftViewWidth(320);
  advanceClock(1.0);
  EXPECT_EQ(demo.split->originalLeftViewWidth(), 320) << "outside a burst: the current width";
  demo.split->resize(700, 300);
  double during = demo.split->leftViewWidth();
  advanceClock(0.3);
  demo.split->resize(500, 300);
  advanceClock(0.3);
  EXPECT_EQ(demo.split->originalLeftViewWidth(), 320) << "the width when the burst began";
  demo.split->setLeftViewWidth(260);
  EXPECT_EQ(demo.split->originalLeftViewWidth(), 320);
  advanceClock(0.6);
  EXPECT_EQ(demo.split->originalLeftViewWidth(), 260) << "after the burst: the current width";
  (void)during;
}

TEST_F(SplitViewThin, TheDividerColumnIsGrey075AtThePosition) {
  demo.split->setLeftViewWidth(333);
  QImage image = grab(*demo.window, "thin");
  EXPECT_TRUE(regionIs(image, QRectF(333, 0, 1, 300), grey(0.75), 1));
  EXPECT_TRUE(colourIs(image, QPointF(332.5, 100), splitviewtest::kLeftColour));
  EXPECT_TRUE(colourIs(image, QPointF(334.5, 100), splitviewtest::kRightColour));
}

TEST_F(SplitViewThin, EveryMoveIsAnnouncedBeforeAndAfter) {
  std::vector<std::string> heard;
  auto token = [&](const char *name) {
    return NotificationCenter::defaultCenter().addObserver(
        this, name, demo.split, [&heard, name](const Notification &) { heard.push_back(name); });
  };
  token(kKXSplitViewWillResizeSubviewsNotification);
  token(kKXSplitViewDidResizeSubviewsNotification);
  int before = demo.limits.didResize;
  demo.split->setLeftViewWidth(222);
  NotificationCenter::defaultCenter().removeObserver(this);
  EXPECT_EQ(heard, (std::vector<std::string>{kKXSplitViewWillResizeSubviewsNotification,
                                             kKXSplitViewDidResizeSubviewsNotification}));
  EXPECT_EQ(demo.limits.didResize, before + 1);
}

TEST_F(SplitViewThin, TheThumbShowsTheSplitViewsCursorWhenHovered) {
  demo.split->setLeftViewWidth(400);
  QTest::mouseMove(demo.bar, QPoint(390, 10));
  EXPECT_EQ(demo.bar->cursor().shape(), Qt::BitmapCursor) << "resize-left at the maximum";
  demo.split->setLeftViewWidth(300);
  QTest::mouseMove(demo.bar, QPoint(290, 10));
  EXPECT_EQ(demo.bar->cursor().shape(), Qt::SplitHCursor) << "left-right between the limits";
  // The one-way cursors are images of their own, one the mirror of the other.
  QImage left = KXThinSplitView::cursorForChoice(KXSplitCursor::ResizeLeft).pixmap().toImage();
  QImage right = KXThinSplitView::cursorForChoice(KXSplitCursor::ResizeRight).pixmap().toImage();
  ASSERT_FALSE(left.isNull());
  EXPECT_NE(left, right);
  EXPECT_EQ(left, right.mirrored(true, false));
}

namespace {

// Keeps the left pane's width when the split view is resized (the last
// pane takes the change).
class KeepLeft : public splitviewtest::Limits {
public:
  bool resizeSubviewsWithOldSize(std::vector<KXRect> &frames, const KXRect &bounds, double dividerThickness,
                                 const KXPoint &) override {
    frames[1].x = frames[0].width + dividerThickness;
    frames[1].width = bounds.width - frames[1].x;
    return true;
  }
};

} // namespace

TEST_F(SplitViewThin, TheDelegateMayLayThePanesOutOnResize) {
  KeepLeft keep;
  demo.split->setDelegate(&keep);
  demo.split->setLeftViewWidth(320);
  demo.split->resize(800, 300);
  EXPECT_EQ(demo.split->leftViewWidth(), 320);
  EXPECT_EQ(demo.right->geometry(), QRect(321, 0, 479, 300));
  demo.split->setDelegate(&demo.limits);
}

TEST(SplitViewThinSetUp, ExactlyTwoPanes) {
  KXThinSplitView split;
  split.addWidget(new QWidget);
  split.addWidget(new QWidget);
  split.addWidget(new QWidget);
  try {
    split.awakeFromNib();
    ADD_FAILURE() << "three panes accepted";
  } catch (const AssertionFailure &e) {
    EXPECT_STREQ(e.what(), "Must have exactly two subviews in a KXThinSplitView.");
  }
}

// --- the smooth split view ---------------------------------------------------

namespace {

// A 300 x 400 window stacked by a smooth split view in three panes of
// 120, 120 and 142 pixels (two dividers of 9), its defaults in a scratch
// file.
class SplitViewSmooth : public GuiTest {
protected:
  void SetUp() override {
    GuiTest::SetUp();
    window = std::make_unique<QWidget>();
    window->resize(300, 400);
    split = new KXSmoothSplitView(Qt::Vertical, window.get());
    split->setGeometry(0, 0, 300, 400);
    const QColor colours[3] = {QColor(0xc0, 0x30, 0x30), QColor(0x30, 0xa0, 0x40), QColor(0x30, 0x50, 0xc0)};
    for (const QColor &c : colours)
      split->addWidget(new Pane(c));
    split->setUserDefaults(&defaults);
    split->setSizes({120, 120, 142});
  }
  void show() {
    showAndWait(*window);
    ASSERT_EQ(split->sizes(), (QList<int>{120, 120, 142}));
  }
  // What Python's plistlib reads from the defaults file under the key: the
  // type names and values, "absent" without the key, "no file" without
  // the file.
  std::string judge() {
    const char *script = "import os, plistlib, sys\n"
                         "if not os.path.exists(sys.argv[1]):\n"
                         "    print('no file'); sys.exit(0)\n"
                         "with open(sys.argv[1], 'rb') as f:\n"
                         "    d = plistlib.load(f)\n"
                         "v = d.get('partitionSplitView')\n"
                         "print('absent' if v is None else ' '.join('%s:%g' % (type(x).__name__, x) for x in v))\n";
    std::string out = testsupport::run_tool_ok({"python3", "-c", script, path});
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    return out;
  }
  void dragDivider(int index, int by) {
    QSplitterHandle *handle = split->handle(index);
    QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(150, 4));
    QTest::mouseMove(handle, QPoint(150, 4 + by));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(150, 4 + by));
  }
  void store(const plist::Value &value) {
    UserDefaults writer("test", path);
    ASSERT_TRUE(writer.setObject("partitionSplitView", value));
    ASSERT_TRUE(defaults.synchronize());
  }

  testsupport::TempDir dir;
  std::string path = dir.file("defaults.plist");
  UserDefaults defaults{"test", path};
  std::unique_ptr<QWidget> window;
  KXSmoothSplitView *split = nullptr;
};

} // namespace

TEST_F(SplitViewSmooth, AMovedDividerStoresThePaneHeightsAsReals) {
  REQUIRE_TOOL("python3");
  split->setSaveName("partitionSplitView");
  show();
  EXPECT_EQ(judge(), "no file") << "showing is no change of the panes";
  dragDivider(1, 30);
  EXPECT_EQ(split->sizes(), (QList<int>{150, 90, 142}));
  EXPECT_EQ(judge(), "float:150 float:90 float:142");
  window->resize(300, 420);
  QList<int> after = split->sizes();
  ASSERT_EQ(after.size(), 3);
  EXPECT_EQ(judge(), "float:" + std::to_string(after[0]) + " float:" + std::to_string(after[1]) + " float:" +
                         std::to_string(after[2]))
      << "saved after a window resize too";
}

TEST_F(SplitViewSmooth, WithoutASaveNameNothingIsWritten) {
  REQUIRE_TOOL("python3");
  show();
  dragDivider(1, 30);
  window->resize(300, 430);
  split->saveSizesToDefaults();
  EXPECT_EQ(split->sizes().value(0), 150);
  EXPECT_EQ(judge(), "no file");
}

TEST_F(SplitViewSmooth, RestoringSizes) {
  struct Case {
    const char *what;
    std::optional<plist::Value> stored;
    QList<int> sizes;
  };
  const Case cases[] = {
      {"all three", plist::Value(plist::Array{plist::Value(100.0), plist::Value(130.0), plist::Value(152.0)}),
       {100, 130, 152}},
      {"fewer numbers than panes: the first panes only",
       plist::Value(plist::Array{plist::Value(150.0), plist::Value(90.0)}), {150, 90, 142}},
      {"integers are numbers too", plist::Value(plist::Array{plist::Value(110), plist::Value(130)}), {110, 130, 142}},
      {"an absent key", std::nullopt, {120, 120, 142}},
      {"not an array", plist::Value("150 90"), {120, 120, 142}},
      {"not only numbers", plist::Value(plist::Array{plist::Value(150.0), plist::Value("ninety")}), {120, 120, 142}},
  };
  split->setSaveName("partitionSplitView");
  show();
  const QRect third = split->widget(2)->geometry();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    split->setSizes({120, 120, 142});
    if (c.stored)
      store(*c.stored);
    else
      ASSERT_TRUE(defaults.removeObject("partitionSplitView"));
    split->restoreSizesFromDefaults();
    EXPECT_EQ(split->sizes(), c.sizes);
    if (c.sizes[2] == 142) {
      EXPECT_EQ(split->widget(2)->geometry(), third) << "the last pane keeps its frame";
    }
  }
}

TEST_F(SplitViewSmooth, TheDividerIsAGradientBetweenTwoLines) {
  show();
  QImage image = grab(*window, "smooth");
  // The first divider spans rows 120 to 128.
  for (double x : {10.5, 60.5, 290.5}) {
    SCOPED_TRACE(x);
    EXPECT_TRUE(colourIs(image, QPointF(x, 120.5), grey(0.75), 1)) << "top line";
    EXPECT_TRUE(colourIs(image, QPointF(x, 128.5), grey(0.75), 1)) << "bottom line";
    int top = qGray(colourAt(image, QPointF(x, 121.5)).rgb());
    int lower = qGray(colourAt(image, QPointF(x, 126.5)).rgb());
    EXPECT_GT(top, lower) << "lighter at its top";
    EXPECT_GE(top, int(0.97 * 255));
    EXPECT_TRUE(colourIs(image, QPointF(x, 126.5), grey(0.92), 2)) << "the base in its lower half";
  }
}

TEST_F(SplitViewSmooth, TheDividerKeepsTheDelegatesLimits) {
  splitviewtest::Limits limits;
  limits.minimum = 100;
  limits.maximum = 200;
  split->setDelegate(&limits);
  show();
  dragDivider(1, -60);
  EXPECT_EQ(split->sizes().value(0), 100);
  dragDivider(1, 200);
  EXPECT_EQ(split->sizes().value(0), 200);
  split->setDelegate(nullptr);
}

// --- the title strip ---------------------------------------------------------

TEST_F(SplitViewThin, TitleStripGradientLineAndText) {
  KXSplitTitle title(QStringLiteral("Partitions"));
  title.resize(200, 20);
  QImage image = grab(title, "title");
  for (double x : {2.5, 150.5}) {
    SCOPED_TRACE(x);
    int top = qGray(colourAt(image, QPointF(x, 0.5)).rgb());
    int below = qGray(colourAt(image, QPointF(x, 15.5)).rgb());
    EXPECT_GT(top, below) << "lighter at the top than below 0.6 of the height";
    EXPECT_TRUE(colourIs(image, QPointF(x, 15.5), grey(0.9), 2));
    EXPECT_TRUE(colourIs(image, QPointF(x, 19.5), grey(0.75), 1)) << "the bottom row";
  }
  // The text: nothing dark left of x 4, dark ink from there on, and the ink
  // centred vertically.
  const qreal ratio = image.devicePixelRatio();
  int firstInk = -1, inkTop = image.height(), inkBottom = -1;
  for (int x = 0; x < int(100 * ratio) && x < image.width(); ++x)
    for (int y = 0; y < int(19 * ratio); ++y)
      if (qGray(image.pixel(x, y)) < 128) {
        if (firstInk < 0)
          firstInk = x;
        inkTop = std::min(inkTop, y);
        inkBottom = std::max(inkBottom, y);
      }
  ASSERT_GE(firstInk, 0) << "no text drawn";
  EXPECT_GE(firstInk / ratio, 4.0);
  EXPECT_LT(firstInk / ratio, 6.0);
  double middle = (inkTop + inkBottom + 1) / 2.0 / ratio;
  EXPECT_NEAR(middle, 10, 3) << "centred vertically";
}
