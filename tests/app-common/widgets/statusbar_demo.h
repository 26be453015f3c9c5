// What the status bar tests show, offscreen and in a real window: a window
// whose bar holds three 150-pixel items on 400 (the third taken off) with a
// split view connected, and a window whose bar hangs three tabs over pages
// of their own colours; and the probes that judge the first bar's look.
#pragma once

#include <QAccessible>
#include <QColor>
#include <QCursor>
#include <QEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPointF>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

#include "app-common/widgets/KXStatusBar.h"
#include "tests/support/ui/pixel_probes.h"

namespace statusbartest {

inline QColor grey(double v) {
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
  QAccessibleInterface *firstSplitterAccessible() const override { return splitter; }

  std::vector<Press> events;
  std::optional<QCursor> cursor;
  QAccessibleInterface *splitter = nullptr;
};

// A window of `width` x 60 with a bar and transparent items of the given
// widths, 19 high under the top line, placed from left to right.
struct BarWindow {
  BarWindow(int width, const std::vector<int> &itemWidths) : window(std::make_unique<QWidget>()) {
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
  std::unique_ptr<QWidget> window;
  KXStatusBar *bar = nullptr;
  std::vector<QWidget *> items;
};

// The bar of three 150-pixel items on 400 with a split view.
struct ItemsDemo : BarWindow {
  ItemsDemo() : BarWindow(400, {150, 150, 150}) { bar->setSplitView(&split); }
  SplitViewDouble split;
};

// A page that paints one colour.
class Page : public QWidget {
public:
  explicit Page(QColor colour) : colour_(colour) {}

protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.fillRect(rect(), colour_);
  }

private:
  QColor colour_;
};

inline const QColor kPageColours[3] = {QColor(0xc0, 0x30, 0x30), QColor(0x30, 0xa0, 0x40), QColor(0x30, 0x50, 0xc0)};

// A 400 x 120 window: three pages above a bar with the tabs "One", "Two",
// "Three", the second selected.
struct TabsDemo {
  TabsDemo() : window(std::make_unique<QWidget>()) {
    window->resize(400, 120);
    tabs = new KXTabViewWithStatusBarTabs(window.get());
    tabs->setGeometry(0, 0, 400, 100);
    const char *labels[3] = {"One", "Two", "Three"};
    for (int i = 0; i < 3; ++i)
      tabs->addTab(new Page(kPageColours[i]), labels[i]);
    tabs->setCurrentIndex(1);
    bar = new KXStatusBar(window.get());
    bar->setTabView(tabs);
  }
  // The middle of tab `i` in the bar's coordinates.
  QPointF tabCentre(int i) const { return QPointF(9.5 + (i + 0.5) * bar->tabWidth(), 9); }

  std::unique_ptr<QWidget> window;
  KXTabViewWithStatusBarTabs *tabs = nullptr;
  KXStatusBar *bar = nullptr;
};

// The look of ItemsDemo's bar in `image`, the bar's top-left at `origin`:
// the top line, the background's rows, dividers after the two items on the
// bar, three dots after the row's end (301) and the thumb's grip.
inline void expectItemsDemoLook(const QImage &image, QPointF origin) {
  using uitest::colourAt;
  using uitest::colourIs;
  using uitest::regionIs;
  auto at = [&](double x, double y) { return origin + QPointF(x, y); };
  for (double x : {40.5, 220.5, 340.5}) {
    SCOPED_TRACE(x);
    EXPECT_TRUE(colourIs(image, at(x, 0.5), grey(0.6), 1)) << "the top line";
    EXPECT_GT(qGray(colourAt(image, at(x, 1.25)).rgb()), int(0.98 * 255)) << "near white under it";
    EXPECT_TRUE(colourIs(image, at(x, 9.5), grey(0.95), 2)) << "just above the middle";
    for (double y : {10.5, 14.5, 19.5})
      EXPECT_TRUE(colourIs(image, at(x, y), grey(0.9), 2)) << "lower half at " << y;
  }
  // Dividers at each fixed item's right edge (no margin: they fill the bar).
  for (double x : {150.0, 301.0})
    EXPECT_TRUE(regionIs(image, QRectF(at(x, 1), QSizeF(1, 19)), grey(0.75), 1)) << "divider at " << x;
  // Three dots of diameter 2 half a bar height past the row's end.
  const double cx = 301 + 10;
  for (double c : {cx, cx + 4, cx + 8}) {
    int darkest = 255;
    for (double dy : {-0.5, 0.5})
      for (double dx : {-0.5, 0.5})
        darkest = std::min(darkest, qGray(colourAt(image, at(c + dx * 0.99, 10 + dy * 0.99)).rgb()));
    EXPECT_LT(darkest, 140) << "a dot at " << c;
    EXPECT_GE(darkest, int(0.4 * 255) - 2) << "no darker than 0.4 at " << c;
    EXPECT_TRUE(colourIs(image, at(c, 7.5), grey(0.95), 3)) << "above the dot at " << c;
    EXPECT_TRUE(colourIs(image, at(c + 2, 10.5), grey(0.9), 3)) << "between dots at " << c;
  }
  // The grip: dark lines at 387, 390, 393 (rows 5 to 14), white highlights
  // one right and one down.
  for (int i = 0; i < 3; ++i) {
    double x0 = 387 + 3 * i;
    EXPECT_TRUE(regionIs(image, QRectF(at(x0, 5), QSizeF(1, 10)), grey(0.4), 1)) << "grip line " << i;
    EXPECT_TRUE(regionIs(image, QRectF(at(x0 + 1, 6), QSizeF(1, 10)), Qt::white, 1)) << "highlight " << i;
    EXPECT_TRUE(colourIs(image, at(x0 + 0.5, 15.5), grey(0.9), 2)) << "below line " << i;
  }
  EXPECT_TRUE(colourIs(image, at(386.5, 10.5), grey(0.9), 2));
}

} // namespace statusbartest
