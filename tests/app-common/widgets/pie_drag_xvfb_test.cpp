// A slice payload dragged for real under Xvfb with xdotool from another
// program onto the chart's free space: the drag reaches the chart, which
// refuses it (no band, no clone, the drag ends with no action).
//
// (A wedge dragged out of the chart onto its own free space is tested
// offscreen: under Xvfb without a window manager Qt's drag within one
// process stops delivering positions after the first one.)
#include <QImage>
#include <cmath>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app-common/widgets/pie_probes.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/x11_session.h"

using namespace uitest;

namespace {

// The global rectangle a probe printed on the line beginning with `word`.
QRect rectangleFrom(const GuiProgram &program, const std::string &word) {
  for (const std::string &line : program.lines()) {
    std::istringstream in(line);
    std::string first;
    int x = 0, y = 0, w = 0, h = 0;
    if (in >> first >> x >> y >> w >> h && first == word)
      return QRect(x, y, w, h);
  }
  return {};
}

size_t linesBeginning(const GuiProgram &program, const std::string &prefix) {
  size_t n = 0;
  for (const std::string &line : program.lines())
    n += line.rfind(prefix, 0) == 0;
  return n;
}

bool moveTo(XSession &session, QPointF p) {
  return session
      .xdotool({"mousemove", "--sync", std::to_string(std::lround(p.x())), std::to_string(std::lround(p.y()))})
      .succeeded();
}

// Moves the pointer from `from` to `to` in `steps` motions.
bool glide(XSession &session, QPointF from, QPointF to, int steps = 20) {
  for (int i = 1; i <= steps; i++)
    if (!moveTo(session, from + (to - from) * (double(i) / steps)))
      return false;
  return true;
}

// The band one pixel inside the free space's arc, at 350 degrees: far from
// where the pointer and the dragged picture are.
bool bandShown(const QImage &screen, QPointF centre, double radius) {
  const QColor c = colourAt(screen, pietest::pointAt(centre, radius - 1.5, 350));
  // The free space is near black; the highlight is the palette's blue.
  return c.blue() > 120;
}

class PieDragUnderXvfb : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_XVFB();
    server = &testsupport::shared_xvfb();
    pie = std::make_unique<GuiProgram>(*server, std::vector<std::string>{TAMSEL_PIE_DRAG_PROBE});
    ASSERT_TRUE(pie->started()) << pie->error();
    ASSERT_TRUE(pie->waitForLine("ready")) << "the chart never said it was ready:\n" << pie->finish().error;
    chart = rectangleFrom(*pie, "pie");
    ASSERT_EQ(chart.width(), 400);
    session = std::make_unique<XSession>(*server);
    window = session->waitForWindow("^Tamsel Gallery: pie drag$");
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(session->focus(window));
    centre = QPointF(chart.x() + 200, chart.y() + 200);
    const QImage before = session->screenshot("before");
    ASSERT_FALSE(before.isNull());
    ASSERT_FALSE(bandShown(before, centre, radius)) << "no band before a drag";
  }
  void TearDown() override {
    if (pie) {
      TaskResult ended = pie->finish();
      EXPECT_TRUE(ended.succeeded()) << "the chart ended with status " << ended.exitStatus << ":\n" << ended.error;
    }
  }
  // Screenshots until `wanted` holds of the band, or the attempts run out.
  bool bandBecomes(bool wanted, const std::string &name) {
    for (int attempt = 0; attempt < 40; attempt++) {
      const QImage screen = session->screenshot(name);
      if (!screen.isNull() && bandShown(screen, centre, radius) == wanted)
        return true;
    }
    return false;
  }

  const testsupport::XvfbServer *server = nullptr;
  std::unique_ptr<GuiProgram> pie;
  std::unique_ptr<XSession> session;
  std::string window;
  QRect chart;
  QPointF centre;
  const double radius = 160;
};

} // namespace

TEST_F(PieDragUnderXvfb, AnotherProgramsPayloadIsRefused) {
  GuiProgram foreign(*server, {TAMSEL_PIE_DRAG_PROBE, "--foreign"});
  ASSERT_TRUE(foreign.started()) << foreign.error();
  ASSERT_TRUE(foreign.waitForLine("ready")) << foreign.finish().error;
  const QRect source = rectangleFrom(foreign, "foreign");
  ASSERT_EQ(source.width(), 200);
  ASSERT_FALSE(session->waitForWindow("^Tamsel Foreign Slice$").empty());

  const QPointF from = QPointF(source.center()), over = pietest::pointAt(centre, 100, 300);
  ASSERT_TRUE(moveTo(*session, from));
  ASSERT_TRUE(session->xdotool({"mousedown", "1"}).succeeded());
  ASSERT_TRUE(glide(*session, from, over, 30));
  ASSERT_TRUE(pie->waitForLine("entered")) << "the foreign drag never reached the chart";
  ASSERT_TRUE(glide(*session, over, over + QPointF(6, 0), 3));
  // Give the chart every chance to light the band: the state must stay.
  const QImage hovering = session->screenshot("foreign-hovering");
  EXPECT_FALSE(bandShown(hovering, centre, radius)) << "a foreign payload lit the band";
  ASSERT_TRUE(session->xdotool({"mouseup", "1"}).succeeded());
  ASSERT_TRUE(foreign.waitForLine("drag ended 0")) << "the foreign drag was not refused";
  // The chart would have printed a clone before the foreign drag heard back.
  EXPECT_FALSE(pie->waitForLine("clone 1", 1000));
  EXPECT_EQ(linesBeginning(*pie, "clone "), 0u);
  TaskResult ended = foreign.finish();
  EXPECT_TRUE(ended.succeeded()) << ended.error;
}
