// The pie chart in a real window under Xvfb: the wedge boundaries along the
// circle of 0.6 r on the screenshot (import) are those of the view's own
// grab and those the sizes say.
#include <QImage>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "tests/app-common/widgets/pie_probes.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/artefacts.h"
#include "tests/support/ui/x11_session.h"

using namespace uitest;

TEST(PieUnderXvfb, ScreenshotShowsTheSameBoundariesAsTheGrab) {
  REQUIRE_XVFB();
  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  const std::string grabPath = artefactFolder() + "/grab.png";
  GuiProgram probe(server, {TAMSEL_PIE_WINDOW_PROBE, grabPath});
  ASSERT_TRUE(probe.started()) << probe.error();
  ASSERT_TRUE(probe.waitForLine("ready")) << "the probe never said it was ready:\n" << probe.finish().error;
  recordArtefact(grabPath);
  int x = 0, y = 0, w = 0, h = 0;
  for (const std::string &line : probe.lines()) {
    std::istringstream in(line);
    std::string word;
    if (in >> word && word == "pie")
      in >> x >> y >> w >> h;
  }
  ASSERT_EQ(w, 400);
  ASSERT_EQ(h, 400);

  XSession session(server);
  const std::string window = session.waitForWindow("^Tamsel Gallery: pie$");
  ASSERT_FALSE(window.empty()) << "no window titled \"Tamsel Gallery: pie\"";
  const QPointF centre(x + w / 2.0, y + h / 2.0);
  const double radius = 0.4 * w;
  // Wait until the chart is painted: the background's top-left pixel.
  ASSERT_TRUE(session.waitForPixel(QPoint(x + 1, y), QColor(255, 255, 255), "screen", 3));
  QImage screen = session.screenshot("screen");
  ASSERT_FALSE(screen.isNull());
  QImage grabbed(QString::fromStdString(grabPath));
  ASSERT_FALSE(grabbed.isNull()) << grabPath;

  const std::vector<double> onScreen = pietest::wedgeBoundaries(screen, centre, 0.6 * radius);
  const std::vector<double> inGrab = pietest::wedgeBoundaries(grabbed, QPointF(w / 2.0, h / 2.0), 0.6 * radius);
  EXPECT_TRUE(anglesAre(onScreen, {0, 36, 126, 144, 252}, 1.0));
  EXPECT_TRUE(anglesAre(onScreen, inGrab, 0.25)) << "the screenshot and the grab agree";

  TaskResult ended = probe.finish();
  EXPECT_TRUE(ended.succeeded()) << "the probe ended with status " << ended.exitStatus << ", signal "
                                 << ended.terminationSignal << ":\n"
                                 << ended.error;
}
