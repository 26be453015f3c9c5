// The pending operations cells, the warnings text of the status bar and
// its link, the background-job status, the actions' validation and the row
// drags' payloads: the real controller, offscreen, over GPT images made by
// sgdisk.
#include <QtTest/QTest>

#include <QComboBox>
#include <QDialog>
#include <QMimeData>
#include <future>

#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXEffects.h"
#include "app-common/widgets/KXFancyPieSlice.h"
#include "app-common/widgets/KXStatusBar.h"
#include "app-common/widgets/KXStatusBarTextField.h"
#include "app-common/widgets/KXTableViewWithProgressIndicator.h"
#include "app-common/widgets/KXWindow.h"
#include "gui/TMTableModel.h"
#include "platform/ui/responder.h"
#include "platform/ui/sheet.h"
#include "shared/support/PartitionSupportClass.h"
#include "tests/gui/main_window_support.h"

using namespace mwtest;

namespace {

// Drives the real controller over disk images and reads the results back from its widgets, table
// models and action items. The StatusTest cases open an image through openGPT, change controller
// state, wait with until or settle for queued work to arrive, then compare what the interface
// shows. The operation-cell case is the exception: it calls the text functions directly on
// hand-made dictionaries and needs no window. Selection, active window, disk holds and attached
// sheets all influence validation, so the tests set them up just before asking. The application
// object is requested during static initialisation, before a test body can create a widget.
[[maybe_unused]] const bool g_maker = useKXApplication();

class StatusTest : public OpenedImageTest {
protected:
  // With `other`, a blank image opened first (another disk).
  void openGPT(KXDiskRef *other = nullptr) {
    // The optional blank disk is opened before the GPT image, so the GPT is the one left selected
    // when this returns. An ASSERT that fails in here leaves just this helper and not the calling
    // test, which is why callers check the selection or the rows again.
    const std::string image = threePartitionGPT();
    make();
    if (other) {
      const std::string blank = images.file("blank.raw");
      testsupport::make_sparse_image(blank, 8 << 20);
      ASSERT_TRUE(controller->openDiskImageAtPath(blank));
      *other = controller->selectedDisk();
      ASSERT_TRUE(*other);
    }
    openRecognised(image);
  }
  // QImage equality takes the pixel format into account, so both sides of a comparison are brought
  // to one format first.
  QImage image(const QPixmap &p) const { return p.toImage().convertToFormat(QImage::Format_ARGB32); }
  // Renders at 16 by 16 points with the status field's own pixel ratio, so the result can be
  // compared pixel for pixel with the icon the field holds.
  QImage icon(const KXImage &i) const {
    return image(pixmapForImage(i, QSizeF(16, 16), o().warningsStatusText->devicePixelRatioF()));
  }
  // True only when the whole text is a link: one run without the attribute is enough to fail.
  // Empty text has no run to fail on, so it is ruled out separately.
  bool isLink(const AttributedText &text) const {
    for (const auto &run : text.runs())
      if (!run.attributes.link)
        return false;
    return !text.empty();
  }
  // Validates a throwaway item carrying the given kind and action. The answer reflects the
  // selection, active window and holds at the moment of the call, so it must be asked again after
  // a change.
  bool enabled(ui::ItemKind kind, const std::string &action) {
    ui::ActionItem item(kind, "item", action);
    return ui::validate(item);
  }
};

TEST(OperationCells, OneTable) {
  plist::Dictionary property{{"Key", "bootable"}, {"Name", "Bootable"}, {"Type", "kTMPropertyTypeBool"}, {"Value", true}};
  // This operation has no "Formatted Parameters" entry, so that column has to be built from
  // "Parameters". The nested property dictionary is shown by its "Name", which gives "Property:
  // Bootable, Value: 1".
  PartOperationInfo withParameters{{"Operation", std::string("Set property")},
                                   {"Parameters", plist::Dictionary{{"Property", property}, {"Value", int64_t(1)}}},
                                   {"Warnings", std::vector<std::string>{"first", "second"}}};
  // Here the formatted text is present and is used as it stands, while the "Parameters" column
  // still spells out the dictionary as "Size: 100". The warnings list exists but is empty.
  PartOperationInfo formatted{{"Operation", std::string("Resize")},
                              {"Parameters", plist::Dictionary{{"Size", int64_t(100)}}},
                              {"Formatted Parameters", std::string("to 50 KB")},
                              {"Warnings", std::vector<std::string>{}}};
  struct Case {
    // A reference, so the dictionaries above must outlive the table.
    const PartOperationInfo &info;
    const char *column;
    std::string text;
  } cases[] = {
      {withParameters, "Description", "Set property"},
      {withParameters, "Formatted Parameters", "Property: Bootable, Value: 1"},
      {withParameters, "Warnings", "first\nsecond"},
      {withParameters, "Partitions", ""},
      {withParameters, "Warning Image", ""},
      {formatted, "Formatted Parameters", "to 50 KB"},
      {formatted, "Parameters", "Size: 100"},
      {formatted, "Warnings", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(gui::TMOperationCellText(c.info, c.column), c.text) << c.column;
  // Elsewhere than "Warnings" a list is joined by ", ".
  PartOperationInfo listed{{"Notes", std::vector<std::string>{"a", "b"}}};
  EXPECT_EQ(gui::TMOperationCellText(listed, "Notes"), "a, b");
  // Two warnings count as having some; an empty list and a missing key both count as none.
  EXPECT_TRUE(gui::TMOperationHasWarnings(withParameters));
  EXPECT_FALSE(gui::TMOperationHasWarnings(formatted));
  EXPECT_FALSE(gui::TMOperationHasWarnings(PartOperationInfo{}));
}

TEST_F(StatusTest, WarningsTextCountsAndLinksToTheFlashedPanel) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef other;
  openGPT(&other);
  // The check on another disk's warnings further down means nothing unless the two disks really
  // differ.
  ASSERT_NE(other, controller->selectedDisk());
  o().mainWindow->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(o().mainWindow));
  KXStatusBarTextField *field = o().warningsStatusText;
  EXPECT_EQ(field->attributedStringValue().utf8(), "No warnings");
  EXPECT_FALSE(isLink(field->attributedStringValue()));
  EXPECT_EQ(image(field->icon()), icon(gui::TMMainController::okIcon()));
  {
    // The OK icon is the green disc we ship, not a blank.
    const QImage ok = icon(gui::TMMainController::okIcon());
    // Samples near the top of the disc, on its vertical centre line: for a 16-pixel image that is
    // x = 8, y = 16 / 8 + 1 = 3. Green must lead red by more than 60, which a transparent or grey
    // pixel cannot do.
    const QColor edge = ok.pixelColor(ok.width() / 2, ok.height() / 8 + 1);
    EXPECT_GT(edge.green(), edge.red() + 60) << edge.name().toStdString();
    EXPECT_NE(ok, icon(gui::TMMainController::warningIcon()));
  }

  // The warnings icon column of the warnings table and the row count.
  auto pmc = controller->partMapController();
  const KXDiskRef disk = controller->selectedDisk();
  struct Case {
    const char *text;
  } cases[] = {{"1 warning"}, {"2 warnings"}, {"3 warnings"}, {"4 warnings"}};
  int n = 0;
  for (const Case &c : cases) {
    // The counter goes up before the text is made, so the first pass adds "warning 1" and n is
    // also the count expected in the checks below.
    pmc->addWarning("warning " + std::to_string(++n), disk);
    // The controller's list is polled rather than read at once, because the new warning need not
    // have reached it when addWarning returns.
    ASSERT_TRUE(until([&] { return controller->currentWarnings().size() == size_t(n); })) << c.text;
    EXPECT_EQ(field->attributedStringValue().utf8(), c.text);
    EXPECT_TRUE(isLink(field->attributedStringValue())) << c.text;
    EXPECT_EQ(image(field->icon()), icon(gui::TMMainController::warningIcon())) << c.text;
    EXPECT_EQ(o().warningsModel->rowCount(), n);
    EXPECT_FALSE(o().warningsModel->data(o().warningsModel->index(0, 0), Qt::DecorationRole).isNull());
    // Rows keep the order of arrival: the newest warning is at n - 1, with its text in column 1
    // beside the icon in column 0.
    EXPECT_EQ(o().warningsModel->data(o().warningsModel->index(n - 1, 1), Qt::DisplayRole).toString().toStdString(),
              "warning " + std::to_string(n));
  }

  // A report for another disk changes nothing.
  const std::string before = field->attributedStringValue().utf8();
  pmc->addWarning("elsewhere", other);
  // The controller is also told directly, and posted events are then flushed, so the unchanged
  // text shows that the report was ignored and not merely still waiting.
  controller->didUpdateWarningsForDevice(other);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(field->attributedStringValue().utf8(), before);
  EXPECT_EQ(controller->currentWarnings().size(), 4u);

  // A click on the link: the warnings panel in front, flashed.
  ASSERT_FALSE(o().warningsPanel->isVisible());
  // The bar is laid out before the link rectangles are read, since the click lands on the
  // coordinates they give. They are in the field's own coordinates, as mouseClick expects.
  o().statusBar->tile();
  auto links = field->linkRects();
  ASSERT_FALSE(links.empty());
  QTest::mouseClick(field, Qt::LeftButton, {}, links.front().rect.center().toPoint());
  EXPECT_TRUE(o().warningsPanel->isVisible());
  EXPECT_TRUE(o().warningsPanel->findChild<KXFlashWindow *>()) << "the panel flashes";
  EXPECT_EQ(o().warningsMenuItem->text().toStdString(), "Hide Warnings");
}

TEST_F(StatusTest, BackgroundJobsShowAnalyzingAndDisableEditingUntilTheyEnd) {
  REQUIRE_TOOL("sgdisk");
  openGPT();
  auto pmc = controller->partMapController();
  const auto &rows = controller->partitionMapRows();
  size_t row = 0;
  // Rows without a partition are skipped, and the assertion after the loop stops the test if none
  // was found, before the index is used.
  while (row < rows.size() && !rows[row].partition)
    row++;
  ASSERT_LT(row, rows.size());
  controller->setSelectedPartitionByID(rows[row].partitionID);
  QApplication::setActiveWindow(o().mainWindow);
  // Editing is shown to be allowed before the job starts, so the refusals below can be put down to
  // the job.
  ASSERT_TRUE(enabled(ui::ItemKind::MenuItem, "wipePartition:"));
  ASSERT_TRUE(controller->shouldEditTableColumn(o().partitionMapTableView, "Size", row));
  EXPECT_TRUE(o().statusBarProgressView->isHidden());

  // The job blocks on this promise, which keeps the background state up for as long as the checks
  // need. If an assertion leaves the test early, destroying the promise makes the shared state
  // ready, so the waiting job is still let go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pmc->scheduleJobOnTarget([released] { released.wait(); }, controller->selectedDisk());
  ASSERT_TRUE(until([&] { return controller->backgroundJobsShown(); }));
  EXPECT_FALSE(o().statusBarProgressView->isHidden());
  EXPECT_EQ(o().statusBarProgressText->attributedStringValue().utf8(), "Analyzing…");
  EXPECT_TRUE(o().statusBarProgressIndicator->isAnimating());
  // The menu's destroyPartition: asks only for H; its toolbar item and
  // the rest need a writable disk.
  for (const char *action : {"wipePartition:", "delete:"})
    EXPECT_FALSE(enabled(ui::ItemKind::MenuItem, action)) << action;
  EXPECT_FALSE(enabled(ui::ItemKind::ToolbarItem, "destroyPartition:"));
  EXPECT_FALSE(enabled(ui::ItemKind::ToolbarItem, "wipePartition:"));
  for (const char *column : {"Name", "Start Block", "Size"})
    EXPECT_FALSE(controller->shouldEditTableColumn(o().partitionMapTableView, column, row)) << column;
  EXPECT_FALSE(o().diskScheme->isEnabled());

  // Their end reloads the views though no operation changed.
  const uint64_t reloads = controller->operationReloads();
  release.set_value();
  pmc->waitForBackgroundJobsToFinish();
  ASSERT_TRUE(until([&] { return !controller->backgroundJobsShown(); }));
  EXPECT_TRUE(o().statusBarProgressView->isHidden());
  EXPECT_FALSE(o().statusBarProgressIndicator->isAnimating());
  // Lets queued work finish before the exact comparison, so that a second, unwanted reload would
  // be counted too.
  settle();
  EXPECT_EQ(controller->operationReloads(), reloads + 1);
  EXPECT_TRUE(enabled(ui::ItemKind::MenuItem, "wipePartition:"));
}

TEST_F(StatusTest, ActionsValidateByTheirRules) {
  REQUIRE_TOOL("sgdisk");
  openGPT();
  const auto &rows = controller->partitionMapRows();
  size_t row = 0;
  while (row < rows.size() && !rows[row].partition)
    row++;
  ASSERT_LT(row, rows.size());
  const int64_t id = rows[row].partitionID;

  // No partition selected: nothing to delete or wipe; cancelling is H alone.
  controller->setSelectedPartitionByID(-1);
  QApplication::setActiveWindow(o().mainWindow);
  EXPECT_FALSE(enabled(ui::ItemKind::MenuItem, "wipePartition:"));
  EXPECT_FALSE(enabled(ui::ItemKind::MenuItem, "delete:"));
  EXPECT_TRUE(enabled(ui::ItemKind::MenuItem, "destroyPartition:")) << "the menu's rule is H alone";
  EXPECT_FALSE(enabled(ui::ItemKind::ToolbarItem, "destroyPartition:"));
  EXPECT_TRUE(enabled(ui::ItemKind::MenuItem, "cancelOperation:"));
  EXPECT_TRUE(enabled(ui::ItemKind::StatusBarItem, "wipePartition:")) << "status-bar buttons are enabled";

  controller->setSelectedPartitionByID(id);
  for (const char *action : {"wipePartition:", "delete:", "destroyPartition:"})
    EXPECT_TRUE(enabled(ui::ItemKind::MenuItem, action)) << action;
  EXPECT_TRUE(enabled(ui::ItemKind::ToolbarItem, "destroyPartition:"));

  // A hold on the disk selection disables the menu items, not the toolbar's.
  controller->lockDiskChanges();
  for (const char *action : {"wipePartition:", "delete:", "destroyPartition:", "cancelOperation:", "undo:"})
    EXPECT_FALSE(enabled(ui::ItemKind::MenuItem, action)) << action;
  EXPECT_TRUE(enabled(ui::ItemKind::ToolbarItem, "destroyPartition:"));
  controller->unlockDiskChanges();

  // Delete with the pending operations panel key and one of its rows
  // selected, no partition selected.
  controller->renamePartitionWithID(id, "Renamed");
  settle();
  ASSERT_EQ(controller->pendingOperations().size(), 1u);
  // With the partition selection cleared, "delete:" can be enabled only through the row selected
  // in the panel, which must also be the active window.
  controller->setSelectedPartitionByID(-1);
  o().pendingOperationsPanel->show();
  QApplication::setActiveWindow(o().pendingOperationsPanel);
  ASSERT_TRUE(o().pendingOperationsPanel->isActiveWindow());
  EXPECT_FALSE(enabled(ui::ItemKind::MenuItem, "delete:")) << "no row selected";
  o().pendingOperationsTableView->selectRow(0);
  EXPECT_TRUE(enabled(ui::ItemKind::MenuItem, "delete:"));
  EXPECT_TRUE(ui::sendAction("delete:"));
  settle();
  EXPECT_TRUE(controller->pendingOperations().empty()) << "the operation was cancelled";

  // Undo and Redo are titled with the queue's action names.
  QApplication::setActiveWindow(o().mainWindow);
  auto *undo = dynamic_cast<ui::ActionItem *>(o().undoMenuItem);
  auto *redo = dynamic_cast<ui::ActionItem *>(o().redoMenuItem);
  ASSERT_TRUE(undo && redo);
  auto manager = controller->windowWillReturnUndoManager(o().mainWindow);
  ASSERT_TRUE(manager && manager->canUndo());
  // Updating an item revalidates it, refreshes its title and returns whether it is enabled.
  EXPECT_TRUE(undo->update());
  EXPECT_EQ(undo->title(), "Undo") << "an unnamed step";
  manager->setActionName("Cancel");
  EXPECT_TRUE(undo->update());
  EXPECT_EQ(undo->title(), "Undo Cancel");
  // Undoes the cancellation made through "delete:", so the pending rename comes back and the queue
  // holds one operation again.
  undo->trigger();
  settle();
  ASSERT_TRUE(manager->canRedo());
  EXPECT_TRUE(redo->update());
  const std::string redoName = manager->redoActionName();
  EXPECT_EQ(redo->title(), redoName.empty() ? std::string("Redo") : "Redo " + redoName);
  ASSERT_EQ(controller->pendingOperations().size(), 1u) << "the cancel was undone";
  // Drains the remaining steps, the rename among them, so the item must end up disabled with its
  // title back to the bare "Undo".
  while (manager->canUndo())
    manager->undo();
  settle();
  EXPECT_FALSE(undo->update());
  EXPECT_EQ(undo->title(), "Undo");
}

TEST_F(StatusTest, RowDragsWriteTheirPayloads) {
  REQUIRE_TOOL("sgdisk");
  openGPT();
  // The partition table: one row, as the slice type.
  ASSERT_GE(controller->partitionList().size(), 2u);
  // The caller owns the returned data, and null means the drag was refused. Wrapping it at once
  // frees it on both outcomes, in the refusal checks below as well.
  std::unique_ptr<QMimeData> slice(controller->writeRowsWithIndexes(o().partitionTable, {1}));
  ASSERT_TRUE(slice);
  const QByteArray bytes = slice->data(kKXFancyPieSlicePboardType);
  EXPECT_EQ(KXFancyPieSlice::sliceIndexFromPasteboard(kKXFancyPieSlicePboardType,
                                                      std::string_view(bytes.constData(), size_t(bytes.size()))),
            std::optional<uint64_t>(1));
  EXPECT_FALSE(std::unique_ptr<QMimeData>(controller->writeRowsWithIndexes(o().partitionTable, {0, 1})));
  controller->lockDiskChanges();
  EXPECT_FALSE(std::unique_ptr<QMimeData>(controller->writeRowsWithIndexes(o().partitionTable, {1})));
  controller->unlockDiskChanges();
  // A sheet up on the main window refuses row drags and drops.
  auto *sheet = new QDialog(o().mainWindow);
  ASSERT_TRUE(ui::beginSheet(o().mainWindow, sheet, {}));
  ASSERT_TRUE(until([&] { return ui::SheetHost::find(o().mainWindow)->attachedSheet() == sheet; }));
  EXPECT_FALSE(std::unique_ptr<QMimeData>(controller->writeRowsWithIndexes(o().partitionTable, {1})));
  {
    const auto &rows = controller->partitionMapRows();
    size_t r = 0;
    while (r < rows.size() && !rows[r].partition)
      r++;
    // A partition is selected first, so the refused drop cannot be blamed on a missing selection.
    controller->setSelectedPartitionByID(rows[r].partitionID);
    EXPECT_FALSE(controller->validateDrop({r}, rows.size())) << "a drop while a sheet is up";
  }
  ui::endSheet(sheet, 0);
  // Waits for the sheet to be detached and for disk changes to be allowed again; the drags below
  // would be refused under a hold, and the dialog must not be deleted while still attached.
  ASSERT_TRUE(until([&] { return !ui::SheetHost::find(o().mainWindow)->attachedSheet() && controller->diskChangeAllowed(); }));
  delete sheet;

  // The partition map table: the row type, a property-list array of rows.
  const auto &rows = controller->partitionMapRows();
  size_t row = 0;
  while (row < rows.size() && !rows[row].partition)
    row++;
  if (!controller->currentMap()->canReorderPartition(rows[row].partitionID))
    GTEST_SKIP() << "this map does not reorder partitions";
  std::unique_ptr<QMimeData> data(controller->writeRowsWithIndexes(o().partitionMapTableView, {row}));
  ASSERT_TRUE(data);
  const QByteArray payload = data->data(gui::kTMPartitionRowPboardType);
  auto list = plist::Value::parse(std::string_view(payload.constData(), size_t(payload.size())));
  ASSERT_TRUE(list && list->array() && list->array()->size() == 1);
  EXPECT_EQ(*(*list->array())[0].integer(), int64_t(row));
  EXPECT_EQ(gui::TMMainController::draggedPartitionRows(data.get()), std::optional<std::vector<size_t>>(std::vector<size_t>{row}));

  // The same bytes from elsewhere are not taken.
  QMimeData foreign;
  // Type and bytes match the real drag exactly, so the refusal shows that the payload alone does
  // not make a drag acceptable.
  foreign.setData(gui::kTMPartitionRowPboardType, payload);
  EXPECT_FALSE(gui::TMMainController::draggedPartitionRows(&foreign));
  QAbstractItemModel *model = o().partitionMapTableView->model();
  EXPECT_FALSE(model->canDropMimeData(&foreign, Qt::MoveAction, 0, 0, {}));

  // Through the model: a drop on a row counts as above it; above the
  // partition's own row, or the next one, is refused.
  controller->setSelectedPartitionByID(rows[row].partitionID);
  // Positions are insertion points. For a partition in row 2, dropping above row 2 or above row 3
  // leaves it where it is, so both are refused; above row 4 is the first real move down. A drop on
  // a row arrives as -1, -1 with that row as parent, and follows the same rule.
  EXPECT_FALSE(model->canDropMimeData(data.get(), Qt::MoveAction, int(row), 0, {}));
  EXPECT_FALSE(model->canDropMimeData(data.get(), Qt::MoveAction, int(row + 1), 0, {}));
  EXPECT_FALSE(model->canDropMimeData(data.get(), Qt::MoveAction, -1, -1, model->index(int(row + 1), 0)));
  EXPECT_TRUE(model->canDropMimeData(data.get(), Qt::MoveAction, int(row + 2), 0, {}));
  EXPECT_TRUE(model->canDropMimeData(data.get(), Qt::MoveAction, -1, -1, model->index(int(row + 2), 0)));
  EXPECT_TRUE(model->canDropMimeData(data.get(), Qt::MoveAction, -1, -1, {})) << "after the last row";
  // The ID is copied before the drop, because rows refers to the controller's own list and the
  // same index may name another partition after the reorder.
  const int64_t moved = rows[row].partitionID;
  EXPECT_TRUE(model->dropMimeData(data.get(), Qt::MoveAction, -1, -1, {}));
  settle();
  const auto &map = *controller->currentMap();
  EXPECT_EQ(map.indexFromID(moved), map.partitions().size() - 1) << "reordered to the end";
}

} // namespace
