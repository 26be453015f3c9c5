// The thin split view in a real window under Xvfb: a real drag of the
// status bar's thumb moves the divider, a real double-click on the thumb
// restores the optimal width, and the screenshot's divider column is where
// the split view says it is.
#include <QColor>
#include <QImage>
#include <QPoint>
#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>

#include "tests/app-common/widgets/splitview_demo.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/pixel_probes.h"
#include "tests/support/ui/x11_session.h"

using namespace uitest;

namespace {

QColor grey(double v) {
  int g = int(std::lround(v * 255));
  return QColor(g, g, g);
}

std::map<std::string, QPoint> places(const std::vector<std::string> &lines) {
  std::map<std::string, QPoint> result;
  for (const std::string &line : lines) {
    std::istringstream in(line);
    std::string name;
    int x, y;
    if (in >> name >> x >> y)
      result[name] = QPoint(x, y);
  }
  return result;
}


// The divider column at `x` of the split view in a screenshot, with the
// panes' colours on either side.
void expectDividerAt(const QImage &screen, QPoint split, int x) {
  for (int y : {40, 150, 260}) {
    SCOPED_TRACE(y);
    EXPECT_TRUE(colourIs(screen, QPointF(split + QPoint(x, y)) + QPointF(0.5, 0.5), grey(0.75), 1));
    EXPECT_TRUE(colourIs(screen, QPointF(split + QPoint(x - 1, y)) + QPointF(0.5, 0.5), splitviewtest::kLeftColour));
    EXPECT_TRUE(colourIs(screen, QPointF(split + QPoint(x + 1, y)) + QPointF(0.5, 0.5), splitviewtest::kRightColour));
  }
}

} // namespace

TEST(SplitViewUnderXvfb, ARealDragAndDoubleClickOnTheThumbMoveTheDivider) {
  REQUIRE_XVFB();
  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  GuiProgram probe(server, {TAMSEL_SPLITVIEW_PROBE});
  ASSERT_TRUE(probe.started()) << probe.error();
  ASSERT_TRUE(probe.waitForLine("ready")) << "the probe never said it was ready:\n" << probe.finish().error;
  std::map<std::string, QPoint> where = places(probe.lines());
  ASSERT_TRUE(where.count("bar") && where.count("split"));
  const QPoint bar = where["bar"], split = where["split"];

  XSession x(server);
  std::string window = x.waitForWindow("^Thin Split View$");
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(x.waitForPixel(split + QPoint(300, 150), grey(0.75), "painted", 1));
  expectDividerAt(x.screenshot("start"), split, 300);
  ASSERT_TRUE(x.focus(window));

  // Grab the thumb at 290 and drag it 40 to the right, in two steps.
  TaskResult drag = x.xdotool({"mousemove", "--sync", std::to_string(bar.x() + 290), std::to_string(bar.y() + 10),
                               "mousedown", "1", "mousemove", "--sync", std::to_string(bar.x() + 310),
                               std::to_string(bar.y() + 10), "mousemove", "--sync", std::to_string(bar.x() + 330),
                               std::to_string(bar.y() + 10), "mouseup", "1"});
  ASSERT_TRUE(drag.succeeded()) << drag.error;
  ASSERT_TRUE(probe.waitForLine("width 340")) << "the divider did not follow the drag";
  ASSERT_TRUE(x.waitForPixel(split + QPoint(340, 150), grey(0.75), "moved", 1));
  expectDividerAt(x.screenshot("dragged"), split, 340);

  // The thumb now ends at 341: a double-click on it goes to 250.
  TaskResult dclick = x.xdotool({"mousemove", "--sync", std::to_string(bar.x() + 330), std::to_string(bar.y() + 10),
                                 "click", "--repeat", "2", "--delay", "80", "1"});
  ASSERT_TRUE(dclick.succeeded()) << dclick.error;
  ASSERT_TRUE(probe.waitForLine("width 250")) << "no optimal width after the double-click";
  ASSERT_TRUE(x.waitForPixel(split + QPoint(250, 150), grey(0.75), "optimal", 1));
  expectDividerAt(x.screenshot("optimal"), split, 250);

  TaskResult ended = probe.finish();
  EXPECT_TRUE(ended.succeeded()) << "the probe ended with status " << ended.exitStatus << ":\n" << ended.error;
}
