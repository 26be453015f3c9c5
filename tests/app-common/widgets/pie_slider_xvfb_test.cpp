// The pie chart's resize handle dragged for real under Xvfb: xdotool
// presses the handle, moves the pointer along the rim in steps well past
// the maximum and releases; the data source is told once that the drag
// began and once that it ended, at the maximum, and the screenshot shows
// the resized wedge ending there.
#include <QImage>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <sstream>
#include <string>

#include "tests/app-common/widgets/pie_probes.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/x11_session.h"

using namespace uitest;

TEST(PieSliderUnderXvfb, DraggingTheHandlePastTheMaximumStopsThere) {
  REQUIRE_XVFB();
  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  GuiProgram probe(server, {TAMSEL_PIE_SLIDER_PROBE});
  ASSERT_TRUE(probe.started()) << probe.error();
  ASSERT_TRUE(probe.waitForLine("ready")) << "the probe never said it was ready:\n" << probe.finish().error;
  int x = 0, y = 0, w = 0, h = 0, hx = 0, hy = 0;
  for (const std::string &line : probe.lines()) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "pie")
      in >> x >> y >> w >> h;
    else if (word == "handle")
      in >> hx >> hy;
  }
  ASSERT_EQ(w, 400);
  XSession session(server);
  const std::string window = session.waitForWindow("^Tamsel Pie Slider$");
  ASSERT_FALSE(window.empty()) << "no window titled \"Tamsel Pie Slider\"";
  ASSERT_TRUE(session.focus(window));

  // Round the rim counter-clockwise from the handle (at 0.45 of the
  // circle) to 0.45 + 1.2 turns, 4 degrees a step, each step its own
  // motion so that no two are merged into a jump of half a turn.
  const QPointF centre(x + w / 2.0, y + h / 2.0);
  const double radius = std::hypot(hx - centre.x(), hy - centre.y());
  double angle = std::atan2(centre.y() - hy, hx - centre.x()) * 180 / std::numbers::pi;
  const auto moveTo = [&](double degrees) {
    const QPointF p = pietest::pointAt(centre, radius, degrees);
    return session.xdotool({"mousemove", "--sync", std::to_string(std::lround(p.x())), std::to_string(std::lround(p.y()))})
        .succeeded();
  };
  ASSERT_TRUE(moveTo(angle));
  ASSERT_TRUE(session.xdotool({"mousedown", "1"}).succeeded());
  ASSERT_TRUE(probe.waitForLine("will 1")) << "the drag did not begin";
  for (int step = 0; step < 108; ++step)
    ASSERT_TRUE(moveTo(angle += 4));
  ASSERT_TRUE(session.xdotool({"mouseup", "1"}).succeeded());
  ASSERT_TRUE(probe.waitForLine("did 1 0.4000")) << "the drag did not end at the maximum";
  int wills = 0, dids = 0;
  for (const std::string &line : probe.lines()) {
    wills += line.rfind("will ", 0) == 0;
    dids += line.rfind("did ", 0) == 0;
  }
  EXPECT_EQ(wills, 1);
  EXPECT_EQ(dids, 1);

  // The screenshot: boundaries at 0, 0.2, 0.6 (the resized slice's end)
  // and 0.75 of the circle, along 0.6 of the chart's radius.
  const double chartRadius = 0.4 * w;
  QImage screen;
  for (int attempt = 0; attempt < 50; ++attempt) {
    screen = session.screenshot("screen");
    ASSERT_FALSE(screen.isNull());
    if (anglesAre(pietest::wedgeBoundaries(screen, centre, 0.6 * chartRadius), {0, 72, 216, 270}, 1.0))
      break;
  }
  EXPECT_TRUE(anglesAre(pietest::wedgeBoundaries(screen, centre, 0.6 * chartRadius), {0, 72, 216, 270}, 1.0));
  TaskResult ended = probe.finish();
  EXPECT_TRUE(ended.succeeded()) << "the probe ended with status " << ended.exitStatus << ":\n" << ended.error;
}
