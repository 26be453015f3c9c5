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

namespace gui {

class TMMainController;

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

private:
  TMMainController &controller_;
  std::vector<TMTableColumn> columns_;
  QPointer<QTableView> table_;
};

} // namespace gui
