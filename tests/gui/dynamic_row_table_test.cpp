// The dynamic-row table offscreen: rows as tall as their wrapped text at
// the column's width, the cache reset by a column resize, a reload and a
// delegate change, the rows' sections and Qt's hit testing agreeing with
// the row geometry, cells drawn inside their frames, and the placement
// check.
#include <QApplication>
#include <QHeaderView>
#include <QPainter>
#include <QStandardItemModel>
#include <QStringListModel>
#include <QStyledItemDelegate>

#include "gui/KXDynamicRowTableView.h"
#include "platform/foundation/assertion.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;

namespace {

// Cells of fixed heights by row, painted as solid red frames.
class FixedHeights : public QStyledItemDelegate {
public:
  explicit FixedHeights(std::vector<int> heights) : heights_(std::move(heights)) {}
  QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override {
    return QSize(10, heights_.at(size_t(index.row())));
  }
  void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &) const override {
    painter->fillRect(option.rect, Qt::red);
  }

private:
  std::vector<int> heights_;
};

class DynamicRowTable : public GuiTest {
protected:
  void SetUp() override {
    table.resize(320, 400);
    table.setShowGrid(false);
    table.horizontalHeader()->hide();
  }
  // The wait for the deferred relayout that a reset schedules.
  void settle() { ASSERT_TRUE(spinRunLoopOnce()); }

  KXDynamicRowTableView table;
};

// Short words filling `lines` - 0.6 lines of `width` in the application
// font: `lines` lines once wrapped at that width less the cell's margins
// (a few pixels, and less than a word lost at each line's end).
QString textFilling(int lines, int width) {
  const QFontMetricsF metrics(QApplication::font());
  QString text;
  while (metrics.horizontalAdvance(text + "ab") < (lines - 0.6) * width)
    text += "ab ";
  return text + "ab";
}

} // namespace

TEST_F(DynamicRowTable, RowsOf17And34WithSpacing2) {
  QStandardItemModel model(2, 1);
  FixedHeights cells({17, 34});
  table.setDelegate(&cells);
  table.setIntercellSpacing({3, 2});
  table.setModel(&model);
  showAndWait(table);
  settle();

  EXPECT_EQ(table.baseOfRow(1), 19);
  EXPECT_EQ(table.rectOfRow(1), QRectF(0, 19, table.viewport()->width(), 36));
  // Qt's own geometry agrees: each row's section is its height plus 2.
  EXPECT_EQ(table.rowViewportPosition(1), 19);
  EXPECT_EQ(table.rowHeight(1), 36);
  struct Case {
    int y, row;
  } cases[] = {{0, 0}, {18, 0}, {19, 1}, {54, 1}, {55, -1}};
  for (const Case &c : cases) {
    EXPECT_EQ(table.rowAtPoint(QPointF(5, c.y)), c.row) << "y " << c.y;
    EXPECT_EQ(table.rowAt(c.y), c.row) << "Qt's row at y " << c.y;
  }
  EXPECT_EQ(table.frameOfCellAtColumn(0, 1), QRectF(1, 20, table.columnWidth(0) - 3, 34));

  // The cell is drawn in its frame: half the spacing is left around it.
  const QImage image = grab(*table.viewport(), "cells");
  const QColor base = table.palette().color(QPalette::Base);
  EXPECT_TRUE(colourIs(image, QPointF(20, 19.5), base)) << "above the frame";
  EXPECT_TRUE(colourIs(image, QPointF(20, 20.5), Qt::red)) << "the frame's top";
  EXPECT_TRUE(colourIs(image, QPointF(20, 53.5), Qt::red)) << "the frame's bottom";
  EXPECT_TRUE(colourIs(image, QPointF(20, 54.5), base)) << "below the frame";
  EXPECT_TRUE(colourIs(image, QPointF(0.5, 30), base)) << "left of the frame";
  EXPECT_TRUE(colourIs(image, QPointF(1.5, 30), Qt::red)) << "the frame's left";

  // Another delegate measures the rows again.
  FixedHeights taller({30, 30});
  table.setDelegate(&taller);
  settle();
  EXPECT_EQ(table.heightOfRow(0), 30);
  EXPECT_EQ(table.rowViewportPosition(1), 32);
}

TEST_F(DynamicRowTable, WrappedTextSetsTheRowHeightAndAWiderColumnShrinksIt) {
  QStandardItemModel model(2, 2);
  const int width = 150;
  model.setItem(0, 0, new QStandardItem(textFilling(3, width)));
  model.setItem(0, 1, new QStandardItem("short"));
  model.setItem(1, 0, new QStandardItem("one line"));
  model.setItem(1, 1, new QStandardItem("also short"));
  table.setModel(&model);
  table.setColumnWidth(0, width);
  table.setColumnWidth(1, 80);
  showAndWait(table);
  settle();

  const double line = QFontMetricsF(table.font()).height();
  const double spacing = table.intercellSpacing().height();
  EXPECT_NEAR(table.heightOfRow(0), 3 * line, 3) << "three lines (a line is " << line << ")";
  EXPECT_NEAR(table.heightOfRow(1), line, 2) << "one line";
  EXPECT_NEAR(table.rowHeight(0), 3 * line + spacing, 3) << "the row's section";

  table.setColumnWidth(0, 4 * width);
  settle();
  EXPECT_NEAR(table.heightOfRow(0), line, 2) << "the text fits on one line now";
  EXPECT_NEAR(table.rowHeight(0), line + spacing, 2);
  EXPECT_NEAR(table.rowViewportPosition(1), line + spacing, 2);
}

TEST_F(DynamicRowTable, AReloadWithMoreRowsMeasuresTheNewRows) {
  QStringListModel model(QStringList{"a", "b"});
  table.setModel(&model);
  showAndWait(table);
  settle();
  const float one = table.heightOfRow(1);
  EXPECT_GT(one, 0);
  EXPECT_THROW(table.heightOfRow(2), AssertionFailure) << "past the cache";

  // A reload (the model reset) with two more rows, one of them wrapping.
  table.setColumnWidth(0, 150);
  model.setStringList({"a", "b", "c", textFilling(2, 150)});
  settle();
  EXPECT_EQ(table.heightOfRow(2), one);
  EXPECT_NEAR(table.heightOfRow(3), 2 * one, 3);
  EXPECT_NEAR(table.rowHeight(3), table.heightOfRow(3) + table.intercellSpacing().height(), 1);

  // Rows inserted without a reset reset the cache too.
  model.insertRows(4, 1);
  settle();
  EXPECT_EQ(table.heightOfRow(4), table.heightOfRow(0));
}

TEST_F(DynamicRowTable, AutoHidingScrollBarsAreAnInternalError) {
  QWidget window;
  table.setParent(&window);
  EXPECT_EQ(table.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn) << "always on at first";
  EXPECT_NO_THROW(table.viewDidMoveToSuperview());
  table.setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  try {
    table.viewDidMoveToSuperview();
    ADD_FAILURE() << "an auto-hiding scroll bar accepted";
  } catch (const AssertionFailure &e) {
    EXPECT_STREQ(e.what(), "KXDynamicRowTableView does not support auto-hiding scrollers");
  }
  table.setParent(nullptr);
}
