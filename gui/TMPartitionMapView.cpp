/*
 * Draws a disk's partitions as a vertical bar of zones, and beside it curved bands that join each
 * zone to its row in a table. The bar loads its zones from the data source on first need and keeps
 * them until reloadData. The joiner holds no partitions of its own: it reads rectangles and
 * colours from the bar and row positions from the table whenever it paints or tests a click.
 * Selection is a partition ID in the bar but a zone index in the joiner, with -1 for none in both.
 * A changed selection is posted as a notification, which reaches the view's delegate, and the
 * table's scrolling repaints the joiner.
 */
#include "gui/TMPartitionMapView.h"

#include <QCoreApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QTableView>
#include <QWheelEvent>
#include <cmath>

#include "platform/foundation/defaults.h"
#include "platform/ui/observe.h"

namespace gui {

namespace {

const QColor kBackground(128, 128, 128); // the gray behind zones and bands

KXRect toKX(const QRectF &r) { return KXRect{r.x(), r.y(), r.width(), r.height()}; }
QRectF toQ(const KXRect &r) { return QRectF(r.x, r.y, r.width, r.height); }

// A table delegate that refuses row `row` vetoes a click's selection.
bool tableAllowsRow(const QTableView *table, size_t row) {
  // With no table, or one that is not a TMTableView, the cast gives null and the click is allowed.
  if (auto *t = dynamic_cast<const TMTableView *>(table))
    return t->tableDelegate().tableViewShouldSelectRow(t, int64_t(row));
  return true;
}

} // namespace

QColor TMQColor(const KXColor &c) { return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha)); }

// ---------------------------------------------------------------- the bar

TMPartitionMapView::TMPartitionMapView(QWidget *parent) : QWidget(parent) {
  // Qt does not clear the widget before painting, so paintEvent must cover the whole exposed area
  // itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumWidth(24);
}

TMPartitionMapView::~TMPartitionMapView() {
  if (observing_)
    NotificationCenter::defaultCenter().removeObserver(delegateToken_);
}

// At most one observation exists at a time: the old one is removed before the new one is made, or
// both delegates would be called. The lambda keeps a plain pointer, so a delegate that goes away
// first must be replaced or set to null here. Only notifications posted by this view are observed.
void TMPartitionMapView::setDelegate(TMPartitionMapViewDelegate *delegate) {
  if (observing_)
    NotificationCenter::defaultCenter().removeObserver(delegateToken_);
  observing_ = false;
  delegate_ = delegate;
  if (delegate) {
    delegateToken_ = ui::observe(this, NotificationCenter::defaultCenter(), TMPartitionMapSelectionDidChangeNotification,
                                 static_cast<const void *>(this),
                                 [delegate](const Notification &n) { delegate->partitionMapViewSelectionDidChange(n); });
    observing_ = true;
  }
}

// Only drops the cached zones; the next paint or query fetches them again. The selected ID is left
// alone, so it still applies if the new zones contain it.
void TMPartitionMapView::reloadData() {
  partitions_.reset();
  setNeedsDisplay();
}

// Fills the cache once. Every reader of partitions_ or diskSize_ has to come through here first,
// since the optional is empty after reloadData. Without a data source the result is an empty list
// and size 0, and that counts as loaded too.
void TMPartitionMapView::load() {
  if (partitions_)
    return;
  std::vector<TMPartitionMapZoneInfo> zones;
  const size_t n = dataSource_ ? dataSource_->numberOfPartitionsInPartitionMapView(*this) : 0;
  const TMPartitionMapColors colors = TMPartitionMapColorsFromDefaults(UserDefaults::standard());
  diskSize_ = dataSource_ ? dataSource_->diskSizeForPartitionMapView(*this) : 0;
  zones.reserve(n);
  for (size_t i = 0; i < n; i++) {
    auto info = dataSource_->partitionMapViewPartitionInfoAtIndex(*this, i);
    // A partition without info still gets a default zone. Skipping it would shift later zones away
    // from the table rows with the same index.
    zones.push_back(info ? TMPartitionMapZoneInfo::fromDictionary(*info) : TMPartitionMapZoneInfo{});
  }
  partitions_ = TMPartitionMapObjects(zones, colors);
}

size_t TMPartitionMapView::numberOfPartitions() {
  load();
  return partitions_->size();
}

uint64_t TMPartitionMapView::diskSize() {
  load();
  return diskSize_;
}

// Returns the first match, or the number of zones when the ID is unknown. That value is one past
// the end, so partitionAtIndex turns it into null and the lookups by ID yield an empty rectangle
// or a default colour.
size_t TMPartitionMapView::indexFromID(int64_t partitionID) {
  load();
  for (size_t i = 0; i < partitions_->size(); i++)
    if ((*partitions_)[i].partitionID() == partitionID)
      return i;
  return partitions_->size();
}

// The pointer leads into the cache and is valid only until the next reloadData.
const TMPartitionMapViewObject *TMPartitionMapView::partitionAtIndex(size_t index) {
  load();
  return index < partitions_->size() ? &(*partitions_)[index] : nullptr;
}

const TMPartitionMapViewObject *TMPartitionMapView::partitionFromID(int64_t partitionID) {
  return partitionAtIndex(indexFromID(partitionID));
}

KXRect TMPartitionMapView::upBounds() const { return KXRect{0, 0, double(width()), double(height())}; }

QRectF TMPartitionMapView::partitionRectForIndex(size_t index) {
  const TMPartitionMapViewObject *zone = partitionAtIndex(index);
  if (!zone)
    return {};
  const KXRect bounds = upBounds();
  // Zones are laid out with y growing upwards, while Qt's y grows downwards, so the rectangle is
  // flipped within the bar.
  return toQ(TMPartitionMapToTopDown(zone->rectForBounds(bounds, diskSize_), bounds));
}

QRectF TMPartitionMapView::rectForPartition(int64_t partitionID) { return partitionRectForIndex(indexFromID(partitionID)); }

KXColor TMPartitionMapView::colorForIndex(size_t index) {
  const TMPartitionMapViewObject *zone = partitionAtIndex(index);
  return zone ? zone->color() : KXColor{};
}

KXColor TMPartitionMapView::colorForPartition(int64_t partitionID) { return colorForIndex(indexFromID(partitionID)); }

KXColor TMPartitionMapView::frameColorForIndex(size_t index) {
  const TMPartitionMapViewObject *zone = partitionAtIndex(index);
  return zone ? zone->frameColor() : KXColor{};
}

KXColor TMPartitionMapView::frameColorForPartition(int64_t partitionID) {
  return frameColorForIndex(indexFromID(partitionID));
}

// The new value is stored before the notification goes out, so observers read the new selection.
// Setting the same ID again posts nothing, which ends the round trip when an observer sets the
// selection back.
void TMPartitionMapView::setSelectedPartition(int64_t partitionID) {
  const int64_t old = selectedPartition_;
  selectedPartition_ = partitionID;
  if (old == partitionID)
    return;
  NotificationCenter::defaultCenter().post(Notification(TMPartitionMapSelectionDidChangeNotification, this));
  const size_t count = numberOfPartitions();
  if (old >= 0) {
    const size_t i = indexFromID(old);
    // An ID that is not among the zones has index count and no rectangle to invalidate, so the
    // whole bar is repainted instead.
    if (i < count)
      setNeedsDisplayInRect(partitionRectForIndex(i));
    else
      setNeedsDisplay();
  }
  if (partitionID >= 0) {
    const size_t i = indexFromID(partitionID);
    if (i < count)
      setNeedsDisplayInRect(partitionRectForIndex(i));
    else
      setNeedsDisplay();
  }
}

void TMPartitionMapView::setNeedsDisplayInRect(const QRectF &rect) { update(rect.toAlignedRect()); }
void TMPartitionMapView::setNeedsDisplay() { update(); }

void TMPartitionMapView::paintEvent(QPaintEvent *event) {
  QPainter painter(this);
  const QRectF area = event->rect();
  painter.fillRect(area, kBackground);
  // A repaint may be the first access after reloadData, so the cache is filled before the loop
  // reads it.
  load();
  QPen pen;
  pen.setWidthF(1); // the default line: one point
  for (size_t i = 0; i < partitions_->size(); i++) {
    const TMPartitionMapViewObject &zone = (*partitions_)[i];
    const QRectF r = partitionRectForIndex(i);
    // Zones outside the exposed area are skipped. An empty rectangle intersects nothing, so a zone
    // of zero height is not drawn at all.
    if (!r.intersects(area))
      continue;
    KXColor fill = zone.color();
    // The lighter fill is a local copy; the zone keeps its own colour, which the joiner also reads
    // through colorForIndex.
    if (zone.partitionID() == selectedPartition_)
      fill = TMBlendedTowardsWhite(fill, 0.6);
    painter.fillRect(r, TMQColor(fill));
    // Three sides: bottom (right to left), left (up), top (left to right).
    QPainterPath outline;
    outline.moveTo(r.right(), r.bottom());
    outline.lineTo(r.left(), r.bottom());
    outline.lineTo(r.left(), r.top());
    outline.lineTo(r.right(), r.top());
    pen.setColor(TMQColor(zone.frameColor()));
    painter.strokePath(outline, pen);
  }
}

void TMPartitionMapView::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  load();
  const KXRect bounds = upBounds();
  const QPointF p = event->position();
  // Pixel (x, y) covers [y, y + 1) downwards: its centre in the bar's y-up
  // coordinates.
  const KXPoint up = TMPartitionMapFlipPoint(KXPoint{p.x(), p.y() + 0.5}, bounds);
  // The result is a zone index, negative when no zone was hit. In a bar 100 high, a click at y 0
  // is tested at 99.5.
  const int64_t hit = TMPartitionMapHitZone(*partitions_, bounds, diskSize_, up);
  if (hit < 0) {
    setSelectedPartition(-1);
    return;
  }
  // A refused row leaves the present selection as it is, unlike a click on empty space, which
  // clears it.
  if (!tableAllowsRow(tableView_, size_t(hit)))
    return;
  // The hit is an index, which is also the table row, but the bar's selection is an ID, so it is
  // translated here.
  setSelectedPartition((*partitions_)[size_t(hit)].partitionID());
  // The table takes the keyboard focus, so key presses after a click on the bar go to it.
  if (tableView_)
    tableView_->setFocus(Qt::MouseFocusReason);
}

// An ignored wheel event is left for someone else to handle; the bar itself does not scroll.
void TMPartitionMapView::scrollWheel(QWheelEvent *event) { event->ignore(); }

void TMPartitionMapView::wheelEvent(QWheelEvent *event) { scrollWheel(event); }

// ---------------------------------------------------------------- the joiner

TMBendyJoinerView::TMBendyJoinerView(QWidget *parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumWidth(40);
}

TMBendyJoinerView::~TMBendyJoinerView() {
  if (observing_)
    NotificationCenter::defaultCenter().removeObserver(delegateToken_);
}

// Works as the bar's setDelegate does, with the joiner's own notification: one observation at a
// time, and a plain pointer to the delegate.
void TMBendyJoinerView::setDelegate(TMBendyJoinerViewDelegate *delegate) {
  if (observing_)
    NotificationCenter::defaultCenter().removeObserver(delegateToken_);
  observing_ = false;
  delegate_ = delegate;
  if (delegate) {
    delegateToken_ = ui::observe(this, NotificationCenter::defaultCenter(),
                                 TMBendyJoinerViewSelectionDidChangeNotification, static_cast<const void *>(this),
                                 [delegate](const Notification &n) { delegate->bendyJoinerViewSelectionDidChange(n); });
    observing_ = true;
  }
}

QRectF TMBendyJoinerView::zoneRectInJoiner(size_t index) const {
  if (!partitionMap_)
    return {};
  const QRectF r = partitionMap_->partitionRectForIndex(index);
  // The offset goes through global coordinates, so the two widgets need not share a parent. With
  // the bar's corner at global (100, 50) and the joiner's at (140, 50), the zone moves by (-40,
  // 0).
  return r.translated(mapFromGlobal(partitionMap_->mapToGlobal(QPointF(0, 0))));
}

QRectF TMBendyJoinerView::rowRectInJoiner(size_t index) const {
  // The table may have fewer rows than the bar has zones; such a zone gets an empty row rectangle
  // instead of a query for a missing row.
  if (!tableView_ || !tableView_->model() || int(index) >= tableView_->model()->rowCount())
    return {};
  const QWidget *viewport = tableView_->viewport();
  // Row positions are relative to the viewport and follow its scrolling: with rows 20 high
  // scrolled down by 30, row 1 starts at -10. The bands therefore move with the table.
  const QRectF r(0, tableView_->rowViewportPosition(int(index)), viewport->width(), tableView_->rowHeight(int(index)));
  return r.translated(mapFromGlobal(viewport->mapToGlobal(QPointF(0, 0))));
}

namespace {

// Band paths from the zone's rectangle M and the row's R in the joiner.
QPainterPath bandOutline(const QRectF &M, const QRectF &R, double L, double Rt) {
  QPainterPath path;
  path.moveTo(L, M.top());
  // Both control points lie level with their ends, 40 inwards, so the curve leaves the zone and
  // meets the row horizontally. For L = 0 and Rt = 100 they are at x 40 and 60; at the minimum
  // width of 40 they are at 40 and 0.
  path.cubicTo(L + 40, M.top(), Rt - 40, R.top(), Rt, R.top());
  path.lineTo(Rt, R.bottom());
  path.cubicTo(Rt - 40, R.bottom(), L + 40, M.bottom(), L, M.bottom());
  path.closeSubpath();
  return path;
}

QPainterPath bandStroke(const QRectF &M, const QRectF &R, double L, double Rt) {
  QPainterPath path;
  path.moveTo(L, M.top());
  path.cubicTo(L + 40, M.top(), Rt - 40, R.top(), Rt, R.top());
  // Starting a new subpath leaves out the vertical edge at the row, and the path is not closed at
  // the zone, so only the two curves are stroked.
  path.moveTo(Rt, R.bottom());
  path.cubicTo(Rt - 40, R.bottom(), L + 40, M.bottom(), L, M.bottom());
  return path;
}

} // namespace

// Used for hit testing. It is computed afresh from the same geometry as the painted band, so
// clicks agree with the current scroll position.
QPainterPath TMBendyJoinerView::bandPath(size_t index) const {
  return bandOutline(zoneRectInJoiner(index), rowRectInJoiner(index), 0, width());
}

QPainterPath TMBendyJoinerView::bandCurves(size_t index) const {
  return bandStroke(zoneRectInJoiner(index), rowRectInJoiner(index), 0, width());
}

QRectF TMBendyJoinerView::boundsForPartition(size_t index) const {
  return toQ(TMBendyJoinerBandBounds(KXRect{0, 0, double(width()), double(height())}, toKX(zoneRectInJoiner(index)),
                                     toKX(rowRectInJoiner(index))));
}

// Takes a zone index, not a partition ID. An index at or past the count has no band, so it causes
// a full repaint and then counts as none in the comparison. With 3 zones, going from 5 to 1
// repaints everything and posts the notification; going from 5 to -1 repaints but posts nothing.
void TMBendyJoinerView::setSelectedPartition(int64_t index) {
  int64_t old = selectedPartition_;
  selectedPartition_ = index;
  const int64_t count = partitionMap_ ? int64_t(partitionMap_->numberOfPartitions()) : 0;
  if (old >= count) {
    setNeedsDisplay();
    old = -1;
  }
  if (index >= count) {
    setNeedsDisplay();
    index = -1;
  }
  if (old == index)
    return;
  // Posted after selectedPartition_ is set, so observers see the new index, and only when the
  // selection changed.
  NotificationCenter::defaultCenter().post(Notification(TMBendyJoinerViewSelectionDidChangeNotification, this));
  if (old >= 0)
    setNeedsDisplayInRect(boundsForPartition(size_t(old)));
  if (index >= 0)
    setNeedsDisplayInRect(boundsForPartition(size_t(index)));
}

void TMBendyJoinerView::setNeedsDisplayInRect(const QRectF &rect) { update(rect.toAlignedRect()); }
void TMBendyJoinerView::setNeedsDisplay() { update(); }

void TMBendyJoinerView::paintEvent(QPaintEvent *event) {
  QPainter painter(this);
  const QRectF area = event->rect();
  if (!partitionMap_) {
    painter.fillRect(area, kBackground);
    return;
  }
  // What the bands are now.
  const size_t count = partitionMap_->numberOfPartitions();
  // Geometry and colours are gathered on every paint, because a scrolled table or a reloaded bar
  // does not tell the joiner what changed. Comparing them with bands_ below decides whether the
  // image is still good.
  std::vector<Band> bands(count);
  for (size_t i = 0; i < count; i++) {
    Band &band = bands[i];
    band.zone = zoneRectInJoiner(i);
    band.row = rowRectInJoiner(i);
    KXColor fill = partitionMap_->colorForIndex(i);
    if (int64_t(i) == selectedPartition_)
      fill = TMBlendedTowardsWhite(fill, 0.6);
    band.fill = TMQColor(fill);
    band.frame = TMQColor(partitionMap_->frameColorForIndex(i));
  }
  const qreal ratio = painter.device()->devicePixelRatioF();
  // The image is sized in device pixels, rounded up to cover the widget: 40 by 300 at ratio 1.5
  // gives 60 by 450.
  const QSize pixels(int(std::ceil(width() * ratio)), int(std::ceil(height() * ratio)));
  if (bandsImage_.size() != pixels || bandsImage_.devicePixelRatio() != ratio || bands != bands_) {
    // Every band over the background, once for as long as they stay.
    bandsImage_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    // Lets the painter below work in the widget's logical coordinates; without it the bands would
    // be drawn too small on a scaled display.
    bandsImage_.setDevicePixelRatio(ratio);
    QPainter image(&bandsImage_);
    image.fillRect(rect(), kBackground);
    image.setRenderHint(QPainter::Antialiasing);
    QPen pen;
    pen.setWidthF(1);
    // Bands are drawn in index order, so where two overlap the later one lies on top.
    for (const Band &band : bands) {
      image.fillPath(bandOutline(band.zone, band.row, 0, width()), band.fill);
      pen.setColor(band.frame);
      image.strokePath(bandStroke(band.zone, band.row, 0, width()), pen);
    }
    // Moved only after the loop has drawn from it; from here on bands_ describes what the image
    // shows.
    bands_ = std::move(bands);
  }
  painter.drawImage(QPointF(0, 0), bandsImage_);
}

void TMBendyJoinerView::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton || !partitionMap_) {
    QWidget::mousePressEvent(event);
    return;
  }
  const QPointF p = event->position();
  int64_t hit = -1;
  // Searches from the last band to the first, so that the topmost of overlapping bands is hit. The
  // decrement happens after the test: 3 zones give 2, 1, 0, and an empty bar skips the loop
  // without wrapping the unsigned index.
  for (size_t i = partitionMap_->numberOfPartitions(); i-- > 0;) {
    if (bandPath(i).contains(p)) {
      hit = int64_t(i);
      break;
    }
  }
  if (hit < 0) {
    setSelectedPartition(-1);
    return;
  }
  // As in the bar, a refused row keeps the current selection. The hit needs no translation here,
  // since the joiner selects by index.
  if (!tableAllowsRow(tableView_, size_t(hit)))
    return;
  setSelectedPartition(hit);
  if (tableView_)
    tableView_->setFocus(Qt::MouseFocusReason);
}

void TMBendyJoinerView::wheelEvent(QWheelEvent *event) {
  if (!partitionMap_) {
    event->ignore();
    return;
  }
  const QPointF at = partitionMap_->mapFromGlobal(event->globalPosition());
  // The copy carries the position in the bar's coordinates, with the global position and deltas
  // unchanged. sendEvent delivers it before returning, so a local object is enough.
  QWheelEvent forwarded(at, event->globalPosition(), event->pixelDelta(), event->angleDelta(), event->buttons(),
                        event->modifiers(), event->phase(), event->inverted(), event->source());
  QCoreApplication::sendEvent(partitionMap_, &forwarded);
  // Handed on whole: the bar (or whoever it passed it to) had its turn.
  event->accept();
}

// ---------------------------------------------------------------- the scroll area

TMPartitionMapScrollView::TMPartitionMapScrollView(TMTableViewDelegate &delegate, QWidget *parent)
    : TMTableView(delegate, parent) {}

void TMPartitionMapScrollView::scrollContentsBy(int dx, int dy) {
  // The base class scrolls first. The joiner is not a child of the viewport's contents and would
  // keep showing bands to the old row positions without the update that follows.
  TMTableView::scrollContentsBy(dx, dy);
  if (bendyView_)
    bendyView_->update();
}

} // namespace gui
