#include "gui/KXDynamicRowTableView.h"

#include <QHeaderView>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "app-common/widgets/KXDrawing.h"
#include "platform/foundation/assertion.h"

namespace {

// The height a cell is measured in: as tall as any cell may need.
constexpr int kMeasureHeight = 10000;

} // namespace

// --- the cells' delegate ---------------------------------------------------

KXDynamicRowCellDelegate::KXDynamicRowCellDelegate(KXDynamicRowTableView &table)
    : QStyledItemDelegate(&table), table_(table) {
  setCellDelegate(nullptr);
}

QAbstractItemDelegate *KXDynamicRowCellDelegate::cellDelegate() const {
  return cellDelegate_ ? cellDelegate_.data() : const_cast<QStyledItemDelegate *>(&ownDelegate_);
}

void KXDynamicRowCellDelegate::setCellDelegate(QAbstractItemDelegate *delegate) {
  if (QAbstractItemDelegate *old = cellDelegate())
    disconnect(old, nullptr, this, nullptr);
  cellDelegate_ = delegate;
  QAbstractItemDelegate *cells = cellDelegate();
  // Editors report through the delegate that made them; the table listens
  // to this one.
  connect(cells, &QAbstractItemDelegate::commitData, this, &QAbstractItemDelegate::commitData);
  connect(cells, &QAbstractItemDelegate::closeEditor, this, &QAbstractItemDelegate::closeEditor);
  connect(cells, &QAbstractItemDelegate::sizeHintChanged, this, &QAbstractItemDelegate::sizeHintChanged);
}

QStyleOptionViewItem KXDynamicRowCellDelegate::inset(const QStyleOptionViewItem &option) const {
  QStyleOptionViewItem cell = option;
  const QSizeF spacing = table_.intercellSpacing();
  QRectF frame = QRectF(option.rect).adjusted(spacing.width() / 2, spacing.height() / 2, -spacing.width() / 2,
                                              -spacing.height() / 2);
  frame.moveLeft(std::floor(frame.left()));
  cell.rect = frame.toRect();
  return cell;
}

void KXDynamicRowCellDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                     const QModelIndex &index) const {
  cellDelegate()->paint(painter, inset(option), index);
}

QSize KXDynamicRowCellDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const {
  return cellDelegate()->sizeHint(option, index);
}

QWidget *KXDynamicRowCellDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                                                const QModelIndex &index) const {
  return cellDelegate()->createEditor(parent, inset(option), index);
}

void KXDynamicRowCellDelegate::destroyEditor(QWidget *editor, const QModelIndex &index) const {
  cellDelegate()->destroyEditor(editor, index);
}

void KXDynamicRowCellDelegate::setEditorData(QWidget *editor, const QModelIndex &index) const {
  cellDelegate()->setEditorData(editor, index);
}

void KXDynamicRowCellDelegate::setModelData(QWidget *editor, QAbstractItemModel *model,
                                            const QModelIndex &index) const {
  cellDelegate()->setModelData(editor, model, index);
}

void KXDynamicRowCellDelegate::updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                                                    const QModelIndex &index) const {
  cellDelegate()->updateEditorGeometry(editor, inset(option), index);
}

bool KXDynamicRowCellDelegate::editorEvent(QEvent *event, QAbstractItemModel *model,
                                           const QStyleOptionViewItem &option, const QModelIndex &index) {
  return cellDelegate()->editorEvent(event, model, inset(option), index);
}

// --- the table ----------------------------------------------------------------

KXDynamicRowTableView::KXDynamicRowTableView(QWidget *parent)
    : KXTableView(parent),
      geometry_([this] { return model() ? int64_t(model()->rowCount(rootIndex())) : 0; },
                [this](int64_t row) { return measureRow(int(row)); }),
      cellDelegate_(new KXDynamicRowCellDelegate(*this)) {
  setItemDelegate(cellDelegate_);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setMinimumSectionSize(1);
  connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this] { columnDidResize(); });
}

float KXDynamicRowTableView::heightOfRow(int row) { return geometry_.heightOfRow(row); }
float KXDynamicRowTableView::baseOfRow(int row) { return geometry_.baseOfRow(row); }
QRectF KXDynamicRowTableView::rectOfRow(int row) { return toQRectF(geometry_.rectOfRow(row, boundsWidth())); }
int KXDynamicRowTableView::rowAtPoint(const QPointF &point) {
  return int(geometry_.rowAtPoint({point.x(), point.y()}));
}
KXRowRange KXDynamicRowTableView::rowsInRect(const QRectF &rect) { return geometry_.rowsInRect(toKXRect(rect)); }

QRectF KXDynamicRowTableView::frameOfCellAtColumn(int column, int row) {
  const KXRect columnRect{double(horizontalHeader()->sectionPosition(column)), 0, double(columnWidth(column)),
                          std::max<double>(verticalHeader()->length(), viewport()->height())};
  return toQRectF(geometry_.frameOfCellAtColumn(columnRect, row, boundsWidth()));
}

double KXDynamicRowTableView::boundsWidth() const {
  return std::max(viewport()->width(), horizontalHeader()->length());
}

void KXDynamicRowTableView::resetCache() {
  geometry_.resetCache();
  scheduleDelayedItemsLayout();
}

QSizeF KXDynamicRowTableView::intercellSpacing() const {
  const KXSpacing s = geometry_.intercellSpacing();
  return {s.width, s.height};
}

void KXDynamicRowTableView::setIntercellSpacing(const QSizeF &spacing) {
  if (geometry_.setIntercellSpacing({spacing.width(), spacing.height()}))
    resetCache();
}

void KXDynamicRowTableView::setDelegate(QAbstractItemDelegate *delegate) {
  resetCache();
  cellDelegate_->setCellDelegate(delegate);
  viewport()->update();
}

void KXDynamicRowTableView::setModel(QAbstractItemModel *newModel) {
  if (QAbstractItemModel *old = model())
    disconnect(old, nullptr, this, nullptr);
  geometry_.resetCache();
  KXTableView::setModel(newModel);
  if (!newModel)
    return;
  // Qt's forms of a reload: any change of rows, columns or values.
  const auto reset = [this] { resetCache(); };
  connect(newModel, &QAbstractItemModel::rowsInserted, this, reset);
  connect(newModel, &QAbstractItemModel::rowsRemoved, this, reset);
  connect(newModel, &QAbstractItemModel::rowsMoved, this, reset);
  connect(newModel, &QAbstractItemModel::columnsInserted, this, reset);
  connect(newModel, &QAbstractItemModel::columnsRemoved, this, reset);
  connect(newModel, &QAbstractItemModel::layoutChanged, this, reset);
  connect(newModel, &QAbstractItemModel::dataChanged, this, reset);
}

void KXDynamicRowTableView::setDataSource(KXTableViewDataSource *dataSource) {
  resetCache();
  KXTableView::setDataSource(dataSource);
}

void KXDynamicRowTableView::reloadData() { reset(); }

void KXDynamicRowTableView::reset() {
  geometry_.resetCache();
  KXTableView::reset();
}

void KXDynamicRowTableView::doItemsLayout() {
  geometry_.resetCache();
  KXTableView::doItemsLayout();
  applyRowHeights();
}

void KXDynamicRowTableView::columnDidResize() { resetCache(); }

void KXDynamicRowTableView::applyRowHeights() {
  if (!model())
    return;
  const int rows = std::min(model()->rowCount(rootIndex()), verticalHeader()->count());
  const float spacing = float(intercellSpacing().height());
  for (int row = 0; row < rows; ++row)
    verticalHeader()->resizeSection(row, int(std::lround(heightOfRow(row) + spacing)));
}

float KXDynamicRowTableView::measureRow(int row) {
  float height = 0;
  if (!model())
    return height;
  QAbstractItemDelegate *cells = delegate();
  for (int column = 0; column < model()->columnCount(rootIndex()); ++column) {
    if (isColumnHidden(column))
      continue;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = QRect(0, 0, columnWidth(column), kMeasureHeight);
    const QModelIndex index = model()->index(row, column, rootIndex());
    height = std::max(height, float(cells->sizeHint(option, index).height()));
  }
  return height;
}

void KXDynamicRowTableView::viewDidMoveToSuperview() {
  if (verticalScrollBarPolicy() == Qt::ScrollBarAsNeeded)
    assertion_failed("KXDynamicRowTableView does not support auto-hiding scrollers");
}

void KXDynamicRowTableView::paintEvent(QPaintEvent *event) {
  {
    QPainter painter(viewport());
    drawBackgroundInClipRect(painter, event->rect());
  }
  KXTableView::paintEvent(event);
}

void KXDynamicRowTableView::drawBackgroundInClipRect(QPainter &painter, const QRect &clip) {
  const QColor background = palette().color(QPalette::Base);
  painter.fillRect(clip, background);
  if (!model() || model()->rowCount(rootIndex()) == 0)
    return;
  // The rows in the clip rectangle, in the table's (unscrolled) coordinates.
  const QRectF content = QRectF(clip).translated(horizontalOffset(), verticalOffset());
  const KXRowRange rows = rowsInRect(content);
  const QColor alternating[] = {palette().color(QPalette::Base), palette().color(QPalette::AlternateBase)};
  for (int64_t row = rows.location; row < rows.location + rows.length; ++row) {
    const QRectF rect = rectOfRow(int(row)).translated(-horizontalOffset(), -verticalOffset());
    painter.fillRect(rect, alternatingRowColors() ? alternating[row % 2] : background);
  }
}
