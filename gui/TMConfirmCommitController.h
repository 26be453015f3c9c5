// The confirmation before a commit: a sheet on the main window that lists
// every warning of the queued operations (one row per warning, repeating
// its operation, disk and partitions), or, when there is none, a sheet
// without the table.  Commit goes on to the main controller's
// commitConfirmed; Cancel commits nothing.
//
// Main thread only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <string>
#include <vector>

class QAbstractTableModel;
class QDialog;
class QTableView;

namespace gui {

class TMMainController;

class TMConfirmCommitController {
public:
  // The identifiers of the table's columns, which are the keys of a row.
  static const std::vector<std::string> &columnIdentifiers();

  explicit TMConfirmCommitController(TMMainController &mainController);
  ~TMConfirmCommitController();
  TMConfirmCommitController(const TMConfirmCommitController &) = delete;
  TMConfirmCommitController &operator=(const TMConfirmCommitController &) = delete;

  // Flushes a pending reload of the operations list, builds the rows from
  // it and shows the sheet that fits.
  void confirmCommit();
  // The sheets' buttons.
  void cancel();
  void reallyCommit();

  // The table's data source.
  size_t numberOfRowsInTableView() const { return warnings_.size(); }
  std::string objectValueForTableColumn(const std::string &column, size_t row) const;

  QDialog *confirmCommitSheet() const { return confirmCommitSheet_; }
  QDialog *confirmCommitNoWarningsSheet() const { return confirmCommitNoWarningsSheet_; }
  QTableView *operationsTable() const { return operationsTable_; }

private:
  struct Row {
    std::string warning, operation, disk, partitions;
  };
  void loadSheets();
  // The sheet up now, or null.
  QDialog *shownSheet() const;

  TMMainController &mainController_;
  QPointer<QDialog> confirmCommitSheet_;
  QPointer<QDialog> confirmCommitNoWarningsSheet_;
  QTableView *operationsTable_ = nullptr;
  QAbstractTableModel *model_ = nullptr;
  std::vector<Row> warnings_;
};

} // namespace gui
