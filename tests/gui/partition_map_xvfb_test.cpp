// The real program Tamsel under Xvfb with its partition map panel open: a
// disk image made by sgdisk opened through the File menu; on the
// screenshot, the bar's zone edges at the rows the partitions' starts and
// sizes give; a real click on a zone lightens it and highlights its row in
// the map table.  The program writes where its widgets and zones lie
// (TAMSEL_TEST_GEOMETRY), so the click can be aimed.
#include <QColor>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/foundation/task.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/pixel_probes.h"
#include "tests/support/ui/x11_session.h"
#include "tests/gui/geometry_file.h"
#include "tests/gui/xvfb_program.h"

using namespace uitest;

namespace {

using guitest::rectOf;
using guitest::waitForGeometry;

// (start, blocks) of sgdisk's partitions.
std::vector<std::pair<uint64_t, uint64_t>> sgdiskExtents(const std::string &image) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  std::istringstream in(testsupport::run_tool_ok({"sgdisk", "-p", image}));
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
    if (line.find("Number  Start") != std::string::npos) {
      table = true;
      continue;
    }
    std::istringstream fields(line);
    uint64_t number, start, end;
    if (table && fields >> number >> start >> end)
      out.push_back({start, end - start + 1});
  }
  return out;
}

using TamselPartitionMapUnderXvfb = guitest::ProgramUnderXvfb;

TEST_F(TamselPartitionMapUnderXvfb, TheBarShowsTheToolsPartitionsAndAClickOnAZoneSelectsItsRow) {
  REQUIRE_XVFB();
  REQUIRE_TOOL("sgdisk");
  const std::string image = sgdiskImage("gpt.raw", {"-n", "1:2048:+8M", "-n", "2:0:+16M", "-n", "3:0:+4M"});
  const uint64_t diskBytes = kImageBytes;
  const auto extents = sgdiskExtents(image);
  ASSERT_EQ(extents.size(), 3u);

  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  GuiProgram program(server, {TAMSEL_PROGRAM, "-KXDisableLogRedirect", "YES", "-authoriseOnceAtStartUp", "NO",
                              "-showPartitionMapPanel", "YES", "-showInspector", "NO", "-showOperationsPanel", "NO"});
  ASSERT_TRUE(program.started()) << program.error();
  XSession x(server);
  const std::string window = x.waitForWindow("^Tamsel$");
  ASSERT_FALSE(window.empty()) << program.finish().error;
  waitForGeometry(geometry, [](const QJsonObject &o) { return !rectOf(o["menus"].toObject()["fileMenu"]).isEmpty(); });

  // File > Open Disk Image… by the keyboard, until the map shows three
  // partitions and the free space before and after them.
  auto opened = [&](const QJsonObject &o) {
    return o["selectedDisk"].toString().toStdString() == image &&
           o["mapBar"].toObject()["zones"].toArray().size() == 5 &&
           !rectOf(o["widgets"].toObject()["partitionMapView"]).isEmpty();
  };
  QJsonObject g = openImage(x, window, image, opened);
  ASSERT_TRUE(opened(g));
  const QRect bar = rectOf(g["widgets"].toObject()["partitionMapView"]);
  const QJsonArray zones = g["mapBar"].toObject()["zones"].toArray();

  // The screenshot: an outline within a pixel of each partition's top and
  // bottom edge where its start and size put it, its fill between.
  const QColor partitionFrame = QColor::fromRgbF(0.21f, 0.21f, 0.7f), freeFrame = QColor::fromRgbF(0.21f, 0.7f, 0.21f);
  auto rowOf = [&](uint64_t blocks) { return bar.y() + 1 + double(blocks) * 512 * (bar.height() - 2) / double(diskBytes); };
  auto outlineNear = [&](const QImage &shot, double y) {
    for (int dy = -1; dy <= 1; dy++) {
      const QColor seen = colourAt(shot, QPointF(bar.x() + bar.width() / 2.0, std::floor(y) + dy + 0.5));
      if (coloursNear(seen, partitionFrame, 12) || coloursNear(seen, freeFrame, 12))
        return true;
    }
    return false;
  };
  // The panel may still be drawing: wait until the first partition's fill shows.
  const QColor firstFill(zones[1].toObject()["colour"].toString());
  const QPoint firstMiddle(bar.x() + bar.width() / 2, int(rowOf(extents[0].first + extents[0].second / 2)));
  ASSERT_TRUE(x.waitForPixel(firstMiddle, firstFill, "map-panel", 12));
  const QImage shot = x.screenshot("map-panel-probed");
  for (size_t i = 0; i < extents.size(); i++) {
    SCOPED_TRACE("partition " + std::to_string(i + 1));
    const double top = rowOf(extents[i].first), bottom = rowOf(extents[i].first + extents[i].second);
    EXPECT_TRUE(outlineNear(shot, top)) << "row " << top;
    EXPECT_TRUE(outlineNear(shot, bottom)) << "row " << bottom;
    const QColor fill(zones[int(i) + 1].toObject()["colour"].toString());
    EXPECT_TRUE(colourIs(shot, QPointF(bar.x() + bar.width() / 2.0, (top + bottom) / 2), fill, 12));
  }

  // A real click on the second partition's zone: the zone lightens and its
  // row of the map table is highlighted.
  const QJsonObject zone = zones[2].toObject();
  const int64_t id = zone["id"].toInteger();
  const QPoint centre(int(zone["x"].toDouble() + bar.width() / 2.0),
                      int(zone["top"].toDouble() + zone["height"].toDouble() / 2));
  const QJsonArray rowsBefore = g["mapRows"].toArray();
  ASSERT_EQ(rowsBefore.size(), 5);
  const QRect row = rectOf(rowsBefore[2].toObject()["rect"]);
  ASSERT_FALSE(row.isEmpty());
  const QColor rowBefore = colourAt(shot, QPointF(row.x() + 3, row.center().y()));
  ASSERT_TRUE(x.click(centre));
  g = waitForGeometry(geometry, [&](const QJsonObject &o) {
    return o["mapBar"].toObject()["selected"].toInteger() == id && o["mapRows"].toArray()[2].toObject()["selected"].toBool();
  });
  EXPECT_EQ(g["selectedPartition"].toInteger(), id);
  EXPECT_EQ(g["mapBar"].toObject()["band"].toInt(), 2);
  const QColor base(zone["colour"].toString());
  const QColor lighter = QColor::fromRgbF(base.redF() + 0.6f * (1 - base.redF()), base.greenF() + 0.6f * (1 - base.greenF()),
                                          base.blueF() + 0.6f * (1 - base.blueF()));
  EXPECT_TRUE(x.waitForPixel(centre, lighter, "map-panel-selected", 12));
  const QImage selected = x.screenshot("map-panel-selected-probed");
  const QColor rowAfter = colourAt(selected, QPointF(row.x() + 3, row.center().y()));
  EXPECT_FALSE(coloursNear(rowAfter, rowBefore, 12)) << "row not highlighted: " << rowAfter.name().toStdString();

  ASSERT_TRUE(x.focus(window));
  ASSERT_TRUE(x.key("ctrl+q"));
  TaskResult ended = program.finish();
  EXPECT_TRUE(ended.succeeded()) << "status " << ended.exitStatus << " signal " << ended.terminationSignal << ":\n"
                                 << ended.error;
}

} // namespace

// A size typed into the map table's Size cell (a double-click, the count,
// Return) queues a resize: the bar's zone grows over the free space after
// it and the pie's slice with it; Ctrl+Z in the main window puts both back.
TEST_F(TamselPartitionMapUnderXvfb, ATypedSizeGrowsTheZoneAndUndoPutsItBack) {
  REQUIRE_XVFB();
  REQUIRE_TOOL("sgdisk");
  const std::string image = sgdiskImage("gap.raw", {"-n", "1:2048:+8M", "-n", "2:40960:+8M"});
  const uint64_t diskBytes = kImageBytes;

  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  GuiProgram program(server, {TAMSEL_PROGRAM, "-KXDisableLogRedirect", "YES", "-authoriseOnceAtStartUp", "NO",
                              "-showPartitionMapPanel", "YES", "-showInspector", "NO", "-showOperationsPanel", "NO",
                              "-showWarningsPanel", "NO"});
  ASSERT_TRUE(program.started()) << program.error();
  XSession x(server);
  const std::string window = x.waitForWindow("^Tamsel$");
  ASSERT_FALSE(window.empty()) << program.finish().error;
  waitForGeometry(geometry, [](const QJsonObject &o) { return !rectOf(o["menus"].toObject()["fileMenu"]).isEmpty(); });
  // Free, partition 1, free, partition 2, free.
  auto opened = [&](const QJsonObject &o) {
    return o["selectedDisk"].toString().toStdString() == image &&
           o["mapBar"].toObject()["zones"].toArray().size() == 5 && o["mapRows"].toArray().size() == 5 &&
           !rectOf(o["widgets"].toObject()["partitionMapView"]).isEmpty();
  };
  QJsonObject g = openImage(x, window, image, opened);
  ASSERT_TRUE(opened(g));
  const QRect bar = rectOf(g["widgets"].toObject()["partitionMapView"]);
  const QJsonArray zones = g["mapBar"].toObject()["zones"].toArray();
  const int64_t id = zones[1].toObject()["id"].toInteger();
  const QColor partitionFill(zones[1].toObject()["colour"].toString());
  const QColor freeFill(zones[2].toObject()["colour"].toString());
  auto rowOf = [&](uint64_t blocks) { return bar.y() + 1 + double(blocks) * 512 * (bar.height() - 2) / double(diskBytes); };
  auto sliceSize = [&](const QJsonObject &o) {
    for (const QJsonValue &s : o["pie"].toObject()["slices"].toArray())
      if (s.toObject()["id"].toInteger() == id)
        return s.toObject()["size"].toDouble();
    return -1.0;
  };
  const double sliceBefore = sliceSize(g);
  ASSERT_GT(sliceBefore, 0);
  // Partition 1 ends at block 18431; 10 MiB (20480 blocks) takes it to
  // 22527, over the free space up to 40959.
  const QPoint grown(bar.x() + bar.width() / 2, int(rowOf(18432 + 2048)));
  ASSERT_TRUE(x.waitForPixel(grown, freeFill, "resize-before", 12));

  // The Size cell of partition 1's row (the last column, whose rectangle
  // the geometry gives), on its number.
  const QRect row = rectOf(g["mapRows"].toArray()[1].toObject()["rect"]);
  ASSERT_FALSE(row.isEmpty());
  ASSERT_NO_FATAL_FAILURE(guitest::typeIntoSizeCell(x, row, "20480", 3000));
  // The row is selected now, so its zone shows lightened.
  const QColor selectedFill = QColor::fromRgbF(partitionFill.redF() + 0.6f * (1 - partitionFill.redF()),
                                               partitionFill.greenF() + 0.6f * (1 - partitionFill.greenF()),
                                               partitionFill.blueF() + 0.6f * (1 - partitionFill.blueF()));
  EXPECT_TRUE(x.waitForPixel(grown, selectedFill, "resize-after", 12)) << "the zone did not grow";
  g = waitForGeometry(geometry, [&](const QJsonObject &o) { return sliceSize(o) > sliceBefore; });
  EXPECT_NEAR(sliceSize(g) / sliceBefore, 20480.0 / 16384.0, 0.02) << "the slice grew by the new size";

  // Ctrl+Z in the main window: both back.
  ASSERT_TRUE(x.focus(window));
  ASSERT_TRUE(x.key("ctrl+z"));
  EXPECT_TRUE(x.waitForPixel(grown, freeFill, "resize-undone", 12)) << "the zone did not shrink back";
  g = waitForGeometry(geometry, [&](const QJsonObject &o) { return std::abs(sliceSize(o) - sliceBefore) < 1e-6; });
  EXPECT_NEAR(sliceSize(g), sliceBefore, 1e-6);

  ASSERT_TRUE(x.focus(window));
  ASSERT_TRUE(x.key("ctrl+q"));
  TaskResult ended = program.finish();
  EXPECT_TRUE(ended.succeeded()) << "status " << ended.exitStatus << " signal " << ended.terminationSignal << ":\n"
                                 << ended.error;
}
