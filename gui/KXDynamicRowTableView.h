// A table whose every row is as tall as its tallest cell needs for the
// column's width (the warnings list of the main window, whose messages
// wrap).  Heights come from the delegate's size hints for the column's
// width, measured when a row is first needed and cached until the next
// reset: reloading, a new model, data source or delegate, rows or columns
// added or removed, a relayout, a spacing change and a column resize all
// reset the cache.
//
// Qt tables have no intercell spacing: each row's section is its height
// plus the vertical spacing, and cells are drawn (and edited) in their
// frames, inset by half the spacing.  The geometry answers are in the
// table's content coordinates (not scrolled), y from its top edge.
//
// Row heights depend on the width, so the vertical scroll bar may not come
// and go: the table starts with it always on, and viewDidMoveToSuperview
// raises an internal error for the "as needed" policy.
#pragma once

#include <QPointer>
#include <QRectF>
#include <QStyledItemDelegate>

#include "app-common/widgets/KXDynamicRowGeometry.h"
#include "app-common/widgets/KXTableView.h"

class KXDynamicRowTableView;

// Draws and edits each cell through the table's delegate, in the cell's
// frame.
class KXDynamicRowCellDelegate : public QStyledItemDelegate {
  Q_OBJECT
public:
  explicit KXDynamicRowCellDelegate(KXDynamicRowTableView &table);

  QAbstractItemDelegate *cellDelegate() const;
  void setCellDelegate(QAbstractItemDelegate *delegate);

  void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
  QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
  QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                        const QModelIndex &index) const override;
  void destroyEditor(QWidget *editor, const QModelIndex &index) const override;
  void setEditorData(QWidget *editor, const QModelIndex &index) const override;
  void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;
  void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                            const QModelIndex &index) const override;
  bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

private:
  QStyleOptionViewItem inset(const QStyleOptionViewItem &option) const;

  KXDynamicRowTableView &table_;
  QPointer<QAbstractItemDelegate> cellDelegate_;
  QStyledItemDelegate ownDelegate_;
};

class KXDynamicRowTableView : public KXTableView {
  Q_OBJECT
public:
  explicit KXDynamicRowTableView(QWidget *parent = nullptr);

  float heightOfRow(int row);
  float baseOfRow(int row);
  QRectF rectOfRow(int row);
  int rowAtPoint(const QPointF &point);
  KXRowRange rowsInRect(const QRectF &rect);
  QRectF frameOfCellAtColumn(int column, int row);
  void resetCache();
  bool hasCache() const { return geometry_.hasCache(); }

  // Spacing between cells (3 across, 2 down at first).
  QSizeF intercellSpacing() const;
  void setIntercellSpacing(const QSizeF &spacing);

  // The delegate that draws, measures and edits the cells (Qt's styled
  // delegate until one is set).  Use this, not setItemDelegate.
  QAbstractItemDelegate *delegate() const { return cellDelegate_->cellDelegate(); }
  void setDelegate(QAbstractItemDelegate *delegate);

  void setModel(QAbstractItemModel *model) override;
  void setDataSource(KXTableViewDataSource *dataSource) override;
  void reloadData();
  void reset() override;
  // The relayout (tile): resets the cache, lays the table out, and gives
  // every row its section.
  void doItemsLayout() override;

  // The placement check: the "as needed" vertical scroll bar is an internal
  // error ("KXDynamicRowTableView does not support auto-hiding scrollers").
  // Call it once the table is in its window.
  void viewDidMoveToSuperview();

protected:
  void paintEvent(QPaintEvent *event) override;
  void drawBackgroundInClipRect(QPainter &painter, const QRect &clip);
  void columnDidResize();

private:
  float measureRow(int row);
  double boundsWidth() const;
  void applyRowHeights();

  KXDynamicRowGeometry geometry_;
  KXDynamicRowCellDelegate *cellDelegate_;
};
