// What the split-view tests show, offscreen and in a real window: a
// 600 x 300 window split by a thin split view, its left pane with a status
// bar along the bottom whose thumb drags the divider, under a delegate
// with a minimum of 180, a maximum of 400 and a left pane that may
// collapse; the divider starts at 300 and the optimal width is 250.
#pragma once

#include <QColor>
#include <QPaintEvent>
#include <QPainter>
#include <QWidget>
#include <memory>
#include <optional>

#include "app-common/widgets/KXSplitViewCore.h"
#include "app-common/widgets/KXStatusBar.h"
#include "app-common/widgets/KXThinSplitView.h"

namespace splitviewtest {

class Limits : public KXSplitViewDelegate {
public:
  std::optional<double> minimum = 180, maximum = 400;
  std::optional<bool> collapse = true;
  int didResize = 0;

  std::optional<double> constrainMinCoordinate(double, int) override { return minimum; }
  std::optional<double> constrainMaxCoordinate(double, int) override { return maximum; }
  std::optional<bool> canCollapseSubview(int) override { return collapse; }
  void splitViewDidResizeSubviews() override { ++didResize; }
};

// A pane that paints one colour.
class Pane : public QWidget {
public:
  explicit Pane(QColor colour, QWidget *parent = nullptr) : QWidget(parent), colour_(colour) {}

protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.fillRect(rect(), colour_);
  }

private:
  QColor colour_;
};

inline const QColor kLeftColour(0x30, 0x60, 0xb0);
inline const QColor kRightColour(0xf0, 0xe0, 0x90);

struct ThinDemo {
  ThinDemo() : window(std::make_unique<QWidget>()) {
    window->resize(600, 300);
    split = new KXThinSplitView(window.get());
    split->setGeometry(0, 0, 600, 300);
    left = new Pane(kLeftColour);
    right = new Pane(kRightColour);
    left->resize(300, 300);
    split->addWidget(left);
    split->addWidget(right);
    split->setDelegate(&limits);
    split->setOptimalWidth(250);
    split->awakeFromNib();
    split->setSizes({300, 299});
    bar = new KXStatusBar(left);
    bar->setSplitView(split);
  }
  ~ThinDemo() { bar->setSplitView(nullptr); }

  Limits limits;
  std::unique_ptr<QWidget> window;
  KXThinSplitView *split = nullptr;
  Pane *left = nullptr, *right = nullptr;
  KXStatusBar *bar = nullptr;
};

} // namespace splitviewtest
