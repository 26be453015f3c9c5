// Operations from the main window: every change the user asks for becomes
// one queued operation of the selected disk; the operations list follows
// the queue (one reload per burst of changes), refusals show a failure
// sheet, Undo and Redo act on the queue's undo manager.  Nothing here
// touches a disk.
#include <QItemSelectionModel>
#include <QTableView>
#include <algorithm>

#include "app-common/widgets/KXStatusBarTextField.h"
#include "app-common/widgets/KXWindow.h"
#include "gui/TMAlertSheet.h"
#include "gui/TMMainController.h"
#include "gui/TMMainWindowBuilder.h"
#include "gui/TMTableModel.h"
#include "gui/core/TMFormat.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/feedback.h"
#include "platform/ui/sheet.h"
#include "shared/model/Partition.h"
#include "shared/model/PartitionMap.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/operations/PartRenameOperation.h"
#include "shared/operations/PartReorderOperation.h"
#include "shared/operations/PartResizeOperation.h"
#include "shared/operations/PartWipeOperation.h"

namespace gui {

namespace {

// Rows come back in ascending order whatever order they were picked in, because the selection
// model promises none; cancelOperation walks the result backwards and relies on that. A null
// table, or one without a selection model, gives an empty list.
std::vector<int64_t> selectedRows(const QTableView *table) {
  std::vector<int64_t> rows;
  if (!table || !table->selectionModel())
    return rows;
  for (const QModelIndex &index : table->selectionModel()->selectedRows())
    rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

// A null window, or one that has no sheet host, counts as having no sheet. validateDrop asks this
// so that a row cannot be dropped under an open sheet.
bool sheetAttached(const QWidget *window) {
  const ui::SheetHost *host = window ? ui::SheetHost::find(window) : nullptr;
  return host && host->attachedSheet();
}

// A row drag of the partition map table in the map's terms.  The table's
// rows are the map's partitions and its free zones in disk order, so a row
// index is not a partition index: the dragged row's partition has its own
// index in the map, and a drop above row `row` puts it before the first
// partition at or below that row (after the last one when there is none).
// False when the dragged row is no partition of the map (a free zone) or
// either row lies past the table.
bool mapIndicesForRowDrop(const PartitionMap &map, const std::vector<TMPartitionMapRow> &rows, size_t dragged,
                          size_t row, size_t *oldIndex, size_t *newIndex) {
  // The drop row may equal the number of rows, which means below the last row; the dragged row may
  // not.
  if (dragged >= rows.size() || row > rows.size() || !rows[dragged].partition)
    return false;
  const size_t count = map.partitions().size();
  // An index at or past the partition count means the map does not know the ID.
  const size_t from = map.indexFromID(rows[dragged].partitionID);
  if (from >= count)
    return false;
  // The new index is counted with the dragged partition already taken out, hence the subtraction
  // when it moves down. With rows P0, free, P1, P2, dropping P0 above row 3 finds P2, index 2, and
  // gives 1. Dropping P0 above row 2 finds P1, index 1, and gives 0, its own place. Dropping P2
  // above row 1 skips the free zone, finds P1 and gives 1 unchanged.
  size_t before = count;
  for (size_t r = row; r < rows.size() && before == count; r++)
    if (rows[r].partition)
      before = map.indexFromID(rows[r].partitionID);
  *oldIndex = from;
  *newIndex = from < before ? before - 1 : before;
  return true;
}

} // namespace

// ---- the operations list

void TMMainController::pendingOperationsDidChange() {
  // A reload is already on its way and will read the queue as it stands then, so further changes
  // in the burst need no timer of their own.
  if (reloadScheduled_)
    return;
  reloadScheduled_ = true;
  // The timer holds a weak reference, so a waiting reload neither keeps the controller alive nor
  // runs on one that is gone.
  auto timer = Timer::create(0.05, false, [weak = weak_from_this()](Timer &) {
    if (auto self = weak.lock())
      self->performScheduledReload();
  });
  RunLoop::main().addTimer(timer);
}

// Called by the timer and also by setSelectedPartitionByID, which cannot wait for it. Whichever
// comes first clears the flag through the reload, and the later call finds nothing to do.
void TMMainController::performScheduledReload() {
  if (reloadScheduled_)
    reloadOperationsAndWarnings();
}

// Rebuilds the visible operations, then the map and its views, then the warnings. The map is
// fetched again from the operation controller on the way, in reloadPartitionInformation.
void TMMainController::reloadOperationsAndWarnings() {
  // Cleared before any work: the views refreshed below reach setSelectedPartitionByID, which calls
  // performScheduledReload, and a flag still set would start this reload again from inside itself.
  // A change reported meanwhile can also schedule a new one.
  reloadScheduled_ = false;
  operationReloads_++;
  pendingOperations_.clear();
  // Hidden operations are left out, so a table row is an index into pendingOperations_ and not
  // into the queue. If the second of three operations is hidden, row 1 is the third.
  // cancelOperation therefore goes through the object kept in each row's info.
  if (operationController_)
    for (const PartOperationRef &operation : operationController_->operations())
      if (operation && operation->shouldBeVisible())
        pendingOperations_.push_back(operation->info());
  reloadTable(outlets_->pendingOperationsTableView);
  sortOutViewsAfterDiskChange();
  // The warnings shown before the commit follow the queue.
  didUpdateWarningsForDevice(selectedDisk_);
}

// ---- adding operations

bool TMMainController::addOperation(const PartOperationRef &operation) {
  // A factory that could not build its operation gives null, which is reported as a refusal;
  // callers need one test for both cases.
  if (!operation)
    return false;
  // When set, this hook takes the place of the queue altogether and its answer is the result.
  if (addForTesting_)
    return addForTesting_(operation);
  return operationController_ && operationController_->addOperation(operation);
}

// The text goes in as the argument of a fixed format, so a percent sign inside it is not read as a
// format directive.
void TMMainController::showFailureSheet(const std::string &title, const std::string &text) {
  TMBeginAlertSheet(title, std::nullopt, std::nullopt, std::nullopt, mainWindow_, &TMMainController::errorSheetDidEnd,
                    nullptr, "%@", {text});
}

// The sheet is begun with a null context pointer, so the controller is looked up here, and it may
// be gone by the time the sheet closes.
void TMMainController::errorSheetDidEnd(QWidget *, int, void *) {
  if (TMMainController *c = mainController()) {
    c->updateInspector();
    // Cells edited in place show the model again.
    c->reloadTable(c->outlets_->partitionMapTableView);
  }
}

// Takes and returns sizes in blocks of the map. The result is the size the caller should show: the
// rounded new size when it was queued or equals the present one, the present size after a refusal,
// and 0 when there is no map or no such partition.
uint64_t TMMainController::resizePartitionWithID(int64_t partitionID, uint64_t size) {
  if (!currentMap_)
    return 0;
  std::shared_ptr<PartitionObj> partition = currentMap_->partitionByID(partitionID);
  if (!partition)
    return 0;
  const uint64_t blockSize = currentMap_->blockSize();
  // The partition rounds in bytes while the map counts in blocks, so the size is converted both
  // ways. With 512-byte blocks, 1000 blocks are handed over as 512000 bytes, and the rounded
  // answer is divided by 512 again.
  const uint64_t newSize = partition->roundSizeInBytes(size * blockSize) / blockSize;
  // Compared after rounding: a request that rounds back to the present size queues nothing and
  // shows no sheet.
  if (newSize == partition->size())
    return newSize;
  if (addOperation(PartResizeOperation::resizeOperationForDevice(selectedDisk_, *partition, newSize)))
    return newSize;
  showFailureSheet(KXLocalizedString("Unable to resize partition."),
                   KXLocalizedString("Tamsel was unable to resize the partition. You may need to commit any changes "
                                     "you have made and/or resize the partition map table (if you can). If this does "
                                     "not seem to be relevant, report a bug."));
  return partition->size();
}

// Works like resizePartitionWithID, in blocks and with the resulting base as the answer, but hands
// the operation controller a list of ID and base pairs instead of going through addOperation. The
// testing hook there does not see moves.
int64_t TMMainController::movePartitionWithID(int64_t partitionID, uint64_t block) {
  if (!currentMap_)
    return 0;
  std::shared_ptr<PartitionObj> partition = currentMap_->partitionByID(partitionID);
  if (!partition)
    return 0;
  const int64_t blockSize = currentMap_->blockSize();
  // Rounded in bytes and turned back into blocks, in signed arithmetic because bases are signed.
  const int64_t newBase = partition->roundBaseInBytes(int64_t(block) * blockSize) / blockSize;
  // A base that rounds to 0 is treated as no move at all, just like the present base: the old base
  // is returned without a sheet.
  if (newBase == 0 || newBase == partition->base())
    return partition->base();
  if (operationController_ && operationController_->addMoveOperationForDevice(selectedDisk_, {{partitionID, newBase}}))
    return newBase;
  showFailureSheet(KXLocalizedString("Unable to move partition."),
                   KXLocalizedString("Tamsel was unable to move the partition. You may need to commit any changes "
                                     "you have made and/or resize the partition map table (if you can). If this does "
                                     "not seem to be relevant, report a bug."));
  return partition->base();
}

void TMMainController::renamePartitionWithID(int64_t partitionID, const std::string &name) {
  if (!currentMap_ || !currentMap_->isRecognised())
    return;
  std::shared_ptr<PartitionObj> partition = currentMap_->partitionByID(partitionID);
  // Ending an edit without changing the text arrives here with the same name and must not leave an
  // empty change in the queue.
  if (!partition || partition->name() == name)
    return;
  if (!addOperation(PartRenameOperation::renameOperationForDevice(selectedDisk_, partitionID, name)))
    showFailureSheet(KXLocalizedString("Unable to change partition name."),
                     KXLocalizedString("Tamsel was unable to change the partition name. This error should never "
                                       "occur; please file a bug report."));
}

// The result lets destroyPartition stop at the first refusal.
bool TMMainController::destroyPartitionWithID(int64_t partitionID) {
  if (addOperation(PartDestroyOperation::destroyOperationForDevice(selectedDisk_, partitionID)))
    return true;
  showFailureSheet(KXLocalizedString("Unable to delete partition."),
                   KXLocalizedString("Tamsel was unable to delete the partition. This error should never occur; "
                                     "please file a bug report."));
  return false;
}

// Turns selected rows into partition IDs, in table order. Free zones have rows too but nothing to
// act on, so they are dropped, as is a row past the end of the list.
std::vector<int64_t> TMMainController::selectedMapTablePartitionIDs() const {
  std::vector<int64_t> ids;
  const auto &rows = partitionMapRows();
  for (int64_t row : selectedRows(outlets_->partitionMapTableView))
    if (size_t(row) < rows.size() && rows[size_t(row)].partition)
      ids.push_back(rows[size_t(row)].partitionID);
  return ids;
}

// The IDs are all collected before the first operation is queued. Row numbers can shift once the
// map changes, while an ID still names the same partition. The first refusal ends the loop, so a
// large selection cannot stack up failure sheets.
void TMMainController::destroyPartition() {
  for (int64_t id : selectedMapTablePartitionIDs())
    if (!destroyPartitionWithID(id))
      break;
}

void TMMainController::wipePartition() {
  // As in destroyPartition, the IDs are fixed beforehand and the first refusal ends the run;
  // operations queued before it stay queued.
  for (int64_t id : selectedMapTablePartitionIDs())
    if (!addOperation(PartWipeOperation::wipeOperationForDevice(selectedDisk_, id))) {
      showFailureSheet(KXLocalizedString("Unable to wipe partition."),
                       KXLocalizedString("Tamsel was unable to wipe the partition. This error should never occur; "
                                         "please file a bug report."));
      break;
    }
}

// Both indices count the map's partitions, not table rows; acceptDrop converts them first. Equal
// indices queue nothing.
void TMMainController::reorderPartition(size_t oldIndex, size_t newIndex) {
  if (oldIndex == newIndex || !currentMap_)
    return;
  // The operation names the partition by ID, so the old index is resolved now, against the map it
  // was counted in.
  const int64_t id = currentMap_->IDFromIndex(oldIndex);
  if (!addOperation(PartReorderOperation::reorderOperationForDevice(selectedDisk_, id, newIndex)))
    showFailureSheet(KXLocalizedString("Unable to reorder partition."),
                     KXLocalizedString("Tamsel was unable to reorder the partition. This error should never occur; "
                                       "please file a bug report."));
}

bool TMMainController::createPartitionOnDisk(const KXDiskRef &disk, const std::optional<std::string> &name,
                                             const std::optional<std::string> &type, int64_t base, uint64_t size,
                                             int64_t partitionID) {
  // A request for a disk that is no longer the selected one is turned down without a sheet, since
  // the operations added here belong to the selected disk.
  if (!disk || disk != selectedDisk_)
    return false;
  if (addOperation(PartCreateOperation::createOperationForDevice(disk, name, type, base, size, partitionID)))
    return true;
  showFailureSheet(KXLocalizedString("Unable to create partition."),
                   KXLocalizedString("Tamsel was unable to create the partition. This error should never occur... "
                                     "please file a bug report."));
  return false;
}

// Works in two passes: the operations are first collected from the rows, then cancelled.
// Cancelling can lead to a reload that refills pendingOperations_, so its rows are not read once
// the first one is cancelled, and the collected references keep the operations alive.
void TMMainController::cancelOperation() {
  std::vector<PartOperationRef> operations;
  std::vector<int64_t> rows = selectedRows(outlets_->pendingOperationsTableView);
  // From the bottom row up, so that operations further down the list are cancelled before those
  // above them: with rows 1 and 3 selected, 3 goes first.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (size_t(*it) >= pendingOperations_.size())
      continue;
    auto found = pendingOperations_[size_t(*it)].find("Operation Object");
    if (found == pendingOperations_[size_t(*it)].end())
      continue;
    // The pointer form of any_cast gives null instead of throwing when the entry holds another
    // type. The type has to match exactly, so whoever fills the info must store this very shared
    // pointer type.
    if (const auto *op = std::any_cast<std::shared_ptr<PartOperation>>(&found->second))
      operations.push_back(*op);
  }
  if (!operationController_)
    return;
  for (const PartOperationRef &operation : operations)
    operationController_->cancelOperation(operation);
}

// The active window decides what is meant: the operations panel cancels operations, and any other
// window deletes partitions.
void TMMainController::deleteSelection() {
  QWidget *panel = outlets_->pendingOperationsPanel;
  if (panel && panel->isActiveWindow())
    cancelOperation();
  else
    destroyPartition();
}

// The key passes two gates before anything happens. Either the selected partition may be destroyed
// or selected operations may be cancelled, and the disk selection must not be on hold. The table
// that got the key then decides which of the two is done; a table that is neither does nothing.
void TMMainController::removeRowsFromTableView(QTableView *table) {
  Outlets &o = *outlets_;
  const bool writable = selectedDisk_ && selectedDisk_->mediaIsWritable() && !selectedDisk_->isRootDevice();
  const bool mapWindowKey = (o.mainWindow && o.mainWindow->isActiveWindow()) ||
                            (o.partitionMapPanel && o.partitionMapPanel->isActiveWindow());
  // Asks about the one selected partition, while destroyPartition later takes the rows selected in
  // the map table.
  const bool mayDestroy = mapWindowKey && writable && selectedPartition_ && currentMap_ &&
                          currentMap_->couldDestroyPartitionWithID(selectedPartition_->partitionID());
  if (!mayDestroy) {
    // With no row selected in the operations table there is nothing to cancel, and the user hears
    // a beep.
    const bool mayCancel = o.pendingOperationsPanel && o.pendingOperationsPanel->isActiveWindow() &&
                           !selectedRows(o.pendingOperationsTableView).empty();
    if (!mayCancel) {
      ui::beep();
      return;
    }
  }
  // A hold on the disk selection (a sheet up) refuses the key altogether.
  if (!diskChangeAllowed()) {
    ui::beep();
    return;
  }
  if (table == o.pendingOperationsTableView)
    cancelOperation();
  else if (table == o.partitionMapTableView)
    destroyPartition();
}

// Without an operation controller there is no undo manager, and the window gets null.
std::shared_ptr<UndoManager> TMMainController::windowWillReturnUndoManager(QWidget *) const {
  return operationController_ ? operationController_->undoManager() : nullptr;
}

// ---- the partition map table: editing and row drags

bool TMMainController::shouldEditTableColumn(const QTableView *table, const std::string &column, size_t row) const {
  // This comes before the table is looked at, so without a recognised map no table may be edited.
  if (!currentMap_ || !currentMap_->isRecognised())
    return false;
  // The limits below concern the partition map table; other tables are not restricted further.
  if (table != outlets_->partitionMapTableView)
    return true;
  if (!diskIsWritable(selectedDisk_))
    return false;
  const auto &rows = partitionMapRows();
  // Free zones have rows but no partition, hence nothing to edit.
  if (row >= rows.size() || !rows[row].partition)
    return false;
  PartitionObj &partition = *rows[row].partition;
  // Each column has its own question to the partition; a column not named here is editable once
  // the disk and the row have passed.
  if (column == "Name")
    return partition.couldRename();
  if (column == "Start Block")
    return partition.couldUserMove();
  if (column == "Size")
    return partition.couldResize();
  return true;
}

// Checks the typed text against the map before anything is queued. Text that is no number, or a
// value the map rules out, gets a beep; a change that the queue refuses gets the failure sheet of
// the method called.
void TMMainController::setObjectValueForTableColumn(const QTableView *table, const std::string &column, size_t row,
                                                    const std::string &value) {
  if (table != outlets_->partitionMapTableView || !currentMap_)
    return;
  const auto &rows = partitionMapRows();
  if (row >= rows.size() || !rows[row].partition)
    return;
  const int64_t id = rows[row].partitionID;
  // Accepts a whole number and nothing after it. stoull stops at the first character it cannot
  // use, so for "12ab" it has used 2 of 4 characters and the text is rejected. It also takes a
  // minus sign and wraps, turning "-1" into 18446744073709551615, hence the separate search. Empty
  // text and numbers too large for 64 bits throw and end as false.
  auto number = [&](uint64_t &out) {
    try {
      size_t used = 0;
      out = std::stoull(value, &used);
      return used == value.size() && value.find('-') == std::string::npos;
    } catch (...) {
      return false;
    }
  };
  uint64_t n = 0;
  // A new edit replaces what the last refusal said.
  showEditRefusal({});
  if (column == "Name") {
    if (value.empty())
      ui::beep();
    else
      renamePartitionWithID(id, value);
  } else if (column == "Start Block") {
    // The order matters: number fills n, which the map is then asked about. The typed block is
    // checked as it stands, and rounding follows in movePartitionWithID.
    if (number(n) && currentMap_->couldMovePartitionWithID(id, int64_t(n)))
      movePartitionWithID(id, n);
    else
      ui::beep();
  } else if (column == "Size") {
    // A size that is refused here also leaves a text with the sizes this row would take, which
    // stays until the next edit clears it.
    if (number(n) && currentMap_->couldResizePartitionWithID(id, n)) {
      resizePartitionWithID(id, n);
    } else {
      ui::beep();
      showEditRefusal(sizeRangeText(row, *rows[row].partition));
    }
  }
}

// The first row alone decides whether a drag may start; validateDrop later insists on exactly one.
bool TMMainController::mayDragPartitionMapRows(const std::vector<size_t> &rows) const {
  if (bezelViewCoversPie() || rows.empty() || !currentMap_ || !diskChangeAllowed() || !diskIsWritable(selectedDisk_))
    return false;
  const auto &mapRows = partitionMapRows();
  return rows.front() < mapRows.size() && currentMap_->canReorderPartition(mapRows[rows.front()].partitionID);
}

// Besides the row itself, the state of the window counts: a message over the pie, a sheet, a disk
// that is not writable, or a selected partition the map cannot reorder each refuse the drop.
bool TMMainController::validateDrop(const std::vector<size_t> &dragged, size_t proposedRow) const {
  if (bezelViewCoversPie() || !selectedPartition_ || !currentMap_ ||
      !currentMap_->canReorderPartition(selectedPartition_->partitionID()) || !diskIsWritable(selectedDisk_) ||
      dragged.size() != 1 || sheetAttached(mainWindow_))
    return false;
  // A drop that would leave the partition where it is, counted among the
  // map's partitions (free zones between them do not count), is refused.
  size_t from = 0, to = 0;
  return mapIndicesForRowDrop(*currentMap_, partitionMapRows(), dragged.front(), proposedRow, &from, &to) &&
         from != to;
}

// Works the indices out again from the rows as they are at the drop. True means the drop was
// understood: a refusal by the queue is reported by reorderPartition in its own sheet and does not
// change the answer.
bool TMMainController::acceptDrop(const std::vector<size_t> &dragged, size_t row) {
  size_t from = 0, to = 0;
  if (dragged.empty() || !currentMap_ ||
      !mapIndicesForRowDrop(*currentMap_, partitionMapRows(), dragged.front(), row, &from, &to))
    return false;
  reorderPartition(from, to);
  return true;
}

} // namespace gui
