// The partition map panel in the main window offscreen, the real
// controller: images made by sgdisk, sfdisk and parted opened through the
// menu's road; the map table judged against the tools' own lists, the size
// units kept across a re-read, pixel probes of the bar and the joiner, and
// the five views (bar, joiner, map table, pie, partition table) kept in
// step whichever of them the user clicks.
#include <QHeaderView>
#include <QScrollBar>
#include <QtTest/QTest>
#include <cmath>

#include "app-common/units/KXUnitChooser.h"
#include "app-common/widgets/KXFancyPieSlice.h"
#include "app-common/widgets/KXFancyPieView.h"
#include "app-common/widgets/KXSizeTableColumn.h"
#include "app-common/widgets/KXWindow.h"
#include "gui/TMPartitionMapView.h"
#include "tests/gui/main_window_support.h"
#include "tests/gui/partition_map_probes.h"

using namespace mwtest;

namespace {

// Runs during static initialisation, so before main and before any fixture exists; only the call
// matters, and the variable is there to hold its result.
[[maybe_unused]] const bool g_maker = useKXApplication();

// A start of 0 lets sgdisk choose the start, so the partitions lie end to end. With 512-byte
// sectors, number 1 is 2048+16384, number 2 follows at 18432 with 32768 sectors, and number 3 at
// 51200 with 8192. The disk has 81920 sectors, so free space remains from 59392 on.
std::string gptImage(const testsupport::TempDir &dir) {
  return toolImage(dir, "gpt.raw", 40 << 20,
                   {"sgdisk", "-n", "1:2048:+8M", "-t", "1:8300", "-c", "1:Alpha", "-n", "2:0:+16M", "-t", "2:0700",
                    "-n", "3:0:+4M", "IMAGE"});
}
// The type 5 entry is an extended partition over sectors 10240 to 50239. The last two entries
// start inside it, at 12288 and 22528, which makes them logical partitions. The 2048 sectors left
// in front of each give room for the boot record that describes it, and the disk's end stays free.
std::string pcImage(const testsupport::TempDir &dir) {
  return toolImage(dir, "pc.raw", 40 << 20, {"sfdisk", "--no-reread", "--no-tell-kernel", "IMAGE"},
                   "label: dos\nstart=2048, size=8192, type=83\nstart=10240, size=40000, type=5\n"
                   "start=12288, size=8192, type=83\nstart=22528, size=8192, type=82\n");
}
// The partitions stop at 30 MiB of 40, so the image has free space at its end. The map also
// describes itself with an entry of its own, which turns up as a system row.
std::string macImage(const testsupport::TempDir &dir) {
  return toolImage(dir, "mac.raw", 40 << 20,
                   {"parted", "-s", "IMAGE", "mklabel", "mac", "mkpart", "p1", "hfs+", "1MiB", "10MiB", "mkpart", "p2",
                    "hfs+", "10MiB", "30MiB"});
}

class PartitionMapPanelTest : public MainWindowTest {
protected:
  // Call after make(), which the tests run before they touch the controller. Posted events are
  // delivered before returning, so that work the controller queued while opening has reached the
  // views when the test reads them.
  void open(const std::string &path) {
    ASSERT_TRUE(controller->openDiskImageAtPath(path));
    ASSERT_TRUE(controller->currentMap() && controller->currentMap()->isRecognised());
    QCoreApplication::sendPostedEvents();
  }
  // The bar's height decides where zones lie, so tests that probe pixels or click need this to
  // have finished.
  void showPanel(int height = 420) {
    // The controller offers a toggle, which would close a panel that is already open.
    if (!o().partitionMapPanel->isVisible())
      controller->togglePartitionMapPanel();
    o().partitionMapPanel->resize(700, height);
    showAndWait(*o().partitionMapPanel);
    // Being shown is not enough: the layout may still have to give the bar its height, and zone
    // rectangles taken before that would be useless.
    ASSERT_TRUE(until([&] { return o().partitionMapView->height() > 50; }));
  }
  // (start, blocks) of every map-table row, as its cells show them.
  std::vector<std::pair<uint64_t, uint64_t>> mapRows() const {
    // The start is parsed from the controller's text for the column, so it has to be a plain
    // number, or stoull throws. The block count is read as a number through the edit role of
    // column 3.
    std::vector<std::pair<uint64_t, uint64_t>> out;
    const QTableView *t = o().partitionMapTableView;
    for (int r = 0; r < t->model()->rowCount(); r++)
      out.push_back({std::stoull(controller->objectValueForTableColumn(t, "Start Block", size_t(r))),
                     t->model()->index(r, 3).data(Qt::EditRole).toULongLong()});
    return out;
  }
  // Despite the name this is a map-table row index, whereas the bar's selectedPartition() is a
  // partition ID. Both use -1 for no selection.
  int64_t bandSelected() const { return o().partitionJoinerView->selectedPartition(); }
  // Takes a partition ID, not a row. Free rows carry an ID too, so their zones can be clicked the
  // same way.
  QPoint zoneCentre(int64_t id) const { return o().partitionMapView->rectForPartition(id).center().toPoint(); }
};

// The three images are opened one after another in the same panel, so each pass also checks that
// nothing of the previous map is left in the views.
TEST_F(PartitionMapPanelTest, MapTableBarAndJoinerShowWhatTheToolsMade) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("parted");
  make();
  showPanel();
  // Pairs the function that makes an image with the one that reads its partitions back through the
  // same tool, so the expected extents don't come from the program's own parser.
  struct Case {
    const char *name;
    std::function<std::string(const testsupport::TempDir &)> make;
    std::function<Extents(const std::string &)> judge;
  } cases[] = {
      {"sgdisk GPT", gptImage, sgdiskExtents},
      {"sfdisk PC with logical partitions", pcImage, sfdiskExtents},
      {"parted mac", macImage, partedExtents},
  };
  // Numbers the grabs, so that the images of one pass don't share names with those of another.
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make(images);
    open(path);
    const auto map = controller->currentMap();
    const Extents tool = c.judge(path);

    // Every partition of the tool's list is a row; the other rows are the
    // map's free space and system areas, and free rows overlap nothing.
    const auto rows = mapRows();
    const auto &panelRows = controller->partitionMapRows();
    // Not equality: free space adds rows that the map has no partition for.
    ASSERT_GE(rows.size(), map->partitions().size());
    ASSERT_EQ(panelRows.size(), rows.size());
    // Looked up as whole (start, blocks) pairs, so a row with the right start and a wrong size
    // counts as missing.
    Extents seen(rows.begin(), rows.end());
    for (const auto &e : tool)
      EXPECT_TRUE(seen.count(e)) << "tool's " << e.first << "+" << e.second << " missing";
    size_t freeRows = 0;
    for (size_t r = 0; r < rows.size(); r++) {
      const auto &row = panelRows[r];
      if (r > 0) {
        // Ends are exclusive, so neighbours may touch: 2048+16384 gives 18432, exactly where the
        // next GPT partition starts.
        EXPECT_LE(rows[r - 1].first + rows[r - 1].second, rows[r].first) << "disk order, no row overlapping another";
      }
      if (tool.count(rows[r]))
        continue;
      // The order of the two tests matters: a free row has no partition to ask, so isFree() must
      // be settled first.
      EXPECT_TRUE(row.isFree() || row.partition->isSystem()) << "row " << r << " " << rows[r].first << "+" << rows[r].second;
      if (row.isFree()) {
        freeRows++;
        // A free row is compared with each of the tool's extents and may lie before or after it.
        // Free space from 59392 passes against 51200+8192, which ends right there.
        for (const auto &e : tool)
          EXPECT_TRUE(rows[r].first + rows[r].second <= e.first || e.first + e.second <= rows[r].first)
              << "free row " << r << " overlaps " << e.first;
      }
    }
    EXPECT_GE(freeRows, 1u) << "each image leaves free space";

    // The bar: one zone per row, edges where starts and sizes put them.
    gui::TMPartitionMapView &bar = *o().partitionMapView;
    ASSERT_EQ(bar.numberOfPartitions(), rows.size());
    // The disk size is in the same unit as the zones' starts and sizes, since the probe scales by
    // their ratio. In a bar 402 pixels high, a partition at 2048 of 81920 blocks has its top at 1
    // + 2048*400/81920 = 11, and 16384 blocks make it 80 pixels high.
    const uint64_t disk = controller->selectedDisk()->mediaSize();
    QImage image = grab(bar, "bar-" + std::to_string(n));
    EXPECT_TRUE(pmtest::zoneEdgesAt(image, pmtest::zonesOf(bar), disk, bar.height(), bar.width() / 2.0));
    for (size_t r = 0; r < rows.size(); r++) {
      // Shade follows the row's index over all rows, free or not: even rows have the plain colour,
      // odd ones a version 0.3 lighter, so that adjacent zones of one kind stay distinguishable.
      const KXColor base = panelRows[r].isFree() ? KXColor::fromRGBA(0.3, 1, 0.3) : KXColor::fromRGBA(0.3, 0.3, 1);
      EXPECT_EQ(bar.colorForIndex(r), r % 2 ? TMBlendedTowardsWhite(base, 0.3) : base) << "zone " << r;
    }
    // The selected zone is lighter.
    const int64_t id = panelRows[rows.size() - 2].partitionID;
    // Selected through the controller rather than by a click, and checked at once: the bar has to
    // follow within this call.
    controller->setSelectedPartitionByID(id);
    EXPECT_EQ(bar.selectedPartition(), id);
    image = grab(bar, "bar-selected-" + std::to_string(n));
    // The zones are read from the bar again because the expected fill of the selected one has now
    // changed.
    EXPECT_TRUE(pmtest::zoneEdgesAt(image, pmtest::zonesOf(bar), disk, bar.height(), bar.width() / 2.0));

    // Each band meets its row at the joiner's right edge, also after the
    // table scrolled.
    gui::TMBendyJoinerView &joiner = *o().partitionJoinerView;
    // Used before and after scrolling. The colour is sampled two pixels inside the right edge,
    // where a band should have arrived at its row.
    auto bandsMeetRows = [&](const std::string &name) {
      const QImage j = grab(joiner, name);
      int met = 0;
      for (size_t r = 0; r < rows.size(); r++) {
        const double y = joiner.rowRectInJoiner(r).center().y();
        // Rows scrolled out of sight, or right at the border, have no pixel to sample. The count
        // below keeps the check from passing with nearly everything skipped.
        if (y < 2 || y > joiner.height() - 2)
          continue;
        KXColor fill = bar.colorForIndex(r);
        // colorForIndex() leaves the selection out, so the highlight is added here. The joiner's
        // selection is an index and can be compared with r directly.
        if (int64_t(r) == joiner.selectedPartition())
          fill = TMBlendedTowardsWhite(fill, 0.6);
        EXPECT_TRUE(uitest::colourIs(j, QPointF(joiner.width() - 2, y), gui::TMQColor(fill), 12)) << name << " row " << r;
        met++;
      }
      EXPECT_GE(met, 2) << name;
    };
    bandsMeetRows("joiner-" + std::to_string(n));
    o().partitionMapPanel->resize(700, 150);
    // The panel is now too low for the table's rows, but the scroll bar gets its range only once
    // the layout has run; setting the value earlier would be clamped to 0.
    ASSERT_TRUE(until([&] { return o().partitionMapTableView->verticalScrollBar()->maximum() > 0; }));
    o().partitionMapTableView->verticalScrollBar()->setValue(o().partitionMapTableView->verticalScrollBar()->maximum());
    ASSERT_TRUE(until([&] { return o().partitionMapTableView->rowViewportPosition(0) < 0; }));
    bandsMeetRows("joiner-scrolled-" + std::to_string(n));
    // Back to full height and the top row, since the next image starts with this same panel.
    o().partitionMapPanel->resize(700, 420);
    o().partitionMapTableView->verticalScrollBar()->setValue(0);
    n++;
  }
}

// dataCell() is the prototype that a row follows until it is given a unit of its own through
// dataCellForRow().
TEST_F(PartitionMapPanelTest, EachRowKeepsItsSizeUnitAcrossARereadAndColumnsRedraw) {
  REQUIRE_TOOL("sgdisk");
  make();
  showPanel();
  open(gptImage(images));
  KXSizeTableColumn &column = *o().sizeTableColumn;
  EXPECT_EQ(column.dataCell().unit(), kUnitBlocks);
  EXPECT_EQ(column.dataCell().roundingMultiple(), controller->currentMap()->blockSize());
  // The user picks MB for the second row and KB for the fourth.
  column.dataCellForRow(1).setUnit(kUnitMebibytes);
  column.dataCellForRow(3).setUnit(kUnitKibibytes);
  // A copy, while the list after the reload is taken by reference; a reference here could end up
  // comparing the new list with itself.
  const auto before = controller->partitionMapRows();
  ASSERT_GE(before.size(), 5u);
  controller->reloadPartitionInformation();
  const auto &after = controller->partitionMapRows();
  ASSERT_EQ(after.size(), before.size());
  // Units are checked by row number below, which means something only if each row still stands for
  // the same partition.
  for (size_t r = 0; r < after.size(); r++)
    EXPECT_EQ(after[r].partitionID, before[r].partitionID) << "row " << r;
  EXPECT_EQ(column.dataCellForRow(1).unit(), kUnitMebibytes);
  EXPECT_EQ(column.dataCellForRow(3).unit(), kUnitKibibytes);
  EXPECT_EQ(column.dataCellForRow(0).unit(), kUnitBlocks) << "a row left alone keeps the prototype's unit";
  EXPECT_EQ(column.dataCellForRow(2).unit(), kUnitBlocks);
  // Another disk: the rows start from the prototype again.
  const std::string other = toolImage(images, "other.raw", 20 << 20, {"sgdisk", "-n", "1:2048:+4M", "IMAGE"});
  open(other);
  // Row 1 was set to MB on the first disk, so a unit remembered by row number alone would show up
  // here.
  EXPECT_EQ(column.dataCellForRow(1).unit(), kUnitBlocks);

  // A column made wider redraws the table with the size column's cells.
  const QImage shownBefore = grab(*o().partitionMapTableView->viewport(), "table-before");
  o().partitionMapTableView->horizontalHeader()->resizeSection(0, 40);
  const QImage shownAfter = grab(*o().partitionMapTableView->viewport(), "table-after");
  // Asks only that something was repainted, not which pixels changed.
  EXPECT_GT(uitest::differingPixels(shownBefore, shownAfter).count(), 0);
}

// Three ways of naming a partition meet here: its place in the partition list (partition table and
// pie), its map row (map table and joiner) and its ID (bar and controller). The map has extra rows
// for free space, so the first two can differ.
TEST_F(PartitionMapPanelTest, FiveViewsInStepWhicheverTheUserClicks) {
  REQUIRE_TOOL("sgdisk");
  make();
  o().mainWindow->resize(1000, 640);
  showAndWait(*o().mainWindow);
  showPanel();
  open(gptImage(images));
  const auto map = controller->currentMap();
  const auto &list = controller->partitionList();
  ASSERT_GE(list.size(), 3u);
  const PieCore &core = o().pieChart->core();
  // Position and size are fractions of a full turn. A slice at 0.25 of size 0.5 has its middle at
  // angle pi, so the point lies half a radius left of the centre. The sine is negated because y
  // grows downwards on screen.
  auto sliceCentre = [&](size_t i) {
    const auto &slice = core.slices()[i];
    const double a = 2 * M_PI * (slice->position() + slice->size() / 2);
    return (QPointF(core.centre().x, core.centre().y) + QPointF(0.5 * core.radius() * std::cos(a), -0.5 * core.radius() * std::sin(a)))
        .toPoint();
  };
  // The rectangle is in viewport coordinates, which is why table clicks go to viewport() and not
  // to the table.
  auto rowCentre = [](QTableView *t, int row) { return t->visualRect(t->model()->index(row, 1)).center(); };
  gui::TMBendyJoinerView &joiner = *o().partitionJoinerView;
  auto bandPoint = [&](size_t mapRow) {
    // The band's middle at the joiner's right edge: its row's centre.
    return QPoint(joiner.width() - 3, int(joiner.rowRectInJoiner(mapRow).center().y()));
  };
  // Consecutive cases name different partitions, so each click has to change the selection and a
  // view left at its old state is caught.
  struct Case {
    const char *view;
    size_t listIndex; // the partition, as an entry of the partition list
  } cases[] = {{"zone", 0}, {"band", 1}, {"map-table row", 2}, {"slice", 0}, {"partition-table row", 2}, {"zone", 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.view) + " " + std::to_string(c.listIndex));
    const int64_t id = list[c.listIndex].partitionID;
    const size_t mapRow = TMPartitionMapRowIndexFromID(controller->partitionMapRows(), id);
    const std::string view = c.view;
    if (view == "zone")
      QTest::mouseClick(o().partitionMapView, Qt::LeftButton, {}, zoneCentre(id));
    else if (view == "band")
      QTest::mouseClick(&joiner, Qt::LeftButton, {}, bandPoint(mapRow));
    else if (view == "map-table row")
      QTest::mouseClick(o().partitionMapTableView->viewport(), Qt::LeftButton, {},
                        rowCentre(o().partitionMapTableView, int(mapRow)));
    else if (view == "slice")
      QTest::mouseClick(o().pieChart, Qt::LeftButton, {}, sliceCentre(c.listIndex));
    else
      QTest::mouseClick(o().partitionTable->viewport(), Qt::LeftButton, {}, rowCentre(o().partitionTable, int(c.listIndex)));
    // The null test comes first because there may be no selected partition yet. Only this is
    // waited for; the five views must agree by then.
    ASSERT_TRUE(until([&] { return controller->selectedPartition() && controller->selectedPartition()->partitionID() == id; }));
    EXPECT_EQ(selectedRow(o().partitionMapTableView), int(mapRow));
    EXPECT_EQ(selectedRow(o().partitionTable), int(c.listIndex));
    EXPECT_EQ(o().pieChart->selectedSlice(), int64_t(c.listIndex));
    EXPECT_EQ(o().partitionMapView->selectedPartition(), id);
    EXPECT_EQ(bandSelected(), int64_t(mapRow));
  }
  // A click on the bar's free zone selects that zone's row alone: free
  // space is in no partition list.
  const auto &panelRows = controller->partitionMapRows();
  // Only the first free row is tried. Its click must also clear the partition table and the pie,
  // which still show the last case's partition.
  for (size_t r = 0; r < panelRows.size(); r++) {
    if (!panelRows[r].isFree())
      continue;
    QTest::mouseClick(o().partitionMapView, Qt::LeftButton, {}, zoneCentre(panelRows[r].partitionID));
    ASSERT_TRUE(until([&] { return selectedRow(o().partitionMapTableView) == int(r); }));
    EXPECT_EQ(selectedRow(o().partitionTable), -1);
    EXPECT_EQ(o().pieChart->selectedSlice(), -1);
    EXPECT_EQ(bandSelected(), int64_t(r));
    break;
  }
}

TEST_F(PartitionMapPanelTest, HiddenSystemPartitionsZoneSelectsOnlyItsMapRow) {
  REQUIRE_TOOL("parted");
  make();
  showPanel();
  // A small disk, so that the map's own entry is a few pixels high.
  open(toolImage(images, "small-mac.raw", 2 << 20,
                 {"parted", "-s", "IMAGE", "mklabel", "mac", "mkpart", "p1", "hfs+", "1MiB", "100%"}));
  // A precondition: with system partitions displayed, the partition table and the pie would have
  // an entry to select.
  ASSERT_FALSE(controller->displaysSystemPartitions());
  const auto map = controller->currentMap();
  int64_t systemID = -1;
  size_t systemRow = 0;
  const auto &panelRows = controller->partitionMapRows();
  // Finds the first system row; the -1 stays if there is none, and the assertion below then stops
  // the test.
  for (size_t r = 0; r < panelRows.size(); r++)
    if (!panelRows[r].isFree() && panelRows[r].partition->isSystem()) {
      systemID = panelRows[r].partitionID;
      systemRow = r;
      break;
    }
  ASSERT_GE(systemID, 0) << "the mac map's own entry is a system partition";
  // First a partition that the pie shows, then the system partition.
  controller->setSelectedPartitionByID(controller->partitionList()[0].partitionID);
  // Without a slice selected beforehand, the -1 expected at the end could not tell a cleared pie
  // from one never touched.
  ASSERT_GE(o().pieChart->selectedSlice(), 0);
  QRectF zone = o().partitionMapView->rectForPartition(systemID);
  // The click point is rounded to whole pixels, so a thinner zone could be missed. In a bar 402
  // pixels high, one pixel covers about 10 of this disk's 4096 blocks, against some 205 on a 40
  // MiB image.
  ASSERT_GE(zone.height(), 3.0);
  QTest::mouseClick(o().partitionMapView, Qt::LeftButton, {}, zone.center().toPoint());
  ASSERT_TRUE(until([&] { return selectedRow(o().partitionMapTableView) == int(systemRow); }));
  EXPECT_EQ(o().partitionMapView->selectedPartition(), systemID);
  EXPECT_EQ(bandSelected(), int64_t(systemRow));
  EXPECT_EQ(selectedRow(o().partitionTable), -1);
  EXPECT_EQ(o().pieChart->selectedSlice(), -1);
  // Being hidden from the list does not stop a system partition from being the controller's
  // selection.
  ASSERT_TRUE(controller->selectedPartition());
  EXPECT_EQ(controller->selectedPartition()->partitionID(), systemID);
}

} // namespace
