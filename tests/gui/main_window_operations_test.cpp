// Changes asked for in the main window become queued operations: the real
// controller, offscreen, over GPT images made by sgdisk (unformatted
// partitions, so a resize changes the entry only).  Typed cells of the
// partition map table, deletes, drops, cancelling from the operations
// list, undo and redo, the failure sheets (recorded by the responder) and
// the reload of the operations list once per burst of queue changes.
#include <QtTest/QTest>

#include "app-common/widgets/KXWindow.h"
#include "gui/TMTableModel.h"
#include "platform/ui/feedback.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/operations/PartReorderOperation.h"
#include "shared/support/PartitionSupportClass.h"
#include "tests/gui/main_window_support.h"
#include "tests/support/ui/alert_responder.h"

using namespace mwtest;

namespace {

[[maybe_unused]] const bool g_maker = useKXApplication();

class OperationsTest : public OpenedImageTest {
protected:
  void openGPT() { makeAndOpen(threePartitionGPT()); }
  // The scheduled reload of the operations list run, and none left.
  void settle() override {
    OpenedImageTest::settle();
    ASSERT_FALSE(controller->reloadScheduled());
  }
  // The partition map table's row of the partition starting at `base`.
  int rowAt(int64_t base) const {
    const auto &rows = controller->partitionMapRows();
    for (size_t r = 0; r < rows.size(); r++)
      if (rows[r].partition && rows[r].partition->base() == base)
        return int(r);
    return -1;
  }
  int64_t idAt(int64_t base) const { return controller->partitionMapRows()[size_t(rowAt(base))].partitionID; }
  std::shared_ptr<PartitionObj> partition(int64_t id) const { return controller->currentMap()->partitionByID(id); }
  int column(const std::string &identifier) const {
    auto *model = static_cast<gui::TMTableModel *>(o().partitionMapTableView->model());
    for (size_t c = 0; c < model->columns().size(); c++)
      if (model->columns()[c].identifier == identifier)
        return int(c);
    return -1;
  }
  // What a person's edit of a cell hands the model.
  void type(int row, const std::string &identifier, const QString &text) {
    QAbstractItemModel *model = o().partitionMapTableView->model();
    const QModelIndex index = model->index(row, column(identifier));
    ASSERT_TRUE(model->flags(index) & Qt::ItemIsEditable) << identifier << " row " << row;
    model->setData(index, text, Qt::EditRole);
    settle();
  }
  size_t queued() const { return controller->operationController()->operations().size(); }
  void selectMapRows(const std::vector<int> &rows) {
    QItemSelectionModel *selection = o().partitionMapTableView->selectionModel();
    selection->clearSelection();
    for (int r : rows)
      selection->select(o().partitionMapTableView->model()->index(r, 0),
                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
};

TEST_F(OperationsTest, TenQueueChangesReloadTheListOnceAndHiddenOnesAreNotListed) {
  REQUIRE_TOOL("sgdisk");
  openGPT();
  const uint64_t before = controller->operationReloads();
  controller->performScheduledReload();
  EXPECT_EQ(controller->operationReloads(), before) << "nothing scheduled, nothing done";
  for (int i = 0; i < 10; i++)
    controller->pendingOperationsDidChange();
  EXPECT_TRUE(controller->reloadScheduled());
  advanceClock(0.04);
  EXPECT_EQ(controller->operationReloads(), before) << "not before 0.05 s";
  settle();
  EXPECT_EQ(controller->operationReloads(), before + 1);

  // A rename is listed; the list shows the replayed map afterwards.
  const int64_t id = idAt(2048);
  controller->renamePartitionWithID(id, "Beta");
  settle();
  ASSERT_EQ(controller->pendingOperations().size(), 1u);
  EXPECT_EQ(partition(id)->name(), "Beta");
  EXPECT_EQ(controller->objectValueForTableColumn(o().partitionMapTableView, "Name", size_t(rowAt(2048))), "Beta");
  EXPECT_FALSE(controller->objectValueForTableColumn(o().pendingOperationsTableView, "Description", 0).empty());
}

TEST_F(OperationsTest, TypedCellsOfTheMapTableQueueWhatTheMapAllows) {
  REQUIRE_TOOL("sgdisk");
  uitest::AlertResponder responder;
  openGPT();
  const int64_t first = idAt(2048);
  const uint64_t oldSize = partition(first)->size();

  // The present size queues nothing.
  type(rowAt(2048), "Size", QString::number(oldSize));
  EXPECT_EQ(queued(), 0u);
  // A smaller size: one resize, the partition's rounding of the count.
  const uint64_t typed = oldSize / 2 + 3;
  const uint64_t expected = partition(first)->roundSizeInBytes(typed * 512) / 512;
  type(rowAt(2048), "Size", QString::number(typed));
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(partition(first)->size(), expected);
  EXPECT_EQ(controller->objectValueForTableColumn(o().partitionMapTableView, "Size", size_t(rowAt(2048))),
            std::to_string(expected));

  struct Case {
    const char *column;
    QString text;
    bool beeps;
  } cases[] = {
      {"Size", QString::number(uint64_t(1) << 40), true}, // beyond the disk
      {"Size", "many", true},
      {"Name", "", true},
      {"Start Block", "0", true},
      {"Name", "Alpha", false}, // the present name
  };
  for (const Case &c : cases) {
    const unsigned long beeps = ui::beepCount();
    const size_t ops = queued();
    type(rowAt(2048), c.column, c.text);
    EXPECT_EQ(queued(), ops) << c.column << " " << c.text.toStdString();
    EXPECT_EQ(ui::beepCount() - beeps, c.beeps ? 1u : 0u) << c.column << " " << c.text.toStdString();
  }

  // A start the map allows: the last partition moves on by 1 MiB (a group
  // move).
  const auto &rows = controller->partitionMapRows();
  int64_t lastBase = 0;
  for (const auto &r : rows)
    if (r.partition)
      lastBase = std::max<int64_t>(lastBase, r.partition->base());
  const int64_t last = idAt(lastBase);
  type(rowAt(lastBase), "Start Block", QString::number(lastBase + 2048));
  EXPECT_EQ(partition(last)->base(), lastBase + 2048);

  // A resize the engine refuses: the failure sheet, the old size shown.
  responder.answer("Unable to resize partition.", 0);
  controller->setAddOperationForTesting([](const PartOperationRef &) { return false; });
  const uint64_t now = partition(first)->size();
  type(rowAt(2048), "Size", QString::number(now / 2));
  ASSERT_TRUE(until([&] { return !responder.alerts().empty(); }));
  EXPECT_EQ(responder.alerts().back().messageText, "Unable to resize partition.");
  EXPECT_NE(responder.alerts().back().informativeText.find("unable to resize the partition"), std::string::npos);
  EXPECT_EQ(controller->objectValueForTableColumn(o().partitionMapTableView, "Size", size_t(rowAt(2048))),
            std::to_string(now));
  controller->setAddOperationForTesting(nullptr);
}

TEST_F(OperationsTest, NothingIsEditableOnAMapThatIsNotRecognised) {
  const std::string blank = images.file("blank.raw");
  testsupport::make_sparse_image(blank, 8 << 20);
  make();
  ASSERT_TRUE(controller->openDiskImageAtPath(blank));
  ASSERT_TRUE(controller->currentMap() && !controller->currentMap()->isRecognised());
  for (const char *c : {"Name", "Start Block", "Size", "Type"})
    for (const QTableView *t : {static_cast<const QTableView *>(o().partitionMapTableView), static_cast<const QTableView *>(o().partitionTable)})
      EXPECT_FALSE(controller->shouldEditTableColumn(t, c, 0)) << c;
}

TEST_F(OperationsTest, DeletingStopsAtTheFirstRefusalAndCancelWalksFromTheLastRow) {
  REQUIRE_TOOL("sgdisk");
  uitest::AlertResponder responder;
  openGPT();
  std::vector<int> rows;
  std::vector<int64_t> ids;
  for (size_t r = 0; r < controller->partitionMapRows().size(); r++)
    if (controller->partitionMapRows()[r].partition) {
      rows.push_back(int(r));
      ids.push_back(controller->partitionMapRows()[r].partitionID);
    }
  ASSERT_EQ(rows.size(), 3u);
  selectMapRows(rows);
  std::vector<int64_t> tried;
  controller->setAddOperationForTesting([&](const PartOperationRef &op) {
    auto destroy = std::dynamic_pointer_cast<PartDestroyOperation>(op);
    if (destroy)
      tried.push_back(destroy->partition());
    return tried.size() != 2;
  });
  responder.answer("Unable to delete partition.", 0);
  controller->destroyPartition();
  EXPECT_EQ(tried, (std::vector<int64_t>{ids[0], ids[1]})) << "the third is not tried";
  ASSERT_TRUE(until([&] { return !responder.alerts().empty(); }));
  EXPECT_EQ(responder.alerts().back().messageText, "Unable to delete partition.");
  controller->setAddOperationForTesting(nullptr);

  // A disk that is not the selected one: no partition is made.
  EXPECT_FALSE(controller->createPartitionOnDisk(nullptr, "x", std::nullopt, 0, 100, -1));

  // Three renames listed; rows 0 and 2 cancelled leave row 1's.
  controller->renamePartitionWithID(ids[0], "One");
  controller->renamePartitionWithID(ids[1], "Two");
  controller->renamePartitionWithID(ids[2], "Three");
  settle();
  ASSERT_EQ(controller->pendingOperations().size(), 3u);
  const std::string middle = controller->objectValueForTableColumn(o().pendingOperationsTableView, "Partitions", 1);
  QItemSelectionModel *selection = o().pendingOperationsTableView->selectionModel();
  for (int r : {0, 2})
    selection->select(o().pendingOperationsTableView->model()->index(r, 0),
                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
  controller->cancelOperation();
  settle();
  ASSERT_EQ(controller->pendingOperations().size(), 1u);
  EXPECT_EQ(controller->objectValueForTableColumn(o().pendingOperationsTableView, "Partitions", 0), middle);
  EXPECT_EQ(partition(ids[1])->name(), "Two");
  EXPECT_EQ(partition(ids[0])->name(), "Alpha");

  // A hold on the disk selection: the Delete key beeps and queues nothing.
  selectMapRows({rows[0]});
  controller->lockDiskChanges();
  const unsigned long beeps = ui::beepCount();
  const size_t ops = queued();
  controller->removeRowsFromTableView(o().partitionMapTableView);
  EXPECT_EQ(ui::beepCount() - beeps, 1u);
  EXPECT_EQ(queued(), ops);
  controller->unlockDiskChanges();
}

TEST_F(OperationsTest, RowDropsReorderOrAreRefused) {
  REQUIRE_TOOL("sgdisk");
  openGPT();
  // The table's rows: the free zone before the first partition, the three
  // partitions, the free zone after them.  Drops name table rows; the
  // reorder names the map's partition indices (0 to 2).
  const auto &rows = controller->partitionMapRows();
  ASSERT_EQ(rows.size(), 5u);
  ASSERT_TRUE(rows[0].isFree() && !rows[0].partition) << "free space before the partitions";
  ASSERT_EQ(rowAt(2048), 1);
  ASSERT_EQ(rowAt(18432), 2);
  ASSERT_EQ(rowAt(34816), 3);
  ASSERT_TRUE(!rows[4].partition);
  const int64_t first = idAt(2048), second = idAt(18432), third = idAt(34816);
  selectMapRows({2});
  controller->setSelectedPartitionByID(second);
  ASSERT_TRUE(controller->selectedPartition());
  if (!controller->currentMap()->canReorderPartition(second))
    GTEST_SKIP() << "this map does not reorder partitions";
  struct Case {
    size_t d, p;        // dragged row, drop above row
    int64_t id;         // the partition reordered; 0: refused
    int64_t newIndex;   // its index in the map afterwards
  } cases[] = {
      {2, 2, 0, -1},      {2, 3, 0, -1},      // it would not move
      {2, 5, second, 2},  {2, 4, second, 2},  // the end, and above the trailing free zone
      {2, 0, second, 0},  {2, 1, second, 0},  // above the leading free zone, above the first partition
      {3, 0, third, 0},   {1, 3, first, 1},
      {1, 0, 0, -1},                          // above the free zone just before it: no move
      {0, 3, 0, -1},      {4, 1, 0, -1},      // a free zone dragged
  };
  for (const Case &c : cases) {
    EXPECT_EQ(controller->validateDrop({c.d}, c.p), c.id != 0) << c.d << " onto " << c.p;
    int64_t gotID = 0, gotIndex = -1;
    controller->setAddOperationForTesting([&](const PartOperationRef &op) {
      if (auto reorder = std::dynamic_pointer_cast<PartReorderOperation>(op)) {
        gotID = reorder->partition();
        gotIndex = int64_t(reorder->newIndex());
      }
      return true;
    });
    EXPECT_EQ(controller->acceptDrop({c.d}, c.p), !rows[c.d].isFree()) << c.d << " onto " << c.p;
    EXPECT_EQ(gotID, c.id) << c.d << " onto " << c.p;
    EXPECT_EQ(gotIndex, c.newIndex) << c.d << " onto " << c.p;
  }
  controller->setAddOperationForTesting(nullptr);
  EXPECT_FALSE(controller->validateDrop({2, 3}, 0)) << "two rows dragged";
}

TEST_F(OperationsTest, UndoAndRedoActOnTheQueue) {
  REQUIRE_TOOL("sgdisk");
  openGPT();
  const int64_t first = idAt(2048);
  const uint64_t oldSize = partition(first)->size();
  type(rowAt(2048), "Size", QString::number(oldSize / 2));
  const uint64_t newSize = partition(first)->size();
  ASSERT_NE(newSize, oldSize);
  auto manager = controller->windowWillReturnUndoManager(o().mainWindow);
  ASSERT_TRUE(manager && manager->canUndo());
  o().undoMenuItem->trigger();
  settle();
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(partition(first)->size(), oldSize);
  o().redoMenuItem->trigger();
  settle();
  EXPECT_EQ(partition(first)->size(), newSize);

  // An undone destroy brings the partition back.
  const int64_t third = controller->partitionMapRows()[size_t(rowAt(2048))].partitionID;
  ASSERT_TRUE(controller->destroyPartitionWithID(third));
  settle();
  EXPECT_FALSE(partition(third));
  o().undoMenuItem->trigger();
  settle();
  EXPECT_TRUE(partition(third));
}

} // namespace
