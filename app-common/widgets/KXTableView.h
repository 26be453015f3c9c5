// A table whose Delete and Backspace keys ask its data source to remove the
// selected rows, whose rows are dragged only within the application, and
// which keeps the focus when an edit ends.
//
// The rows come from the model the owner sets (QTableView's); the data
// source here is only the removal of rows.  Drags carry the model's own
// MIME data, which should be of private types: the drag is offered as a
// move and these tables take drops only from a source in this process.
#pragma once

#include <QTableView>

class KXTableView;

class KXTableViewDataSource {
public:
  virtual ~KXTableViewDataSource() = default;
  // Whether the data source answers removeRowsFromTableView.
  virtual bool respondsToRemoveRowsFromTableView() const { return false; }
  // Removes the table's selected rows.
  virtual void removeRowsFromTableView(KXTableView &table) { (void)table; }
};

class KXTableView : public QTableView {
  Q_OBJECT
public:
  explicit KXTableView(QWidget *parent = nullptr);

  KXTableViewDataSource *dataSource() const { return dataSource_; }
  virtual void setDataSource(KXTableViewDataSource *dataSource);

  // Whether `key` is one of the delete keys (Backspace, Delete).
  static bool isDeleteKey(int key);

protected:
  void keyPressEvent(QKeyEvent *event) override;
  void startDrag(Qt::DropActions supportedActions) override;
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dragMoveEvent(QDragMoveEvent *event) override;
  void dropEvent(QDropEvent *event) override;
  // Ends the edit without moving to another cell, then takes the focus.
  void closeEditor(QWidget *editor, QAbstractItemDelegate::EndEditHint hint) override;

private:
  KXTableViewDataSource *dataSource_ = nullptr;
};
