// The real program Tamsel under Xvfb: the status bar's warnings text shows
// the OK icon before any disk is chosen; a GPT image whose MBR has lost its
// signature (sgdisk's image with the two signature bytes zeroed) gives one
// warning, the warning icon and a link, and a real click on the link opens
// the warnings panel.  The program writes where its widgets lie
// (TAMSEL_TEST_GEOMETRY), so the probes and the click can be aimed.
#include <QColor>
#include <QImage>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "platform/foundation/task.h"
#include "tests/gui/geometry_file.h"
#include "tests/gui/xvfb_program.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/pixel_probes.h"
#include "tests/support/ui/x11_session.h"

using namespace uitest;

namespace {

using guitest::rectOf;
using guitest::waitForGeometry;

// Whether a pixel of `rect` (global) in the screenshot is near `colour`.
bool showsColour(const QImage &shot, const QRect &rect, const QColor &colour) {
  for (int y = rect.top(); y <= rect.bottom(); y++)
    for (int x = rect.left(); x <= rect.right(); x++)
      if (x >= 0 && y >= 0 && x < shot.width() && y < shot.height() && coloursNear(shot.pixelColor(x, y), colour, 16))
        return true;
  return false;
}

using TamselStatusUnderXvfb = guitest::ProgramUnderXvfb;

TEST_F(TamselStatusUnderXvfb, TheWarningsTextShowsItsIconAndItsLinkOpensThePanel) {
  REQUIRE_XVFB();
  REQUIRE_TOOL("sgdisk");
  const std::string image = sgdiskImage("badmbr.raw", {"-n", "1:2048:+8M", "-n", "2:0:+8M"});
  {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(510);
    f.write("\0\0", 2);
  }

  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  GuiProgram program(server, {TAMSEL_PROGRAM, "-KXDisableLogRedirect", "YES", "-authoriseOnceAtStartUp", "NO",
                              "-showPartitionMapPanel", "NO", "-showInspector", "NO", "-showOperationsPanel", "NO",
                              "-showWarningsPanel", "NO"});
  ASSERT_TRUE(program.started()) << program.error();
  XSession x(server);
  const std::string window = x.waitForWindow("^Tamsel$");
  ASSERT_FALSE(window.empty()) << program.finish().error;
  QJsonObject g = waitForGeometry(geometry, [](const QJsonObject &o) {
    return !rectOf(o["menus"].toObject()["fileMenu"]).isEmpty() &&
           !rectOf(o["widgets"].toObject()["warningsStatusText"]).isEmpty();
  });
  EXPECT_EQ(g["warningsText"].toString().toStdString(), "No warnings");
  EXPECT_TRUE(rectOf(g["warningsLink"]).isEmpty()) << "no link without warnings";
  // The icon at the text's left end, where the latest geometry puts it
  // (the bar may still be drawing).
  auto iconShows = [&](const QColor &colour, const std::string &name) {
    for (int attempt = 0; attempt < 40; attempt++) {
      const QJsonObject now = waitForGeometry(geometry, [](const QJsonObject &) { return true; });
      const QRect field = rectOf(now["widgets"].toObject()["warningsStatusText"]);
      if (showsColour(x.screenshot(name), QRect(field.x(), field.y(), 22, field.height()), colour))
        return true;
    }
    return false;
  };
  const QColor okGreen("#2e9e3e"), warningYellow("#f2c200");
  EXPECT_TRUE(iconShows(okGreen, "status-ok")) << "the OK icon";

  auto warned = [&](const QJsonObject &o) {
    return o["selectedDisk"].toString().toStdString() == image && o["warningsText"].toString() == "1 warning";
  };
  g = openImage(x, window, image, warned);
  ASSERT_TRUE(warned(g));
  EXPECT_TRUE(rectOf(g["widgets"].toObject()["warningsPanel"]).isEmpty());
  EXPECT_TRUE(iconShows(warningYellow, "status-warning")) << "the warning icon";

  // A real click on the link's text opens the warnings panel (clicked
  // again when the first click after the dialog did not take).
  g = waitForGeometry(geometry, [](const QJsonObject &o) { return !rectOf(o["warningsLink"]).isEmpty(); });
  const QPoint onText = rectOf(g["warningsLink"]).center();
  auto panelShown = [](const QJsonObject &o) { return !rectOf(o["widgets"].toObject()["warningsPanel"]).isEmpty(); };
  for (int attempt = 0; attempt < 3 && !panelShown(g); attempt++) {
    ASSERT_TRUE(x.focus(window));
    ASSERT_TRUE(x.click(onText));
    g = waitForGeometry(geometry, panelShown, 4000, false);
  }
  EXPECT_FALSE(rectOf(g["widgets"].toObject()["warningsPanel"]).isEmpty());
  EXPECT_FALSE(x.waitForWindow("^Warnings$", 6000).empty());

  ASSERT_TRUE(x.focus(window));
  ASSERT_TRUE(x.key("ctrl+q"));
  TaskResult ended = program.finish();
  EXPECT_TRUE(ended.succeeded()) << "status " << ended.exitStatus << " signal " << ended.terminationSignal << ":\n"
                                 << ended.error;
}

} // namespace
