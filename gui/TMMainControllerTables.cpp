// The tables of the main window and its panels: rows and cells by column
// identifier, who may select, and the selection reports.
#include <QItemSelectionModel>
#include <QTableView>

#include "gui/KXDynamicRowTableView.h"
#include "gui/TMMainController.h"
#include "gui/TMMainWindowBuilder.h"
#include "gui/TMTableModel.h"
#include "platform/foundation/localized.h"
#include "shared/model/Partition.h"
#include "shared/operations/PartOperation.h"
#include <any>

namespace gui {

namespace {

// Tries the scalar types one after another. A double goes through std::to_string and so shows six
// decimals, 1.5 as "1.500000", and a value that is none of these types gives empty text.
std::string valueText(const plist::Value &value) {
  if (const std::string *s = value.string())
    return *s;
  if (const int64_t *i = value.integer())
    return std::to_string(*i);
  if (const bool *b = value.boolean())
    return *b ? "Yes" : "No";
  if (const double *d = value.real())
    return std::to_string(*d);
  return {};
}

// A parameter of an operation: a property (carried in the parameters as
// its "Key", "Name", "Type" and "Value") by its name, another dictionary or
// an array by its description, a scalar as text.
std::string parameterText(const plist::Value &value) {
  if (const plist::Dictionary *d = value.dictionary()) {
    // All three entries are asked for, so a plain dictionary that merely happens to have a "Name"
    // is still described in full.
    auto name = d->find("Name");
    if (name != d->end() && name->second.string() && d->count("Key") && d->count("Type"))
      return *name->second.string();
    return describePlistDictionary(*d);
  }
  if (const plist::Array *array = value.array()) {
    // Elements go through parameterText again, so nesting is kept: an array holding 1 and the
    // array 2, 3 reads "(1, (2, 3))", and an empty one reads "()".
    std::string out = "(";
    for (size_t i = 0; i < array->size(); i++)
      out += (i ? ", " : "") + parameterText((*array)[i]);
    return out + ")";
  }
  return valueText(value);
}

// A value of an operation's info as one line (or, for the warnings, one
// line each): arrays joined by `separator`, dictionaries as "k: v" pairs.
std::string infoText(const std::any &value, const char *separator) {
  // The pointer form of any_cast gives null for another type instead of throwing, so the types are
  // simply tried in turn and an unknown one ends as empty text.
  if (const auto *s = std::any_cast<std::string>(&value))
    return *s;
  if (const auto *list = std::any_cast<std::vector<std::string>>(&value)) {
    // The separator depends on whether text has been gathered yet, not on the position. Empty
    // items at the front therefore leave no trace, while an empty item later on still gets its
    // separator.
    std::string out;
    for (const std::string &item : *list)
      out += (out.empty() ? "" : separator) + item;
    return out;
  }
  if (const auto *d = std::any_cast<plist::Dictionary>(&value)) {
    std::string out;
    for (const auto &[key, v] : *d)
      out += (out.empty() ? "" : ", ") + key + ": " + parameterText(v);
    return out;
  }
  return {};
}

} // namespace

// Maps a column identifier to the key the operation is stored under: "Description" reads
// "Operation", and "Formatted Parameters" falls back to "Parameters" when the info has no
// formatted entry. Warnings are joined with line breaks, other lists with commas.
std::string TMOperationCellText(const PartOperationInfo &d, const std::string &k) {
  if (k == "Warning Image")
    return {};
  auto it = d.find(k == "Description" ? std::string("Operation") : k);
  if (it == d.end() && k == "Formatted Parameters")
    it = d.find("Parameters");
  return it == d.end() ? std::string() : infoText(it->second, k == "Warnings" ? "\n" : ", ");
}

// A "Warnings" entry that holds something other than a list of strings counts as no warnings, the
// same as a missing or an empty one.
bool TMOperationHasWarnings(const PartOperationInfo &d) {
  auto it = d.find("Warnings");
  const auto *list = it == d.end() ? nullptr : std::any_cast<std::vector<std::string>>(&it->second);
  return list && !list->empty();
}

// Tables are told apart by comparing their pointer with the outlets, and an unknown table has no
// rows. Each count comes from the same list objectValueForTableColumn indexes, so a change to one
// source must be made in both methods.
size_t TMMainController::numberOfRowsInTableView(const QTableView *table) const {
  const Outlets &o = *outlets_;
  if (table == o.drawerDiskTable)
    return visibleDiskList_.size();
  if (table == o.partitionTable)
    return partitionList_.size();
  if (table == o.pendingOperationsTableView)
    return pendingOperations_.size();
  if (table == o.diskMountTableView) {
    if (!selectedDisk_)
      return 0;
    auto mounts = selectedDisk_->currentMounts();
    return mounts ? mounts->size() : 0;
  }
  if (table == o.partitionMapTableView)
    return partitionMapRows().size();
  if (table == o.warningsTableView)
    return currentWarnings_.size();
  return 0;
}

// Every branch checks the row against the present length of its list before indexing, so a view
// that still asks for a row after the list has shrunk gets empty text. Sizes and blocks are
// returned as bare decimal numbers, without a unit.
std::string TMMainController::objectValueForTableColumn(const QTableView *table, const std::string &k,
                                                        size_t row) const {
  const Outlets &o = *outlets_;
  if (table == o.drawerDiskTable) {
    if (row >= visibleDiskList_.size())
      return {};
    return k == "Detail" ? visibleDiskList_[row].detail.utf8() : std::string();
  }
  if (table == o.partitionTable) {
    if (row >= partitionList_.size())
      return {};
    const TMPartitionListEntry &e = partitionList_[row];
    if (k == kPartitionDetail)
      return e.detail.utf8();
    if (k == kPartitionName)
      return e.name;
    if (k == kPartitionType)
      return e.type;
    if (k == kPartitionID)
      return std::to_string(e.partitionID);
    if (k == kPartitionSize)
      return std::to_string(e.size);
    if (k == kPartitionPieLabel)
      return e.pieLabel.utf8();
    return {};
  }
  if (table == o.diskMountTableView) {
    if (!selectedDisk_)
      return {};
    auto mounts = selectedDisk_->currentMounts();
    if (!mounts || row >= mounts->size())
      return {};
    const plist::Value *v = (*mounts)[row].find(k);
    return v ? valueText(*v) : std::string();
  }
  if (table == o.partitionMapTableView) {
    const auto &rows = partitionMapRows();
    if (row >= rows.size())
      return {};
    const TMPartitionMapRow &r = rows[row];
    if (k == "Start Block")
      return std::to_string(uint64_t(r.region->base()));
    if (k == "Size")
      return std::to_string(r.region->size());
    // A region without a partition is free space: it has a start and a size, handled above, but
    // its name stays empty. The partition may be read only after this test.
    if (!r.partition)
      return k == "Type" ? KXLocalizedString("Free space") : std::string();
    if (k == "Name")
      return r.partition->name();
    if (k == "Type")
      return currentMap_->displayNameForPartitionType(r.partition->type(), false);
    return {};
  }
  if (table == o.pendingOperationsTableView)
    return row < pendingOperations_.size() ? TMOperationCellText(pendingOperations_[row], k) : std::string();
  if (table == o.warningsTableView) {
    if (row >= currentWarnings_.size() || k == "Icon")
      return {};
    return currentWarnings_[row];
  }
  return {};
}

bool TMMainController::tableViewShouldSelectRow(const QTableView *table, int64_t) const {
  return shouldSelectRowInTableView(table);
}

void TMMainController::tableViewColumnDidResize(const QTableView *table) {
  if (table == outlets_->partitionMapTableView)
    outlets_->partitionMapTableView->viewport()->update();
}

// The disk list follows diskChangeAllowed, while both partition tables refuse selection as long as
// the bezel covers the pie. Other tables may be selected at any time.
bool TMMainController::shouldSelectRowInTableView(const QTableView *table) const {
  const Outlets &o = *outlets_;
  if (table == o.drawerDiskTable)
    return diskChangeAllowed();
  if (table == o.partitionTable || table == o.partitionMapTableView)
    return !bezelViewCoversPie();
  return true;
}

namespace {

// Gives -1 when nothing is selected. In a table that allows several selected rows, the first one
// in the selection model's list stands for them all, and that need not be the topmost.
int64_t selectedRowOf(const QTableView *table) {
  const QItemSelectionModel *selection = table->selectionModel();
  if (!selection)
    return -1;
  const QModelIndexList rows = selection->selectedRows();
  return rows.isEmpty() ? -1 : rows.front().row();
}

} // namespace

void TMMainController::tableViewSelectionDidChange(const QTableView *table) {
  const Outlets &o = *outlets_;
  if (table == o.drawerDiskTable) {
    // While this flag is set, the highlighted row can move without switching the selected disk.
    if (ignoreDiskSelectionChange_)
      return;
    const int64_t row = selectedRowOf(table);
    // An empty selection or a row past the end of the list becomes a null disk, which is passed on
    // like any other choice, so clearing the row also clears the selected disk.
    KXDiskRef disk = row >= 0 && size_t(row) < visibleDiskList_.size() ? visibleDiskList_[size_t(row)].disk : nullptr;
    setSelectedDisk(disk);
    return;
  }
  if (table == o.partitionMapTableView) {
    const int64_t row = selectedRowOf(table);
    setSelectedPartitionByID(row >= 0 ? TMPartitionMapRowID(partitionMapRows(), size_t(row)) : -1);
    return;
  }
  if (table == o.partitionTable) {
    const int64_t row = selectedRowOf(table);
    setSelectedPartitionByID(row >= 0 && size_t(row) < partitionList_.size() ? partitionList_[size_t(row)].partitionID
                                                                            : -1);
  }
}

// Does nothing for a table whose model is missing or of another class.
void TMMainController::reloadTable(QTableView *table) {
  if (auto *model = dynamic_cast<TMTableModel *>(table->model()))
    model->reload();
}

void TMMainController::deselectAll(QTableView *table) {
  if (table && table->selectionModel() && table->selectionModel()->hasSelection())
    table->selectionModel()->clearSelection();
}

// A row of -1 or one past the end is ignored, so a failed lookup can be passed in directly and the
// old selection stays.
void TMMainController::selectRow(QTableView *table, int64_t row) {
  if (!table || !table->model() || row < 0 || row >= table->model()->rowCount())
    return;
  const QModelIndex index = table->model()->index(int(row), 0);
  // A row already among several selected keeps the others (a selection
  // of rows to delete or wipe together).
  if (table->selectionMode() == QAbstractItemView::ExtendedSelection &&
      table->selectionModel()->isRowSelected(int(row), {}))
    return;
  // Selecting comes first and reports the change to tableViewSelectionDidChange. The current index
  // is then moved with NoUpdate, so keyboard movement starts from this row without touching the
  // selection again.
  table->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  table->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
  table->scrollTo(index);
}

} // namespace gui
