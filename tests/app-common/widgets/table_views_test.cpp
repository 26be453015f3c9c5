// The table views offscreen: the delete keys, ending an edit, drops from
// outside the application, the gradient table's selection, background and
// selected text as probed on grabs, and the centred spinner.
#include <QApplication>
#include <QDragEnterEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QMimeData>
#include <QStandardItemModel>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

#include "app-common/widgets/KXGradientTableView.h"
#include "app-common/widgets/KXTableView.h"
#include "app-common/widgets/KXTableViewWithProgressIndicator.h"
#include "platform/ui/feedback.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;

namespace {

std::unique_ptr<QStandardItemModel> modelOf(const QStringList &rows) {
  auto model = std::make_unique<QStandardItemModel>(int(rows.size()), 1);
  for (int r = 0; r < rows.size(); ++r)
    model->setItem(r, 0, new QStandardItem(rows[r]));
  return model;
}

// A data source that counts removals, or does not answer them.
struct RecordingSource : KXTableViewDataSource {
  bool answers = true;
  std::vector<int> removedAt; // the current row at each removal
  bool respondsToRemoveRowsFromTableView() const override { return answers; }
  void removeRowsFromTableView(KXTableView &table) override { removedAt.push_back(table.currentIndex().row()); }
};

// A window holding one table, shown and active with the focus in the table.
template <typename Table> struct TableWindow {
  QWidget window;
  Table *table;
  explicit TableWindow(QSize size = {300, 200}) {
    window.resize(size);
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    table = new Table;
    layout->addWidget(table);
  }
};

// The table with its editing state in view.
struct EditTable : KXTableView {
  bool editing() const { return state() == EditingState; }
  bool idle() const { return state() == NoState; }
};

class TableViews : public GuiTest {
protected:
  void showActive(QWidget &window, QWidget &focus) {
    showAndWait(window);
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    focus.setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(processEventsUntil([&] { return window.isActiveWindow() && focus.hasFocus(); }));
  }
};

} // namespace

// --- delete keys --------------------------------------------------------------

TEST_F(TableViews, DeleteKeysAskTheDataSourceToRemoveTheRows) {
  TableWindow<KXTableView> w;
  auto model = modelOf({"one", "two", "three"});
  w.table->setModel(model.get());
  showActive(w.window, *w.table);
  w.table->setCurrentIndex(model->index(1, 0));

  for (Qt::Key key : {Qt::Key_Backspace, Qt::Key_Delete}) {
    SCOPED_TRACE(QKeySequence(key).toString().toStdString());
    RecordingSource source;
    w.table->setDataSource(&source);
    QTest::keyClick(w.table, key);
    EXPECT_EQ(source.removedAt, (std::vector<int>{1})) << "asked once";

    // Without an answer (or without a data source) nothing at all happens.
    source.answers = false;
    const unsigned long beeps = ui::beepCount();
    QTest::keyClick(w.table, key);
    w.table->setDataSource(nullptr);
    QTest::keyClick(w.table, key);
    EXPECT_EQ(source.removedAt.size(), 1u);
    EXPECT_EQ(ui::beepCount(), beeps) << "no beep";
    EXPECT_EQ(w.table->currentIndex().row(), 1) << "the selection is kept";
    EXPECT_EQ(model->rowCount(), 3);
  }

  // Other keys are the table's own.
  QTest::keyClick(w.table, Qt::Key_Down);
  EXPECT_EQ(w.table->currentIndex().row(), 2);
  QTest::keyClick(w.table, Qt::Key_Up);
  QTest::keyClick(w.table, Qt::Key_Up);
  EXPECT_EQ(w.table->currentIndex().row(), 0);
}

// --- editing --------------------------------------------------------------------

TEST_F(TableViews, EndingAnEditMovesToNoOtherCellAndKeepsTheFocus) {
  TableWindow<EditTable> w;
  auto model = modelOf({"one", "two", "three"});
  model->setColumnCount(2);
  for (int r = 0; r < 3; ++r)
    model->setItem(r, 1, new QStandardItem("x"));
  w.table->setModel(model.get());
  showActive(w.window, *w.table);

  struct Case {
    Qt::Key key;
    QString typed;
  } cases[] = {{Qt::Key_Return, "uno"}, {Qt::Key_Enter, "dos"}, {Qt::Key_Tab, "tres"}, {Qt::Key_Backtab, "cuatro"}};
  int row = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(QKeySequence(c.key).toString().toStdString());
    const QModelIndex index = model->index(row % 3, 0);
    w.table->setCurrentIndex(index);
    w.table->edit(index);
    auto *editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
    ASSERT_NE(editor, nullptr) << "an editor has the focus";
    editor->selectAll();
    QTest::keyClicks(editor, c.typed);
    QTest::keyClick(editor, c.key);
    ASSERT_TRUE(processEventsUntil([&] { return !w.table->editing(); }));
    EXPECT_EQ(model->data(index).toString(), c.typed) << "committed";
    spinRunLoopOnce();
    EXPECT_TRUE(w.table->idle()) << "no other cell edits";
    EXPECT_EQ(QApplication::focusWidget(), w.table) << "the table has the focus";
    EXPECT_EQ(w.table->currentIndex(), index);
    ++row;
  }
}

// --- drops ------------------------------------------------------------------------

TEST_F(TableViews, DropsFromOutsideTheApplicationAreRefused) {
  TableWindow<KXTableView> w;
  auto model = modelOf({"one", "two", "three"});
  w.table->setModel(model.get());
  w.table->setDragDropMode(QAbstractItemView::DragDrop);
  showActive(w.window, *w.table);

  // The model's own data, as a drag from another program would bring it:
  // with no drag of this process under way the events have no source.
  std::unique_ptr<QMimeData> data(model->mimeData({model->index(0, 0)}));
  const QPoint at = w.table->visualRect(model->index(2, 0)).center();
  QWidget *viewport = w.table->viewport();
  QDragEnterEvent enter(at, Qt::MoveAction | Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(viewport, &enter);
  EXPECT_FALSE(enter.isAccepted()) << "enter";
  QDragMoveEvent move(at, Qt::MoveAction | Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(viewport, &move);
  EXPECT_FALSE(move.isAccepted()) << "move";
  QDropEvent drop(at, Qt::MoveAction | Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(viewport, &drop);
  EXPECT_FALSE(drop.isAccepted()) << "drop";
  EXPECT_EQ(model->rowCount(), 3) << "nothing was inserted";
}

// --- the gradient table -------------------------------------------------------------

namespace {

QColor hsb(double h, double s, double b) { return QColor::fromHsvF(float(h), float(s), float(b)); }

// The colour as the gradient table turns it grey: its luminance.
QColor greyOf(const QColor &c) {
  const double w = 0.3 * c.redF() + 0.59 * c.greenF() + 0.11 * c.blueF();
  return QColor::fromRgbF(float(w), float(w), float(w));
}

QColor blend(const QColor &a, double f, const QColor &b) {
  return QColor::fromRgbF(float((1 - f) * a.redF() + f * b.redF()), float((1 - f) * a.greenF() + f * b.greenF()),
                          float((1 - f) * a.blueF() + f * b.blueF()));
}

// Colours from the palette's highlight colour, as the table must make them.
struct Expected {
  QColor line, keyTop, keyBackground;
  QColor nonKeyTop, nonKeyLine, nonKeyBackground;
  Expected() {
    line = QApplication::palette().color(QPalette::Active, QPalette::Highlight).toRgb();
    const double h = std::max(0.0, double(line.hsvHueF())), s = line.hsvSaturationF(), b = line.valueF();
    keyTop = hsb(h, s * 0.9, std::min(1.0, b * 1.05));
    keyBackground = hsb(h, s * 0.05, 0.95);
    nonKeyTop = blend(blend(greyOf(keyTop), 0.6, Qt::white), 0.3, keyTop);
    nonKeyLine = blend(greyOf(line), 0.3, line);
    nonKeyBackground = greyOf(keyBackground);
  }
};

// Rows of full blocks (U+2588), black but for one red row, so that text
// pixels are easy to find.
std::unique_ptr<QStandardItemModel> blockRows() {
  const QString blocks = QString(4, QChar(0x2588));
  auto model = modelOf({blocks, blocks, blocks, blocks, blocks});
  model->item(2)->setForeground(QBrush(Qt::red));
  return model;
}

class GradientTable : public TableViews {
protected:
  void SetUp() override {
    w.table->setModel(model.get());
    w.table->horizontalHeader()->setStretchLastSection(true);
    w.table->horizontalHeader()->hide();
  }
  QRect rowRect(int row) const {
    return QRect(0, w.table->rowViewportPosition(row), w.table->viewport()->width(), w.table->rowHeight(row));
  }
  // The middle of the first block of `row`, in the viewport.
  QPointF blockCentre(const QImage &image, int row) const {
    const QRect r = rowRect(row);
    // The first column from the left whose middle pixel is not the row's
    // background or gradient: the text.
    const QColor ground = colourAt(image, QPointF(r.right() - 5, r.center().y()));
    for (int x = 0; x < r.width() / 2; ++x)
      if (!coloursNear(colourAt(image, QPointF(x + 0.5, r.center().y())), ground, 40))
        return QPointF(x + 6, r.center().y());
    ADD_FAILURE() << "no text in row " << row;
    return {};
  }

  TableWindow<KXGradientTableView> w;
  std::unique_ptr<QStandardItemModel> model = blockRows();
  Expected expected;
};

} // namespace

TEST_F(GradientTable, SelectedRunsInAnActiveWindow) {
  showActive(w.window, *w.table);
  w.table->selectionModel()->select(QItemSelection(model->index(1, 0), model->index(2, 0)),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
  ASSERT_TRUE(w.table->isActive());
  const QImage image = grab(*w.table->viewport(), "active");
  const QRect run = rowRect(1).united(rowRect(2));
  EXPECT_TRUE(colourIs(image, QPointF(run.right() - 3, run.top() + 0.5), expected.keyTop)) << "top of the run";
  EXPECT_TRUE(regionIs(image, QRectF(0, run.bottom(), run.width(), 1), expected.line)) << "the bottom line";
  EXPECT_FALSE(colourIs(image, QPointF(run.right() - 3, run.bottom() - 0.5), expected.line))
      << "the line is one pixel high";
  EXPECT_TRUE(colourIs(image, QPointF(run.right() - 3, rowRect(3).center().y()), expected.keyBackground))
      << "an unselected row";
  EXPECT_TRUE(colourIs(image, QPointF(run.right() - 3, w.table->viewport()->height() - 3), expected.keyBackground))
      << "below the rows";

  // Selected black text is white, red stays red (by hue), unselected black
  // stays black.
  const QColor selectedBlack = colourAt(image, blockCentre(image, 1));
  EXPECT_TRUE(coloursNear(selectedBlack, Qt::white)) << selectedBlack.name().toStdString();
  const QColor selectedRed = colourAt(image, blockCentre(image, 2));
  EXPECT_LT(std::abs(selectedRed.hsvHueF() - 0.0), 0.02) << selectedRed.name().toStdString();
  EXPECT_GT(selectedRed.hsvSaturationF(), 0.9);
  EXPECT_TRUE(coloursNear(colourAt(image, blockCentre(image, 3)), Qt::black));

  // The shadow: just below the white glyph the gradient is darkened, and
  // just above it is not.
  const QPointF centre = blockCentre(image, 1);
  double bottom = centre.y(), top = centre.y();
  while (coloursNear(colourAt(image, QPointF(centre.x(), bottom + 1)), Qt::white, 40))
    bottom += 1;
  while (coloursNear(colourAt(image, QPointF(centre.x(), top - 1)), Qt::white, 40))
    top -= 1;
  const QColor below = colourAt(image, QPointF(centre.x(), bottom + 1.5));
  const QColor beside = colourAt(image, QPointF(run.right() - 3, bottom + 1.5));
  const QColor above = colourAt(image, QPointF(centre.x(), top - 1.5));
  const QColor besideAbove = colourAt(image, QPointF(run.right() - 3, top - 1.5));
  EXPECT_LT(below.valueF(), beside.valueF() - 0.2) << "below " << below.name().toStdString() << " beside "
                                                   << beside.name().toStdString();
  EXPECT_TRUE(coloursNear(above, besideAbove, 12)) << "no shadow above the glyph";
}

TEST_F(GradientTable, SelectedRunsInAnInactiveWindow) {
  showActive(w.window, *w.table);
  w.table->selectionModel()->select(QItemSelection(model->index(1, 0), model->index(1, 0)),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
  QWidget other;
  other.resize(50, 50);
  showActive(other, other);
  ASSERT_FALSE(w.window.isActiveWindow());
  ASSERT_TRUE(processEventsUntil([&] { return !w.table->isActive(); }));
  const QImage image = grab(*w.table->viewport(), "inactive");
  const QRect run = rowRect(1);
  EXPECT_TRUE(colourIs(image, QPointF(run.right() - 3, run.top() + 0.5), expected.nonKeyTop)) << "top of the run";
  EXPECT_TRUE(regionIs(image, QRectF(0, run.bottom(), run.width(), 1), expected.nonKeyLine)) << "the bottom line";
  EXPECT_TRUE(colourIs(image, QPointF(run.right() - 3, rowRect(3).center().y()), expected.nonKeyBackground))
      << "the background";
  EXPECT_TRUE(coloursNear(colourAt(image, blockCentre(image, 1)), Qt::white)) << "still white text";
}

TEST_F(GradientTable, TheWindowsKeyStateRedrawsTheTable) {
  showActive(w.window, *w.table);
  w.table->selectRow(1);
  const QImage active = grab(*w.table->viewport(), "active");
  QWidget other;
  other.resize(50, 50);
  showActive(other, other);
  const QImage inactive = grab(*w.table->viewport(), "inactive");
  EXPECT_GT(differingPixels(active, inactive).count(), 0);
  showActive(w.window, *w.table);
  const QImage again = grab(*w.table->viewport(), "active-again");
  EXPECT_EQ(differingPixels(active, again).count(), 0);
}

TEST_F(GradientTable, ClickToFocus) {
  showActive(w.window, w.window);
  struct Case {
    bool canClick;
    bool focusedByClick;
  } cases[] = {{false, false}, {true, true}};
  EXPECT_FALSE(w.table->canClickToFocus()) << "off at first";
  for (const Case &c : cases) {
    w.window.setFocus();
    w.table->setCanClickToFocus(c.canClick);
    QTest::mouseClick(w.table->viewport(), Qt::LeftButton, {}, rowRect(0).center());
    EXPECT_EQ(w.table->hasFocus(), c.focusedByClick) << "canClickToFocus " << c.canClick;
    EXPECT_TRUE(w.table->focusPolicy() & Qt::TabFocus) << "Tab always reaches it";
  }
}

// --- the spinner ------------------------------------------------------------------

TEST_F(TableViews, TheSpinnerIsCentredShownOnceAndTurnsOnTheClock) {
  KXTableViewWithProgressIndicator table;
  table.resize(300, 200);
  showAndWait(table);
  table.showProgressIndicator();
  KXSpinner *spinner = table.progressIndicator();
  table.showProgressIndicator();
  ASSERT_NE(spinner, nullptr);
  EXPECT_EQ(table.progressIndicator(), spinner);
  EXPECT_EQ(table.findChildren<KXSpinner *>().size(), 1);
  EXPECT_EQ(spinner->geometry(), QRect(134, 84, 32, 32));
  EXPECT_TRUE(spinner->isVisible());
  EXPECT_TRUE(spinner->isAnimating());

  const QImage before = grab(*spinner, "before");
  const int step = spinner->step();
  advanceClock(KXSpinner::kTickInterval * 1.01);
  EXPECT_EQ(spinner->step(), (step + 1) % KXSpinner::kSpokes);
  const QImage after = grab(*spinner, "after");
  EXPECT_GT(differingPixels(before, after).count(), 0) << "it turned";

  table.hideProgressIndicator();
  EXPECT_EQ(table.progressIndicator(), nullptr);
  EXPECT_TRUE(table.findChildren<KXSpinner *>().isEmpty());
  advanceClock(1); // no timer left to fire on a deleted spinner
}

TEST_F(TableViews, TheSpinnerOfAnOddSizedTableIsRoundedDown) {
  KXTableViewWithProgressIndicator table;
  table.resize(301, 203);
  showAndWait(table);
  table.showProgressIndicator();
  // 150.5 - 16 and 101.5 - 16, rounded down.
  EXPECT_EQ(table.progressIndicator()->geometry(), QRect(134, 85, 32, 32));
}
