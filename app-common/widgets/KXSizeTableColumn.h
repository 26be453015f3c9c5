// The item delegate of a size column: every row draws and edits its size
// with a cell of its own (copied from the column's prototype cell on first
// use and kept), so each row keeps the unit its user picked until the
// owner flushes the cache (when the rows change meaning, another disk).
//
// A row's value is the model's edit value for it: an ObjectValue, or a
// plain unsigned or signed integer (a size in the cell's unit system), or
// anything else for no value.  A row's capsule is active while the pointer
// is over it (the viewport tracks the mouse) and opens the row's unit menu;
// the editor is a KXUnitTextField with the row's settings and unit, and a
// value typed there is written back as an unsigned integer (qulonglong),
// its unit kept by the row's cell.
#pragma once

#include <QPointer>
#include <QStyledItemDelegate>
#include <map>
#include <optional>
#include <memory>

#include "app-common/widgets/KXUnitTextFieldCell.h"

class QAbstractItemView;

class KXSizeTableColumn : public QStyledItemDelegate {
  Q_OBJECT
public:
  // `view` is the table the column belongs to (redrawn by
  // setUnitForAllRows); the delegate is its child.
  explicit KXSizeTableColumn(QAbstractItemView *view);
  ~KXSizeTableColumn() override;

  // The prototype (row -1).
  KXUnitTextFieldCell &dataCell() { return *prototype_; }
  // The cell of `row`: the prototype for -1; else the row's cached cell,
  // copied from the prototype when the row has none yet.
  KXUnitTextFieldCell &dataCellForRow(int row);
  // Whether `row` has a cached cell.
  bool hasCellForRow(int row) const { return cache_.count(row) != 0; }

  // The unit of every cached row's cell; the table is redrawn.
  void setUnitForAllRows(int64_t unit);
  // Drops every cached cell: each row starts again from the prototype.
  void flushCellCache();

  // The value the model gives a row, as the cells take it.
  static ObjectValue objectValueOf(const QVariant &value);

  void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
  QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
  QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                        const QModelIndex &index) const override;
  void setEditorData(QWidget *editor, const QModelIndex &index) const override;
  void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;
  void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                            const QModelIndex &index) const override;

  // The frame a row's text and capsule are laid out in, for the item's
  // rectangle.
  static QRectF cellFrameForItemRect(const QRect &rect);

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

private:
  KXUnitTextFieldCell &rowCell(int row) const;
  // Makes the capsule under `point` (viewport coordinates; none for a
  // point outside) the one active capsule.
  void hoverAt(const std::optional<QPoint> &point);

  QAbstractItemView *view_;
  QPointer<QWidget> viewport_;
  std::unique_ptr<KXUnitTextFieldCell> prototype_;
  mutable std::map<int, std::unique_ptr<KXUnitTextFieldCell>> cache_;
};
