#include "app-common/widgets/KXGradientTableView.h"

#include <QApplication>
#include <QHeaderView>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QStyle>

#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXTextLayout.h"

KXGradientTableView::KXGradientTableView(QWidget *parent) : QTableView(parent) {
  verticalHeader()->hide();
  setShowGrid(false);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setFocusPolicy(Qt::TabFocus);
}

void KXGradientTableView::setCanClickToFocus(bool canClickToFocus) {
  canClickToFocus_ = canClickToFocus;
  setFocusPolicy(canClickToFocus ? Qt::StrongFocus : Qt::TabFocus);
}

const KXGradientTableColors &KXGradientTableView::colors() {
  static const KXGradientTableColors colors = KXGradientTableColors::fromSelectionColor(
      fromQColor(QApplication::palette().color(QPalette::Active, QPalette::Highlight)));
  return colors;
}

bool KXGradientTableView::isActive() const {
  const QWidget *focus = QApplication::focusWidget();
  return isActiveWindow() && focus && (focus == this || isAncestorOf(focus));
}

void KXGradientTableView::changeEvent(QEvent *event) {
  QTableView::changeEvent(event);
  if (event->type() == QEvent::ActivationChange)
    viewport()->update();
}

void KXGradientTableView::focusInEvent(QFocusEvent *event) {
  QTableView::focusInEvent(event);
  viewport()->update();
}

void KXGradientTableView::focusOutEvent(QFocusEvent *event) {
  QTableView::focusOutEvent(event);
  viewport()->update();
}

void KXGradientTableView::selectionChanged(const QItemSelection &selected, const QItemSelection &deselected) {
  QTableView::selectionChanged(selected, deselected);
  viewport()->update();
}

QRect KXGradientTableView::rectOfRow(int row) const {
  return QRect(0, rowViewportPosition(row), viewport()->width(), rowHeight(row));
}

void KXGradientTableView::paintEvent(QPaintEvent *event) {
  QPainter painter(viewport());
  const QRect clip = event->rect();
  painter.setClipRect(clip);
  drawBackgroundInClipRect(painter, clip);
  if (!model())
    return;
  highlightSelectionInClipRect(painter, clip);
  const int rows = model()->rowCount(rootIndex());
  if (rows == 0)
    return;
  int first = rowAt(clip.top());
  int last = rowAt(clip.bottom());
  if (first < 0)
    first = 0;
  if (last < 0)
    last = rows - 1;
  for (int row = first; row <= last; ++row)
    if (!isRowHidden(row))
      drawRow(painter, row, clip);
}

void KXGradientTableView::drawBackgroundInClipRect(QPainter &painter, const QRect &clip) {
  painter.fillRect(clip, toQColor(isActiveWindow() ? colors().keyBackground : colors().nonKeyBackground));
}

void KXGradientTableView::highlightSelectionInClipRect(QPainter &painter, const QRect &clip) {
  const bool active = isActive();
  const KXGradientTableColors &c = colors();
  const QColor top = toQColor(active ? c.keyTop : c.nonKeyTop);
  const QColor bottom = toQColor(active ? c.keyBottom : c.nonKeyBottom);
  const QColor line = toQColor(active ? c.keyLine : c.nonKeyLine);

  const int rows = model()->rowCount(rootIndex());
  QItemSelectionModel *selection = selectionModel();
  if (!selection)
    return;
  for (int row = 0; row < rows;) {
    if (!selection->isRowSelected(row, rootIndex())) {
      ++row;
      continue;
    }
    int end = row;
    while (end + 1 < rows && selection->isRowSelected(end + 1, rootIndex()))
      ++end;
    const QRect run = rectOfRow(row).united(rectOfRow(end));
    row = end + 1;
    if (!run.intersects(clip) || run.height() < 1)
      continue;
    const QRect strip(run.left(), run.bottom(), run.width(), 1);
    const QRect rest(run.left(), run.top(), run.width(), run.height() - 1);
    painter.fillRect(strip, line);
    if (rest.isEmpty())
      continue;
    QLinearGradient gradient(0, rest.top(), 0, rest.top() + rest.height());
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    gradient.setSpread(QGradient::PadSpread);
    painter.fillRect(rest, gradient);
  }
}

namespace {

bool isTextCell(const QModelIndex &index) {
  const QVariant display = index.data(Qt::DisplayRole);
  return display.metaType().id() == QMetaType::QString && !index.data(Qt::DecorationRole).isValid();
}

std::optional<TextColor> foregroundOf(const QModelIndex &index) {
  const QVariant value = index.data(Qt::ForegroundRole);
  QColor color;
  if (value.canConvert<QBrush>() && value.metaType().id() == QMetaType::QBrush)
    color = value.value<QBrush>().color();
  else if (value.metaType().id() == QMetaType::QColor)
    color = value.value<QColor>();
  if (!color.isValid())
    return std::nullopt;
  return TextColor{color.redF(), color.greenF(), color.blueF(), color.alphaF()};
}

} // namespace

void KXGradientTableView::drawRow(QPainter &painter, int row, const QRect &clip) {
  const bool selected = selectionModel() && selectionModel()->isRowSelected(row, rootIndex());
  const bool active = isActive();
  const QColor controlText = palette().color(QPalette::Text);
  const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;

  for (int column = 0; column < model()->columnCount(rootIndex()); ++column) {
    if (isColumnHidden(column))
      continue;
    const QModelIndex index = model()->index(row, column, rootIndex());
    const QRect frame = visualRect(index);
    if (!frame.intersects(clip))
      continue;
    if (!isTextCell(index)) {
      QStyleOptionViewItem option;
      initViewItemOption(&option);
      option.rect = frame;
      option.state &= ~QStyle::State_Selected;
      option.state &= ~QStyle::State_HasFocus;
      itemDelegateForIndex(index)->paint(&painter, option, index);
      continue;
    }
    TextAttributes attributes;
    attributes.foregroundColor = foregroundOf(index);
    if (selected) {
      const TextColor &fg = attributes.foregroundColor.value_or(TextColor{});
      const QColor qfg = kxColor(fg);
      if (!attributes.foregroundColor || qfg == QColor(Qt::black) || qfg == controlText)
        attributes.foregroundColor = TextColor{1, 1, 1, 1};
      // Offsets are y-up: -1.5 is 1.5 pixels down on screen.
      attributes.shadow = TextShadow{0, -kShadowOffset, 0,
                                     TextColor{0, 0, 0, active ? kActiveShadowAlpha : kInactiveShadowAlpha}};
    }
    const AttributedText text(index.data(Qt::DisplayRole).toString().toStdU16String(), attributes);
    const QRectF textFrame = QRectF(frame).adjusted(margin, 0, -margin, 0);
    KXTextLayout layout(text, font(), controlText);
    const QSizeF size = layout.layOut(textFrame.width());
    const KXPoint origin = verticallyCentredOrigin(toKXRect(textFrame), size.height());
    painter.save();
    painter.setClipRect(frame, Qt::IntersectClip);
    layout.draw(painter, toQPointF(origin));
    painter.restore();
  }
}
