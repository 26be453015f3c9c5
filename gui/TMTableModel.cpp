/*
 * Serves Qt's model calls for several tables with one class, choosing what a table shows and
 * allows by comparing the attached table with the controller's outlets. No row data is kept here:
 * counts, texts, icons and edits all go through the controller, so the views hear of a changed
 * list only through reload. Until a table is attached the model has no rows. In a drag, mimeData
 * has the controller write the rows, canDropMimeData has it validate the target, and dropMimeData
 * hands the rows over.
 */
#include "gui/TMTableModel.h"

#include <QColor>
#include <QIcon>
#include <QMimeData>
#include <set>
#include <any>

#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXFancyPieSlice.h"
#include "gui/KXDynamicRowTableView.h"
#include "gui/TMMainController.h"
#include "gui/TMMainWindowBuilder.h"
#include "shared/model/Partition.h"
#include "shared/model/PartitionMap.h"

namespace gui {

TMTableView::TMTableView(TMTableViewDelegate &delegate, QWidget *parent) : QTableView(parent), delegate_(delegate) {}

QItemSelectionModel::SelectionFlags TMTableView::selectionCommand(const QModelIndex &index,
                                                                  const QEvent *event) const {
  // NoUpdate leaves the selection as it was, so a refused click keeps the old row selected instead
  // of clearing it. A click on the empty part of the table comes with an invalid index, and the
  // delegate is then asked about row -1.
  if (event && !delegate_.tableViewShouldSelectRow(this, index.row()))
    return QItemSelectionModel::NoUpdate;
  return QTableView::selectionCommand(index, event);
}

TMTableModel::TMTableModel(TMMainController &controller, std::vector<TMTableColumn> columns, QObject *parent)
    : QAbstractTableModel(parent), controller_(controller), columns_(std::move(columns)) {}

void TMTableModel::reload() {
  // A model reset makes the attached views drop their selection, current cell and open editor, so
  // a caller that wants the selection kept has to set it again afterwards.
  beginResetModel();
  endResetModel();
}

int TMTableModel::rowCount(const QModelIndex &parent) const {
  // A cell has no children: a count other than 0 for a valid parent would make the table look like
  // a tree to Qt.
  if (parent.isValid() || !table_)
    return 0;
  return int(controller_.numberOfRowsInTableView(table_));
}

int TMTableModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(columns_.size()); }

QVariant TMTableModel::data(const QModelIndex &index, int role) const {
  // Only the column is checked here. The row is checked in each branch that indexes a controller
  // list, because a view may still ask for a row the list has lost before the next reload.
  if (!index.isValid() || !table_ || index.column() >= int(columns_.size()))
    return {};
  const std::string &column = columns_[size_t(index.column())].identifier;
  const size_t row = size_t(index.row());
  if (role == Qt::DecorationRole) {
    if (table_ == controller_.outlets_->partitionTable && column == kPartitionColor) {
      const auto &list = controller_.partitionList();
      if (row < list.size() && list[row].color) {
        const KXColor &c = *list[row].color;
        return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha));
      }
    }
    // The warning icon: on an operation's row when it has warnings, on
    // every row of the warnings table.
    const bool warningsRow =
        table_.data() == static_cast<QTableView *>(controller_.outlets_->warningsTableView) && column == "Icon";
    bool operationWarns = false;
    if (table_ == controller_.outlets_->pendingOperationsTableView && column == "Warning Image" &&
        row < controller_.pendingOperations().size())
      operationWarns = TMOperationHasWarnings(controller_.pendingOperations()[row]);
    if (warningsRow || operationWarns)
      return QIcon(pixmapForImage(TMMainController::warningIcon(), QSizeF(16, 16), table_->devicePixelRatioF()));
    if (table_ == controller_.outlets_->drawerDiskTable && column == "Icon") {
      const auto &rows = controller_.visibleDiskList();
      if (row < rows.size())
        return QIcon(pixmapForImage(rows[row].icon, QSizeF(32, 32), table_->devicePixelRatioF()));
    }
    // Other cells have no icon; returning here keeps the decoration role from reaching the text
    // below.
    return {};
  }
  if (role == Qt::EditRole && table_ == controller_.outlets_->partitionMapTableView && column == "Size") {
    // The size column's cell: the size in blocks.
    const auto &rows = controller_.partitionMapRows();
    if (row < rows.size())
      return QVariant::fromValue<qulonglong>(rows[row].region->size());
    return {};
  }
  // The tooltip repeats the cell's text, so a value cut short by a narrow column can still be read
  // whole.
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole || role == Qt::AccessibleTextRole)
    return QString::fromStdString(controller_.objectValueForTableColumn(table_, column, row));
  return {};
}

QVariant TMTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= int(columns_.size()))
    return {};
  return QString::fromStdString(columns_[size_t(section)].title);
}

Qt::ItemFlags TMTableModel::flags(const QModelIndex &index) const {
  // A drop between two rows or below the last one has the invalid root index as its parent, so the
  // map table must mark that index as a drop target too.
  if (!index.isValid())
    return isMapTable() ? Qt::ItemIsDropEnabled : Qt::NoItemFlags;
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (table_ && table_ == controller_.outlets_->partitionTable)
    flags |= Qt::ItemIsDragEnabled;
  if (isMapTable())
    flags |= Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
  if (table_ && table_ == controller_.outlets_->partitionMapTableView && index.column() < int(columns_.size()) &&
      controller_.shouldEditTableColumn(table_, columns_[size_t(index.column())].identifier, size_t(index.row())))
    flags |= Qt::ItemIsEditable;
  return flags;
}

bool TMTableModel::setData(const QModelIndex &index, const QVariant &value, int role) {
  if (role != Qt::EditRole || !index.isValid() || !table_ || index.column() >= int(columns_.size()))
    return false;
  // The controller gets the text without surrounding blanks: " 2048 " arrives as "2048". The
  // result is true once the text is handed over, whatever the controller then does with it.
  controller_.setObjectValueForTableColumn(table_, columns_[size_t(index.column())].identifier, size_t(index.row()),
                                           value.toString().trimmed().toStdString());
  // The cell shows the model again (the queued result or the old value).
  emit dataChanged(index, index);
  return true;
}

bool TMTableModel::isMapTable() const {
  // The pointer is tested first so that a model without a table cannot match an outlet that is
  // null as well. It is a QPointer, so a destroyed table also counts as none.
  return table_ && table_.data() == static_cast<QTableView *>(controller_.outlets_->partitionMapTableView);
}

QStringList TMTableModel::mimeTypes() const {
  if (isMapTable())
    return {QString::fromLatin1(kTMPartitionRowPboardType)};
  if (table_ && table_ == controller_.outlets_->partitionTable)
    return {QString::fromLatin1(kKXFancyPieSlicePboardType)};
  return {};
}

QMimeData *TMTableModel::mimeData(const QModelIndexList &indexes) const {
  // Qt passes one index for each selected cell. The set reduces them to one entry per row in
  // ascending order: row 2 selected across five columns gives five indexes but a single 2.
  std::set<size_t> rows;
  for (const QModelIndex &index : indexes)
    if (index.isValid())
      rows.insert(size_t(index.row()));
  return table_ ? controller_.writeRowsWithIndexes(table_, std::vector<size_t>(rows.begin(), rows.end())) : nullptr;
}

Qt::DropActions TMTableModel::supportedDragActions() const {
  if (isMapTable())
    return Qt::MoveAction;
  if (table_ && table_ == controller_.outlets_->partitionTable)
    return Qt::CopyAction;
  return Qt::IgnoreAction;
}

Qt::DropActions TMTableModel::supportedDropActions() const { return isMapTable() ? Qt::MoveAction : Qt::IgnoreAction; }

size_t TMTableModel::proposedRow(int row, const QModelIndex &parent) const {
  // With five rows, (3, no parent) gives 3, (-1, row 3) gives 3 as well, and (-1, no parent) gives
  // 5, one past the last row.
  if (row >= 0)
    return size_t(row);
  // On a row: above it; on the empty part of the table: after the last.
  return parent.isValid() ? size_t(parent.row()) : size_t(rowCount());
}

bool TMTableModel::canDropMimeData(const QMimeData *data, Qt::DropAction, int row, int,
                                   const QModelIndex &parent) const {
  if (!isMapTable())
    return false;
  auto rows = TMMainController::draggedPartitionRows(data);
  return rows && controller_.validateDrop(*rows, proposedRow(row, parent));
}

bool TMTableModel::dropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                                const QModelIndex &parent) {
  // Repeating the check also guarantees that the rows read again from the same data below are
  // present before they are dereferenced.
  if (!canDropMimeData(data, action, row, column, parent))
    return false;
  auto rows = TMMainController::draggedPartitionRows(data);
  return controller_.acceptDrop(*rows, proposedRow(row, parent));
}

} // namespace gui
