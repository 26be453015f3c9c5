// A table's rows and cells asked of the main controller: the model of each
// table of the main window and its panels.  Columns are identified by
// string identifiers, as the controller's data source answers them.
#pragma once

#include <QAbstractTableModel>
#include <QPointer>
#include <QTableView>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/operations/PartOperation.h"

namespace gui {

class TMMainController;

// The text of a pending operations cell for an operation's info and a
// column: "Description" is its "Operation"; a missing "Formatted
// Parameters" falls back to "Parameters"; lists are joined by newlines in
// "Warnings" and by ", " elsewhere; dictionaries are "k: v" pairs, a
// property by its name; "Warning Image" has no text.
std::string TMOperationCellText(const PartOperationInfo &info, const std::string &column);
// Whether the operation's "Warnings" holds at least one warning (its row
// shows the warning icon).
bool TMOperationHasWarnings(const PartOperationInfo &info);

struct TMTableColumn {
  std::string identifier;
  std::string title;
};

// The delegate a table asks before the user selects one of its rows (the
// main controller: the disk table while a hold is open, the partition
// tables while a message view covers the pie chart).
class TMTableViewDelegate {
public:
  virtual ~TMTableViewDelegate() = default;
  virtual bool tableViewShouldSelectRow(const QTableView *table, int64_t row) const = 0;
};

// A table whose user selection asks its delegate first.  Selections made
// by the program are not asked.
class TMTableView : public QTableView {
public:
  TMTableView(TMTableViewDelegate &delegate, QWidget *parent = nullptr);
  TMTableViewDelegate &tableDelegate() const { return delegate_; }

protected:
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex &index,
                                                       const QEvent *event = nullptr) const override;

private:
  TMTableViewDelegate &delegate_;
};

class TMTableModel : public QAbstractTableModel {
public:
  TMTableModel(TMMainController &controller, std::vector<TMTableColumn> columns, QObject *parent);
  void setTable(QTableView *table) { table_ = table; }
  const std::vector<TMTableColumn> &columns() const { return columns_; }

  // Every row and cell asked again.
  void reload();

  int rowCount(const QModelIndex &parent = {}) const override;
  int columnCount(const QModelIndex &parent = {}) const override;
  QVariant data(const QModelIndex &index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex &index) const override;
  // An edited cell, handed to the controller as text.
  bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

  // Row drags, asked of the controller: the partition table writes the
  // slice type, the partition map table the row type and takes drops of
  // its own rows (a drop on a row counts as a drop above it).
  QStringList mimeTypes() const override;
  QMimeData *mimeData(const QModelIndexList &indexes) const override;
  Qt::DropActions supportedDragActions() const override;
  Qt::DropActions supportedDropActions() const override;
  bool canDropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                       const QModelIndex &parent) const override;
  bool dropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                    const QModelIndex &parent) override;

private:
  bool isMapTable() const;
  // The table row a drop at (row, parent) goes above.
  size_t proposedRow(int row, const QModelIndex &parent) const;

  TMMainController &controller_;
  std::vector<TMTableColumn> columns_;
  QPointer<QTableView> table_;
};

} // namespace gui
