// The status bar in real windows under Xvfb: the screenshot taken with
// import shows what the offscreen grabs show, and a real click on a tab
// switches the page.
#include <QPoint>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>

#include "tests/app-common/widgets/statusbar_demo.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/x11_session.h"

using namespace uitest;

namespace {

// The places the probe printed ("NAME X Y" lines) by name.
std::map<std::string, QPoint> places(const std::vector<std::string> &lines) {
  std::map<std::string, QPoint> result;
  for (const std::string &line : lines) {
    std::istringstream in(line);
    std::string name;
    int x, y;
    if (!(in >> name))
      continue;
    if (name == "tab") {
      int index;
      if (in >> index >> x >> y)
        result["tab " + std::to_string(index)] = QPoint(x, y);
    } else if (in >> x >> y) {
      result[name] = QPoint(x, y);
    }
  }
  return result;
}

} // namespace

TEST(StatusBarUnderXvfb, LooksAsOffscreenAndATabClickSwitchesThePage) {
  REQUIRE_XVFB();
  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  GuiProgram probe(server, {TAMSEL_STATUSBAR_PROBE});
  ASSERT_TRUE(probe.started()) << probe.error();
  ASSERT_TRUE(probe.waitForLine("ready")) << "the probe never said it was ready:\n" << probe.finish().error;
  std::map<std::string, QPoint> at = places(probe.lines());
  ASSERT_TRUE(at.count("items-bar") && at.count("tabs-bar") && at.count("tab 2"));

  XSession x(server);
  std::string tabsWindow = x.waitForWindow("^Status Bar Tabs$");
  ASSERT_FALSE(tabsWindow.empty());
  ASSERT_FALSE(x.waitForWindow("^Status Bar Items$").empty());
  // Wait for the bar to be painted: its divider, then judge the whole look.
  const QPoint bar = at["items-bar"];
  ASSERT_TRUE(x.waitForPixel(bar + QPoint(150, 10), statusbartest::grey(0.75), "painted", 1));
  QImage screen = x.screenshot("items");
  ASSERT_FALSE(screen.isNull());
  statusbartest::expectItemsDemoLook(screen, QPointF(bar));

  // The second page shows; a click on the third tab shows the third.
  const QPoint page = at["tabs-bar"] - QPoint(-200, 50);
  ASSERT_TRUE(x.waitForPixel(page, statusbartest::kPageColours[1], "second page"));
  ASSERT_TRUE(x.focus(tabsWindow));
  ASSERT_TRUE(x.click(at["tab 2"]));
  EXPECT_TRUE(probe.waitForLine("page 2"));
  EXPECT_TRUE(x.waitForPixel(page, statusbartest::kPageColours[2], "third page"));

  TaskResult ended = probe.finish();
  EXPECT_TRUE(ended.succeeded()) << "the probe ended with status " << ended.exitStatus << ":\n" << ended.error;
}
