// The pie chart of a disk's partitions, drawn with Qt: one wedge per slice
// of the data source, shaded from its inner to its outer colour, the
// non-selected ones darkened (the hovered one less so, in the active
// window), a dark wedge for the free space after the last slice, a gloss
// over the inner 0.9 of the radius, a soft shadow under the disc on a grey
// background, a label fitted inside every wedge, and a focus ring.
//
// The slices, geometry, hit testing and label fitting are the Qt-free
// PieCore's (KXFancyPieCore.h); this view owns one, fills in its hooks and
// paints.  The resize slider around the rim (its geometry, animations and
// handle drag) is the Qt-free KXPieSlider's (KXPieSlider.h): the view runs
// its animations on repeating foundation timers of 0.05 s, turns mouse
// events into its steps and draws it last, in a layer at its opacity.
// Clicks select on release; hovering follows the pointer's moves (mouse
// tracking) in the active window, with the open hand over the handle and
// the closed hand while it is dragged (the cursor stack of platform/ui).
//
// Painting: the background gradient with the shadow disc, and the gloss,
// are images cached by the view's size and device pixel ratio.  Each
// slice's shading is linear from its inner colour at the centre to its
// outer colour at the rim, so the shaded wedges are drawn as two layers of
// plain antialiased fills, one in the inner and one in the outer colours,
// mixed pixel by pixel by the distance from the centre: the pixels radial
// gradients would paint, at the cost of plain fills.  Wedges and labels
// outside the region being drawn are skipped; each label is laid out once
// and kept as an image of its fitted size until the label or the size
// changes.  The chart itself (all of the above) is kept as an image at the
// view's size and device pixel ratio together with what each slice showed
// (extent, colours, darkening, label) and what the whole showed (size,
// free space, its label and highlight): a frame redraws that image only
// over the slices whose look changed, in full when the size, the ratio or
// the highlight colour did, and then copies it, with the focus ring and
// the slider drawn over it.
//
// Keys: Down and Page Down, Up and Page Up, Home and End (with or without
// Ctrl) move the selection; Left and Right shrink and grow the selected
// slice by a step; Backspace and Delete delete it; Escape clears the
// selection (PieCore's actions).  Tab and Backtab move the focus, and while
// a message view is laid over the chart every key is left to the parent.
//
// Drag and drop: a press off the handle that moves beyond the platform's
// drag distance over a wedge drags that wedge out (a QDrag carrying the
// slice's payload and a picture of the wedge at half opacity).  The free
// space takes a drop only of a slice dragged out of a pie view of this
// process, whose payload parses and names one of that view's slices: a
// drop there asks the delegate to clone the slice.
//
// Accessibility (KXFancyPieAccessibility.cpp): the view is a list whose
// children are the slices, each a slider valued in percent.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app-common/widgets/KXFancyPieCore.h"
#include "app-common/widgets/KXPieSlider.h"

class QAccessibleInterface;
class QMimeData;
class QPainter;
class QRegion;
class Timer;

class KXFancyPieView : public QWidget {
  Q_OBJECT
public:
  explicit KXFancyPieView(QWidget *parent = nullptr);
  ~KXFancyPieView() override;

  PieCore &core() { return core_; }
  const PieCore &core() const { return core_; }

  // Neither is owned.
  KXFancyPieViewDataSource *dataSource() const { return core_.dataSource(); }
  void setDataSource(KXFancyPieViewDataSource *dataSource) { core_.setDataSource(dataSource); }
  KXFancyPieViewDelegate *delegate() const { return core_.delegate(); }
  void setDelegate(KXFancyPieViewDelegate *delegate) { core_.setDelegate(delegate); }

  void reloadData() { core_.reloadData(); }
  void ensureDataValid() { core_.ensureDataValid(); }
  void reloadDataForSlice(uint64_t index) { core_.reloadDataForSlice(index); }
  void updatePositionsFromSlice(int64_t index) { core_.updatePositionsFromSlice(index); }

  const std::optional<AttributedText> &emptyLabel() const { return core_.emptyLabel(); }
  // An equal label changes nothing (and redraws nothing).
  void setEmptyLabel(const std::optional<AttributedText> &label) { core_.setEmptyLabel(label); }

  int64_t selectedSlice() const { return core_.selectedSlice(); }
  void setSelectedSlice(int64_t index) { core_.setSelectedSlice(index); }
  void deselectAll() { core_.setSelectedSlice(-1); }
  bool isSelectedSlice(const KXFancyPieSlice *slice) const { return core_.isSelectedSlice(slice); }
  int64_t hoverSlice() const { return hoverSlice_; }

  // Whether clicks select and the handle can be dragged (the keyboard and
  // dragging wedges out work either way).  Enabling gives the view the
  // focus.  Qt's own QWidget::setEnabled, which would also block the keys,
  // is not used.
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  // Whether the view has child views and the first of them is shown (a
  // message laid over the chart).
  bool areSubviewsVisible() const;

  // The resize slider around the rim outside the selected wedge.
  const KXPieSlider &slider() const { return slider_; }
  KXPieSliderGeometry sliderGeometry() const;
  KXRect boundsForSliderBar() const;
  // The handle's square, the whole of its hit area.
  std::array<KXPoint, 4> sliderHandleBoundingPath() const;
  void fadeSliderIn();
  void fadeSliderOut();
  void moveSliderToSlice(uint64_t index);
  void finishAnimationsNow();
  bool isResizingSlice() const { return resizingSlice_; }

  // The hover state for the pointer at `point` (view coordinates): the
  // slice under it becomes the hovered one, and when that changes the
  // wedges of the previously and newly hovered slices are redrawn.
  void mouseOverPoint(const QPointF &point);

  bool shouldDrawFocusRing() const { return shouldDrawFocusRing_; }
  // Redraws when the value changes.  The ring is drawn only while the view
  // also has the keyboard focus.
  void setShouldDrawFocusRing(bool draw);

  // The view paints its whole bounds.
  bool isOpaque() const { return true; }

  // The drop target.  What a drag of `data` from `source` at `point` (view
  // coordinates) may do: copy when there is free space (maxPos at most
  // 0.9999), the payload can be trusted (draggedSliceIndex), the delegate
  // does not refuse the clone and the point lies over the free space;
  // nothing otherwise.  The free space is highlighted exactly while a copy
  // is answered.
  Qt::DropAction draggingUpdated(const QMimeData *data, QObject *source, const QPointF &point);
  // Removes the highlight.
  void draggingExited();
  // A drop: the highlight goes, and when the drag would be accepted there
  // the delegate is asked to clone the slice.  Answers whether it was.
  bool performDragOperation(const QMimeData *data, QObject *source, const QPointF &point);
  // The index a drag carries, when it was started by a pie view of this
  // process (`source`) and names one of that view's slices; else none.
  static std::optional<uint64_t> draggedSliceIndex(const QMimeData *data, QObject *source);
  bool highlightEmpty() const { return highlightEmpty_; }
  bool isDragging() const { return dragging_; }
  // The picture a drag of slice `index` shows: the wedge's bounds made
  // integral and grown by a point (`frame`, view coordinates), the wedge
  // outlined, with the background, its shading undimmed and the gloss, at
  // half opacity.
  QImage dragImageForSlice(uint64_t index, QRect *frame = nullptr);

  // The interface assistive software reads for a slice (owned by Qt's
  // registry, dropped when the slice goes).
  QAccessibleInterface *accessibleForSlice(const KXFancyPieSlice *slice);

  // Draws `label`, fitted inside the wedge of a slice of `size` at
  // `position`, with its shadow.  `cache` keeps the laid-out label and its
  // image between redraws (it is replaced when the label or the fitted size
  // changes).
  struct LabelCache;
  void drawLabel(QPainter &painter, const std::optional<AttributedText> &label, float size, float position,
                 LabelCache &cache);

protected:
  void paintEvent(QPaintEvent *event) override;
  // Clicks select on release; a press in the handle of a shown slider
  // starts a handle drag, which every move and the release step.  Without
  // a button the pointer's moves are the hover (in the active window).
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void leaveEvent(QEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void changeEvent(QEvent *event) override;
  void focusInEvent(QFocusEvent *event) override;
  void focusOutEvent(QFocusEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dragMoveEvent(QDragMoveEvent *event) override;
  void dragLeaveEvent(QDragLeaveEvent *event) override;
  void dropEvent(QDropEvent *event) override;
  // The object that started the drag an event belongs to (Qt's drag
  // manager knows it; none for another program's drag).
  virtual QObject *sourceOfDrag(const QDropEvent *event) const;

  // Set by the drag-and-drop machinery: a wedge is being dragged out of
  // the chart (no hover lighting meanwhile), and a dragged slice is over
  // the free space (its edges are highlighted).
  void setDragging(bool dragging);
  void setHighlightEmpty(bool highlight);
  // The resize slider's state that the drawing reads: while a handle drag
  // runs (`resizingSlice_`), the selected slice and the free space show the
  // data source's live labels for the thumb sliderTrackEnd_ −
  // sliderTrackStart_.
  bool resizingSlice_ = false;
  float sliderTrackStart_ = 0, sliderTrackEnd_ = 0;

private:
  class Measurer;

  void setNeedsDisplayInRect(const KXRect &rect);
  // Passes the view's own selection notices (posted on the default center
  // with the core as their object) to the delegate, when it takes them.
  void KXFPV_forwardToDelegate(const Notification &notification);
  // The core's bounds from the view's size.
  void syncBounds();
  // The background and the shadow disc for the current size and ratio.
  void ensureBackgroundImages(qreal ratio);
  void ensureLayers(qreal ratio);
  bool inKeyWindow() const;
  // The window became active or stopped being active (from changeEvent).
  void KXFPV_windowDidBecomeKey();
  void KXFPV_windowDidResignKey();
  // The pointer is inside the view's bounds: Qt keeps this flag (enter and
  // leave events over the widget's rectangle) in place of a tracking
  // rectangle of our own.
  bool trackingMouse() const { return underMouse(); }

  // What the chart image shows, slice by slice and as a whole; a frame
  // compares them with the current state and redraws the chart image only
  // over what changed.
  struct ChartSlice {
    double from = 0, to = 0;
    float position = 0, size = 0;
    KXColor inner, outer;
    double dim = 0;
    std::optional<AttributedText> label;
  };
  struct ChartState {
    QSize pixels;
    qreal ratio = 0;
    KXPoint centre;
    double radius = 0;
    float maxPos = 0;
    bool highlightEmpty = false;
    QRgb highlight = 0;
    std::optional<AttributedText> emptyLabel;
    bool operator==(const ChartState &) const = default;
  };
  // Brings the chart image up to date with the state (redrawn where it
  // changed, in full when the size, ratio or colours changed).
  void updateChartImage(qreal ratio);
  // The chart (background, shadow, wedges, free space, gloss and labels)
  // over `region`; `slices` and `state` are what it is drawn from.
  void drawChart(QPainter &painter, const QRegion &region, qreal ratio, const std::vector<ChartSlice> &slices,
                 const ChartState &state);

  // The slider's drawing (step 13 of the chart's), its timers' ticks, and
  // the handle drag's steps.
  void drawSliderWithRect(QPainter &painter, const QRect &dirty);
  void redrawSliderBar();
  void syncSliderFields();
  void KXFPV_fadeInTick();
  void KXFPV_fadeOutTick();
  void KXFPV_moveTick();
  void stopFadeTimer();
  void stopMoveTimer();
  void mouseDownInHandle(const QPointF &point);
  void handleDragStep(const QPointF &point);
  void endHandleDrag(const QPointF &point);
  void setOpenHandCursor(bool shown);
  void mouseExited();
  // Drags slice `index` out of the chart; returns when the drag ends.
  void startDragOfSlice(uint64_t index, const QPointF &point);
  void postAccessibilityNotice(const KXFancyPieSlice *slice, KXAccessibilityNotice notice);
  void pruneSliceAccessibles();

  PieCore core_;
  KXPieSlider slider_;
  std::shared_ptr<Timer> fadeTimer_, moveTimer_;
  std::optional<KXPieHandleDrag> handleDrag_;
  bool enabled_ = true;
  bool cursorInSliderHandle_ = false;
  std::unique_ptr<Measurer> measurer_;
  int64_t hoverSlice_ = -1;
  bool shouldDrawFocusRing_ = false;
  bool dragging_ = false;
  bool highlightEmpty_ = false;
  // Where a press that may become a drag out began.
  std::optional<QPointF> dragStart_;
  // The interfaces of the slices assistive software has asked for.
  struct SliceAccessible {
    std::weak_ptr<KXFancyPieSlice> slice;
    unsigned id;
  };
  std::vector<SliceAccessible> sliceAccessibles_;

  // The background and the shadow disc, cached by size.  No picture of the
  // chart is kept for a live window resize (liveResizeImage): Qt does not
  // tell a widget when an interactive resize of its window begins or ends,
  // so every frame of a resize is drawn in full from these caches.
  QImage gradientImage_;
  QImage shadowImage_;
  QImage backdropImage_; // the shadow image over the background
  // The wedges filled with their inner and their outer colours, each
  // pixel's distance from the centre over the radius (0 to 255), and the
  // gloss, for the current size and ratio.
  QImage innerLayer_, outerLayer_;
  std::vector<uint8_t> distances_;
  int layerWidth_ = 0;
  float layerRadius_ = -1;
  QImage glossImage_;
  // The chart as last drawn, and what it was drawn from (the focus ring
  // and the slider are drawn over it every frame).
  QImage chartImage_;
  std::vector<ChartSlice> chartSlices_;
  ChartState chartState_;
  std::vector<LabelCache> labelCaches_;
  std::unique_ptr<LabelCache> emptyLabelCache_;
};

// A label laid out and drawn once for a fitted size.
struct KXFancyPieView::LabelCache {
  LabelCache();
  ~LabelCache();
  LabelCache(LabelCache &&) noexcept;
  LabelCache &operator=(LabelCache &&) noexcept;

  struct Layout;
  std::unique_ptr<Layout> layout;
  // The image of the label and its shadow, and where its origin lies
  // relative to the fitted rectangle's top-left corner.
  QImage image;
  QPointF imageOffset;
  float width = 0, height = 0;
  qreal ratio = 0;
};

// Blurs an image's pixels in place, as a shadow of blur radius `radius`
// (device pixels) would: a Gaussian of standard deviation radius/2, made of
// three box blurs in each direction.  The image must be premultiplied ARGB.
void kxBlurImage(QImage &image, double radius);

// Makes Qt's accessibility answer for pie views with the chart's own
// interfaces (once per process; every view's constructor calls it).
void kxInstallPieViewAccessibility();
// Where the views' accessibility events go: QAccessible::updateAccessibility.
// (Qt 6.4 passes events to an update handler only while a platform
// accessibility is active, which it never is offscreen: tests record here.)
class QAccessibleEvent;
using KXAccessibilityEventSink = void (*)(QAccessibleEvent *event);
extern KXAccessibilityEventSink kxPostAccessibilityEvent;
