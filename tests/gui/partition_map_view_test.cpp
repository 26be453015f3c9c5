// The partition map panel's views offscreen: the bar, the joiner and the
// table's scroll area over a data source of the test's own; clicks, the
// table delegate's veto, the notifications, what a selection change marks
// for redisplay, and pixel probes of zones and bands (also after the table
// scrolled).
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QtTest/QTest>

#include "gui/TMPartitionMapView.h"
#include "platform/foundation/defaults.h"
#include "tests/gui/partition_map_probes.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/gui_test.h"

using namespace gui;

namespace {

testsupport::TempDir g_config;
[[maybe_unused]] const bool g_configSet = [] {
  setenv("XDG_CONFIG_HOME", g_config.path().c_str(), 1);
  return true;
}();

struct Zone {
  uint64_t start, size;
  const char *type;
  int64_t id;
};

class Source : public TMPartitionMapViewDataSource,
               public TMPartitionMapViewDelegate,
               public TMBendyJoinerViewDelegate,
               public TMTableViewDelegate {
public:
  uint64_t disk = 1000;
  std::vector<Zone> zones;
  std::set<int64_t> refusedRows;
  int barPosts = 0, joinerPosts = 0;

  uint64_t diskSizeForPartitionMapView(TMPartitionMapView &) override { return disk; }
  size_t numberOfPartitionsInPartitionMapView(TMPartitionMapView &) override { return zones.size(); }
  std::optional<plist::Dictionary> partitionMapViewPartitionInfoAtIndex(TMPartitionMapView &, size_t i) override {
    plist::Dictionary d;
    d["Start"] = int64_t(zones[i].start);
    d["Size"] = int64_t(zones[i].size);
    d["Type"] = zones[i].type;
    d["Partition ID"] = zones[i].id;
    return d;
  }
  void partitionMapViewSelectionDidChange(const Notification &) override { barPosts++; }
  void bendyJoinerViewSelectionDidChange(const Notification &) override { joinerPosts++; }
  bool tableViewShouldSelectRow(const QTableView *, int64_t row) const override { return !refusedRows.count(row); }
};

// Views that record what they mark for redisplay.
struct Marks {
  std::vector<QRectF> rects;
  int whole = 0;
  void clear() { rects.clear(), whole = 0; }
};

class RecordingBar : public TMPartitionMapView {
public:
  using TMPartitionMapView::TMPartitionMapView;
  Marks marks;
  int wheels = 0;

protected:
  void setNeedsDisplayInRect(const QRectF &r) override {
    marks.rects.push_back(r);
    TMPartitionMapView::setNeedsDisplayInRect(r);
  }
  void setNeedsDisplay() override {
    marks.whole++;
    TMPartitionMapView::setNeedsDisplay();
  }
  void wheelEvent(QWheelEvent *event) override {
    wheels++;
    TMPartitionMapView::wheelEvent(event);
  }
};

class RecordingJoiner : public TMBendyJoinerView {
public:
  using TMBendyJoinerView::TMBendyJoinerView;
  Marks marks;

protected:
  void setNeedsDisplayInRect(const QRectF &r) override {
    marks.rects.push_back(r);
    TMBendyJoinerView::setNeedsDisplayInRect(r);
  }
  void setNeedsDisplay() override {
    marks.whole++;
    TMBendyJoinerView::setNeedsDisplay();
  }
};

class PartitionMapViewTest : public uitest::GuiTest {
protected:
  // A panel: the bar, the joiner and a table of `rows` rows, 102 high.
  void build(std::vector<Zone> zones, int height = 102) {
    source.zones = std::move(zones);
    window = std::make_unique<QWidget>();
    auto *layout = new QHBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    bar = new RecordingBar(window.get());
    bar->setFixedSize(30, height);
    joiner = new RecordingJoiner(window.get());
    joiner->setFixedSize(96, height);
    table = new TMPartitionMapScrollView(source, window.get());
    table->setFixedSize(200, height);
    model = new QStandardItemModel(int(source.zones.size()), 1, window.get());
    table->setModel(model);
    table->horizontalHeader()->hide();
    table->verticalHeader()->hide();
    table->verticalHeader()->setDefaultSectionSize(20);
    table->verticalHeader()->setMinimumSectionSize(5);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setFrameShape(QFrame::NoFrame);
    table->setBendyView(joiner);
    bar->setDataSource(&source);
    bar->setDelegate(&source);
    bar->setTableView(table);
    joiner->setDelegate(&source);
    joiner->setPartitionMap(bar);
    joiner->setTableView(table);
    layout->addWidget(bar);
    layout->addWidget(joiner);
    layout->addWidget(table);
    showAndWait(*window);
  }
  QPoint zoneCentre(size_t i) { return bar->partitionRectForIndex(i).center().toPoint() - QPoint(0, 0); }

  Source source;
  std::unique_ptr<QWidget> window;
  RecordingBar *bar = nullptr;
  RecordingJoiner *joiner = nullptr;
  TMPartitionMapScrollView *table = nullptr;
  QStandardItemModel *model = nullptr;
};

TEST_F(PartitionMapViewTest, BarClicksSelectPostAndHonourTheTablesVeto) {
  build({{0, 250, "Normal", 7}, {250, 500, "Free", 8}, {900, 100, "Normal", 9}});
  EXPECT_EQ(bar->selectedPartition(), -1);
  EXPECT_EQ(joiner->selectedPartition(), -1);

  // Outside every zone (the gap [750, 900)) with nothing selected: no post.
  const QPointF gap(15, 1 + 800 * 100 / 1000.0);
  QTest::mouseClick(bar, Qt::LeftButton, {}, gap.toPoint());
  EXPECT_EQ(bar->selectedPartition(), -1);
  EXPECT_EQ(source.barPosts, 0);

  // A zone: its ID, a post, the table becomes the focus.
  QTest::mouseClick(bar, Qt::LeftButton, {}, zoneCentre(1));
  EXPECT_EQ(bar->selectedPartition(), 8);
  EXPECT_EQ(source.barPosts, 1);
  EXPECT_TRUE(table->hasFocus());
  // Again: no change, no post.
  QTest::mouseClick(bar, Qt::LeftButton, {}, zoneCentre(1));
  EXPECT_EQ(source.barPosts, 1);

  // The table's delegate refuses row 2: neither view changes.
  joiner->setSelectedPartition(1);
  source.refusedRows = {2};
  const int joinerPosts = source.joinerPosts;
  QTest::mouseClick(bar, Qt::LeftButton, {}, zoneCentre(2));
  EXPECT_EQ(bar->selectedPartition(), 8);
  const QPointF band2 = joiner->zoneRectInJoiner(2).center() + QPointF(-joiner->zoneRectInJoiner(2).center().x() + 3, 0);
  QTest::mouseClick(joiner, Qt::LeftButton, {}, band2.toPoint());
  EXPECT_EQ(joiner->selectedPartition(), 1);
  EXPECT_EQ(source.joinerPosts, joinerPosts);

  // Outside every zone with something selected: -1, and a post.
  QTest::mouseClick(bar, Qt::LeftButton, {}, gap.toPoint());
  EXPECT_EQ(bar->selectedPartition(), -1);
  EXPECT_EQ(source.barPosts, 2);

  // A delegate replaced: the old one hears nothing more.
  Source other;
  bar->setDelegate(&other);
  QTest::mouseClick(bar, Qt::LeftButton, {}, zoneCentre(0));
  EXPECT_EQ(source.barPosts, 2);
  EXPECT_EQ(other.barPosts, 1);
  bar->setDelegate(&source);
}

TEST_F(PartitionMapViewTest, JoinerHitsTheHigherIndexWhereBandsOverlap) {
  // Zone 1 lies inside zone 0: their bands overlap near the bar.
  build({{0, 600, "Normal", 1}, {200, 200, "Normal", 2}, {600, 400, "Free", 3}});
  const QRectF inner = joiner->zoneRectInJoiner(1);
  const QRectF outer = joiner->zoneRectInJoiner(0);
  ASSERT_TRUE(outer.contains(QPointF(outer.center().x(), inner.center().y())));
  struct Case {
    QPointF point;
    int64_t band;
  } cases[] = {
      {{3, inner.center().y()}, 1},              // both bands: the higher index
      {{3, outer.top() + 5}, 0},                 // band 0 alone
      {{3, joiner->zoneRectInJoiner(2).center().y()}, 2},
  };
  for (const auto &c : cases) {
    QTest::mouseClick(joiner, Qt::LeftButton, {}, c.point.toPoint());
    EXPECT_EQ(joiner->selectedPartition(), c.band) << c.point.x() << "," << c.point.y();
  }
  // Nothing under the point (below the last row, right of the last band).
  ASSERT_LT(joiner->rowRectInJoiner(2).bottom() + 4, joiner->height());
  QTest::mouseClick(joiner, Qt::LeftButton, {}, QPoint(joiner->width() - 2, joiner->height() - 2));
  EXPECT_EQ(joiner->selectedPartition(), -1);
}

TEST_F(PartitionMapViewTest, SelectionChangesMarkOnlyTheOldAndNewZonesAndBands) {
  build({{0, 250, "Normal", 7}, {250, 500, "Free", 8}, {750, 250, "Normal", 9}});
  bar->setSelectedPartition(7);
  bar->marks.clear();
  bar->setSelectedPartition(9);
  EXPECT_EQ(bar->marks.rects, (std::vector<QRectF>{bar->rectForPartition(7), bar->rectForPartition(9)}));
  EXPECT_EQ(bar->marks.whole, 0);
  // An ID that is not among the zones marks the whole bar.
  bar->marks.clear();
  bar->setSelectedPartition(42);
  EXPECT_EQ(bar->marks.rects, (std::vector<QRectF>{bar->rectForPartition(9)}));
  EXPECT_EQ(bar->marks.whole, 1);
  // The same ID again marks nothing.
  bar->marks.clear();
  bar->setSelectedPartition(42);
  EXPECT_TRUE(bar->marks.rects.empty());
  EXPECT_EQ(bar->marks.whole, 0);

  joiner->setSelectedPartition(0);
  joiner->marks.clear();
  const int posts = source.joinerPosts;
  joiner->setSelectedPartition(2);
  EXPECT_EQ(joiner->marks.rects, (std::vector<QRectF>{joiner->boundsForPartition(0), joiner->boundsForPartition(2)}));
  EXPECT_EQ(joiner->marks.whole, 0);
  EXPECT_EQ(source.joinerPosts, posts + 1);
  // The number of zones: the whole joiner, no highlight.
  joiner->marks.clear();
  joiner->setSelectedPartition(3);
  EXPECT_EQ(joiner->marks.whole, 1);
  EXPECT_EQ(joiner->marks.rects, (std::vector<QRectF>{joiner->boundsForPartition(2)}));
  const QImage image = grab(*joiner, "joiner-no-highlight");
  for (size_t i = 0; i < 3; i++) {
    const QPointF at(joiner->width() - 3, joiner->rowRectInJoiner(i).center().y());
    EXPECT_TRUE(uitest::colourIs(image, at, TMQColor(bar->colorForIndex(i)), 12)) << "band " << i;
  }
}

TEST_F(PartitionMapViewTest, ZonesAndBandsAsDrawnAlsoAfterTheTableScrolled) {
  // Ten zones in a bar 202 high; rows 30 high, so the table scrolls.
  std::vector<Zone> zones;
  const char *types[] = {"Normal", "Free", "Free", "Free", "System", "Normal", "Normal", "Free", "Normal", "Normal"};
  uint64_t at = 0;
  for (int i = 0; i < 10; i++) {
    const uint64_t size = 40 + 20 * uint64_t(i);
    zones.push_back({at, size, types[i], 100 + i});
    at += size;
  }
  build(zones, 202);
  table->verticalHeader()->setDefaultSectionSize(30);
  source.disk = at;
  bar->reloadData();
  bar->setSelectedPartition(105);
  QImage image = grab(*bar, "bar");
  EXPECT_TRUE(pmtest::zoneEdgesAt(image, pmtest::zonesOf(*bar), at, 202, 15));
  // The three free zones in a row alternate in shade; the selected zone is
  // its colour lightened.
  EXPECT_NE(bar->colorForIndex(1), bar->colorForIndex(2));
  EXPECT_EQ(bar->colorForIndex(1), bar->colorForIndex(3));
  const QColor selected = uitest::colourAt(image, bar->rectForPartition(105).center());
  EXPECT_TRUE(uitest::coloursNear(selected, TMQColor(TMBlendedTowardsWhite(bar->colorForPartition(105), 0.6)), 12))
      << selected.name().toStdString();

  auto bandsMeetTheirRows = [&](const std::string &name) {
    const QImage j = grab(*joiner, name);
    int seen = 0;
    for (size_t i = 0; i < 10; i++) {
      const QRectF row = joiner->rowRectInJoiner(i);
      if (row.center().y() < 2 || row.center().y() > joiner->height() - 2)
        continue; // scrolled out of sight
      KXColor fill = bar->colorForIndex(i);
      if (int64_t(i) == joiner->selectedPartition())
        fill = TMBlendedTowardsWhite(fill, 0.6);
      EXPECT_TRUE(uitest::colourIs(j, QPointF(joiner->width() - 2, row.center().y()), TMQColor(fill), 12))
          << name << " band " << i;
      seen++;
    }
    EXPECT_GE(seen, 6) << name;
  };
  joiner->setSelectedPartition(5);
  bandsMeetTheirRows("joiner");
  // The table scrolls by three rows: the bands follow them.
  table->verticalScrollBar()->setValue(table->verticalScrollMode() == QAbstractItemView::ScrollPerItem ? 3 : 60);
  ASSERT_TRUE(uitest::processEventsUntil([&] { return table->rowViewportPosition(0) < 0; }));
  EXPECT_EQ(table->rowViewportPosition(3), 0);
  bandsMeetTheirRows("joiner-scrolled");

  // A wheel over the joiner goes to the bar.
  QWheelEvent wheel(QPointF(10, 10), joiner->mapToGlobal(QPointF(10, 10)), {}, QPoint(0, -120), Qt::NoButton, {},
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(joiner, &wheel);
  EXPECT_EQ(bar->wheels, 1);
}

} // namespace
