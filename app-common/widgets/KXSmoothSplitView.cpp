#include "app-common/widgets/KXSmoothSplitView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QStyleOption>
#include <algorithm>
#include <cmath>

#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXThinSplitView.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/notification.h"
#include "platform/ui/observe.h"

namespace {

QColor gray(double v) { return QColor::fromRgbF(float(v), float(v), float(v)); }

} // namespace

KXSmoothSplitView::KXSmoothSplitView(Qt::Orientation orientation, QWidget *parent) : QSplitter(orientation, parent) {
  setHandleWidth(int(kDividerThickness));
  connect(this, &QSplitter::splitterMoved, this, [this] { postDidResize(); });
  ui::observe(this, NotificationCenter::defaultCenter(), kKXSplitViewDidResizeSubviewsNotification, this,
              [this](const Notification &) { saveSizesToDefaults(); });
}

KXSmoothSplitView::~KXSmoothSplitView() = default;

UserDefaults &KXSmoothSplitView::userDefaults() const { return defaults_ ? *defaults_ : UserDefaults::standard(); }

void KXSmoothSplitView::saveSizesToDefaults() {
  if (saveName_.empty())
    return;
  std::vector<double> s;
  for (int size : sizes())
    s.push_back(size);
  userDefaults().setObject(saveName_, paneSizesValue(s));
}

void KXSmoothSplitView::restoreSizesFromDefaults() {
  if (saveName_.empty())
    return;
  std::optional<plist::Value> value = userDefaults().objectForKey(saveName_);
  if (!value)
    return;
  std::optional<std::vector<double>> stored = storedPaneSizes(*value);
  if (!stored)
    return;
  std::vector<KXRect> frames = restoredPaneFrames(splitterPaneFrames(*this, size()), *stored, isVertical());
  QList<int> s;
  for (const KXRect &f : frames)
    s.push_back(int(std::lround(std::max(0.0, isVertical() ? f.width : f.height))));
  postWillResize();
  setSizes(s);
  postDidResize();
}

void KXSmoothSplitView::postWillResize() {
  if (delegate_)
    delegate_->splitViewWillResizeSubviews();
  NotificationCenter::defaultCenter().post(kKXSplitViewWillResizeSubviewsNotification, this);
}

void KXSmoothSplitView::postDidResize() {
  if (delegate_)
    delegate_->splitViewDidResizeSubviews();
  NotificationCenter::defaultCenter().post(kKXSplitViewDidResizeSubviewsNotification, this);
}

void KXSmoothSplitView::moveDivider(int position, int index) {
  double p = position;
  if (delegate_) {
    if (std::optional<double> c = delegate_->constrainSplitPosition(p, index - 1))
      p = *c;
    if (std::optional<double> m = delegate_->constrainMinCoordinate(p, index - 1))
      p = std::max(p, *m);
    if (std::optional<double> m = delegate_->constrainMaxCoordinate(p, index - 1))
      p = std::min(p, *m);
  }
  postWillResize();
  // The splitter announces the move (splitterMoved), after which the
  // did-resize notification follows.
  moveSplitter(int(std::lround(p)), index);
}

void KXSmoothSplitView::drawDividerInRect(QPainter &painter, const QRectF &rect) {
  const double x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height();
  if (!shading_) {
    // From t = 0 one below the top line to t = 1 one above the bottom line,
    // not extended beyond.
    QLinearGradient g(QPointF(0, 1), QPointF(0, dividerThickness() - 1));
    g.setColorAt(0, gray(smoothDividerGray(0)));
    g.setColorAt(0.4999, gray(smoothDividerGray(0.4999)));
    g.setColorAt(0.5, gray(smoothDividerGray(0.5)));
    g.setColorAt(1, gray(smoothDividerGray(1)));
    shading_ = g;
  }
  painter.save();
  painter.translate(x, y);
  painter.fillRect(QRectF(0, 1, w, std::max(0.0, dividerThickness() - 2)), *shading_);
  painter.restore();
  painter.fillRect(QRectF(x, y + h - 1, w, 1), gray(0.75));
  painter.fillRect(QRectF(x, y, w, 1), gray(0.75));
}

QSplitterHandle *KXSmoothSplitView::createHandle() { return new KXSmoothSplitHandle(orientation(), this); }

void KXSmoothSplitView::resizeEvent(QResizeEvent *event) {
  // The first layout (when shown) is not a change of the user's sizes.
  bool first = !event->oldSize().isValid();
  if (!first)
    postWillResize();
  // The delegate lays the panes out from their frames before the resize.
  std::vector<KXRect> frames = splitterPaneFrames(*this, event->oldSize());
  QSplitter::resizeEvent(event);
  if (delegate_ && count() > 0) {
    KXPoint old{double(event->oldSize().width()), double(event->oldSize().height())};
    if (delegate_->resizeSubviewsWithOldSize(frames, toKXRect(QRectF(rect())), dividerThickness(), old)) {
      QList<int> s;
      for (const KXRect &f : frames)
        s.push_back(int(std::lround(std::max(0.0, isVertical() ? f.width : f.height))));
      setSizes(s);
    }
  }
  if (!first)
    postDidResize();
}

KXSmoothSplitHandle::KXSmoothSplitHandle(Qt::Orientation orientation, KXSmoothSplitView *parent)
    : QSplitterHandle(orientation, parent), view_(parent) {}

void KXSmoothSplitHandle::paintEvent(QPaintEvent *event) {
  {
    QPainter p(this);
    view_->drawDividerInRect(p, QRectF(contentsRect()));
  }
  // The ordinary divider (the style's grip) on top.
  QSplitterHandle::paintEvent(event);
}

void KXSmoothSplitHandle::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton)
    return QSplitterHandle::mousePressEvent(event);
  QPointF p = event->position() - QPointF(contentsRect().topLeft());
  offset_ = orientation() == Qt::Horizontal ? p.x() : p.y();
  pressed_ = true;
}

void KXSmoothSplitHandle::mouseMoveEvent(QMouseEvent *event) {
  if (!pressed_)
    return;
  QPointF p = view_->mapFromGlobal(event->globalPosition());
  double pos = (orientation() == Qt::Horizontal ? p.x() : p.y()) - offset_;
  view_->moveDivider(int(std::lround(pos)), view_->indexOf(this));
}

void KXSmoothSplitHandle::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton)
    pressed_ = false;
}
