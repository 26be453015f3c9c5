// The preferences window in a real window under Xvfb (no window manager,
// so the window gets the sizes it asks for): a real click on each toolbar
// item shows its pane, and the window's screenshot is the pane's size plus
// the toolbar, the pane's colour filling the content.
#include <QColor>
#include <QImage>
#include <QPoint>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/fixtures.h"
#include "tests/support/ui/pixel_probes.h"
#include "tests/support/ui/x11_session.h"

using namespace uitest;

TEST(PreferencesUnderXvfb, AClickOnEachToolbarItemShowsItsPane) {
  REQUIRE_XVFB();
  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  testsupport::TempDir dir;
  GuiProgram probe(server, {TAMSEL_PREFERENCES_PROBE, dir.file("defaults.plist")});
  ASSERT_TRUE(probe.started()) << probe.error();
  ASSERT_TRUE(probe.waitForLine("ready")) << "the probe never said it was ready:\n" << probe.finish().error;
  int toolbar = 0;
  std::map<std::string, QPoint> items;
  for (const std::string &line : probe.lines()) {
    std::istringstream in(line);
    std::string word, name;
    int x = 0, y = 0;
    in >> word;
    if (word == "toolbar")
      in >> toolbar;
    else if (word == "item" && in >> name >> x >> y)
      items[name] = QPoint(x, y);
  }
  ASSERT_GT(toolbar, 0);
  ASSERT_EQ(items.size(), 3u);
  ASSERT_TRUE(probe.waitForLine("shown General 360 " + std::to_string(180 + toolbar)));

  XSession x(server);
  std::string window = x.waitForWindow("^Preferences Probe$");
  ASSERT_FALSE(window.empty());
  const struct {
    const char *pane;
    QSize size;
    QColor colour;
  } steps[] = {
      {"Email", QSize(480, 300), Qt::blue},
      {"Safety", QSize(360, 180), Qt::green},
      {"General", QSize(360, 180), Qt::red},
      {"Email", QSize(480, 300), Qt::blue},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.pane);
    const QSize window_size = step.size + QSize(0, toolbar);
    ASSERT_TRUE(x.click(items[step.pane]));
    ASSERT_TRUE(probe.waitForLine(std::string("shown ") + step.pane + " " + std::to_string(window_size.width()) +
                                  " " + std::to_string(window_size.height())))
        << "the pane never showed";
    // The window's top-left stays at (20, 20): the content's middle.
    QPoint middle = QPoint(20, 20 + toolbar) + QPoint(step.size.width() / 2, step.size.height() / 2);
    ASSERT_TRUE(x.waitForPixel(middle, step.colour, std::string("pane-") + step.pane));
    QImage shot = x.screenshot(std::string("window-") + step.pane, window);
    EXPECT_EQ(shot.size(), window_size);
    EXPECT_TRUE(colourIs(shot, QPointF(step.size.width() - 2, toolbar + step.size.height() - 2), step.colour))
        << "the pane fills the content to its corner";
  }
  TaskResult ended = probe.finish();
  EXPECT_TRUE(ended.succeeded()) << "the probe ended with status " << ended.exitStatus << ":\n" << ended.error;
}
