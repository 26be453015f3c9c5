// The unit field in a real window under Xvfb: the real pointer over the
// capsule turns it active, a real click opens the unit menu, and Down and
// Return pick "Auto", after which the screen shows what the field's own
// grab shows.
#include <QImage>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/fixtures.h"
#include "tests/support/ui/artefacts.h"
#include "tests/support/ui/pixel_probes.h"
#include "tests/support/ui/x11_session.h"

using namespace uitest;

namespace {

struct Places {
  std::map<std::string, QRect> rects;
  std::map<std::string, QColor> colours;
};

Places placesIn(const std::vector<std::string> &lines) {
  Places places;
  for (const std::string &line : lines) {
    std::istringstream in(line);
    std::string name, colour;
    int x, y, w, h;
    if (!(in >> name))
      continue;
    if (name.rfind("fill-", 0) == 0 && in >> colour)
      places.colours[name] = QColor(QString::fromStdString(colour));
    else if (in >> x >> y >> w >> h)
      places.rects[name] = QRect(x, y, w, h);
  }
  return places;
}

} // namespace

TEST(UnitFieldUnderXvfb, HoverClickAndAutoFromTheKeyboard) {
  REQUIRE_XVFB();
  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  const std::string grabPath = artefactFolder() + "/grab.png";
  GuiProgram probe(server, {TAMSEL_UNIT_FIELD_PROBE, grabPath});
  ASSERT_TRUE(probe.started()) << probe.error();
  ASSERT_TRUE(probe.waitForLine("ready")) << "the probe never said it was ready:\n" << probe.finish().error;
  Places at = placesIn(probe.lines());
  ASSERT_TRUE(at.rects.count("window") && at.rects.count("capsule"));
  ASSERT_TRUE(at.colours.count("fill-rest") && at.colours.count("fill-active"));
  const QRect window = at.rects["window"];
  const QRect capsule = at.rects["capsule"];
  // On the capsule's axis, just inside its left end (clear of the text).
  const QPoint fill(capsule.x() + capsule.height() / 2 + 1, capsule.y() + capsule.height() / 2);

  XSession x(server);
  const std::string id = x.waitForWindow("^Tamsel Unit Field$");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(x.focus(id));
  ASSERT_TRUE(x.waitForPixel(fill, at.colours["fill-rest"], "rest", 3));

  // The real pointer onto the capsule.
  x.xdotool({"mousemove", std::to_string(fill.x()), std::to_string(fill.y())});
  ASSERT_TRUE(x.waitForPixel(fill, at.colours["fill-active"], "hovered", 3));

  ASSERT_TRUE(x.click(fill));
  ASSERT_TRUE(probe.waitForLine("menu shown"));
  ASSERT_TRUE(x.key("Down"));
  ASSERT_TRUE(x.key("Return"));
  // The number stays; the capsule names the unit the chooser picked.
  EXPECT_TRUE(probe.waitForLine("unit 100 shown MiB number 5000000"));
  ASSERT_TRUE(probe.waitForLine("grabbed"));
  recordArtefact(grabPath);
  QImage grabbed(QString::fromStdString(grabPath));
  ASSERT_FALSE(grabbed.isNull()) << grabPath;

  // The screen shows the field as its grab does (polled: the repaint after
  // the menu closed may still be on its way).
  const QRect field(20, 14, 220, 26);
  int differing = -1;
  QImage screen;
  for (int attempt = 0; attempt < 50 && differing != 0; ++attempt) {
    screen = x.screenshot("chosen");
    ASSERT_FALSE(screen.isNull());
    differing = differingPixels(screen.copy(field.translated(window.topLeft())), grabbed.copy(field), 8).count();
  }
  EXPECT_EQ(differing, 0) << "the screenshot and the grab differ in the field";
  // "4.77" is wider than "5": the capsule moved right, from under the
  // pointer, and is at rest again.
  const QRect moved = placesIn(probe.lines()).rects["capsule"];
  EXPECT_GT(moved.x(), capsule.x());
  const QPoint movedFill(moved.x() + moved.height() / 2 + 1, moved.y() + moved.height() / 2);
  EXPECT_TRUE(colourIs(screen, movedFill, at.colours["fill-rest"], 3));

  TaskResult ended = probe.finish();
  EXPECT_TRUE(ended.succeeded()) << "the probe ended with status " << ended.exitStatus << ":\n" << ended.error;
}
