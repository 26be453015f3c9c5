// A real drag in a real window under Xvfb: a row of a KXTableView dragged
// with xdotool onto another row of the same table is accepted as a move and
// the rows are reordered.
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/fixtures.h"
#include "tests/support/ui/x11_session.h"

using namespace uitest;

TEST(TableDragUnderXvfb, ARowDraggedWithinTheTableIsMoved) {
  REQUIRE_XVFB();
  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  GuiProgram probe(server, {TAMSEL_TABLE_DRAG_PROBE});
  ASSERT_TRUE(probe.started()) << probe.error();
  ASSERT_TRUE(probe.waitForLine("ready")) << "the probe never said it was ready:\n" << probe.finish().error;
  std::map<int, std::pair<int, int>> rows;
  for (const std::string &line : probe.lines()) {
    std::istringstream in(line);
    std::string word;
    int row = 0, x = 0, y = 0;
    if (in >> word && word == "row" && in >> row >> x >> y)
      rows[row] = {x, y};
  }
  ASSERT_EQ(rows.size(), 5u);

  XSession session(server);
  const std::string window = session.waitForWindow("^Tamsel Table Drag$");
  ASSERT_FALSE(window.empty()) << "no window titled \"Tamsel Table Drag\"";
  ASSERT_TRUE(session.focus(window));

  // Row "one" pressed and moved until the table starts a drag (Qt needs
  // two motion events and merges those that arrive together, so each move
  // waits for the drag to start before the next), then moved onto the
  // upper half of row "four" and released there (rows take no drops into
  // themselves: it goes above it).
  const auto [x, y0] = rows[0];
  const int y3 = rows[3].second - 3;
  const auto moveTo = [&](int y) {
    return session.xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)}).succeeded();
  };
  ASSERT_TRUE(moveTo(y0));
  ASSERT_TRUE(session.xdotool({"mousedown", "1"}).succeeded());
  bool started = false;
  for (int step = 1; step <= 40 && !started; ++step) {
    ASSERT_TRUE(moveTo(y0 + 12 + step % 2 * 4)); // past the drag distance
    started = probe.waitForLine("dragging", 500);
  }
  ASSERT_TRUE(started) << "no drag started";
  for (int y : {y3 - 4, y3 - 2, y3})
    ASSERT_TRUE(moveTo(y));
  ASSERT_TRUE(session.xdotool({"mouseup", "1"}).succeeded());

  ASSERT_TRUE(probe.waitForLine("dragged")) << "the drag never ended";
  EXPECT_TRUE(probe.waitForLine("drop move accepted")) << "the drop was not taken as a move";
  EXPECT_TRUE(probe.waitForLine("rows two three one four five")) << "the rows were not reordered";
  TaskResult ended = probe.finish();
  EXPECT_TRUE(ended.succeeded()) << "the probe ended with status " << ended.exitStatus << ":\n" << ended.error;
  for (const std::string &line : probe.lines())
    std::printf("probe: %s\n", line.c_str());
}
