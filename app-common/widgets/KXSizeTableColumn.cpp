#include "app-common/widgets/KXSizeTableColumn.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "app-common/widgets/KXUnitTextField.h"

namespace {

constexpr double kTextInset = 3;

// Gives the row's cell the model's value unless it holds that number
// already (a plain number keeps the row's unit either way; this spares a
// menu rebuild on every paint).
void takeValue(KXUnitTextFieldCell &cell, const ObjectValue &value) {
  const ObjectValue &held = cell.objectValue();
  if (held.isNumber() == value.isNumber() && held.unsignedLongLongValue() == value.unsignedLongLongValue() &&
      !value.numberWithUnit())
    return;
  cell.setObjectValue(value);
}

} // namespace

KXSizeTableColumn::KXSizeTableColumn(QAbstractItemView *view)
    : QStyledItemDelegate(view), view_(view), prototype_(std::make_unique<KXUnitTextFieldCell>()) {
  prototype_->setControlView(view_ ? view_->viewport() : nullptr);
  if (view_) {
    viewport_ = view_->viewport();
    viewport_->setMouseTracking(true);
    viewport_->installEventFilter(this);
  }
}

KXSizeTableColumn::~KXSizeTableColumn() = default;

KXUnitTextFieldCell &KXSizeTableColumn::dataCellForRow(int row) { return rowCell(row); }

KXUnitTextFieldCell &KXSizeTableColumn::rowCell(int row) const {
  if (row < 0)
    return *prototype_;
  auto found = cache_.find(row);
  if (found != cache_.end())
    return *found->second;
  std::unique_ptr<KXUnitTextFieldCell> cell = prototype_->copy();
  QAbstractItemView *view = view_;
  cell->setControlView(view ? view->viewport() : nullptr);
  cell->setChanged([view] {
    if (view)
      view->viewport()->update();
  });
  KXUnitTextFieldCell &made = *cell;
  cache_[row] = std::move(cell);
  return made;
}

void KXSizeTableColumn::setUnitForAllRows(int64_t unit) {
  for (auto &[row, cell] : cache_)
    cell->setUnit(unit);
  if (view_)
    view_->viewport()->update();
}

void KXSizeTableColumn::flushCellCache() {
  cache_.clear();
  if (view_)
    view_->viewport()->update();
}

ObjectValue KXSizeTableColumn::objectValueOf(const QVariant &value) {
  if (value.canConvert<ObjectValue>() && value.metaType() == QMetaType::fromType<ObjectValue>())
    return value.value<ObjectValue>();
  switch (value.metaType().id()) {
  case QMetaType::ULongLong:
  case QMetaType::UInt:
  case QMetaType::ULong:
  case QMetaType::UShort:
    return ObjectValue(value.toULongLong());
  case QMetaType::LongLong:
  case QMetaType::Int:
  case QMetaType::Long:
  case QMetaType::Short: {
    qlonglong n = value.toLongLong();
    return n < 0 ? ObjectValue() : ObjectValue(static_cast<uint64_t>(n));
  }
  default:
    return ObjectValue();
  }
}

QRectF KXSizeTableColumn::cellFrameForItemRect(const QRect &rect) {
  return QRectF(rect).adjusted(kTextInset, 0, -kTextInset, 0);
}

void KXSizeTableColumn::paint(QPainter *painter, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const {
  QStyleOptionViewItem item(option);
  initStyleOption(&item, index);
  item.text.clear();
  const QWidget *widget = option.widget;
  QStyle *style = widget ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);

  KXUnitTextFieldCell &cell = rowCell(index.row());
  ObjectValue value = objectValueOf(index.data(Qt::EditRole));
  takeValue(cell, value);
  bool selected = option.state & QStyle::State_Selected;
  QColor colour = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
  QWidget *viewport = view_ ? view_->viewport() : const_cast<QWidget *>(widget);
  if (!viewport)
    return;
  bool editing = view_ && view_->indexWidget(index) != nullptr;
  cell.drawInteriorWithFrame(*painter, cellFrameForItemRect(option.rect), *viewport, editing, colour);
}

QSize KXSizeTableColumn::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const {
  QSize base = QStyledItemDelegate::sizeHint(option, index);
  KXUnitTextFieldCell &cell = rowCell(index.row());
  takeValue(cell, objectValueOf(index.data(Qt::EditRole)));
  QSizeF size = cell.cellSize();
  return QSize(std::max(base.width(), static_cast<int>(std::ceil(size.width() + 2 * kTextInset))),
               std::max(base.height(), static_cast<int>(std::ceil(size.height()))));
}

QWidget *KXSizeTableColumn::createEditor(QWidget *parent, const QStyleOptionViewItem &,
                                         const QModelIndex &index) const {
  auto *field = new KXUnitTextField(rowCell(index.row()).copy(), parent);
  field->setFrame(false);
  return field;
}

void KXSizeTableColumn::setEditorData(QWidget *editor, const QModelIndex &index) const {
  auto *field = qobject_cast<KXUnitTextField *>(editor);
  if (!field) {
    QStyledItemDelegate::setEditorData(editor, index);
    return;
  }
  field->setObjectValue(objectValueOf(index.data(Qt::EditRole)));
}

void KXSizeTableColumn::setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const {
  auto *field = qobject_cast<KXUnitTextField *>(editor);
  if (!field) {
    QStyledItemDelegate::setModelData(editor, model, index);
    return;
  }
  // Text the formatter refuses leaves the row's value as it was.
  if (!field->commitEditing() || !field->objectValue().isNumber())
    return;
  const ObjectValue value = field->objectValue();
  rowCell(index.row()).setObjectValue(value);
  model->setData(index, QVariant::fromValue<qulonglong>(value.unsignedLongLongValue()), Qt::EditRole);
}

void KXSizeTableColumn::updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                                             const QModelIndex &) const {
  editor->setGeometry(option.rect);
}

bool KXSizeTableColumn::eventFilter(QObject *watched, QEvent *event) {
  // Only the viewport's pointer events; the view may be going away when
  // others arrive.
  if (viewport_ && watched == viewport_) {
    if (event->type() == QEvent::MouseMove)
      hoverAt(static_cast<QMouseEvent *>(event)->position().toPoint());
    else if (event->type() == QEvent::Leave)
      hoverAt(std::nullopt);
  }
  return QStyledItemDelegate::eventFilter(watched, event);
}

void KXSizeTableColumn::hoverAt(const std::optional<QPoint> &point) {
  int hovered = -1;
  if (point) {
    QModelIndex index = view_->indexAt(*point);
    if (index.isValid() && view_->itemDelegateForIndex(index) == this) {
      auto found = cache_.find(index.row());
      if (found != cache_.end() && found->second->showsPopupCell() &&
          found->second->hitsPopupCell(*point, cellFrameForItemRect(view_->visualRect(index))))
        hovered = index.row();
    }
  }
  for (auto &[row, cell] : cache_)
    cell->popupCell()->setIsActive(row == hovered);
}

bool KXSizeTableColumn::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                                    const QModelIndex &index) {
  if (event->type() == QEvent::MouseButtonPress && view_) {
    auto *mouse = static_cast<QMouseEvent *>(event);
    KXUnitTextFieldCell &cell = rowCell(index.row());
    const QRectF frame = cellFrameForItemRect(option.rect);
    if (mouse->button() == Qt::LeftButton && cell.showsPopupCell() && cell.hitsPopupCell(mouse->position(), frame)) {
      cell.prepareForDrawing();
      cell.popupCell()->popUpMenu(*view_->viewport(), cell.popupCellFrameFromFrame(frame));
      return true;
    }
  }
  return QStyledItemDelegate::editorEvent(event, model, option, index);
}
