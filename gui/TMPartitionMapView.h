// The partition map panel's views: the map bar (TMPartitionMapView), in
// which every zone of the map is a rectangle as tall as its share of the
// disk, block 0 at the top; the joiner (TMBendyJoinerView), which draws a
// curved band from each zone's rectangle to the zone's row in the table;
// and the table's scroll area (TMPartitionMapScrollView), which redraws the
// joiner whenever the rows scroll.
//
// The views hold no model: the bar asks its data source for the zones
// (loaded lazily, dropped by reloadData), the joiner asks the bar and the
// table for geometry at every paint and click.  Both select on click and
// post their notification (object: the view) on the default center, which
// their delegates observe.  The arithmetic is gui/core's
// TMPartitionMapGeometry, in the bar's coordinates with y up, turned once
// into the widgets' y-down coordinates here.
#pragma once

#include <QImage>
#include <QPainterPath>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <vector>

#include "gui/TMTableModel.h"
#include "gui/core/TMPartitionMapGeometry.h"
#include "platform/foundation/notification.h"

class QTableView;

namespace gui {

class TMPartitionMapView;
class TMBendyJoinerView;

inline constexpr const char *TMPartitionMapSelectionDidChangeNotification =
    "TMPartitionMapSelectionDidChangeNotification";
inline constexpr const char *TMBendyJoinerViewSelectionDidChangeNotification =
    "TMBendyJoinerViewSelectionDidChangeNotification";

// The bar's data source (all required).
class TMPartitionMapViewDataSource {
public:
  virtual ~TMPartitionMapViewDataSource() = default;
  virtual uint64_t diskSizeForPartitionMapView(TMPartitionMapView &view) = 0;
  virtual size_t numberOfPartitionsInPartitionMapView(TMPartitionMapView &view) = 0;
  // "Start", "Size", "Type", "Partition ID"; nothing for no zone info.
  virtual std::optional<plist::Dictionary> partitionMapViewPartitionInfoAtIndex(TMPartitionMapView &view,
                                                                                size_t index) = 0;
};

class TMPartitionMapViewDelegate {
public:
  virtual ~TMPartitionMapViewDelegate() = default;
  virtual void partitionMapViewSelectionDidChange(const Notification &notification) = 0;
};

class TMBendyJoinerViewDelegate {
public:
  virtual ~TMBendyJoinerViewDelegate() = default;
  virtual void bendyJoinerViewSelectionDidChange(const Notification &notification) = 0;
};

// The colours of the widgets.
QColor TMQColor(const KXColor &color);

class TMPartitionMapView : public QWidget {
public:
  explicit TMPartitionMapView(QWidget *parent = nullptr);
  ~TMPartitionMapView() override;

  void setDataSource(TMPartitionMapViewDataSource *dataSource) { dataSource_ = dataSource; }
  TMPartitionMapViewDataSource *dataSource() const { return dataSource_; }
  TMPartitionMapViewDelegate *delegate() const { return delegate_; }
  // Observes the bar's notification for `delegate`, the previous one's
  // registration removed first.
  void setDelegate(TMPartitionMapViewDelegate *delegate);
  void setTableView(QTableView *table) { tableView_ = table; }
  QTableView *tableView() const { return tableView_; }

  // Drops the zones and redraws; the next use loads them again.
  void reloadData();
  size_t numberOfPartitions();
  uint64_t diskSize();
  // Index of the zone with that ID (the number of zones for none).
  size_t indexFromID(int64_t partitionID);
  const TMPartitionMapViewObject *partitionFromID(int64_t partitionID);
  const TMPartitionMapViewObject *partitionAtIndex(size_t index);
  // Zone rectangles in the widget's coordinates (y down).
  QRectF partitionRectForIndex(size_t index);
  QRectF rectForPartition(int64_t partitionID);
  KXColor colorForIndex(size_t index);
  KXColor colorForPartition(int64_t partitionID);
  KXColor frameColorForIndex(size_t index);
  KXColor frameColorForPartition(int64_t partitionID);

  int64_t selectedPartition() const { return selectedPartition_; }
  void setSelectedPartition(int64_t partitionID);

  // A wheel event passed on as any view does (to the view's parent).
  void scrollWheel(QWheelEvent *event);

  // Whether the zones are loaded (tests).
  bool loaded() const { return partitions_.has_value(); }

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  // Marks part of the bar, or all of it, for redisplay.
  virtual void setNeedsDisplayInRect(const QRectF &rect);
  virtual void setNeedsDisplay();

private:
  void load();
  KXRect upBounds() const;

  TMPartitionMapViewDataSource *dataSource_ = nullptr;
  TMPartitionMapViewDelegate *delegate_ = nullptr;
  NotificationCenter::Token delegateToken_{};
  bool observing_ = false;
  QPointer<QTableView> tableView_;
  uint64_t diskSize_ = 0;
  std::optional<std::vector<TMPartitionMapViewObject>> partitions_;
  int64_t selectedPartition_ = -1;
};

class TMBendyJoinerView : public QWidget {
public:
  explicit TMBendyJoinerView(QWidget *parent = nullptr);
  ~TMBendyJoinerView() override;

  TMBendyJoinerViewDelegate *delegate() const { return delegate_; }
  void setDelegate(TMBendyJoinerViewDelegate *delegate);
  void setPartitionMap(TMPartitionMapView *map) { partitionMap_ = map; }
  TMPartitionMapView *partitionMap() const { return partitionMap_; }
  void setTableView(QTableView *table) { tableView_ = table; }
  QTableView *tableView() const { return tableView_; }

  // The selected band's index (row), -1 for none.
  int64_t selectedPartition() const { return selectedPartition_; }
  void setSelectedPartition(int64_t index);

  // Band i in the joiner's coordinates: its closed outline (fill, hit
  // test), its two curves (stroke), and the area it covers.
  QPainterPath bandPath(size_t index) const;
  QPainterPath bandCurves(size_t index) const;
  QRectF boundsForPartition(size_t index) const;
  // The bar's zone and the table's row of index i, in the joiner.
  QRectF zoneRectInJoiner(size_t index) const;
  QRectF rowRectInJoiner(size_t index) const;

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  virtual void setNeedsDisplayInRect(const QRectF &rect);
  virtual void setNeedsDisplay();

private:
  TMBendyJoinerViewDelegate *delegate_ = nullptr;
  NotificationCenter::Token delegateToken_{};
  bool observing_ = false;
  QPointer<TMPartitionMapView> partitionMap_;
  QPointer<QTableView> tableView_;
  int64_t selectedPartition_ = -1;
  // The bands as last drawn, and what they were drawn from: a frame whose
  // bands (zone and row rectangles, colours) and size are unchanged is
  // copied from the image instead of stroking every band again.
  struct Band {
    QRectF zone, row;
    QColor fill, frame;
    bool operator==(const Band &) const = default;
  };
  QImage bandsImage_;
  std::vector<Band> bands_;
};

// The partition map table, which is its own scroll area: a scroll of its
// rows redraws the joiner (`bendyView`) after the ordinary work.
class TMPartitionMapScrollView : public TMTableView {
public:
  TMPartitionMapScrollView(TMTableViewDelegate &delegate, QWidget *parent = nullptr);
  void setBendyView(QWidget *view) { bendyView_ = view; }
  QWidget *bendyView() const { return bendyView_; }

protected:
  void scrollContentsBy(int dx, int dy) override;

private:
  QPointer<QWidget> bendyView_;
};

} // namespace gui
